// SPDX-License-Identifier: MIT
// Running the program: runAlias and fire make a run's context and run a
// block; runBlock, runIf and runWhile walk the statements, all of which
// Load compiled, with the loops' break and continue.
#include "exec.hpp"

#include <chrono>

#include "commands.hpp"
#include "cond.hpp"
#include "engine.hpp"
#include "identity.hpp"
#include "limits.hpp"
#include "text.hpp"
#include "wild.hpp"

namespace ircscript::internal {

namespace {

// Counts one statement against the run's Limits; false, with the run
// stopped, once a bound is reached.
bool checkLimits(Context& ctx) {
  if (ctx.maxStatements != 0 && ++ctx.statements > ctx.maxStatements) {
    stopRun(ctx, Outcome::kStatementLimit);
    return false;
  }
  if (ctx.hasDeadline) {
    // The clock is read every kClockEvery statements (cheap, and still
    // prompt) and after a command that called the host.
    if ((++ctx.clockTicks & (kClockEvery - 1)) == 0 &&
        std::chrono::steady_clock::now() >= ctx.deadline) {
      stopRun(ctx, Outcome::kTimeLimit);
      return false;
    }
  }
  return true;
}

inline bool withinLimits(Context& ctx) { return !ctx.limited || checkLimits(ctx); }

// Out of line, so that the block loop that calls them stays small.
[[gnu::noinline]] void runIf(Context& ctx, const Node& s);
[[gnu::noinline]] void runWhile(Context& ctx, const Node& s);

}  // namespace

namespace {

// The statements of block `ref`, once runBlock has checked that the block
// may start. Inlined into the loop too: a pass of a short body costs no call.
[[gnu::always_inline]] inline void runStatements(Context& ctx, BlockRef ref) {
  const Body& body = *ctx.body;
  const Block b = body.blocks()[ref];
  const Node* const nodes = body.nodes();
  for (std::uint32_t k = b.first, end = b.first + b.count; k < end; ++k) {
    if (ctx.halt || !withinLimits(ctx)) break;
    if (ctx.gate->stopped()) {
      stopRun(ctx, Outcome::kEngineDestroyed);
      break;
    }
    const Node& s = nodes[k];
    switch (s.kind) {
      case Node::kCmd:
        if (s.isJump()) [[unlikely]] {
          ctx.jump = s.jump();
          ctx.halt = true;
        } else if (s.isStep() && !ctx.registry->anyCommand(true)) {
          runStep(ctx, ctx.code, s);
        } else {
          runCommandNode(ctx, ctx.code, s);
        }
        break;
      case Node::kIf:
        runIf(ctx, s);
        break;
      case Node::kWhile:
        runWhile(ctx, s);
        break;
    }
  }
}

}  // namespace

void runBlock(Context& ctx, BlockRef ref) {
  if (ref == kNoBlock || ctx.halt) return;
  if (++ctx.depth > kMaxDepth || stackLow(ctx)) {
    // The block that is too deep, or that the stack left has no room for,
    // halts the run; none of it runs.
    stopRun(ctx, Outcome::kDepthLimit);
    --ctx.depth;
    return;
  }
  runStatements(ctx, ref);
  --ctx.depth;
}

namespace {

void runIf(Context& ctx, const Node& s) {
  // The first branch whose condition holds runs; later conditions are not
  // evaluated, even when that branch's block is absent. A condition that
  // reached a bound of the run has halted it.
  const Branch* const branches = ctx.body->branches();
  for (std::uint32_t k = s.firstBranch(), end = k + s.branchCount(); k < end; ++k) {
    const Branch& branch = branches[k];
    if (evalCond(ctx, ctx.code, branch.cond)) {
      runBlock(ctx, branch.body);
      return;
    }
    if (ctx.halt) return;
  }
  runBlock(ctx, s.elseBlock());
}

void runWhile(Context& ctx, const Node& s) {
  // The body runs at most kMaxPasses times; reaching the cap is silent and
  // the statement after the loop runs next. The condition is evaluated
  // before the halt flag is looked at.
  const std::uint32_t cond = s.loopCond();
  const BlockRef body = s.loopBody();
  for (std::int64_t passes = 0; passes < kMaxPasses; ++passes) {
    if (!evalCond(ctx, ctx.code, cond) || ctx.halt) return;
    if (passes == 0) {
      runBlock(ctx, body);
    } else if (body != kNoBlock) {
      // The body starts at the depth and on the stack of the first pass,
      // which runBlock found room for (or the run has halted).
      if (!withinLimits(ctx)) return;
      ++ctx.depth;
      runStatements(ctx, body);
      --ctx.depth;
    } else if (!withinLimits(ctx)) {
      return;
    }
    if (ctx.jump != 0) {
      // break or continue of this loop: the blocks of the pass have ended;
      // the run goes on. A continue is a pass like any other.
      const bool leave = (ctx.jump & Node::kBreak) != 0;
      ctx.jump = 0;
      ctx.halt = false;
      if (leave) return;
    }
  }
}

// Runs `body` in `ctx` to its end; an exception from a host operation or a
// registered function ends the run, and goes no further.
Outcome runBody(Context& ctx, const Body& body) {
  try {
    ctx.body = &body;
    ctx.code = body.code();
    runBlock(ctx, body.root());
  } catch (...) {
    stopRun(ctx, Outcome::kException);
  }
  if (ctx.gate->stopped()) return Outcome::kEngineDestroyed;
  return outcomeOf(ctx);
}

void dispatch(EngineImpl& eng, const Program& program, std::uint64_t generation, EventKind kind,
              const Sender& from, bool hasSender, std::string_view target, std::string_view text,
              const EventExtra* extra, EventOutcome& result);

}  // namespace

Outcome runAlias(EngineImpl& eng, std::string_view name, const Params& params,
                 std::string_view target, std::string_view channel) {
  const std::string key = toLower(name);
  // The program stays alive for the whole run, even when a Load replaces it.
  const ProgramHold program(eng);
  const Program::Alias* alias = program->findAlias(key);
  if (alias == nullptr) return Outcome::kNoSuchAlias;
  Outcome outcome;
  {
    Context ctx;
    eng.initContext(ctx);
    ctx.program = program.get();
    ctx.generation = program.generation();
    ctx.params = params;
    ctx.target = target;
    ctx.channel = channel;
    try {
      // The nick is the host's at the moment the run starts. A run nested
      // too deep (see initContext) calls nothing, not even Me.
      if (!ctx.halt) ctx.ownNick = eng.gate().hostMe();
      ctx.nick = ctx.ownNick;
      outcome = runBody(ctx, *alias->body);
    } catch (...) {
      outcome = Outcome::kException;
    }
  }
  return outcome;
}

namespace {

// The run's program, taken now when the run has none yet (a timer's
// repetition); null once a Load has replaced the one the run took: the
// aliases of a script that is gone are called no more, and those of the
// new one do not belong to this run.
const Program* programOf(Context& ctx) {
  if (ctx.program == nullptr) {
    ctx.heldProgram = ctx.eng->program(ctx.generation);
    ctx.program = ctx.heldProgram.get();
  }
  return ctx.eng->isCurrent(ctx.generation) ? ctx.program : nullptr;
}

// callAlias, for both kinds of parameters: `setParams(callee)` gives the
// callee its parameters.
template <class SetParams>
bool callWith(Context& ctx, std::string_view lowerName, std::string* value, SetParams setParams) {
  const Program* program = programOf(ctx);
  if (program == nullptr || program->aliases.empty()) return false;
  const Program::Alias* alias = program->findAlias(lowerName);
  if (alias == nullptr) return false;
  if (ctx.calls >= kMaxCalls) {
    stopRun(ctx, Outcome::kCallLimit);
    return true;
  }
  {
    // The callee: its own locals, parameters and scratch; the caller's
    // nick, channel, target, depth, budget, program and stack bounds.
    Context callee;
    static_cast<EngineParts&>(callee) = ctx;
    callee.body = alias->body.get();
    callee.code = alias->body->code();
    callee.nick = ctx.nick;
    callee.channel = ctx.channel;
    callee.target = ctx.target;
    callee.user = ctx.user;
    callee.host = ctx.host;
    callee.account = ctx.account;
    callee.hasSender = ctx.hasSender;
    callee.extra = ctx.extra;
    callee.depth = ctx.depth;
    callee.maxText = ctx.maxText;
    callee.limited = ctx.limited;
    callee.statements = ctx.statements;
    callee.maxStatements = ctx.maxStatements;
    callee.deadline = ctx.deadline;
    callee.hasDeadline = ctx.hasDeadline;
    callee.clockTicks = ctx.clockTicks;
    callee.work = ctx.work;
    callee.runs = ctx.runs;
    callee.stackFloor = ctx.stackFloor;
    callee.program = ctx.program;
    callee.generation = ctx.generation;
    callee.calls = ctx.calls + 1;
    callee.returned = value;
    // Innermost on this thread while it runs; its destructor links the
    // caller back and hands the statement count back to it.
    callee.outer = linkCall(callee);
    callee.linked = true;
    setParams(callee);
    runBlock(callee, callee.body->root());
    ctx.clockTicks = callee.clockTicks;
    ctx.work = callee.work;
    if (callee.halt && !callee.returning) stopRun(ctx, callee.ended);
  }
  return true;
}

}  // namespace

bool callAlias(Context& ctx, std::string_view lowerName, std::string_view params,
               std::string* value) {
  return callWith(ctx, lowerName, value, [params](Context& callee) {
    // The words live in the caller's text, which stays as it is while the
    // callee runs; their views in the callee's own scratch.
    std::vector<std::string_view>& words = callee.scratch->words;
    words.clear();
    forEachWord(params, [&](std::string_view w) { words.push_back(w); });
    callee.params = Params(words.data(), words.size());
  });
}

bool callAlias(Context& ctx, std::string_view lowerName, std::span<const std::string_view> args,
               std::string* value) {
  return callWith(ctx, lowerName, value,
                  [args](Context& callee) { callee.params = Params(args.data(), args.size()); });
}

EventOutcome fire(EngineImpl& eng, EventKind kind, const Sender& from, bool hasSender,
                  std::string_view target, std::string_view text, const EventExtra* extra) {
  EventOutcome result;
  // The program never changes, so holding it is holding a copy of its list
  // of handlers: a Load during the dispatch does not change what runs.
  const ProgramHold program(eng);
  dispatch(eng, *program, program.generation(), kind, from, hasSender, target, text, extra, result);
  return result;
}

namespace {

// Whether a sender of `level` may run a handler that asks for `wanted`;
// worked out once per dispatch, and only when a handler with a level fits.
struct LevelCheck {
  bool known = false;
  bool noList = false;
  std::int64_t level = 0;
};

bool admits(EngineImpl& eng, const Sender& from, bool hasSender, std::int64_t wanted,
            LevelCheck& check) {
  if (!check.known) {
    check.known = true;
    const std::shared_ptr<const UserList> list = eng.registry().userList();
    check.noList = list == nullptr;
    // An event without a sender runs every handler, as it always has.
    if (!hasSender) check.noList = true;
    if (!check.noList) check.level = list->levelOf(from);
  }
  return check.noList || check.level >= wanted;
}

void dispatch(EngineImpl& eng, const Program& program, std::uint64_t generation, EventKind kind,
              const Sender& from, bool hasSender, std::string_view target, std::string_view text,
              const EventExtra* extra, EventOutcome& result) {
  const std::vector<Program::Handler>& handlers = program.handlersOf(kind);
  if (handlers.empty()) return;
  const bool chan = eng.channelTypes().isChannel(target);
  const bool textEvent = eventRow(kind).takesText;
  // The dispatch's own buffers: the text lower-cased once, the handlers it
  // may fit, and its words, which every handler's run takes as its
  // parameters.
  ScratchLease scratch;
  std::string& lowered = scratch->line;
  lowered.clear();
  std::vector<std::uint32_t>& candidates = scratch->handlers;
  if (textEvent) {
    appendLower(lowered, extra != nullptr && extra->ownMatch ? extra->match : text);
    program.index[static_cast<std::size_t>(kind)].candidates(lowered, candidates, scratch->work);
  } else {
    candidates.resize(handlers.size());
    for (std::size_t i = 0; i < handlers.size(); ++i) candidates[i] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::string_view>& words = scratch->words;
  words.clear();
  bool haveWords = false;
  // The handlers of one event share one deadline, set as the first starts:
  // maxDuration bounds what the caller waits for one event, however many
  // handlers fit it. Each handler counts its own statements.
  bool started = false;
  bool hasDeadline = false;
  std::chrono::steady_clock::time_point deadline{};
  LevelCheck levels;
  for (const std::uint32_t i : candidates) {
    const Program::Handler& h = handlers[i];
    switch (h.targetKind) {
      case Program::Handler::kAny:
        break;
      case Program::Handler::kChannels:
        if (!chan) continue;
        break;
      case Program::Handler::kOthers:
        if (chan) continue;
        break;
      case Program::Handler::kExact:
        if (!equalFold(program.targetOf(h), target)) continue;
        break;
    }
    if (textEvent && !(h.filter.mayMatch(lowered) && wild(program.matchOf(h), lowered))) continue;
    if (h.level > kDefaultLevel && !admits(eng, from, hasSender, h.level, levels)) continue;
    if (!haveWords) {
      forEachWord(text, [&](std::string_view w) { words.push_back(w); });
      haveWords = true;
    }
    Context ctx;
    eng.initContext(ctx);
    ctx.program = &program;
    ctx.generation = generation;
    if (!started) {
      started = true;
      hasDeadline = ctx.hasDeadline;
      deadline = ctx.deadline;
    } else if (hasDeadline) {
      ctx.hasDeadline = true;
      ctx.deadline = deadline;
      ctx.limited = true;
      ctx.clockTicks = kClockEvery - 1;  // the deadline may have passed already
    }
    ctx.nick = from.nick;
    ctx.user = from.user;
    ctx.host = from.host;
    ctx.account = from.account;
    ctx.hasSender = hasSender;
    ctx.extra = extra;
    ctx.target = target;
    if (chan) ctx.channel = target;
    ctx.params = Params(words.data(), words.size());
    ++result.ran;
    switch (runBody(ctx, *h.body)) {
      case Outcome::kCompleted:
      case Outcome::kNoSuchAlias:
        ++result.completed;
        break;
      case Outcome::kHalted:
        ++result.halted;
        break;
      case Outcome::kException:
        ++result.failed;
        break;
      case Outcome::kEngineDestroyed:
        result.engineDestroyed = true;
        return;
      default:
        ++result.limited;
        break;
    }
  }
}

}  // namespace

}  // namespace ircscript::internal
