// SPDX-License-Identifier: MIT
// The text rules every phase shares: UTF-8 decoding in which a byte that
// belongs to no valid sequence is one character (U+FFFD), Unicode white
// space, simple case mapping and folding, and the integer readers.
// ASCII takes a fast path everywhere: almost all script text is ASCII.
#ifndef IRCSCRIPT_SRC_TEXT_HPP_
#define IRCSCRIPT_SRC_TEXT_HPP_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ircscript::internal {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Char {
  char32_t cp;        // the code point; kReplacement for an invalid byte
  std::uint32_t len;  // bytes it takes in the text (1 for an invalid byte)
};

// The character that starts at byte `i` of `s` (i < s.size()). Overlong
// forms, surrogates, values above U+10FFFF and truncated sequences are
// invalid: their first byte is one character, U+FFFD, and decoding goes on
// with the next byte.
Char decodeAt(std::string_view s, std::size_t i) noexcept;

void appendUtf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool isWhite(char32_t cp) noexcept;
inline bool isAsciiWhite(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The length in bytes of the white-space character at byte `i`, or 0.
std::size_t whiteAt(std::string_view s, std::size_t i) noexcept;
// The length in bytes of the white-space character that ends at byte `end`
// (exclusive), or 0.
std::size_t whiteBefore(std::string_view s, std::size_t end) noexcept;

std::string_view trimSlow(std::string_view s) noexcept;
// Trims white space at both ends. Most texts start and end with a byte that
// is plainly not white space, and return at once; ASCII white space is
// dropped here, and only a non-ASCII byte at an end asks the slow path.
inline std::string_view trim(std::string_view s) noexcept {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    const auto c = static_cast<unsigned char>(s[b]);
    if (c >= 0x80) return trimSlow(s);
    if (!isAsciiWhite(c)) break;
    ++b;
  }
  while (e > b) {
    const auto c = static_cast<unsigned char>(s[e - 1]);
    if (c >= 0x80) return trimSlow(s);
    if (!isAsciiWhite(c)) break;
    --e;
  }
  return s.substr(b, e - b);
}

// The length in bytes of the white-space character at byte `i`, or 0: the
// ASCII ones without a call.
inline std::size_t whiteAtFast(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return isAsciiWhite(c) ? 1 : 0;
  return whiteAt(s, i);
}

// Calls `f(word)` for each word of `s`: the pieces between runs of white
// space, empty pieces dropped.
template <class F>
void forEachWord(std::string_view s, F&& f) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n) {
      std::size_t w = whiteAtFast(s, i);
      if (w == 0) break;
      i += w;
    }
    if (i >= n) break;
    std::size_t start = i;
    while (i < n && whiteAtFast(s, i) == 0) ++i;
    f(s.substr(start, i - start));
  }
}

// Simple case mapping, character by character; invalid bytes come out as
// U+FFFD. `append*` write onto `out`.
void appendLower(std::string& out, std::string_view s);
void appendUpper(std::string& out, std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
char32_t lowerChar(char32_t cp) noexcept;

// Equality under simple case folding.
bool equalFold(std::string_view a, std::string_view b) noexcept;
// The text case-folded; two texts are equal without regard to case exactly
// when their folded forms are equal.
std::string toFold(std::string_view s);

inline bool isAscii(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
inline bool isDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
inline bool isNameStart(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool isNameChar(unsigned char c) noexcept { return isNameStart(c) || isDigit(c); }

// An integer text: an optional "+" or "-", then one or more ASCII digits,
// and nothing else.
struct IntText {
  bool ok = false;         // `s` is an integer text
  bool inRange = false;    // and its value fits in a signed 64-bit integer
  std::int64_t value = 0;  // the value, or the nearest 64-bit bound when out of range
};
IntText readIntText(std::string_view s) noexcept;

// Writes `v` in base 10 onto `out`: "-" before negatives, no "+", no
// leading zeros.
void appendInt(std::string& out, std::int64_t v);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_TEXT_HPP_
