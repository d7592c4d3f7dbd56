// SPDX-License-Identifier: MIT
// wild: pattern/text -> match. The match is held against the byte-by-byte
// walk it replaces (`walk` below), each way on its own, and its work is
// counted through the giveUp calls.
#include "wild.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support.hpp"

namespace ircscript::internal {
namespace {

// The walk that defines the results: pattern and text in step; on a
// mismatch the most recent star takes one more byte. A pattern byte that
// equals the text byte matches first, so a star facing a literal star is a
// plain one-byte match and sets no retry point. Time: the product of the
// lengths.
bool walk(std::string_view pattern, std::string_view s) {
  if (pattern.empty() || pattern == "*") return true;
  constexpr std::size_t kNoStar = static_cast<std::size_t>(-1);
  std::size_t px = 0, sx = 0, starPx = kNoStar, starSx = 0;
  while (sx < s.size()) {
    if (px < pattern.size() && (pattern[px] == '?' || pattern[px] == s[sx])) {
      ++px;
      ++sx;
    } else if (px < pattern.size() && pattern[px] == '*') {
      starPx = px;
      starSx = sx;
      ++px;
    } else if (starPx != kNoStar) {
      sx = ++starSx;
      px = starPx + 1;
    } else {
      return false;
    }
  }
  while (px < pattern.size() && pattern[px] == '*') ++px;
  return px == pattern.size();
}

// Every string over `alphabet` of at most `longest` bytes.
std::vector<std::string> allStrings(const std::string& alphabet, std::size_t longest) {
  std::vector<std::string> words{""};
  for (std::size_t len = 1, from = 0; len <= longest; ++len) {
    const std::size_t to = words.size();
    for (std::size_t i = from; i < to; ++i)
      for (char c : alphabet) words.push_back(words[i] + c);
    from = to;
  }
  return words;
}

constexpr WildWay kWays[] = {WildWay::kAuto, WildWay::kRuns, WildWay::kBitParallel};

TEST(Wild, Table) {
  const struct {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"", "", true},
      {"", "abc", true},
      {"*", "", true},
      {"*", "anything", true},
      {"**", "", true},
      {"?", "", false},
      {"*?", "", false},
      {"*?", "x", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"*b*", "abc", true},
      {"ab", "abc", false},
      {"abc", "ab", false},
      {"ab*", "ab", true},
      {"A", "a", false},
      {"?", "\xC3\xA9", false},
      {"??", "\xC3\xA9", true},
      {"*a", "*ba", false},
      {"*a", "xba", true},
      {"a*", "a*b", false},
      {"a*", "axb", true},
      {"**a", "*ba", true},
      {"!ping", "!ping", true},
      {"!ping", "hello", false},
      {"!ping*", "!ping now", true},
      {"*.*.*", "a.b.c", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*bc", "abcbc", true},
      {"*aa*a", "aaba", true},
      {"*ab*c", "abbd", false},
      // A star after a run that meets a star in the text is a plain byte
      // there; the walk goes on and may fail, and the retry point moves on.
      {"*a*b", "a*b", true},
      {"*a*b", "a*c", false},
      {"*a*bc", "a*bxa*bc", true},
      {"x*a*", "x*b", false},
      {"x*?*", "x*", false},
      {"*a?c*", "zzabcz", true},
      {"*a?c*d", "zzabcz", false},
      {"*a?c", "abcabc", true},
      {"*a?c", "abcab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.text);
    EXPECT_EQ(walk(c.pattern, c.text), c.want);
    EXPECT_EQ(wild(c.pattern, c.text), c.want);
    for (WildWay way : kWays) EXPECT_EQ(wildMatch(c.pattern, c.text, {}, way), c.want);
  }
}

// Each way gives the walk's result: over every pattern of up to five bytes
// from "ab*?" and every text of up to six from "ab*" (where stars face
// stars), and over long random pairs that the runs and the bits both work
// through.
TEST(Wild, AgreesWithTheByteByByteWalk) {
  const std::vector<std::string> patterns = allStrings("ab*?", 5);
  const std::vector<std::string> texts = allStrings("ab*", 6);
  std::size_t matches = 0;
  for (const std::string& p : patterns)
    for (const std::string& s : texts) {
      const bool want = walk(p, s);
      matches += want;
      for (WildWay way : kWays)
        ASSERT_EQ(wildMatch(p, s, {}, way), want) << "pattern " << p << " text " << s;
    }
  EXPECT_GT(matches, 100000u);

  std::mt19937 random(7);
  const std::string patternAlphabets[] = {"ab*?", "a*", "a*?", "ab*", "a?"};
  const std::string textAlphabets[] = {"ab*", "a*", "ab", "a"};
  for (int i = 0; i < 20000; ++i) {
    const std::string& pa = patternAlphabets[random() % std::size(patternAlphabets)];
    const std::string& ta = textAlphabets[random() % std::size(textAlphabets)];
    std::string p, s;
    for (std::size_t n = random() % 120; n > 0; --n) p += pa[random() % pa.size()];
    for (std::size_t n = random() % 160; n > 0; --n) s += ta[random() % ta.size()];
    const bool want = walk(p, s);
    for (WildWay way : kWays)
      ASSERT_EQ(wildMatch(p, s, {}, way), want) << "pattern " << p << " text " << s;
  }
}

// The work of a match, counted by its calls of giveUp (one per
// kWildPollSteps steps). Runs of plain bytes cost the lengths of pattern and
// text, however a star-by-star walk would retry; a "?" inside a run or a
// text that meets the pattern's stars with its own costs at most the
// bit-parallel match: text length * (pattern length / 64 + 1) word steps.
TEST(Wild, WorkStaysNearLinear) {
  auto times = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  const std::string a64k = times("a", 65536);
  const struct {
    const char* what;
    std::string pattern, text;
    bool want;
    bool linear;
  } cases[] = {
      {"32 KiB *aaa...b against 64 KiB of a", "*" + times("a", 32767) + "b", a64k, false, true},
      {"*a{255}? against 510 bytes", "*" + times("a", 255) + "?", times("a", 510), true, true},
      {"a run between stars", "*" + times("a", 32767) + "b*", a64k, false, true},
      {"many runs", times("*ab", 16384), times("xab", 32768), true, true},
      {"a ? inside a long run", "*" + times("a?", 16384) + "b*", a64k, false, false},
      {"stars in the text where the pattern's are", times("*a", 16384) + "*b", times("a*", 32768),
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t polls = 0;
    const std::optional<bool> got = wildUnless(c.pattern, c.text, [&] {
      ++polls;
      return false;
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    const std::size_t n = c.text.size(), m = c.pattern.size();
    const std::size_t steps = c.linear ? 8 * (n + m) : 8 * (n + m) + n * (m / 64 + 1);
    EXPECT_LE(polls, steps / kWildPollSteps + 1);
  }
}

// Through the engine: an iswm of long operands, whose byte-by-byte walk
// took most of a minute, decides well within a generous deadline.
TEST(Wild, LongMatchesDecideWithinADeadline) {
  testing::Fixture f(
      "alias t { var %t a | while ($len(%t) < 524288) { var %t %t $+ %t }\n"
      " var %h $left(%t,262144) | var %p * $+ %h $+ b | var %q * $+ %h $+ ?\n"
      " if (%p iswm %t) { echo yes }\n else { echo no }\n"
      " if (%q iswm %t) { echo yes }\n else { echo no }\n echo after }");
  f.engine->SetLimits({.maxDuration = std::chrono::seconds(5)});
  EXPECT_EQ(f.run("t"), (testing::Calls{"echo no", "echo yes", "echo after"}));
}

// Only the latest star is retried: a long adversarial pair finishes.
TEST(Wild, LongInputs) {
  const std::string text(20000, 'a');
  EXPECT_FALSE(wild(std::string(200, '*') + std::string(50, 'a') + "b", text));
  EXPECT_TRUE(wild("*" + std::string(100, 'a'), text));
}

// The filter may only turn away texts that the pattern does not match:
// checked against the match itself over every pattern and text of up to
// five bytes from a small alphabet, where stars face stars too.
TEST(Wild, FilterNeverTurnsAwayAMatch) {
  const std::vector<std::string> words = allStrings("ab*?", 5);
  std::size_t matches = 0, turnedAway = 0;
  for (const std::string& pattern : words) {
    const WildFilter filter(pattern);
    for (const std::string& text : words) {
      const bool match = wild(pattern, text);
      const bool may = filter.mayMatch(text);
      if (match) {
        ++matches;
        ASSERT_TRUE(may) << "pattern " << pattern << " text " << text;
      } else if (!may) {
        ++turnedAway;
      }
    }
  }
  // The filter must also do its job: most non-matching pairs are turned away.
  EXPECT_GT(matches, 1000u);
  EXPECT_GT(turnedAway, 100000u);
}

}  // namespace
}  // namespace ircscript::internal
