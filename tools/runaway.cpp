// SPDX-License-Identifier: MIT
// ircscript-runaway: what one call of a runaway script costs, with and
// without Limits. Prints one line per case: the script's shape, the limits,
// the wall time of the call and the process's peak resident memory.
//
//   ircscript-runaway            every case
//   ircscript-runaway NAME...    the named cases only (see kCases)
//
// Cases that never end without limits run under a time bound and say so.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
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
  return 0;
}
