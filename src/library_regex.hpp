// SPDX-License-Identifier: MIT
// The compiled patterns of $regex and $regsub, kept per engine, and the
// rule of which patterns are refused. Entry points: RegexCache::get,
// regexRefusal.
#ifndef IRCSCRIPT_SRC_LIBRARY_REGEX_HPP_
#define IRCSCRIPT_SRC_LIBRARY_REGEX_HPP_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mutex.hpp"

namespace re2 {
class RE2;
}

namespace ircscript::internal {

// Bytes of a pattern; a longer one is refused before RE2 sees it.
inline constexpr std::size_t kMaxPatternBytes = 2048;
// Memory RE2 may use for one compiled pattern (its program and the cache of
// its matcher); a pattern that needs more is refused.
inline constexpr std::int64_t kRegexMemory = std::int64_t{1} << 20;
// Compiled patterns one engine keeps; past it the least recently used goes.
inline constexpr std::size_t kRegexCacheSize = 64;

// Why RE2 refuses `pattern` (with the options of the cache), or the empty
// text when it takes it. For the lint.
std::string regexRefusal(std::string_view pattern);

// Safe for concurrent use from multiple threads: one lock guards the table,
// and a pattern is compiled outside it. A compiled RE2 is itself safe to
// match from many threads at once.
class RegexCache {
 public:
  RegexCache();
  ~RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  // The compiled `pattern`; null when it is refused (too long, or RE2
  // refuses it). A refusal is kept too, so that a bad pattern sent again
  // is not compiled again.
  std::shared_ptr<const re2::RE2> get(std::string_view pattern) EXCLUDES(mu_);
  std::size_t size() EXCLUDES(mu_);

 private:
  struct Item {
    std::string pattern;
    std::shared_ptr<const re2::RE2> re;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Order = std::list<Item>;  // the most recently used first
  Mutex mu_;
  Order order_ GUARDED_BY(mu_);
  // Keys are views of the items' patterns in order_.
  std::unordered_map<std::string_view, Order::iterator, Hash> index_ GUARDED_BY(mu_);
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_LIBRARY_REGEX_HPP_
