// SPDX-License-Identifier: MIT
// runCommand and the command handlers: compileCommand finds a line's row in
// the command table and reads its arguments once; runCommandNode carries it
// out. Entry points: compileCommand, runCommandNode, runCommand,
// stripEchoPrefix, cmdTimer, and EngineImpl::runTimer, which runs a timer's
// repetition for the scheduler.
#include "commands.hpp"

#include <cstdint>
#include <iterator>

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

// The name a kVariable node names, as written.
std::string_view nameOf(const CodeView& code, const Node& node) {
  return code.textAt(node.a, node.b);
}

// A name lower-cased, as `lower` says where: worked out into `buf` when it
// has to be.
std::string_view lowerOf(const CodeView& code, std::uint32_t a, std::uint32_t b, Lower lower,
                         std::string& buf) {
  switch (lower) {
    case Lower::kSame:
      return code.textAt(a, b);
    case Lower::kAfter:
      return code.textAt(a + b, b);
    case Lower::kAtRun:
      break;
  }
  buf.clear();
  appendLower(buf, code.textAt(a, b));
  return buf;
}

// The value or amount of a kVariable node, expanded into the run's scratch
// line and trimmed; false, with the run halted, when it grew too long.
bool expandValue(Context& ctx, const CodeView& code, const Node& node, std::string_view& value) {
  std::string& line = ctx.scratch->line;
  line.clear();
  evalPlan(ctx, code, LineRef::from(node.c, node.d), line);
  if (ctx.halt) return false;
  value = trim(line);
  return true;
}

// ---- The handlers ----------------------------------------------------------

// set and var: the value is expanded, trimmed and stored.
template <bool kLocal>
void cmdSet(Context& ctx, const CodeView& code, const Node& node, std::string_view) {
  if (node.b == 0) return;
  std::string_view value;
  if (!expandValue(ctx, code, node, value)) return;  // the value grew too long
  if (kLocal) {
    ctx.locals.set(nameOf(code, node), value);
  } else if (!ctx.eng->setGlobal(lowerOf(code, node.a, node.b, node.lower, ctx.scratch->name),
                                 value)) {
    stopRun(ctx, Outcome::kGlobalsLimit);  // the globals are full: nothing stored
  }
}

// inc and dec: the amount is 1 unless it expands to an integer text.
template <int kSign>
void cmdIncDec(Context& ctx, const CodeView& code, const Node& node, std::string_view) {
  if (node.b == 0) return;
  std::int64_t amount = 1;
  if ((node.flags & Node::kHasAmount) != 0) {
    std::string_view text;
    if (!expandValue(ctx, code, node, text)) return;
    IntText n = readIntText(text);
    if (n.ok && n.inRange) amount = n.value;
  }
  // Signed 64-bit arithmetic that wraps around on overflow.
  const std::uint64_t delta = kSign > 0 ? static_cast<std::uint64_t>(amount)
                                        : std::uint64_t{0} - static_cast<std::uint64_t>(amount);
  if (Value* local = ctx.locals.find(nameOf(code, node))) {
    local->add(delta);
  } else if (!ctx.eng->addToGlobal(lowerOf(code, node.a, node.b, node.lower, ctx.scratch->name),
                                   delta)) {
    stopRun(ctx, Outcome::kGlobalsLimit);
  }
}

void cmdUnset(Context& ctx, const CodeView& code, const Node& node, std::string_view) {
  for (std::uint32_t k = node.a; k < node.a + node.b; ++k) {
    const Instr& in = code.instrs[k];
    ctx.locals.erase(code.textAt(in.a, in.b));
    ctx.eng->eraseGlobal(lowerOf(code, in.a, in.b, in.lower, ctx.scratch->name));
  }
}

void cmdHalt(Context& ctx, const CodeView&, const Node&, std::string_view) {
  stopRun(ctx, Outcome::kHalted);
}

void cmdEcho(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  ctx.eng->hostEcho(stripEchoPrefix(args));
}

// say and me: to the active target, if the host has one.
template <bool kAction>
void cmdToActive(Context& ctx, const CodeView&, const Node&, std::string_view args) {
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
void cmdToTarget(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  auto [target, text] = cutAtSpace(args);
  if (target.empty()) return;
  (ctx.eng->*kSend)(target, text);
}

void cmdTimerLine(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  cmdTimer(ctx, args);
}

// The verb of a command line as written: up to its first space.
std::string_view verbOf(const CodeView& code, const Node& node) {
  return cutAtSpace(code.lineOf(node)).first;
}

// The verb lower-cased, without its "/": how it is looked up.
std::string_view lowerVerb(std::string_view verbText, std::string& buf) {
  buf.clear();
  if (isAscii(verbText)) {
    for (char c : verbText) buf.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  } else {
    appendLower(buf, verbText);
  }
  std::string_view verb = buf;
  if (!verb.empty() && verb.front() == '/') verb.remove_prefix(1);
  return verb;
}

// Starts a raw line in `raw`: the lower-cased verb upper-cased again,
// followed by one space.
void startRawLine(const CodeView& code, const Node& node, std::string& raw, std::string& buf) {
  const std::string_view verbText = verbOf(code, node);
  raw.clear();
  if (isAscii(verbText)) {
    const std::size_t from = !verbText.empty() && verbText.front() == '/' ? 1 : 0;
    for (std::size_t i = from; i < verbText.size(); ++i) {
      const char c = verbText[i];
      raw.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    }
  } else {
    appendUpper(raw, lowerVerb(verbText, buf));
  }
  raw.push_back(' ');
}

// The verbs that always send "VERB " followed by the text.
void cmdRawVerb(Context& ctx, const CodeView& code, const Node& node, std::string_view args) {
  std::string& raw = ctx.scratch->value;
  startRawLine(code, node, raw, ctx.scratch->name);
  raw.append(args);
  ctx.eng->hostRaw(raw);
}

// Any other verb: "VERB text", or "VERB" alone when nothing follows.
void cmdRaw(Context& ctx, const CodeView& code, const Node& node, std::string_view args) {
  std::string& raw = ctx.scratch->value;
  startRawLine(code, node, raw, ctx.scratch->name);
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
static_assert(std::size(kCommands) < Node::kRawLine);
constexpr bool verbsFit() {
  for (const CommandRow& row : kCommands)
    if (row.verb.size() > 8) return false;
  return true;
}
static_assert(verbsFit(), "compileCommand looks verbs up in a buffer of eight letters");

// Every verb of no row: a raw protocol line, unless an embedder registered it.
constexpr CommandRow kRawLineRow = {"", ArgShape::kExpanded, cmdRaw};

// A registered command: it runs instead of the node's row.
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
  if (verb.empty()) return nullptr;
  for (const CommandRow& row : kCommands)
    if (row.verb.size() == verb.size() && row.verb[0] == verb[0] && row.verb == verb) return &row;
  return nullptr;
}

void runStep(Context& ctx, const CodeView& code, const Node& node) {
  if ((node.flags & Node::kStepDown) == 0) {
    cmdIncDec<1>(ctx, code, node, {});
  } else {
    cmdIncDec<-1>(ctx, code, node, {});
  }
}

const CommandRow& commandRow(std::uint8_t row) noexcept {
  return row == Node::kRawLine ? kRawLineRow : kCommands[row];
}

std::size_t commandCount() noexcept { return std::size(kCommands); }

void compileCommand(Code& code, Node& node, std::string_view line, std::uint32_t base,
                    LineCompiler& lines) {
  node = Node{};
  const std::string_view t = trim(line);
  auto at = [&](std::string_view piece) {
    return static_cast<std::uint32_t>(base + (piece.data() - line.data()));
  };
  node.text = at(t);
  node.len = static_cast<std::uint32_t>(t.size());
  if (t.empty()) return;  // an empty line: row kEmptyLine
  auto [verbText, rawRest] = cutAtSpace(t);
  const CommandRow* row = nullptr;
  if (isAscii(verbText)) {
    // No verb of a row is longer than eight letters.
    const std::string_view v =
        !verbText.empty() && verbText.front() == '/' ? verbText.substr(1) : verbText;
    char lower[8];
    if (v.size() <= sizeof lower) {
      for (std::size_t i = 0; i < v.size(); ++i)
        lower[i] = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] + 32) : v[i];
      row = findCommand(std::string_view(lower, v.size()));
    }
  } else {
    std::string buf;
    row = findCommand(lowerVerb(verbText, buf));
  }
  node.row = row == nullptr ? Node::kRawLine : static_cast<std::uint8_t>(row - kCommands);
  const CommandRow& r = commandRow(node.row);
  switch (r.shape) {
    case ArgShape::kVariable: {
      auto [nameText, raw] = cutAtSpace(trim(rawRest));
      const std::string_view name = dropPercent(nameText);
      node.a = placeName(code, name, at(name), node.lower);
      node.b = static_cast<std::uint32_t>(name.size());
      if (!raw.empty()) node.flags |= Node::kHasAmount;
      if (raw.empty() && !name.empty() && (r.run == cmdIncDec<1> || r.run == cmdIncDec<-1>))
        node.flags |= r.run == cmdIncDec<1> ? Node::kStep : Node::kStep | Node::kStepDown;
      const LineRef value = lines.compile(code, raw, at(raw));
      node.c = value.rawA();
      node.d = value.rawN();
      break;
    }
    case ArgShape::kNames:
      node.a = static_cast<std::uint32_t>(code.instrs.size());
      forEachWord(trim(rawRest), [&](std::string_view w) {
        w = dropPercent(w);
        Instr in{Op::kVar, kNoIdent, Lower::kSame, 0, static_cast<std::uint32_t>(w.size())};
        in.a = placeName(code, w, at(w), in.lower);
        code.instrs.push_back(in);
      });
      node.b = static_cast<std::uint32_t>(code.instrs.size()) - node.a;
      break;
    case ArgShape::kNothing:
      break;
    case ArgShape::kExpanded: {
      const LineRef args = lines.compile(code, rawRest, at(rawRest));
      node.a = args.rawA();
      node.b = args.rawN();
      node.c = static_cast<std::uint32_t>(verbText.size());
      break;
    }
  }
}

std::unique_ptr<const CmdPlan> compileCommand(std::string_view line) {
  auto plan = std::make_unique<CmdPlan>();
  plan->code.text.assign(line);
  LineCompiler lines;
  compileCommand(plan->code, plan->node, line, 0, lines);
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
std::string_view expandedArgs(Context& ctx, const CodeView& code, const Node& node, bool compiled) {
  // These verbs call the host or an embedder's function, which may take
  // their time: the next statement reads the clock, so that slow calls
  // cannot carry a run far past its deadline.
  if (ctx.hasDeadline) ctx.clockTicks |= kClockEvery - 1;
  std::string& line = ctx.scratch->line;
  line.clear();
  if (compiled) {
    evalPlan(ctx, code, LineRef::from(node.a, node.b), line);
  } else {
    // A replaced built-in that reads its text as written: the rest of the
    // line is compiled now, once per run of the line.
    evalLine(ctx, cutAtSpace(code.lineOf(node)).second, line);
  }
  return ctx.halt ? std::string_view() : trim(line);
}

// A verb an embedder registered, instead of a raw line or of a built-in it
// was registered to replace; false when there is none for this node.
[[gnu::noinline]] bool runIfRegistered(Context& ctx, const CodeView& code, const Node& node,
                                       const CommandRow& row) {
  const bool builtIn = node.row != Node::kRawLine;
  const std::shared_ptr<const CommandFunction> fn =
      ctx.eng->command(lowerVerb(verbOf(code, node), ctx.scratch->name), builtIn);
  if (!fn) return false;
  const std::string_view args = expandedArgs(ctx, code, node, row.shape == ArgShape::kExpanded);
  if (!ctx.halt) runRegistered(ctx, *fn, args);
  return true;
}

}  // namespace

void runCommandNode(Context& ctx, const CodeView& code, const Node& node) {
  if (node.row == Node::kEmptyLine) return;
  const CommandRow& row = commandRow(node.row);
  if (ctx.eng->anyCommand(node.row != Node::kRawLine)) [[unlikely]] {
    if (runIfRegistered(ctx, code, node, row)) return;
  }
  if (row.shape != ArgShape::kExpanded) {
    row.run(ctx, code, node, {});
    return;
  }
  const std::string_view args = expandedArgs(ctx, code, node, true);
  if (!ctx.halt) row.run(ctx, code, node, args);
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
