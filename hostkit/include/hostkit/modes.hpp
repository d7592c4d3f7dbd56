// SPDX-License-Identifier: MIT
// A channel mode change read as the server's ISUPPORT says: which modes
// take a parameter, and which of them give a nick a status (operator,
// voice) shown by which prefix. Header-only: the one reader of PREFIX and
// CHANMODES, for the bot (its channel tracker and its OP/VOICE events) and
// for the WeeChat plugin.
#ifndef IRCSCRIPT_HOSTKIT_MODES_HPP_
#define IRCSCRIPT_HOSTKIT_MODES_HPP_

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ircscript::irc {

// The most status modes of a server's PREFIX that are kept (a nick's
// statuses fit in 32 bits with room to spare).
inline constexpr std::size_t kMaxStatusModes = 16;

// What the server's ISUPPORT PREFIX and CHANMODES say of the modes; the
// defaults are what a server that says nothing means.
struct ModeSyntax {
  std::string status = "ov";    // PREFIX=(ov)@+: modes that take a nick, highest rank first
  std::string prefixes = "@+";  // the prefix that shows each of them, in the same order
  std::string always = "beIk";  // CHANMODES A and B: a parameter set and unset
  std::string whenSet = "l";    // CHANMODES C: a parameter only when set

  // Reads one ISUPPORT token (NAME or NAME=value). An empty PREFIX means no
  // statuses; a PREFIX whose modes and prefixes do not pair up changes
  // nothing; missing CHANMODES kinds are empty. Other tokens change nothing.
  void Read(std::string_view token) {
    const std::size_t eq = token.find('=');
    const std::string_view name = token.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : token.substr(eq + 1);
    if (name == "PREFIX") {
      const std::size_t close = value.find(')');
      if (value.empty()) {
        status.clear();
        prefixes.clear();
      } else if (value[0] == '(' && close != std::string_view::npos &&
                 value.size() - close - 1 == close - 1) {
        const std::size_t n = std::min(close - 1, kMaxStatusModes);
        status = std::string(value.substr(1, n));
        prefixes = std::string(value.substr(close + 1, n));
      }
    } else if (name == "CHANMODES") {
      // A,B,C,D: lists, always a parameter, a parameter when set, none.
      std::string kinds[3];
      std::string_view rest = value;
      for (std::string& kind : kinds) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        kind = std::string(rest.substr(0, comma));
        rest.remove_prefix(std::min(rest.size(), comma + 1));
      }
      always = kinds[0] + kinds[1];
      whenSet = std::move(kinds[2]);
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

// Walks a mode change: `modes` the mode letters with their signs ("+o-v"),
// `args` the parameters after them, taken in order by the modes that have
// one; calls f(given, rank, nick) for each status mode, `rank` its place in
// syntax.status. A mode short of its parameter ends the reading.
template <class F>
void ForEachStatusChange(const ModeSyntax& syntax, std::string_view modes,
                         std::span<const std::string> args, F&& f) {
  bool given = true;
  std::size_t next = 0;
  for (const char c : modes) {
    if (c == '+' || c == '-') {
      given = c == '+';
      continue;
    }
    const std::size_t rank = syntax.status.find(c);
    const bool takes = rank != std::string::npos || syntax.always.find(c) != std::string::npos ||
                       (given && syntax.whenSet.find(c) != std::string::npos);
    if (!takes) continue;
    if (next >= args.size()) return;
    const std::string& arg = args[next++];
    if (rank != std::string::npos) f(given, rank, arg);
  }
}

// The status changes of a mode change (see ForEachStatusChange).
inline std::vector<StatusChange> StatusChanges(const ModeSyntax& syntax, std::string_view modes,
                                               std::span<const std::string> args) {
  std::vector<StatusChange> out;
  ForEachStatusChange(syntax, modes, args,
                      [&](bool given, std::size_t rank, const std::string& nick) {
                        out.push_back({given, syntax.status[rank], nick});
                      });
  return out;
}

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_HOSTKIT_MODES_HPP_
