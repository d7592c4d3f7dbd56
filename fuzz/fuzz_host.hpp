// SPDX-License-Identifier: MIT
// The host of the fuzz targets: answers with fixed values, keeps a bounded
// digest of what it was sent, and is safe for calls from timer threads.
// A Raw line "RUN name ..." or "LOAD script" calls back into the engine,
// so that runs nested in host operations and a Load in the middle of a run
// are exercised too, as deep as the engine lets them nest.
#ifndef IRCSCRIPT_FUZZ_FUZZ_HOST_HPP_
#define IRCSCRIPT_FUZZ_FUZZ_HOST_HPP_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hosts.hpp"
#include "ircscript/ircscript.hpp"

namespace ircscript::fuzz {

// The answers are CountingHost's; the sending operations are its own.
class FuzzHost : public testing::CountingHost<> {
 public:
  Engine* engine = nullptr;  // set once the engine exists; may stay null

  FuzzHost() {
    network = "FuzzNet";
    server = "irc.fuzz.example";
  }
  void Action(std::string_view t, std::string_view x) override { sentTo(t, x); }
  void Echo(std::string_view x) override { sent(x); }
  void Notice(std::string_view t, std::string_view x) override { sentTo(t, x); }
  void Privmsg(std::string_view t, std::string_view x) override { sentTo(t, x); }
  void Raw(std::string_view line) override {
    sent(line);
    if (engine == nullptr) return;
    if (line.substr(0, 4) == "RUN ") {
      // As deep as the engine lets runs nest through the host.
      std::string_view rest = line.substr(4);
      const std::size_t sp = rest.find(' ');
      std::string_view name = rest.substr(0, sp);
      std::vector<std::string> params;
      if (sp != std::string_view::npos) params.emplace_back(rest.substr(sp + 1));
      engine->RunAlias(name, params, "#go", "#go");
    } else if (line.substr(0, 5) == "LOAD ") {
      engine->Load(line.substr(5));
    }
  }

  std::uint64_t calls() const { return calls_.load(); }

 private:
  // The engine promises a target for every operation that takes one.
  void sentTo(std::string_view target, std::string_view text) {
    if (target.empty()) std::abort();
    sent(text);
  }
  void sent(std::string_view text) {
    // Touch every byte, so that a view into freed memory is caught.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    digest_.fetch_xor(h);
    calls_.fetch_add(1);
  }
  std::atomic<std::uint64_t> digest_{0};
  std::atomic<std::uint64_t> calls_{0};
};

}  // namespace ircscript::fuzz

#endif  // IRCSCRIPT_FUZZ_FUZZ_HOST_HPP_
