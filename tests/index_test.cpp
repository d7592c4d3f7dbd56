// SPDX-License-Identifier: MIT
// HandlerIndex: which handlers a text may fit. The dispatcher matches only
// the handlers a lookup gives, so a lookup must give every handler whose
// pattern fits, in script order: checked against trying every pattern in
// order, over many random pattern lists and texts, and through the engine.
#include "index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support.hpp"
#include "wild.hpp"

namespace ircscript::internal {
namespace {

// The handlers that fit `text` when each is tried in order.
std::vector<std::uint32_t> byTryingAll(const std::vector<std::string>& patterns,
                                       std::string_view text) {
  std::vector<std::uint32_t> fit;
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (wild(patterns[i], text)) fit.push_back(static_cast<std::uint32_t>(i));
  return fit;
}

// The handlers that fit `text` among those the index gives, which must
// come in ascending order without repeats.
std::vector<std::uint32_t> byIndex(const HandlerIndex& index,
                                   const std::vector<std::string>& patterns,
                                   std::string_view text) {
  std::vector<std::uint32_t> candidates, work, fit;
  index.candidates(text, candidates, work);
  for (std::size_t k = 1; k < candidates.size(); ++k) EXPECT_LT(candidates[k - 1], candidates[k]);
  for (std::uint32_t i : candidates)
    if (wild(patterns[i], text)) fit.push_back(i);
  return fit;
}

HandlerIndex indexOf(const std::vector<std::string>& patterns) {
  std::vector<std::string_view> views(patterns.begin(), patterns.end());
  HandlerIndex index;
  index.build(views);
  return index;
}

TEST(HandlerIndex, Table) {
  const std::vector<std::string> patterns = {
      "!cmd1*",   "!cmd12*", "!cmd1",  "*stat1*", "",           "*",   "!c?d*", "?",
      "!cmd12 *", "*a",      "!cmd1*", "**",      "*\xC3\xA9*", "abc", "a*b*c",
  };
  const HandlerIndex index = indexOf(patterns);
  const char* const texts[] = {
      "",  "!", "!cmd", "!cmd1", "!cmd12", "!cmd123 stat1", "!cmd12 x",          "!cad9",
      "x", "a", "*ba",  "abc",   "aXbYc",  "stat1",         "\xC3\xA9t\xC3\xA9", "!cmd1\xC3\xA9",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(byIndex(index, patterns, text), byTryingAll(patterns, text));
  }
}

// Patterns and texts over a small alphabet, so that prefixes are shared,
// stars face stars and bytes that share a place in the byte set meet.
TEST(HandlerIndex, RandomPatternsGiveTheSameHandlers) {
  std::mt19937 rng(1216);
  const std::string alphabet = "ab!*?\x80\xE1";
  auto word = [&](int maxLen) {
    std::uniform_int_distribution<int> len(0, maxLen);
    std::uniform_int_distribution<std::size_t> ch(0, alphabet.size() - 1);
    std::string w;
    for (int n = len(rng); n > 0; --n) w += alphabet[ch(rng)];
    return w;
  };
  std::size_t fits = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    std::uniform_int_distribution<int> count(0, 40);
    for (int n = count(rng); n > 0; --n) patterns.push_back(word(6));
    const HandlerIndex index = indexOf(patterns);
    for (int t = 0; t < 100; ++t) {
      std::string text = word(8);
      for (char& c : text)
        if (c == '*' || c == '?') c = (rng() & 1) ? c : 'a';  // texts hold stars too, fewer
      const auto want = byTryingAll(patterns, text);
      fits += want.size();
      ASSERT_EQ(byIndex(index, patterns, text), want) << "text: " << text;
    }
  }
  EXPECT_GT(fits, 1000u);  // the texts fit many patterns, not none
}

// Through the engine: a bot's commands and words, each handler echoing its
// number; every message runs exactly the handlers that fit, in script order.
TEST(HandlerIndex, DispatchRunsTheHandlersThatFitInScriptOrder) {
  std::string script;
  std::vector<std::string> patterns;
  for (int n = 1; n <= 300; ++n) patterns.push_back("!cmd" + std::to_string(n) + "*");
  for (int j = 1; j <= 30; ++j) patterns.push_back("*stat" + std::to_string(j) + "*");
  patterns.insert(patterns.begin() + 150, "*");
  patterns.insert(patterns.begin() + 10, "!CMD2?*");
  for (std::size_t i = 0; i < patterns.size(); ++i)
    script += "on *:TEXT:" + patterns[i] + ":#:{ echo " + std::to_string(i) + " }\n";
  testing::Fixture f(script);
  for (const char* text :
       {"!cmd7 hello", "!cmd231 stat12 now", "nothing here", "!Cmd25 x", "STAT3", ""}) {
    SCOPED_TRACE(text);
    std::string lowered = toLower(text);
    testing::Calls want;
    for (std::size_t i = 0; i < patterns.size(); ++i)
      if (wild(toLower(patterns[i]), lowered)) want.push_back("echo " + std::to_string(i));
    f.host.clear();
    f.engine->OnText("bob", "#go", text);
    EXPECT_EQ(f.host.calls(), want);
  }
}

}  // namespace
}  // namespace ircscript::internal
