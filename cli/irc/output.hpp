// SPDX-License-Identifier: MIT
// Output safety: what a script asks to send becomes protocol lines that can
// never be more than the one line asked for (CR, LF and NUL never reach the
// wire) and never longer than the 512 bytes a server relays, counting the
// source prefix it adds. Entry points: MessageLines, RawLine, ValidTarget.
#ifndef IRCSCRIPT_CLI_IRC_OUTPUT_HPP_
#define IRCSCRIPT_CLI_IRC_OUTPUT_HPP_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ircscript::irc {

// A protocol line's bytes, CR LF included.
inline constexpr std::size_t kMaxLineBytes = 512;
// What the bot assumes of its own source prefix ":nick!user@host " until the
// server shows it: a user name of up to 10 bytes with a "~" and a host of
// up to 63 bytes.
inline constexpr std::size_t kAssumedUserBytes = 11;
inline constexpr std::size_t kAssumedHostBytes = 63;

// `text` with every CR and LF turned into a space and every NUL dropped, so
// that it stays one line and keeps its words apart.
std::string StripLineBreaks(std::string_view text);

// The length of the longest prefix of `text` that holds at most `max` bytes
// and ends on a UTF-8 character boundary (a byte that is no part of a valid
// sequence counts as a character of its own).
std::size_t Utf8Cut(std::string_view text, std::size_t max);

// Cuts `text` into pieces of at most `max` bytes (at least 1 is assumed),
// each ending on a character boundary; a piece ends at its last space when
// that space lies in its second half, and that space is dropped. The empty
// text gives no piece.
std::vector<std::string> SplitText(std::string_view text, std::size_t max);

// The bytes of the prefix ":nick!user@host " that a server puts before a
// line it relays from us; an empty user or host stands for the assumed
// longest one.
std::size_t SourcePrefixBytes(std::string_view nick, std::string_view user, std::string_view host);

// A target that can stand as one parameter: not empty, no space, comma-free
// lists allowed, no CR, LF or NUL, not starting with ":".
bool ValidTarget(std::string_view target);

// The lines that send `text` to `target` with `command` ("PRIVMSG" or
// "NOTICE"), as a CTCP ACTION when `action` is set, each at most
// kMaxLineBytes once CR LF and a source prefix of `prefixBytes` are added.
// CR and LF in the text become spaces and NUL bytes are dropped first. An
// empty text gives no line (an empty action gives one). An invalid target
// gives no line.
std::vector<std::string> MessageLines(std::string_view command, std::string_view target,
                                      std::string_view text, bool action, std::size_t prefixBytes);

// The one line that sends `line` as it is: CR and LF become spaces, NUL
// bytes are dropped, and the line is cut on a character boundary to fit
// kMaxLineBytes with its CR LF. Nothing when that leaves it empty or blank.
std::optional<std::string> RawLine(std::string_view line);

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_OUTPUT_HPP_
