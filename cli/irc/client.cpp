// SPDX-License-Identifier: MIT
// The client connection. Every handler runs on the I/O thread and carries
// the generation of the connection it was started for, so that a handler of
// a connection already given up does nothing. Send is the only way in from
// other threads: it queues under the lock and posts a flush. What waits to
// be written is bounded: past maxUnsentBytes the client reads no more until
// the server takes it, and a write stuck for sendTimeout ends the connection.
#include "client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <asio/ssl.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>

#include "flood.hpp"
#include "log.hpp"
#include "output.hpp"

namespace ircscript::irc {

std::chrono::milliseconds BackoffDelay(int attempt, std::chrono::milliseconds min,
                                       std::chrono::milliseconds max, double random) {
  auto base = std::max(min, 1ms);
  for (int i = 0; i < attempt && base < max; ++i) base *= 2;
  base = std::min(base, max);
  auto half = base / 2;
  return half + std::chrono::milliseconds(static_cast<std::int64_t>(
                    std::clamp(random, 0.0, 1.0) * static_cast<double>((base - half).count())));
}

std::chrono::milliseconds Backoff::Lost(Clock::time_point now, double random) {
  if (registeredAt_ && now - *registeredAt_ >= reset_) attempt_ = 0;
  registeredAt_.reset();
  auto delay = BackoffDelay(attempt_, min_, max_, random);
  if (attempt_ < 64) ++attempt_;
  return delay;
}

namespace {

using Clock = std::chrono::steady_clock;
using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

bool isIpAddress(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// "nick!user@host" at the end of the welcome's text, when the server puts it
// there (most do).
std::optional<std::pair<std::string, std::string>> userHostOf(std::string_view source) {
  std::size_t bang = source.find('!');
  std::size_t at = source.find('@');
  if (bang == std::string_view::npos || at == std::string_view::npos || at < bang) {
    return std::nullopt;
  }
  return std::make_pair(std::string(source.substr(bang + 1, at - bang - 1)),
                        std::string(source.substr(at + 1)));
}

// Whether `line` is a PING, told without parsing the whole line:
// [@tags ] [:source ] PING ...
bool isPing(std::string_view line) {
  for (char lead : {'@', ':'}) {
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (!line.empty() && line.front() == lead) {
      line.remove_prefix(std::min(line.find(' '), line.size()));
    }
  }
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  if (line.size() < 4 || (line.size() > 4 && line[4] != ' ')) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if ((line[i] & ~0x20) != "PING"[i]) return false;
  }
  return true;
}

// What a port that speaks plain text sends where a TLS record should be:
// a TLS record starts with a content type (20 to 24) and the major version
// 3, a plain-text IRC server with ':' or a command's letters.
bool isTlsRecordStart(const unsigned char* header, std::size_t size) {
  return size >= 2 && header[0] >= 20 && header[0] <= 24 && header[1] == 3;
}

// The handshake failed in the record layer: what came was no TLS record.
bool isRecordLayerFailure(const asio::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return false;
  auto code = static_cast<unsigned long>(ec.value());
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_WRONG_SSL_VERSION:
      return true;
    default:
      return false;
  }
}

constexpr const char* kPlainTextHint = "is this a plain-text port? use --no-tls";

// The age bound of queued lines: never so short that a line past the
// burst could not wait for its turn.
std::chrono::milliseconds queueWait(const ClientConfig& config) {
  return std::max(config.maxQueueWait, 2 * config.floodInterval);
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, ClientConfig config, ClientEvents& events)
      : io(io),
        config(std::move(config)),
        events(events),
        resolver(io),
        connectTimer(io),
        pingTimer(io),
        reconnectTimer(io),
        floodTimer(io),
        quitTimer(io),
        sendTimer(io),
        bucket(this->config.floodBurst, this->config.floodInterval, Clock::now()),
        backoff(this->config.reconnectMin, this->config.reconnectMax, this->config.reconnectReset),
        rng(std::random_device{}()),
        pending(this->config.maxQueuedLines, queueWait(this->config)) {
    nick = this->config.registration.nick;
  }

  asio::io_context& io;
  ClientConfig config;
  ClientEvents& events;
  // TLS only: a plain connection never sets up OpenSSL (its pages stay
  // out of the bot's memory).
  std::unique_ptr<asio::ssl::context> tlsContext;
  asio::ip::tcp::resolver resolver;
  std::unique_ptr<Stream> stream;                      // with TLS
  std::unique_ptr<asio::ip::tcp::socket> plainSocket;  // without
  asio::steady_timer connectTimer, pingTimer, reconnectTimer, floodTimer, quitTimer, sendTimer;

  // I/O thread only.
  std::uint64_t gen = 0;  // the current connection's generation
  // The first record header the server sent during the TLS handshake, as
  // OpenSSL saw it (empty: none yet).
  std::string firstRecord;
  bool connected = false;
  bool stopped = false;
  bool quitting = false;
  bool awaitingPong = false;
  bool floodTimerArmed = false;
  bool writing = false;
  bool discarding = false;   // inside a received line that is too long
  bool readPaused = false;   // too much waits to be written: reading waits
  bool reading = false;      // a read is in flight
  bool holding = false;      // the consumer takes no more: lines go to held
  std::size_t unsent = 0;    // bytes of writeQueue and writing_data
  std::uint64_t writes = 0;  // the serial of the write in flight
  std::size_t batched = 0;   // messages reported since the last OnBatchEnd
  std::array<char, 4096> readBuffer{};
  std::string received;  // the start of a line whose end has not come yet
  std::string held;      // whole lines, each ending in LF, while holding
  Message parsed;        // the line being handled: its buffers serve every line
  std::deque<std::string> writeQueue;
  std::string writing_data;
  TokenBucket bucket;
  Backoff backoff;
  std::unique_ptr<Registration> registration;
  std::function<void()> quitDone;
  std::mt19937 rng;

  // Shared with other threads.
  mutable std::mutex mu;
  bool registered = false;       // guarded by mu
  SendQueue pending;             // guarded by mu: lines waiting for the flood control
  std::string nick, user, host;  // guarded by mu
  std::atomic<std::size_t> peakUnsent{0};
  std::atomic<std::uint64_t> connections{0};

  template <class Fn>
  void withStream(Fn&& fn) {
    if (config.tls) {
      fn(*stream);
    } else {
      fn(*plainSocket);
    }
  }

  asio::ip::tcp::socket& socket() { return config.tls ? stream->next_layer() : *plainSocket; }

  void setUpTls() {
    if (!config.tls) return;
    tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tlsContext->native_handle(), TLS1_2_VERSION);
    if (!config.verifyTls) {
      tlsContext->set_verify_mode(asio::ssl::verify_none);
      return;
    }
    if (!config.caFile.empty()) {
      tlsContext->load_verify_file(config.caFile);
    } else {
      tlsContext->set_default_verify_paths();
    }
    tlsContext->set_verify_mode(asio::ssl::verify_peer);
  }

  void connect() {
    if (stopped) return;
    std::uint64_t g = ++gen;
    auto self = shared_from_this();
    if (config.tls) {
      stream = std::make_unique<Stream>(io, *tlsContext);
    } else {
      plainSocket = std::make_unique<asio::ip::tcp::socket>(io);
    }
    Log::Info("connecting to " + config.host + " port " + config.port +
              (config.tls ? " with TLS" : " without TLS"));
    connectTimer.expires_after(config.connectTimeout);
    connectTimer.async_wait([this, self, g](const asio::error_code& ec) {
      if (!ec && g == gen && !connected) lost(g, "could not connect in time");
    });
    resolver.async_resolve(
        config.host, config.port,
        [this, self, g](const asio::error_code& ec,
                        const asio::ip::tcp::resolver::results_type& results) {
          if (g != gen) return;
          if (ec) return lost(g, "cannot resolve " + config.host + ": " + ec.message());
          asio::async_connect(socket(), results,
                              [this, self, g](const asio::error_code& ec, const auto&) {
                                if (g != gen) return;
                                if (ec) return lost(g, "cannot connect: " + ec.message());
                                if (config.tls) return handshake(g);
                                onConnected(g);
                              });
        });
  }

  void handshake(std::uint64_t g) {
    SSL* ssl = stream->native_handle();
    if (!isIpAddress(config.host)) SSL_set_tlsext_host_name(ssl, config.host.c_str());
    if (config.verifyTls) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (isIpAddress(config.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, config.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, config.host.c_str(), 0);
      }
    }
    // Keep the first record header the server sends, to tell a plain-text
    // answer from a TLS one when the handshake fails.
    firstRecord.clear();
    SSL_set_msg_callback(
        ssl, [](int writing, int, int type, const void* data, std::size_t size, SSL*, void* arg) {
          auto& first = *static_cast<std::string*>(arg);
          if (writing == 0 && type == SSL3_RT_HEADER && first.empty() && size > 0) {
            first.assign(static_cast<const char*>(data), size);
          }
        });
    SSL_set_msg_callback_arg(ssl, &firstRecord);
    auto self = shared_from_this();
    connectTimer.expires_after(config.handshakeTimeout);
    connectTimer.async_wait([this, self, g](const asio::error_code& ec) {
      if (ec || g != gen || connected) return;
      lost(g, "no TLS handshake within " + std::to_string(config.handshakeTimeout.count()) +
                  " ms (" + kPlainTextHint + ")");
    });
    stream->async_handshake(Stream::client, [this, self, g](const asio::error_code& ec) {
      if (g != gen) return;
      if (ec) {
        const auto* header = reinterpret_cast<const unsigned char*>(firstRecord.data());
        if ((!firstRecord.empty() && !isTlsRecordStart(header, firstRecord.size())) ||
            isRecordLayerFailure(ec)) {
          return lost(g, std::string("the server's answer is not TLS: ") + kPlainTextHint);
        }
        long verify = SSL_get_verify_result(stream->native_handle());
        if (config.verifyTls && verify != X509_V_OK) {
          return fatal(g, "the server's certificate does not verify: " +
                              std::string(X509_verify_cert_error_string(verify)));
        }
        return lost(g, "TLS handshake failed: " + ec.message());
      }
      onConnected(g);
    });
  }

  void onConnected(std::uint64_t g) {
    connected = true;
    ++connections;
    Log::Info("connected; registering as " + config.registration.nick);
    received.clear();
    held.clear();
    discarding = false;
    holding = false;
    batched = 0;
    // Answers (a !ping's above all) go out at once, not after the next ACK.
    asio::error_code ignored;
    socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    bucket.Refill(Clock::now());
    registration = std::make_unique<Registration>(
        config.registration, [this] { return static_cast<int>(rng() % 1000); });
    for (auto& line : registration->Start()) sendNow(std::move(line));
    auto self = shared_from_this();
    connectTimer.expires_after(config.registrationTimeout);
    connectTimer.async_wait([this, self, g](const asio::error_code& ec) {
      if (!ec && g == gen && !registration->registered()) lost(g, "registration timed out");
    });
    armPing(g);
    read(g);
  }

  void armPing(std::uint64_t g) {
    auto self = shared_from_this();
    pingTimer.expires_after(awaitingPong ? config.pingTimeout : config.pingInterval);
    pingTimer.async_wait([this, self, g](const asio::error_code& ec) {
      if (ec || g != gen) return;
      // While the consumer is behind, what the server sent waits unread:
      // the silence is ours, not the server's.
      if (holding) return armPing(g);
      if (awaitingPong) return lost(g, "ping timeout");
      awaitingPong = true;
      sendNow("PING :ircscript");
      armPing(g);
    });
  }

  // Reads unless a read is in flight, the server is not taking what is
  // written, or the lines held for a consumer that is behind reached their
  // bound.
  void read(std::uint64_t g) {
    if (reading || readPaused || (holding && held.size() >= config.maxHeldBytes)) return;
    reading = true;
    auto self = shared_from_this();
    withStream([&](auto& s) {
      s.async_read_some(
          asio::buffer(readBuffer), [this, self, g](const asio::error_code& ec, std::size_t n) {
            if (g != gen) return;
            reading = false;
            if (ec) {
              return lost(
                  g, ec == asio::error::eof ? "the server closed the connection" : ec.message());
            }
            awaitingPong = false;
            armPing(g);
            receive(g, std::string_view(readBuffer.data(), n));
            if (g != gen) return;
            if (batched > 0) endBatch();
            // A server that sends without taking our answers would have
            // them pile up here: read no more until it takes them.
            if (unsent > config.maxUnsentBytes) {
              readPaused = true;
              Log::Debug("the server is not taking what is sent: reading waits");
              return;
            }
            read(g);
          });
    });
  }

  // Splits what was read into lines, in one pass: a line ends at LF; a CR
  // before it goes. A line longer than the bound is dropped whole, up to
  // its end. A line read whole in one piece is never copied.
  void receive(std::uint64_t g, std::string_view data) {
    while (!data.empty()) {
      const void* lf = std::memchr(data.data(), '\n', data.size());
      if (lf == nullptr) {
        keepStart(data);
        return;
      }
      auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data());
      std::string_view line = data.substr(0, length);
      if (!received.empty()) {
        received.append(line);
        line = received;
      }
      data.remove_prefix(length + 1);
      if (!std::exchange(discarding, false)) {
        lineEnded(g, line);
        if (g != gen) return;
      }
      received.clear();
    }
  }

  // The start of a line whose end is still to come.
  void keepStart(std::string_view start) {
    received.append(start);
    if (received.size() <= config.maxLineBytes) return;
    // Warned once per line, however long it goes on.
    if (!discarding) {
      Log::Warning("dropping a received line longer than " + std::to_string(config.maxLineBytes) +
                   " bytes");
    }
    received.clear();
    discarding = true;
  }

  void lineEnded(std::uint64_t g, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > config.maxLineBytes) {
      Log::Warning("dropped a received line of " + std::to_string(line.size()) + " bytes");
      return;
    }
    // Held lines wait for the consumer; a PING cannot wait.
    if (holding && !isPing(line)) {
      held.append(line);
      held += '\n';
      return;
    }
    handleLine(g, line);
    if (g == gen && ++batched >= kMaxBatchMessages) endBatch();
  }

  // Hands the batch on; the consumer may say it takes no more for now.
  void endBatch() {
    batched = 0;
    if (registration->registered() && !events.OnBatchEnd()) holding = true;
  }

  // The consumer takes messages again: the held lines first, in order,
  // until it is full again; then reading goes on.
  void resume() {
    if (!holding || !connected) return;
    holding = false;
    std::uint64_t g = gen;
    std::size_t start = 0;
    while (!holding && start < held.size()) {
      std::size_t end = held.find('\n', start);
      std::string_view line(held.data() + start, end - start);
      start = end + 1;
      handleLine(g, line);
      if (g != gen) return;
      if (++batched >= kMaxBatchMessages) endBatch();
    }
    if (!holding && batched > 0) endBatch();
    held.erase(0, start);
    read(g);
  }

  void handleLine(std::uint64_t g, std::string_view line) {
    Log::Traffic(false, line);
    Message& message = parsed;
    if (!ParseMessage(line, message)) {
      if (!line.empty()) Log::Debug("ignored a malformed line");
      return;
    }
    if (message.command == "PING") {
      sendNow(PongLine(message.params.empty() ? std::string_view() : message.params[0]));
      return;
    }
    if (message.command == "ERROR") {
      std::string text =
          "the server says: " + (message.params.empty() ? "" : message.params.back());
      if (quitting) {
        Log::Info(text);
      } else {
        Log::Warning(text);
      }
      return;
    }
    if (!registration->registered()) {
      RegistrationStep step = registration->Feed(message);
      if (!step.note.empty()) Log::Info(step.note);
      for (auto& out : step.send) sendNow(std::move(out));
      if (!step.failure.empty()) {
        return step.fatal ? fatal(g, step.failure) : lost(g, step.failure);
      }
      if (step.registered) onRegistered(message);
      return;
    }
    track(message);
    events.OnMessage(message);
  }

  void onRegistered(const Message& welcome) {
    connectTimer.cancel();
    backoff.Registered(Clock::now());
    // Registration's lines were the client's own: the script starts with
    // its whole burst.
    bucket.Refill(Clock::now());
    {
      std::lock_guard lock(mu);
      registered = true;
      nick = registration->nick();
      user.clear();
      host.clear();
      if (!welcome.params.empty()) {
        std::string_view text = welcome.params.back();
        std::string_view last = text.substr(text.rfind(' ') + 1);
        if (auto uh = userHostOf(last)) std::tie(user, host) = *uh;
      }
    }
    Log::Info("registered as " + registration->nick() + " on " + registration->server());
    events.OnRegistered(*registration);
  }

  // Our own nick, user and host as the server shows them.
  void track(const Message& message) {
    const std::string& command = message.command;
    if (command != "NICK" && command != "JOIN" && command != "396") return;
    std::lock_guard lock(mu);
    std::string_view from = NickOf(message.source);
    if (message.command == "NICK" && from == nick && !message.params.empty()) {
      nick = message.params[0];
    } else if (message.command == "JOIN" && from == nick) {
      if (auto uh = userHostOf(message.source)) std::tie(user, host) = *uh;
    } else if (message.command == "396" && message.params.size() >= 2) {
      host = message.params[1];  // RPL_VISIBLEHOST: the host others now see
    }
  }

  // A line that cannot wait (registration, PONG, QUIT): past the flood
  // queue, though it counts against the bucket.
  void sendNow(std::string line) {
    Log::Traffic(true, line);
    bucket.Force(Clock::now());
    queueWrite(std::move(line));
    write();
  }

  void queueWrite(std::string line) {
    line += "\r\n";
    unsent += line.size();
    if (unsent > peakUnsent.load(std::memory_order_relaxed)) {
      peakUnsent.store(unsent, std::memory_order_relaxed);
    }
    writeQueue.push_back(std::move(line));
  }

  // Says, once an episode of drops is over, how many lines of the script
  // were dropped in all and why.
  void reportDropped() {
    auto dropped = pending.TakeDropped();
    if (!dropped) return;
    std::string text = "dropped " + std::to_string(dropped->full + dropped->stale + dropped->lost) +
                       " lines the script sent:";
    const char* separator = " ";
    auto part = [&](std::size_t count, const std::string& why) {
      if (count == 0) return;
      text += separator + std::to_string(count) + " " + why;
      separator = ", ";
    };
    part(dropped->full, "with " + std::to_string(config.maxQueuedLines) + " lines waiting already");
    part(dropped->stale,
         "that waited longer than " + std::to_string(queueWait(config).count()) + " ms");
    part(dropped->lost, "still waiting when the connection ended");
    Log::Warning(text);
  }

  // Moves the lines the flood control lets go into the write queue, while
  // the server takes what is written.
  void flush() {
    if (!connected) return;
    auto now = Clock::now();
    {
      std::lock_guard lock(mu);
      bool dropping = pending.dropped() > 0;
      while (unsent <= config.maxUnsentBytes) {
        auto line = pending.Pop(bucket, now);
        if (!line) break;
        Log::Traffic(true, *line);
        queueWrite(std::move(*line));
      }
      if (!dropping && pending.dropped() > 0) {
        Log::Warning("lines the script sent waited longer than " +
                     std::to_string(queueWait(config).count()) + " ms: dropping them");
      }
      reportDropped();
      // Past the bound, the end of the write flushes again.
      if (!pending.empty() && !floodTimerArmed && unsent <= config.maxUnsentBytes) {
        floodTimerArmed = true;
        auto self = shared_from_this();
        std::uint64_t g = gen;
        floodTimer.expires_after(bucket.Wait(now));
        floodTimer.async_wait([this, self, g](const asio::error_code& ec) {
          floodTimerArmed = false;
          if (!ec && g == gen) flush();
        });
      }
    }
    write();
  }

  void write() {
    if (writing || writeQueue.empty() || !connected) return;
    writing = true;
    writing_data.clear();
    while (!writeQueue.empty()) {
      writing_data += writeQueue.front();
      writeQueue.pop_front();
    }
    auto self = shared_from_this();
    std::uint64_t g = gen;
    std::uint64_t serial = ++writes;
    sendTimer.expires_after(config.sendTimeout);
    sendTimer.async_wait([this, self, g, serial](const asio::error_code& ec) {
      if (ec || g != gen || !writing || serial != writes) return;
      lost(g, "the server took nothing of what was sent for " +
                  std::to_string(config.sendTimeout.count()) + " ms (" + std::to_string(unsent) +
                  " bytes waiting)");
    });
    withStream([&](auto& s) {
      asio::async_write(s, asio::buffer(writing_data),
                        [this, self, g](const asio::error_code& ec, std::size_t) {
                          if (g != gen) return;
                          writing = false;
                          unsent -= writing_data.size();
                          sendTimer.cancel();
                          if (ec) return lost(g, "cannot send: " + ec.message());
                          flush();
                          if (g == gen && readPaused && unsent <= config.maxUnsentBytes) {
                            readPaused = false;
                            read(g);
                          }
                        });
    });
  }

  void close() {
    ++gen;  // every handler still pending belongs to the old connection now
    connected = false;
    writing = false;
    awaitingPong = false;
    readPaused = false;
    reading = false;
    holding = false;
    held.clear();
    received.clear();
    writeQueue.clear();
    unsent = 0;
    sendTimer.cancel();
    resolver.cancel();
    connectTimer.cancel();
    pingTimer.cancel();
    floodTimer.cancel();
    floodTimerArmed = false;
    if (stream || plainSocket) {
      asio::error_code ignored;
      socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket().close(ignored);
    }
    std::lock_guard lock(mu);
    registered = false;
    pending.Clear();
    reportDropped();
  }

  void lost(std::uint64_t g, const std::string& reason) {
    if (g != gen) return;
    bool wasRegistered = registration && registration->registered() && connected;
    close();
    if (quitting) return finishQuit();
    Log::Warning("connection lost: " + reason);
    if (wasRegistered) events.OnDisconnected(reason);
    scheduleReconnect();
  }

  void fatal(std::uint64_t g, const std::string& reason) {
    if (g != gen) return;
    bool wasRegistered = registration && registration->registered() && connected;
    close();
    stopped = true;
    reconnectTimer.cancel();
    if (wasRegistered) events.OnDisconnected(reason);
    events.OnFatal(reason);
  }

  void scheduleReconnect() {
    if (stopped) return;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    auto delay = backoff.Lost(Clock::now(), uniform(rng));
    Log::Info("reconnecting in " + std::to_string(delay.count()) + " ms");
    auto self = shared_from_this();
    reconnectTimer.expires_after(delay);
    reconnectTimer.async_wait([this, self](const asio::error_code& ec) {
      if (!ec) connect();
    });
  }

  void quit(const std::string& message, std::chrono::milliseconds grace,
            std::function<void()> done) {
    quitting = true;
    stopped = true;
    quitDone = std::move(done);
    reconnectTimer.cancel();
    if (!connected) {
      close();
      return finishQuit();
    }
    Message line{{}, {}, "QUIT", {StripLineBreaks(message)}};
    sendNow(Serialize(line).value_or("QUIT"));
    auto self = shared_from_this();
    std::uint64_t g = gen;
    quitTimer.expires_after(grace);
    quitTimer.async_wait([this, self, g](const asio::error_code& ec) {
      if (!ec && g == gen) {
        close();
        finishQuit();
      }
    });
  }

  void finishQuit() {
    quitTimer.cancel();
    reconnectTimer.cancel();
    if (auto done = std::move(quitDone)) {
      quitDone = nullptr;
      done();
    }
  }
};

Client::Client(asio::io_context& io, ClientConfig config, ClientEvents& events)
    : impl_(std::make_shared<Impl>(io, std::move(config), events)) {
  impl_->setUpTls();
}

Client::~Client() = default;

void Client::Start() { impl_->connect(); }

bool Client::Send(std::string line) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->registered) return false;
    if (!impl_->pending.Push(std::move(line), Clock::now())) {
      // The total comes once the queue has drained.
      if (impl_->pending.dropped() == 1) {
        Log::Warning("the send queue is full (" + std::to_string(impl_->config.maxQueuedLines) +
                     " lines): dropping lines until it drains");
      }
      return false;
    }
  }
  asio::post(impl_->io, [impl = impl_] { impl->flush(); });
  return true;
}

void Client::Resume() {
  asio::post(impl_->io, [impl = impl_] { impl->resume(); });
}

void Client::Quit(const std::string& message, std::chrono::milliseconds grace,
                  std::function<void()> done) {
  impl_->quit(message, grace, std::move(done));
}

std::string Client::Nick() const {
  std::lock_guard lock(impl_->mu);
  return impl_->nick;
}

ClientStats Client::Stats() const {
  return {impl_->peakUnsent.load(std::memory_order_relaxed),
          impl_->connections.load(std::memory_order_relaxed)};
}

std::size_t Client::PrefixBytes() const {
  std::lock_guard lock(impl_->mu);
  return SourcePrefixBytes(impl_->nick, impl_->user, impl_->host);
}

}  // namespace ircscript::irc
