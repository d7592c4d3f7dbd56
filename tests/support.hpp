// SPDX-License-Identifier: MIT
// Test support: the hosts (hosts.hpp), a printer for script trees, and
// direct access to a context of the engine for the evaluation tables.
#ifndef IRCSCRIPT_TESTS_SUPPORT_HPP_
#define IRCSCRIPT_TESTS_SUPPORT_HPP_

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "engine.hpp"
#include "expand.hpp"
#include "hosts.hpp"
#include "ircscript/ircscript.hpp"
#include "poll.hpp"
#include "text.hpp"

// IRCSCRIPT_SANITIZED: built with AddressSanitizer or ThreadSanitizer, whose
// allocators and shadow memory make address-space limits and counts of the
// heap meaningless.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define IRCSCRIPT_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IRCSCRIPT_SANITIZED 1
#endif

namespace ircscript::testing {

// The bytes of heap in use: what the program holds, without the free memory
// that the allocator keeps in its arenas.
inline std::size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

using Calls = std::vector<std::string>;

// Polls `done` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return PollUntil(done, limit);
}

// A compact print of a script tree, one item per line:
//   alias NAME {STMT STMT}        on EVENT:MATCH:TARGET {STMT}
// with [LINE] for a command, if(COND){..} elseif(COND){..} else{..} and
// while(COND){..}, and "-" for an absent block. Line feeds, carriage returns
// and tabs in texts print as \n, \r and \t.
std::string Dump(const Script& script);
std::string DumpBlock(const Block* b);

// An engine over a recording host, through the public API.
struct Fixture {
  RecordingHost host;
  std::unique_ptr<Engine> engine = Engine::New(host);

  explicit Fixture(std::string_view src = {}) { engine->Load(src); }
  // Runs the alias with target and channel "#go"; the host's calls.
  Calls run(std::string_view alias, const std::vector<std::string>& params = {}) {
    host.clear();
    engine->RunAlias(alias, params, "#go", "#go");
    return host.calls();
  }
};

// A Fixture whose timers run on a ManualClock, through the public API:
// advance() runs what comes due, and returns when it has run.
struct ManualFixture {
  RecordingHost host;
  std::shared_ptr<ManualClock> clock = ManualClock::New();
  std::unique_ptr<Engine> engine = Engine::New(host, {.timerClock = clock});

  explicit ManualFixture(std::string_view src = {}) { engine->Load(src); }
  // Runs the alias with target and channel "#go"; the host's calls.
  Calls run(std::string_view alias, const std::vector<std::string>& params = {}) {
    host.clear();
    engine->RunAlias(alias, params, "#go", "#go");
    return host.calls();
  }
  void advance(std::chrono::nanoseconds by) { clock->Advance(by); }
};

// An engine with one run's context, for evaluating lines and conditions
// exactly as a run does.
struct EvalEnv {
  RecordingHost host;
  std::shared_ptr<internal::EngineImpl> eng = std::make_shared<internal::EngineImpl>(host);
  std::vector<std::string> params;
  internal::Context ctx;

  EvalEnv() { eng->initContext(ctx); }
  explicit EvalEnv(std::vector<std::string> p) : params(std::move(p)) {
    eng->initContext(ctx);
    ctx.params = internal::Params(params.data(), params.size());
  }
  std::string line(std::string_view text) {
    std::string out;
    internal::evalLine(ctx, text, out);
    return out;
  }
  bool cond(std::string_view text);
  // Runs one command line in the context, as a statement of the run would.
  void run(std::string_view line) { internal::runCommand(ctx, line); }
  std::optional<std::string> global(std::string_view lowerName) {
    return eng->vars().globalValue(lowerName);
  }
  std::optional<std::string> local(std::string_view name) {
    const internal::Value* v = ctx.locals.find(name);
    return v ? std::optional<std::string>(v->text()) : std::nullopt;
  }
  bool setGlobal(std::string_view name, std::string_view value) {
    return eng->vars().setGlobal(internal::toLower(name), value);
  }
};

}  // namespace ircscript::testing

#endif  // IRCSCRIPT_TESTS_SUPPORT_HPP_
