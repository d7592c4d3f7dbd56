// SPDX-License-Identifier: MIT
// The engine core: New, Load, HasAlias and variable lookup across runs.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compile.hpp"
#include "exec.hpp"
#include "program.hpp"
#include "support.hpp"

namespace ircscript {
namespace {

using testing::Calls;
using testing::EvalEnv;
using testing::Fixture;

TEST(Engine, BeforeAnyLoad) {
  testing::RecordingHost host;
  host.recordQuestions = true;
  auto engine = Engine::New(host);
  EXPECT_FALSE(engine->RunAlias("x", {}, "", ""));
  EXPECT_FALSE(engine->HasAlias("x"));
  engine->OnText("bob", "#go", "hi");
  EXPECT_TRUE(host.calls().empty());  // New calls nothing on the host either
  EvalEnv env;
  EXPECT_EQ(env.line("[%x] [%y]"), "[] []");
}

TEST(Engine, LoadReplacesTheScriptAndKeepsGlobals) {
  Fixture f("alias a { set %g kept }\nalias b { echo b }");
  f.run("a");
  f.engine->Load("alias c { echo %g }");
  EXPECT_FALSE(f.engine->HasAlias("a"));
  EXPECT_FALSE(f.engine->HasAlias("b"));
  EXPECT_EQ(f.run("c"), (Calls{"echo kept"}));
  f.engine->Load("");
  EXPECT_FALSE(f.engine->HasAlias("c"));
}

TEST(Engine, VariableLookup) {
  Fixture f(
      "alias a { set %G hello | echo %g }\nalias b { echo %g %G }\n"
      "alias c { var %I 1 | set %i 2 | echo %I %i }\n"
      "alias d { set %x 1 | var %x | echo [%x] }");
  EXPECT_EQ(f.run("a"), (Calls{"echo hello"}));
  EXPECT_EQ(f.run("b"), (Calls{"echo hello hello"}));
  EXPECT_EQ(f.run("c"), (Calls{"echo 1 2"}));
  EXPECT_EQ(f.run("d"), (Calls{"echo []"}));
}

TEST(Engine, TwoEnginesShareNothing) {
  Fixture one("alias s { set %x one }\nalias g { echo [%x] }");
  Fixture two("alias g { echo [%x] }");
  one.run("s");
  EXPECT_EQ(one.run("g"), (Calls{"echo [one]"}));
  EXPECT_EQ(two.run("g"), (Calls{"echo []"}));
}

TEST(Engine, GlobalsSnapshotAndSetGlobal) {
  Fixture f(
      "alias s { set %Name bob | inc %n 3 | var %local 1 }\nalias u { unset %n }\n"
      "alias g { echo %x [%y] }");
  const std::uint64_t v0 = f.engine->GlobalsVersion();
  EXPECT_TRUE(f.engine->Globals().empty());
  f.run("s");
  const std::uint64_t v1 = f.engine->GlobalsVersion();
  EXPECT_GT(v1, v0);
  EXPECT_EQ(f.engine->Globals(), (std::map<std::string, std::string>{{"n", "3"}, {"name", "bob"}}));
  f.run("g");  // reading changes nothing
  EXPECT_EQ(f.engine->GlobalsVersion(), v1);
  f.run("u");
  EXPECT_GT(f.engine->GlobalsVersion(), v1);
  EXPECT_EQ(f.engine->Globals(), (std::map<std::string, std::string>{{"name", "bob"}}));
  f.run("u");  // removing what is not there is no change
  const std::uint64_t v2 = f.engine->GlobalsVersion();

  // Stored as given: nothing expanded, nothing trimmed.
  EXPECT_TRUE(f.engine->SetGlobal("%X", " $me %name "));
  EXPECT_TRUE(f.engine->SetGlobal("y", ""));
  EXPECT_GT(f.engine->GlobalsVersion(), v2);
  EXPECT_EQ(f.engine->Globals().at("x"), " $me %name ");
  EXPECT_EQ(f.run("g"), (Calls{"echo $me %name  []"}));
  for (const char* bad : {"", "%", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(f.engine->SetGlobal(bad, "v"));
  }
  EXPECT_EQ(f.engine->Globals().size(), 3u);
}

// Destroying the engine from inside a host operation ends the run quietly.
TEST(Engine, DestroyedInsideAHostOperation) {
  testing::RecordingHost host;
  auto engine = Engine::New(host);
  engine->Load("alias t { echo boom | echo after | set %x 1 }");
  host.after = [&](const std::string& call) {
    if (call == "echo boom") engine.reset();
  };
  Engine* raw = engine.get();
  EXPECT_TRUE(raw->RunAlias("t", {}, "", ""));
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(host.calls(), (Calls{"echo boom"}));
}

// Each run takes the program that is current when it starts, whatever this
// thread ran before: after a Load on another thread, with engines taking
// turns on one thread, with a new engine where a destroyed one was, and
// after a Load during a run.
TEST(Engine, EachRunTakesTheCurrentProgram) {
  Fixture f("alias g { echo one }");
  EXPECT_EQ(f.run("g"), (Calls{"echo one"}));
  std::thread([&] { f.engine->Load("alias g { echo two }"); }).join();
  EXPECT_EQ(f.run("g"), (Calls{"echo two"}));
  EXPECT_FALSE(f.engine->HasHandler("TEXT"));
  std::thread([&] { f.engine->Load("on *:TEXT:*:#:{ echo text }"); }).join();
  EXPECT_TRUE(f.engine->HasHandler("TEXT"));

  Fixture a("alias g { echo a }");
  Fixture b("alias g { echo b }");
  for (int round = 0; round < 3; ++round) {
    const std::string n = std::to_string(round);
    EXPECT_EQ(a.run("g"), (Calls{"echo a"}));
    EXPECT_EQ(b.run("g"), (Calls{"echo b"}));
    a.engine->Load("alias g { echo a }\nalias h { echo a" + n + " }");
    EXPECT_EQ(b.run("g"), (Calls{"echo b"}));
    EXPECT_EQ(a.run("h"), (Calls{"echo a" + n}));
  }

  for (int round = 0; round < 4; ++round) {
    const std::string n = std::to_string(round);
    Fixture fresh("alias g { echo " + n + " }");
    EXPECT_EQ(fresh.run("g"), (Calls{"echo " + n}));
  }

  // More engines in turn on one thread than it keeps references for.
  std::vector<std::unique_ptr<Fixture>> many;
  for (int k = 0; k < 6; ++k) many.push_back(std::make_unique<Fixture>("alias g { echo none }"));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < many.size(); ++k) {
      const std::string v = std::to_string(k) + "." + std::to_string(round);
      const std::string src = "alias g { echo " + v + " }";
      if (k % 2 == 0) {
        many[k]->engine->Load(src);
      } else {
        std::thread([&] { many[k]->engine->Load(src); }).join();
      }
      EXPECT_EQ(many[k]->run("g"), (Calls{"echo " + v}));
    }
    for (std::size_t k = 0; k < many.size(); ++k) {
      const std::string v = std::to_string(k) + "." + std::to_string(round);
      EXPECT_EQ(many[k]->run("g"), (Calls{"echo " + v}));
    }
  }

  Fixture nested("alias outer { echo start | inner | echo end }\nalias inner { echo old }");
  nested.host.after = [&](const std::string& call) {
    if (call != "echo start") return;
    nested.engine->Load("alias inner { echo new }\nalias other { echo other }");
    nested.engine->RunAlias("other", {}, "", "");
  };
  EXPECT_EQ(nested.run("outer"), (Calls{"echo start", "echo other", "raw INNER", "echo end"}));
  nested.host.after = nullptr;
  EXPECT_EQ(nested.run("inner"), (Calls{"echo new"}));
}

// A program that a Load replaced is released by a Load, never kept for
// good by a thread that ran it, nor by a thread that has ended, nor once
// its engine is gone.
TEST(Engine, ReplacedProgramsAreReleased) {
  testing::RecordingHost host;
  auto eng = std::make_shared<internal::EngineImpl>(host);
  const auto load = [&](std::string_view src) {
    // On a thread of its own, as a host's Load may be.
    std::thread([&] { eng->publish(internal::compile(src)); }).join();
  };
  const auto run = [&](std::string_view name) {
    return internal::runAlias(*eng, name, internal::Params(), {}, {});
  };
  load("alias a { echo a }");
  const std::weak_ptr<const internal::Program> first = eng->program();
  EXPECT_EQ(run("a"), Outcome::kCompleted);
  std::thread([&] { run("a"); }).join();
  load("alias b { echo b }");
  EXPECT_FALSE(first.expired());  // this thread's reference, until its next run
  EXPECT_EQ(run("b"), Outcome::kCompleted);
  EXPECT_FALSE(first.expired());  // retired: the next Load tears it down
  const std::weak_ptr<const internal::Program> second = eng->program();
  load("alias c { echo c }");
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(second.expired());

  // A reference that runs of other engines took the place of is retired
  // to its engine.
  {
    std::vector<std::unique_ptr<Fixture>> others;
    for (int k = 0; k < 6; ++k) others.push_back(std::make_unique<Fixture>("alias o { echo o }"));
    EXPECT_EQ(run("c"), Outcome::kCompleted);
    const std::weak_ptr<const internal::Program> replaced = eng->program();
    load("alias c { echo c }");
    for (const auto& other : others) other->run("o");
    EXPECT_FALSE(replaced.expired());  // retired: the next Load tears it down
    load("alias c { echo c }");
    EXPECT_TRUE(replaced.expired());
  }

  // A thread that ran the current program and ended holds nothing.
  std::thread([&] { run("c"); }).join();
  const std::weak_ptr<const internal::Program> third = eng->program();
  EXPECT_EQ(run("b"), Outcome::kNoSuchAlias);
  eng.reset();
  EXPECT_TRUE(second.expired());
  EXPECT_TRUE(third.expired());
}

}  // namespace
}  // namespace ircscript
