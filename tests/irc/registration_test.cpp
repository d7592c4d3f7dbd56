// SPDX-License-Identifier: MIT
// Registration without I/O: the bound on what a server may gather before
// the welcome (its capability lists) at its edge, and a server that asks
// for the SASL message more than once.
#include "registration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ircscript::irc {
namespace {

Message cap(std::string sub, std::string list, bool more = false) {
  Message message{{}, "srv", "CAP", {"*", std::move(sub)}};
  if (more) message.params.push_back("*");
  message.params.push_back(std::move(list));
  return message;
}

Registration make(bool sasl) {
  RegistrationConfig config{"bot", "bot", "Bot", std::nullopt};
  if (sasl) config.sasl = SaslCredentials{"bot", "pw"};
  return Registration(config, [] { return 7; });
}

// `count` lists of `bytes` bytes each, joined by spaces: count*bytes +
// count-1 bytes in all.
TEST(Registration, CapabilityListsAreBoundedBeforeTheWelcome) {
  struct Case {
    std::string name;
    std::size_t extra;  // bytes over the bound, in the last list
    bool fails;
  };
  const std::size_t lines = 8;
  const std::size_t each = (kMaxCapabilityBytes - (lines - 1)) / lines;
  const std::size_t rest = kMaxCapabilityBytes - (lines - 1) - each * lines;
  for (const Case& c : {Case{"exactly at the bound", 0, false}, Case{"one byte over", 1, true}}) {
    SCOPED_TRACE(c.name);
    // CAP LS over several lines; without SASL it ends with CAP END.
    Registration ls = make(false);
    ls.Start();
    RegistrationStep step;
    for (std::size_t i = 0; i < lines; ++i) {
      bool last = i + 1 == lines;
      step = ls.Feed(cap("LS", std::string(each + (last ? rest + c.extra : 0), 'a'), !last));
      if (!last) {
        EXPECT_TRUE(step.failure.empty());
      }
    }
    if (c.fails) {
      EXPECT_NE(step.failure.find("more than 8192 bytes"), std::string::npos) << step.failure;
      // Another try may meet a saner server: the bot reconnects.
      EXPECT_FALSE(step.fatal);
    } else {
      EXPECT_EQ(step.send, std::vector<std::string>{"CAP END"});
    }
    // CAP ACK lines that never acknowledge sasl.
    Registration ack = make(true);
    ack.Start();
    ASSERT_EQ(ack.Feed(cap("LS", "sasl")).send, std::vector<std::string>{"CAP REQ :sasl"});
    for (std::size_t i = 0; i < lines; ++i) {
      bool last = i + 1 == lines;
      step = ack.Feed(cap("ACK", std::string(each + (last ? rest + c.extra : 0), 'b')));
      if (!last) {
        EXPECT_TRUE(step.failure.empty());
      }
    }
    EXPECT_EQ(step.failure.empty(), !c.fails) << step.failure;
    EXPECT_FALSE(step.fatal);
  }
}

TEST(Registration, TheSaslMessageGoesOnce) {
  Registration r = make(true);
  r.Start();
  r.Feed(cap("LS", "sasl"));
  EXPECT_EQ(r.Feed(cap("ACK", "sasl")).send, std::vector<std::string>{"AUTHENTICATE PLAIN"});
  Message plus{{}, "", "AUTHENTICATE", {"+"}};
  EXPECT_EQ(r.Feed(plus).send,
            std::vector<std::string>{"AUTHENTICATE " + SaslPlainPayload({"bot", "pw"})});
  EXPECT_TRUE(r.Feed(plus).send.empty());
}

// What registration says for the log, over a server's recorded lines: each
// fallback nick with the reason, and the account of a SASL login.
TEST(Registration, NotesTheRefusedNicksAndTheLogin) {
  Registration r = make(true);
  r.Start();
  r.Feed(cap("LS", "sasl=PLAIN"));
  r.Feed(cap("ACK", "sasl"));
  RegistrationStep step = r.Feed(*ParseMessage(":irc.test 433 * bot :Nickname is already in use"));
  EXPECT_EQ(step.send, std::vector<std::string>{"NICK bot_"});
  EXPECT_EQ(step.note,
            "the server refuses the nick bot: Nickname is already in use (433); trying bot_");
  r.Feed(*ParseMessage(":irc.test AUTHENTICATE +"));
  EXPECT_EQ(r.Feed(*ParseMessage(":irc.test 900 bot_ bot_!bot@host botacct :You are now logged "
                                 "in as botacct"))
                .note,
            "");
  step = r.Feed(*ParseMessage(":irc.test 903 bot_ :SASL authentication successful"));
  EXPECT_EQ(step.send, std::vector<std::string>{"CAP END"});
  EXPECT_EQ(step.note, "logged in as botacct");
  // A failed login says nothing of the kind.
  Registration wrong = make(true);
  wrong.Start();
  wrong.Feed(cap("LS", "sasl"));
  wrong.Feed(cap("ACK", "sasl"));
  step = wrong.Feed(*ParseMessage(":irc.test 904 bot :SASL authentication failed"));
  EXPECT_EQ(step.note, "");
  EXPECT_TRUE(step.fatal);
}

}  // namespace
}  // namespace ircscript::irc
