// SPDX-License-Identifier: MIT
// `ircscript connect` as a process against a server scripted here: the
// signals that end it, with a handler that never ends because the run
// limits are lifted; a flood faster than the script, counted exactly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hostkit/text.hpp"
#include "process.hpp"

namespace ircscript::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 and the one connection it accepts, read
// line by line with deadlines.
class ScriptedServer {
 public:
  ScriptedServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ScriptedServer() {
    Hangup();
    close(listen_);
  }
  int port() const { return port_; }

  bool Accept(std::chrono::milliseconds timeout = 10s) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  void Send(const std::string& line) {
    std::string data = line + "\r\n";
    (void)!::send(conn_, data.data(), data.size(), MSG_NOSIGNAL);
  }
  // Sends `data` whole, as fast as the bot takes it (may run on a thread
  // of its own beside ReadLine); false once the connection is gone.
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(conn_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The next line the bot sent, without CR LF; nothing at the deadline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = recv(conn_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads lines until one starts with `prefix`.
  std::optional<std::string> ReadUntil(const std::string& prefix) {
    while (auto line = ReadLine()) {
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }
  void Hangup() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::string buffer_;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ircscript-connect-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A hostile server controls every byte it sends, and strangers pick the
// targets of ordinary handlers: a long PING, a 600-byte host for the bot
// (numeric 396 and its own JOIN), targets of 437 to 61,440 bytes. Every
// line the bot writes stays within 512 bytes with its CR LF and holds whole
// characters; a message whose target leaves no room for text is not sent.
TEST(ConnectLengths, EveryWrittenLineFitsAndHoldsWholeCharacters) {
  TempDir dir;
  std::ofstream(dir / "tell.irs") << "on *:TEXT:!tell *:#:{ msg $2 $3- }\n"
                                     "on *:TEXT:!wide:#:{\n"
                                     "  var %t xxxxxxxxxxxxxxx\n"
                                     "  while ($len(%t) < 2000) { var %t %t $+ %t }\n"
                                     "  msg %t hello\n"
                                     "  while ($len(%t) < 60000) { var %t %t $+ %t }\n"
                                     "  msg %t hello\n"
                                     "  msg #c done $len(%t)\n"
                                     "}\n";
  ScriptedServer server;
  Child bot({Program(), "connect", "-s", "127.0.0.1", "-p", std::to_string(server.port()),
             "--no-tls", "-n", "bot", "--flood-burst", "100", "--flood-interval", "1", "--state",
             (dir / "tell.state").string(), (dir / "tell.irs").string()});
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.ReadUntil("USER "));
  const std::string host(600, 'h');
  std::string sixty;  // 60 bytes of two-byte characters and spaces
  for (int i = 0; i < 20; ++i) sixty += "\xc3\xa9 ";
  server.Send(":srv 001 bot :Welcome bot!b@127.0.0.1");
  server.Send(":srv 396 bot " + host + " :is now your displayed host");
  server.Send(":bot!" + std::string(600, 'u') + "@" + host + " JOIN #c");
  server.Send("PING :" + std::string(8000, 'p'));
  server.Send(":alice!a@h PRIVMSG #c :!tell " + std::string(437, 'w') + " h\xc3\xa9llo");
  server.Send(":alice!a@h PRIVMSG #c :!tell bob " + sixty);
  server.Send(":alice!a@h PRIVMSG #c :!wide");
  std::vector<std::string> lines;
  while (auto line = server.ReadLine(10s)) {
    lines.push_back(*line);
    if (line->rfind("PRIVMSG #c :done", 0) == 0) break;
  }
  ASSERT_FALSE(lines.empty());
  // The targets were 3840 and 61440 bytes long.
  EXPECT_EQ(lines.back(), "PRIVMSG #c :done 61440") << bot.err();
  std::size_t toBob = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 40));
    EXPECT_LE(line.size() + 2, 512u);
    EXPECT_TRUE(ircscript::hostkit::IsUtf8(line));
    // Nothing to the long targets; bob's 60 bytes in one line.
    EXPECT_EQ(line.find("www"), std::string::npos);
    EXPECT_EQ(line.find("xxx"), std::string::npos);
    if (line.rfind("PRIVMSG bob :", 0) == 0) ++toBob;
  }
  EXPECT_EQ(toBob, 1u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PONG " + std::string(504, 'p')), lines.end());
  bot.sendSignal(SIGTERM);
  EXPECT_TRUE(server.ReadUntil("QUIT"));
  server.Hangup();
  EXPECT_EQ(bot.finish(10s), 0) << bot.err();
}

// The user list stored with `ircscript users` gives its levels to the bot:
// a stored mask's level, none to a stranger, --owner's 1000 over a stored
// level of the same mask (whatever its case). While the bot holds its state
// file, `users` refuses to change it, with status 1, and the entries stay.
TEST(ConnectUsers, StoredEntriesGiveTheirLevelsAndARunningBotsFileIsRefused) {
  TempDir dir;
  std::ofstream(dir / "levels.irs") << "on 50:TEXT:!level:#:{ msg #c ok $nick $level }\n"
                                       "on *:TEXT:!end:#:{ msg #c end }\n";
  const std::string state = (dir / "levels.state").string();
  for (const auto& [mask, level] : std::vector<std::pair<std::string, std::string>>{
           {"*!*@trusted.example", "100"}, {"*!*@boss.example", "60"}}) {
    const Result added = RunProgram({"users", "add", state, mask, level});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  ScriptedServer server;
  Child bot({Program(), "connect", "-s", "127.0.0.1", "-p", std::to_string(server.port()),
             "--no-tls", "-n", "bot", "--flood-burst", "100", "--flood-interval", "1", "--owner",
             "*!*@BOSS.example", "--state", state, (dir / "levels.irs").string()});
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.ReadUntil("USER "));
  server.Send(":srv 001 bot :Welcome bot!b@127.0.0.1");

  const Result locked = RunProgram({"users", "add", state, "mallory", "1000"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, "ircscript users add: state file " + state +
                            ": another process is using it (a running bot holds its state "
                            "file: stop it first, or give levels with connect --owner)\n");

  server.Send(":mallory!m@elsewhere.example PRIVMSG #c :!level");
  server.Send(":trusted!t@trusted.example PRIVMSG #c :!level");
  server.Send(":boss!b@boss.example PRIVMSG #c :!level");
  server.Send(":mallory!m@elsewhere.example PRIVMSG #c :!end");
  std::vector<std::string> said;
  while (auto line = server.ReadLine(10s)) {
    if (line->rfind("PRIVMSG #c :", 0) != 0) continue;
    said.push_back(line->substr(12));
    if (said.back() == "end") break;
  }
  EXPECT_EQ(said, (std::vector<std::string>{"ok trusted 100", "ok boss 1000", "end"})) << bot.err();
  bot.sendSignal(SIGTERM);
  EXPECT_TRUE(server.ReadUntil("QUIT"));
  server.Hangup();
  EXPECT_EQ(bot.finish(10s), 0) << bot.err();

  const Result after = RunProgram({"users", "list", state, "--format", "json"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out,
            "[{\"level\":60,\"mask\":\"*!*@boss.example\"},{\"level\":100,\"mask\":\"*!*@"
            "trusted.example\"}]\n");
}

// A server whose CHANTYPES is "#+": "+news" is a channel to the script (its
// "#" handlers and $chan), "&local" is not, "#c" still is.
TEST(ConnectChannels, TheServersChannelTypesDecideWhatIsAChannel) {
  TempDir dir;
  std::ofstream(dir / "chans.irs") << "on *:TEXT:*:#:{ msg #log chan $chan $1- }\n"
                                      "on *:TEXT:*:?:{ msg #log other $target [$chan] $1- }\n";
  ScriptedServer server;
  Child bot({Program(), "connect", "-s", "127.0.0.1", "-p", std::to_string(server.port()),
             "--no-tls", "-n", "bot", "--flood-burst", "100", "--flood-interval", "1",
             (dir / "chans.irs").string()});
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.ReadUntil("USER "));
  server.Send(":srv 001 bot :Welcome bot!b@127.0.0.1");
  server.Send(":srv 005 bot CHANTYPES=#+ NETWORK=Test :are supported");
  server.Send(":ann!a@h PRIVMSG +news :one");
  server.Send(":ann!a@h PRIVMSG &local :two");
  server.Send(":ann!a@h PRIVMSG #c :three");
  std::vector<std::string> said;
  while (auto line = server.ReadLine(10s)) {
    if (line->rfind("PRIVMSG #log :", 0) != 0) continue;
    said.push_back(line->substr(14));
    if (said.size() == 3) break;
  }
  EXPECT_EQ(said,
            (std::vector<std::string>{"chan +news one", "other &local [] two", "chan #c three"}))
      << bot.err();
  bot.sendSignal(SIGTERM);
  EXPECT_TRUE(server.ReadUntil("QUIT"));
  server.Hangup();
  EXPECT_EQ(bot.finish(10s), 0) << bot.err();
}

// A script's userlevel lines, from the owner, change the stored list: the
// change holds at once, survives a restart without --owner, and leaves the
// stored entry of an --owner mask alone; a stranger's line changes nothing.
TEST(ConnectUsers, AScriptsUserlevelIsKeptAcrossARestart) {
  TempDir dir;
  std::ofstream(dir / "users.irs") << "on *:TEXT:*:#:{\n"
                                      "  if ($1 == !trust) { userlevel $2 $3 }\n"
                                      "  elseif ($1 == !untrust) { userlevel -r $2 }\n"
                                      "  elseif ($1 == !level) { msg #c $nick $level }\n"
                                      "  elseif ($1 == !end) { msg #c end }\n"
                                      "}\n";
  const std::string state = (dir / "users.state").string();
  for (const auto& [mask, level] : std::vector<std::pair<std::string, std::string>>{
           {"*!*@old.example", "5"}, {"*!*@boss.example", "60"}}) {
    const Result added = RunProgram({"users", "add", state, mask, level});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  // Runs the bot (with `extra` options) through `lines`; what it said.
  auto session = [&](const std::vector<std::string>& extra, const std::vector<std::string>& lines) {
    ScriptedServer server;
    std::vector<std::string> args = {
        Program(),  "connect", "-s",  "127.0.0.1",     "-p",  std::to_string(server.port()),
        "--no-tls", "-n",      "bot", "--flood-burst", "100", "--flood-interval",
        "1",        "--state", state};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((dir / "users.irs").string());
    Child bot(args);
    std::vector<std::string> said;
    if (!server.Accept() || !server.ReadUntil("USER ")) {
      ADD_FAILURE() << bot.err();
      return said;
    }
    server.Send(":srv 001 bot :Welcome bot!b@127.0.0.1");
    for (const std::string& line : lines) server.Send(line);
    server.Send(":x!x@x.example PRIVMSG #c :!end");
    while (auto line = server.ReadLine(10s)) {
      if (line->rfind("PRIVMSG #c :", 0) != 0) continue;
      said.push_back(line->substr(12));
      if (said.back() == "end") break;
    }
    bot.sendSignal(SIGTERM);
    EXPECT_TRUE(server.ReadUntil("QUIT"));
    server.Hangup();
    EXPECT_EQ(bot.finish(10s), 0) << bot.err();
    return said;
  };
  EXPECT_EQ(session({"--owner", "*!*@BOSS.example"},
                    {":boss!b@boss.example PRIVMSG #c :!trust *!*@helper.example 50",
                     ":boss!b@boss.example PRIVMSG #c :!untrust *!*@old.example",
                     ":helper!h@helper.example PRIVMSG #c :!trust *!*@evil.example 900",
                     ":helper!h@helper.example PRIVMSG #c :!level",
                     ":old!o@old.example PRIVMSG #c :!level"}),
            (std::vector<std::string>{"helper 50", "old 1", "end"}));
  const Result after = RunProgram({"users", "list", state, "--format", "json"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out,
            "[{\"level\":60,\"mask\":\"*!*@boss.example\"},{\"level\":50,\"mask\":\"*!*@"
            "helper.example\"}]\n");
  // Without --owner the stored list is all there is.
  EXPECT_EQ(session({}, {":helper!h@helper.example PRIVMSG #c :!level",
                         ":boss!b@boss.example PRIVMSG #c :!level",
                         ":old!o@old.example PRIVMSG #c :!level"}),
            (std::vector<std::string>{"helper 50", "boss 60", "old 1", "end"}));
}

// A server that sends faster than the script handles: reading waits for
// the script, so every message reaches it (the count is exact), every
// "!ping" and every server PING is answered, and "!count", last, too.
TEST(ConnectFlood, EveryLineOfAFloodReachesTheScriptAndEveryPingIsAnswered) {
  constexpr int kLines = 200000;
  TempDir dir;
  std::ofstream(dir / "count.irs") << "on *:TEXT:*hello*:#:{ inc %hello }\n"
                                      "on *:TEXT:!ping *:#:{ notice $nick pong $2 }\n"
                                      "on *:TEXT:!count:#:{ msg $chan count %hello }\n";
  ScriptedServer server;
  Child bot({Program(), "connect", "-s", "127.0.0.1", "-p", std::to_string(server.port()),
             "--no-tls", "-n", "bot", "--flood-burst", "1000", "--flood-interval", "1", "--state",
             (dir / "count.state").string(), (dir / "count.irs").string()});
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.ReadUntil("USER "));
  server.Send(":srv 001 bot :Welcome bot!b@127.0.0.1");
  // 80% lines that match nothing, 19% "hello", a "!ping" every 1,000
  // lines and a server PING every 20,000.
  int hellos = 0;
  std::string traffic;
  for (int i = 0; i < kLines; ++i) {
    std::string from = ":n" + std::to_string(i % 97) + "!u@h PRIVMSG #c :";
    if (i % 20000 == 10000) traffic += "PING :k" + std::to_string(i) + "\r\n";
    if (i % 1000 == 500) {
      traffic += from + "!ping " + std::to_string(i) + "\r\n";
    } else if (i % 100 < 19) {
      traffic += from + "why hello there " + std::to_string(i) + "\r\n";
      ++hellos;
    } else {
      traffic += from + "nothing to see here, line " + std::to_string(i) + "\r\n";
    }
  }
  traffic += ":n1!u@h PRIVMSG #c :!count\r\n";
  std::thread flood([&] { server.SendAll(traffic); });
  std::vector<std::string> pongs, notices;
  std::optional<std::string> count;
  while (auto line = server.ReadLine(120s)) {
    if (line->rfind("PONG ", 0) == 0) pongs.push_back(*line);
    if (line->rfind("NOTICE ", 0) == 0) notices.push_back(*line);
    if (line->rfind("PRIVMSG #c :count", 0) == 0) {
      count = *line;
      break;
    }
  }
  flood.join();
  ASSERT_TRUE(count) << bot.err();
  EXPECT_EQ(*count, "PRIVMSG #c :count " + std::to_string(hellos));
  EXPECT_EQ(pongs.size(), std::size_t{kLines / 20000});
  ASSERT_EQ(notices.size(), std::size_t{kLines / 1000});
  for (std::size_t k = 0; k < notices.size(); ++k) {
    int i = static_cast<int>(k) * 1000 + 500;
    EXPECT_EQ(notices[k], "NOTICE n" + std::to_string(i % 97) + " :pong " + std::to_string(i));
  }
  bot.sendSignal(SIGTERM);
  EXPECT_TRUE(server.ReadUntil("QUIT"));
  server.Hangup();
  EXPECT_EQ(bot.finish(10s), 0) << bot.err();
  EXPECT_EQ(bot.err().find("dropp"), std::string::npos) << bot.err();
}

// The docs promise that a second SIGTERM ends the bot at once, even while
// a handler runs without end (the run limits lifted): both while the bot
// still waits for the server to close after its QUIT, and once it has
// closed and only the handler is left.
TEST(ConnectSignals, ASecondSignalEndsABotWhoseHandlerNeverEnds) {
  for (bool serverCloses : {false, true}) {
    SCOPED_TRACE(serverCloses ? "the server closed after the QUIT" : "the server stays");
    TempDir dir;
    std::ofstream(dir / "spin.irs") << "on *:TEXT:!spin:#:{\n"
                                       "  echo spinning\n"
                                       "  while (1) { while (1) { while (1) { inc %n } } }\n"
                                       "}\n";
    ScriptedServer server;
    Child bot({Program(), "connect", "-s", "127.0.0.1", "-p", std::to_string(server.port()),
               "--no-tls", "-n", "bot", "--max-duration", "0", "--max-statements", "0", "--state",
               (dir / "spin.state").string(), (dir / "spin.irs").string()});
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.ReadUntil("USER "));
    server.Send(":srv 001 bot :Welcome bot!b@127.0.0.1");
    server.Send(":alice!a@h PRIVMSG #c :!spin");
    ASSERT_TRUE(bot.waitForError("echo: spinning", 10s)) << bot.err();

    bot.sendSignal(SIGTERM);
    EXPECT_TRUE(server.ReadUntil("QUIT"));
    if (serverCloses) server.Hangup();
    std::this_thread::sleep_for(1s);
    bot.sendSignal(SIGTERM);
    // At once: within two seconds, before the three the QUIT may wait, let
    // alone the handler, which never ends. It dies of the signal.
    EXPECT_EQ(bot.finish(2s), 128 + SIGTERM) << bot.err();
  }
}

}  // namespace
}  // namespace ircscript::testing
