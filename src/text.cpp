// SPDX-License-Identifier: MIT
// UTF-8 decoding, white space, simple case mapping and folding (ICU), and
// the integer text reader shared by every phase.
#include "text.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <limits>

namespace ircscript::internal {

namespace {

inline bool inRange(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

}  // namespace

// Reads the lead byte and picks the sequence length from its range. C0, C1, F5..FF and stray
// continuation bytes (80..BF) fall through to kBad. Bits are taken from the lead's low bits and
// six from each continuation byte: C3 A9 gives (3 << 6) | 0x29 = U+00E9. The caller keeps i below
// s.size(), since p[0] is read unchecked.
Char decodeAt(std::string_view s, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // An invalid sequence reports length 1, so the caller resumes at the very next byte rather than
  // skipping a whole broken sequence.
  constexpr Char kBad{kReplacement, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !inRange(p[1], 0x80, 0xBF)) return kBad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 needs A0..BF next (no overlong form), ED needs 80..9F (no surrogate).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left < 3 || !inRange(p[1], lo, hi) || !inRange(p[2], 0x80, 0xBF)) return kBad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90..BF next (no overlong form), F4 needs 80..8F (<= U+10FFFF).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || !inRange(p[1], lo, hi) || !inRange(p[2], 0x80, 0xBF) ||
        !inRange(p[3], 0x80, 0xBF))
      return kBad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  return kBad;
}

// Encodes by range with no validity check, so the caller passes a real scalar value. U+00E9 gives
// C3 A9 and U+FFFD gives EF BF BD, which is why invalid input grows to three bytes on output.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

bool isWhite(char32_t cp) noexcept {
  if (cp < 0x80) return isAsciiWhite(static_cast<unsigned char>(cp));
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

// Decodes only when the lead byte could start a white-space character, so most non-ASCII text
// costs one comparison. A sequence that decodes as U+FFFD counts as not white.
std::size_t whiteAt(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return isAsciiWhite(c) ? 1 : 0;
  // Every non-ASCII white-space character starts with C2, E1, E2 or E3.
  if (c != 0xC2 && (c < 0xE1 || c > 0xE3)) return 0;
  Char ch = decodeAt(s, i);
  return ch.cp != kReplacement && isWhite(ch.cp) ? ch.len : 0;
}

// Tries the two-byte start and then the three-byte one. A match counts only when the character
// there decodes to exactly that length and so ends at `end`. For example, C2 A0 (U+00A0) matches
// at len 2, and E3 80 80 (U+3000) at len 3.
std::size_t whiteBefore(std::string_view s, std::size_t end) noexcept {
  if (end == 0) return 0;
  const auto c = static_cast<unsigned char>(s[end - 1]);
  if (c < 0x80) return isAsciiWhite(c) ? 1 : 0;
  // A non-ASCII white-space character is two or three bytes long.
  for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
    std::size_t w = whiteAt(s, end - len);
    if (w == len) return len;
  }
  return 0;
}

std::string_view trimSlow(std::string_view s) noexcept {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t w = whiteAt(s, b);
    if (w == 0) break;
    b += w;
  }
  // Stops at b, so a text that is all white space is consumed from the front and gives an empty
  // view.
  while (e > b) {
    std::size_t w = whiteBefore(s, e);
    if (w == 0) break;
    e -= w;
  }
  return s.substr(b, e - b);
}

char32_t lowerChar(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

namespace {

// Appends each ASCII run as is and maps it in place inside out. Every other character is decoded
// and mapped by ICU's simple mapping, one code point to one, so the byte length can change.
template <bool kUpper>
void appendMapped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // A run of ASCII is mapped in place, in one piece.
    std::size_t end = i;
    while (end < n && static_cast<unsigned char>(s[end]) < 0x80) ++end;
    if (end > i) {
      const std::size_t at = out.size();
      out.append(s.data() + i, end - i);
      for (std::size_t k = at; k < out.size(); ++k) {
        const char c = out[k];
        if constexpr (kUpper) {
          if (c >= 'a' && c <= 'z') out[k] = static_cast<char>(c - 32);
        } else {
          if (c >= 'A' && c <= 'Z') out[k] = static_cast<char>(c + 32);
        }
      }
      i = end;
      // decodeAt needs an index below n, so a text that ends in ASCII must leave here.
      if (i == n) break;
    }
    Char ch = decodeAt(s, i);
    char32_t m = ch.cp;
    // U+FFFD is not mapped, so each invalid byte comes out as one U+FFFD.
    if (m != kReplacement) {
      m = static_cast<char32_t>(kUpper ? u_toupper(static_cast<UChar32>(m))
                                       : u_tolower(static_cast<UChar32>(m)));
    }
    appendUtf8(out, m);
    i += ch.len;
  }
}

inline char32_t foldChar(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

}  // namespace

void appendLower(std::string& out, std::string_view s) { appendMapped<false>(out, s); }
void appendUpper(std::string& out, std::string_view s) { appendMapped<true>(out, s); }

std::string toLower(std::string_view s) {
  std::string out;
  appendLower(out, s);
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out;
  appendUpper(out, s);
  return out;
}

// Folding can change byte length, so the reserve is only a first guess.
std::string toFold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Char c = decodeAt(s, i);
    appendUtf8(out, c.cp == kReplacement ? c.cp : foldChar(c.cp));
    i += c.len;
  }
  return out;
}

// Walks both texts at once. Two ASCII bytes compare directly, and any other pair is decoded first.
// The two cursors can advance by different byte counts: U+212A (E2 84 AA) folds to "k" and matches
// the one byte 6B. Any invalid bytes compare equal to each other, since each decodes to U+FFFD.
bool equalFold(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0, j = 0;
  const std::size_t na = a.size(), nb = b.size();
  while (i < na && j < nb) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if ((ca | cb) < 0x80) {
      if (ca != cb && foldChar(ca) != foldChar(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    Char x = decodeAt(a, i), y = decodeAt(b, j);
    if (x.cp != y.cp && foldChar(x.cp) != foldChar(y.cp)) return false;
    i += x.len;
    j += y.len;
  }
  // Equal only when both texts were used up together, so a prefix is not a match.
  return i == na && j == nb;
}

IntText readIntText(std::string_view s) noexcept {
  IntText r;
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // An empty text or a lone sign is no integer text, and ok stays false.
  if (i == s.size()) return r;
  for (std::size_t k = i; k < s.size(); ++k)
    if (!isDigit(static_cast<unsigned char>(s[k]))) return r;
  r.ok = true;
  // Accumulate as a negative number so that -2^63 fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (std::size_t k = i; k < s.size(); ++k) {
    const int d = s[k] - '0';
    // Rejects a step when v * 10 - d would fall below kMin. The division truncates toward zero, so
    // the bound rounds the right way for negatives.
    if (v < (kMin + d) / 10) {
      r.inRange = false;
      r.value = neg ? kMin : std::numeric_limits<std::int64_t>::max();
      return r;
    }
    v = v * 10 - d;
  }
  if (!neg) {
    // "9223372036854775808" accumulates to exactly kMin, but its positive value does not fit. It
    // clamps to max and inRange stays false.
    if (v == kMin) {
      r.value = std::numeric_limits<std::int64_t>::max();
      return r;
    }
    v = -v;
  }
  r.inRange = true;
  r.value = v;
  return r;
}

void appendInt(std::string& out, std::int64_t v) {
  // 24 bytes hold the longest value, "-9223372036854775808", which is 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace ircscript::internal
