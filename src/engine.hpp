// The engine's private state: EngineImpl (script, globals, host, generator,
// timers), the Context of one run and the variable stores. Entry points of
// engine.cpp: the public Engine operations, newContext, varValue, fire.
#ifndef IRCSCRIPT_SRC_ENGINE_HPP_
#define IRCSCRIPT_SRC_ENGINE_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ircscript/ircscript.hpp"
#include "mutex.hpp"
#include "timers.hpp"
#include "value.hpp"
#include "wild.hpp"

namespace ircscript::internal {

// Every limit of the language is one named constant.
inline constexpr std::int64_t kMaxDepth = 200;   // nested blocks per run
inline constexpr std::int64_t kMaxLoop = 10000;  // a while body runs at most kMaxLoop + 1 times
// Bytes in one text that a run builds (an expanded line, operand or value),
// unless the embedder's Limits say otherwise. A text that would grow beyond
// it halts the run, so that a loop that doubles a variable cannot take the
// host's memory.
inline constexpr std::size_t kMaxText = Limits{}.maxTextBytes;
// A run with a deadline reads the clock once in this many statements (a
// power of two), and at the statement after one that called the host.
inline constexpr std::uint32_t kClockEvery = 256;

struct Plan {
  virtual ~Plan() = default;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using VarMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

// A run's local variables, keyed by the name exactly as written. Runs hold
// few locals, so a short list searched in order beats hashing.
class Locals {
 public:
  const Value* find(std::string_view name) const noexcept {
    for (const auto& [k, v] : vars_)
      if (sameName(k, name)) return &v;
    return nullptr;
  }
  Value* find(std::string_view name) noexcept {
    for (auto& [k, v] : vars_)
      if (sameName(k, name)) return &v;
    return nullptr;
  }
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name) noexcept;

 private:
  // Names are short, and lookups run for every %name of every line: the
  // bytes are compared in place.
  static bool sameName(std::string_view k, std::string_view name) noexcept {
    if (k.size() != name.size()) return false;
    for (std::size_t i = 0; i < k.size(); ++i)
      if (k[i] != name[i]) return false;
    return true;
  }
  std::vector<std::pair<std::string, Value>> vars_;
};

// A run's positional parameters: borrowed, never copied, from the list given
// to RunAlias, the words of an event's text or a timer's own copy.
class Params {
 public:
  Params() = default;
  Params(const std::string* strs, std::size_t n) : strs_(strs), n_(n) {}
  Params(const std::string_view* views, std::size_t n) : views_(views), n_(n) {}
  std::size_t size() const noexcept { return n_; }
  std::string_view operator[](std::size_t i) const noexcept {
    return strs_ ? std::string_view(strs_[i]) : views_[i];
  }

 private:
  const std::string* strs_ = nullptr;
  const std::string_view* views_ = nullptr;
  std::size_t n_ = 0;
};

// What a timer keeps of the run that set it: the four fields every
// repetition receives. Shared by all the timers that one run sets.
struct RunOrigin {
  std::vector<std::string> params;
  std::string nick, channel, target;
  const void* part = nullptr;  // Context::part of the run that set the first timer
  std::size_t bytes = 0;       // what the record holds on the heap, worked out once
};

// Reusable buffers for expansion. Runs take them from a per-thread pool, so
// that a warm thread expands lines without allocating.
struct Scratch {
  std::string line;                // a command's expanded arguments; a dispatch's lower-cased text
  std::string left, right;         // condition operands
  std::string value;               // an identifier's value
  std::vector<std::size_t> marks;  // argument bounds of nested identifier calls
  std::vector<std::string_view> words;  // a dispatch's parameters
};

class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& operator*() const { return *s_; }
  Scratch* operator->() const { return s_; }

 private:
  Scratch* s_;
};

class EngineImpl;

// The state of one run: one alias invocation, one handler or one timer
// repetition. Used by the run's own thread only.
struct Context {
  EngineImpl* eng = nullptr;
  Locals locals;
  Params params;
  std::string_view nick, channel, target;
  bool halt = false;
  std::int64_t depth = 0;

  // Where `nick` points when the run owns its text (the host's nick).
  std::string ownNick;
  // Made by the first timer the run sets.
  std::shared_ptr<const RunOrigin> origin;
  // The body of the alias or handler whose run this is: the part of the
  // script its timers are charged to (a repetition's is in its origin).
  const void* part = nullptr;

  // Bounds set by the embedder (Limits); zero means none.
  bool limited = false;
  std::size_t maxText = kMaxText;  // never 0: "no bound" is the largest size
  std::uint64_t statements = 0;
  std::uint64_t maxStatements = 0;
  std::chrono::steady_clock::time_point deadline{};
  bool hasDeadline = false;
  std::uint32_t clockTicks = 0;

  ScratchLease scratch;
};

// The loaded script and what the dispatcher works out once per Load.
struct Program {
  Script script;
  struct Handler {
    const EventDef* def;
    int event;           // the event's number among those the entry points fire, or -1
    std::string folded;  // the event name, case-folded (for another name)
    std::string match;   // the pattern, lower-cased
    WildFilter filter;   // what the pattern demands of a text
    enum TargetKind : std::uint8_t { kAny, kChannels, kOthers, kExact } target;
  };
  std::vector<Handler> handlers;
};

class EngineImpl : public std::enable_shared_from_this<EngineImpl> {
 public:
  // `clock`: the timers' time, for tests; the steady clock when empty.
  explicit EngineImpl(Host& host, std::shared_ptr<TimerClock> clock = nullptr);
  ~EngineImpl();

  // Public operations.
  void load(std::string_view src) EXCLUDES(mu_);
  bool runAlias(std::string_view name, const std::vector<std::string>& params,
                std::string_view target, std::string_view channel) EXCLUDES(mu_);
  bool hasAlias(std::string_view name) EXCLUDES(mu_);
  void fire(std::string_view event, std::string_view nick, std::string_view target,
            std::string_view text) EXCLUDES(mu_);
  void setLimits(const Limits& limits);
  // Cancels the timers and ends all host calls; see ~Engine.
  void shutdown();
  // One timer repetition: the scheduler's callback.
  void runTimer(const std::string& command, const std::shared_ptr<const RunOrigin>& origin);

  // Runs.
  void initContext(Context& ctx);  // newContext: fills in eng and the limits
  void runBlock(Context& ctx, const Block* b);
  void runIf(Context& ctx, const IfStmt& s);
  void runWhile(Context& ctx, const WhileStmt& s);
  void runCommand(Context& ctx, std::string_view line);
  void runCommandPlan(Context& ctx, const struct CmdPlan& plan);
  void runExpanded(Context& ctx, const struct CmdPlan& plan);
  bool evalCond(Context& ctx, const struct CondPlan& plan);
  bool evalLeaf(Context& ctx, const struct CondLeaf& leaf);
  bool evalLeafExpanded(Context& ctx, const struct CondLeaf& leaf);

  // Variables.
  // Appends the value of `%name` (lowerName: `name` lower-cased) to `out`.
  void appendVar(const Context& ctx, std::string_view name, std::string_view lowerName,
                 std::string& out) EXCLUDES(mu_);
  void setGlobal(std::string_view lowerName, std::string_view value) EXCLUDES(mu_);
  void eraseGlobal(std::string_view lowerName) EXCLUDES(mu_);
  // inc/dec of a global under one hold of the lock, so that no timer can
  // slip a write in between the read and the write.
  void addToGlobal(std::string_view lowerName, std::uint64_t delta) EXCLUDES(mu_);
  // True, with the integer, when `%name` holds an integer text within the
  // 64-bit range; false when it holds anything else or nothing.
  bool varInteger(const Context& ctx, std::string_view name, std::string_view lowerName,
                  std::int64_t& out) EXCLUDES(mu_);
  bool globalInteger(std::string_view lowerName, std::int64_t& out) EXCLUDES(mu_);

  // The generator of $rand: a draw from 0 to `width`, both included.
  std::uint64_t draw(std::uint64_t width);

  // Host calls. Once the engine is being destroyed they do nothing and
  // answer with the empty text.
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
  void hostAction(std::string_view t, std::string_view x) {
    if (!stopped()) host_.Action(t, x);
  }
  void hostEcho(std::string_view x) {
    if (!stopped()) host_.Echo(x);
  }
  void hostNotice(std::string_view t, std::string_view x) {
    if (!stopped()) host_.Notice(t, x);
  }
  void hostPrivmsg(std::string_view t, std::string_view x) {
    if (!stopped()) host_.Privmsg(t, x);
  }
  void hostRaw(std::string_view l) {
    if (!stopped()) host_.Raw(l);
  }
  std::string hostMe() { return stopped() ? std::string() : host_.Me(); }
  std::string hostActiveTarget() { return stopped() ? std::string() : host_.ActiveTarget(); }
  std::string hostNetwork() { return stopped() ? std::string() : host_.Network(); }
  std::string hostServer() { return stopped() ? std::string() : host_.Server(); }

  Scheduler& timers() { return *timers_; }

  std::map<std::string, std::string> globals() EXCLUDES(mu_);
  std::uint64_t globalsVersion() EXCLUDES(mu_);

  // For tests and tools: a global's value, and how many globals there are.
  std::optional<std::string> globalValue(std::string_view lowerName) EXCLUDES(mu_);
  std::size_t globalCount() EXCLUDES(mu_);

 private:
  Host& host_;
  Mutex mu_;
  const std::shared_ptr<const Program> empty_;  // the program of no script
  std::shared_ptr<const Program> program_ GUARDED_BY(mu_);
  VarMap globals_ GUARDED_BY(mu_);
  std::uint64_t globalsVersion_ GUARDED_BY(mu_) = 0;

  std::mutex rngMu_;
  std::mt19937_64 rng_;

  std::atomic<std::uint64_t> maxStatements_{0};
  std::atomic<std::size_t> maxText_{kMaxText};
  std::atomic<std::int64_t> maxDurationMs_{0};
  std::atomic<bool> stopped_{false};

  const std::shared_ptr<Scheduler> timers_;
};

inline bool EngineImpl::varInteger(const Context& ctx, std::string_view name,
                                   std::string_view lowerName, std::int64_t& out) {
  if (const Value* v = ctx.locals.find(name)) return v->integer(out);
  return globalInteger(lowerName, out);
}

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_ENGINE_HPP_
