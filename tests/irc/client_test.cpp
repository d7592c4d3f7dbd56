// SPDX-License-Identifier: MIT
// The connection against a small scripted server inside the test: the exact
// lines the bot sends while it registers (CAP, SASL PLAIN, NICK, USER) and
// what it does with the edge cases (CAP NAK, 904, 908, no SASL, a CAP LS
// over several lines, a nick in use), PING, malformed input, pacing,
// reconnection and QUIT; and hostile servers: one that stops reading, one
// whose CAP never ends, one that drops the bot right after the welcome, and
// a flood of answers that outlives the flood.
#include "client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "output.hpp"
#include "poll.hpp"

namespace ircscript::irc {
namespace {

using Clock = std::chrono::steady_clock;

// One accepted connection of the fake server; reads and writes with
// deadlines.
class FakeConnection {
 public:
  explicit FakeConnection(int fd) : fd_(fd) {}
  ~FakeConnection() { close(fd_); }

  void Send(const std::string& line) {
    std::string data = line + "\r\n";
    (void)!::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  }
  // The next line without its CR LF; nothing at the deadline or at the end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      if (closed_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True once the client closed the connection (lines before that are
  // read and dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (!closed_ && Clock::now() < deadline) {
      ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    return closed_;
  }
  // Sends `data` whole, without waiting: the bytes the socket took, or
  // nothing once the client has closed the connection.
  std::optional<std::size_t> SendSome(std::string_view data) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }

 private:
  int fd_;
  bool closed_ = false;
  std::string buffer_;
};

class FakeServer {
 public:
  FakeServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~FakeServer() { close(fd_); }
  int port() const { return port_; }
  std::unique_ptr<FakeConnection> Accept(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? nullptr : std::make_unique<FakeConnection>(fd);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The log's entries while it lives.
class LogCapture {
 public:
  LogCapture() {
    Log::SetSink([this](std::string_view entry) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(entry);
    });
  }
  ~LogCapture() { Log::SetSink(nullptr); }
  // The entries that hold `text`.
  std::vector<std::string> With(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (const auto& entry : entries_) {
      if (entry.find(text) != std::string::npos) found.push_back(entry);
    }
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Records the client's events; waits on them with deadlines.
class Recorder : public ClientEvents {
 public:
  void OnRegistered(const Registration& r) override {
    std::lock_guard lock(mu);
    registered.push_back(r.nick());
    cv.notify_all();
  }
  void OnMessage(const Message& m) override {
    std::lock_guard lock(mu);
    messages.push_back(m);
    cv.notify_all();
  }
  void OnDisconnected(std::string_view reason) override {
    std::lock_guard lock(mu);
    disconnects.emplace_back(reason);
    cv.notify_all();
  }
  void OnFatal(std::string_view reason) override {
    std::lock_guard lock(mu);
    fatal = std::string(reason);
    cv.notify_all();
  }
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> registered;
  std::vector<Message> messages;
  std::vector<std::string> disconnects;
  std::optional<std::string> fatal;
};

// A client on its own I/O thread, connected to the fake server.
class Running {
 public:
  Running(ClientConfig config, Recorder& recorder)
      : client_(io_, std::move(config), recorder), guard_(asio::make_work_guard(io_)) {
    asio::post(io_, [this] { client_.Start(); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Running() {
    io_.stop();
    thread_.join();
  }
  Client& client() { return client_; }
  void Quit(const std::function<void()>& done) {
    asio::post(io_, [this, done] { client_.Quit("bye now", 2s, done); });
  }

 private:
  asio::io_context io_;
  Client client_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

ClientConfig configFor(const FakeServer& server, bool sasl) {
  ClientConfig config;
  config.host = "127.0.0.1";
  config.port = std::to_string(server.port());
  config.tls = false;
  config.registration = {"bot", "bot", "Bot Real", std::nullopt};
  if (sasl) config.registration.sasl = SaslCredentials{"bot", "s3cret"};
  config.reconnectMin = 20ms;
  config.reconnectMax = 40ms;
  return config;
}

// A conversation: ">" a line the client must send next, "<" a line the
// server sends.
struct Step {
  char dir;
  std::string line;
};

void play(FakeConnection& conn, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    if (step.dir == '<') {
      conn.Send(step.line);
    } else {
      auto line = conn.ReadLine();
      ASSERT_TRUE(line) << "expected " << step.line;
      ASSERT_EQ(*line, step.line);
    }
  }
}

const std::vector<Step> kOpening = {
    {'>', "CAP LS 302"}, {'>', "NICK bot"}, {'>', "USER bot 0 * :Bot Real"}};

std::vector<Step> opening(std::vector<Step> rest) {
  std::vector<Step> all = kOpening;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

TEST(ClientRegistration, ExactLinesAndOutcomes) {
  struct Case {
    std::string name;
    bool sasl;
    std::vector<Step> steps;
    std::string fatal;  // empty: the client registers as `nick`
    std::string nick = "bot";
  };
  const std::vector<Case> cases = {
      {"SASL PLAIN after a CAP LS over two lines", true,
       opening({{'<', ":srv CAP * LS * :multi-prefix away-notify"},
                {'<', ":srv CAP * LS :sasl=PLAIN,EXTERNAL account-notify"},
                {'>', "CAP REQ :sasl"},
                {'<', ":srv CAP bot ACK :sasl"},
                {'>', "AUTHENTICATE PLAIN"},
                {'<', "AUTHENTICATE +"},
                {'>', "AUTHENTICATE Ym90AGJvdABzM2NyZXQ="},
                {'<', ":srv 900 bot bot!b@h bot :You are now logged in as bot"},
                {'<', ":srv 903 bot :SASL authentication successful"},
                {'>', "CAP END"},
                {'<', ":srv 001 bot :Welcome bot!b@h"}}),
       ""},
      {"sasl without a mechanism list", true,
       opening({{'<', ":srv CAP * LS :sasl"},
                {'>', "CAP REQ :sasl"},
                {'<', ":srv CAP bot ACK :sasl"},
                {'>', "AUTHENTICATE PLAIN"},
                {'<', "AUTHENTICATE +"},
                {'>', "AUTHENTICATE Ym90AGJvdABzM2NyZXQ="},
                {'<', ":srv 903 bot :SASL authentication successful"},
                {'>', "CAP END"},
                {'<', ":srv 001 bot :Welcome"}}),
       ""},
      {"CAP NAK", true,
       opening(
           {{'<', ":srv CAP * LS :sasl"}, {'>', "CAP REQ :sasl"}, {'<', ":srv CAP bot NAK :sasl"}}),
       "refused the sasl capability"},
      {"a wrong password (904)", true,
       opening({{'<', ":srv CAP * LS :sasl=PLAIN"},
                {'>', "CAP REQ :sasl"},
                {'<', ":srv CAP bot ACK :sasl"},
                {'>', "AUTHENTICATE PLAIN"},
                {'<', "AUTHENTICATE +"},
                {'>', "AUTHENTICATE Ym90AGJvdABzM2NyZXQ="},
                {'<', ":srv 904 bot :SASL authentication failed"}}),
       "SASL authentication failed"},
      {"PLAIN not among the mechanisms (908, then 904)", true,
       opening({{'<', ":srv CAP * LS :sasl"},
                {'>', "CAP REQ :sasl"},
                {'<', ":srv CAP bot ACK :sasl"},
                {'>', "AUTHENTICATE PLAIN"},
                {'<', ":srv 908 bot EXTERNAL,SCRAM-SHA-256 :are available SASL mechanisms"},
                {'<', ":srv 904 bot :SASL authentication failed"}}),
       "offers EXTERNAL,SCRAM-SHA-256, not PLAIN"},
      {"a server without sasl", true, opening({{'<', ":srv CAP * LS :multi-prefix"}}),
       "offers no SASL"},
      {"a server whose sasl lacks PLAIN", true, opening({{'<', ":srv CAP * LS :sasl=EXTERNAL"}}),
       "not PLAIN"},
      {"a server without CAP registers us without SASL", true,
       opening({{'<', ":srv 421 bot CAP :Unknown command"}, {'<', ":srv 001 bot :Welcome"}}),
       "without SASL"},
      {"no credentials: CAP END at once", false,
       opening({{'<', ":srv CAP * LS :sasl multi-prefix"},
                {'>', "CAP END"},
                {'<', ":srv 001 bot :Welcome"}}),
       ""},
      {"a nick in use, then the fallback", false,
       opening({{'<', ":srv 433 * bot :Nickname is already in use"},
                {'>', "NICK bot_"},
                {'<', ":srv 433 * bot_ :Nickname is already in use"},
                {'>', "NICK bot__"},
                {'<', ":srv CAP * LS :multi-prefix"},
                {'>', "CAP END"},
                {'<', ":srv 001 bot__ :Welcome"}}),
       "", "bot__"},
      {"an erroneous nick given by the user", false,
       opening({{'<', ":srv 432 * bot :Erroneous nickname"}}), "refuses the nick bot"},
      {"PING before the welcome", false,
       opening({{'<', "PING :12345"},
                {'>', "PONG 12345"},
                {'<', ":srv CAP * LS :x"},
                {'>', "CAP END"},
                {'<', ":srv 001 bot :Welcome"}}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    Recorder recorder;
    Running running(configFor(server, c.sasl), recorder);
    auto conn = server.Accept();
    ASSERT_TRUE(conn);
    play(*conn, c.steps);
    if (c.fatal.empty()) {
      ASSERT_TRUE(recorder.WaitUntil([&] { return !recorder.registered.empty(); }));
      EXPECT_EQ(recorder.registered[0], c.nick);
      EXPECT_EQ(running.client().Nick(), c.nick);
    } else {
      ASSERT_TRUE(recorder.WaitUntil([&] { return recorder.fatal.has_value(); }));
      EXPECT_NE(recorder.fatal->find(c.fatal), std::string::npos) << *recorder.fatal;
      // It hangs up and does not come back.
      EXPECT_TRUE(conn->WaitClosed());
      EXPECT_FALSE(server.Accept(200ms));
    }
  }
}

TEST(ClientRegistration, LongSaslMessagesGoIn400ByteChunks) {
  // "bot NUL bot NUL password": 8 + n bytes, Base64 4/3 of that.
  for (std::size_t passwordBytes : {292u, 400u}) {
    SCOPED_TRACE(passwordBytes);
    FakeServer server;
    Recorder recorder;
    ClientConfig config = configFor(server, true);
    config.registration.sasl->password = std::string(passwordBytes, 'p');
    Running running(config, recorder);
    auto conn = server.Accept();
    ASSERT_TRUE(conn);
    play(*conn, opening({{'<', ":srv CAP * LS :sasl"},
                         {'>', "CAP REQ :sasl"},
                         {'<', ":srv CAP bot ACK :sasl"},
                         {'>', "AUTHENTICATE PLAIN"},
                         {'<', "AUTHENTICATE +"}}));
    std::size_t encoded = (8 + passwordBytes + 2) / 3 * 4;
    std::size_t sent = 0;
    while (sent < encoded) {
      auto line = conn->ReadLine();
      ASSERT_TRUE(line);
      ASSERT_EQ(line->rfind("AUTHENTICATE ", 0), 0u) << *line;
      std::size_t chunk = line->size() - 13;
      EXPECT_EQ(chunk, std::min<std::size_t>(400, encoded - sent));
      sent += chunk;
    }
    // A message that fills its last chunk exactly is closed with "+".
    if (encoded % 400 == 0) {
      EXPECT_EQ(conn->ReadLine(), "AUTHENTICATE +");
    }
    conn->Send(":srv 903 bot :SASL authentication successful");
    EXPECT_EQ(conn->ReadLine(), "CAP END");
  }
}

// A fake connection taken through registration without SASL.
std::unique_ptr<FakeConnection> registered(FakeServer& server, Recorder& recorder) {
  auto conn = server.Accept();
  if (!conn) return nullptr;
  std::size_t before;
  {
    std::lock_guard lock(recorder.mu);
    before = recorder.registered.size();
  }
  play(*conn, opening({{'<', ":srv CAP * LS :x"},
                       {'>', "CAP END"},
                       {'<', ":srv 001 bot :Welcome bot!b@127.0.0.1"}}));
  recorder.WaitUntil([&] { return recorder.registered.size() > before; });
  return conn;
}

TEST(ClientConnection, AnswersPingAndSurvivesMalformedAndOverlongLines) {
  FakeServer server;
  Recorder recorder;
  Running running(configFor(server, false), recorder);
  auto conn = registered(server, recorder);
  ASSERT_TRUE(conn);
  conn->Send(std::string("\0garbage", 8));
  conn->Send(":only-a-source");
  conn->Send("@tags-only");
  conn->Send("12 not-a-numeric");
  conn->Send(":n!u@h PRIVMSG #c :" + std::string(20000, 'x'));
  conn->Send("");
  conn->Send(":n!u@h PRIVMSG #c :still here");
  conn->Send("PING :a b");
  EXPECT_EQ(conn->ReadLine(), "PONG :a b");
  ASSERT_TRUE(recorder.WaitUntil([&] { return !recorder.messages.empty(); }));
  std::lock_guard lock(recorder.mu);
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0].params.back(), "still here");
}

// Polls `pred` until it holds or the deadline passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  return testing::PollUntil(pred, timeout);
}

TEST(ClientConnection, FollowsItsOwnNickAndPrefix) {
  FakeServer server;
  Recorder recorder;
  Running running(configFor(server, false), recorder);
  auto conn = registered(server, recorder);  // welcome: bot!b@127.0.0.1
  ASSERT_TRUE(conn);
  EXPECT_EQ(running.client().PrefixBytes(), SourcePrefixBytes("bot", "b", "127.0.0.1"));
  conn->Send(":bot!b@127.0.0.1 NICK :newbot");
  EXPECT_TRUE(eventually([&] { return running.client().Nick() == "newbot"; }));
  // Another's nick change is not ours.
  conn->Send(":alice!a@h NICK :bot");
  conn->Send(":newbot!~longuser@cloaked.example.org JOIN #c");
  EXPECT_TRUE(eventually([&] {
    return running.client().PrefixBytes() ==
           SourcePrefixBytes("newbot", "~longuser", "cloaked.example.org");
  }));
  EXPECT_EQ(running.client().Nick(), "newbot");
}

// Lengths a hostile server controls: an 8000-byte PING token, a 600-byte
// host for the bot (numeric 396, its own JOIN). Every answer stays within
// one line, and the prefix the bot counts on stays bounded.
TEST(ClientConnection, ServerControlledLengthsStayWithinALine) {
  FakeServer server;
  Recorder recorder;
  Running running(configFor(server, false), recorder);
  auto conn = registered(server, recorder);  // welcome: bot!b@127.0.0.1
  ASSERT_TRUE(conn);
  const std::string longHost(600, 'h');
  const std::size_t bounded = SourcePrefixBytes("bot", "b", "");
  conn->Send(":srv 396 bot " + longHost + " :is now your displayed host");
  EXPECT_TRUE(eventually([&] { return running.client().PrefixBytes() == bounded; }));
  conn->Send(":bot!" + std::string(600, 'u') + "@" + longHost + " JOIN #c");
  conn->Send("PING :" + std::string(8000, 'p'));
  auto pong = conn->ReadLine();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, "PONG " + std::string(504, 'p'));
  EXPECT_EQ(running.client().PrefixBytes(), SourcePrefixBytes("bot", "", ""));
}

TEST(ClientConnection, PacesQueuedLinesAndKeepsTheirOrder) {
  FakeServer server;
  Recorder recorder;
  ClientConfig config = configFor(server, false);
  config.floodBurst = 2;
  config.floodInterval = 150ms;
  Running running(config, recorder);
  auto conn = registered(server, recorder);
  ASSERT_TRUE(conn);
  std::thread sender([&] {
    for (int i = 0; i < 6; ++i) running.client().Send("PRIVMSG #c :line " + std::to_string(i));
  });
  sender.join();
  std::vector<Clock::time_point> arrivals;
  for (int i = 0; i < 6; ++i) {
    auto line = conn->ReadLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "PRIVMSG #c :line " + std::to_string(i));
    arrivals.push_back(Clock::now());
  }
  // However full the bucket was, six lines take at least four intervals.
  EXPECT_GE(arrivals.back() - arrivals.front(), 4 * 150ms - 30ms);
}

TEST(ClientConnection, ReconnectsAfterALossAndReportsIt) {
  FakeServer server;
  Recorder recorder;
  Running running(configFor(server, false), recorder);
  auto conn = registered(server, recorder);
  ASSERT_TRUE(conn);
  conn.reset();  // the server hangs up
  ASSERT_TRUE(recorder.WaitUntil([&] { return !recorder.disconnects.empty(); }));
  // Lines sent while no connection is up are dropped, not queued for later.
  EXPECT_FALSE(running.client().Send("PRIVMSG #c :lost"));
  auto again = registered(server, recorder);
  ASSERT_TRUE(again);
  EXPECT_EQ(recorder.registered.size(), 2u);
  EXPECT_TRUE(running.client().Send("PRIVMSG #c :back"));
  EXPECT_EQ(again->ReadLine(), "PRIVMSG #c :back");
}

TEST(ClientConnection, GivesUpASilentServerAfterThePingTimeout) {
  FakeServer server;
  Recorder recorder;
  ClientConfig config = configFor(server, false);
  config.pingInterval = 100ms;
  config.pingTimeout = 100ms;
  config.reconnectMin = 5s;
  Running running(config, recorder);
  auto conn = registered(server, recorder);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->ReadLine(), "PING :ircscript");
  EXPECT_TRUE(conn->WaitClosed(2s));
  EXPECT_TRUE(recorder.WaitUntil([&] { return !recorder.disconnects.empty(); }));
  EXPECT_EQ(recorder.disconnects[0], "ping timeout");
}

// TLS to a port that speaks plain text: one that greets at once (as most IRC
// servers do on accepting) fails the handshake on its first bytes, one
// that waits for a line in silence runs into the handshake's own bound,
// far below the connection's. Both say in one line what is likely wrong,
// and neither is fatal: the reconnection delays still double.
TEST(ClientConnection, TlsToAPlainTextPortSaysSoAndRetriesWithBackoff) {
  struct Case {
    std::string name;
    std::optional<std::string> greeting;  // nothing: the server keeps silent
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a server that greets", ":srv NOTICE * :*** Looking up your hostname...",
       "connection lost: the server's answer is not TLS: is this a plain-text port? use --no-tls"},
      {"a server that sends an error",
       "ERROR :Closing link: (unknown@127.0.0.1) [Registration timeout]",
       "connection lost: the server's answer is not TLS: is this a plain-text port? use --no-tls"},
      {"a silent server", std::nullopt,
       "connection lost: no TLS handshake within 300 ms (is this a plain-text port? use --no-tls)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeServer server;
    Recorder recorder;
    ClientConfig config = configFor(server, false);
    config.tls = true;
    config.handshakeTimeout = 300ms;
    config.reconnectMin = 300ms;
    config.reconnectMax = 10s;
    Running running(config, recorder);
    std::vector<Clock::time_point> accepted;
    for (int i = 0; i < 3; ++i) {
      auto conn = server.Accept();
      ASSERT_TRUE(conn);
      accepted.push_back(Clock::now());
      if (c.greeting) conn->Send(*c.greeting);
      // Held open until the client gives up on it.
      EXPECT_TRUE(conn->WaitClosed(3s));
    }
    // Said at each attempt, at once (the silent server: after 300 ms, far
    // within the 30 s allowed to connect).
    EXPECT_TRUE(eventually([&] { return log.With(c.logged).size() >= 3; }));
    // The delays: from the upper half of 300 ms, then of 600 ms.
    EXPECT_GE(accepted[1] - accepted[0], 150ms);
    EXPECT_GE(accepted[2] - accepted[1], 300ms);
    EXPECT_LT(accepted[2] - accepted[0], 5s);
    std::lock_guard lock(recorder.mu);
    EXPECT_FALSE(recorder.fatal);
    EXPECT_TRUE(recorder.registered.empty());
  }
}

TEST(ClientConnection, QuitSendsQuitAndEndsWithoutReconnecting) {
  FakeServer server;
  Recorder recorder;
  Running running(configFor(server, false), recorder);
  auto conn = registered(server, recorder);
  ASSERT_TRUE(conn);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  running.Quit([&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  EXPECT_EQ(conn->ReadLine(), "QUIT :bye now");
  conn.reset();
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return done; }));
  EXPECT_FALSE(server.Accept(200ms));
}

TEST(ClientBounds, AServerThatStopsReadingGetsItsAnswersHeldToTheBound) {
  LogCapture log;
  FakeServer server;
  Recorder recorder;
  ClientConfig config = configFor(server, false);  // maxUnsentBytes: the default
  config.sendTimeout = 500ms;
  config.reconnectMin = 10s;
  Running running(config, recorder);
  auto conn = registered(server, recorder);
  ASSERT_TRUE(conn);
  // PINGs as fast as the client takes them, and not a byte read, until
  // the client hangs up.
  std::string pings;
  for (int i = 0; i < 64; ++i) pings += "PING :" + std::string(200, 'p') + "\r\n";
  std::size_t pushed = 0, at = 0;
  bool hungUp = false;
  for (auto deadline = Clock::now() + 20s; !hungUp && Clock::now() < deadline;) {
    auto n = conn->SendSome(std::string_view(pings).substr(at));
    if (!n) break;
    pushed += *n;
    at = (at + *n) % pings.size();
    if (*n == 0) {
      std::lock_guard lock(recorder.mu);
      hungUp = !recorder.disconnects.empty();
      if (!hungUp) std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(recorder.WaitUntil([&] { return !recorder.disconnects.empty(); }, 1s))
      << pushed << " bytes pushed and the client still reads";
  EXPECT_NE(recorder.disconnects[0].find("took nothing"), std::string::npos)
      << recorder.disconnects[0];
  EXPECT_FALSE(log.With("connection lost: the server took nothing").empty());
  // Reading waited at the bound; what one read held was answered past it.
  auto peak = running.client().Stats().peakUnsentBytes;
  EXPECT_GT(peak, config.maxUnsentBytes);
  EXPECT_LE(peak, config.maxUnsentBytes + 4096 + 1024);
}

TEST(ClientBounds, AnEndlessLineIsDroppedWithOneWarningAndTheConnectionGoesOn) {
  LogCapture log;
  FakeServer server;
  Recorder recorder;
  Running running(configFor(server, false), recorder);
  auto conn = registered(server, recorder);
  ASSERT_TRUE(conn);
  // 4 MiB without a line end: memory stays at one line's bound.
  std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 64; ++i) {
    std::size_t at = 0;
    while (at < chunk.size()) {
      auto n = conn->SendSome(std::string_view(chunk).substr(at));
      ASSERT_TRUE(n);
      at += *n;
      if (*n == 0) std::this_thread::sleep_for(1ms);
    }
  }
  conn->Send(" end");
  conn->Send("PING :after");
  EXPECT_EQ(conn->ReadLine(), "PONG after");
  EXPECT_EQ(log.With("dropping a received line").size(), 1u);
}

// Sends lines from `next` until the client hangs up; the lines sent, or
// nothing when it never did.
template <class Next>
std::optional<int> sendUntilClosed(FakeConnection& conn, Next next, int most = 1000) {
  for (int i = 0; i < most; ++i) {
    conn.Send(next());
    if (conn.WaitClosed(10ms)) return i + 1;
  }
  return std::nullopt;
}

TEST(ClientBounds, EndlessCapabilitiesEndTheConnectionAndTheBotTriesAgain) {
  struct Case {
    std::string name;
    bool sasl;
    std::vector<Step> before;
    std::string line;  // sent over and over
    std::string logged;
  };
  const std::string caps(1000, 'c');
  const std::vector<Case> cases = {
      {"a CAP LS that always continues", false, {}, ":srv CAP * LS * :" + caps, "lists more"},
      {"CAP ACKs that never acknowledge sasl",
       true,
       {{'<', ":srv CAP * LS :sasl"}, {'>', "CAP REQ :sasl"}},
       ":srv CAP bot ACK :" + caps,
       "acknowledges more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeServer server;
    Recorder recorder;
    Running running(configFor(server, c.sasl), recorder);
    auto conn = server.Accept();
    ASSERT_TRUE(conn);
    play(*conn, opening(c.before));
    auto lines = sendUntilClosed(*conn, [&] { return c.line; });
    ASSERT_TRUE(lines) << "the client never hung up";
    // 8 KiB of capabilities are nine of these lines; a slow client may have
    // read a few more before it hung up.
    EXPECT_GE(*lines, 9);
    EXPECT_LE(*lines, 60);
    EXPECT_TRUE(eventually([&] { return !log.With(c.logged).empty(); }));
    // Not fatal: a later connection may meet a saner server.
    EXPECT_TRUE(server.Accept());
    std::lock_guard lock(recorder.mu);
    EXPECT_FALSE(recorder.fatal);
  }
}

TEST(ClientBounds, AServerThatDropsAfterTheWelcomeGetsFewerAndFewerConnections) {
  FakeServer server;
  Recorder recorder;
  ClientConfig config = configFor(server, false);
  config.reconnectMin = 20ms;
  config.reconnectMax = 10s;
  config.reconnectReset = 400ms;
  Running running(config, recorder);
  // Dropped at the welcome: the delays double from 10-20 ms, so in 1.5 s
  // at most eight connections (10+20+40+80+160+320+640 ms is 1.27 s),
  // where a backoff restarted by each welcome would give some fifty.
  auto start = Clock::now();
  int connections = 0, accepted = 0;
  while (Clock::now() - start < 1500ms) {
    auto conn = registered(server, recorder);
    if (!conn) break;
    ++accepted;
    if (Clock::now() - start < 1500ms) ++connections;
  }
  EXPECT_LE(connections, 8);
  EXPECT_GE(connections, 3);
  // A connection that lasts past reconnectReset starts the series again:
  // the next delay is 10-20 ms, not the 640 ms or more reached so far.
  auto conn = registered(server, recorder);
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(500ms);
  conn.reset();
  auto dropped = Clock::now();
  EXPECT_TRUE(registered(server, recorder));
  EXPECT_LT(Clock::now() - dropped, 300ms);
  EXPECT_EQ(running.client().Stats().connections, static_cast<std::uint64_t>(accepted) + 2);
}

TEST(ClientBounds, ScriptLinesAgeOutWithTheirTotalLoggedOnce) {
  LogCapture log;
  FakeServer server;
  Recorder recorder;
  ClientConfig config = configFor(server, false);
  config.floodBurst = 1;
  config.floodInterval = 100ms;
  config.maxQueueWait = 250ms;
  Running running(config, recorder);
  auto conn = registered(server, recorder);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 20; ++i) running.client().Send("PRIVMSG #c :line " + std::to_string(i));
  // At one line per 100 ms, the lines younger than 250 ms go, in order.
  int received = 0;
  while (auto line = conn->ReadLine(700ms)) {
    EXPECT_EQ(*line, "PRIVMSG #c :line " + std::to_string(received));
    ++received;
  }
  EXPECT_GE(received, 2);
  EXPECT_LE(received, 4);
  std::string total = "dropped " + std::to_string(20 - received) +
                      " lines the script sent: " + std::to_string(20 - received) +
                      " that waited longer than 250 ms";
  EXPECT_TRUE(eventually([&] { return !log.With(total).empty(); }));
  EXPECT_EQ(log.With("dropped ").size(), 1u);
  // The queue works on.
  EXPECT_TRUE(running.client().Send("PRIVMSG #c :later"));
  EXPECT_EQ(conn->ReadLine(), "PRIVMSG #c :later");
}

TEST(ClientBounds, RegistrationLeavesTheScriptItsWholeBurst) {
  FakeServer server;
  Recorder recorder;
  ClientConfig config = configFor(server, false);
  config.floodBurst = 3;
  config.floodInterval = 10s;
  Running running(config, recorder);
  auto conn = registered(server, recorder);  // four lines of registration
  ASSERT_TRUE(conn);
  for (int i = 0; i < 3; ++i) running.client().Send("PRIVMSG #c :" + std::to_string(i));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn->ReadLine(1s), "PRIVMSG #c :" + std::to_string(i));
}

// A consumer that takes no more until it is opened.
class FullRecorder : public Recorder {
 public:
  bool OnBatchEnd() override {
    std::lock_guard lock(mu);
    return open;
  }
  bool open = false;  // guarded by mu
};

TEST(ClientBounds, AConsumerThatIsBehindHoldsReadingBackButNotThePongs) {
  FakeServer server;
  FullRecorder recorder;
  ClientConfig config = configFor(server, false);
  config.maxHeldBytes = 64 * 1024;
  Running running(config, recorder);
  auto conn = registered(server, recorder);
  ASSERT_TRUE(conn);
  auto line = [](int i) { return ":n!u@h PRIVMSG #c :" + std::to_string(i) + "\r\n"; };
  // The consumer said no after the welcome: what follows is held, but a
  // PING behind it is answered.
  int sent = 1;
  conn->Send(line(0).substr(0, line(0).size() - 2));
  conn->Send("PING :behind");
  EXPECT_EQ(conn->ReadLine(), "PONG behind");
  // Past the held bytes reading stops: the socket fills up and the server
  // can send no more.
  std::string pending;
  int idle = 0;
  auto deadline = Clock::now() + 30s;
  while (idle < 100 && Clock::now() < deadline) {
    if (pending.empty()) {
      for (int k = 0; k < 100; ++k) pending += line(sent++);
    }
    auto n = conn->SendSome(pending);
    ASSERT_TRUE(n);
    if (*n == 0) {
      ++idle;
      std::this_thread::sleep_for(5ms);
    } else {
      idle = 0;
      pending.erase(0, *n);
    }
  }
  ASSERT_LT(Clock::now(), deadline) << "the client read on past its bound";
  {
    std::lock_guard lock(recorder.mu);
    EXPECT_TRUE(recorder.messages.empty());
    recorder.open = true;
  }
  // Opened, the consumer gets every line, in order.
  running.client().Resume();
  while (!pending.empty()) {
    auto n = conn->SendSome(pending);
    ASSERT_TRUE(n);
    pending.erase(0, *n);
    if (*n == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(recorder.WaitUntil(
      [&] { return recorder.messages.size() == static_cast<std::size_t>(sent); }, 30s));
  std::lock_guard lock(recorder.mu);
  for (int i = 0; i < sent; ++i) {
    if (recorder.messages[i].params.back() != std::to_string(i)) {
      ADD_FAILURE() << "message " << i << " is " << recorder.messages[i].params.back();
      break;
    }
  }
}

}  // namespace
}  // namespace ircscript::irc
