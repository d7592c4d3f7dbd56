// SPDX-License-Identifier: MIT
// The plugin without WeeChat: incoming messages to engine events, host calls
// to WeeChat commands, and ScriptSet driving real engines over a fake Client
// that records what would reach WeeChat.
#include "adapter.hpp"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "poll.hpp"
#include "scripts.hpp"

namespace ircscript::weechat {
namespace {

using Kind = Event::Kind;
using Calls = std::vector<std::string>;

// Traces rfind on ",irc_in2_": the last match wins in the third row, a match at 0 or no match
// gives nothing, and ",irc_in_" never matches.
TEST(WeechatAdapter, ServerOfSignal) {
  const std::pair<std::string, std::string> cases[] = {
      {"libera,irc_in2_privmsg", "libera"},
      {"test.net,irc_in2_PRIVMSG", "test.net"},
      {"a,irc_in2_b,irc_in2_join", "a,irc_in2_b"},
      {",irc_in2_join", ""},
      {"irc_in2_join", ""},
      {"libera,irc_in_privmsg", ""},
  };
  for (const auto& [signal, want] : cases) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(ServerOfSignal(signal), want);
  }
}

// Pairs each message with the event EventOf must give on server "net" for our nick "me", or
// nullopt.
TEST(WeechatAdapter, EventOfMessage) {
  struct Case {
    Message msg;
    std::optional<Event> want;
  };
  const std::string s = "net";
  // Rows to note: a lower-case "privmsg" matches; target "Me" is us despite its case, so its
  // buffer is bob's query; an ACTION without its closing \x01 passes; a bare "ACTION\x01" gives
  // empty text; "ACTIONS x" and an ACTION inside a NOTICE give nothing; a PART loses its reason;
  // KICK and numeric 001 are left out.
  const Case cases[] = {
      {{"bob", "PRIVMSG", {"#c", "hello there"}},
       Event{Kind::kText, "bob", "#c", "hello there", {s, "#c"}}},
      {{"bob", "privmsg", {"#c", "hi"}}, Event{Kind::kText, "bob", "#c", "hi", {s, "#c"}}},
      // Every channel prefix, not "#" alone, names the channel's buffer.
      {{"bob", "PRIVMSG", {"&local", "hi"}},
       Event{Kind::kText, "bob", "&local", "hi", {s, "&local"}}},
      {{"bob", "NOTICE", {"+modeless", "hi"}},
       Event{Kind::kNotice, "bob", "+modeless", "hi", {s, "+modeless"}}},
      {{"bob",
        "PRIVMSG",
        {"!ABCDEsafe",
         "\x01"
         "ACTION waves\x01"}},
       Event{Kind::kAction, "bob", "!ABCDEsafe", "waves", {s, "!ABCDEsafe"}}},
      // A target that is neither a channel nor us belongs to no buffer.
      {{"bob", "PRIVMSG", {"other", "hi"}}, Event{Kind::kText, "bob", "other", "hi", {s, ""}}},
      // A private message belongs to the sender's query buffer.
      {{"bob", "PRIVMSG", {"Me", "psst"}}, Event{Kind::kText, "bob", "Me", "psst", {s, "bob"}}},
      {{"bob", "PRIVMSG", {"#c", ""}}, Event{Kind::kText, "bob", "#c", "", {s, "#c"}}},
      {{"bob",
        "PRIVMSG",
        {"#c",
         "\x01"
         "ACTION waves\x01"}},
       Event{Kind::kAction, "bob", "#c", "waves", {s, "#c"}}},
      {{"bob",
        "PRIVMSG",
        {"#c",
         "\x01"
         "action waves"}},
       Event{Kind::kAction, "bob", "#c", "waves", {s, "#c"}}},
      {{"bob",
        "PRIVMSG",
        {"#c",
         "\x01"
         "ACTION\x01"}},
       Event{Kind::kAction, "bob", "#c", "", {s, "#c"}}},
      {{"bob", "PRIVMSG", {"me", "\x01VERSION\x01"}}, std::nullopt},
      {{"bob",
        "PRIVMSG",
        {"#c",
         "\x01"
         "ACTIONS x\x01"}},
       std::nullopt},
      {{"bob", "NOTICE", {"#c", "note"}}, Event{Kind::kNotice, "bob", "#c", "note", {s, "#c"}}},
      {{"bob", "NOTICE", {"me", "\x01VERSION x\x01"}}, std::nullopt},
      {{"bob",
        "NOTICE",
        {"me",
         "\x01"
         "ACTION x\x01"}},
       std::nullopt},
      {{"bob", "JOIN", {"#c"}}, Event{Kind::kJoin, "bob", "#c", "", {s, "#c"}}},
      {{"bob", "PART", {"#c", "bye all"}}, Event{Kind::kPart, "bob", "#c", "", {s, "#c"}}},
      {{"bob", "QUIT", {"gone fishing"}}, Event{Kind::kQuit, "bob", "", "gone fishing", {s, ""}}},
      {{"bob", "QUIT", {}}, Event{Kind::kQuit, "bob", "", "", {s, ""}}},
      {{"bob", "NICK", {"rob"}}, Event{Kind::kNick, "bob", "", "rob", {s, ""}}},
      // Messages the engine has no event for, or that lack what it needs.
      {{"", "PRIVMSG", {"#c", "no prefix"}}, std::nullopt},
      {{"bob", "PRIVMSG", {"#c"}}, std::nullopt},
      {{"bob", "JOIN", {}}, std::nullopt},
      {{"bob", "NICK", {""}}, std::nullopt},
      {{"bob", "KICK", {"#c", "me", "out"}}, std::nullopt},
      {{"irc.test", "001", {"me", "Welcome"}}, std::nullopt},
  };
  // A server whose CHANTYPES names every prefix of RFC 2811.
  for (const Case& c : cases) {
    // Several rows share a command, so the trace adds the last parameter to tell them apart.
    SCOPED_TRACE(c.msg.command + " " + (c.msg.params.empty() ? "" : c.msg.params.back()));
    // Our nick is passed in lower case, so the "Me" row shows the case-blind match.
    EXPECT_EQ(EventOf(s, "me", c.msg, "#&+!"), c.want);
  }
}

// What is a channel is the server's CHANTYPES: a target with one of its
// prefixes belongs to the channel's buffer, any other one to none (or to
// the sender's query when it is us), for EventOf and ChannelEventOf alike.
TEST(WeechatAdapter, ChannelsByTheServersTypes) {
  // Each row holds a CHANTYPES value, a target, and whether the target is a channel under those
  // types.
  struct Case {
    std::string types, target;
    bool channel;
  };
  // An empty CHANTYPES makes no target a channel, not even "#c". "me" is no channel under "#&" but
  // is our nick.
  const Case cases[] = {
      {"#", "#c", true},          {"#", "&local", false},    {"#&", "&local", true},
      {"#&", "+modeless", false}, {"#+", "+modeless", true}, {"#+", "&local", false},
      {"!", "!ABCDEsafe", true},  {"", "#c", false},         {"#&", "me", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types + " " + c.target);
    // The buffer a message must name: the channel itself, the sender "bob" when the target is our
    // nick, otherwise the server's buffer (empty name).
    const std::string buffer = c.channel ? c.target : c.target == "me" ? "bob" : "";
    const auto text = EventOf("net", "me", {"bob", "PRIVMSG", {c.target, "hi"}}, c.types);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->where.name, buffer);
    // An empty ModeSyntax is passed. The expected change count needs "+o eve" to be read as a
    // status change under it, and only for a channel target.
    const auto mode =
        ChannelEventOf("net", "me", {"bob", "MODE", {c.target, "+o", "eve"}}, {}, c.types);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->where.name, c.channel ? c.target : "");
    // A channel's mode change tells of the status given; another's does not.
    EXPECT_EQ(mode->changes.size(), c.channel ? 1u : 0u);
    // A CTCP request other than ACTION follows the same buffer rule as a plain message.
    const auto ctcp =
        ChannelEventOf("net", "me", {"bob", "PRIVMSG", {c.target, "\x01PING 1\x01"}}, {}, c.types);
    ASSERT_TRUE(ctcp);
    EXPECT_EQ(ctcp->where.name, buffer);
  }
}

TEST(WeechatAdapter, ChannelEventOfMessage) {
  struct Case {
    Message msg;
    std::optional<ChannelEvent> want;
  };
  const std::string s = "net";
  // PREFIX gives the statuses q, o, h and v. CHANMODES puts f in the group that takes an argument
  // when set, so "+qfo owner 5:10 eve" pairs q with owner, f with 5:10 and o with eve.
  irc::ModeSyntax wide;
  wide.Read("PREFIX=(qohv)~@%+");
  wide.Read("CHANMODES=beI,k,fl,imnt");
  using CKind = ChannelEvent::Kind;
  // Builds an event from bob on "net" with no kicked nick and no changes; rows needing those set
  // them afterwards.
  auto ev = [&](CKind kind, std::string target, std::string text, std::string buffer) {
    return ChannelEvent{kind, "bob", std::move(target), std::move(text), {s, std::move(buffer)},
                        {},   {}};
  };
  ChannelEvent kick = ev(CKind::kKick, "#c", "too loud", "#c");
  kick.kicked = "eve";
  ChannelEvent kickNoReason = ev(CKind::kKick, "#c", "", "#c");
  kickNoReason.kicked = "eve";
  ChannelEvent mode = ev(CKind::kMode, "#c", "+ov-v eve ann cy", "#c");
  // The letters of "+ov-v" pair with the arguments in order, with the sign carried from letter to
  // letter: +o eve, +v ann, -v cy.
  mode.changes = {{true, 'o', "eve"}, {true, 'v', "ann"}, {false, 'v', "cy"}};
  ChannelEvent wideMode = ev(CKind::kMode, "#c", "+qfo owner 5:10 eve", "#c");
  // Only +o eve survives: q is a status but neither o nor v, and f is no status.
  wideMode.changes = {{true, 'o', "eve"}};
  // Rows to note: INVITE targets the channel and belongs to the server's buffer. A user MODE on
  // "me" has text but no buffer. A CTCP to us goes to bob's query, and "PING 123" passes without
  // its closing \x01. "\x01\x01", a plain PRIVMSG, a prefixless KICK and numeric 433 give nothing.
  const Case cases[] = {
      {{"bob", "KICK", {"#c", "eve", "too loud"}}, kick},
      {{"bob", "kick", {"#c", "eve"}}, kickNoReason},
      {{"bob", "KICK", {"#c"}}, std::nullopt},
      {{"bob", "TOPIC", {"#c", "news today"}}, ev(CKind::kTopic, "#c", "news today", "#c")},
      {{"bob", "TOPIC", {"#c", ""}}, ev(CKind::kTopic, "#c", "", "#c")},
      {{"bob", "INVITE", {"me", "#secret"}}, ev(CKind::kInvite, "#secret", "", "")},
      {{"bob", "INVITE", {"me"}}, std::nullopt},
      {{"bob", "MODE", {"#c", "+ov-v", "eve", "ann", "cy"}}, mode},
      {{"bob", "MODE", {"me", "+i"}}, ev(CKind::kMode, "me", "+i", "")},
      {{"bob", "PRIVMSG", {"me", "\x01VERSION\x01"}}, ev(CKind::kCtcp, "me", "VERSION", "bob")},
      {{"bob", "PRIVMSG", {"#c", "\x01PING 123"}}, ev(CKind::kCtcp, "#c", "PING 123", "#c")},
      // ACTION is EventOf's; a notice holds answers, not requests.
      {{"bob",
        "PRIVMSG",
        {"#c",
         "\x01"
         "ACTION waves\x01"}},
       std::nullopt},
      {{"bob", "NOTICE", {"me", "\x01VERSION x\x01"}}, std::nullopt},
      {{"bob", "PRIVMSG", {"me", "\x01\x01"}}, std::nullopt},
      {{"bob", "PRIVMSG", {"#c", "hello"}}, std::nullopt},
      {{"", "KICK", {"#c", "eve"}}, std::nullopt},
      {{"irc.test", "433", {"*", "me", "in use"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.command + " " + (c.msg.params.empty() ? "" : c.msg.params.back()));
    // Every table row runs under the empty syntax.
    EXPECT_EQ(ChannelEventOf(s, "me", c.msg, irc::ModeSyntax{}), c.want);
  }
  // Only with the wide syntax does f take 5:10, leaving eve for o.
  EXPECT_EQ(ChannelEventOf(s, "me", {"bob", "MODE", {"#c", "+qfo", "owner", "5:10", "eve"}}, wide),
            wideMode);
}

// Pairs each built command with the expected text; an empty want means nothing is sent.
TEST(WeechatAdapter, HostCallsToCommands) {
  struct Case {
    std::string got, want;
  };
  // "hi\r\nQUIT :injected" becomes "hi  QUIT :injected", with one space each for CR and LF. "a\0b"
  // is built with its length 3, or the literal would end at the NUL. A target "#c\r\n" flattens to
  // "#c  " and is refused for its space.
  const Case cases[] = {
      {MsgCommand("net", "#c", "hello world"), "/msg -server net #c hello world"},
      {NoticeCommand("net", "bob", "psst"), "/notice -server net bob psst"},
      {ActionCommand("net", "#c", "waves"), "/ctcp -server net #c ACTION waves"},
      {ActionCommand("net", "#c", ""), "/ctcp -server net #c ACTION"},
      {QuoteCommand("net", "MODE #c +o bob"), "/quote -server net MODE #c +o bob"},
      // CR, LF and NUL never split one call into two commands or lines:
      // each CR and LF becomes a space (as in the bot), each NUL goes.
      {MsgCommand("net", "#c", "hi\r\nQUIT :injected"), "/msg -server net #c hi  QUIT :injected"},
      {MsgCommand("net", "#c", std::string("a\0b", 3)), "/msg -server net #c ab"},
      {NoticeCommand("net", "bob", "x\nPRIVMSG #c :y"), "/notice -server net bob x PRIVMSG #c :y"},
      {QuoteCommand("net", "PRIVMSG #c :a\rQUIT"), "/quote -server net PRIVMSG #c :a QUIT"},
      {ActionCommand("net", "#c", "\r\n"), "/ctcp -server net #c ACTION"},
      // Nothing WeeChat would refuse or read otherwise.
      {MsgCommand("", "#c", "hi"), ""},
      {MsgCommand("net", "", "hi"), ""},
      {MsgCommand("net", "\r\n", "hi"), ""},
      {MsgCommand("net", "#c\r\n", "hi"), ""},
      {MsgCommand("net\n", "#c", "hi"), ""},
      {QuoteCommand("net", " \r\n"), ""},
      {MsgCommand("net", "#c extra", "hi"), ""},
      {MsgCommand("net", "#c", ""), ""},
      {MsgCommand("net", "#c", "\r\n"), ""},
      {NoticeCommand("net", "bob", ""), ""},
      {QuoteCommand("net", ""), ""},
      {QuoteCommand("", "QUIT"), ""},
      {QuoteCommand("a b", "QUIT"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Traces the base-name rule: "a.b.irs" loses only the last ".irs"; ".irs" keeps itself, as nothing
// would remain; "dir/" leaves an empty base.
TEST(WeechatAdapter, ScriptNameOf) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/greet.irs", "greet"},
      {"greet.irs", "greet"},
      {"dir/greet", "greet"},
      {"a.b.irs", "a.b"},
      {".irs", ".irs"},
      {"dir/", ""},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ScriptNameOf(path), want);
  }
}

// plugins.var.ircscript.levels: MASK=LEVEL entries, and the entry at
// fault when one cannot be used (a mask that knows a sender by nick alone
// would let anyone who takes the nick in).
TEST(WeechatAdapter, ParseLevels) {
  // Each row holds the setting's text, the entries expected (nullopt when refused) and the entry
  // the error must name.
  struct Case {
    std::string text;
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> want;
    std::string error;
  };
  // Empty or all-space text is an empty list, not an error, and entries part at spaces or commas.
  // Refused: "ann!*@*", which knows the sender by nick alone, and entries with no "=", no mask, a
  // negative level or a non-numeric level.
  const Case cases[] = {
      {"", {{}}, ""},
      {"  ", {{}}, ""},
      {"*!*@home.example=100 OwnerAcct=50,*!ann@*.cloak=10",
       {{{"*!*@home.example", 100}, {"OwnerAcct", 50}, {"*!ann@*.cloak", 10}}},
       ""},
      {"*!*@home.example=100 ann!*@*=100", std::nullopt, "ann!*@*=100"},
      {"*!*@home.example", std::nullopt, "*!*@home.example"},
      {"=100", std::nullopt, "=100"},
      {"*!*@h.example=-1", std::nullopt, "*!*@h.example=-1"},
      {"*!*@h.example=lots", std::nullopt, "*!*@h.example=lots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto got = ParseLevels(c.text, error);
    // The error is streamed into the failure, so a wrong refusal shows its reason.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << error;
    if (!got) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    std::vector<std::pair<std::string, std::int64_t>> entries;
    // Only mask and level are compared, as pairs in parse order.
    for (const auto& u : *got) entries.emplace_back(u.mask, u.level);
    EXPECT_EQ(entries, *c.want);
  }
}

TEST(WeechatAdapter, LimitOptions) {
  // The defaults: 100000 statements, 100 ms, 64 KiB of text, 16 MiB each for globals and timers, 8
  // timer threads.
  const Limits d = DefaultLimits();
  EXPECT_EQ(d.maxStatements, 100000u);
  EXPECT_EQ(d.maxDuration, std::chrono::milliseconds(100));
  EXPECT_EQ(d.maxTextBytes, 65536u);
  EXPECT_EQ(d.maxGlobalBytes, std::size_t{16} << 20);
  EXPECT_EQ(d.maxTimerBytes, std::size_t{16} << 20);
  EXPECT_EQ(d.maxTimerThreads, 8u);
  // Each option must accept its own default. From there every malformed value must be refused and
  // leave every field as it was, so a bad value never half-applies.
  for (const auto& o : LimitOptions()) {
    SCOPED_TRACE(o.name);
    Limits l;
    EXPECT_TRUE(ApplyLimitOption(l, o.name, o.defaultValue));
    // Empty, negative, trailing junk, a leading space, and a number past 64 bits.
    for (const char* bad : {"", "-1", "12x", " 5", "99999999999999999999999"}) {
      SCOPED_TRACE(bad);
      Limits before = l;
      EXPECT_FALSE(ApplyLimitOption(l, o.name, bad));
      EXPECT_EQ(l.maxStatements, before.maxStatements);
      EXPECT_EQ(l.maxDuration, before.maxDuration);
      EXPECT_EQ(l.maxTextBytes, before.maxTextBytes);
      EXPECT_EQ(l.maxGlobalBytes, before.maxGlobalBytes);
      EXPECT_EQ(l.maxTimerBytes, before.maxTimerBytes);
      EXPECT_EQ(l.maxTimerThreads, before.maxTimerThreads);
    }
  }
  Limits l;
  // Zero is a valid value, not a parse failure.
  EXPECT_TRUE(ApplyLimitOption(l, "max_statements", "0"));
  EXPECT_EQ(l.maxStatements, 0u);
  // The largest 64-bit value of milliseconds is accepted and must still give a positive duration.
  EXPECT_TRUE(ApplyLimitOption(l, "max_duration_ms", "18446744073709551615"));
  EXPECT_GT(l.maxDuration.count(), 0);
  // An unknown option name is refused.
  EXPECT_FALSE(ApplyLimitOption(l, "no_such_option", "1"));
}

// Records what would reach WeeChat. Command and Print run on the test's
// thread (the set's main thread); Wake on any.
class FakeClient final : public Client {
 public:
  // Records "command SERVER/NAME COMMAND". Empty parts stay visible: "net/ " for a server's
  // buffer, "/" for the core buffer.
  void Command(const Where& where, const std::string& command) override {
    record("command " + where.server + "/" + where.name + " " + command);
  }
  void Print(const Where& where, const std::string& text, bool error) override {
    record((error ? "error " : "print ") + where.server + "/" + where.name + " " + text);
    // onPrint runs after the line is recorded, so a test can act from inside a print, as the
    // unload test does.
    if (onPrint) onPrint(text);
  }
  ServerInfo Info(const std::string& server) override {
    auto it = servers.find(server);
    // An unknown server gives a default ServerInfo, with empty nick, network and address.
    return it == servers.end() ? ServerInfo{} : it->second;
  }
  // Atomic, since Wake may come from any thread.
  void Wake() override { wakes.fetch_add(1); }
  bool HasCommand(const std::string& name) override {
    // True both for WeeChat's own commands and for those this fake has added.
    return weechatCommands.count(name) != 0 || commands.count(name) != 0;
  }
  bool AddCommand(const std::string& name) override {
    // Names in refused fail as a WeeChat refusal would. Adding a name twice also fails, as insert
    // reports it.
    if (refused.count(name) != 0) return false;
    return commands.insert(name).second;
  }
  // Each removal must match exactly one added command, so a double or stray removal fails the
  // test.
  void RemoveCommand(const std::string& name) override { EXPECT_EQ(commands.erase(name), 1u); }
  std::vector<std::string> ConnectedServers() override { return connected; }
  void SetLevels(const std::string& levels) override { record("levels " + levels); }
  // On "net": #c with Me (an operator) and amy (voice), and #d. Nicks
  // compare without ASCII case, as WeeChat would on this server.
  std::optional<std::vector<std::string>> Channels(const std::string& server) override {
    if (server != "net") return std::nullopt;
    return std::vector<std::string>{"#c", "#d"};
  }
  std::optional<std::vector<ChannelNick>> Nicks(const std::string& server,
                                                const std::string& channel,
                                                const std::string& nick) override {
    if (server != "net" || channel != "#c") return std::nullopt;
    // With the default PREFIX, "@ " makes Me an operator and " +" makes amy voiced.
    std::vector<ChannelNick> all = {NickOf("Me", "@ ", ""), NickOf("amy", " +", "")};
    // An empty nick asks for the whole list. Otherwise the match ignores case, so "AMY" finds amy.
    if (nick.empty()) return all;
    for (const ChannelNick& n : all)
      if (strcasecmp(n.nick.c_str(), nick.c_str()) == 0) return std::vector<ChannelNick>{n};
    return std::nullopt;
  }

  Calls take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Hands over what was recorded and leaves the record empty, under the lock, so each check sees
    // only the calls since the last take.
    return std::exchange(calls_, {});
  }

  // Fields are nick, network and address; they are what $me, $network and $server show.
  std::map<std::string, ServerInfo> servers = {
      {"net", {"Me", "TestNet", "irc.test.net"}},
      {"other", {"Other", "OtherNet", "10.0.0.1"}},
  };
  std::function<void(const std::string&)> onPrint;
  std::atomic<int> wakes{0};
  std::set<std::string> weechatCommands = {"join", "msg"};  // WeeChat's own
  std::set<std::string> refused;                            // AddCommand refuses these
  std::set<std::string> commands;                           // those AddCommand made
  std::vector<std::string> connected;

 private:
  // All recording and taking go through mu_.
  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(line));
  }
  std::mutex mu_;
  Calls calls_;
};

// A directory of script files that goes with the fixture.
class Scripts : public ::testing::Test {
 protected:
  Scripts() {
    char tmpl[] = "/tmp/ircscript-weechat-test-XXXXXX";
    // mkdtemp fills in the X's in place; the result is copied into dir_ before tmpl goes out of
    // scope.
    dir_ = mkdtemp(tmpl);
  }
  ~Scripts() override {
    // The set is destroyed before the directory it may have written into is removed.
    set_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string write(const std::string& file, const std::string& text) {
    const std::string path = dir_ + "/" + file;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  // Loads `text` as script `name` and forgets the load's note.
  void load(const std::string& name, const std::string& text) {
    // The load must succeed. Its note is discarded so the test's checks start from nothing.
    ASSERT_TRUE(set_->Load(write(name + ".irs", text)));
    client_.take();
  }
  // Drains until `pred` holds for what reached the client, or 10 s passed.
  Calls drainUntil(const std::function<bool(const Calls&)>& pred) {
    Calls all;
    // Every 10 ms the set is drained and what reached the client is appended to all, until pred
    // holds or 10 s have passed.
    ircscript::testing::PollUntil(
        [&] {
          set_->Drain();
          for (auto& c : client_.take()) all.push_back(std::move(c));
          return pred(all);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    return all;
  }

  std::string dir_;
  FakeClient client_;
  // Declared after client_, so client_ already exists when the set is built from it.
  std::unique_ptr<ScriptSet> set_ = std::make_unique<ScriptSet>(client_);
};

TEST_F(Scripts, EventsReachHandlersWithTheirServer) {
  // One handler per event. The CONNECT handler's "privmsg x :..." is a raw line, so it goes out
  // through /quote.
  load("ev",
       "on *:TEXT:!ping:#:{ msg $chan pong $nick on $network as $me via $server }\n"
       "on *:TEXT:*:?:{ echo query $nick $target $1- }\n"
       "on *:ACTION:*:*:{ echo action $nick $target $1- }\n"
       "on *:NOTICE:*:*:{ notice $nick got $1- }\n"
       "on *:JOIN:#:{ say welcome $nick to $chan }\n"
       "on *:PART:#:{ echo part $nick $chan }\n"
       "on *:QUIT:{ echo quit $nick $1- }\n"
       "on *:NICK:{ echo nick $nick $1 }\n"
       "on *:CONNECT:{ privmsg x :connected $me $network $server }\n"
       "on *:DISCONNECT:{ echo gone $network }\n");
  struct Case {
    std::string server;
    Message msg;  // command "" for a connect, "-" for a disconnect
    Calls want;
  };
  // The two !ping rows show each server's own $network, $me and $server. The query row prints in
  // bob's buffer, and the notice handler answers the sender with /notice. KICK has no handler here
  // and reaches nothing. Every send is issued from the server's buffer ("net/ "), whichever buffer
  // the event had.
  const Case cases[] = {
      {"net",
       {"bob", "PRIVMSG", {"#c", "!ping"}},
       {"command net/ /msg -server net #c pong bob on TestNet as Me via irc.test.net"}},
      {"other",
       {"bob", "PRIVMSG", {"#d", "!ping"}},
       {"command other/ /msg -server other #d pong bob on OtherNet as Other via 10.0.0.1"}},
      {"net", {"bob", "PRIVMSG", {"Me", "hi there"}}, {"print net/bob query bob Me hi there"}},
      {"net",
       {"bob",
        "PRIVMSG",
        {"#c",
         "\x01"
         "ACTION waves\x01"}},
       {"print net/#c action bob #c waves"}},
      {"net",
       {"bob", "NOTICE", {"Me", "a note"}},
       {"command net/ /notice -server net bob got a note"}},
      {"net", {"bob", "JOIN", {"#c"}}, {"command net/ /msg -server net #c welcome bob to #c"}},
      {"net", {"bob", "PART", {"#c", "later"}}, {"print net/#c part bob #c"}},
      {"net", {"bob", "QUIT", {"gone fishing"}}, {"print net/ quit bob gone fishing"}},
      {"net", {"bob", "NICK", {"rob"}}, {"print net/ nick bob rob"}},
      {"net", {"bob", "KICK", {"#c", "Me"}}, {}},
      {"net",
       {"", "", {}},
       {"command net/ /quote -server net PRIVMSG x :connected Me TestNet irc.test.net"}},
      {"other", {"", "-", {}}, {"print other/ gone OtherNet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.msg.command + " " +
                 (c.msg.params.empty() ? "" : c.msg.params.back()));
    // An empty command stands for a connect and "-" for a disconnect; anything else is an incoming
    // message.
    if (c.msg.command.empty()) {
      set_->OnConnect(c.server);
    } else if (c.msg.command == "-") {
      set_->OnDisconnect(c.server);
    } else {
      set_->OnMessage(c.server, c.msg);
    }
    // Each event's calls are checked on their own.
    EXPECT_EQ(client_.take(), c.want);
  }
}

// Each server's CHANTYPES reaches the engines: the same target is a
// channel on one server and a private one on the other, for the script's
// "#" and "?" handlers and its $chan.
TEST_F(Scripts, ChannelTypesOfEachServer) {
  // net counts "+" as a channel prefix and other does not; neither knows "&".
  client_.servers["net"].chanTypes = "#+";
  client_.servers["other"].chanTypes = "#";
  load("ct", "on *:TEXT:*:#:{ echo chan $chan }\non *:TEXT:*:?:{ echo other [$chan] }\n");
  struct Case {
    std::string server, target;
    Calls want;
  };
  // On net, "+modeless" is a channel and runs the "#" handler. On other, it runs the "?" handler
  // with an empty $chan in the server's buffer. The last row repeats the first to show that
  // other's types did not change net's.
  const Case cases[] = {
      {"net", "+modeless", {"print net/+modeless chan +modeless"}},
      {"other", "+modeless", {"print other/ other []"}},
      {"net", "&local", {"print net/ other []"}},
      {"other", "#c", {"print other/#c chan #c"}},
      {"net", "+modeless", {"print net/+modeless chan +modeless"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.target);
    set_->OnMessage(c.server, {"bob", "PRIVMSG", {c.target, "hi"}});
    EXPECT_EQ(client_.take(), c.want);
  }
}

// Levels hold in WeeChat: with no entry a handler above level 1 runs for
// nobody; an entry lets in the senders its mask matches by their address,
// never one known by nick alone.
TEST_F(Scripts, LevelsHoldByTheSendersAddress) {
  // A level-100 handler: a sender matched at 100 triggers it, one matched at 50 does not.
  load("owner", "on 100:TEXT:!stop:#:{ msg $chan stopped by $nick }\n");
  // The one send a permitted sender causes.
  const std::string stopped = "command net/ /msg -server net #c stopped by ann";
  struct Case {
    std::string levels;
    std::string user, host;  // the sender's address
    Calls want;
  };
  // Rows: no entry; a matching entry at 100; the same at 50; the nick ann from another host; no
  // address at all.
  const Case cases[] = {
      {"", "a", "home.example", {}},
      {"*!*@home.example=100", "a", "home.example", {stopped}},
      {"*!*@home.example=50", "a", "home.example", {}},
      // The owner's nick from elsewhere, and a sender whose address is
      // unknown.
      {"*!*@home.example=100", "x", "elsewhere.example", {}},
      {"*!*@home.example=100", "", "", {}},
  };
  const Message stop{"ann", "PRIVMSG", {"#c", "!stop"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels + " " + c.user + "@" + c.host);
    std::string error;
    // Each row parses its own setting and replaces the set's list, so no entry carries over
    // between rows.
    auto users = ParseLevels(c.levels, error);
    ASSERT_TRUE(users) << error;
    set_->SetUserList(*users);
    // user and host complete ann's address, and the mask is matched against that address, not
    // against the nick.
    set_->OnMessage("net", stop, c.user, c.host);
    EXPECT_EQ(client_.take(), c.want);
  }
}

// A script's userlevel line, from the owner, gives every script's engine
// the new list and writes it to the setting; from anyone else it changes
// nothing and says why. A mask the setting cannot keep is reported.
TEST_F(Scripts, UserlevelWritesTheLevelsSetting) {
  // admin's handler takes "!trust MASK LEVEL"; other's "!hi" handler needs level 50.
  load("admin", "on *:TEXT:*:#:{ if ($1 == !trust) { userlevel $2 $3 } }\n");
  load("other", "on 50:TEXT:!hi:#:{ msg $chan hi $nick }\n");
  // ann at home.example is the only entry, so 100 is the highest level here.
  set_->SetUserList({{"*!*@home.example", 100}});
  struct Case {
    std::string nick, host, text;
    Calls want;
  };
  // bob first gets nothing. ann trusting helper.example at 50 writes the whole list back through
  // SetLevels, and bob's "!hi" then runs. bob's own "!trust" is refused, since he lacks the
  // highest level. ann's mask with a comma is refused, because commas part entries in the setting.
  const Case cases[] = {
      {"bob", "helper.example", "!hi", {}},
      {"ann",
       "home.example",
       "!trust *!*@helper.example 50",
       {"levels *!*@home.example=100 *!*@helper.example=50"}},
      {"bob", "helper.example", "!hi", {"command net/ /msg -server net #c hi bob"}},
      {"bob",
       "helper.example",
       "!trust *!*@evil.example 100",
       {"error / ircscript: admin: userlevel: the sender does not have the highest level; "
        "nothing changed"}},
      {"ann",
       "home.example",
       "!trust *!*@a,b.example 5",
       {"error / ircscript: admin: userlevel: a mask with a comma cannot be kept in "
        "plugins.var.ircscript.levels; the setting is unchanged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick + " " + c.text);
    // Every message comes from user "u" in #c on net; only nick, host and text vary.
    set_->OnMessage("net", Message{c.nick, "PRIVMSG", {"#c", c.text}}, "u", c.host);
    EXPECT_EQ(client_.take(), c.want);
  }
}

TEST(WeechatAdapter, FormatLevelsReadsBack) {
  // "a=b" holds an "=" inside its mask.
  const std::vector<UserEntry> users = {{"*!*@home.example", 100}, {"Acct", 5}, {"a=b", 7}};
  const auto text = FormatLevels(users);
  ASSERT_TRUE(text);
  // Entries are joined with spaces as MASK=LEVEL, so "a=b" comes out as "a=b=7".
  EXPECT_EQ(*text, "*!*@home.example=100 Acct=5 a=b=7");
  std::string error;
  // Reading back must give the same three entries in order, so "a=b=7" must return as mask "a=b"
  // and level 7.
  const auto back = ParseLevels(*text, error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->size(), users.size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ((*back)[i].mask, users[i].mask);
    EXPECT_EQ((*back)[i].level, users[i].level);
  }
  // A comma in a mask cannot be written, as it would part one entry from the next on reading.
  EXPECT_FALSE(FormatLevels({{"*!*@a,b", 1}}));
}

TEST_F(Scripts, ChannelEventsCtcpAndRawLines) {
  // $knick names who was kicked. OP and DEVOICE fire for the status changes inside a MODE.
  load("ev",
       "on *:KICK:#:{ echo kick $nick $knick $1- }\n"
       "on *:TOPIC:#:{ echo topic $nick $1- }\n"
       "on *:INVITE:#:{ join $chan }\n"
       "on *:MODE:#:{ echo mode $nick $1- }\n"
       "on *:OP:#:{ echo op $opnick }\n"
       "on *:DEVOICE:#:{ echo devoice $opnick }\n"
       "on *:CTCP:VERSION:*:{ ctcpreply $nick VERSION mine }\n"
       "on *:RAW:433:*:{ echo taken $2 from $nick }\n");
  struct Case {
    Message msg;
    Calls want;
  };
  // The INVITE handler's join goes out as a raw JOIN. "+o-v eve ann" runs the MODE handler, then
  // OP for eve and DEVOICE for ann, in mode order. ctcpreply sends a notice with the answer
  // wrapped in \x01. For RAW 433, $2 is the second parameter "Me_" and $nick the server. 372 has
  // no handler.
  const Case cases[] = {
      {{"bob", "KICK", {"#c", "eve", "too loud"}}, {"print net/#c kick bob eve too loud"}},
      {{"bob", "TOPIC", {"#c", "news"}}, {"print net/#c topic bob news"}},
      {{"bob", "INVITE", {"Me", "#secret"}}, {"command net/ /quote -server net JOIN #secret"}},
      {{"bob", "MODE", {"#c", "+o-v", "eve", "ann"}},
       {"print net/#c mode bob +o-v eve ann", "print net/#c op eve", "print net/#c devoice ann"}},
      {{"bob", "PRIVMSG", {"Me", "\x01VERSION\x01"}},
       {"command net/ /notice -server net bob \x01VERSION mine\x01"}},
      {{"irc.test", "433", {"*", "Me_", "Nickname is already in use"}},
       {"print net/ taken Me_ from irc.test"}},
      {{"irc.test", "372", {"Me", "- motd"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.command);
    set_->OnMessage("net", c.msg);
    EXPECT_EQ(client_.take(), c.want);
  }
  // The script's CTCP answers: three, then one every five seconds.
  int answers = 0;
  // The clock starts before the six requests, so refills bounds what the limit could have regained
  // during them.
  const auto start = std::chrono::steady_clock::now();
  // Six more VERSION requests, each counted by the calls it produced.
  for (int i = 0; i < 6; ++i) {
    set_->OnMessage("net", {"bob", "PRIVMSG", {"Me", "\x01VERSION\x01"}});
    answers += static_cast<int>(client_.take().size());
  }
  // Whole five-second periods that elapsed, normally 0.
  const auto refills = (std::chrono::steady_clock::now() - start) / std::chrono::seconds(5);
  // Three answers may go at once; one was spent in the table, leaving at least two.
  EXPECT_GE(answers, 2);  // one was taken above
  // At most the two left plus one for each elapsed five-second period.
  EXPECT_LE(answers, 2 + refills);
}

TEST_F(Scripts, LoadAndUnloadHandlers) {
  // The LOAD handler runs after the load note, and the UNLOAD handler before the unload note. A
  // reload runs UNLOAD, prints its note, then runs LOAD.
  const std::string path = write("lu.irs", "on *:LOAD:{ echo hello }\non *:UNLOAD:{ echo bye }");
  ASSERT_TRUE(set_->Load(path));
  EXPECT_EQ(client_.take(),
            (Calls{"print / ircscript: loaded lu (" + path + ")", "print / hello"}));
  ASSERT_TRUE(set_->Reload("lu"));
  EXPECT_EQ(client_.take(), (Calls{"print / bye", "print / ircscript: reloaded lu (" + path + ")",
                                   "print / hello"}));
  ASSERT_TRUE(set_->Unload("lu"));
  EXPECT_EQ(client_.take(), (Calls{"print / bye", "print / ircscript: unloaded lu"}));
}

TEST_F(Scripts, EveryScriptHearsEachEventInLoadOrder) {
  load("one", "on *:TEXT:*:#:{ echo one $1 }");
  load("two", "on *:TEXT:*:#:{ echo two $1 }");
  // Both scripts' handlers run for one message, the earlier-loaded one first.
  set_->OnMessage("net", {"bob", "PRIVMSG", {"#c", "x"}});
  EXPECT_EQ(client_.take(), (Calls{"print net/#c one x", "print net/#c two x"}));
}

TEST_F(Scripts, RunUsesTheBufferAsTargetAndChannel) {
  // hi sends to $chan and echoes $target and $me in brackets; say2 sends its arguments with say.
  load("greet",
       "alias hi { msg $chan hello $1- | echo [$target] [$me] }\n"
       "alias say2 { say $1- }\n");
  struct Case {
    std::string alias;
    std::vector<std::string> args;
    Where where;
    bool ok;
    Calls want;
  };
  // From #c on net, #c is both $chan and $target. "HI" finds hi regardless of case, and from bob's
  // query bob is the target. From the core buffer with nothing connected, the msg fails with a
  // reason while the echo still prints "[] []". say2's CR and LF become two spaces. An unknown
  // alias returns false.
  const Case cases[] = {
      {"hi",
       {"all", "of", "you"},
       {"net", "#c"},
       true,
       {"command net/ /msg -server net #c hello all of you", "print net/#c [#c] [Me]"}},
      {"HI",
       {},
       {"other", "bob"},
       true,
       {"command other/ /msg -server other bob hello", "print other/bob [bob] [Other]"}},
      // From the core buffer with no server connected there is no server to
      // send to: the echo shows, and why nothing was sent.
      {"hi",
       {"x"},
       {},
       true,
       {"error / ircscript: greet: msg hello not sent: no server buffer is current and no server "
        "is connected",
        "print / [] []"}},
      {"say2",
       {"a\r\nQUIT :injected"},
       {"net", "#c"},
       true,
       {"command net/ /msg -server net #c a  QUIT :injected"}},
      {"nope", {}, {"net", "#c"}, false, {"error / ircscript: greet has no alias nope"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    EXPECT_EQ(set_->Run("greet", c.alias, c.args, c.where), c.ok);
    EXPECT_EQ(client_.take(), c.want);
  }
  // An unknown script name is reported and the run refused.
  EXPECT_FALSE(set_->Run("missing", "hi", {}, {"net", "#c"}));
  EXPECT_EQ(client_.take(), Calls{"error / ircscript: no script named missing"});
}

TEST_F(Scripts, SendsFromTheCoreBufferGoToTheOnlyConnectedServer) {
  // One alias sends by msg, notice, describe and a raw mode, all from whatever buffer Run is
  // given.
  load("room",
       "alias hi { msg #room hi | notice bob psst | describe #room waves | mode #room +m }");
  struct Case {
    std::vector<std::string> connected;
    Calls want;
  };
  const std::string none = "not sent: no server buffer is current and no server is connected";
  const std::string two =
      "not sent: no server buffer is current and 2 servers are connected (use a buffer of one of "
      "them)";
  // With one server connected, the core buffer's sends go to it. With none or two, each send
  // reports why not. The raw mode is named by its verb, "MODE".
  const Case cases[] = {
      {{"net"},
       {"command net/ /msg -server net #room hi", "command net/ /notice -server net bob psst",
        "command net/ /ctcp -server net #room ACTION waves",
        "command net/ /quote -server net MODE #room +m"}},
      {{},
       {"error / ircscript: room: msg #room " + none, "error / ircscript: room: notice bob " + none,
        "error / ircscript: room: describe #room " + none,
        "error / ircscript: room: MODE " + none}},
      {{"net", "other"},
       {"error / ircscript: room: msg #room " + two, "error / ircscript: room: notice bob " + two,
        "error / ircscript: room: describe #room " + two, "error / ircscript: room: MODE " + two}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connected.size());
    // connected stays at the last row's net and other for the check below.
    client_.connected = c.connected;
    EXPECT_TRUE(set_->Run("room", "hi", {}, {}));
    EXPECT_EQ(client_.take(), c.want);
  }
  // From a server's buffer the send goes to that server, whatever is connected.
  EXPECT_TRUE(set_->Run("room", "hi", {}, {"other", ""}));
  // A server's buffer fixes the server even while two are connected.
  EXPECT_EQ(client_.take().front(), "command other/ /msg -server other #room hi");
}

TEST_F(Scripts, AliasesAreWeechatCommands) {
  using Commands = std::map<std::string, std::string, std::less<>>;
  // AddCommand refuses "nope".
  client_.refused = {"nope"};
  const std::string one = write("one.irs",
                                "alias Greet { msg $chan hello $1 }\n"
                                "alias join { echo never }\n"
                                "alias nope { echo refused }\n");
  ASSERT_TRUE(set_->Load(one));
  // The alias Greet is offered in lower case as /greet. join is held back because WeeChat has it,
  // and nope because WeeChat refused it; both stay runnable through /ircscript run.
  EXPECT_EQ(client_.take(),
            (Calls{"print / ircscript: loaded one (" + one + ")",
                   "print / ircscript: one: aliases as commands: /greet",
                   "print / ircscript: one: aliases not offered as commands (run them with "
                   "/ircscript run one ALIAS): /join (WeeChat has that command), /nope (WeeChat "
                   "refused it)"}));
  // Commands maps each offered command to the script offering it.
  EXPECT_EQ(set_->Commands(), (Commands{{"greet", "one"}}));
  EXPECT_EQ(client_.commands, std::set<std::string>{"greet"});

  // Run as a command, from a channel's buffer.
  EXPECT_TRUE(set_->RunCommand("greet", {"bob"}, {"net", "#c"}));
  // The channel's buffer becomes $chan, as with Run.
  EXPECT_EQ(client_.take(), Calls{"command net/ /msg -server net #c hello bob"});

  // A later script does not take a command an earlier one offers.
  const std::string two = write("two.irs", "alias greet { echo two }\nalias wave { echo wave }");
  // two asks for greet, which one already holds, and for wave.
  ASSERT_TRUE(set_->Load(two));
  EXPECT_EQ(client_.take(), (Calls{"print / ircscript: loaded two (" + two + ")",
                                   "print / ircscript: two: aliases as commands: /wave",
                                   "print / ircscript: two: aliases not offered as commands (run "
                                   "them with /ircscript run two ALIAS): /greet (script one "
                                   "offers it)"}));
  EXPECT_EQ(set_->Commands(), (Commands{{"greet", "one"}, {"wave", "two"}}));

  // A reload follows the new text; an unload hands the command on.
  write("one.irs", "alias hello { echo hello }");
  // one's new text drops greet, so on reload greet passes to two, which also has it.
  ASSERT_TRUE(set_->Reload("one"));
  EXPECT_EQ(set_->Commands(), (Commands{{"greet", "two"}, {"hello", "one"}, {"wave", "two"}}));
  // Unloading two removes greet and wave from WeeChat; only one's hello remains.
  ASSERT_TRUE(set_->Unload("two"));
  EXPECT_EQ(set_->Commands(), (Commands{{"hello", "one"}}));
  EXPECT_EQ(client_.commands, std::set<std::string>{"hello"});
  client_.take();
  // greet is offered by no script now.
  EXPECT_FALSE(set_->RunCommand("greet", {}, {}));
  EXPECT_EQ(client_.take(), Calls{"error / ircscript: no script offers /greet"});
  // Destroying the set removes every command it added, and FakeClient checks that each removal
  // matches one.
  set_.reset();
  EXPECT_TRUE(client_.commands.empty());
}

TEST_F(Scripts, AutoloadFolderAndLintByName) {
  const std::string folder = dir_ + "/autoload";
  // Inside the folder: a directory named like a script, scripts b and a, and a file without
  // ".irs".
  std::filesystem::create_directory(folder);
  std::filesystem::create_directory(folder + "/dir.irs");
  write("autoload/b.irs", "alias b { echo b }");
  write("autoload/a.irs", "alias a { if($1) { echo a } }");
  write("autoload/notes.txt", "alias c { echo c }");
  // A b is loaded first from outside the folder, so the folder's b clashes by name.
  const std::string b = write("b.irs", "alias b { echo first }");
  ASSERT_TRUE(set_->Load(b));
  // Names shows that only a was added: dir.irs is a directory, notes.txt lacks the suffix, and the
  // name b is taken. The missing folder adds nothing.
  set_->LoadFolder(folder);
  set_->LoadFolder(dir_ + "/missing");
  // Names lists scripts in load order.
  EXPECT_EQ(set_->Names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(set_->PathOf("a"), folder + "/a.irs");
  EXPECT_EQ(set_->PathOf("b"), b);
  // An unknown name has an empty path.
  EXPECT_EQ(set_->PathOf("c"), "");
}

TEST_F(Scripts, LoadUnloadReloadListVars) {
  // A directory named like a script, for the not-a-regular-file row.
  std::filesystem::create_directory(dir_ + "/sub.irs");
  struct Case {
    std::function<bool()> op;
    bool ok;
    Calls want;
  };
  // set1 sets one global and counts in another; both must outlive the reload below.
  const std::string a = write("a.irs", "alias set1 { set %greeting hello | inc %count }");
  // Rows run in order on one set. The second load of a is refused by name; a missing file reports
  // the system's error; a directory is refused; "my script.irs" is refused for its space. A run
  // prints nothing. After set1 and set2 have each run once, Vars shows %count 2 and %greeting
  // hello.
  const Case cases[] = {
      {[&] { return set_->Load(a); },
       true,
       {"print / ircscript: loaded a (" + a + ")",
        "print / ircscript: a: aliases as commands: /set1"}},
      {[&] { return set_->Load(a); },
       false,
       {"error / ircscript: a script named a is already loaded (/ircscript reload a)"}},
      {[&] { return set_->Load(dir_ + "/none.irs"); },
       false,
       {"error / ircscript: cannot load " + dir_ + "/none.irs: No such file or directory"}},
      {[&] { return set_->Load(dir_ + "/sub.irs"); },
       false,
       {"error / ircscript: cannot load " + dir_ + "/sub.irs: not a regular file"}},
      {[&] { return set_->Load(write("my script.irs", "")); },
       false,
       {"error / ircscript: cannot load " + dir_ +
        "/my script.irs: a script's name (its file name without .irs) must be non-empty, without "
        "spaces or commas"}},
      {[&] { return set_->Run("a", "set1", {}, {}); }, true, {}},
      {[&] {
         // a.irs is rewritten before the reload, so the new text has only set2.
         write("a.irs", "alias set2 { inc %count }");
         return set_->Reload("a");
       },
       true,
       {"print / ircscript: reloaded a (" + a + ")",
        "print / ircscript: a: aliases as commands: /set2"}},
      // The reloaded text replaced the aliases; the globals stayed.
      {[&] { return set_->Run("a", "set1", {}, {}); },
       false,
       {"error / ircscript: a has no alias set1"}},
      {[&] { return set_->Run("a", "set2", {}, {}); }, true, {}},
      {[&] { return set_->Vars("a"); },
       true,
       {"print / ircscript: a: 2 global variables", "print /   %count = 2",
        "print /   %greeting = hello"}},
      {[&] {
         // List prints a count, then each script with its path.
         set_->List();
         return true;
       },
       true,
       {"print / ircscript: 1 script:", "print /   a  " + a}},
      {[&] { return set_->Unload("a"); }, true, {"print / ircscript: unloaded a"}},
      {[&] { return set_->Unload("a"); }, false, {"error / ircscript: no script named a"}},
      {[&] { return set_->Reload("a"); }, false, {"error / ircscript: no script named a"}},
      {[&] {
         // After the unload nothing is listed.
         set_->List();
         return true;
       },
       true,
       {"print / ircscript: no script loaded"}},
  };
  // step numbers each row in the trace.
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(step++);
    EXPECT_EQ(c.op(), c.ok);
    EXPECT_EQ(client_.take(), c.want);
  }
}

TEST_F(Scripts, GlobalsAndTablesOutliveTheScriptAndTheSet) {
  // up increments %karma and records its argument in table seen. show prints the count, the entry
  // for $1 and the table's size.
  const std::string karma =
      write("karma.irs",
            "alias up { inc %karma | hadd seen $1 here }\n"
            "alias show { echo karma %karma seen $hget(seen,$1) $hcount(seen) }\n");
  // The state directory is set before the load, so the script's state lives in dir_/karma.state.
  set_->SetStateDir(dir_);
  ASSERT_TRUE(set_->Load(karma));
  EXPECT_TRUE(set_->Run("karma", "up", {"bob"}, {}));
  EXPECT_TRUE(set_->Run("karma", "up", {"ann"}, {}));
  // Unloading saves; a second load finds what the first left.
  ASSERT_TRUE(set_->Unload("karma"));
  ASSERT_TRUE(set_->Load(karma));
  client_.take();
  EXPECT_TRUE(set_->Run("karma", "show", {"ann"}, {}));
  // Two ups, for bob and ann: karma 2, ann seen, two entries.
  EXPECT_EQ(client_.take(), Calls{"print / karma 2 seen here 2"});
  // So does a new set, as after /quit and a new start.
  EXPECT_TRUE(set_->Run("karma", "up", {"cy"}, {}));
  // The new set is built before the assignment destroys the old one. The expected karma 3 below
  // needs the old set's state for cy to be readable by the new load.
  set_ = std::make_unique<ScriptSet>(client_);
  set_->SetStateDir(dir_);
  ASSERT_TRUE(set_->Load(karma));
  client_.take();
  EXPECT_TRUE(set_->Run("karma", "show", {"cy"}, {}));
  // Three ups by now: bob, ann and cy.
  EXPECT_EQ(client_.take(), Calls{"print / karma 3 seen here 3"});
  // The state file is readable and writable by its owner only.
  EXPECT_EQ(
      std::filesystem::status(dir_ + "/karma.state").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second WeeChat (another set) on the same state file is refused, and
  // the first keeps it.
  FakeClient second;
  // A set with its own client on the same directory stands for another process.
  ScriptSet other(second);
  other.SetStateDir(dir_);
  // set_ still holds karma.state, so this load is refused with that reason.
  EXPECT_FALSE(other.Load(karma));
  EXPECT_EQ(second.take(), Calls{"error / ircscript: cannot load karma: state file " + dir_ +
                                 "/karma.state: another process is using it"});
  // The refusal left the first set's state intact.
  EXPECT_TRUE(set_->Run("karma", "show", {"cy"}, {}));
  EXPECT_EQ(client_.take(), Calls{"print / karma 3 seen here 3"});
}

TEST_F(Scripts, AStateFileThatIsNotOursRefusesTheLoad) {
  const std::string path = write("notes.irs", "alias a { inc %x }");
  // A state file that already exists with other content.
  write("notes.state", "not a database");
  std::filesystem::permissions(dir_ + "/notes.state", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
  set_->SetStateDir(dir_);
  // The load is refused, the file is kept as it was, and no script is added.
  EXPECT_FALSE(set_->Load(path));
  EXPECT_EQ(client_.take(),
            Calls{"error / ircscript: cannot load notes: state file " + dir_ +
                  "/notes.state: it is not an SQLite database; it was left untouched"});
  EXPECT_TRUE(set_->Names().empty());
}

TEST_F(Scripts, LintPrintsTheDiagnosticsOfAFile) {
  struct Case {
    std::string path;
    bool ok;
    Calls want;
  };
  const std::string clean = write("clean.irs", "alias a { echo hi }");
  const std::string glued = write("glued.irs", "alias a {\n  if($1) { echo x }\n");
  const std::string control = write("control.irs", "on *:FO\x19O:#:{ echo x }");
  // Lint returns true whenever the file could be read, findings or not. Positions are line:column:
  // "if(" sits at 2:3 after two spaces of indent. The control byte is shown escaped as \x19.
  const Case cases[] = {
      {clean, true, {"print / ircscript: " + clean + ": no findings"}},
      {glued,
       true,
       {"print / ircscript: " + glued +
            ": 1 finding (each code is explained in the language reference, docs/LANGUAGE.md)",
        "print /   2:3: warning: \"if(\" is not an if statement: without a space before \"(\" "
        "the line is a command sent to the server [keyword-paren]"}},
      // Script text quoted in a message never carries WeeChat's colour codes.
      {control,
       true,
       {"print / ircscript: " + control +
            ": 1 finding (each code is explained in the language reference, docs/LANGUAGE.md)",
        "print /   1:6: warning: \"FO\\x19O\" is not an event the engine fires, so this handler "
        "never runs; the event is the second field, as in on *:TEXT:... [unknown-event]"}},
      {dir_ + "/none.irs",
       false,
       {"error / ircscript: cannot lint " + dir_ + "/none.irs: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(set_->Lint(c.path), c.ok);
    EXPECT_EQ(client_.take(), c.want);
  }
}

TEST_F(Scripts, LimitsBoundEveryRun) {
  // spin loops forever; big doubles %b until stopped.
  load("spin",
       "alias spin { var %i 0 | while (1) { inc %i } | echo never }\nalias big { set %b x | "
       "while (1) { set %b %b $+ %b } }");
  // A 1000-statement bound stops spin's loop before "echo never", and Run still reports true.
  set_->SetLimits({.maxStatements = 1000});
  EXPECT_TRUE(set_->Run("spin", "spin", {}, {"net", "#c"}));
  set_->SetLimits(DefaultLimits());
  // Back to the defaults, so the text bound is what stops the doubling.
  EXPECT_TRUE(set_->Run("spin", "big", {}, {"net", "#c"}));
  EXPECT_TRUE(set_->Vars("spin"));
  const Calls calls = client_.take();
  // Only Vars' two lines arrive, so neither bounded run printed anything. From one byte, 16
  // doublings reach 65536 bytes; the next would be 131072. The line shows the first 400 bytes and
  // the size.
  ASSERT_EQ(calls.size(), 2u);
  // The doubling stopped at the text bound: 64 KiB fits, 128 KiB does not.
  EXPECT_EQ(calls[1], "print /   %b = " + std::string(400, 'x') + "... (65536 bytes)");
}

TEST(WeechatAdapter, NickOf) {
  struct Case {
    std::string prefixes, isupport, want;  // want: prefixes, then "o" and "v" when set
  };
  // "@ " under the default PREFIX is o at place 0; " +" puts "+" at place 1, which is v. "  @ +"
  // under qaohv puts "@" at place 2, o itself, and "+" at place 4, v. "(y)!" has neither o nor v.
  const Case cases[] = {
      {"@ ", "", "@o"},
      {" +", "(ov)@+", "+v"},
      {"@+", "(ov)@+", "@+ov"},
      {"  ", "(ov)@+", ""},
      {"", "", ""},
      // A status above "o" is an operator too; halfop is not.
      {"~    ", "(qaohv)~&@%+", "~o"},
      {"   % ", "(qaohv)~&@%+", "%"},
      {"  @ +", "(qaohv)~&@%+", "@+ov"},
      // A PREFIX without "o": nobody is an operator.
      {"!", "(y)!", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.prefixes + "] " + c.isupport);
    const ChannelNick n = NickOf("bob", c.prefixes, c.isupport);
    EXPECT_EQ(n.nick, "bob");
    // Joins the kept prefixes with the "o" and "v" flags, so one string checks all three fields.
    EXPECT_EQ(n.prefixes + (n.op ? "o" : "") + (n.voice ? "v" : ""), c.want);
  }
}

TEST_F(Scripts, ChannelStateComesFromTheNickList) {
  // Checks, in order: channel count, second channel, nick count, second nick, our op status, amy's
  // voice under another case, her modes, an absent nick, and an unknown channel, bracketed so an
  // empty result shows.
  load("who",
       "alias t { echo $channels(0) $channels(2) $nicks(#c,0) $nicks(#c,2) $isop($me,#c) "
       "$isvoice(AMY,#c) $nickmodes(#c,amy) $ison(eve,#c) [ $+ $nicks(#x,0) $+ ] }\n");
  EXPECT_TRUE(set_->Run("who", "t", {}, {"net", "#c"}));
  // From the fake's net: 2, #d, 2, amy, Me opped, amy voiced, "+", eve absent, #x empty.
  EXPECT_EQ(client_.take(), Calls{"print net/#c 2 #d 2 amy $true $true + $false []"});
  // Another server's channels are its own; the core buffer has none.
  EXPECT_TRUE(set_->Run("who", "t", {}, {"other", "bob"}));
  // The fake knows no channels on other, and the core buffer has no server, so every item comes
  // out false or empty.
  EXPECT_TRUE(set_->Run("who", "t", {}, {}));
  EXPECT_EQ(client_.take(), (Calls{"print other/bob $false $false  $false []",
                                   "print / $false $false  $false []"}));
  // A timer thread cannot ask WeeChat: it learns nothing.
  std::optional<std::vector<std::string>> channels = std::vector<std::string>{};
  // Both start as engaged empty vectors, so nullopt afterwards shows the calls themselves returned
  // nothing.
  std::optional<std::vector<ChannelNick>> nicks = std::vector<ChannelNick>{};
  // Queries made from a thread other than the set's main thread give nullopt.
  std::thread([&] {
    channels = set_->channels("net");
    nicks = set_->nicks("net", "#c", "");
  }).join();
  EXPECT_EQ(channels, std::nullopt);
  EXPECT_FALSE(nicks.has_value());
}

TEST_F(Scripts, TimerCallsWaitForTheMainLoop) {
  // timer 2 1 repeats the msg twice at one-second intervals; timer 1 1 echoes once.
  load("tick", "on *:TEXT:go:#:{ timer 2 1 msg $chan tick | timer 1 1 echo tock }");
  set_->OnMessage("net", {"bob", "PRIVMSG", {"#c", "go"}});
  // The handler only starts timers, so nothing is sent during the run.
  EXPECT_EQ(client_.take(), Calls{});
  // Nothing reaches the client from a timer thread; Drain carries the calls
  // out, on this thread, in the place the script last ran for.
  const Calls got = drainUntil([](const Calls& c) { return c.size() >= 3; });
  // The timers woke the main loop at least once.
  EXPECT_GE(client_.wakes.load(), 1);
  ASSERT_EQ(got.size(), 3u);
  // Three calls in all; the order between timers is not fixed, so they are counted.
  EXPECT_EQ(std::count(got.begin(), got.end(), "command net/ /msg -server net #c tick"), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), "print net/#c tock"), 1);
}

TEST_F(Scripts, NothingAfterUnloadWithTimersPendingAndFiring) {
  // many starts 50 one-second timers and one an hour off; other starts one.
  load("many",
       "on *:TEXT:go:#:{ var %i 0 | while (%i < 50) { timer 1 1 echo t %i | inc %i } | timer 1 "
       "3600 echo late }");
  load("other", "on *:TEXT:go:#:{ timer 1 1 echo other }");
  set_->OnMessage("net", {"bob", "PRIVMSG", {"#c", "go"}});
  // Unload while the 50 timers fire.
  ircscript::testing::PollUntil([&] { return client_.wakes.load() != 0; }, std::chrono::seconds(10),
                                std::chrono::milliseconds(1));
  // The poll above waited for the first Wake, so this unload falls while many's timers fire or
  // wait in the queue.
  ASSERT_TRUE(set_->Unload("many"));
  // Discards the unload note.
  client_.take();
  // Only other's echo may reach the client; none of many's queued or later calls.
  const Calls got = drainUntil([](const Calls& c) { return !c.empty(); });
  EXPECT_EQ(got, Calls{"print net/#c other"});
  // A further drain finds nothing left.
  set_->Drain();
  EXPECT_EQ(client_.take(), Calls{});
}

TEST_F(Scripts, TheSetGoesWithTimersPending) {
  // Three one-second timers and one an hour away.
  load("p", "on *:TEXT:go:#:{ timer 3 1 echo a | timer 1 3600 echo b }");
  set_->OnMessage("net", {"bob", "PRIVMSG", {"#c", "go"}});
  set_.reset();  // as at /quit or /plugin unload: returns promptly, no call afterwards
  // Nothing reached the client during the reset or from a timer.
  EXPECT_EQ(client_.take(), Calls{});
}

TEST_F(Scripts, UnloadFromInsideTheScriptsOwnHostCall) {
  // A WeeChat trigger on the script's output may unload it: the rest of
  // that run reaches nothing, and the engine goes once the run is over.
  load("self", "on *:TEXT:*:#:{ echo bye | echo after }");
  load("next", "on *:TEXT:*:#:{ echo next }");
  // Unloads self from inside its own print of "bye", as a WeeChat trigger might.
  client_.onPrint = [&](const std::string& text) {
    if (text == "bye") set_->Unload("self");
  };
  set_->OnMessage("net", {"bob", "PRIVMSG", {"#c", "x"}});
  // "after" never appears and the unload note comes between. next still gets the event.
  EXPECT_EQ(client_.take(),
            (Calls{"print net/#c bye", "print / ircscript: unloaded self", "print net/#c next"}));
  // Only next stays loaded.
  EXPECT_EQ(set_->Names(), std::vector<std::string>{"next"});
}

TEST_F(Scripts, QueuedTimerCallsAreBounded) {
  // 600 timers of 30,000 bytes each fire while the main loop is busy: more
  // than the queue takes.
  load("flood",
       "on *:TEXT:go:#:{\n"
       "  set %b x\n"
       "  while ($len(%b) < 30000) { set %b %b $+ %b }\n"
       "  set %b $left(%b,30000)\n"
       "  var %i 0\n"
       "  while (%i < 600) { timer 1 1 echo %b | inc %i }\n"
       "}");
  // Setting 600 timers may take longer than a run's default bound; and one
  // handler's timers may hold a quarter of the engine's timer bound, which
  // must take all 600 (18 MB) here.
  set_->SetLimits({.maxTimerBytes = std::size_t{128} << 20});
  // Each timer carries 30000 bytes: %b doubles from 1 to 32768, the first size not below 30000,
  // and $left cuts it to 30000. 600 timers make 18,000,000 bytes.
  set_->OnMessage("net", {"bob", "PRIVMSG", {"#c", "go"}});
  // The run only sets timers.
  EXPECT_EQ(client_.take(), Calls{});
  ScriptSet::QueueState q;
  // Polled until every timer is accounted for, queued or dropped.
  ircscript::testing::PollUntil(
      [&] {
        q = set_->Queued();
        return q.calls + q.dropped >= 600;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  EXPECT_EQ(q.calls + q.dropped, 600u);
  // The queue takes as many whole 30000-byte calls as fit. At the 16 MiB the expected message
  // names, 16777216 / 30000 = 559, leaving 41 dropped.
  EXPECT_EQ(q.calls, ScriptSet::kMaxQueuedBytes / 30000);
  EXPECT_LE(q.bytes, ScriptSet::kMaxQueuedBytes);
  set_->Drain();
  const Calls calls = client_.take();
  // The drain gives one line for the drops, first, then each queued call.
  ASSERT_EQ(calls.size(), q.calls + 1);
  EXPECT_EQ(calls[0], "error / ircscript: " + std::to_string(q.dropped) +
                          " host calls from timers dropped: more than 16 MiB were waiting");
  // Draining empties the queue.
  EXPECT_EQ(set_->Queued().calls, 0u);
}

}  // namespace
}  // namespace ircscript::weechat
