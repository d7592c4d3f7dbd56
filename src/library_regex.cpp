// SPDX-License-Identifier: MIT
// The engine's cache of compiled patterns for $regex and $regsub, and the
// options every pattern is compiled with. Entry points: RegexCache::get,
// regexRefusal.
#include "library_regex.hpp"

#include <re2/re2.h>

namespace ircscript::internal {

namespace {

// UTF-8, case counts (a pattern says "(?i)" to ignore it), and never a
// word on stderr: a refusal is an answer, not an error.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(kRegexMemory);
  return o;
}

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

std::shared_ptr<const RE2> compile(std::string_view pattern) {
  auto re = std::make_shared<const RE2>(piece(pattern), patternOptions());
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

std::string regexRefusal(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes)
    return "longer than " + std::to_string(kMaxPatternBytes) + " bytes";
  const RE2 re(piece(pattern), patternOptions());
  return re.ok() ? std::string() : re.error();
}

RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;

std::shared_ptr<const RE2> RegexCache::get(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes) return nullptr;
  {
    MutexLock lock(mu_);
    auto it = index_.find(pattern);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->re;
    }
  }
  // Compiled outside the lock: other runs' lookups do not wait for it.
  std::shared_ptr<const RE2> re = compile(pattern);
  std::shared_ptr<const RE2> dropped;  // released after the lock
  MutexLock lock(mu_);
  auto it = index_.find(pattern);
  if (it != index_.end()) return it->second->re;  // another run compiled it meanwhile
  if (order_.size() >= kRegexCacheSize) {
    dropped = std::move(order_.back().re);
    index_.erase(order_.back().pattern);
    order_.pop_back();
  }
  order_.push_front(Item{std::string(pattern), re});
  index_.emplace(order_.front().pattern, order_.begin());
  return re;
}

std::size_t RegexCache::size() {
  MutexLock lock(mu_);
  return order_.size();
}

}  // namespace ircscript::internal
