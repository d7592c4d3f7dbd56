// SPDX-License-Identifier: MIT
// ircscript-bench: the engine's workloads through the public API, over a
// host that does nothing, with Google Benchmark.
//
//   timers    set 10,000 timers from one run: time, threads, bytes per timer;
//             then 10,000 that come due at once: threads, time to run them
//   loop      a while loop of 10,001 passes: ns per pass
//   expand    one command line with identifiers and joins: ns per line
//   library   one command line that calls $calc, $sorttok and $addtok, or
//             $regex and $regml on a kept pattern: ns per line
//   dispatch  one channel message against 1,000 handlers: us per message
//   dispatch_many  one channel message against 10,100 handlers, bot
//             commands `!cmd<N>*` and words `*stat<J>*`, a message that fits
//             one, some and none of them: us per message
//   parse     Parse of a generated script of 1 MiB (the script model): MB/s;
//             parse_bot the same of a bot's script
//   load      Load of the same scripts (what an embedder waits for before
//             the script can run): MB/s; load_bot
//   memory    heap bytes per script byte once loaded, and once every
//             statement has run: the parse script, the bot's script, and an
//             8 MiB condition chain `1||1||...`
//   load_latency  a small RunAlias while another thread Loads 8 MiB again
//             and again: percentiles of its latency
//   patterns  one message against 2,000 handlers *a{255}?: us per message
//   iswm      one iswm of a 32 KiB pattern against 64 KiB of text: us each
//
// Each workload first checks that the engine does what the workload means
// (the loop counts to 10001, the line shows the expected text, exactly the
// last handler runs, ...) and reports an error instead of a time otherwise.
// Heap allocations are counted with a replaced operator new (alloc_count.cpp)
// over further runs after the timed ones, with counting off while the clock
// runs, and reported per pass, line, message or KiB of the engine's thread.
//
// Times are the CPU time of the thread that runs the workload (Google
// Benchmark's "CPU" column), which a busy machine disturbs far less than the
// wall clock; the peers measure the same way (docs/PERFORMANCE.md). The
// timers workload reports wall-clock time.
//
// After Google Benchmark's own table the program prints one line per
// measured value, "result ours <workload> <metric> <value>", the format
// bench/compare.sh reads from every implementation. A counter named ns_*,
// us_* or ms_* is a time in that unit.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_count.hpp"
#include "hosts.hpp"
#include "ircscript/ircscript.hpp"
#include "workloads.hpp"

namespace {

using benchmark::Counter;
using ircscript::Engine;
using ircscript::EventOutcome;
using namespace ircscript::bench;

// A host that does nothing but count what it is shown and keep the last
// text when asked to. Used from one thread only: no timer it sees comes due
// while a benchmark runs, so its counts are plain integers.
struct NullHost : ircscript::testing::CountingHost<std::int64_t> {
  NullHost() {
    me = "benchbot";
    active = "#bench";
    network = "BenchNet";
    server = "irc.bench.example";
  }
};

// A host for timer repetitions, which arrive on the engine's threads.
using TimerHost = ircscript::testing::CountingHost<>;

const std::vector<std::string> kNoParams;
const std::vector<std::string> kExpandParams = {"hello", "world"};
constexpr std::string_view kTarget = "#bench";

// Seconds per unit, shown by Google Benchmark as a time.
Counter perUnit(double units) { return Counter(units, Counter::kIsRate | Counter::kInvert); }

// Threads of this process, from /proc/self/task.
int threadCount() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Allocations per call of `run` on this thread, over `calls` calls.
template <class F>
double allocationsPerCall(int calls, F&& run) {
  Counting on;
  const std::uint64_t before = threadAllocations();
  for (int c = 0; c < calls; ++c) run();
  return static_cast<double>(threadAllocations() - before) / calls;
}

// Resident set size in bytes, from /proc/self/statm.
std::int64_t rssBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
}

// ---- loop ------------------------------------------------------------------

void loop(benchmark::State& state) {
  NullHost host;
  auto engine = Engine::New(host);
  // The same loop with its final value shown: it must count to 10001.
  engine->Load(std::string(kLoopScript) +
               "\nalias countcheck {\n var %i 1 | while (%i <= 10000) { inc %i }\n echo %i\n}");
  host.keep = true;
  engine->RunAlias("countcheck", kNoParams, kTarget, kTarget);
  host.keep = false;
  if (host.last != "10001") {
    state.SkipWithError(("the loop counted to '" + host.last + "', not 10001").c_str());
    return;
  }
  if (!engine->RunAlias("count", kNoParams, kTarget, kTarget)) {
    state.SkipWithError("the alias count is missing");
    return;
  }
  engine->RunAlias("count", kNoParams, kTarget, kTarget);  // warm

  for (auto _ : state) engine->RunAlias("count", kNoParams, kTarget, kTarget);
  const double allocs =
      allocationsPerCall(20, [&] { engine->RunAlias("count", kNoParams, kTarget, kTarget); });

  const double iters = static_cast<double>(state.iterations());
  state.counters["ns_per_pass"] = perUnit(iters * kLoopPasses);
  state.counters["allocs_per_pass"] = allocs / kLoopPasses;
  state.counters["allocs_per_call"] = allocs;
}

// ---- expand ----------------------------------------------------------------

void expand(benchmark::State& state) {
  NullHost host;
  auto engine = Engine::New(host);
  engine->Load(kExpandScript);
  host.keep = true;
  engine->RunAlias("fmt", kExpandParams, kTarget, kTarget);
  host.keep = false;
  if (host.echoes != 1 || host.last != kExpandResult) {
    state.SkipWithError(
        ("the line showed '" + host.last + "', not '" + std::string(kExpandResult) + "'").c_str());
    return;
  }
  engine->RunAlias("fmt", kExpandParams, kTarget, kTarget);  // warm

  const std::int64_t echoes = host.echoes;
  for (auto _ : state) engine->RunAlias("fmt", kExpandParams, kTarget, kTarget);
  if (host.echoes - echoes != state.iterations()) {
    state.SkipWithError("a run did not show its line");
    return;
  }
  const double allocs =
      allocationsPerCall(1000, [&] { engine->RunAlias("fmt", kExpandParams, kTarget, kTarget); });

  const double iters = static_cast<double>(state.iterations());
  state.counters["ns_per_line"] = perUnit(iters);
  state.counters["allocs_per_line"] = allocs;
}

// ---- library ---------------------------------------------------------------

void library(benchmark::State& state) {
  const LibraryCall& call = kLibraryCalls[state.range(0)];
  state.SetLabel(std::string(call.name));
  NullHost host;
  auto engine = Engine::New(host);
  engine->Load(call.script);
  host.keep = true;
  engine->RunAlias("f", kExpandParams, kTarget, kTarget);
  host.keep = false;
  if (host.echoes != 1 || host.last != call.result) {
    state.SkipWithError(
        ("the line showed '" + host.last + "', not '" + std::string(call.result) + "'").c_str());
    return;
  }
  for (auto _ : state) engine->RunAlias("f", kExpandParams, kTarget, kTarget);
  const double allocs =
      allocationsPerCall(1000, [&] { engine->RunAlias("f", kExpandParams, kTarget, kTarget); });
  state.counters["ns_per_line"] = perUnit(static_cast<double>(state.iterations()));
  state.counters["allocs_per_line"] = allocs;
}

// ---- dispatch --------------------------------------------------------------

void dispatch(benchmark::State& state) {
  NullHost host;
  auto engine = Engine::New(host);
  engine->Load(dispatchScript(kDispatchHandlers));
  host.keep = true;
  engine->OnText("alice", "#lobby", kDispatchMessage);
  host.keep = false;
  if (host.echoes != 1 || host.sends != 0 || host.last != "matched alice") {
    state.SkipWithError("the message did not run exactly the last handler");
    return;
  }
  engine->OnText("alice", "#lobby", kDispatchMessage);  // warm

  for (auto _ : state) engine->OnText("alice", "#lobby", kDispatchMessage);
  if (host.echoes != state.iterations() + 2 || host.sends != 0) {
    state.SkipWithError("a message ran the wrong handlers");
    return;
  }
  const double allocs =
      allocationsPerCall(200, [&] { engine->OnText("alice", "#lobby", kDispatchMessage); });

  const double iters = static_cast<double>(state.iterations());
  state.counters["us_per_msg"] = perUnit(iters);
  state.counters["ns_per_handler"] = perUnit(iters * kDispatchHandlers);
  state.counters["allocs_per_msg"] = allocs;
}

// ---- dispatch_many ---------------------------------------------------------

// One message against the 10,100 handlers of manyHandlersScript; the
// benchmark's argument picks the message of kManyMessages.
void dispatch_many(benchmark::State& state) {
  const ManyMessage& m = kManyMessages[state.range(0)];
  NullHost host;
  auto engine = Engine::New(host);
  engine->Load(manyHandlersScript());
  const EventOutcome first = engine->OnText("alice", "#lobby", m.text);
  if (static_cast<int>(first.ran) != m.handlers || host.sends != m.handlers) {
    state.SkipWithError(("the message '" + std::string(m.text) + "' ran " +
                         std::to_string(first.ran) + " handlers, not " + std::to_string(m.handlers))
                            .c_str());
    return;
  }
  engine->OnText("alice", "#lobby", m.text);  // warm
  for (auto _ : state) engine->OnText("alice", "#lobby", m.text);
  if (host.sends != (state.iterations() + 2) * m.handlers) {
    state.SkipWithError("a message ran the wrong handlers");
    return;
  }
  const double allocs = allocationsPerCall(200, [&] { engine->OnText("alice", "#lobby", m.text); });
  state.SetLabel(std::string(m.name));
  state.counters["us_per_msg"] = perUnit(static_cast<double>(state.iterations()));
  state.counters["allocs_per_msg"] = allocs;
}

// ---- parse, load -----------------------------------------------------------

// The two script shapes: the benchmark's argument 0 is parseScript, 1 is
// botScript, each of about 1 MiB, with the aliases and handlers each unit
// defines.
struct Shape {
  std::string src;
  std::size_t aliases = 0, handlers = 0;
  std::string lastAlias;
};

Shape shapeOf(std::int64_t which) {
  Shape sh;
  int units = 0;
  if (which == 0) {
    sh.src = parseScript(std::size_t{1} << 20, &units);
    sh.aliases = static_cast<std::size_t>(units);
    sh.handlers = static_cast<std::size_t>(units);
    sh.lastAlias = "tally" + std::to_string(units - 1);
  } else {
    sh.src = botScript(std::size_t{1} << 20, &units);
    sh.aliases = static_cast<std::size_t>(units) * kBotAliases;
    sh.handlers = static_cast<std::size_t>(units) * kBotHandlers;
    sh.lastAlias = "colour" + std::to_string(units - 1);
  }
  return sh;
}

// The throughput of Parse or Load over `sh`, and the allocations of one.
void reportThroughput(benchmark::State& state, const Shape& sh, std::uint64_t allocs) {
  const double iters = static_cast<double>(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "tally" : "bot");
  state.counters["MB_per_s"] =
      Counter(iters * static_cast<double>(sh.src.size()) / 1e6, Counter::kIsRate);
  state.counters["allocs_per_KiB"] =
      static_cast<double>(allocs) / (static_cast<double>(sh.src.size()) / 1024);
}

// Parse: the public script model of the text. The release of the Script
// made is not timed.
void parse(benchmark::State& state) {
  const Shape sh = shapeOf(state.range(0));
  {
    const ircscript::Script script = ircscript::Parse(sh.src);
    if (script.Aliases.size() != sh.aliases || script.Events.size() != sh.handlers) {
      state.SkipWithError("the generated script did not parse into its aliases and handlers");
      return;
    }
  }
  for (auto _ : state) {
    ircscript::Script script = ircscript::Parse(sh.src);
    benchmark::DoNotOptimize(script);
    state.PauseTiming();
    script = {};
    state.ResumeTiming();
  }
  std::uint64_t allocs = 0;
  {
    Counting on;
    const std::uint64_t before = threadAllocations();
    const ircscript::Script script = ircscript::Parse(sh.src);
    allocs = threadAllocations() - before;
  }
  reportThroughput(state, sh, allocs);
}

// Load: what an embedder waits for before the script can run, into an
// engine that holds an empty script; the release of the script it made is
// not timed.
void load(benchmark::State& state) {
  const Shape sh = shapeOf(state.range(0));
  NullHost host;
  auto engine = Engine::New(host);
  engine->Load(sh.src);  // warm
  if (!engine->HasAlias(sh.lastAlias)) {
    state.SkipWithError("Load did not define the aliases");
    return;
  }
  engine->Load("");
  for (auto _ : state) {
    engine->Load(sh.src);
    state.PauseTiming();
    engine->Load("");
    state.ResumeTiming();
  }
  std::uint64_t allocs = 0;
  {
    Counting on;
    const std::uint64_t before = threadAllocations();
    engine->Load(sh.src);
    allocs = threadAllocations() - before;
  }
  reportThroughput(state, sh, allocs);
}

// ---- memory ----------------------------------------------------------------

// Heap bytes an engine holds for its script, per byte of script text: after
// Load, and again after runs that between them run every statement of the
// script at least once. Measured with the allocation counter, from an
// engine that holds an empty script (its thread's scratch buffers already
// warm) to the same engine with the script loaded (and run).
struct Footprint {
  double loaded = 0, ran = 0;
  bool ok = false;
};

template <class RunAll>
Footprint footprint(const std::string& src, RunAll&& runAll) {
  Footprint f;
  NullHost host;
  auto engine = Engine::New(host);
  engine->RunAlias("nothing", kNoParams, kTarget, kTarget);
  Counting on;
  const std::int64_t before = countedBytes();
  engine->Load(src);
  const std::int64_t loaded = countedBytes();
  f.ok = runAll(*engine, host);
  const std::int64_t ran = countedBytes();
  const auto bytes = static_cast<double>(src.size());
  f.loaded = static_cast<double>(loaded - before) / bytes;
  f.ran = static_cast<double>(ran - before) / bytes;
  return f;
}

void memory(benchmark::State& state) {
  Footprint tally, bot, chain;
  for (auto _ : state) {
    int units = 0;
    // parse script: every alias runs its loop long enough to enter the
    // trimming loop, with a word of each kind, and with its own number as
    // the count (the elseif that compares it); every handler runs both ways.
    tally = footprint(parseScript(std::size_t{1} << 20, &units), [&](Engine& e, NullHost& h) {
      for (int k = 0; k < units; ++k) {
        const std::string n = std::to_string(k), alias = "tally" + n;
        e.RunAlias(alias, {"300", "xxxx"}, kTarget, kTarget);
        e.RunAlias(alias, {"12", "ab"}, kTarget, kTarget);
        e.RunAlias(alias, {n, "abcd"}, kTarget, kTarget);
        e.RunAlias(alias, {"60", "xxxxx"}, kTarget, kTarget);
        e.OnText("alice", "#lobby", "!tally" + n + " 3 word");
        e.OnText("alice", "#lobby", "!tally" + n);
      }
      return h.sends > 0 && h.echoes > 0;
    });
    // bot script: every alias with each colour and one unknown, and every
    // handler.
    bot = footprint(botScript(std::size_t{1} << 20, &units), [&](Engine& e, NullHost& h) {
      static const char* const kColours[] = {"red",     "green", "blue",  "yellow", "cyan",
                                             "magenta", "black", "white", "mauve"};
      for (int k = 0; k < units; ++k) {
        const std::string n = std::to_string(k);
        for (const char* c : kColours) e.RunAlias("colour" + n, {c}, kTarget, kTarget);
        e.RunAlias("greet" + n, {"bob", "there"}, kTarget, kTarget);
        e.RunAlias("bye" + n, kNoParams, kTarget, kTarget);
        e.OnJoin("alice", "#room" + n);
        e.OnText("alice", "#lobby", "!hello" + n);
        e.OnText("alice", "#lobby", "!time" + n);
        e.OnText("alice", "#lobby", "!roll" + n + " 6");
        e.OnText("alice", "#lobby", "!colour" + n + " red");
      }
      return h.sends > 0 && h.echoes > 0;
    });
    chain = footprint(chainScript(std::size_t{8} << 20), [&](Engine& e, NullHost& h) {
      h.keep = true;
      e.RunAlias("chain", kNoParams, kTarget, kTarget);
      h.keep = false;
      return h.last == "yes";
    });
  }
  if (!tally.ok || !bot.ok || !chain.ok) {
    state.SkipWithError("a script did not run as it should");
    return;
  }
  state.counters["parse_bytes_per_byte_loaded"] = tally.loaded;
  state.counters["parse_bytes_per_byte_ran"] = tally.ran;
  state.counters["bot_bytes_per_byte_loaded"] = bot.loaded;
  state.counters["bot_bytes_per_byte_ran"] = bot.ran;
  state.counters["chain_bytes_per_byte_loaded"] = chain.loaded;
  state.counters["chain_bytes_per_byte_ran"] = chain.ran;
}

// ---- load_latency ----------------------------------------------------------

// How long a small RunAlias takes while another thread Loads an 8 MiB
// script again and again: Load parses and compiles outside the engine's
// lock, so the run waits for neither. The calls come one every 50 µs or so,
// as messages would, so that each finds the loader wherever it happens to
// be; reported are the wall-clock latencies of single calls, as a caller
// sees them: the 50th, 99th and 99.9th percentiles and the largest, in
// microseconds.
void load_latency(benchmark::State& state) {
  const std::string big =
      parseScript(kLatencyScriptBytes, nullptr) + "\nalias small { set %n $1 | echo %n }\n";
  NullHost host;
  auto engine = Engine::New(host);
  engine->Load(big);
  const std::vector<std::string> params = {"x"};
  if (!engine->RunAlias("small", params, kTarget, kTarget) || host.echoes != 1) {
    state.SkipWithError("the alias small did not run");
    return;
  }
  std::vector<double> us;
  us.reserve(kLatencyCalls);
  std::atomic<bool> stop{false};
  std::atomic<int> loads{0};
  for (auto _ : state) {
    std::thread loader([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        engine->Load(big);
        loads.fetch_add(1, std::memory_order_relaxed);
      }
    });
    // Calls start once the loader is busy, and go on until it has loaded
    // a few times.
    while (loads.load() == 0) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    while (
        us.size() < kLatencyCalls &&
        (loads.load() < 5 || std::chrono::steady_clock::now() - start < std::chrono::seconds(1))) {
      const auto t0 = std::chrono::steady_clock::now();
      engine->RunAlias("small", params, kTarget, kTarget);
      const auto t1 = std::chrono::steady_clock::now();
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const auto end = std::chrono::steady_clock::now();
    stop = true;
    loader.join();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (static_cast<std::int64_t>(us.size()) + 1 != host.echoes) {
    state.SkipWithError("a run did not show its line");
    return;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = us.back();
  state.counters["calls"] = static_cast<double>(us.size());
  state.counters["loads"] = loads.load();
}

// ---- patterns, iswm ---------------------------------------------------------

void patterns(benchmark::State& state) {
  NullHost host;
  auto engine = Engine::New(host);
  std::string script;
  for (int i = 0; i < kPatternHandlers; ++i)
    script += "on *:TEXT:*" + std::string(255, 'a') + "?:#:{ inc %n }\n";
  engine->Load(script);
  const std::string message(kPatternMessageBytes, 'a');
  engine->OnText("alice", "#lobby", message);
  if (engine->Globals()["n"] != std::to_string(kPatternHandlers)) {
    state.SkipWithError("the message did not run every handler");
    return;
  }
  for (auto _ : state) engine->OnText("alice", "#lobby", message);
  state.counters["us_per_msg"] = perUnit(static_cast<double>(state.iterations()));
}

void iswm(benchmark::State& state) {
  NullHost host;
  auto engine = Engine::New(host);
  engine->Load("alias m { if (%p iswm %t) { echo yes }\n else { echo no } }");
  engine->SetGlobal("p", "*" + std::string(kIswmPatternBytes - 2, 'a') + "b");
  engine->SetGlobal("t", std::string(kIswmTextBytes, 'a'));
  host.keep = true;
  engine->RunAlias("m", kNoParams, kTarget, kTarget);
  host.keep = false;
  if (host.last != "no") {
    state.SkipWithError("the pattern matched");
    return;
  }
  for (auto _ : state) engine->RunAlias("m", kNoParams, kTarget, kTarget);
  state.counters["us_per_iswm"] = perUnit(static_cast<double>(state.iterations()));
}

// ---- timers ----------------------------------------------------------------

// 10,000 timers set by one run and due a second later, all at once: whether
// they all fire, the most threads the engine had meanwhile, and how long
// after they came due the last one had run.
struct DueAtOnce {
  bool allFired = false;
  int maxThreads = 0;
  double secondsToRunAll = 0;
};

DueAtOnce dueAtOnce() {
  DueAtOnce r;
  const int threads0 = threadCount();
  TimerHost host;
  auto engine = Engine::New(host);
  engine->Load("alias due { var %i 1 | while (%i <= 10000) { timer 1 1 echo x | inc %i } }");
  const auto set = std::chrono::steady_clock::now();
  engine->RunAlias("due", kNoParams, kTarget, kTarget);
  const auto deadline = set + std::chrono::seconds(30);
  auto now = std::chrono::steady_clock::now();
  while (host.echoes.load() < kTimers && now < deadline) {
    r.maxThreads = std::max(r.maxThreads, threadCount() - threads0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    now = std::chrono::steady_clock::now();
  }
  r.allFired = host.echoes.load() == kTimers;
  r.secondsToRunAll = std::chrono::duration<double>(now - set).count() - 1.0;
  return r;
}

void timers(benchmark::State& state) {
  double setSeconds = 0, cancelSeconds = 0;
  double threadsUsed = 0, bytesPerTimer = 0, rssPerTimer = -1;
  for (auto _ : state) {
    const int threads0 = threadCount();
    Counting on;
    NullHost host;
    auto engine = Engine::New(host);
    engine->Load(kTimerScript);
    const std::int64_t live0 = countedBytes();
    const std::int64_t rss0 = rssBytes();
    const auto t0 = std::chrono::steady_clock::now();
    engine->RunAlias("timers", kNoParams, kTarget, kTarget);
    const auto t1 = std::chrono::steady_clock::now();
    const std::int64_t live1 = countedBytes();
    const std::int64_t rss1 = rssBytes();
    const int threads1 = threadCount();
    engine.reset();  // cancels the pending timers and ends the engine's threads
    const auto t2 = std::chrono::steady_clock::now();

    const double set = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(set);
    setSeconds += set;
    cancelSeconds += std::chrono::duration<double>(t2 - t1).count();
    threadsUsed = std::max(threadsUsed, static_cast<double>(threads1 - threads0));
    bytesPerTimer = static_cast<double>(live1 - live0) / kTimers;
    // Only a process's first engine shows the resident memory it needs:
    // later ones reuse what the first freed.
    if (rssPerTimer < 0) rssPerTimer = static_cast<double>(rss1 - rss0) / kTimers;
  }
  // After the timed runs, so that the first engine's resident memory is
  // measured before any other engine has run timers.
  const DueAtOnce due = dueAtOnce();
  if (!due.allFired) {
    state.SkipWithError("timers set by a run did not all fire");
    return;
  }

  const double iters = static_cast<double>(state.iterations());
  state.counters["threads_when_due"] = due.maxThreads;
  state.counters["ms_to_run_due"] = due.secondsToRunAll * 1e3;
  state.counters["ms_to_set"] = setSeconds / iters * 1e3;
  state.counters["ns_per_timer"] = setSeconds / iters / kTimers * 1e9;
  state.counters["ms_to_cancel"] = cancelSeconds / iters * 1e3;
  state.counters["threads"] = threadsUsed;
  state.counters["heap_bytes_per_timer"] = bytesPerTimer;
  state.counters["rss_bytes_per_timer"] = rssPerTimer;
}

// The timers run first, while the process's heap is still small, so that
// the resident memory they add is theirs.
BENCHMARK(timers)->Iterations(3)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(loop)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(
    benchmark::kMicrosecond);
BENCHMARK(expand)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(library)->DenseRange(0, 2)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(dispatch)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(
    benchmark::kMicrosecond);
BENCHMARK(dispatch_many)
    ->DenseRange(0, 2)
    ->MinTime(0.1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(parse)->DenseRange(0, 1)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(
    benchmark::kMillisecond);
BENCHMARK(load)->DenseRange(0, 1)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(
    benchmark::kMillisecond);
BENCHMARK(memory)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK(load_latency)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(patterns)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(
    benchmark::kMicrosecond);
BENCHMARK(iswm)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(
    benchmark::kMicrosecond);

// Google Benchmark's console table, then the "result" lines: for each
// workload the median of its repetitions (or its one run).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (!median && !single) continue;
      for (const auto& [name, counter] : r.counters) {
        if (name == "script_bytes") continue;
        double v = counter.value;
        if ((counter.flags & Counter::kInvert) != 0) {
          // Seconds per unit: in the unit the name begins with.
          if (name.rfind("ns_", 0) == 0) v *= 1e9;
          if (name.rfind("us_", 0) == 0) v *= 1e6;
        }
        lines_.push_back("result ours " + workload(r) + " " + name + " " + format(v));
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const std::string& l : lines_) GetOutputStream() << l << '\n';
    GetOutputStream().flush();
  }

 private:
  // The workload's name: the function's, and for a workload with variants
  // the variant's label after it ("parse_bot", "dispatch_many_one"); the
  // parse script is the shape without a suffix.
  static std::string workload(const Run& r) {
    const std::string& label = r.report_label;
    if (label.empty() || label == "tally") return r.run_name.function_name;
    return r.run_name.function_name + "_" + label;
  }
  static std::string format(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
  }
  std::vector<std::string> lines_;
};

}  // namespace

// Whether the replaced operator new sees this program's allocations; the
// counters would all read 0 otherwise.
bool countingWorks() {
  Counting on;
  const std::uint64_t before = threadAllocations();
  std::vector<char> block(1000);
  benchmark::DoNotOptimize(block.data());
  return threadAllocations() - before == 1;
}

int main(int argc, char** argv) {
  if (!countingWorks()) {
    std::fprintf(stderr, "ircscript-bench: the replaced operator new does not count allocations\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* term = std::getenv("TERM");
  SummaryReporter reporter(isatty(STDOUT_FILENO) != 0 && term != nullptr &&
                           std::string_view(term) != "dumb");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
