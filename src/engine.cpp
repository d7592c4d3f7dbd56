// The Engine: New, Load, RunAlias, HasAlias, the event entry points and
// their dispatcher fire, contexts, variable lookup and the generator.
// The one lock mu_ guards the current program and the globals, and is held
// only for short steps: never while a block runs or the host is called.
#include "engine.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "text.hpp"
#include "wild.hpp"

namespace ircscript {

namespace internal {

// ---- PlanSlot --------------------------------------------------------------

PlanSlot& PlanSlot::operator=(const PlanSlot&) noexcept {
  delete plan_.exchange(nullptr, std::memory_order_acq_rel);
  return *this;
}

PlanSlot& PlanSlot::operator=(PlanSlot&&) noexcept {
  delete plan_.exchange(nullptr, std::memory_order_acq_rel);
  return *this;
}

PlanSlot::~PlanSlot() { delete plan_.load(std::memory_order_acquire); }

const Plan* PlanSlot::install(const Plan* plan) const noexcept {
  const Plan* expected = nullptr;
  if (plan_.compare_exchange_strong(expected, plan, std::memory_order_acq_rel)) return plan;
  delete plan;  // another thread compiled the same statement first
  return expected;
}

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
                     s_->right.capacity() <= kKeptCapacity && s_->value.capacity() <= kKeptCapacity;
  if (pool.size() < kKeptScratch && small) {
    s_->marks.clear();
    pool.emplace_back(s_);
  } else {
    delete s_;
  }
}

// ---- EngineImpl ------------------------------------------------------------

namespace {

bool isChannel(std::string_view s) { return !s.empty() && (s[0] == '#' || s[0] == '&'); }

bool isTextEvent(std::string_view ev) { return ev == "TEXT" || ev == "ACTION" || ev == "NOTICE"; }

// The events the entry points fire, case-folded, so that a handler's event
// is compared as a number.
constexpr std::string_view kEvents[] = {"text", "action", "notice",  "join",      "part",
                                        "quit", "nick",   "connect", "disconnect"};

int eventNumber(std::string_view folded) {
  for (std::size_t i = 0; i < std::size(kEvents); ++i)
    if (kEvents[i] == folded) return static_cast<int>(i);
  return -1;
}

std::shared_ptr<const Program> makeProgram(Script script) {
  auto p = std::make_shared<Program>();
  p->script = std::move(script);
  p->handlers.reserve(p->script.Events.size());
  for (const EventDef& def : p->script.Events) {
    std::string folded = toFold(def.Event);
    const int event = eventNumber(folded);
    std::string match = toLower(def.Match);
    WildFilter filter(match);
    Program::Handler h{&def,
                       event,
                       event < 0 ? std::move(folded) : std::string(),
                       std::move(match),
                       std::move(filter),
                       Program::Handler::kExact};
    if (def.Target.empty() || def.Target == "*") {
      h.target = Program::Handler::kAny;
    } else if (def.Target == "#") {
      h.target = Program::Handler::kChannels;
    } else if (def.Target == "?") {
      h.target = Program::Handler::kOthers;
    }
    p->handlers.push_back(std::move(h));
  }
  return p;
}

}  // namespace

EngineImpl::EngineImpl(Host& host)
    : host_(host),
      empty_(makeProgram(Script{})),
      program_(empty_),
      rng_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())),
      timers_(*this) {}

EngineImpl::~EngineImpl() { shutdown(); }

void EngineImpl::load(std::string_view src) {
  MutexLock lock(mu_);
  // The old script goes first, so that the two never take memory at once
  // and the new one is built in memory the old one just gave back. Nobody
  // sees program_ meanwhile: it is read under the lock. Runs under way keep
  // the blocks they use.
  program_ = empty_;
  try {
    program_ = makeProgram(Parse(src));
  } catch (...) {
    // Out of memory: the engine is left without a script, as after a Load
    // of text that defines nothing.
  }
}

bool EngineImpl::hasAlias(std::string_view name) {
  const std::string key = toLower(name);
  MutexLock lock(mu_);
  return program_->script.Aliases.count(key) != 0;
}

bool EngineImpl::runAlias(std::string_view name, const std::vector<std::string>& params,
                          std::string_view target, std::string_view channel) {
  const std::string key = toLower(name);
  BlockPtr block;
  {
    MutexLock lock(mu_);
    const auto& aliases = program_->script.Aliases;
    auto it = aliases.find(key);
    if (it == aliases.end()) return false;
    block = it->second;
  }
  Context ctx;
  initContext(ctx);
  ctx.params = Params(params.data(), params.size());
  ctx.target = target;
  ctx.channel = channel;
  // The nick is the host's at the moment the run starts.
  ctx.ownNick = hostMe();
  ctx.nick = ctx.ownNick;
  runBlock(ctx, block.get());
  return true;
}

void EngineImpl::fire(std::string_view event, std::string_view nick, std::string_view target,
                      std::string_view text) {
  std::shared_ptr<const Program> program;
  {
    MutexLock lock(mu_);
    program = program_;
  }
  // The program never changes, so holding it is holding a copy of its list
  // of handlers: a Load during the dispatch does not change what runs.
  if (program->handlers.empty()) return;
  const bool chan = isChannel(target);
  const bool textEvent = isTextEvent(event);
  const std::string folded = toFold(event);
  const int number = eventNumber(folded);
  // The dispatch's own buffers: the text lower-cased once, and its words,
  // which every handler's run takes as its parameters.
  ScratchLease scratch;
  std::string& lowered = scratch->line;
  lowered.clear();
  if (textEvent) appendLower(lowered, text);
  std::vector<std::string_view>& words = scratch->words;
  words.clear();
  bool haveWords = false;
  for (const Program::Handler& h : program->handlers) {
    if (h.event != number || (number < 0 && h.folded != folded)) continue;
    switch (h.target) {
      case Program::Handler::kAny:
        break;
      case Program::Handler::kChannels:
        if (!chan) continue;
        break;
      case Program::Handler::kOthers:
        if (chan) continue;
        break;
      case Program::Handler::kExact:
        if (!equalFold(h.def->Target, target)) continue;
        break;
    }
    if (textEvent && !(h.filter.mayMatch(lowered) && wild(h.match, lowered))) continue;
    if (!haveWords) {
      forEachWord(text, [&](std::string_view w) { words.push_back(w); });
      haveWords = true;
    }
    Context ctx;
    initContext(ctx);
    ctx.nick = nick;
    ctx.target = target;
    if (chan) ctx.channel = target;
    ctx.params = Params(words.data(), words.size());
    try {
      runBlock(ctx, h.def->Body.get());
    } catch (...) {
      // An exception from a host operation ends this handler's run only.
    }
    if (stopped()) return;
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

std::uint64_t EngineImpl::draw(std::uint64_t width) {
  std::lock_guard<std::mutex> lock(rngMu_);
  if (width == UINT64_MAX) return rng_();
  return std::uniform_int_distribution<std::uint64_t>(0, width)(rng_);
}

}  // namespace internal

// ---- Engine ----------------------------------------------------------------
//
// Every operation holds its own reference to the implementation, so that a
// host operation may destroy the Engine while the operation is still on the
// stack; and no exception leaves the API.

Engine::Engine(std::shared_ptr<internal::EngineImpl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Engine> Engine::New(Host& host) {
  return std::unique_ptr<Engine>(new Engine(std::make_shared<internal::EngineImpl>(host)));
}

Engine::~Engine() { impl_->shutdown(); }

void Engine::Load(std::string_view src) {
  auto impl = impl_;
  try {
    impl->load(src);
  } catch (...) {
  }
}

bool Engine::RunAlias(std::string_view name, const std::vector<std::string>& params,
                      std::string_view target, std::string_view channel) {
  auto impl = impl_;
  try {
    return impl->runAlias(name, params, target, channel);
  } catch (...) {
    // The alias existed and its run ended early.
    return impl->hasAlias(name);
  }
}

bool Engine::HasAlias(std::string_view name) {
  try {
    return impl_->hasAlias(name);
  } catch (...) {
    return false;
  }
}

namespace {
template <class F>
void guarded(const std::shared_ptr<internal::EngineImpl>& impl, F&& f) {
  auto keep = impl;
  try {
    f(*keep);
  } catch (...) {
  }
}
}  // namespace

void Engine::OnText(std::string_view nick, std::string_view target, std::string_view text) {
  guarded(impl_, [&](internal::EngineImpl& e) { e.fire("TEXT", nick, target, text); });
}
void Engine::OnAction(std::string_view nick, std::string_view target, std::string_view text) {
  guarded(impl_, [&](internal::EngineImpl& e) { e.fire("ACTION", nick, target, text); });
}
void Engine::OnNotice(std::string_view nick, std::string_view target, std::string_view text) {
  guarded(impl_, [&](internal::EngineImpl& e) { e.fire("NOTICE", nick, target, text); });
}
void Engine::OnJoin(std::string_view nick, std::string_view channel) {
  guarded(impl_, [&](internal::EngineImpl& e) { e.fire("JOIN", nick, channel, {}); });
}
void Engine::OnPart(std::string_view nick, std::string_view channel) {
  guarded(impl_, [&](internal::EngineImpl& e) { e.fire("PART", nick, channel, {}); });
}
void Engine::OnQuit(std::string_view nick, std::string_view message) {
  guarded(impl_, [&](internal::EngineImpl& e) { e.fire("QUIT", nick, {}, message); });
}
void Engine::OnNick(std::string_view oldNick, std::string_view newNick) {
  guarded(impl_, [&](internal::EngineImpl& e) { e.fire("NICK", oldNick, {}, newNick); });
}
void Engine::OnConnect() {
  guarded(impl_, [&](internal::EngineImpl& e) { e.fire("CONNECT", e.hostMe(), {}, {}); });
}
void Engine::OnDisconnect() {
  guarded(impl_, [&](internal::EngineImpl& e) { e.fire("DISCONNECT", e.hostMe(), {}, {}); });
}

void Engine::SetLimits(const Limits& limits) { impl_->setLimits(limits); }

std::map<std::string, std::string> Engine::Globals() {
  try {
    return impl_->globals();
  } catch (...) {
    return {};  // out of memory
  }
}

bool Engine::SetGlobal(std::string_view name, std::string_view value) {
  if (!name.empty() && name.front() == '%') name.remove_prefix(1);
  if (name.empty() || name.find(' ') != std::string_view::npos) return false;
  try {
    impl_->setGlobal(internal::toLower(name), value);
    return true;
  } catch (...) {
    return false;
  }
}

std::uint64_t Engine::GlobalsVersion() { return impl_->globalsVersion(); }

std::size_t Engine::PendingTimers() { return impl_->timers().unfinishedCount(); }

}  // namespace ircscript
