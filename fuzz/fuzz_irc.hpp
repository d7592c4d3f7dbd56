// SPDX-License-Identifier: MIT
// What the IRC fuzz targets share: an abort that the fuzzer reports, and a
// UTF-8 reader of its own (by code points, not by the library's table) that
// says where characters begin, to check that nothing is cut inside one.
#ifndef IRCSCRIPT_FUZZ_FUZZ_IRC_HPP_
#define IRCSCRIPT_FUZZ_FUZZ_IRC_HPP_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz_irc {

// The line of the failed check goes to stderr, into the fuzzer's report.
inline void require(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s:%d\n", file, line);
  std::abort();
}

inline bool hasBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// boundary[i] is true when a character starts at byte i (and at the end).
// A valid sequence is one character; any other byte stands alone.
inline std::vector<bool> Boundaries(std::string_view text) {
  std::vector<bool> boundary(text.size() + 1, false);
  std::size_t i = 0;
  while (i < text.size()) {
    boundary[i] = true;
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    std::uint32_t cp = 0, min = 0;
    if (b >= 0xC0 && b < 0xE0) {
      n = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b < 0xF0) {
      n = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b < 0xF8) {
      n = 4, cp = b & 0x07, min = 0x10000;
    }
    bool valid = n > 1 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    i += valid ? n : 1;
  }
  boundary[text.size()] = true;
  return boundary;
}

// The characters of more than one byte in `text` (valid sequences).
inline std::size_t MultiByteCharacters(std::string_view text) {
  std::vector<bool> boundary = Boundaries(text);
  std::size_t count = 0, start = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (!boundary[i]) continue;
    if (i - start > 1) ++count;
    start = i;
  }
  return count;
}

}  // namespace fuzz_irc

#endif  // IRCSCRIPT_FUZZ_FUZZ_IRC_HPP_
