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

// Fields in the order the Sender aggregate takes them, as the first case's echo bears out: nick,
// user, host, then account.
const Sender kAlice{"alice", "~al", "host.example.org", "AliceAcct"};

TEST(Identity, SenderIdentifiers) {
  struct Case {
    std::string name;
    Sender from;
    std::string want;
  };
  // $address is built as nick!user@host only when both user and host are present. In "no host: no
  // address" the host is empty, so the address is empty too and two slashes meet. $level is 1 for
  // every sender here because no user list is set.
  const Case cases[] = {
      {"full", kAlice, "alice/~al/host.example.org/AliceAcct/alice!~al@host.example.org/1"},
      {"no account", {"bob", "b", "1.2.3.4", ""}, "bob/b/1.2.3.4//bob!b@1.2.3.4/1"},
      {"no host: no address", {"bob", "b", "", ""}, "bob/b////1"},
      {"no user: no address", {"bob", "", "h.example", ""}, "bob//h.example///1"},
      {"nick alone", {"bob", "", "", ""}, "bob/////1"},
  };
  // Each identifier is joined to the next with "/" through $+, so an empty value shows as two
  // adjacent slashes instead of vanishing.
  Fixture f(
      "on *:TEXT:*:#:{ echo $nick $+ / $+ $user $+ / $+ $host $+ / $+ $account $+ / $+ "
      "$address $+ / $+ $level }");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded calls so each case compares only the one echo its own OnText produced.
    f.host.clear();
    f.engine->OnText(c.from, "#go", "hi");
    EXPECT_EQ(f.host.calls(), Calls{"echo " + c.want});
  }
}

TEST(Identity, NoSenderOutsideEvents) {
  // An alias and a connect event have no sender: all of it is empty, and
  // so is the level.
  const std::string who = "echo [ $+ $address $+ $user $+ $host $+ $account $+ $level $+ ]";
  // The alias and the connect handler run the same bracketed echo, so an empty sender and an empty
  // level both give exactly "echo []".
  Fixture f("alias who { " + who + " }\non *:CONNECT:{ " + who + " }");
  (void)f.engine->Run("who");
  f.engine->OnConnect();
  EXPECT_EQ(f.host.calls(), (Calls{"echo []", "echo []"}));
  // The nick-only entry points give a sender known by nick: level 1.
  f.host.clear();
  f.engine->Load("on *:JOIN:#:{ echo [ $+ $address $+ ] $level }");
  // OnJoin here takes only a nick, so $address stays empty for lack of user and host. $level still
  // reads 1, the level of a sender known by nick.
  f.engine->OnJoin("bob", "#go");
  EXPECT_EQ(f.host.calls(), (Calls{"echo [] 1"}));
}

// Types 0-4 replace the nick with "*"; types 5-9 keep it. Within each group, the offsets run: the
// user as given; the user with "*" in place of a leading "~"; the user dropped to "*"; then those
// last two again with the host's first label starred. For a, type 3 gives
// "*!*user@*.sub.example.org".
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
  // A single fixture serves every case; each case loads its own alias t.
  Fixture f;
  for (const auto& [expr, want] : cases) {
    SCOPED_TRACE(expr);
    f.host.clear();
    // The brackets around the result make an empty $mask visible as "echo []".
    f.engine->Load("alias t { echo [ $+ " + expr + " $+ ] }");
    (void)f.engine->Run("t");
    EXPECT_EQ(f.host.calls(), Calls{"echo [" + want + "]"});
  }
}

// Only "*", empty text, plain digits, and digits padded by spaces give a number. A sign, a
// trailing letter or "@" give 0. A value too large for int64 saturates at INT64_MAX rather than
// wrapping.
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

// A mask must be either a bare name, compared with the account as "AliceAcct" shows, or a full
// nick!user@host whose host is not all wildcards. "alice!*@*" and "alice!*@?*" would match anyone
// who took the nick, so both are refused. Empty text, a leading space, and a misplaced "!" or "@"
// are refused as well.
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
    // A fresh fixture per case, so a list accepted in one case cannot affect the next one's
    // SetUserList.
    Fixture f;
    // SetUserList gives the same verdict as validUserMask for a one-entry list, so one bad mask
    // refuses the whole list.
    EXPECT_EQ(f.engine->SetUserList({{mask, 50}}), ok);
  }
}

// An owner-only handler, a level-1 handler and one for everyone.
constexpr const char* kLevels =
    "on 100:TEXT:!stop:#:{ echo stop $nick }\n"
    "on 1:TEXT:!stop:#:{ echo one $nick }\n"
    "on *:TEXT:!stop:#:{ echo any $nick $level }\n";

// The account "aliceacct" matches the entry "AliceAcct", so account matching ignores case. A
// host-mask entry follows the owner under any nick. The nick alone never matches, so a thief with
// the owner's nick only gets the unlisted level 1. Dave's entry sets $level to 0, yet the level-1
// handler still runs for him.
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
  // Asserted, since every case depends on this list being in place.
  ASSERT_TRUE(f.engine->SetUserList({{"AliceAcct", 100},
                                     {"*!~al@host.example.org", 100},
                                     {"*!*@*.example.com", 10},
                                     {"*!*@dave.example.net", 0}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.host.clear();
    const EventOutcome o = f.engine->OnText(c.from, "#go", "!stop");
    EXPECT_EQ(f.host.calls(), c.want);
    // ran counts handlers that executed; each handler here echoes once, so it equals the number of
    // expected calls.
    EXPECT_EQ(o.ran, c.want.size());
  }
}

TEST(Identity, LevelsTakeEffectOnceAUserListIsSet) {
  Fixture f(kLevels);
  const Sender stranger{"bob", "b", "b.example.net", ""};
  // No user list: every handler runs for everyone, as it always has.
  f.engine->OnText(stranger, "#go", "!stop");
  // The nick-only OnText entry point; with no list, the 100 handler runs for it too.
  f.engine->OnText("bob", "#go", "!stop");
  EXPECT_EQ(f.host.calls(), (Calls{"echo stop bob", "echo one bob", "echo any bob 1",
                                   "echo stop bob", "echo one bob", "echo any bob 1"}));
  // An empty list: levels hold, and nobody is above 1.
  f.host.clear();
  // An empty list switches levels on. Every sender then gets level 1, so the handler for 100 stops
  // running.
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
  // After ClearUserList, all three handlers run again, as they did before any list was set.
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
    // The list holds "op" and the known sender's account is "OP": matching ignores case. "other"
    // matches nothing, which leaves level 1, below every handler's 5.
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
    // Only the connect handler runs for the unknown sender; for the known one, every handler runs
    // in call order.
    EXPECT_EQ(f.host.calls(), known ? all : Calls{"echo connect"});
  }
}

TEST(Identity, RegisteredFunctionsSeeTheSender) {
  Fixture f("on *:TEXT:*:#:{ echo $who }");
  f.engine->RegisterIdentifier("who", [](const CallContext& c, std::span<const std::string_view>) {
    // The identifier reads the event's sender through CallContext, as built-in identifiers do.
    return std::string(c.sender.nick) + "/" + std::string(c.sender.account);
  });
  f.engine->OnText(kAlice, "#go", "hi");
  EXPECT_EQ(f.host.calls(), (Calls{"echo alice/AliceAcct"}));
}

TEST(Identity, ParseKeepsTheLevelField) {
  // The third level field is "  me " in the source; Parse keeps it as text but trims the spaces.
  const Script s = Parse("on 100:TEXT:!x:#:{ a }\non *:JOIN:#:{ b }\non  me :NICK:{ c }");
  ASSERT_EQ(s.Events.size(), 3u);
  EXPECT_EQ(s.Events[0].Level, "100");
  EXPECT_EQ(s.Events[1].Level, "*");
  EXPECT_EQ(s.Events[2].Level, "me");
}

// Columns are 1-based with an exclusive end. In "on  10a :" the field's text "10a" spans columns 5
// to 8, with the spaces left out. Words with no digit, such as "me" or "+", are not flagged.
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
      {"alias a { userlevel *!*@h.example 5 | userlevel -r bob }", ""},
  };
  for (const auto& [src, want] : cases) {
    SCOPED_TRACE(src);
    std::string got;
    // Findings are concatenated, so a clean source yields the empty string the cases expect.
    for (const Diagnostic& d : Diagnose(src))
      got += std::to_string(d.Line) + ":" + std::to_string(d.Column) + "-" +
             std::to_string(d.EndColumn) + " " + d.Code;
    EXPECT_EQ(got, want);
  }
}

// A host that records the user list's changes and refusals.
class UserListHost : public testing::RecordingHost {
 public:
  // Records each accepted list as space-separated "mask=level" pairs, in list order, with its
  // version beside it.
  void UserListChanged(const std::vector<UserEntry>& entries, std::uint64_t version) override {
    std::string list;
    for (const UserEntry& e : entries)
      list += (list.empty() ? "" : " ") + e.mask + "=" + std::to_string(e.level);
    changes.push_back(list);
    versions.push_back(version);
  }
  void UserListRefused(std::string_view why) override { refusals.emplace_back(why); }
  std::vector<std::string> changes, refusals;
  std::vector<std::uint64_t> versions;
};

// Reaches level 1000 by its account.
const Sender kOwner{"boss", "b", "boss.example", "OwnerAcct"};
// Reaches 50 through the host-mask entry in start.
const Sender kOp{"op", "o", "op.example.org", ""};

// userlevel changes the list only for a sender at its top, and never so
// that the sender falls from it.
TEST(Identity, UserLevelCommand) {
  // The owner entry at 1000 is the top level that userlevel requires of its sender.
  const std::vector<UserEntry> start = {{"OwnerAcct", 1000}, {"*!*@op.example.org", 50}};
  struct Case {
    std::string name;
    Sender from;
    std::string line;     // the text after "!lvl "
    std::string want;     // the list after the change; empty: refused
    std::string refusal;  // part of the reason given when refused
  };
  const Case cases[] = {
      {"owner adds", kOwner, "*!*@new.example 20",
       "OwnerAcct=1000 *!*@op.example.org=50 *!*@new.example=20", ""},
      {"owner changes, any case", kOwner, "*!*@OP.example.org 60",
       "OwnerAcct=1000 *!*@OP.example.org=60", ""},
      {"owner removes", kOwner, "-r *!*@op.example.org", "OwnerAcct=1000", ""},
      {"owner adds a second owner", kOwner, "Deputy 1000",
       "OwnerAcct=1000 *!*@op.example.org=50 Deputy=1000", ""},
      {"the highest level", kOwner, "x!*@h.example 1000000000", "", "below the highest"},
      {"a lower level", kOp, "*!*@new.example 20", "", "highest level"},
      {"the owner's nick alone", {"boss", "", "", ""}, "*!*@new.example 20", "", "highest level"},
      {"the owner's nick from another host",
       {"boss", "b", "evil.example", "thief"},
       "*!*@new.example 20",
       "",
       "highest level"},
      {"a nick-only mask", kOwner, "bob!*@* 5", "", "mask"},
      {"a host of wildcards", kOwner, "*!*@*?* 5", "", "mask"},
      {"level 0", kOwner, "*!*@new.example 0", "", "LEVEL"},
      {"a level too high", kOwner, "*!*@new.example 1000000001", "", "LEVEL"},
      {"a level that is no number", kOwner, "*!*@new.example 2x", "", "LEVEL"},
      {"a signed level", kOwner, "*!*@new.example +5", "", "LEVEL"},
      {"no level", kOwner, "*!*@new.example", "", "LEVEL"},
      {"more words", kOwner, "*!*@new.example 5 6", "", "LEVEL"},
      {"remove two", kOwner, "-r a b", "", "one MASK"},
      {"remove nothing there", kOwner, "-r *!*@nowhere.example", "", "no entry"},
      {"the last owner removed", kOwner, "-r ownerACCT", "", "below the highest"},
      {"the last owner lowered below another", kOwner, "OwnerAcct 49", "", "below the highest"},
      {"the owner lowered, still the highest", kOwner, "OwnerAcct 999",
       "OwnerAcct=999 *!*@op.example.org=50", ""},
      {"another raised above the owner", kOwner, "*!*@op.example.org 1001", "",
       "below the highest"},
  };
  // A new host and engine per case, so changes and refusals hold only this case's outcome.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserListHost host;
    auto engine = Engine::New(host);
    // Every text, picked by its first word: a star in the text would face
    // the pattern's.
    engine->Load("on *:TEXT:*:#:{ if ($1 == !lvl) { userlevel $2- } }");
    // The SetUserList call is not recorded in changes; the cases expect only what userlevel did.
    ASSERT_TRUE(engine->SetUserList(start));
    // The handler passes "$2-" to userlevel, so the part after "!lvl " is exactly the command's
    // arguments.
    engine->OnText(c.from, "#go", "!lvl " + c.line);
    // A refused change leaves changes empty; an accepted one adds exactly one list.
    EXPECT_EQ(host.changes, c.want.empty() ? std::vector<std::string>{} : std::vector{c.want});
    if (c.want.empty()) {
      ASSERT_EQ(host.refusals.size(), 1u);
      // The refusal reason need only contain the case's fragment, such as "LEVEL" or "mask".
      EXPECT_NE(host.refusals[0].find(c.refusal), std::string::npos) << host.refusals[0];
    } else {
      EXPECT_EQ(host.refusals, std::vector<std::string>{});
    }
    // Nothing of it went to the server as a raw line.
    EXPECT_EQ(host.of("raw"), std::vector<std::string>{});
  }
}

// A change takes effect at once, a tie at the top lets an owner go who has
// another entry, and the versions grow.
TEST(Identity, UserLevelTakesEffectAtOnce) {
  UserListHost host;
  auto engine = Engine::New(host);
  engine->Load(
      "on *:TEXT:*:#:{ if ($1 == !lvl) { userlevel $2- } }\n"
      "on 20:TEXT:!who:#:{ echo $nick $level }");
  ASSERT_TRUE(engine->SetUserList({{"OwnerAcct", 1000}}));
  const Sender carol{"carol", "c", "carol.example", ""};
  // Carol has no entry yet, so her level 1 is below the handler's 20 and nothing is echoed.
  engine->OnText(carol, "#go", "!who");
  engine->OnText(kOwner, "#go", "!lvl *!c@carol.example 20");
  // The entry added a step before already counts: this is the only echo.
  engine->OnText(carol, "#go", "!who");
  engine->OnText(kOwner, "#go", "!lvl *!b@boss.example 1000");
  engine->OnText(kOwner, "#go", "!lvl -r OwnerAcct");
  // Refused: it would remove the last entry that reaches the top level.
  engine->OnText(kOwner, "#go", "!lvl -r *!b@boss.example");  // now the last one
  EXPECT_EQ(host.of("echo"), std::vector<std::string>{"carol 20"});
  EXPECT_EQ(host.changes,
            (std::vector<std::string>{"OwnerAcct=1000 *!c@carol.example=20",
                                      "OwnerAcct=1000 *!c@carol.example=20 *!b@boss.example=1000",
                                      "*!c@carol.example=20 *!b@boss.example=1000"}));
  // One version per accepted change, starting at 1; the initial SetUserList produced no
  // UserListChanged call.
  EXPECT_EQ(host.versions, (std::vector<std::uint64_t>{1, 2, 3}));
  // The one refusal is the removal at 362.
  EXPECT_EQ(host.refusals.size(), 1u);
}

// Without a sender (an alias the host runs, a timer, a connect event) or
// without a user list, userlevel changes nothing; a script's own alias of
// the name is called instead.
TEST(Identity, UserLevelNeedsASender) {
  UserListHost host;
  auto clock = ManualClock::New();
  auto engine = Engine::New(host, {.timerClock = clock});
  engine->Load(
      "alias lvl { userlevel $1- }\n"
      "on *:TEXT:!later:#:{ timer 1 1 userlevel *!*@new.example 5 }\n"
      "on *:CONNECT:{ userlevel *!*@new.example 5 }\n"
      "on *:TEXT:!now:#:{ userlevel *!*@new.example 5 }");
  // Runs before any list is set, so it yields the refusal that mentions the user list.
  engine->OnText(kOwner, "#go", "!now");  // no user list yet
  ASSERT_TRUE(engine->SetUserList({{"OwnerAcct", 1000}}));
  (void)engine->Run("lvl", std::vector<std::string_view>{"*!*@new.example", "5"});
  engine->OnText(kOwner, "#go", "!later");
  // Two seconds pass the timer's one-second delay, so it fires and runs userlevel without a
  // sender: refusal 2.
  clock->Advance(std::chrono::seconds(2));
  // The connect event has no sender either: refusal 3.
  engine->OnConnect();
  EXPECT_EQ(host.changes, std::vector<std::string>{});
  ASSERT_EQ(host.refusals.size(), 4u);
  EXPECT_NE(host.refusals[0].find("no user list"), std::string::npos);
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_NE(host.refusals[i].find("no sender"), std::string::npos);

  // A script alias named userlevel is called instead of the built-in, so nothing reaches the user
  // list.
  engine->Load("alias userlevel { echo mine $1- }\non *:TEXT:!now:#:{ userlevel a 5 }");
  engine->OnText(kOwner, "#go", "!now");
  EXPECT_EQ(host.of("echo"), std::vector<std::string>{"mine a 5"});
  EXPECT_EQ(host.changes, std::vector<std::string>{});
}

}  // namespace
}  // namespace ircscript
