// SPDX-License-Identifier: MIT
// Timers: what a timer line sets, when repetitions run, and teardown.
// Timing is checked with deadlines and polling, never a sleep and a count.
#include <atomic>
#include <chrono>
#include <string>

#include "support.hpp"

namespace ircscript {
namespace {

using namespace std::chrono_literals;
using testing::Calls;
using testing::EvalEnv;
using testing::eventually;
using testing::Fixture;
using Clock = std::chrono::steady_clock;

struct SetCase {
  std::string line;
  // The timers set: repetitions, interval and command, or none.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> want;
};

TEST(Timers, WhatALineSets) {
  const SetCase cases[] = {
      {"timer 5 echo hi", {{1, 5, "echo hi"}}},
      {"timer 3 2 echo hi", {{3, 2, "echo hi"}}},
      {"timer1 2 echo hi", {{1, 2, "echo hi"}}},
      {"timer 0 2 echo hi", {{100, 2, "echo hi"}}},
      {"timer -4 2 echo hi", {{100, 2, "echo hi"}}},
      {"timer 150 2 echo hi", {{100, 2, "echo hi"}}},
      {"timer 100 2 echo hi", {{100, 2, "echo hi"}}},
      {"timer 1 2 echo hi", {{1, 2, "echo hi"}}},
      {"timer +2 +3 echo hi", {{2, 3, "echo hi"}}},
      {"timer 3 0 echo hi", {}},
      {"timer 0 echo hi", {}},
      {"timer -1 echo hi", {}},
      {"timer 3 2", {}},
      {"timer 5", {}},
      {"timer", {}},
      {"timer abc 2 echo hi", {}},
      {"timer 99999999999999999999 echo hi", {}},
      {"timer 3 x echo", {{1, 3, "x echo"}}},
      {"timer 1 5 10", {{1, 5, "10"}}},
      {"timer 2 1   echo   a    b", {{2, 1, "echo a b"}}},
      {"timer 2 1 echo %x $me", {{2, 1, "echo 5 qorv"}}},
      {"timer %t echo hi", {{3, 5, "echo hi"}}},
      {"timer 1 5 inc %n", {{1, 5, "inc 3"}}},
      {"timer 1 9223372036854775807 echo later", {{1, 9223372036854775807, "echo later"}}},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.line);
    EvalEnv env;
    env.setGlobal("x", "5");
    env.setGlobal("t", "3 5");
    env.setGlobal("n", "3");
    env.run(c.line);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> got;
    for (const auto& t : env.eng->timers().pending())
      got.emplace_back(t.remaining, t.interval, t.text);
    EXPECT_EQ(got, c.want);
    env.eng->timers().dropPending();
  }
}

TEST(Timers, TheLineReturnsAtOnce) {
  Fixture f("alias t { timer 1 1 echo a | echo b }");
  f.run("t");
  ASSERT_TRUE(eventually([&] { return f.host.count() == 2; }));
  EXPECT_EQ(f.host.calls(), (Calls{"echo b", "echo a"}));
}

// Repetitions run one interval apart, after the run that set them has ended
// (a halt in it does not stop them), with the starting run's parameters,
// nick, channel and target and fresh locals; the command is expanded again.
TEST(Timers, Repetitions) {
  Fixture f("alias t { var %loc L | timer 2 1 echo $1- | halt }");
  std::mutex mu;
  std::vector<Clock::time_point> at;
  f.host.after = [&](const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    at.push_back(Clock::now());
  };
  const auto start = Clock::now();
  f.engine->RunAlias("t", {"$2", "two", "$chan", "$nick", "$target", "[%loc]"}, "#tgt", "#chan");
  ASSERT_TRUE(eventually([&] { return f.host.count() == 2; }));
  EXPECT_EQ(f.host.calls(),
            (Calls{"echo two two #chan qorv #tgt []", "echo two two #chan qorv #tgt []"}));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_GE(at[0] - start, 900ms);
  EXPECT_GE(at[1] - at[0], 900ms);
}

// Repetitions of one timer follow one interval after the end of the previous
// one; a slow command holds up neither the caller nor the other timers.
TEST(Timers, SlowCommands) {
  Fixture f("alias slow { timer 2 1 echo slow }\nalias quick { timer 1 2 echo quick }");
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> ends;
  f.host.after = [&](const std::string& call) {
    if (call == "echo slow") std::this_thread::sleep_for(1500ms);
    std::lock_guard<std::mutex> lock(mu);
    ends.emplace_back(call, Clock::now());
  };
  const auto start = Clock::now();
  f.engine->RunAlias("slow", {}, "", "");
  f.engine->RunAlias("quick", {}, "", "");
  EXPECT_LT(Clock::now() - start, 500ms);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return ends.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(mu);
  // quick (due at 2 s) ends while the first slow repetition (1 s to 2.5 s) still runs.
  EXPECT_EQ(ends[0].first, "echo quick");
  EXPECT_LT(ends[0].second - start, 2400ms);
  // The second slow repetition starts one interval after the first ended.
  EXPECT_EQ(ends[2].first, "echo slow");
  EXPECT_GE(ends[2].second - ends[1].second, 2400ms);  // 1 s wait + 1.5 s command
}

// Destroying the engine cancels pending repetitions and returns promptly;
// nothing fires afterwards. Ten thousand pending timers cost a few threads.
TEST(Timers, TeardownWithManyPending) {
  testing::RecordingHost host;
  auto engine = Engine::New(host);
  engine->Load(
      "alias many { var %i 0 | while (%i < 10000) { inc %i | timer 1 1 echo late } }\n"
      "alias far { timer 100 3600 echo never }");
  engine->RunAlias("many", {}, "", "");
  engine->RunAlias("far", {}, "", "");
  const auto start = Clock::now();
  engine.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  const std::size_t seen = host.count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(host.count(), seen);
}

TEST(Timers, ThreadsStayBounded) {
  EvalEnv env;
  for (int i = 0; i < 10000; ++i) env.run("timer 1 3600 echo x");
  EXPECT_EQ(env.eng->timers().pendingCount(), 10000u);
  EXPECT_LE(env.eng->timers().threadCount(), 1u + internal::kTimerWorkers);
}

// The timers of one engine hold kMaxTimerBytes at most (each costs twice its
// text and kTimerCost): a timer line that would pass the bound sets nothing. The bytes come back
// when timers are dropped and when their last repetition has run.
TEST(Timers, PendingBytesAreBounded) {
  using internal::kMaxTimerBytes;
  using internal::kTimerCost;
  EvalEnv env;
  auto& timers = env.eng->timers();
  // A command that compiles and runs in no time, without a host call.
  const std::string command = "halt " + std::string(512u << 10, 'b');
  const std::size_t fit = kMaxTimerBytes / (2 * command.size() + kTimerCost);
  auto origin = std::make_shared<const internal::RunOrigin>();
  auto fill = [&](std::int64_t interval) {
    for (std::size_t i = 0; i < fit + 10; ++i) timers.add(1, interval, command, origin);
    return timers.pendingCount();
  };
  EXPECT_EQ(fill(3600), fit);
  // What is left still takes a small timer, set by a timer line.
  env.run("timer 1 3600 echo small");
  EXPECT_EQ(timers.pendingCount(), fit + 1);
  timers.dropPending();
  EXPECT_EQ(fill(3600), fit);
  timers.dropPending();
  // Once the repetitions have run, their bytes are free again.
  EXPECT_GT(fill(1), 0u);
  ASSERT_TRUE(eventually([&] {
    if (timers.pendingCount() != 0) return false;
    const bool full = fill(3600) == fit;
    timers.dropPending();
    return full;
  }));
}

// A host operation called by a timer repetition may destroy the engine:
// no deadlock, no crash, and no host call after it.
TEST(Timers, DestroyedFromInsideARepetition) {
  testing::RecordingHost host;
  std::mutex mu;
  std::unique_ptr<Engine> engine = Engine::New(host);
  std::atomic<bool> destroyed{false};
  host.after = [&](const std::string& call) {
    if (call != "echo boom qorv qorv") return;
    std::unique_ptr<Engine> dying;
    {
      std::lock_guard<std::mutex> lock(mu);
      dying = std::move(engine);
    }
    dying.reset();
    destroyed = true;
  };
  {
    std::lock_guard<std::mutex> lock(mu);
    engine->Load("alias t { timer 3 1 echo boom $me $me | timer 1 1 echo other }");
    engine->RunAlias("t", {}, "", "");
  }
  ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
  std::this_thread::sleep_for(2500ms);
  const Calls calls = host.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "echo boom qorv qorv"), 1);
}

}  // namespace
}  // namespace ircscript

namespace ircscript {
namespace {

// PendingTimers counts a timer until its last repetition has run, the
// repetition running now included, so that a host can wait for a script's
// timers to end.
TEST(Timers, PendingTimersCountsUntilTheLastRepetition) {
  testing::Fixture f("alias t { timer 2 1 echo tick }");
  std::vector<std::size_t> seenWhileRunning;
  std::mutex mu;
  f.host.after = [&](const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    seenWhileRunning.push_back(f.engine->PendingTimers());
  };
  EXPECT_EQ(f.engine->PendingTimers(), 0u);
  f.run("t");
  EXPECT_EQ(f.engine->PendingTimers(), 1u);
  ASSERT_TRUE(testing::eventually([&] { return f.engine->PendingTimers() == 0; }));
  EXPECT_EQ(f.host.calls(), (testing::Calls{"echo tick", "echo tick"}));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seenWhileRunning, (std::vector<std::size_t>{1, 1}));
}

}  // namespace
}  // namespace ircscript
