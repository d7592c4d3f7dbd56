// SPDX-License-Identifier: MIT
// NameMap: a hash map keyed by names, looked up by string_view without
// making a string.
#ifndef IRCSCRIPT_SRC_NAME_MAP_HPP_
#define IRCSCRIPT_SRC_NAME_MAP_HPP_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ircscript::internal {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_NAME_MAP_HPP_
