// SPDX-License-Identifier: MIT
// The command dispatcher: a command line's verb selects a row of the
// command table, {verb, argument shape, handler}. A line is compiled once
// into a Node (program.hpp): its row and what the row's shape reads;
// runCommandNode carries it out, and hands verbs that an embedder
// registered to their function.
#ifndef IRCSCRIPT_SRC_COMMANDS_HPP_
#define IRCSCRIPT_SRC_COMMANDS_HPP_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.hpp"
#include "expand.hpp"
#include "program.hpp"

namespace ircscript::internal {

// How a command reads the text after its verb.
enum class ArgShape : std::uint8_t {
  kNothing,   // not at all (halt)
  kVariable,  // a variable's name as written, then a value or amount that
              // the handler expands (set, var, inc, dec)
  kNames,     // names as written; nothing is expanded (unset)
  kExpanded,  // the rest of the line, expanded and trimmed
  kLine,      // the rest of the line, compiled as kExpanded's is, which the
              // handler expands only when it needs it (return)
};

// Carries the command out; `args` is the expanded, trimmed rest of the line
// for kExpanded, and empty for the other shapes, whose node holds what they
// read.
using CommandHandler = void (*)(Context& ctx, const CodeView& code, const Node& node,
                                std::string_view args);

struct CommandRow {
  std::string_view verb;  // lower case
  ArgShape shape;
  CommandHandler run;
};

// A command line as the engine reads it: one reading for compileCommand
// and for the lint. The views lie in the line.
struct CommandLine {
  std::string_view verbText;            // the verb as written: up to the first space, "/" included
  std::string_view verb;                // lower-cased as the engine folds it, without its "/"
  std::uint8_t row = Node::kEmptyLine;  // as Node::row: a built-in row, a named
                                        // timer's, Node::kRawLine or Node::kEmptyLine
  ArgShape shape = ArgShape::kNothing;
  std::string_view rest;             // the text after the verb's space, as written
  std::string_view name;             // kVariable: the variable's name, "%" dropped
  std::string_view line;             // the text compiled as a line and expanded: kVariable's
                                     // value or amount, the rest for kExpanded and kLine
  bool builtIn() const noexcept;     // a row that findCommand finds
  bool namedTimer() const noexcept;  // "timer" followed by a name
};

// Reads `line` (trimmed first) as compileCommand does; `buf` holds the
// lower-cased verb when it has to.
CommandLine readCommand(std::string_view line, std::string& buf);

// What a line inside a while loop's body is to the loop: one of the words
// break and continue alone (ASCII letters in any case, one "/" before it
// allowed), or nothing.
enum class LoopControl : std::uint8_t { kNone, kBreak, kContinue };
LoopControl loopControlOf(std::string_view line) noexcept;

// Compiles the command line `line`, which stands at code.text[base, base +
// line.size()) (see LineCompiler::compile), into `node`.
void compileCommand(Code& code, Node& node, std::string_view line, std::uint32_t base,
                    LineCompiler& lines);

// Marks `node`, compiled from `line` inside a while loop's body, as the
// loop's `break` or `continue` when the line is one of these words alone
// (any case, one "/" before it allowed).
void markLoopControl(Node& node, std::string_view line);

// compileCommand on its own: a timer's command, a line that runs once.
std::unique_ptr<const CmdPlan> compileCommand(std::string_view line);

// runCommand, compiled: carries out the command line `node` of `code` in `ctx`.
void runCommandNode(Context& ctx, const CodeView& code, const Node& node);
inline void runCommandPlan(Context& ctx, const CmdPlan& plan) {
  runCommandNode(ctx, plan.code.view(), plan.node);
}

// A node with Node::kStep: inc or dec by one, as cmdIncDec carries it out.
// The caller has made sure that no registered command replaces it.
void runStep(Context& ctx, const CodeView& code, const Node& node);

// Compiles and runs one command line, for text that runs once.
void runCommand(Context& ctx, std::string_view line);

// The row of a built-in verb (lower case, without "/"), or null.
const CommandRow* findCommand(std::string_view verb) noexcept;
// Every row, in table order: for the lint.
std::span<const CommandRow> commandRows() noexcept;
// The row a node names; its shape and handler.
const CommandRow& commandRow(std::uint8_t row) noexcept;
// The number of built-in rows: their indexes run from 0 below it.
std::size_t commandCount() noexcept;

// The name of a named timer's verb (lower case, without "/"): what follows
// "timer", when that is a name (letters, digits, "_" and any non-ASCII
// character, not digits alone, not the "s" of "timers"); empty otherwise.
std::string_view timerName(std::string_view lowerVerb) noexcept;

// Removes the switches and the window name that may open the text of echo.
std::string_view stripEchoPrefix(std::string_view s);

// Sets a timer from the expanded text of a timer line.
void cmdTimer(Context& ctx, std::string_view args);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_COMMANDS_HPP_
