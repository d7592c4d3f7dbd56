// wild: the wildcard match of `on` handlers and of the iswm operator.
#include "wild.hpp"

#include <cstddef>

namespace ircscript::internal {

bool wild(std::string_view pattern, std::string_view s) noexcept {
  if (pattern.empty() || pattern == "*") return true;
  constexpr std::size_t kNoStar = static_cast<std::size_t>(-1);
  std::size_t px = 0, sx = 0;
  std::size_t starPx = kNoStar, starSx = 0;
  const std::size_t np = pattern.size(), ns = s.size();
  while (sx < ns) {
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

}  // namespace ircscript::internal
