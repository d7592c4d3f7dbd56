// ircscript: an embeddable interpreter for the scripting language of an IRC
// client. This header is the whole public API; start reading here.
//
// An embedding client implements Host, makes an Engine over it with
// Engine::New, gives it script text with Load, runs aliases by name with
// RunAlias and reports incoming messages with OnText and its siblings, which
// run the script's `on` handlers.
//
//   class MyHost : public ircscript::Host { ... };
//   MyHost host;
//   auto engine = ircscript::Engine::New(host);
//   engine->Load("alias hello { msg $chan Hi $nick! }");
//   engine->RunAlias("hello", {}, "#go", "#go");   // host.Privmsg("#go", "Hi <me>!")
//
// Nothing here reports errors: bad input does nothing, reads as the empty
// text or 0, or falls back to a stated default. No exception crosses this API.
#ifndef IRCSCRIPT_IRCSCRIPT_HPP_
#define IRCSCRIPT_IRCSCRIPT_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ircscript {

// ---------------------------------------------------------------------------
// Script model: what Parse makes of a script text.
//
// A parsed script is a tree of plain records that nothing changes after
// Parse has returned, so any number of threads may read it at once without a
// lock. Blocks are shared read-only: a run that began before a Load keeps
// the blocks it runs alive until it ends. No text in the model is evaluated:
// `%variables` and `$identifiers` stay as written.
// ---------------------------------------------------------------------------

struct Block;

// Where a piece of the model starts in the script text: the line (from 1)
// and the column (from 1, counted in bytes from the start of that line). A
// line ends at a line feed; a carriage return before it is part of its line.
struct SourcePos {
  std::uint32_t Line = 0;
  std::uint32_t Column = 0;
  friend bool operator==(const SourcePos&, const SourcePos&) = default;
};

// An optional block: null where the script gives no "{" at the place where a
// block belongs; a Block without statements where it gives "{}". Alias and
// handler bodies are never null.
using BlockPtr = std::shared_ptr<const Block>;

namespace internal {
struct Plan;
// Engine-private cache of a statement's compiled form, built on its first
// run. It is not part of the model: copies and moves start without a plan.
class PlanSlot {
 public:
  PlanSlot() noexcept = default;
  PlanSlot(const PlanSlot&) noexcept {}
  PlanSlot(PlanSlot&&) noexcept {}
  PlanSlot& operator=(const PlanSlot&) noexcept;
  PlanSlot& operator=(PlanSlot&&) noexcept;
  ~PlanSlot();

  const Plan* get() const noexcept { return plan_.load(std::memory_order_acquire); }
  // Installs `plan` unless another thread was first; returns the plan that
  // stays, and takes ownership of `plan` either way.
  const Plan* install(const Plan* plan) const noexcept;

 private:
  mutable std::atomic<const Plan*> plan_{nullptr};
};
}  // namespace internal

// One command line.
struct CmdStmt {
  // The command as written, trimmed of white space; never empty, never holds
  // a line feed or a "}".
  std::string Line;
  SourcePos Pos;  // the command's first byte
  internal::PlanSlot plan_;
};

// One "elseif" branch.
struct CondBlock {
  std::string Cond;  // as IfStmt::Cond
  BlockPtr Body;     // runs when Cond holds; may be null
  SourcePos Pos;     // the word "elseif"
  internal::PlanSlot plan_;
};

// An "if" with its "elseif" and "else" branches.
struct IfStmt {
  // The text between the condition's outer parentheses exactly as written:
  // not trimmed, possibly spanning lines, empty when no "(" followed "if".
  std::string Cond;
  BlockPtr Then;                // may be null
  std::vector<CondBlock> Elif;  // in source order
  BlockPtr Else;                // may be null
  SourcePos Pos;                // the word "if"
  internal::PlanSlot plan_;
};

// A "while" loop.
struct WhileStmt {
  std::string Cond;  // as IfStmt::Cond
  BlockPtr Body;     // may be null
  SourcePos Pos;     // the word "while"
  internal::PlanSlot plan_;
};

// The closed set of statement kinds; visit it, never cast.
using Stmt = std::variant<CmdStmt, IfStmt, WhileStmt>;

// A sequence of statements.
struct Block {
  std::vector<Stmt> Stmts;  // in source order; may be empty
  // Its "{"; for the one-line body of an alias, where that line starts.
  SourcePos Pos;

  Block() = default;
  Block(const Block&) = default;
  Block(Block&&) noexcept = default;
  Block& operator=(const Block&) = default;
  Block& operator=(Block&&) noexcept = default;
  // Tears nested blocks down without recursion, so that no nesting depth can
  // exhaust the stack.
  ~Block();
};

// One "on" handler.
struct EventDef {
  std::string Event;   // upper-cased event name, e.g. "TEXT"; may be empty
  std::string Match;   // wildcard pattern for the text; "*" by default; never empty
  std::string Target;  // "*", "#", "?" or one target; "*" by default; never empty
  BlockPtr Body;       // never null
  SourcePos Pos;       // the word "on"
};

// A parsed script.
struct Script {
  // One entry per alias, keyed by the lower-cased name (never empty); a later
  // definition replaces an earlier one, whatever the case of either.
  std::map<std::string, BlockPtr, std::less<>> Aliases;
  // The handlers in the order in which they stand in the text.
  std::vector<EventDef> Events;
};

// Parses one script text. Never fails: every text yields a Script, and
// malformed text yields what the format's rules make of it. No nesting depth
// exhausts the stack. Safe to call from any number of threads at once.
Script Parse(std::string_view src);

// ---------------------------------------------------------------------------
// Host: the interface the embedding client implements.
//
// The engine calls these operations without holding any lock of its own,
// from the thread that called into the engine and, for timer repetitions,
// from the engine's timer threads, possibly at the same time. A host used
// with timers must therefore accept calls from several threads at once. A
// host operation may call back into the engine (RunAlias, OnText, Load, ...).
// The host must outlive the engine. Host operations should not throw; an
// exception that one throws ends the run that called it and goes no further.
// ---------------------------------------------------------------------------
class Host {
 public:
  virtual ~Host() = default;

  // Sends an action (`me`, `describe`) to `target`, never empty; `text` may be.
  virtual void Action(std::string_view target, std::string_view text) = 0;
  // The client's active channel. The engine never calls it today.
  virtual std::string ActiveChannel() = 0;
  // The channel or nick of the active window, for `say`, `me`, `$active` and
  // `$target`. Empty means there is no active target: `say` and `me` then
  // do nothing.
  virtual std::string ActiveTarget() = 0;
  // Shows `text` to the local user only (`echo`); nothing goes to the server.
  virtual void Echo(std::string_view text) = 0;
  // The client's current nick, for `$me`, `$nick` and every alias run.
  virtual std::string Me() = 0;
  // The current network's name, for `$network`.
  virtual std::string Network() = 0;
  // Sends a notice to `target`, never empty; `text` may be empty.
  virtual void Notice(std::string_view target, std::string_view text) = 0;
  // Sends a private message to `target`, never empty; `text` may be empty.
  virtual void Privmsg(std::string_view target, std::string_view text) = 0;
  // Sends `line`, unaltered, as one protocol line; the engine adds no line
  // terminator. It may be empty (the command line "/" alone). Expansion
  // turns every run of white space in script text and event text into one
  // space, so a carriage return or line feed reaches this or any sending
  // operation only from text the embedder gave: a RunAlias parameter or a
  // host operation's answer.
  virtual void Raw(std::string_view line) = 0;
  // The current server's name, for `$server`.
  virtual std::string Server() = 0;
};

namespace internal {
class EngineImpl;
}

// Bounds on one run (one alias invocation, one handler, one timer
// repetition). Reaching a bound halts the run exactly as `halt` does.
//
// By default the statements and the time of a run are not bounded beyond
// the language's own limits (200 nested blocks, 10001 passes per while
// loop), which still let nested loops run for a very long time: an embedder
// that runs untrusted scripts should set maxStatements and maxDuration.
// Only the size of one text is bounded by default, so that a loop that
// doubles a variable cannot take all memory.
//
//   engine->SetLimits({.maxStatements = 1'000'000,
//                      .maxDuration = std::chrono::milliseconds(500)});
struct Limits {
  // Statements (command lines, if and while statements, loop passes) one
  // run may execute; 0 means no bound. Default: no bound.
  std::uint64_t maxStatements = 0;
  // Wall-clock time one run may take, checked between statements (the clock
  // is read every few hundred statements and after each command that called
  // the host) and within a long wildcard match; zero means no bound.
  // Default: no bound.
  std::chrono::milliseconds maxDuration{0};
  // Bytes of one text a run builds: an expanded line, a condition's operand,
  // a variable's value, with the arguments of its identifier calls. The
  // statement that would build a longer one does nothing and the run halts.
  // 0 means no bound. Default: 1 MiB.
  std::size_t maxTextBytes = std::size_t{1} << 20;
};

// The interpreter an embedding client holds.
//
// An Engine is safe for concurrent use from multiple threads without any
// external synchronisation; its timers run on threads of its own. A host
// operation may call back into the engine that called it.
//
// Destroying the engine cancels every pending timer repetition and waits for
// any repetition running on another thread; it returns promptly. It may also
// run inside a host operation that the engine called (from a run or a timer
// repetition): the rest of that run then calls no host operation. Do not
// destroy the engine while another thread of the embedder is inside one of
// its operations.
class Engine {
 public:
  // Makes an engine over `host` with an empty script and no variables. Calls
  // nothing on the host.
  static std::unique_ptr<Engine> New(Host& host);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Replaces the loaded script as a whole with the one parsed from `src`.
  // Global variables, pending timers and runs under way are not affected: a
  // run goes on with the blocks it started with.
  void Load(std::string_view src);

  // Runs the alias `name` (any case) with the positional parameters `params`
  // ($1, $2, ...), the run's `target` ($target) and `channel` ($chan); the
  // run's nick is the host's Me(). Returns false, calling nothing on the
  // host, when the script defines no such alias; true once it has run,
  // however the run ended.
  bool RunAlias(std::string_view name, const std::vector<std::string>& params,
                std::string_view target, std::string_view channel);

  // True when the current script defines the alias `name` (any case).
  bool HasAlias(std::string_view name);

  // Incoming events. Each runs, on the caller's thread and before it
  // returns, every `on` handler of the current script that fits the event,
  // its target and (for the three text events) its text, in script order,
  // each in a run of its own. The handler's parameters are the words of the
  // event's text.

  // A message `text` from `nick` to `target` (a channel or the client's
  // nick): `on *:TEXT:pattern:target:{ ... }`.
  void OnText(std::string_view nick, std::string_view target, std::string_view text);
  // An action: `on *:ACTION:pattern:target:{ ... }`.
  void OnAction(std::string_view nick, std::string_view target, std::string_view text);
  // A notice: `on *:NOTICE:pattern:target:{ ... }`.
  void OnNotice(std::string_view nick, std::string_view target, std::string_view text);
  // `nick` joined `channel`, which is the target: `on *:JOIN:#:{ ... }`.
  void OnJoin(std::string_view nick, std::string_view channel);
  // `nick` left `channel`, which is the target: `on *:PART:#:{ ... }`.
  void OnPart(std::string_view nick, std::string_view channel);
  // `nick` quit with `message`, whose words are the parameters; no target.
  void OnQuit(std::string_view nick, std::string_view message);
  // `oldNick` is now `newNick`: the run's nick is oldNick, newNick the one
  // parameter; no target.
  void OnNick(std::string_view oldNick, std::string_view newNick);
  // The client connected or disconnected: the run's nick is the host's Me();
  // no target, no parameters.
  void OnConnect();
  void OnDisconnect();

  // Sets the bounds for runs that start from now on. Default: Limits{}.
  void SetLimits(const Limits& limits);

  // The global variables, for hosts that show or persist them: a snapshot
  // of every global, keyed by its lower-cased name without the "%", taken
  // under the engine's lock in one step, so it never shows half of a change.
  std::map<std::string, std::string> Globals();

  // Sets the global variable `name` to `value`, as `set %name value` does
  // once its value is expanded: one leading "%" is dropped and the name is
  // lower-cased; the value is stored as given (nothing in it is expanded).
  // Returns false, storing nothing, when the name is empty or holds a space.
  // For hosts that restore variables they persisted.
  bool SetGlobal(std::string_view name, std::string_view value);

  // A number that grows each time a global variable is set, changed or
  // removed (by a script or by SetGlobal), so that a host that persists the
  // globals can poll it cheaply and take a snapshot only after a change.
  std::uint64_t GlobalsVersion();

  // How many timers still have repetitions to run, a repetition running now
  // included; 0 once every timer has run its last. For hosts that wait for
  // a script's timers before they exit, such as a command-line runner.
  std::size_t PendingTimers();

 private:
  explicit Engine(std::shared_ptr<internal::EngineImpl> impl);
  std::shared_ptr<internal::EngineImpl> impl_;
};

// ---------------------------------------------------------------------------
// Diagnose: the lint of a script text.
//
// The parser never reports an error: every text yields a Script, and text
// that does not say what its author meant yields something else without a
// word (a block whose "}" is missing runs to the end of the file, "if(" with
// no space is a command line, a ";" comment hides the "}" after it). Diagnose
// reads a script by the parser's own rules and reports each such construct,
// with where it stands and one sentence on what the script does instead.
// docs/LANGUAGE.md has an entry for each code: what the script does and how
// to write what was meant. Pure function of its text; safe to call from any
// number of threads at once.
// ---------------------------------------------------------------------------

enum class Severity : std::uint8_t {
  // Text after this point no longer means what it looks like: a block or a
  // handler header that runs to the end of the file, or an item that a block
  // swallowed.
  kError,
  // One construct does something other than it seems to.
  kWarning,
};

struct Diagnostic {
  // Where the construct starts: line (from 1) and column (from 1, in bytes
  // from the start of the line), as SourcePos counts them.
  std::uint32_t Line = 0;
  std::uint32_t Column = 0;
  // One past the construct's last byte on the same line; a construct that
  // runs on to later lines ends at the end of its first line.
  std::uint32_t EndColumn = 0;
  // A short stable name, such as "unclosed-block" or "keyword-paren": the
  // heading of its entry in docs/LANGUAGE.md.
  std::string Code;
  Severity Level = Severity::kWarning;
  // One sentence: what the script does here instead.
  std::string Message;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The diagnostics of the script text `src`, ordered by line and column.
// Empty when nothing in it parses in a surprising way. Never fails: any
// text, however malformed or deeply nested, yields a list (an empty one
// only if memory runs out).
//
//   for (const auto& d : ircscript::Diagnose("alias a { if($1) { echo x } }"))
//     std::printf("%u:%u: %s [%s]\n", d.Line, d.Column, d.Message.c_str(), d.Code.c_str());
//   // 1:11: "if(" is not an if statement: ... [keyword-paren]
std::vector<Diagnostic> Diagnose(std::string_view src);

}  // namespace ircscript

#endif  // IRCSCRIPT_IRCSCRIPT_HPP_
