// SPDX-License-Identifier: MIT
// The engine core: New, Load, HasAlias and variable lookup across runs.
#include <map>
#include <string>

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

}  // namespace
}  // namespace ircscript
