// SPDX-License-Identifier: MIT
// The IRC message grammar, both ways:
//   message -> ['@' tags ' '] [':' source ' '] command {' ' param} [' :' trailing]
#include "message.hpp"

#include <algorithm>

namespace ircscript::irc {
namespace {

// Only the ASCII letters count, so a command with any other byte is refused.
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasLineBreak(std::string_view text) {
  // The view is given length 3 so that the NUL is searched for too; a plain literal would stop at
  // it and find only CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Drops the spaces at the front; a run of them separates two fields.
void skipSpaces(std::string_view& rest) {
  // When the text is all spaces the result is npos, and the whole rest is dropped.
  std::size_t n = rest.find_first_not_of(' ');
  rest.remove_prefix(n == std::string_view::npos ? rest.size() : n);
}

// The field up to the next space, removed from `rest`.
std::string_view takeWord(std::string_view& rest) {
  // With no space left, find gives npos and the min makes the word the whole rest.
  std::size_t end = std::min(rest.find(' '), rest.size());
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

// tag value escapes: "\:" ";", "\s" " ", "\\" "\", "\r" CR, "\n" LF; a
// backslash before anything else stands for that character, and a lone
// backslash at the end is dropped.
void unescapeTagValue(std::string_view value, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // A backslash as the last byte ends the loop without adding anything.
    if (++i == value.size()) break;
    switch (value[i]) {
      case ':':
        out += ';';
        break;
      case 's':
        out += ' ';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      // This also covers "\\", which gives one backslash.
      default:
        out += value[i];
        break;
    }
  }
}

// Undoes what unescapeTagValue does for the five escaped characters; NUL has no escape, so
// Serialize refuses a value that holds one before calling this.
std::string escapeTagValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case ';':
        out += "\\:";
        break;
      case ' ':
        out += "\\s";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// The next element of `items` to fill: the one at `used` when it is there
// (its buffers kept), a new one otherwise.
template <class T>
T& nextOf(std::vector<T>& items, std::size_t& used) {
  // used never passes items.size(), so at most one element is added per call; the caller resizes
  // to used at the end, dropping elements left from an earlier, longer parse.
  if (used == items.size()) items.emplace_back();
  return items[used++];
}

// tags -> tag {';' tag}; tag -> key ['=' value]
void parseTags(std::string_view text, std::vector<Tag>& tags) {
  std::size_t used = 0;
  while (!text.empty()) {
    std::size_t end = std::min(text.find(';'), text.size());
    std::string_view tag = text.substr(0, end);
    // The min keeps end + 1 from running past the text when there is no ';' and end equals its
    // size.
    text.remove_prefix(std::min(text.size(), end + 1));
    // Empty tags from ";;" or a trailing ';' are skipped, so "a=1;;b" gives {a, "1"} and {b, ""}.
    if (tag.empty()) continue;
    std::size_t eq = tag.find('=');
    std::string_view key = tag.substr(0, eq);
    // A tag with no key, such as "=v", is dropped rather than kept with an empty key.
    if (key.empty()) continue;
    Tag& t = nextOf(tags, used);
    t.key.assign(key);
    if (eq == std::string_view::npos) {
      t.value.clear();
    } else {
      unescapeTagValue(tag.substr(eq + 1), t.value);
    }
  }
  // Drops tags left over from an earlier parse into the same vector.
  tags.resize(used);
}

}  // namespace

std::optional<Message> ParseMessage(std::string_view line) {
  Message message;
  // An empty line gives no command, so it ends here as nothing.
  if (!ParseMessage(line, message)) return std::nullopt;
  return message;
}

bool ParseMessage(std::string_view line, Message& message) {
  if (hasLineBreak(line)) return false;  // (a NUL too)
  std::string_view rest = line;
  skipSpaces(rest);
  // Tags count only when '@' is the first byte after leading spaces; "@ PING" takes an empty tag
  // word and so no tags.
  if (!rest.empty() && rest.front() == '@') {
    rest.remove_prefix(1);
    parseTags(takeWord(rest), message.tags);
    skipSpaces(rest);
  } else {
    message.tags.clear();
  }
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    message.source.assign(takeWord(rest));
    // A ':' followed at once by a space gives an empty source, and the line is refused.
    if (message.source.empty()) return false;
    skipSpaces(rest);
  } else {
    message.source.clear();
  }
  std::string_view command = takeWord(rest);
  if (command.empty()) return false;
  // Exactly three digits make a numeric; "12" or "1234" then fail the letter test too.
  bool numeric = command.size() == 3 && std::all_of(command.begin(), command.end(), isDigit);
  if (!numeric && !std::all_of(command.begin(), command.end(), isLetter)) return false;
  message.command.assign(command);
  // Commands are stored upper-cased, so "privmsg" and "PRIVMSG" compare equal afterwards.
  for (char& c : message.command) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::size_t used = 0;
  for (;;) {
    skipSpaces(rest);
    if (rest.empty()) break;
    // The trailing part keeps its inner spaces. When the fifteenth slot is reached without a ':',
    // as with 14 middles then "a b c", "a b c" becomes the last parameter. A lone ':' gives an
    // empty last parameter.
    if (rest.front() == ':' || used == kMaxParams - 1) {
      if (rest.front() == ':') rest.remove_prefix(1);
      nextOf(message.params, used).assign(rest);
      break;
    }
    nextOf(message.params, used).assign(takeWord(rest));
  }
  message.params.resize(used);
  return true;
}

std::optional<std::string> Serialize(const Message& message) {
  // The command is checked only for emptiness, spaces and line breaks, not for letters or digits.
  if (message.command.empty() || hasLineBreak(message.command) ||
      message.command.find(' ') != std::string::npos || hasLineBreak(message.source) ||
      message.source.find(' ') != std::string::npos) {
    return std::nullopt;
  }
  std::string line;
  if (!message.tags.empty()) {
    line += '@';
    for (std::size_t i = 0; i < message.tags.size(); ++i) {
      const Tag& tag = message.tags[i];
      // The view's length of 6 makes the NUL one of the refused bytes.
      if (tag.key.empty() ||
          tag.key.find_first_of(std::string_view("=; \r\n\0", 6)) != std::string::npos) {
        return std::nullopt;
      }
      if (tag.value.find('\0') != std::string::npos) return std::nullopt;
      if (i > 0) line += ';';
      line += tag.key;
      // A key with an empty value is written alone, which ParseMessage reads back as the empty
      // value.
      if (!tag.value.empty()) line += '=' + escapeTagValue(tag.value);
    }
    line += ' ';
  }
  if (!message.source.empty()) line += ':' + message.source + ' ';
  line += message.command;
  for (std::size_t i = 0; i < message.params.size(); ++i) {
    const std::string& param = message.params[i];
    if (hasLineBreak(param)) return std::nullopt;
    // A parameter that is empty, starts with ':' or holds a space can only be the trailing one:
    // {"#c", "hi there"} after PRIVMSG gives "PRIVMSG #c :hi there".
    bool needsColon = param.empty() || param.front() == ':' || param.find(' ') != std::string::npos;
    if (i + 1 < message.params.size()) {
      if (needsColon) return std::nullopt;
      line += ' ' + param;
    } else {
      line += needsColon ? " :" + param : ' ' + param;
    }
  }
  return line;
}

std::string_view NickOf(std::string_view source) {
  // With neither '!' nor '@', find_first_of gives npos and substr keeps the whole source;
  // "bob!u@h" gives "bob".
  return source.substr(0, source.find_first_of("!@"));
}

}  // namespace ircscript::irc
