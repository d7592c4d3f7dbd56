// SPDX-License-Identifier: MIT
// Timers: what a timer line sets, when repetitions run, what pending timers
// hold, the threads that run them, and teardown. The scheduler's tests run
// on a clock of their own (FakeClock), which moves only when a test moves
// it, so that they wait for no real second and may count exactly once the
// scheduler has settled. A few tests of the threads themselves run on the
// real clock, with deadlines and polling.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "compile.hpp"
#include "events.hpp"
#include "exec.hpp"
#include "support.hpp"

// ---- allocation counter ----------------------------------------------------
//
// While counting is on, the heap bytes that live blocks take (the block and
// the allocator's header, as malloc_usable_size tells), from every thread.
// A sanitizer brings an operator new of its own: then nothing is counted.

namespace {

std::atomic<bool> gCounting{false};
std::atomic<std::int64_t> gLiveBytes{0};

}  // namespace

#ifndef IRCSCRIPT_SANITIZED
namespace {

void* take(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr && gCounting.load(std::memory_order_relaxed))
    gLiveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p) + sizeof(void*)),
                         std::memory_order_relaxed);
  return p;
}

void give(void* p) noexcept {
  if (p == nullptr) return;
  if (gCounting.load(std::memory_order_relaxed))
    gLiveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p) + sizeof(void*)),
                         std::memory_order_relaxed);
  std::free(p);
}

void* takeOrThrow(std::size_t n) {
  void* p = take(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return takeOrThrow(n); }
void* operator new[](std::size_t n) { return takeOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
#endif

namespace ircscript {
namespace {

using namespace std::chrono_literals;
using internal::RunOrigin;
using internal::Scheduler;
using testing::Calls;
using testing::EvalEnv;
using testing::eventually;
using testing::Fixture;
using testing::ManualFixture;
using Clock = std::chrono::steady_clock;

// A clock that moves only when the test says, and wakes the schedulers that
// use it when it does. It starts at 1000 s.
class FakeClock : public internal::TimerClock {
 public:
  Clock::time_point now() const override {
    return Clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void waitUntil(std::condition_variable_any& cv, internal::Mutex& m, Clock::time_point) override {
    cv.wait(m);
  }
  void attach(Scheduler* s) override {
    std::lock_guard<std::mutex> lock(mu_);
    users_.push_back(s);
  }
  void detach(Scheduler* s) override {
    std::lock_guard<std::mutex> lock(mu_);
    users_.erase(std::find(users_.begin(), users_.end(), s));
  }
  void advance(Clock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    for (Scheduler* s : users_) s->wake();
  }
  // Seconds since the start, for tables.
  double seconds() const { return (ns_.load() - kStart) / 1e9; }
  std::size_t users() {
    std::lock_guard<std::mutex> lock(mu_);
    return users_.size();
  }

 private:
  static constexpr std::int64_t kStart = 1'000'000'000'000;
  std::atomic<std::int64_t> ns_{kStart};
  std::mutex mu_;
  std::vector<Scheduler*> users_;
};

// Polls `done` more often than `eventually` does: the fake clock's steps
// settle within microseconds.
bool soon(const std::function<bool()>& done) {
  const auto end = Clock::now() + 20s;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Waits until the scheduler has settled with no repetition running.
void settle(Scheduler& s) {
  ASSERT_TRUE(soon([&] { return s.settled() && s.running() == 0; }));
}

// The threads of this process (/proc/self/status). The first thread a
// process starts may start one of the runtime's (a sanitizer's) besides:
// one is started first.
int processThreads() {
  static const bool warm = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warm;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Moves the clock on in steps of `step` until `until` seconds from its
// start, letting the scheduler settle after each.
void runUntil(FakeClock& clock, Scheduler& s, double until, Clock::duration step = 100ms) {
  settle(s);
  while (clock.seconds() < until - 1e-9) {
    clock.advance(step);
    settle(s);
  }
}

// A repetition callback that records each command with the clock's time,
// and may block (on a command in `blockOn`) until released, or take time
// (the clock moves on by `busy` while it runs).
struct Recorder {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, double>> runs;
  std::string blockOn;
  bool released = false;
  int inside = 0, mostInside = 0;
  Clock::duration busy{};

  Scheduler::Run run() {
    return [this](const std::string& command, const std::shared_ptr<const RunOrigin>&) {
      std::unique_lock<std::mutex> lock(mu);
      runs.emplace_back(command, clock->seconds());
      mostInside = std::max(mostInside, ++inside);
      if (!blockOn.empty() && command == blockOn) cv.wait(lock, [&] { return released; });
      --inside;
      lock.unlock();
      if (busy != Clock::duration{}) clock->advance(busy);
    };
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return runs.size();
  }
  int nowInside() {
    std::lock_guard<std::mutex> lock(mu);
    return inside;
  }
};

std::shared_ptr<Scheduler> schedulerOver(Recorder& r,
                                         std::function<void()> beforeThreadStart = nullptr) {
  return std::make_shared<Scheduler>(r.run(),
                                     Scheduler::Options{r.clock, std::move(beforeThreadStart)});
}

const auto kOrigin = std::make_shared<const RunOrigin>();

bool addTimer(Scheduler& s, std::int64_t count, std::int64_t interval, std::string command,
              const void* part = nullptr, std::shared_ptr<const RunOrigin> origin = kOrigin,
              std::size_t originBytes = 0) {
  return s.add(count, interval, std::move(command), std::move(origin), originBytes, part);
}

// ---- the scheduler, on its own clock ----------------------------------------

// Repetitions of one timer run one interval apart, counted from the end of
// the previous one; the first one interval after the timer was set.
TEST(Schedule, RepetitionsRunOneIntervalApart) {
  const struct {
    const char* what;
    std::int64_t count, interval;
    Clock::duration busy;  // how long each repetition takes
    std::vector<double> want;
  } cases[] = {
      {"three, two seconds apart", 3, 2, {}, {2, 4, 6}},
      {"once", 1, 5, {}, {5}},
      {"slow: each next one an interval after the end", 3, 1, 1500ms, {1, 3.5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.busy = c.busy;
    auto s = schedulerOver(r);
    ASSERT_TRUE(addTimer(*s, c.count, c.interval, "x"));
    runUntil(*r.clock, *s, 12);
    std::vector<double> at;
    for (const auto& [command, when] : r.runs) at.push_back(when);
    ASSERT_EQ(at.size(), c.want.size());
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_NEAR(at[i], c.want[i], 0.01) << i;
    EXPECT_EQ(s->pendingCount(), 0u);
    s->stop();
  }
}

// Timers due at the same instant run in the order they were set; with one
// thread, strictly one after the other.
TEST(Schedule, TimersDueTogetherRunInTheOrderSet) {
  Recorder r;
  auto s = schedulerOver(r);
  s->setBounds(0, 1);
  for (const char* command : {"a", "b", "c", "d"}) ASSERT_TRUE(addTimer(*s, 1, 3, command));
  ASSERT_TRUE(addTimer(*s, 1, 2, "first"));
  runUntil(*r.clock, *s, 4);
  std::vector<std::string> order;
  for (const auto& [command, when] : r.runs) order.push_back(command);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "a", "b", "c", "d"}));
  s->stop();
}

// A repetition blocked (in the host, say) holds up no other: when every
// thread is busy, a due repetition gets a new one after kTimerGrowAfter, up
// to the bound; at the bound, due repetitions wait their turn.
TEST(Schedule, BlockedRepetitionsHoldUpNoOtherUpToTheBound) {
  const struct {
    const char* what;
    std::size_t maxThreads;
    int blocked;     // repetitions that block until released
    int mostAtOnce;  // repetitions inside at once (the bound, or all of them)
  } cases[] = {
      {"eight blocked and a quick one", 64, 8, 9},
      {"at a bound of two", 2, 4, 2},
      {"no bound", 0, 12, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.blockOn = "block";
    auto s = schedulerOver(r);
    s->setBounds(0, c.maxThreads);
    for (int i = 0; i < c.blocked; ++i) ASSERT_TRUE(addTimer(*s, 1, 1, "block"));
    ASSERT_TRUE(addTimer(*s, 1, 1, "quick"));
    r.clock->advance(1s);
    const int busy = std::min<int>(c.mostAtOnce, c.blocked);
    // The clock moves on by kTimerGrowAfter at a time: one more thread each.
    ASSERT_TRUE(soon([&] {
      r.clock->advance(internal::kTimerGrowAfter);
      return r.nowInside() == busy && (c.mostAtOnce <= c.blocked || r.count() == 1u + c.blocked);
    }));
    ASSERT_TRUE(soon([&] { return s->settled(); }));
    if (c.mostAtOnce > c.blocked) {
      // The quick one ran while all the others were still blocked.
      EXPECT_EQ(r.nowInside(), c.blocked);
    } else {
      // The bound holds however long they wait.
      r.clock->advance(10s);
      ASSERT_TRUE(soon([&] { return s->settled(); }));
      EXPECT_EQ(s->running(), static_cast<std::size_t>(busy));
      EXPECT_EQ(s->threadCount(), 1 + c.maxThreads);
    }
    r.release();
    runUntil(*r.clock, *s, 20);
    EXPECT_EQ(r.count(), 1u + c.blocked);
    // (Without a bound the quick one may have run before the last blocked
    // one got into its callback.)
    if (c.mostAtOnce <= c.blocked) {
      EXPECT_EQ(r.mostInside, c.mostAtOnce);
    } else {
      EXPECT_GE(r.mostInside, c.blocked);
    }
    s->stop();
  }
}

// Pending timers take one thread, however many; idle threads end.
TEST(Schedule, ThreadsComeAndGo) {
  Recorder r;
  r.blockOn = "block";
  auto s = schedulerOver(r);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(addTimer(*s, 1, 3600, "later"));
  settle(*s);
  EXPECT_EQ(s->threadCount(), 1u);
  // Three blocked at once take three workers besides.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(addTimer(*s, 1, 1, "block"));
  r.clock->advance(1s);
  ASSERT_TRUE(eventually([&] {
    r.clock->advance(internal::kTimerGrowAfter);
    return r.nowInside() == 3;
  }));
  EXPECT_EQ(s->threadCount(), 4u);
  r.release();
  settle(*s);
  EXPECT_EQ(s->threadCount(), 4u);
  // Workers idle for kTimerIdleThread end; the timing thread stays for the
  // timers still pending.
  r.clock->advance(internal::kTimerIdleThread);
  settle(*s);
  EXPECT_EQ(s->threadCount(), 1u);
  // Without pending timers it ends too.
  s->dropPending();
  r.clock->advance(internal::kTimerIdleThread);
  ASSERT_TRUE(eventually([&] {
    r.clock->advance(1s);
    return s->threadCount() == 0;
  }));
  // And the next timer starts one again.
  ASSERT_TRUE(addTimer(*s, 1, 1, "again"));
  runUntil(*r.clock, *s, r.clock->seconds() + 2);
  EXPECT_EQ(r.runs.back().first, "again");
  s->stop();
}

// A thread the system refuses to start is no failure: a due repetition runs
// on a thread that exists, and a timer left without any thread waits for
// the next call into the engine (or the next timer), which tries again.
TEST(Schedule, ThreadStartFailures) {
  const struct {
    const char* what;
    int starts;        // thread starts that succeed before the system refuses
    int threadsAfter;  // threads once the repetitions ran
  } cases[] = {
      {"no thread at all", 0, 1},
      {"a timing thread, but no worker: it runs them itself", 1, 1},
      {"one worker, no more", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.busy = 100ms;
    std::atomic<int> starts{0};
    // One start let through (the retried one), however soon the thread it
    // starts asks for more.
    std::atomic<bool> allowOne{false};
    auto s = schedulerOver(r, [&] {
      if (!allowOne.exchange(false) && starts >= c.starts)
        throw std::system_error(EAGAIN, std::generic_category());
      ++starts;
    });
    for (const char* command : {"a", "b", "c"}) ASSERT_TRUE(addTimer(*s, 2, 1, command));
    if (c.starts == 0) {
      EXPECT_EQ(s->threadCount(), 0u);
      runUntil(*r.clock, *s, 5);
      EXPECT_EQ(r.count(), 0u);
      // The next call into the engine tries again (EngineCall).
      allowOne = true;
      s->retryStart();
      EXPECT_EQ(s->threadCount(), 1u);
    }
    runUntil(*r.clock, *s, 10);
    EXPECT_EQ(r.count(), 6u);
    EXPECT_EQ(s->threadCount(), static_cast<std::size_t>(c.threadsAfter));
    s->stop();
  }
}

// What the timers are charged: each its own cost, and the origin of a run
// once, however many timers share it. The bound is exact; a part of the
// script holds a quarter of it at most; the bytes come back when the timers
// are dropped or their last repetition has run.
TEST(Schedule, BytesAreBounded) {
  Recorder r;
  auto s = schedulerOver(r);
  s->setBounds(0, 0);
  ASSERT_TRUE(addTimer(*s, 1, 5, "x"));
  const std::size_t cost = s->bytes();
  s->dropPending();
  EXPECT_EQ(s->bytes(), 0u);
  // Two timers sharing an origin pay for it once.
  auto origin = std::make_shared<const RunOrigin>();
  ASSERT_TRUE(addTimer(*s, 1, 5, "x", nullptr, origin, 1000));
  ASSERT_TRUE(addTimer(*s, 1, 5, "x", nullptr, origin, 1000));
  EXPECT_EQ(s->bytes(), 2 * cost + 1000);
  s->dropPending();

  // Room for exactly three timers per part, and for four parts.
  s->setBounds(internal::kTimerShareDivisor * 3 * cost, 0);
  const int parts[5] = {};
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(addTimer(*s, 1, 5, "x", &parts[p]));
    EXPECT_FALSE(addTimer(*s, 1, 5, "x", &parts[p]));
  }
  EXPECT_FALSE(addTimer(*s, 1, 5, "x", &parts[4]));
  EXPECT_EQ(s->pendingCount(), 12u);
  EXPECT_EQ(s->bytes(), 12 * cost);
  // One byte less and the third timer of a part no longer fits.
  s->dropPending();
  s->setBounds(internal::kTimerShareDivisor * 3 * cost - internal::kTimerShareDivisor, 0);
  EXPECT_TRUE(addTimer(*s, 1, 5, "x", &parts[0]));
  EXPECT_TRUE(addTimer(*s, 1, 5, "x", &parts[0]));
  EXPECT_FALSE(addTimer(*s, 1, 5, "x", &parts[0]));
  // A longer command costs its text besides: then two more no longer fit.
  s->dropPending();
  s->setBounds(internal::kTimerShareDivisor * 3 * cost, 0);
  EXPECT_TRUE(addTimer(*s, 1, 5, std::string(100, 'x'), &parts[0]));
  EXPECT_TRUE(addTimer(*s, 1, 5, "x", &parts[0]));
  EXPECT_FALSE(addTimer(*s, 1, 5, "x", &parts[0]));
  // Repetitions that have run give their bytes back.
  s->dropPending();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(addTimer(*s, 2, 1, "x", &parts[0]));
  EXPECT_FALSE(addTimer(*s, 1, 5, "x", &parts[0]));
  runUntil(*r.clock, *s, 1.5);
  EXPECT_EQ(s->bytes(), 3 * cost);  // a second repetition is pending
  runUntil(*r.clock, *s, 3);
  EXPECT_EQ(s->bytes(), 0u);
  EXPECT_TRUE(addTimer(*s, 1, 5, "x", &parts[0]));
  s->stop();
  EXPECT_EQ(s->bytes(), 0u);
  EXPECT_FALSE(addTimer(*s, 1, 5, "x"));
}

// halt() returns at once, with a repetition still running (an engine
// shut down inside a call cannot wait for it there: the thread may hold a
// lock that the repetition waits for); join() waits for it. The engine's
// side, a shutdown inside a call that waits when the call ends, is
// Timers.DestroyedUnderTheHostsOwnMutex.
TEST(Schedule, HaltLeavesTheWaitToJoin) {
  Recorder r;
  r.blockOn = "block";
  auto s = schedulerOver(r);
  ASSERT_TRUE(addTimer(*s, 1, 1, "block"));
  ASSERT_TRUE(addTimer(*s, 1, 3600, "never"));
  r.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return r.nowInside() == 1; }));
  std::atomic<bool> stopped{false}, callEnded{false};
  std::thread caller([&] {
    s->halt();
    stopped = true;
    s->join();
    callEnded = true;
  });
  ASSERT_TRUE(eventually([&] { return stopped.load(); }));
  EXPECT_EQ(s->pendingCount(), 0u);
  EXPECT_FALSE(callEnded.load());  // waits for the repetition
  EXPECT_EQ(s->running(), 1u);
  r.release();
  caller.join();
  EXPECT_TRUE(callEnded.load());
  EXPECT_EQ(s->running(), 0u);
  EXPECT_EQ(s->threadCount(), 0u);
  EXPECT_EQ(r.count(), 1u);
}

// ---- timer lines, through the engine ----------------------------------------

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
      got.emplace_back(t.remaining, t.interval, t.command);
    EXPECT_EQ(got, c.want);
    env.eng->timers().dropPending();
  }
}

TEST(Timers, TheLineReturnsAtOnce) {
  ManualFixture f("alias t { timer 1 1 echo a | echo b }");
  f.run("t");
  EXPECT_EQ(f.host.calls(), (Calls{"echo b"}));
  f.advance(1s);
  EXPECT_EQ(f.host.calls(), (Calls{"echo b", "echo a"}));
}

// An engine whose timers run on a FakeClock.
struct ClockedEngine {
  testing::RecordingHost host;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<internal::EngineImpl> eng = std::make_shared<internal::EngineImpl>(host, clock);

  void load(std::string_view src) { eng->publish(internal::compile(src)); }
  void runAlias(std::string_view name, const std::vector<std::string>& params = {},
                std::string_view target = {}, std::string_view channel = {}) {
    internal::runAlias(*eng, name, internal::Params(params.data(), params.size()), target, channel);
  }
  void onText(std::string_view nick, std::string_view target, std::string_view text) {
    internal::fire(*eng, internal::EventKind::kText, nick, target, text);
  }
  void runUntil(double seconds) { ircscript::runUntil(*clock, eng->timers(), seconds, 1s); }
};

// Repetitions run one interval apart, after the run that set them has ended
// (a halt in it does not stop them), with the starting run's parameters,
// nick, channel and target and fresh locals; the command is expanded again.
TEST(Timers, Repetitions) {
  ClockedEngine e;
  std::vector<double> at;
  e.host.after = [&](const std::string&) { at.push_back(e.clock->seconds()); };
  e.load("alias t { var %loc L | timer 2 1 echo $1- | halt }");
  e.runAlias("t", {"$2", "two", "$chan", "$nick", "$target", "[%loc]"}, "#tgt", "#chan");
  EXPECT_EQ(e.host.count(), 0u);
  e.runUntil(5);
  EXPECT_EQ(e.host.calls(),
            (Calls{"echo two two #chan qorv #tgt []", "echo two two #chan qorv #tgt []"}));
  EXPECT_EQ(at, (std::vector<double>{1, 2}));
}

// Destroying the engine cancels pending repetitions and returns promptly;
// nothing fires afterwards, and the scheduler is gone.
TEST(Timers, TeardownWithManyPending) {
  ClockedEngine e;
  e.load(
      "alias many { var %i 0 | while (%i < 10000) { inc %i | timer 1 1 echo late } }\n"
      "alias far { timer 100 3600 echo never }");
  e.runAlias("many");
  e.runAlias("far");
  EXPECT_EQ(e.eng->timers().pendingCount(), 10001u);
  const auto start = Clock::now();
  e.eng.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(e.clock->users(), 0u);
  e.clock->advance(3601s);
  EXPECT_EQ(e.host.count(), 0u);
}

TEST(Timers, PendingTimersTakeOneThread) {
  EvalEnv env;
  for (int i = 0; i < 10000; ++i) env.run("timer 1 3600 echo x");
  EXPECT_EQ(env.eng->timers().pendingCount(), 10000u);
  EXPECT_EQ(env.eng->timers().threadCount(), 1u);
}

// A host operation called by a timer repetition may destroy the engine:
// no deadlock, no crash, and no host call after it.
TEST(Timers, DestroyedFromInsideARepetition) {
  const int threads = processThreads();
  testing::RecordingHost host;
  std::mutex mu;
  auto clock = ManualClock::New();
  std::unique_ptr<Engine> engine = Engine::New(host, {.timerClock = clock});
  std::atomic<bool> destroyed{false};
  std::atomic<int> late{0};
  host.after = [&](const std::string& call) {
    if (destroyed) ++late;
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
    engine->Load("alias t { timer 3 1 echo boom $me $me | timer 2 1 echo other }");
    engine->RunAlias("t", {}, "", "");
  }
  clock->Advance(1s);
  // The engine's end lets Advance return while the repetition that ends it
  // may still be on its way out.
  ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
  // The other repetitions were due one and two seconds later: none came.
  clock->Advance(5s);
  // The timer threads end on their own; then nothing can call the host.
  EXPECT_TRUE(eventually([&] { return processThreads() == threads; }));
  const Calls calls = host.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "echo boom qorv qorv"), 1);
  EXPECT_EQ(late.load(), 0);
}

// ---- what the engine promises, through the public API ------------------------

// What pending timers hold stays within Limits::maxTimerBytes, counted with
// the allocator: the parameters each timer keeps of the run that set it
// (255 one-byte words of a message: kilobytes for a short command), and a
// command of many words after a repetition has run (its compiled form,
// larger than its text, is not kept). One handler or alias holds a quarter
// of the bound at most; the accounting is not far off either: a part that
// keeps setting timers fills at least half of its quarter.
TEST(Timers, WhatPendingTimersHoldStaysWithinTheBound) {
#ifdef IRCSCRIPT_SANITIZED
  GTEST_SKIP() << "a sanitizer's operator new counts nothing here";
#endif
  constexpr std::size_t kBound = std::size_t{8} << 20;
  constexpr std::size_t kShare = kBound / internal::kTimerShareDivisor;
  std::string message;
  while (message.size() < 508) message += "w ";
  message.pop_back();
  std::string bigCommand = "inc %fired";
  while (bigCommand.size() < (std::size_t{64} << 10)) bigCommand += " $a";
  const struct {
    const char* what;
    std::string script;
    std::function<void(ManualFixture&)> setTimers;
    std::size_t atLeast;
  } cases[] = {
      {"each message's words, kept for a timer", "on *:TEXT:*:#:{ timer 1 3600 echo seen }",
       [&](ManualFixture& f) {
         for (int i = 0; i < 2000; ++i) f.engine->OnText("bob", "#c", message);
       },
       kShare / 2},
      {"long commands after their first repetition",
       "alias t { var %i 0 | while (%i < 16) { inc %i | timer 2 1 %cmd } }",
       [&](ManualFixture& f) {
         f.engine->SetGlobal("cmd", bigCommand);
         f.engine->RunAlias("t", {}, "", "");
         f.advance(1s);
         ASSERT_EQ(f.engine->Globals()["fired"], "16");
       },
       std::size_t{1} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualFixture f(c.script + "\nalias w { timer 1 3600 echo w }");
    f.engine->SetLimits({.maxTimerBytes = kBound});
    f.engine->SetGlobal("fired", "0");
    // Warm the engine's buffers and start its thread.
    f.engine->OnText("bob", "#c", message);
    f.engine->RunAlias("w", {}, "", "");
    gLiveBytes = 0;
    gCounting = true;
    c.setTimers(f);
    const std::int64_t held = gLiveBytes.load();
    gCounting = false;
    EXPECT_LE(held, static_cast<std::int64_t>(kShare));
    EXPECT_GE(held, static_cast<std::int64_t>(c.atLeast));
  }
}

// A thread the system refuses (here: no address space for its stack) does
// not end the process, and no run ends early: the repetitions run on the
// thread there is, and a timer set while there is none fires once a later
// call can start one.
TEST(Timers, AThreadTheSystemRefusesIsNoFailure) {
#ifdef IRCSCRIPT_SANITIZED
  GTEST_SKIP() << "a sanitizer reserves address space of its own";
#else
  auto vmBytes = [] {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    statm >> size;
    return size * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  };
  auto limitAddressSpace = [&](bool on) {
    const rlim_t to = on ? vmBytes() + (std::size_t{4} << 20) : RLIM_INFINITY;
    const rlimit as{to, RLIM_INFINITY};
    return setrlimit(RLIMIT_AS, &as) == 0;
  };
  auto child = [&] {
    auto fail = [](const char* why) {
      fprintf(stderr, "%s\n", why);
      _exit(1);
    };
    testing::RecordingHost host;
    // The clock moves only when told: the child waits for no real second.
    auto clock = ManualClock::New();
    auto engine = Engine::New(host, {.timerClock = clock});
    engine->Load(
        "alias early { timer 1 1 echo one }\n"
        "alias more { echo before | timer 1 1 echo two | echo after }\n"
        "alias poke { }");
    engine->RunAlias("early", {}, "", "");  // starts the timing thread
    if (!limitAddressSpace(true)) fail("setrlimit");
    // Due now, no worker can start: the timing thread runs it.
    clock->Advance(1s);
    if (host.count() != 1) fail("no repetition without a worker");
    engine->RunAlias("more", {}, "", "");
    clock->Advance(1s);
    if (host.count() != 4) fail("no second repetition");
    // A new engine can start no thread at all: the run goes on, the timer
    // waits.
    engine.reset();
    host.clear();
    engine = Engine::New(host, {.timerClock = clock});
    engine->Load("alias more { echo before | timer 1 1 echo two | echo after }\nalias poke { }");
    engine->RunAlias("more", {}, "", "");
    if (host.calls() != Calls{"echo before", "echo after"}) fail("the run ended early");
    if (!limitAddressSpace(false)) fail("setrlimit");
    engine->RunAlias("poke", {}, "", "");
    clock->Advance(1s);
    if (host.count() != 3) fail("the waiting timer never fired");
    engine.reset();
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

// A host that serialises its operations with a mutex of its own, as a host
// that takes calls from timer threads naturally does, and destroys the
// engine inside one of them while timers are firing and waiting for that
// mutex: no deadlock. Once the embedder's call returns, no host operation
// runs; when a repetition destroyed it, those under way all return.
class SerialHost : public testing::RecordingHost {
 public:
  std::mutex mu;
  std::unique_ptr<Engine> engine;
  std::atomic<int> waiting{0}, inside{0};
  std::atomic<bool> destroyed{false};

  void Echo(std::string_view x) override {
    ++waiting;
    std::lock_guard<std::mutex> lock(mu);
    --waiting;
    ++inside;
    RecordingHost::Echo(x);
    if (x == "quit") {
      // Destroy while at least one repetition waits for the mutex.
      eventually([&] { return waiting.load() > 0; }, 5s);
      engine.reset();
      destroyed = true;
    }
    --inside;
  }
};

TEST(Timers, DestroyedUnderTheHostsOwnMutex) {
  const struct {
    const char* what;
    bool byRepetition;
  } cases[] = {{"from the embedder's call", false}, {"from a repetition", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int threads = processThreads();
    SerialHost host;
    host.engine = Engine::New(host);
    host.engine->Load(
        "alias ticks { var %i 0 | while (%i < 50) { inc %i | timer 0 1 echo tick } }\n"
        "alias quit { echo quit }\nalias later { timer 1 1 echo quit }");
    host.engine->RunAlias("ticks", {}, "", "");
    if (c.byRepetition) host.engine->RunAlias("later", {}, "", "");
    ASSERT_TRUE(eventually([&] { return host.count() >= 50; }));
    std::atomic<bool> returned{false};
    std::thread caller;
    if (!c.byRepetition) {
      caller = std::thread([&] {
        host.engine->RunAlias("quit", {}, "", "");
        // The call waited for every repetition: none runs in the host now.
        EXPECT_EQ(host.inside.load(), 0);
        returned = true;
      });
    }
    const bool done =
        eventually([&] { return host.destroyed && (c.byRepetition || returned); }, 30s);
    if (!done) {
      ADD_FAILURE() << "deadlock";
      if (caller.joinable()) caller.detach();
      return;  // the stuck threads keep the host: leave it to the process
    }
    if (caller.joinable()) caller.join();
    // Once the timer threads have ended, the host may go: it takes its
    // mutex once more to know that the last of its operations is done.
    EXPECT_TRUE(eventually([&] { return processThreads() == threads; }));
    std::lock_guard<std::mutex> lock(host.mu);
    EXPECT_EQ(host.inside.load(), 0);
    EXPECT_EQ(host.waiting.load(), 0);
  }
}

// A due repetition starts promptly while others are blocked in the host:
// eight that each wait for all eight to be inside the host get in, and a
// ninth that does not block runs meanwhile.
TEST(Timers, DueRepetitionsStartWhileOthersBlockInTheHost) {
  struct GateHost : testing::RecordingHost {
    std::mutex mu;
    std::condition_variable cv;
    int in = 0;
    bool open = false;
    void Echo(std::string_view x) override {
      RecordingHost::Echo(x);
      if (x != "wait") return;
      std::unique_lock<std::mutex> lock(mu);
      ++in;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return open; });
    }
    int inside() {
      std::lock_guard<std::mutex> lock(mu);
      return in;
    }
    void release() {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
      cv.notify_all();
    }
  } host;
  auto engine = Engine::New(host);
  engine->Load(
      "alias t { var %i 0 | while (%i < 8) { inc %i | timer 1 1 echo wait }\n"
      " timer 1 1 echo quick }");
  engine->RunAlias("t", {}, "", "");
  const bool quick = eventually([&] {
    const Calls calls = host.calls();
    return std::count(calls.begin(), calls.end(), "echo quick") == 1;
  });
  EXPECT_TRUE(quick);
  EXPECT_TRUE(eventually([&] { return host.inside() == 8; }));
  host.release();
}

// A timer storm that keeps re-arming itself holds at most a quarter of the
// bound: timers of another part of the script are still set, and fire.
TEST(Timers, AStormLeavesRoomForTheRestOfTheScript) {
  ManualFixture f(
      "alias storm { var %i 0 | while (%i < 10000) { inc %i | timer 0 1 %cmd } }\n"
      "alias probe { timer 1 1 %probecmd }");
  f.engine->SetLimits({.maxTimerBytes = std::size_t{1} << 20});
  // Each repetition sets the same timer again. (The commands come from
  // variables so that the timer line's expansion leaves their names alone.)
  f.engine->SetGlobal("cmd", "timer 0 1 %cmd");
  f.engine->SetGlobal("probecmd", "inc %probe");
  f.engine->RunAlias("storm", {}, "", "");
  auto probes = [&] { return f.engine->Globals()["probe"]; };
  f.engine->RunAlias("probe", {}, "", "");
  f.advance(1s);
  EXPECT_EQ(probes(), "1");
  // Once the storm has fired and re-armed, still.
  f.engine->RunAlias("probe", {}, "", "");
  f.advance(1s);
  EXPECT_EQ(probes(), "2");
}

// A timer's command is expanded again when it fires: text that the timer
// line put into it is read as script then. This is the language's rule; the
// header warns of it.
TEST(Timers, TheCommandIsExpandedAgainWhenItFires) {
  ClockedEngine e;
  e.load("on *:TEXT:!remind *:#:{ timer 1 60 msg $chan $2- }");
  ASSERT_TRUE(e.eng->vars().setGlobal("secret", "hunter2"));
  e.onText("mallory", "#c", "!remind %secret and $upper(x)");
  e.runUntil(60);
  EXPECT_EQ(e.host.calls(), (Calls{"privmsg #c|hunter2 and X"}));
}

}  // namespace
}  // namespace ircscript

namespace ircscript {
namespace {

// PendingTimers counts a timer until its last repetition has run, the
// repetition running now included, so that a host can wait for a script's
// timers to end.
TEST(Timers, PendingTimersCountsUntilTheLastRepetition) {
  ManualFixture f("alias t { timer 2 1 echo tick }");
  std::vector<std::size_t> seenWhileRunning;
  std::mutex mu;
  f.host.after = [&](const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    seenWhileRunning.push_back(f.engine->PendingTimers());
  };
  EXPECT_EQ(f.engine->PendingTimers(), 0u);
  f.run("t");
  EXPECT_EQ(f.engine->PendingTimers(), 1u);
  f.advance(2s);
  ASSERT_EQ(f.engine->PendingTimers(), 0u);
  EXPECT_EQ(f.host.calls(), (testing::Calls{"echo tick", "echo tick"}));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seenWhileRunning, (std::vector<std::size_t>{1, 1}));
}

// ---- the manual clock, through the public API -------------------------------

// A host that records each call with the clock's time: "@2 echo tick".
struct TimedHost : testing::RecordingHost {
  std::shared_ptr<ManualClock> clock = ManualClock::New();
  std::mutex mu;
  std::vector<std::string> timed;
  TimedHost() {
    after = [this](const std::string& call) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock->Elapsed()).count();
      std::string at = "@" + std::to_string(ms / 1000);
      if (ms % 1000 != 0) at += "." + std::to_string(ms % 1000);
      std::lock_guard<std::mutex> lock(mu);
      timed.push_back(at + " " + call);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(timed, {});
  }
};

// Advance runs every repetition due within the time it moves over, at its
// instant, and returns once they have run: chains of timers too, and the
// timers of several engines on one clock.
TEST(Timers, ManualClockRunsWhatIsDueAtItsInstant) {
  TimedHost host;
  auto engine = Engine::New(host, {.timerClock = host.clock});
  testing::RecordingHost other;
  auto second = Engine::New(other, {.timerClock = host.clock});
  engine->Load(
      "alias t { timer 3 2 echo tick | timer 1 3 timer 1 2 echo chained }\n"
      "alias now { timer 1 1 echo one }");
  second->Load("alias t { timer 2 5 echo other }");
  ASSERT_EQ(engine->Run("t"), Outcome::kCompleted);
  ASSERT_EQ(second->Run("t"), Outcome::kCompleted);
  host.clock->Advance(5s);
  EXPECT_EQ(host.take(),
            (std::vector<std::string>{"@2 echo tick", "@4 echo tick", "@5 echo chained"}));
  EXPECT_EQ(other.calls(), (Calls{"echo other"}));
  EXPECT_EQ(host.clock->Elapsed(), 5s);
  host.clock->Advance(1500ms);
  EXPECT_EQ(host.take(), (std::vector<std::string>{"@6 echo tick"}));
  EXPECT_EQ(engine->PendingTimers(), 0u);
  EXPECT_EQ(second->PendingTimers(), 1u);
  // Nothing moves the clock but Advance; zero moves nothing.
  ASSERT_EQ(engine->Run("now"), Outcome::kCompleted);
  host.clock->Advance(0s);
  host.clock->Advance(-5s);
  EXPECT_EQ(host.clock->Elapsed(), 6500ms);
  EXPECT_TRUE(host.take().empty());
  host.clock->Advance(1s);
  EXPECT_EQ(host.take(), (std::vector<std::string>{"@7.500 echo one"}));
  EXPECT_EQ(second->PendingTimers(), 1u);
  host.clock->Advance(3s);
  EXPECT_EQ(second->PendingTimers(), 0u);
  EXPECT_EQ(other.calls(), (Calls{"echo other", "echo other"}));
}

// ---- named timers ------------------------------------------------------------

// Each case runs its steps on an engine whose timers keep a manual clock:
// "+N" moves the clock N seconds, any other step runs as a command line
// (of the alias `do`, with the parameters "p1 p2"). It compares every call
// with its time.
TEST(Timers, NamedTimers) {
  const struct {
    const char* what;
    std::vector<std::string> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"set", {"timerquiz 2 3 echo q $1", "+10"}, {"@3 echo q p1", "@6 echo q p1"}},
      {"stopped between repetitions",
       {"timerquiz 3 3 echo q", "+4", "timerquiz off", "+10"},
       {"@3 echo q"}},
      {"stopped before its first", {"timerquiz 1 echo q", "timerquiz off", "+5"}, {}},
      {"replaced: the old one runs no more, the new one counts from now",
       {"timerquiz 3 5 echo old", "+2", "timerquiz 1 4 echo new", "+20"},
       {"@6 echo new"}},
      {"names ignore case",
       {"timerQuiz 2 echo a", "echo [ $+ $timer(QUIZ) $+ ]", "TIMERQUIZ Off", "+5"},
       {"@0 echo [1]"}},
      {"$timer: the repetitions left, empty when none",
       {"echo [ $+ $timer(quiz) $+ ]", "timerquiz 3 2 echo q", "echo [ $+ $timer(quiz) $+ ]", "+2",
        "echo [ $+ $timer(quiz) $+ ]", "+4", "echo [ $+ $timer(quiz) $+ ] [ $+ $timer $+ ]"},
       {"@0 echo []", "@0 echo [3]", "@2 echo q", "@2 echo [2]", "@4 echo q", "@6 echo q",
        "@6 echo [] []"}},
      {"inside its repetition, that one counts",
       {"set %c echo $ $+ timer(quiz)", "timerquiz 2 1 %c", "+3"},
       {"@1 echo 2", "@2 echo 1"}},
      {"listed by name",
       {"timerzz 1 9 msg #go x", "timerab 3 2 echo  a   b", "timer 5 echo unnamed", "timers", "+2",
        "timers", "+10"},
       {"@0 echo ab 3 2 echo a b", "@0 echo zz 1 9 msg #go x", "@2 echo a b",
        "@2 echo ab 2 2 echo a b", "@2 echo zz 1 9 msg #go x", "@4 echo a b", "@5 echo unnamed",
        "@6 echo a b", "@9 privmsg #go|x"}},
      {"stopped by its own repetition", {"timerquiz 5 1 timerquiz off", "+10", "timers"}, {}},
      {"a line that sets nothing replaces nothing",
       {"timerquiz 2 echo q", "timerquiz 0 echo x", "timerquiz", "timerquiz abc 1 x", "+3"},
       {"@2 echo q"}},
      {"off for no timer, and other names",
       {"timerx off", "timerquiz 1 echo q", "+1"},
       {"@1 echo q"}},
      {"unnamed timers as ever: timer1 is one, timer2 a raw line",
       {"timer1 1 echo a", "timer2 1 echo b", "timers", "+1"},
       {"@0 raw TIMER2 1 echo b", "@1 echo a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TimedHost host;
    auto engine = Engine::New(host, {.timerClock = host.clock});
    std::string script;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      if (c.steps[i][0] != '+')
        script += "alias s" + std::to_string(i) + " { " + c.steps[i] + " }\n";
    engine->Load(script);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      if (c.steps[i][0] == '+') {
        host.clock->Advance(std::chrono::seconds(std::stoi(c.steps[i].substr(1))));
      } else {
        ASSERT_NE(engine->Run("s" + std::to_string(i), std::vector<std::string_view>{"p1", "p2"}),
                  Outcome::kNoSuchAlias);
      }
    }
    EXPECT_EQ(host.take(), c.want);
    EXPECT_EQ(engine->PendingTimers(), 0u);
  }
}

// Stopping or replacing a named timer while a repetition of it runs on a
// timer thread (here blocked in the host): that repetition runs to its end,
// the name is free at once, and no next repetition starts.
TEST(Timers, NamedTimerStoppedWhileItRuns) {
  const struct {
    const char* what;
    const char* stop;  // the alias the embedder's thread runs meanwhile
    std::vector<std::string> want;
  } cases[] = {
      {"stopped", "stop", {"@1 echo wait"}},
      {"replaced", "replace", {"@1 echo wait", "@3 echo new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct GateHost : TimedHost {
      std::mutex gm;
      std::condition_variable cv;
      bool in = false, open = false;
      void Echo(std::string_view x) override {
        TimedHost::Echo(x);
        if (x != "wait") return;
        std::unique_lock<std::mutex> lock(gm);
        in = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
      }
    } host;
    auto engine = Engine::New(host, {.timerClock = host.clock});
    engine->Load(
        "alias t { timerquiz 5 1 echo wait }\nalias stop { timerquiz off }\n"
        "alias replace { timerquiz 1 2 echo new }\nalias left { echo [ $+ $timer(quiz) $+ ] }");
    ASSERT_EQ(engine->Run("t"), Outcome::kCompleted);
    std::thread clockThread([&] { host.clock->Advance(1s); });
    {
      std::unique_lock<std::mutex> lock(host.gm);
      host.cv.wait(lock, [&] { return host.in; });
    }
    ASSERT_EQ(engine->Run(c.stop), Outcome::kCompleted);
    host.take();  // the echo of the repetition, recorded before it blocked
    ASSERT_EQ(engine->Run("left"), Outcome::kCompleted);
    EXPECT_EQ(host.take(),
              (std::vector<std::string>{std::string("@1 echo [") +
                                        (std::string(c.stop) == "stop" ? "" : "1") + "]"}));
    {
      std::lock_guard<std::mutex> lock(host.gm);
      host.open = true;
      host.cv.notify_all();
    }
    clockThread.join();
    host.clock->Advance(10s);
    std::vector<std::string> want(c.want.begin() + 1, c.want.end());
    EXPECT_EQ(host.take(), want);
    EXPECT_EQ(engine->PendingTimers(), 0u);
  }
}

// A host operation of its own repetition stops it, from the engine's
// entry point: the repetition ends, no next one starts.
TEST(Timers, NamedTimerStoppedByTheHostInItsRepetition) {
  TimedHost host;
  auto engine = Engine::New(host, {.timerClock = host.clock});
  host.after = [&, record = host.after](const std::string& call) {
    record(call);
    if (call == "echo tick") {
      EXPECT_EQ(engine->Run("stop"), Outcome::kCompleted);
    }
  };
  engine->Load("alias t { timerQuiz 3 1 echo tick }\nalias stop { timerquiz off }");
  ASSERT_EQ(engine->Run("t"), Outcome::kCompleted);
  host.clock->Advance(5s);
  EXPECT_EQ(host.take(), (std::vector<std::string>{"@1 echo tick"}));
  EXPECT_EQ(engine->PendingTimers(), 0u);
}

// What a named timer line sets (the scheduler's record), and what the
// timers are charged: a named timer its name besides, given back at once
// when it is stopped or replaced; past the bound, a line sets nothing and
// replaces nothing.
TEST(Timers, WhatANamedLineSets) {
  const struct {
    const char* line;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::string>> want;
  } cases[] = {
      {"timerquiz 3 2 echo hi", {{3, 2, "echo hi", "quiz"}}},
      {"timerQuiz 2 echo hi", {{1, 2, "echo hi", "quiz"}}},
      {"/timer_a1 0 1 echo x", {{100, 1, "echo x", "_a1"}}},
      {"timerquiz 3 x echo", {{1, 3, "x echo", "quiz"}}},
      {"timerquiz %t echo %x", {{3, 5, "echo 5", "quiz"}}},
      {"timerquiz", {}},
      {"timerquiz 5", {}},
      {"timerquiz 0 echo x", {}},
      {"timerquiz abc 2 echo", {}},
      {"timerquiz off", {}},
      {"timer2 1 echo x", {}},
      {"timer-x 1 echo x", {}},
      {"timers 1 echo x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EvalEnv env;
    env.setGlobal("x", "5");
    env.setGlobal("t", "3 5");
    env.run(c.line);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::string>> got;
    for (const auto& t : env.eng->timers().pending())
      got.emplace_back(t.remaining, t.interval, t.command, t.name);
    EXPECT_EQ(got, c.want);
    env.eng->timers().dropPending();
  }

  EvalEnv env;
  auto& timers = env.eng->timers();
  env.run("timer 1 60 echo x");
  env.run("timer 1 60 echo x");
  const std::size_t unnamed = timers.bytes();
  timers.dropPending();
  env.run("timera 1 60 echo x");
  const std::size_t one = timers.bytes();
  env.run("timerb 1 60 echo x");
  const std::size_t two = timers.bytes();
  EXPECT_GT(two, unnamed);        // the names are charged
  env.run("timerb 1 60 echo x");  // replaced: charged once
  EXPECT_EQ(timers.bytes(), two);
  env.run("timerb off");
  EXPECT_EQ(timers.bytes(), one);
  timers.dropPending();
  // Room for exactly two: a third sets nothing; one replaced by one of its
  // size fits, one that would need more changes nothing.
  env.eng->setLimits({.maxTimerBytes = internal::kTimerShareDivisor * two});
  for (const char* line : {"timera 1 60 echo x", "timerb 1 60 echo x", "timerc 1 60 echo x",
                           "timera 2 60 echo y", "timerb 1 60 echo a longer command, too long"})
    env.run(line);
  std::vector<std::string> left;
  for (const auto& t : timers.named())
    left.push_back(t.name + " " + std::to_string(t.remaining) + " " + t.command);
  EXPECT_EQ(left, (std::vector<std::string>{"a 2 echo y", "b 1 echo x"}));
  EXPECT_EQ(timers.bytes(), two);
  timers.dropPending();
  EXPECT_TRUE(timers.named().empty());
}

}  // namespace
}  // namespace ircscript
