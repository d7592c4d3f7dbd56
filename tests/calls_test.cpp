// SPDX-License-Identifier: MIT
// Aliases called from a run: as a command line and as `$name(...)`, with
// their parameters, locals of their own and return values; `return` and
// `halt` in and out of a call, the order of verbs, quote, the nesting
// bound and the shared budget.
#include <pthread.h>

#include <chrono>
#include <string>
#include <vector>

#include "limits.hpp"
#include "support.hpp"

namespace ircscript {
namespace {

using namespace std::chrono_literals;
using testing::Calls;
using testing::Fixture;

struct CallCase {
  const char* name;
  std::string script;  // run: the alias t, with target and channel #go
  Calls want;
  Outcome outcome = Outcome::kCompleted;
};

TEST(Calls, Table) {
  const CallCase cases[] = {
      // As a command line.
      {"command with parameters",
       "alias t { greet bob  the  builder }\n"
       "alias greet { echo $0: $1 / $2- / $3 / $4 }",
       {"echo 3: bob / the builder / builder /"}},
      {"parameters are the expanded text",
       "alias t { var %who ann | GREET %who $me }\nalias greet { echo $1 and $2 }",
       {"echo ann and qorv"}},
      {"one slash, any case", "alias t { /Greet x }\nalias greet { echo hi $1 }", {"echo hi x"}},
      {"the run's nick, channel and target",
       "alias t { greet }\nalias greet { echo $nick $chan $target }",
       {"echo qorv #go #go"}},
      {"locals are not shared",
       "alias t { var %x outer | set %g 1 | other | echo %x %y %g }\n"
       "alias other { echo [ %x ] | var %x inner | var %y inner | set %g 2 }",
       {"echo [  ]", "echo outer  2"}},
      {"parameters are not shared",
       "alias t { other a | echo $1 }\nalias other { echo $1 }",
       {"echo a", "echo p"}},
      {"the caller goes on",
       "alias t { a | echo after }\nalias a { echo in a }",
       {"echo in a", "echo after"}},
      {"return ends only the alias",
       "alias t { a | echo after }\nalias a { echo in a | return | echo never }",
       {"echo in a", "echo after"}},
      {"a command call takes no value: return evaluates nothing",
       "alias t { a }\nalias a { return $me }",
       {}},

      // As a function.
      {"function with arguments",
       "alias t { echo [ $add(2,3) ] [ $add(x) ] }\nalias add { return $1 + $2 = $0 }",
       {"echo [ 2 + 3 = 2 ] [ x +  = 1 ]"}},
      {"function without arguments",
       "alias t { echo <$two> }\nalias two { return 2 }",
       {"echo <2>"}},
      {"function without return is empty",
       "alias t { echo <$f(1)> }\nalias f { var %x $1 }",
       {"echo <>"}},
      {"function in a condition",
       "alias t { if ($isadmin($1) == yes) { echo admin } else { echo guest } }\n"
       "alias isadmin {\n if ($1 == p) { return yes }\n return no\n}",
       {"echo admin"}},
      {"function in a set, nested calls",
       "alias t { set %v $twice($twice(ab)) | echo %v }\nalias twice { return $1 $+ $1 }",
       {"echo abababab"}},
      {"a built-in identifier wins",
       "alias t { echo $len(abc) }\nalias len { return no }",
       {"echo 3"}},
      {"return values at every depth",
       "alias t { echo $a(1) }\nalias a { return a( $+ $b($1) $+ ) }\n"
       "alias b { return b( $+ $c($1) $+ ) }\nalias c { return c $+ $1 }",
       {"echo a(b(c1))"}},
      {"recursion returns",
       "alias t { echo $fact(5) }\n"
       "alias fact {\n if ($1 <= 1) { return 1 }\n var %n $1 | dec %n | return $1 * $fact(%n)\n}",
       {"echo 5 * 4 * 3 * 2 * 1"}},
      {"the callee's own output comes first",
       "alias t { echo got $f }\nalias f { echo inside | return x }",
       {"echo inside", "echo got x"}},

      // return at the top of a run.
      {"return at the top evaluates nothing",
       "alias t { echo a | return $me %x | echo b }",
       {"echo a"},
       Outcome::kHalted},

      // halt and bounds end everything.
      {"halt in a called alias ends the run",
       "alias t { a | echo never }\nalias a { b | echo never }\nalias b { echo b | halt }",
       {"echo b"},
       Outcome::kHalted},
      {"halt in a function ends the run",
       "alias t { echo $f | echo never }\nalias f { halt }",
       {},
       Outcome::kHalted},
      {"halt in a function in a condition",
       "alias t {\n if ($f) { echo never }\n echo never\n}\nalias f { halt }",
       {},
       Outcome::kHalted},
      {"endless recursion stops at the bound",
       "alias t { r | echo never }\nalias r { inc %depth | r }",
       {},
       Outcome::kCallLimit},
      {"endless recursion as a function",
       "alias t { echo $r | echo never }\nalias r { return $r }",
       {},
       Outcome::kCallLimit},
      {"a call's blocks count on from its caller's depth",
       "alias t { if (1) { if (1) { a } } }\nalias a { a }",
       {},
       Outcome::kCallLimit},

      // What a verb is, in order: the engine's own, an alias, the raw line.
      {"a core verb shadows an alias",
       "alias t { echo hi | join #c }\nalias echo { msg #x no }\n"
       "alias join { msg #x no }",
       {"echo hi", "raw JOIN #c"}},
      {"an unknown verb is still a raw line", "alias t { notanalias a b }", {"raw NOTANALIAS a b"}},
      {"quote sends the line whose verb an alias shadows",
       "alias t { away | quote away $1 later | quote }\nalias away { echo called away }",
       {"echo called away", "raw away p later"}},
      {"unknown identifiers stay empty", "alias t { echo <$nosuch(1)> }", {"echo <>"}},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.script);
    EXPECT_EQ(f.engine->Run("t", std::vector<std::string_view>{"p"}, "#go", "#go"), c.outcome);
    EXPECT_EQ(f.host.calls(), c.want);
  }
}

// `return` at the top of a run keeps its meaning: nothing after it is
// evaluated, not even an identifier the embedder registered.
TEST(Calls, ReturnAtTheTopCallsNothing) {
  Fixture f(
      "alias t { return $counter | echo never }\nalias f { return $counter }\n"
      "alias u { echo $f }");
  int called = 0;
  ASSERT_TRUE(f.engine->RegisterIdentifier("counter", [&](const CallContext&, auto) {
    ++called;
    return std::to_string(called);
  }));
  EXPECT_EQ(f.engine->Run("t"), Outcome::kHalted);
  EXPECT_EQ(called, 0);
  // In a function, the value is expanded: once.
  EXPECT_EQ(f.engine->Run("u"), Outcome::kCompleted);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(f.host.calls(), (Calls{"echo 1"}));
}

// Calls nest up to kMaxCalls: an alias that calls itself runs that many
// times, and the call one deeper halts the run with kCallLimit. Calls
// share the run's depth with the blocks: one whose body opens a block at
// each level reaches the depth limit first.
TEST(Calls, NestingBound) {
  Fixture f(
      "alias t { r | echo never }\nalias r { inc %calls | r | echo never }\n"
      "alias u { b | echo never }\nalias b { inc %calls | if (1) { b } }");
  EXPECT_EQ(f.engine->Run("t"), Outcome::kCallLimit);
  EXPECT_EQ(f.engine->Globals()["calls"], std::to_string(internal::kMaxCalls));
  ASSERT_TRUE(f.engine->SetGlobal("calls", "0"));
  EXPECT_EQ(f.engine->Run("u"), Outcome::kDepthLimit);
  // Two levels a call, after the body of u: the 100th call's block is the
  // 201st level.
  EXPECT_EQ(f.engine->Globals()["calls"], std::to_string(internal::kMaxDepth / 2));
  EXPECT_EQ(f.host.calls(), (Calls{}));
}

// The deepest calls fit a thread with a 1 MiB stack: a call level costs
// about 0.7 KiB of stack as a command and 0.8 KiB as a function (measured
// in an optimised build), so 100 of them, with the run's 200 levels of
// blocks, take about a tenth of it. Both forms reach the call bound, not
// the stack's.
TEST(Calls, DeepestCallsFitASmallStack) {
  Fixture f("alias c { c }\nalias g { echo $g }");
  for (const char* alias : {"c", "g"}) {
    SCOPED_TRACE(alias);
    Outcome o = Outcome::kCompleted;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 20), 0);
    struct Job {
      Fixture* f;
      const char* alias;
      Outcome* o;
    } job{&f, alias, &o};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                    auto* j = static_cast<Job*>(p);
                    *j->o = j->f->engine->Run(j->alias);
                    return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(o, Outcome::kCallLimit);
  }
  EXPECT_EQ(Describe(Outcome::kCallLimit), "call limit");
}

// Called aliases share the run's statement count and deadline.
TEST(Calls, ShareTheRunsBudget) {
  Fixture f(
      "alias t { while (1) { step } }\nalias step { inc %n | inc %m }\n"
      "alias loop { while (1) { echo $spin } }\nalias spin { while (1) { inc %k } }");
  f.engine->SetLimits({.maxStatements = 31});
  // The while statement, then four a pass (the loop's own count, step and
  // the call's two): the 8th pass's `inc %m` is the 32nd.
  EXPECT_EQ(f.engine->Run("t"), Outcome::kStatementLimit);
  EXPECT_EQ(f.engine->Globals()["n"], "8");
  EXPECT_EQ(f.engine->Globals()["m"], "7");
  f.engine->SetLimits({.maxDuration = 50ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.engine->Run("loop"), Outcome::kTimeLimit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// An event handler and a timer's repetition call aliases too.
TEST(Calls, FromHandlers) {
  Fixture f("on *:TEXT:!hi *:#:{ greet $2 }\nalias greet { msg $chan hi $1 from $nick }");
  f.engine->OnText("bob", "#c", "!hi ann");
  EXPECT_EQ(f.host.calls(), (Calls{"privmsg #c|hi ann from bob"}));
}

// A timer's repetition calls the aliases of the script that is loaded when
// it fires, with the parameters of the run that set it.
TEST(Calls, FromATimersRepetition) {
  Fixture f("alias t { timer 1 1 greet $1 }\nalias greet { echo old $1 }");
  EXPECT_EQ(f.engine->Run("t", std::vector<std::string_view>{"ann"}), Outcome::kCompleted);
  f.engine->Load("alias greet { echo hi $1 from $nick }");
  ASSERT_TRUE(testing::eventually([&] { return f.host.count() == 1; }));
  EXPECT_EQ(f.host.calls(), (Calls{"echo hi ann from qorv"}));
}

}  // namespace
}  // namespace ircscript
