// SPDX-License-Identifier: MIT
// Conditions of if, elseif and while: evalCond. A condition is cut at its
// operators once, on the raw text, into a CondPlan; each run expands the
// operands and compares them. Text that expansion inserts is never searched
// for operators.
#ifndef IRCSCRIPT_SRC_COND_HPP_
#define IRCSCRIPT_SRC_COND_HPP_

#include <memory>
#include <string_view>
#include <vector>

#include "compile.hpp"
#include "expand.hpp"

namespace ircscript::internal {

struct Context;

struct CondLeaf {
  enum Kind : std::uint8_t { kFalse, kEq, kNe, kGe, kLe, kGt, kLt, kIsIn, kIsWm, kTruth } kind;
  LinePlan left, right;  // kTruth: the whole condition is `left`
  // Operands that are pure literals are read as numbers once.
  bool leftIsNum = false, rightIsNum = false;
  double leftNum = 0, rightNum = 0;
  // An ordering whose operands are each a number or one variable: tried
  // first without expanding anything.
  bool quick = false;
};

// "||" binds loosest, then "&&": the condition holds when every leaf of one
// of the groups holds. Groups and leaves are tried left to right, and
// evaluation stops as soon as the outcome is known.
struct CondPlan : Plan {
  std::vector<std::vector<CondLeaf>> groups;
  bool single = false;  // one group of one leaf, the usual case
};

std::unique_ptr<const CondPlan> compileCond(std::string_view cond);

// Whether the condition holds in `ctx`. A bound of the run reached while its
// operands are expanded or matched halts the run, and the condition is then
// false.
bool evalCond(Context& ctx, const CondPlan& plan);

// A whole text that is a 64-bit floating-point literal of the language:
// decimal or "0x" hexadecimal with a binary exponent, single "_" between
// digits, "inf"/"infinity" with an optional sign, "nan" without one. False
// for anything else, and for a literal beyond the range of a double.
bool readNumber(std::string_view s, double& out) noexcept;

// The comparison of two expanded, trimmed operands.
bool compare(std::string_view l, std::string_view r, CondLeaf::Kind op);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_COND_HPP_
