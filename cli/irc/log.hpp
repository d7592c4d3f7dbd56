// SPDX-License-Identifier: MIT
// The bot's log: one line per entry on stderr (or a sink a test sets), with
// a level, the protocol traffic at the debug level, control characters
// made visible and every registered secret masked.
#ifndef IRCSCRIPT_CLI_IRC_LOG_HPP_
#define IRCSCRIPT_CLI_IRC_LOG_HPP_

#include <functional>
#include <string>
#include <string_view>

namespace ircscript::irc {

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// Safe for use from any thread.
class Log {
 public:
  // Entries above `level` are dropped. Default: kInfo.
  static void SetLevel(LogLevel level);
  static bool Enabled(LogLevel level);
  // Masks `secret` as "****" in every later entry (a secret's encoded
  // forms are the caller's to add).
  static void AddSecret(std::string_view secret);
  // Sends every entry to `sink` instead of stderr (nullptr: back to stderr).
  static void SetSink(std::function<void(std::string_view)> sink);

  static void Write(LogLevel level, std::string_view text);
  static void Error(std::string_view text) { Write(LogLevel::kError, text); }
  static void Warning(std::string_view text) { Write(LogLevel::kWarning, text); }
  static void Info(std::string_view text) { Write(LogLevel::kInfo, text); }
  static void Debug(std::string_view text) { Write(LogLevel::kDebug, text); }

  // A protocol line as logged: ">> line" sent, "<< line" received; the
  // argument of an AUTHENTICATE other than "PLAIN", "+" or "*" is masked,
  // and so are the channel keys of a JOIN sent.
  static void Traffic(bool sent, std::string_view line);
};

// `text` with control characters (C0, DEL) shown as "\xNN", so that a
// stranger's bytes cannot move the terminal's cursor or forge log lines.
std::string Printable(std::string_view text);

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_LOG_HPP_
