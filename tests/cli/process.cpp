// SPDX-License-Identifier: MIT
// Child processes on pipes, with posix_spawn and poll.
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ircscript::testing {

const char* Program() { return IRCSCRIPT_PROGRAM; }
const char* SourceDir() { return IRCSCRIPT_SOURCE_DIR; }

// Makes three pipes with close-on-exec so the unused ends do not leak into the child; the dup2
// actions put the child-side ends on descriptors 0, 1 and 2, which do not carry that flag. The
// parent keeps the write end of standard input and the read ends of both outputs.
Child::Child(const std::vector<std::string>& argv, const std::string& dir) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts in `dir`, while the test itself keeps its own working directory.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; they point into the strings of `argv`, which
  // outlive the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close the child's ends, or reads would never see end-of-file when the child
  // exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  // On failure pid_ stays -1, so the destructor kills and reaps nothing.
  if (rc != 0) {
    close(in_);
    close(outFd_);
    close(errFd_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  pid_ = pid;
  signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
}

// Closes input first, then kills and reaps a child that finish() did not reap, and only then
// closes the outputs.
Child::~Child() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Child::write(const std::string& text) {
  // Loops because write may accept only part of the text.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("write to the child failed");
    done += static_cast<std::size_t>(n);
  }
}

void Child::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Reads what is there until `until`; false once both outputs have ended.
bool Child::pump(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // Both outputs have ended, so there is nothing left to read.
  if (outFd_ < 0 && errFd_ < 0) return false;
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // The timeout is clamped at 0 once the deadline has passed; a timeout or a poll error still
  // returns true, so callers stop on their own clock check.
  if (poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? outFd_ : errFd_;
    // POLLHUP is included so that a closed pipe is read, returns 0 and is closed.
    if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }
  return true;
}

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || !pump(until)) break;
  }
  return out_.find(text) != std::string::npos;
}

bool Child::waitForError(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || !pump(until)) break;
  }
  return err_.find(text) != std::string::npos;
}

void Child::sendSignal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int Child::finish(std::chrono::milliseconds limit) {
  closeInput();
  const auto until = std::chrono::steady_clock::now() + limit;
  // Drains both outputs until both end or the deadline passes.
  while (std::chrono::steady_clock::now() < until && pump(until)) {
  }
  // An output still open means the deadline passed first.
  if (outFd_ >= 0 || errFd_ >= 0) return -1;  // the destructor kills it
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A signal maps past 128, as shells report it: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result RunProgram(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{Program()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv);
  // finish() then closes the input, so the child sees end-of-file even with no input.
  if (!input.empty()) child.write(input);
  const int status = child.finish();
  return {status, child.out(), child.err()};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ircscript::testing
