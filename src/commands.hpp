// The command dispatcher: a command line's verb, and the handlers that the
// verb selects. A line is compiled once into a CmdPlan (verb, name, the plan
// of its argument text) and kept beside its statement.
#ifndef IRCSCRIPT_SRC_COMMANDS_HPP_
#define IRCSCRIPT_SRC_COMMANDS_HPP_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine.hpp"
#include "expand.hpp"

namespace ircscript::internal {

struct CmdPlan : Plan {
  enum Verb : std::uint8_t {
    kNothing,  // an empty line
    // Verbs that work on the text as written.
    kSet,
    kVar,
    kInc,
    kDec,
    kUnset,
    kHalt,
    // Verbs that work on the expanded text.
    kEcho,
    kSay,
    kMsg,
    kNotice,
    kMe,
    kDescribe,
    kTimer,
    kRawVerb,  // the verbs that always send "VERB " followed by the text
    kRaw,      // any other verb: "VERB text", or "VERB" alone
  };
  Verb verb = kNothing;
  // kRawVerb, kRaw: the verb as it goes on a raw line, followed by one space.
  std::string rawPrefix;
  // Expanding verbs: the argument text after the verb, untrimmed.
  LinePlan args;
  // kSet, kVar, kInc, kDec: the variable's name without "%", as written
  // and lower-cased; empty names do nothing.
  std::string name, lowerName;
  // kSet, kVar: the value; kInc, kDec: the amount (hasAmount when given).
  LinePlan value;
  bool hasAmount = false;
  // kUnset: the names, as written and lower-cased.
  std::vector<std::pair<std::string, std::string>> unset;
};

std::unique_ptr<const CmdPlan> compileCommand(std::string_view line);

// Removes the switches and the window name that may open the text of echo.
std::string_view stripEchoPrefix(std::string_view s);

void cmdTimer(Context& ctx, std::string_view args);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_COMMANDS_HPP_
