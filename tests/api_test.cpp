// SPDX-License-Identifier: MIT
// The public Engine's reports and extensions: the Outcome of Run and
// RunAlias, the EventOutcome of the event entry points, and identifiers and
// commands that an embedder registers.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace ircscript {
namespace {

using namespace std::chrono_literals;
using testing::Calls;
using testing::Fixture;

std::string nested(int levels) {
  std::string body;
  for (int i = 1; i < levels; ++i) body += "if (1) { ";
  body += "echo deep";
  for (int i = 1; i < levels; ++i) body += " }";
  return body;
}

TEST(Api, RunOutcomes) {
  struct Case {
    const char* name;
    std::string body;
    Limits limits;
    Outcome want;
    Calls calls;  // what reached the host
  };
  const Case cases[] = {
      {"completed", "echo a", {}, Outcome::kCompleted, {"echo a"}},
      {"halt", "echo a | halt | echo b", {}, Outcome::kHalted, {"echo a"}},
      {"return", "return | echo b", {}, Outcome::kHalted, {}},
      {"halton in a loop", "while (1) { halton }", {}, Outcome::kHalted, {}},
      {"while cap is silent",
       "while (1) { inc %n }\n echo done",
       {},
       Outcome::kCompleted,
       {"echo done"}},
      {"200 levels", nested(200), {}, Outcome::kCompleted, {"echo deep"}},
      {"201 levels", nested(201), {}, Outcome::kDepthLimit, {}},
      {"statements", "while (1) { inc %n }", {.maxStatements = 100}, Outcome::kStatementLimit, {}},
      {"time",
       "while (1) { while (1) { inc %n } }",
       {.maxDuration = 20ms},
       Outcome::kTimeLimit,
       {}},
      {"text",
       "echo a\n set %x aaaa | set %x %x %x %x",
       {.maxTextBytes = 12},
       Outcome::kTextLimit,
       {"echo a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("alias t {\n" + c.body + "\n}");
    f.engine->SetLimits(c.limits);
    EXPECT_EQ(f.engine->Run("t"), c.want);
    EXPECT_EQ(f.host.calls(), c.calls);
  }
  Fixture none;
  none.host.recordQuestions = true;
  EXPECT_EQ(none.engine->Run("missing"), Outcome::kNoSuchAlias);
  EXPECT_TRUE(none.host.calls().empty());
}

// Parameters come as views; the run sees them as $1, $2, ... and the target
// and channel as given.
TEST(Api, RunTakesViews) {
  Fixture f("alias t { echo $0 [$1] [$2-] $target $chan $nick }");
  const std::string owned = "two words";
  const std::string_view params[] = {"one", owned, ""};
  EXPECT_EQ(f.engine->Run("T", params, "#t", "#c"), Outcome::kCompleted);
  EXPECT_EQ(f.host.calls(), (Calls{"echo 3 [one] [two words ] #t #c qorv"}));
}

TEST(Api, ExceptionsAndDestruction) {
  {
    Fixture f("alias t { echo a | echo b }");
    f.host.after = [](const std::string& call) {
      if (call == "echo a") throw std::runtime_error("host failure");
    };
    EXPECT_EQ(f.engine->Run("t"), Outcome::kException);
    EXPECT_EQ(f.host.calls(), (Calls{"echo a"}));
  }
  {
    testing::RecordingHost host;
    auto engine = Engine::New(host);
    engine->Load("alias t { echo boom | echo after }");
    host.after = [&](const std::string& call) {
      if (call == "echo boom") engine.reset();
    };
    Engine* raw = engine.get();
    EXPECT_EQ(raw->Run("t"), Outcome::kEngineDestroyed);
    EXPECT_EQ(host.calls(), (Calls{"echo boom"}));
  }
}

// A host operation that loads a script without the running alias and then
// throws: the alias did run, so RunAlias says so, and Run says how it ended.
TEST(Api, RunAliasAfterALoadThenAThrow) {
  Fixture f("alias t { echo reload | echo after }");
  f.host.after = [&](const std::string& call) {
    if (call != "echo reload") return;
    f.engine->Load("alias other { echo x }");
    throw std::runtime_error("host failure");
  };
  EXPECT_TRUE(f.engine->RunAlias("t", {}, "", ""));
  f.engine->Load("alias t { echo reload | echo after }");
  EXPECT_EQ(f.engine->Run("t"), Outcome::kException);
  EXPECT_FALSE(f.engine->HasAlias("t"));
  EXPECT_EQ(f.host.calls(), (Calls{"echo reload", "echo reload"}));
}

// A script in several texts (a bot's files): each text is read on its own,
// and together they make one script.
TEST(Api, LoadTextsReadsEachTextOnItsOwnAsOneScript) {
  struct Case {
    const char* name;
    std::vector<std::string_view> texts;
    std::string alias;  // run; empty: the text event "hi" in #go
    Calls calls;
  };
  const Case cases[] = {
      {"an alias calls one of a later text",
       {"alias a { b x }", "alias b { echo b $1 }"},
       "a",
       {"echo b x"}},
      {"a block left open ends with its text",
       {"alias a { echo a", "alias b { echo b }"},
       "b",
       {"echo b"}},
      {"a later text's alias replaces an earlier one",
       {"alias a { echo first }", "alias a { echo second }"},
       "a",
       {"echo second"}},
      {"an event runs the handlers of every text in order",
       {"on *:TEXT:hi:#:{ echo one }", "alias x { echo x }", "on *:TEXT:*:#:{ echo two }"},
       "",
       {"echo one", "echo two"}},
      {"globals are one space",
       {"alias a { set %g 1 | b }", "alias b { echo %g }"},
       "a",
       {"echo 1"}},
      {"no text is no script", {}, "a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("alias a { echo old }");
    f.engine->LoadTexts(c.texts);
    if (c.alias.empty()) {
      f.host.clear();
      (void)f.engine->OnText("bob", "#go", "hi");
      EXPECT_EQ(f.host.calls(), c.calls);
    } else {
      EXPECT_EQ(f.run(c.alias), c.calls);
    }
  }
}

TEST(Api, EventOutcomes) {
  Fixture f(
      "on *:TEXT:*:#:{ echo one }\n"
      "on *:TEXT:*:#:{ halt }\n"
      "on *:TEXT:*:#:{ echo throw }\n"
      "on *:TEXT:*:#:{ while (1) { inc %n } }\n"
      "on *:TEXT:*:?:{ echo never }\n"
      "on *:TEXT:*:#:{ echo last }\n"
      "on *:JOIN:#:{ echo join }");
  f.engine->SetLimits({.maxStatements = 50});
  f.host.after = [](const std::string& call) {
    if (call == "echo throw") throw std::runtime_error("host failure");
  };
  const EventOutcome text = f.engine->OnText("bob", "#go", "hi");
  EXPECT_EQ(text.ran, 5u);
  EXPECT_EQ(text.completed, 2u);
  EXPECT_EQ(text.halted, 1u);
  EXPECT_EQ(text.failed, 1u);
  EXPECT_EQ(text.limited, 1u);
  EXPECT_FALSE(text.engineDestroyed);
  EXPECT_EQ(f.host.calls(), (Calls{"echo one", "echo throw", "echo last"}));

  const EventOutcome none = f.engine->OnAction("bob", "#go", "hi");
  EXPECT_EQ(none.ran, 0u);
  const EventOutcome join = f.engine->OnJoin("bob", "#go");
  EXPECT_EQ(join.ran, 1u);
  EXPECT_EQ(join.completed, 1u);
}

TEST(Api, EventOutcomeWhenTheEngineIsDestroyed) {
  testing::RecordingHost host;
  auto engine = Engine::New(host);
  engine->Load("on *:TEXT:*:#:{ echo one }\non *:TEXT:*:#:{ echo two }");
  host.after = [&](const std::string&) { engine.reset(); };
  Engine* raw = engine.get();
  const EventOutcome o = raw->OnText("bob", "#go", "x");
  EXPECT_EQ(o.ran, 1u);
  EXPECT_TRUE(o.engineDestroyed);
  EXPECT_EQ(host.calls(), (Calls{"echo one"}));
}

TEST(Api, DescribeNamesEveryOutcome) {
  for (Outcome o :
       {Outcome::kNoSuchAlias, Outcome::kCompleted, Outcome::kHalted, Outcome::kDepthLimit,
        Outcome::kStatementLimit, Outcome::kTimeLimit, Outcome::kTextLimit, Outcome::kException,
        Outcome::kEngineDestroyed, Outcome::kGlobalsLimit}) {
    EXPECT_NE(Describe(o), "unknown");
  }
  EXPECT_EQ(Describe(Outcome::kTimeLimit), "time limit");
}

// ---- Registered identifiers and commands -----------------------------------

// $greet: "hello" and its arguments, or the run's nick; $ctx: what the
// function sees of the run; $raw: text that is never expanded again.
void registerSome(Engine& e) {
  ASSERT_TRUE(e.RegisterIdentifier("greet", [](const CallContext& c, auto args) {
    std::string out = "hello";
    if (args.empty()) return out + " " + std::string(c.nick);
    for (std::string_view a : args) out += " " + std::string(a);
    return out;
  }));
  ASSERT_TRUE(e.RegisterIdentifier("Ctx", [](const CallContext& c, auto) {
    std::string out = std::string(c.nick) + "/" + std::string(c.target) + "/" +
                      std::string(c.channel) + "/" + std::to_string(c.params.size());
    for (std::string_view p : c.params) out += "/" + std::string(p);
    return out;
  }));
  ASSERT_TRUE(
      e.RegisterIdentifier("raw", [](const CallContext&, auto) { return std::string("%x $me"); }));
  ASSERT_TRUE(e.RegisterCommand("tell", [&e](const CallContext& c, std::string_view args) {
    // A registered command may call back into the engine.
    const std::string_view params[] = {args, c.nick};
    (void)e.Run("shown", params);
  }));
}

TEST(Api, RegisteredIdentifiersAndCommands) {
  struct Case {
    std::string line;
    Calls want;
  };
  const Case cases[] = {
      {"echo $greet", {"echo hello qorv"}},
      {"echo $GREET(a,$upper(b),c,,e)", {"echo hello a B c  e"}},
      {"echo $greet $+ !", {"echo hello qorv!"}},
      {"echo $ctx", {"echo qorv/#t/#c/2/p1/p 2"}},
      {"echo $raw", {"echo %x $me"}},
      {"echo [$unknown(x)] [$nothing]", {"echo [] []"}},
      {"if ($greet(x) == hello x) { echo yes }", {"echo yes"}},
      {"tell  $1   $2 ", {"echo shown p1 p 2 qorv"}},
      {"/TELL x", {"echo shown x qorv"}},
      {"told x", {"raw TOLD x"}},
  };
  Fixture f("alias shown { echo shown $1 $2 }");
  registerSome(*f.engine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    f.engine->Load("alias shown { echo shown $1 $2 }\nalias t {\n" + c.line + "\n}");
    f.host.clear();
    const std::string_view params[] = {"p1", "p 2"};
    EXPECT_EQ(f.engine->Run("t", params, "#t", "#c"), Outcome::kCompleted);
    EXPECT_EQ(f.host.calls(), c.want);
  }
}

TEST(Api, RegistrationRules) {
  Fixture f("alias t { echo $me $len(abc) | join #x | echo done }");
  auto fixed = [](std::string v) {
    return [v](const CallContext&, std::span<const std::string_view>) { return v; };
  };
  auto shout = [&f](const CallContext&, std::string_view args) {
    f.host.Echo("shout " + std::string(args));
  };
  // Names the expansion cannot reach, and verbs the dispatcher cannot.
  for (const char* bad : {"", "1a", "a-b", "a b", "%x", "$x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(f.engine->RegisterIdentifier(bad, fixed("x")));
  }
  for (const char* bad : {"", "/x", "a b", "a\tb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(f.engine->RegisterCommand(bad, shout));
  }
  // Built-ins keep their meaning unless the embedder asks.
  EXPECT_FALSE(f.engine->RegisterIdentifier("ME", fixed("other")));
  EXPECT_FALSE(f.engine->RegisterCommand("Join", shout));
  EXPECT_EQ(f.run("t"), (Calls{"echo qorv 3", "raw JOIN #x", "echo done"}));
  EXPECT_TRUE(f.engine->RegisterIdentifier("ME", fixed("other"), true));
  EXPECT_TRUE(f.engine->RegisterIdentifier("len", fixed("L"), true));
  EXPECT_TRUE(f.engine->RegisterCommand("Join", shout, true));
  EXPECT_EQ(f.run("t"), (Calls{"echo other L", "echo shout #x", "echo done"}));
  // An empty function removes the registration: the built-in is back.
  EXPECT_TRUE(f.engine->RegisterIdentifier("me", nullptr, true));
  EXPECT_TRUE(f.engine->RegisterCommand("join", nullptr, true));
  EXPECT_TRUE(f.engine->RegisterIdentifier("len", fixed("L2"), true));
  EXPECT_EQ(f.run("t"), (Calls{"echo qorv L2", "raw JOIN #x", "echo done"}));
  // A replaced variable command gets its text expanded, as any other.
  EXPECT_TRUE(f.engine->RegisterCommand("set", shout, true));
  f.engine->Load("alias s { set %x $len(x) }\nalias g { echo [%x] }");
  EXPECT_EQ(f.run("s"), (Calls{"echo shout L2"}));
  EXPECT_EQ(f.run("g"), (Calls{"echo []"}));
}

TEST(Api, RegisteredFunctionsAndLimits) {
  Fixture f(
      "alias big { echo $big }\nalias slow { while (1) { set %x $slow } }\n"
      "alias throws { echo $throws | echo after }\nalias cmd { fail now | echo after }");
  ASSERT_TRUE(f.engine->RegisterIdentifier(
      "big", [](const CallContext&, auto) { return std::string(100, 'b'); }));
  ASSERT_TRUE(f.engine->RegisterIdentifier("slow", [](const CallContext&, auto) {
    std::this_thread::sleep_for(5ms);
    return std::string();
  }));
  ASSERT_TRUE(f.engine->RegisterIdentifier(
      "throws", [](const CallContext&, auto) -> std::string { throw std::runtime_error("x"); }));
  ASSERT_TRUE(f.engine->RegisterCommand(
      "fail", [](const CallContext&, std::string_view) { throw std::runtime_error("x"); }));
  // Its result counts against the text bound; its time against the deadline.
  f.engine->SetLimits({.maxDuration = 50ms, .maxTextBytes = 64});
  EXPECT_EQ(f.engine->Run("big"), Outcome::kTextLimit);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.engine->Run("slow"), Outcome::kTimeLimit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // An exception from one ends the run as a host exception does.
  EXPECT_EQ(f.engine->Run("throws"), Outcome::kException);
  EXPECT_EQ(f.engine->Run("cmd"), Outcome::kException);
  EXPECT_TRUE(f.host.calls().empty());
}

// A registered function, like a host operation, may destroy the engine;
// nothing an embedder gave is called after that.
TEST(Api, RegisteredFunctionsAfterDestruction) {
  testing::RecordingHost host;
  auto engine = Engine::New(host);
  int counted = 0;
  ASSERT_TRUE(engine->RegisterIdentifier("destroy", [&](const CallContext&, auto) {
    engine.reset();
    return std::string("x");
  }));
  ASSERT_TRUE(engine->RegisterIdentifier("count", [&](const CallContext&, auto) {
    ++counted;
    return std::string();
  }));
  engine->Load("alias t { set %x $destroy $count | echo $count }");
  Engine* raw = engine.get();
  EXPECT_EQ(raw->Run("t"), Outcome::kEngineDestroyed);
  EXPECT_EQ(counted, 0);
  EXPECT_TRUE(host.calls().empty());
}

// ---- Host defaults ----------------------------------------------------------

// A host that overrides one operation: every other one has its default,
// sends discard and questions answer with the empty text. A host that
// overrides nothing runs scripts too.
TEST(Api, AHostOverridesOnlyWhatItHas) {
  struct EchoOnly : Host {
    std::vector<std::string> shown;
    void Echo(std::string_view text) override { shown.emplace_back(text); }
  } host;
  auto engine = Engine::New(host);
  engine->Load(
      "alias t { msg #go hi | notice bob hi | describe #go hi | say hi | me hi | join #x\n"
      " umode +i | echo [ $+ $me $+ ][ $+ $active $+ ][ $+ $network $+ ][ $+ $server $+ ]\n"
      " echo [ $+ $target $+ ][ $+ $nick $+ ] }\n"
      "on *:TEXT:*:#:{ echo $nick said $1- }");
  EXPECT_EQ(engine->Run("t"), Outcome::kCompleted);
  EXPECT_EQ(engine->OnText("bob", "#go", "hello there").completed, 1u);
  EXPECT_EQ(host.shown, (std::vector<std::string>{"[][][][]", "[][]", "bob said hello there"}));

  Host bare;
  auto plain = Engine::New(bare);
  plain->Load("alias t { msg #go $me | echo x | quit | say $active }");
  EXPECT_EQ(plain->Run("t"), Outcome::kCompleted);
}

// Removing a registered function does not wait for a call of it under way
// on another thread: the call goes on, with what the function captured
// still alive, and lets go of it when it returns; lines that run after the
// removal no longer reach it. A function may remove itself.
TEST(Api, ARemovedFunctionMayStillBeRunning) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, open = false;
  };
  const struct {
    const char* what;
    bool timer;  // the call runs in a timer repetition, else on an embedder's thread
  } cases[] = {{"on an embedder's thread", false}, {"on a timer thread", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = std::make_shared<Gate>();
    std::weak_ptr<Gate> captured = gate;
    testing::ManualFixture f(
        "alias t { echo [ $+ $slow $+ ] }\nalias later { timer 1 1 echo [ $ $+ slow ] }");
    ASSERT_TRUE(f.engine->RegisterIdentifier("slow", [gate](const CallContext&, auto) {
      std::unique_lock<std::mutex> lock(gate->mu);
      gate->inside = true;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
      return std::string("slow");
    }));
    gate.reset();  // the engine's copy of the function holds it now
    auto g = captured.lock();
    std::thread caller;
    if (c.timer) {
      ASSERT_EQ(f.engine->Run("later"), Outcome::kCompleted);
      caller = std::thread([&] { f.advance(1s); });
    } else {
      caller = std::thread([&] { EXPECT_EQ(f.engine->Run("t"), Outcome::kCompleted); });
    }
    {
      std::unique_lock<std::mutex> lock(g->mu);
      g->cv.wait(lock, [&] { return g->inside; });
    }
    // Removed while the call is blocked inside it: the removal returns.
    EXPECT_TRUE(f.engine->RegisterIdentifier("slow", nullptr));
    g.reset();
    EXPECT_FALSE(captured.expired());  // the running call still holds it
    {
      auto again = captured.lock();
      std::lock_guard<std::mutex> lock(again->mu);
      again->open = true;
      again->cv.notify_all();
    }
    caller.join();
    EXPECT_TRUE(captured.expired());
    EXPECT_EQ(f.host.calls(), (Calls{c.timer ? "echo [ slow ]" : "echo [slow]"}));
    EXPECT_EQ(f.run("t"), (Calls{"echo []"}));
  }

  // A function may remove itself.
  Fixture f("alias self { echo $once $once }");
  int calls = 0;
  ASSERT_TRUE(f.engine->RegisterIdentifier("once", [&](const CallContext&, auto) {
    ++calls;
    EXPECT_TRUE(f.engine->RegisterIdentifier("once", nullptr));
    return std::string("1");
  }));
  EXPECT_EQ(f.run("self"), (Calls{"echo 1"}));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ircscript
