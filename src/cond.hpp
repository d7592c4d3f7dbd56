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
#include "text.hpp"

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

// A leaf of a condition as compileCond cuts it, before anything is
// expanded: `kind` is one of leaf::kEq to leaf::kIsWm, with the operands
// `left` and `right` around the operator `op` (as written); or leaf::kTruth
// for a leaf judged by the truth of its text, `left` the whole leaf, or
// leaf::kFalse for an empty one. The views lie in the leaf.
struct LeafCut {
  std::uint32_t kind = leaf::kFalse;
  std::string_view left, op, right;
};
// The comparison operators are tried in the order == != >= <= > <: the
// first of them that stands anywhere in the leaf cuts it at its leftmost
// place; then " isin ", then " iswm " (splitWord).
LeafCut cutLeaf(std::string_view leaf);

// Calls `f(leaf, sep, endsGroup)` for each leaf of the condition `cond` in
// order: the text cut at every "||", each piece trimmed and cut at every
// "&&", each piece trimmed. `sep` is the "&&" or "||" that follows the leaf
// in `cond` (empty after the last one); `endsGroup` marks the last leaf
// before a "||" and the last leaf of all. An empty condition has one empty
// leaf. The views lie in `cond`.
template <class F>
void forEachLeaf(std::string_view cond, F&& f) {
  const std::string_view t = trim(cond);
  for (std::size_t from = 0;;) {
    const std::size_t orAt = t.find("||", from);
    const std::string_view group =
        trim(t.substr(from, orAt == std::string_view::npos ? std::string_view::npos : orAt - from));
    for (std::size_t at = 0;;) {
      const std::size_t andAt = group.find("&&", at);
      if (andAt == std::string_view::npos) {
        f(trim(group.substr(at)),
          orAt == std::string_view::npos ? std::string_view() : t.substr(orAt, 2), true);
        break;
      }
      f(trim(group.substr(at, andAt - at)), group.substr(andAt, 2), false);
      at = andAt + 2;
    }
    if (orAt == std::string_view::npos) return;
    from = orAt + 2;
  }
}

// The comparison of two expanded, trimmed operands; `op` is one of the
// leaf kinds kEq to kLt.
bool compare(std::string_view l, std::string_view r, std::uint32_t op);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_COND_HPP_
