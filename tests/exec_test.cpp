// SPDX-License-Identifier: MIT
// RunAlias and statement execution: blocks, if/elseif/else, while with its
// pass limit, the depth limit, halt, and the embedder's Limits.
#include <chrono>
#include <string>
#include <thread>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::Calls;
using testing::Fixture;

TEST(Exec, RunAlias) {
  Fixture f("alias hello { msg $chan Hi $nick! }");
  f.host.recordQuestions = true;
  EXPECT_TRUE(f.engine->RunAlias("hello", {}, "#go", "#go"));
  EXPECT_EQ(f.host.calls(), (Calls{"?me", "privmsg #go|Hi qorv!"}));
  f.host.clear();
  EXPECT_TRUE(f.engine->RunAlias("HELLO", {}, "#x", "#y"));
  EXPECT_EQ(f.host.calls(), (Calls{"?me", "privmsg #y|Hi qorv!"}));
  f.host.clear();
  // A missing alias calls nothing, not even Me.
  EXPECT_FALSE(f.engine->RunAlias("nope", {}, "#go", "#go"));
  EXPECT_TRUE(f.host.calls().empty());
  EXPECT_TRUE(f.engine->HasAlias("Hello"));
  EXPECT_FALSE(f.engine->HasAlias("nope"));
}

TEST(Exec, NickIsReadWhenTheRunStarts) {
  Fixture f("alias t { echo $nick | nick x | echo $nick $me }");
  f.host.after = [&](const std::string& call) {
    if (call == "raw NICK x") f.host.me = "x";
  };
  EXPECT_EQ(f.run("t"), (Calls{"echo qorv", "raw NICK x", "echo qorv x"}));
}

struct ExecCase {
  const char* name;
  std::string body;
  std::vector<std::string> params;
  Calls want;
};

TEST(Exec, Statements) {
  const ExecCase cases[] = {
      {"count",
       "var %i 1 | while (%i <= 3) { echo line %i | inc %i }",
       {},
       {"echo line 1", "echo line 2", "echo line 3"}},
      {"if admin", "if ($1 == admin) { echo yes } else { echo no }", {"admin"}, {"echo yes"}},
      {"if guest", "if ($1 == admin) { echo yes } else { echo no }", {"guest"}, {"echo no"}},
      {"first true elseif",
       "if (0) { echo a } elseif (1) { echo b } elseif (1) { echo c } else { echo d }",
       {},
       {"echo b"}},
      {"else", "if (0) { echo a } elseif (0) { echo b } else { echo d }", {}, {"echo d"}},
      {"true branch without block", "if (1) elseif (1) { echo b } else { echo c }", {}, {}},
      {"| after } begins a command", "if (1) { echo a } | echo b", {}, {"echo a", "raw | echo b"}},
      {"absent else", "if (0) { echo a } else\necho after", {}, {"echo after"}},
      {"empty block", "if (1) {} elseif (1) { echo b }", {}, {}},
      {"halt in while in if",
       "if (1) { while (1) { echo a | halt | echo b } | echo c }\necho d",
       {},
       {"echo a"}},
      {"return", "echo a\nreturn\necho b", {}, {"echo a"}},
      {"while false", "while (0) { echo x }\necho done", {}, {"echo done"}},
      {"nested loops",
       "var %i 0 | while (%i < 2) { inc %i | var %j 0 | while (%j < 2) { inc %j | echo %i %j } }",
       {},
       {"echo 1 1", "echo 1 2", "echo 2 1", "echo 2 2"}},
  };
  for (const ExecCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("alias t {\n" + c.body + "\n}");
    EXPECT_EQ(f.run("t", c.params), c.want);
  }
}

// Later conditions are not evaluated once a branch has been taken.
TEST(Exec, ConditionsAfterTheTakenBranchAreNotEvaluated) {
  Fixture f(
      "alias t { if (0) { echo a } elseif ($me) { echo b } elseif ($network) { echo c } else { "
      "echo d } }");
  f.host.recordQuestions = true;
  EXPECT_EQ(f.run("t"), (Calls{"?me", "?me", "echo b"}));
}

// The body runs at most 10001 times; the statement after the loop runs.
TEST(Exec, WhileCap) {
  Fixture f(
      "alias t { var %n 0 | while (1) { inc %n }\n echo %n }\n"
      "alias u { while ($me) \n echo after }\n"
      "alias v { var %n 0 | while (1) { inc %n | if (%n == 5) { halt } }\n echo never }");
  EXPECT_EQ(f.run("t"), (Calls{"echo 10001"}));
  f.host.recordQuestions = true;
  Calls u = f.run("u");
  EXPECT_EQ(std::count(u.begin(), u.end(), "?me"), 1 + 10001);  // the run's nick, then each test
  EXPECT_EQ(u.back(), "echo after");
  f.host.recordQuestions = false;
  EXPECT_EQ(f.run("v"), (Calls{}));
}

// Loops over a counter take a quicker way (a variable against a number,
// inc or dec by one); every shape must count as the long way does.
TEST(Exec, CountingLoops) {
  const std::string longLiteral(2100, 'x');  // its length sets bit 11
  const std::pair<std::string, Calls> cases[] = {
      {"var %i 0 | while (%i < 5) { inc %i }\n echo %i", {"echo 5"}},
      {"var %i 0 | while (5 > %i) { inc %i }\n echo %i", {"echo 5"}},
      {"var %i 9 | while (%i >= 3) { dec %i }\n echo %i", {"echo 2"}},
      {"set %g 0 | while (%g <= 2.5) { inc %g }\n echo %g", {"echo 3"}},
      {"set %g -2 | while (%g != 2) { inc %g }\n echo %g", {"echo 2"}},
      {"var %i abc | while (%i < 5) { inc %i }\n echo %i", {"echo abc"}},
      {"var %i 1 | while (%i < 5 && 1) { inc %i 2 }\n echo %i", {"echo 5"}},
      {"var %i 0 | while (%unset < 3) { inc %unset | inc %i }\n echo %i %unset", {"echo 3 3"}},
      {"if (" + longLiteral + ") { echo long }", {"echo long"}},
      // A counter against a number only opens the condition: what follows
      // it decides too.
      {"var %i 0 | if (%i < 5 && 0) { echo then } else { echo else }", {"echo else"}},
      {"var %i 0 | if (5 > %i && $me == nobody) { echo then } else { echo else }", {"echo else"}},
      {"var %i 9 | if (%i < 5 || 1) { echo then } else { echo else }", {"echo then"}},
      {"var %i 9 | if (%i < 5 || %i == 9) { echo then } else { echo else }", {"echo then"}},
      {"var %i 9 | if (%i > 5 || 0) { echo then } else { echo else }", {"echo then"}},
      {"var %i 0 | while (%i < 5 && %i != 3) { inc %i }\n echo %i", {"echo 3"}},
      {"var %i 0 | while (%i < 5 && 1 && %i != 2) { inc %i }\n echo %i", {"echo 2"}},
      {"set %g 0 | while (%g < 5 || %g == 7) { inc %g }\n echo %g", {"echo 5"}},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    Fixture f("alias t { " + body + " }");
    EXPECT_EQ(f.run("t"), want);
  }
  // A registered inc replaces the built-in one in a loop too.
  Fixture f("alias t { var %i 0 | while (%i < 3) { inc %i }\n echo %i }");
  int calls = 0;
  f.engine->RegisterCommand(
      "inc", [&](const CallContext&, std::string_view) { ++calls; }, true);
  EXPECT_EQ(f.run("t"), (Calls{"echo 0"}));
  EXPECT_EQ(calls, 10001);
}

// A run remembers where it found each of its body's variables; locals are
// made and removed as the run goes (var under a condition, unset, a called
// alias's own), and a name reads the local while there is one, and the
// global otherwise, at every pass.
TEST(Exec, LocalsMadeAndRemovedWhileALoopRuns) {
  std::string many;  // enough locals to be looked up through an index
  for (int k = 1; k <= 20; ++k)
    many += "var %v" + std::to_string(k) + " " + std::to_string(k) + " | ";
  const std::pair<std::string, Calls> cases[] = {
      // The global until var runs, then the local.
      {"set %x g | var %i 0 | while (%i < 3) { inc %i | echo %x | if (%i == 2) { var %x l } }",
       {"echo g", "echo g", "echo l"}},
      // inc of the global, then of the local made in the middle of the loop.
      {"set %n 0 | var %i 0 | while (%i < 4) { inc %i | inc %n | if (%i == 2) { var %n 10 } }\n"
       "echo %n | unset %n | echo %n",
       {"echo 12", "echo "}},
      // The local, until unset removes it (and the global): a global made
      // afterwards is read.
      {"set %x g | var %x l | var %i 0 | while (%i < 3) { inc %i | echo %x | unset %x | set %x g "
       "$+ %i }",
       {"echo l", "echo g1", "echo g2"}},
      // Removing an earlier local moves the later ones in the list.
      {"var %a 1 | var %b 2 | var %c 3 | var %i 0 | while (%i < 2) { inc %i | echo %b %c | unset "
       "%a }",
       {"echo 2 3", "echo 2 3"}},
      // Removing one of many puts the last in its place.
      {many + "var %i 0 | while (%i < 2) { inc %i | echo a $+ %v3 $+ b %v20 %v19 | unset %v3 }",
       {"echo a3b 20 19", "echo ab 20 19"}},
      // More names than the run remembers: the others by name, alike.
      {"var %a 1 | var %b 2 | var %c 3 | var %d 4 | var %e 5 | var %f 6 | var %g 7 | var %h 8 | "
       "var %i 0 | while (%i < 2) { inc %i | inc %h | echo %a %b %c %d %e %f %g %h }",
       {"echo 1 2 3 4 5 6 7 9", "echo 1 2 3 4 5 6 7 10"}},
      // Names that differ by case are two variables.
      {"var %i 0 | var %I 5 | while (%i < 2) { inc %i | inc %I }\n echo %i %I", {"echo 2 7"}},
      // A called alias has its own locals, under the same names.
      {"var %i 0 | while (%i < 2) { inc %i | u | echo %i $+ %y }", {"echo 1", "echo 2"}},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    Fixture f("alias t { " + body + " }\nalias u { var %i 100 | var %y y | inc %i }");
    EXPECT_EQ(f.run("t"), want);
  }
}

// break and continue inside a while loop's body (its if blocks included)
// are the innermost loop's; anywhere else they are command lines like any
// other verb, and go to the server.
TEST(Exec, LoopControl) {
  const ExecCase cases[] = {
      {"break",
       "var %i 0 | while (1) { inc %i | if (%i == 3) { break }\necho %i }\necho done %i",
       {},
       {"echo 1", "echo 2", "echo done 3"}},
      {"continue",
       "var %i 0 | while (%i < 5) { inc %i | if (%i == 2) { continue }\necho %i }\necho done",
       {},
       {"echo 1", "echo 3", "echo 4", "echo 5", "echo done"}},
      {"in elseif and else",
       "var %i 0 | while (1) { inc %i | if (%i == 1) { continue } elseif (%i == 2) { echo two } "
       "else { break }\necho after %i }\necho done %i",
       {},
       {"echo two", "echo after 2", "echo done 3"}},
      {"break of the inner loop only",
       "var %i 0 | while (%i < 2) { inc %i | var %j 0 | while (1) { inc %j | if (%j > 2) { break "
       "}\necho %i %j }\necho end %i }",
       {},
       {"echo 1 1", "echo 1 2", "echo end 1", "echo 2 1", "echo 2 2", "echo end 2"}},
      {"continue of the inner loop only",
       "var %i 0 | while (%i < 2) { inc %i | var %j 0 | while (%j < 2) { inc %j | continue | echo "
       "never }\necho end %i %j }",
       {},
       {"echo end 1 2", "echo end 2 2"}},
      {"break after the loop's end",
       "var %i 0 | while (%i < 2) { while (1) { break }\ninc %i }\nbreak\necho %i",
       {},
       {"raw BREAK", "echo 2"}},
      {"any case, one slash",
       "while (1) { /BREAK }\nwhile (1) { Break }\necho done",
       {},
       {"echo done"}},
      {"continue counts passes",
       "var %n 0 | while (1) { inc %n | continue | echo never }\necho %n",
       {},
       {"echo 10001"}},
      {"break on the last pass",
       "var %n 0 | while (1) { inc %n | if (%n == 10001) { echo last | break } }\necho %n",
       {},
       {"echo last", "echo 10001"}},
      {"outside a loop",
       "break\ncontinue\nif (1) { break }",
       {},
       {"raw BREAK", "raw CONTINUE", "raw BREAK"}},
      {"with words after it",
       "var %i 0 | while (%i < 2) { inc %i | break now | continue %i }",
       {},
       {"raw BREAK now", "raw CONTINUE 1", "raw BREAK now", "raw CONTINUE 2"}},
      {"halt still ends the run",
       "while (1) { while (1) { halt }\necho never }\necho never",
       {},
       {}},
  };
  for (const ExecCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("alias t {\n" + c.body + "\n}");
    EXPECT_EQ(f.run("t", c.params), c.want);
  }
  // A loop's break or continue with a halt of the run.
  Fixture f("alias t { while (1) { break }\necho a }");
  EXPECT_EQ(f.engine->Run("t"), Outcome::kCompleted);
  Fixture h("alias t { while (1) { if (1) { halt }\nbreak }\n echo never }");
  EXPECT_EQ(h.engine->Run("t"), Outcome::kHalted);
}

std::string nestedIfs(int levels) {
  // The alias body is level 1; each if block adds one.
  std::string body;
  for (int i = 1; i < levels; ++i) body += "if (1) {\n";
  body += "echo deep\n";
  for (int i = 1; i < levels; ++i) body += "}\necho after" + std::to_string(levels - i) + "\n";
  return "alias t {\n" + body + "}";
}

TEST(Exec, DepthLimit) {
  Fixture ok(nestedIfs(200));
  Calls calls = ok.run("t");
  ASSERT_EQ(calls.size(), 200u);
  EXPECT_EQ(calls.front(), "echo deep");
  EXPECT_EQ(calls.back(), "echo after1");
  Fixture deep(nestedIfs(201));
  EXPECT_TRUE(deep.engine->RunAlias("t", {}, "#go", "#go"));
  EXPECT_EQ(deep.host.calls(), (Calls{}));  // the 201st level halts the whole run
  // Passes of a loop do not add up in depth.
  Fixture loops(
      "alias t { var %n 0 | while (%n < 300) { inc %n | if (1) { if (1) { } } }\n echo %n }");
  EXPECT_EQ(loops.run("t"), (Calls{"echo 300"}));
}

// A Load during a run replaces the script for later calls only.
TEST(Exec, LoadDuringARun) {
  Fixture f("alias t { echo one | echo two | t2 }\nalias t2 { echo old }");
  f.host.after = [&](const std::string& call) {
    if (call == "echo one") f.engine->Load("alias t2 { echo new }");
  };
  EXPECT_EQ(f.run("t"), (Calls{"echo one", "echo two", "raw T2"}));
  f.host.after = nullptr;
  EXPECT_FALSE(f.engine->HasAlias("t"));
  EXPECT_TRUE(f.engine->RunAlias("t2", {}, "", ""));
}

// A host operation may run an alias; the nested run has its own context.
TEST(Exec, NestedRunAlias) {
  Fixture f(
      "alias outer { var %x outer | echo start | echo %x $1 }\n"
      "alias inner { var %x inner | halt }");
  f.host.after = [&](const std::string& call) {
    if (call == "echo start") f.engine->RunAlias("inner", {"p"}, "", "");
  };
  EXPECT_EQ(f.run("outer", {"q"}), (Calls{"echo start", "echo outer q"}));
}

// An exception from a host operation ends the run; the engine goes on.
TEST(Exec, HostExceptionEndsTheRun) {
  Fixture f("alias t { echo a | echo b }");
  f.host.after = [](const std::string& call) {
    if (call == "echo a") throw std::runtime_error("host failure");
  };
  EXPECT_TRUE(f.engine->RunAlias("t", {}, "", ""));
  EXPECT_EQ(f.host.calls(), (Calls{"echo a"}));
  f.host.after = nullptr;
  EXPECT_EQ(f.run("t"), (Calls{"echo a", "echo b"}));
}

// Limits halt a run as halt does; the default bounds nothing.
TEST(Exec, Limits) {
  const std::string nest =
      "alias t { var %a 0 | while (1) { inc %a | var %b 0 | while (1) { inc %b | var %c 0 | "
      "while (1) { inc %c } } }\n echo never }\n"
      "alias small { var %i 0 | while (%i < 100) { inc %i }\n echo %i }";
  Fixture f(nest);
  f.engine->SetLimits({.maxStatements = 100000});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.engine->RunAlias("t", {}, "", ""));
  EXPECT_EQ(f.host.calls(), (Calls{}));
  EXPECT_EQ(f.run("small"), (Calls{"echo 100"}));
  f.engine->SetLimits({.maxStatements = 150});
  EXPECT_EQ(f.run("small"), (Calls{}));  // 2 + 100 passes x (1 test + 1 command) > 150
  f.engine->SetLimits({.maxDuration = std::chrono::milliseconds(200)});
  EXPECT_TRUE(f.engine->RunAlias("t", {}, "", ""));
  EXPECT_EQ(f.host.calls(), (Calls{}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  f.engine->SetLimits({});
  EXPECT_EQ(f.run("small"), (Calls{"echo 100"}));
}

// Slow host operations cannot carry a run far past its deadline: the clock
// is read after every command that called the host, not only once in many
// statements.
TEST(Exec, DeadlineAfterSlowHostCalls) {
  Fixture f("alias t { while (1) { echo x } }");
  f.host.after = [](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  f.engine->SetLimits({.maxDuration = std::chrono::milliseconds(30)});
  EXPECT_TRUE(f.engine->RunAlias("t", {}, "", ""));
  // Each call takes 10 ms or more, so over a few dozen means the deadline
  // was read late.
  EXPECT_LT(f.host.calls().size(), 20u);
  EXPECT_GE(f.host.calls().size(), 1u);
}

// One iswm of long operands can still take a while: with a "?" between
// the plain bytes of a run, the match costs the product of their lengths
// over 64 (most of a second here); with a deadline, the match itself reads
// the clock and the deadline halts the run in the middle of it. Short
// matches decide as ever.
TEST(Exec, DeadlineStopsALongWildcardMatch) {
  Fixture f(
      "alias t { var %t a | while ($len(%t) < 131072) { var %t %t $+ %t }\n"
      " var %q a? | while ($len(%q) < 131072) { var %q %q $+ %q }\n"
      " var %p * $+ %q $+ b* | var %u %t $+ %t\n"
      " if (%p iswm %u) { echo yes }\n else { echo no }\n echo after }\n"
      "alias short { if (h*o iswm HELLO) { echo yes }\n if (h*x iswm hello) { echo no } }");
  f.engine->SetLimits({.maxDuration = std::chrono::milliseconds(50)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.engine->RunAlias("t", {}, "", ""));
  EXPECT_EQ(f.host.calls(), (Calls{}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(f.run("short"), (Calls{"echo yes"}));
}

// Limits{} bounds neither statements nor time: once a bound is lifted,
// loops run their 10001 passes again, nested loops multiply them, and
// handlers are bounded and freed in the same way as aliases.
TEST(Exec, DefaultLimitsBoundNoStatements) {
  Fixture f(
      "alias cap { var %n 0 | while (1) { inc %n }\n echo %n }\n"
      "alias nest { var %n 0 | var %i 0 | while (%i < 150) { inc %i | var %j 0 |"
      " while (%j < 150) { inc %j | inc %n } }\n echo %n }\n"
      "on *:TEXT:go:#:{ var %n 0 | while (1) { inc %n }\n echo %n }");
  auto text = [&] {
    f.host.clear();
    f.engine->OnText("bob", "#go", "go");
    return f.host.calls();
  };
  const Calls full[] = {{"echo 10001"}, {"echo 22500"}, {"echo 10001"}};
  EXPECT_EQ(f.run("cap"), full[0]);
  EXPECT_EQ(f.run("nest"), full[1]);
  EXPECT_EQ(text(), full[2]);
  f.engine->SetLimits({.maxStatements = 150, .maxDuration = std::chrono::milliseconds(60000)});
  EXPECT_EQ(f.run("cap"), (Calls{}));
  EXPECT_EQ(f.run("nest"), (Calls{}));
  EXPECT_EQ(text(), (Calls{}));
  f.engine->SetLimits({});
  EXPECT_EQ(f.run("cap"), full[0]);
  EXPECT_EQ(f.run("nest"), full[1]);
  EXPECT_EQ(text(), full[2]);
}

// A text that a run builds is bounded, by default at kMaxText bytes: one
// that would grow beyond it halts the run, and the statement that was
// building it does nothing.
TEST(Exec, TextLengthBound) {
  using internal::kMaxText;
  Fixture f(
      "alias grow { set %x ab | while (1) { set %x %x %x | inc %n }\n echo never }\n"
      "alias show { echo %n $len(%x) }\n"
      "alias plen { echo $len(%p) }\n"
      "alias one { echo $1 }\n"
      "alias pair { set %p $1 $+ $2 | echo set }\n"
      "alias cond { if ($1 $1) { echo yes }\n echo after }\n"
      "on *:TEXT:*:#:{ echo $1- }");
  // Each pass makes %x 2n+1 bytes long from n: 3 * 2^k - 1 after k passes,
  // and the 19th pass would pass 1 MiB.
  EXPECT_EQ(f.run("grow"), (Calls{}));
  EXPECT_EQ(f.run("show"), (Calls{"echo 18 786431"}));

  // What a call sent, with long texts as their length only.
  auto shape = [](const Calls& calls) {
    Calls out;
    for (const std::string& c : calls)
      out.push_back(c.size() > 64 ? c.substr(0, 5) + std::to_string(c.size() - 5) : c);
    return out;
  };
  struct BoundCase {
    const char* alias;
    std::size_t a, b;  // lengths of $1 and $2
    Calls want;
  };
  const BoundCase cases[] = {
      {"one", kMaxText, 0, {"echo " + std::to_string(kMaxText)}},
      {"one", kMaxText + 1, 0, {}},
      {"pair", kMaxText / 2, kMaxText / 2, {"echo set"}},
      {"pair", kMaxText / 2, kMaxText / 2 + 1, {}},
      {"cond", (kMaxText - 1) / 2, 0, {"echo yes", "echo after"}},
      {"cond", (kMaxText - 1) / 2 + 1, 0, {}},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(std::string(c.alias) + " " + std::to_string(c.a) + " " + std::to_string(c.b));
    EXPECT_EQ(shape(f.run(c.alias, {std::string(c.a, 'a'), std::string(c.b, 'b')})), c.want);
  }
  // The halted pair left %p as the first pair set it.
  EXPECT_EQ(f.run("plen"), (Calls{"echo " + std::to_string(kMaxText)}));

  // A handler is bounded in the same way.
  f.host.clear();
  f.engine->OnText("bob", "#go", std::string(kMaxText + 1, 'x'));
  EXPECT_EQ(f.host.calls(), (Calls{}));
  f.engine->OnText("bob", "#go", "short text");
  EXPECT_EQ(f.host.calls(), (Calls{"echo short text"}));

  // The embedder sets the bound, or lifts it.
  f.engine->SetLimits({.maxTextBytes = 8});
  EXPECT_EQ(shape(f.run("one", {"12345678"})), (Calls{"echo 12345678"}));
  EXPECT_EQ(shape(f.run("one", {"123456789"})), (Calls{}));
  f.engine->SetLimits({.maxTextBytes = 0});
  EXPECT_EQ(shape(f.run("one", {std::string(2 * kMaxText, 'a')})),
            (Calls{"echo " + std::to_string(2 * kMaxText)}));
}

}  // namespace
}  // namespace ircscript
