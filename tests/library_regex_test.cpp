// SPDX-License-Identifier: MIT
// $regex, $regml and $regsub: a table of calls and values, their bounds,
// the linear time RE2 promises, the engine's cache of compiled patterns and
// the lint of a refused pattern.
#include "library_regex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "engine.hpp"
#include "ircscript/ircscript.hpp"
#include "support.hpp"

namespace ircscript {
namespace {

using testing::Calls;
using testing::EvalEnv;
using testing::Fixture;

struct Case {
  std::string line;
  std::string want;
};

// Runs each line with the parameters "nick=bob" and "a1b2", and the
// variables %w ("x y z"), %c ("a,b c"), %p ("$me %w") and %e ("é").
void expectTable(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EvalEnv env({"nick=bob", "a1b2"});
    env.setGlobal("w", "x y z");
    env.setGlobal("c", "a,b c");
    env.setGlobal("p", "$me %w");
    env.setGlobal("e", "\xC3\xA9");
    EXPECT_EQ(env.line(c.line), c.want);
  }
}

TEST(Regex, Match) {
  expectTable({
      {"$regex(hello,l+) $regex(hello,l) $regex(hello,x) $regex(%w,\\w) $regex(%w,\\s)",
       "1 2 0 3 2"},
      // Case counts unless the pattern says (?i).
      {"$regex(Hello,h) $regex(Hello,(?i)h) $regex(HELLO,(?i)l+)", "0 1 1"},
      // Anchors, alternatives and classes; parentheses nest in the argument
      // list. A "|" ends a command line, so an alternative is $chr(124).
      {"$regex(abc,^a) $regex(abc,^b) $regex(abc,c$) $regex(abc,(a$chr(124)x)(b$chr(124)y)) "
       "$regex(abcabc,[bc])",
       "1 0 1 1 4"},
      // A comma and a space are written \x2c and \x20 (or \s): they would cut the
      // argument list and the line.
      {"$regex(%c,\\x2c) $regex(%c,\\x20) $regex(%c,[\\x2c\\s]) $regex(%c,^a\\x2cb\\sc$)",
       "1 1 2 1"},
      // Characters are UTF-8 code points: "." takes "é" whole.
      {"$regex(%e,^.$) $regex(%e%e,^.{2}$) $regex(a\xFF"
       "b,b) $regex(a\xFF"
       "b,^a.b$)",
       "1 1 1 0"},
      // Empty matches: one at each place, none twice at one place.
      {"$regex(aaa,) $regex(,) $regex(,a) $regex(abc,x*)", "4 1 0 4"},
      // A refused pattern gives nothing, whatever the text.
      {"[$regex(abc,*)] [$regex(abc,a**)] [$regex(abc,\\)] [$regex(abc,(?z)a)]", "[] [] [] []"},
  });
}

TEST(Regex, Groups) {
  expectTable({
      // The first match's groups; 0 is the whole match.
      {"$regex($1,(\\w+)=(\\w+)) $regml(1) $regml(2) $regml(0) [$regml(3)] [$regml(-1)]",
       "1 nick bob nick=bob [] []"},
      {"$regex($2,([a-z])(\\d)) $regml(1)$regml(2)", "2 a1"},
      // A group that took no part is empty; one that matched nothing too.
      {"$regex(b,(a)?(b)(c*)) [$regml(1)] $regml(2) [$regml(3)]", "1 [] b []"},
      // A $regex that finds nothing, or whose pattern is refused, leaves none.
      {"$regex(ab,(a)) $regex(ab,x) [$regml(1)] [$regml(0)]", "1 0 [] []"},
      {"$regex(ab,(a)) [$regex(ab,*)] [$regml(1)]", "1 [] []"},
      // Groups past the kept ones read as none; one within them reads.
      {"$regex(abcdefghijklmnopqrstuvwxyzABCDEFGHIJ,(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)"
       "(p)(q)(r)(s)(t)(u)(v)(w)(x)(y)(z)(A)(B)(C)(D)(E)(F)(G)(H)(I)(J)) $regml(32) [$regml(33)]",
       "1 F []"},
      // What $regml gives is not expanded again.
      {"$regex(%p,(\\S+)) $regml(1)", "2 $me"},
  });
}

TEST(Regex, Substitute) {
  expectTable({
      {"$regsub(hello,l,L) $regsub($1,(\\w+)=(\\w+),\\2=\\1) $regsub(abc,x,y) $regsub(abc,b,)",
       "heLLo bob=nick abc ac"},
      {"$regsub(aaa,,-) $regsub(abc,x*,-) $regsub(,,-) [$regsub(,a,-)]", "-a-a-a- -a-b-c- - []"},
      {"$regsub(abc,b,[\\0]) $regsub(abc,b,\\\\) $regsub(%e%e,.,x) $regsub(a\xFF,,-)",
       "a[b]c a\\c xx -a-\xFF-"},
      {"$regsub(Hello,(?i)h,j) $regsub(%w,\\s,_) $regsub(%c,\\x2c,;)", "jello x_y_z a;b c"},
      // Neither the text nor the replacement is expanded again.
      {"$regsub(%p,me,you) $regsub(abc,b,%p)", "$you %w a$me %wc"},
      // A refused pattern, or a replacement that names a group the pattern
      // lacks or holds a stray backslash, gives nothing.
      {"[$regsub(abc,*,x)] [$regsub(abc,(b),\\2)] [$regsub(abc,b,\\x)] [$regsub(abc,b,a\\)]",
       "[] [] [] []"},
  });
}

TEST(Regex, PatternLength) {
  // A pattern of kMaxPatternBytes is compiled; one byte more is refused
  // before RE2 sees it.
  for (const std::size_t bytes : {internal::kMaxPatternBytes, internal::kMaxPatternBytes + 1}) {
    SCOPED_TRACE(bytes);
    EvalEnv env;
    ASSERT_TRUE(env.setGlobal("p", std::string(bytes, 'a')));
    ASSERT_TRUE(env.setGlobal("t", std::string(bytes, 'a')));
    const bool fits = bytes <= internal::kMaxPatternBytes;
    EXPECT_EQ(env.line("$regex(%t,%p)"), fits ? "1" : "");
    EXPECT_EQ(env.line("$regsub(%t,%p,x)"), fits ? "x" : "");
    EXPECT_FALSE(env.ctx.halt);
  }
  // A pattern whose program passes the memory bound is refused too.
  EvalEnv env;
  EXPECT_EQ(env.line("[$regex(a,((((a{100}){100}){100}){100}))]"), "[]");
  EXPECT_FALSE(internal::regexRefusal("((((a{100}){100}){100}){100})").empty());
  EXPECT_TRUE(internal::regexRefusal("(a{100}){10}").empty());
}

TEST(Regex, TextBound) {
  // A result of exactly the run's bound is built; one byte more halts the
  // run, and the call gives nothing.
  const std::pair<std::string, bool> cases[] = {
      {"$regsub(aaaaa,a,bb)", true},
      {"$regsub(aaaaaa,a,bb)", false},
      {"$regsub(aaaaa,a,\\0\\0)", true},
      {"$regsub(aaaaa,,-)", false},  // "-a-a-a-a-a-" is 11
      {"$regsub(aaaaa,a,\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0)", false},
  };
  for (const auto& [line, fits] : cases) {
    SCOPED_TRACE(line);
    EvalEnv env;
    env.ctx.maxText = 10;
    const std::string out = env.line(line);
    EXPECT_EQ(out.size(), fits ? 10u : 0u);
    EXPECT_EQ(env.ctx.halt, !fits);
    if (!fits) {
      EXPECT_EQ(env.ctx.ended, Outcome::kTextLimit);
    }
  }
}

// The thread's CPU time in seconds: unlike the wall clock, it does not
// count the time other programs of a busy machine take.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The fastest of a few runs of `line` with %t set to `n` bytes of "a" and
// %p to `pattern`, in seconds of the thread's CPU time.
double fastest(const std::string& line, const std::string& pattern, std::size_t n,
               const std::string& want) {
  EvalEnv env;
  env.ctx.maxText = 4 * n;  // room for the text, the arguments and $regsub's value
  EXPECT_TRUE(env.setGlobal("t", std::string(n, 'a')));
  EXPECT_TRUE(env.setGlobal("p", pattern));
  double best = 1e9;
  for (int k = 0; k < 5; ++k) {
    const double t0 = threadSeconds();
    const std::string out = env.line(line);
    const double t1 = threadSeconds();
    EXPECT_EQ(out, want);
    best = std::min(best, t1 - t0);
  }
  return best;
}

TEST(Regex, PathologicalPatternsStayLinear) {
  // Patterns that take exponential time where a matcher backtracks. Eight
  // times the text takes about eight times as long; 64 times would be
  // quadratic. The bound is generous for a busy machine and still far
  // below quadratic. Both sizes are past what RE2 matches with its small
  // texts' method when groups are asked for, so that both take the same.
  struct Slow {
    std::string line, pattern;
    bool keepsText;  // the value is the text itself, else "0" or "1"
    std::string want;
  };
  const Slow cases[] = {
      {"$regex(%t,%p)", "(a*)*b", false, "0"},
      {"$regex(%t,%p)", "(a|aa)*c", false, "0"},
      {"$regex(%t,%p)", "^(a+)+$", false, "1"},
      {"$regsub(%t,%p,x)", "(a|aa)*c", true, ""},
  };
  constexpr std::size_t kSmall = 100'000, kLarge = 8 * kSmall;
  for (const Slow& c : cases) {
    SCOPED_TRACE(c.line + " " + c.pattern);
    const double small =
        fastest(c.line, c.pattern, kSmall, c.keepsText ? std::string(kSmall, 'a') : c.want);
    const double large =
        fastest(c.line, c.pattern, kLarge, c.keepsText ? std::string(kLarge, 'a') : c.want);
    EXPECT_LT(large, 24 * std::max(small, 1e-5)) << small << " s, then " << large << " s";
  }
}

TEST(Regex, GroupsBelongToTheirRun) {
  // An alias called has groups of its own; a later run starts with none.
  Fixture f(
      "alias a { echo $regex($1,(\\w+)) $regml(1) | b | echo $regml(1) }\n"
      "alias b { echo [$regml(1)] $regex(zz,(z)) $regml(1) }\n"
      "alias c { echo [$regml(1)] }");
  EXPECT_EQ(f.run("a", {"hey"}), (Calls{"echo 1 hey", "echo [] 2 z", "echo hey"}));
  EXPECT_EQ(f.run("c"), (Calls{"echo []"}));
}

TEST(Regex, CacheIsBoundedAndShared) {
  internal::RegexCache cache;
  const auto first = cache.get("a+");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.get("a+"), first);  // compiled once
  EXPECT_EQ(cache.get("*"), nullptr);
  EXPECT_EQ(cache.size(), 2u);  // a refusal is kept too
  EXPECT_EQ(cache.get(std::string(internal::kMaxPatternBytes + 1, 'a')), nullptr);
  EXPECT_EQ(cache.size(), 2u);  // a pattern too long is not
  for (std::size_t k = 0; k < internal::kRegexCacheSize + 10; ++k) {
    cache.get("x" + std::to_string(k));
    if (k % 8 == 0) cache.get("a+");  // used again and again: it stays
  }
  EXPECT_EQ(cache.size(), internal::kRegexCacheSize);
  EXPECT_EQ(cache.get("a+"), first);
  EXPECT_NE(cache.get("x0"), nullptr);  // dropped, compiled again
}

TEST(Regex, CacheServesManyThreads) {
  // Runs on several threads share the engine's cache, more patterns than it
  // keeps, so that they add and drop entries under one another (for
  // ThreadSanitizer).
  EvalEnv shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      internal::Context ctx;
      shared.eng->initContext(ctx);
      for (std::size_t k = 0; k < 3 * internal::kRegexCacheSize; ++k) {
        const std::string n =
            std::to_string((k * 7 + static_cast<std::size_t>(t)) % (2 * internal::kRegexCacheSize));
        std::string out;
        internal::evalLine(ctx, "$regex(a" + n + "b,^a(" + n + ")b$) $regml(1)", out);
        EXPECT_EQ(out, "1 " + n);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_LE(shared.eng->lib().regexes().size(), internal::kRegexCacheSize);
}

TEST(Regex, LintWarnsOfARefusedPattern) {
  const std::string src =
      "alias a { echo $regex($1,a**) $regsub($1,[z-a],y) $regex($1,%p*) $regex($1,[ab]+) "
      "$REGEX($1,*) }";
  const std::vector<Diagnostic> ds = Diagnose(src);
  std::vector<std::string> found;
  for (const Diagnostic& d : ds) {
    EXPECT_EQ(d.Line, 1u);
    found.push_back(d.Code + " " + src.substr(d.Column - 1, d.EndColumn - d.Column));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"regex-pattern a**", "regex-pattern [z-a]",
                                             "regex-pattern *"}));
}

}  // namespace
}  // namespace ircscript
