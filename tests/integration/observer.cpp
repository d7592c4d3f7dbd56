// SPDX-License-Identifier: MIT
// The tests' own IRC client over a blocking socket with poll() deadlines.
#include "observer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ircscript::integration {
namespace {

using Clock = std::chrono::steady_clock;

// Lines longer than this are cut: a test never needs more, and a runaway
// peer cannot make the observer take all memory.
constexpr std::size_t kMaxLine = std::size_t{64} * 1024;

}  // namespace

IrcObserver::IrcObserver(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved before close(), since close() may overwrite it and the message would then
    // name the wrong error.
    int e = errno;
    close(fd_);
    throw std::runtime_error("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e));
  }
}

IrcObserver::~IrcObserver() {
  if (fd_ >= 0) close(fd_);
}

// Every line read before the 001 is consumed and lost to later waits, though it stays in the
// transcript.
void IrcObserver::Register(const std::string& nick, std::chrono::milliseconds timeout) {
  Send("NICK " + nick);
  Send("USER " + nick + " 0 * :ircscript test observer");
  if (!WaitFor("^:\\S+ 001 ", timeout)) {
    throw std::runtime_error("no welcome for " + nick + "; read:\n" + Transcript());
  }
}

void IrcObserver::Join(const std::string& channel, std::chrono::milliseconds timeout) {
  Send("JOIN " + channel);
  // 366 ends the names list, so lines the join caused (our JOIN echo, topic, 353 names) have been
  // consumed by the time this returns.
  if (!WaitFor("^:\\S+ 366 ", timeout)) {
    throw std::runtime_error("could not join " + channel + "; read:\n" + Transcript());
  }
}

void IrcObserver::Send(std::string_view line) {
  std::string data(line);
  data += "\r\n";
  std::size_t sent = 0;
  // send() may take only part of the data, so the loop resends the rest. MSG_NOSIGNAL turns a
  // closed peer into an error return instead of a SIGPIPE that would kill the test process.
  while (sent < data.size()) {
    ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed send leaves closed_ to the reads: what the server said
    // before it closed (an ERROR line) is still to be read.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Data is read in 4096-byte chunks into buffer_ and split at LF, with one trailing CR stripped.
// Each line goes to the transcript. A "PING :abc" line gets "PONG :abc" and is still returned.
std::optional<ReceivedLine> IrcObserver::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      transcript_.push_back(line);
      if (line.rfind("PING ", 0) == 0) Send("PONG " + line.substr(5));
      return ReceivedLine{std::move(line), Clock::now()};
    }
    // A buffer with no LF is cut back to kMaxLine before more is read, so the rest of an overlong
    // line is lost.
    if (buffer_.size() > kMaxLine) buffer_.resize(kMaxLine);
    // Checked only after complete lines are taken, so lines received before the close are still
    // returned. A last fragment without LF never is.
    if (closed_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero (orderly close) and a read error both mark the connection closed. The loop then goes
    // back to hand out whatever complete lines are left.
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Lines that do not match are consumed. With exactly no time left, ReadLine still returns a line
// already buffered, so buffered lines are scanned right at the deadline.
std::optional<ReceivedLine> IrcObserver::WaitFor(const std::string& pattern,
                                                 std::chrono::milliseconds timeout) {
  std::regex re(pattern);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (std::regex_search(line->text, re)) return line;
  }
}

// Unlike WaitFor, this returns early only when the server closes. A timed-out or interrupted read
// just loops back to the deadline check.
std::vector<ReceivedLine> IrcObserver::Collect(const std::string& pattern,
                                               std::chrono::milliseconds duration) {
  std::regex re(pattern);
  std::vector<ReceivedLine> found;
  auto deadline = Clock::now() + duration;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return found;
    auto line = ReadLine(left);
    if (!line) {
      if (closed_) return found;
      continue;
    }
    if (std::regex_search(line->text, re)) found.push_back(std::move(*line));
  }
}

std::string IrcObserver::Transcript() const {
  std::string all;
  for (const auto& line : transcript_) all += line + "\n";
  return all;
}

}  // namespace ircscript::integration
