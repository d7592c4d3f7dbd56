// SPDX-License-Identifier: MIT
// The memory of $ratelimit: a leaky bucket per key, bounded in keys and in
// key length. Entry point: RateTable::hit.
#ifndef IRCSCRIPT_SRC_LIBRARY_RATE_HPP_
#define IRCSCRIPT_SRC_LIBRARY_RATE_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mutex.hpp"

namespace ircscript::internal {

// Keys one engine's $ratelimit remembers. A new key past it first drops the
// keys whose buckets have drained, then the one that drains soonest.
inline constexpr std::size_t kMaxRateKeys = 4096;
// Bytes of a key that count; a longer key is cut to them.
inline constexpr std::size_t kMaxRateKeyBytes = 256;
// The longest period of a bucket, in seconds (a year): a longer one counts
// as it, so that the time a bucket takes to drain stays within the clock's
// range.
inline constexpr std::int64_t kMaxRateSeconds = std::int64_t{365} * 24 * 3600;

// Safe for concurrent use from multiple threads: one lock guards the table.
class RateTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Records one sighting of `key` at `now` and returns true when its bucket
  // holds more than `n`: each sighting adds one, and the bucket drains `n`
  // sightings per `seconds`, so that more than `n` sightings within
  // `seconds` overflow it. A full bucket takes no more, so a key that
  // stops comes free within `seconds`. `n` below 0 counts as 0, `seconds`
  // below 1 as 1 and above kMaxRateSeconds as kMaxRateSeconds.
  bool hit(std::string_view key, std::int64_t n, std::int64_t seconds, Clock::time_point now)
      EXCLUDES(mu_);
  std::size_t size() EXCLUDES(mu_);

 private:
  struct Bucket {
    double level = 0;               // sightings held at `last`
    double drain = 0;               // sightings it loses per second
    Clock::time_point last, empty;  // its last sighting; when it will be empty
  };
  Mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_LIBRARY_RATE_HPP_
