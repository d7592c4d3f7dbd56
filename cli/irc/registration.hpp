// SPDX-License-Identifier: MIT
// Connection registration as a state machine without I/O: capability
// negotiation (CAP LS 302, CAP REQ), SASL PLAIN, NICK and USER, fallback
// nicks, up to the welcome. Feed it each received message; it says what to
// send and when registration is done or has failed.
#ifndef IRCSCRIPT_CLI_IRC_REGISTRATION_HPP_
#define IRCSCRIPT_CLI_IRC_REGISTRATION_HPP_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message.hpp"

namespace ircscript::irc {

// The bytes of capabilities a server may list (its CAP LS lists joined by
// spaces) and, apart, acknowledge (its CAP ACK lists, the same) before the
// welcome; past either, registration fails and the connection is given up.
// Real servers list well under 2 KiB.
constexpr std::size_t kMaxCapabilityBytes = 8 * 1024;

struct SaslCredentials {
  std::string account;
  std::string password;
};

struct RegistrationConfig {
  std::string nick;
  std::string user;
  std::string realname;
  // When set, registration succeeds only once logged in with SASL PLAIN: a
  // server that offers no SASL, or refuses the credentials, fails it.
  std::optional<SaslCredentials> sasl;
};

// What one received message leads to.
struct RegistrationStep {
  std::vector<std::string> send;  // lines to send now, in order
  bool registered = false;        // the welcome arrived
  std::string failure;            // not empty: registration failed, for this reason
  // With a failure: trying again with the same settings cannot succeed (a
  // wrong password, no SASL on offer), so the bot should stop.
  bool fatal = false;
  // Not empty: what happened, for the log ("logged in as bot", "the server
  // refuses the nick bot: Nickname is already in use (433); trying bot_").
  std::string note;
};

// The Base64 text of the SASL PLAIN message "account NUL account NUL
// password" (authorisation and authentication identity the same).
std::string SaslPlainPayload(const SaslCredentials& credentials);

// The fallback nicks tried in turn when a nick is taken: "nick_", "nick__",
// then the nick cut to 6 bytes with 3 digits from `digits` (called once
// each), three times.
std::vector<std::string> FallbackNicks(std::string_view nick, const std::function<int()>& digits);

// Not thread-safe: the connection that owns it feeds it from one thread.
class Registration {
 public:
  // `digits` gives random numbers for the fallback nicks.
  Registration(RegistrationConfig config, const std::function<int()>& digits);

  // The first lines: CAP LS 302, NICK, USER.
  std::vector<std::string> Start();
  // Takes one received message. Messages that registration does not
  // concern give an empty step.
  RegistrationStep Feed(const Message& message);

  bool registered() const { return phase_ == Phase::kRegistered; }
  // The nick asked for last; after the welcome, the one the server gave.
  const std::string& nick() const { return nick_; }
  // The server's name, from the welcome's source.
  const std::string& server() const { return server_; }
  // The capabilities the server listed (CAP LS), space-separated.
  const std::string& offered() const { return offered_; }
  // The capabilities the server acknowledged.
  const std::vector<std::string>& capabilities() const { return acked_; }

 private:
  enum class Phase { kCapLs, kCapReq, kSasl, kWaitWelcome, kRegistered, kFailed };
  RegistrationStep fail(std::string reason, bool fatal);
  RegistrationStep onCap(const Message& message);
  RegistrationStep onAuthenticate(const Message& message);
  RegistrationStep onNickRefused(const Message& message);

  RegistrationConfig config_;
  std::vector<std::string> fallbacks_;
  std::size_t nextFallback_ = 0;
  Phase phase_ = Phase::kCapLs;
  std::string nick_;
  std::string server_;
  std::string offered_;  // the capabilities of CAP LS, space-separated, gathered over its lines
  std::vector<std::string> acked_;
  std::size_t ackedBytes_ = 0;  // of every CAP ACK list, for kMaxCapabilityBytes
  std::string mechanisms_;      // from 908, for the failure message
  std::string account_;         // from 900: the account the server logged us in as
  bool answered_ = false;       // the SASL message went: the server asks once
};

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_REGISTRATION_HPP_
