// SPDX-License-Identifier: MIT
// The timer scheduler: the only part of the engine that starts threads.
// One timing thread keeps the pending repetitions ordered by due time and
// hands due ones to workers, which run each through a callback the engine
// supplies; the scheduler knows neither commands nor the engine. Thousands
// of pending timers cost one thread; workers are added while every one is
// busy (blocked in the host, say), up to a bound, and end when idle.
#ifndef IRCSCRIPT_SRC_TIMERS_HPP_
#define IRCSCRIPT_SRC_TIMERS_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mutex.hpp"

namespace ircscript::internal {

// What a timer keeps of the run that set it (the engine's own record);
// shared by all the timers of that run and of their repetitions.
struct RunOrigin;

using SteadyClock = std::chrono::steady_clock;

// The default bound on what the pending timers of one engine hold
// (Limits::maxTimerBytes), and the default bound on the threads that run
// repetitions at once (Limits::maxTimerThreads).
inline constexpr std::size_t kMaxTimerBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxTimerThreads = 64;
// The timers of one part of the script (the alias or handler whose run set
// them, through any chain of repetitions) hold at most this fraction of the
// bound, so that one part that keeps setting timers leaves room for the rest.
inline constexpr std::size_t kTimerShareDivisor = 4;
// A due repetition that has waited this long for a worker, every worker
// being busy, gets a new one (up to the bound). Bursts of quick repetitions
// are served by the workers there are; a blocked worker is replaced.
inline constexpr std::chrono::milliseconds kTimerGrowAfter{20};
// A thread idle this long ends.
inline constexpr std::chrono::seconds kTimerIdleThread{10};

// Heap bytes that one allocation of `n` bytes takes: the request, the
// allocator's header, rounded up to 16, 32 at least. The model by which
// the timers are charged.
constexpr std::size_t allocCost(std::size_t n) {
  if (n == 0) return 0;
  const std::size_t chunk = (n + 8 + 15) / 16 * 16;
  return chunk < 32 ? 32 : chunk;
}
// Heap bytes that a string holds beyond its own object.
inline std::size_t heapOf(const std::string& s) {
  return s.capacity() > std::string().capacity() ? allocCost(s.capacity() + 1) : 0;
}

// The scheduler's time. Tests give a clock of their own, which moves only
// when they say, so that they wait for no real second.
class TimerClock {
 public:
  virtual ~TimerClock() = default;
  virtual SteadyClock::time_point now() const = 0;
  // Waits on `cv`, whose mutex the caller holds, until `until` (on this
  // clock), a notification or a spurious wake.
  virtual void waitUntil(std::condition_variable_any& cv, Mutex& m,
                         SteadyClock::time_point until) = 0;
  // Called by each scheduler that uses the clock, when it starts and when it
  // ends: a clock of a test wakes its schedulers when it moves.
  virtual void attach(class Scheduler*) {}
  virtual void detach(Scheduler*) {}
};

// A clock that moves only when advance() says: the one behind the public
// ManualClock. advance() stops at every instant at which a thread of a
// scheduler on the clock wakes, and lets the schedulers settle there.
class ManualTimerClock final : public TimerClock {
 public:
  SteadyClock::time_point now() const override;
  // Waits for a notification: the clock's moves wake the schedulers.
  void waitUntil(std::condition_variable_any& cv, Mutex& m, SteadyClock::time_point until) override;
  void attach(Scheduler* s) override EXCLUDES(mu_);
  void detach(Scheduler* s) override EXCLUDES(mu_);
  // ManualClock::Advance. `by` of zero or less moves nothing.
  void advance(SteadyClock::duration by) EXCLUDES(mu_);
  SteadyClock::duration elapsed() const;

 private:
  // Waits until every scheduler on the clock has settled with no
  // repetition running (but one of the calling thread's own).
  void settleLocked() REQUIRES(mu_);
  void moveLocked(std::int64_t ns) REQUIRES(mu_);

  // The clock starts well after the steady clock's epoch, so that times
  // taken back from it stay after it.
  static constexpr std::int64_t kStart = 1'000'000'000'000;
  std::atomic<std::int64_t> ns_{kStart};
  // Held by advance() throughout, and by attach and detach: a scheduler
  // lives as long as it is in users_. Taken before a scheduler's lock
  // (advance asks each scheduler under it), never after one: a scheduler
  // calls the clock's now() and waitUntil() only, which take no lock.
  Mutex mu_;
  std::vector<Scheduler*> users_ GUARDED_BY(mu_);
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // Runs one repetition: the command as the timer line left it, with what
  // the timer keeps of the run that set it. Called on a scheduler thread,
  // with no lock held; it must not throw.
  using Run = std::function<void(const std::string& command,
                                 const std::shared_ptr<const RunOrigin>& origin)>;

  struct Options {
    std::shared_ptr<TimerClock> clock;  // the steady clock when empty
    // Called before each thread start, for tests: when it throws, the start
    // fails as if the system had refused the thread.
    std::function<void()> beforeThreadStart;
  };

  explicit Scheduler(Run run, Options options = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The bounds of Limits; 0 lifts one. They apply to timers set from now
  // on and to the workers started from now on.
  void setBounds(std::size_t maxBytes, std::size_t maxThreads) EXCLUDES(m_);

  // Schedules a timer whose first repetition is one interval from now.
  // `originBytes` is what `origin` holds, charged once however many timers
  // share it; `part` tells the parts of the script apart. A timer with a
  // `name` (lower-cased by the caller) replaces the timer of that name, as
  // stopNamed does; its name is charged with it. Sets nothing (and
  // replaces nothing) and returns false once the scheduler has stopped, or
  // when the timer would take the bytes of all timers or of its part past
  // their bounds.
  bool add(std::int64_t count, std::int64_t interval, std::string command,
           std::shared_ptr<const RunOrigin> origin, std::size_t originBytes, const void* part,
           std::string name = {}) EXCLUDES(m_);

  // Stops the timer named `name`: it loses its name at once, and no
  // further repetition of it starts, even when one is running now on
  // another thread (or on this one: the stop may come from its own
  // repetition); that one runs to its end. False when no timer has the name.
  bool stopNamed(std::string_view name) EXCLUDES(m_);
  // The repetitions left of the timer named `name`, a running one
  // included; 0 when no timer has the name.
  std::int64_t namedRemaining(std::string_view name) EXCLUDES(m_);

  // Stops the scheduler: drops every pending repetition and starts no
  // more, without waiting for the running ones. When to wait for them is
  // the owner's to decide (the engine's destruction, engine.cpp).
  void halt() EXCLUDES(m_);
  // Waits until no repetition runs on another thread and ends the threads
  // (a repetition of the calling thread goes on). Call after halt().
  void join() EXCLUDES(m_);
  // halt(), then join().
  void stop() EXCLUDES(m_) {
    halt();
    join();
  }
  // Tries again to start a thread whose start failed while a timer waits
  // for one; the engine calls it at each call into it. Cheap when no start
  // failed.
  void retryStart() noexcept EXCLUDES(m_);

  // For tests and tools.
  std::size_t pendingCount() EXCLUDES(m_);  // timers waiting for a repetition
  // Timers with repetitions left, the ones running now included
  // (Engine::PendingTimers).
  std::size_t unfinishedCount() EXCLUDES(m_);
  std::size_t threadCount() EXCLUDES(m_);  // threads alive
  std::size_t running() EXCLUDES(m_);      // repetitions running
  std::size_t bytes() EXCLUDES(m_);        // what the timers are charged
  struct Info {
    std::int64_t remaining, interval;
    std::string command;
    std::string name;  // empty for an unnamed timer
  };
  std::vector<Info> pending() EXCLUDES(m_);  // soonest first
  std::vector<Info> named() EXCLUDES(m_);    // the named timers, by name
  void dropPending() EXCLUDES(m_);           // without stopping
  // True when nothing can happen before the clock moves or a running
  // repetition ends: every thread waits or runs a repetition, and no
  // thread has anything to do before its wake time. For tests on a clock
  // of their own.
  bool settled() EXCLUDES(m_);
  // Wakes the threads to look at the clock again (a test's clock moved).
  void wake() EXCLUDES(m_);
  // settled(), with no repetition running but the calling thread's own.
  bool quiet() EXCLUDES(m_);
  // The soonest time at which a waiting thread wakes; time_point::max()
  // when none waits for a time.
  SteadyClock::time_point nextWake() EXCLUDES(m_);

  // Due time `seconds` after `from`, saturating where the sum does not fit.
  static SteadyClock::time_point dueAfter(SteadyClock::time_point from, std::int64_t seconds);

 private:
  struct Timer {
    std::int64_t remaining;  // 1 to 100
    std::int64_t interval;   // seconds, >= 1
    std::string command;     // as the timer line left it; expanded again when it runs
    std::shared_ptr<const RunOrigin> origin;
    const void* part;
    std::string name;        // lower case; empty for an unnamed timer
    bool cancelled = false;  // stopped or replaced: it runs no further repetition
    bool running = false;    // a repetition of it runs now
    // When the next repetition is due; once it is due, when it became so.
    SteadyClock::time_point due;
    std::uint64_t seq;  // keeps timers due at the same instant in the order they were set
  };
  struct Later {
    bool operator()(const std::unique_ptr<Timer>& a, const std::unique_ptr<Timer>& b) const {
      return a->due != b->due ? a->due > b->due : a->seq > b->seq;
    }
  };
  struct Thread {
    std::thread thread;
    bool waiting = false;  // inside a wait, until `wake` unless notified
    SteadyClock::time_point wake;
  };
  using ThreadList = std::list<Thread>;
  struct OriginUse {
    std::size_t timers, bytes;
    const void* part;
  };

  void timingMain(ThreadList::iterator self) EXCLUDES(m_);
  void workerMain(ThreadList::iterator self) EXCLUDES(m_);
  // Runs the timer on this thread and re-arms or releases it.
  void runLocked(std::unique_ptr<Timer> t) REQUIRES(m_);
  bool startLocked(bool timing) REQUIRES(m_);
  void waitLocked(std::condition_variable_any& cv, Thread& self, SteadyClock::time_point until)
      REQUIRES(m_);
  // What the timer holds besides its origin.
  static std::size_t costOf(const Timer& t);
  // Gives back what the timer was charged (and its origin, with its last timer).
  void releaseLocked(const Timer& t) REQUIRES(m_);
  void unchargeLocked(const void* part, std::size_t n) REQUIRES(m_);
  void dropLocked() REQUIRES(m_);
  // Queues the timer for its next repetition; false (the timer released)
  // when there is no memory for it.
  bool pushLocked(std::unique_ptr<Timer>& t) REQUIRES(m_);
  // Takes the soonest pending timer out of the queue.
  std::unique_ptr<Timer> popLocked() REQUIRES(m_);
  // Takes a named timer's name away and keeps it from running again:
  // released at once when it waits, at the end of its repetition when it runs.
  void cancelLocked(Timer* t) REQUIRES(m_);
  // Ends the calling thread's own entry: it goes to exited_ to be joined.
  void leaveLocked(ThreadList::iterator self, bool timing) REQUIRES(m_);
  // Joins the threads that ended on their own (the lock is let go meanwhile).
  void reapLocked() REQUIRES(m_);
  void retryStartLocked() EXCLUDES(m_);
  bool settledLocked() REQUIRES(m_);

  const Run run_;
  const std::shared_ptr<TimerClock> clock_;
  const std::function<void()> beforeThreadStart_;

  Mutex m_;
  std::condition_variable_any timingCv_;  // the timing thread waits for a due time or a change
  std::condition_variable_any workCv_;    // workers wait for due repetitions
  std::condition_variable_any idleCv_;    // join waits for running repetitions
  // A heap by Later: the soonest timer first. A vector rather than a
  // priority_queue, so that a stopped timer can be taken out.
  std::vector<std::unique_ptr<Timer>> pending_ GUARDED_BY(m_);
  // The named timers, wherever each is: waiting, due or running.
  std::unordered_map<std::string, Timer*> named_ GUARDED_BY(m_);
  std::deque<std::unique_ptr<Timer>> ready_ GUARDED_BY(m_);  // due, waiting for a worker
  std::unordered_map<const RunOrigin*, OriginUse> origins_ GUARDED_BY(m_);
  std::unordered_map<const void*, std::size_t> parts_ GUARDED_BY(m_);
  std::size_t maxBytes_ GUARDED_BY(m_) = kMaxTimerBytes;
  std::size_t maxThreads_ GUARDED_BY(m_) = kMaxTimerThreads;
  std::uint64_t nextSeq_ GUARDED_BY(m_) = 0;
  std::size_t bytes_ GUARDED_BY(m_) = 0;  // every timer not yet done, running ones included
  std::size_t running_ GUARDED_BY(m_) = 0;
  std::size_t joining_ GUARDED_BY(m_) = 0;  // running repetitions whose thread waits in join()
  std::size_t workers_ GUARDED_BY(m_) = 0;  // workers alive
  std::size_t idle_ GUARDED_BY(m_) = 0;     // workers waiting for work
  // Workers started that have not yet looked for work.
  std::size_t starting_ GUARDED_BY(m_) = 0;
  bool timing_ GUARDED_BY(m_) = false;                 // a timing thread is alive
  bool timingKicked_ GUARDED_BY(m_) = false;           // notified, not yet awake
  SteadyClock::time_point lastGrow_ GUARDED_BY(m_){};  // when a worker was last added
  bool stop_ GUARDED_BY(m_) = false;
  ThreadList threads_ GUARDED_BY(m_);
  ThreadList exited_ GUARDED_BY(m_);  // ended on their own, to be joined
  // A thread start failed while a timer waits for one: the next call into
  // the engine (or the next timer) tries again.
  std::atomic<bool> needThread_{false};
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_TIMERS_HPP_
