// SPDX-License-Identifier: MIT
// A channel mode change read as the server's ISUPPORT says: which modes
// take a parameter, and which of them give a nick a status (operator,
// voice). Header-only, for the bot and for the WeeChat plugin.
#ifndef IRCSCRIPT_CLI_IRC_MODES_HPP_
#define IRCSCRIPT_CLI_IRC_MODES_HPP_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ircscript::irc {

// What the server's ISUPPORT PREFIX and CHANMODES say of the modes; the
// defaults are what a server that says nothing means.
struct ModeSyntax {
  std::string status = "ov";    // PREFIX=(ov)@+: modes that take a nick
  std::string always = "beIk";  // CHANMODES A and B: a parameter set and unset
  std::string whenSet = "l";    // CHANMODES C: a parameter only when set

  // Reads one ISUPPORT token; tokens other than PREFIX and CHANMODES, and
  // ones that say nothing readable, change nothing.
  void Read(std::string_view token) {
    if (token.rfind("PREFIX=", 0) == 0) {
      const std::string_view value = token.substr(7);
      const std::size_t close = value.find(')');
      if (value.empty() || value[0] != '(' || close == std::string_view::npos) return;
      status = std::string(value.substr(1, close - 1));
    } else if (token.rfind("CHANMODES=", 0) == 0) {
      std::string_view value = token.substr(10);
      std::string kinds[3];
      for (std::string& kind : kinds) {
        const std::size_t comma = value.find(',');
        if (comma == std::string_view::npos) return;
        kind = std::string(value.substr(0, comma));
        value.remove_prefix(comma + 1);
      }
      always = kinds[0] + kinds[1];
      whenSet = kinds[2];
    }
  }
};

// One nick given or losing a status mode: +o bob is {true, 'o', "bob"}.
struct StatusChange {
  bool given;
  char mode;
  std::string nick;
  friend bool operator==(const StatusChange&, const StatusChange&) = default;
};

// The status changes of a mode change: `modes` the mode letters with their
// signs ("+o-v"), `args` the parameters after them, taken in order by the
// modes that have one. A mode short of its parameter ends the reading.
inline std::vector<StatusChange> StatusChanges(const ModeSyntax& syntax, std::string_view modes,
                                               std::span<const std::string> args) {
  std::vector<StatusChange> out;
  bool given = true;
  std::size_t next = 0;
  for (const char c : modes) {
    if (c == '+' || c == '-') {
      given = c == '+';
      continue;
    }
    const bool isStatus = syntax.status.find(c) != std::string::npos;
    const bool takes = isStatus || syntax.always.find(c) != std::string::npos ||
                       (given && syntax.whenSet.find(c) != std::string::npos);
    if (!takes) continue;
    if (next >= args.size()) break;
    const std::string& arg = args[next++];
    if (isStatus) out.push_back({given, c, arg});
  }
  return out;
}

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_MODES_HPP_
