// SPDX-License-Identifier: MIT
// Output safety: line breaks out, lengths within the relay limit, cuts on
// UTF-8 character boundaries.
#include "output.hpp"

#include "hostkit/text.hpp"
#include "message.hpp"

namespace ircscript::irc {
namespace {

// A CTCP ACTION's framing around the text.
constexpr std::string_view kActionOpen =
    "\x01"
    "ACTION ";
// Its byte and kActionOpen's eight bytes are the 9 that TextRoom subtracts for an action.
constexpr std::string_view kActionClose = "\x01";

// The length of the UTF-8 sequence that starts at text[i], or 1 when the
// bytes there are no valid sequence (then that byte stands alone).
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  char32_t cp = 0;
  const std::size_t n = hostkit::DecodeUtf8(text, i, cp);
  // Treating a result of 0 as one byte makes every step advance, so callers walking the text
  // always finish.
  return n == 0 ? 1 : n;
}

}  // namespace

std::string StripLineBreaks(std::string_view text) { return hostkit::FlattenLineBreaks(text); }

std::size_t Utf8Cut(std::string_view text, std::size_t max) {
  // Text that already fits is kept whole without decoding it.
  if (text.size() <= max) return text.size();
  std::size_t i = 0;
  // Since text.size() > max, i stays at most max and below the size, so the loop ends before
  // reading past the text. For "a" then a 2-byte character with max 2: i goes 0 to 1, then 1 + 2 >
  // 2 returns 1.
  for (;;) {
    std::size_t n = sequenceLength(text, i);
    if (i + n > max) return i;
    i += n;
  }
}

std::vector<std::string> SplitText(std::string_view text, std::size_t max) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    std::size_t cut = Utf8Cut(text, max);
    // A first character longer than max gives a cut of 0; taking that character whole keeps the
    // loop moving.
    if (cut == 0) cut = sequenceLength(text, 0);  // never half a character
    if (cut == text.size()) {
      pieces.emplace_back(text);
      break;
    }
    // The view reaches one byte past the cut so a space sitting right at the cut is found. For
    // "hello world" with max 10: the cut is 10, the space is at 5, 5 >= 10 / 2, so the piece is
    // "hello" and "world" follows.
    std::size_t space = text.substr(0, cut + 1).rfind(' ');
    // A space in the first half would leave a short piece, and one at 0 an empty piece, so those
    // cut at the boundary instead.
    if (space != std::string_view::npos && space >= cut / 2 && space > 0) {
      pieces.emplace_back(text.substr(0, space));
      text.remove_prefix(space + 1);
    } else {
      pieces.emplace_back(text.substr(0, cut));
      text.remove_prefix(cut);
    }
  }
  return pieces;
}

std::size_t SourcePrefixBytes(std::string_view nick, std::string_view user, std::string_view host) {
  std::size_t userBytes =
      user.empty() || user.size() > kAssumedUserBytes ? kAssumedUserBytes : user.size();
  std::size_t hostBytes =
      host.empty() || host.size() > kAssumedHostBytes ? kAssumedHostBytes : host.size();
  // The four single bytes are ':', '!', '@' and the space after the host. An empty user and host
  // with a 3-byte nick give 1 + 3 + 1 + 11 + 1 + 63 + 1 = 81.
  return 1 + nick.size() + 1 + userBytes + 1 + hostBytes + 1;
}

bool ValidTarget(std::string_view target) {
  return !target.empty() && target.front() != ':' &&
         target.find_first_of(std::string_view(" \r\n\0", 4)) == std::string_view::npos;
}

std::size_t TextRoom(std::string_view command, std::string_view target, bool action,
                     std::size_t prefixBytes) {
  // prefix, "COMMAND target :", the CTCP framing, CR LF
  std::size_t fixed = prefixBytes + command.size() + 1 + target.size() + 2 + 2;
  if (action) fixed += kActionOpen.size() + kActionClose.size();
  // Unsigned subtraction would wrap, so a line already over the limit gives 0.
  return fixed < kMaxLineBytes ? kMaxLineBytes - fixed : 0;
}

std::vector<std::string> MessageLines(std::string_view command, std::string_view target,
                                      std::string_view text, bool action, std::size_t prefixBytes) {
  std::vector<std::string> lines;
  if (!ValidTarget(target)) return lines;
  std::size_t room = TextRoom(command, target, action, prefixBytes);
  if (room < kMinTextBytes) return lines;
  std::string clean = StripLineBreaks(text);
  // An empty action still goes on, and the empty piece added below gives it its one line.
  if (clean.empty() && !action) return lines;
  std::string head = std::string(command) + " " + std::string(target) + " :";
  std::string_view open = action ? kActionOpen : "";
  std::string_view close = action ? kActionClose : "";
  std::vector<std::string> pieces = SplitText(clean, room);
  if (pieces.empty()) pieces.emplace_back();
  for (const auto& piece : pieces) {
    std::string line = head;
    line.append(open).append(piece).append(close);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<std::string> RawLine(std::string_view line) {
  std::string clean = StripLineBreaks(line);
  // 510 bytes leave room for the CR LF.
  clean.resize(Utf8Cut(clean, kMaxLineBytes - 2));
  // npos here means the line is empty or only spaces.
  if (clean.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  return clean;
}

std::string PongLine(std::string_view token) {
  std::string cut = StripLineBreaks(token);
  cut.resize(Utf8Cut(cut, kMaxPongTokenBytes));
  // Serialize puts ":" before the token when it is empty, holds a space or starts with ':'.
  return Serialize(Message{{}, {}, "PONG", {cut}}).value_or("PONG :");
}

}  // namespace ircscript::irc
