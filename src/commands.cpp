// SPDX-License-Identifier: MIT
// runCommand and the command handlers: compileCommand finds a line's row in
// the command table and reads its arguments once; runCommandNode carries it
// out. Entry points: compileCommand, runCommandNode, runCommand,
// stripEchoPrefix, cmdTimer.
#include "commands.hpp"

#include <cstdint>
#include <iterator>
#include <tuple>

#include "globals.hpp"
#include "host_gate.hpp"
#include "limits.hpp"
#include "registry.hpp"
#include "tables.hpp"
#include "text.hpp"
#include "timers.hpp"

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
  return code.textAt(node.nameAt(), node.nameLength());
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
  evalPlan(ctx, code, node.value(), line);
  if (ctx.halt) return false;
  value = trim(line);
  return true;
}

// ---- The handlers ----------------------------------------------------------

// set and var: the value is expanded, trimmed and stored.
template <bool kLocal>
void cmdSet(Context& ctx, const CodeView& code, const Node& node, std::string_view) {
  if (node.nameLength() == 0) return;
  std::string_view value;
  if (!expandValue(ctx, code, node, value)) return;  // the value grew too long
  if (kLocal) {
    ctx.locals.set(nameOf(code, node), value);
  } else if (!ctx.vars->setGlobal(lowerOf(code, node.nameAt(), node.nameLength(), node.nameLower(),
                                          ctx.scratch->name),
                                  value)) {
    stopRun(ctx, Outcome::kGlobalsLimit);  // the globals are full: nothing stored
  }
}

// Adds `delta` to the variable a kVariable node names: its local, or the
// global of its name.
void addToVariable(Context& ctx, const CodeView& code, const Node& node, std::uint64_t delta) {
  if (Value* local = ctx.local(code, node.slot(), nameOf(code, node))) {
    local->add(delta);
  } else if (!ctx.vars->addToGlobal(lowerOf(code, node.nameAt(), node.nameLength(),
                                            node.nameLower(), ctx.scratch->name),
                                    delta)) {
    stopRun(ctx, Outcome::kGlobalsLimit);
  }
}

// inc and dec: the amount is 1 unless it expands to an integer text.
template <int kSign>
void cmdIncDec(Context& ctx, const CodeView& code, const Node& node, std::string_view) {
  if (node.nameLength() == 0) return;
  std::int64_t amount = 1;
  if (node.hasAmount()) {
    std::string_view text;
    if (!expandValue(ctx, code, node, text)) return;
    IntText n = readIntText(text);
    if (n.ok && n.inRange) amount = n.value;
  }
  // Signed 64-bit arithmetic that wraps around on overflow.
  const std::uint64_t delta = kSign > 0 ? static_cast<std::uint64_t>(amount)
                                        : std::uint64_t{0} - static_cast<std::uint64_t>(amount);
  addToVariable(ctx, code, node, delta);
}

void cmdUnset(Context& ctx, const CodeView& code, const Node& node, std::string_view) {
  for (std::uint32_t k = node.firstName(), end = k + node.nameCount(); k < end; ++k) {
    const Instr& in = code.instrs[k];
    ctx.locals.erase(code.nameOf(in));
    ctx.vars->eraseGlobal(
        lowerOf(code, in.nameAt(), in.nameLength(), in.nameLower(), ctx.scratch->name));
  }
}

void cmdHalt(Context& ctx, const CodeView&, const Node&, std::string_view) {
  stopRun(ctx, Outcome::kHalted);
}

// return: in a called alias, ends the alias, and gives the expanded text
// after it to a caller that takes a value; anywhere else it is halt, and
// nothing after it is evaluated.
void cmdReturn(Context& ctx, const CodeView& code, const Node& node, std::string_view) {
  if (ctx.calls == 0) {
    stopRun(ctx, Outcome::kHalted);
    return;
  }
  if (ctx.returned != nullptr) {
    std::string& line = ctx.scratch->line;
    line.clear();
    evalPlan(ctx, code, node.args(), line);
    if (ctx.halt) return;  // the value grew too long, or a call in it ended the run
    ctx.returned->assign(trim(line));
  }
  ctx.returning = true;
  ctx.halt = true;
}

// quote: the expanded text as one raw line, unaltered; nothing when empty.
// The way to send a line whose verb an alias of the script shadows.
void cmdQuote(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  if (!args.empty()) ctx.gate->hostRaw(args);
}

void cmdEcho(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  ctx.gate->hostEcho(stripEchoPrefix(args));
}

// say and me: to the active target, if the host has one.
template <bool kAction>
void cmdToActive(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  const std::string active = ctx.gate->hostActiveTarget();
  if (active.empty()) return;
  if (kAction) {
    ctx.gate->hostAction(active, args);
  } else {
    ctx.gate->hostPrivmsg(active, args);
  }
}

// msg, notice and describe: the first word is the target.
template <void (HostGate::*kSend)(std::string_view, std::string_view)>
void cmdToTarget(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  auto [target, text] = cutAtSpace(args);
  if (target.empty()) return;
  (ctx.gate->*kSend)(target, text);
}

// ctcpreply NICK TEXT: TEXT as the answer to a CTCP request of NICK, a
// notice between \x01 delimiters; a \x01 in TEXT is dropped, so that the
// answer stays one. Nothing without a nick or a text. A script's own alias
// of the name is called instead, as before the command was known.
void cmdCtcpReply(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  if (callAlias(ctx, "ctcpreply", args, nullptr)) return;
  auto [nick, text] = cutAtSpace(args);
  if (nick.empty() || text.empty()) return;
  std::string& reply = ctx.scratch->value;
  reply.assign(1, '\x01');
  for (const char c : text)
    if (c != '\x01') reply.push_back(c);
  reply.push_back('\x01');
  ctx.gate->hostNotice(nick, reply);
}

// A level of userlevel: ASCII digits, from 1 to kMaxUserLevel; 0 for any
// other text.
std::int64_t userLevelOf(std::string_view text) {
  if (text.empty() || text.size() > 10) return 0;
  std::int64_t level = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    level = level * 10 + (c - '0');
  }
  return level <= kMaxUserLevel ? level : 0;
}

// userlevel MASK LEVEL | userlevel -r MASK: changes the engine's user list
// for a sender at its top (EngineImpl::editUserList), and tells the host.
// A run without a sender (an alias the embedder ran, a timer) changes
// nothing: the list is never changed on a guess. A script's own alias of
// the name is called instead, as before the command was known.
void cmdUserLevel(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  if (callAlias(ctx, "userlevel", args, nullptr)) return;
  auto [first, rest] = cutAtSpace(args);
  const bool remove = first == "-r";
  auto [mask, more] = remove ? cutAtSpace(trim(rest)) : std::pair(first, trim(rest));
  std::int64_t level = 0;
  std::string_view why;
  if (!remove) {
    auto [levelText, extra] = cutAtSpace(trim(more));
    level = userLevelOf(levelText);
    if (level == 0 || !extra.empty())
      why = "userlevel: give MASK LEVEL, LEVEL a whole number from 1 to 1000000000";
  } else if (!trim(more).empty()) {
    why = "userlevel -r: give one MASK";
  }
  if (why.empty() && !validUserMask(mask))
    why = "userlevel: the mask is neither an account nor nick!user@host with a host";
  if (why.empty() && !ctx.hasSender)
    why = "userlevel: the run has no sender (an alias run by the host, or a timer)";
  std::vector<UserEntry> entries;
  std::uint64_t version = 0;
  if (why.empty() && ctx.registry->editUserList(ctx.sender(), mask, level, entries, version, why)) {
    ctx.gate->hostUserListChanged(entries, version);
  } else {
    ctx.gate->hostUserListRefused(why);
  }
  if (ctx.hasDeadline) ctx.clockTicks |= kClockEvery - 1;
}

void cmdTimerLine(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  cmdTimer(ctx, args);
}

void cmdNamedTimerLine(Context& ctx, const CodeView& code, const Node& node, std::string_view args);
void cmdTimers(Context& ctx, const CodeView&, const Node&, std::string_view);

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
  ctx.gate->hostRaw(raw);
}

// Any other verb: the alias of the script of that name, called with the
// words of the text as its parameters; else the raw line "VERB text", or
// "VERB" alone when nothing follows.
void cmdRaw(Context& ctx, const CodeView& code, const Node& node, std::string_view args) {
  if (callAlias(ctx, lowerVerb(verbOf(code, node), ctx.scratch->name), args, nullptr)) return;
  std::string& raw = ctx.scratch->value;
  startRawLine(code, node, raw, ctx.scratch->name);
  if (args.empty()) raw.pop_back();
  raw.append(args);
  ctx.gate->hostRaw(raw);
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
    {"return", ArgShape::kLine, cmdReturn},
    {"echo", ArgShape::kExpanded, cmdEcho},
    {"say", ArgShape::kExpanded, cmdToActive<false>},
    {"msg", ArgShape::kExpanded, cmdToTarget<&HostGate::hostPrivmsg>},
    {"notice", ArgShape::kExpanded, cmdToTarget<&HostGate::hostNotice>},
    {"me", ArgShape::kExpanded, cmdToActive<true>},
    {"describe", ArgShape::kExpanded, cmdToTarget<&HostGate::hostAction>},
    {"timer", ArgShape::kExpanded, cmdTimerLine},
    {"timer1", ArgShape::kExpanded, cmdTimerLine},
    {"timers", ArgShape::kNothing, cmdTimers},
    {"join", ArgShape::kExpanded, cmdRawVerb},
    {"part", ArgShape::kExpanded, cmdRawVerb},
    {"quit", ArgShape::kExpanded, cmdRawVerb},
    {"nick", ArgShape::kExpanded, cmdRawVerb},
    {"mode", ArgShape::kExpanded, cmdRawVerb},
    {"kick", ArgShape::kExpanded, cmdRawVerb},
    {"topic", ArgShape::kExpanded, cmdRawVerb},
    {"whois", ArgShape::kExpanded, cmdRawVerb},
    {"invite", ArgShape::kExpanded, cmdRawVerb},
    {"hadd", ArgShape::kExpanded, cmdHadd},
    {"hdel", ArgShape::kExpanded, cmdHdel},
    {"hfree", ArgShape::kExpanded, cmdHfree},
    {"quote", ArgShape::kExpanded, cmdQuote},
    {"ctcpreply", ArgShape::kExpanded, cmdCtcpReply},
    {"userlevel", ArgShape::kExpanded, cmdUserLevel},
};
static_assert(std::size(kCommands) < Node::kRawLine);

// Every verb of no row: a raw protocol line, unless an embedder registered it.
constexpr CommandRow kRawLineRow = {"", ArgShape::kExpanded, cmdRaw};
// "timer" followed by a name (timerName): a named timer. Its row stands
// past the table, so that findCommand never finds it: like a raw line, it
// yields to a command an embedder registered under the verb.
constexpr auto kNamedTimer = static_cast<std::uint8_t>(std::size(kCommands));
static_assert(kNamedTimer < Node::kRawLine);
constexpr CommandRow kNamedTimerRow = {"", ArgShape::kExpanded, cmdNamedTimerLine};

// The rows that findCommand finds; the others yield to registered commands.
constexpr bool builtInRow(std::uint8_t row) { return row < kNamedTimer; }

// A registered command: it runs instead of the node's row.
void runRegistered(Context& ctx, const CommandFunction& fn, std::string_view args) {
  // Like a host operation, nothing an embedder gave is called once the
  // engine is being destroyed.
  if (ctx.gate->stopped()) return;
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
  // A step names a variable, and has no amount (compileCommand).
  addToVariable(ctx, code, node, node.stepsDown() ? ~std::uint64_t{0} : 1);
}

std::span<const CommandRow> commandRows() noexcept { return kCommands; }

const CommandRow& commandRow(std::uint8_t row) noexcept {
  if (row == Node::kRawLine) return kRawLineRow;
  return row == kNamedTimer ? kNamedTimerRow : kCommands[row];
}

Operands operandsOf(std::uint8_t row) noexcept {
  if (row == Node::kEmptyLine) return Operands::kNone;
  switch (commandRow(row).shape) {
    case ArgShape::kNothing:
      return Operands::kNone;
    case ArgShape::kVariable:
      return Operands::kVariable;
    case ArgShape::kNames:
      return Operands::kNames;
    case ArgShape::kExpanded:
    case ArgShape::kLine:
      break;
  }
  return Operands::kArgs;
}

std::string_view timerName(std::string_view lowerVerb) noexcept {
  constexpr std::string_view kVerb = "timer";
  if (lowerVerb.size() <= kVerb.size() || lowerVerb.substr(0, kVerb.size()) != kVerb) return {};
  const std::string_view name = lowerVerb.substr(kVerb.size());
  // "timers" lists the timers; a name of digits alone would read as the
  // unnamed timer's "timer1", which the core keeps.
  if (name == "s") return {};
  bool digits = true;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !isNameChar(u)) return {};
    if (!isDigit(u)) digits = false;
  }
  return digits ? std::string_view() : name;
}

std::size_t commandCount() noexcept { return std::size(kCommands); }

bool CommandLine::builtIn() const noexcept { return builtInRow(row); }
bool CommandLine::namedTimer() const noexcept { return row == kNamedTimer; }

CommandLine readCommand(std::string_view line, std::string& buf) {
  CommandLine c;
  const std::string_view t = trim(line);
  if (t.empty()) return c;  // an empty line: row kEmptyLine
  std::tie(c.verbText, c.rest) = cutAtSpace(t);
  c.verb = lowerVerb(c.verbText, buf);
  const CommandRow* row = findCommand(c.verb);
  if (row != nullptr) {
    c.row = static_cast<std::uint8_t>(row - kCommands);
  } else {
    c.row = timerName(c.verb).empty() ? Node::kRawLine : kNamedTimer;
  }
  c.shape = commandRow(c.row).shape;
  switch (c.shape) {
    case ArgShape::kVariable: {
      auto [nameText, raw] = cutAtSpace(trim(c.rest));
      c.name = dropPercent(nameText);
      c.line = raw;
      break;
    }
    case ArgShape::kExpanded:
    case ArgShape::kLine:
      c.line = c.rest;
      break;
    case ArgShape::kNames:
    case ArgShape::kNothing:
      break;
  }
  return c;
}

void compileCommand(Code& code, Node& node, std::string_view line, std::uint32_t base,
                    LineCompiler& lines) {
  const std::string_view t = trim(line);
  auto at = [&](std::string_view piece) {
    return static_cast<std::uint32_t>(base + (piece.data() - line.data()));
  };
  std::string buf;
  const CommandLine c = readCommand(t, buf);
  node = Node::command(at(t), static_cast<std::uint32_t>(t.size()), c.row);
  if (c.row == Node::kEmptyLine) return;
  const CommandRow& r = commandRow(node.row);
  switch (r.shape) {
    case ArgShape::kVariable: {
      const std::string_view name = c.name;
      const auto nameLen = static_cast<std::uint32_t>(name.size());
      Lower lower = Lower::kSame;
      const std::uint32_t nameAt = placeName(code, name, at(name), lower);
      const std::uint8_t slot = name.empty() ? kNoSlot : slotOf(code, at(name), nameLen);
      const LineRef value = lines.compile(code, c.line, at(c.line));
      node.setVariable(nameAt, nameLen, lower, slot, value, !c.line.empty());
      if (c.line.empty() && !name.empty() && (r.run == cmdIncDec<1> || r.run == cmdIncDec<-1>))
        node.markStep(r.run == cmdIncDec<-1>);
      break;
    }
    case ArgShape::kNames: {
      const auto first = static_cast<std::uint32_t>(code.instrs.size());
      forEachWord(trim(c.rest), [&](std::string_view w) {
        w = dropPercent(w);
        Lower lower = Lower::kSame;
        const std::uint32_t nameAt = placeName(code, w, at(w), lower);
        code.instrs.push_back(
            Instr::var(kNoSlot, lower, nameAt, static_cast<std::uint32_t>(w.size())));
      });
      node.setNames(first, static_cast<std::uint32_t>(code.instrs.size()) - first);
      break;
    }
    case ArgShape::kNothing:
      break;
    case ArgShape::kExpanded:
    case ArgShape::kLine: {
      node.setArgs(lines.compile(code, c.line, at(c.line)),
                   static_cast<std::uint32_t>(c.verbText.size()));
      break;
    }
  }
}

LoopControl loopControlOf(std::string_view line) noexcept {
  std::string_view word = trim(line);
  if (!word.empty() && word.front() == '/') word.remove_prefix(1);
  if (word.size() != 5 && word.size() != 8) return LoopControl::kNone;
  char lower[8];
  for (std::size_t i = 0; i < word.size(); ++i)
    lower[i] = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] + 32) : word[i];
  const std::string_view w(lower, word.size());
  if (w == "break") return LoopControl::kBreak;
  if (w == "continue") return LoopControl::kContinue;
  return LoopControl::kNone;
}

void markLoopControl(Node& node, std::string_view line) {
  switch (loopControlOf(line)) {
    case LoopControl::kBreak:
      node.markJump(true);
      break;
    case LoopControl::kContinue:
      node.markJump(false);
      break;
    case LoopControl::kNone:
      break;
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
    evalPlan(ctx, code, node.args(), line);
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
  const bool builtIn = builtInRow(node.row);
  const std::shared_ptr<const CommandFunction> fn =
      ctx.registry->command(lowerVerb(verbOf(code, node), ctx.scratch->name), builtIn);
  if (!fn) return false;
  const std::string_view args = expandedArgs(ctx, code, node, row.shape == ArgShape::kExpanded);
  if (!ctx.halt) runRegistered(ctx, *fn, args);
  return true;
}

}  // namespace

void runCommandNode(Context& ctx, const CodeView& code, const Node& node) {
  if (node.row == Node::kEmptyLine) return;
  const CommandRow& row = commandRow(node.row);
  if (ctx.registry->anyCommand(builtInRow(node.row))) [[unlikely]] {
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

namespace {

// What a timer line sets.
struct TimerLine {
  std::int64_t count = 1, interval = 0;
  std::string command;
};

// Reads "[count] interval command..." from the expanded text of a timer
// line; false when the line sets no timer.
bool readTimerLine(std::string_view args, TimerLine& t) {
  std::string_view words[2];
  std::size_t n = 0;
  std::size_t restAt = args.size();
  // The first two words decide the form; the command is the words after them.
  forEachWord(args, [&](std::string_view w) {
    if (n < 2) words[n] = w;
    if (n == 2 && restAt == args.size()) restAt = static_cast<std::size_t>(w.data() - args.data());
    ++n;
  });
  if (n < 2) return false;
  IntText first = readIntText(words[0]);
  if (!first.ok || !first.inRange) return false;
  IntText second = readIntText(words[1]);
  t.interval = first.value;
  std::string_view rest;
  if (second.ok && second.inRange) {
    t.count = first.value;
    t.interval = second.value;
    rest = args.substr(restAt);
  } else {
    rest = args.substr(static_cast<std::size_t>(words[1].data() - args.data()));
  }
  t.command.reserve(rest.size());
  forEachWord(rest, [&](std::string_view w) {
    if (!t.command.empty()) t.command.push_back(' ');
    t.command.append(w);
  });
  if (t.command.empty() || t.interval <= 0) return false;
  if (t.count <= 0 || t.count > kMaxRepetitions) t.count = kMaxRepetitions;
  return true;
}

// Sets the timer a line reads; `name` (lower-cased) is empty for an
// unnamed one.
void setTimer(Context& ctx, std::string_view args, std::string_view name) {
  TimerLine t;
  if (!readTimerLine(args, t)) return;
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
  // A timer line past the timers' bounds sets no timer (and replaces none).
  ctx.timers->add(t.count, t.interval, std::move(t.command), ctx.origin, ctx.origin->bytes,
                  ctx.origin->part, std::string(name));
}

// timerNAME [count] interval command..., or timerNAME off. The name is the
// verb's, lower-cased: names compare without regard to case.
void cmdNamedTimerLine(Context& ctx, const CodeView& code, const Node& node,
                       std::string_view args) {
  const std::string_view name = timerName(lowerVerb(verbOf(code, node), ctx.scratch->name));
  if (equalFold(args, "off")) {
    ctx.timers->stopNamed(name);
  } else {
    setTimer(ctx, args, name);
  }
}

// timers: one line for each named timer, by name: the name, the
// repetitions left, the interval and the command.
void cmdTimers(Context& ctx, const CodeView&, const Node&, std::string_view) {
  if (ctx.hasDeadline) ctx.clockTicks |= kClockEvery - 1;
  std::string& line = ctx.scratch->value;
  for (const Scheduler::Info& t : ctx.timers->named()) {
    line.assign(t.name);
    line.push_back(' ');
    appendInt(line, t.remaining);
    line.push_back(' ');
    appendInt(line, t.interval);
    line.push_back(' ');
    line.append(t.command);
    ctx.gate->hostEcho(line);
    if (ctx.gate->stopped()) return;
  }
}

}  // namespace

// cmdTimer: timer [count] interval command... Words are counted after the
// line's expansion, so a variable may supply the count and the interval.
void cmdTimer(Context& ctx, std::string_view args) { setTimer(ctx, args, {}); }

}  // namespace ircscript::internal
