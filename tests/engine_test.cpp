// The engine core: New, Load, HasAlias and variable lookup across runs.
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
