// SPDX-License-Identifier: MIT
// IRC protocol messages: ParseMessage reads one received line (tags, source,
// command, parameters, trailing) and Serialize writes one, refusing any
// message that the grammar cannot carry as one line.
#ifndef IRCSCRIPT_CLI_IRC_MESSAGE_HPP_
#define IRCSCRIPT_CLI_IRC_MESSAGE_HPP_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ircscript::irc {

// A message tag: its key (vendor prefix and client-only "+" kept) and its
// value with the escapes undone; a tag without "=" has the empty value.
struct Tag {
  std::string key;
  std::string value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct Message {
  std::vector<Tag> tags;
  std::string source;               // "nick!user@host" or a server; empty when absent
  std::string command;              // upper-cased word or three-digit numeric
  std::vector<std::string> params;  // the trailing parameter, if any, is the last
  friend bool operator==(const Message&, const Message&) = default;
};

// The most parameters a message holds; past the fourteenth middle
// parameter, the rest of the line is one last parameter.
inline constexpr std::size_t kMaxParams = 15;

// Parses one line without its line end (a CR before the LF is already
// gone). A line that breaks the grammar gives nothing: empty, tags or
// source without a command, a command that is neither letters nor three
// digits, a CR, LF or NUL inside. Parameters are separated by runs of
// spaces; a trailing parameter may be empty.
std::optional<Message> ParseMessage(std::string_view line);

// The same into `message`, whose strings and vectors keep their buffers, so
// that a reader that parses every line into one Message allocates nothing
// once they are large enough. False (and `message` unspecified) when the
// line breaks the grammar.
bool ParseMessage(std::string_view line, Message& message);

// Writes `message` as one line, without CR LF: tags (escaped), ":source",
// the command and the parameters, the last one after ":" when it is empty,
// holds a space or starts with ":". Gives nothing when the message cannot
// be one line: no command, a CR, LF or NUL anywhere, or a parameter before
// the last that is empty, holds a space or starts with ":".
std::optional<std::string> Serialize(const Message& message);

// The nick of a source "nick!user@host" (the whole source when it has no
// "!" or "@").
std::string_view NickOf(std::string_view source);

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_MESSAGE_HPP_
