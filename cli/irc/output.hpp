// SPDX-License-Identifier: MIT
// Output safety: what a script asks to send becomes protocol lines that can
// never be more than the one line asked for (CR, LF and NUL never reach the
// wire) and never longer than the 512 bytes a server relays, counting the
// source prefix it adds. Entry points: MessageLines, RawLine, PongLine,
// ValidTarget.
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
// up to 63 bytes, the longest the protocol allows. A longer user or host
// that a server claims counts as these (the server controls those bytes: a
// claimed 600-byte host must not cut every message into one-byte lines).
inline constexpr std::size_t kAssumedUserBytes = 11;
inline constexpr std::size_t kAssumedHostBytes = 63;
// The fewest bytes of text one message line must have room for. A target
// that, with the command and the prefix, leaves less is refused: the text
// would take dozens of lines, and a piece could not always hold a whole
// character.
inline constexpr std::size_t kMinTextBytes = 64;

// `text` with every CR and LF turned into a space and every NUL dropped, so
// that it stays one line and keeps its words apart.
std::string StripLineBreaks(std::string_view text);

// The length of the longest prefix of `text` that holds at most `max` bytes
// and ends on a UTF-8 character boundary (a byte that is no part of a valid
// sequence counts as a character of its own).
std::size_t Utf8Cut(std::string_view text, std::size_t max);

// Cuts `text` into pieces of at most `max` bytes, each ending on a
// character boundary; a piece ends at its last space when that space lies
// in its second half, and that space is dropped. A character longer than
// `max` is a piece of its own (never cut). The empty text gives no piece.
std::vector<std::string> SplitText(std::string_view text, std::size_t max);

// The bytes of the prefix ":nick!user@host " that a server puts before a
// line it relays from us; an empty user or host, or one longer than the
// assumed longest, counts as the assumed longest.
std::size_t SourcePrefixBytes(std::string_view nick, std::string_view user, std::string_view host);

// A target that can stand as one parameter: not empty, no space, comma-free
// lists allowed, no CR, LF or NUL, not starting with ":".
bool ValidTarget(std::string_view target);

// The bytes of text one line of MessageLines holds for this command,
// target and prefix: kMaxLineBytes less everything else on the line; 0 when
// nothing is left.
std::size_t TextRoom(std::string_view command, std::string_view target, bool action,
                     std::size_t prefixBytes);

// The lines that send `text` to `target` with `command` ("PRIVMSG" or
// "NOTICE"), as a CTCP ACTION when `action` is set, each at most
// kMaxLineBytes once CR LF and a source prefix of `prefixBytes` are added.
// CR and LF in the text become spaces and NUL bytes are dropped first. An
// empty text gives no line (an empty action gives one). An invalid target,
// or one that leaves less than kMinTextBytes of TextRoom, gives no line.
std::vector<std::string> MessageLines(std::string_view command, std::string_view target,
                                      std::string_view text, bool action, std::size_t prefixBytes);

// The one line that sends `line` as it is: CR and LF become spaces, NUL
// bytes are dropped, and the line is cut on a character boundary to fit
// kMaxLineBytes with its CR LF. Nothing when that leaves it empty or blank.
std::optional<std::string> RawLine(std::string_view line);

// The most bytes of a PING's token that the PONG echoes: "PONG :token" and
// CR LF fill one line.
inline constexpr std::size_t kMaxPongTokenBytes = kMaxLineBytes - 2 - 6;

// The answer to a server's "PING token": "PONG token", the token cut on a
// character boundary to kMaxPongTokenBytes (a server that sends a longer one
// gets the part that fits).
std::string PongLine(std::string_view token);

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_OUTPUT_HPP_
