// SPDX-License-Identifier: MIT
// Memory running out, and the end of the process, through the public API:
// no allocation failure crosses the API, a Load that ran out leaves the
// engine with no script, a deep tree is torn down with no memory left, and
// engines and scripts held in static objects are destroyed safely at exit.
// Each case runs in a child process of its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support.hpp"

namespace ircscript {
namespace {

// Runs `body` in a child process and returns how the child ended: its exit
// status, or 128 plus the signal that killed it. `body` ends the child
// itself (std::exit runs the static destructors, _exit does not).
int inChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "alias deep { if (1) { if (1) { ... echo in ... } } }", `levels` deep.
std::string deepScript(std::size_t levels) {
  std::string s = "alias deep { ";
  for (std::size_t i = 0; i < levels; ++i) s += "if (1) { ";
  s += "echo in";
  for (std::size_t i = 0; i < levels; ++i) s += " }";
  return s + " }\nalias keep { echo kept }";
}

// Takes every byte the allocator can still give, under an address-space
// limit at the current size, and gives it back on `release`. The blocks are
// chained through their own first bytes, so that holding them allocates
// nothing.
class Exhaustion {
 public:
  void begin() {
    getrlimit(RLIMIT_AS, &saved_);
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlimit now{pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), saved_.rlim_max};
    setrlimit(RLIMIT_AS, &now);
    topUp();
  }
  // Takes again what was freed since: what the engine let go of on the way
  // (a program torn down, a Load that failed) is not there for the next
  // step either.
  void topUp() {
    for (std::size_t size = std::size_t{1} << 20; size >= sizeof(void*); size /= 2) {
      while (void* p = std::malloc(size)) {
        *static_cast<void**>(p) = held_;
        held_ = p;
      }
    }
  }
  void release() {
    while (held_ != nullptr) {
      void* next = *static_cast<void**>(held_);
      std::free(held_);
      held_ = next;
    }
    setrlimit(RLIMIT_AS, &saved_);
  }

 private:
  rlimit saved_{};
  void* held_ = nullptr;
};

// With no memory left, every operation of the API returns: nothing throws,
// Parse gives the script of no text, a Load leaves the engine with no
// script, and a deep tree built before is torn down on a thread that never
// tore one down, needing no memory. Once memory is back, the engine works.
TEST(Exhaustion, NothingCrossesTheApi) {
#ifdef IRCSCRIPT_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator reserves more address space than any limit leaves";
#endif
  const int status = inChild([] {
    // Results go in one number: nothing is reported while memory is out.
    int failures = 0;
    std::atomic<int> step{0};
    testing::CountingHost<> host;
    std::unique_ptr<Engine> engine = Engine::New(host);
    engine->Load(deepScript(10000));
    engine->SetGlobal("kept", "yes");
    std::unique_ptr<Script> deep = std::make_unique<Script>(Parse(deepScript(100000)));
    const std::string text = testing::bigScript(1 << 20);
    const std::vector<std::string> params = {std::string(1000, 'p')};
    Exhaustion exhaustion;
    // A thread that has not torn a tree down yet; it waits for the memory
    // to run out.
    std::thread fresh([&] {
      while (step.load() == 0) std::this_thread::yield();
      try {
        deep.reset();
        if (!Parse(text).Aliases.empty()) failures |= 1;
        engine->Load(text);
        if (engine->HasAlias("keep") || engine->HasAlias("a0")) failures |= 2;
        const Outcome o = engine->Run("keep");
        if (o != Outcome::kNoSuchAlias && o != Outcome::kException) failures |= 4;
        (void)engine->RunAlias("deep", params, "#go", "#go");
        (void)engine->OnText("bob", "#go", std::string_view(text).substr(0, 4000));
        exhaustion.topUp();
        if (engine->SetGlobal("new", std::string_view(text).substr(0, 4000))) failures |= 8;
        (void)engine->Globals();
        (void)engine->RegisterIdentifier("x", [](const CallContext&, auto) { return "x"; });
        (void)Diagnose(std::string_view(text).substr(0, 4000));
      } catch (...) {
        failures |= 16;
      }
      step = 2;
    });
    exhaustion.begin();
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    exhaustion.release();
    fresh.join();
    engine->Load("alias keep { echo kept }");
    if (!engine->HasAlias("keep") || engine->Run("keep") != Outcome::kCompleted) failures |= 32;
    if (engine->Globals()["kept"] != "yes") failures |= 64;
    _exit(failures);
  });
  EXPECT_EQ(status, 0) << "1: Parse, 2: Load, 4: Run, 8: SetGlobal, 16: an exception, "
                          "32: the engine after, 64: the globals; 128 + n: signal n";
}

// Engines and parsed scripts held in static objects are destroyed at exit,
// after every thread-local object of the main thread: their teardown of
// deep trees must not need any of those.
TEST(Exhaustion, StaticEnginesAndScriptsAtExit) {
  const int status = inChild([] {
    static testing::CountingHost<> host;
    static std::unique_ptr<Engine> engine = Engine::New(host);
    const std::string deep = deepScript(100);
    engine->Load(deep);
    engine->Load(deep);  // tears the first program down, on this thread
    if (engine->Run("deep") != Outcome::kCompleted) std::exit(1);
    static const Script script = Parse(deep);
    if (script.Aliases.size() != 2) std::exit(2);
    std::exit(0);
  });
  EXPECT_EQ(status, 0) << "128 + n: signal n";
}

}  // namespace
}  // namespace ircscript
