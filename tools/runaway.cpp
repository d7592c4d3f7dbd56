// SPDX-License-Identifier: MIT
// ircscript-runaway: what one call of a runaway script costs, with and
// without Limits. Prints one line per case: the script's shape, the limits,
// the wall time of the call and the process's peak resident memory.
//
//   ircscript-runaway            every case
//   ircscript-runaway NAME...    the named cases only (see kCases)
//
// Cases that never end without limits run under a time bound and say so.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hosts.hpp"
#include "ircscript/ircscript.hpp"

namespace {

using namespace std::chrono;
using ircscript::Limits;

// Counts its calls and keeps the last text shown.
struct QuietHost : ircscript::testing::CountingHost<std::int64_t> {
  QuietHost() { keep = true; }
  std::size_t calls() const { return static_cast<std::size_t>(echoes + sends); }
};

// `levels` nested `while (1)` loops around one `inc %n`.
std::string nestedLoops(int levels) {
  std::string body = "inc %n";
  for (int i = 0; i < levels; ++i) body = "while (1) { " + body + " }";
  return "alias t { " + body + "\n echo done }\nalias count { echo %n }";
}

// One statement that compares two long texts: %t is `n` bytes of "a", %p
// is `op`'s worst case for it, built by doubling before the timed line.
std::string oneComparison(std::size_t n, const std::string& op) {
  const std::string pattern = op == "iswm" ? "*%h $+ b" : "%h $+ b";
  return "alias t { var %t a | while ($len(%t) < " + std::to_string(n) +
         ") { var %t %t $+ %t }\n var %h $left(%t," + std::to_string(n / 2) + ") | var %p " +
         pattern + "\n if (" + (op == "iswm" ? "%p iswm %t" : "%p isin %t") +
         ") { echo yes }\n set %n done }\nalias count { echo %n }";
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The start of an alias t whose %b holds 512 KiB, and the counting alias.
const std::string build512k = "alias t { var %b b | while ($len(%b) < 524288) { var %b %b $+ %b }";
const std::string countAlias = "\nalias count { echo %n }";

// The bytes of heap in use.
std::size_t heapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

double msSince(steady_clock::time_point start) {
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

struct Case {
  const char* name;
  const char* what;
  std::string script;
  Limits limits;
};

long peakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  // A script that grows memory without bound must fail an allocation here
  // rather than take the machine's memory: 4 GiB of address space at most.
  const rlimit as{rlim_t{4} << 30, rlim_t{4} << 30};
  setrlimit(RLIMIT_AS, &as);
  const Limits none{};
  const Limits statements{.maxStatements = 100000};
  const Limits time100{.maxDuration = milliseconds(100)};
  const Limits bound10s{.maxDuration = seconds(10)};
  const std::vector<Case> cases = {
      {"loop1", "1 while(1), no limits", nestedLoops(1), none},
      {"loop2", "2 nested while(1), no limits", nestedLoops(2), none},
      {"loop3", "3 nested while(1), stopped after 10 s", nestedLoops(3), bound10s},
      {"loop200", "200 nested while(1), stopped after 10 s", nestedLoops(199), bound10s},
      {"loop3-statements", "3 nested while(1), maxStatements=100000", nestedLoops(3), statements},
      {"loop3-time", "3 nested while(1), maxDuration=100ms", nestedLoops(3), time100},
      {"loop200-statements", "200 nested while(1), maxStatements=100000", nestedLoops(199),
       statements},
      {"loop200-time", "200 nested while(1), maxDuration=100ms", nestedLoops(199), time100},
      // A variable that doubles on each pass: bounded by the length of a text.
      {"double", "var doubling in while(1), no limits",
       "alias t { var %x ab | while (1) { var %x %x %x }\n echo done }", none},
      {"double-limits",
       "var doubling, maxStatements=100000, 100ms",
       "alias t { var %x ab | while (1) { var %x %x %x }\n echo done }",
       {.maxStatements = 100000, .maxDuration = milliseconds(100)}},
      // One statement is never interrupted: the bounds are checked between
      // statements, and comparing two long texts costs up to their product.
      {"iswm-64k", "one iswm, 64 KiB text, 32 KiB pattern, 100ms", oneComparison(1 << 16, "iswm"),
       time100},
      {"iswm-256k", "one iswm, 256 KiB text, 128 KiB pattern, 100ms",
       oneComparison(1 << 18, "iswm"), time100},
      {"isin-64k", "one isin, 64 KiB text, 32 KiB needle, 100ms", oneComparison(1 << 16, "isin"),
       time100},
      // Pending timers are not bounded, and each keeps its command's text.
      {"timers-512k", "1000 timers of a 512 KiB command, 100000 stmts",
       "alias t { var %x a | while ($len(%x) < 524288) { var %x %x $+ %x }\n var %n 0 |"
       " while (%n < 1000) { inc %n | timer 1 3600 echo %x } }\nalias count { echo %n }",
       statements},
      {"isin-512k", "one isin, 512 KiB text, 256 KiB needle, 100ms", oneComparison(1 << 19, "isin"),
       time100},
      // One statement of thousands of calls on a long text: the deadline
      // is looked at as the work adds up.
      {"line-calls", "one line, 3000 calls on 512 KiB, 100ms",
       build512k + "\n set %r" + repeat(" $len($upper(%b))", 3000) + " }" + countAlias, time100},
      {"cond-terms", "one if, 10000 terms on 512 KiB, 100ms",
       build512k + "\n if (" + repeat("$right(%b,1) == x || ", 10000) + "0) { echo yes } }" +
           countAlias,
       time100},
  };
  std::vector<std::string_view> wanted(argv + 1, argv + argc);
  for (const Case& c : cases) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end())
      continue;
    QuietHost host;
    auto engine = ircscript::Engine::New(host);
    engine->Load(c.script);
    engine->SetLimits(c.limits);
    const auto start = steady_clock::now();
    engine->RunAlias("t", {}, "", "");
    const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
    const std::size_t calls = host.calls();
    // How many times the innermost statement ran (%n), where the script counts.
    engine->SetLimits({});
    host.last.clear();
    engine->RunAlias("count", {}, "", "");
    std::printf("%-20s %-45s %10.1f ms  innermost %12s  host calls %zu  peak RSS %ld MiB\n", c.name,
                c.what, ms, host.last.empty() ? "-" : host.last.c_str(), calls, peakRssMb());
    std::fflush(stdout);
  }
  // What destroying an engine costs with timers pending (the fuzz targets
  // destroy one per input).
  for (const int timers : {0, 1, 100, 10000}) {
    const std::string name = "teardown-" + std::to_string(timers);
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
    QuietHost host;
    const auto made = steady_clock::now();
    auto engine = ircscript::Engine::New(host);
    engine->Load("alias t { var %i 0 | while (%i < $1) { inc %i | timer 1 3600 echo x } }");
    engine->RunAlias("t", {std::to_string(timers)}, "", "");
    const auto start = steady_clock::now();
    engine.reset();
    const auto end = steady_clock::now();
    std::printf("%-20s %-45s %10.3f ms  (New, set the timers, destroy: %.3f ms)\n", name.c_str(),
                ("destroy with " + std::to_string(timers) + " pending timers").c_str(),
                duration<double, std::milli>(end - start).count(),
                duration<double, std::milli>(end - made).count());
  }
  auto want = [&](std::string_view name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  // Runs nested through the host, as deep as the engine lets them go: a
  // registered command or identifier that runs the alias again, with no
  // limits, on a thread whose stack is painted first, so that the depth the
  // stack reached can be read afterwards.
  const std::pair<const char*, const char*> reentry[] = {
      {"reentry-command", "alias a { again }"},
      {"reentry-condition", "alias a { if ($again) { echo x } }"},
      {"reentry-line", "alias a { echo $again }"},
  };
  for (const auto& [name, script] : reentry) {
    if (!want(name)) continue;
    struct Run {
      const char* script;
      int hops = 0;
      double ms = 0;
      ircscript::Outcome outcome{};
    } run{script};
    constexpr std::size_t kStack = std::size_t{8} << 20;
    std::vector<unsigned char> stack(kStack, 0xA5);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), kStack);
    pthread_t thread;
    pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto& r = *static_cast<Run*>(p);
          QuietHost host;
          auto engine = ircscript::Engine::New(host);
          auto again = [&] {
            ++r.hops;
            (void)engine->Run("a");
          };
          engine->RegisterCommand("again", [&](const ircscript::CallContext&, auto) { again(); });
          engine->RegisterIdentifier("again", [&](const ircscript::CallContext&, auto) {
            again();
            return std::string("1");
          });
          engine->Load(r.script);
          const auto start = steady_clock::now();
          r.outcome = engine->Run("a");
          r.ms = msSince(start);
          return nullptr;
        },
        &run);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    std::size_t used = 0;
    while (used < kStack && stack[used] == 0xA5) ++used;
    std::printf("%-20s %-45s %10.1f ms  %d runs nested, outermost %s, stack %zu KiB\n", name,
                script, run.ms, run.hops, std::string(ircscript::Describe(run.outcome)).c_str(),
                (kStack - used) >> 10);
  }
  // One message for 50 busy handlers.
  if (want("dispatch-50")) {
    QuietHost host;
    auto engine = ircscript::Engine::New(host);
    engine->Load(repeat("on *:TEXT:*:#:{ while (1) { while (1) { inc %n } } }\n", 50));
    engine->SetLimits(time100);
    const auto start = steady_clock::now();
    const ircscript::EventOutcome o = engine->OnText("bob", "#go", "x");
    std::printf("%-20s %-45s %10.1f ms  %zu handlers ran, %zu limited\n", "dispatch-50",
                "one OnText, 50 busy handlers, 100ms", msSince(start), o.ran, o.limited);
  }
  // Destroying an engine while a timer repetition runs one long statement.
  if (want("destroy-busy")) {
    QuietHost host;
    auto engine = ircscript::Engine::New(host);
    std::atomic<bool> started{false};
    engine->RegisterIdentifier("started", [&](const ircscript::CallContext&, auto) {
      started = true;
      return std::string();
    });
    engine->SetGlobal("b", std::string(std::size_t{512} << 10, 'b'));
    engine->SetGlobal("cmd", "set %r $started" + repeat(" $len($upper(%b))", 3000));
    engine->Load("alias t { timer 1 1 %cmd }");
    engine->RunAlias("t", {}, "", "");
    while (!started) std::this_thread::sleep_for(milliseconds(1));
    const auto start = steady_clock::now();
    engine.reset();
    std::printf("%-20s %-45s %10.1f ms\n", "destroy-busy",
                "~Engine, a repetition in 3000 calls on 512 KiB", msSince(start));
  }
  // Names made at run time: a timer's command is expanded again when it
  // fires, so each of 200 timers sets a new 1 MiB global every second.
  if (want("global-names")) {
    QuietHost host;
    auto engine = ircscript::Engine::New(host);
    engine->SetGlobal("big", std::string(std::size_t{1} << 20, 'x'));
    engine->Load(
        "alias t { set %cmd timer 1 1 set % $ $+ + g $ $+ + $ $+ rand(1,1000000000) % $ $+ + big"
        " | var %i 0 | while (%i < 200) { inc %i | timer 100 1 %cmd } }");
    engine->SetLimits({.maxStatements = 100000, .maxDuration = milliseconds(100)});
    engine->RunAlias("t", {}, "", "");
    std::this_thread::sleep_for(seconds(5));
    const std::size_t globals = engine->Globals().size();
    engine.reset();
    std::printf("%-20s %-45s %10.1f ms  %zu globals after 5 s  peak RSS %ld MiB\n", "global-names",
                "200 timers making 1 MiB globals, 5 s", 5000.0, globals, peakRssMb());
  }
  // A run with many locals that reads a global as often.
  for (const int n : {20000, 40000}) {
    const std::string name = "locals-" + std::to_string(n / 1000) + "k";
    if (!want(name)) continue;
    std::string body;
    for (int i = 0; i < n; ++i) body += " var %v" + std::to_string(i) + " 1\n inc %g\n";
    QuietHost host;
    auto engine = ircscript::Engine::New(host);
    engine->Load("alias t {\n" + body + "}");
    engine->RunAlias("t", {}, "", "");  // compiles the body
    const auto start = steady_clock::now();
    engine->RunAlias("t", {}, "", "");
    std::printf("%-20s %-45s %10.1f ms\n", name.c_str(),
                (std::to_string(n) + " locals and as many global reads").c_str(), msSince(start));
  }
  // What one long message leaves in the thread's buffers.
  if (want("quit-16m")) {
    QuietHost host;
    auto engine = ircscript::Engine::New(host);
    engine->Load("on *:QUIT:{ echo $0 }");
    engine->OnQuit("bob", "x");
    malloc_trim(0);
    const std::size_t before = heapInUse();
    const auto start = steady_clock::now();
    engine->OnQuit("bob", repeat("w ", std::size_t{8} << 20));
    const double ms = msSince(start);
    malloc_trim(0);
    std::printf("%-20s %-45s %10.1f ms  heap in use after: %+.1f MiB\n", "quit-16m",
                "one OnQuit of 16 MiB, 8 million words", ms,
                (static_cast<double>(heapInUse()) - static_cast<double>(before)) / (1 << 20));
  }
  return 0;
}
