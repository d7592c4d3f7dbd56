// SPDX-License-Identifier: MIT
// Script text -> the engine's program (program.hpp): Load's one pass. The
// reader of parse.hpp hands each item, block and statement to a builder
// that lays the program out at once, compiling every command line and
// condition on the way, so that nothing is left to a statement's first
// run and the public model is never built. Entry points: compile, and
// describe and dump for tests.
#ifndef IRCSCRIPT_SRC_COMPILE_HPP_
#define IRCSCRIPT_SRC_COMPILE_HPP_

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "program.hpp"

namespace ircscript::internal {

// The program of the script text `src`: exactly the aliases and handlers
// that Parse(src) describes, with the handlers of events the engine never
// fires left out. A body that would hold more than kMaxBodyBytes throws
// std::length_error.
std::shared_ptr<const Program> compile(std::string_view src);
// The program of several texts, each read on its own (a block open at the
// end of one ends there), in order, as one script.
std::shared_ptr<const Program> compile(std::span<const std::string_view> texts);

// The program's aliases and handlers in the form testing::Dump gives a
// Script (tests/support.hpp), from the texts the program keeps: for
// comparing a program with the model of the same text.
std::string describe(const Program& program);

// The same with every command line and condition in its compiled form, so
// that tests can pin what Load builds. A command line: its row's verb
// ("raw:" and "timer-named:" with the verb as written, "empty") and what
// its shape holds;
// a line: [its instructions] ("text" a literal run, _ a space, %name@slot
// a variable, $n and $n- parameters, $ident, and a call as "(" its
// arguments each ended by "," then ")ident/count", a name of no row as
// "?" with its name before it as "=name"); a condition: its leaves joined
// by && and ||, each its operator and operands, the literal numbers read
// at Load (#L= and #R=) and "quick" and "counter" for the orderings read
// without expansion.
std::string dump(const Program& program);
std::string dumpLine(const CodeView& code, LineRef line);
std::string dumpCond(const CodeView& code, std::uint32_t at);
std::string dumpCommand(const CodeView& code, const Node& node);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_COMPILE_HPP_
