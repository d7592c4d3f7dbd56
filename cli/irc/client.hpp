// SPDX-License-Identifier: MIT
// The IRC client connection over Asio: TCP or verified TLS, registration,
// PING/PONG and a ping timeout, the flood-controlled send queue, and
// reconnection with exponential backoff and jitter. Entry point: Client.
#ifndef IRCSCRIPT_CLI_IRC_CLIENT_HPP_
#define IRCSCRIPT_CLI_IRC_CLIENT_HPP_

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
  // Silence after which the client sends a PING, and then how long it waits
  // for any answer before it gives the connection up.
  std::chrono::milliseconds pingInterval = 120s;
  std::chrono::milliseconds pingTimeout = 60s;
  // Time allowed to connect (and shake hands) and then to register.
  std::chrono::milliseconds connectTimeout = 30s;
  std::chrono::milliseconds registrationTimeout = 60s;
  // Reconnection delays: the first at most reconnectMin, doubling up to
  // reconnectMax; each delay is drawn at random from its upper half.
  std::chrono::milliseconds reconnectMin = 2s;
  std::chrono::milliseconds reconnectMax = 300s;
  // Longest received line kept; a longer one is dropped whole.
  std::size_t maxLineBytes = 16 * 1024;
};

// What the client reports, always on the I/O thread.
class ClientEvents {
 public:
  virtual ~ClientEvents() = default;
  // Registration succeeded (the welcome arrived).
  virtual void OnRegistered(const Registration& registration) = 0;
  // A message received after registration (PINGs are answered already).
  virtual void OnMessage(const Message& message) = 0;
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

  // The current nick (the server's word after registration).
  std::string Nick() const;
  // The bytes of the prefix ":nick!user@host " the server adds to what it
  // relays from us, as far as the client knows it.
  std::size_t PrefixBytes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_CLIENT_HPP_
