// SPDX-License-Identifier: MIT
// Child processes for integration tests. The watchdog is a forked process
// that holds the read end of a pipe whose write end only the test process
// holds: the test registers each child's process group through it, and
// when the pipe reads end of file (the test process is gone, however it
// died) the watchdog kills every group still registered.
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "poll.hpp"

extern char** environ;

namespace ircscript::integration {
namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error sysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// A record on the watchdog's pipe: '+' or '-', and a process group.
struct WatchRecord {
  std::int32_t op;
  std::int32_t pgid;
};

constexpr int kMaxWatched = 512;

// The watchdog's whole life, in the forked child: only async-signal-safe
// calls, since the test process may have had other threads at the fork.
[[noreturn]] void watchdogMain(int fd) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, nullptr);
  sigaction(SIGTERM, &ignore, nullptr);
  sigaction(SIGHUP, &ignore, nullptr);
  sigaction(SIGPIPE, &ignore, nullptr);
  setpgid(0, 0);  // a terminal's ^C reaches the test, not its watchdog
  for (int other = 3; other < 1024; ++other) {
    if (other != fd) close(other);
  }
  pid_t watched[kMaxWatched];
  int count = 0;
  WatchRecord record;
  for (;;) {
    ssize_t n = read(fd, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;  // end of file: the test is gone
    if (record.op == '+' && count < kMaxWatched) {
      watched[count++] = record.pgid;
    } else if (record.op == '-') {
      for (int i = 0; i < count; ++i) {
        if (watched[i] == record.pgid) {
          watched[i] = watched[--count];
          break;
        }
      }
    }
  }
  for (int i = 0; i < count; ++i) kill(-watched[i], SIGKILL);
  _exit(0);
}

// The program's path: as given when it holds a "/", else looked up in PATH.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  while (!dirs.empty()) {
    std::string_view dir = dirs.substr(0, dirs.find(':'));
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog watchdog;
    return watchdog;
  }
  void watch(pid_t pgid) { send('+', pgid); }
  void unwatch(pid_t pgid) { send('-', pgid); }

 private:
  Watchdog() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw sysError("pipe2");
    pid_t pid = fork();
    if (pid < 0) throw sysError("fork");
    if (pid == 0) {
      close(fds[1]);
      watchdogMain(fds[0]);
    }
    // Both sides move it to a group of its own: a group kill aimed at the
    // process that made it (a test run by a test) must not reach it, even
    // before it has run.
    setpgid(pid, pid);
    close(fds[0]);
    fd_ = fds[1];
    // The watchdog exits by itself at end of file; nobody waits for it, so
    // that it never becomes a zombie that the tests would see.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  }
  void send(char op, pid_t pgid) {
    WatchRecord record{op, static_cast<std::int32_t>(pgid)};
    std::lock_guard lock(mu_);
    (void)!write(fd_, &record, sizeof record);  // atomic: smaller than PIPE_BUF
  }

  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ircscript-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw sysError("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  if (std::getenv("IRCSCRIPT_KEEP_TMP") != nullptr) {
    std::cerr << "kept " << path_ << "\n";
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw sysError("bind 127.0.0.1:0");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return ircscript::testing::PollUntil(
      [port] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw sysError("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
      },
      timeout);
}

void WriteFile(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void RunToEnd(const std::vector<std::string>& argv, const std::filesystem::path& log,
              std::chrono::milliseconds timeout) {
  Process process({.argv = argv, .log = log});
  auto status = process.Wait(timeout);
  if (!status || ExitCode(*status) != 0) {
    int code = process.Stop(SIGKILL, 1s);
    std::string output = process.Output();
    if (output.size() > 2000) output.erase(0, output.size() - 2000);
    throw std::runtime_error(argv[0] + (status ? " failed with status " : " timed out: status ") +
                             std::to_string(ExitCode(code)) + ":\n" + output);
  }
}

int ExitCode(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

Process::Process(Options options) : options_(std::move(options)) {
  if (options_.argv.empty()) throw std::runtime_error("Process: no program");
  Watchdog& watchdog = Watchdog::get();

  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& arg : options_.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& add : options_.env) {
      if (add.substr(0, add.find('=')) == name) replaced = true;
    }
    for (const auto& drop : options_.unsetEnv) {
      if (drop == name) replaced = true;
    }
    if (!replaced) envStrings.emplace_back(entry);
  }
  for (const auto& add : options_.env) envStrings.push_back(add);
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = findProgram(options_.argv[0]);
  std::string logPath = options_.log.string();
  std::string workdir = options_.workdir.string();

  int errPipe[2];  // the child writes errno here when exec fails
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw sysError("pipe2");
  pid_t pid = fork();
  if (pid < 0) {
    close(errPipe[0]);
    close(errPipe[1]);
    throw sysError("fork");
  }
  if (pid == 0) {
    close(errPipe[0]);
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    int in = open("/dev/null", O_RDONLY);
    int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
        (!workdir.empty() && chdir(workdir.c_str()) != 0)) {
      int e = errno;
      (void)!write(errPipe[1], &e, sizeof e);
      _exit(127);
    }
    execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  // Both sides set the group, so that it exists before anyone signals it.
  setpgid(pid, pid);
  watchdog.watch(pid);
  pid_ = pid;
  close(errPipe[1]);
  int childErrno = 0;
  ssize_t n;
  do {
    n = read(errPipe[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    int status = 0;
    waitpid(pid, &status, 0);
    reap(status);
    errno = childErrno;
    throw sysError("cannot run " + options_.argv[0]);
  }
}

Process::~Process() {
  if (pid_ > 0) Stop();
}

void Process::reap(int status) {
  status_ = status;
  // The group may outlive its leader (a daemon's helper): end it too.
  kill(-pid_, SIGKILL);
  Watchdog::get().unwatch(pid_);
}

bool Process::Running() {
  if (status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap(status);
    return false;
  }
  return true;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (!ircscript::testing::PollUntil([this] { return !Running(); }, timeout)) return std::nullopt;
  return status_;
}

bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  // A program that ended has said all it will: the wait ends with it.
  ircscript::testing::PollUntil(
      [&] { return !Running() || Output().find(text) != std::string::npos; }, timeout, 10ms);
  return Output().find(text) != std::string::npos;
}

int Process::Stop(int signal, std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (Running()) {
    kill(pid_, signal);
    if (!Wait(grace)) {
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      reap(status);
    }
  }
  return *status_;
}

void Process::Signal(int signal) {
  if (!status_) kill(pid_, signal);
}

}  // namespace ircscript::integration
