// SPDX-License-Identifier: MIT
// The timer scheduler (see timers.hpp) and cmdTimer, the command that sets a
// timer. This is the only file that starts threads.
#include "timers.hpp"

#include <algorithm>
#include <limits>

#include "commands.hpp"
#include "engine.hpp"
#include "limits.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {
// The scheduler whose worker runs on this thread, if any.
thread_local const Scheduler* tCurrentScheduler = nullptr;
}  // namespace

Timer::~Timer() = default;

SteadyClock::time_point Scheduler::dueAfter(SteadyClock::time_point from, std::int64_t seconds) {
  using namespace std::chrono;
  const auto room = duration_cast<std::chrono::seconds>(SteadyClock::time_point::max() - from);
  if (seconds >= room.count()) return SteadyClock::time_point::max();
  return from + duration_cast<SteadyClock::duration>(std::chrono::seconds(seconds));
}

Scheduler::~Scheduler() {
  // stop() has normally joined every thread; a worker that destroyed the
  // engine from inside its own repetition was detached there.
  if (timing_.joinable()) timing_.join();
  for (auto& w : workers_)
    if (w.joinable()) {
      if (w.get_id() == std::this_thread::get_id()) {
        w.detach();
      } else {
        w.join();
      }
    }
}

void Scheduler::add(std::int64_t count, std::int64_t interval, std::string text,
                    std::shared_ptr<const RunOrigin> origin) {
  auto t = std::make_unique<Timer>();
  t->remaining = count;
  t->interval = interval;
  t->text = std::move(text);
  t->origin = std::move(origin);
  t->due = dueAfter(SteadyClock::now(), interval);
  std::lock_guard<std::mutex> lock(m_);
  if (stop_ || costOf(*t) > kMaxTimerBytes - bytes_) return;
  bytes_ += costOf(*t);
  t->seq = nextSeq_++;
  const bool first = pending_.empty() || Later()(pending_.top(), t);
  pending_.push(std::move(t));
  if (!timing_.joinable()) timing_ = std::thread([this] { timingMain(); });
  if (first) timingCv_.notify_one();
}

void Scheduler::startThreadsLocked() {
  // One more worker when every worker is busy, up to the bound.
  if (idleWorkers_ == 0 && static_cast<int>(workers_.size()) < kTimerWorkers)
    workers_.emplace_back([this] { workerMain(); });
  workCv_.notify_one();
}

void Scheduler::timingMain() {
  std::unique_lock<std::mutex> lock(m_);
  while (!stop_) {
    if (pending_.empty()) {
      timingCv_.wait(lock);
      continue;
    }
    const auto due = pending_.top()->due;
    if (SteadyClock::now() < due) {
      // A due time of time_point::max() never comes; wait for a change.
      if (due == SteadyClock::time_point::max()) {
        timingCv_.wait(lock);
      } else {
        timingCv_.wait_until(lock, due);
      }
      continue;
    }
    // priority_queue::top is const; the element is moved out right before pop.
    ready_.push_back(std::move(const_cast<std::unique_ptr<Timer>&>(pending_.top())));
    pending_.pop();
    startThreadsLocked();
  }
}

void Scheduler::workerMain() {
  tCurrentScheduler = this;
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    ++idleWorkers_;
    workCv_.wait(lock, [this] { return stop_ || !ready_.empty(); });
    --idleWorkers_;
    if (stop_) break;
    std::unique_ptr<Timer> t = std::move(ready_.front());
    ready_.pop_front();
    ++running_;
    lock.unlock();
    // The engine stays alive for the whole repetition, even when a host
    // operation in it destroys the public Engine.
    std::shared_ptr<EngineImpl> keep = engine_.shared_from_this();
    runOne(*t);
    lock.lock();
    --running_;
    if (--t->remaining > 0 && !stop_) {
      // The next repetition is one interval after the end of this one.
      t->due = dueAfter(SteadyClock::now(), t->interval);
      const bool first = pending_.empty() || Later()(pending_.top(), t);
      pending_.push(std::move(t));
      if (first) timingCv_.notify_one();
    } else {
      bytes_ -= costOf(*t);
    }
    idleCv_.notify_all();
    if (stop_) {
      // The engine is being destroyed, perhaps from inside this very
      // repetition (then stop() detached this thread and the engine may die
      // with `keep`): nothing after it may touch `this`.
      lock.unlock();
      t.reset();
      keep.reset();
      return;
    }
    lock.unlock();
    t.reset();
    keep.reset();
    lock.lock();
  }
}

void Scheduler::runOne(Timer& t) {
  Context ctx;
  engine_.initContext(ctx);
  const RunOrigin& o = *t.origin;
  ctx.params = Params(o.params.data(), o.params.size());
  ctx.nick = o.nick;
  ctx.channel = o.channel;
  ctx.target = o.target;
  // Timers that the repetition sets keep the same four fields.
  ctx.origin = t.origin;
  try {
    // Compiled here, not when the timer was set, so that a pending timer
    // costs little more than its text.
    if (!t.command) t.command = compileCommand(t.text);
    runCommandPlan(ctx, *t.command);
  } catch (...) {
    // An exception from a host operation ends this repetition only.
  }
}

void Scheduler::stop() {
  std::unique_lock<std::mutex> lock(m_);
  if (stop_) return;  // a second call (the engine's own teardown) finds nothing to do
  stop_ = true;
  dropLocked();
  timingCv_.notify_all();
  workCv_.notify_all();
  const bool self = tCurrentScheduler == this;
  // Wait for the repetitions running on other threads; our own goes on
  // after the host operation that called us returns.
  idleCv_.wait(lock, [&] { return running_ == (self ? 1 : 0); });
  std::thread timing = std::move(timing_);
  std::vector<std::thread> workers = std::move(workers_);
  lock.unlock();
  if (timing.joinable()) timing.join();
  for (auto& w : workers) {
    if (!w.joinable()) continue;
    if (w.get_id() == std::this_thread::get_id()) {
      w.detach();
    } else {
      w.join();
    }
  }
}

std::size_t Scheduler::pendingCount() {
  std::lock_guard<std::mutex> lock(m_);
  return pending_.size() + ready_.size();
}

std::size_t Scheduler::unfinishedCount() {
  std::lock_guard<std::mutex> lock(m_);
  // A running repetition's timer is in neither queue until it has run.
  return pending_.size() + ready_.size() + static_cast<std::size_t>(running_);
}

std::vector<Scheduler::Info> Scheduler::pending() {
  std::lock_guard<std::mutex> lock(m_);
  std::vector<Info> out;
  for (const auto& t : ready_) out.push_back({t->remaining, t->interval, t->text});
  auto copy = std::move(pending_);
  std::vector<std::unique_ptr<Timer>> items;
  while (!copy.empty()) {
    items.push_back(std::move(const_cast<std::unique_ptr<Timer>&>(copy.top())));
    copy.pop();
  }
  for (auto& t : items) {
    out.push_back({t->remaining, t->interval, t->text});
    pending_.push(std::move(t));
  }
  return out;
}

void Scheduler::dropPending() {
  std::lock_guard<std::mutex> lock(m_);
  dropLocked();
}

void Scheduler::dropLocked() {
  while (!pending_.empty()) {
    bytes_ -= costOf(*pending_.top());
    pending_.pop();
  }
  for (const auto& t : ready_) bytes_ -= costOf(*t);
  ready_.clear();
}

std::size_t Scheduler::threadCount() {
  std::lock_guard<std::mutex> lock(m_);
  return (timing_.joinable() ? 1 : 0) + workers_.size();
}

// cmdTimer: timer [count] interval command... Words are counted after the
// line's expansion, so a variable may supply the count and the interval.
void cmdTimer(Context& ctx, std::string_view args) {
  std::string_view words[2];
  std::size_t n = 0;
  std::size_t restAt = args.size();
  // The first two words decide the form; the command is the words after them.
  forEachWord(args, [&](std::string_view w) {
    if (n < 2) words[n] = w;
    if (n == 2 && restAt == args.size()) restAt = static_cast<std::size_t>(w.data() - args.data());
    ++n;
  });
  if (n < 2) return;
  IntText first = readIntText(words[0]);
  if (!first.ok || !first.inRange) return;
  IntText second = readIntText(words[1]);
  std::int64_t count = 1, interval = first.value;
  std::string_view rest;
  if (second.ok && second.inRange) {
    count = first.value;
    interval = second.value;
    rest = args.substr(restAt);
  } else {
    rest = args.substr(static_cast<std::size_t>(words[1].data() - args.data()));
  }
  std::string command;
  forEachWord(rest, [&](std::string_view w) {
    if (!command.empty()) command.push_back(' ');
    command.append(w);
  });
  if (command.empty() || interval <= 0) return;
  if (count <= 0 || count > kMaxRepetitions) count = kMaxRepetitions;
  if (!ctx.origin) {
    auto o = std::make_shared<RunOrigin>();
    o->params.reserve(ctx.params.size());
    for (std::size_t i = 0; i < ctx.params.size(); ++i) o->params.emplace_back(ctx.params[i]);
    o->nick = ctx.nick;
    o->channel = ctx.channel;
    o->target = ctx.target;
    ctx.origin = std::move(o);
  }
  ctx.eng->timers().add(count, interval, std::move(command), ctx.origin);
}

}  // namespace ircscript::internal
