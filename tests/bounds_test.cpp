// SPDX-License-Identifier: MIT
// The engine's bounds on what a script or a sender can take, through the
// public API: what the globals hold, runs nested through the host, the
// time of one statement and of one event, deadlines beyond the clock's
// range, destruction during a long statement, many locals, the buffers a
// long message leaves behind, and the bytes that reach the host.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "limits.hpp"
#include "support.hpp"

namespace ircscript {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using testing::Calls;
using testing::Fixture;
using Clock = std::chrono::steady_clock;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Runs `f` on a thread with a stack of `bytes`.
void onStack(std::size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Runs `f` on a thread with a 1 MiB stack, as hosts that make small
// threads have.
void onSmallStack(const std::function<void()>& f) { onStack(std::size_t{1} << 20, f); }

// How long `f` takes: the shortest of up to three tries, stopping at the
// first within `bound`, so that a machine busy with other work does not
// fail a check of a bound the engine keeps.
Clock::duration quickest(const std::function<void()>& f, Clock::duration bound) {
  Clock::duration best = Clock::duration::max();
  for (int attempt = 0; attempt < 3 && best > bound; ++attempt) {
    const auto start = Clock::now();
    f();
    best = std::min(best, Clock::now() - start);
  }
  return best;
}

std::string ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// ---- Globals ---------------------------------------------------------------

// What one engine's globals hold together is bounded: a set or inc that
// would pass the bound stores nothing and halts its run, SetGlobal refuses
// it, and shortening or removing globals is always allowed.
TEST(Bounds, GlobalsHoldAtMostTheirBound) {
  Fixture f(
      "alias fill { set %a $1 | set %b $1 | set %c $1 | echo never }\n"
      "alias count { inc %new | echo never }\n"
      "alias shrink { set %a x | unset %b | set %c $1 | inc %new | echo stored }");
  // Each global counts 128 bytes, its name and its value (20 at least).
  f.engine->SetLimits({.maxGlobalBytes = 4096});
  const std::string value(1500, 'v');
  const std::string_view params[] = {value};
  EXPECT_EQ(f.engine->Run("fill", params), Outcome::kGlobalsLimit);  // %c would reach 4887
  EXPECT_EQ(f.engine->Globals(), (std::map<std::string, std::string>{{"a", value}, {"b", value}}));
  EXPECT_TRUE(f.engine->SetGlobal("pad", std::string(600, 'p')));  // 3989
  const std::uint64_t version = f.engine->GlobalsVersion();
  EXPECT_FALSE(f.engine->SetGlobal("more", "x"));                          // 4141
  EXPECT_FALSE(f.engine->SetGlobal("%A", value + std::string(200, 'w')));  // 4189
  EXPECT_EQ(f.engine->Run("count"), Outcome::kGlobalsLimit);               // 4140
  EXPECT_EQ(f.engine->GlobalsVersion(), version);
  EXPECT_EQ(f.engine->Globals().size(), 3u);
  EXPECT_EQ(f.host.calls(), (Calls{}));
  EXPECT_EQ(f.engine->Run("shrink", params), Outcome::kCompleted);
  EXPECT_EQ(f.host.calls(), (Calls{"echo stored"}));
  EXPECT_EQ(f.engine->Globals().count("b"), 0u);
  EXPECT_TRUE(f.engine->SetGlobal("more", "x"));
  // A bound lowered below what the globals hold: values may still shrink.
  f.engine->SetLimits({.maxGlobalBytes = 1000});
  EXPECT_TRUE(f.engine->SetGlobal("c", "short"));
  EXPECT_FALSE(f.engine->SetGlobal("pad", std::string(700, 'p')));
  f.engine->SetLimits({.maxGlobalBytes = 0});  // no bound
  EXPECT_TRUE(f.engine->SetGlobal("pad", std::string(100000, 'p')));
}

// Without Limits, the globals hold 64 MiB: 63 values of 1 MiB fit beside
// their names and entries, a 64th does not.
TEST(Bounds, GlobalsDefaultBound) {
  Fixture f;
  const std::string mib(std::size_t{1} << 20, 'x');
  int stored = 0;
  while (stored < 100 && f.engine->SetGlobal("g" + std::to_string(stored), mib)) ++stored;
  EXPECT_EQ(stored, 63);
}

// ---- Runs nested through the host -------------------------------------------

// A host that runs an alias from a host operation (or a registered function
// that does) makes runs nested in runs. Their count is bounded, so that
// re-entry ends before a small stack does: on a thread with a 1 MiB stack,
// the deepest nesting of runs the engine allows completes, and the run one
// deeper ends at the depth limit.
TEST(Bounds, ReentryThroughTheHostIsBounded) {
  struct Case {
    const char* name;
    std::string script;
    bool event;  // entered with OnText rather than Run("a")
  };
  const Case cases[] = {
      {"registered command", "alias a { inc %hops | again }", false},
      {"raw line to the host", "alias a { inc %hops | AGAIN }", false},
      {"registered identifier in a condition", "alias a { inc %hops | if ($again) { } }", false},
      {"registered identifier in a line", "alias a { inc %hops | echo $again }", false},
      {"event from a handler", "on *:TEXT:*:#:{ inc %hops | msg $chan again }", true},
  };
  const int deepest = static_cast<int>(internal::kMaxNestedRuns);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.script);
    std::vector<Outcome> nested;  // of each nested run, innermost first
    std::size_t events = 0;
    auto again = [&] {
      if (c.event) {
        events += f.engine->OnText("bob", "#go", "x").limited;
      } else {
        nested.push_back(f.engine->Run("a"));
      }
    };
    ASSERT_TRUE(f.engine->RegisterCommand("again", [&](const CallContext&, auto) { again(); }));
    ASSERT_TRUE(f.engine->RegisterIdentifier("again", [&](const CallContext&, auto) {
      again();
      return std::string("1");
    }));
    f.host.after = [&](const std::string& call) {
      if (call == "raw AGAIN" || call == "privmsg #go|again") again();
    };
    Outcome outer = Outcome::kNoSuchAlias;
    EventOutcome outerEvent;
    onSmallStack([&] {
      if (c.event) {
        outerEvent = f.engine->OnText("bob", "#go", "x");
      } else {
        outer = f.engine->Run("a");
      }
    });
    EXPECT_EQ(f.engine->Globals()["hops"], std::to_string(deepest));
    if (c.event) {
      EXPECT_EQ(outerEvent.completed, 1u);
      EXPECT_EQ(events, 1u);  // the one handler that would have gone deeper
    } else {
      EXPECT_EQ(outer, Outcome::kCompleted);
      ASSERT_EQ(nested.size(), static_cast<std::size_t>(deepest));
      EXPECT_EQ(nested.front(), Outcome::kDepthLimit);
      EXPECT_EQ(std::count(nested.begin(), nested.end(), Outcome::kCompleted), deepest - 1);
    }
  }
}

// Blocks nested `levels` deep (the body is level 1) around `inner`, with
// a line after each block.
std::string nestedBlocks(int levels, std::string_view inner) {
  std::string body;
  for (int i = 1; i < levels; ++i) body += "if (1) {\n";
  body += std::string(inner) + "\n";
  for (int i = 1; i < levels; ++i) body += "}\ninc %after\n";
  return body;
}

// A nested run has its own nesting bound: started from a block 150 levels
// deep, it runs 200 levels of its own, and only its own 201st halts it.
// The outer run goes on after it either way. On a 1 MiB stack.
TEST(Bounds, NestedRunHasItsOwnDepth) {
  Fixture f("alias outer {\n" + nestedBlocks(150, "again") + "}\n" +  //
            "alias full {\n" + nestedBlocks(200, "echo deepest") + "}\n" + "alias over {\n" +
            nestedBlocks(201, "echo never") + "}");
  std::vector<Outcome> nested;
  std::string next = "full";
  ASSERT_TRUE(f.engine->RegisterCommand("again", [&](const CallContext&, std::string_view) {
    nested.push_back(f.engine->Run(next));
  }));
  Outcome outer = Outcome::kNoSuchAlias;
  onSmallStack([&] { outer = f.engine->Run("outer"); });
  EXPECT_EQ(outer, Outcome::kCompleted);
  EXPECT_EQ(nested, (std::vector<Outcome>{Outcome::kCompleted}));
  EXPECT_EQ(f.host.calls(), (Calls{"echo deepest"}));
  EXPECT_EQ(f.engine->Globals()["after"], std::to_string(149 + 199));

  next = "over";
  f.host.clear();
  ASSERT_TRUE(f.engine->SetGlobal("after", "0"));
  onSmallStack([&] { outer = f.engine->Run("outer"); });
  EXPECT_EQ(outer, Outcome::kCompleted);
  EXPECT_EQ(nested.back(), Outcome::kDepthLimit);
  EXPECT_EQ(f.host.calls(), (Calls{}));
  EXPECT_EQ(f.engine->Globals()["after"], "149");  // none of the halted run's
}

// Runs of 200 levels each, re-entered from their innermost block: the
// count of runs would allow 100 of them, 20,000 levels in all, more than a
// small stack holds. The stack that is left stops the re-entry first, on
// 256 KiB and on 1 MiB, with the depth limit and without a crash; every
// run outside the one that halted completes.
TEST(Bounds, ReentryStopsBeforeTheStackRunsOut) {
  Fixture f("alias a {\n" + nestedBlocks(200, "inc %hops | again") + "}");
  std::vector<Outcome> nested;
  ASSERT_TRUE(f.engine->RegisterCommand("again", [&](const CallContext&, std::string_view) {
    nested.push_back(f.engine->Run("a"));
  }));
  for (const std::size_t stack : {std::size_t{256} << 10, std::size_t{1} << 20}) {
    SCOPED_TRACE(stack);
    nested.clear();
    ASSERT_TRUE(f.engine->SetGlobal("hops", "0"));
    Outcome outer = Outcome::kNoSuchAlias;
    onStack(stack, [&] { outer = f.engine->Run("a"); });
    EXPECT_EQ(outer, Outcome::kCompleted);
    ASSERT_FALSE(nested.empty());
    EXPECT_LT(nested.size(), static_cast<std::size_t>(internal::kMaxNestedRuns - 1));
    EXPECT_EQ(nested.front(), Outcome::kDepthLimit);
    EXPECT_EQ(std::count(nested.begin(), nested.end(), Outcome::kCompleted),
              static_cast<std::ptrdiff_t>(nested.size()) - 1);
  }
}

// Nested runs share the outer run's budget: its statement count and its
// deadline, so that re-entry multiplies neither.
TEST(Bounds, NestedRunsShareTheBudget) {
  Fixture f(
      "alias a { inc %n | again a | inc %after }\n"
      "alias loop { while (1) { again loop } }");
  std::vector<Outcome> nested;
  ASSERT_TRUE(f.engine->RegisterCommand("again", [&](const CallContext&, std::string_view alias) {
    nested.push_back(f.engine->Run(alias));
  }));
  f.engine->SetLimits({.maxStatements = 30});
  // Two statements a level: the 16th level's first statement is the 31st.
  EXPECT_EQ(f.engine->Run("a"), Outcome::kStatementLimit);
  EXPECT_EQ(f.engine->Globals(), (std::map<std::string, std::string>{{"n", "15"}}));
  EXPECT_EQ(nested.size(), 15u);
  EXPECT_EQ(std::count(nested.begin(), nested.end(), Outcome::kStatementLimit), 15);

  // Every level loops and calls out 10001 times: only the one deadline of
  // the outermost run ends it.
  f.engine->SetLimits({.maxDuration = 50ms});
  const auto start = Clock::now();
  EXPECT_EQ(f.engine->Run("loop"), Outcome::kTimeLimit);
  EXPECT_LT(Clock::now() - start, 5s);
}

// ---- Time ------------------------------------------------------------------

// maxDuration holds within a small factor whatever one statement does: a
// line of thousands of identifier calls on a long text, or a condition of
// thousands of terms, stops in the middle.
TEST(Bounds, DeadlineInsideOneStatement) {
  const std::string calls = repeat(" $len($upper(%b))", 3000);
  const std::string terms = repeat("$right(%b,1) == x || ", 3000);
  Fixture f("alias line { set %r" + calls + " | echo never }\n" + "alias cond { if (" + terms +
            "0) { echo never }\n echo never }\n" + "on *:TEXT:*:#:{ set %r" + calls +
            " | echo never }");
  ASSERT_TRUE(f.engine->SetGlobal("b", std::string(std::size_t{512} << 10, 'b')));
  const auto bound = 50ms;
  f.engine->SetLimits({.maxDuration = bound});
  struct Case {
    const char* name;
    std::function<bool()> run;  // true when the run ended at its deadline
  };
  const Case cases[] = {
      {"a line", [&] { return f.engine->Run("line") == Outcome::kTimeLimit; }},
      {"a condition", [&] { return f.engine->Run("cond") == Outcome::kTimeLimit; }},
      {"a handler", [&] { return f.engine->OnText("bob", "#go", "x").limited == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool limited = true;
    const auto took = quickest([&] { limited = c.run() && limited; }, 2 * bound);
    EXPECT_TRUE(limited);
    EXPECT_LE(took, 2 * bound) << ms(took);
  }
  EXPECT_EQ(f.host.calls(), (Calls{}));
  EXPECT_EQ(f.engine->Globals().count("r"), 0u);
}

// The handlers of one event share one deadline: one message that fits
// twenty busy handlers takes maxDuration, not twenty times it.
TEST(Bounds, OneEventsHandlersShareItsDeadline) {
  Fixture f(repeat("on *:TEXT:*:#:{ while (1) { while (1) { inc %n } } }\n", 20) +
            "on *:TEXT:*:#:{ echo last }");
  const auto bound = 50ms;
  f.engine->SetLimits({.maxDuration = bound});
  EventOutcome o;
  const auto took = quickest([&] { o = f.engine->OnText("bob", "#go", "x"); }, 2 * bound);
  EXPECT_LE(took, 2 * bound) << ms(took);
  EXPECT_EQ(o.ran, 21u);
  EXPECT_EQ(o.limited, 21u);
  EXPECT_EQ(f.host.calls(), (Calls{}));
}

// A maxDuration beyond the clock's range (milliseconds::max(), 300 years)
// is a deadline that never comes, not one that wraps into the past.
TEST(Bounds, FarDeadlinesNeverPass) {
  Fixture f("alias t { echo a | echo b }\non *:TEXT:*:#:{ echo c | echo d }");
  using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
  const std::chrono::milliseconds far[] = {
      std::chrono::milliseconds::max(),
      std::chrono::milliseconds(std::chrono::milliseconds::max().count() / 2),
      std::chrono::duration_cast<std::chrono::milliseconds>(Days(365 * 300)),
      std::chrono::duration_cast<std::chrono::milliseconds>(Days(365 * 200)),  // within range
  };
  for (const auto d : far) {
    SCOPED_TRACE(d.count());
    f.engine->SetLimits({.maxDuration = d});
    f.host.clear();
    EXPECT_EQ(f.engine->Run("t"), Outcome::kCompleted);
    EXPECT_EQ(f.engine->OnText("bob", "#go", "x").completed, 1u);
    EXPECT_EQ(f.host.calls(), (Calls{"echo a", "echo b", "echo c", "echo d"}));
  }
}

// Destroying the engine is prompt even while a timer repetition is inside
// one long statement: the stop flag reaches it in the middle.
TEST(Bounds, DestructionStopsARepetitionInsideItsStatement) {
  testing::RecordingHost host;
  auto clock = ManualClock::New();
  auto engine = Engine::New(host, {.timerClock = clock});
  std::atomic<bool> started{false};
  ASSERT_TRUE(engine->RegisterIdentifier("started", [&](const CallContext&, auto) {
    started = true;
    return std::string();
  }));
  ASSERT_TRUE(engine->SetGlobal("b", std::string(std::size_t{512} << 10, 'b')));
  // The command is expanded when the timer fires: %cmd puts its text in as
  // it stands.
  ASSERT_TRUE(engine->SetGlobal("cmd", "set %r $started" + repeat(" $len($upper(%b))", 3000)));
  engine->Load("alias t { timer 1 1 %cmd }");
  ASSERT_EQ(engine->Run("t"), Outcome::kCompleted);
  // Advance returns once the repetition has ended.
  std::thread advancing([&] { clock->Advance(1s); });
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  const auto start = Clock::now();
  engine.reset();
  const auto took = Clock::now() - start;
  advancing.join();
  EXPECT_LT(took, 1s) << ms(took);
}

// ---- Many locals -----------------------------------------------------------

// A run with many locals finds each of them, and the globals they do not
// hide, as one with few does; and without going through all of them for
// each name: 60,000 locals and as many global reads run in well under the
// deadline (the time grew with the square of the count before).
TEST(Bounds, ManyLocals) {
  constexpr int kLocals = 60000;
  std::string body;
  for (int i = 0; i < kLocals; ++i)
    body += " var %v" + std::to_string(i) + " " + std::to_string(i) + "\n inc %g\n";
  Fixture f("alias many {\n" + body +
            " var %G local | unset %v7 | var %v8 eight\n"
            " echo %v0 %v7 %v8 %v59999 %g %G $len(%v123)\n"
            " unset %v59999 | var %v7 seven\n echo %G %v59999 %v7 %g }");
  f.engine->SetLimits({.maxDuration = 5s});
  EXPECT_EQ(f.engine->Run("many"), Outcome::kCompleted);
  EXPECT_EQ(f.host.calls(),
            (Calls{"echo 0  eight 59999 60000 local 3", "echo local  seven 60000"}));
}

// ---- What reaches the host -------------------------------------------------

// The bytes the header says can reach the sending operations, each from
// where it says: CR and NUL from script text (a raw line's verb keeps all
// but spaces), NUL but no CR or LF from an event's words, and anything from
// nicks, targets, parameters and the host's own answers.
TEST(Bounds, WhatReachesTheHost) {
  struct Case {
    const char* name;
    std::string script;  // alias t, or a TEXT handler
    std::vector<std::string> params;
    std::string nick, target, text;  // OnText when `nick` is set
    Calls want;
  };
  const Case cases[] = {
      {"CR in a raw line's verb",
       "alias t { x\rQUIT :injected }",
       {},
       {},
       {},
       {},
       {"raw X\rQUIT :injected"}},
      {"tab and NUL in script text",
       std::string("alias t { echo a\tb\0c }"sv),
       {},
       {},
       {},
       {},
       {std::string("echo a b\0c"sv)}},
      {"CR LF in a nick",
       "on *:TEXT:*:#:{ msg $nick hi }",
       {},
       "bob\r\nQUIT",
       "#go",
       "x",
       {"privmsg bob\r\nQUIT|hi"}},
      {"CR LF in a target",
       "on *:TEXT:*:*:{ notice $target $1- }",
       {},
       "bob",
       "#go\r\nX",
       "y",
       {"notice #go\r\nX|y"}},
      {"NUL, CR and LF in an event's text",
       "on *:TEXT:*:#:{ msg $chan $1- }",
       {},
       "bob",
       "#go",
       std::string("a\0b\rc\nd"sv),
       {std::string("privmsg #go|a\0b c d"sv)}},
      {"LF in a parameter", "alias t { echo $1 }", {"x\ny"}, {}, {}, {}, {"echo x\ny"}},
      {"CR LF from the host's answer",
       "alias t { describe $me waves }",
       {},
       {},
       {},
       {},
       {"action me\r\nX|waves"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.script);
    f.host.me = "me\r\nX";
    if (c.nick.empty()) {
      f.engine->RunAlias("t", c.params, "#go", "#go");
    } else {
      f.engine->OnText(c.nick, c.target, c.text);
    }
    EXPECT_EQ(f.host.calls(), c.want);
  }
}

// ---- Memory ----------------------------------------------------------------

// A run's buffers grow with what it handles, and only small ones are kept
// for the next runs of the thread: a long message, or a call of many
// arguments, leaves nothing behind once the run is over.
TEST(Bounds, LongInputsLeaveNoBuffersBehind) {
#ifdef IRCSCRIPT_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
#endif
  const std::string base = "on *:QUIT:{ echo $0 }";
  Fixture f(base);
  ASSERT_TRUE(f.engine->RegisterIdentifier(
      "count", [](const CallContext&, auto args) { return std::to_string(args.size()); }));
  // A message of `words` words; a call of `args` arguments.
  auto quit = [&](std::size_t words) { f.engine->OnQuit("bob", repeat("w ", words)); };
  auto call = [&](std::size_t args) {
    f.engine->Load(base + "\nalias t { echo $count(" + repeat("a,", args) + "a) }");
    EXPECT_EQ(f.engine->Run("t"), Outcome::kCompleted);
    f.engine->Load(base);
  };
  struct Case {
    const char* name;
    std::function<void(std::size_t)> run;
    std::size_t size;
  };
  const Case cases[] = {
      {"a message of 4 million words", quit, std::size_t{4} << 20},
      {"a call of 200,000 arguments", call, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(10);  // the thread's buffers as a small run leaves them
    f.host.clear();
    const std::size_t before = testing::HeapInUse();
    c.run(c.size);
    f.host.clear();
    const std::size_t after = testing::HeapInUse();
    EXPECT_LE(after, before + (std::size_t{1} << 20))
        << "heap in use before: " << before << ", after: " << after;
  }
}

}  // namespace
}  // namespace ircscript
