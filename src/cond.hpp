// SPDX-License-Identifier: MIT
// Conditions of if, elseif and while: evalCond. A condition is cut at its
// operators once, on the raw text, into leaves of the program's `conds`
// (program.hpp); each run expands the operands and compares them. Text
// that expansion inserts is never searched for operators.
#ifndef IRCSCRIPT_SRC_COND_HPP_
#define IRCSCRIPT_SRC_COND_HPP_

#include <cstdint>
#include <memory>
#include <string_view>

#include "expand.hpp"
#include "program.hpp"

namespace ircscript::internal {

struct Context;
class LineCompiler;

// Compiles the condition `cond`, which stands at code.text[base, base +
// cond.size()) (see LineCompiler::compile), into code.conds; returns where
// it starts there. A condition is cut at "||", then at "&&", into leaves,
// each cut at its operator; a leaf that is only literal text judged by its
// truth is judged now.
std::uint32_t compileCond(Code& code, std::string_view cond, std::uint32_t base,
                          LineCompiler& lines);

// compileCond on its own, for text that is evaluated once.
std::unique_ptr<const CondPlan> compileCond(std::string_view cond);

// The text of the condition at conds[at], as written between the
// parentheses.
std::string_view condText(const CodeView& code, std::uint32_t at);

// Whether the condition at conds[at] holds in `ctx`. A bound of the run
// reached while its operands are expanded or matched halts the run; the
// condition is then false, and nothing after that point of it is
// evaluated.
bool evalCond(Context& ctx, const CodeView& code, std::uint32_t at);
inline bool evalCond(Context& ctx, const CondPlan& plan) {
  return evalCond(ctx, plan.code.view(), plan.at);
}

// A whole text that is a 64-bit floating-point literal of the language:
// decimal or "0x" hexadecimal with a binary exponent, single "_" between
// digits, "inf"/"infinity" with an optional sign, "nan" without one. False
// for anything else, and for a literal beyond the range of a double.
bool readNumber(std::string_view s, double& out) noexcept;

// Finds the leftmost " word " in `s` (`word` in lower case), comparing
// characters after the Unicode simple lower-case mapping, and cuts `s`
// there: `left` the text before the space in front of the word, `right`
// the text after the space behind it. The condition evaluator cuts word
// operators with it, and the lint finds them with it.
bool splitWord(std::string_view s, std::string_view word, std::string_view& left,
               std::string_view& right);

// The comparison of two expanded, trimmed operands; `op` is one of the
// leaf kinds kEq to kLt.
bool compare(std::string_view l, std::string_view r, std::uint32_t op);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_COND_HPP_
