// SPDX-License-Identifier: MIT
// The bot's log: the secrets of protocol lines (SASL messages, channel
// keys) never reach it, whatever the case of the command.
#include "log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ircscript::irc {
namespace {

TEST(Log, TrafficMasksSaslMessagesAndChannelKeys) {
  struct Case {
    bool sent;
    std::string line;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {true, "JOIN #c sesame", ">> JOIN #c ****"},
      {true, "JOIN #a,#b k1,k2", ">> JOIN #a,#b ****"},
      {true, "join #c :sesame", ">> join #c ****"},
      {true, "JOIN #c", ">> JOIN #c"},
      {true, "JOIN #c ", ">> JOIN #c "},
      {true, "AUTHENTICATE PLAIN", ">> AUTHENTICATE PLAIN"},
      {true, "AUTHENTICATE Ym90AGJvdABwdw==", ">> AUTHENTICATE ****"},
      {true, "PRIVMSG #c :JOIN #c sesame", ">> PRIVMSG #c :JOIN #c sesame"},
      // A JOIN received has its source first and no key.
      {false, ":bob!b@h JOIN #c", "<< :bob!b@h JOIN #c"},
  };
  Log::SetLevel(LogLevel::kDebug);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> logged;
    Log::SetSink([&](std::string_view entry) { logged.emplace_back(entry); });
    Log::Traffic(c.sent, c.line);
    Log::SetSink(nullptr);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].substr(logged[0].find("debug: ") + 7), c.shown);
  }
  Log::SetLevel(LogLevel::kInfo);
}

}  // namespace
}  // namespace ircscript::irc
