// SPDX-License-Identifier: MIT
// The token bucket, kept as one time point: each line pushes the moment the
// bucket would be full again one interval further.
#include "flood.hpp"

#include <algorithm>

namespace ircscript::irc {

TokenBucket::TokenBucket(int burst, Clock::duration interval, Clock::time_point now)
    : full_(now), interval_(interval), slack_(interval * (std::max(burst, 1) - 1)) {}

bool TokenBucket::TryTake(Clock::time_point now) {
  if (Wait(now) > Clock::duration::zero()) return false;
  full_ = std::max(full_, now) + interval_;
  return true;
}

void TokenBucket::Force(Clock::time_point now) {
  full_ = std::min(std::max(full_, now) + interval_, now + slack_ + interval_ + slack_ + interval_);
}

TokenBucket::Clock::duration TokenBucket::Wait(Clock::time_point now) const {
  return std::max(Clock::duration::zero(), full_ - now - slack_);
}

void TokenBucket::Refill(Clock::time_point now) { full_ = now; }

}  // namespace ircscript::irc
