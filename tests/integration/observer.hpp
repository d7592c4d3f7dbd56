// SPDX-License-Identifier: MIT
// The tests' own IRC client: a blocking plain-TCP connection with
// deadlines that registers, joins, sends lines and waits for lines that
// match a pattern, answering the server's PINGs by itself.
#ifndef IRCSCRIPT_TESTS_INTEGRATION_OBSERVER_HPP_
#define IRCSCRIPT_TESTS_INTEGRATION_OBSERVER_HPP_

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace ircscript::integration {

using namespace std::chrono_literals;

// A line the observer read (without its CR LF) and when it arrived.
struct ReceivedLine {
  std::string text;
  std::chrono::steady_clock::time_point at;
};

// One connection to an IRC server on 127.0.0.1. Every wait has a deadline;
// nothing blocks forever. Lines are read in order: each Wait* consumes the
// lines it reads, up to and including the one it returns. Not thread-safe.
class IrcObserver {
 public:
  // Connects; throws std::runtime_error when the connection fails.
  explicit IrcObserver(int port);
  ~IrcObserver();
  IrcObserver(const IrcObserver&) = delete;
  IrcObserver& operator=(const IrcObserver&) = delete;

  // Sends NICK and USER and waits for the welcome (001); throws
  // std::runtime_error when it does not come within `timeout`.
  void Register(const std::string& nick, std::chrono::milliseconds timeout = 10s);
  // Joins `channel` and waits for the end of its names list (366); throws
  // when it does not come.
  void Join(const std::string& channel, std::chrono::milliseconds timeout = 10s);

  // Sends `line` with CR LF added. The line is sent as given: a test may
  // send anything.
  void Send(std::string_view line);

  // The next line, or nothing at the deadline or once the server closed the
  // connection. PING is answered and still returned.
  std::optional<ReceivedLine> ReadLine(std::chrono::milliseconds timeout);
  // Reads until a line matches `pattern` (std::regex_search, ECMAScript) and
  // returns it; nothing at the deadline or at end of connection.
  std::optional<ReceivedLine> WaitFor(const std::string& pattern,
                                      std::chrono::milliseconds timeout);
  // Reads for `duration` and returns every line that matches `pattern`.
  std::vector<ReceivedLine> Collect(const std::string& pattern, std::chrono::milliseconds duration);

  // True once the server has closed the connection.
  bool Closed() const { return closed_; }
  // Every line read so far, one per line, for failure messages.
  std::string Transcript() const;

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
  std::vector<std::string> transcript_;
};

}  // namespace ircscript::integration

#endif  // IRCSCRIPT_TESTS_INTEGRATION_OBSERVER_HPP_
