// SPDX-License-Identifier: MIT
// The library identifiers: a table of calls and values per group, through a
// run's own context, and their bounds.
#include "library.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "ident.hpp"
#include "ircscript/ircscript.hpp"
#include "library_rate.hpp"
#include "limits.hpp"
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

// Runs each line with the parameters "hello" and "world", and the
// variables %sp (" 4 ") and %e (an expression with spaces).
void expectTable(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EvalEnv env({"hello", "world"});
    env.setGlobal("sp", " 4 ");
    env.setGlobal("e", "(1 + 2) * 3");
    env.setGlobal("l", "a.B.c.b");
    env.setGlobal("w", "x y z");
    env.setGlobal("u",
                  "a\xE2\x82\xAC"
                  "b\xE2\x82\xAC"
                  "c");
    EXPECT_EQ(env.line(c.line), c.want);
  }
}

TEST(Library, Calc) {
  expectTable({
      {"$calc(1+2*3)", "7"},
      {"$calc((1+2)*3)", "9"},
      {"$calc(%e)", "9"},
      {"$calc(7/2)", "3.5"},
      {"$calc(6/2)", "3"},
      {"$calc(7%(3))", "1"},
      {"$calc(-7%(3))", "-1"},
      {"$calc(7.5%(2))", "1.5"},
      {"$calc(2^10)", "1024"},
      {"$calc(2^3^2)", "512"},
      {"$calc(-2^2)", "-4"},
      {"$calc((-2)^2)", "4"},
      {"$calc(2^-1)", "0.5"},
      {"$calc(--3)", "3"},
      {"$calc(+3)", "3"},
      {"$calc(0.1+0.2)", "0.30000000000000004"},
      {"$calc(.5+1.)", "1.5"},
      {"$calc(1e3)", "1000"},
      {"$calc(1.5e3+1)", "1501"},
      {"$calc(2.5*2)", "5"},
      {"$calc(-0.0)", "0"},
      {"$calc(0*-1.5)", "0"},
      // The 64-bit limits: an overflow goes over to doubles.
      {"$calc(9223372036854775807)", "9223372036854775807"},
      {"$calc(9223372036854775807+1)", "9223372036854775808"},
      {"$calc(-9223372036854775807-1)", "-9223372036854775808"},
      {"$calc(-9223372036854775807-2)", "-9223372036854775808"},
      {"$calc(9223372036854775808)", "9223372036854775808"},
      {"$calc(-9223372036854775808/-1)", "9223372036854775808"},
      {"$calc(-9223372036854775808%(-1))", "0"},
      // The same on the integer -2^63 (the literal 9223372036854775808 is a double).
      {"$calc((-9223372036854775807-1)/-1)", "9223372036854775808"},
      {"$calc((-9223372036854775807-1)%(-1))", "0"},
      {"$calc((-9223372036854775807-1)/2)", "-4611686018427387904"},
      {"$calc(9223372036854775807+1-1)", "9223372036854775808"},  // a double stays one
      {"$calc(9223372036854775807*10)", "92233720368547758080"},
      {"$calc(1e21)", "1e+21"},
      {"$calc(3037000500*3037000500)", "9223372037000249344"},
      {"$calc(2^62)", "4611686018427387904"},
      {"$calc(2^63)", "9223372036854775808"},
      {"$calc(1^9223372036854775807)", "1"},
      {"$calc(-1^9223372036854775807)", "-1"},
      {"$calc(2^1023)", "8.98846567431158e+307"},
      // No value: division by zero, a result beyond a double, text.
      {"[$calc(1/0)]", "[]"},
      {"[$calc(1%(0))] [$calc(1%0)]", "[] [1]"},  // %0 is a variable
      {"[$calc(1.5/0.0)]", "[]"},
      {"[$calc(2^1024)]", "[]"},
      {"[$calc(0^-1)]", "[]"},
      {"[$calc(2^9223372036854775807)]", "[]"},
      {"[$calc(1e999)]", "[]"},
      {"[$calc()]", "[]"},
      {"[$calc(1+)]", "[]"},
      {"[$calc((1)]", "["},  // no closing parenthesis: the call takes the token
      {"[$calc(1)2)]", "[12)]"},
      {"[$calc(1e)]", "[]"},
      {"[$calc(abc)]", "[]"},
      {"[$calc(1..2)]", "[]"},
      {"[$calc(%sp)]", "[4]"},
      {"[$calc(0x10)]", "[]"},
  });
}

TEST(Library, CalcNesting) {
  auto nested = [](std::int64_t n) {
    return std::string(static_cast<std::size_t>(n), '(') + "1" +
           std::string(static_cast<std::size_t>(n), ')');
  };
  auto powers = [](std::int64_t n) {
    std::string s = "1";
    for (std::int64_t i = 0; i < n; ++i) s += "^1";
    return s;
  };
  const std::int64_t at = internal::kMaxCalcNesting;
  for (const auto& [expr, want] : std::initializer_list<std::pair<std::string, std::string>>{
           {nested(at), "1"},
           {nested(at + 1), ""},
           {powers(at), "1"},
           {powers(at + 1), ""},
           {nested(400000), ""},  // no stack is exhausted
           {std::string(1000000, '-') + "1", "1"},
       }) {
    SCOPED_TRACE(expr.substr(0, 20));
    EvalEnv env;
    ASSERT_TRUE(env.setGlobal("x", expr));
    EXPECT_EQ(env.line("$calc(%x)"), want);
  }
}

TEST(Library, Numbers) {
  expectTable({
      {"$int(3.7) $int(-3.7) $int(5) $int(-0.5) $int(abc) $int() $int(%sp)", "3 -3 5 0 0 0 4"},
      {"$int(1e300)", "1e+300"},
      {"$int(9223372036854775807)", "9223372036854775807"},
      {"$int(-9223372036854775808.0)", "-9223372036854775808"},
      {"$int(9223372036854775808.0)", "9223372036854775808"},
      {"$round(3.14159,2) $round(2.5,0) $round(-2.5,0) $round(2.5) $round(7,2)", "3.14 3 -3 3 7"},
      {"$round(0.125,2) $round(1234.5678,-1) $round(1.5,99)", "0.13 1235 1.5"},
      {"$round(1e300,2) $round(x,2)", "1e+300 0"},
      {"$abs(-5) $abs(5) $abs(-2.5) $abs(x) $abs(-0.0)", "5 5 2.5 0 0"},
      {"$abs(-9223372036854775808)", "9223372036854775808"},
      {"$base(255,10,16) $base(ff,16,10) $base(FF,16,2) $base(-10,10,2)", "FF 255 11111111 -1010"},
      {"$base(5,10,2,8) $base(z,36,10) $base(0,10,2) $base(-0,10,2)", "00000101 35 0 0"},
      {"$base(18446744073709551615,10,16)", "FFFFFFFFFFFFFFFF"},
      {"[$base(18446744073709551616,10,16)]", "[]"},
      {"[$base(12,2,10)] [$base(1,1,10)] [$base(1,10,37)] [$base(,10,2)] [$base(-,10,2)]",
       "[] [] [] [] []"},
      {"$len($base(1,10,2,1000000))", "64"},
  });
}

TEST(Library, Tokens) {
  // %l is "a.B.c.b", %w "x y z", %u "a€b€c" (the euro sign is U+20AC).
  expectTable({
      {"$numtok(%l,46) $numtok(a..b,46) $numtok(,46) $numtok(a,46) $numtok(%w)", "4 3 0 1 3"},
      {"$numtok(a.b,-46) $numtok(axybxyc,xy) $numtok(a0b,0)", "1 3 2"},
      {"$numtok(%u,\xE2\x82\xAC) $numtok(a\xC3\xA9"
       "b,233)",
       "3 2"},
      // Adding: not when present, in any case.
      {"$addtok(%l,d,46) $addtok(%l,C,46) $addtok(,a,46) $addtok(a,,46)", "a.B.c.b.d a.B.c.b a a"},
      // Deleting and replacing by position, from the end when negative.
      {"$deltok(%l,2,46) $deltok(%l,-1,46) $deltok(%l,1,46) $deltok(a,1,46)", "a.c.b a.B.c B.c.b "},
      {"$deltok(%l,0,46) $deltok(%l,5,46) $deltok(%l,-5,46)", "a.B.c.b a.B.c.b a.B.c.b"},
      {"$deltok(%l,-9223372036854775808,46) $deltok(%l,9223372036854775807,46)", "a.B.c.b a.B.c.b"},
      {"$puttok(%l,X,2,46) $puttok(%l,X,-1,46) $puttok(%l,X,9,46) $puttok(,X,1,46)",
       "a.X.c.b a.B.c.X a.B.c.b "},
      {"$instok(%l,X,1,46) $instok(%l,X,4,46) $instok(%l,X,5,46) $instok(%l,X,99,46)",
       "X.a.B.c.b a.B.c.X.b a.B.c.b.X a.B.c.b.X"},
      {"$instok(%l,X,-1,46) $instok(%l,X,0,46) $instok(,X,1,46) $instok(,X,-1,46)",
       "a.B.c.X.b a.B.c.b X "},
      // Finding: the Nth occurrence, the count for 0, 0 for none.
      {"$findtok(%l,b,1,46) $findtok(%l,b,2,46) $findtok(%l,b,-1,46) $findtok(%l,b,0,46)",
       "2 4 4 2"},
      {"$findtok(%l,b,3,46) $findtok(%l,x,1,46) $findtok(%l,x,0,46)", "0 0 0"},
      {"$istok(%l,C,46) $istok(%l,x,46) $istok(,x,46) $istok(a..b,,46)",
       "$true $false $false $true"},
      {"$istok(\xC3\x89T\xC3\x89.x,\xC3\xA9t\xC3\xA9,46)", "$true"},
      // Removing: every match for 0, else the Nth.
      {"$remtok(%l,b,0,46) $remtok(%l,b,1,46) $remtok(%l,b,-1,46) $remtok(%l,b,3,46)",
       "a.c a.c.b a.B.c a.B.c.b"},
      {"$remtok(b.b,B,0,46)|$remtok(%l,x,0,46)", "|a.B.c.b"},
      // Sorting: alphabetic without regard to case, numeric, reversed.
      {"$sorttok(%l,46) $sorttok(%l,46,r) $sorttok(c.B.a.b,46)", "a.B.b.c c.B.b.a a.B.b.c"},
      {"$sorttok(10.9.-1.x.2.5,46,n) $sorttok(10.9.2,46,nr) $sorttok(10.9.2,46)",
       "-1.x.2.5.9.10 10.9.2 10.2.9"},
      // A token sorts by the number it begins with: a score before a name.
      {"$sorttok(3:ann.12:bob.x.-1:eve.2.5e,46,nr)", "12:bob.5e.3:ann.2.x.-1:eve"},
      {"[$sorttok(,46)] $sorttok(%w) $sorttok(\xC3\xA9.f.e,46)", "[] x y z e.f.\xC3\xA9"},
      // Wildcards, without regard to case.
      {"$wildtok(%l,b*,1,46) $wildtok(%l,b*,2,46) $wildtok(%l,b*,0,46) $wildtok(%l,?,-1,46)",
       "B b 2 b"},
      {"[$wildtok(%l,x*,1,46)] $wildtok(%l,x*,0,46) [$wildtok(%l,*,5,46)]", "[] 0 []"},
      // Invalid UTF-8 is compared and kept as it is.
      {"$numtok(a\xFF"
       "b\xFF"
       "c,255) $istok(a.\xFF,\xFF,46)",
       "1 $true"},
  });
}

TEST(Library, SortKeepsEqualTokensInOrder) {
  // Short lists are sorted by insertion, longer ones by std::stable_sort:
  // both sides of the bound give what std::stable_sort gives, equal tokens
  // (by number, or by letters without regard to case) in their order.
  for (const std::size_t n : {std::size_t{2}, std::size_t{16}, std::size_t{17}, std::size_t{40}}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<int, std::string>> items;
    std::string list;
    for (std::size_t i = 0; i < n; ++i) {
      const int key = static_cast<int>((i * 7) % 5);
      items.emplace_back(key, std::to_string(key) + (i % 2 == 0 ? "x" : "X") + std::to_string(i));
      list += (i > 0 ? "." : "") + items.back().second;
    }
    for (const bool reverse : {false, true}) {
      auto want = items;
      std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
        return reverse ? b.first < a.first : a.first < b.first;
      });
      std::string joined;
      for (const auto& item : want) joined += (joined.empty() ? "" : ".") + item.second;
      EvalEnv env;
      ASSERT_TRUE(env.setGlobal("l", list));
      EXPECT_EQ(env.line(reverse ? "$sorttok(%l,46,nr)" : "$sorttok(%l,46,n)"), joined);
    }
    // By letters: "ax", "AX" and "Ax" are equal and keep their order.
    std::vector<std::string> words;
    std::string wordList;
    for (std::size_t i = 0; i < n; ++i) {
      words.push_back(std::string(i % 3 == 0 ? "A" : "a") + (i % 2 == 0 ? "x" : "X") +
                      (i % 4 == 0 ? "b" : ""));
      wordList += (i > 0 ? "." : "") + words.back();
    }
    auto fold = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    std::stable_sort(words.begin(), words.end(),
                     [&](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
    std::string joined;
    for (const std::string& w : words) joined += (joined.empty() ? "" : ".") + w;
    EvalEnv env;
    ASSERT_TRUE(env.setGlobal("l", wordList));
    EXPECT_EQ(env.line("$sorttok(%l,46)"), joined);
  }
}

TEST(Library, LongSeparators) {
  // A separator longer than the plain search's bound goes by its failure
  // table, which must find what a plain search finds.
  EvalEnv env;
  const std::string sep(40, 'a');
  const std::string almost = sep.substr(1);
  ASSERT_TRUE(env.setGlobal("s", sep));
  ASSERT_TRUE(env.setGlobal("t", "x" + almost + "b" + sep + "y" + sep + sep + "b" + almost + "z"));
  EXPECT_EQ(env.line("$numtok(%t,%s)"), "4");
  EXPECT_EQ(env.line("$gettok(%t,2,%s)"), "y");
  EXPECT_EQ(env.line("$deltok(%t,3,%s)"),
            "x" + almost + "b" + sep + "y" + sep + "b" + almost + "z");
}

TEST(Library, FinderAgreesWithPlainSearch) {
  // Texts of two letters and needles past the plain search's bound, where
  // partial matches overlap: every occurrence the failure table finds is
  // the one std::string_view::find finds.
  std::uint32_t seed = 1;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 300; ++round) {
    std::string needle, hay;
    const std::size_t n = 17 + next() % 8, h = next() % 200;
    for (std::size_t i = 0; i < n; ++i) needle += "ab"[next() % 5 == 0];
    for (std::size_t i = 0; i < h; ++i) hay += "ab"[next() % 5 == 0];
    if (round % 3 == 0) hay.insert(next() % (hay.size() + 1), needle);
    const internal::Finder finder(needle);
    for (std::size_t from = 0; from <= hay.size(); ++from)
      ASSERT_EQ(finder.find(hay, from), std::string_view(hay).find(needle, from))
          << needle << " in " << hay << " from " << from;
  }
}

TEST(Library, LintCountsArguments) {
  // Every library identifier: its fewest and its most arguments pass; one
  // fewer, one more and a list cut by a space are each found once.
  auto call = [](std::string_view name, std::size_t argc) {
    std::string s = "$" + std::string(name);
    if (argc == 0) return s;
    s += "(";
    for (std::size_t k = 0; k < argc; ++k) s += k == 0 ? "1" : ",1";
    return s + ")";
  };
  auto findings = [](const std::string& line) {
    return Diagnose("alias a { echo " + line + " }").size();
  };
  for (std::size_t i = 0; i < internal::kLibraryIdents; ++i) {
    const internal::IdentRow& row = internal::libraryRow(i);
    SCOPED_TRACE(std::string(row.name));
    ASSERT_GE(row.minArgs, 0);
    const auto least = static_cast<std::size_t>(static_cast<unsigned char>(row.minArgs));
    EXPECT_EQ(internal::findIdent(row.name), internal::findIdent(std::string(row.name)));
    EXPECT_EQ(&internal::identRow(internal::findIdent(row.name)), &row);
    EXPECT_EQ(findings(call(row.name, least)), 0u);
    EXPECT_EQ(findings(call(row.name, row.arity)), 0u);
    EXPECT_EQ(findings(call(row.name, row.arity + 1)), 1u);
    if (least > 0) {
      EXPECT_EQ(findings(call(row.name, least - 1)), 1u);
    }
    EXPECT_EQ(findings("$" + std::string(row.name) + "(1 )"), 1u);
  }
  // The core's identifiers are not counted.
  EXPECT_EQ(findings("$left(a) $mid(a,1,2,3) $gettok(a b)"), 0u);
}

TEST(Library, Text) {
  // %sp is " 4 "; "é" is two bytes, one character.
  expectTable({
      {"$pos(abcabc,c) $pos(abcabc,c,2) $pos(abcabc,c,-1) $pos(abcabc,c,0) $pos(abcabc,c,3)",
       "3 6 6 2 0"},
      {"$pos(abcabc,C) $pos(abc,) $pos(,a) $pos(aaaa,aa,0) $pos(aaaa,aa,2)", "0 0 0 2 3"},
      {"$pos(\xC3\xA9\xC3\xA9x,x) $pos(a\xFF"
       "b,b) $pos(abc,b,9223372036854775807)",
       "3 3 0"},
      {"$replace(abcabc,b,XY) $replace(aaa,aa,b) $replace(abc,,x) $replace(abc,b,)",
       "aXYcaXYc ba abc ac"},
      {"$replace(abc,x,y) [$replace(,a,b)] $replace(\xC3\xA9t\xC3\xA9,\xC3\xA9,e)", "abc [] ete"},
      {"$remove(abcabc,b) $remove(abc,abc)| $remove(abc,B)", "acac | abc"},
      {"$str(ab,3) [$str(ab,0)] [$str(ab,-1)] [$str(,5)] $str(\xC3\xA9,2)",
       "ababab [] [] [] \xC3\xA9\xC3\xA9"},
      {"$chr(65) $chr(233) $chr(8364) $chr(128512) [$chr(0)] [$chr(55296)] [$chr(1114112)] "
       "[$chr(x)]",
       "A \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 [] [] [] []"},
      {"$asc(A) $asc(\xC3\xA9t\xC3\xA9) $asc(\xE2\x82\xAC) $asc(\xFF) [$asc()]",
       "65 233 8364 65533 []"},
      {"$chars(\xC3\xA9t\xC3\xA9) $len(\xC3\xA9t\xC3\xA9) $chars() $chars(a\xFF"
       "b) $chars(%sp)",
       "3 5 0 3 3"},
  });
}

TEST(Library, Count) {
  // %u is "a€b€c", %w "x y z".
  expectTable({
      {"$count(abcabc,b) $count(abcabc,b,c) $count(abcabc,b,c,abc) $count(aaaa,aa) $count(abc,B)",
       "2 4 6 2 0"},
      {"$count(abc,) $count(,a) $count(abc,,b) $count(%u,\xE2\x82\xAC) $count(%w,y,z)",
       "0 0 1 2 2"},
  });
}

TEST(Library, EmbedderNamesComeFirst) {
  // An embedder's identifier of a library name takes its place without
  // asking to replace a built-in, and gives it back when removed; a core
  // name still needs the asking.
  Fixture f("alias a { echo $count(abcb,b) $calc(1+1) $len(ab) $count }");
  EXPECT_EQ(f.run("a"), (Calls{"echo 2 2 2 0"}));
  ASSERT_TRUE(f.engine->RegisterIdentifier(
      "Count", [](const CallContext&, auto args) { return "n" + std::to_string(args.size()); }));
  ASSERT_TRUE(f.engine->RegisterIdentifier("calc", [](const CallContext&, auto) { return "c"; }));
  EXPECT_FALSE(f.engine->RegisterIdentifier("len", [](const CallContext&, auto) { return "l"; }));
  EXPECT_EQ(f.run("a"), (Calls{"echo n2 c 2 n0"}));
  ASSERT_TRUE(f.engine->RegisterIdentifier("count", nullptr));
  ASSERT_TRUE(f.engine->RegisterIdentifier("calc", nullptr));
  EXPECT_EQ(f.run("a"), (Calls{"echo 2 2 2 0"}));
}

TEST(Library, Strip) {
  EvalEnv env;
  const std::pair<std::string, std::string> cases[] = {
      {"\x02"
       "bold\x02 \x1D"
       "it\x1D \x1Fu\x1F \x16r\x16 \x0F"
       "x \x1Es \x11m",
       "bold it u r x s m"},
      {"\x03"
       "4red \x03"
       "04,12both \x03"
       "4,x \x03,5 \x03"
       "123",
       "red both ,x ,5 3"},
      {"\x03"
       "1,234 \x03",
       "4 "},
      {"\x04"
       "FF00aahex \x04"
       "ff00aa,000000both \x04"
       "12345 \x04"
       "ff00aa,12",
       "hex both 12345 ,12"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(env.setGlobal("t", text));
    EXPECT_EQ(env.line("$strip(%t)"), want);
  }
}

TEST(Library, TextBound) {
  // A result of exactly the run's bound is built; one byte more halts the
  // run before anything is built, and the statement does nothing.
  const std::pair<std::string, bool> cases[] = {
      {"$str(ab,5)", true},
      {"$str(ab,6)", false},
      {"$str(ab,9223372036854775807)", false},
      {"$replace(aaaaa,a,bb)", true},
      {"$replace(aaaaaa,a,bb)", false},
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

TEST(Library, Durations) {
  expectTable({
      {"$duration(183845) $duration(0) $duration(59) $duration(3600) $duration(-90)",
       "2d 3h 4m 5s 0s 59s 1h -1m 30s"},
      {"$duration(9223372036854775807)", "106751991167300d 15h 30m 7s"},
      {"$duration(-9223372036854775808)", "-106751991167300d 15h 30m 8s"},
      {"[$duration(99999999999999999999)]", "[]"},
      // And back: units in order, each at most once, any case.
      {"$duration(2d3h4m5s) $duration(1w) $duration(90S) $duration(-1h) $duration(%sp)",
       "183845 604800 90 -3600 4s"},
      {"$duration(106751991167300d15h30m7s) $duration(-106751991167300d15h30m8s)",
       "9223372036854775807 -9223372036854775808"},
      {"[$duration(106751991167300d15h30m8s)] [$duration(3h2d)] [$duration(1h1h)]", "[] [] []"},
      {"[$duration(5x)] [$duration(h)] [$duration(5)h] [$duration()] [$duration(1d2)]",
       "[] [] [5sh] [] []"},
  });
  EvalEnv env;
  ASSERT_TRUE(env.setGlobal("d", "2d 3h 4m 5s"));
  EXPECT_EQ(env.line("$duration(%d)"), "183845");
  EXPECT_EQ(env.line("$duration($duration(%d))"), "2d 3h 4m 5s");
}

TEST(Library, Asctime) {
  // 1700000000 is Tuesday 2023-11-14 22:13:20 UTC.
  expectTable({
      {"$asctime(1700000000,yyyy-mm-dd_HH:nn:ss,u)", "2023-11-14_22:13:20"},
      {"$asctime(1700000000,,u)", "Tue Nov 14 22:13:20 2023"},
      {"$asctime(1700000000,dddd_d_mmmm_m_yy_h:n:s_tt_t_zzz,u)",
       "Tuesday_14_November_11_23_10:13:20_pm_p_+0000"},
      {"$asctime(0,yyyy-mm-dd_hh_TT,u)", "1970-01-01_12_TT"},
      {"$asctime(-1,yyyy-mm-dd_HH:nn:ss,U)", "1969-12-31_23:59:59"},
      {"$asctime(1700000000,'yyyy'_yyy_''_x,u)", "yyyy_23y_'_x"},
      {"$asctime(1700000000,yyyyyyyy_ddddd,u)", "20232023_Tuesday14"},
      {"[$asctime(x,yyyy,u)] [$asctime(99999999999999999999,yyyy,u)]", "[] []"},
      {"[$asctime(9223372036854775807,yyyy,u)]", "[]"},
  });
  EvalEnv env;
  EXPECT_EQ(env.line("$len($asctime)"), "24");
  const std::int64_t a = std::stoll(env.line("$ticks"));
  const std::int64_t b = std::stoll(env.line("$ticks"));
  EXPECT_LE(a, b);  // monotonic
}

TEST(Library, AsctimeBound) {
  // Codes write more than their letters: a result past the bound halts the
  // run, and the statement builds nothing.
  EvalEnv env;
  env.ctx.maxText = 30;
  ASSERT_TRUE(env.setGlobal("f", std::string(10, 'd') + "'" + std::string(20, 'x')));
  EXPECT_EQ(env.line("$asctime(0,%f,u)"), "");
  EXPECT_EQ(env.ctx.ended, Outcome::kTextLimit);
  EvalEnv fits;
  fits.ctx.maxText = 8;
  EXPECT_EQ(fits.line("$asctime(0,dddd,u)"), "Thursday");
  EXPECT_FALSE(fits.ctx.halt);
}

TEST(Library, RateLimit) {
  using internal::RateTable;
  RateTable rates;
  const RateTable::Clock::time_point t0{};
  auto at = [&](double s) {
    return t0 +
           std::chrono::duration_cast<RateTable::Clock::duration>(std::chrono::duration<double>(s));
  };
  // 3 in 10 seconds: the fourth sighting at once is over, as are more.
  const std::pair<double, bool> hits[] = {
      {0, false},
      {0, false},
      {0, false},
      {0, true},
      {1, true},
      // The bucket drains 3 per 10 s: after 10 quiet seconds it is empty.
      {11, false},
      {11, false},
      {11, false},
      {11, true},
      // One drained (3.4 s), one room.
      {14.4, false},
      {14.4, true},
  };
  for (const auto& [when, over] : hits) {
    SCOPED_TRACE(when);
    EXPECT_EQ(rates.hit("k", 3, 10, at(when)), over);
  }
  EXPECT_FALSE(rates.hit("other", 3, 10, at(14.4)));  // keys are apart
  EXPECT_TRUE(rates.hit("zero", 0, 10, at(0)));       // N = 0: always over
  EXPECT_TRUE(rates.hit("neg", -5, -5, at(0)));       // counted as 0 in 1 s
  EXPECT_FALSE(rates.hit("neg", 1, 1, at(2)));
  // A period past a year counts as a year: the bucket drains within it
  // (its time to drain was once past the clock's range).
  const double year = static_cast<double>(internal::kMaxRateSeconds);
  EXPECT_FALSE(rates.hit("long", 1, INT64_MAX, at(0)));
  EXPECT_TRUE(rates.hit("long", 1, INT64_MAX, at(year / 2)));
  EXPECT_FALSE(rates.hit("long", 1, INT64_MAX, at(1.5 * year + 1)));
  // Long keys count by their first kMaxRateKeyBytes bytes.
  const std::string longKey(internal::kMaxRateKeyBytes, 'x');
  EXPECT_FALSE(rates.hit(longKey + "a", 1, 10, at(0)));
  EXPECT_TRUE(rates.hit(longKey + "b", 1, 10, at(0)));
}

TEST(Library, RateLimitKeysAreBounded) {
  using internal::RateTable;
  RateTable rates;
  const RateTable::Clock::time_point t0{};
  // Busy keys past the bound: the one that drains soonest goes.
  for (std::size_t k = 0; k < internal::kMaxRateKeys + 10; ++k)
    rates.hit(std::to_string(k), 1, 10, t0 + std::chrono::milliseconds(k));
  EXPECT_EQ(rates.size(), internal::kMaxRateKeys);
  EXPECT_FALSE(rates.hit("0", 1, 10, t0 + std::chrono::seconds(5)));  // it was dropped
  // Later, every old bucket has drained: the next new key sweeps them out.
  rates.hit("late", 1, 10, t0 + std::chrono::hours(1));
  EXPECT_EQ(rates.size(), 1u);
  // Through a run: the engine's table.
  EvalEnv env;
  EXPECT_EQ(env.line("$ratelimit(k,2,60) $ratelimit(k,2,60) $ratelimit(k,2,60) $ratelimit(j,2,60)"),
            "$false $false $true $false");
}

}  // namespace
}  // namespace ircscript
