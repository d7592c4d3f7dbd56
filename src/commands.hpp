// SPDX-License-Identifier: MIT
// The command dispatcher: a command line's verb selects a row of the
// command table, {verb, argument shape, handler}. A line is compiled once
// into a CmdPlan (its row and the plan of its argument text); runCommandPlan
// carries it out, and hands verbs that an embedder registered to their
// function.
#ifndef IRCSCRIPT_SRC_COMMANDS_HPP_
#define IRCSCRIPT_SRC_COMMANDS_HPP_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compile.hpp"
#include "context.hpp"
#include "expand.hpp"

namespace ircscript::internal {

struct CmdPlan;

// How a command reads the text after its verb.
enum class ArgShape : std::uint8_t {
  kNothing,   // not at all (halt)
  kVariable,  // a variable's name as written, then a value or amount that
              // the handler expands (set, var, inc, dec)
  kNames,     // names as written; nothing is expanded (unset)
  kExpanded,  // the rest of the line, expanded and trimmed
};

// Carries the command out; `args` is the expanded, trimmed rest of the line
// for kExpanded, and empty for the other shapes, whose plan holds what they
// read.
using CommandHandler = void (*)(Context& ctx, const CmdPlan& plan, std::string_view args);

struct CommandRow {
  std::string_view verb;  // lower case
  ArgShape shape;
  CommandHandler run;
};

struct CmdPlan : Plan {
  // The row's handler and shape, kept here so that running a line reads
  // nothing else first. Null for an empty line.
  CommandHandler run = nullptr;
  ArgShape shape = ArgShape::kNothing;
  bool builtIn = false;  // the verb has a row of its own (not a raw line)
  // The verb lower-cased, without its "/": how registered commands are found.
  std::string verb;
  // The verb as it goes on a raw line, followed by one space.
  std::string rawPrefix;
  // The argument text after the verb, untrimmed: a view into the line the
  // plan was compiled from, which outlives it. Compiled (`args`) for
  // kExpanded; the other shapes read it only when a registered command
  // replaces theirs.
  std::string_view rawRest;
  LinePlan args;
  // kVariable: the variable's name without "%", as written and lower-cased
  // (empty names do nothing), and the value or amount (hasAmount when given).
  std::string name, lowerName;
  LinePlan value;
  bool hasAmount = false;
  // kNames: the names, as written and lower-cased.
  std::vector<std::pair<std::string, std::string>> unset;
};

std::unique_ptr<const CmdPlan> compileCommand(std::string_view line);

// runCommand, compiled: carries out one command line in `ctx`.
void runCommandPlan(Context& ctx, const CmdPlan& plan);

// Compiles and runs one command line, for text that runs once.
void runCommand(Context& ctx, std::string_view line);

// The row of a built-in verb (lower case, without "/"), or null.
const CommandRow* findCommand(std::string_view verb) noexcept;

// Removes the switches and the window name that may open the text of echo.
std::string_view stripEchoPrefix(std::string_view s);

// Sets a timer from the expanded text of a timer line.
void cmdTimer(Context& ctx, std::string_view args);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_COMMANDS_HPP_
