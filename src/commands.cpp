// runCommand and the command handlers: compileCommand works out a line's
// verb and the shape of its arguments once; runCommandPlan carries it out.
// Entry points: compileCommand, EngineImpl::runCommand(Plan), stripEchoPrefix,
// cmdTimer.
#include "commands.hpp"

#include <cstdint>

#include "text.hpp"

namespace ircscript::internal {

namespace {

struct VerbEntry {
  std::string_view word;
  CmdPlan::Verb verb;
};

constexpr VerbEntry kVerbs[] = {
    {"set", CmdPlan::kSet},        {"var", CmdPlan::kVar},           {"inc", CmdPlan::kInc},
    {"dec", CmdPlan::kDec},        {"unset", CmdPlan::kUnset},       {"halt", CmdPlan::kHalt},
    {"halton", CmdPlan::kHalt},    {"return", CmdPlan::kHalt},       {"echo", CmdPlan::kEcho},
    {"say", CmdPlan::kSay},        {"msg", CmdPlan::kMsg},           {"notice", CmdPlan::kNotice},
    {"me", CmdPlan::kMe},          {"describe", CmdPlan::kDescribe}, {"timer", CmdPlan::kTimer},
    {"timer1", CmdPlan::kTimer},   {"join", CmdPlan::kRawVerb},      {"part", CmdPlan::kRawVerb},
    {"quit", CmdPlan::kRawVerb},   {"nick", CmdPlan::kRawVerb},      {"mode", CmdPlan::kRawVerb},
    {"kick", CmdPlan::kRawVerb},   {"topic", CmdPlan::kRawVerb},     {"whois", CmdPlan::kRawVerb},
    {"invite", CmdPlan::kRawVerb},
};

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

}  // namespace

std::unique_ptr<const CmdPlan> compileCommand(std::string_view line) {
  auto plan = std::make_unique<CmdPlan>();
  std::string_view t = trim(line);
  if (t.empty()) return plan;
  auto [verbText, rawRest] = cutAtSpace(t);
  std::string verb = toLower(verbText);
  if (!verb.empty() && verb.front() == '/') verb.erase(0, 1);
  const std::string_view rest = trim(rawRest);

  plan->verb = CmdPlan::kRaw;
  for (const VerbEntry& e : kVerbs)
    if (verb == e.word) plan->verb = e.verb;

  switch (plan->verb) {
    case CmdPlan::kSet:
    case CmdPlan::kVar:
    case CmdPlan::kInc:
    case CmdPlan::kDec: {
      auto [name, raw] = cutAtSpace(rest);
      name = dropPercent(name);
      plan->name = std::string(name);
      plan->lowerName = toLower(name);
      plan->hasAmount = !raw.empty();
      plan->value = compileLine(raw);
      break;
    }
    case CmdPlan::kUnset:
      forEachWord(rest, [&](std::string_view w) {
        w = dropPercent(w);
        plan->unset.emplace_back(std::string(w), toLower(w));
      });
      break;
    case CmdPlan::kHalt:
      break;
    case CmdPlan::kRawVerb:
    case CmdPlan::kRaw:
      // The lower-cased verb is upper-cased again for the raw line.
      plan->rawPrefix = toUpper(verb);
      plan->rawPrefix.push_back(' ');
      plan->args = compileLine(rawRest);
      break;
    default:
      plan->args = compileLine(rawRest);
      break;
  }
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

void EngineImpl::runCommand(Context& ctx, std::string_view line) {
  auto plan = compileCommand(line);
  runCommandPlan(ctx, *plan);
}

void EngineImpl::runCommandPlan(Context& ctx, const CmdPlan& plan) {
  Scratch& sc = *ctx.scratch;
  switch (plan.verb) {
    case CmdPlan::kNothing:
      return;
    case CmdPlan::kSet:
    case CmdPlan::kVar: {
      if (plan.name.empty()) return;
      sc.line.clear();
      evalPlan(ctx, plan.value, sc.line);
      if (ctx.halt) return;  // the value grew too long
      std::string_view value = trim(sc.line);
      if (plan.verb == CmdPlan::kVar) {
        ctx.locals.set(plan.name, value);
      } else {
        setGlobal(plan.lowerName, value);
      }
      return;
    }
    case CmdPlan::kInc:
    case CmdPlan::kDec: {
      if (plan.name.empty()) return;
      std::int64_t amount = 1;
      if (plan.hasAmount) {
        sc.line.clear();
        evalPlan(ctx, plan.value, sc.line);
        if (ctx.halt) return;
        IntText n = readIntText(trim(sc.line));
        if (n.ok && n.inRange) amount = n.value;
      }
      // Signed 64-bit arithmetic that wraps around on overflow.
      const std::uint64_t delta = plan.verb == CmdPlan::kInc
                                      ? static_cast<std::uint64_t>(amount)
                                      : std::uint64_t{0} - static_cast<std::uint64_t>(amount);
      if (Value* local = ctx.locals.find(plan.name)) {
        local->add(delta);
      } else {
        addToGlobal(plan.lowerName, delta);
      }
      return;
    }
    case CmdPlan::kUnset:
      for (const auto& [name, lower] : plan.unset) {
        ctx.locals.erase(name);
        eraseGlobal(lower);
      }
      return;
    case CmdPlan::kHalt:
      ctx.halt = true;
      return;
    default:
      runExpanded(ctx, plan);
      return;
  }
}

// The verbs that work on the expanded argument text.
void EngineImpl::runExpanded(Context& ctx, const CmdPlan& plan) {
  // These verbs call the host, which may take its time: the next statement
  // reads the clock, so that slow host operations cannot carry a run far
  // past its deadline.
  if (ctx.hasDeadline) ctx.clockTicks |= kClockEvery - 1;
  Scratch& sc = *ctx.scratch;
  sc.line.clear();
  evalPlan(ctx, plan.args, sc.line);
  if (ctx.halt) return;
  const std::string_view args = trim(sc.line);
  switch (plan.verb) {
    case CmdPlan::kEcho:
      hostEcho(stripEchoPrefix(args));
      return;
    case CmdPlan::kSay:
    case CmdPlan::kMe: {
      const std::string active = hostActiveTarget();
      if (active.empty()) return;
      if (plan.verb == CmdPlan::kSay) {
        hostPrivmsg(active, args);
      } else {
        hostAction(active, args);
      }
      return;
    }
    case CmdPlan::kMsg:
    case CmdPlan::kNotice:
    case CmdPlan::kDescribe: {
      auto [target, text] = cutAtSpace(args);
      if (target.empty()) return;
      if (plan.verb == CmdPlan::kMsg) {
        hostPrivmsg(target, text);
      } else if (plan.verb == CmdPlan::kNotice) {
        hostNotice(target, text);
      } else {
        hostAction(target, text);
      }
      return;
    }
    case CmdPlan::kTimer:
      cmdTimer(ctx, args);
      return;
    case CmdPlan::kRawVerb:
    case CmdPlan::kRaw: {
      std::string& raw = sc.value;
      raw.assign(plan.rawPrefix);
      // Any other verb goes alone, without its space, when nothing follows.
      if (args.empty() && plan.verb == CmdPlan::kRaw) raw.pop_back();
      raw.append(args);
      hostRaw(raw);
      return;
    }
    default:
      return;
  }
}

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
  if (count <= 0 || count > 100) count = 100;
  if (!ctx.origin) {
    auto o = std::make_shared<RunOrigin>();
    o->params.reserve(ctx.params.size());
    for (std::size_t i = 0; i < ctx.params.size(); ++i) o->params.emplace_back(ctx.params[i]);
    o->nick = ctx.nick;
    o->channel = ctx.channel;
    o->target = ctx.target;
    o->part = ctx.part;
    o->bytes = originBytes(*o);
    ctx.origin = std::move(o);
  }
  // A timer line past the timers' bounds sets no timer.
  ctx.eng->timers().add(count, interval, std::move(command), ctx.origin, ctx.origin->bytes,
                        ctx.origin->part);
}

}  // namespace ircscript::internal
