// SPDX-License-Identifier: MIT
// Flood control: a token bucket that lets a burst of lines go at once and
// then one line per interval, so that a script that loops cannot get the
// bot disconnected for flooding, and the queue of lines waiting for it,
// bounded in length and in age. The clock is the caller's: tests drive it.
#ifndef IRCSCRIPT_CLI_IRC_FLOOD_HPP_
#define IRCSCRIPT_CLI_IRC_FLOOD_HPP_

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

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

// The lines waiting for the flood control, oldest first. A line that has
// waited longer than the age bound is dropped rather than sent: an answer
// to a flood that ended long ago helps nobody. Drops are counted, and the
// count of one episode (from the first drop until the queue is empty
// again) is handed over once, whole. Not thread-safe: its owner serialises
// the calls.
class SendQueue {
 public:
  using Clock = TokenBucket::Clock;

  struct Dropped {
    std::size_t full = 0;   // refused because maxLines were waiting
    std::size_t stale = 0;  // waited longer than maxWait
    std::size_t lost = 0;   // waiting when the connection ended
  };

  // At most `maxLines` lines wait (at least 1), each at most `maxWait`.
  SendQueue(std::size_t maxLines, Clock::duration maxWait);

  // Queues `line`; false, dropping it, when the queue is full.
  bool Push(std::string line, Clock::time_point now);
  // Drops the lines that waited too long, then takes the oldest one when
  // `bucket` has a token for it.
  std::optional<std::string> Pop(TokenBucket& bucket, Clock::time_point now);
  // Drops every line (the connection ended).
  void Clear();
  bool empty() const { return lines_.empty(); }
  std::size_t size() const { return lines_.size(); }
  // The lines refused or dropped as stale since the queue was last empty:
  // the owner can warn as it turns from 0 to 1.
  std::size_t dropped() const { return dropped_.full + dropped_.stale; }
  // The drops of the episode that just ended: something only when the
  // queue is empty and lines were dropped since it last was; the counts
  // then start again from zero.
  std::optional<Dropped> TakeDropped();

 private:
  struct Line {
    std::string text;
    Clock::time_point queued;
  };
  std::deque<Line> lines_;
  std::size_t maxLines_;
  Clock::duration maxWait_;
  Dropped dropped_;
};

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_FLOOD_HPP_
