// SPDX-License-Identifier: MIT
// The events the engine fires, in one table: the parser asks it which
// events take a match pattern from their header, the compiler which kind a
// handler's event is, and each entry point names its kind directly.
#ifndef IRCSCRIPT_SRC_EVENTS_HPP_
#define IRCSCRIPT_SRC_EVENTS_HPP_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace ircscript::internal {

enum class EventKind : std::uint8_t {
  kText,
  kAction,
  kNotice,
  kJoin,
  kPart,
  kQuit,
  kNick,
  kConnect,
  kDisconnect,
  kKick,
  kTopic,
  kInvite,
  kMode,
  kOp,
  kDeop,
  kVoice,
  kDevoice,
  kCtcp,
  kRaw,
  kLoad,
  kUnload,
};

struct EventRow {
  std::string_view name;  // as the parser stores it: upper case
  EventKind kind;
  // The header's third field is the pattern the message text must match,
  // and the fourth the target; for other events the third is the target.
  bool takesText;
};

// In the order of EventKind.
inline constexpr EventRow kEvents[] = {
    {"TEXT", EventKind::kText, true},
    {"ACTION", EventKind::kAction, true},
    {"NOTICE", EventKind::kNotice, true},
    {"JOIN", EventKind::kJoin, false},
    {"PART", EventKind::kPart, false},
    {"QUIT", EventKind::kQuit, false},
    {"NICK", EventKind::kNick, false},
    {"CONNECT", EventKind::kConnect, false},
    {"DISCONNECT", EventKind::kDisconnect, false},
    {"KICK", EventKind::kKick, false},
    {"TOPIC", EventKind::kTopic, false},
    {"INVITE", EventKind::kInvite, false},
    {"MODE", EventKind::kMode, false},
    {"OP", EventKind::kOp, false},
    {"DEOP", EventKind::kDeop, false},
    {"VOICE", EventKind::kVoice, false},
    {"DEVOICE", EventKind::kDevoice, false},
    // A request's text (its command and arguments) must match the pattern.
    {"CTCP", EventKind::kCtcp, true},
    // The line's command (a numeric such as 433, or a verb) must match.
    {"RAW", EventKind::kRaw, true},
    {"LOAD", EventKind::kLoad, false},
    {"UNLOAD", EventKind::kUnload, false},
};
inline constexpr std::size_t kEventKinds = std::size(kEvents);

inline const EventRow& eventRow(EventKind kind) { return kEvents[static_cast<std::size_t>(kind)]; }

// The row whose name is exactly `upper`, byte for byte; null for any other
// name.
inline const EventRow* eventNamed(std::string_view upper) {
  for (const EventRow& row : kEvents)
    if (row.name == upper) return &row;
  return nullptr;
}

// The row whose name, case-folded, is `folded` (a name case-folded with
// toFold); null for any other name.
inline const EventRow* eventFolded(std::string_view folded) {
  for (const EventRow& row : kEvents) {
    if (row.name.size() != folded.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < folded.size() && same; ++i)
      same = static_cast<char>(row.name[i] + ('a' - 'A')) == folded[i];
    if (same) return &row;
  }
  return nullptr;
}

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_EVENTS_HPP_
