// SPDX-License-Identifier: MIT
// Wildcard matching: "*" any run of bytes, "?" one byte, every other byte
// itself. Callers lower-case both sides; the match itself is byte-exact.
#ifndef IRCSCRIPT_SRC_WILD_HPP_
#define IRCSCRIPT_SRC_WILD_HPP_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ircscript::internal {

// The match of `wild`, which calls `giveUp()` once in every
// kWildPollSteps steps and, when it returns true, stops and returns
// nothing. A run with a deadline matches this way: the time of one match
// grows with the product of the two lengths, seconds for long texts.
inline constexpr std::size_t kWildPollSteps = std::size_t{1} << 16;

template <class GiveUp>
std::optional<bool> wildUnless(std::string_view pattern, std::string_view s, GiveUp&& giveUp) {
  if (pattern.empty() || pattern == "*") return true;
  constexpr std::size_t kNoStar = static_cast<std::size_t>(-1);
  std::size_t px = 0, sx = 0;
  std::size_t starPx = kNoStar, starSx = 0;
  std::size_t steps = 0;
  const std::size_t np = pattern.size(), ns = s.size();
  while (sx < ns) {
    if ((++steps & (kWildPollSteps - 1)) == 0 && giveUp()) return std::nullopt;
    // A pattern byte that equals the text byte matches first, so a star
    // facing a literal star is a plain one-byte match here and sets no
    // retry point: "*a" does not match "*ba".
    if (px < np && (pattern[px] == '?' || pattern[px] == s[sx])) {
      ++px;
      ++sx;
    } else if (px < np && pattern[px] == '*') {
      starPx = px;
      starSx = sx;
      ++px;
    } else if (starPx != kNoStar) {
      // Only the most recent star is retried: it takes one more byte.
      ++starSx;
      sx = starSx;
      px = starPx + 1;
    } else {
      return false;
    }
  }
  while (px < np && pattern[px] == '*') ++px;
  return px == np;
}

// True when the whole of `s` matches the whole of `pattern`. In place, no
// allocation, no recursion; time bounded by the product of the lengths.
bool wild(std::string_view pattern, std::string_view s) noexcept;

// What a pattern demands of every text it matches, worked out once, so that
// most texts can be turned away without running the match: the length, the
// bytes before the first wildcard and after the last "*", and the longest
// run of plain bytes, which must stand somewhere in the text.
class WildFilter {
 public:
  WildFilter() = default;
  explicit WildFilter(std::string_view pattern);
  // False only when `wild(pattern, s)` is false.
  bool mayMatch(std::string_view s) const noexcept;

 private:
  std::size_t minLen_ = 0;
  bool exactLen_ = false;  // no "*": every pattern byte takes one text byte
  std::string prefix_, suffix_, inner_;
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_WILD_HPP_
