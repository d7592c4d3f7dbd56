// SPDX-License-Identifier: MIT
// The state of one run (Context): its locals, parameters, nick, channel and
// target, how it ended, its depth and its bounds, and the scratch buffers
// that its expansions reuse. A context belongs to the thread of its run.
#ifndef IRCSCRIPT_SRC_CONTEXT_HPP_
#define IRCSCRIPT_SRC_CONTEXT_HPP_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ircscript/ircscript.hpp"
#include "limits.hpp"
#include "program.hpp"
#include "value.hpp"

namespace ircscript::internal {

class EngineImpl;
class Globals;
class Registry;
class HostGate;
class LibraryState;
class Scheduler;

// The parts of the engine that a run works with. EngineImpl (engine.hpp)
// composes them and hands them to each run (initContext); a phase includes
// the headers of the parts it calls, and needs engine.hpp only to start
// runs or to read the program's publication.
struct EngineParts {
  EngineImpl* eng = nullptr;     // the program's publication; starting runs
  Globals* vars = nullptr;       // globals and tables (globals.hpp)
  Registry* registry = nullptr;  // the embedder's functions and user list (registry.hpp)
  HostGate* gate = nullptr;      // host operations, and whether the engine stopped (host_gate.hpp)
  LibraryState* lib =
      nullptr;  // the generator, rate buckets, compiled patterns (library_state.hpp)
  Scheduler* timers = nullptr;  // the timers (timers.hpp)
};

// A run with a deadline reads the clock once in this many statements (a
// power of two), and at the statement after one that called the host or a
// registered function.
inline constexpr std::uint32_t kClockEvery = 256;

// A run's local variables, keyed by the name exactly as written. Runs hold
// few locals, so a short list searched in order beats hashing; a run that
// makes many gets a hash index beside the list, so that neither its own
// lookups nor the reads of globals (which look for a local first) grow with
// the number of its locals.
class Locals {
 public:
  const Value* find(std::string_view name) const noexcept {
    if (!index_.empty()) return findIndexed(name);
    for (const auto& [k, v] : vars_)
      if (sameName(k, name)) return &v;
    return nullptr;
  }
  Value* find(std::string_view name) noexcept {
    return const_cast<Value*>(static_cast<const Locals*>(this)->find(name));
  }
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name) noexcept;

  // The local `name`, whose slot (kSlots) is `slot` in the run's body: as
  // find, through where the slot's name was found last while no local was
  // made or removed since.
  const Value* findAt(std::uint8_t slot, std::string_view name) const noexcept {
    SlotEntry& e = slots_[slot];
    if (e.version != version_) {
      e.version = version_;
      e.position = position(name);
    }
    return e.position == kNowhere ? nullptr : &vars_[e.position].second;
  }

 private:
  // From this many locals on, lookups go through the index.
  static constexpr std::size_t kIndexFrom = 16;
  // Index slots: 0 is free, kRemoved a removed entry, others a position in
  // vars_ plus one.
  static constexpr std::uint32_t kRemoved = UINT32_MAX;

  // Names are short, and lookups run for every %name of every line: the
  // bytes are compared in place.
  static bool sameName(std::string_view k, std::string_view name) noexcept {
    if (k.size() != name.size()) return false;
    for (std::size_t i = 0; i < k.size(); ++i)
      if (k[i] != name[i]) return false;
    return true;
  }
  const Value* findIndexed(std::string_view name) const noexcept;
  // The index slot that holds `name`, or the free one where it would go.
  std::size_t slotOf(std::string_view name) const noexcept;
  void reindex();

  std::vector<std::pair<std::string, Value>> vars_;
  std::vector<std::uint32_t> index_;  // open addressing, a power of two in size
  std::size_t removed_ = 0;           // kRemoved slots in index_

  // Where the local `name` stands in the list, or kNowhere.
  static constexpr std::uint32_t kNowhere = UINT32_MAX;
  std::uint32_t position(std::string_view name) const noexcept;
  // Changes whenever a local is made or removed (changed()): a position
  // found in the list holds as long as it stays the same. Never 0, which
  // a slot not looked up yet holds.
  void changed() noexcept {
    if (++version_ == 0) {
      // Wrapped around: what the slots hold could look current again.
      slots_ = {};
      version_ = 1;
    }
  }
  struct SlotEntry {
    std::uint32_t version = 0;
    std::uint32_t position = kNowhere;
  };
  std::uint32_t version_ = 1;
  mutable std::array<SlotEntry, kSlots> slots_{};
};

// A run's positional parameters: borrowed, never copied, from the list given
// to RunAlias or Run, the words of an event's text or a timer's own copy.
class Params {
 public:
  Params() = default;
  Params(const std::string* strs, std::size_t n) : strs_(strs), n_(n) {}
  Params(const std::string_view* views, std::size_t n) : views_(views), n_(n) {}
  std::size_t size() const noexcept { return n_; }
  std::string_view operator[](std::size_t i) const noexcept {
    return strs_ ? std::string_view(strs_[i]) : views_[i];
  }
  // The parameters as views; `buf` holds them when they are strings.
  std::span<const std::string_view> views(std::vector<std::string_view>& buf) const {
    if (!strs_) return {views_, n_};
    buf.assign(strs_, strs_ + n_);
    return buf;
  }

 private:
  const std::string* strs_ = nullptr;
  const std::string_view* views_ = nullptr;
  std::size_t n_ = 0;
};

// What some events tell beside their sender, target and text.
struct EventExtra {
  // The text the header's pattern must match, when it is not the event's
  // text (RAW: the line's command).
  std::string_view match;
  bool ownMatch = false;
  std::string_view knick;   // KICK: who was kicked
  std::string_view opnick;  // OP, DEOP, VOICE, DEVOICE: whose status changed
  std::string_view rawcmd;  // RAW: the line's command
};

// What a timer keeps of the run that set it: the four fields every
// repetition receives. Shared by all the timers that one run sets.
struct RunOrigin {
  std::vector<std::string> params;
  std::string nick, channel, target;
  const void* part = nullptr;  // the Context::body of the run that set the first timer
  std::size_t bytes = 0;       // what the record holds on the heap, worked out once
};

// Reusable buffers for expansion. Runs take them from a per-thread pool, so
// that a warm thread expands lines without allocating.
struct Scratch {
  std::string line;                // a command's expanded arguments; a dispatch's lower-cased text
  std::string left, right;         // condition operands
  std::string value;               // an identifier's value; a raw line
  std::string name;                // a name or verb lower-cased at run time
  std::vector<std::size_t> marks;  // argument bounds of nested identifier calls
  std::vector<std::string_view> words;        // a dispatch's parameters
  std::vector<std::uint32_t> handlers, work;  // a dispatch's candidate handlers
  std::vector<std::string_view> args;         // a registered identifier's arguments
  std::vector<std::string_view> params;       // the parameters, for a registered function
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

// Work, counted in bytes of text handled, that a run does inside one
// statement before it looks at its deadline and at the engine's stop flag
// again (addWork): one statement may call thousands of identifiers on long
// texts, and must stop in the middle as promptly as a loop stops between
// statements. About a millisecond of text work.
inline constexpr std::size_t kWorkPerPoll = std::size_t{1} << 18;
// What one identifier call or condition operand counts besides its bytes,
// so that many calls on short texts look at the clock too.
inline constexpr std::size_t kCallWork = 64;

// The state of one run: one alias invocation, one handler or one timer
// repetition. Used by the run's own thread only.
//
// A run started on a thread while another run is under way on it (from one
// of that run's host operations or registered functions) is nested in it:
// initContext links the two. Its blocks count from 0, as any run's do; what
// bounds the nesting is the count of runs (kMaxNestedRuns) and the stack
// left (kStackMargin), whatever the engine, since they share one stack. A
// nested run of the same engine shares the outer run's statement count and
// deadline, which it hands back when it ends.
//
// An alias called from a run (callAlias) runs in a Context of its own, with
// its own locals and parameters; it shares the run's nick, channel and
// target, its depth, budget and program, and is linked as the innermost
// context of the thread while it runs, so that a run nested in it through
// the host shares its budget too.
struct Context : EngineParts {
  Context() = default;
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Body* body = nullptr;  // the body the run's blocks belong to
  CodeView code;               // its texts
  Locals locals;

  // The local whose name is `name`, or null: through the name's slot of
  // `code` (kSlots) when `code` is the run's own body's texts, whose slots
  // the locals remember; by name otherwise.
  const Value* local(const CodeView& where, std::uint8_t slot, std::string_view name) const {
    if (slot >= kSlots || where.text != code.text) return locals.find(name);
    return locals.findAt(slot, name);
  }
  Value* local(const CodeView& where, std::uint8_t slot, std::string_view name) {
    return const_cast<Value*>(static_cast<const Context*>(this)->local(where, slot, name));
  }
  Params params;
  std::string_view nick, channel, target;
  // The event's sender beside its nick (empty when unknown), and whether
  // the run has a sender at all: an alias or a connect event has none.
  std::string_view user, host, account;
  bool hasSender = false;
  Sender sender() const { return Sender{nick, user, host, account}; }
  // What an event tells beside its sender, target and text ($knick,
  // $opnick, $rawcmd): null outside the events that have it. It lives on
  // the dispatch's stack, as long as the runs it starts.
  const EventExtra* extra = nullptr;
  // Once true, no further statement of the run runs; `ended` says why.
  bool halt = false;
  Outcome ended = Outcome::kCompleted;
  // A `break` (Node::kJump | Node::kBreak) or `continue` (Node::kJump) of
  // the innermost while loop, under way: it sets `halt` too, so that the
  // blocks inside the loop's body end as for a halt, and the loop clears
  // both.
  std::uint8_t jump = 0;
  std::int64_t depth = 0;

  // Where `nick` points when the run owns its text (the host's nick).
  std::string ownNick;
  // Made by the first timer the run sets.
  std::shared_ptr<const RunOrigin> origin;

  // Bounds set by the embedder (Limits); zero means none.
  bool limited = false;
  std::size_t maxText = Limits{}.maxTextBytes;  // never 0: "no bound" is the largest size
  std::uint64_t statements = 0;
  std::uint64_t maxStatements = 0;
  std::chrono::steady_clock::time_point deadline{};
  bool hasDeadline = false;
  std::uint32_t clockTicks = 0;
  // Work inside the current statement since the last look (kWorkPerPoll).
  std::size_t work = 0;

  // What $regml reads: the first match of the run's last $regex, then its
  // groups, one after another in `regml`, item k ending at regmlEnds[k] for
  // k below regmlItems; none after a $regex that found nothing. An alias
  // called has its own.
  std::string regml;
  std::uint32_t regmlEnds[1 + kMaxRegmlGroups];
  std::size_t regmlItems = 0;

  // The run this one is nested in, or null; `linked` once initContext has
  // made this the innermost run of its thread. `runs`: the runs nested on
  // the thread, this one included.
  Context* outer = nullptr;
  bool linked = false;
  std::int64_t runs = 1;
  // The program the run's aliases are called from, and the engine's
  // program generation when the run took it; `heldProgram` keeps it alive
  // when the run took it itself (a timer's repetition, lazily).
  const Program* program = nullptr;
  std::uint64_t generation = 0;
  std::shared_ptr<const Program> heldProgram;
  // Aliases called, nested, up to this context (0: the run's own body).
  std::int64_t calls = 0;
  // A called alias: where `return VALUE` puts its value, when its caller
  // takes one (a `$name(...)` call); `returning` once `return` ended it.
  std::string* returned = nullptr;
  bool returning = false;
  // No block starts while the stack is below this address (kStackMargin
  // above the thread's stack's end); 0 when the stack is not known.
  std::uintptr_t stackFloor = 0;

  ScratchLease scratch;
};

// Calls the alias `lowerName` of the run's program from `ctx`, with the
// parameters `params` (a command line's: the words of its expanded text) or
// `args` (a `$name(...)` call's arguments). `value`, when given, receives
// what `return VALUE` gives back (nothing when the alias ends otherwise).
// False, calling nothing, when the program defines no such alias, or when
// a Load has replaced the program the run started with. A call that ends
// the run (halt, a bound) stops `ctx` with the same Outcome; one nested
// beyond kMaxCalls stops it with Outcome::kCallLimit.
bool callAlias(Context& ctx, std::string_view lowerName, std::string_view params,
               std::string* value);
bool callAlias(Context& ctx, std::string_view lowerName, std::span<const std::string_view> args,
               std::string* value);
// (Defined in exec.cpp, beside runBlock; declared here, below the phases
// that call it: a command line and an identifier call.)

// Makes `callee` the innermost context of this thread; returns the one it
// was (the caller), for Context's destructor to link back.
Context* linkCall(Context& callee) noexcept;

// Looks at the engine's stop flag and the run's deadline in the middle of a
// statement; true, with the run stopped, when either says to stop.
bool pollRun(Context& ctx);

// Counts `bytes` of work inside a statement; true, with the run stopped,
// once the run must end (see pollRun). Cheap until kWorkPerPoll is reached.
inline bool addWork(Context& ctx, std::size_t bytes) {
  ctx.work += bytes;
  if (ctx.work < kWorkPerPoll) [[likely]]
    return false;
  return pollRun(ctx);
}

// After a call that may have taken long (the host's, or an embedder's
// function): the next addWork looks at the clock and the stop flag.
inline void pollSoon(Context& ctx) { ctx.work = kWorkPerPoll; }

// Ends the run for `why`, unless it has already ended.
inline void stopRun(Context& ctx, Outcome why) {
  if (ctx.halt) return;
  ctx.halt = true;
  ctx.ended = why;
}

// What a registered function sees of the run `ctx`; the parameters' views
// may live in `buf`.
inline CallContext callContext(const Context& ctx, std::vector<std::string_view>& buf) {
  return CallContext{ctx.nick, ctx.target, ctx.channel, ctx.params.views(buf), ctx.sender()};
}

// True when the stack of the calling thread is below `ctx.stackFloor`.
inline bool stackLow(const Context& ctx) noexcept {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < ctx.stackFloor;
}

// How a run that has returned ended.
inline Outcome outcomeOf(const Context& ctx) { return ctx.halt ? ctx.ended : Outcome::kCompleted; }

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_CONTEXT_HPP_
