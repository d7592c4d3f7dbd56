// SPDX-License-Identifier: MIT
// Flood control: a token bucket that lets a burst of lines go at once and
// then one line per interval, so that a script that loops cannot get the
// bot disconnected for flooding. The clock is the caller's: tests drive it.
#ifndef IRCSCRIPT_CLI_IRC_FLOOD_HPP_
#define IRCSCRIPT_CLI_IRC_FLOOD_HPP_

#include <chrono>

namespace ircscript::irc {

// Not thread-safe: its owner serialises the calls.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // A full bucket of `burst` tokens (at least 1) that gains one token every
  // `interval`.
  TokenBucket(int burst, Clock::duration interval, Clock::time_point now);

  // Takes a token when there is one.
  bool TryTake(Clock::time_point now);
  // Takes a token even when there is none, for a line that cannot wait (a
  // PONG, a QUIT, registration): the debt delays the lines that can wait.
  // The debt is capped at one full bucket.
  void Force(Clock::time_point now);
  // How long until TryTake succeeds; zero when it would now.
  Clock::duration Wait(Clock::time_point now) const;
  // Fills the bucket again, as for a new connection.
  void Refill(Clock::time_point now);

 private:
  // The time at which the bucket would be full again ("theoretical arrival
  // time"): a token is there while full_ - now is at most (burst-1) intervals.
  Clock::time_point full_;
  Clock::duration interval_;
  Clock::duration slack_;  // (burst - 1) intervals
};

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_FLOOD_HPP_
