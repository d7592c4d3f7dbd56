// SPDX-License-Identifier: MIT
// The host kit: the table of bounds, the line-break policy, the channel
// test, the UTF-8 decoder and the display of control bytes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hostkit/limits.hpp"
#include "hostkit/text.hpp"

namespace ircscript::hostkit {
namespace {

// Every field of Limits, for comparing two of them whole.
auto fields(const Limits& l) {
  return std::tuple(l.maxStatements, l.maxDuration, l.maxTextBytes, l.maxGlobalBytes,
                    l.maxTimerBytes, l.maxTimerThreads);
}

TEST(HostKit, UntrustedLimitsAreTheTableDefaults) {
  const Limits d = UntrustedLimits();
  EXPECT_EQ(d.maxStatements, 100000u);
  EXPECT_EQ(d.maxDuration, std::chrono::milliseconds(100));
  EXPECT_EQ(d.maxTextBytes, 65536u);
  EXPECT_EQ(d.maxGlobalBytes, std::size_t{16} << 20);
  EXPECT_EQ(d.maxTimerBytes, std::size_t{16} << 20);
  EXPECT_EQ(d.maxTimerThreads, 8u);
  // Each row sets its own field and no other, reads back what it set, and
  // names and flags are unique.
  std::set<std::string_view> names, flags;
  for (const LimitSetting& row : LimitSettings()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_TRUE(flags.insert(row.flag).second);
    EXPECT_EQ(row.get(d), row.untrusted);
    Limits l = d;
    row.set(l, row.untrusted + 7);
    EXPECT_EQ(row.get(l), row.untrusted + 7);
    row.set(l, row.untrusted);
    EXPECT_EQ(fields(l), fields(d));
    int changed = 0;
    for (const LimitSetting& other : LimitSettings()) {
      Limits m = d;
      row.set(m, 3);
      changed += other.get(m) != other.get(d) ? 1 : 0;
    }
    EXPECT_EQ(changed, 1);
  }
  EXPECT_EQ(names.size(), 6u);
}

TEST(HostKit, LimitValues) {
  struct Case {
    std::string_view name, value;
    bool ok;
  };
  const Case cases[] = {
      {"max_statements", "0", true},
      {"max_statements", "250", true},
      {"max_duration_ms", "18446744073709551615", true},  // no overflow into a negative bound
      {"max_statements", "", false},
      {"max_statements", "-1", false},
      {"max_statements", "+5", false},
      {"max_statements", " 5", false},
      {"max_statements", "12x", false},
      {"max_statements", "99999999999999999999999", false},
      {"max-statements", "5", false},  // a flag is not a setting's name
      {"no_such_setting", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::string(c.value));
    Limits l = UntrustedLimits();
    const auto before = fields(l);
    EXPECT_EQ(ApplyLimitSetting(l, c.name, c.value), c.ok);
    if (!c.ok) {
      EXPECT_EQ(fields(l), before);
    }
  }
  Limits l;
  ASSERT_TRUE(ApplyLimitSetting(l, "max_duration_ms", "18446744073709551615"));
  EXPECT_GT(l.maxDuration.count(), 0);
  ASSERT_TRUE(ApplyLimitSetting(l, "max_statements", "250"));
  EXPECT_EQ(l.maxStatements, 250u);
}

TEST(HostKit, LineBreaksBecomeSpaces) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"hello", "hello"}, {"hi\r\nQUIT :x", "hi  QUIT :x"}, {"a\nb", "a b"},
      {"a\rb", "a b"},    {std::string("a\0b", 3), "ab"},   {std::string("\r\0\n", 3), "  "},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FlattenLineBreaks(c.in), c.want);
  }
}

TEST(HostKit, ChannelNamesByTheServersTypes) {
  struct Case {
    std::string_view name, types;
    bool want;
  };
  const Case cases[] = {
      {"#c", kDefaultChannelTypes, true},
      {"&c", kDefaultChannelTypes, true},
      {"+c", kDefaultChannelTypes, false},
      {"!c", kDefaultChannelTypes, false},
      {"bob", kDefaultChannelTypes, false},
      {"", kDefaultChannelTypes, false},
      {"+c", "#+", true},
      {"&c", "#+", false},
      {"#c", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::string(c.types));
    EXPECT_EQ(IsChannelName(c.name, c.types), c.want);
  }
}

TEST(HostKit, Utf8Decoding) {
  struct Case {
    std::string text;
    std::size_t len;  // of the sequence at 0; 0: none
    char32_t cp;
  };
  const Case cases[] = {
      {"a", 1, U'a'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xE2\x82\xAC", 3, U'\u20AC'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"\x80", 0, 0},              // a stray continuation byte
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xF0\x80\x80\xAF", 0, 0},  // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xE2\x82", 0, 0},   // cut at the end
      {"\xE2(\xAC", 0, 0},  // a byte that does not continue it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.text, 0, cp), c.len);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    EXPECT_EQ(IsUtf8(c.text), c.len == c.text.size());
  }
  EXPECT_TRUE(IsUtf8(""));
  EXPECT_TRUE(IsUtf8("caf\xC3\xA9 \xE2\x82\xAC"));
  EXPECT_FALSE(IsUtf8("caf\xC3\xA9 \xE2\x82"));
}

TEST(HostKit, ControlBytesAreShownAsHex) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\x01"
       "b",
       "a\\x01b"},
      {"\x1F\x7F", "\\x1F\\x7F"},
      {std::string("\0", 1), "\\x00"},
      {"tab\there", "tab\\x09here"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // bytes past 0x7F stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ShowControlBytes(c.in), c.want);
  }
}

}  // namespace
}  // namespace ircscript::hostkit
