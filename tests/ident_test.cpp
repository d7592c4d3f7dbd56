// SPDX-License-Identifier: MIT
// Identifiers: identifier -> value, through a run's own context.
#include "ident.hpp"

#include <regex>
#include <set>
#include <string>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::EvalEnv;

struct IdentCase {
  std::string line;
  std::string want;
};

TEST(Ident, Table) {
  const IdentCase cases[] = {
      // Parameters "hello" and "world".
      {"$0", "2"},
      {"$1", "hello"},
      {"$2", "world"},
      {"$3", ""},
      {"$1-", "hello world"},
      {"$0-", "hello world"},
      {"$2-", "world"},
      {"$3-", ""},
      {"$01", "hello"},
      {"$99999999999999999999999", ""},
      {"$99999999999999999999999-", ""},
      // Run and host.
      {"$me", "qorv"},
      {"$nick", "bob"},
      {"$chan", "#chan"},
      {"$target", "#target"},
      {"$active", "#go"},
      {"$network", "TestNet"},
      {"$server", "irc.test.example"},
      {"$NICK $Me", "bob qorv"},
      // Text functions.
      {"$upper($1)", "HELLO"},
      {"$Upper(x)", "X"},
      {"$len($1)", "5"},
      {"$len(\xC3\xA9)", "2"},
      {"$len", "0"},
      {"$len()", "0"},
      {"$upper(\xC3\xA9t\xC3\xA9)", "\xC3\x89T\xC3\x89"},
      {"$lower(\xC4\xB0I)", "ii"},
      {"$upper(a\xFF)", "A\xEF\xBF\xBD"},
      {"$left(abcdef,2)", "ab"},
      {"$left(abc,-1)", "abc"},
      {"$left(abc,9)", "abc"},
      {"$left(abc,0)", ""},
      {"$left(abc)", ""},
      {"$left(abc,+2)", "ab"},
      {"$left(abc,x)", ""},
      {"$left(\xC3\xA9\xC3\xA9x,1)", "\xC3\xA9"},
      {"$left(\xFF"
       "ab,9)",
       "\xEF\xBF\xBD"
       "ab"},  // rebuilt even when the whole text comes back
      {"$right(abcdef,2)", "ef"},
      {"$right(abc,-1)", "abc"},
      {"$right(abc,0)", ""},
      {"$right(x\xC3\xA9\xC3\xA9,1)", "\xC3\xA9"},
      {"$mid(abcdef,2,3)", "bcd"},
      {"$mid(abcdef,2)", "bcdef"},
      {"$mid(abcdef,2,0)", "bcdef"},
      {"$mid(abcdef,2,-1)", "bcdef"},
      {"$mid(abcdef,0,2)", "ab"},
      {"$mid(abcdef,-5,2)", "ab"},
      {"$mid(abcdef,7,1)", ""},
      {"$mid(abcdef,6,1)", "f"},
      {"$mid(abc,2,1)", "b"},
      {"$mid(abc,2,2)", "bc"},
      {"$mid(abc,2,3)", "bc"},
      {"$mid(abc,2,9223372036854775807)", "bc"},
      {"$mid(abc,9223372036854775807,9223372036854775807)", ""},
      {"$mid(\xC3\xA9\xC3\xA8\xC3\xA0,2,1)", "\xC3\xA8"},
      {"$gettok(a.b.c,2,46)", "b"},
      {"$gettok(a..b,2,46)", ""},
      {"$gettok(a.b.c,4,46)", ""},
      {"$gettok(a.b.c,0,46)", ""},
      {"$gettok(a.b.c,-1,46)", ""},
      {"$gettok(.a,1,46)", ""},
      {"$gettok(a0b,2,0)", "b"},
      {"$gettok(a256b,2,256)", "b"},
      {"$gettok(a-1b,2,-1)", "b"},
      {"$gettok(axyb,2,xy)", "b"},
      {"$gettok(a\xC3\xA9"
       "b,2,233)",
       "b"},
      {"$gettok(abc,1,46)", "abc"},
      {"$gettok($1-,2)", "world"},
      // Constants.
      {"$true", "$true"},
      {"$TRUE", "$true"},
      {"$false", "$false"},
      {"$null", ""},
      {"$foo", ""},
      {"$rand(4,4)", "4"},
      {"$rand", "0"},
      {"$rand(a,z)", "0"},
      {"$rand(%sp,%sp)", "0"},        // bounds are not trimmed: " 4" is no integer
      {"$left(abcdef,%sp)", "abcd"},  // but counts are: atoi trims
  };
  for (const IdentCase& c : cases) {
    SCOPED_TRACE(c.line);
    EvalEnv env({"hello", "world"});
    env.ctx.nick = "bob";
    env.ctx.channel = "#chan";
    // A fresh environment for each case, so that no case sees globals, locals or host state that
    // an earlier one left behind.
    env.ctx.target = "#target";
    // %sp holds " 4" with a leading space for the last two cases: as a $rand bound it is no
    // integer, so $rand gives 0, but atoi trims it, so $left(abcdef,%sp) takes 4 characters.
    env.setGlobal("sp", " 4");
    EXPECT_EQ(env.line(c.line), c.want);
  }
}

TEST(Ident, Fallbacks) {
  // No nick, channel or target is set here, so the run's context holds empty values and the host's
  // fields ("qorv", "#go") answer where the code falls back.
  EvalEnv env;
  // An empty nick or target falls back to the host; an empty channel does not.
  EXPECT_EQ(env.line("$nick|$target|$chan|"), "qorv|#go||");
}

TEST(Ident, RandBounds) {
  EvalEnv env;
  const struct {
    std::string line;
    std::int64_t lo, hi;
  } cases[] = {
      {"$rand(1,3)", 1, 3},
      {"$rand(5)", 0, 5},
      {"$rand(9,3)", 3, 9},
      {"$rand(-2,-1)", -2, -1},
      {"$rand(7,99999999999999999999)", 7, INT64_MAX},
      {"$rand(-9223372036854775808,9223372036854775807)", INT64_MIN, INT64_MAX},
      {"$rands(1,2)", 1, 2},
  };
  // Each line is expanded 200 times, and every result must parse as an integer inside [lo, hi],
  // bounds included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::set<std::int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const std::string v = env.line(c.line);
      // std::stoll throws on text that is no integer, which fails the test rather than passing it
      // silently.
      const std::int64_t n = std::stoll(v);
      EXPECT_GE(n, c.lo);
      EXPECT_LE(n, c.hi);
      seen.insert(n);
    }
    // The width is taken in unsigned 64-bit arithmetic so that the full range cannot overflow:
    // INT64_MAX minus INT64_MIN wraps to 2^64 - 1 rather than being undefined signed overflow.
    const auto width = static_cast<std::uint64_t>(c.hi) - static_cast<std::uint64_t>(c.lo);
    // Only narrow ranges are checked for coverage. $rand(9,3) gives lo 3, hi 9 and width 6, so all
    // 7 values must appear among the 200 draws; the wide ranges are never checked this way.
    if (width < 10) {
      EXPECT_EQ(seen.size(), width + 1);  // every value comes up
    }
  }
}

TEST(Ident, Clock) {
  EvalEnv env;
  // The patterns check the shape of the text only: "29:69:69" would also match.
  EXPECT_TRUE(std::regex_match(env.line("$time"), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")));
  EXPECT_TRUE(std::regex_match(env.line("$date"), std::regex("[0-9]{4}-[01][0-9]-[0-3][0-9]")));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // $ctime must be within two seconds of the system clock's seconds since the epoch, which leaves
  // room for a second boundary crossed between the two readings.
  const std::int64_t ctime = std::stoll(env.line("$ctime"));
  EXPECT_LE(std::llabs(ctime - now), 2);
}

TEST(Ident, Atoi) {
  using internal::atoi;
  // atoi trims surrounding white space, gives 0 for an empty text or for a space inside the
  // digits, and clamps an overflowing value to INT64_MAX or INT64_MIN.
  EXPECT_EQ(atoi(" 42 "), 42);
  EXPECT_EQ(atoi("-0"), 0);
  EXPECT_EQ(atoi("4 2"), 0);
  EXPECT_EQ(atoi("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(atoi("-99999999999999999999"), INT64_MIN);
  EXPECT_EQ(atoi(""), 0);
}

}  // namespace
}  // namespace ircscript
