// SPDX-License-Identifier: MIT
// Event dispatch: OnText and the other entry points -> the handlers that run.
#include <string>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::Calls;
using testing::Fixture;

struct TextCase {
  std::string nick, target, text;
  Calls want;
};

TEST(Events, PingHandler) {
  const TextCase cases[] = {
      {"bob", "#go", "!ping", {"privmsg #go|pong bob"}},
      {"bob", "#go", "hello", {}},
      {"bob", "#go", "!PING", {"privmsg #go|pong bob"}},
      {"bob", "#go", "!ping now", {}},
      {"bob", "qorv", "!ping", {}},
      {"bob", "&local", "!ping", {"privmsg &local|pong bob"}},
      {"bob", "", "!ping", {}},
  };
  Fixture f("on *:TEXT:!ping:#:{ msg $chan pong $nick }");
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.target + " " + c.text);
    f.host.clear();
    f.engine->OnText(c.nick, c.target, c.text);
    EXPECT_EQ(f.host.calls(), c.want);
  }
}

TEST(Events, TargetSpecifications) {
  Fixture f(
      "on *:TEXT:*:?:{ echo query }\non *:TEXT:*:*:{ echo any }\n"
      "on *:TEXT:*:#GO:{ echo exact }\non *:TEXT:*:#g*:{ echo star }");
  const std::pair<std::string, Calls> cases[] = {
      {"qorv", {"echo query", "echo any"}},
      {"#go", {"echo any", "echo exact"}},
      {"#g*", {"echo any", "echo star"}},
      {"", {"echo query", "echo any"}},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    f.host.clear();
    f.engine->OnText("bob", target, "hi");
    EXPECT_EQ(f.host.calls(), want);
  }
}

TEST(Events, RunsInScriptOrderEvenAfterAHalt) {
  Fixture f("on *:TEXT:*:#:{ echo one | halt | echo no }\non *:TEXT:h*:#:{ echo two }");
  f.engine->OnText("bob", "#go", "hello");
  EXPECT_EQ(f.host.calls(), (Calls{"echo one", "echo two"}));
}

TEST(Events, ContextOfAHandler) {
  Fixture f("on *:TEXT:*:*:{ echo [$1] [$2] [$0] [$1-] [$chan] [$target] [$nick] }");
  f.engine->OnText("bob", "#go", "Hello  World");
  f.engine->OnText("bob", "qorv", "");
  f.engine->OnText("bob", "qorv", "\xE3\x80\x80 x\t");
  EXPECT_EQ(f.host.calls(),
            (Calls{"echo [Hello] [World] [2] [Hello World] [#go] [#go] [bob]",
                   "echo [] [] [0] [] [] [qorv] [bob]", "echo [x] [] [1] [x] [] [qorv] [bob]"}));
}

TEST(Events, LocalsDoNotLeakBetweenHandlers) {
  Fixture f("on *:TEXT:*:*:{ var %x 1 | set %g 2 }\non *:TEXT:*:*:{ echo [%x] [%g] }");
  f.engine->OnText("bob", "#go", "x");
  EXPECT_EQ(f.host.calls(), (Calls{"echo [] [2]"}));
}

TEST(Events, OtherEntryPoints) {
  Fixture f(
      "on *:ACTION:*dance*:#:{ echo action $nick $1- }\n"
      "on *:NOTICE:*:?:{ echo notice $nick $1- }\n"
      "on *:JOIN:#:{ echo join $nick $chan $0 }\n"
      "on *:PART:#go:{ echo part $nick $chan }\n"
      "on *:QUIT:{ echo quit $nick $2 $0 [$chan] [$target] }\n"
      "on *:NICK:{ echo nick $nick $1 }\n"
      "on *:CONNECT:{ echo connect $nick }\n"
      "on *:disconnect:{ echo disconnect $nick }\n"
      "on *:TEXT:*:*:{ echo text }");
  f.host.active = "";
  f.engine->OnAction("bob", "#go", "does a DANCE");
  f.engine->OnAction("bob", "#go", "sits");
  f.engine->OnNotice("bob", "qorv", "psst there");
  f.engine->OnNotice("bob", "#go", "to all");
  f.engine->OnJoin("bob", "#go");
  f.engine->OnJoin("bob", "qorv");
  f.engine->OnPart("bob", "#GO");
  f.engine->OnPart("bob", "#other");
  f.engine->OnQuit("bob", "gone for  good");
  f.engine->OnNick("bob", "robert");
  f.engine->OnConnect();
  f.engine->OnDisconnect();
  EXPECT_EQ(f.host.calls(),
            (Calls{"echo action bob does a DANCE", "echo notice bob psst there",
                   "echo join bob #go 0", "echo part bob #GO", "echo quit bob for 3 [] []",
                   "echo nick bob robert", "echo connect qorv", "echo disconnect qorv"}));
}

// A Load during a dispatch does not change which handlers this dispatch runs.
TEST(Events, LoadDuringADispatch) {
  Fixture f("on *:TEXT:*:*:{ echo first }\non *:TEXT:*:*:{ echo second }");
  f.host.after = [&](const std::string& call) {
    if (call == "echo first") f.engine->Load("on *:TEXT:*:*:{ echo new }");
  };
  f.engine->OnText("bob", "#go", "x");
  f.host.after = nullptr;
  f.engine->OnText("bob", "#go", "x");
  EXPECT_EQ(f.host.calls(), (Calls{"echo first", "echo second", "echo new"}));
}

// A handler's host operation may report another message.
TEST(Events, NestedDispatch) {
  Fixture f("on *:TEXT:ping:*:{ msg $nick pong | echo done $1 }\non *:TEXT:pong:*:{ echo got $1 }");
  f.host.after = [&](const std::string& call) {
    if (call == "privmsg bob|pong") f.engine->OnText("qorv", "bob", "pong");
  };
  f.engine->OnText("bob", "qorv", "ping");
  EXPECT_EQ(f.host.calls(), (Calls{"privmsg bob|pong", "echo got pong", "echo done ping"}));
}

}  // namespace
}  // namespace ircscript
