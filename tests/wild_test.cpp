// SPDX-License-Identifier: MIT
// wild: pattern/text -> match.
#include "wild.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ircscript::internal {
namespace {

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.text);
    EXPECT_EQ(wild(c.pattern, c.text), c.want);
  }
}

// Only the latest star is retried: time is bounded by the product of the
// lengths, so a long adversarial pair finishes.
TEST(Wild, LongInputs) {
  const std::string text(20000, 'a');
  EXPECT_FALSE(wild(std::string(200, '*') + std::string(50, 'a') + "b", text));
  EXPECT_TRUE(wild("*" + std::string(100, 'a'), text));
}

// The filter may only turn away texts that the pattern does not match:
// checked against the match itself over every pattern and text of up to
// five bytes from a small alphabet, where stars face stars too.
TEST(Wild, FilterNeverTurnsAwayAMatch) {
  const std::string alphabet = "ab*?";
  std::vector<std::string> words{""};
  for (std::size_t len = 1, from = 0; len <= 5; ++len) {
    const std::size_t to = words.size();
    for (std::size_t i = from; i < to; ++i)
      for (char c : alphabet) words.push_back(words[i] + c);
    from = to;
  }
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
