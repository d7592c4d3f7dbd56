// SPDX-License-Identifier: MIT
// Several threads on one engine, with timers firing: no lost update, no
// race (run under ThreadSanitizer in CI), no crash.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::eventually;

constexpr char kScript[] =
    "alias bump { inc %count | var %l $rand(1,3) | if (%l > 0) { inc %count 0 } }\n"
    // The timer line is expanded once when it runs: the parameter supplies
    // the variable's name, so each repetition increments %count.
    "alias later { timer 2 1 inc $1 }\n"
    "alias read { echo %count $upper($1) }\n"
    "on *:TEXT:bump*:#:{ inc %count $2 }\n";

TEST(Concurrency, ThreadsAndTimersOnOneEngine) {
  testing::RecordingHost host;
  auto engine = Engine::New(host);
  engine->Load(kScript);
  constexpr int kThreads = 6, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        switch ((i + t) % 4) {
          case 0:
            engine->RunAlias("bump", {}, "#go", "#go");
            break;  // +1
          case 1:
            engine->OnText("bob", "#go", "bump 2");
            break;  // +2
          case 2:
            engine->RunAlias("read", {"x"}, "", "");
            engine->Load(kScript);
            break;
          case 3:
            if (i % 40 == 3) engine->RunAlias("later", {"%count"}, "", "");
            break;  // +2, later
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Work out what the count must come to.
  long want = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) {
      const int k = (i + t) % 4;
      want += k == 0 ? 1 : k == 1 ? 2 : (k == 3 && i % 40 == 3) ? 2 : 0;
    }
  engine->Load("alias show { echo %count }");
  const std::string expected = "echo " + std::to_string(want);
  ASSERT_TRUE(eventually([&] {
    host.clear();
    engine->RunAlias("show", {}, "", "");
    const auto calls = host.calls();
    return !calls.empty() && calls.back() == expected;
  }));
}

// Eight threads for a few seconds, each mixing runs, events, Loads, writes
// of other globals and timers whose repetitions fire while the others
// work: every increment of the shared global arrives, once.
// The host changes the channel types (a reconnection to another server)
// while events are dispatched on other threads: each dispatch sees the old
// prefixes or the new ones, never a torn read (ThreadSanitizer checks).
TEST(Concurrency, ChannelTypesChangeWhileDispatching) {
  testing::RecordingHost host;
  auto engine = Engine::New(host);
  engine->Load(
      "alias zero { set %chan 0 | set %other 0 }\n"
      "on *:TEXT:*:#:{ inc %chan }\non *:TEXT:*:?:{ inc %other }");
  engine->RunAlias("zero", {}, "", "");
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; !done.load(); ++i) engine->SetChannelTypes(i % 2 == 0 ? "#+" : "#&");
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        engine->OnText("bob", "#always", "x");
        engine->OnText("bob", "+sometimes", "x");
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  changer.join();
  engine->SetChannelTypes("#&");
  engine->Load("alias show { echo %chan %other }");
  host.clear();
  engine->RunAlias("show", {}, "", "");
  const testing::Calls got = host.calls();
  ASSERT_EQ(got.size(), 1u);
  // Every event ran exactly one of the two handlers, and "#always" always
  // ran the channel's.
  long chan = 0, other = 0;
  ASSERT_EQ(std::sscanf(got[0].c_str(), "echo %ld %ld", &chan, &other), 2) << got[0];
  EXPECT_EQ(chan + other, 2L * 2 * kRounds);
  EXPECT_GE(chan, 2L * kRounds);
}

TEST(Concurrency, MixedCallsWhileTimersFire) {
  constexpr char kMixed[] =
      "alias bump { inc %count | set %scratch $rand(1,9) | unset %scratch }\n"
      // The timer line is expanded when it runs: $1 supplies the name.
      "alias later { timer 3 1 inc $1 5 }\n"
      "alias write { set %own $1 $2 | var %l $upper($2) | set %last %l }\n"
      "on *:TEXT:bump *:#:{ inc %count $2 }\n"
      "on *:JOIN:#:{ dec %count -1 }\n";
  testing::RecordingHost host;
  auto engine = Engine::New(host);
  engine->Load(kMixed);
  constexpr int kThreads = 8;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  std::atomic<long> want{0}, timers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        switch ((i + t) % 6) {
          case 0:
            engine->RunAlias("bump", {}, "#go", "#go");
            want += 1;
            break;
          case 1:
            engine->OnText("bob", "#go", "bump 3");
            want += 3;
            break;
          case 2:
            engine->OnJoin("bob", "#go");
            want += 1;
            break;
          case 3:
            engine->RunAlias("write", {std::to_string(t), "v" + std::to_string(i)}, "", "");
            break;
          case 4:
            engine->Load(kMixed);
            break;
          case 5:
            // A timer every few hundred calls: 3 repetitions of +5, one a second.
            if (i % 300 == 5) {
              engine->RunAlias("later", {"%count"}, "", "");
              want += 15;
              ++timers;
            }
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_GT(timers.load(), 0);
  engine->Load("alias show { echo %count }");
  const std::string expected = "echo " + std::to_string(want.load());
  testing::Calls calls;
  ASSERT_TRUE(eventually([&] {
    host.clear();
    engine->RunAlias("show", {}, "", "");
    calls = host.calls();
    return !calls.empty() && calls.back() == expected;
  })) << "want "
      << expected << ", have " << (calls.empty() ? "nothing" : calls.back());
}

// Runs on several threads compile the same statements at once: each
// statement keeps exactly one plan, and every run sees it.
TEST(Concurrency, FirstRunsRaceToCompile) {
  for (int round = 0; round < 20; ++round) {
    testing::RecordingHost host;
    auto engine = Engine::New(host);
    engine->Load("alias t { var %i 0 | while (%i < 3) { inc %i }\n echo %i }");
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        engine->RunAlias("t", {}, "", "");
      });
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(host.calls(), (testing::Calls(4, "echo 3")));
  }
}

// Loads replace the script in one step: a run on another thread finds
// either script, never none and never a mixture.
TEST(Concurrency, LoadsAreAtomic) {
  std::string one = "alias a { echo one }\n", two = "alias a { echo two }\n";
  for (int i = 0; i < 2000; ++i) {
    one += "alias pad" + std::to_string(i) + " { echo " + std::to_string(i) + " }\n";
    two += "on *:TEXT:pad" + std::to_string(i) + ":#:{ echo " + std::to_string(i) + " }\n";
  }
  testing::RecordingHost host;
  auto engine = Engine::New(host);
  engine->Load(one);
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0}, runs{0};
  std::thread runner([&] {
    while (!stop) {
      if (engine->Run("a") != Outcome::kCompleted) ++missing;
      ++runs;
    }
  });
  for (int i = 0; i < 40; ++i) engine->Load(i % 2 == 0 ? two : one);
  ASSERT_TRUE(eventually([&] { return runs.load() > 100; }));
  stop = true;
  runner.join();
  EXPECT_EQ(missing.load(), 0);
  for (const std::string& call : host.calls())
    ASSERT_TRUE(call == "echo one" || call == "echo two");
}

// Identifiers and commands registered and removed while other threads run
// lines that use them: each line sees the function or the built-in
// behaviour, whole.
TEST(Concurrency, RegistrationWhileRunning) {
  testing::RecordingHost host;
  auto engine = Engine::New(host);
  engine->Load("alias t { echo [$tag] | tag x }");
  std::atomic<bool> stop{false};
  std::vector<std::thread> runners;
  for (int t = 0; t < 3; ++t)
    runners.emplace_back([&] {
      while (!stop) (void)engine->Run("t");
    });
  for (int i = 0; i < 300; ++i) {
    const std::string v = std::to_string(i);
    engine->RegisterIdentifier("tag", [v](const CallContext&, auto) { return v; });
    engine->RegisterCommand("tag", [&host](const CallContext&, std::string_view args) {
      host.Echo("tagged " + std::string(args));
    });
    engine->RegisterIdentifier("tag", nullptr);
    engine->RegisterCommand("tag", nullptr);
  }
  stop = true;
  for (auto& r : runners) r.join();
  for (const std::string& call : host.calls()) {
    const bool ok = call.rfind("echo [", 0) == 0 || call == "echo tagged x" || call == "raw TAG x";
    ASSERT_TRUE(ok) << call;
  }
}

}  // namespace
}  // namespace ircscript
