// SPDX-License-Identifier: MIT
// Child processes for integration tests: a temporary directory, a free
// loopback port, and Process, which starts a program in a process group of
// its own and stops it by pid, even when the test process dies first.
#ifndef IRCSCRIPT_TESTS_INTEGRATION_PROCESS_HPP_
#define IRCSCRIPT_TESTS_INTEGRATION_PROCESS_HPP_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ircscript::integration {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes, unless IRCSCRIPT_KEEP_TMP is set in the environment
// (then its path is printed, for a look after a failure).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now (the kernel's
// pick). Another process may take it before the caller binds it, which on a
// test machine does not happen in practice.
int FreePort();

// Polls until a TCP connection to 127.0.0.1:port succeeds; false at the
// deadline.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// Writes `text` to `file`, replacing it; throws std::runtime_error on failure.
void WriteFile(const std::filesystem::path& file, std::string_view text);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// Runs a program to its end (at most `timeout`, then it is killed) with its
// output in `log`; throws std::runtime_error, with the log's tail, when it
// fails. For short set-up steps such as making certificates.
void RunToEnd(const std::vector<std::string>& argv, const std::filesystem::path& log,
              std::chrono::milliseconds timeout = 20s);

// One started program. It runs in a process group of its own, with standard
// input from /dev/null, standard output and error appended to one log file,
// and no core dumps. Stop (or the destructor) ends the whole group by pid.
// If the test process dies without stopping it (a crash, a ctest timeout,
// SIGKILL), a watchdog process started with the first Process kills the
// group. Not thread-safe: one thread owns a Process.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv{};  // argv[0] is looked up in PATH
    std::filesystem::path log{};      // stdout and stderr; required
    std::filesystem::path workdir{};  // empty: the current directory
    // Added to (or replacing in) the test's environment, each "NAME=value".
    std::vector<std::string> env{};
    // Removed from the child's environment.
    std::vector<std::string> unsetEnv{};
  };

  // Starts the program; throws std::runtime_error when it cannot be run.
  explicit Process(Options options);
  ~Process();  // Stop()
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& log() const { return options_.log; }
  // Everything the program has written so far.
  std::string Output() const { return ReadFile(options_.log); }

  // True while the program has not exited.
  bool Running();
  // Waits for the program's exit up to `timeout`: its wait status
  // (see waitpid), or nothing when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Polls the log until it holds `text`; false at the deadline or when the
  // program exits without having written it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);

  // Sends `signal` to the program, waits up to `grace` for it to exit, then
  // kills its whole process group with SIGKILL. Returns the wait status.
  // Idempotent: after the first call it returns the same status.
  int Stop(int signal = 15, std::chrono::milliseconds grace = 3s);
  // Sends `signal` to the program alone and returns at once.
  void Signal(int signal);

 private:
  void reap(int status);

  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Exit status of a wait status: the code for a normal exit, 128 + the signal
// for a program killed by a signal.
int ExitCode(int waitStatus);

}  // namespace ircscript::integration

#endif  // IRCSCRIPT_TESTS_INTEGRATION_PROCESS_HPP_
