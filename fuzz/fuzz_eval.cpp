// SPDX-License-Identifier: MIT
// fuzz_eval: expansion and conditions on arbitrary text, in a run's context
// with fixed parameters and variables. The input is expanded as a line,
// compiled and evaluated as a condition, and run as one command line (the
// commands that change state work on a fresh engine's variables).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "cond.hpp"
#include "engine.hpp"
#include "expand.hpp"
#include "fuzz_host.hpp"

namespace {

using namespace ircscript;

struct Env {
  fuzz::FuzzHost host;
  std::shared_ptr<internal::EngineImpl> eng = std::make_shared<internal::EngineImpl>(host);
  // $1..$5 and what $0, $1- and friends read.
  std::vector<std::string> params{"hello", "World", "3", "x y", ""};

  Env() {
    (void)eng->vars().setGlobal("x", "5");
    (void)eng->vars().setGlobal("a", "A");
    (void)eng->vars().setGlobal("dollar", "$me %x");
    (void)eng->vars().setGlobal("n", "-9223372036854775808");
    (void)eng->vars().setGlobal("f", "1.5e3");
    (void)eng->vars().setGlobal("u", "\xC3\x84\xE2\x80\x83\xFF");
  }
  void init(internal::Context& ctx) {
    eng->initContext(ctx);
    ctx.params = internal::Params(params.data(), params.size());
    ctx.nick = "bob";
    ctx.channel = "#go";
    ctx.target = "#go";
    ctx.locals.set("L", "loc");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Env* env = new Env;  // shared by every input; the three steps below change no global
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    internal::Context ctx;
    env->init(ctx);
    std::string out;
    internal::evalLine(ctx, text, out);
    auto cond = internal::compileCond(text);
    (void)internal::evalCond(ctx, *cond);
  }
  {
    // A command may set variables and timers: it runs on an engine of its own.
    fuzz::FuzzHost host;
    auto eng = std::make_shared<internal::EngineImpl>(host);
    (void)eng->vars().setGlobal("x", "5");
    internal::Context ctx;
    eng->initContext(ctx);
    ctx.params = internal::Params(env->params.data(), env->params.size());
    internal::runCommand(ctx, text);
    eng->timers().dropPending();
  }
  return 0;
}
