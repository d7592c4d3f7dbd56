// SPDX-License-Identifier: MIT
// The engine (see engine.hpp): the program's publication, its parts put
// together and taken apart, a timer's repetition, and the contexts of runs
// (locals, scratch buffers, nesting).
#include "engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <new>
#include <utility>

#include "commands.hpp"
#include "limits.hpp"
#include "program.hpp"

namespace ircscript::internal {

// ---- Locals ----------------------------------------------------------------

namespace {

std::size_t nameHash(std::string_view name) noexcept { return std::hash<std::string_view>{}(name); }

}  // namespace

std::size_t Locals::slotOf(std::string_view name) const noexcept {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = nameHash(name) & mask;; at = (at + 1) & mask) {
    const std::uint32_t e = index_[at];
    if (e == 0 || (e != kRemoved && sameName(vars_[e - 1].first, name))) return at;
  }
}

const Value* Locals::findIndexed(std::string_view name) const noexcept {
  const std::uint32_t e = index_[slotOf(name)];
  return e == 0 ? nullptr : &vars_[e - 1].second;
}

std::uint32_t Locals::position(std::string_view name) const noexcept {
  if (!index_.empty()) {
    const std::uint32_t e = index_[slotOf(name)];
    return e == 0 ? kNowhere : e - 1;
  }
  for (std::size_t i = 0; i < vars_.size(); ++i)
    if (sameName(vars_[i].first, name)) return static_cast<std::uint32_t>(i);
  return kNowhere;
}

void Locals::reindex() {
  std::size_t size = 64;
  while (size < 4 * vars_.size()) size *= 2;
  index_.assign(size, 0);
  removed_ = 0;
  for (std::size_t i = 0; i < vars_.size(); ++i)
    index_[slotOf(vars_[i].first)] = static_cast<std::uint32_t>(i + 1);
}

void Locals::set(std::string_view name, std::string_view value) {
  if (Value* v = find(name)) {
    v->assign(value);
    return;
  }
  vars_.emplace_back(std::string(name), Value(value));
  changed();
  if (index_.empty()) {
    if (vars_.size() >= kIndexFrom) reindex();
  } else if (2 * (vars_.size() + removed_) > index_.size()) {
    reindex();
  } else {
    index_[slotOf(name)] = static_cast<std::uint32_t>(vars_.size());
  }
}

void Locals::erase(std::string_view name) noexcept {
  if (index_.empty()) {
    for (auto it = vars_.begin(); it != vars_.end(); ++it) {
      if (it->first == name) {
        vars_.erase(it);
        changed();
        return;
      }
    }
    return;
  }
  const std::size_t at = slotOf(name);
  const std::uint32_t e = index_[at];
  if (e == 0) return;
  index_[at] = kRemoved;
  ++removed_;
  changed();
  // The last local takes the removed one's place in the list.
  const std::size_t pos = e - 1, last = vars_.size() - 1;
  if (pos != last) {
    index_[slotOf(vars_[last].first)] = e;
    vars_[pos] = std::move(vars_[last]);
  }
  vars_.pop_back();
}

// ---- Scratch ---------------------------------------------------------------

namespace {

// Each thread keeps the buffers of its finished runs for the next ones. The
// pool is a plain array, so that no thread-local destructor has to be
// registered (glibc aborts when that fails for want of memory); a thread
// that ends hands its buffers back through a pthread key instead.
constexpr std::size_t kKeptScratch = 8;
struct ScratchPool {
  Scratch* free[kKeptScratch];
  std::size_t count;
  bool registered;
};
thread_local ScratchPool tScratch{};

// A buffer that grew beyond this is not kept: one huge line or message must
// not pin its memory for the life of the thread.
constexpr std::size_t kKeptCapacity = 1 << 16;

template <class T>
bool smallEnough(const T& buffer) {
  return buffer.capacity() * sizeof(typename T::value_type) <= kKeptCapacity;
}

void releasePool(void* pool) {
  auto* p = static_cast<ScratchPool*>(pool);
  while (p->count > 0) delete p->free[--p->count];
  p->registered = false;
}

pthread_key_t poolKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    // Without a key, buffers are simply not kept (see keepScratch).
    if (pthread_key_create(&k, releasePool) != 0) k = static_cast<pthread_key_t>(-1);
    return k;
  }();
  return key;
}

// True when the thread's pool took `s`.
bool keepScratch(Scratch* s) {
  ScratchPool& pool = tScratch;
  if (pool.count >= kKeptScratch) return false;
  if (!pool.registered) {
    const pthread_key_t key = poolKey();
    if (key == static_cast<pthread_key_t>(-1) || pthread_setspecific(key, &pool) != 0) return false;
    pool.registered = true;
  }
  pool.free[pool.count++] = s;
  return true;
}

}  // namespace

ScratchLease::ScratchLease() {
  ScratchPool& pool = tScratch;
  s_ = pool.count > 0 ? pool.free[--pool.count] : new Scratch;
}

ScratchLease::~ScratchLease() {
  const bool small = smallEnough(s_->line) && smallEnough(s_->left) && smallEnough(s_->right) &&
                     smallEnough(s_->value) && smallEnough(s_->name) && smallEnough(s_->marks) &&
                     smallEnough(s_->words) && smallEnough(s_->handlers) && smallEnough(s_->work) &&
                     smallEnough(s_->args) && smallEnough(s_->params);
  if (small) {
    s_->marks.clear();
    if (keepScratch(s_)) return;
  }
  delete s_;
}

// ---- EngineImpl ------------------------------------------------------------

namespace {

std::uint64_t nextEngineId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// A thread's reference to the last program it ran of one engine
// (ProgramHold).
struct ThreadProgram {
  std::uint64_t engine = 0;  // the engine's id; 0 for none
  std::uint64_t generation = 0;
  std::shared_ptr<const Program> program;
  // The engine, to retire the program to when a run of another engine
  // takes the entry.
  std::weak_ptr<EngineImpl> owner;
  // Runs on this thread that use `program` now: the entry changes only
  // while there are none.
  std::uint32_t users = 0;
};

namespace {

// A thread's entries: one per engine it ran last, for a host that runs a
// few engines on one thread (one per script) in turn.
struct ThreadPrograms {
  static constexpr std::size_t kEntries = 4;
  std::array<ThreadProgram, kEntries> entries;
  std::size_t next = 0;  // where the next engine without an entry goes
};

// Plain pointers and flags, so that they can be read at any point of the
// thread's end: engines held in static objects are destroyed after every
// thread-local object of the main thread, and may run then.
thread_local ThreadPrograms* threadPrograms = nullptr;
thread_local bool threadEnded = false;

struct ThreadProgramsEnd {
  ThreadProgramsEnd() = default;
  ThreadProgramsEnd(const ThreadProgramsEnd&) = delete;
  ThreadProgramsEnd& operator=(const ThreadProgramsEnd&) = delete;
  ~ThreadProgramsEnd() {
    ThreadPrograms* held = threadPrograms;
    threadPrograms = nullptr;
    threadEnded = true;
    delete held;
  }
};

// This thread's entries, made at its first run; null once the thread ends
// (its runs then hold their own references) or when memory runs out.
ThreadPrograms* newThreadPrograms() noexcept {
  if (threadEnded) return nullptr;
  thread_local ThreadProgramsEnd end;
  threadPrograms = new (std::nothrow) ThreadPrograms();
  return threadPrograms;
}

// This thread's entry of engine `id` that no run uses, or null.
ThreadProgram* idleEntryOf(std::uint64_t id) noexcept {
  ThreadPrograms* all = threadPrograms;
  if (all == nullptr) return nullptr;
  for (ThreadProgram& e : all->entries)
    if (e.engine == id) return e.users == 0 ? &e : nullptr;
  return nullptr;
}

}  // namespace

EngineImpl::EngineImpl(Host& host, std::shared_ptr<TimerClock> clock)
    : gate_(host),
      id_(nextEngineId()),
      empty_(std::make_shared<const Program>()),
      program_(empty_),
      timers_(std::make_shared<Scheduler>(
          [this](const std::string& command, const std::shared_ptr<const RunOrigin>& origin) {
            runTimer(command, origin);
          },
          Scheduler::Options{std::move(clock), {}})),
      parts_{this, &vars_, &registry_, &gate_, &lib_, timers_.get()} {}

EngineImpl::~EngineImpl() {
  // No reference is left, so no call of this engine is under way on this
  // thread (each holds one): waiting for the repetitions on other threads
  // cannot hold up a host operation. (A repetition of this very thread,
  // whose end dropped the last reference, goes on without the engine.)
  // The order is shutdown's; the running repetitions are waited for here,
  // while the parts they use (the members, destroyed after this body) are
  // all still alive.
  gate_.stop();
  timers_->stop();
  // The reference of this thread goes with the engine; another thread's
  // goes at its next run of the engine, when a fifth engine takes its
  // entry, or at its end.
  if (ThreadProgram* held = idleEntryOf(id_)) {
    held->engine = 0;
    held->program.reset();
    held->owner.reset();
  }
}

// One repetition of a timer, on a scheduler thread. The order it relies
// on: the engine is held (keep) before anything else, since a host
// operation in the repetition may destroy the public Engine; the gate is
// looked at next, so that no repetition starts a run once shutdown began;
// the run's program is retired before `keep` goes, since retiring needs
// the engine.
void EngineImpl::runTimer(const std::string& command,
                          const std::shared_ptr<const RunOrigin>& origin) {
  // A repetition that starts while the last reference is being dropped
  // finds none and does nothing.
  const std::shared_ptr<EngineImpl> keep = weak_from_this().lock();
  if (!keep || gate_.stopped()) return;
  const EngineCall call(*this);
  Context ctx;
  initContext(ctx);
  const RunOrigin& o = *origin;
  ctx.params = Params(o.params.data(), o.params.size());
  ctx.nick = o.nick;
  ctx.channel = o.channel;
  ctx.target = o.target;
  // Timers that the repetition sets keep the same four fields.
  ctx.origin = origin;
  try {
    // Compiled anew at each repetition: a pending timer keeps its text
    // only, not the compiled form, which is larger.
    if (!ctx.halt) runCommand(ctx, command);  // not nested too deep
  } catch (...) {
    // An exception from a host operation ends this repetition only.
  }
  // The program its alias calls took, if any, let go of as a run's is.
  if (ctx.heldProgram) retire(std::move(ctx.heldProgram));
}

void EngineImpl::dropThreadProgram() noexcept {
  if (ThreadProgram* held = idleEntryOf(id_)) {
    held->engine = 0;
    held->owner.reset();
    held->program.reset();
  }
}

ProgramHold::ProgramHold(EngineImpl& eng) : eng_(eng) {
  const std::uint64_t current = eng.generation_.load(std::memory_order_acquire);
  ThreadPrograms* all = threadPrograms;
  ThreadProgram* entry = nullptr;
  bool hasEntry = false;  // an engine has one entry at most
  if (all != nullptr) {
    for (ThreadProgram& e : all->entries) {
      if (e.engine != eng.id_) continue;
      if (e.generation == current) {
        // The program this thread ran last is still the current one.
        program_ = e.program.get();
        generation_ = current;
        entry_ = &e;
        ++e.users;
        return;
      }
      hasEntry = true;
      if (e.users == 0) entry = &e;
      break;
    }
  } else {
    all = newThreadPrograms();
  }
  if (!hasEntry && all != nullptr) {
    // An engine without an entry takes a free one, or the next in turn
    // that no run uses.
    for (ThreadProgram& e : all->entries) {
      if (e.engine == 0) {
        entry = &e;
        break;
      }
    }
    for (std::size_t k = 0; entry == nullptr && k < ThreadPrograms::kEntries; ++k) {
      const std::size_t at = (all->next + k) % ThreadPrograms::kEntries;
      if (all->entries[at].users == 0) {
        entry = &all->entries[at];
        all->next = (at + 1) % ThreadPrograms::kEntries;
      }
    }
  }
  if (entry == nullptr) {
    // A run of this thread still uses the entry (or there is none): this
    // one holds its own reference.
    own_ = eng.program(generation_);
    program_ = own_.get();
    return;
  }
  // The entry is this thread's to change: it takes the current program,
  // under the lock once.
  ThreadProgram& held = *entry;
  const bool sameEngine = held.engine == eng.id_;
  std::uint64_t generation = 0;
  std::shared_ptr<const Program> next = eng.program(generation);
  std::shared_ptr<const Program> old = std::move(held.program);
  std::shared_ptr<EngineImpl> oldOwner;
  if (!sameEngine) {
    oldOwner = held.owner.lock();
    held.owner = eng.weak_from_this();
  }
  held.program = std::move(next);
  held.engine = eng.id_;
  held.generation = generation;
  held.users = 1;
  program_ = held.program.get();
  generation_ = generation;
  entry_ = entry;
  // The program the entry held goes to its engine's retired ones when
  // nothing else holds it; one of an engine that is gone is released here.
  if (sameEngine) {
    eng.retire(std::move(old));
  } else if (oldOwner != nullptr) {
    oldOwner->retire(std::move(old));
  }
}

ProgramHold::~ProgramHold() {
  if (entry_ != nullptr) {
    --entry_->users;
  } else {
    eng_.retire(std::move(own_));
  }
}

std::shared_ptr<const Program> EngineImpl::program() {
  MutexLock lock(mu_);
  return program_;
}

std::shared_ptr<const Program> EngineImpl::program(std::uint64_t& generation) {
  MutexLock lock(mu_);
  generation = generation_.load(std::memory_order_relaxed);
  return program_;
}

std::vector<std::shared_ptr<const Program>> EngineImpl::publish(
    std::shared_ptr<const Program> next) {
  std::vector<std::shared_ptr<const Program>> old;
  old.reserve(1);
  MutexLock lock(mu_);
  std::swap(old, retired_);
  std::swap(program_, next);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  old.push_back(std::move(next));
  return old;
}

void EngineImpl::publishEmpty() noexcept {
  // Copies of a shared_ptr and swaps of vectors: nothing here allocates.
  std::shared_ptr<const Program> old = empty_;
  std::vector<std::shared_ptr<const Program>> retired;
  {
    MutexLock lock(mu_);
    std::swap(program_, old);
    std::swap(retired, retired_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  // `old` and `retired` are released here, outside the lock.
}

void EngineImpl::retire(std::shared_ptr<const Program>&& program) {
  // Only the engine hands out references, and it no longer holds this one
  // once the count is 1: nobody can take a new one meanwhile.
  if (program.use_count() != 1) return;
  try {
    MutexLock lock(mu_);
    retired_.push_back(std::move(program));
  } catch (...) {
    // Out of memory: the run releases it after all.
  }
}

void EngineImpl::setLimits(const Limits& limits) {
  maxStatements_.store(limits.maxStatements, std::memory_order_relaxed);
  maxText_.store(limits.maxTextBytes, std::memory_order_relaxed);
  maxDurationMs_.store(limits.maxDuration.count(), std::memory_order_relaxed);
  timers_->setBounds(limits.maxTimerBytes, limits.maxTimerThreads);
  vars_.setBound(limits.maxGlobalBytes);
}

namespace {

// The innermost call of an engine on this thread (EngineCall).
thread_local EngineCall* tCalls = nullptr;

}  // namespace

EngineCall::EngineCall(EngineImpl& engine) noexcept : engine_(engine), outer_(tCalls) {
  tCalls = this;
  engine.timers().retryStart();
}

EngineCall::~EngineCall() {
  tCalls = outer_;
  if (!joinAtEnd_) return;
  try {
    engine_.timers().join();
  } catch (...) {
    // join itself throws only when the system cannot join a thread.
  }
}

// ~Engine. The order it relies on: the gate closes first, so that the
// repetitions under way call the host no more and end at their next
// statement; the scheduler then starts none; last the running ones are
// waited for, here when no call of this engine is under way on this thread,
// else when the outermost of them ends (see EngineCall), with whatever lock
// of the host's the thread holds let go by then.
void EngineImpl::shutdown() {
  gate_.stop();
  timers_->halt();
  EngineCall* outermost = nullptr;
  for (EngineCall* c = tCalls; c != nullptr; c = c->outer_)
    if (&c->engine_ == this) outermost = c;
  if (outermost != nullptr) {
    outermost->joinAtEnd_ = true;
    return;
  }
  timers_->join();
}

namespace {

// The innermost run under way on this thread, for the runs nested in it. A
// plain pointer: no thread-local destructor to register.
thread_local Context* tInnermost = nullptr;

// The address below which this thread's runs start no block: kStackMargin
// above the end of its stack, measured once (pthread_getattr_np reads the
// process's map for the main thread). 0 when the stack cannot be measured:
// then only the counts bound the nesting.
thread_local std::uintptr_t tStackFloor = 0;
thread_local bool tStackKnown = false;

std::uintptr_t stackFloor() noexcept {
  if (tStackKnown) return tStackFloor;
  tStackKnown = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
    // The stack grows down from addr + size to addr (the guard excluded).
    tStackFloor = reinterpret_cast<std::uintptr_t>(addr) + kStackMargin;
  }
  pthread_attr_destroy(&attr);
  return tStackFloor;
}

}  // namespace

void EngineImpl::initContext(Context& ctx) {
  static_cast<EngineParts&>(ctx) = parts_;
  const std::size_t text = maxText_.load(std::memory_order_relaxed);
  ctx.maxText = text == 0 ? std::numeric_limits<std::size_t>::max() : text;
  ctx.stackFloor = stackFloor();
  Context* const outer = tInnermost;
  ctx.outer = outer;
  ctx.linked = true;
  tInnermost = &ctx;
  if (outer != nullptr) {
    // Nested runs share one stack: each has its own blocks' depth, and the
    // count of runs and the stack left bound how deep they nest. A run
    // beyond them halts before it calls anything.
    ctx.runs = outer->runs + 1;
    if (ctx.runs > kMaxNestedRuns || stackLow(ctx)) stopRun(ctx, Outcome::kDepthLimit);
    if (outer->eng == this) {
      // Of a run of this engine they share the budget too, so that
      // re-entry through the host does not multiply it.
      ctx.statements = outer->statements;
      ctx.maxStatements = outer->maxStatements;
      ctx.hasDeadline = outer->hasDeadline;
      ctx.deadline = outer->deadline;
      ctx.limited = outer->limited;
      // The outer run may be past its deadline already: look at once.
      ctx.clockTicks = kClockEvery - 1;
      return;
    }
  }
  ctx.maxStatements = maxStatements_.load(std::memory_order_relaxed);
  const std::int64_t ms = maxDurationMs_.load(std::memory_order_relaxed);
  if (ms > 0) {
    using std::chrono::steady_clock;
    const steady_clock::time_point now = steady_clock::now();
    // A deadline beyond the clock's range is never reached: there is none.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        steady_clock::time_point::max() - now);
    if (ms < room.count()) {
      ctx.hasDeadline = true;
      ctx.deadline = now + std::chrono::milliseconds(ms);
    }
  }
  ctx.limited = ctx.maxStatements != 0 || ctx.hasDeadline;
}

Context* linkCall(Context& callee) noexcept {
  Context* const caller = tInnermost;
  tInnermost = &callee;
  return caller;
}

Context::~Context() {
  if (!linked) return;
  tInnermost = outer;
  if (outer != nullptr && outer->eng == eng) {
    // The statements of a nested run count against the outer run's budget,
    // and the outer run looks at the clock before its next statement.
    outer->statements = std::max(outer->statements, statements);
    outer->clockTicks |= kClockEvery - 1;
  }
}

bool pollRun(Context& ctx) {
  ctx.work = 0;
  if (ctx.gate->stopped()) {
    stopRun(ctx, Outcome::kEngineDestroyed);
    return true;
  }
  if (ctx.hasDeadline && std::chrono::steady_clock::now() >= ctx.deadline) {
    stopRun(ctx, Outcome::kTimeLimit);
    return true;
  }
  return ctx.halt;
}

}  // namespace ircscript::internal
