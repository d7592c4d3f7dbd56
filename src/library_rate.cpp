// SPDX-License-Identifier: MIT
// $ratelimit's buckets.
#include "library_rate.hpp"

#include <algorithm>

namespace ircscript::internal {

// Drains the key's bucket by the time since its last sighting, then adds this one; e.g. n=5,
// seconds=10 drains 0.5 per second.
bool RateTable::hit(std::string_view key, std::int64_t n, std::int64_t seconds,
                    Clock::time_point now) {
  key = key.substr(0, kMaxRateKeyBytes);
  const double capacity = static_cast<double>(std::max<std::int64_t>(n, 0));
  // With n of 0 the rate is still one per `seconds`, so the divisor and `drain` stay above zero.
  const double drain = std::max(capacity, 1.0) /
                       static_cast<double>(std::clamp<std::int64_t>(seconds, 1, kMaxRateSeconds));
  MutexLock lock(mu_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxRateKeys) {
      // Drained buckets go first; only if none has drained is the soonest-emptying one dropped.
      std::erase_if(buckets_, [&](const auto& kv) { return kv.second.empty <= now; });
      if (buckets_.size() >= kMaxRateKeys)
        buckets_.erase(std::min_element(
            buckets_.begin(), buckets_.end(),
            [](const auto& a, const auto& b) { return a.second.empty < b.second.empty; }));
    }
    it = buckets_.emplace(std::string(key), Bucket{}).first;
    it->second.last = now;
  }
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.level = std::max(0.0, b.level - std::max(elapsed, 0.0) * b.drain);
  // The old rate drained the time before now; the new one counts from here.
  b.drain = drain;
  b.last = now;
  const bool over = b.level + 1 > capacity;
  // A full bucket takes no more, so that a flood ends within `seconds`.
  b.level = std::min(b.level + 1, capacity);
  // level/drain is at most `seconds`, since level never exceeds capacity.
  b.empty = now + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(b.level / b.drain));
  return over;
}

std::size_t RateTable::size() {
  MutexLock lock(mu_);
  return buckets_.size();
}

}  // namespace ircscript::internal
