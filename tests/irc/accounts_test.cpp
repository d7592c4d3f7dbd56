// SPDX-License-Identifier: MIT
// Who sent a message: addresses from sources, the capabilities asked for,
// and the accounts that recorded server lines tell, with and without
// account-tag.
#include "accounts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bot.hpp"
#include "message.hpp"
#include "output.hpp"
#include "recording_sender.hpp"

namespace ircscript::irc {
namespace {

TEST(Accounts, AddressOf) {
  const struct {
    std::string source, nick, user, host;
  } cases[] = {
      {"alice!~al@host.example", "alice", "~al", "host.example"},
      {"alice", "alice", "", ""},
      {"irc.example.net", "irc.example.net", "", ""},
      {"alice@host", "alice", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const Address a = AddressOf(c.source);
    EXPECT_EQ(a.nick, c.nick);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.host, c.host);
  }
}

TEST(Accounts, RequestsWhatIsOffered) {
  EXPECT_EQ(AccountTracker::Request("multi-prefix sasl=PLAIN account-notify extended-join "
                                    "account-tag"),
            "CAP REQ :account-tag extended-join account-notify");
  EXPECT_EQ(AccountTracker::Request("account-notify"), "CAP REQ :account-notify");
  EXPECT_EQ(AccountTracker::Request("multi-prefix sasl account-tagged"), std::nullopt);
  EXPECT_EQ(AccountTracker::Request(""), std::nullopt);
}

// Each line is observed in turn; `who` is the account the line's sender
// has as the line arrives ("-" for lines whose sender is not asked).
struct Line {
  std::string raw;
  std::string who;
};

void play(const std::vector<Line>& lines) {
  AccountTracker tracker;
  for (const Line& l : lines) {
    SCOPED_TRACE(l.raw);
    const auto message = ParseMessage(l.raw);
    ASSERT_TRUE(message.has_value());
    if (l.who != "-") {
      EXPECT_EQ(tracker.AccountOf(*message), l.who);
    }
    tracker.Observe(*message);
  }
}

TEST(Accounts, WithoutAccountTagTheMapFollowsNicks) {
  play({
      {":srv CAP bot ACK :extended-join account-notify", "-"},
      // Tags mean nothing without account-tag.
      {"@account=forged :eve!e@evil.example PRIVMSG #c :hi", ""},
      {":alice!a@home.example JOIN #c AliceAcct :Alice", "AliceAcct"},
      {":alice!a@home.example PRIVMSG #c :!stop", "AliceAcct"},
      {":ALICE!a@home.example PRIVMSG #c :case", "AliceAcct"},
      {":alice!a@home.example NICK alice2", "AliceAcct"},
      {":alice2!a@home.example PRIVMSG #c :moved", "AliceAcct"},
      // Her old nick now belongs to nobody.
      {":alice!x@evil.example PRIVMSG #c :!stop", ""},
      {":alice2!a@home.example ACCOUNT *", "-"},
      {":alice2!a@home.example PRIVMSG #c :logged out", ""},
      {":alice2!a@home.example ACCOUNT AliceAcct", "-"},
      {":alice2!a@home.example QUIT :bye", "AliceAcct"},
      {":alice2!y@other.example PRIVMSG #c :after the quit", ""},
      {":bob!b@b.example JOIN #c * :Bob", ""},
      {":bob!b@b.example PRIVMSG #c :hi", ""},
  });
}

TEST(Accounts, AccountTagIsTheWordOnEachMessage) {
  play({
      {":srv CAP bot ACK :account-tag extended-join account-notify", "-"},
      {"@account=AliceAcct :alice!a@home.example PRIVMSG #c :!stop", "AliceAcct"},
      // No tag: not logged in, whatever the map says.
      {":alice!a@home.example JOIN #d AliceAcct :Alice", "AliceAcct"},
      {":alice!a@home.example PRIVMSG #c :untagged", ""},
      {"@account=other :alice!x@evil.example PRIVMSG #c :!stop", "other"},
      {":srv CAP bot DEL :account-tag", "-"},
      {":alice!a@home.example PRIVMSG #c :from the map again", "AliceAcct"},
  });
}

TEST(Accounts, NothingIsKnownWithoutTheCapabilities) {
  play({
      {":alice!a@home.example JOIN #c AliceAcct :Alice", ""},
      {":alice!a@home.example ACCOUNT AliceAcct", "-"},
      {":alice!a@home.example PRIVMSG #c :hi", ""},
  });
}

// The bot against a nick thief: an owner-only command over recorded server
// lines, accepted from the owner's account or host under any nick, refused
// from whoever else holds the owner's nick.
TEST(Accounts, OwnerOnlyCommandAgainstANickThief) {
  using namespace std::chrono_literals;
  RecordingSender sender;
  BotHost host(sender);
  auto engine = Engine::New(host);
  engine->Load(
      "on 100:TEXT:!stop:#:{ msg #log stop $nick $account }\n"
      "on *:TEXT:!who:#:{ msg #log who $address $account $level }");
  ASSERT_TRUE(engine->SetUserList({{"OwnerAcct", 1000}, {"*!*@owner.example", 1000}}));
  Bot bot(BotConfig{{}, {}, "ircscript 9.9", 1000, {}}, *engine, host, sender);
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {":srv CAP bot ACK :extended-join account-notify", {}},
      {":owner!o@home.example JOIN #c OwnerAcct :Owner", {}},
      {":owner!o@home.example PRIVMSG #c :!stop", {"PRIVMSG #log :stop owner OwnerAcct"}},
      {":owner!o@home.example NICK away", {}},
      {":away!o@home.example PRIVMSG #c :!stop", {"PRIVMSG #log :stop away OwnerAcct"}},
      // The thief takes the free nick: no account, another host.
      {":owner!t@evil.example PRIVMSG #c :!stop", {}},
      {":owner!t@evil.example PRIVMSG #c :!who", {"PRIVMSG #log :who owner!t@evil.example  1"}},
      // With account-tag, the tag decides; the owner's host still counts.
      {":srv CAP bot ACK :account-tag", {}},
      {"@account=OwnerAcct :away!o@home.example PRIVMSG #c :!stop",
       {"PRIVMSG #log :stop away OwnerAcct"}},
      {"@account=thief :owner!t@evil.example PRIVMSG #c :!stop", {}},
      {":x!y@owner.example PRIVMSG #c :!stop", {"PRIVMSG #log :stop x"}},
  };
  for (const auto& [line, sent] : cases) {
    SCOPED_TRACE(line);
    const auto message = ParseMessage(line);
    ASSERT_TRUE(message.has_value());
    bot.OnMessage(*message);
    ASSERT_TRUE(bot.Drain(5s));
    EXPECT_EQ(sender.Take(), sent);
  }
  bot.Stop();
}

}  // namespace
}  // namespace ircscript::irc
