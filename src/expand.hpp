// SPDX-License-Identifier: MIT
// Expansion of `%variables` and `$identifiers` in a line: evalLine.
//
// A line is compiled once into a LineRef of its Code (program.hpp):
// everything that splitting depends on is raw text (the tokens, the "$+"
// joins, each token's literal runs, `%name`s and `$ident(args)`), so the
// compiled line records it and evaluation only fills in values. A line
// with nothing to fill in is its literal text. Otherwise it is a flat run
// of instructions: nested identifier calls become a postfix sequence
// evaluated with an explicit stack, so no nesting depth can exhaust the
// thread's stack, and a token is compiled in one pass however deeply its
// calls nest. Literal runs name the script's own text, so a line costs its
// instructions and no copy of its text.
#ifndef IRCSCRIPT_SRC_EXPAND_HPP_
#define IRCSCRIPT_SRC_EXPAND_HPP_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "grammar.hpp"
#include "ident.hpp"
#include "program.hpp"

namespace ircscript::internal {

struct Context;

static_assert(std::is_same_v<IdentIndex, decltype(Instr::ident)> && kNoIdent == Instr{}.ident);

// Compiles lines into a Code, reusing its scratch space from line to line.
class LineCompiler {
 public:
  // Compiles `line` as the line evaluator reads it: split into tokens at
  // runs of white space, "$+" tokens joining their neighbours, the elements
  // joined with single spaces. `line` is the text at code.text[base, base +
  // line.size()), given as a view that stays valid while text is appended
  // to code.text.
  LineRef compile(Code& code, std::string_view line, std::uint32_t base);

 private:
  friend class LineReader;
  // The reader's sink (grammar.hpp): each event becomes instructions.
  void gap(std::string_view white);
  void join(std::string_view, JoinEdge) {}
  void literal(std::string_view text) { lit(at(text), static_cast<std::uint32_t>(text.size())); }
  void variable(std::string_view ref, std::string_view name);
  void param(std::string_view ref, std::string_view digits, bool range);
  void identifier(std::string_view ref, std::string_view name);
  std::uint64_t callBegin(std::string_view ref, std::string_view name,
                          std::span<const std::string_view> args, bool closed);
  void argumentEnd();
  void callEnd(std::uint64_t tag, std::string_view name, std::size_t argc);

  // Where a piece of the line stands in the text.
  std::uint32_t at(std::string_view piece) const {
    return static_cast<std::uint32_t>(base_ + static_cast<std::size_t>(piece.data() - line_));
  }
  void lit(std::uint32_t at, std::uint32_t len);
  void emit(const Instr& in);
  std::uint32_t nameOf(std::string_view name);

  Code* code_ = nullptr;
  const char* line_ = nullptr;  // the line being compiled
  std::uint32_t base_ = 0;      // where it stands in the text
  std::size_t first_ = 0;       // the line's first instruction
  bool literal_ = true;
  LineReader reader_;
};

// Where the name at code.text[at, at + name.size()) is lower-cased (see
// Lower); a copy is appended to code.text when it has to be. Returns the
// offset the instruction or node names it by.
std::uint32_t placeName(Code& code, std::string_view name, std::uint32_t at, Lower& lower);

// The slot of the name at code.text[at, at + len) as written (see kSlots):
// the slot of an earlier name of the same text, or the next free one;
// kNoSlot once they are all taken.
std::uint8_t slotOf(Code& code, std::uint32_t at, std::uint32_t len);

// Appends the expansion of the compiled `line` of `code` in `ctx` to `out`.
void evalPlan(Context& ctx, const CodeView& code, LineRef line, std::string& out);

// Compiles and expands in one go, for text that runs once.
void evalLine(Context& ctx, std::string_view line, std::string& out);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_EXPAND_HPP_
