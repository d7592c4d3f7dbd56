// SPDX-License-Identifier: MIT
// Text as every host treats it (see hostkit/text.hpp).
#include "hostkit/text.hpp"

namespace ircscript::hostkit {

// NUL bytes are dropped before the CR/LF test, so "a\r\n\0b" becomes "a  b", with each break byte
// leaving its own space.
std::string FlattenLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') continue;
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return out;
}

std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // The caller must pass at below text.size(), because this byte is read before any length check.
  const unsigned char b = byte(at);
  std::size_t len = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 upward only values
  // past U+10FFFF, so they fall to the else branch.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1FU;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0FU;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07U;
  } else {
    return 0;
  }
  if (len > text.size() - at) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + k) & 0x3FU);
  }
  // The lead-byte ranges already exclude two-byte overlongs, and this check catches the rest: E0
  // 80 80 decodes to 0, which is below 0x800, so it is refused.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ShowControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable, while 0x1B becomes \x1B.
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace ircscript::hostkit
