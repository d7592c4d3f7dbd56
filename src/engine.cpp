// SPDX-License-Identifier: MIT
// The engine's state: the program's publication, contexts, the variable
// stores, the registered functions and the generator. The one lock mu_
// guards the current program, the globals and the registered functions, and
// is held only for short steps: never while a block runs or the host is
// called.
#include "engine.hpp"

#include <limits>
#include <utility>

#include "program.hpp"

namespace ircscript::internal {

// ---- Locals ----------------------------------------------------------------

void Locals::set(std::string_view name, std::string_view value) {
  if (Value* v = find(name)) {
    v->assign(value);
  } else {
    vars_.emplace_back(std::string(name), Value(value));
  }
}

void Locals::erase(std::string_view name) noexcept {
  for (auto it = vars_.begin(); it != vars_.end(); ++it) {
    if (it->first == name) {
      vars_.erase(it);
      return;
    }
  }
}

// ---- Scratch ---------------------------------------------------------------

namespace {

// Each thread keeps the buffers of its finished runs for the next ones.
struct ScratchPool {
  std::vector<std::unique_ptr<Scratch>> free;
};
thread_local ScratchPool tScratch;

constexpr std::size_t kKeptScratch = 8;
// A buffer that grew beyond this is not kept: one huge line must not pin
// its memory for the life of the thread.
constexpr std::size_t kKeptCapacity = 1 << 16;

}  // namespace

ScratchLease::ScratchLease() {
  auto& pool = tScratch.free;
  if (pool.empty()) {
    s_ = new Scratch;
  } else {
    s_ = pool.back().release();
    pool.pop_back();
  }
}

ScratchLease::~ScratchLease() {
  auto& pool = tScratch.free;
  const bool small = s_->line.capacity() <= kKeptCapacity && s_->left.capacity() <= kKeptCapacity &&
                     s_->right.capacity() <= kKeptCapacity &&
                     s_->value.capacity() <= kKeptCapacity && s_->name.capacity() <= kKeptCapacity;
  if (pool.size() < kKeptScratch && small) {
    s_->marks.clear();
    pool.emplace_back(s_);
  } else {
    delete s_;
  }
}

// ---- EngineImpl ------------------------------------------------------------

EngineImpl::EngineImpl(Host& host)
    : host_(host),
      empty_(std::make_shared<const Program>()),
      program_(empty_),
      rng_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())),
      timers_(*this) {}

EngineImpl::~EngineImpl() { shutdown(); }

std::shared_ptr<const Program> EngineImpl::program() {
  MutexLock lock(mu_);
  return program_;
}

std::vector<std::shared_ptr<const Program>> EngineImpl::publish(
    std::shared_ptr<const Program> next) {
  std::vector<std::shared_ptr<const Program>> old;
  old.reserve(1);
  MutexLock lock(mu_);
  std::swap(old, retired_);
  std::swap(program_, next);
  old.push_back(std::move(next));
  return old;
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
}

void EngineImpl::shutdown() {
  stopped_.store(true, std::memory_order_release);
  timers_.stop();
}

void EngineImpl::initContext(Context& ctx) {
  ctx.eng = this;
  ctx.maxStatements = maxStatements_.load(std::memory_order_relaxed);
  const std::size_t text = maxText_.load(std::memory_order_relaxed);
  ctx.maxText = text == 0 ? std::numeric_limits<std::size_t>::max() : text;
  const std::int64_t ms = maxDurationMs_.load(std::memory_order_relaxed);
  if (ms > 0) {
    ctx.hasDeadline = true;
    ctx.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  ctx.limited = ctx.maxStatements != 0 || ctx.hasDeadline;
}

// ---- Variables -------------------------------------------------------------

void EngineImpl::appendVar(const Context& ctx, std::string_view name, std::string_view lowerName,
                           std::string& out) {
  // A local of exactly this name wins, even when its value is empty.
  if (const Value* v = ctx.locals.find(name)) {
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

void EngineImpl::setGlobal(std::string_view lowerName, std::string_view value) {
  MutexLock lock(mu_);
  ++globalsVersion_;
  auto it = globals_.find(lowerName);
  if (it != globals_.end()) {
    it->second.assign(value);
  } else {
    globals_.emplace(std::string(lowerName), Value(value));
  }
}

void EngineImpl::eraseGlobal(std::string_view lowerName) {
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  if (it == globals_.end()) return;
  globals_.erase(it);
  ++globalsVersion_;
}

void EngineImpl::addToGlobal(std::string_view lowerName, std::uint64_t delta) {
  MutexLock lock(mu_);
  ++globalsVersion_;
  auto it = globals_.find(lowerName);
  // A variable that exists nowhere becomes a global.
  if (it == globals_.end()) it = globals_.emplace(std::string(lowerName), Value()).first;
  it->second.add(delta);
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

std::uint64_t EngineImpl::draw(std::uint64_t width) {
  MutexLock lock(rngMu_);
  if (width == UINT64_MAX) return rng_();
  return std::uniform_int_distribution<std::uint64_t>(0, width)(rng_);
}

}  // namespace ircscript::internal
