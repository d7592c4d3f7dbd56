// SPDX-License-Identifier: MIT
// ircscript-botload: a one-connection IRC server on loopback that loads a
// bot with channel traffic and measures it. It registers the bot, confirms
// its JOIN, then sends lines from many nicks: 80% that match nothing, 19%
// holding "hello" (the bot counts them), 1% "!ping N" (the bot answers
// "pong N" by NOTICE), one JOIN in 1,000 (the bot greets it by NOTICE);
// then "!count", whose answer must be the number of "hello" lines. With a
// window, at most that many lines are in flight (sent, and not yet known
// handled through a "pong" answer); without one, lines go as fast as TCP
// takes them. Prints "result <impl> bot <metric> <value>" lines; exits 1
// when the bot got the count wrong, missed answers or went silent. With
// --answers no the client answers nothing (a client without a script, the
// baseline of a measurement): no window, and the run ends when the PONG to
// a PING sent after the last line came back, all of them handled.
//
//   ircscript-botload --port P --impl NAME [--pid PID | --pid-file F] [--lines N]
//                     [--window W] [--timeout SECONDS] [--channel #C] [--answers no]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string impl = "bot";
  long pid = 0;
  std::string pidFile;  // read once the bot joined, when --pid is not given
  long lines = 1000000;
  long window = 600;  // 0: no window
  int timeout = 600;
  std::string channel = "#bench";
  bool answers = true;  // false: the client runs no script
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "botload: %s\n", why.c_str());
  std::exit(2);
}

// The process's CPU time in seconds (user + system), from /proc.
double cpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in MB ("VmRSS", "VmHWM").
double statusMb(long pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1000.0;
  }
  return 0;
}

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // Queues bytes; Pump writes what the socket takes.
  void Send(std::string_view line) {
    out_.append(line);
    out_ += "\r\n";
  }
  bool Pending() const { return sent_ < out_.size(); }
  // Waits up to `ms` for input (and for room when output is pending);
  // returns the complete lines read. Exits on a closed connection.
  std::vector<std::string> Pump(int ms) {
    pollfd p{fd_, static_cast<short>(POLLIN | (Pending() ? POLLOUT : 0)), 0};
    std::vector<std::string> lines;
    if (poll(&p, 1, ms) <= 0) return lines;
    if ((p.revents & POLLOUT) && Pending()) {
      ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
      if (n > 0) sent_ += static_cast<std::size_t>(n);
      if (sent_ == out_.size() || sent_ > (1 << 20)) {
        out_.erase(0, sent_);
        sent_ = 0;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) fail("the bot closed the connection");
      in_.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t lf; (lf = in_.find('\n', start)) != std::string::npos; start = lf + 1) {
        std::string line = in_.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
      }
      in_.erase(0, start);
    }
    return lines;
  }
  std::size_t Unsent() const { return out_.size() - sent_; }

 private:
  int fd_;
  std::string out_, in_;
  std::size_t sent_ = 0;
};

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    if (line.front() == ':' && !out.empty()) {
      out.push_back(line.substr(1));
      break;
    }
    auto space = std::min(line.find(' '), line.size());
    if (space > 0) out.push_back(line.substr(0, space));
    line.remove_prefix(std::min(space + 1, line.size()));
  }
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--port")
      o.port = std::stoi(value);
    else if (key == "--impl")
      o.impl = value;
    else if (key == "--pid")
      o.pid = std::stol(value);
    else if (key == "--pid-file")
      o.pidFile = value;
    else if (key == "--lines")
      o.lines = std::stol(value);
    else if (key == "--window")
      o.window = std::stol(value);
    else if (key == "--timeout")
      o.timeout = std::stoi(value);
    else if (key == "--channel")
      o.channel = value;
    else if (key == "--answers")
      o.answers = value != "no";
    else
      fail("unknown option " + key);
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0) {
    fail("cannot listen on 127.0.0.1 port " + std::to_string(o.port));
  }
  if (!o.answers) o.window = 0;  // nothing would ever open it
  auto deadline = Clock::now() + std::chrono::seconds(o.timeout);
  pollfd lp{listener, POLLIN, 0};
  if (poll(&lp, 1, o.timeout * 1000) <= 0) fail("no bot connected");
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  Connection conn(fd);

  // Registration, until the bot is in the channel.
  std::string nick = "bot";
  bool welcomed = false, joined = false;
  auto answer = [&](const std::string& line) {
    auto w = words(line);
    std::size_t at = (!w.empty() && w[0].front() == ':') ? 1 : 0;
    if (w.size() <= at) return;
    std::string command(w[at]);
    for (auto& c : command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto arg = [&](std::size_t k) {
      return at + k < w.size() ? std::string(w[at + k]) : std::string();
    };
    if (command == "CAP" && arg(1) == "LS") {
      conn.Send(":srv CAP * LS :");
    } else if (command == "NICK") {
      nick = arg(1);
    } else if (command == "USER" && !welcomed) {
      welcomed = true;
      conn.Send(":srv 001 " + nick + " :Welcome to the bench " + nick + "!u@127.0.0.1");
      conn.Send(":srv 002 " + nick + " :Your host is srv");
      conn.Send(":srv 003 " + nick + " :This server was created today");
      conn.Send(":srv 004 " + nick + " srv bench-1 io ntklmsi");
      conn.Send(":srv 005 " + nick +
                " CHANTYPES=# NETWORK=Bench PREFIX=(ov)@+ CASEMAPPING=rfc1459 :are supported");
      conn.Send(":srv 375 " + nick + " :- srv message of the day");
      conn.Send(":srv 376 " + nick + " :End of MOTD");
    } else if (command == "PING") {
      conn.Send(":srv PONG srv :" + arg(1));
    } else if (command == "JOIN") {
      std::string channel = arg(1).substr(0, arg(1).find(','));
      conn.Send(":" + nick + "!u@127.0.0.1 JOIN " + channel);
      conn.Send(":srv 353 " + nick + " = " + channel + " :@" + nick);
      conn.Send(":srv 366 " + nick + " " + channel + " :End of NAMES");
      if (channel == o.channel) joined = true;
    } else if (command == "MODE" && arg(1) == o.channel) {
      conn.Send(":srv 324 " + nick + " " + o.channel + " +nt");
    } else if (command == "WHO") {
      conn.Send(":srv 352 " + nick + " " + o.channel + " u 127.0.0.1 srv " + nick + " H@ :0 bot");
      conn.Send(":srv 315 " + nick + " " + arg(1) + " :End of WHO");
    }
  };
  while (!joined) {
    if (Clock::now() > deadline) fail("the bot never joined " + o.channel);
    for (const auto& line : conn.Pump(100)) answer(line);
  }
  // Let the bot settle (its own WHO, MODE and the like) before measuring.
  for (auto settle = Clock::now() + std::chrono::seconds(2); Clock::now() < settle;) {
    for (const auto& line : conn.Pump(50)) answer(line);
  }
  if (!o.pid && !o.pidFile.empty()) std::ifstream(o.pidFile) >> o.pid;
  double idleMb = o.pid ? statusMb(o.pid, "VmRSS") : 0;
  double cpuBefore = o.pid ? cpuSeconds(o.pid) : 0;

  long next = 0, acked = -1, hellos = 0, joins = 0, greetings = 0, pongs = 0;
  std::map<long, Clock::time_point> pingsOut;
  std::vector<double> latencies;
  std::optional<long> count;
  bool countSent = false, barrierPassed = false;
  constexpr std::string_view kBarrier = "botload-end";
  auto start = Clock::now();
  Clock::time_point trafficEnd{};
  const std::string prefix = " PRIVMSG " + o.channel + " :";
  while (!count && !barrierPassed) {
    if (Clock::now() > deadline) break;
    // Fill the window (or the socket) with lines.
    while (next < o.lines && conn.Unsent() < 256 * 1024 &&
           (o.window == 0 || next - acked <= o.window)) {
      long i = next++;
      std::string from = ":u" + std::to_string(i % 500) + "!user@host" + std::to_string(i % 7);
      if (i % 100 == 50) {
        conn.Send(from + prefix + "!ping " + std::to_string(i));
        pingsOut[i] = Clock::now();
      } else if (i % 1000 == 999) {
        conn.Send(from + " JOIN " + o.channel);
        ++joins;
      } else if (i % 100 < 19) {
        conn.Send(from + prefix + "well hello there, line " + std::to_string(i));
        ++hellos;
      } else {
        conn.Send(from + prefix + "nothing to see here, line " + std::to_string(i));
      }
    }
    if (next == o.lines && !countSent) {
      conn.Send(o.answers ? ":u1!user@host1" + prefix + "!count"
                          : "PING :" + std::string(kBarrier));
      countSent = true;
      trafficEnd = Clock::now();
    }
    for (const auto& line : conn.Pump(conn.Pending() ? 0 : 100)) {
      auto w = words(line);
      if (!w.empty() && w[0] == "PONG" && w.back() == kBarrier) {
        barrierPassed = true;
        continue;
      }
      if (w.size() < 3) {
        answer(line);
        continue;
      }
      std::string_view text = w.back();
      if (w[0] == "NOTICE" && text.rfind("pong ", 0) == 0) {
        long i = std::atol(std::string(text.substr(5)).c_str());
        auto it = pingsOut.find(i);
        if (it != pingsOut.end()) {
          latencies.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
          pingsOut.erase(it);
          ++pongs;
        }
        acked = std::max(acked, i);
      } else if (w[0] == "NOTICE") {
        ++greetings;
      } else if (w[0] == "PRIVMSG" && text.rfind("count ", 0) == 0) {
        count = std::atol(std::string(text.substr(6)).c_str());
      } else {
        answer(line);
      }
    }
  }
  auto end = Clock::now();
  double seconds = std::chrono::duration<double>(end - start).count();
  double cpu = o.pid ? cpuSeconds(o.pid) - cpuBefore : 0;
  double peakMb = o.pid ? statusMb(o.pid, "VmHWM") : 0;
  long pings = o.lines / 100;
  auto result = [&](const char* metric, double value) {
    std::printf("result %s bot %s %.6g\n", o.impl.c_str(), metric, value);
  };
  result("lines_per_s", static_cast<double>(o.lines) / seconds);
  if (o.pid) {
    result("cpu_ms_per_1000_lines", cpu * 1000.0 * 1000.0 / static_cast<double>(o.lines));
    result("idle_rss_mb", idleMb);
    result("peak_rss_mb", peakMb);
  }
  if (!o.answers) {
    std::fprintf(stderr, "botload: %s: %ld lines in %.2f s, no answers expected%s\n",
                 o.impl.c_str(), o.lines, seconds, barrierPassed ? "" : " (no PONG at the end)");
    return barrierPassed ? 0 : 1;
  }
  result("ping_p50_ms", percentile(latencies, 0.5));
  result("ping_p99_ms", percentile(latencies, 0.99));
  result("pings_answered_pct", 100.0 * static_cast<double>(pongs) / static_cast<double>(pings));
  result("greetings_pct", joins ? 100.0 * static_cast<double>(greetings) / joins : 100.0);
  result("counted_pct", count ? 100.0 * static_cast<double>(*count) / hellos : 0.0);
  std::fprintf(stderr, "botload: %s: %ld lines in %.2f s, count %ld of %ld, %ld/%ld pongs%s\n",
               o.impl.c_str(), o.lines, seconds, count.value_or(-1), hellos, pongs, pings,
               trafficEnd == Clock::time_point{} ? " (traffic unfinished)" : "");
  bool exact = count && *count == hellos && pongs == pings;
  return exact ? 0 : 1;
}
