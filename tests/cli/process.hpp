// SPDX-License-Identifier: MIT
// A child process for the command's tests: the ircscript program (or
// tmux) started with its standard streams on pipes, read with deadlines.
#ifndef IRCSCRIPT_TESTS_CLI_PROCESS_HPP_
#define IRCSCRIPT_TESTS_CLI_PROCESS_HPP_

#include <chrono>
#include <string>
#include <vector>

namespace ircscript::testing {

// The program under test and the directory its tests run in (the source
// tree, so that paths read as in the documentation).
const char* Program();
const char* SourceDir();

class Child {
 public:
  // Starts `argv[0]` (searched in PATH when it holds no "/") with `argv` in
  // `dir`. Throws std::runtime_error when it cannot start.
  Child(const std::vector<std::string>& argv, const std::string& dir = SourceDir());
  ~Child();  // kills the child if it still runs, and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& text);
  void closeInput();
  // Reads standard output until it holds `text` or `limit` passes; true when
  // it does. What was read so far is in out().
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Like waitForOutput, for standard error.
  bool waitForError(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends `signal` to the child.
  void sendSignal(int signal);
  // Closes the input, reads both outputs to their end and waits for the
  // exit; the exit status, or -1 when `limit` passed first (the child is
  // then killed).
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

  int pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(std::chrono::steady_clock::time_point until);
  int pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
};

struct Result {
  int status;
  std::string out, err;
};

// Runs the program with `args` and `input` to its end.
Result RunProgram(const std::vector<std::string>& args, const std::string& input = "");

std::string ReadFile(const std::string& path);

}  // namespace ircscript::testing

#endif  // IRCSCRIPT_TESTS_CLI_PROCESS_HPP_
