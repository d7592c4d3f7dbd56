// SPDX-License-Identifier: MIT
// The bot's channel state over recorded server lines: NAMES with
// multi-prefix, modes with arguments, nick changes, kicks, the server's
// case mapping, the bounds; and the script asking it through the bot.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bot.hpp"
#include "channels.hpp"
#include "hostkit/modes.hpp"
#include "message.hpp"
#include "output.hpp"
#include "recording_sender.hpp"
#include "registration.hpp"

namespace ircscript::irc {
namespace {

// "nick/prefixes" with "o" for an operator and "v" for voice, for every
// nick on `channel` in order, space-separated; "-" when the bot is not on it.
std::string state(const ChannelTracker& t, const std::string& channel) {
  const auto count = t.NickCount(channel);
  if (!count) return "-";
  std::string out;
  for (std::size_t i = 1; i <= *count; ++i) {
    const auto n = t.NickAt(channel, i);
    if (!n) return out + " <missing>";
    if (!out.empty()) out += ' ';
    out += n->nick + "/" + n->prefixes + (n->op ? "o" : "") + (n->voice ? "v" : "");
  }
  return out;
}

struct Step {
  std::string line;
  std::string want;  // state(#c) after it
};

void play(ChannelTracker& t, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    const auto message = ParseMessage(s.line);
    ASSERT_TRUE(message.has_value());
    t.Observe(*message, "bot");
    EXPECT_EQ(state(t, "#c"), s.want);
  }
}

// One ISUPPORT token read over the defaults: what PREFIX and CHANMODES
// leave of the status modes, their prefixes and the modes with a parameter.
TEST(ModeSyntax, ReadsPrefixAndChanmodes) {
  const std::string many = "PREFIX=(abcdefghijklmnopqr)!\"#$%&'*,-./012345";  // 18 statuses
  const struct {
    std::string token;
    std::string status, prefixes, always, whenSet;
  } cases[] = {
      {"PREFIX=(qaohv)~&@%+", "qaohv", "~&@%+", "beIk", "l"},
      // Empty: the server gives no statuses.
      {"PREFIX=", "", "", "beIk", "l"},
      {"PREFIX", "", "", "beIk", "l"},
      // Unreadable: the defaults stay.
      {"PREFIX=(ov)@", "ov", "@+", "beIk", "l"},
      {"PREFIX=ov@+", "ov", "@+", "beIk", "l"},
      {"PREFIX=(ov@+", "ov", "@+", "beIk", "l"},
      {"PREFIXES=(y)!", "ov", "@+", "beIk", "l"},
      {many, "abcdefghijklmnop", "!\"#$%&'*,-./0123", "beIk", "l"},
      {"CHANMODES=IXbeg,k,FHJLfjl,ACKMNOPQRST", "ov", "@+", "IXbegk", "FHJLfjl"},
      // Kinds left out are empty.
      {"CHANMODES=b,k", "ov", "@+", "bk", ""},
      {"CHANMODES=", "ov", "@+", "", ""},
      {"NETWORK=TestNet", "ov", "@+", "beIk", "l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    ModeSyntax m;
    m.Read(c.token);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.prefixes, c.prefixes);
    EXPECT_EQ(m.always, c.always);
    EXPECT_EQ(m.whenSet, c.whenSet);
  }
}

// A mode change walked with the server's syntax: which parameter each
// status mode takes.
TEST(ModeSyntax, StatusChangesTakeTheirParametersInOrder) {
  ModeSyntax m;
  m.Read("PREFIX=(qov)~@+");
  m.Read("CHANMODES=b,k,l,nt");
  const struct {
    std::string modes;
    std::vector<std::string> args;
    std::vector<StatusChange> want;
  } cases[] = {
      {"+qo-v", {"amy", "bob", "cy"}, {{true, 'q', "amy"}, {true, 'o', "bob"}, {false, 'v', "cy"}}},
      // l takes one when set only; k and b always; n and t never.
      {"+lo-lo", {"5", "amy", "bob"}, {{true, 'o', "amy"}, {false, 'o', "bob"}}},
      {"-k+nb-to", {"key", "*!*@x", "amy"}, {{false, 'o', "amy"}}},
      // A mode short of its parameter ends the reading.
      {"+obv", {"amy", "*!*@x"}, {{true, 'o', "amy"}}},
      {"+o", {}, {}},
      // A mode the server did not name takes nothing.
      {"+zo", {"amy"}, {{true, 'o', "amy"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes);
    EXPECT_EQ(StatusChanges(m, c.modes, c.args), c.want);
  }
}

TEST(ChannelTracker, FoldName) {
  const struct {
    std::string name;
    CaseMapping mapping;
    std::string want;
  } cases[] = {
      {"Bob[A]\\~^", CaseMapping::kAscii, "bob[a]\\~^"},
      {"Bob[A]\\~^", CaseMapping::kRfc1459, "bob{a}|^^"},
      {"Bob[A]\\~^", CaseMapping::kStrictRfc1459, "bob{a}|~^"},
      {"#Ä{x}", CaseMapping::kRfc1459, "#Ä{x}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FoldName(c.name, c.mapping), c.want);
  }
}

TEST(ChannelTracker, NamesModesNicksAndKicks) {
  ChannelTracker t;
  play(t, {
              {":srv 005 bot PREFIX=(qaohv)~&@%+ CHANMODES=IXbeg,k,FHJLfjl,ACKMNOPQRST "
               "CHANTYPES=# :are supported",
               "-"},
              // A NAMES reply for a channel the bot is not on keeps nothing.
              {":srv 353 bot = #c :@amy bob", "-"},
              {":srv 366 bot #c :End of /NAMES list.", "-"},
              {":bot!b@bot.example JOIN #c", "bot/"},
              // With multi-prefix, every status; the list takes effect at its end.
              {":srv 353 bot = #c :~@+boss @bot +amy bob", "bot/"},
              {":srv 353 bot = #c :%half bob", "bot/"},
              {":srv 366 bot #c :End of /NAMES list.", "amy/+v bob/ boss/~@+ov bot/@o half/%"},
              // Modes with arguments: a status, a ban, a limit set (an argument) ...
              {":boss!b@h MODE #c +ov-b+l amy bob *!*@x.example 10",
               "amy/@+ov bob/+v boss/~@+ov bot/@o half/%"},
              // ... a limit lifted (none), a key (always one), a mode of no argument.
              {":boss!b@h MODE #c -l+k-v+mo sesame amy bob",
               "amy/@o bob/@+ov boss/~@+ov bot/@o half/%"},
              {":boss!b@h MODE #c -q+b-o boss *!*@y.example boss",
               "amy/@o bob/@+ov boss/+v bot/@o half/%"},
              // An owner without "@" is an operator still.
              {":boss!b@h MODE #c +q half", "amy/@o bob/@+ov boss/+v bot/@o half/~%o"},
              // A mode for a nick not there, and one missing its argument, change nothing.
              {":boss!b@h MODE #c +o-v eve", "amy/@o bob/@+ov boss/+v bot/@o half/~%o"},
              {":amy!a@h NICK :zed", "bob/@+ov boss/+v bot/@o half/~%o zed/@o"},
              {":eve!e@h JOIN :#C", "bob/@+ov boss/+v bot/@o eve/ half/~%o zed/@o"},
              {":eve!e@h PART #c :bye", "bob/@+ov boss/+v bot/@o half/~%o zed/@o"},
              {":bob!b@h QUIT :gone", "boss/+v bot/@o half/~%o zed/@o"},
              {":zed!a@h KICK #c boss :out", "bot/@o half/~%o zed/@o"},
              // NAMES again: those no longer listed are gone.
              {":srv 353 bot @ #c :@bot zed", "bot/@o half/~%o zed/@o"},
              {":srv 366 bot #c :End", "bot/@o zed/"},
              // A kick of the bot itself: the channel is gone.
              {":zed!a@h KICK #c bot :bye", "-"},
              {":zed!a@h JOIN #c", "-"},
          });
  EXPECT_TRUE(t.Channels().empty());
}

// What happens while a NAMES reply arrives holds when the reply ends: a
// nick that leaves (PART, QUIT, KICK) does not come back, one that changes
// its nick (in any case) is listed under the new one, one that joins is
// kept, and a status given or taken stays so.
TEST(ChannelTracker, EventsDuringANamesReplyHoldWhenItEnds) {
  ChannelTracker t;
  play(t, {
              {":bot!b@bot.example JOIN #c", "bot/"},
              {":srv 353 bot = #c :@bot amy bob carl dan +eve fay", "bot/"},
              {":amy!a@h PART #c :bye", "bot/"},
              {":bob!b@h QUIT :gone", "bot/"},
              {":bot!b@bot.example KICK #c carl :out", "bot/"},
              {":dan!d@h NICK :dave", "bot/"},
              {":fay!f@h NICK :FAY", "bot/"},
              {":bot!b@bot.example MODE #c -v+o eve eve", "bot/"},
              {":gil!g@h JOIN #c", "bot/ gil/"},
              {":srv 353 bot = #c :hal", "bot/ gil/"},
              {":srv 366 bot #c :End of /NAMES list.", "bot/@o dave/ eve/@o FAY/ gil/ hal/"},
              // Once the reply has ended, the events act on the list alone.
              {":hal!h@h PART #c", "bot/@o dave/ eve/@o FAY/ gil/"},
          });
}

TEST(ChannelTracker, TheBotsOwnChannelsAndNickChanges) {
  ChannelTracker t;
  for (const char* line : {":bot!b@h JOIN #one", ":bot!b@h JOIN #two", ":bot!b@h JOIN #three",
                           ":amy!a@h JOIN #two", ":bot!b@h PART #one", ":bot!b@h JOIN &local",
                           // Not a channel by the default CHANTYPES.
                           ":bot!b@h JOIN +modeless", ":srv.example JOIN #servers"}) {
    t.Observe(*ParseMessage(line), "bot");
  }
  EXPECT_EQ(t.Channels(), (std::vector<std::string>{"#two", "#three", "&local"}));
  // The bot's own nick change: `me` is the nick it had when the line came.
  t.Observe(*ParseMessage(":bot!b@h NICK bot2"), "bot");
  EXPECT_EQ(state(t, "#two"), "amy/ bot2/");
  t.Observe(*ParseMessage(":bot2!b@h PART #two"), "bot2");
  EXPECT_EQ(t.Channels(), (std::vector<std::string>{"#three", "&local"}));
  t.Reset();
  EXPECT_TRUE(t.Channels().empty());
  EXPECT_EQ(t.NickCount("#three"), std::nullopt);
}

TEST(ChannelTracker, NamesCompareAsTheServerSays) {
  const struct {
    std::string isupport;  // empty: no CASEMAPPING, so rfc1459
    std::string asked;
    bool found;
  } cases[] = {
      {"", "{Amy}|^", true},
      {"CASEMAPPING=rfc1459", "{AMY}|^", true},
      {"CASEMAPPING=ascii", "{amy}|^", false},
      {"CASEMAPPING=ascii", "[AMY]\\~", true},
      {"CASEMAPPING=strict-rfc1459", "{amy}|~", true},
      {"CASEMAPPING=strict-rfc1459", "{amy}|^", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.isupport + " " + c.asked);
    ChannelTracker t;
    if (!c.isupport.empty())
      t.Observe(*ParseMessage(":srv 005 bot " + c.isupport + " :are supported"), "bot");
    t.Observe(*ParseMessage(":BOT!b@h JOIN #Chan[1]"), "bot");
    t.Observe(*ParseMessage(":[amy]\\~!a@h JOIN #chan[1]"), "bot");
    const auto n = t.FindNick("#CHAN[1]", c.asked);
    EXPECT_EQ(n.has_value(), c.found);
    if (n) {
      EXPECT_EQ(n->nick, "[amy]\\~");
    }
    EXPECT_EQ(t.NickCount("#chan[1]"), 2u);
  }
  // A case mapping that arrives late folds what is kept again.
  ChannelTracker t;
  t.Observe(*ParseMessage(":srv 005 bot CASEMAPPING=ascii :are supported"), "bot");
  t.Observe(*ParseMessage(":bot!b@h JOIN #c"), "bot");
  t.Observe(*ParseMessage(":[x]!a@h JOIN #c"), "bot");
  t.Observe(*ParseMessage(":{x}!a@h JOIN #c"), "bot");
  EXPECT_EQ(state(t, "#c"), "[x]/ bot/ {x}/");
  t.Observe(*ParseMessage(":srv 005 bot CASEMAPPING=rfc1459 :are supported"), "bot");
  EXPECT_EQ(t.NickCount("#c"), 2u);
  EXPECT_TRUE(t.FindNick("#c", "{X}").has_value());
}

TEST(ChannelTracker, AHostileServerCannotGrowTheStateWithoutBound) {
  ChannelTracker t;
  for (std::size_t i = 0; i <= kMaxTrackedChannels; ++i)
    t.Observe(*ParseMessage(":bot!b@h JOIN #c" + std::to_string(i)), "bot");
  EXPECT_EQ(t.Channels().size(), kMaxTrackedChannels);
  // One NAMES line of more nicks than a channel keeps (built, not parsed: no
  // line limit applies to what the tracker is given).
  Message names{{}, "srv", "353", {"bot", "=", "#c0", ""}};
  for (std::size_t i = 0; i < kMaxChannelNicks + 10; ++i)
    names.params.back() += "n" + std::to_string(i) + " ";
  t.Observe(names, "bot");
  t.Observe(*ParseMessage(":srv 366 bot #c0 :End"), "bot");
  EXPECT_EQ(t.NickCount("#c0"), kMaxChannelNicks);
  // The bound over all channels holds across NAMES, JOINs and nick changes.
  for (std::size_t c = 1; c < 8; ++c) {
    names.params[2] = "#c" + std::to_string(c);
    t.Observe(names, "bot");
    t.Observe(*ParseMessage(":srv 366 bot #c" + std::to_string(c) + " :End"), "bot");
  }
  t.Observe(*ParseMessage(":late1!l@h JOIN #c9"), "bot");
  t.Observe(*ParseMessage(":late2!l@h JOIN #c9"), "bot");
  std::size_t total = 0;
  for (const std::string& c : t.Channels()) total += *t.NickCount(c);
  EXPECT_EQ(total, kMaxTrackedNicks);
  EXPECT_FALSE(t.FindNick("#c9", "late2").has_value());
  // Leaving makes room again.
  t.Observe(*ParseMessage(":bot!b@h PART #c0"), "bot");
  t.Observe(*ParseMessage(":late2!l@h JOIN #c9"), "bot");
  EXPECT_TRUE(t.FindNick("#c9", "late2").has_value());
}

// The script asks the bot's state; the bot asks for multi-prefix when it is
// offered and forgets its channels when the connection is lost.
TEST(ChannelTracker, TheScriptAsksTheBot) {
  using namespace std::chrono_literals;
  RecordingSender sender;
  BotHost host(sender);
  auto engine = Engine::New(host);
  engine->Load(
      "on *:TEXT:!who:#:{ msg $chan $nicks($chan,0) on $channels(0) $+ : $nicks($chan,1) "
      "$nickmodes($chan,$nick) $isop($me,$chan) $isvoice($nick,$chan) $ison(eve,$chan) }");
  Bot bot(BotConfig{{"#c"}, {}, "v", 100, {}}, *engine, host, sender);
  Registration registration({"bot", "bot", "Bot", std::nullopt}, [] { return 0; });
  (void)registration.Start();
  (void)registration.Feed(*ParseMessage(":srv CAP * LS :account-notify multi-prefix sasl"));
  (void)registration.Feed(*ParseMessage(":srv 001 bot :Welcome"));
  bot.OnRegistered(registration);
  ASSERT_TRUE(bot.Drain(5s));
  EXPECT_EQ(sender.Take(),
            (std::vector<std::string>{"CAP REQ :account-notify multi-prefix", "JOIN #c"}));
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {":bot!b@h JOIN #c", {}},
      {":srv 353 bot = #c :@bot @+amy", {}},
      {":srv 366 bot #c :End", {}},
      {":amy!a@h PRIVMSG #c :!who", {"PRIVMSG #c :2 on 1: amy @+ $true $true $false"}},
      {":srv MODE #c -o bot", {}},
      {":amy!a@h PRIVMSG #c :!who", {"PRIVMSG #c :2 on 1: amy @+ $false $true $false"}},
  };
  for (const auto& [line, sent] : cases) {
    SCOPED_TRACE(line);
    bot.OnMessage(*ParseMessage(line));
    ASSERT_TRUE(bot.Drain(5s));
    EXPECT_EQ(sender.Take(), sent);
  }
  EXPECT_EQ(host.Channels(), std::vector<std::string>{"#c"});
  // A lost connection forgets the channels.
  bot.OnDisconnected("lost");
  ASSERT_TRUE(bot.Drain(5s));
  EXPECT_TRUE(host.Channels()->empty());
  bot.Stop();
}

}  // namespace
}  // namespace ircscript::irc
