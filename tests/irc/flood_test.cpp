// SPDX-License-Identifier: MIT
// The token bucket and the send queue on a fake clock, and the
// reconnection backoff.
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

TEST(SendQueue, AFloodThatIsOverIsAnsweredForNoLongerThanTheAgeBound) {
  // A script that answers every line of a 50,000-line flood that lasts
  // 10 s, at the default pacing and bounds; the queue is flushed every
  // 10 ms, as the flood timer would.
  Clock::time_point t0{};
  TokenBucket bucket(5, 2s, t0);
  SendQueue queue(1000, 60s);
  std::size_t sent = 0, refused = 0;
  Clock::time_point last{};
  for (int i = 0; i < 50000; ++i) {
    auto now = t0 + i * 200us;
    if (!queue.Push("PRIVMSG #c :answer", now)) ++refused;
    if (i % 50 == 0) {
      while (queue.Pop(bucket, now)) ++sent, last = now;
    }
  }
  auto end = t0 + 10s;
  for (auto now = end; !queue.empty() && now < end + 1h; now += 10ms) {
    while (queue.Pop(bucket, now)) ++sent, last = now;
    if (!queue.empty()) {
      EXPECT_FALSE(queue.TakeDropped()) << "reported before the queue drained";
    }
  }
  ASSERT_TRUE(queue.empty());
  auto dropped = queue.TakeDropped();
  ASSERT_TRUE(dropped);
  // The answers stop within the age bound of the flood's end, not 35
  // minutes later; every line is either sent or counted, once.
  EXPECT_LE(last, end + 60s);
  EXPECT_LE(sent, 5u + 70s / 2s);
  EXPECT_EQ(dropped->full, refused);
  EXPECT_EQ(dropped->lost, 0u);
  EXPECT_EQ(sent + dropped->full + dropped->stale, 50000u);
  EXPECT_FALSE(queue.TakeDropped());
}

TEST(SendQueue, BoundsAtTheirEdges) {
  Clock::time_point t0{};
  TokenBucket bucket(100, 1s, t0);
  SendQueue queue(3, 60s);
  // Three lines fit; the fourth is refused and counted.
  EXPECT_TRUE(queue.Push("a", t0));
  EXPECT_TRUE(queue.Push("b", t0 + 1s));
  EXPECT_TRUE(queue.Push("c", t0 + 2s));
  EXPECT_EQ(queue.dropped(), 0u);
  EXPECT_FALSE(queue.Push("d", t0 + 2s));
  EXPECT_EQ(queue.dropped(), 1u);
  // A line exactly as old as the bound still goes; one tick older does not.
  EXPECT_EQ(queue.Pop(bucket, t0 + 60s), "a");
  EXPECT_EQ(queue.Pop(bucket, t0 + 61s + Clock::duration(1)), "c");
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_TRUE(queue.empty());
  auto dropped = queue.TakeDropped();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->full, 1u);
  EXPECT_EQ(dropped->stale, 1u);
  EXPECT_EQ(queue.dropped(), 0u);
  // Lines still waiting when the connection ends are counted too.
  EXPECT_TRUE(queue.Push("e", t0 + 70s));
  EXPECT_FALSE(queue.TakeDropped());
  queue.Clear();
  dropped = queue.TakeDropped();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->lost, 1u);
  // An empty bucket keeps the line, and drops nothing that is young.
  TokenBucket empty(1, 1h, t0);
  EXPECT_TRUE(empty.TryTake(t0));
  EXPECT_TRUE(queue.Push("f", t0));
  EXPECT_FALSE(queue.Pop(empty, t0 + 1s));
  EXPECT_EQ(queue.size(), 1u);
}

// Connections a server that drops the bot right after the welcome gets in
// `span`, with the delays drawn at `random`.
int connectionsOfADropAfterTheWelcome(std::chrono::milliseconds min, std::chrono::seconds span,
                                      double random) {
  Backoff backoff(min, 300s, 60s);
  int connections = 0;
  for (Clock::time_point t{}; t < Clock::time_point{} + span;) {
    ++connections;
    backoff.Registered(t + 50ms);
    t += 100ms + backoff.Lost(t + 100ms, random);
  }
  return connections;
}

TEST(Backoff, AServerThatDropsAfterTheWelcomeGetsFewerAndFewerConnections) {
  struct Case {
    std::chrono::milliseconds min;
    double random;
    int firstMinute, firstHour;  // at most
  };
  // The shortest delays of the jitter are the worst case.
  const Case cases[] = {{2s, 0.0, 6, 31}, {3s, 0.0, 6, 30}, {2s, 1.0, 5, 19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min.count());
    EXPECT_LE(connectionsOfADropAfterTheWelcome(c.min, 60s, c.random), c.firstMinute);
    EXPECT_LE(connectionsOfADropAfterTheWelcome(c.min, 3600s, c.random), c.firstHour);
  }
}

TEST(Backoff, StartsAgainOnlyAfterAConnectionThatLasted) {
  struct Case {
    std::chrono::milliseconds lasted;
    bool reset;
  };
  for (auto c : {Case{60s, true}, Case{60s - 1ms, false}, Case{1h, true}, Case{0ms, false}}) {
    SCOPED_TRACE(c.lasted.count());
    Backoff backoff(2s, 300s, 60s);
    Clock::time_point t{};
    for (int i = 0; i < 5; ++i) backoff.Lost(t, 1.0);  // 2, 4, 8, 16, 32 s
    backoff.Registered(t);
    auto delay = backoff.Lost(t + c.lasted, 1.0);
    EXPECT_EQ(delay, c.reset ? 2s : 64s);
    // A loss before registration never starts it again.
    EXPECT_EQ(backoff.Lost(t + 2h, 1.0), c.reset ? 4s : 128s);
  }
}

}  // namespace
}  // namespace ircscript::irc
