// SPDX-License-Identifier: MIT
// The plugin end to end: a real weechat-headless loads it and two scripts,
// connects to a real ngircd over TLS verified with the test's CA, and the
// test's own IRC client, in the same channel, sees what the scripts send.
// Commands reach the running WeeChat through its fifo.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "observer.hpp"
#include "poll.hpp"
#include "process.hpp"
#include "servers.hpp"

namespace ircscript::integration {
namespace {

// The client's nick and its server's name in WeeChat.
constexpr const char* kNick = "wbot";
constexpr const char* kServer = "test";

// Loaded at start through the plugin's "scripts" option.
constexpr const char* kGreet =
    "; answers in #room for the end-to-end test\n"
    "on *:JOIN:#:{ if ($nick != $me) { msg $chan welcome to $chan $nick } }\n"
    "on *:TEXT:!ping:#:{ msg $chan pong $nick on $network as $me via $server }\n"
    "on *:TEXT:!karma:#:{ inc %karma | hadd seen $nick yes | msg $chan karma %karma seen "
    "$hget(seen,$nick) }\n"
    "on *:TEXT:!dance:#:{ describe $chan dances for $nick | notice $nick psst }\n"
    "alias relay { msg $chan $1- }\n"
    "alias hello { msg $chan hello $1 from a command }\n"
    "alias room { msg #room from the core buffer }\n"
    "alias away { msg $chan never }\n";

// Loaded with /ircscript load.
constexpr const char* kClock =
    "on *:TEXT:!later:#:{ timer 1 1 msg $ $+ chan later for $ $+ nick }\n"
    "on *:TEXT:!tomorrow:#:{ timer 1 86400 msg $chan tomorrow }\n"
    "on *:TEXT:!who:#:{ msg $chan $nicks($chan,0) on $channels(0) $+ : $isop($nick,$chan) "
    "$isop($me,$chan) $isvoice($me,$chan) $ison(WATCHER,$chan) $nickmodes($chan,$nick) }\n";

class WeechatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "weechat");
    WriteFile(dir_ / "greet.irs", kGreet);
    WriteFile(dir_ / "clock.irs", kClock);
    std::filesystem::create_directories(dir_ / "weechat" / "ircscript" / "autoload");
    WriteFile(dir_ / "weechat" / "ircscript" / "autoload" / "auto.irs",
              "on *:TEXT:!auto:#:{ msg $chan autoloaded }\n");
    watcher_.Register("watcher");
    watcher_.Join("#room");
    start();
  }

  // Starts WeeChat on the test's data directory (again after a /quit: the
  // server it added is then in its saved configuration).
  void start() {
    const std::vector<std::string> commands = {
        "/set logger.file.flush_delay 0",
        "/set weechat.network.gnutls_ca_user " + server_.caFile().string(),
        "/set plugins.var.ircscript.scripts " + (dir_ / "greet.irs").string(),
        "/plugin load " IRCSCRIPT_WEECHAT_PLUGIN,
        "/ircscript load " + (dir_ / "clock.irs").string(),
        // WeeChat 3.8 says "ssl"; ssl_verify is on by default.
        std::string("/server add ") + kServer + " 127.0.0.1/" + std::to_string(server_.tlsPort()) +
            " -ssl -nicks=" + kNick + " -autojoin=#room",
        std::string("/set irc.server.") + kServer + ".anti_flood_prio_high 0",
        std::string("/connect ") + kServer,
    };
    std::string joined;
    for (const auto& c : commands) joined += (joined.empty() ? "" : ";") + c;
    weechat_ = std::make_unique<Process>(
        Process::Options{.argv = {"weechat-headless", "--dir", (dir_ / "weechat").string(), "-P",
                                  "irc,logger,fifo", "-r", joined},
                         .log = dir_ / ("weechat" + std::to_string(starts_++) + ".out"),
                         .unsetEnv = {"WEECHAT_HOME"}});
  }

  void TearDown() override {
    if (weechat_) weechat_->Stop();
  }

  std::string coreLog() const {
    return ReadFile(dir_ / "weechat" / "logs" / "core.weechat.weechatlog");
  }

  // What to show when a check fails.
  std::string diagnosis() const {
    return "--- observer:\n" + watcher_.Transcript() + "--- WeeChat core buffer:\n" + coreLog() +
           "--- WeeChat output:\n" + ReadFile(dir_ / "weechat0.out");
  }

  // Runs `command` in WeeChat as if typed in `buffer` (full name; empty:
  // the current buffer).
  void command(const std::string& buffer, const std::string& command) {
    const auto fifo = dir_ / "weechat" / ("weechat_fifo_" + std::to_string(weechat_->pid()));
    ircscript::testing::PollUntil([&] { return std::filesystem::exists(fifo); }, 10s, 10ms);
    // The fifo is WeeChat's: opening it for writing does not block once it exists.
    WriteFile(fifo, (buffer.empty() ? "*" : buffer + " *") + command + "\n");
  }

  // Polls WeeChat's core buffer log until it holds `text`.
  bool WaitForCoreLog(const std::string& text) {
    return ircscript::testing::PollUntil([&] { return coreLog().find(text) != std::string::npos; },
                                         10s, 10ms);
  }

  // A line the client sent to #room.
  static std::string fromClient(const std::string& text) {
    return std::string("^:") + kNick + "!\\S+ PRIVMSG #room :" + text + "$";
  }

  Ngircd server_{{.tls = true}};
  TempDir dir_;
  IrcObserver watcher_{server_.port()};
  std::unique_ptr<Process> weechat_;
  int starts_ = 0;
};

TEST_F(WeechatTest, ScriptsRunInWeechatAgainstARealServer) {
  // Over TLS verified with the test's CA (WeeChat refuses the connection
  // otherwise), the client joins.
  ASSERT_TRUE(watcher_.WaitFor(std::string("^:") + kNick + "!\\S+ JOIN :?#room$", 30s))
      << diagnosis();
  EXPECT_NE(
      ReadFile(dir_ / "weechat" / "logs" / (std::string("irc.server.") + kServer + ".weechatlog"))
          .find("gnutls: peer's certificate is trusted"),
      std::string::npos)
      << diagnosis();
  const std::string core = coreLog();
  EXPECT_NE(core.find("ircscript: loaded greet"), std::string::npos) << diagnosis();
  EXPECT_NE(core.find("ircscript: loaded clock"), std::string::npos) << diagnosis();

  // The greeting on JOIN.
  watcher_.Send("PART #room");
  watcher_.Send("JOIN #room");
  ASSERT_TRUE(watcher_.WaitFor(fromClient("welcome to #room watcher"), 10s)) << diagnosis();

  // $network, $me and $server answer for the server of the event.
  watcher_.Send("PRIVMSG #room :!ping");
  ASSERT_TRUE(watcher_.WaitFor(
      fromClient(std::string("pong watcher on TestNet as ") + kNick + " via 127.0.0.1"), 10s))
      << diagnosis();

  // An action and a notice.
  watcher_.Send("PRIVMSG #room :!dance");
  ASSERT_TRUE(watcher_.WaitFor(fromClient("\x01"
                                          "ACTION dances for watcher\x01"),
                               10s))
      << diagnosis();
  ASSERT_TRUE(watcher_.WaitFor(std::string("^:") + kNick + "!\\S+ NOTICE watcher :psst$", 10s))
      << diagnosis();

  // An alias run as a WeeChat command, in the channel's buffer; /away stays
  // WeeChat's, and the load said so.
  command(std::string("irc.") + kServer + ".#room", "/hello watcher");
  ASSERT_TRUE(watcher_.WaitFor(fromClient("hello watcher from a command"), 10s)) << diagnosis();
  EXPECT_NE(coreLog().find("ircscript: greet: aliases not offered as commands (run them with "
                           "/ircscript run greet ALIAS): /away (WeeChat has that command)"),
            std::string::npos)
      << diagnosis();

  // From the core buffer, a send goes to the only server connected.
  command("core.weechat", "/ircscript run greet room");
  ASSERT_TRUE(watcher_.WaitFor(fromClient("from the core buffer"), 10s)) << diagnosis();

  // The autoload folder's script, and the lint of a loaded script by name.
  watcher_.Send("PRIVMSG #room :!auto");
  ASSERT_TRUE(watcher_.WaitFor(fromClient("autoloaded"), 10s)) << diagnosis();
  command("core.weechat", "/ircscript lint greet");
  EXPECT_TRUE(WaitForCoreLog((dir_ / "greet.irs").string() + ": no findings")) << diagnosis();

  // A message sent from an engine timer's own thread, through the main loop.
  watcher_.Send("PRIVMSG #room :!later");
  ASSERT_TRUE(watcher_.WaitFor(fromClient("later for watcher"), 10s)) << diagnosis();

  // A carriage return and a QUIT in text that reaches a message: the server
  // ends a line at a bare CR, so left in it would make two lines, the
  // second ending the client's connection. It is one line, the CR a space,
  // and the client stays: its next answer is the pong, with nothing in
  // between.
  command(std::string("irc.") + kServer + ".#room",
          "/ircscript run greet relay one\rQUIT :injected");
  watcher_.Send("PRIVMSG #room :!ping");
  std::vector<std::string> lines;
  while (auto line = watcher_.WaitFor(std::string("^:") + kNick + "!", 10s)) {
    lines.push_back(line->text);
    if (line->text.find("pong") != std::string::npos) break;
  }
  ASSERT_EQ(lines.size(), 2u) << diagnosis();
  EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " PRIVMSG #room :one QUIT :injected")
      << diagnosis();

  // After /ircscript unload, nothing: not the pong, not the greeting, not a
  // timer set just before the unload.
  watcher_.Send("PRIVMSG #room :!later");
  command("", "/ircscript unload clock");
  command("", "/ircscript unload greet");
  ASSERT_TRUE(WaitForCoreLog("ircscript: unloaded greet")) << diagnosis();
  watcher_.Send("PRIVMSG #room :!ping");
  watcher_.Send("PART #room");
  watcher_.Send("JOIN #room");
  // The timer was due a second after it was set; a marker the client sends
  // afterwards must be the next thing it says.
  ASSERT_TRUE(watcher_.WaitFor("^:\\S+ 366 watcher #room ", 10s)) << diagnosis();
  const auto quiet = watcher_.Collect(std::string("^:") + kNick + "!", 2500ms);
  command(std::string("irc.") + kServer + ".#room", "/msg #room marker");
  auto next = watcher_.WaitFor(std::string("^:") + kNick + "!", 10s);
  EXPECT_TRUE(quiet.empty()) << quiet.front().text << "\n" << diagnosis();
  ASSERT_TRUE(next) << diagnosis();
  EXPECT_EQ(next->text.substr(next->text.find(' ')), " PRIVMSG #room :marker") << diagnosis();
}

// The channel questions answered from WeeChat's nick list: the watcher
// made #room, so it is its operator; the client is not, until voiced.
TEST_F(WeechatTest, ChannelStateFromTheNickList) {
  ASSERT_TRUE(watcher_.WaitFor(std::string("^:") + kNick + "!\\S+ JOIN :?#room$", 30s))
      << diagnosis();
  watcher_.Send("PRIVMSG #room :!who");
  ASSERT_TRUE(watcher_.WaitFor(fromClient("2 on 1: \\$true \\$false \\$false \\$true @"), 10s))
      << diagnosis();
  watcher_.Send(std::string("MODE #room +v ") + kNick);
  watcher_.Send("PRIVMSG #room :!who");
  ASSERT_TRUE(watcher_.WaitFor(fromClient("2 on 1: \\$true \\$false \\$true \\$true @"), 10s))
      << diagnosis();
}

// The events beyond messages, from WeeChat's signals: a topic, a mode with
// the voice it gives, a kick of another nick, a numeric and a CTCP request
// that the script answers.
TEST_F(WeechatTest, KickTopicModeNumericAndCtcpHandlers) {
  ASSERT_TRUE(watcher_.WaitFor(std::string("^:") + kNick + "!\\S+ JOIN :?#room$", 30s))
      << diagnosis();
  WriteFile(dir_ / "events.irs",
            "on *:TOPIC:#:{ msg $chan topic by $nick: $1- }\n"
            "on *:MODE:#:{ msg $chan mode by $nick: $1- }\n"
            "on *:VOICE:#:{ msg $chan voiced $opnick }\n"
            "on *:KICK:#:{ msg $chan $knick kicked by $nick: $1- }\n"
            "on *:TEXT:!whois:#:{ whois $nick }\n"
            "on *:RAW:311:*:{ msg #room whois $rawcmd $2 }\n"
            "on *:CTCP:FINGER*:*:{ ctcpreply $nick FINGER none here }\n");
  command("", "/ircscript load " + (dir_ / "events.irs").string());
  ASSERT_TRUE(WaitForCoreLog("ircscript: loaded events")) << diagnosis();

  watcher_.Send("TOPIC #room :fresh news");
  EXPECT_TRUE(watcher_.WaitFor(fromClient("topic by watcher: fresh news"), 10s)) << diagnosis();
  watcher_.Send(std::string("MODE #room +v ") + kNick);
  EXPECT_TRUE(watcher_.WaitFor(fromClient(std::string("mode by watcher: \\+v ") + kNick), 10s))
      << diagnosis();
  EXPECT_TRUE(watcher_.WaitFor(fromClient(std::string("voiced ") + kNick), 10s)) << diagnosis();
  IrcObserver victim(server_.port());
  victim.Register("victim");
  victim.Join("#room");
  ASSERT_TRUE(watcher_.WaitFor("^:victim!\\S+ JOIN :?#room$", 10s)) << diagnosis();
  watcher_.Send("KICK #room victim :too loud");
  EXPECT_TRUE(watcher_.WaitFor(fromClient("victim kicked by watcher: too loud"), 10s))
      << diagnosis();
  watcher_.Send("PRIVMSG #room :!whois");
  EXPECT_TRUE(watcher_.WaitFor(fromClient("whois 311 watcher"), 10s)) << diagnosis();
  watcher_.Send(std::string("PRIVMSG ") + kNick +
                " :\x01"
                "FINGER\x01");
  EXPECT_TRUE(watcher_.WaitFor(std::string("^:") + kNick +
                                   "!\\S+ NOTICE watcher :\x01"
                                   "FINGER none here\x01$",
                               10s))
      << diagnosis();
}

TEST_F(WeechatTest, QuitWithTimersPending) {
  ASSERT_TRUE(watcher_.WaitFor(std::string("^:") + kNick + "!\\S+ JOIN :?#room$", 30s))
      << diagnosis();
  watcher_.Send("PRIVMSG #room :!tomorrow");
  watcher_.Send("PRIVMSG #room :!later");
  // The one-second timer is running or about to when WeeChat quits.
  ASSERT_TRUE(watcher_.WaitFor(fromClient("later for watcher"), 10s)) << diagnosis();
  watcher_.Send("PRIVMSG #room :!later");
  command("", "/quit");
  const auto status = weechat_->Wait(10s);
  ASSERT_TRUE(status) << "WeeChat did not quit\n" << diagnosis();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                               << diagnosis();
  EXPECT_TRUE(watcher_.WaitFor(std::string("^:") + kNick + "!\\S+ QUIT ", 10s)) << diagnosis();
}

TEST_F(WeechatTest, GlobalsAndTablesOutliveARestart) {
  ASSERT_TRUE(watcher_.WaitFor(std::string("^:") + kNick + "!\\S+ JOIN :?#room$", 30s))
      << diagnosis();
  watcher_.Send("PRIVMSG #room :!karma");
  ASSERT_TRUE(watcher_.WaitFor(fromClient("karma 1 seen yes"), 10s)) << diagnosis();
  // Written through within a second: the file is there before the quit.
  const auto file = dir_ / "weechat" / "ircscript" / "state" / "greet.state";
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << diagnosis();
  command("", "/quit");
  const auto status = weechat_->Wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << diagnosis();
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  start();
  ASSERT_TRUE(watcher_.WaitFor(std::string("^:") + kNick + "!\\S+ JOIN :?#room$", 30s))
      << diagnosis();
  watcher_.Send("PRIVMSG #room :!karma");
  ASSERT_TRUE(watcher_.WaitFor(fromClient("karma 2 seen yes"), 10s)) << diagnosis();
}

// The owner's userlevel line, in a message from the server, is written to
// plugins.var.ircscript.levels, and the new entry's level holds at once.
TEST_F(WeechatTest, UserlevelWritesTheLevelsSetting) {
  WriteFile(dir_ / "trust.irs",
            "on *:TEXT:*:#:{\n"
            "  if ($1 == !trust) { userlevel $2 $3 }\n"
            "  elseif ($1 == !level) { msg $chan level $level }\n"
            "}\n");
  ASSERT_TRUE(watcher_.WaitFor(std::string("^:") + kNick + "!\\S+ JOIN :?#room$", 30s))
      << diagnosis();
  command("", "/ircscript load " + (dir_ / "trust.irs").string());
  ASSERT_TRUE(WaitForCoreLog("ircscript: loaded trust")) << diagnosis();
  std::smatch self;
  const std::string seen = watcher_.Transcript();
  ASSERT_TRUE(std::regex_search(seen, self, std::regex(":watcher!(\\S+) JOIN"))) << seen;
  const std::string owner = "*!" + self[1].str() + "=100";
  command("", "/set plugins.var.ircscript.levels " + owner);
  ASSERT_TRUE(WaitForCoreLog("plugins.var.ircscript.levels = \"" + owner + "\"")) << diagnosis();
  watcher_.Send("PRIVMSG #room :!trust HelperAcct 50");
  watcher_.Send("PRIVMSG #room :!level");
  EXPECT_TRUE(watcher_.WaitFor(fromClient("level 100"), 10s)) << diagnosis();
  command("", "/set plugins.var.ircscript.levels");
  EXPECT_TRUE(WaitForCoreLog("plugins.var.ircscript.levels = \"" + owner + " HelperAcct=50\""))
      << diagnosis();
}

// Two of the example scripts as a WeeChat user loads them: the quiz's named
// timer gives an answer away and asks on (its 30 s made 2 here, its one
// change), a !stop from a user of no level changes nothing and one from the
// owner (plugins.var.ircscript.levels) ends it; karma is kept across a
// WeeChat restart.
TEST_F(WeechatTest, TheExampleQuizAndKarmaRunAndKarmaOutlivesARestart) {
  std::string quiz = ReadFile(std::filesystem::path(IRCSCRIPT_EXAMPLES) / "quiz.irs");
  const std::string wait = "timerquiz 1 30 timeout";
  ASSERT_NE(quiz.find(wait), std::string::npos) << "the quiz's timer line changed";
  quiz.replace(quiz.find(wait), wait.size(), "timerquiz 1 2 timeout");
  WriteFile(dir_ / "quiz.irs", quiz);
  WriteFile(dir_ / "karma.irs", ReadFile(std::filesystem::path(IRCSCRIPT_EXAMPLES) / "karma.irs"));
  ASSERT_TRUE(watcher_.WaitFor(std::string("^:") + kNick + "!\\S+ JOIN :?#room$", 30s))
      << diagnosis();
  command("", "/ircscript load " + (dir_ / "quiz.irs").string());
  command("", "/ircscript load " + (dir_ / "karma.irs").string());
  ASSERT_TRUE(WaitForCoreLog("ircscript: loaded karma")) << diagnosis();

  watcher_.Send("PRIVMSG #room :!quiz");
  ASSERT_TRUE(watcher_.WaitFor(fromClient("Question 1: What is the capital of France\\?"), 10s))
      << diagnosis();
  watcher_.Send("PRIVMSG #room :Paris");
  EXPECT_TRUE(watcher_.WaitFor(fromClient("watcher is right, it is Paris! Scores: 1:watcher"), 10s))
      << diagnosis();
  ASSERT_TRUE(watcher_.WaitFor(fromClient("Question 2: How many days has a week\\?"), 10s))
      << diagnosis();
  // Nobody answers: the timer, on an engine thread, gives the answer away.
  EXPECT_TRUE(watcher_.WaitFor(fromClient("Nobody knew: it was 7\\."), 10s)) << diagnosis();
  ASSERT_TRUE(watcher_.WaitFor(fromClient("Question 3: What colour is a clear sky\\?"), 10s))
      << diagnosis();
  watcher_.Send("PRIVMSG #room :!stop");
  watcher_.Send("PRIVMSG #room :!quiz");
  EXPECT_TRUE(watcher_.WaitFor(fromClient("A quiz is on already: question 3\\."), 10s))
      << diagnosis();
  // Made the owner by the address the server shows for it, it can.
  std::smatch self;
  const std::string seen = watcher_.Transcript();
  ASSERT_TRUE(std::regex_search(seen, self, std::regex(":watcher!(\\S+) JOIN"))) << seen;
  command("", "/set plugins.var.ircscript.levels *!" + self[1].str() + "=100");
  ASSERT_TRUE(WaitForCoreLog("plugins.var.ircscript.levels = \"*!" + self[1].str() + "=100\""))
      << diagnosis();
  watcher_.Send("PRIVMSG #room :!stop");
  EXPECT_TRUE(watcher_.WaitFor(fromClient("The quiz is stopped\\. Scores: 1:watcher"), 10s))
      << diagnosis();

  watcher_.Send("PRIVMSG #room :bob++");
  EXPECT_TRUE(watcher_.WaitFor(fromClient("bob now has 1 karma\\."), 10s)) << diagnosis();
  command("", "/quit");
  const auto status = weechat_->Wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << diagnosis();

  start();
  ASSERT_TRUE(watcher_.WaitFor(std::string("^:") + kNick + "!\\S+ JOIN :?#room$", 30s))
      << diagnosis();
  command("", "/ircscript load " + (dir_ / "karma.irs").string());
  // The core buffer's log goes on from the first run: loaded twice now.
  auto loads = [&] {
    const std::string log = coreLog();
    std::size_t n = 0;
    for (auto at = log.find("ircscript: loaded karma"); at != std::string::npos;
         at = log.find("ircscript: loaded karma", at + 1))
      ++n;
    return n;
  };
  ircscript::testing::PollUntil([&] { return loads() >= 2; }, 10s, 10ms);
  ASSERT_EQ(loads(), 2u) << diagnosis();
  watcher_.Send("PRIVMSG #room :!karma bob");
  EXPECT_TRUE(watcher_.WaitFor(fromClient("bob has 1 karma\\."), 10s)) << diagnosis();
}

}  // namespace
}  // namespace ircscript::integration
