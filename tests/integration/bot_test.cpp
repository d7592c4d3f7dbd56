// SPDX-License-Identifier: MIT
// `ircscript connect` end to end against real servers: the example bot on
// ngircd over verified TLS (greeting, !ping, a timer, an injection attempt
// in an alias parameter), its pacing, its globals and tables across a
// kill -9 and its clean QUIT; the channel state its script asks; on inspircd + atheme, a SASL PLAIN
// login (and a refused one) and a strict flood class that disconnects a bot without flood control
// but not ours. Also the command's refusals, which need no server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "observer.hpp"
#include "poll.hpp"
#include "process.hpp"
#include "servers.hpp"

namespace ircscript::integration {
namespace {

const std::string kBot = IRCSCRIPT_CLI;
const std::string kScript = IRCSCRIPT_EXAMPLE_BOT;

// One `ircscript connect` run with its log in `dir`.
std::unique_ptr<Process> startBot(const TempDir& dir, const std::string& name,
                                  std::vector<std::string> args,
                                  std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {kBot, "connect", "-v"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(Process::Options{.argv = argv,
                                                    .log = dir / (name + ".log"),
                                                    .env = std::move(env),
                                                    .unsetEnv = {"IRCSCRIPT_SASL_PASSWORD"}});
}

std::vector<std::string> plainTo(int port, const std::string& nick) {
  return {"-s", "127.0.0.1", "-p", std::to_string(port), "--no-tls", "-n", nick};
}

// Everything one nick said in `lines`.
std::string from(const std::string& nick) { return "^:" + nick + "!"; }

TEST(BotOnNgircd, GreetsAnswersRunsTimersAndSendsAnInjectionAsOneLine) {
  Ngircd server({.tls = true});
  TempDir dir;
  IrcObserver watcher(server.port());
  watcher.Register("watcher");
  watcher.Join("#lobby");
  // The parameter holds CR LF and a QUIT: ngircd also ends a line at a bare
  // LF, so either would cut the line in two if it reached the wire.
  auto bot = startBot(dir, "bot",
                      {"-s", "localhost", "-p", std::to_string(server.tlsPort()), "--tls-ca-file",
                       server.caFile().string(), "-n", "bot", "-j", "#lobby", "--call",
                       "announce hello\r\nQUIT :pwned\nPRIVMSG #lobby :second", "--state",
                       (dir / "bot.state").string(), kScript});
  ASSERT_TRUE(watcher.WaitFor(from("bot") + "\\S+ JOIN :?#lobby", 10s))
      << watcher.Transcript() << bot->Output();
  auto injected = watcher.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :hello", 10s);
  ASSERT_TRUE(injected) << watcher.Transcript() << bot->Output();
  EXPECT_EQ(injected->text.substr(injected->text.find(" PRIVMSG ")),
            " PRIVMSG #lobby :hello  QUIT :pwned PRIVMSG #lobby :second");

  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#lobby");
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :Welcome, alice!$", 10s))
      << alice.Transcript();
  alice.Send("PRIVMSG #lobby :!ping");
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :pong alice$", 10s))
      << alice.Transcript();
  // Set when the bot joined, three seconds later, from a timer thread.
  EXPECT_TRUE(watcher.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :timer fired on TestNet$", 10s))
      << watcher.Transcript();

  // Nothing else came of the injection: one line holds its text, the bot
  // never quit, and it is still there.
  int withInjection = 0;
  std::istringstream transcript(watcher.Transcript());
  for (std::string line; std::getline(transcript, line);) {
    if (line.rfind(":bot!", 0) != 0) continue;
    if (line.find("pwned") != std::string::npos || line.find("second") != std::string::npos) {
      ++withInjection;
    }
    EXPECT_FALSE(std::regex_search(line, std::regex("^:bot!\\S+ QUIT"))) << line;
  }
  EXPECT_EQ(withInjection, 1) << watcher.Transcript();
  EXPECT_TRUE(bot->Running()) << bot->Output();
  EXPECT_EQ(ExitCode(bot->Stop(SIGTERM, 5s)), 0) << bot->Output();
}

// TLS (the default) to ngircd's plain-text port: the bot says in one line
// what is likely wrong, well before the 30 s allowed to connect, and goes
// on trying with its backoff. (A plain-text server that greets first is
// told apart at once: ClientConnection.TlsToAPlainTextPortSaysSoAndRetriesWithBackoff.)
TEST(BotOnNgircd, TlsToAPlainTextPortSaysSoAndRetries) {
  Ngircd server;
  TempDir dir;
  auto bot = startBot(dir, "bot",
                      {"-s", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "bot",
                       "--reconnect-min", "400", "--state", (dir / "bot.state").string(), kScript});
  // ngircd waits in silence for a line that the handshake never sends: the
  // handshake's own 10 s bound ends it, not the 30 s of connecting.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(bot->WaitForOutput(
      "connection lost: no TLS handshake within 10000 ms (is this a plain-text port? use --no-tls)",
      15s))
      << bot->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // Not fatal: the bot tries again after a delay of the backoff (the upper
  // half of 400 ms) and connects again.
  std::smatch delay;
  ASSERT_TRUE(bot->WaitForOutput("reconnecting in ", 5s)) << bot->Output();
  const std::string out = bot->Output();
  ASSERT_TRUE(std::regex_search(out, delay, std::regex("reconnecting in (\\d+) ms"))) << out;
  EXPECT_GE(std::stoi(delay[1].str()), 200) << out;
  EXPECT_LE(std::stoi(delay[1].str()), 400) << out;
  auto connects = [&] {
    const std::string now = bot->Output();
    std::size_t n = 0;
    for (auto at = now.find("info: connecting to"); at != std::string::npos;
         at = now.find("info: connecting to", at + 1))
      ++n;
    return n;
  };
  ircscript::testing::PollUntil([&] { return connects() >= 2; }, 5s, 20ms);
  EXPECT_EQ(connects(), 2u) << bot->Output();
  EXPECT_TRUE(bot->Running()) << bot->Output();
  EXPECT_EQ(ExitCode(bot->Stop(SIGTERM, 5s)), 0) << bot->Output();
}

TEST(BotOnNgircd, TlsVerifiesTheServerUnlessToldNotTo) {
  Ngircd server({.tls = true});
  TempDir dir;
  const std::string port = std::to_string(server.tlsPort());
  // The test CA is not in the system's store: verification fails and the
  // bot stops, since trying again cannot help.
  auto refused = startBot(dir, "refused",
                          {"-s", "localhost", "-p", port, "-n", "refused", "--state",
                           (dir / "refused.state").string(), kScript});
  auto status = refused->Wait(20s);
  ASSERT_TRUE(status) << refused->Output();
  EXPECT_EQ(ExitCode(*status), 1);
  EXPECT_NE(refused->Output().find("certificate does not verify"), std::string::npos)
      << refused->Output();

  IrcObserver watcher(server.port());
  watcher.Register("watcher");
  watcher.Join("#lobby");
  // By IP address, which the certificate names too, with the test CA.
  auto byIp =
      startBot(dir, "byip",
               {"-s", "127.0.0.1", "-p", port, "--tls-ca-file", server.caFile().string(), "-n",
                "byip", "-j", "#lobby", "--state", (dir / "byip.state").string(), kScript});
  EXPECT_TRUE(watcher.WaitFor(from("byip") + "\\S+ JOIN :?#lobby", 10s)) << byIp->Output();
  // Without verification, and saying so.
  auto blind = startBot(dir, "blind",
                        {"-s", "localhost", "-p", port, "--tls-no-verify", "-n", "blind", "-j",
                         "#lobby", "--state", (dir / "blind.state").string(), kScript});
  EXPECT_TRUE(watcher.WaitFor(from("blind") + "\\S+ JOIN :?#lobby", 10s)) << blind->Output();
  EXPECT_NE(blind->Output().find("warning: TLS certificate verification is off"), std::string::npos)
      << blind->Output();
}

TEST(BotOnNgircd, PacesTwentyLinesAndQuitsCleanly) {
  Ngircd server;
  TempDir dir;
  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#lobby");
  auto bot = startBot(dir, "bot", [&] {
    auto a = plainTo(server.port(), "bot");
    a.insert(a.end(), {"-j", "#lobby", "--flood-burst", "3", "--flood-interval", "500", "--state",
                       (dir / "bot.state").string(), kScript});
    return a;
  }());
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ JOIN :?#lobby", 10s)) << bot->Output();
  // Let the bucket fill again after registration, so the burst is whole.
  alice.Collect("^$", 2s);
  alice.Send("PRIVMSG #lobby :!lines 20");
  std::vector<ReceivedLine> lines;
  for (int i = 1; i <= 20; ++i) {
    auto line = alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :line ", 20s);
    ASSERT_TRUE(line) << alice.Transcript() << bot->Output();
    EXPECT_NE(line->text.find(":line " + std::to_string(i) + " of 20"), std::string::npos)
        << line->text;
    lines.push_back(*line);
  }
  // Three at once, then one every half second: a line can arrive late,
  // never early, so the twentieth comes at least seventeen intervals after
  // the first (less the first line's own delay on the way).
  EXPECT_GE(lines.back().at - lines.front().at, 17 * 500ms - 300ms);
  bot->Signal(SIGINT);
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ QUIT", 10s)) << alice.Transcript();
  auto status = bot->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(ExitCode(*status), 0) << bot->Output();
}

// The example bot with a table beside its global: notes by key, listed in
// the order they were first added.
const char* const kNotes =
    "\non *:TEXT:!note *:#:{ hadd notes $2 $3- | msg $chan noted $2 }\n"
    "on *:TEXT:!notes:#:{ msg $chan $hcount(notes) notes: $hkey(notes,1) $hkey(notes,2) "
    "= $hget(notes,$hkey(notes,1)) }\n";

TEST(BotOnNgircd, AGlobalAndATableSurviveKillNine) {
  Ngircd server;
  TempDir dir;
  WriteFile(dir / "bot.irs", ReadFile(kScript) + kNotes);
  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#lobby");
  auto args = plainTo(server.port(), "bot");
  args.insert(args.end(), {"-j", "#lobby", "--state", (dir / "bot.state").string(),
                           (dir / "bot.irs").string()});
  auto bot = startBot(dir, "bot1", args);
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ JOIN :?#lobby", 10s)) << bot->Output();
  alice.Send("PRIVMSG #lobby :!count");
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :count is 1$", 10s))
      << alice.Transcript() << bot->Output();
  alice.Send("PRIVMSG #lobby :!count");
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :count is 2$", 10s))
      << alice.Transcript();
  alice.Send("PRIVMSG #lobby :!note Zed buy milk");
  alice.Send("PRIVMSG #lobby :!note apples red and green");
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :noted apples$", 10s))
      << alice.Transcript();
  // Changes reach the file within a second; then the bot dies without a
  // chance to save anything.
  alice.Collect("^$", 1200ms);
  bot->Stop(SIGKILL);

  auto again = startBot(dir, "bot2", args);
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ JOIN :?#lobby", 15s)) << again->Output();
  alice.Send("PRIVMSG #lobby :!count");
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :count is 3$", 10s))
      << alice.Transcript() << again->Output();
  alice.Send("PRIVMSG #lobby :!notes");
  EXPECT_TRUE(
      alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :2 notes: Zed apples = buy milk$", 10s))
      << alice.Transcript() << again->Output();
  EXPECT_EQ(ExitCode(again->Stop(SIGTERM, 5s)), 0) << again->Output();
}

TEST(BotOnInspircd, LogsInWithSaslAndNeverLogsThePassword) {
  InspircdAtheme server;
  const std::string password = "correct-horse-battery";
  server.RegisterAccount("botacct", password);
  TempDir dir;
  auto args = plainTo(server.port(), "botacct");
  args.insert(args.end(), {"--sasl-account", "botacct", "--sasl-without-tls", "-j", "#lobby",
                           "--state", (dir / "bot.state").string(), kScript});
  // Alice is in the channel before the bot starts, so that she sees its JOIN.
  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#lobby");
  auto bot = startBot(dir, "bot", args, {"IRCSCRIPT_SASL_PASSWORD=" + password});
  ASSERT_TRUE(alice.WaitFor(from("botacct") + "\\S+ JOIN :?#lobby", 15s))
      << alice.Transcript() << bot->Output() << server.Log();
  alice.Send("WHOIS botacct");
  EXPECT_TRUE(alice.WaitFor(" 330 alice botacct botacct :is logged in as", 5s))
      << alice.Transcript();
  EXPECT_EQ(ExitCode(bot->Stop(SIGTERM, 5s)), 0);
  std::string log = bot->Output();
  EXPECT_NE(log.find(">> AUTHENTICATE ****"), std::string::npos) << log;
  EXPECT_NE(log.find("info: logged in as botacct"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;

  // A wrong password: the bot says why and stops, with the password still
  // out of its log.
  auto wrong = startBot(dir, "wrong", args, {"IRCSCRIPT_SASL_PASSWORD=not-the-password"});
  auto status = wrong->Wait(15s);
  ASSERT_TRUE(status) << wrong->Output();
  EXPECT_EQ(ExitCode(*status), 1);
  EXPECT_NE(wrong->Output().find("SASL authentication failed"), std::string::npos)
      << wrong->Output();
  EXPECT_EQ(wrong->Output().find("not-the-password"), std::string::npos);
}

// An owner-only command, keyed by the owner's services account: accepted
// from the owner logged in to it, refused from a stranger who took the
// owner's nick once the owner had gone.
TEST(BotOnInspircd, OwnerOnlyCommandByAccountRefusesANickThief) {
  InspircdAtheme server;
  server.RegisterAccount("bossacct", "owner-password-1");
  TempDir dir;
  const std::filesystem::path script = dir / "owner.irs";
  std::ofstream(script)
      << "on 100:TEXT:!stop:#:{ msg $chan stopping for $nick ( $+ $account $+ ) }\n"
         "on *:TEXT:!stop:#:{ msg $chan level $level for $nick }\n";
  IrcObserver watcher(server.port());
  watcher.Register("watcher");
  watcher.Join("#lobby");
  auto args = plainTo(server.port(), "bot");
  args.insert(args.end(), {"--owner", "bossacct", "-j", "#lobby", "--state",
                           (dir / "bot.state").string(), script.string()});
  auto bot = startBot(dir, "bot", args);
  ASSERT_TRUE(watcher.WaitFor(from("bot") + "\\S+ JOIN :?#lobby", 15s))
      << watcher.Transcript() << bot->Output() << server.Log();
  const std::string said = from("bot") + "\\S+ PRIVMSG #lobby :";
  {
    IrcObserver boss(server.port());
    boss.Register("boss");
    boss.Send("PRIVMSG NickServ :IDENTIFY bossacct owner-password-1");
    ASSERT_TRUE(boss.WaitFor(" 900 boss \\S+ bossacct ", 10s)) << boss.Transcript();
    boss.Join("#lobby");
    boss.Send("PRIVMSG #lobby :!stop");
    EXPECT_TRUE(watcher.WaitFor(said + "stopping for boss \\(bossacct\\)$", 10s))
        << watcher.Transcript() << bot->Output();
    EXPECT_TRUE(watcher.WaitFor(said + "level 1000 for boss$", 10s)) << watcher.Transcript();
    boss.Send("QUIT :later");
    EXPECT_TRUE(watcher.WaitFor("^:boss!\\S+ QUIT", 10s)) << watcher.Transcript();
  }
  IrcObserver thief(server.port());
  thief.Register("boss");
  thief.Join("#lobby");
  thief.Send("PRIVMSG #lobby :!stop");
  EXPECT_TRUE(watcher.WaitFor(said + "level 1 for boss$", 10s)) << watcher.Transcript();
  EXPECT_EQ(watcher.Transcript().find("stopping for boss ()"), std::string::npos)
      << watcher.Transcript();
  int stops = 0;
  std::istringstream transcript(watcher.Transcript());
  for (std::string line; std::getline(transcript, line);)
    stops += line.find(" :stopping for ") != std::string::npos;
  EXPECT_EQ(stops, 1) << watcher.Transcript();
  EXPECT_EQ(ExitCode(bot->Stop(SIGTERM, 5s)), 0) << bot->Output();
}

TEST(BotOnInspircd, FloodControlKeepsTheBotOnAStrictServer) {
  InspircdAtheme server;
  TempDir dir;
  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#lobby");
  auto paced = plainTo(server.strictPort(), "paced");
  paced.insert(paced.end(), {"-j", "#lobby", "--flood-burst", "4", "--flood-interval", "1100",
                             "--state", (dir / "paced.state").string(), kScript});
  auto bot = startBot(dir, "paced", paced);
  // Without flood control, the same bot on the same class is thrown out.
  auto reckless = plainTo(server.strictPort(), "reckless");
  reckless.insert(reckless.end(), {"-j", "#lobby", "--flood-burst", "1000", "--flood-interval", "0",
                                   "--reconnect-min", "60000", "--reconnect-max", "60000",
                                   "--state", (dir / "reckless.state").string(), kScript});
  auto other = startBot(dir, "reckless", reckless);
  auto joined = alice.Collect("^:(paced|reckless)!\\S+ JOIN :?#lobby", 0ms);
  while (joined.size() < 2) {
    auto more = alice.WaitFor("^:(paced|reckless)!\\S+ JOIN :?#lobby", 15s);
    ASSERT_TRUE(more) << alice.Transcript() << bot->Output() << other->Output();
    joined.push_back(*more);
  }
  alice.Collect("^$", 2s);  // the registration lines' penalty wears off
  alice.Send("PRIVMSG #lobby :!lines 20");
  int paced_lines = 0;
  bool recklessFlooded = false;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (paced_lines < 20 && std::chrono::steady_clock::now() < deadline) {
    auto line = alice.ReadLine(1s);
    if (!line) continue;
    if (line->text.rfind(":paced!", 0) == 0 &&
        line->text.find(" PRIVMSG #lobby :line ") != std::string::npos) {
      ++paced_lines;
    }
    if (line->text.rfind(":reckless!", 0) == 0 &&
        line->text.find(" QUIT :Excess Flood") != std::string::npos) {
      recklessFlooded = true;
    }
    EXPECT_EQ(line->text.rfind(":paced!", 0) == 0 && line->text.find(" QUIT") != std::string::npos,
              false)
        << line->text << bot->Output();
  }
  EXPECT_EQ(paced_lines, 20) << alice.Transcript() << bot->Output();
  EXPECT_TRUE(recklessFlooded) << alice.Transcript();
  alice.Send("PRIVMSG #lobby :!ping");
  EXPECT_TRUE(alice.WaitFor(from("paced") + "\\S+ PRIVMSG #lobby :pong alice$", 10s))
      << alice.Transcript();
}

// SIGHUP loads the script file again: the globals and a pending timer
// stay, the changed handler answers; a file that cannot be read leaves the
// script running, and the lint's findings on the new text are counted.
TEST(BotOnNgircd, SighupReloadsTheScriptAndKeepsGlobalsAndTimers) {
  Ngircd server;
  TempDir dir;
  const std::string script = (dir / "reload.irs").string();
  WriteFile(script,
            "on *:TEXT:!set:#:{ set %kept 42 | timer 1 4 msg #lobby the timer survived | "
            "msg $chan set }\n"
            "on *:TEXT:!ask:#:{ msg $chan old %kept }\n");
  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#lobby");
  auto args = plainTo(server.port(), "bot");
  args.insert(args.end(), {"-j", "#lobby", "--state", (dir / "reload.state").string(), script});
  auto bot = startBot(dir, "bot", args);
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ JOIN :?#lobby", 10s)) << bot->Output();
  alice.Send("PRIVMSG #lobby :!set");
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :set$", 10s)) << bot->Output();

  // The first text is clean; the new one has two lint findings: "if(" is
  // a command, not an if, and so its "}" closes nothing.
  EXPECT_EQ(bot->Output().find("lint finding"), std::string::npos) << bot->Output();
  WriteFile(script,
            "on *:TEXT:!ask:#:{ msg $chan new %kept }\n"
            "alias odd { if($1) { echo x } }\n");
  bot->Signal(SIGHUP);
  ASSERT_TRUE(bot->WaitForOutput("reloaded " + script, 5s)) << bot->Output();
  EXPECT_TRUE(bot->WaitForOutput("warning: 2 lint findings: ircscript lint " + script, 5s))
      << bot->Output();
  alice.Send("PRIVMSG #lobby :!ask");
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :new 42$", 10s))
      << alice.Transcript() << bot->Output();
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :the timer survived$", 10s))
      << alice.Transcript() << bot->Output();

  // A script that is gone: the one loaded keeps running.
  std::filesystem::remove(script);
  bot->Signal(SIGHUP);
  EXPECT_TRUE(bot->WaitForOutput("cannot read " + script +
                                     ": No such file or directory: the script loaded before keeps "
                                     "running",
                                 5s))
      << bot->Output();
  alice.Send("PRIVMSG #lobby :!ask");
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :new 42$", 10s))
      << alice.Transcript() << bot->Output();
  EXPECT_TRUE(bot->Running()) << bot->Output();
  EXPECT_EQ(ExitCode(bot->Stop(SIGTERM, 5s)), 0) << bot->Output();
}

// Two script files, one program: both answer the same message in the
// order given, the second calls the first's alias and reads the table the
// first fills, and SIGHUP reloads both, naming the file the lint found
// something in.
TEST(BotOnNgircd, TwoScriptsMakeOneProgramAndReloadTogether) {
  Ngircd server;
  TempDir dir;
  const std::string first = (dir / "first.irs").string();
  const std::string second = (dir / "second.irs").string();
  WriteFile(first,
            "alias shout { msg $chan $upper($1-) }\n"
            "on *:TEXT:!hi:#:{ hadd seen $nick yes | shout first }\n");
  WriteFile(second,
            "on *:TEXT:!hi:#:{ msg $chan second $hget(seen,$nick) }\n"
            "on *:TEXT:!call:#:{ shout second calls first }\n");
  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#lobby");
  auto args = plainTo(server.port(), "bot");
  args.insert(args.end(), {"-j", "#lobby", first, second});
  auto bot = startBot(dir, "bot", args);
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ JOIN :?#lobby", 10s)) << bot->Output();
  alice.Send("PRIVMSG #lobby :!hi");
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :FIRST$", 10s))
      << alice.Transcript() << bot->Output();
  // After the first's line: in the order the files were given.
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :second yes$", 10s))
      << alice.Transcript() << bot->Output();
  alice.Send("PRIVMSG #lobby :!call");
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :SECOND CALLS FIRST$", 10s))
      << alice.Transcript() << bot->Output();
  // One state file for the program, named after the first file.
  EXPECT_TRUE(std::filesystem::exists(dir / "first.state"));
  EXPECT_FALSE(std::filesystem::exists(dir / "second.state"));

  // The second file changes and holds two lint findings; the first has none.
  WriteFile(second,
            "on *:TEXT:!hi:#:{ msg $chan reloaded $hget(seen,$nick) }\n"
            "alias odd { if($1) { echo x } }\n");
  bot->Signal(SIGHUP);
  ASSERT_TRUE(bot->WaitForOutput("reloaded " + first + ", " + second, 5s)) << bot->Output();
  EXPECT_TRUE(bot->WaitForOutput("warning: 2 lint findings: ircscript lint " + second, 5s))
      << bot->Output();
  EXPECT_EQ(bot->Output().find("lint " + first), std::string::npos) << bot->Output();
  alice.Send("PRIVMSG #lobby :!hi");
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :FIRST$", 10s))
      << alice.Transcript() << bot->Output();
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :reloaded yes$", 10s))
      << alice.Transcript() << bot->Output();

  // One file gone: both keep running as they were.
  std::filesystem::remove(first);
  bot->Signal(SIGHUP);
  EXPECT_TRUE(bot->WaitForOutput("cannot read " + first +
                                     ": No such file or directory: the scripts loaded before keep "
                                     "running, all of them",
                                 5s))
      << bot->Output();
  alice.Send("PRIVMSG #lobby :!hi");
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :reloaded yes$", 10s))
      << alice.Transcript() << bot->Output();
  EXPECT_EQ(ExitCode(bot->Stop(SIGTERM, 5s)), 0) << bot->Output();
}

// The three example scripts (examples/welcome.irs, quiz.irs and karma.irs)
// in one bot, as an operator would run them: the greeting and its
// cooldown, the quiz's timer and its stop for the owner alone (by mask:
// ngircd has no accounts), karma and seen kept across a restart through the
// state file. The quiz's 30 s are made 2 here, its one change.
TEST(BotOnNgircd, TheExampleScriptsGreetQuizAndKeepKarmaAcrossARestart) {
  Ngircd server;
  TempDir dir;
  const std::filesystem::path examples = std::filesystem::path(kScript).parent_path();
  std::vector<std::string> scripts;
  for (const char* name : {"welcome.irs", "quiz.irs", "karma.irs"}) {
    std::string text = ReadFile(examples / name);
    if (std::string(name) == "quiz.irs") {
      const std::string wait = "timerquiz 1 30 timeout";
      auto at = text.find(wait);
      ASSERT_NE(at, std::string::npos) << "the quiz's timer line changed";
      text.replace(at, wait.size(), "timerquiz 1 2 timeout");
    }
    WriteFile(dir / name, text);
    scripts.push_back((dir / name).string());
  }
  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#lobby");
  // The owner: alice's user and host as the server shows them to others.
  std::smatch self;
  const std::string transcript = alice.Transcript();
  ASSERT_TRUE(std::regex_search(transcript, self, std::regex(":alice!(\\S+) JOIN"))) << transcript;
  const std::string owner = "*!" + self[1].str();
  auto args = plainTo(server.port(), "bot");
  args.insert(args.end(), {"-j", "#lobby", "--owner", owner, "--flood-burst", "50",
                           "--flood-interval", "100", "--state", (dir / "bot.state").string()});
  args.insert(args.end(), scripts.begin(), scripts.end());
  auto bot = startBot(dir, "bot", args);
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ JOIN :?#lobby", 10s)) << bot->Output();
  auto says = [&](IrcObserver& who, const std::string& text) {
    return who.WaitFor(from("bot") + "\\S+ PRIVMSG #lobby :" + text + "$", 10s).has_value();
  };

  // The greeter: bob is welcomed once, and answered once a minute.
  IrcObserver bob(server.port());
  bob.Register("bob");
  bob.Join("#lobby");
  ASSERT_TRUE(bob.WaitFor(from("bot") + "\\S+ NOTICE bob :Welcome to #lobby, bob!$", 10s))
      << bob.Transcript() << bot->Output();
  bob.Send("PART #lobby");
  bob.Join("#lobby");
  bob.Send("PRIVMSG #lobby :!hello");
  bob.Send("PRIVMSG #lobby :!hello again");
  alice.Send("PRIVMSG #lobby :!hello there");
  // Events run in order: what came of bob's second join and second !hello
  // would be said before this.
  ASSERT_TRUE(says(bob, "Hello alice, you said: there")) << bob.Transcript() << bot->Output();
  auto count = [](const std::string& lines, const std::string& text) {
    std::size_t n = 0;
    for (auto at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(bob.Transcript(), "Welcome to #lobby"), 1u) << bob.Transcript();
  EXPECT_EQ(count(bob.Transcript(), "PRIVMSG #lobby :Hello bob!"), 1u) << bob.Transcript();

  // The quiz: a right answer, a question nobody answers (the timer), a
  // !stop from bob that changes nothing, the owner's that ends it.
  alice.Send("PRIVMSG #lobby :!quiz");
  ASSERT_TRUE(says(bob, "Question 1: What is the capital of France\\?")) << bob.Transcript();
  bob.Send("PRIVMSG #lobby :Paris");
  EXPECT_TRUE(says(bob, "bob is right, it is Paris! Scores: 1:bob")) << bob.Transcript();
  ASSERT_TRUE(says(bob, "Question 2: How many days has a week\\?")) << bob.Transcript();
  EXPECT_TRUE(says(bob, "Nobody knew: it was 7\\.")) << bob.Transcript() << bot->Output();
  ASSERT_TRUE(says(bob, "Question 3: What colour is a clear sky\\?")) << bob.Transcript();
  bob.Send("PRIVMSG #lobby :!stop");
  bob.Send("PRIVMSG #lobby :!quiz");
  EXPECT_TRUE(says(bob, "A quiz is on already: question 3\\.")) << bob.Transcript();
  alice.Send("PRIVMSG #lobby :!stop");
  EXPECT_TRUE(says(bob, "The quiz is stopped\\. Scores: 1:bob")) << bob.Transcript();
  // Its timer went with it: nothing more after twice its time.
  EXPECT_TRUE(bob.Collect(from("bot"), 4s).empty()) << bob.Transcript();

  // Karma, and what it keeps across a restart.
  bob.Send("PRIVMSG #lobby :alice++");
  EXPECT_TRUE(says(bob, "alice now has 1 karma\\.")) << bob.Transcript();
  alice.Send("PRIVMSG #lobby :alice++");
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ NOTICE alice :Your own karma is not yours to "
                                          "change\\.$",
                            10s))
      << alice.Transcript();
  EXPECT_EQ(ExitCode(bot->Stop(SIGTERM, 5s)), 0) << bot->Output();

  auto again = startBot(dir, "again", args);
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ JOIN :?#lobby", 10s)) << again->Output();
  bob.Send("PRIVMSG #lobby :!karma alice");
  EXPECT_TRUE(says(bob, "alice has 1 karma\\.")) << bob.Transcript() << again->Output();
  bob.Send("PRIVMSG #lobby :!seen alice");
  EXPECT_TRUE(says(bob, "alice was here just now, in #lobby, saying: alice\\+\\+"))
      << bob.Transcript();
  bob.Send("PRIVMSG #lobby :!top");
  EXPECT_TRUE(says(bob, "Top karma: 1:alice")) << bob.Transcript();
  // The greeter's table too: bob, back within ten minutes, is not welcomed
  // again.
  bob.Send("PART #lobby");
  bob.Join("#lobby");
  bob.Send("PRIVMSG #lobby :!karma bob");
  EXPECT_TRUE(says(bob, "bob has 0 karma\\.")) << bob.Transcript();
  EXPECT_EQ(count(bob.Transcript(), "Welcome to #lobby"), 1u) << bob.Transcript();
  EXPECT_EQ(ExitCode(again->Stop(SIGTERM, 5s)), 0) << again->Output();
}

// The channel state the script asks: the bot makes a channel (so it is its
// operator), sees another client join, voice and change nick, under the
// server's case mapping (ngircd's is ascii: "[" is not "{").
TEST(BotOnNgircd, TheScriptSeesWhoIsOnItsChannelAndWithWhichStatus) {
  Ngircd server;
  TempDir dir;
  const std::string script = (dir / "channels.irs").string();
  WriteFile(script,
            "on *:TEXT:!state:#:{ msg $chan $nicks($chan,0) on $channels(0) $+ : $nicks($chan,1) "
            "$nicks($chan,2) op $isop($me,$chan) $isop($nick,$chan) voice $isvoice($nick,$chan) "
            "modes [ $+ $nickmodes($chan,$nick) $+ ] }\n"
            "on *:TEXT:!voice:#:{ if ($isop($me,$chan) && $ison($nick,$chan)) { mode $chan +v "
            "$nick } }\n"
            "on *:TEXT:!is *:#:{ msg $chan $2 $ison($2,$chan) }\n");
  auto args = plainTo(server.port(), "bot");
  args.insert(args.end(), {"-j", "#made", "--state", (dir / "channels.state").string(), script});
  auto bot = startBot(dir, "bot", args);
  ASSERT_TRUE(bot->WaitForOutput(" 366 bot #made ", 10s)) << bot->Output();
  // So that NAMES lists every status of a nick.
  EXPECT_NE(bot->Output().find("CAP REQ :multi-prefix"), std::string::npos) << bot->Output();
  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#made");
  const auto says = [&](const std::string& text, const std::string& answer) {
    alice.Send("PRIVMSG #made :" + text);
    EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ PRIVMSG #made :" + answer + "$", 10s))
        << text << "\n"
        << alice.Transcript() << bot->Output();
  };
  says("!state", "2 on 1: alice bot op \\$true \\$false voice \\$false modes \\[\\]");
  alice.Send("PRIVMSG #made :!voice");
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ MODE #made \\+v :?alice$", 10s))
      << alice.Transcript() << bot->Output();
  says("!state", "2 on 1: alice bot op \\$true \\$false voice \\$true modes \\[\\+\\]");
  alice.Send("NICK :[al]");
  ASSERT_TRUE(alice.WaitFor("NICK :?\\[al\\]$", 10s)) << alice.Transcript();
  says("!is [AL]", "\\[AL\\] \\$true");
  says("!is {al}", "\\{al\\} \\$false");
  says("!is alice", "alice \\$false");
  alice.Send("PART #made");
  IrcObserver carol(server.port());
  carol.Register("carol");
  carol.Join("#made");
  carol.Send("PRIVMSG #made :!state");
  EXPECT_TRUE(carol.WaitFor(from("bot") + "\\S+ PRIVMSG #made :2 on 1: bot carol op \\$true "
                                          "\\$false voice \\$false modes \\[\\]$",
                            10s))
      << carol.Transcript() << bot->Output();
  EXPECT_EQ(ExitCode(bot->Stop(SIGTERM, 5s)), 0) << bot->Output();
}

// A channel with a key: the bot joins it, and the key never reaches the
// log, even with -v; SIGTERM sends the --quit-message.
TEST(BotOnNgircd, JoinsWithAKeyAndQuitsWithItsMessage) {
  Ngircd server;
  TempDir dir;
  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#locked");
  alice.Send("MODE #locked +k sesame-key");
  ASSERT_TRUE(alice.WaitFor(" MODE #locked \\+k", 5s)) << alice.Transcript();
  auto args = plainTo(server.port(), "bot");
  args.insert(args.end(), {"-j", "#locked sesame-key", "--quit-message", "gone for lunch",
                           "--state", (dir / "bot.state").string(), kScript});
  auto bot = startBot(dir, "bot", args);
  ASSERT_TRUE(alice.WaitFor(from("bot") + "\\S+ JOIN :?#locked", 10s))
      << alice.Transcript() << bot->Output();
  EXPECT_EQ(ExitCode(bot->Stop(SIGTERM, 5s)), 0) << bot->Output();
  EXPECT_TRUE(alice.WaitFor(from("bot") + "\\S+ QUIT :.*gone for lunch", 5s)) << alice.Transcript();
  EXPECT_NE(bot->Output().find(">> JOIN #locked ****"), std::string::npos) << bot->Output();
  EXPECT_EQ(bot->Output().find("sesame-key"), std::string::npos) << bot->Output();
}

// A kick, a mode change (with its OP), a topic and a numeric reply reach
// their handlers with the right identifiers.
TEST(BotOnNgircd, KickModeTopicAndNumericHandlers) {
  Ngircd server;
  TempDir dir;
  const std::filesystem::path script = dir / "events.irs";
  std::ofstream(script) << "on *:KICK:#:{ msg $chan kick $knick by $nick : $1- }\n"
                           "on *:MODE:#:{ msg $chan mode $nick : $1- }\n"
                           "on *:OP:#:{ msg $chan op $opnick by $nick }\n"
                           "on *:TOPIC:#:{ msg $chan topic $nick : $1- }\n"
                           "on *:TEXT:!probe:#:{ whois nosuch }\n"
                           "on *:RAW:401:*:{ msg #lobby numeric $rawcmd $2 }\n";
  // The watcher is first in the channel, so ngircd makes it an operator.
  IrcObserver watcher(server.port());
  watcher.Register("watcher");
  watcher.Join("#lobby");
  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#lobby");
  auto args = plainTo(server.port(), "bot");
  args.insert(args.end(),
              {"-j", "#lobby", "--state", (dir / "bot.state").string(), script.string()});
  auto bot = startBot(dir, "bot", args);
  ASSERT_TRUE(watcher.WaitFor(from("bot") + "\\S+ JOIN :?#lobby", 10s))
      << watcher.Transcript() << bot->Output();
  const std::string said = from("bot") + "\\S+ PRIVMSG #lobby :";
  watcher.Send("MODE #lobby +o bot");
  EXPECT_TRUE(watcher.WaitFor(said + "mode watcher : \\+o bot$", 10s)) << watcher.Transcript();
  EXPECT_TRUE(watcher.WaitFor(said + "op bot by watcher$", 10s)) << watcher.Transcript();
  watcher.Send("TOPIC #lobby :quiz at nine");
  EXPECT_TRUE(watcher.WaitFor(said + "topic watcher : quiz at nine$", 10s)) << watcher.Transcript();
  watcher.Send("KICK #lobby alice :too loud");
  EXPECT_TRUE(watcher.WaitFor(said + "kick alice by watcher : too loud$", 10s))
      << watcher.Transcript();
  watcher.Send("PRIVMSG #lobby :!probe");
  EXPECT_TRUE(watcher.WaitFor(said + "numeric 401 nosuch$", 10s))
      << watcher.Transcript() << bot->Output();
  EXPECT_EQ(ExitCode(bot->Stop(SIGTERM, 5s)), 0) << bot->Output();
}

// Every setting from a configuration file, as docs/BOT.md shows one; the
// command line wins over it.
TEST(BotOnNgircd, TakesItsSettingsFromAConfigurationFile) {
  Ngircd server;
  TempDir dir;
  IrcObserver alice(server.port());
  alice.Register("alice");
  alice.Join("#lobby");
  alice.Join("#locked");
  alice.Send("MODE #locked +k sesame");
  ASSERT_TRUE(alice.WaitFor(" MODE #locked \\+k", 5s)) << alice.Transcript();
  WriteFile(dir / "bot.toml",
            "# the bot's settings\n"
            "server = \"127.0.0.1\"\n"
            "port = " +
                std::to_string(server.port()) +
                "   ; plain, on loopback\n"
                "tls = false\n"
                "nick = \"filebot\"\n"
                "join = [\"#lobby\", \"#locked sesame\"]\n"
                "call = \"announce from the file\"\n"
                "quit-message = \"see you\"\n"
                "max-duration = 500\n"
                "state = \"" +
                (dir / "bot.state").string() +
                "\"\n"
                "script = \"" +
                kScript + "\"\n");
  auto bot = startBot(dir, "bot", {"--config", (dir / "bot.toml").string(), "-n", "clibot"});
  ASSERT_TRUE(alice.WaitFor(from("clibot") + "\\S+ JOIN :?#lobby", 10s))
      << alice.Transcript() << bot->Output();
  EXPECT_TRUE(alice.WaitFor(from("clibot") + "\\S+ JOIN :?#locked", 10s)) << alice.Transcript();
  EXPECT_TRUE(alice.WaitFor(from("clibot") + "\\S+ PRIVMSG #lobby :from the file$", 10s))
      << alice.Transcript();
  EXPECT_EQ(ExitCode(bot->Stop(SIGTERM, 5s)), 0) << bot->Output();
  EXPECT_TRUE(alice.WaitFor(from("clibot") + "\\S+ QUIT :.*see you", 5s)) << alice.Transcript();
  EXPECT_EQ(bot->Output().find("sesame"), std::string::npos) << bot->Output();
}

// The README's way of trying a bot: the shipped ngircd configuration (on a
// free port here) and the README's command line.
TEST(BotOnNgircd, TheShippedConfigurationServesTheReadmeExample) {
  TempDir dir;
  std::string conf = ReadFile(IRCSCRIPT_SOURCE_DIR "/examples/ngircd/ngircd.conf");
  int port = FreePort();
  auto swap = [&](const std::string& from, const std::string& to) {
    auto at = conf.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    conf.replace(at, from.size(), to);
  };
  swap("Ports = 6667", "Ports = " + std::to_string(port));
  swap("IncludeDir = examples/ngircd/conf.d",
       "IncludeDir = " IRCSCRIPT_SOURCE_DIR "/examples/ngircd/conf.d");
  WriteFile(dir / "ngircd.conf", conf);
  Process server(
      {.argv = {"ngircd", "-n", "-f", (dir / "ngircd.conf").string()}, .log = dir / "ngircd.log"});
  ASSERT_TRUE(WaitForPort(port, 10s)) << server.Output();
  IrcObserver you(port);
  you.Register("you");
  you.Join("#lobby");
  auto bot = startBot(dir, "bot",
                      {"-s", "127.0.0.1", "-p", std::to_string(port), "--no-tls", "-j", "#lobby",
                       "--state", (dir / "bot.state").string(), kScript});
  ASSERT_TRUE(you.WaitFor(from("ircscript") + "\\S+ JOIN :?#lobby", 10s)) << bot->Output();
  you.Send("PRIVMSG #lobby :!ping");
  EXPECT_TRUE(you.WaitFor(from("ircscript") + "\\S+ PRIVMSG #lobby :pong you$", 10s))
      << you.Transcript();
}

TEST(BotCommand, RefusesBadSettingsWithStatusTwo) {
  TempDir dir;
  WriteFile(dir / "corrupt.state", "this is no database");
  // A file of the bot's own (0600): one that others can read is refused first.
  std::filesystem::permissions(dir / "corrupt.state", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
  WriteFile(dir / "pw", "secret\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const std::string state = (dir / "ok.state").string();
  const std::vector<Case> cases = {
      {"no server", {kScript}, {}, "--server is required"},
      {"a missing script", {"-s", "127.0.0.1", (dir / "none.irs").string()}, {}, "cannot read"},
      {"a corrupt state file",
       {"-s", "127.0.0.1", "--state", (dir / "corrupt.state").string(), kScript},
       {},
       "not an SQLite database"},
      {"SASL without a password",
       {"-s", "127.0.0.1", "--sasl-account", "me", "--state", state, kScript},
       {},
       "IRCSCRIPT_SASL_PASSWORD"},
      {"SASL in clear without asking for it",
       {"-s", "127.0.0.1", "--no-tls", "--sasl-account", "me", "--sasl-password-file",
        (dir / "pw").string(), "--state", state, kScript},
       {},
       "refusing to send the SASL password without TLS"},
      {"a nick with a line break",
       {"-s", "127.0.0.1", "-n", "bot\r\nQUIT", "--state", state, kScript},
       {},
       "cannot be sent"},
      // "#a key" is a channel with its key; a second space cannot be sent.
      {"a channel with two spaces",
       {"-s", "127.0.0.1", "-j", "#a b c", "--state", state, kScript},
       {},
       "cannot be sent"},
      {"a password on the command line", {"-s", "127.0.0.1", "--password", "x", kScript}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bot = startBot(dir, "cli", c.args, c.env);
    auto status = bot->Wait(10s);
    ASSERT_TRUE(status) << bot->Output();
    EXPECT_EQ(ExitCode(*status), 2) << bot->Output();
    EXPECT_NE(bot->Output().find(c.message), std::string::npos) << bot->Output();
    std::remove((dir / "cli.log").c_str());
  }
  EXPECT_EQ(ReadFile(dir / "corrupt.state"), "this is no database");
}

}  // namespace
}  // namespace ircscript::integration
