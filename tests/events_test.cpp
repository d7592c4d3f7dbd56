// SPDX-License-Identifier: MIT
// Event dispatch: OnText and the other entry points -> the handlers that run.
#include <functional>
#include <optional>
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

// The match text "!ping" must equal the whole message, in any case, and "#" admits only channel
// targets. So "qorv" and the empty target run nothing, while "&local" counts as a channel under
// the default types. msg reaches the host as "privmsg <target>|<text>".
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
  // One fixture serves every row, so the host's recorded calls pile up unless each row clears them
  // first.
  Fixture f("on *:TEXT:!ping:#:{ msg $chan pong $nick }");
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.target + " " + c.text);
    // Without this clear, the calls of earlier rows would stay in host.calls() and every later
    // comparison would fail.
    f.host.clear();
    f.engine->OnText(c.nick, c.target, c.text);
    EXPECT_EQ(f.host.calls(), c.want);
  }
}

TEST(Events, TargetSpecifications) {
  // Handlers run in script order (query, any, exact, star), and each row's expected calls keep
  // that order.
  Fixture f(
      "on *:TEXT:*:?:{ echo query }\non *:TEXT:*:*:{ echo any }\n"
      "on *:TEXT:*:#GO:{ echo exact }\non *:TEXT:*:#g*:{ echo star }");
  // The "#g*" row shows that a star in a target spec is a literal character. Target "#go" runs the
  // exact handler but not the "#g*" one, which only the literal target "#g*" reaches. The "#GO"
  // spec also shows that the comparison ignores case.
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

// A target is a channel's when it starts with one of the host's channel
// types (the server's CHANTYPES); "#&" until the host says otherwise.
TEST(Events, ChannelTypesFromTheHost) {
  struct Case {
    std::optional<std::string> types;  // nothing: never set
    std::string target;
    Calls want;
  };
  // Under the default "#&", "+modeless" is a query, so "?" runs with $chan empty and the
  // "+MODELESS" handler still runs because it names the target itself. With "#+" the same target
  // becomes a channel, and "&local" becomes a query. With "" no target is a channel. In the last
  // row only the "!" of the set matters for "!safe".
  const Case cases[] = {
      {std::nullopt, "#go", {"echo chan #go"}},
      {std::nullopt, "&local", {"echo chan &local"}},
      {std::nullopt, "+modeless", {"echo query []", "echo exact"}},
      {std::nullopt, "!safe", {"echo query []"}},
      {"#+", "+modeless", {"echo chan +modeless", "echo exact"}},
      {"#+", "#go", {"echo chan #go"}},
      {"#+", "&local", {"echo query []"}},
      {"#+", "bob", {"echo query []"}},
      {"", "#go", {"echo query []"}},
      {"#&", "+modeless", {"echo query []", "echo exact"}},
      {"\xFF!", "!safe", {"echo chan !safe"}},
  };
  // A fresh fixture per row keeps one row's channel types from reaching the next, so no clear is
  // needed.
  for (const Case& c : cases) {
    SCOPED_TRACE((c.types ? "types " + *c.types : std::string("default")) + ", " + c.target);
    Fixture f(
        "on *:TEXT:*:#:{ echo chan $chan }\non *:TEXT:*:?:{ echo query [$chan] }\n"
        "on *:TEXT:*:+MODELESS:{ echo exact }");
    // Only rows with a value call SetChannelTypes. The empty string is still a value, and it turns
    // every target into a query.
    if (c.types) f.engine->SetChannelTypes(*c.types);
    f.engine->OnText("bob", c.target, "hi");
    EXPECT_EQ(f.host.calls(), c.want);
  }
}

TEST(Events, RunsInScriptOrderEvenAfterAHalt) {
  // halt ends only its own handler: "echo no" is skipped, but the second handler, whose "h*"
  // matches "hello", runs afterwards.
  Fixture f("on *:TEXT:*:#:{ echo one | halt | echo no }\non *:TEXT:h*:#:{ echo two }");
  f.engine->OnText("bob", "#go", "hello");
  EXPECT_EQ(f.host.calls(), (Calls{"echo one", "echo two"}));
}

TEST(Events, ContextOfAHandler) {
  // $1 and $2 are words of the text and $0 is their count. $1- rejoins them with one space, so
  // "Hello  World" loses its double space. $chan is empty for a query, while $target always holds
  // the target.
  Fixture f("on *:TEXT:*:*:{ echo [$1] [$2] [$0] [$1-] [$chan] [$target] [$nick] }");
  f.engine->OnText("bob", "#go", "Hello  World");
  // Empty text leaves every parameter empty and makes $0 equal to 0.
  f.engine->OnText("bob", "qorv", "");
  // The leading multibyte sequence and the trailing tab act as separators here, leaving the single
  // word "x".
  f.engine->OnText("bob", "qorv", "\xE3\x80\x80 x\t");
  EXPECT_EQ(f.host.calls(),
            (Calls{"echo [Hello] [World] [2] [Hello World] [#go] [#go] [bob]",
                   "echo [] [] [0] [] [] [qorv] [bob]", "echo [x] [] [1] [x] [] [qorv] [bob]"}));
}

TEST(Events, LocalsDoNotLeakBetweenHandlers) {
  // var makes %x local to the first handler, so the second sees it empty. set writes the global
  // %g, which the second does see.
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
  // ACTION's "*dance*" matches "does a DANCE" regardless of case; "sits" matches nothing. The TEXT
  // handler never runs from any of these entry points.
  f.engine->OnAction("bob", "#go", "does a DANCE");
  f.engine->OnAction("bob", "#go", "sits");
  // The "?" spec lets the notice to "qorv" through and drops the one to "#go".
  f.engine->OnNotice("bob", "qorv", "psst there");
  f.engine->OnNotice("bob", "#go", "to all");
  f.engine->OnJoin("bob", "#go");
  // JOIN's "#" spec rejects the non-channel "qorv", so only the first join prints.
  f.engine->OnJoin("bob", "qorv");
  // The PART handler names "#go", yet "#GO" matches, and $chan reports the target as passed.
  f.engine->OnPart("bob", "#GO");
  f.engine->OnPart("bob", "#other");
  // $2 is "for" and $0 is 3, because the double space separates words; QUIT leaves $chan and
  // $target empty.
  f.engine->OnQuit("bob", "gone for  good");
  f.engine->OnNick("bob", "robert");
  // CONNECT and DISCONNECT take no sender, and $nick comes out as the host's own nick "qorv".
  f.engine->OnConnect();
  f.engine->OnDisconnect();
  EXPECT_EQ(f.host.calls(),
            (Calls{"echo action bob does a DANCE", "echo notice bob psst there",
                   "echo join bob #go 0", "echo part bob #GO", "echo quit bob for 3 [] []",
                   "echo nick bob robert", "echo connect qorv", "echo disconnect qorv"}));
}

// A Load during a dispatch does not change which handlers this dispatch runs.
TEST(Events, LoadDuringADispatch) {
  // The first dispatch still runs "echo second" after the reload, so it keeps the handlers it
  // started with. The second dispatch sees only the newly loaded one.
  Fixture f("on *:TEXT:*:*:{ echo first }\non *:TEXT:*:*:{ echo second }");
  f.host.after = [&](const std::string& call) {
    if (call == "echo first") f.engine->Load("on *:TEXT:*:*:{ echo new }");
  };
  f.engine->OnText("bob", "#go", "x");
  // Dropping the hook keeps the second dispatch from reloading again.
  f.host.after = nullptr;
  f.engine->OnText("bob", "#go", "x");
  EXPECT_EQ(f.host.calls(), (Calls{"echo first", "echo second", "echo new"}));
}

// A handler's host operation may report another message.
TEST(Events, NestedDispatch) {
  // The nested OnText runs its handler fully before the outer one continues. The outer $1 is still
  // "ping" afterwards, so the nested dispatch does not overwrite the outer parameters.
  Fixture f("on *:TEXT:ping:*:{ msg $nick pong | echo done $1 }\non *:TEXT:pong:*:{ echo got $1 }");
  f.host.after = [&](const std::string& call) {
    if (call == "privmsg bob|pong") f.engine->OnText("qorv", "bob", "pong");
  };
  f.engine->OnText("bob", "qorv", "ping");
  EXPECT_EQ(f.host.calls(), (Calls{"privmsg bob|pong", "echo got pong", "echo done ping"}));
}

// The events beyond messages, joins and quits: each fills $nick, $chan,
// the parameters and its own identifier, and leaves the others empty.
TEST(Events, ChannelEventsAndTheirIdentifiers) {
  Fixture f(
      "on *:KICK:#:{ echo kick $nick $chan [$knick] [$opnick] $0 $1- }\n"
      "on *:TOPIC:#go:{ echo topic $nick $chan $0 $1- }\n"
      "on *:INVITE:#:{ echo invite $nick $chan $0 }\n"
      "on *:MODE:*:{ echo mode $nick [$chan] $target $0 $1- }\n"
      "on *:OP:#:{ echo op $nick $chan $opnick [$knick] $0 }\n"
      "on *:DEOP:#:{ echo deop $opnick }\n"
      "on *:VOICE:#:{ echo voice $opnick }\n"
      "on *:DEVOICE:#:{ echo devoice $opnick }\n"
      "on *:TEXT:*:*:{ echo text [$knick] [$opnick] [$rawcmd] }");
  const Sender ann{"ann", "a", "ann.example", {}};
  struct Case {
    // Each row's event is a closure over f, so rows fire in order against one fixture.
    std::function<void()> fire;
    Calls want;
  };
  const Case cases[] = {
      {[&] { f.engine->OnKick(ann, "#go", "bob", "too  loud"); },
       {"echo kick ann #go [bob] [] 2 too loud"}},
      {[&] { f.engine->OnKick(ann, "#go", "bob", ""); }, {"echo kick ann #go [bob] [] 0"}},
      {[&] { f.engine->OnTopic(ann, "#GO", "news of the day"); },
       {"echo topic ann #GO 4 news of the day"}},
      {[&] { f.engine->OnTopic(ann, "#other", "x"); }, {}},
      {[&] { f.engine->OnInvite(ann, "#secret"); }, {"echo invite ann #secret 0"}},
      {[&] { f.engine->OnMode(ann, "#go", "+ov-b bob ann *!*@x"); },
       {"echo mode ann [#go] #go 4 +ov-b bob ann *!*@x"}},
      {[&] {
         // A sender with only its nick filled still runs the MODE handler.
         f.engine->OnMode(Sender{"qorv", {}, {}, {}}, "qorv", "+i");
       },
       {"echo mode qorv [] qorv 1 +i"}},
      {[&] { f.engine->OnOp(ann, "#go", "bob"); }, {"echo op ann #go bob [] 0"}},
      {[&] { f.engine->OnDeop(ann, "#go", "bob"); }, {"echo deop bob"}},
      {[&] { f.engine->OnVoice(ann, "#go", "cy"); }, {"echo voice cy"}},
      {[&] { f.engine->OnDevoice(ann, "#go", "cy"); }, {"echo devoice cy"}},
      // A message after them sees none of what they told.
      {[&] { f.engine->OnText(ann, "#go", "hi"); }, {"echo text [] [] []"}},
  };
  for (const Case& c : cases) {
    // Clearing per row keeps each comparison to that row's own calls.
    f.host.clear();
    c.fire();
    EXPECT_EQ(f.host.calls(), c.want);
  }
}

// An alias called from a handler shares the event's identifiers.
TEST(Events, CalledAliasSeesTheEventsIdentifiers) {
  // The alias "who" takes no parameters yet reads $knick and $nick from the kick that called it.
  Fixture f("alias who { echo $knick by $nick }\non *:KICK:#:{ who }");
  f.engine->OnKick(Sender{"ann", {}, {}, {}}, "#go", "bob", "bye");
  EXPECT_EQ(f.host.calls(), (Calls{"echo bob by ann"}));
}

TEST(Events, CtcpRequestsAndReplies) {
  // CTCP match text is compared with the whole request regardless of case. "PING *" lets
  // parameters follow, and ctcpreply becomes "notice <nick>|\x01...\x01".
  Fixture f(
      "on *:CTCP:VERSION:*:{ ctcpreply $nick VERSION quizbot 1.0 }\n"
      "on *:CTCP:PING *:?:{ ctcpreply $nick $1- }\n"
      "on *:CTCP:TIME:#:{ ctcpreply $nick TIME noon }\n"
      "on *:CTCP:FINGER:*:{ ctcpreply $nick | ctcpreply | ctcpreply $nick a $+ $chr(1) $+ b }\n"
      "on *:TEXT:*:*:{ echo text }");
  const std::pair<std::pair<std::string, std::string>, Calls> cases[] = {
      {{"qorv", "version"}, {"notice bob|\x01VERSION quizbot 1.0\x01"}},
      {{"qorv", "VERSION now"}, {}},  // the whole request must match
      {{"qorv", "PING 1700000000 12"}, {"notice bob|\x01PING 1700000000 12\x01"}},
      {{"#go", "PING 1"}, {}},  // PING only in private
      {{"#go", "TIME"}, {"notice bob|\x01TIME noon\x01"}},
      {{"qorv", "TIME"}, {}},
      // No text or no nick sends nothing; a \x01 in the text is dropped.
      {{"qorv", "FINGER"},
       {"notice bob|\x01"
        "ab\x01"}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.second);
    f.host.clear();
    // The handlers match disjoint requests, so ran is 1 exactly when a reply was sent. The FINGER
    // handler runs once even though two of its ctcpreply calls send nothing.
    const EventOutcome out = f.engine->OnCtcp(Sender{"bob", {}, {}, {}}, in.first, in.second);
    EXPECT_EQ(f.host.calls(), want);
    EXPECT_EQ(out.ran, want.empty() ? 0U : 1U);
  }
}

// A script that defines its own alias ctcpreply keeps calling it.
TEST(Events, ScriptAliasNamedCtcpReplyIsCalled) {
  // The script's own alias shadows the built-in ctcpreply, so no notice is sent.
  Fixture f("alias ctcpreply { echo mine $1- }\non *:CTCP:*:*:{ ctcpreply $nick hi }");
  f.engine->OnCtcp(Sender{"bob", {}, {}, {}}, "qorv", "VERSION");
  EXPECT_EQ(f.host.calls(), (Calls{"echo mine bob hi"}));
}

TEST(Events, RawLinesByCommand) {
  // For 433, $2 is "bob", and "nick bob_" reaches the host as "raw NICK bob_". The "4*" handler
  // with "?" prints $nick as the server sender, an empty $chan, and $0 = 7 words of all parameters
  // joined; its "#" twin never runs.
  Fixture f(
      "on *:RAW:433:*:{ nick $2 $+ _ }\n"
      "on *:RAW:4*:?:{ echo 4xx $rawcmd $nick [$chan] $0 }\n"
      "on *:RAW:4*:#:{ echo never }\n"
      "on *:RAW:kick:*:{ echo kick line $1 $2 $3- }");
  const std::string_view inUse[] = {"*", "bob", "Nickname is already in use"};
  f.engine->OnRaw(Sender{"irc.example", {}, {}, {}}, "433", inUse);
  EXPECT_EQ(f.host.calls(), (Calls{"raw NICK bob_", "echo 4xx 433 irc.example [] 7"}));
  f.host.clear();
  const std::string_view kick[] = {"#go", "bob", "out"};
  f.engine->OnRaw(Sender{"ann", "a", "h", {}}, "KICK", kick);
  // No handler's command matches "001", so this line prints nothing.
  f.engine->OnRaw(Sender{"irc.example", {}, {}, {}}, "001", {});
  EXPECT_EQ(f.host.calls(), (Calls{"echo kick line #go bob out"}));
  // A host asks before it reports: any case, only events with a handler.
  for (const char* name : {"RAW", "raw", "Raw"}) EXPECT_TRUE(f.engine->HasHandler(name)) << name;
  // "TEXT" is false because this fixture has no TEXT handler. A name with non-ASCII bytes in place
  // of the A is not folded to RAW.
  for (const char* name : {"TEXT", "RAWS", "", "R\xc3\x85W"})
    EXPECT_FALSE(f.engine->HasHandler(name)) << name;
  // A script without RAW handlers is asked nothing.
  Fixture none("on *:TEXT:*:*:{ echo text }");
  // With questions recorded, even a query such as "?me" would appear in the calls, so the empty
  // list shows that OnRaw asked nothing.
  none.host.recordQuestions = true;
  EXPECT_EQ(none.engine->OnRaw(Sender{"irc.example", {}, {}, {}}, "433", inUse).ran, 0U);
  EXPECT_EQ(none.host.calls(), Calls{});
}

// LOAD and UNLOAD run when the host says, with the script it names; Load
// alone runs neither, and asks the host nothing.
TEST(Events, LoadAndUnload) {
  Fixture f(
      "alias here { echo here $1 }\n"
      "on *:LOAD:{ echo loaded $nick $0 [$chan] | here }\n"
      "on *:UNLOAD:{ echo unloaded one | here }");
  // Building the fixture loads the script, and the LOAD handler does not run from that.
  EXPECT_EQ(f.host.calls(), Calls{});
  EXPECT_EQ(f.engine->OnLoad().ran, 1U);
  // $nick is the host's nick, $0 is 0 and $chan is empty. "here" gets no $1, so it prints "echo
  // here".
  EXPECT_EQ(f.host.calls(), (Calls{"echo loaded qorv 0 []", "echo here"}));
  f.host.clear();
  // A reload: the old script's UNLOAD, with its own aliases, then the new
  // one's LOAD.
  f.engine->OnUnload();
  // After this Load, the old alias is gone, so the new LOAD's "here" goes to the server as "raw
  // HERE".
  f.engine->Load("on *:LOAD:{ echo loaded two | here }\non *:UNLOAD:{ echo unloaded two }");
  f.engine->OnLoad();
  EXPECT_EQ(f.host.calls(),
            (Calls{"echo unloaded one", "echo here", "echo loaded two", "raw HERE"}));
  f.host.clear();
  f.host.recordQuestions = true;
  f.engine->Load("on *:TEXT:*:*:{ echo text }");
  // With no LOAD or UNLOAD handler, both calls run nothing and record no question either.
  EXPECT_EQ(f.engine->OnLoad().ran, 0U);
  EXPECT_EQ(f.engine->OnUnload().ran, 0U);
  EXPECT_EQ(f.host.calls(), Calls{});
}

// Levels hold for the new events with a sender; LOAD and UNLOAD, which
// have none, run every handler.
TEST(Events, LevelsOnTheNewEvents) {
  Fixture f(
      "on 100:KICK:#:{ echo kick by owner }\n"
      "on 100:CTCP:*:*:{ echo ctcp by owner }\n"
      "on 100:RAW:*:*:{ echo raw by owner }\n"
      "on 100:UNLOAD:{ echo unload }");
  // ASSERT stops the test if SetUserList refuses the list, since every later expectation depends
  // on it.
  ASSERT_TRUE(f.engine->SetUserList({{"ownerAcct", 100}}));
  const Sender owner{"boss", "b", "home.example", "ownerAcct"};
  // The thief shares the owner's nick but not the fourth field that the user list matched. The
  // loop fires the thief first, and only the owner's three events print.
  const Sender thief{"boss", "x", "elsewhere.example", {}};
  const std::string_view none[] = {"x"};
  for (const Sender& s : {thief, owner}) {
    f.engine->OnKick(s, "#go", "bob", "");
    f.engine->OnCtcp(s, "qorv", "VERSION");
    f.engine->OnRaw(s, "PRIVMSG", none);
  }
  // UNLOAD has no sender, and its level-100 handler runs anyway.
  f.engine->OnUnload();
  EXPECT_EQ(f.host.calls(), (Calls{"echo kick by owner", "echo ctcp by owner", "echo raw by owner",
                                   "echo unload"}));
}

TEST(Events, LintKnowsTheNewEvents) {
  const char* scripts[] = {
      "on *:KICK:#:{ echo $knick }",
      "on *:TOPIC:#:{ echo $1- }",
      "on *:INVITE:#:{ join $chan }",
      "on *:MODE:#:{ echo $1- }",
      "on *:OP:#:{ echo $opnick }",
      "on *:deop:#:{ echo $opnick }",
      "on *:VOICE:#:{ echo $opnick }",
      "on *:DEVOICE:#:{ echo $opnick }",
      "on *:CTCP:VERSION:*:{ ctcpreply $nick VERSION x }",
      "on *:RAW:433:*:{ echo $rawcmd }",
      "on *:LOAD:{ echo hi }",
      "on *:UNLOAD:{ echo bye }",
  };
  for (const char* src : scripts) {
    SCOPED_TRACE(src);
    std::string got;
    // Codes are joined so that a failing script shows every diagnostic at once. The lowercase
    // "deop" shows that event names pass lint in any case.
    for (const Diagnostic& d : Diagnose(src)) got += d.Code + " ";
    EXPECT_EQ(got, "");
  }
  // ASSERT comes before the [0] index so that an empty result stops the test instead of reading
  // out of range.
  ASSERT_EQ(Diagnose("on *:KICKED:#:{ echo }").size(), 1U);
  EXPECT_EQ(Diagnose("on *:KICKED:#:{ echo }")[0].Code, "unknown-event");
}

}  // namespace
}  // namespace ircscript
