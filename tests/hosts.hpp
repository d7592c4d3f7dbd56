// SPDX-License-Identifier: MIT
// The hosts that tests, the check program, the benchmarks, the fuzz targets
// and the tools drive the engine with, through the public API only:
// CountingHost answers with fixed values and counts what it is sent;
// RecordingHost records every call as one line, for exact comparisons.
#ifndef IRCSCRIPT_TESTS_HOSTS_HPP_
#define IRCSCRIPT_TESTS_HOSTS_HPP_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ircscript/ircscript.hpp"

namespace ircscript::testing {

// Answers Me, ActiveTarget, ActiveChannel, Network and Server with its
// fields; counts the texts it is shown (Echo) and the messages and lines it
// sends (the rest), and keeps the last text shown when `keep` is set.
// `Count` is std::atomic<std::int64_t> for a host that timers call, and a
// plain std::int64_t for one used from one thread, where counting then
// costs nothing; `last` is for one thread either way.
template <class Count = std::atomic<std::int64_t>>
class CountingHost : public Host {
 public:
  std::string me = "qorv";
  std::string active = "#go";
  std::string network = "TestNet";
  std::string server = "irc.test.example";
  Count echoes{0};
  Count sends{0};
  bool keep = false;
  std::string last;

  void Action(std::string_view, std::string_view) override { ++sends; }
  std::string ActiveChannel() override { return active; }
  std::string ActiveTarget() override { return active; }
  void Echo(std::string_view text) override {
    ++echoes;
    if (keep) last.assign(text);
  }
  std::string Me() override { return me; }
  std::string Network() override { return network; }
  void Notice(std::string_view, std::string_view) override { ++sends; }
  void Privmsg(std::string_view, std::string_view) override { ++sends; }
  void Raw(std::string_view) override { ++sends; }
  std::string Server() override { return server; }
};

// Records every call as one line: "privmsg T|X", "notice T|X", "action T|X",
// "echo X", "raw L"; and, when asked to, the questions: "?me", "?active",
// "?network", "?server". Safe for calls from several threads.
class RecordingHost : public Host {
 public:
  std::string me = "qorv";
  std::string active = "#go";
  std::string network = "TestNet";
  std::string server = "irc.test.example";
  bool recordQuestions = false;
  // Called after each call is recorded, outside the host's lock.
  std::function<void(const std::string&)> after;

  void Action(std::string_view t, std::string_view x) override {
    add("action " + s(t) + "|" + s(x));
  }
  std::string ActiveChannel() override { return active; }
  std::string ActiveTarget() override {
    question("?active");
    return active;
  }
  void Echo(std::string_view x) override { add("echo " + s(x)); }
  std::string Me() override {
    question("?me");
    return me;
  }
  std::string Network() override {
    question("?network");
    return network;
  }
  void Notice(std::string_view t, std::string_view x) override {
    add("notice " + s(t) + "|" + s(x));
  }
  void Privmsg(std::string_view t, std::string_view x) override {
    add("privmsg " + s(t) + "|" + s(x));
  }
  void Raw(std::string_view l) override { add("raw " + s(l)); }
  std::string Server() override {
    question("?server");
    return server;
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The calls that begin with `kind` and a space, without that prefix, in
  // order: of("echo") is every text shown.
  std::vector<std::string> of(std::string_view kind) const {
    std::vector<std::string> out;
    for (const std::string& c : calls())
      if (c.size() > kind.size() && c.compare(0, kind.size(), kind) == 0 && c[kind.size()] == ' ')
        out.push_back(c.substr(kind.size() + 1));
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }

 private:
  static std::string s(std::string_view v) { return std::string(v); }
  void question(const char* q) {
    if (recordQuestions) add(q);
  }
  void add(std::string call) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(call);
    }
    if (after) after(call);
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A script of about `bytes` bytes: many small aliases, and a handler every
// fiftieth alias. Alias aN sets %last to N and counts to 3 in a loop; the
// handlers match texts that hold their number.
inline std::string bigScript(std::size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    s += "alias a" + n + " { set %last " + n + " | var %i 0 | while (%i < 3) { inc %i } }\n";
    if (i % 50 == 0) s += "on *:TEXT:*" + n + "*:#:{ inc %seen }\n";
  }
  return s;
}

}  // namespace ircscript::testing

#endif  // IRCSCRIPT_TESTS_HOSTS_HPP_
