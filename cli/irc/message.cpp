// SPDX-License-Identifier: MIT
// The IRC message grammar, both ways:
//   message -> ['@' tags ' '] [':' source ' '] command {' ' param} [' :' trailing]
#include "message.hpp"

#include <algorithm>

namespace ircscript::irc {
namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Drops the spaces at the front; a run of them separates two fields.
void skipSpaces(std::string_view& rest) {
  std::size_t n = rest.find_first_not_of(' ');
  rest.remove_prefix(n == std::string_view::npos ? rest.size() : n);
}

// The field up to the next space, removed from `rest`.
std::string_view takeWord(std::string_view& rest) {
  std::size_t end = std::min(rest.find(' '), rest.size());
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

// tag value escapes: "\:" ";", "\s" " ", "\\" "\", "\r" CR, "\n" LF; a
// backslash before anything else stands for that character, and a lone
// backslash at the end is dropped.
std::string unescapeTagValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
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
      default:
        out += value[i];
        break;
    }
  }
  return out;
}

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

// tags -> tag {';' tag}; tag -> key ['=' value]
std::vector<Tag> parseTags(std::string_view text) {
  std::vector<Tag> tags;
  while (!text.empty()) {
    std::size_t end = std::min(text.find(';'), text.size());
    std::string_view tag = text.substr(0, end);
    text.remove_prefix(std::min(text.size(), end + 1));
    if (tag.empty()) continue;
    std::size_t eq = tag.find('=');
    std::string_view key = tag.substr(0, eq);
    if (key.empty()) continue;
    tags.push_back({std::string(key), eq == std::string_view::npos
                                          ? std::string()
                                          : unescapeTagValue(tag.substr(eq + 1))});
  }
  return tags;
}

}  // namespace

std::optional<Message> ParseMessage(std::string_view line) {
  if (line.find('\0') != std::string_view::npos || hasLineBreak(line)) return std::nullopt;
  Message message;
  std::string_view rest = line;
  skipSpaces(rest);
  if (!rest.empty() && rest.front() == '@') {
    rest.remove_prefix(1);
    message.tags = parseTags(takeWord(rest));
    skipSpaces(rest);
  }
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    message.source = std::string(takeWord(rest));
    if (message.source.empty()) return std::nullopt;
    skipSpaces(rest);
  }
  std::string_view command = takeWord(rest);
  if (command.empty()) return std::nullopt;
  bool numeric = command.size() == 3 && std::all_of(command.begin(), command.end(), isDigit);
  if (!numeric && !std::all_of(command.begin(), command.end(), isLetter)) return std::nullopt;
  message.command = std::string(command);
  for (char& c : message.command) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (;;) {
    skipSpaces(rest);
    if (rest.empty()) break;
    if (rest.front() == ':' || message.params.size() == kMaxParams - 1) {
      if (rest.front() == ':') rest.remove_prefix(1);
      message.params.emplace_back(rest);
      break;
    }
    message.params.emplace_back(takeWord(rest));
  }
  return message;
}

std::optional<std::string> Serialize(const Message& message) {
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
      if (tag.key.empty() ||
          tag.key.find_first_of(std::string_view("=; \r\n\0", 6)) != std::string::npos) {
        return std::nullopt;
      }
      if (tag.value.find('\0') != std::string::npos) return std::nullopt;
      if (i > 0) line += ';';
      line += tag.key;
      if (!tag.value.empty()) line += '=' + escapeTagValue(tag.value);
    }
    line += ' ';
  }
  if (!message.source.empty()) line += ':' + message.source + ' ';
  line += message.command;
  for (std::size_t i = 0; i < message.params.size(); ++i) {
    const std::string& param = message.params[i];
    if (hasLineBreak(param)) return std::nullopt;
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
  return source.substr(0, source.find_first_of("!@"));
}

}  // namespace ircscript::irc
