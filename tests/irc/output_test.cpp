// SPDX-License-Identifier: MIT
// Output safety: no host operation, whatever its arguments hold, sends more
// than the one line asked for or a CR, LF or NUL; long texts are split to
// fit 512 bytes with the server's prefix, on UTF-8 character boundaries.
#include "output.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "host.hpp"
#include "hostkit/text.hpp"
#include "log.hpp"
#include "message.hpp"

namespace ircscript::irc {
namespace {

bool hasBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

TEST(Output, Utf8CutEndsOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max, cut;
  };
  const std::string e = "\xc3\xa9";              // é, 2 bytes
  const std::string euro = "\xe2\x82\xac";       // €, 3 bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // 4 bytes
  const std::vector<Case> cases = {
      {"abc", 5, 3},
      {"abcdef", 3, 3},
      {"a" + e, 2, 1},
      {"a" + e, 3, 3},
      {euro + euro, 4, 3},
      {euro + euro, 5, 3},
      {smile + "x", 3, 0},
      {smile + "x", 4, 4},
      {"\xff\xfe"
       "ab",
       1, 1},  // a stray byte is a character of its own
      {"\xc3"
       "abc",
       1, 1},  // so is a lead byte without its continuation
      {"\xe2\x82"
       "x",
       2, 2},                  // and a truncated sequence, byte by byte
      {"\xed\xa0\x80", 2, 2},  // a surrogate's bytes are no sequence
      {"\xc0\xaf", 1, 1},      // nor an overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " max " + std::to_string(c.max));
    EXPECT_EQ(Utf8Cut(c.text, c.max), c.cut);
  }
}

TEST(Output, SplitsLongTextOnBoundariesPreferringSpaces) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xc3\xa9";
  std::string mixed;
  for (int i = 0; i < 200; ++i) mixed += "a\xe2\x82\xac\xf0\x9f\x98\x80 ";
  for (const std::string& text : {words, accents, mixed}) {
    for (std::size_t max : {7u, 50u, 101u, 400u}) {
      SCOPED_TRACE(std::to_string(max) + ": " + text.substr(0, 20));
      auto pieces = SplitText(text, max);
      std::string joined;
      for (const auto& p : pieces) {
        EXPECT_LE(p.size(), max);
        EXPECT_FALSE(p.empty());
        EXPECT_TRUE(hostkit::IsUtf8(p)) << testing::PrintToString(p);
        joined += p;
      }
      std::string squeezed = text;
      std::erase(squeezed, ' ');
      std::erase(joined, ' ');
      EXPECT_EQ(joined, squeezed);  // only split points' spaces are dropped
    }
  }
  EXPECT_TRUE(SplitText("", 10).empty());
  // A space in the second half of a piece ends it; one in the first half
  // does not, so that pieces stay full.
  EXPECT_EQ(SplitText("aaaaaa bbbbbbbbbbb", 10),
            (std::vector<std::string>{"aaaaaa", "bbbbbbbbbb", "b"}));
  EXPECT_EQ(SplitText("aaaa bbbbbbbbbbb", 10), (std::vector<std::string>{"aaaa bbbbb", "bbbbbb"}));
}

TEST(Output, MessageLinesFitTheRelayLimitWithThePrefix) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xe6\x97\xa5\xe6\x9c\xac ";  // 7 bytes a word
  const std::size_t prefix = SourcePrefixBytes("ircscript", "", "");
  EXPECT_EQ(prefix, 1 + 9 + 1 + kAssumedUserBytes + 1 + kAssumedHostBytes + 1);
  for (bool action : {false, true}) {
    SCOPED_TRACE(action);
    auto lines = MessageLines("PRIVMSG", "#room", text, action, prefix);
    ASSERT_GT(lines.size(), 4u);
    std::string back;
    for (const auto& line : lines) {
      EXPECT_LE(prefix + line.size() + 2, kMaxLineBytes);
      auto m = ParseMessage(line);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->command, "PRIVMSG");
      ASSERT_EQ(m->params.size(), 2u);
      EXPECT_EQ(m->params[0], "#room");
      std::string body = m->params[1];
      if (action) {
        ASSERT_EQ(body.rfind("\x01"
                             "ACTION ",
                             0),
                  0u);
        ASSERT_EQ(body.back(), '\x01');
        body = body.substr(8, body.size() - 9);
      }
      EXPECT_TRUE(hostkit::IsUtf8(body));
      back += (back.empty() ? "" : " ") + body;
    }
    EXPECT_EQ(back, text);
  }
  // A real prefix, once known, leaves more room.
  auto fewer = MessageLines("PRIVMSG", "#room", text, false, SourcePrefixBytes("bot", "b", "h"));
  EXPECT_LT(fewer.size(), MessageLines("PRIVMSG", "#room", text, false, prefix).size());
}

// Targets a stranger picks and prefixes a server claims: no line over 512
// bytes, no character cut in half, and a target that leaves less than
// kMinTextBytes of room sends nothing at all.
TEST(Output, LongTargetsAndHostsNeverMakeALongLineOrHalfACharacter) {
  std::string sixty;  // 60 bytes: "é " twenty times
  for (int i = 0; i < 20; ++i) sixty += "\xc3\xa9 ";
  const std::string hello = "h\xc3\xa9llo";
  const std::size_t assumed = SourcePrefixBytes("bot", "", "");
  // A claimed user or host past the protocol's longest counts as the longest.
  EXPECT_EQ(SourcePrefixBytes("bot", "b", std::string(600, 'h')),
            SourcePrefixBytes("bot", "b", ""));
  EXPECT_EQ(SourcePrefixBytes("bot", std::string(600, 'u'), "h"),
            SourcePrefixBytes("bot", "", "h"));
  for (bool action : {false, true}) {
    // The longest target that still leaves kMinTextBytes: prefix, "PRIVMSG ",
    // " :", the CTCP framing and CR LF take the rest.
    const std::size_t edge = kMaxLineBytes - assumed - 8 - 2 - (action ? 9 : 0) - 2 - kMinTextBytes;
    struct Case {
      std::string name;
      std::size_t targetBytes;
      std::size_t prefix;
      bool sent;
    };
    const std::vector<Case> cases = {
        {"a 2000-byte target", 2000, assumed, false},
        {"a 60000-byte target", 60000, assumed, false},
        {"the 437-byte word of !tell", 437, assumed, false},
        {"a target one byte short of the room", edge + 1, assumed, false},
        {"a target that leaves exactly the room", edge, assumed, true},
        {"a 600-byte host", 5, SourcePrefixBytes("bot", "b", std::string(600, 'h')), true},
        {"a 600-byte user", 5, SourcePrefixBytes("bot", std::string(600, 'u'), "h"), true},
        {"a prefix longer than a line", 5, 600, false},
    };
    for (const auto& c : cases) {
      for (const std::string& text : {hello, sixty}) {
        SCOPED_TRACE(c.name + (action ? " (action) " : " ") + text);
        const std::string target = "#" + std::string(c.targetBytes - 1, 't');
        auto lines = MessageLines("PRIVMSG", target, text, action, c.prefix);
        if (!c.sent) {
          EXPECT_TRUE(lines.empty()) << lines.size() << " lines";
          continue;
        }
        ASSERT_FALSE(lines.empty());
        std::string back;
        for (const auto& line : lines) {
          EXPECT_LE(c.prefix + line.size() + 2, kMaxLineBytes);
          EXPECT_FALSE(hasBreak(line));
          auto m = ParseMessage(line);
          ASSERT_TRUE(m);
          ASSERT_EQ(m->params.size(), 2u);
          std::string body = m->params[1];
          if (action) body = body.substr(8, body.size() - 9);
          EXPECT_TRUE(hostkit::IsUtf8(body)) << testing::PrintToString(body);
          back += (back.empty() ? "" : " ") + body;
        }
        EXPECT_EQ(back, text);
        // 64 bytes of room or more: a 60-byte text is one line.
        EXPECT_EQ(lines.size(), 1u);
      }
    }
  }
  // A character longer than the room asked for stays whole.
  const std::string euros = "\xe2\x82\xac\xe2\x82\xac";
  EXPECT_EQ(SplitText(euros, 2), (std::vector<std::string>{"\xe2\x82\xac", "\xe2\x82\xac"}));
  EXPECT_EQ(SplitText(euros, 0), (std::vector<std::string>{"\xe2\x82\xac", "\xe2\x82\xac"}));
}

TEST(Output, PongKeepsTheTokenWithinOneLine) {
  std::string accents;
  for (int i = 0; i < 4000; ++i) accents += "\xc3\xa9";  // 8000 bytes
  struct Case {
    std::string token;
    std::string pong;  // empty: the first 510 bytes' worth, checked below
  };
  const std::vector<Case> cases = {
      {"12345", "PONG 12345"},
      {"a b", "PONG :a b"},
      {"", "PONG :"},
      {":x", "PONG ::x"},
      {std::string(8000, 'x'), "PONG " + std::string(504, 'x')},
      {std::string(8000, ' '), "PONG :" + std::string(504, ' ')},
      {accents, "PONG " + accents.substr(0, 504)},
      {"x" + accents, "PONG x" + accents.substr(0, 502)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 20) + "... of " + std::to_string(c.token.size()));
    std::string pong = PongLine(c.token);
    EXPECT_EQ(pong, c.pong);
    EXPECT_LE(pong.size() + 2, kMaxLineBytes);
    EXPECT_TRUE(hostkit::IsUtf8(pong));
  }
}

TEST(Output, LineBreaksAndNulNeverMakeASecondLine) {
  struct Case {
    std::string text;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"hi\r\nQUIT :bye", "PRIVMSG #c :hi  QUIT :bye"},
      {"hi\nQUIT", "PRIVMSG #c :hi QUIT"},
      {"hi\rQUIT", "PRIVMSG #c :hi QUIT"},
      {std::string("a\0b\0", 4), "PRIVMSG #c :ab"},
      {"\r\n", "PRIVMSG #c :  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(MessageLines("PRIVMSG", "#c", c.text, false, 60), std::vector<std::string>{c.sent});
  }
  EXPECT_TRUE(MessageLines("PRIVMSG", "#c", "", false, 60).empty());
  EXPECT_TRUE(MessageLines("PRIVMSG", "#c", std::string(3, '\0'), false, 60).empty());
  EXPECT_EQ(MessageLines("PRIVMSG", "#c", "", true, 60), std::vector<std::string>{"PRIVMSG #c :\x01"
                                                                                  "ACTION \x01"});
  EXPECT_EQ(RawLine("MODE #c +o x\r\nQUIT :gone"), "MODE #c +o x  QUIT :gone");
  EXPECT_EQ(RawLine(std::string("A\0B", 3)), "AB");
  EXPECT_FALSE(RawLine("\r\n"));
  EXPECT_FALSE(RawLine(""));
  std::string longRaw = "PRIVMSG #c :" + std::string(497, 'x') + "\xe2\x82\xac" + "tail";
  auto cut = RawLine(longRaw);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 509u);  // the euro sign would end at byte 512
  EXPECT_EQ(*cut, longRaw.substr(0, 509));
}

TEST(Output, TargetsThatCannotBeOneParameterAreRefused) {
  for (const std::string& target : std::vector<std::string>{"", "#a b", "#a\r\nQUIT", "#a\n",
                                                            std::string("#a\0", 3), ":x", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(target));
    EXPECT_FALSE(ValidTarget(target));
    EXPECT_TRUE(MessageLines("PRIVMSG", target, "text", false, 60).empty());
  }
  for (const std::string target : {"#room", "bob", "&local", "#a,#b", "#caf\xc3\xa9"}) {
    EXPECT_TRUE(ValidTarget(target)) << target;
  }
}

// Records every line BotHost sends; thread-safe as a LineSender must be.
class RecordingSender : public LineSender {
 public:
  bool Send(std::string line) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    return true;
  }
  std::size_t PrefixBytes() override { return SourcePrefixBytes("bot", "", ""); }
  std::string Nick() override { return "bot"; }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(BotHost, EveryOperationWithABreakInEveryArgumentSendsAtMostOneCleanLine) {
  const std::vector<std::string> breaks = {"\r", "\n", "\r\n", std::string("\0", 1),
                                           "\r\nQUIT :x\r\n"};
  struct Op {
    std::string name;
    std::function<void(BotHost&, const std::string&, const std::string&)> call;
    std::string command;
    bool hasTarget;
  };
  const std::vector<Op> ops = {
      {"Privmsg", [](BotHost& h, auto& t, auto& x) { h.Privmsg(t, x); }, "PRIVMSG", true},
      {"Notice", [](BotHost& h, auto& t, auto& x) { h.Notice(t, x); }, "NOTICE", true},
      {"Action", [](BotHost& h, auto& t, auto& x) { h.Action(t, x); }, "PRIVMSG", true},
      {"Raw", [](BotHost& h, auto&, auto& x) { h.Raw("PRIVMSG #room :" + x); }, "PRIVMSG", false},
  };
  for (const auto& op : ops) {
    for (const auto& brk : breaks) {
      for (int where : {0, 1, 2}) {  // front, middle, end of the argument
        auto put = [&](std::string s) {
          return where == 0 ? brk + s : where == 1 ? s.insert(s.size() / 2, brk) : s + brk;
        };
        for (bool inTarget : {false, true}) {
          if (inTarget && !op.hasTarget) continue;
          SCOPED_TRACE(op.name + (inTarget ? " target " : " text ") + testing::PrintToString(brk) +
                       " at " + std::to_string(where));
          RecordingSender sender;
          BotHost host(sender);
          std::string target = inTarget ? put("#room") : "#room";
          std::string text = inTarget ? "hello there" : put("hello there");
          op.call(host, target, text);
          if (inTarget) {
            // A target with a line break cannot be sent anywhere safely.
            EXPECT_TRUE(sender.lines.empty());
            continue;
          }
          ASSERT_EQ(sender.lines.size(), 1u);
          const std::string& line = sender.lines[0];
          EXPECT_FALSE(hasBreak(line)) << testing::PrintToString(line);
          auto m = ParseMessage(line);
          ASSERT_TRUE(m);
          EXPECT_EQ(m->command, op.command);
          ASSERT_EQ(m->params.size(), 2u);
          EXPECT_EQ(m->params[0], "#room");
          EXPECT_NE(m->params[1].find("hello"), std::string::npos);
        }
      }
    }
  }
}

TEST(BotHost, ATargetWithoutRoomSendsNothingAndWarnsOnce) {
  std::vector<std::string> logged;
  Log::SetSink([&](std::string_view entry) { logged.emplace_back(entry); });
  RecordingSender sender;
  BotHost host(sender);
  const std::string target(2000, 'x');
  for (int i = 0; i < 3; ++i) {
    host.Privmsg(target, "h\xc3\xa9llo");
    host.Notice(target, "hi");
    host.Action(target, "waves");
  }
  host.Privmsg("#room", "still here");
  Log::SetSink(nullptr);
  EXPECT_EQ(sender.lines, std::vector<std::string>{"PRIVMSG #room :still here"});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("a target of 2000 bytes"), std::string::npos) << logged[0];
}

TEST(BotHost, LongMessagesAreSplitAndAnswersFollowTheDispatch) {
  RecordingSender sender;
  BotHost host(sender);
  host.Privmsg("#room", std::string(1200, 'x'));
  ASSERT_EQ(sender.lines.size(), 3u);
  for (const auto& line : sender.lines) {
    EXPECT_LE(sender.PrefixBytes() + line.size() + 2, kMaxLineBytes);
  }
  EXPECT_EQ(host.Me(), "bot");
  EXPECT_EQ(host.ActiveTarget(), "");
  host.SetActive("#room", "#room");
  host.SetActive("alice", "");  // a private message keeps the last channel
  EXPECT_EQ(host.ActiveTarget(), "alice");
  EXPECT_EQ(host.ActiveChannel(), "#room");
  host.SetNetwork("TestNet");
  host.SetServer("irc.test");
  EXPECT_EQ(host.Network(), "TestNet");
  EXPECT_EQ(host.Server(), "irc.test");
}

}  // namespace
}  // namespace ircscript::irc
