// Wildcard matching: "*" any run of bytes, "?" one byte, every other byte
// itself. Callers lower-case both sides; the match itself is byte-exact.
#ifndef IRCSCRIPT_SRC_WILD_HPP_
#define IRCSCRIPT_SRC_WILD_HPP_

#include <string_view>

namespace ircscript::internal {

// True when the whole of `s` matches the whole of `pattern`. In place, no
// allocation, no recursion; time bounded by the product of the lengths.
bool wild(std::string_view pattern, std::string_view s) noexcept;

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_WILD_HPP_
