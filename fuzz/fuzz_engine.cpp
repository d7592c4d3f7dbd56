// SPDX-License-Identifier: MIT
// fuzz_engine: the whole engine through its public API.
//
// The input is a script, then calls, each introduced by a 0xFF byte:
//
//   script 0xFF call 0xFF call ...
//   call = kind byte, then fields separated by 0xFE bytes
//
// The kind byte picks the entry point (see the switch below); the fields are
// its nick, target, text, parameters or script. An input without calls runs
// every alias and fires every event once with fixed texts, so that a plain
// script is a useful input too. Runs are bounded (SetLimits), pending timers
// die with the engine at the end of the input, and the host calls back into
// the engine on "RUN" and "LOAD" raw lines (see fuzz_host.hpp). A few
// registered identifiers and commands take part too: one that joins its
// arguments, one that replaces a built-in, one that throws, and a command
// and an identifier that run an alias from inside a run, to any depth the
// engine allows.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_host.hpp"
#include "ircscript/ircscript.hpp"

namespace {

using namespace ircscript;

constexpr char kCallSep = '\xFF';
constexpr char kFieldSep = '\xFE';
constexpr std::size_t kMaxCalls = 16;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view field(const std::vector<std::string_view>& f, std::size_t i) {
  return i < f.size() ? f[i] : std::string_view();
}

// The registered functions every input may call.
void registerSome(Engine& e) {
  e.RegisterIdentifier("join", [](const CallContext& c, std::span<const std::string_view> args) {
    std::string out(c.nick);
    for (std::string_view a : args) out.append(a.substr(0, 64));
    return out;
  });
  e.RegisterIdentifier(
      "len",
      [](const CallContext&, std::span<const std::string_view> args) {
        return std::to_string(args.size());
      },
      true);
  e.RegisterIdentifier("boom", [](const CallContext&, auto) -> std::string {
    throw std::runtime_error("registered identifier");
  });
  e.RegisterCommand("again", [&e](const CallContext& c, std::string_view args) {
    // No depth of its own: the engine bounds runs nested through the host.
    const std::string_view params[] = {args};
    (void)e.Run(args.substr(0, args.find(' ')), params, c.target, c.channel);
  });
  e.RegisterIdentifier("again", [&e](const CallContext& c, std::span<const std::string_view> args) {
    // The same from the middle of a line or a condition.
    (void)e.Run(args.empty() ? c.nick : args[0], args, c.target, c.channel);
    return std::string("1");
  });
  e.RegisterCommand("fail", [](const CallContext&, std::string_view) {
    throw std::runtime_error("registered command");
  });
}

// The names of the loaded script's aliases, from Parse as the engine sees it.
std::vector<std::string> aliasNames(std::string_view script) {
  std::vector<std::string> names;
  for (const auto& entry : Parse(script).Aliases) names.push_back(entry.first);
  return names;
}

void runEvery(Engine& e, const std::vector<std::string>& names,
              const std::vector<std::string>& params, std::string_view target,
              std::string_view channel) {
  for (const std::string& name : names) {
    // Parse and the engine agree on the names; a Load from the host may
    // have replaced the script since.
    e.RunAlias(name, params, target, channel);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts = split(input, kCallSep);
  std::string_view script = parts.front();

  fuzz::FuzzHost host;
  auto engine = Engine::New(host);
  host.engine = engine.get();
  // A few thousand statements keep one input fast, even for nested loops
  // and runs nested through the host, which share them. Small bounds on
  // texts and globals let inputs reach them.
  engine->SetLimits({.maxStatements = 4000,
                     .maxDuration = std::chrono::milliseconds(2000),
                     .maxTextBytes = std::size_t{64} << 10,
                     .maxGlobalBytes = std::size_t{256} << 10});
  registerSome(*engine);
  engine->Load(script);
  std::vector<std::string> names = aliasNames(script);

  if (parts.size() == 1) {
    runEvery(*engine, names, {}, "#go", "#go");
    runEvery(*engine, names, {"1", "two", "x y"}, "bob", "");
    engine->OnText("bob", "#go", "!ping hello there");
    engine->OnText("bob", "qorv", "hi");
    engine->OnAction("bob", "#go", "waves");
    engine->OnNotice("bob", "qorv", "notice text");
    engine->OnJoin("bob", "#go");
    engine->OnPart("bob", "#go");
    engine->OnQuit("bob", "bye now");
    engine->OnNick("bob", "rob");
    engine->OnConnect();
    engine->OnDisconnect();
  }

  for (std::size_t k = 1; k < parts.size() && k <= kMaxCalls; ++k) {
    std::string_view call = parts[k];
    if (call.empty()) continue;
    const auto kind = static_cast<unsigned char>(call.front());
    const std::vector<std::string_view> f = split(call.substr(1), kFieldSep);
    switch (kind % 12) {
      case 0: {  // every alias: target, channel, parameters...
        std::vector<std::string> params(f.size() > 2 ? f.begin() + 2 : f.end(), f.end());
        runEvery(*engine, names, params, field(f, 0), field(f, 1));
        break;
      }
      case 1: {  // one alias by name: name, parameters...
        std::vector<std::string> params(f.size() > 1 ? f.begin() + 1 : f.end(), f.end());
        engine->RunAlias(field(f, 0), params, "#go", "#go");
        break;
      }
      case 2:
        engine->OnText(field(f, 0), field(f, 1), field(f, 2));
        break;
      case 3:
        engine->OnAction(field(f, 0), field(f, 1), field(f, 2));
        break;
      case 4:
        engine->OnNotice(field(f, 0), field(f, 1), field(f, 2));
        break;
      case 5:
        engine->OnJoin(field(f, 0), field(f, 1));
        break;
      case 6:
        engine->OnPart(field(f, 0), field(f, 1));
        break;
      case 7:
        engine->OnQuit(field(f, 0), field(f, 1));
        break;
      case 8:
        engine->OnNick(field(f, 0), field(f, 1));
        break;
      case 9:
        engine->OnConnect();
        break;
      case 10:
        engine->OnDisconnect();
        break;
      case 11:  // a new script: the whole call after the kind byte
        engine->Load(call.substr(1));
        names = aliasNames(call.substr(1));
        break;
    }
  }
  // Destroying the engine cancels the timers the input set; none may fire
  // later on another input's time.
  host.engine = nullptr;
  engine.reset();
  return 0;
}
