// SPDX-License-Identifier: MIT
// Expansion of `%variables` and `$identifiers` in a line: evalLine.
//
// A line is compiled once into a LinePlan: everything that splitting depends
// on is raw text (the tokens, the "$+" joins, each token's literal runs,
// `%name`s and `$ident(args)`), so the plan records it and evaluation only
// fills in values. The plan is flat: nested identifier calls become a
// postfix sequence evaluated with an explicit stack, so no nesting depth can
// exhaust the thread's stack, and a token is compiled in one pass however
// deeply its calls nest.
#ifndef IRCSCRIPT_SRC_EXPAND_HPP_
#define IRCSCRIPT_SRC_EXPAND_HPP_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ident.hpp"

namespace ircscript::internal {

struct Context;

enum class Op : std::uint8_t {
  kLit,         // append pool[a, a+b)
  kVar,         // append the variable named pool[a, a+b); pool[c, c+b) is it lower-cased
  kParam,       // append $a
  kParamRange,  // append $a-
  kIdent,       // append identifier `ident` without arguments
  kCallBegin,   // an identifier call's arguments follow
  kArgEnd,      // one argument of the innermost call is complete
  kCallEnd,     // apply identifier `ident` to the `a` arguments of the innermost call
};

// kIdent and kCallEnd of a name of no row (kNoIdent), which only an
// embedder's registration gives a value: the name is pool[b, b + c).
struct Instr {
  Op op;
  IdentIndex ident = kNoIdent;
  std::size_t a = 0, b = 0, c = 0;
};

struct LinePlan {
  std::string pool;  // literal text and names the code refers to
  std::vector<Instr> code;
  // True when the line expands to pool[0, size) whatever the context: no
  // variable, parameter or identifier in it.
  bool literal = true;

  std::string_view literalText() const { return pool; }
  // True when the line is one `%name` and nothing else.
  bool singleVar() const { return code.size() == 1 && code[0].op == Op::kVar; }
  // Pool text at [at, at + len): offsets the compiler wrote, so unchecked.
  std::string_view text(std::size_t at, std::size_t len) const {
    return std::string_view(pool.data() + at, len);
  }
};

// Compiles `line` as the line evaluator reads it: split into tokens at runs
// of white space, "$+" tokens joining their neighbours, the elements joined
// with single spaces.
LinePlan compileLine(std::string_view line);

// Appends the expansion of `plan` in `ctx` to `out`.
void evalPlan(Context& ctx, const LinePlan& plan, std::string& out);

// Compiles and expands in one go, for text that runs once.
void evalLine(Context& ctx, std::string_view line, std::string& out);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_EXPAND_HPP_
