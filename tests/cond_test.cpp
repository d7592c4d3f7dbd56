// SPDX-License-Identifier: MIT
// Conditions: condition -> true/false, and the number literal grammar.
#include "cond.hpp"

#include <cmath>
#include <string>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::EvalEnv;

struct CondCase {
  std::string cond;
  bool want;
};

// %i holds "3", %a "1", %b "2", %f "$false", %sp " x ", %p "+7", %z "007",
// %big "99999999999999999999"; %none is unset.
// Parameters: "Say HELLO there", "HELLO", " x ".
TEST(Cond, Table) {
  const CondCase cases[] = {
      {"", false},
      {" \t ", false},
      {"$1 == admin", false},
      {"%i <= 3", true},
      {"%i < 3", false},
      {"%i<=3", true},
      {"10 > 9", true},
      {"10 > 9x", false},
      {"abc < abd", true},
      {"B < a", true},
      {"ab < abc", true},
      {"1.0 == 1", false},
      {"01 == 1", false},
      {"1.0 >= 1", true},
      {"1e400 > 5", false},
      {"1e-400 < 1e-300", true},
      {"1e-400 >= 0", true},
      {"-1e-400 == 0", false},
      {"nan < 1", false},
      {"nan >= 1", false},
      {"nan == NaN", true},
      {"inf > 1e308", true},
      {"-Infinity < -1e308", true},
      {"0x1p4 == 16", false},
      {"0x1p4 >= 16", true},
      {"0x1p4 > 15.9", true},
      {"1_000 > 999", true},
      {"0x_10p0 > 15", true},
      {"\xC3\xA9 > z", true},  // unsigned byte order
      {"HELLO == hello", true},
      {"\xE2\x84\xAA == k", true},
      {"%sp == x", true},  // operands are trimmed after expansion
      {"%p == 7", false},  // "+7" is not the text "7"...
      {"%p >= 7", true},   // ...but the same number
      {"%p < 8", true},
      {"%z <= 7", true},
      {"%big > 9223372036854775807", true},  // beyond 64 bits: read as the number it spells
      {"%big < 1e20", false},
      {"0", false},
      {"$false", false},
      {"$FALSE", false},
      {"%f", false},
      {"false", true},
      {"00", true},
      {"0.0", true},
      {"$true", true},
      {"%none", false},
      {"!%none", true},
      {"%a && %b", true},
      {"%a && %none", false},
      {"%none || %a", true},
      {"%none && %a || %b", true},
      {"%a && %none || %none", false},
      {"|| 1", true},
      {"1 &&", false},
      {"%a < %b <= 3", true},   // cut at "<=": the text "1 < 2" against "3"
      {"%b < %a <= 1", false},  // the text "2 < 1" against "1"
      {"(%a == 1)", false},
      {"(%a == 1) || (%b == 2)", false},
      {"%a == 1 || %b == 3", true},
      {"a != b", true},
      {"a >= b != c", true},   // "!=" is tried before ">=" wherever it stands: "a >= b" != "c"
      {"b >= a == c", false},  // and "==" before both
      {"hello isin $1", true},
      {"b ISIN abc", true},
      {"%none isin abc", true},
      {"x isin abc", false},
      {"abc isin", true},
      {"ab isin abc isin", true},
      {"h*o iswm $2", true},
      {"h*o iswm $1", false},
      {"HEL? iswm hell", true},
      {"$3 iswm x", false},  // the operands of word operators are not trimmed: " x " against "x"
      {"$3 isin x", false},
      {"$3 == x", true},  // those of comparisons are
      {"*a iswm *ba", false},
      {"a iSwM A", true},
      {"\xC4\xB0sin isin x", false},  // "İsin" lower-cases to "isin" but needs spaces around it
      {"x \xC4\xB0SIN xyz", true},    // found on the lower-cased text, cut at its own place
  };
  for (const CondCase& c : cases) {
    SCOPED_TRACE(c.cond);
    EvalEnv env({"Say HELLO there", "HELLO", " x "});
    env.setGlobal("i", "3");
    env.setGlobal("a", "1");
    env.setGlobal("b", "2");
    env.setGlobal("f", "$false");
    env.setGlobal("sp", " x ");
    env.setGlobal("p", "+7");
    env.setGlobal("z", "007");
    env.setGlobal("big", "99999999999999999999");
    EXPECT_EQ(env.cond(c.cond), c.want);
  }
}

// The cut falls at the match's place in the original text even when
// lower-casing a character before it changes the character's length.
TEST(Cond, WordOperatorCutsTheOriginalText) {
  EvalEnv env;
  env.host.recordQuestions = true;
  // Kelvin sign (3 bytes) lower-cases to "k" (1 byte) before the operator.
  EXPECT_TRUE(env.cond("\xE2\x84\xAA isin \xE2\x84\xAAz"));
  EXPECT_FALSE(
      env.cond("\xE2\x84\xAA"
               "a isin k"));
  EXPECT_TRUE(env.cond("\xC4\xB0\xC4\xB0 ISWM \xC4\xB0\xC4\xB0"));
}

// Operands are expanded after the cut; expansion never makes an operator.
TEST(Cond, OperatorsFromValuesDoNotCut) {
  EvalEnv env;
  env.setGlobal("op", "1 == 2");
  env.setGlobal("or", "0 || 0");
  EXPECT_TRUE(env.cond("%op"));
  EXPECT_TRUE(env.cond("%or"));
  EXPECT_FALSE(env.cond("%op == 1"));
}

// Pieces after the deciding one are not expanded.
TEST(Cond, ShortCircuit) {
  const struct {
    std::string cond;
    std::size_t questions;
  } cases[] = {
      {"0 || $me", 1},
      {"1 || $me", 0},
      {"0 && $me", 0},
      {"1 && $me", 1},
      {"$me == x || $server", 2},
      {"$me isin $network", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cond);
    EvalEnv env;
    env.host.recordQuestions = true;
    env.cond(c.cond);
    EXPECT_EQ(env.host.count(), c.questions);
  }
  // isin expands its right operand first; iswm its left.
  EvalEnv env;
  env.host.recordQuestions = true;
  env.cond("$me isin $network");
  env.cond("$me iswm $network");
  EXPECT_EQ(env.host.calls(), (testing::Calls{"?network", "?me", "?me", "?network"}));
}

TEST(Cond, Numbers) {
  const struct {
    std::string text;
    bool ok;
    double value;
  } cases[] = {
      {"0", true, 0},
      {"-12.5", true, -12.5},
      {"+.5", true, 0.5},
      {"5.", true, 5},
      {"1e3", true, 1000},
      {"1E+3", true, 1000},
      {"2.5e-1", true, 0.25},
      {"1_000.000_1", true, 1000.0001},
      {"1e1_0", true, 1e10},
      {"0x10p0", true, 16},
      {"0X1.8P1", true, 3},
      {"0x.8p1", true, 1},
      {"-0x_ffp-4", true, -255.0 / 16},
      {"1e-400", true, 0},
      {"4.9e-324", true, 4.9e-324},
      {"0x1p-1074", true, 4.9406564584124654e-324},
      {"0x1p-1100", true, 0},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"inf", true, INFINITY},
      {"-INF", true, -INFINITY},
      {"+Infinity", true, INFINITY},
      // Not numbers.
      {"", false, 0},
      {".", false, 0},
      {"-", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      {"e5", false, 0},
      {"1.2.3", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x1", false, 0},
      {"0x", false, 0},
      {"0xp1", false, 0},
      {"0x1.8", false, 0},
      {"1p3", false, 0},
      {"0b101", false, 0},
      {"_1", false, 0},
      {"1_", false, 0},
      {"1__0", false, 0},
      {"1_.0", false, 0},
      {"1._0", false, 0},
      {"1e_5", false, 0},
      {"0_x1p0", false, 0},
      {"0x_p0", false, 0},
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {"0x1p2000", false, 0},
      {"1.8e308", false, 0},
      {"nan(1)", false, 0},
      {"-nan", false, 0},
      {"+nan", false, 0},
      {"infinit", false, 0},
      {"1,5", false, 0},
      {"\xD9\xA1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double v = -7;
    EXPECT_EQ(internal::readNumber(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  double v;
  ASSERT_TRUE(internal::readNumber("NaN", v));
  EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace ircscript
