// SPDX-License-Identifier: MIT
// ircscript: an embeddable interpreter for the scripting language of an IRC
// client. This header is the whole public API and the embedding guide; read
// it top to bottom: the Host you implement, the Limits you may set, the
// Engine you drive, and last the script model that Parse returns.
//
// An embedding client implements Host, makes an Engine over it with
// Engine::New, gives it script text with Load, runs aliases by name with Run
// (or RunAlias) and reports incoming messages with OnText and its siblings,
// which run the script's `on` handlers.
//
//   class MyHost : public ircscript::Host { ... };
//   MyHost host;
//   auto engine = ircscript::Engine::New(host);
//   engine->Load("alias hello { msg $chan Hi $nick! }");
//   ircscript::Outcome o = engine->Run("hello", {}, "#go", "#go");
//   // host.Privmsg("#go", "Hi <me>!"); o == ircscript::Outcome::kCompleted
//
// Nothing here throws: bad input does nothing, reads as the empty text or 0,
// or falls back to a stated default; how a run ended comes back as an
// Outcome. No exception crosses this API.
#ifndef IRCSCRIPT_IRCSCRIPT_HPP_
#define IRCSCRIPT_IRCSCRIPT_HPP_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ircscript {

struct UserEntry;

// A nick on a channel as the host knows it, for the channel identifiers
// ($nicks, $ison, $isop, $isvoice, $nickmodes).
struct ChannelNick {
  std::string nick;      // as the server spells it, with no status prefix
  std::string prefixes;  // its status prefixes, highest first ("@+"); empty for none
  bool op = false;       // an operator: "@", or a status the server ranks above it
  bool voice = false;    // has voice: "+"
};

// ---------------------------------------------------------------------------
// Host: the interface the embedding client implements.
//
// Every operation has a default: the sending operations (Action, Echo,
// Notice, Privmsg, Raw) discard what they are given, the questions (Me,
// ActiveTarget, ActiveChannel, Network, Server) answer with the empty text,
// and the questions about channels (Channels, NickCount, NickAt, FindNick)
// answer "unknown" (std::nullopt).
// A host overrides what it has; a bot without a user interface may leave
// Echo alone, a tool that only shows text may override Echo alone.
//
//   struct ShowOnly : ircscript::Host {
//     void Echo(std::string_view text) override { std::puts(std::string(text).c_str()); }
//   };
//
// When: the engine calls these operations while it runs script code: an
// alias (Run, RunAlias), the handlers of an event (OnText, ...) or a timer
// repetition. From which thread: the one that called into the engine and,
// for timer repetitions, the engine's own timer threads, possibly several
// at the same time; each operation below says which of the two may call it.
// A host used with timers must therefore accept calls from several threads
// at once. The engine holds none of its locks while it calls the host, so a
// host operation may call back into the engine (Run, OnText, Load, even
// destroy it). Once the engine is being destroyed it calls no operation
// that has not begun.
//
// Every string_view the engine passes stays valid only until the operation
// returns: copy what you keep. The host must outlive the engine. Host
// operations should not throw; an exception that one throws ends the run
// that called it (Outcome::kException) and goes no further.
//
// What reaches the sending operations. The engine passes text on as the
// language says and removes no control character: a host that writes what
// it is given to a connection must itself strip or refuse CR (U+000D), LF
// (U+000A) and NUL (U+0000) in every argument of Action, Notice, Privmsg
// and Raw, targets included (and in Echo's text, if its display cares).
// Where each byte can come from:
//  - Script text. A command line never holds a line feed, and expansion
//    turns every run of white space in the script's own text into one
//    space. But the verb of a raw line is cut at the first space (U+0020)
//    before anything is expanded, and keeps every other byte: the line
//    "x<CR>QUIT :bye" sends Raw("X<CR>QUIT :bye"). NUL and the control
//    characters that are not white space pass from script text everywhere.
//  - Event texts (the `text` of OnText, OnAction, OnNotice, the message of
//    OnQuit, the new nick of OnNick) reach a script as words ($1, $2-, ...),
//    split at white space: of the white space, only single spaces reach
//    the host from them; NUL and the other control characters pass.
//  - Everything else is inserted as it stands, any byte included, CR, LF
//    and NUL too: the nick, target and channel given to the event entry
//    points and to Run ($nick, $target, $chan, and so the targets that msg
//    and notice take from them), the fields of a Sender ($user, $host,
//    $account, $address), the parameters given to Run and RunAlias,
//    values given to SetGlobal, keys and values given to SetTableItem, the
//    answers of Me, ActiveTarget, Network and Server, and what registered
//    identifiers return; and variables and table items set from any of these, and a
//    timer's command, which is expanded again when it fires.
// The engine promises only that the target of Action, Notice and Privmsg
// is never empty, and that one taken from a command line (msg, notice,
// describe) holds no space; `say` and `me` send to ActiveTarget's answer as
// it stands.
//
// A host that overrides every operation, as hosts written before these
// defaults existed do, goes on compiling and working unchanged.
// ---------------------------------------------------------------------------
class Host {
 public:
  virtual ~Host() = default;

  // Sends an action (`me`, `describe`) to `target`, never empty; `text` may
  // be. Called from a run: the caller's thread or a timer thread. Default:
  // discards it.
  virtual void Action(std::string_view target, std::string_view text);
  // The client's active channel. The engine never calls it: `$chan` is the
  // run's own channel, and `$active` asks ActiveTarget. It stays part of the
  // interface for hosts and scripts to come. Default: empty.
  virtual std::string ActiveChannel();
  // The channel or nick of the active window, for `say`, `me`, `$active` and
  // a `$target` that the run has none of. Empty means there is no active
  // target: `say` and `me` then send nothing, and `$active` is empty.
  // Called from a run: the caller's thread or a timer thread. Default: empty.
  virtual std::string ActiveTarget();
  // Shows `text` to the local user only (`echo`, `timers`); nothing goes to
  // the server. `text` may be empty. Called from a run: the caller's thread
  // or a timer thread. Default: discards it.
  virtual void Echo(std::string_view text);
  // The client's current nick, for `$me`, a `$nick` that the run has none
  // of, the nick of every alias run (asked once as it starts) and of OnConnect
  // and OnDisconnect. Empty is passed on as it is: `$me` is then empty.
  // Called from Run, RunAlias, OnConnect and OnDisconnect on the caller's
  // thread, and from a run: the caller's thread or a timer thread. Default:
  // empty.
  virtual std::string Me();
  // The current network's name, for `$network`; empty when there is none.
  // Called from a run: the caller's thread or a timer thread. Default: empty.
  virtual std::string Network();
  // Sends a notice to `target`, never empty; `text` may be empty. Called
  // from a run: the caller's thread or a timer thread. Default: discards it.
  virtual void Notice(std::string_view target, std::string_view text);
  // Sends a private message to `target`, never empty; `text` may be empty.
  // Called from a run: the caller's thread or a timer thread. Default:
  // discards it.
  virtual void Privmsg(std::string_view target, std::string_view text);
  // Sends `line`, unaltered, as one protocol line; the engine adds no line
  // terminator. It may be empty (the command line "/" alone). It may hold
  // CR, LF and NUL (see above: a carriage return even from the script's
  // own verb), so that a host must strip them before it sends. Called from
  // a run: the caller's thread or a timer thread. Default: discards it.
  virtual void Raw(std::string_view line);
  // The current server's name, for `$server`; empty when there is none.
  // Called from a run: the caller's thread or a timer thread. Default: empty.
  virtual std::string Server();

  // Channel state: the questions behind $channels, $nicks, $ison, $isop,
  // $isvoice and $nickmodes, answered from what the client knows now (a
  // script asks them in the middle of a run, so a host answers quickly,
  // from memory). Channel and nick names compare as the host's server says
  // (its case mapping). std::nullopt means "unknown" or "not there"; the
  // identifiers then give the empty text or $false. Each is called from a
  // run: the caller's thread or a timer thread. Default: std::nullopt.
  //
  // The channels the client is on, in an order that stays put while they do.
  virtual std::optional<std::vector<std::string>> Channels();
  // How many nicks are on `channel`; nullopt when the client is not on it.
  virtual std::optional<std::size_t> NickCount(std::string_view channel);
  // The `n`th nick on `channel`, from 1 to NickCount, in an order that stays
  // put while nobody joins or leaves; nullopt past the end.
  virtual std::optional<ChannelNick> NickAt(std::string_view channel, std::size_t n);
  // `nick` on `channel`; nullopt when it is not there (or unknown).
  virtual std::optional<ChannelNick> FindNick(std::string_view channel, std::string_view nick);

  // The user list (Engine::SetUserList), changed by a script's `userlevel`
  // line: `entries` is the whole list as the engine now uses it, and
  // `version` a number that grows with every change, so that a host that
  // reports events from several threads at once keeps the list of the
  // highest version it was given. A host that keeps the list (a file, a
  // setting) stores it here; the engine has used it since before the call.
  // Called from a run of an event that has a sender: the caller's thread,
  // never a timer repetition (which has no sender and changes nothing).
  // Default: does nothing, and the change lasts as long as the engine.
  virtual void UserListChanged(const std::vector<UserEntry>& entries, std::uint64_t version);
  // A `userlevel` line that changed nothing, and why: one line of English
  // that holds no text from outside, for the host's log. Called from a run:
  // the caller's thread or a timer thread. Default: discards it.
  virtual void UserListRefused(std::string_view why);
};

// ---------------------------------------------------------------------------
// Limits: bounds on the runs of an engine (one alias invocation, one
// handler, one timer repetition) and on what its globals hold. Reaching a
// bound halts the run exactly as `halt` does, and the run's Outcome says
// which bound it was.
//
// By default the statements and the time of a run are not bounded beyond
// the language's own limits (200 nested blocks, 10001 passes per while
// loop), which still let nested loops run for a very long time: an embedder
// that runs untrusted scripts should set maxStatements and maxDuration.
// The size of one text and what the globals hold are bounded by default,
// so that a loop that doubles a variable, or a script that makes ever new
// names, cannot take all memory.
//
// Two kinds of run share one budget instead of having one each:
//  - Runs nested through the host: a run started while another run is under
//    way on the same thread (from one of its host operations or registered
//    functions) counts its statements against the outer run's maxStatements
//    and stops at the outer run's deadline. See Engine for its depth.
//  - The handlers of one event share one deadline, set as the first of them
//    starts: maxDuration bounds the whole dispatch, however many handlers
//    fit the event. Each handler counts its own statements.
//
//   engine->SetLimits({.maxStatements = 1'000'000,
//                      .maxDuration = std::chrono::milliseconds(500)});
// ---------------------------------------------------------------------------
struct Limits {
  // Statements (command lines, if and while statements, loop passes) one
  // run may execute; 0 means no bound. Default: no bound.
  std::uint64_t maxStatements = 0;
  // Wall-clock time one run may take, checked between statements (the clock
  // is read every few hundred statements and after each command that called
  // the host or a registered function) and inside a statement as its work
  // adds up (about every millisecond of text handled, and after each
  // identifier that asked the host), so that one statement of thousands of
  // calls on long texts stops within a small factor of the bound; and
  // within a long wildcard match. A duration beyond the clock's range (such
  // as milliseconds::max()) is no bound. Zero or less means no bound.
  // Default: no bound.
  std::chrono::milliseconds maxDuration{0};
  // Bytes of one text a run builds: an expanded line, a condition's operand,
  // a variable's value, with the arguments of its identifier calls and what
  // registered identifiers return. The statement that would build a longer
  // one does nothing and the run halts. 0 means no bound. Default: 1 MiB.
  std::size_t maxTextBytes = std::size_t{1} << 20;

  // The last three bound the engine as a whole, not one run.
  //
  // Bytes that the pending timers of the engine may hold at once: each
  // timer's command text and record, and what it keeps of the run that set
  // it (the parameters, nick, channel and target, counted once for all the
  // timers of that run and of their repetitions). A timer line that would
  // pass it sets no timer, and so does one that would take the timers of
  // its part of the script (the alias or handler whose run set it, directly
  // or through a chain of repetitions) past a quarter of it: a part that
  // keeps setting timers leaves three quarters to the rest. A timer's bytes
  // come back when its last repetition has run. 0 means no bound.
  // Default: 64 MiB.
  std::size_t maxTimerBytes = std::size_t{64} << 20;
  // Threads that run timer repetitions at once. Pending timers take no
  // thread of their own: one thread waits for all of them. When a
  // repetition comes due while every thread is busy (blocked in a host
  // operation, say) and has waited 20 ms, one more thread is started, up to
  // this bound; a thread idle for 10 s ends. At the bound, due repetitions
  // wait for a thread in the order they came due. 0 means no bound.
  // Default: 64.
  std::size_t maxTimerThreads = 64;

  // Bytes that the global variables and the tables of the engine may hold
  // together, one bound for everything a script keeps: each global's name
  // and value (a value counts at least 20 bytes, room for any integer inc
  // and dec write) and 128 bytes besides, about what its entry takes; each
  // table's name and 128 bytes; each table item's key (twice when its
  // lower-cased form differs), its value and 128 bytes. This bounds the
  // engine, not one run: a script can make names at run time (a timer's
  // command is expanded again when it fires), and many small runs must not
  // add up to all memory. A `set`, `inc` or `hadd` that would pass it
  // stores nothing and halts its run (Outcome::kGlobalsLimit); SetGlobal
  // and SetTableItem return false. Shortening or removing a global or an
  // item is always allowed. 0 means no bound. Default: 64 MiB.
  std::size_t maxGlobalBytes = std::size_t{64} << 20;
};

// ---------------------------------------------------------------------------
// Outcomes: how a run ended.
// ---------------------------------------------------------------------------
enum class Outcome : std::uint8_t {
  kNoSuchAlias,      // the script defines no such alias: nothing ran
  kCompleted,        // the run reached its end
  kHalted,           // the script ended it: halt, halton or return
  kDepthLimit,       // a block nested more than 200 deep halted it, or a
                     // run nested through the host too deep or with too
                     // little stack left (see Engine)
  kStatementLimit,   // it reached Limits::maxStatements
  kTimeLimit,        // it reached Limits::maxDuration
  kTextLimit,        // a text it built would have passed Limits::maxTextBytes
  kException,        // a host operation or a registered function threw (or
                     // memory ran out); the exception went no further
  kEngineDestroyed,  // the engine was destroyed during the run (from a host
                     // operation); nothing after that reached the host
  kGlobalsLimit,     // a global or table item it set would have taken the
                     // globals and tables past Limits::maxGlobalBytes
  kCallLimit,        // aliases it called were nested more than 100 deep
                     // (a recursive alias that never returns)
};

// A short English name of an outcome, e.g. "completed", "time limit".
std::string_view Describe(Outcome outcome);

// How the handlers of one event ran: how many fitted the event and ran, and
// how each of them ended. Handlers run in script order, each in a run of
// its own, so one that halts or fails does not stop the next; only the
// engine's destruction does. They share one deadline (Limits::maxDuration):
// once it has passed, each later handler is stopped at its first statement
// and counts as limited.
struct EventOutcome {
  std::size_t ran = 0;           // handlers that ran
  std::size_t completed = 0;     // ... reached their end
  std::size_t halted = 0;        // ... ended by halt, halton or return
  std::size_t limited = 0;       // ... stopped by a bound (any k*Limit)
  std::size_t failed = 0;        // ... stopped by an exception
  bool engineDestroyed = false;  // the engine was destroyed meanwhile;
                                 // the handlers after it did not run
};

// ---------------------------------------------------------------------------
// Who is talking: the sender of an event, and the levels of the user list.
// ---------------------------------------------------------------------------

// The sender of an event as the server names it, for the event entry points
// that take one (OnText(const Sender&, ...) and its siblings). Only `nick`
// is needed; a field the host does not know stays empty. The script reads
// them as $nick, $user, $host, $account and $address (nick!user@host, empty
// unless both the user and the host are known). Like the nick, they reach
// the script, and from it the host, as they stand: a host passes on only
// what the server sent, and strips CR, LF and NUL where it sends (see Host).
struct Sender {
  std::string_view nick;
  std::string_view user;     // the user name of the address; empty when unknown
  std::string_view host;     // the host of the address; empty when unknown
  std::string_view account;  // the services account; empty when unknown or logged out
};

// One entry of a user list (Engine::SetUserList): who has `level`. `mask`
// is either an address mask, nick!user@host with the wildcards "*" and "?"
// (matched without regard to case, as `iswm` matches), or, when it holds
// neither "!" nor "@", the name of a services account (compared without
// regard to case). A sender is never known by nick alone: a mask must
// give both "!" and "@", and its host part at least one byte that is not a
// wildcard.
struct UserEntry {
  std::string mask;
  std::int64_t level = 1;
};

// The level of a sender who matches no entry of the user list.
inline constexpr std::int64_t kDefaultLevel = 1;
// The highest level a script's `userlevel` line gives (and the command
// line's `ircscript users add`): levels given so run from 1 to it.
inline constexpr std::int64_t kMaxUserLevel = 1'000'000'000;

// Whether `mask` may be the mask of a UserEntry: an account name, or an
// address mask with "!", "@" and a host part that is more than wildcards
// (Engine::SetUserList refuses every other mask).
bool ValidUserMask(std::string_view mask) noexcept;

// ---------------------------------------------------------------------------
// Registered identifiers and commands: what an embedder adds to the
// language (Engine::RegisterIdentifier, Engine::RegisterCommand).
// ---------------------------------------------------------------------------

// What a registered function sees of the run that called it. The views
// stay valid only until the function returns.
struct CallContext {
  std::string_view nick;                     // the run's nick: $nick
  std::string_view target;                   // the run's target, empty when it has none
  std::string_view channel;                  // the run's channel: $chan, empty when none
  std::span<const std::string_view> params;  // the run's parameters: $1, $2, ...
  Sender sender;                             // the event's sender; .nick only when unknown
};

// `$name` calls it with no arguments, `$name(a,b,...)` with the arguments
// expanded, every one of them; what it returns is inserted in their place
// and never expanded again. It comes before an alias of the script of the
// same name, which `$name` otherwise calls.
using IdentifierFunction =
    std::function<std::string(const CallContext& call, std::span<const std::string_view> args)>;
// A command line `verb rest` calls it with the rest expanded and trimmed,
// as `echo` or `msg` receive theirs. It comes before an alias of the
// script of the same name, which such a line otherwise calls.
using CommandFunction = std::function<void(const CallContext& call, std::string_view args)>;

// The items of one table (hadd, $hget, ...; see Engine::Tables): each key,
// spelt as it was first added, with its value, in the order in which the
// keys were first added, which is the order of $hkey.
using TableItems = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// ManualClock: a clock for the timers of engines under test, which moves
// only when Advance says, so that a test of a script's timers waits for no
// real second and may count exactly. Give it to Engine::New through
// EngineOptions; several engines may share one. It is the time of the
// timers only: $time, $ctime and Limits::maxDuration keep the real clocks.
//
//   auto clock = ircscript::ManualClock::New();
//   auto engine = ircscript::Engine::New(host, {.timerClock = clock});
//   engine->Load("alias t { timer 3 2 echo tick }");
//   (void)engine->Run("t");
//   clock->Advance(std::chrono::seconds(5));  // "tick" shown twice, at 2 s and 4 s
//
// Safe to use from any thread; Advance calls are serialised.
// ---------------------------------------------------------------------------
class ManualClock {
 public:
  // A clock whose time stands still until Advance moves it.
  static std::shared_ptr<ManualClock> New();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves the time on by `by`, as the real clock would pass it: it stops at
  // each instant at which a repetition of an engine on this clock is due,
  // runs what is due there (each repetition on a timer thread, as always)
  // and waits until those repetitions have ended, and the timers they set
  // are in place, before it moves on. When it returns, everything due up to
  // the new time has run. A repetition that takes a while takes no time on
  // this clock: its next one is one interval after the instant it ran.
  //
  // Warning: it waits for every repetition that runs meanwhile, however
  // long its host operations take. So it must not be called from a host
  // operation or a registered function of a repetition (it would wait for
  // itself), nor while a repetition waits for the calling thread or for a
  // lock it holds. A repetition must not make an engine on this clock
  // either: that waits for Advance to end. Destroying an engine on the
  // clock is safe at any time. `by` of zero or less moves nothing but still
  // runs what is due now.
  void Advance(std::chrono::nanoseconds by);

  // The time the clock has moved since New.
  std::chrono::nanoseconds Elapsed() const;

 private:
  friend class Engine;
  struct Impl;
  explicit ManualClock(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// How Engine::New makes an engine.
struct EngineOptions {
  // The clock of the engine's timers. Default (null): the steady clock.
  std::shared_ptr<ManualClock> timerClock;
};

// ---------------------------------------------------------------------------
// Engine: the interpreter an embedding client holds.
//
// An Engine is safe for concurrent use from multiple threads without any
// external synchronisation; its timers run on threads of its own. A host
// operation may call back into the engine that called it.
//
// Re-entry. A run started on a thread while another run is under way on it
// (a host operation or registered function that calls Run, RunAlias or an
// event entry point of any engine) is nested in that run. A nested run has
// its own nesting bound, as any run: its body is level 1 and its blocks
// nest 200 deep, however deep the run around it stands. What bounds
// re-entry is the count of runs nested on one thread (100, the outermost
// included) and the thread's stack: a run or a block that would start with
// less than 64 KiB of the stack left halts its run, so that re-entry never
// overflows the stack, whatever size the embedder gave the thread. A run
// that would go deeper halts at once with Outcome::kDepthLimit and calls
// nothing. Nested runs of the same engine also share the outer run's
// statement count and deadline (see Limits).
//
// Timers. A `timer` line sets a timer whose repetitions run later, each on
// one of the engine's timer threads, at the same time as the embedder's
// calls and as other repetitions; a repetition blocked in a host operation
// holds up neither (see Limits::maxTimerThreads). A timer's command is
// expanded twice: once when the timer line runs, and again at each
// repetition. Text that the first expansion put into the command (a
// parameter, a variable's value, the words of a message) is therefore read
// as script when the timer fires: with the handler
//   on *:TEXT:!remind *:#:{ timer 1 60 msg $chan $2- }
// a sender who writes "!remind %secret" has the repetition send the value
// of %secret to the channel, and "$me" or "$rand(1,9)" in a message is
// evaluated too. Put no text from outside into a timer's command. A named
// timer (`timerNAME ...`, docs/LANGUAGE.md) can be listed, replaced and
// stopped by the script; stopping it from any thread, its own repetition
// included, means that no further repetition of it starts.
//
// Destruction. Destroying the engine stops it: pending repetitions are
// dropped, no repetition starts any more, and every run under way, on any
// thread, ends with Outcome::kEngineDestroyed at its next statement, or
// inside a long one, and calls no further host operation (a host operation it is inside runs to
// its end).
//  - Destroyed outside every host operation, ~Engine waits for the
//    repetitions running on the timer threads to end, host operations and
//    all: once it returns, no host operation of the engine runs or will
//    start. It must not be called holding a lock that a host operation
//    takes, or it waits for ever.
//  - Destroyed inside a host operation (from a run of the embedder's call,
//    or from a timer repetition), for example by a host that serialises its
//    operations with a mutex of its own, ~Engine returns at once, waiting
//    for nothing, so that it cannot deadlock with that mutex. The waiting
//    is done when the host operation has returned: the outermost call of
//    the embedder on that thread (Run, OnText, ...) waits, before it
//    returns, for every repetition to end, and then gives the same
//    guarantee as above. When the host operation was a repetition's, its
//    timer thread waits instead, and no call of the embedder returns after
//    it: host operations that other repetitions had begun may still be
//    running, and return later to an engine that calls nothing more. A host
//    that must know when the last of its operations has returned (to free
//    itself) should destroy the engine from its own thread, or from a call
//    it made into the engine.
// Do not destroy the engine while another thread of the embedder is inside
// one of its operations.
// ---------------------------------------------------------------------------
class Engine {
 public:
  // Makes an engine over `host` with an empty script, no variables, no
  // tables and no registered functions. Calls nothing on the host.
  static std::unique_ptr<Engine> New(Host& host);
  // The same, with the options given (see EngineOptions).
  static std::unique_ptr<Engine> New(Host& host, const EngineOptions& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Replaces the loaded script as a whole with the one parsed from `src`.
  // The text is parsed and compiled while runs on other threads go on with
  // the script they have; the new one then takes the old one's place in
  // one step, so a run sees either the old script or the new one, never a
  // mixture or none. Global variables, tables, registered functions,
  // pending timers and runs under way are not affected: a run goes on with
  // the script it started with. When memory runs out on the way, the engine
  // is left with no script (no alias, no handler), as after Load(""); its
  // globals, tables, registered functions and timers are as they were, and
  // runs under way go on with the script they have.
  void Load(std::string_view src);

  // Load for a script written in several texts (a bot's files): the texts
  // are read in the order given, each on its own, so that a block left open
  // at the end of one ends there and never takes in the next; their aliases
  // and handlers then make one script, as one text would: an alias of one
  // text can be called from another, a later definition of an alias
  // replaces an earlier one, and an event runs the fitting handlers of every
  // text in order. No text: as Load("").
  void LoadTexts(std::span<const std::string_view> texts);

  // Runs the alias `name` (any case) with the positional parameters `params`
  // ($1, $2, ...), the run's `target` ($target) and `channel` ($chan); the
  // run's nick is the host's Me(), asked once as the run starts. Returns
  // how the run ended, or Outcome::kNoSuchAlias, calling nothing on the host,
  // when the script defines no such alias.
  [[nodiscard]] Outcome Run(std::string_view name, std::span<const std::string_view> params = {},
                            std::string_view target = {}, std::string_view channel = {});

  // Run, for callers that hold their parameters as strings and need only
  // know whether the alias exists: false exactly when the outcome would be
  // Outcome::kNoSuchAlias; true once the alias has run, however it ended.
  bool RunAlias(std::string_view name, const std::vector<std::string>& params,
                std::string_view target, std::string_view channel);

  // True when the current script defines the alias `name` (any case).
  bool HasAlias(std::string_view name);

  // Incoming events. Each runs, on the caller's thread and before it
  // returns, every `on` handler of the current script that fits the event,
  // its target and (for the three text events) its text, in script order,
  // each in a run of its own, and says how they ran. The handler's
  // parameters are the words of the event's text.

  // A message `text` from `nick` to `target` (a channel or the client's
  // nick): `on *:TEXT:pattern:target:{ ... }`.
  EventOutcome OnText(std::string_view nick, std::string_view target, std::string_view text);
  // An action: `on *:ACTION:pattern:target:{ ... }`.
  EventOutcome OnAction(std::string_view nick, std::string_view target, std::string_view text);
  // A notice: `on *:NOTICE:pattern:target:{ ... }`.
  EventOutcome OnNotice(std::string_view nick, std::string_view target, std::string_view text);
  // `nick` joined `channel`, which is the target: `on *:JOIN:#:{ ... }`.
  EventOutcome OnJoin(std::string_view nick, std::string_view channel);
  // `nick` left `channel`, which is the target: `on *:PART:#:{ ... }`.
  EventOutcome OnPart(std::string_view nick, std::string_view channel);
  // `nick` quit with `message`, whose words are the parameters; no target.
  EventOutcome OnQuit(std::string_view nick, std::string_view message);
  // `oldNick` is now `newNick`: the run's nick is oldNick, newNick the one
  // parameter; no target.
  EventOutcome OnNick(std::string_view oldNick, std::string_view newNick);
  // The client connected or disconnected: the run's nick is the host's Me();
  // no target, no parameters.
  EventOutcome OnConnect();
  EventOutcome OnDisconnect();

  // The same events, with the sender's full identity (see Sender): the
  // run's nick is `from.nick`, and $user, $host, $account, $address and
  // $level tell the rest. The overloads above give a sender that is known
  // by nick alone.
  EventOutcome OnText(const Sender& from, std::string_view target, std::string_view text);
  EventOutcome OnAction(const Sender& from, std::string_view target, std::string_view text);
  EventOutcome OnNotice(const Sender& from, std::string_view target, std::string_view text);
  EventOutcome OnJoin(const Sender& from, std::string_view channel);
  EventOutcome OnPart(const Sender& from, std::string_view channel);
  EventOutcome OnQuit(const Sender& from, std::string_view message);
  // `from` is the sender under its old nick.
  EventOutcome OnNick(const Sender& from, std::string_view newNick);

  // More events, each with its sender (a server's name as the nick when a
  // server sent it). The target is the channel unless said otherwise.
  //
  // `from` kicked `kicked` ($knick) out of `channel`; the parameters are
  // the words of `reason`: `on *:KICK:#:{ ... }`.
  EventOutcome OnKick(const Sender& from, std::string_view channel, std::string_view kicked,
                      std::string_view reason);
  // `from` set the topic of `channel`, whose words are the parameters:
  // `on *:TOPIC:#:{ ... }`.
  EventOutcome OnTopic(const Sender& from, std::string_view channel, std::string_view topic);
  // `from` invites the client to `channel`; no parameters:
  // `on *:INVITE:#:{ ... }`.
  EventOutcome OnInvite(const Sender& from, std::string_view channel);
  // `from` changed the modes of `target` (a channel, or the client's nick
  // for its own modes); the parameters are the words of the whole change
  // as the server sent it, modes then their arguments ("+ov bob ann"):
  // `on *:MODE:#:{ ... }`.
  EventOutcome OnMode(const Sender& from, std::string_view target, std::string_view modes);
  // One nick of a mode change given or losing operator or voice in
  // `channel` ($opnick); no parameters. A host reports them beside OnMode,
  // one call per nick, after it: `on *:OP:#:{ ... }`, DEOP, VOICE, DEVOICE.
  EventOutcome OnOp(const Sender& from, std::string_view channel, std::string_view nick);
  EventOutcome OnDeop(const Sender& from, std::string_view channel, std::string_view nick);
  EventOutcome OnVoice(const Sender& from, std::string_view channel, std::string_view nick);
  EventOutcome OnDevoice(const Sender& from, std::string_view channel, std::string_view nick);
  // A CTCP request other than an action, sent by `from` to `target`:
  // `request` is its text without the \x01 delimiters ("VERSION",
  // "PING 12345"); it must match the handler's pattern, and its words are
  // the parameters ($1 the request's command): `on *:CTCP:VERSION:*:{ ... }`.
  // The script answers with the ctcpreply command. A host that answers some
  // requests itself should leave those to the script when a handler ran
  // (the outcome's `ran`).
  EventOutcome OnCtcp(const Sender& from, std::string_view target, std::string_view request);
  // Any line from the server, by its command (`command`: a numeric such as
  // "433", or a verb), which must match the handler's pattern and is
  // $rawcmd; the parameters are the line's parameters, the last one whole
  // and without its ":" ("*", "bob", "Nickname", "is", ...); no target:
  // `on *:RAW:433:*:{ ... }`. A host reports every line it reads here,
  // besides the event it may also be; with no RAW handler this costs a
  // look at the script.
  EventOutcome OnRaw(const Sender& from, std::string_view command,
                     std::span<const std::string_view> params);

  // True when the current script has a handler for `event` (an event's
  // name, any case, as in an `on` header): lets a host skip the work of
  // reporting an event no handler waits for (OnRaw for every line).
  bool HasHandler(std::string_view event);

  // The script's own load and unload, which the host reports: OnLoad once
  // it has loaded a script for use (`on *:LOAD:{ ... }`), OnUnload before
  // it replaces the script with another or ends the engine
  // (`on *:UNLOAD:{ ... }`; the destructor runs no script). Load itself
  // runs no handler, so that a host may load variants of one script (a
  // console that adds a line to it) without firing them. The run's nick is
  // the host's Me(); no target, no parameters. Without such a handler
  // neither asks the host anything.
  EventOutcome OnLoad();
  EventOutcome OnUnload();

  // Access levels. The first field of a handler's header (`on 100:TEXT:...`)
  // is its level: a plain number N (ASCII digits) lets the handler run only
  // for a sender whose level is at least N; `*`, and any other text, lets it
  // run for everyone, and so do 0 and 1. A sender's level is the highest
  // level of the entries of the user list that match it (by address mask or
  // by account, see UserEntry), and kDefaultLevel (1) when none matches. A
  // sender whose address and account are both unknown matches no entry, so
  // a handler of a level above 1 never runs for it: a level is never
  // granted on a guess.
  //
  // Levels take effect once the embedder sets a user list, an empty one
  // included: until then every handler runs for everyone whatever its
  // level, as scripts written without levels expect. Events without a
  // sender (OnConnect, OnDisconnect) run every handler.
  //
  // Replaces the user list with `entries` and returns true; returns false,
  // changing nothing, when an entry's mask is neither an account name nor a
  // mask with "!", "@" and a host part that is more than wildcards (such a
  // mask would know a sender by nick alone). Safe to call at any time from
  // any thread; dispatches that start afterwards use the new list.
  bool SetUserList(const std::vector<UserEntry>& entries);
  // Drops the user list: every handler runs for everyone again.
  void ClearUserList();
  //
  // A script changes the list with `userlevel MASK LEVEL` (adds the entry
  // or changes its level) and `userlevel -r MASK` (removes it), which work
  // only in a run whose sender has the highest level of the list by an
  // entry that matches it (not by default): from an alias the embedder
  // runs, a timer, a sender without an address or account, or anyone
  // lower, the line changes nothing and the host hears why
  // (Host::UserListRefused). So does a mask that SetUserList would refuse,
  // a level outside 1 to kMaxUserLevel, a change that would leave the
  // sender below the highest level (removing their last entry at the top,
  // lowering it below another entry, or giving an entry a level above
  // theirs), so that the list always keeps an owner who can change it,
  // and a line when no user list is set. A change takes effect at once,
  // under the engine's lock, and the host is told (Host::UserListChanged).
  // A script that defines an alias `userlevel` calls it instead.

  // Sets the bounds for runs that start from now on. Default: Limits{}.
  void SetLimits(const Limits& limits);

  // The prefixes that make a target a channel, as the server says in its
  // ISUPPORT CHANTYPES (each byte of `types` is one). An event whose target
  // starts with one of them is a channel's: its handlers are those for "#"
  // and for that channel, and $chan is the target; any other target is a
  // private one. Default: "#&", what a server that says nothing means; an
  // empty text makes no target a channel. Safe to call at any time from any
  // thread; dispatches that start afterwards use the new prefixes.
  void SetChannelTypes(std::string_view types);

  // Adds the identifier `$name` to the language: `$name` and
  // `$name(a,b,...)` call `fn` (see IdentifierFunction) in the run that
  // expands them. `name` is a letter or "_" followed by letters, digits and
  // "_", any case (identifiers ignore case). The built-in identifiers keep
  // their meaning unless `replaceBuiltIn` is true: a script written for the
  // language must go on meaning what it says, so replacing `$me` or `$len`
  // is something the embedder asks for by name. The library's identifiers
  // ($calc, $count, $numtok, $regex and the rest of docs/LANGUAGE.md's
  // Arithmetic, Token lists, Searching and building text, Time and Regular
  // expressions sections) are different: an embedder's registration of
  // such a name takes precedence without `replaceBuiltIn`, so that an
  // identifier an embedder had before the library took its name keeps
  // working. Registering a name again
  // replaces its function; an empty `fn` removes the registration (and a
  // library identifier of its name is back). Returns false, changing
  // nothing, for a name that is not valid or that names a core identifier
  // while `replaceBuiltIn` is false.
  //
  // `fn` runs on the run's thread (a timer's thread for a repetition), with
  // no engine lock held, so it may call back into the engine; an exception
  // from it ends the run as one from a host operation does. Its time counts
  // against the run's Limits::maxDuration and its result against
  // Limits::maxTextBytes. Once the engine is being destroyed it is called
  // no more, as host operations are not. Safe to call at any time from any
  // thread, from inside `fn` too; lines that run afterwards see the change.
  //
  // Warning: replacing or removing a function does not wait for the calls
  // of it under way. When RegisterIdentifier (or RegisterCommand) returns,
  // the old `fn` may still be running on another thread, a timer thread
  // included, and it may even start once more if a line looked it up just
  // before the change. The engine keeps its own copy of `fn` alive until
  // its last such call has returned, so what `fn` captures by value lives as
  // long as needed; what it refers to must outlive those calls. (Waiting
  // instead would deadlock when `fn` itself, or a host operation that holds
  // a lock `fn` takes, makes the change.) Destroying the engine waits for
  // the calls on its timer threads as it waits for host operations (see
  // Destruction above).
  //
  //   engine->RegisterIdentifier("greet", [](const ircscript::CallContext& c,
  //                                          std::span<const std::string_view> args) {
  //     return "hello " + std::string(args.empty() ? c.nick : args[0]);
  //   });
  //   // "echo $greet $greet(bob)" shows "hello <nick> hello bob"
  bool RegisterIdentifier(std::string_view name, IdentifierFunction fn,
                          bool replaceBuiltIn = false);

  // Adds the command `verb` to the language: a command line whose verb is
  // `verb` (any case, after one leading "/") calls `fn` with the rest of the
  // line expanded and trimmed, instead of sending the line on as a raw
  // protocol line. `verb` is any text without white space that does not
  // begin with "/". The built-in commands (set, msg, echo, join, ...) keep
  // their meaning unless `replaceBuiltIn` is true, for the reason given at
  // RegisterIdentifier. (The library adds identifiers only, no commands.) Registering a verb again
  // replaces its function; an empty `fn` removes it. Returns false, changing nothing, for a verb
  // that is not valid or that names a built-in command while `replaceBuiltIn` is false. Threads,
  // exceptions and limits as for RegisterIdentifier.
  bool RegisterCommand(std::string_view verb, CommandFunction fn, bool replaceBuiltIn = false);

  // The global variables, for hosts that show or persist them: a snapshot
  // of every global, keyed by its lower-cased name without the "%", taken
  // under the engine's lock in one step, so it never shows half of a change.
  std::map<std::string, std::string> Globals();

  // Sets the global variable `name` to `value`, as `set %name value` does
  // once its value is expanded: one leading "%" is dropped and the name is
  // lower-cased; the value is stored as given (nothing in it is expanded).
  // Returns false, storing nothing, when the name is empty or holds a space,
  // when the globals would pass Limits::maxGlobalBytes, or when memory runs
  // out. For hosts that restore variables they persisted.
  bool SetGlobal(std::string_view name, std::string_view value);

  // A number that grows each time a global variable is set, changed or
  // removed (by a script or by SetGlobal), so that a host that persists the
  // globals can poll it cheaply and take a snapshot only after a change.
  std::uint64_t GlobalsVersion();

  // The tables, for hosts that show or persist them, as Globals does the
  // globals: a snapshot of every table, keyed by its lower-cased name,
  // taken under the engine's lock in one step. A table exists while it
  // holds a key.
  std::map<std::string, TableItems> Tables();

  // Sets `key` of the table `table` to `value`, as `hadd table key value`
  // does once its line is expanded: the table is made when it does not
  // exist; a key that it holds in any case keeps its spelling and its place
  // and takes the new value; a new key goes last. The value is stored as
  // given (nothing in it is expanded). Returns false, storing nothing, when
  // the name or the key is empty or holds a space, when the tables and the
  // globals together would pass Limits::maxGlobalBytes, or when memory runs
  // out. For hosts that restore tables they persisted: setting the items in
  // the order Tables gave them restores that order.
  bool SetTableItem(std::string_view table, std::string_view key, std::string_view value);

  // A number that grows each time a table's key is set, changed or
  // removed, or a table freed (by a script or by SetTableItem); the tables'
  // GlobalsVersion.
  std::uint64_t TablesVersion();

  // How many timers still have repetitions to run, a repetition running now
  // included; 0 once every timer has run its last. For hosts that wait for
  // a script's timers before they exit, such as a command-line runner.
  std::size_t PendingTimers();

 private:
  struct Impl;
  explicit Engine(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Script model: what Parse makes of a script text, for tools that read
// scripts (linters, formatters, editors). The engine does not run this tree:
// Load compiles a program of its own from it.
//
// A parsed script is a tree of plain records that nothing changes after
// Parse has returned, so any number of threads may read it at once without a
// lock. No text in the model is evaluated: `%variables` and `$identifiers`
// stay as written.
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

// One command line.
struct CmdStmt {
  // The command as written, trimmed of white space; never empty, never holds
  // a line feed or a "}".
  std::string Line;
  SourcePos Pos;  // the command's first byte
};

// One "elseif" branch.
struct CondBlock {
  std::string Cond;  // as IfStmt::Cond
  BlockPtr Body;     // runs when Cond holds; may be null
  SourcePos Pos;     // the word "elseif"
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
};

// A "while" loop.
struct WhileStmt {
  std::string Cond;  // as IfStmt::Cond
  BlockPtr Body;     // may be null
  SourcePos Pos;     // the word "while"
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
  // Tears nested blocks down without recursion and without allocating, so
  // that no nesting depth can exhaust the stack, and a tree can be torn down
  // when memory has run out, and at exit from static objects.
  ~Block();
};

// One "on" handler.
struct EventDef {
  std::string Event;   // upper-cased event name, e.g. "TEXT"; may be empty
  std::string Match;   // wildcard pattern for the text; "*" by default; never empty
  std::string Target;  // "*", "#", "?" or one target; "*" by default; never empty
  BlockPtr Body;       // never null
  SourcePos Pos;       // the word "on"
  // The first field, trimmed: the level the handler asks for when it is a
  // plain number (see Engine::SetUserList); "*" or any other text asks none.
  std::string Level;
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
// exhausts the stack. When memory runs out, it returns an empty Script (no
// alias, no handler), as for empty text; no exception leaves it. Safe to
// call from any number of threads at once.
Script Parse(std::string_view src);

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

// ---------------------------------------------------------------------------
// BuiltIns: the language's own names, for tools that explain or complete
// them (an editor's hover and completion). One table holds every built-in
// command, identifier, event and condition operator with a short
// description; docs/LANGUAGE.md's reference lists the same names, and a
// test holds the two and the engine's own tables together. Constant data:
// safe to read from any number of threads at once.
// ---------------------------------------------------------------------------

enum class BuiltInKind : std::uint8_t {
  kCommand,     // the verb of a command line, e.g. "msg"
  kIdentifier,  // an identifier, named without its "$", e.g. "len"
  kEvent,       // an event name as a handler header gives it, e.g. "TEXT"
  kOperator,    // a condition operator, e.g. "==" or "iswm"
};

struct BuiltIn {
  BuiltInKind Kind;
  std::string_view Name;       // as written in a script: lower case, events upper case
  std::string_view Signature;  // how it is written, e.g. "$left(text,N)" or "msg TARGET TEXT"
  std::string_view Summary;    // one paragraph: what it does or gives
};

// Every built-in name, commands first, then identifiers, events and
// operators, each group in the order of the reference.
std::span<const BuiltIn> BuiltIns() noexcept;

// The row of `name` of kind `kind`, matched without regard to ASCII case;
// null when there is none. A verb that names a timer ("timerquiz") finds
// the command row timerNAME.
const BuiltIn* FindBuiltIn(BuiltInKind kind, std::string_view name) noexcept;

// ---------------------------------------------------------------------------
// Symbols: where a script names its aliases, handlers and variables, for
// editors (outline, go to definition, references, rename). Read by the
// parser's own rules, so an alias header inside an unclosed block is no
// definition, and a "%x" in a comment is no variable. Pure function of its
// text; safe to call from any number of threads at once.
// ---------------------------------------------------------------------------

enum class SymbolKind : std::uint8_t {
  kAlias,     // an alias's name: in its header, or as the verb of a command line
  kHandler,   // an "on" item: its header
  kVariable,  // a variable's name: "%name", or the bare name that set, var, inc, dec or unset take
};

struct Symbol {
  SymbolKind Kind = SymbolKind::kAlias;
  // The name: an alias's as written, a variable's without its "%", a
  // handler's event name upper-cased.
  std::string Name;
  // Where it is written, as Diagnostic counts: line and column from 1,
  // columns in bytes, EndColumn one past its last byte. For a variable the
  // "%" is included; for a handler the span runs from "on" to the end of
  // the header on that line.
  std::uint32_t Line = 0;
  std::uint32_t Column = 0;
  std::uint32_t EndColumn = 0;
  // An alias's header, or a variable's name where set, var, inc or dec
  // assign it (or unset removes it); false for a use.
  bool Definition = false;
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

// The symbols of the script text `src`, ordered by line and column. Never
// fails: any text yields a list (an empty one only if memory runs out).
std::vector<Symbol> Symbols(std::string_view src);

}  // namespace ircscript

#endif  // IRCSCRIPT_IRCSCRIPT_HPP_
