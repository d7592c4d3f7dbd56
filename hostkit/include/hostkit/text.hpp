// SPDX-License-Identifier: MIT
// Text as every host treats it: the one policy for line breaks in what a
// script sends, the channel test by a server's CHANTYPES, one UTF-8
// decoder, and one way to show bytes that a terminal or a chat buffer must
// not interpret.
#ifndef IRCSCRIPT_HOSTKIT_TEXT_HPP_
#define IRCSCRIPT_HOSTKIT_TEXT_HPP_

#include <cstddef>
#include <string>
#include <string_view>

namespace ircscript::hostkit {

// What a script sends, fit for one protocol line: every CR and LF becomes a
// space (so that the words on either side stay apart) and NUL bytes go.
// A script can never start a second line of its own.
std::string FlattenLineBreaks(std::string_view text);

// The channel prefixes a server that says nothing of CHANTYPES uses.
inline constexpr std::string_view kDefaultChannelTypes = "#&";

// True when `name` starts with one of `types` (a server's CHANTYPES).
inline bool IsChannelName(std::string_view name, std::string_view types = kDefaultChannelTypes) {
  return !name.empty() && types.find(name[0]) != std::string_view::npos;
}

// The length of the well-formed UTF-8 sequence at `text[at]` (1 to 4) with
// its code point in `cp`, or 0 when the bytes there are none: a stray
// continuation byte, a cut sequence, an overlong form, a surrogate or a
// value past U+10FFFF.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& cp);

// True when the whole of `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text);

// `text` with every control byte (below 0x20, and 0x7F) shown as \xNN
// (upper-case hex digits): for a log line, a diagnostic in a chat buffer.
// Other bytes stay as they are.
std::string ShowControlBytes(std::string_view text);

}  // namespace ircscript::hostkit

#endif  // IRCSCRIPT_HOSTKIT_TEXT_HPP_
