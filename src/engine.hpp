// SPDX-License-Identifier: MIT
// An engine (EngineImpl): the publication of its current program, and the
// parts it composes, each with its own header and lock: the globals and
// tables (Globals), the embedder's functions and user list (Registry), the
// way to the host (HostGate), the library's state (LibraryState) and the
// timers (Scheduler). initContext hands a run the parts (Context's
// EngineParts), so that a phase includes the headers of the parts it uses
// and not this one; the public Engine (api.cpp) drives it.
#ifndef IRCSCRIPT_SRC_ENGINE_HPP_
#define IRCSCRIPT_SRC_ENGINE_HPP_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chantypes.hpp"
#include "context.hpp"
#include "globals.hpp"
#include "host_gate.hpp"
#include "ircscript/ircscript.hpp"
#include "library_state.hpp"
#include "mutex.hpp"
#include "registry.hpp"
#include "timers.hpp"

namespace ircscript::internal {

struct Program;

// Bytes in one text that a run builds (an expanded line, operand or value),
// unless the embedder's Limits say otherwise. A text that would grow beyond
// it halts the run, so that a loop that doubles a variable cannot take the
// host's memory.
inline constexpr std::size_t kMaxText = Limits{}.maxTextBytes;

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
  // Lets go of this thread's reference to the program (see ProgramHold)
  // when it is this engine's and no run uses it: a Load releases the
  // program it replaces itself.
  void dropThreadProgram() noexcept;

  void setLimits(const Limits& limits);
  // The host's channel prefixes (Engine::SetChannelTypes).
  ChannelTypes& channelTypes() { return channelTypes_; }
  // newContext: fills in the engine's parts and the embedder's bounds.
  void initContext(Context& ctx);
  // Cancels the timers and ends all host calls; see ~Engine.
  void shutdown();
  // One timer repetition: the scheduler's callback.
  void runTimer(const std::string& command, const std::shared_ptr<const RunOrigin>& origin);

  // The parts.
  Globals& vars() { return vars_; }
  Registry& registry() { return registry_; }
  HostGate& gate() { return gate_; }
  LibraryState& lib() { return lib_; }
  Scheduler& timers() { return *timers_; }

 private:
  friend class ProgramHold;

  HostGate gate_;
  // Tells this engine's entries in the threads' caches of the program
  // (ProgramHold) from those of an engine that had its address before.
  const std::uint64_t id_;
  // The lock of the program's publication: held only to swap or copy the
  // reference, never while a block runs or the host is called.
  Mutex mu_;
  const std::shared_ptr<const Program> empty_;
  std::shared_ptr<const Program> program_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const Program>> retired_ GUARDED_BY(mu_);
  Globals vars_;
  Registry registry_;
  LibraryState lib_;

  std::atomic<std::uint64_t> maxStatements_{0};
  std::atomic<std::size_t> maxText_{kMaxText};
  std::atomic<std::int64_t> maxDurationMs_{0};
  ChannelTypes channelTypes_;
  // Changed, under mu_, with every program published.
  std::atomic<std::uint64_t> generation_{0};

  const std::shared_ptr<Scheduler> timers_;
  // What initContext gives each run; set once the parts above exist.
  const EngineParts parts_;
};

// Marks the current thread as inside a call of the engine: an entry point
// of the embedder (api.cpp) or a timer's repetition (runTimer); made after
// the reference that keeps the engine alive for the call, so that it ends
// first. The engine's destruction relies on it (shutdown): an engine
// destroyed inside a call cannot wait there for its running repetitions
// (the thread may hold a lock of the host's that a repetition waits for),
// so the outermost call of that engine on the thread waits when it ends.
// Each call also retries a timer thread's start that failed.
class EngineCall {
 public:
  explicit EngineCall(EngineImpl& engine) noexcept;
  ~EngineCall();
  EngineCall(const EngineCall&) = delete;
  EngineCall& operator=(const EngineCall&) = delete;

 private:
  friend class EngineImpl;
  EngineImpl& engine_;
  EngineCall* outer_;
  bool joinAtEnd_ = false;  // the engine was shut down inside it
};

// The current program, held for as long as a run runs: what a run takes
// first. Each thread keeps a reference to the last program it ran of each
// of the last few engines it ran, and reuses it, without the engine's lock
// or a count of references, for as long as no Load has replaced it (the generation tells, without a
// lock); after a Load the thread's next run takes the new one under the lock once and retires the
// old (EngineImpl::retire: its teardown falls on a Load, never on a small run). A run nested in one
// that holds a program that a Load has replaced meanwhile takes its own reference, the old way.
struct ThreadProgram;

class ProgramHold {
 public:
  explicit ProgramHold(EngineImpl& eng);
  ~ProgramHold();
  ProgramHold(const ProgramHold&) = delete;
  ProgramHold& operator=(const ProgramHold&) = delete;

  const Program& operator*() const noexcept { return *program_; }
  const Program* operator->() const noexcept { return program_; }
  const Program* get() const noexcept { return program_; }
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  EngineImpl& eng_;
  const Program* program_ = nullptr;
  std::uint64_t generation_ = 0;
  ThreadProgram* entry_ = nullptr;      // the thread's reference, counted in its users
  std::shared_ptr<const Program> own_;  // otherwise
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_ENGINE_HPP_
