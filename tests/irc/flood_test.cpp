// SPDX-License-Identifier: MIT
// The token bucket on a fake clock, and the reconnection backoff.
#include "flood.hpp"

#include <gtest/gtest.h>

#include "client.hpp"

namespace ircscript::irc {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

TEST(TokenBucket, ABurstThenOneLinePerInterval) {
  Clock::time_point t0{};
  TokenBucket bucket(5, 2s, t0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bucket.TryTake(t0)) << i;
  EXPECT_FALSE(bucket.TryTake(t0));
  EXPECT_EQ(bucket.Wait(t0), 2s);
  EXPECT_FALSE(bucket.TryTake(t0 + 1999ms));
  EXPECT_EQ(bucket.Wait(t0 + 1500ms), 500ms);
  EXPECT_TRUE(bucket.TryTake(t0 + 2s));
  EXPECT_FALSE(bucket.TryTake(t0 + 2s));
  // Idle time refills it, never beyond the burst.
  Clock::time_point later = t0 + 1h;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bucket.TryTake(later)) << i;
  EXPECT_FALSE(bucket.TryTake(later));
}

TEST(TokenBucket, ASenderThatNeverStopsGetsTheRateAndNoMore) {
  struct Case {
    int burst;
    std::chrono::milliseconds interval;
  };
  for (auto c : {Case{5, 2000ms}, Case{1, 500ms}, Case{3, 1100ms}}) {
    SCOPED_TRACE(c.burst);
    Clock::time_point t0{};
    TokenBucket bucket(c.burst, c.interval, t0);
    int sent = 0;
    Clock::time_point last{};
    for (auto t = t0; t < t0 + 60s; t += 10ms) {
      if (bucket.TryTake(t)) {
        if (sent > c.burst) {
          EXPECT_GE(t - last, c.interval - 10ms);
        }
        last = t;
        ++sent;
      }
    }
    // The burst (one try every 10 ms), then one per interval for the rest
    // of the minute.
    EXPECT_EQ(sent, c.burst + static_cast<int>(60s / c.interval) - (60s % c.interval == 0ms));
  }
}

TEST(TokenBucket, ForcedLinesPutItInDebtUpToOneBucket) {
  Clock::time_point t0{};
  TokenBucket bucket(5, 2s, t0);
  for (int i = 0; i < 3; ++i) bucket.Force(t0);
  EXPECT_TRUE(bucket.TryTake(t0));
  EXPECT_TRUE(bucket.TryTake(t0));
  EXPECT_FALSE(bucket.TryTake(t0));
  for (int i = 0; i < 100; ++i) bucket.Force(t0);
  // A whole bucket owed: six intervals until the next line, five to pay
  // the debt and one to earn the line.
  EXPECT_EQ(bucket.Wait(t0), 12s);
  bucket.Refill(t0);
  EXPECT_TRUE(bucket.TryTake(t0));
}

TEST(Backoff, DoublesFromTheMinimumUpToTheMaximumWithJitterInTheUpperHalf) {
  struct Case {
    int attempt;
    std::chrono::milliseconds low, high;
  };
  const Case cases[] = {{0, 1000ms, 2000ms},     {1, 2000ms, 4000ms},     {3, 8000ms, 16000ms},
                        {7, 128000ms, 256000ms}, {8, 150000ms, 300000ms}, {60, 150000ms, 300000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    auto low = BackoffDelay(c.attempt, 2s, 300s, 0.0);
    auto high = BackoffDelay(c.attempt, 2s, 300s, 1.0);
    EXPECT_GE(low, c.low);
    EXPECT_LE(high, c.high);
    EXPECT_LT(low, high);
    auto mid = BackoffDelay(c.attempt, 2s, 300s, 0.5);
    EXPECT_GT(mid, low);
    EXPECT_LT(mid, high);
  }
}

}  // namespace
}  // namespace ircscript::irc
