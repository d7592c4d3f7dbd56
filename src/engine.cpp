// SPDX-License-Identifier: MIT
// The engine's state: the program's publication, contexts, the variable
// stores, the registered functions and the generator. The one lock mu_
// guards the current program, the globals and the registered functions, and
// is held only for short steps: never while a block runs or the host is
// called.
#include "engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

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

EngineImpl::EngineImpl(Host& host, std::shared_ptr<TimerClock> clock)
    : host_(host),
      empty_(std::make_shared<const Program>()),
      program_(empty_),
      rng_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())),
      timers_(std::make_shared<Scheduler>(
          [this](const std::string& command, const std::shared_ptr<const RunOrigin>& origin) {
            runTimer(command, origin);
          },
          Scheduler::Options{std::move(clock), {}})) {}

EngineImpl::~EngineImpl() {
  // No reference is left, so no call of this engine is under way on this
  // thread (each holds one): waiting for the repetitions on other threads
  // cannot hold up a host operation. (A repetition of this very thread,
  // whose end dropped the last reference, goes on without the engine.)
  stopped_.store(true, std::memory_order_release);
  timers_->stop();
  timers_->join();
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
  maxGlobalBytes_.store(limits.maxGlobalBytes, std::memory_order_relaxed);
}

void EngineImpl::shutdown() {
  stopped_.store(true, std::memory_order_release);
  // Waits for the running repetitions, unless called inside a call of this
  // engine: then that call waits when it ends (see Scheduler::stop).
  timers_->stop();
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
  ctx.eng = this;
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
  if (ctx.eng->stopped()) {
    stopRun(ctx, Outcome::kEngineDestroyed);
    return true;
  }
  if (ctx.hasDeadline && std::chrono::steady_clock::now() >= ctx.deadline) {
    stopRun(ctx, Outcome::kTimeLimit);
    return true;
  }
  return ctx.halt;
}

// ---- Variables -------------------------------------------------------------

void EngineImpl::appendVar(const Context& ctx, const CodeView& code, std::uint8_t slot,
                           std::string_view name, std::string_view lowerName, std::string& out) {
  // A local of exactly this name wins, even when its value is empty.
  if (const Value* v = ctx.local(code, slot, name)) {
    out.append(v->text());
    return;
  }
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  if (it != globals_.end()) out.append(it->second.text());
}

bool EngineImpl::globalInteger(std::string_view lowerName, std::int64_t& out) {
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  return it != globals_.end() && it->second.integer(out);
}

namespace {

// What one global counts as holding.
std::size_t globalCharge(std::string_view name, const Value& value) {
  return kGlobalCost + name.size() + value.heldBytes();
}

}  // namespace

bool EngineImpl::setGlobal(std::string_view lowerName, std::string_view value) {
  const std::size_t bound = maxGlobalBytes_.load(std::memory_order_relaxed);
  const std::size_t next =
      kGlobalCost + lowerName.size() + std::max(value.size(), Value::kIntBytes);
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  const std::size_t held = it == globals_.end() ? 0 : globalCharge(it->first, it->second);
  // Only growth is refused: a value may always get shorter, even while the
  // globals hold more than a bound lowered since.
  if (bound != 0 && next > held && globalBytes_ - held + next > bound) return false;
  if (it != globals_.end()) {
    it->second.assign(value);
  } else {
    globals_.emplace(std::string(lowerName), Value(value));
  }
  globalBytes_ = globalBytes_ - held + next;
  ++globalsVersion_;
  return true;
}

void EngineImpl::eraseGlobal(std::string_view lowerName) {
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  if (it == globals_.end()) return;
  globalBytes_ -= globalCharge(it->first, it->second);
  globals_.erase(it);
  ++globalsVersion_;
}

bool EngineImpl::addToGlobal(std::string_view lowerName, std::uint64_t delta) {
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  if (it == globals_.end()) {
    // A variable that exists nowhere becomes a global, within the bound.
    const std::size_t bound = maxGlobalBytes_.load(std::memory_order_relaxed);
    const std::size_t next = kGlobalCost + lowerName.size() + Value::kIntBytes;
    if (bound != 0 && globalBytes_ + next > bound) return false;
    it = globals_.emplace(std::string(lowerName), Value()).first;
    globalBytes_ += next;
  }
  // An integer counts as no more than the text it replaces.
  const std::size_t before = globalCharge(it->first, it->second);
  it->second.add(delta);
  globalBytes_ = globalBytes_ - before + globalCharge(it->first, it->second);
  ++globalsVersion_;
  return true;
}

std::optional<std::string> EngineImpl::globalValue(std::string_view lowerName) {
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  if (it == globals_.end()) return std::nullopt;
  return std::string(it->second.text());
}

std::map<std::string, std::string> EngineImpl::globals() {
  MutexLock lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : globals_) out.emplace(name, value.text());
  return out;
}

std::uint64_t EngineImpl::globalsVersion() {
  MutexLock lock(mu_);
  return globalsVersion_;
}

std::size_t EngineImpl::globalCount() {
  MutexLock lock(mu_);
  return globals_.size();
}

std::size_t EngineImpl::globalBytes() {
  MutexLock lock(mu_);
  return globalBytes_;
}

// ---- Registered functions --------------------------------------------------

template <class F>
void EngineImpl::putRegistered(NameMap<Registered<F>>& map, std::string name, Registered<F> r,
                               std::atomic<std::size_t>& count,
                               std::atomic<std::size_t>& overrides) {
  auto it = map.find(name);
  if (it != map.end()) {
    count.fetch_sub(1, std::memory_order_relaxed);
    if (it->second.replacesBuiltIn) overrides.fetch_sub(1, std::memory_order_relaxed);
    map.erase(it);
  }
  if (!r.fn) return;  // an empty function removes the name
  count.fetch_add(1, std::memory_order_relaxed);
  if (r.replacesBuiltIn) overrides.fetch_add(1, std::memory_order_relaxed);
  map.emplace(std::move(name), std::move(r));
}

void EngineImpl::registerIdentifier(std::string lowerName, Registered<IdentifierFunction> r) {
  MutexLock lock(mu_);
  putRegistered(identifiers_, std::move(lowerName), std::move(r), identCount_, identOverrides_);
}

void EngineImpl::registerCommand(std::string lowerVerb, Registered<CommandFunction> r) {
  MutexLock lock(mu_);
  putRegistered(commands_, std::move(lowerVerb), std::move(r), commandCount_, commandOverrides_);
}

std::shared_ptr<const IdentifierFunction> EngineImpl::identifier(std::string_view lowerName,
                                                                 bool builtIn) {
  MutexLock lock(mu_);
  auto it = identifiers_.find(lowerName);
  if (it == identifiers_.end() || (builtIn && !it->second.replacesBuiltIn)) return nullptr;
  return it->second.fn;
}

std::shared_ptr<const CommandFunction> EngineImpl::command(std::string_view lowerVerb,
                                                           bool builtIn) {
  MutexLock lock(mu_);
  auto it = commands_.find(lowerVerb);
  if (it == commands_.end() || (builtIn && !it->second.replacesBuiltIn)) return nullptr;
  return it->second.fn;
}

// ---- The user list -----------------------------------------------------------

std::shared_ptr<const UserList> EngineImpl::userList() {
  MutexLock lock(mu_);
  return users_;
}

void EngineImpl::setUserList(std::shared_ptr<const UserList> list) {
  MutexLock lock(mu_);
  users_.swap(list);
  // The old list is released after the lock, below.
}

std::int64_t EngineImpl::senderLevel(const Sender& sender) {
  const std::shared_ptr<const UserList> list = userList();
  return list ? list->levelOf(sender) : kDefaultLevel;
}

bool EngineImpl::editUserList(const Sender& sender, std::string_view mask, std::int64_t level,
                              std::vector<UserEntry>& entries, std::uint64_t& version,
                              std::string_view& why) {
  // The list replaced goes after the lock, as in setUserList.
  std::shared_ptr<const UserList> next;
  MutexLock lock(mu_);
  const UserList* list = users_.get();
  if (list == nullptr) {
    why = "userlevel: no user list is in use; nothing changed";
    return false;
  }
  const std::optional<std::int64_t> own = list->matchedLevel(sender);
  if (!own || *own != list->top()) {
    why = "userlevel: the sender does not have the highest level; nothing changed";
    return false;
  }
  entries = list->given();
  const std::size_t at = list->find(mask);
  if (level == 0) {
    if (at == entries.size()) {
      why = "userlevel -r: no entry has that mask; nothing changed";
      return false;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
  } else if (at == entries.size()) {
    entries.push_back({std::string(mask), level});
  } else {
    entries[at] = {std::string(mask), level};
  }
  next = std::make_shared<const UserList>(entries);
  // The one who changes the list stays at its top, so that the list keeps
  // an owner who can change it again.
  const std::optional<std::int64_t> after = next->matchedLevel(sender);
  if (!after || *after != next->top()) {
    why = "userlevel: the change would leave the sender below the highest level; nothing changed";
    return false;
  }
  users_.swap(next);
  version = ++usersVersion_;
  return true;
}

std::uint64_t EngineImpl::draw(std::uint64_t width) {
  MutexLock lock(rngMu_);
  if (width == UINT64_MAX) return rng_();
  return std::uniform_int_distribution<std::uint64_t>(0, width)(rng_);
}

}  // namespace ircscript::internal
