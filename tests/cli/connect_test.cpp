// SPDX-License-Identifier: MIT
// `ircscript connect` as a process against a server scripted here: the
// signals that end it, with a handler that never ends because the run
// limits are lifted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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
