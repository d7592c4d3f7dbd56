// SPDX-License-Identifier: MIT
// What an engine holds (EngineImpl) and what its runs share: the current
// program, the global variables, the registered identifiers and commands,
// the host, the generator, the embedder's limits and the timers. Entry
// points of engine.cpp: initContext, publish, the variable stores, the
// registry and the host calls. The phases that run a program work on it
// through a Context; the public Engine (api.cpp) drives them.
#ifndef IRCSCRIPT_SRC_ENGINE_HPP_
#define IRCSCRIPT_SRC_ENGINE_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context.hpp"
#include "identity.hpp"
#include "ircscript/ircscript.hpp"
#include "library_rate.hpp"
#include "library_regex.hpp"
#include "mutex.hpp"
#include "table.hpp"
#include "timers.hpp"
#include "value.hpp"

namespace ircscript::internal {

struct Program;

// Bytes in one text that a run builds (an expanded line, operand or value),
// unless the embedder's Limits say otherwise. A text that would grow beyond
// it halts the run, so that a loop that doubles a variable cannot take the
// host's memory.
inline constexpr std::size_t kMaxText = Limits{}.maxTextBytes;
// What the globals of an engine may hold together, unless the embedder's
// Limits say otherwise; each global counts its name, its value
// (Value::heldBytes) and kGlobalCost besides: about what its entry in the
// table takes.
inline constexpr std::size_t kMaxGlobalBytes = Limits{}.maxGlobalBytes;
inline constexpr std::size_t kGlobalCost = 128;
// A run with a deadline reads the clock once in this many statements (a
// power of two), and at the statement after one that called the host or a
// registered function.
inline constexpr std::uint32_t kClockEvery = 256;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
using VarMap = NameMap<Value>;

// A registered function, with whether it replaces a built-in of its name.
template <class F>
struct Registered {
  std::shared_ptr<const F> fn;
  bool replacesBuiltIn = false;
};

class EngineImpl : public std::enable_shared_from_this<EngineImpl> {
 public:
  // `clock`: the timers' time, for tests; the steady clock when empty.
  explicit EngineImpl(Host& host, std::shared_ptr<TimerClock> clock = nullptr);
  ~EngineImpl();
  EngineImpl(const EngineImpl&) = delete;
  EngineImpl& operator=(const EngineImpl&) = delete;

  // The program. A run takes the current one once, and keeps it alive for
  // as long as it runs.
  std::shared_ptr<const Program> program() EXCLUDES(mu_);
  // The same, with its generation: a number that every publish changes.
  std::shared_ptr<const Program> program(std::uint64_t& generation) EXCLUDES(mu_);
  // True while the program of `generation` is the current one; no lock.
  bool isCurrent(std::uint64_t generation) const noexcept {
    return generation_.load(std::memory_order_acquire) == generation;
  }
  // Makes `next` the current program in one step and gives back the one it
  // replaces, with the programs runs retired, for the caller to release
  // outside the lock.
  std::vector<std::shared_ptr<const Program>> publish(std::shared_ptr<const Program> next)
      EXCLUDES(mu_);
  // Makes the program of no script the current one, without allocating:
  // what a Load that ran out of memory leaves.
  void publishEmpty() noexcept EXCLUDES(mu_);
  // A run that ends lets go of its program here. When the run held the
  // last reference (a Load replaced the program meanwhile), the program is
  // kept for the next Load to release: tearing down a large script must not
  // fall on a small run's caller.
  void retire(std::shared_ptr<const Program>&& program) EXCLUDES(mu_);
  // The program of no script.
  const std::shared_ptr<const Program>& emptyProgram() const { return empty_; }

  void setLimits(const Limits& limits);
  // newContext: fills in the engine and the embedder's bounds.
  void initContext(Context& ctx);
  // Cancels the timers and ends all host calls; see ~Engine.
  void shutdown();
  // One timer repetition: the scheduler's callback (in commands.cpp, beside
  // cmdTimer).
  void runTimer(const std::string& command, const std::shared_ptr<const RunOrigin>& origin);

  // Variables.
  // Appends the value of `%name` (lowerName: `name` lower-cased) to `out`;
  // `slot`: the name's slot in `code` (Context::local).
  void appendVar(const Context& ctx, const CodeView& code, std::uint8_t slot, std::string_view name,
                 std::string_view lowerName, std::string& out) EXCLUDES(mu_);
  // Sets a global; false, storing nothing, when that would take the globals
  // past the embedder's bound (Limits::maxGlobalBytes).
  [[nodiscard]] bool setGlobal(std::string_view lowerName, std::string_view value) EXCLUDES(mu_);
  void eraseGlobal(std::string_view lowerName) EXCLUDES(mu_);
  // inc/dec of a global under one hold of the lock, so that no timer can
  // slip a write in between the read and the write; false, as setGlobal,
  // when a new global would pass the bound.
  [[nodiscard]] bool addToGlobal(std::string_view lowerName, std::uint64_t delta) EXCLUDES(mu_);
  // True, with the integer, when `%name` holds an integer text within the
  // 64-bit range; false when it holds anything else or nothing.
  bool varInteger(const Context& ctx, const CodeView& code, std::uint8_t slot,
                  std::string_view name, std::string_view lowerName, std::int64_t& out)
      EXCLUDES(mu_);
  bool globalInteger(std::string_view lowerName, std::int64_t& out) EXCLUDES(mu_);
  std::map<std::string, std::string> globals() EXCLUDES(mu_);
  std::uint64_t globalsVersion() EXCLUDES(mu_);
  // For tests and tools: a global's value, and how many globals there are.
  std::optional<std::string> globalValue(std::string_view lowerName) EXCLUDES(mu_);
  std::size_t globalCount() EXCLUDES(mu_);
  // What the globals count as holding (see kGlobalCost), tables included.
  std::size_t globalBytes() EXCLUDES(mu_);

  // Tables (tables.cpp). Names and keys are given as written and looked up
  // lower-cased. They count against the globals' bound: each item as a
  // global would (kGlobalCost, its key, the key lower-cased when that
  // differs, its value), and each table kGlobalCost and its name.
  // Sets `key` of `table` to `value`, making either as needed; false,
  // storing nothing, when that would take the globals past their bound.
  [[nodiscard]] bool tableSet(std::string_view table, std::string_view key, std::string_view value)
      EXCLUDES(mu_);
  // Removes a key; a table whose last key goes goes with it.
  void tableErase(std::string_view table, std::string_view key) EXCLUDES(mu_);
  void tableFree(std::string_view table) EXCLUDES(mu_);
  // Returns `f(table)`, called under the lock with the table named
  // `lowerName` or with null when there is none. `f` reads the table (and
  // may compact it, see Table::at); it must not call into the engine.
  template <class F>
  auto withTable(std::string_view lowerName, F&& f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = tables_.find(lowerName);
    return f(it == tables_.end() ? static_cast<Table*>(nullptr) : &it->second);
  }
  std::map<std::string, TableItems> tables() EXCLUDES(mu_);
  std::uint64_t tablesVersion() EXCLUDES(mu_);

  // Registered identifiers and commands, keyed by the lower-cased name.
  // The counts let the hot path skip every lookup while none is
  // registered, or while none replaces a built-in.
  void registerIdentifier(std::string lowerName, Registered<IdentifierFunction> r) EXCLUDES(mu_);
  void registerCommand(std::string lowerVerb, Registered<CommandFunction> r) EXCLUDES(mu_);
  std::shared_ptr<const IdentifierFunction> identifier(std::string_view lowerName, bool builtIn)
      EXCLUDES(mu_);
  std::shared_ptr<const CommandFunction> command(std::string_view lowerVerb, bool builtIn)
      EXCLUDES(mu_);
  bool anyIdentifier(bool builtIn) const noexcept {
    return (builtIn ? identOverrides_ : identCount_).load(std::memory_order_relaxed) != 0;
  }
  bool anyCommand(bool builtIn) const noexcept {
    return (builtIn ? commandOverrides_ : commandCount_).load(std::memory_order_relaxed) != 0;
  }

  // The user list (identity.hpp): null until the embedder sets one, and
  // then levels take effect.
  std::shared_ptr<const UserList> userList() EXCLUDES(mu_);
  void setUserList(std::shared_ptr<const UserList> list) EXCLUDES(mu_);
  // The level of `sender` by the user list; kDefaultLevel without one.
  std::int64_t senderLevel(const Sender& sender) EXCLUDES(mu_);
  // A script's userlevel line from `sender`: gives `mask` (checked by the
  // caller) the level `level`, adding its entry or changing it, or removes
  // the entry when `level` is 0. Read, checked and replaced under one hold
  // of the lock, so that two changes at once never lose one. True with the
  // new list and its version in `entries` and `version`; false, changing
  // nothing, with the reason in `why`, when `sender` is not at the top of
  // the list by an entry that matches it, or would not be after the change,
  // or when there is nothing to remove.
  bool editUserList(const Sender& sender, std::string_view mask, std::int64_t level,
                    std::vector<UserEntry>& entries, std::uint64_t& version, std::string_view& why)
      EXCLUDES(mu_);

  // The generator of $rand: a draw from 0 to `width`, both included.
  std::uint64_t draw(std::uint64_t width) EXCLUDES(rngMu_);
  // The buckets of $ratelimit.
  RateTable& rates() { return rates_; }
  // The compiled patterns of $regex and $regsub.
  RegexCache& regexes() { return regexes_; }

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
  std::optional<std::vector<std::string>> hostChannels() {
    return stopped() ? std::nullopt : host_.Channels();
  }
  std::optional<std::size_t> hostNickCount(std::string_view c) {
    return stopped() ? std::nullopt : host_.NickCount(c);
  }
  std::optional<ChannelNick> hostNickAt(std::string_view c, std::size_t n) {
    return stopped() ? std::nullopt : host_.NickAt(c, n);
  }
  std::optional<ChannelNick> hostFindNick(std::string_view c, std::string_view n) {
    return stopped() ? std::nullopt : host_.FindNick(c, n);
  }
  void hostUserListChanged(const std::vector<UserEntry>& entries, std::uint64_t version) {
    if (!stopped()) host_.UserListChanged(entries, version);
  }
  void hostUserListRefused(std::string_view why) {
    if (!stopped()) host_.UserListRefused(why);
  }

  Scheduler& timers() { return *timers_; }

 private:
  template <class F>
  static void putRegistered(NameMap<Registered<F>>& map, std::string name, Registered<F> r,
                            std::atomic<std::size_t>& count, std::atomic<std::size_t>& overrides);

  Host& host_;
  // The engine's lock: it guards the current program, the globals, the
  // tables and the registered functions, and is held only for short steps,
  // never while a block runs, text is expanded or the host is called.
  Mutex mu_;
  const std::shared_ptr<const Program> empty_;
  std::shared_ptr<const Program> program_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const Program>> retired_ GUARDED_BY(mu_);
  VarMap globals_ GUARDED_BY(mu_);
  std::uint64_t globalsVersion_ GUARDED_BY(mu_) = 0;
  std::size_t globalBytes_ GUARDED_BY(mu_) = 0;  // what globals_ and tables_ count as holding
  NameMap<Table> tables_ GUARDED_BY(mu_);        // keyed by the lower-cased name
  std::uint64_t tablesVersion_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const UserList> users_ GUARDED_BY(mu_);
  std::uint64_t usersVersion_ GUARDED_BY(mu_) = 0;  // counts editUserList's changes
  NameMap<Registered<IdentifierFunction>> identifiers_ GUARDED_BY(mu_);
  NameMap<Registered<CommandFunction>> commands_ GUARDED_BY(mu_);
  std::atomic<std::size_t> identCount_{0}, identOverrides_{0};
  std::atomic<std::size_t> commandCount_{0}, commandOverrides_{0};

  Mutex rngMu_;
  std::mt19937_64 rng_ GUARDED_BY(rngMu_);
  RateTable rates_;
  RegexCache regexes_;

  std::atomic<std::uint64_t> maxStatements_{0};
  std::atomic<std::size_t> maxText_{kMaxText};
  std::atomic<std::int64_t> maxDurationMs_{0};
  std::atomic<std::size_t> maxGlobalBytes_{kMaxGlobalBytes};
  std::atomic<bool> stopped_{false};
  // Changed, under mu_, with every program published.
  std::atomic<std::uint64_t> generation_{0};

  const std::shared_ptr<Scheduler> timers_;
};

inline bool EngineImpl::varInteger(const Context& ctx, const CodeView& code, std::uint8_t slot,
                                   std::string_view name, std::string_view lowerName,
                                   std::int64_t& out) {
  if (const Value* v = ctx.local(code, slot, name)) return v->integer(out);
  return globalInteger(lowerName, out);
}

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_ENGINE_HPP_
