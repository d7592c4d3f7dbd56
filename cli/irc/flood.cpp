// SPDX-License-Identifier: MIT
// The token bucket, kept as one time point: each line pushes the moment the
// bucket would be full again one interval further. The send queue in front
// of it.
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

SendQueue::SendQueue(std::size_t maxLines, Clock::duration maxWait)
    : maxLines_(std::max<std::size_t>(maxLines, 1)), maxWait_(maxWait) {}

bool SendQueue::Push(std::string line, Clock::time_point now) {
  if (lines_.size() >= maxLines_) {
    ++dropped_.full;
    return false;
  }
  lines_.push_back({std::move(line), now});
  return true;
}

std::optional<std::string> SendQueue::Pop(TokenBucket& bucket, Clock::time_point now) {
  // Lines are queued in time order, so the stale ones are a prefix.
  while (!lines_.empty() && now - lines_.front().queued > maxWait_) {
    lines_.pop_front();
    ++dropped_.stale;
  }
  if (lines_.empty() || !bucket.TryTake(now)) return std::nullopt;
  std::string line = std::move(lines_.front().text);
  lines_.pop_front();
  return line;
}

void SendQueue::Clear() {
  dropped_.lost += lines_.size();
  lines_.clear();
}

std::optional<SendQueue::Dropped> SendQueue::TakeDropped() {
  if (!lines_.empty() || dropped_.full + dropped_.stale + dropped_.lost == 0) return std::nullopt;
  Dropped episode = dropped_;
  dropped_ = {};
  return episode;
}

}  // namespace ircscript::irc
