// SPDX-License-Identifier: MIT
// The timer scheduler: the only part of the engine that starts threads.
// One timing thread keeps the pending repetitions ordered by due time and
// hands due ones to a small bounded pool of workers, so that thousands of
// timers cost a few threads, and a slow command holds up neither the caller
// nor, while a worker is free, the other timers.
#ifndef IRCSCRIPT_SRC_TIMERS_HPP_
#define IRCSCRIPT_SRC_TIMERS_HPP_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace ircscript::internal {

class EngineImpl;
struct RunOrigin;
struct CmdPlan;

// Pending repetitions wait on the timing thread; workers run due ones.
inline constexpr int kTimerWorkers = 4;

// What the timers of one engine may hold at once: each costs its command's
// text twice (as written and compiled) and kTimerCost bytes besides. A timer line that would pass
// the bound sets no timer, so that a loop that sets timers cannot take the host's memory; a timer's
// bytes are released when its last repetition has run or it is dropped.
inline constexpr std::size_t kMaxTimerBytes = std::size_t{64} << 20;
inline constexpr std::size_t kTimerCost = 512;

using SteadyClock = std::chrono::steady_clock;

// One timer: the command, the fields of the run that set it, and how many
// repetitions are left.
struct Timer {
  std::int64_t remaining;                  // 1 to 100
  std::int64_t interval;                   // seconds, >= 1
  std::string text;                        // the command line, as expanded when the timer was set
  std::unique_ptr<const CmdPlan> command;  // compiled at the first repetition
  std::shared_ptr<const RunOrigin> origin;
  SteadyClock::time_point due;
  std::uint64_t seq;  // keeps timers due at the same instant in the order they were set

  ~Timer();  // where CmdPlan is complete
};

class Scheduler {
 public:
  explicit Scheduler(EngineImpl& engine) : engine_(engine) {}
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Schedules the first repetition one interval from now. Does nothing once
  // the scheduler has been stopped, or when the timer would take the timers'
  // bytes past kMaxTimerBytes.
  void add(std::int64_t count, std::int64_t interval, std::string text,
           std::shared_ptr<const RunOrigin> origin);

  // Drops every pending repetition, waits for the repetitions running on
  // other threads, and ends the threads. When called from inside a
  // repetition (a host operation that destroys the engine), that worker
  // finishes its repetition on its own and then ends.
  void stop();

  // How many timers wait for a repetition, and how many threads serve them.
  std::size_t pendingCount();
  // How many timers have repetitions left, the ones running now included.
  std::size_t unfinishedCount();
  std::size_t threadCount();
  // The timers waiting for a repetition, soonest first.
  struct Info {
    std::int64_t remaining, interval;
    std::string text;
  };
  std::vector<Info> pending();
  // Drops every pending repetition without stopping the scheduler.
  void dropPending();

  // Due time `seconds` after `from`, saturating where the sum does not fit.
  static SteadyClock::time_point dueAfter(SteadyClock::time_point from, std::int64_t seconds);

 private:
  struct Later {
    bool operator()(const std::unique_ptr<Timer>& a, const std::unique_ptr<Timer>& b) const {
      return a->due != b->due ? a->due > b->due : a->seq > b->seq;
    }
  };

  void timingMain();
  void workerMain();
  void runOne(Timer& t);
  void startThreadsLocked();
  static std::size_t costOf(const Timer& t) { return 2 * t.text.size() + kTimerCost; }
  // Drops every timer waiting in pending_ and ready_, releasing their bytes.
  void dropLocked();

  EngineImpl& engine_;
  std::mutex m_;
  std::condition_variable timingCv_;  // the timing thread waits for the next due time
  std::condition_variable workCv_;    // workers wait for due repetitions
  std::condition_variable idleCv_;    // stop waits for running repetitions
  std::priority_queue<std::unique_ptr<Timer>, std::vector<std::unique_ptr<Timer>>, Later> pending_;
  std::deque<std::unique_ptr<Timer>> ready_;
  std::uint64_t nextSeq_ = 0;
  std::size_t bytes_ = 0;  // costOf every timer not yet done, running ones included
  int running_ = 0;        // repetitions running now
  int idleWorkers_ = 0;
  bool stop_ = false;
  std::thread timing_;
  std::vector<std::thread> workers_;
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_TIMERS_HPP_
