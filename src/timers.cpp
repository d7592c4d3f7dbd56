// SPDX-License-Identifier: MIT
// The timer scheduler (see timers.hpp): the timing thread, the workers,
// what the timers are charged, and stopping. This is the only file that
// starts threads, and no failure to start one leaves it: a due repetition
// then waits for a thread that exists, or runs on the timing thread, and a
// timer that has no thread at all waits for the next call into the engine.
#include "timers.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace ircscript::internal {

namespace {

class SteadyTimerClock final : public TimerClock {
 public:
  SteadyClock::time_point now() const override { return SteadyClock::now(); }
  void waitUntil(std::condition_variable_any& cv, Mutex& m,
                 SteadyClock::time_point until) override {
    // A time of time_point::max() never comes: wait for a change.
    if (until == SteadyClock::time_point::max()) {
      cv.wait(m);
    } else {
      cv.wait_until(m, until);
    }
  }
};

// The scheduler whose repetition runs on this thread, if any, and whether
// that repetition has waited in join().
thread_local const Scheduler* tRunningFor = nullptr;
thread_local bool tJoining = false;

}  // namespace

SteadyClock::time_point Scheduler::dueAfter(SteadyClock::time_point from, std::int64_t seconds) {
  using namespace std::chrono;
  const auto room = duration_cast<std::chrono::seconds>(SteadyClock::time_point::max() - from);
  if (seconds >= room.count()) return SteadyClock::time_point::max();
  return from + duration_cast<SteadyClock::duration>(std::chrono::seconds(seconds));
}

Scheduler::Scheduler(Run run, Options options)
    : run_(std::move(run)),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<SteadyTimerClock>()),
      beforeThreadStart_(std::move(options.beforeThreadStart)) {
  clock_->attach(this);
}

Scheduler::~Scheduler() {
  clock_->detach(this);
  // Every thread holds the scheduler until it ends, so the threads left
  // here have ended or are ending on this very thread.
  for (ThreadList* list : {&threads_, &exited_})
    for (Thread& t : *list) {
      if (!t.thread.joinable()) continue;
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
}

// ---- what a timer is charged -----------------------------------------------

namespace {

// A timer's own record, its slot in the queue (which may have twice the room
// it needs), and its entries in the tables of origins and parts, buckets
// included; the command's text comes on top.
template <class Timer, class OriginEntry, class PartEntry>
constexpr std::size_t timerCost() {
  constexpr std::size_t kSlot = sizeof(void*);
  return allocCost(sizeof(Timer)) + 2 * kSlot + allocCost(kSlot + sizeof(OriginEntry)) + 2 * kSlot +
         allocCost(kSlot + sizeof(PartEntry)) + 2 * kSlot;
}

// A named timer's entry in the table of names (with its cached hash), and
// its bucket; the name's text comes on top, twice (the entry's and the
// timer's copy).
template <class NameEntry>
constexpr std::size_t nameCost() {
  constexpr std::size_t kSlot = sizeof(void*);
  return allocCost(kSlot + sizeof(NameEntry) + sizeof(std::size_t)) + 2 * kSlot;
}

}  // namespace

std::size_t Scheduler::costOf(const Timer& t) {
  std::size_t n = timerCost<Timer, std::pair<const RunOrigin* const, OriginUse>,
                            std::pair<const void* const, std::size_t>>() +
                  heapOf(t.command);
  if (!t.name.empty()) n += nameCost<std::pair<const std::string, Timer*>>() + 2 * heapOf(t.name);
  return n;
}

void Scheduler::setBounds(std::size_t maxBytes, std::size_t maxThreads) {
  MutexLock lock(m_);
  maxBytes_ = maxBytes;
  maxThreads_ = maxThreads;
  // Idle workers beyond a lowered bound end.
  workCv_.notify_all();
}

bool Scheduler::add(std::int64_t count, std::int64_t interval, std::string command,
                    std::shared_ptr<const RunOrigin> origin, std::size_t originBytes,
                    const void* part, std::string name) {
  auto t = std::make_unique<Timer>();
  t->remaining = count;
  t->interval = interval;
  t->command = std::move(command);
  t->origin = std::move(origin);
  t->part = part;
  t->name = std::move(name);
  MutexLock lock(m_);
  if (stop_) return false;
  auto use = origins_.find(t->origin.get());
  std::size_t need = costOf(*t) + (use == origins_.end() ? originBytes : 0);
  auto held = parts_.try_emplace(part, 0).first;
  // A waiting timer that this one replaces gives its own bytes back first.
  std::size_t freed = 0, freedHere = 0;
  if (!t->name.empty()) {
    const auto old = named_.find(t->name);
    if (old != named_.end() && !old->second->running) {
      freed = costOf(*old->second);
      if (old->second->part == part) freedHere = freed;
    }
  }
  if (maxBytes_ != 0) {
    const std::size_t share = maxBytes_ / kTimerShareDivisor;
    const std::size_t all = bytes_ - freed, here = held->second - freedHere;
    if (all > maxBytes_ || need > maxBytes_ - all || here > share || need > share - here) {
      if (held->second == 0) parts_.erase(held);
      return false;
    }
  }
  if (!t->name.empty()) {
    // The timer of the same name goes; this one takes its name before it
    // is queued, so that a failure to queue it gives the name back too.
    const auto old = named_.find(t->name);
    if (old != named_.end()) {
      cancelLocked(old->second);
      // Its release may have given back the origin and the part this one
      // shares: look both up again, and charge the origin if it went.
      use = origins_.find(t->origin.get());
      held = parts_.try_emplace(part, 0).first;
      need = costOf(*t) + (use == origins_.end() ? originBytes : 0);
    }
    named_.emplace(t->name, t.get());
  }
  if (use == origins_.end())
    use = origins_.emplace(t->origin.get(), OriginUse{0, originBytes, part}).first;
  ++use->second.timers;
  held->second += need;
  bytes_ += need;
  t->due = dueAfter(clock_->now(), interval);
  t->seq = nextSeq_++;
  return pushLocked(t);
}

void Scheduler::releaseLocked(const Timer& t) {
  if (!t.name.empty()) {
    const auto named = named_.find(t.name);
    if (named != named_.end() && named->second == &t) named_.erase(named);
  }
  unchargeLocked(t.part, costOf(t));
  auto use = origins_.find(t.origin.get());
  if (use != origins_.end() && --use->second.timers == 0) {
    unchargeLocked(use->second.part, use->second.bytes);
    origins_.erase(use);
  }
}

void Scheduler::unchargeLocked(const void* part, std::size_t n) {
  bytes_ -= n;
  auto held = parts_.find(part);
  if (held != parts_.end() && (held->second -= n) == 0) parts_.erase(held);
}

bool Scheduler::pushLocked(std::unique_ptr<Timer>& t) {
  const bool first = pending_.empty() || Later()(pending_.front(), t);
  try {
    pending_.push_back(std::move(t));
  } catch (...) {
    // No room in the queue: the timer ends here. (push_back moves nothing
    // when it fails.)
    releaseLocked(*t);
    return false;
  }
  std::push_heap(pending_.begin(), pending_.end(), Later());
  if (!timing_) {
    if (!startLocked(true)) needThread_.store(true, std::memory_order_relaxed);
  } else if (first) {
    timingKicked_ = true;
    timingCv_.notify_one();
  }
  return true;
}

std::unique_ptr<Scheduler::Timer> Scheduler::popLocked() {
  std::pop_heap(pending_.begin(), pending_.end(), Later());
  std::unique_ptr<Timer> t = std::move(pending_.back());
  pending_.pop_back();
  return t;
}

void Scheduler::cancelLocked(Timer* t) {
  const auto named = named_.find(t->name);
  if (named != named_.end() && named->second == t) named_.erase(named);
  t->cancelled = true;
  // Waiting for its time, or due and waiting for a thread: it goes now.
  // Otherwise it is running, and goes when its repetition ends.
  const auto waiting = std::find_if(pending_.begin(), pending_.end(),
                                    [t](const std::unique_ptr<Timer>& p) { return p.get() == t; });
  if (waiting != pending_.end()) {
    std::unique_ptr<Timer> gone = std::move(*waiting);
    *waiting = std::move(pending_.back());
    pending_.pop_back();
    std::make_heap(pending_.begin(), pending_.end(), Later());
    releaseLocked(*gone);
    // The timing thread may be waiting for its time: it looks again.
    timingKicked_ = timing_;
    timingCv_.notify_one();
    return;
  }
  const auto due = std::find_if(ready_.begin(), ready_.end(),
                                [t](const std::unique_ptr<Timer>& p) { return p.get() == t; });
  if (due != ready_.end()) {
    std::unique_ptr<Timer> gone = std::move(*due);
    ready_.erase(due);
    releaseLocked(*gone);
  }
}

bool Scheduler::stopNamed(std::string_view name) {
  MutexLock lock(m_);
  const auto named = named_.find(std::string(name));
  if (named == named_.end()) return false;
  cancelLocked(named->second);
  return true;
}

std::int64_t Scheduler::namedRemaining(std::string_view name) {
  MutexLock lock(m_);
  const auto named = named_.find(std::string(name));
  return named == named_.end() ? 0 : named->second->remaining;
}

void Scheduler::dropLocked() {
  if (running_ == 0) {
    // Nothing else holds a charge: let it all go at once.
    pending_.clear();
    ready_.clear();
    origins_.clear();
    parts_.clear();
    named_.clear();
    bytes_ = 0;
    return;
  }
  for (const auto& t : pending_) releaseLocked(*t);
  pending_.clear();
  for (const auto& t : ready_) releaseLocked(*t);
  ready_.clear();
  // A running named timer keeps running to its end, and loses its name.
  for (const auto& [name, t] : named_) t->cancelled = true;
  named_.clear();
}

// ---- threads ---------------------------------------------------------------

bool Scheduler::startLocked(bool timing) {
  try {
    if (beforeThreadStart_) beforeThreadStart_();
    threads_.emplace_back();
    const auto it = std::prev(threads_.end());
    try {
      it->thread = std::thread([self = shared_from_this(), it, timing] {
        if (timing) {
          self->timingMain(it);
        } else {
          self->workerMain(it);
        }
      });
    } catch (...) {
      threads_.erase(it);
      throw;
    }
  } catch (...) {
    // The system refused the thread (or memory ran out): the caller goes on
    // with the threads there are.
    return false;
  }
  if (timing) {
    timing_ = true;
  } else {
    ++workers_;
    ++starting_;
  }
  return true;
}

void Scheduler::retryStart() noexcept {
  if (!needThread_.load(std::memory_order_relaxed)) return;
  try {
    retryStartLocked();
  } catch (...) {
    // The next call tries again.
  }
}

void Scheduler::retryStartLocked() {
  MutexLock lock(m_);
  needThread_.store(false, std::memory_order_relaxed);
  if (stop_ || timing_ || (pending_.empty() && ready_.empty())) return;
  if (!startLocked(true)) needThread_.store(true, std::memory_order_relaxed);
}

void Scheduler::leaveLocked(ThreadList::iterator self, bool timing) {
  // Once stopped, join() owns the entries (and may have freed this one,
  // when it ran on this very thread): the entry is not touched then.
  if (timing) {
    timing_ = false;
  } else {
    --workers_;
    // The timing thread joins what ended.
    timingKicked_ = true;
    timingCv_.notify_one();
  }
  if (!stop_) exited_.splice(exited_.end(), threads_, self);
  idleCv_.notify_all();
}

void Scheduler::reapLocked() {
  if (exited_.empty()) return;
  ThreadList done;
  done.splice(done.end(), exited_);
  m_.unlock();
  for (Thread& t : done)
    if (t.thread.joinable()) t.thread.join();
  m_.lock();
}

void Scheduler::waitLocked(std::condition_variable_any& cv, Thread& self,
                           SteadyClock::time_point until) {
  self.waiting = true;
  self.wake = until;
  clock_->waitUntil(cv, m_, until);
  self.waiting = false;
}

void Scheduler::timingMain(ThreadList::iterator self) {
  MutexLock lock(m_);
  auto idleSince = clock_->now();
  while (!stop_) {
    timingKicked_ = false;
    reapLocked();
    if (stop_) break;
    const auto now = clock_->now();
    while (!pending_.empty() && pending_.front()->due <= now) {
      ready_.push_back(popLocked());
      ready_.back()->due = now;
    }
    auto wake = pending_.empty() ? SteadyClock::time_point::max() : pending_.front()->due;
    if (!ready_.empty()) {
      if (idle_ > 0 || starting_ > 0) {
        // A waiting worker, or one about to look, takes it.
        workCv_.notify_all();
      } else if (workers_ == 0) {
        if (!startLocked(false)) {
          // No worker, and none can be started: the repetition runs here.
          std::unique_ptr<Timer> t = std::move(ready_.front());
          ready_.pop_front();
          runLocked(std::move(t));
          continue;
        }
        lastGrow_ = now;
      } else if ((maxThreads_ == 0 || workers_ < maxThreads_) &&
                 now >= std::max(ready_.front()->due, lastGrow_) + kTimerGrowAfter) {
        // Every worker is busy: one more, if the oldest due repetition has
        // waited kTimerGrowAfter, and at most one per kTimerGrowAfter.
        if (startLocked(false)) lastGrow_ = now;
      }
      // Look again when the next worker would be due.
      if (idle_ == 0 && starting_ == 0 && (maxThreads_ == 0 || workers_ < maxThreads_))
        wake = std::min(wake, std::max(ready_.front()->due, lastGrow_) + kTimerGrowAfter);
    }
    if (pending_.empty() && ready_.empty() && workers_ == 0 && running_ == 0) {
      // Nothing to wait for: the thread ends after a while.
      if (now - idleSince >= kTimerIdleThread) break;
      wake = std::min(wake, idleSince + kTimerIdleThread);
    } else {
      idleSince = now;
    }
    // A notification that came while the lock was let go (to join threads
    // or run a repetition) found nobody waiting: look again first.
    if (timingKicked_) continue;
    waitLocked(timingCv_, *self, wake);
  }
  leaveLocked(self, true);
}

void Scheduler::workerMain(ThreadList::iterator self) {
  MutexLock lock(m_);
  // The timing thread counted on this worker: once it has taken its work
  // (before the lock is let go), the timing thread looks again.
  --starting_;
  timingKicked_ = true;
  timingCv_.notify_one();
  auto idleSince = clock_->now();
  while (!stop_) {
    if (!ready_.empty()) {
      std::unique_ptr<Timer> t = std::move(ready_.front());
      ready_.pop_front();
      runLocked(std::move(t));
      idleSince = clock_->now();
      continue;
    }
    // An idle worker ends after a while, or at once above a lowered bound.
    if ((maxThreads_ != 0 && workers_ > maxThreads_) ||
        clock_->now() - idleSince >= kTimerIdleThread)
      break;
    ++idle_;
    waitLocked(workCv_, *self, idleSince + kTimerIdleThread);
    --idle_;
  }
  leaveLocked(self, false);
}

void Scheduler::runLocked(std::unique_ptr<Timer> t) {
  ++running_;
  t->running = true;
  const Scheduler* outer = tRunningFor;
  const bool outerJoining = tJoining;
  tRunningFor = this;
  tJoining = false;
  m_.unlock();
  retryStart();  // as at every call into the engine
  try {
    run_(t->command, t->origin);
  } catch (...) {
    // The engine's callback ends its run on any exception; nothing more
    // is owed to anyone here.
  }
  m_.lock();
  if (tJoining) --joining_;
  tRunningFor = outer;
  tJoining = outerJoining;
  --running_;
  t->running = false;
  if (--t->remaining > 0 && !stop_ && !t->cancelled) {
    // The next repetition is one interval after the end of this one.
    t->due = dueAfter(clock_->now(), t->interval);
    pushLocked(t);
  } else {
    releaseLocked(*t);
  }
  idleCv_.notify_all();
}

// ---- stopping --------------------------------------------------------------

void Scheduler::halt() {
  MutexLock lock(m_);
  if (!stop_) {
    stop_ = true;
    dropLocked();
  }
  timingCv_.notify_all();
  workCv_.notify_all();
  idleCv_.notify_all();
}

void Scheduler::join() {
  ThreadList mine;
  {
    MutexLock lock(m_);
    // A repetition of this very thread goes on after we return, and so do
    // those of other threads that wait here too (two repetitions may each
    // end an engine's life: the one whose host operation destroyed it and
    // the one that let go of it last): they call the host no more, and each
    // waiting for the other would never end.
    // The repetition counts as one that waits here until it has ended.
    if (tRunningFor == this && !tJoining) {
      tJoining = true;
      ++joining_;
      idleCv_.notify_all();
    }
    while (running_ > joining_) idleCv_.wait(m_);
    mine.splice(mine.end(), threads_);
    mine.splice(mine.end(), exited_);
  }
  for (Thread& t : mine) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

// ---- for tests and tools ---------------------------------------------------

std::size_t Scheduler::pendingCount() {
  MutexLock lock(m_);
  return pending_.size() + ready_.size();
}

std::size_t Scheduler::threadCount() {
  MutexLock lock(m_);
  return (timing_ ? 1 : 0) + workers_;
}

std::size_t Scheduler::running() {
  MutexLock lock(m_);
  return running_;
}

std::size_t Scheduler::bytes() {
  MutexLock lock(m_);
  return bytes_;
}

std::size_t Scheduler::unfinishedCount() {
  MutexLock lock(m_);
  // A running repetition's timer is in neither queue until it has run.
  return pending_.size() + ready_.size() + running_;
}

std::vector<Scheduler::Info> Scheduler::pending() {
  MutexLock lock(m_);
  std::vector<Info> out;
  for (const auto& t : ready_) out.push_back({t->remaining, t->interval, t->command, t->name});
  std::vector<const Timer*> waiting;
  for (const auto& t : pending_) waiting.push_back(t.get());
  std::sort(waiting.begin(), waiting.end(), [](const Timer* a, const Timer* b) {
    return a->due != b->due ? a->due < b->due : a->seq < b->seq;
  });
  for (const Timer* t : waiting) out.push_back({t->remaining, t->interval, t->command, t->name});
  return out;
}

std::vector<Scheduler::Info> Scheduler::named() {
  MutexLock lock(m_);
  std::vector<Info> out;
  out.reserve(named_.size());
  for (const auto& [name, t] : named_) out.push_back({t->remaining, t->interval, t->command, name});
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.name < b.name; });
  return out;
}

void Scheduler::dropPending() {
  MutexLock lock(m_);
  dropLocked();
}

bool Scheduler::settled() {
  MutexLock lock(m_);
  return settledLocked();
}

bool Scheduler::settledLocked() {
  if (stop_) return true;
  if (timingKicked_ || (!ready_.empty() && idle_ > 0)) return false;
  const auto now = clock_->now();
  std::size_t waiting = 0;
  for (const Thread& t : threads_) {
    if (!t.waiting) continue;
    if (t.wake <= now) return false;
    ++waiting;
  }
  return waiting + running_ == threads_.size();
}

bool Scheduler::quiet() {
  const std::size_t own = tRunningFor == this ? 1 : 0;
  MutexLock lock(m_);
  return settledLocked() && (stop_ || running_ == own);
}

SteadyClock::time_point Scheduler::nextWake() {
  MutexLock lock(m_);
  auto next = SteadyClock::time_point::max();
  for (const Thread& t : threads_)
    if (t.waiting) next = std::min(next, t.wake);
  return next;
}

void Scheduler::wake() {
  MutexLock lock(m_);
  timingKicked_ = timing_;
  timingCv_.notify_all();
  workCv_.notify_all();
}

// ---- the manual clock --------------------------------------------------------

SteadyClock::time_point ManualTimerClock::now() const {
  return SteadyClock::time_point(std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)));
}

void ManualTimerClock::waitUntil(std::condition_variable_any& cv, Mutex& m,
                                 SteadyClock::time_point) {
  cv.wait(m);
}

void ManualTimerClock::attach(Scheduler* s) {
  MutexLock lock(mu_);
  users_.push_back(s);
}

void ManualTimerClock::detach(Scheduler* s) {
  MutexLock lock(mu_);
  users_.erase(std::find(users_.begin(), users_.end(), s));
}

SteadyClock::duration ManualTimerClock::elapsed() const {
  return std::chrono::nanoseconds(ns_.load(std::memory_order_acquire) - kStart);
}

void ManualTimerClock::settleLocked() {
  // The threads settle within microseconds of a move; a repetition takes
  // what its host operations take.
  for (;;) {
    bool all = true;
    for (Scheduler* s : users_) {
      if (!s->quiet()) {
        all = false;
        break;
      }
    }
    if (all) return;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void ManualTimerClock::moveLocked(std::int64_t ns) {
  ns_.store(ns, std::memory_order_release);
  for (Scheduler* s : users_) s->wake();
}

void ManualTimerClock::advance(SteadyClock::duration by) {
  MutexLock lock(mu_);
  const std::int64_t from = ns_.load(std::memory_order_acquire);
  const std::int64_t step = std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
  const std::int64_t target = step <= 0 ? from
                                        : (step > std::numeric_limits<std::int64_t>::max() - from
                                               ? std::numeric_limits<std::int64_t>::max()
                                               : from + step);
  // What is due now runs first.
  moveLocked(from);
  for (;;) {
    settleLocked();
    std::int64_t next = target;
    for (Scheduler* s : users_) {
      const auto wake = s->nextWake();
      if (wake != SteadyClock::time_point::max())
        next = std::min<std::int64_t>(
            next,
            std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count());
    }
    // Every thread that waits wakes after now once settled: each step moves on.
    if (next <= ns_.load(std::memory_order_acquire)) return;
    moveLocked(next);
  }
}

}  // namespace ircscript::internal
