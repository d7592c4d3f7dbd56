// SPDX-License-Identifier: MIT
// Who is talking: the sender's identifiers, $mask, and the levels of
// handlers against the embedder's user list.
#include "identity.hpp"

#include <string>
#include <vector>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::Calls;
using testing::Fixture;

const Sender kAlice{"alice", "~al", "host.example.org", "AliceAcct"};

TEST(Identity, SenderIdentifiers) {
  struct Case {
    std::string name;
    Sender from;
    std::string want;
  };
  const Case cases[] = {
      {"full", kAlice, "alice/~al/host.example.org/AliceAcct/alice!~al@host.example.org/1"},
      {"no account", {"bob", "b", "1.2.3.4", ""}, "bob/b/1.2.3.4//bob!b@1.2.3.4/1"},
      {"no host: no address", {"bob", "b", "", ""}, "bob/b////1"},
      {"no user: no address", {"bob", "", "h.example", ""}, "bob//h.example///1"},
      {"nick alone", {"bob", "", "", ""}, "bob/////1"},
  };
  Fixture f(
      "on *:TEXT:*:#:{ echo $nick $+ / $+ $user $+ / $+ $host $+ / $+ $account $+ / $+ "
      "$address $+ / $+ $level }");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.host.clear();
    f.engine->OnText(c.from, "#go", "hi");
    EXPECT_EQ(f.host.calls(), Calls{"echo " + c.want});
  }
}

TEST(Identity, NoSenderOutsideEvents) {
  // An alias and a connect event have no sender: all of it is empty, and
  // so is the level.
  const std::string who = "echo [ $+ $address $+ $user $+ $host $+ $account $+ $level $+ ]";
  Fixture f("alias who { " + who + " }\non *:CONNECT:{ " + who + " }");
  (void)f.engine->Run("who");
  f.engine->OnConnect();
  EXPECT_EQ(f.host.calls(), (Calls{"echo []", "echo []"}));
  // The nick-only entry points give a sender known by nick: level 1.
  f.host.clear();
  f.engine->Load("on *:JOIN:#:{ echo [ $+ $address $+ ] $level }");
  f.engine->OnJoin("bob", "#go");
  EXPECT_EQ(f.host.calls(), (Calls{"echo [] 1"}));
}

TEST(Identity, MaskTable) {
  const std::string a = "nick!~user@host.sub.example.org";
  const std::pair<std::string, std::string> cases[] = {
      {"$mask(" + a + ",0)", "*!~user@host.sub.example.org"},
      {"$mask(" + a + ",1)", "*!*user@host.sub.example.org"},
      {"$mask(" + a + ",2)", "*!*@host.sub.example.org"},
      {"$mask(" + a + ",3)", "*!*user@*.sub.example.org"},
      {"$mask(" + a + ",4)", "*!*@*.sub.example.org"},
      {"$mask(" + a + ",5)", "nick!~user@host.sub.example.org"},
      {"$mask(" + a + ",6)", "nick!*user@host.sub.example.org"},
      {"$mask(" + a + ",7)", "nick!*@host.sub.example.org"},
      {"$mask(" + a + ",8)", "nick!*user@*.sub.example.org"},
      {"$mask(" + a + ",9)", "nick!*@*.sub.example.org"},
      // An IPv4 address loses its last number; a host without a dot stays.
      {"$mask(n!u@192.0.2.17,4)", "*!*@192.0.2.*"},
      {"$mask(n!u@2001:db8::1,3)", "*!*u@2001:db8::1"},
      {"$mask(n!u@localhost,4)", "*!*@localhost"},
      // A user of "~" alone stays.
      {"$mask(n!~@h.x,1)", "*!*~@h.x"},
      // Not an address, or a type out of range: nothing.
      {"$mask(nick,2)", ""},
      {"$mask(n!u@,2)", ""},
      {"$mask(n@u!h,2)", ""},
      {"$mask(" + a + ",10)", ""},
      {"$mask(" + a + ",-1)", ""},
      {"$mask(" + a + ",x)", ""},
      {"$mask(" + a + ")", ""},
  };
  Fixture f;
  for (const auto& [expr, want] : cases) {
    SCOPED_TRACE(expr);
    f.host.clear();
    f.engine->Load("alias t { echo [ $+ " + expr + " $+ ] }");
    (void)f.engine->Run("t");
    EXPECT_EQ(f.host.calls(), Calls{"echo [" + want + "]"});
  }
}

TEST(Identity, HeaderLevel) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"*", 0},  {"", 0},   {"1", 1},  {"100", 100}, {" 42 ", 42},
      {"+5", 0}, {"-5", 0}, {"1a", 0}, {"@", 0},     {"99999999999999999999", INT64_MAX},
  };
  for (const auto& [field, want] : cases) {
    SCOPED_TRACE(field);
    EXPECT_EQ(internal::headerLevel(field), want);
  }
}

TEST(Identity, UserMasksThatKnowASenderByNickAlone) {
  const std::pair<std::string, bool> cases[] = {
      {"AliceAcct", true},
      {"*!*@host.example.org", true},
      {"*!~al@*.example.org", true},
      {"alice!*@*", false},
      {"alice!*@?*", false},
      {"alice", true},
      {"alice!x", false},
      {"x@y!z", false},
      {"", false},
      {" acct", false},
  };
  for (const auto& [mask, ok] : cases) {
    SCOPED_TRACE(mask);
    EXPECT_EQ(internal::validUserMask(mask), ok);
    Fixture f;
    EXPECT_EQ(f.engine->SetUserList({{mask, 50}}), ok);
  }
}

// An owner-only handler, a level-1 handler and one for everyone.
constexpr const char* kLevels =
    "on 100:TEXT:!stop:#:{ echo stop $nick }\n"
    "on 1:TEXT:!stop:#:{ echo one $nick }\n"
    "on *:TEXT:!stop:#:{ echo any $nick $level }\n";

TEST(Identity, LevelsOfHandlers) {
  struct Case {
    std::string name;
    Sender from;
    Calls want;
  };
  const Case cases[] = {
      {"by account",
       {"alice", "x", "elsewhere.net", "aliceacct"},
       {"echo stop alice", "echo one alice", "echo any alice 100"}},
      {"by host mask, account unknown",
       {"alice2", "~al", "host.example.org", ""},
       {"echo stop alice2", "echo one alice2", "echo any alice2 100"}},
      {"the owner under a new nick",
       {"zed", "~al", "host.example.org", ""},
       {"echo stop zed", "echo one zed", "echo any zed 100"}},
      {"a thief with the owner's nick",
       {"alice", "~al", "evil.example.net", "thief"},
       {"echo one alice", "echo any alice 1"}},
      {"the owner's nick, nothing else known",
       {"alice", "", "", ""},
       {"echo one alice", "echo any alice 1"}},
      {"a user at 10",
       {"carol", "c", "carol.example.com", ""},
       {"echo one carol", "echo any carol 10"}},
      {"an entry below the default",
       {"dave", "d", "dave.example.net", ""},
       {"echo one dave", "echo any dave 0"}},
  };
  Fixture f(kLevels);
  ASSERT_TRUE(f.engine->SetUserList({{"AliceAcct", 100},
                                     {"*!~al@host.example.org", 100},
                                     {"*!*@*.example.com", 10},
                                     {"*!*@dave.example.net", 0}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.host.clear();
    const EventOutcome o = f.engine->OnText(c.from, "#go", "!stop");
    EXPECT_EQ(f.host.calls(), c.want);
    EXPECT_EQ(o.ran, c.want.size());
  }
}

TEST(Identity, LevelsTakeEffectOnceAUserListIsSet) {
  Fixture f(kLevels);
  const Sender stranger{"bob", "b", "b.example.net", ""};
  // No user list: every handler runs for everyone, as it always has.
  f.engine->OnText(stranger, "#go", "!stop");
  f.engine->OnText("bob", "#go", "!stop");
  EXPECT_EQ(f.host.calls(), (Calls{"echo stop bob", "echo one bob", "echo any bob 1",
                                   "echo stop bob", "echo one bob", "echo any bob 1"}));
  // An empty list: levels hold, and nobody is above 1.
  f.host.clear();
  ASSERT_TRUE(f.engine->SetUserList({}));
  f.engine->OnText(stranger, "#go", "!stop");
  EXPECT_EQ(f.host.calls(), (Calls{"echo one bob", "echo any bob 1"}));
  // A refused list changes nothing; a cleared one ends the levels.
  EXPECT_FALSE(f.engine->SetUserList({{"bob!*@*", 100}}));
  f.host.clear();
  f.engine->OnText(stranger, "#go", "!stop");
  EXPECT_EQ(f.host.calls(), (Calls{"echo one bob", "echo any bob 1"}));
  f.engine->ClearUserList();
  f.host.clear();
  f.engine->OnText(stranger, "#go", "!stop");
  EXPECT_EQ(f.host.calls().size(), 3u);
}

TEST(Identity, LevelsOnEveryEventWithASender) {
  Fixture f(
      "on 5:JOIN:#:{ echo join }\non 5:PART:#:{ echo part }\non 5:QUIT:{ echo quit }\n"
      "on 5:NICK:{ echo nick $1 }\non 5:ACTION:*:#:{ echo action }\n"
      "on 5:NOTICE:*:*:{ echo notice }\non 5:CONNECT:{ echo connect }");
  ASSERT_TRUE(f.engine->SetUserList({{"op", 5}}));
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known);
    const Sender from{"x", "u", "h.example", known ? "OP" : "other"};
    f.host.clear();
    f.engine->OnJoin(from, "#go");
    f.engine->OnPart(from, "#go");
    f.engine->OnQuit(from, "bye");
    f.engine->OnNick(from, "y");
    f.engine->OnAction(from, "#go", "waves");
    f.engine->OnNotice(from, "qorv", "hi");
    f.engine->OnConnect();  // no sender: runs whatever its level
    const Calls all = {"echo join",   "echo part",   "echo quit",   "echo nick y",
                       "echo action", "echo notice", "echo connect"};
    EXPECT_EQ(f.host.calls(), known ? all : Calls{"echo connect"});
  }
}

TEST(Identity, RegisteredFunctionsSeeTheSender) {
  Fixture f("on *:TEXT:*:#:{ echo $who }");
  f.engine->RegisterIdentifier("who", [](const CallContext& c, std::span<const std::string_view>) {
    return std::string(c.sender.nick) + "/" + std::string(c.sender.account);
  });
  f.engine->OnText(kAlice, "#go", "hi");
  EXPECT_EQ(f.host.calls(), (Calls{"echo alice/AliceAcct"}));
}

TEST(Identity, ParseKeepsTheLevelField) {
  const Script s = Parse("on 100:TEXT:!x:#:{ a }\non *:JOIN:#:{ b }\non  me :NICK:{ c }");
  ASSERT_EQ(s.Events.size(), 3u);
  EXPECT_EQ(s.Events[0].Level, "100");
  EXPECT_EQ(s.Events[1].Level, "*");
  EXPECT_EQ(s.Events[2].Level, "me");
}

TEST(Identity, LintKnowsLevelsAndIdentifiers) {
  const std::pair<std::string, std::string> cases[] = {
      {"on +5:TEXT:*:#:{ x }", "1:4-6 on-level"},
      {"on -1:TEXT:*:#:{ x }", "1:4-6 on-level"},
      {"on  10a :TEXT:*:#:{ x }", "1:5-8 on-level"},
      {"on 100:TEXT:*:#:{ x }", ""},
      {"on *:TEXT:*:#:{ x }", ""},
      {"on me:TEXT:*:#:{ x }", ""},
      {"on +:TEXT:*:#:{ x }", ""},
      {"alias a { echo $address $user $host $account $level $mask($address,2) }", ""},
  };
  for (const auto& [src, want] : cases) {
    SCOPED_TRACE(src);
    std::string got;
    for (const Diagnostic& d : Diagnose(src))
      got += std::to_string(d.Line) + ":" + std::to_string(d.Column) + "-" +
             std::to_string(d.EndColumn) + " " + d.Code;
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace ircscript
