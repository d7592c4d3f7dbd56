// SPDX-License-Identifier: MIT
// The library identifiers: a table of calls and values per group, through a
// run's own context, and their bounds.
#include <gtest/gtest.h>

#include <string>

#include "ident.hpp"
#include "limits.hpp"
#include "support.hpp"

namespace ircscript {
namespace {

using testing::EvalEnv;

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

}  // namespace
}  // namespace ircscript
