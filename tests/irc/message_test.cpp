// SPDX-License-Identifier: MIT
// The message grammar both ways: real-world lines, malformed ones, and
// messages the serializer must refuse because they cannot be one line.
#include "message.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ircscript::irc {
namespace {

// A parsed message as one text: tags{k=v,...} source|command|param|param...
std::string dump(const Message& m) {
  // dump flattens a whole parse into one string so that one EXPECT_EQ checks every field; an empty
  // source still leaves its "|", so "PING token" dumps as "|PING|token".
  std::string out;
  // The tag block and its trailing space appear only when there are tags, so untagged cases start
  // at the source; a tag without a value dumps as "flag=".
  if (!m.tags.empty()) {
    out += "tags{";
    for (std::size_t i = 0; i < m.tags.size(); ++i) {
      out += (i ? "," : "") + m.tags[i].key + "=" + m.tags[i].value;
    }
    out += "} ";
  }
  // Every parameter gets its own "|", so an empty trailing parameter still shows, as in "#room|".
  out += m.source + "|" + m.command;
  for (const auto& p : m.params) out += "|" + p;
  return out;
}

TEST(Message, ParsesRealWorldLines) {
  struct Case {
    std::string line;
    std::string parsed;
  };
  const std::vector<Case> cases = {
      {":irc.test 001 bob :Welcome to the network bob!~b@127.0.0.1",
       "irc.test|001|bob|Welcome to the network bob!~b@127.0.0.1"},
      {"PING :irc.test", "|PING|irc.test"},
      {"PING token", "|PING|token"},
      {":alice!~a@host PRIVMSG #room :hello  world ", "alice!~a@host|PRIVMSG|#room|hello  world "},
      {":alice!~a@host PRIVMSG #room ::-)", "alice!~a@host|PRIVMSG|#room|:-)"},
      {":alice!~a@host PRIVMSG #room :", "alice!~a@host|PRIVMSG|#room|"},
      {":alice!~a@host JOIN #room", "alice!~a@host|JOIN|#room"},
      {":alice!~a@host QUIT", "alice!~a@host|QUIT"},
      {"privmsg #room :lower-case verb", "|PRIVMSG|#room|lower-case verb"},
      {"PRIVMSG   #room    :runs of spaces", "|PRIVMSG|#room|runs of spaces"},
      {":irc.test CAP * LS * :sasl=PLAIN,EXTERNAL multi-prefix",
       "irc.test|CAP|*|LS|*|sasl=PLAIN,EXTERNAL multi-prefix"},
      {"@time=2023-01-01T00:00:00.000Z;msgid=a1 :n!u@h PRIVMSG #c :hi",
       "tags{time=2023-01-01T00:00:00.000Z,msgid=a1} n!u@h|PRIVMSG|#c|hi"},
      {"@+draft/reply=x\\sy\\:z\\\\w\\q;flag :n!u@h TAGMSG #c",
       "tags{+draft/reply=x y;z\\wq,flag=} n!u@h|TAGMSG|#c"},
      {"@k=trailing\\ CMD", "tags{k=trailing} |CMD"},
      {"AUTHENTICATE +", "|AUTHENTICATE|+"},
      // Past fourteen middle parameters the rest is one parameter.
      {":s 005 me A B C D E F G H I J K L M N O P :are supported",
       "s|005|me|A|B|C|D|E|F|G|H|I|J|K|L|M|N O P :are supported"},
      {":s 433 * bot :Nickname is already in use", "s|433|*|bot|Nickname is already in use"},
      {"ERROR :Closing link: (r@127.0.0.1) [Excess Flood]",
       "|ERROR|Closing link: (r@127.0.0.1) [Excess Flood]"},
      {":bob!b@h PRIVMSG me :\x01"
       "ACTION waves\x01",
       "bob!b@h|PRIVMSG|me|\x01"
       "ACTION waves\x01"},
      {":n!u@h PRIVMSG #c :caf\xc3\xa9 \xff\xfe", "n!u@h|PRIVMSG|#c|caf\xc3\xa9 \xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = ParseMessage(c.line);
    // ASSERT_TRUE ends the test at the first rejected line, so *m is never read from an empty
    // result.
    ASSERT_TRUE(m);
    EXPECT_EQ(dump(*m), c.parsed);
  }
}

// The reader parses every line into one Message: nothing of a line may
// stay behind in the next, whatever shapes follow one another (and after
// a line that failed half-way).
TEST(Message, OneMessageServesEveryLine) {
  const std::vector<std::string> lines = {
      "@time=2023-01-01T00:00:00.000Z;msgid=a1;k :nick!user@a.long.host.name PRIVMSG #c :" +
          std::string(100, 'x'),
      ":n!u@h PRIVMSG #c :short",
      "@only=1 PING :token",
      ":s 005 me A B C D E F G H I J K L M N O P :are supported",
      ":alice!a@h JOIN #c",
      "PRIVMSG #c :no source any more",
      ":src",  // fails after the source
      "@a=b :src",
      "12 x",
      ":n!u@h QUIT",
      "@k=\\s :n!u@h TAGMSG #c",
      ":n!u@h PRIVMSG #c :" + std::string(200, 'y'),
  };
  // One Message lives across the whole loop, so anything a parse fails to overwrite would show up
  // against the fresh parse of the next line.
  Message reused;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    const auto fresh = ParseMessage(line);
    // The two-argument form reports success as a bool, and that bool must agree with the fresh
    // parse even for lines that fail, such as ":src".
    ASSERT_EQ(ParseMessage(line, reused), fresh.has_value());
    if (fresh) {
      // Both dumps go into the failure message so the leftover field is visible.
      EXPECT_EQ(reused, *fresh) << dump(reused) << " against " << dump(*fresh);
    }
  }
}

TEST(Message, RejectsMalformedLines) {
  // Each line is rejected for its own reason: no command after the source or tags, a numeric of
  // two or four digits, a command mixing letters with a digit or hyphen, an empty source, or a
  // NUL, CR or LF inside a parameter; the NUL case is built with an explicit length of 15 because
  // the literal's own length would stop at the NUL.
  const std::vector<std::string> lines = {
      "",
      "   ",
      ":",
      ":source-only",
      ":source-only   ",
      "@tags-only",
      "@a=b :src",
      "12 x",
      "1234 x",
      "PRIV3 x",
      "PRIV-MSG x",
      ": PRIVMSG #c :empty source",
      std::string("PRIVMSG #c :a\0b", 15),
      "PRIVMSG #c :a\rQUIT",
      "PRIVMSG #c :a\nQUIT",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseMessage(line));
  }
}

TEST(Message, SerializesAndParsesBack) {
  struct Case {
    Message message;
    std::string line;
  };
  // Braced Messages list tags, source, command and params in that order; the trailing ":" is
  // written only when the last parameter is empty, holds a space or starts with ':', so "token"
  // goes bare and ":)" becomes "::)".
  const std::vector<Case> cases = {
      {{{}, "", "PRIVMSG", {"#c", "hello world"}}, "PRIVMSG #c :hello world"},
      {{{}, "", "PONG", {"token"}}, "PONG token"},
      {{{}, "", "PRIVMSG", {"#c", ""}}, "PRIVMSG #c :"},
      {{{}, "", "PRIVMSG", {"#c", ":)"}}, "PRIVMSG #c ::)"},
      {{{}, "", "QUIT", {}}, "QUIT"},
      {{{}, "n!u@h", "JOIN", {"#c"}}, ":n!u@h JOIN #c"},
      {{{{"a", "x y;z\\"}, {"b", ""}}, "", "TAGMSG", {"#c"}}, "@a=x\\sy\\:z\\\\;b TAGMSG #c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto line = Serialize(c.message);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
    auto back = ParseMessage(*line);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.message);
  }
}

TEST(Message, RefusesWhatCannotBeOneLine) {
  // Each message would need a CR, LF or NUL, a space or leading ':' in a middle parameter, an
  // empty middle parameter or command, a space in the command or source, or a ';' in a tag key;
  // Serialize refuses these instead of sending a mangled line.
  const std::vector<Message> messages = {
      {{}, "", "", {"x"}},
      {{}, "", "PRIVMSG", {"#c", "a\r\nQUIT :bye"}},
      {{}, "", "PRIVMSG", {"#c", "a\nb"}},
      {{}, "", "PRIVMSG", {"#c", std::string("a\0b", 3)}},
      {{}, "", "PRIVMSG", {"#a #b", "text"}},
      {{}, "", "PRIVMSG", {"", "text"}},
      {{}, "", "PRIVMSG", {":x", "text"}},
      {{}, "", "PRIV MSG", {"#c", "x"}},
      {{}, "a b", "PRIVMSG", {"#c", "x"}},
      {{{"k", std::string("\0", 1)}}, "", "TAGMSG", {"#c"}},
      {{{"k;x", "v"}}, "", "TAGMSG", {"#c"}},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(dump(m));
    EXPECT_FALSE(Serialize(m));
  }
}

// Random lines, mostly of the grammar's own bytes: none may crash the
// parser, and every message it accepts writes back to a line that parses
// to the same message.
TEST(Message, AnyAcceptedLineRoundTrips) {
  // The fixed seed makes the same 20,000 lines every run, so a failure reproduces.
  std::mt19937 rng(20260101);
  const std::string alphabet = "@:; =!\\+/#abcPRIVMSG0129 \x01\xc3\xa9\xff\r\n";
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    auto noise = [&](std::size_t length) {
      std::string text;
      for (std::size_t k = 0; k < length; ++k) {
        // About one byte in eight is fully random, the rest comes from the alphabet.
        text += rng() % 8 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
      }
      return text;
    };
    // Half the lines put a command among the noise, so that many parse.
    std::string line =
        rng() % 2 ? noise(rng() % 40) : noise(rng() % 12) + " PRIVMSG " + noise(rng() % 30);
    auto message = ParseMessage(line);
    // A rejected line only has to be parsed without crashing.
    if (!message) continue;
    ++accepted;
    SCOPED_TRACE(testing::PrintToString(line));
    auto written = Serialize(*message);
    ASSERT_TRUE(written);
    auto back = ParseMessage(*written);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *message);
  }
  // Requiring over 1000 accepted lines keeps the round-trip check from passing with nothing
  // accepted.
  EXPECT_GT(accepted, 1000);  // the alphabet reaches the interesting cases
}

TEST(Message, NickOfSource) {
  // The nick is what comes before '!' or '@'; a source with neither, such as a server name, comes
  // back whole, and an empty one stays empty.
  EXPECT_EQ(NickOf("alice!~a@host"), "alice");
  EXPECT_EQ(NickOf("alice@host"), "alice");
  EXPECT_EQ(NickOf("irc.test"), "irc.test");
  EXPECT_EQ(NickOf(""), "");
}

}  // namespace
}  // namespace ircscript::irc
