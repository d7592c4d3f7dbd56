// SPDX-License-Identifier: MIT
// Stress and bad input through the public API: memory across many Loads of
// a large script while runs are under way, and inputs no client should send
// (invalid UTF-8, NUL bytes, huge lines and tokens, deep nesting of blocks,
// identifier calls and parentheses). Nothing may crash, and the globals
// must come through intact.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::Calls;
using testing::Fixture;

// The resident set of this process in bytes (/proc/self/statm), once the
// allocator has handed back the free pages it can.
std::size_t residentBytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Loading a script again and again, while other threads run its aliases and
// handlers, leaves no memory behind: the resident set after 1000 Loads stays
// close to the one after 10. (tools/loadstress does the same with a 1 MiB
// script and prints the figures.)
TEST(Stress, RepeatedLoadsKeepMemoryFlat) {
#ifdef IRCSCRIPT_SANITIZED
  GTEST_SKIP() << "a sanitizer's own bookkeeping makes the resident set meaningless";
#endif
  const std::string script = testing::bigScript(128 << 10);
  testing::RecordingHost host;
  auto engine = Engine::New(host);
  engine->Load(script);
  std::atomic<bool> stop{false};
  std::vector<std::thread> runners;
  for (int t = 0; t < 2; ++t)
    runners.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        engine->RunAlias("a" + std::to_string((i * 7 + t) % 500), {}, "#go", "#go");
        engine->OnText("bob", "#go", "x" + std::to_string(i % 500));
      }
    });
  std::size_t heap10 = 0, rss10 = 0;
  for (int i = 1; i <= 1000; ++i) {
    engine->Load(script);
    if (i == 10) {
      heap10 = testing::HeapInUse();
      rss10 = residentBytes();
    }
  }
  const std::size_t heap1000 = testing::HeapInUse(), rss1000 = residentBytes();
  stop = true;
  for (auto& r : runners) r.join();
  // One loaded program takes about 1 MiB: a leak of even a tenth of it per
  // Load would add up to far more than the slack allowed for the heap. The
  // resident set also counts what the allocator's arenas keep after the
  // runner threads' frees (tens of MiB at most), hence its wider slack.
  EXPECT_LE(heap1000, heap10 + (4u << 20)) << "heap in use after 10 Loads: " << (heap10 >> 20)
                                           << " MiB, after 1000: " << (heap1000 >> 20) << " MiB";
  EXPECT_LE(rss1000, rss10 + (128u << 20)) << "resident after 10 Loads: " << (rss10 >> 20)
                                           << " MiB, after 1000: " << (rss1000 >> 20) << " MiB";
  EXPECT_TRUE(engine->HasAlias("a499"));
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Bad input, each given to an engine that already holds globals. The engine
// must return from every call, and the globals must be as they were, apart
// from the ones the input's own script sets.
TEST(Stress, BadInputLeavesGlobalsIntact) {
  constexpr std::size_t kDeep = 100000;
  const std::string tenMiB(10u << 20, 'x');
  const std::string oneMiBToken(1u << 20, 't');
  struct BadCase {
    const char* name;
    std::string script;  // loaded, then every call below is made
    std::string alias;   // run with the parameters below
    std::vector<std::string> params;
    std::string nick, target, text;     // for OnText, OnAction, OnNotice, OnJoin, OnQuit, OnNick
    std::string probe = {}, want = {};  // what the input left in its own globals
  };
  const BadCase cases[] = {
      {"invalid UTF-8",
       "alias \xFF\xFE { echo \xC0\x80 $upper(\xED\xA0\x80) | inc %bad\xF5 }\n"
       "on *:TEXT:*\xFF*:\xFE:{ echo $1- \xE2\x82 }",
       "\xFF\xFE",
       {"\xF4\x90\x80\x80", "\xC3"},
       "\xFF",
       "\xFE",
       "\xFF\x80\xBF"},
      {"NUL bytes",
       std::string("alias n\0ul { echo a\0b | set %z\0 x }\non *:TEXT:*:*:{ echo \0$1- }", 60),
       std::string("n\0ul", 4),
       {std::string("\0\0", 2)},
       std::string("b\0b", 3),
       "#go",
       std::string("te\0xt", 5)},
      {"a 10 MiB line",
       "alias big { echo " + tenMiB + " }\non *:TEXT:*:#:{ inc %texts | echo $1- }",
       "big",
       {tenMiB},
       "bob",
       "#go",
       tenMiB,
       "%texts",
       "1"},
      {"a 1 MiB token",
       "alias tok { set %t " + oneMiBToken + " | echo $len(%t) }",
       "tok",
       {oneMiBToken},
       oneMiBToken,
       oneMiBToken,
       oneMiBToken,
       "$len(%t)",
       "1048576"},
      {"deep blocks",
       "alias deep { " + repeat("if (1) { ", kDeep) + "echo deep" + repeat(" }", kDeep) + " }",
       "deep",
       {},
       "bob",
       "#go",
       "hi"},
      {"deep loops",
       "alias loops { " + repeat("while (1) { ", kDeep) + repeat(" }", kDeep) + " }",
       "loops",
       {},
       "bob",
       "#go",
       "hi"},
      {"unclosed blocks",
       "alias open { " + repeat("if (1) { echo x | ", kDeep),
       "open",
       {},
       "bob",
       "#go",
       "hi"},
      {"deep identifier calls",
       "alias calls { echo " + repeat("$upper(", kDeep) + "x" + repeat(")", kDeep) + " }",
       "calls",
       {},
       "bob",
       "#go",
       "hi"},
      {"unclosed identifier calls",
       "alias calls { echo " + repeat("$mid(", kDeep) + " }",
       "calls",
       {repeat("$mid(", 1000)},
       "bob",
       "#go",
       "hi"},
      {"deep parentheses",
       "alias paren { if (" + repeat("(", kDeep) + "1" + repeat(")", kDeep) + ") { echo yes } }",
       "paren",
       {},
       "bob",
       "#go",
       "hi"},
      {"unbalanced parentheses",
       "alias paren { if (" + repeat("(", kDeep) + " { echo yes } }",
       "paren",
       {},
       "bob",
       "#go",
       repeat("(", kDeep)},
      {"many statements on a line",
       "alias many { " + repeat("inc %many | ", kDeep) + "}",
       "many",
       {},
       "bob",
       "#go",
       "hi",
       "%many",
       "100000"},
      {"huge event header",
       "on " + repeat("*:", kDeep) + "{ echo x }",
       "none",
       {},
       "bob",
       "#go",
       "hi"},
  };
  const std::string keep =
      "alias keep { set %keep intact | set %Num 42 }\nalias show { echo %keep %num }\n";
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(keep);
    f.run("keep");
    f.engine->Load(c.script);
    f.engine->RunAlias(c.alias, c.params, c.target, c.target);
    f.engine->OnText(c.nick, c.target, c.text);
    f.engine->OnAction(c.nick, c.target, c.text);
    f.engine->OnNotice(c.nick, c.target, c.text);
    f.engine->OnJoin(c.nick, c.target);
    f.engine->OnQuit(c.nick, c.text);
    f.engine->OnNick(c.nick, c.text);
    f.engine->Load(keep + "alias probe { echo " + c.probe + " }");
    EXPECT_EQ(f.run("show"), (Calls{"echo intact 42"}));
    if (!c.probe.empty()) {
      EXPECT_EQ(f.run("probe"), (Calls{"echo " + c.want}));
    }
  }
}

}  // namespace
}  // namespace ircscript
