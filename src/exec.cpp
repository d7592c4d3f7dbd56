// Walking the statement tree: runBlock, runIf and while loops, with the
// nesting limit, the pass limit and the embedder's Limits. Each statement's
// compiled form (CmdPlan, CondPlan) is built on its first run and kept in
// the statement's PlanSlot.
#include "commands.hpp"
#include "cond.hpp"
#include "engine.hpp"

namespace ircscript::internal {

namespace {

template <class P, class Compile>
const P& planOf(const PlanSlot& slot, Compile compile) {
  if (const Plan* p = slot.get()) return static_cast<const P&>(*p);
  return static_cast<const P&>(*slot.install(compile().release()));
}

const CmdPlan& planOf(const CmdStmt& s) {
  return planOf<CmdPlan>(s.plan_, [&] { return compileCommand(s.Line); });
}

template <class S>
const CondPlan& condOf(const S& s) {
  return planOf<CondPlan>(s.plan_, [&] { return compileCond(s.Cond); });
}

// Counts one statement against the run's Limits; false once a bound is
// reached, which halts the run as `halt` does.
bool checkLimits(Context& ctx) {
  if (ctx.maxStatements != 0 && ++ctx.statements > ctx.maxStatements) return false;
  if (ctx.hasDeadline) {
    // The clock is read every kClockEvery statements (cheap, and still
    // prompt) and after a command that called the host.
    if ((++ctx.clockTicks & (kClockEvery - 1)) == 0 &&
        std::chrono::steady_clock::now() >= ctx.deadline)
      return false;
  }
  return true;
}

inline bool withinLimits(Context& ctx) { return !ctx.limited || checkLimits(ctx); }

}  // namespace

void EngineImpl::runBlock(Context& ctx, const Block* b) {
  if (b == nullptr || ctx.halt) return;
  if (++ctx.depth > kMaxDepth) {
    // The block that is too deep halts the run; none of it runs.
    ctx.halt = true;
    --ctx.depth;
    return;
  }
  for (const Stmt& s : b->Stmts) {
    if (ctx.halt) break;
    if (!withinLimits(ctx) || stopped()) {
      ctx.halt = true;
      break;
    }
    if (const auto* cmd = std::get_if<CmdStmt>(&s)) {
      runCommandPlan(ctx, planOf(*cmd));
    } else if (const auto* i = std::get_if<IfStmt>(&s)) {
      runIf(ctx, *i);
    } else {
      runWhile(ctx, std::get<WhileStmt>(s));
    }
  }
  --ctx.depth;
}

void EngineImpl::runIf(Context& ctx, const IfStmt& s) {
  // The first branch whose condition holds runs; later conditions are not
  // evaluated, even when that branch's block is absent.
  // A condition that reached a bound of the run has halted it.
  if (evalCond(ctx, condOf(s))) {
    runBlock(ctx, s.Then.get());
    return;
  }
  if (ctx.halt) return;
  for (const CondBlock& e : s.Elif) {
    if (evalCond(ctx, condOf(e))) {
      runBlock(ctx, e.Body.get());
      return;
    }
    if (ctx.halt) return;
  }
  runBlock(ctx, s.Else.get());
}

void EngineImpl::runWhile(Context& ctx, const WhileStmt& s) {
  const CondPlan& cond = condOf(s);
  // The body runs at most kMaxLoop + 1 times; reaching the cap is silent
  // and the statement after the loop runs next. The condition is evaluated
  // before the halt flag is looked at.
  for (std::int64_t passes = 0; passes <= kMaxLoop; ++passes) {
    if (!evalCond(ctx, cond) || ctx.halt) return;
    if (passes > 0 && !withinLimits(ctx)) {
      ctx.halt = true;
      return;
    }
    runBlock(ctx, s.Body.get());
  }
}

}  // namespace ircscript::internal
