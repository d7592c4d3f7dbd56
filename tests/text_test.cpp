// SPDX-License-Identifier: MIT
// The text layer: decoding, white space, case mapping and folding, integers.
#include "text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace ircscript::internal {
namespace {

std::vector<char32_t> decodeAll(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    Char c = decodeAt(s, i);
    out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

TEST(Text, Decode) {
  constexpr char32_t R = kReplacement;
  const struct {
    std::string in;
    std::vector<char32_t> want;
  } cases[] = {
      {"aZ", {'a', 'Z'}},
      {"\xC3\xA9", {0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xE2\x82"
       "A",
       {R, R, 'A'}},                       // truncated: each byte is one character
      {"\xC0\xAF", {R, R}},                // overlong
      {"\xE0\x80\xAF", {R, R, R}},         // overlong
      {"\xED\xA0\x80", {R, R, R}},         // surrogate
      {"\xF4\x90\x80\x80", {R, R, R, R}},  // above U+10FFFF
      {"\xFF\xFE", {R, R}},
      {"\x80", {R}},
      {"\xF0\x9F\x98", {R, R, R}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeAll(c.in), c.want);
  }
}

TEST(Text, WhiteSpaceAndTrim) {
  // Every White_Space character, and some that are not.
  const std::string white[] = {"\t",           "\n",           "\v",
                               "\f",           "\r",           " ",
                               "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                               "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
                               "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                               "\xE3\x80\x80"};
  for (const auto& w : white) {
    SCOPED_TRACE(w);
    EXPECT_EQ(trim(w + "a" + w + "b" + w), "a" + w + "b");
  }
  const std::string notWhite[] = {"\xE2\x80\x8B" /* zero width space */, "\xC2\xA1", "\xE2\x82"};
  for (const auto& w : notWhite) EXPECT_EQ(trim(w), w);

  std::vector<std::string_view> words;
  forEachWord(" a\t\tbb \xE3\x80\x80 c ", [&](std::string_view w) { words.push_back(w); });
  EXPECT_EQ(words, (std::vector<std::string_view>{"a", "bb", "c"}));
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(toLower("HeLLo \xC3\x89"), "hello \xC3\xA9");
  EXPECT_EQ(toUpper("hello \xC3\xA9"), "HELLO \xC3\x89");
  EXPECT_EQ(toLower("\xC4\xB0"), "i");         // capital I with dot: one byte shorter
  EXPECT_EQ(toLower("\xE2\x84\xAA"), "k");     // Kelvin sign
  EXPECT_EQ(toUpper("\xC3\x9F"), "\xC3\x9F");  // sharp s: the simple mapping keeps it
  EXPECT_EQ(toUpper("a\xFF"
                    "b"),
            "A\xEF\xBF\xBD"
            "B");  // an invalid byte becomes U+FFFD

  EXPECT_TRUE(equalFold("Hello", "hELLO"));
  EXPECT_TRUE(equalFold("\xE2\x84\xAA", "k"));  // Kelvin sign folds to k
  EXPECT_TRUE(equalFold("\xC5\xBF", "S"));      // long s folds to s
  EXPECT_FALSE(equalFold("a", "ab"));
  EXPECT_FALSE(equalFold("\xC3\xA9", "e"));
  EXPECT_EQ(toFold("\xE2\x84\xAA"
                   "A"),
            "ka");
}

TEST(Text, IntText) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::string in;
    bool ok, inRange;
    std::int64_t value;
  } cases[] = {
      {"0", true, true, 0},
      {"+7", true, true, 7},
      {"-007", true, true, -7},
      {"9223372036854775807", true, true, kMax},
      {"-9223372036854775808", true, true, kMin},
      {"9223372036854775808", true, false, kMax},
      {"-9223372036854775809", true, false, kMin},
      {"99999999999999999999999", true, false, kMax},
      {"", false, false, 0},
      {"-", false, false, 0},
      {" 1", false, false, 0},
      {"1 ", false, false, 0},
      {"1_000", false, false, 0},
      {"0x10", false, false, 0},
      {"1.0", false, false, 0},
      {"\xD9\xA1", false, false, 0},  // a digit, but not an ASCII one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    IntText n = readIntText(c.in);
    EXPECT_EQ(n.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(n.inRange, c.inRange);
    EXPECT_EQ(n.value, c.value);
  }
}

}  // namespace
}  // namespace ircscript::internal
