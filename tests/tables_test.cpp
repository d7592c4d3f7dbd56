// SPDX-License-Identifier: MIT
// Tables through the public API: hadd, hdel, hfree and $hget, $hcount,
// $hkey, $hfind in scripts; the bound they share with the globals; the
// embedder's Tables, SetTableItem and TablesVersion; the order of $hkey
// against a model through adds and removals; and threads that use one
// table at once.
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::Calls;
using testing::Fixture;

TEST(Tables, Language) {
  struct Case {
    const char* name;
    std::string body;
    Calls want;
  };
  const Case cases[] = {
      {"names and keys ignore case",
       "hadd Nicks Bob 1 | echo $hget(nicks,BOB) $hget(NICKS,bob)",
       {"echo 1 1"}},
      {"a key keeps its first spelling and place",
       "hadd t Bob 1 | hadd t x 2 | hadd t BOB 3 | echo $hkey(t,1) $hget(t,bob) $hcount(t)",
       {"echo Bob 3 2"}},
      {"non-ASCII keys fold too", "hadd t ÉTÉ 1 | echo $hget(t,été) $hkey(t,1)", {"echo 1 ÉTÉ"}},
      {"the value is the rest of the line, trimmed",
       "var %e | hadd t k %e  a   b c   | echo [ $+ $hget(t,k) $+ ]",
       {"echo [a b c]"}},
      {"the table and the key are expanded",
       "var %n Ann | hadd $upper(t) %n $len(%n) | echo $hget(T,ann)",
       {"echo 3"}},
      {"no value stores the empty text",
       "hadd t k | echo $hcount(t) [ $hget(t,k) ]",
       {"echo 1 [  ]"}},
      {"no key or no table stores nothing",
       "var %e | hadd t | hadd | hadd t %e v | echo $hcount(t)",
       {"echo 0"}},
      {"$hkey counts from 1 in the order keys were first added",
       "hadd t c 1 | hadd t a 2 | hadd t b 3 | echo $hkey(t,1) $hkey(t,2) $hkey(t,3) $hkey(t,+2)",
       {"echo c a b a"}},
      {"$hkey out of range is empty",
       "hadd t a 1 | echo [ $hkey(t,0) $hkey(t,2) $hkey(t,-1) $hkey(t,x) $hkey(t) $hkey(u,1) ]",
       {"echo [       ]"}},
      {"$hkey(t,N) beyond 64 bits is empty",
       "hadd t a 1 | echo [ $hkey(t,99999999999999999999) ]",
       {"echo [  ]"}},
      {"$hget of nothing is empty",
       "hadd t a 1 | echo [ $hget(t,b) $hget(u,a) $hget(t) $hget ] $hcount $hcount(u)",
       {"echo [     ] 0 0"}},
      {"hdel removes one key and closes the gap",
       "hadd t a 1 | hadd t b 2 | hadd t c 3 | hdel t B | echo $hcount(t) $hkey(t,1) $hkey(t,2) "
       "[ $hkey(t,3) $hget(t,b) ]",
       {"echo 2 a c [   ]"}},
      {"hdel of an absent key or table does nothing",
       "hadd t a 1 | hdel t z | hdel u a | hdel t | hdel | echo $hcount(t) $hget(t,a)",
       {"echo 1 1"}},
      {"hdel ignores words after the key", "hadd t a 1 | hdel t a b | echo $hcount(t)", {"echo 0"}},
      {"a removed key added again goes last",
       "hadd t a 1 | hadd t b 2 | hdel t a | hadd t A 3 | echo $hkey(t,1) $hkey(t,2) $hget(t,a)",
       {"echo b A 3"}},
      {"$hfind: the Nth key that matches, without regard to case",
       "hadd t Bob 1 | hadd t alice 2 | hadd t BOBBY 3 | hadd t rob 4 | "
       "echo $hfind(t,bob*,1) $hfind(t,bob*,2) [ $hfind(t,bob*,3) ] $hfind(t,?OB,2) $hfind(t,*,4)",
       {"echo Bob BOBBY [  ] rob rob"}},
      {"$hfind with no match, N out of range or no table is empty",
       "hadd t a 1 | echo [ $hfind(t,z*,1) $hfind(t,*,0) $hfind(t,*,-1) $hfind(t,*,2) "
       "$hfind(u,*,1) $hfind(t,*) ]",
       {"echo [       ]"}},
      {"hfree removes the table; freeing nothing does nothing",
       "hadd t a 1 | hadd t b 2 | hadd u a 3 | hfree T | hfree none | hfree | "
       "echo $hcount(t) [ $hget(t,a) ] $hget(u,a) | hadd t c 4 | echo $hkey(t,1) $hcount(t)",
       {"echo 0 [  ] 3", "echo c 1"}},
      {"tables and variables are apart",
       "set %t 1 | hadd t t 2 | unset %t | echo [ %t ] $hget(t,t) | hfree t | set %t 3 | echo %t",
       {"echo [  ] 2", "echo 3"}},
      {"the verbs ignore case and one slash",
       "/HADD t k v | Hadd t j w | echo $hget(t,k) $hget(t,j)",
       {"echo v w"}},
      {"text a value holds is not expanded again",
       "hadd t k $ $+ me % $+ x | set %x no | echo $hget(t,k)",
       {"echo $me %x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("alias a { " + c.body + " }");
    EXPECT_EQ(f.run("a"), c.want);
  }
}

// A table item counts 128 bytes, its key (twice when it lower-cases to
// another text) and its value; a table 128 bytes and its name; a global 128
// bytes, its name and its value (20 at least). One bound holds them all.
TEST(Tables, ShareTheGlobalsBound) {
  Fixture f(
      "alias fill { hadd t k $1 | echo stored }\n"
      "alias more { hadd t k2 x | echo never }\n"
      "alias set { set %h x | echo set }\n"
      "alias shrink { hadd t k short | hdel t nothing | echo shrunk }");
  f.engine->SetLimits({.maxGlobalBytes = 1000});
  ASSERT_TRUE(f.engine->SetGlobal("g", std::string(400, 'g')));  // 529
  // 529 + table 129 + item 129 + 214 = 1001: one byte past the bound.
  const std::string over(214, 'v');
  const std::string_view overParams[] = {over};
  EXPECT_EQ(f.engine->Run("fill", overParams), Outcome::kGlobalsLimit);
  EXPECT_TRUE(f.engine->Tables().empty());
  EXPECT_EQ(f.host.calls(), (Calls{}));
  // 213 bytes fill it exactly.
  const std::string exact(213, 'v');
  const std::string_view exactParams[] = {exact};
  EXPECT_EQ(f.engine->Run("fill", exactParams), Outcome::kCompleted);
  const std::uint64_t tables = f.engine->TablesVersion(), globals = f.engine->GlobalsVersion();
  EXPECT_EQ(f.engine->Run("more"), Outcome::kGlobalsLimit);
  EXPECT_EQ(f.engine->Run("set"), Outcome::kGlobalsLimit);
  EXPECT_FALSE(f.engine->SetTableItem("t", "k", exact + "v"));
  EXPECT_FALSE(f.engine->SetGlobal("g", std::string(401, 'g')));
  EXPECT_EQ(f.engine->TablesVersion(), tables);
  EXPECT_EQ(f.engine->GlobalsVersion(), globals);
  EXPECT_EQ(f.engine->Tables(), (std::map<std::string, TableItems>{{"t", {{"k", exact}}}}));
  // Shortening is always allowed, and what it frees is free for anyone.
  EXPECT_EQ(f.engine->Run("shrink"), Outcome::kCompleted);
  EXPECT_EQ(f.engine->Tables().at("t"), (TableItems{{"k", "short"}}));
  EXPECT_EQ(f.engine->Run("set"), Outcome::kCompleted);
  EXPECT_EQ(f.host.calls(), (Calls{"echo stored", "echo shrunk", "echo set"}));
  // Freeing a table frees its bytes: 529 + 149 + 129 + 129 + 64 = 1000.
  f.engine->Load("alias free { hfree t }");
  EXPECT_EQ(f.engine->Run("free"), Outcome::kCompleted);
  EXPECT_TRUE(f.engine->SetTableItem("u", "k", std::string(64, 'v')));
  EXPECT_FALSE(f.engine->SetTableItem("u", "k", std::string(65, 'v')));
  f.engine->SetLimits({.maxGlobalBytes = 0});  // no bound
  EXPECT_TRUE(f.engine->SetTableItem("u", "k", std::string(100000, 'v')));
}

// An upper-case key counts its lower-cased form besides: at the bound, "k"
// fits where "K" does not.
TEST(Tables, ALowerCasedKeyCountsTwice) {
  Fixture f;
  f.engine->SetLimits({.maxGlobalBytes = 128 + 1 + 128 + 1 + 5});
  EXPECT_FALSE(f.engine->SetTableItem("t", "K", "abcde"));
  EXPECT_TRUE(f.engine->SetTableItem("t", "k", "abcde"));
}

TEST(Tables, EmbedderReadsSetsAndObservesThem) {
  Fixture f(
      "alias show { echo $hget(Scores,ALICE) $hkey(scores,2) $hcount(scores) }\n"
      "alias change { hadd scores carol 9 | hdel scores Bob | hdel scores nobody | hfree none }\n"
      "alias clear { hfree scores }");
  std::uint64_t version = f.engine->TablesVersion();
  const std::uint64_t globals = f.engine->GlobalsVersion();
  struct Refused {
    std::string table, key;
  };
  for (const Refused& r : std::vector<Refused>{{"", "k"}, {"t", ""}, {"a b", "k"}, {"t", "a b"}}) {
    SCOPED_TRACE(r.table + "/" + r.key);
    EXPECT_FALSE(f.engine->SetTableItem(r.table, r.key, "v"));
  }
  EXPECT_EQ(f.engine->TablesVersion(), version);
  EXPECT_TRUE(f.engine->SetTableItem("Scores", "Alice", "10"));
  EXPECT_TRUE(f.engine->SetTableItem("scores", "Bob", "7"));
  EXPECT_TRUE(f.engine->SetTableItem("scores", "bob", "8"));   // same key, new value
  EXPECT_TRUE(f.engine->SetTableItem("scores", "%x", "$me"));  // stored as given
  EXPECT_GT(f.engine->TablesVersion(), version);
  EXPECT_EQ(f.engine->GlobalsVersion(), globals);
  EXPECT_EQ(f.run("show"), (Calls{"echo 10 Bob 3"}));
  EXPECT_EQ(f.engine->Tables(), (std::map<std::string, TableItems>{
                                    {"scores", {{"Alice", "10"}, {"Bob", "8"}, {"%x", "$me"}}}}));

  version = f.engine->TablesVersion();
  f.run("change");
  EXPECT_GT(f.engine->TablesVersion(), version);
  EXPECT_EQ(f.engine->Tables().at("scores"),
            (TableItems{{"Alice", "10"}, {"%x", "$me"}, {"carol", "9"}}));
  // Removing what is not there changes nothing.
  f.engine->Load("alias none { hdel scores nobody | hfree none | hdel none x }");
  version = f.engine->TablesVersion();
  f.run("none");
  EXPECT_EQ(f.engine->TablesVersion(), version);
  f.engine->Load("alias clear { hfree scores }");
  f.run("clear");
  EXPECT_GT(f.engine->TablesVersion(), version);
  EXPECT_TRUE(f.engine->Tables().empty());
  // A table whose last key goes is gone too.
  ASSERT_TRUE(f.engine->SetTableItem("t", "k", "v"));
  f.engine->Load("alias del { hdel t K }");
  f.run("del");
  EXPECT_TRUE(f.engine->Tables().empty());
}

// The items' order, and $hkey, $hget and $hcount, against a plain list
// through many adds, changes and removals (gaps, compaction, regrowth).
TEST(Tables, OrderFollowsAModel) {
  Fixture f(
      "alias add { hadd t $1 $2 }\n"
      "alias del { hdel t $1 }\n"
      "alias key { echo $hkey(t,$1) $+ = $+ $hget(t,$hkey(t,$1)) $hcount(t) }");
  std::vector<std::pair<std::string, std::string>> model;
  std::mt19937 rng(7);
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto at = [&](const std::string& key) {
    return std::find_if(model.begin(), model.end(),
                        [&](const auto& item) { return lower(item.first) == lower(key); });
  };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    // Few keys early (many changes and removals), more later (growth).
    const int keys = step < 2000 ? 40 : 400;
    std::string key = "k" + std::to_string(rng() % keys);
    if (rng() % 2 == 0) key[0] = 'K';
    const std::string value = std::to_string(step);
    if (rng() % 3 == 0) {
      f.run("del", {key});
      if (auto it = at(key); it != model.end()) model.erase(it);
    } else {
      f.run("add", {key, value});
      if (auto it = at(key); it != model.end()) {
        it->second = value;
      } else {
        model.emplace_back(key, value);
      }
    }
    const std::size_t n = rng() % (model.size() + 2);  // 0 and one past the end too
    const std::string want = n >= 1 && n <= model.size()
                                 ? "echo " + model[n - 1].first + "=" + model[n - 1].second + " " +
                                       std::to_string(model.size())
                                 : "echo = " + std::to_string(model.size());
    ASSERT_EQ(f.run("key", {std::to_string(n)}), (Calls{want}));
  }
  EXPECT_EQ(f.engine->Tables().at("t"), TableItems(model.begin(), model.end()));
}

// Runs on several threads and a timer's repetitions use the tables while
// the embedder reads and sets them: every add arrives, and ThreadSanitizer
// sees no race.
TEST(Tables, ThreadsAndTimersShareThem) {
  testing::RecordingHost host;
  auto engine = Engine::New(host);
  engine->Load(
      "alias add { hadd t $1 $2 | hdel u $1 | if ($hget(t,$1) != $2) { echo lost $1 } }\n"
      "alias tick { timer 2 1 hadd ticks $ $+ rand(1,1000000) $ $+ hcount(t) $ $+ hkey(t,1) }\n"
      "alias scan { var %x $hfind(t,a1*,1) $hkey(t,5) $hcount(t) $hget(ticks,1) }");
  ASSERT_EQ(engine->Run("tick"), Outcome::kCompleted);
  constexpr int kThreads = 3;
  std::atomic<bool> done{false};
  std::thread embedder([&] {
    while (!done.load()) {
      (void)engine->SetTableItem("u", "e", "1");
      (void)engine->Tables();
      (void)engine->TablesVersion();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // On until the timer has run its repetitions, so that they meet.
      for (int k = 0; k < 300 || engine->PendingTimers() > 0; ++k) {
        const std::string key = std::string(1, static_cast<char>('a' + t)) + std::to_string(k);
        (void)engine->RunAlias("add", {key, std::to_string(k)}, "", "");
        (void)engine->RunAlias("scan", {}, "", "");
        ++added;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  done = true;
  embedder.join();
  EXPECT_EQ(engine->Tables().at("t").size(), static_cast<std::size_t>(added.load()));
  // The last repetition may still be storing its item when the count of
  // pending timers has dropped to 0.
  EXPECT_TRUE(testing::eventually([&] {
    const auto tables = engine->Tables();
    const auto ticks = tables.find("ticks");
    return ticks != tables.end() && ticks->second.size() == 2u;
  }));
  EXPECT_EQ(host.calls(), (Calls{}));
}

}  // namespace
}  // namespace ircscript
