// SPDX-License-Identifier: MIT
// wild: the wildcard match of `on` handlers and of the iswm operator.
#include "wild.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace ircscript::internal {

bool wild(std::string_view pattern, std::string_view s) noexcept {
  return *wildUnless(pattern, s, [] { return false; });
}

WildFilter::WildFilter(std::string_view pattern) {
  // The empty pattern and "*" match everything: nothing to demand.
  if (pattern.empty() || pattern == "*") return;
  std::size_t stars = 0;
  for (char c : pattern) stars += c == '*';
  minLen_ = pattern.size() - stars;
  exactLen_ = stars == 0;
  // Until the first wildcard, pattern and text must agree byte for byte.
  const std::size_t firstWild = std::min(pattern.find_first_of("*?"), pattern.size());
  prefix_ = pattern.substr(0, firstWild);
  // After the last star every pattern byte takes one of the last bytes of
  // the text, however the star was met; up to a "?" they must be equal.
  if (stars > 0) {
    std::string_view tail = pattern.substr(pattern.rfind('*') + 1);
    const std::size_t lastQ = tail.rfind('?');
    suffix_ = lastQ == std::string_view::npos ? tail : tail.substr(lastQ + 1);
  }
  // Any run of plain bytes is matched by consecutive text bytes.
  std::size_t best = 0, bestAt = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '*' || pattern[i] == '?') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < pattern.size() && pattern[j] != '*' && pattern[j] != '?') ++j;
    if (j - i > best) {
      best = j - i;
      bestAt = i;
    }
    i = j;
  }
  if (best > prefix_.size() && best > suffix_.size()) inner_ = pattern.substr(bestAt, best);
}

bool WildFilter::mayMatch(std::string_view s) const noexcept {
  if (s.size() < minLen_ || (exactLen_ && s.size() != minLen_)) return false;
  if (s.compare(0, prefix_.size(), prefix_) != 0) return false;
  if (s.size() < suffix_.size() ||
      s.compare(s.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
    return false;
  return inner_.empty() || memmem(s.data(), s.size(), inner_.data(), inner_.size()) != nullptr;
}

}  // namespace ircscript::internal
