// SPDX-License-Identifier: MIT
// fuzz_output: the output splitter and the lines the bot writes, on any
// target, text and prefix length. Input: a flags byte (bit 0 action, bit 1
// NOTICE), two bytes of prefix length (0..1023), two of target length, the
// target, then the text. It checks the invariants of output.hpp: every line
// at most 512 bytes with CR LF and the prefix, no CR, LF or NUL inside, no
// character cut in half, and nothing of the text lost but the spaces at
// split points and what the bounds refuse (a target without room). RawLine
// and PongLine get the same text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_irc.hpp"
#include "message.hpp"
#include "output.hpp"

using fuzz_irc::Boundaries;
using fuzz_irc::hasBreak;
using fuzz_irc::MultiByteCharacters;
using fuzz_irc::require;

namespace {

using namespace ircscript::irc;

// `cut` is a prefix of `whole` that ends where a character begins.
void requireCleanPrefix(std::string_view whole, std::string_view cut) {
  require(cut.size() <= whole.size() && whole.substr(0, cut.size()) == cut);
  require(Boundaries(whole)[cut.size()]);
}

std::string withoutSpaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// `pieces` hold all of `whole` but at most one space after each of them,
// and no character of more than one byte is cut: each one stays whole in a
// piece. Each piece is at most `max` bytes, unless it is one character
// longer than that.
void requirePieces(std::string_view whole, const std::vector<std::string_view>& pieces,
                   std::size_t max) {
  std::string joined;
  std::size_t bytes = 0, characters = 0;
  for (std::string_view piece : pieces) {
    require(!piece.empty() || whole.empty());
    std::vector<bool> boundary = Boundaries(piece);
    std::size_t starts = 0;
    for (std::size_t k = 0; k < piece.size(); ++k) starts += boundary[k] ? 1 : 0;
    require(piece.size() <= max || starts == 1);
    joined += piece;
    bytes += piece.size();
    characters += MultiByteCharacters(piece);
  }
  require(withoutSpaces(joined) == withoutSpaces(whole));
  // At most one space after each piece (the last one's too, when the text
  // ended with the space it was split at).
  require(bytes <= whole.size() && whole.size() - bytes <= pieces.size());
  require(characters == MultiByteCharacters(whole));
}

void checkMessage(std::string_view command, std::string_view target, std::string_view text,
                  bool action, std::size_t prefix) {
  auto lines = MessageLines(command, target, text, action, prefix);
  const std::string clean = StripLineBreaks(text);
  const std::size_t room = TextRoom(command, target, action, prefix);
  if (lines.empty()) {
    // Only what the bounds say: a target that cannot be one parameter or
    // leaves no room, or nothing to say.
    require(!ValidTarget(target) || room < kMinTextBytes || (clean.empty() && !action));
    return;
  }
  require(ValidTarget(target) && room >= kMinTextBytes);
  const std::string head = std::string(command) + " " + std::string(target) + " :" +
                           (action ? "\x01"
                                     "ACTION "
                                   : "");
  const std::string_view tail = action ? "\x01" : "";
  std::vector<std::string_view> pieces;
  for (const std::string& line : lines) {
    require(prefix + line.size() + 2 <= kMaxLineBytes);
    require(!hasBreak(line));
    require(line.size() >= head.size() + tail.size() && line.compare(0, head.size(), head) == 0 &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0);
    std::string_view piece(line);
    pieces.push_back(piece.substr(head.size(), piece.size() - head.size() - tail.size()));
  }
  requirePieces(clean, pieces, room);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const bool action = (data[0] & 1) != 0;
  const std::string_view command = (data[0] & 2) != 0 ? "NOTICE" : "PRIVMSG";
  const std::size_t prefix = (std::size_t{data[1]} << 8 | data[2]) & 1023;
  std::size_t targetBytes = std::size_t{data[3]} << 8 | data[4];
  std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);
  targetBytes = std::min(targetBytes, rest.size());
  const std::string_view target = rest.substr(0, targetBytes);
  const std::string_view text = rest.substr(targetBytes);

  checkMessage(command, target, text, action, prefix);

  // The splitter alone, with the room the flags byte gives.
  const std::size_t max = data[0] >> 2;
  auto split = SplitText(text, max);
  requirePieces(text, std::vector<std::string_view>(split.begin(), split.end()), max);

  const std::string clean = StripLineBreaks(text);
  if (auto raw = RawLine(text)) {
    require(raw->size() + 2 <= kMaxLineBytes && !hasBreak(*raw));
    requireCleanPrefix(clean, *raw);
    require(raw->find_first_not_of(' ') != std::string::npos);
    if (clean.size() + 2 <= kMaxLineBytes) require(*raw == clean);
  }

  const std::string pong = PongLine(text);
  require(pong.size() + 2 <= kMaxLineBytes && !hasBreak(pong));
  auto parsed = ParseMessage(pong);
  require(parsed && parsed->command == "PONG" && parsed->params.size() == 1);
  requireCleanPrefix(clean, parsed->params[0]);
  return 0;
}
