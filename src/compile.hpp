// SPDX-License-Identifier: MIT
// The engine's private program: what compile makes of a parsed Script, and
// all that a run reads. Its external interface is compile(Script), the
// lookups findAlias and handlersOf, and bodyOf.
//
// Load builds only the tables of aliases and handlers; each alias or
// handler body is compiled into a Body on its first run (bodyOf), and each
// statement's text into its plan (a CmdPlan or CondPlan, built by exec) on
// the statement's first run, so that Load stays one pass over the text and
// a script pays only for what it runs. In a Body the statements are flat:
// each block is a run of consecutive nodes, and a node names its command
// line or condition, and its blocks by index. Texts are views into the
// Script, which the program owns.
#ifndef IRCSCRIPT_SRC_COMPILE_HPP_
#define IRCSCRIPT_SRC_COMPILE_HPP_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events.hpp"
#include "ircscript/ircscript.hpp"
#include "wild.hpp"

namespace ircscript::internal {

// The compiled form of a statement's text.
struct Plan {
  virtual ~Plan() = default;
};

// Where a statement's plan is kept once built. The first thread to build
// it installs it; a slot copied or moved (while the program is built)
// starts empty.
class PlanSlot {
 public:
  PlanSlot() noexcept = default;
  PlanSlot(const PlanSlot&) noexcept {}
  PlanSlot(PlanSlot&&) noexcept {}
  PlanSlot& operator=(const PlanSlot&) = delete;
  PlanSlot& operator=(PlanSlot&&) = delete;
  ~PlanSlot() { delete plan_.load(std::memory_order_acquire); }

  const Plan* get() const noexcept { return plan_.load(std::memory_order_acquire); }
  // Installs `plan` unless another thread was first; returns the plan that
  // stays, and takes ownership of `plan` either way.
  const Plan* install(const Plan* plan) const noexcept {
    const Plan* expected = nullptr;
    if (plan_.compare_exchange_strong(expected, plan, std::memory_order_acq_rel)) return plan;
    delete plan;  // another thread compiled the same statement first
    return expected;
  }

 private:
  mutable std::atomic<const Plan*> plan_{nullptr};
};

using BlockRef = std::uint32_t;
inline constexpr BlockRef kNoBlock = UINT32_MAX;  // an absent block

// One alias's or handler's statements, compiled; block 0 is the body.
struct Body : Plan {
  // A block: nodes [first, first + count).
  struct Block {
    std::uint32_t first = 0, count = 0;
  };
  // A statement: what running it reads first is all in its node.
  struct Node {
    enum Kind : std::uint8_t { kCmd, kIf, kWhile } kind = kCmd;
    // kIf: the conditions with their blocks, branches[a, a + b) (the if's
    // own, then its elseifs in order), and the else block `c`.
    // kWhile: the body `c`.
    std::uint32_t a = 0, b = 0;
    BlockRef c = kNoBlock;
    // kCmd: the command line, and its CmdPlan; kWhile: the condition as
    // written between the parentheses, and its CondPlan.
    std::string_view text;
    PlanSlot plan;
  };
  struct Branch {
    std::string_view cond;  // as written between the parentheses
    BlockRef body = kNoBlock;
    PlanSlot plan;  // a CondPlan
  };

  std::vector<Block> blocks;
  std::vector<Node> nodes;
  std::vector<Branch> branches;
};

struct Program {
  struct Alias {
    std::string_view name;  // lower case
    const ircscript::Block* body;
    PlanSlot compiled;  // its Body
  };
  // One `on` handler, with what dispatch works out once per Load.
  struct Handler {
    const ircscript::Block* body;
    PlanSlot compiled;  // its Body
    enum TargetKind : std::uint8_t { kAny, kChannels, kOthers, kExact } targetKind;
    std::string_view target;  // kExact: the one target, compared without regard to case
    std::string match;        // the pattern, lower-cased
    WildFilter filter;        // what the pattern demands of a text
  };

  // The aliases by lower-cased name, in byte order.
  std::vector<Alias> aliases;
  // The handlers of each event the engine fires, in script order. Handlers
  // of any other event never run, and are not kept.
  std::array<std::vector<Handler>, kEventKinds> handlers;
  // Owns every text the program refers to.
  Script script;

  // The alias `lowerName`, or null.
  const Alias* findAlias(std::string_view lowerName) const noexcept;
  const std::vector<Handler>& handlersOf(EventKind kind) const noexcept {
    return handlers[static_cast<std::size_t>(kind)];
  }
};

// Compiles a parsed script into a program; bodies and statements are left
// to their first run.
std::shared_ptr<const Program> compile(Script script);

// The compiled form of `body`, built on the first call for its slot. No
// nesting depth exhausts the stack.
const Body& bodyOf(const ircscript::Block* body, const PlanSlot& slot);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_COMPILE_HPP_
