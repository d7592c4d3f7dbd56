// SPDX-License-Identifier: MIT
// The integration harness itself against the real servers: each starts,
// answers, speaks TLS with the test CA, offers SASL, punishes a flood where
// it should; and nothing a test started outlives a test process that dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "observer.hpp"
#include "poll.hpp"
#include "process.hpp"
#include "servers.hpp"

namespace ircscript::integration {
namespace {

// A process counts as gone when it no longer exists or is a zombie.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, comm, state;
  if (!(stat >> pidField >> comm >> state)) return true;
  return state == "Z";
}

TEST(Harness, NgircdRelaysBetweenTwoClients) {
  Ngircd server;
  IrcObserver alice(server.port()), bob(server.port());
  alice.Register("alice");
  bob.Register("bob");
  alice.Join("#room");
  bob.Join("#room");
  alice.Send("PRIVMSG #room :hello bob");
  auto line = bob.WaitFor(" PRIVMSG #room :", 5s);
  ASSERT_TRUE(line) << bob.Transcript();
  EXPECT_EQ(line->text, ":alice!~alice@127.0.0.1 PRIVMSG #room :hello bob") << bob.Transcript();
}

TEST(Harness, NgircdTlsVerifiesWithTheTestCa) {
  Ngircd server({.tls = true});
  TempDir dir;
  // A standard client verifies the chain and the name against the test CA
  // and fails without it.
  Process ok(
      {.argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.tlsPort()),
                "-CAfile", server.caFile().string(), "-verify_return_error", "-verify_hostname",
                "localhost"},
       .log = dir / "ok.log"});
  auto status = ok.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(ExitCode(*status), 0) << ok.Output();
  Process bad(
      {.argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.tlsPort()),
                "-verify_return_error", "-verify_hostname", "localhost", "-CApath", "/nonexistent",
                "-CAfile", "/dev/null"},
       .log = dir / "bad.log"});
  status = bad.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_NE(ExitCode(*status), 0) << bad.Output();
}

TEST(Harness, InspircdOffersSaslAndAthemeChecksPasswords) {
  InspircdAtheme server;
  server.RegisterAccount("owner", "right-horse");
  struct Case {
    std::string password;
    std::string reply;
  };
  // base64 of "owner\0owner\0right-horse" and of the same with "wrong".
  const Case cases[] = {{"b3duZXIAb3duZXIAcmlnaHQtaG9yc2U=", " 903 "},
                        {"b3duZXIAb3duZXIAd3Jvbmc=", " 904 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    IrcObserver client(server.port());
    client.Send("CAP LS 302");
    ASSERT_TRUE(client.WaitFor(" CAP \\S+ LS :.*\\bsasl=[A-Z,]*PLAIN", 5s)) << client.Transcript();
    client.Send("NICK probe");
    client.Send("USER probe 0 * :probe");
    client.Send("CAP REQ :sasl");
    ASSERT_TRUE(client.WaitFor(" CAP \\S+ ACK :sasl", 5s)) << client.Transcript();
    client.Send("AUTHENTICATE PLAIN");
    ASSERT_TRUE(client.WaitFor("^AUTHENTICATE :?\\+$", 5s)) << client.Transcript();
    client.Send("AUTHENTICATE " + c.password);
    EXPECT_TRUE(client.WaitFor(c.reply, 5s)) << client.Transcript() << server.Log();
  }
}

TEST(Harness, InspircdStrictClassDisconnectsABurst) {
  InspircdAtheme server;
  IrcObserver flooder(server.strictPort());
  flooder.Register("flooder");
  // One write, so that no later write meets the closed connection and
  // makes the kernel drop the ERROR line unread.
  auto burst = [](const std::string& to) {
    std::string lines;
    for (int i = 0; i < 12; ++i) lines += "PRIVMSG " + to + " :line " + std::to_string(i) + "\r\n";
    lines.resize(lines.size() - 2);
    return lines;
  };
  flooder.Send(burst("flooder"));
  EXPECT_TRUE(flooder.WaitFor("^ERROR :.*Excess Flood", 5s)) << flooder.Transcript();
  // The lax class takes the same burst.
  IrcObserver calm(server.port());
  calm.Register("calm");
  calm.Send(burst("calm"));
  EXPECT_TRUE(calm.WaitFor("PRIVMSG calm :line 11$", 5s)) << calm.Transcript();
  EXPECT_FALSE(calm.Closed());
}

TEST(Harness, WatchdogKillsWhatADeadTestLeft) {
  TempDir dir;
  auto pidFile = dir / "sleeper.pid";
  Process test({.argv = {IRCSCRIPT_LEAVE_CHILD, pidFile.string()},
                .log = dir / "test.log",
                .env = {"TMPDIR=" + dir.path().string()}});
  auto status = test.Wait(20s);
  ASSERT_TRUE(status) << test.Output();
  ASSERT_EQ(ExitCode(*status), 128 + SIGKILL) << test.Output();
  pid_t sleeper = std::stoi(ReadFile(pidFile));
  ircscript::testing::PollUntil([&] { return processGone(sleeper); }, 5s, 10ms);
  EXPECT_TRUE(processGone(sleeper)) << "pid " << sleeper << " outlived its test";
  if (!processGone(sleeper)) kill(sleeper, SIGKILL);
}

TEST(Harness, StopEndsAProgramThatIgnoresTerm) {
  TempDir dir;
  Process stubborn({.argv = {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
                    .log = dir / "stubborn.log"});
  ASSERT_TRUE(stubborn.WaitForOutput("ready", 5s));
  int status = stubborn.Stop(SIGTERM, 200ms);
  EXPECT_EQ(ExitCode(status), 128 + SIGKILL);
  EXPECT_FALSE(stubborn.Running());
}

}  // namespace
}  // namespace ircscript::integration
