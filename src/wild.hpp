// Wildcard matching: "*" any run of bytes, "?" one byte, every other byte
// itself. Callers lower-case both sides; the match itself is byte-exact.
#ifndef IRCSCRIPT_SRC_WILD_HPP_
#define IRCSCRIPT_SRC_WILD_HPP_

#include <cstddef>
#include <string>
#include <string_view>

namespace ircscript::internal {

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
