// SPDX-License-Identifier: MIT
// runCommand and the command handlers: compileCommand finds a line's row in
// the command table and reads its arguments once; runCommandPlan carries it
// out. Entry points: compileCommand, runCommandPlan, runCommand,
// stripEchoPrefix, cmdTimer, and EngineImpl::runTimer, which runs a timer's
// repetition for the scheduler.
#include "commands.hpp"

#include <cstdint>

#include "engine.hpp"
#include "limits.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {

// Cuts `s` at its first space (U+0020 only; a tab does not separate).
std::pair<std::string_view, std::string_view> cutAtSpace(std::string_view s) {
  std::size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

std::string_view dropPercent(std::string_view name) {
  if (!name.empty() && name.front() == '%') name.remove_prefix(1);
  return name;
}

// ---- The handlers ----------------------------------------------------------

// set and var: the value is expanded, trimmed and stored.
template <bool kLocal>
void cmdSet(Context& ctx, const CmdPlan& plan, std::string_view) {
  if (plan.name.empty()) return;
  std::string& line = ctx.scratch->line;
  line.clear();
  evalPlan(ctx, plan.value, line);
  if (ctx.halt) return;  // the value grew too long
  const std::string_view value = trim(line);
  if (kLocal) {
    ctx.locals.set(plan.name, value);
  } else if (!ctx.eng->setGlobal(plan.lowerName, value)) {
    stopRun(ctx, Outcome::kGlobalsLimit);  // the globals are full: nothing stored
  }
}

// inc and dec: the amount is 1 unless it expands to an integer text.
template <int kSign>
void cmdIncDec(Context& ctx, const CmdPlan& plan, std::string_view) {
  if (plan.name.empty()) return;
  std::int64_t amount = 1;
  if (plan.hasAmount) {
    std::string& line = ctx.scratch->line;
    line.clear();
    evalPlan(ctx, plan.value, line);
    if (ctx.halt) return;
    IntText n = readIntText(trim(line));
    if (n.ok && n.inRange) amount = n.value;
  }
  // Signed 64-bit arithmetic that wraps around on overflow.
  const std::uint64_t delta = kSign > 0 ? static_cast<std::uint64_t>(amount)
                                        : std::uint64_t{0} - static_cast<std::uint64_t>(amount);
  if (Value* local = ctx.locals.find(plan.name)) {
    local->add(delta);
  } else if (!ctx.eng->addToGlobal(plan.lowerName, delta)) {
    stopRun(ctx, Outcome::kGlobalsLimit);
  }
}

void cmdUnset(Context& ctx, const CmdPlan& plan, std::string_view) {
  for (const auto& [name, lower] : plan.unset) {
    ctx.locals.erase(name);
    ctx.eng->eraseGlobal(lower);
  }
}

void cmdHalt(Context& ctx, const CmdPlan&, std::string_view) { stopRun(ctx, Outcome::kHalted); }

void cmdEcho(Context& ctx, const CmdPlan&, std::string_view args) {
  ctx.eng->hostEcho(stripEchoPrefix(args));
}

// say and me: to the active target, if the host has one.
template <bool kAction>
void cmdToActive(Context& ctx, const CmdPlan&, std::string_view args) {
  const std::string active = ctx.eng->hostActiveTarget();
  if (active.empty()) return;
  if (kAction) {
    ctx.eng->hostAction(active, args);
  } else {
    ctx.eng->hostPrivmsg(active, args);
  }
}

// msg, notice and describe: the first word is the target.
template <void (EngineImpl::*kSend)(std::string_view, std::string_view)>
void cmdToTarget(Context& ctx, const CmdPlan&, std::string_view args) {
  auto [target, text] = cutAtSpace(args);
  if (target.empty()) return;
  (ctx.eng->*kSend)(target, text);
}

void cmdTimerLine(Context& ctx, const CmdPlan&, std::string_view args) { cmdTimer(ctx, args); }

// The verbs that always send "VERB " followed by the text.
void cmdRawVerb(Context& ctx, const CmdPlan& plan, std::string_view args) {
  std::string& raw = ctx.scratch->value;
  raw.assign(plan.rawPrefix);
  raw.append(args);
  ctx.eng->hostRaw(raw);
}

// Any other verb: "VERB text", or "VERB" alone when nothing follows.
void cmdRaw(Context& ctx, const CmdPlan& plan, std::string_view args) {
  std::string& raw = ctx.scratch->value;
  raw.assign(plan.rawPrefix);
  if (args.empty()) raw.pop_back();
  raw.append(args);
  ctx.eng->hostRaw(raw);
}

// ---- The table -------------------------------------------------------------

constexpr CommandRow kCommands[] = {
    {"set", ArgShape::kVariable, cmdSet<false>},
    {"var", ArgShape::kVariable, cmdSet<true>},
    {"inc", ArgShape::kVariable, cmdIncDec<1>},
    {"dec", ArgShape::kVariable, cmdIncDec<-1>},
    {"unset", ArgShape::kNames, cmdUnset},
    {"halt", ArgShape::kNothing, cmdHalt},
    {"halton", ArgShape::kNothing, cmdHalt},
    {"return", ArgShape::kNothing, cmdHalt},
    {"echo", ArgShape::kExpanded, cmdEcho},
    {"say", ArgShape::kExpanded, cmdToActive<false>},
    {"msg", ArgShape::kExpanded, cmdToTarget<&EngineImpl::hostPrivmsg>},
    {"notice", ArgShape::kExpanded, cmdToTarget<&EngineImpl::hostNotice>},
    {"me", ArgShape::kExpanded, cmdToActive<true>},
    {"describe", ArgShape::kExpanded, cmdToTarget<&EngineImpl::hostAction>},
    {"timer", ArgShape::kExpanded, cmdTimerLine},
    {"timer1", ArgShape::kExpanded, cmdTimerLine},
    {"join", ArgShape::kExpanded, cmdRawVerb},
    {"part", ArgShape::kExpanded, cmdRawVerb},
    {"quit", ArgShape::kExpanded, cmdRawVerb},
    {"nick", ArgShape::kExpanded, cmdRawVerb},
    {"mode", ArgShape::kExpanded, cmdRawVerb},
    {"kick", ArgShape::kExpanded, cmdRawVerb},
    {"topic", ArgShape::kExpanded, cmdRawVerb},
    {"whois", ArgShape::kExpanded, cmdRawVerb},
    {"invite", ArgShape::kExpanded, cmdRawVerb},
};

// Every verb of no row: a raw protocol line, unless an embedder registered it.
constexpr CommandRow kRawLine = {"", ArgShape::kExpanded, cmdRaw};

// A registered command: it runs instead of the plan's row.
void runRegistered(Context& ctx, const CommandFunction& fn, std::string_view args) {
  // Like a host operation, nothing an embedder gave is called once the
  // engine is being destroyed.
  if (ctx.eng->stopped()) return;
  fn(callContext(ctx, ctx.scratch->params), args);
  // Its time counts against the run's deadline: the next statement reads
  // the clock, as after a host call.
  if (ctx.hasDeadline) ctx.clockTicks |= kClockEvery - 1;
}

}  // namespace

const CommandRow* findCommand(std::string_view verb) noexcept {
  for (const CommandRow& row : kCommands)
    if (row.verb == verb) return &row;
  return nullptr;
}

std::unique_ptr<const CmdPlan> compileCommand(std::string_view line) {
  auto plan = std::make_unique<CmdPlan>();
  std::string_view t = trim(line);
  if (t.empty()) return plan;
  auto [verbText, rawRest] = cutAtSpace(t);
  std::string verb = toLower(verbText);
  if (!verb.empty() && verb.front() == '/') verb.erase(0, 1);
  const std::string_view rest = trim(rawRest);
  plan->rawRest = rawRest;
  const CommandRow* row = findCommand(verb);
  plan->builtIn = row != nullptr;
  if (row == nullptr) row = &kRawLine;
  plan->run = row->run;
  plan->shape = row->shape;
  switch (plan->shape) {
    case ArgShape::kVariable: {
      auto [name, raw] = cutAtSpace(rest);
      name = dropPercent(name);
      plan->name = std::string(name);
      plan->lowerName = toLower(name);
      plan->hasAmount = !raw.empty();
      plan->value = compileLine(raw);
      break;
    }
    case ArgShape::kNames:
      forEachWord(rest, [&](std::string_view w) {
        w = dropPercent(w);
        plan->unset.emplace_back(std::string(w), toLower(w));
      });
      break;
    case ArgShape::kNothing:
      break;
    case ArgShape::kExpanded:
      // The lower-cased verb is upper-cased again for a raw line.
      plan->rawPrefix = toUpper(verb);
      plan->rawPrefix.push_back(' ');
      plan->args = compileLine(rawRest);
      break;
  }
  plan->verb = std::move(verb);
  return plan;
}

std::string_view stripEchoPrefix(std::string_view s) {
  s = trim(s);
  // Every leading word that begins with "-" is a switch, a lone "-" included.
  while (!s.empty() && s.front() == '-') {
    std::size_t sp = s.find(' ');
    s = sp == std::string_view::npos ? std::string_view() : trim(s.substr(sp + 1));
  }
  std::size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return s;
  std::string_view first = s.substr(0, sp);
  if (first.front() == '#' || first.front() == '&' || equalFold(first, "status"))
    return s.substr(sp + 1);
  return s;
}

void runCommand(Context& ctx, std::string_view line) { runCommandPlan(ctx, *compileCommand(line)); }

namespace {

// Expands the rest of the line into the run's scratch line, trimmed; empty,
// with the run halted, when it grew too long.
std::string_view expandedArgs(Context& ctx, const CmdPlan& plan, bool compiled) {
  // These verbs call the host or an embedder's function, which may take
  // their time: the next statement reads the clock, so that slow calls
  // cannot carry a run far past its deadline.
  if (ctx.hasDeadline) ctx.clockTicks |= kClockEvery - 1;
  std::string& line = ctx.scratch->line;
  line.clear();
  if (compiled) {
    evalPlan(ctx, plan.args, line);
  } else {
    // A replaced built-in that reads its text as written: the rest of the
    // line is compiled now, once per run of the line.
    evalLine(ctx, plan.rawRest, line);
  }
  return ctx.halt ? std::string_view() : trim(line);
}

// A verb an embedder registered, instead of a raw line or of a built-in it
// was registered to replace; false when there is none for this plan.
[[gnu::noinline]] bool runIfRegistered(Context& ctx, const CmdPlan& plan) {
  const std::shared_ptr<const CommandFunction> fn = ctx.eng->command(plan.verb, plan.builtIn);
  if (!fn) return false;
  const std::string_view args = expandedArgs(ctx, plan, plan.shape == ArgShape::kExpanded);
  if (!ctx.halt) runRegistered(ctx, *fn, args);
  return true;
}

}  // namespace

void runCommandPlan(Context& ctx, const CmdPlan& plan) {
  if (plan.run == nullptr) return;  // an empty line
  if (ctx.eng->anyCommand(plan.builtIn)) [[unlikely]] {
    if (runIfRegistered(ctx, plan)) return;
  }
  if (plan.shape != ArgShape::kExpanded) {
    plan.run(ctx, plan, {});
    return;
  }
  const std::string_view args = expandedArgs(ctx, plan, true);
  if (!ctx.halt) plan.run(ctx, plan, args);
}

// ---- Timers ----------------------------------------------------------------

namespace {

// What a timer's origin holds on the heap, by the scheduler's model of the
// allocator: the record with its shared count, the list of parameters, and
// every text too long to be kept inside its string.
std::size_t originBytes(const RunOrigin& o) {
  std::size_t n = allocCost(sizeof(RunOrigin) + 4 * sizeof(void*)) +
                  allocCost(o.params.capacity() * sizeof(std::string));
  for (const std::string& p : o.params) n += heapOf(p);
  return n + heapOf(o.nick) + heapOf(o.channel) + heapOf(o.target);
}

}  // namespace

// cmdTimer: timer [count] interval command... Words are counted after the
// line's expansion, so a variable may supply the count and the interval.
void cmdTimer(Context& ctx, std::string_view args) {
  std::string_view words[2];
  std::size_t n = 0;
  std::size_t restAt = args.size();
  // The first two words decide the form; the command is the words after them.
  forEachWord(args, [&](std::string_view w) {
    if (n < 2) words[n] = w;
    if (n == 2 && restAt == args.size()) restAt = static_cast<std::size_t>(w.data() - args.data());
    ++n;
  });
  if (n < 2) return;
  IntText first = readIntText(words[0]);
  if (!first.ok || !first.inRange) return;
  IntText second = readIntText(words[1]);
  std::int64_t count = 1, interval = first.value;
  std::string_view rest;
  if (second.ok && second.inRange) {
    count = first.value;
    interval = second.value;
    rest = args.substr(restAt);
  } else {
    rest = args.substr(static_cast<std::size_t>(words[1].data() - args.data()));
  }
  std::string command;
  command.reserve(rest.size());
  forEachWord(rest, [&](std::string_view w) {
    if (!command.empty()) command.push_back(' ');
    command.append(w);
  });
  if (command.empty() || interval <= 0) return;
  if (count <= 0 || count > kMaxRepetitions) count = kMaxRepetitions;
  if (!ctx.origin) {
    auto o = std::make_shared<RunOrigin>();
    o->params.reserve(ctx.params.size());
    for (std::size_t i = 0; i < ctx.params.size(); ++i) o->params.emplace_back(ctx.params[i]);
    o->nick = ctx.nick;
    o->channel = ctx.channel;
    o->target = ctx.target;
    // The alias or handler whose run this is: the part of the script that
    // its timers, and theirs, are charged to.
    o->part = ctx.body;
    o->bytes = originBytes(*o);
    ctx.origin = std::move(o);
  }
  // A timer line past the timers' bounds sets no timer.
  ctx.eng->timers().add(count, interval, std::move(command), ctx.origin, ctx.origin->bytes,
                        ctx.origin->part);
}

void EngineImpl::runTimer(const std::string& command,
                          const std::shared_ptr<const RunOrigin>& origin) {
  // The engine stays alive for the whole repetition, even when a host
  // operation in it destroys the public Engine. A repetition that starts
  // while the last reference is being dropped finds none and does nothing.
  const std::shared_ptr<EngineImpl> keep = weak_from_this().lock();
  if (!keep || stopped()) return;
  Context ctx;
  initContext(ctx);
  const RunOrigin& o = *origin;
  ctx.params = Params(o.params.data(), o.params.size());
  ctx.nick = o.nick;
  ctx.channel = o.channel;
  ctx.target = o.target;
  // Timers that the repetition sets keep the same four fields.
  ctx.origin = origin;
  try {
    // Compiled anew at each repetition: a pending timer keeps its text
    // only, not the compiled form, which is larger.
    runCommand(ctx, command);
  } catch (...) {
    // An exception from a host operation ends this repetition only.
  }
}

}  // namespace ircscript::internal
