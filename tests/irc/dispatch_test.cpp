// SPDX-License-Identifier: MIT
// What received messages mean to the script: each kind of message reaches
// the right engine event with the right nick, target and text (seen through
// what the script then sends), CTCP VERSION and PING are answered, other
// CTCPs and server notices are not the script's, and the host's answers
// follow the dispatch.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bot.hpp"
#include "log.hpp"
#include "message.hpp"
#include "output.hpp"
#include "recording_sender.hpp"

namespace ircscript::irc {
namespace {

// Each handler reports what it saw as one line to #log.
constexpr const char* kScript =
    "on *:TEXT:*:*:{ msg #log text $nick $target $chan $active : $1- }\n"
    "on *:ACTION:*:*:{ msg #log action $nick $target : $1- }\n"
    "on *:NOTICE:*:*:{ msg #log notice $nick $target : $1- }\n"
    "on *:JOIN:#:{ msg #log join $nick $chan }\n"
    "on *:PART:#:{ msg #log part $nick $chan }\n"
    "on *:QUIT:{ msg #log quit $nick : $1- }\n"
    "on *:NICK:{ msg #log nick $nick $1 }\n"
    "on *:CONNECT:{ msg #log connect $me $network $server }\n"
    "on *:DISCONNECT:{ msg #log disconnect }\n"
    "alias hello { msg #log hello $1- $chan }\n";

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : host_(sender_), engine_(Engine::New(host_)) {
    engine_->Load(kScript);
    bot_ = std::make_unique<Bot>(
        BotConfig{{"#lobby", "#other"}, {{"hello", {"a", "b"}}}, "ircscript 9.9", 1000, {}},
        *engine_, host_, sender_);
  }
  ~DispatchTest() override {
    bot_->Stop();
    engine_.reset();
  }
  // Feeds `line` as received and returns what was sent because of it.
  std::vector<std::string> feed(const std::string& line) {
    auto message = ParseMessage(line);
    EXPECT_TRUE(message) << line;
    if (message) bot_->OnMessage(*message);
    EXPECT_TRUE(bot_->Drain(5s));
    return sender_.Take();
  }

  RecordingSender sender_;
  BotHost host_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Bot> bot_;
};

TEST_F(DispatchTest, EachMessageReachesItsEvent) {
  struct Case {
    std::string received;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {":alice!a@h PRIVMSG #lobby :hello there",
       {"PRIVMSG #log :text alice #lobby #lobby #lobby : hello there"}},
      // A private message: the target is the bot, there is no channel, and
      // the active target is the sender (the last channel stays).
      {":alice!a@h PRIVMSG bot :psst", {"PRIVMSG #log :text alice bot  alice : psst"}},
      {":alice!a@h PRIVMSG #lobby :\x01"
       "ACTION waves\x01",
       {"PRIVMSG #log :action alice #lobby : waves"}},
      {":alice!a@h PRIVMSG #lobby :\x01"
       "ACTION no closing",
       {"PRIVMSG #log :action alice #lobby : no closing"}},
      {":alice!a@h NOTICE bot :note", {"PRIVMSG #log :notice alice bot : note"}},
      {":alice!a@h JOIN #lobby", {"PRIVMSG #log :join alice #lobby"}},
      {":alice!a@h JOIN :#lobby", {"PRIVMSG #log :join alice #lobby"}},
      {":alice!a@h PART #lobby :bye", {"PRIVMSG #log :part alice #lobby"}},
      {":alice!a@h QUIT :gone fishing", {"PRIVMSG #log :quit alice : gone fishing"}},
      {":alice!a@h NICK :alicia", {"PRIVMSG #log :nick alice alicia"}},
      // Answered by the bot itself, and never the script's.
      {":alice!a@h PRIVMSG bot :\x01VERSION\x01", {"NOTICE alice :\x01VERSION ircscript 9.9\x01"}},
      {":alice!a@h PRIVMSG bot :\x01PING 12345\x01", {"NOTICE alice :\x01PING 12345\x01"}},
      {":alice!a@h PRIVMSG bot :\x01"
       "FINGER\x01",
       {}},
      {":alice!a@h PRIVMSG bot :\x01"
       "DCC SEND x 1 2 3\x01",
       {}},
      {":alice!a@h NOTICE bot :\x01VERSION other 1.0\x01", {}},
      {":irc.test NOTICE bot :*** server notice", {}},
      {":irc.test 372 bot :- motd", {}},
      {"PRIVMSG #lobby :no source", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.received));
    EXPECT_EQ(feed(c.received), c.sent);
  }
}

TEST_F(DispatchTest, RegistrationJoinsRunsConnectThenTheCallsAndAnswersFollow) {
  feed(":irc.test 005 bot CHANTYPES=# NETWORK=TestNet NICKLEN=30 :are supported");
  EXPECT_EQ(host_.Network(), "TestNet");
  Registration registration({"bot", "bot", "Bot", std::nullopt}, [] { return 0; });
  registration.Feed(*ParseMessage(":irc.test 001 bot :Welcome"));
  bot_->OnRegistered(registration);
  ASSERT_TRUE(bot_->Drain(5s));
  EXPECT_EQ(sender_.Take(), (std::vector<std::string>{"JOIN #lobby", "JOIN #other",
                                                      "PRIVMSG #log :connect bot TestNet irc.test",
                                                      "PRIVMSG #log :hello a b #lobby"}));
  EXPECT_EQ(host_.Server(), "irc.test");
  bot_->OnDisconnected("lost");
  ASSERT_TRUE(bot_->Drain(5s));
  EXPECT_EQ(sender_.Take(), std::vector<std::string>{"PRIVMSG #log :disconnect"});
}

// What is a channel is what the server's ISUPPORT CHANTYPES says, for the
// bot (its active target) and the engine ($chan, the "#" handlers) alike,
// until the connection ends.
TEST_F(DispatchTest, ChannelTypesComeFromTheServer) {
  Registration registration({"bot", "bot", "Bot", std::nullopt}, [] { return 0; });
  registration.Feed(*ParseMessage(":irc.test 001 bot :Welcome"));
  bot_->OnRegistered(registration);
  ASSERT_TRUE(bot_->Drain(5s));
  sender_.Take();
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      // The protocol's default: # and &.
      {":alice!a@h PRIVMSG +modeless :hi", {"PRIVMSG #log :text alice +modeless  alice : hi"}},
      {":alice!a@h PRIVMSG &local :hi", {"PRIVMSG #log :text alice &local &local &local : hi"}},
      {":irc.test 005 bot NETWORK=TestNet CHANTYPES=#+ :are supported", {}},
      {":alice!a@h PRIVMSG +modeless :hi",
       {"PRIVMSG #log :text alice +modeless +modeless +modeless : hi"}},
      {":alice!a@h PRIVMSG &local :hi", {"PRIVMSG #log :text alice &local  alice : hi"}},
      {":alice!a@h JOIN +modeless", {"PRIVMSG #log :join alice +modeless"}},
      // A server with no channel prefixes at all.
      {":irc.test 005 bot CHANTYPES= :are supported", {}},
      {":alice!a@h PRIVMSG #lobby :hi", {"PRIVMSG #log :text alice #lobby  alice : hi"}},
  };
  for (const auto& [received, sent] : steps) {
    SCOPED_TRACE(received);
    EXPECT_EQ(feed(received), sent);
  }
  // A new connection starts from the default again.
  bot_->OnDisconnected("lost");
  bot_->OnRegistered(registration);
  ASSERT_TRUE(bot_->Drain(5s));
  sender_.Take();
  EXPECT_EQ(feed(":alice!a@h PRIVMSG +modeless :hi"),
            std::vector<std::string>{"PRIVMSG #log :text alice +modeless  alice : hi"});
  EXPECT_EQ(feed(":alice!a@h PRIVMSG #lobby :hi"),
            std::vector<std::string>{"PRIVMSG #log :text alice #lobby #lobby #lobby : hi"});
}

TEST(Dispatch, ChannelsJoinWithTheirKeys) {
  RecordingSender sender;
  BotHost host(sender);
  auto engine = Engine::New(host);
  BotConfig config{{"#open", "#locked", "#last"}, {}, "v", 10, {}};
  config.keys = {"", "sesame"};
  Bot bot(std::move(config), *engine, host, sender);
  Registration registration({"bot", "bot", "Bot", std::nullopt}, [] { return 0; });
  registration.Feed(*ParseMessage(":irc.test 001 bot :Welcome"));
  bot.OnRegistered(registration);
  ASSERT_TRUE(bot.Drain(5s));
  EXPECT_EQ(sender.Take(),
            (std::vector<std::string>{"JOIN #open", "JOIN #locked sesame", "JOIN #last"}));
}

TEST_F(DispatchTest, CtcpAnswersAreRateLimited) {
  auto start = std::chrono::steady_clock::now();
  int answers = 0;
  for (int i = 0; i < 10; ++i) {
    answers += static_cast<int>(feed(":alice!a@h PRIVMSG bot :\x01PING x\x01").size());
  }
  // Three at once, then one per five seconds however slow this machine is.
  auto refills = (std::chrono::steady_clock::now() - start) / std::chrono::seconds(5);
  EXPECT_GE(answers, 3);
  EXPECT_LE(answers, 3 + refills);
}

// A stranger picks the target of an ordinary handler: a word too long to
// leave room for text sends nothing (it once sent 23 lines, 14 of them
// cutting a character in half).
TEST_F(DispatchTest, AStrangersLongTargetSendsNothing) {
  Log::SetSink([](std::string_view) {});
  engine_->Load("on *:TEXT:!tell *:#:{ msg $2 $3- }\n");
  EXPECT_EQ(feed(":alice!a@h PRIVMSG #lobby :!tell bob h\xc3\xa9llo"),
            std::vector<std::string>{"PRIVMSG bob :h\xc3\xa9llo"});
  EXPECT_EQ(feed(":alice!a@h PRIVMSG #lobby :!tell " + std::string(437, 'w') + " h\xc3\xa9llo"),
            std::vector<std::string>{});
  // A CTCP from a nick the server lets be that long gets no answer.
  EXPECT_EQ(feed(":" + std::string(437, 'n') + "!a@h PRIVMSG bot :\x01VERSION\x01"),
            std::vector<std::string>{});
  Log::SetSink(nullptr);
}

TEST_F(DispatchTest, HandlersStoppedByALimitAreLogged) {
  std::mutex mu;
  std::vector<std::string> logged;
  Log::SetSink([&](std::string_view entry) {
    std::lock_guard lock(mu);
    logged.emplace_back(entry);
  });
  engine_->Load(
      "on *:TEXT:!spin:#:{ while (1) { set %x 1 } }\n"
      "on *:TEXT:!ok:#:{ set %y 1 }\n");
  engine_->SetLimits({.maxStatements = 1000});
  feed(":alice!a@h PRIVMSG #lobby :!ok");
  feed(":alice!a@h PRIVMSG #lobby :!spin");
  Log::SetSink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("warning: the TEXT handlers: 1 stopped by a limit"), std::string::npos)
      << logged[0];
}

// A refused JOIN or nick is the operator's to know at the default level;
// the script sees nothing of it.
TEST_F(DispatchTest, RefusedJoinsAndNicksAreLogged) {
  struct Case {
    std::string received;
    std::string logged;  // empty: nothing
  };
  const std::vector<Case> cases = {
      {":irc.test 471 bot #full :Cannot join channel (+l)",
       "warning: cannot join #full: channel is full (471)"},
      {":irc.test 473 bot #club :Cannot join channel (+i)",
       "warning: cannot join #club: channel is invite-only (473)"},
      {":irc.test 474 bot #x :Cannot join channel (+b)",
       "warning: cannot join #x: banned from the channel (474)"},
      {":irc.test 475 bot #k :Cannot join channel (+k)",
       "warning: cannot join #k: wrong or missing channel key (475)"},
      {":irc.test 405 bot #many :You have joined too many channels",
       "warning: cannot join #many: the bot is in too many channels (405)"},
      {":irc.test 403 bot #gone :No such channel", "warning: no such channel: #gone (403)"},
      {":irc.test 433 bot taken :Nickname is already in use",
       "warning: the server refuses the nick taken: Nickname is already in use (433)"},
      {":irc.test 432 bot b@d :Erroneous Nickname",
       "warning: the server refuses the nick b@d: Erroneous Nickname (432)"},
      // The server's text cannot forge a log line.
      {":irc.test 471 bot #a\x01"
       "b :full",
       "warning: cannot join #a\\x01b: channel is full (471)"},
      {":irc.test 471 bot", ""},
      {":irc.test 366 bot #lobby :End of NAMES list", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    std::vector<std::string> logged;
    Log::SetSink([&](std::string_view entry) { logged.emplace_back(entry); });
    EXPECT_EQ(feed(c.received), std::vector<std::string>{});
    Log::SetSink(nullptr);
    if (c.logged.empty()) {
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].substr(logged[0].find(' ') + 1), c.logged);
    }
  }
}

TEST(Dispatch, EventsDroppedWhileTheScriptIsBehindAreLoggedAsOneTotal) {
  std::mutex mu;
  std::vector<std::string> logged;
  Log::SetSink([&](std::string_view entry) {
    std::lock_guard lock(mu);
    logged.emplace_back(entry);
  });
  // The script's first line waits until all ten messages are in.
  class GatedSender : public RecordingSender {
   public:
    bool Send(std::string line) override {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      lock.unlock();
      return RecordingSender::Send(std::move(line));
    }
    void Open() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  } sender;
  BotHost host(sender);
  auto engine = Engine::New(host);
  engine->Load("on *:TEXT:*:#:{ msg #log $1 }\n");
  {
    Bot bot(BotConfig{{}, {}, "v", 2, {}}, *engine, host, sender);
    for (int i = 0; i < 10; ++i) {
      bot.OnMessage(*ParseMessage(":alice!a@h PRIVMSG #c :" + std::to_string(i)));
    }
    sender.Open();
    ASSERT_TRUE(bot.Drain(std::chrono::seconds(10)));
  }
  Log::SetSink(nullptr);
  // One running, two waiting at most: seven dropped at least.
  std::size_t ran = sender.Take().size();
  EXPECT_GE(ran, 1u);
  EXPECT_LE(ran, 3u);
  std::vector<std::string> totals;
  for (const auto& entry : logged) {
    if (entry.find("events dropped in all") != std::string::npos) totals.push_back(entry);
  }
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_NE(totals[0].find("behind: " + std::to_string(10 - ran) + " events dropped in all"),
            std::string::npos)
      << totals[0];
}

// The flow control the client heeds: from half the bound OnBatchEnd says
// no more, onRoom says when the script took the waiting events, and a
// batch past half the bound loses nothing.
TEST(Dispatch, ABatchEndSaysWhenHalfTheBoundWaitsAndRoomComesBack) {
  // The script's first line waits until the test opens the gate.
  class GatedSender : public RecordingSender {
   public:
    bool Send(std::string line) override {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      lock.unlock();
      return RecordingSender::Send(std::move(line));
    }
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  } sender;
  BotHost host(sender);
  auto engine = Engine::New(host);
  engine->Load("on *:TEXT:*:#:{ msg #log $1 }\n");
  std::mutex mu;
  std::condition_variable cv;
  int rooms = 0;
  BotConfig config{{}, {}, "v", 8, {}};
  config.onRoom = [&] {
    std::lock_guard lock(mu);
    ++rooms;
    cv.notify_all();
  };
  std::mutex logMu;
  std::vector<std::string> logged;
  Log::SetSink([&](std::string_view entry) {
    std::lock_guard lock(logMu);
    logged.emplace_back(entry);
  });
  {
    Bot bot(std::move(config), *engine, host, sender);
    auto feed = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        bot.OnMessage(*ParseMessage(":alice!a@h PRIVMSG #c :" + std::to_string(i)));
      }
    };
    feed(0, 1);
    EXPECT_TRUE(bot.OnBatchEnd());  // one waits, or none
    feed(1, 7);
    EXPECT_FALSE(bot.OnBatchEnd());  // six or seven wait: half of 8 or more
    {
      std::lock_guard lock(sender.mu);
      sender.open = true;
      sender.cv.notify_all();
    }
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return rooms == 1; }));
    lock.unlock();
    ASSERT_TRUE(bot.Drain(5s));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 7; ++i) expected.push_back("PRIVMSG #log :" + std::to_string(i));
  Log::SetSink(nullptr);
  EXPECT_EQ(sender.Take(), expected);
  EXPECT_TRUE(logged.empty()) << logged.front();
}

// A batch that comes while events still wait joins them behind: each
// event keeps its own sender, target and text, in order, whatever the
// events before it held.
TEST(Dispatch, BatchesQueuedBehindWaitingEventsKeepTheirTexts) {
  // The script's first line waits until the test opens the gate.
  class GatedSender : public RecordingSender {
   public:
    bool Send(std::string line) override {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      lock.unlock();
      return RecordingSender::Send(std::move(line));
    }
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  } sender;
  BotHost host(sender);
  auto engine = Engine::New(host);
  engine->Load(
      "on *:TEXT:*:*:{ msg #log text $nick $address $target : $1- }\n"
      "on *:NOTICE:*:*:{ msg #log notice $nick $target : $1- }\n"
      "on *:JOIN:#:{ msg #log join $nick $chan }\n"
      "on *:KICK:#:{ msg #log kick $nick $chan $knick : $1- }\n");
  const std::vector<std::vector<std::string>> batches = {
      {":a!x@one.example PRIVMSG #c :first of all", ":bb!y@h NOTICE #c :a notice"},
      {":ccc!z@h JOIN #c",
       ":dddd!w@a.much.longer.host.example PRIVMSG bot :" + std::string(300, 'p')},
      {":e!v@h KICK #c a :and a reason", ":f!u@h PRIVMSG #c :"},
      {":g!t@h PRIVMSG #c :last"},
  };
  const std::vector<std::string> expected = {
      "PRIVMSG #log :text a a!x@one.example #c : first of all",
      "PRIVMSG #log :notice bb #c : a notice",
      "PRIVMSG #log :join ccc #c",
      "PRIVMSG #log :text dddd dddd!w@a.much.longer.host.example bot : " + std::string(300, 'p'),
      "PRIVMSG #log :kick e #c a : and a reason",
      "PRIVMSG #log :text f f!u@h #c :",
      "PRIVMSG #log :text g g!t@h #c : last",
  };
  {
    Bot bot(BotConfig{{}, {}, "v", 100, {}}, *engine, host, sender);
    for (const auto& batch : batches) {
      for (const auto& line : batch) bot.OnMessage(*ParseMessage(line));
      EXPECT_TRUE(bot.OnBatchEnd());
    }
    {
      std::lock_guard lock(sender.mu);
      sender.open = true;
      sender.cv.notify_all();
    }
    ASSERT_TRUE(bot.Drain(5s));
  }
  EXPECT_EQ(sender.Take(), expected);
}

// With a bound of 1 half of it is nothing: an empty queue still has room,
// or the client would wait for room that never comes.
TEST(Dispatch, AnEmptyQueueAlwaysHasRoom) {
  RecordingSender sender;
  BotHost host(sender);
  auto engine = Engine::New(host);
  Bot bot(BotConfig{{}, {}, "v", 1, {}}, *engine, host, sender);
  EXPECT_TRUE(bot.OnBatchEnd());
  ASSERT_TRUE(bot.Drain(5s));
  EXPECT_TRUE(bot.OnBatchEnd());
}

// Kicks, topics, invitations, modes (with each op and voice as the
// server's PREFIX and CHANMODES say) and every line by its command.
TEST_F(DispatchTest, ChannelEventsModesAndRawLines) {
  engine_->Load(
      "on *:KICK:#:{ msg #log kick $nick $chan $knick : $1- }\n"
      "on *:TOPIC:#:{ msg #log topic $nick $chan : $1- }\n"
      "on *:INVITE:#:{ msg #log invite $nick $chan }\n"
      "on *:MODE:*:{ msg #log mode $nick $target : $1- }\n"
      "on *:OP:#:{ msg #log op $opnick }\n"
      "on *:DEOP:#:{ msg #log deop $opnick }\n"
      "on *:VOICE:#:{ msg #log voice $opnick }\n"
      "on *:DEVOICE:#:{ msg #log devoice $opnick }\n"
      "on *:RAW:4*:*:{ msg #log raw $rawcmd $nick : $1- }\n");
  struct Case {
    std::string received;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {":alice!a@h KICK #lobby bob :too  loud", {"PRIVMSG #log :kick alice #lobby bob : too loud"}},
      {":alice!a@h KICK #lobby bob", {"PRIVMSG #log :kick alice #lobby bob :"}},
      {":alice!a@h TOPIC #lobby :news today", {"PRIVMSG #log :topic alice #lobby : news today"}},
      {":alice!a@h INVITE bot :#secret", {"PRIVMSG #log :invite alice #secret"}},
      // Without an ISUPPORT, o and v take a nick, b/e/I/k a parameter, l
      // one when set.
      {":alice!a@h MODE #lobby +ovk-vl bob carl key dan",
       {"PRIVMSG #log :mode alice #lobby : +ovk-vl bob carl key dan", "PRIVMSG #log :op bob",
        "PRIVMSG #log :voice carl", "PRIVMSG #log :devoice dan"}},
      {":alice!a@h MODE #lobby -o+b bob *!*@x",
       {"PRIVMSG #log :mode alice #lobby : -o+b bob *!*@x", "PRIVMSG #log :deop bob"}},
      // The bot's own modes: no channel, no status.
      {":bot MODE bot :+i", {"PRIVMSG #log :mode bot bot : +i"}},
      {":irc.test 433 * bot :Nickname is already in use",
       {"PRIVMSG #log :raw 433 irc.test : * bot Nickname is already in use"}},
      {":irc.test 372 bot :- motd", {}},
      // The server's PREFIX and CHANMODES: q and h take a nick, f a
      // parameter when set; only o and v are OP and VOICE events.
      {":irc.test 005 bot PREFIX=(qaohv)~&@%+ CHANMODES=beI,k,fl,imnpst :are supported", {}},
      {":alice!a@h MODE #lobby +qfho owner 5:10 half bob",
       {"PRIVMSG #log :mode alice #lobby : +qfho owner 5:10 half bob", "PRIVMSG #log :op bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.received));
    EXPECT_EQ(feed(c.received), c.sent);
  }
}

// The OP and VOICE events read a MODE as the channel state does, with the
// PREFIX and CHANMODES of the connection they came on: a server that says
// it has no statuses gives no OP event, and a new connection starts from
// the defaults again.
TEST_F(DispatchTest, OpEventsReadModesAsTheChannelStateDoes) {
  engine_->Load(
      "on *:OP:#:{ msg #log op $opnick $isop($opnick,$chan) }\n"
      "on *:VOICE:#:{ msg #log voice $opnick $isvoice($opnick,$chan) }\n");
  Registration registration({"bot", "bot", "Bot", std::nullopt}, [] { return 0; });
  registration.Feed(*ParseMessage(":irc.test 001 bot :Welcome"));
  const std::vector<std::string> join = {":bot!b@h JOIN #lobby",
                                         ":irc.test 353 bot = #lobby :bot amy",
                                         ":irc.test 366 bot #lobby :End"};
  struct Case {
    std::string received;  // "connect": a new connection, on #lobby again with bot and amy
    std::vector<std::string> sent;
  };
  for (const std::string& line : join) feed(line);
  const std::vector<Case> cases = {
      {":irc.test 005 bot PREFIX=(qov)~@+ :are supported", {}},
      {":alice!a@h MODE #lobby +qv amy amy", {"PRIVMSG #log :voice amy $true"}},
      {":irc.test 005 bot PREFIX= :are supported", {}},
      {":alice!a@h MODE #lobby +o amy", {}},
      {"connect", {}},
      // The defaults again: q takes nothing, so o takes amy.
      {":alice!a@h MODE #lobby +qo amy bob", {"PRIVMSG #log :op amy $true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    if (c.received == "connect") {
      bot_->OnDisconnected("lost");
      bot_->OnRegistered(registration);
      ASSERT_TRUE(bot_->Drain(5s));
      for (const std::string& line : join) feed(line);
      sender_.Take();
      continue;
    }
    EXPECT_EQ(feed(c.received), c.sent);
  }
}

// A CTCP handler answers with ctcpreply, and the bot then does not; a
// request no handler took gets the bot's answer (VERSION, PING, TIME).
// Both kinds share one bound.
TEST_F(DispatchTest, CtcpHandlersAnswerFirst) {
  engine_->Load(
      "on *:CTCP:VERSION:*:{ ctcpreply $nick VERSION quizbot 2 }\n"
      "on *:CTCP:FINGER:*:{ msg #log finger $nick $target }\n");
  EXPECT_EQ(feed(":alice!a@h PRIVMSG bot :\x01VERSION\x01"),
            std::vector<std::string>{"NOTICE alice :\x01VERSION quizbot 2\x01"});
  EXPECT_EQ(feed(":alice!a@h PRIVMSG bot :\x01"
                 "FINGER\x01"),
            std::vector<std::string>{"PRIVMSG #log :finger alice bot"});
  const std::vector<std::string> time = feed(":alice!a@h PRIVMSG bot :\x01TIME\x01");
  ASSERT_EQ(time.size(), 1U);
  EXPECT_EQ(time[0].rfind("NOTICE alice :\x01TIME ", 0), 0U) << time[0];
  EXPECT_NE(time[0].find("+0000\x01"), std::string::npos) << time[0];
  // One answer was left of the three; then none, whoever sends it.
  const auto start = std::chrono::steady_clock::now();
  int answers = 0;
  for (int i = 0; i < 5; ++i) {
    answers += static_cast<int>(feed(":alice!a@h PRIVMSG bot :\x01VERSION\x01").size());
    answers += static_cast<int>(feed(":alice!a@h PRIVMSG bot :\x01PING 1\x01").size());
  }
  const auto refills = (std::chrono::steady_clock::now() - start) / std::chrono::seconds(5);
  EXPECT_GE(answers, 1);
  EXPECT_LE(answers, 1 + refills);
}

// RAW handlers see every line; with none, nothing is copied for them.
TEST_F(DispatchTest, RawHandlersSeeEveryLine) {
  engine_->Load("on *:RAW:*:*:{ msg #log raw $rawcmd $0 }\non *:TEXT:*:*:{ msg #log text }");
  EXPECT_EQ(feed(":alice!a@h PRIVMSG #lobby :hi there"),
            (std::vector<std::string>{"PRIVMSG #log :text", "PRIVMSG #log :raw PRIVMSG 3"}));
  EXPECT_EQ(feed(":irc.test 001 bot :Welcome"),
            std::vector<std::string>{"PRIVMSG #log :raw 001 2"});
  EXPECT_EQ(feed("PING :x"), std::vector<std::string>{});  // no source: no sender
}

}  // namespace
}  // namespace ircscript::irc
