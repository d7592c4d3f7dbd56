// SPDX-License-Identifier: MIT
// The scripts of the benchmark workloads. The peers in bench/peers/ build
// the same workloads in their own languages by the same rules (see
// docs/PERFORMANCE.md), so any change here has to be made there too.
#ifndef IRCSCRIPT_BENCH_WORKLOADS_HPP_
#define IRCSCRIPT_BENCH_WORKLOADS_HPP_

#include <cstddef>
#include <string>
#include <string_view>

namespace ircscript::bench {

// loop: one call runs the while condition 10001 times and its body 10000.
inline constexpr std::string_view kLoopScript =
    "alias count { var %i 1 | while (%i <= 10000) { inc %i } }";
inline constexpr int kLoopPasses = 10001;

// expand: one call expands and runs one command line. With the parameters
// `hello` and `world` the line shows "HELLO-5 words=2".
inline constexpr std::string_view kExpandScript =
    "alias fmt { echo $upper($1) $+ - $+ $len($1) words=$0 }";
inline constexpr std::string_view kExpandResult = "HELLO-5 words=2";

// library: one command line that calls a library identifier, ours alone
// (the peers have no such workload): arithmetic, a token list, and a
// regular expression whose compiled pattern the engine keeps. Each alias
// shows `result` for the parameters `hello` and `world`.
struct LibraryCall {
  std::string_view name;
  std::string_view script;
  std::string_view result;
};
inline constexpr LibraryCall kLibraryCalls[] = {
    {"calc", "alias f { echo $calc(($len($1)+3)*2^3/4) }", "16"},
    {"tokens", "alias f { echo $sorttok($addtok(c.a.b,$1,46),46) }", "a.b.c.hello"},
    {"regex", "alias f { echo $regex($1,^(h\\w+)o$) $regml(1) }", "1 hell"},
};

// dispatch: handlers for channel messages with distinct patterns. Handler i
// (from 0) of all but the last has the pattern
//   i % 3 == 0:  !cmd<i>      a literal command
//   i % 3 == 1:  !foo<i>*     a command prefix
//   i % 3 == 2:  *word<i>*    a word anywhere in the text
// and sends a reply; the last one, `*lazy dog*`, is the only one that fits
// kDispatchMessage, and shows "matched <nick>".
inline constexpr int kDispatchHandlers = 1000;
inline constexpr std::string_view kDispatchMessage = "the quick brown fox jumps over the lazy dog";
std::string dispatchPattern(int i, int handlers);
std::string dispatchScript(int handlers);

// dispatch_many: kManyHandlers handlers `!cmd<N>*` (N = 1 to kManyHandlers)
// in order, then kStarHandlers handlers `*stat<J>*` (J = 1 to
// kStarHandlers), each sending a reply, as a bot's commands are written.
// Each message of kManyMessages fits exactly `handlers` of them: a prefix
// fits every handler whose number is a prefix of its own ("!cmd4321" fits
// !cmd4*, !cmd43*, !cmd432* and !cmd4321*).
inline constexpr int kManyHandlers = 10000;
inline constexpr int kStarHandlers = 100;
struct ManyMessage {
  std::string_view name;  // one, some, none
  std::string_view text;
  int handlers;
};
inline constexpr ManyMessage kManyMessages[] = {
    {"one", "!cmd7 hello there", 1},
    {"some", "!cmd4321 stat42 now", 6},
    {"none", "the quick brown fox jumps over the lazy dog", 0},
};
std::string manyHandlersScript();

// parse and load: a script of at least `bytes` bytes made of units of an
// alias with nested if/elseif/else and while blocks, a handler that calls
// it, and comments. `units` receives the number of units (aliases, and
// handlers).
std::string parseScript(std::size_t bytes, int* units);

// parse_bot and load_bot: the second shape, a bot's script: units of many
// short handlers and aliases, comments, and an alias with a long
// if/elseif chain. Each unit defines kBotAliases aliases and kBotHandlers
// handlers.
inline constexpr int kBotAliases = 3;
inline constexpr int kBotHandlers = 5;
std::string botScript(std::size_t bytes, int* units);

// memory: the condition chain `1||1||...||1` of about `bytes` bytes as the
// condition of the one if statement of the alias `chain`, which echoes
// "yes" when it holds.
std::string chainScript(std::size_t bytes);

// load_latency: the size of the script another thread loads, and the most
// calls timed.
inline constexpr std::size_t kLatencyScriptBytes = std::size_t{8} << 20;
inline constexpr std::size_t kLatencyCalls = 1'000'000;

// timers: one call sets kTimers timers, each of one repetition an hour away.
inline constexpr int kTimers = 10000;
inline constexpr std::string_view kTimerScript =
    "alias timers { var %i 1 | while (%i <= 10000) { timer 1 3600 echo x | inc %i } }";

// patterns and iswm (ours only, no peer builds them): wildcard shapes that
// cost the product of their lengths when matched byte by byte. patterns: one
// message of kPatternMessageBytes bytes of "a" against kPatternHandlers
// handlers `*a{255}?` (255 "a" and a "?"), all of which fit. iswm: one
// `%p iswm %t` of a kIswmPatternBytes pattern "*aaa...b" against
// kIswmTextBytes bytes of "a", which does not match.
inline constexpr int kPatternHandlers = 2000;
inline constexpr std::size_t kPatternMessageBytes = 510;
inline constexpr std::size_t kIswmPatternBytes = std::size_t{32} << 10;
inline constexpr std::size_t kIswmTextBytes = std::size_t{64} << 10;

}  // namespace ircscript::bench

#endif  // IRCSCRIPT_BENCH_WORKLOADS_HPP_
