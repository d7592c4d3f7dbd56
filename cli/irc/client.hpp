// SPDX-License-Identifier: MIT
// The IRC client connection over Asio: TCP or verified TLS, registration,
// PING/PONG and a ping timeout, the flood-controlled send queue, bounded
// writes, and reconnection with exponential backoff and jitter. Entry
// point: Client.
#ifndef IRCSCRIPT_CLI_IRC_CLIENT_HPP_
#define IRCSCRIPT_CLI_IRC_CLIENT_HPP_

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "message.hpp"
#include "registration.hpp"

namespace ircscript::irc {

using namespace std::chrono_literals;

struct ClientConfig {
  std::string host;
  std::string port = "6697";
  bool tls = true;
  // Verify the server's certificate chain and its name (host or IP
  // address). Default: on.
  bool verifyTls = true;
  // PEM file of the certificate authorities to trust instead of the
  // system's store; empty: the system's store.
  std::string caFile;
  RegistrationConfig registration;
  // Flood control: a burst of this many lines, then one per interval.
  int floodBurst = 5;
  std::chrono::milliseconds floodInterval = 2000ms;
  // Lines waiting for the flood control at most; more are dropped.
  std::size_t maxQueuedLines = 1000;
  // Longest a line may wait for the flood control (or two flood intervals,
  // when that is longer); an older one is dropped.
  std::chrono::milliseconds maxQueueWait = 60s;
  // Bytes waiting to be written above which the client stops reading (and
  // so stops answering) until the server takes them.
  std::size_t maxUnsentBytes = 64 * 1024;
  // Longest a write may wait for the server to take it; then the
  // connection is given up.
  std::chrono::milliseconds sendTimeout = 60s;
  // Silence after which the client sends a PING, and then how long it waits
  // for any answer before it gives the connection up.
  std::chrono::milliseconds pingInterval = 120s;
  std::chrono::milliseconds pingTimeout = 60s;
  // Time allowed to connect, then to shake hands with TLS (a TLS server
  // answers at once: one that keeps silent is most likely a plain-text
  // port waiting for a line), and then to register.
  std::chrono::milliseconds connectTimeout = 30s;
  std::chrono::milliseconds handshakeTimeout = 10s;
  std::chrono::milliseconds registrationTimeout = 60s;
  // Reconnection delays: the first at most reconnectMin, doubling up to
  // reconnectMax; each delay is drawn at random from its upper half.
  std::chrono::milliseconds reconnectMin = 2s;
  std::chrono::milliseconds reconnectMax = 300s;
  // A registered connection must last this long for the delays to start
  // again from reconnectMin.
  std::chrono::milliseconds reconnectReset = 60s;
  // Longest received line kept; a longer one is dropped whole.
  std::size_t maxLineBytes = 16 * 1024;
  // Bytes of received lines kept while the events' consumer takes no more
  // (ClientEvents::OnBatchEnd): reading goes on up to them, answering the
  // server's PINGs, and then waits, so that TCP holds the server back.
  std::size_t maxHeldBytes = 256 * 1024;
};

// The most messages reported between two calls of OnBatchEnd.
inline constexpr std::size_t kMaxBatchMessages = 256;

// What the client reports, always on the I/O thread.
class ClientEvents {
 public:
  virtual ~ClientEvents() = default;
  // Registration succeeded (the welcome arrived).
  virtual void OnRegistered(const Registration& registration) = 0;
  // A message received after registration (PINGs are answered already).
  virtual void OnMessage(const Message& message) = 0;
  // The messages of one read (kMaxBatchMessages at most) were reported: a
  // consumer that queues them hands them on now. False when it takes no
  // more for now: the client then reports nothing until Client::Resume,
  // holds what it reads meanwhile (answering PINGs at once) and, past
  // maxHeldBytes, stops reading. Default: true.
  virtual bool OnBatchEnd() { return true; }
  // A registered connection ended; the client reconnects unless stopped.
  virtual void OnDisconnected(std::string_view reason) = 0;
  // The client gave up for good: retrying cannot help (a refused SASL
  // login, a certificate that does not verify). Nothing runs after it.
  virtual void OnFatal(std::string_view reason) = 0;
};

// The delay before reconnection attempt `attempt` (0 for the first after a
// loss): the base delay min * 2^attempt, capped at max, then a random point
// of its upper half drawn with `random` in [0, 1).
std::chrono::milliseconds BackoffDelay(int attempt, std::chrono::milliseconds min,
                                       std::chrono::milliseconds max, double random);

// The reconnection delays of one client: after each loss the next delay of
// the BackoffDelay series, which starts again from the first only once a
// registered connection has lasted `reset`, so that a server that welcomes
// the bot and drops it at once gets fewer and fewer connections. Not
// thread-safe: the I/O thread owns it. The clock is the caller's.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max,
          std::chrono::milliseconds reset)
      : min_(min), max_(max), reset_(reset) {}
  // A connection registered at `now`.
  void Registered(Clock::time_point now) { registeredAt_ = now; }
  // The connection (registered or not) was lost at `now`: the delay before
  // the next attempt, with `random` in [0, 1) for the jitter.
  std::chrono::milliseconds Lost(Clock::time_point now, double random);

 private:
  std::chrono::milliseconds min_, max_, reset_;
  int attempt_ = 0;
  std::optional<Clock::time_point> registeredAt_;
};

// What the client measured since it was made.
struct ClientStats {
  std::size_t peakUnsentBytes = 0;  // most bytes waiting to be written at once
  std::uint64_t connections = 0;    // connections made (before registration)
};

// Start, Quit and the events belong to the I/O thread (the one running the
// io_context); Send, Nick and PrefixBytes may be called from any thread.
// The client must outlive the io_context's run.
class Client {
 public:
  Client(asio::io_context& io, ClientConfig config, ClientEvents& events);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, and connects again after each loss until Quit or a fatal
  // failure.
  void Start();
  // Queues `line` (without CR LF; the caller made it safe) for sending
  // under flood control. False, dropping it, when no registered connection
  // is up or the queue is full.
  bool Send(std::string line);
  // Sends "QUIT :message" at once, waits up to `grace` for the server to
  // close, then closes and calls `done`; no reconnection follows.
  void Quit(const std::string& message, std::chrono::milliseconds grace,
            std::function<void()> done);

  // The consumer of the events takes messages again after its OnBatchEnd
  // said no: the held ones are reported, and reading goes on. Any thread.
  void Resume();

  // The current nick (the server's word after registration).
  std::string Nick() const;
  // The bytes of the prefix ":nick!user@host " the server adds to what it
  // relays from us, as far as the client knows it.
  std::size_t PrefixBytes() const;
  // Any thread.
  ClientStats Stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_CLIENT_HPP_
