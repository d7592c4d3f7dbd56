// SPDX-License-Identifier: MIT
// fuzz_registration: the registration state machine (CAP LS over many
// lines, CAP ACK and NAK, SASL PLAIN, nick fallbacks, the welcome) fed a
// server's burst of arbitrary lines. Input: a flags byte (bit 0: log in with
// SASL), then lines separated by LF (a CR before it goes, as on the wire).
// It checks that every line the bot would send fits 512 bytes with CR LF
// and holds no CR, LF or NUL, that the password never goes out but in the
// AUTHENTICATE payload, that with an account registration goes on only
// once the server confirmed the login,
// that nothing follows a failure or the welcome, and that the answer to a
// PING and the prefix the bot counts on stay bounded whatever the server
// claims.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_irc.hpp"
#include "message.hpp"
#include "output.hpp"
#include "registration.hpp"

using fuzz_irc::hasBreak;
using fuzz_irc::require;

namespace {

using namespace ircscript::irc;

void requireSendable(const std::string& line) {
  require(!line.empty() && line.size() + 2 <= kMaxLineBytes && !hasBreak(line));
  require(ParseMessage(line).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool sasl = (data[0] & 1) != 0;
  const std::string password = "pw-7f3a-secret";
  RegistrationConfig config{"ircbot", "ircbot", "An ircscript bot", std::nullopt};
  if (sasl) config.sasl = SaslCredentials{"ircbot", password};
  int digit = 0;
  Registration registration(config, [&] { return digit += 137; });
  const std::string payload = sasl ? SaslPlainPayload(*config.sasl) : std::string();

  for (const std::string& line : registration.Start()) requireSendable(line);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool done = false;       // registered or failed
  bool confirmed = false;  // the server said the login succeeded (903, 907)
  std::string user, host;
  while (!rest.empty()) {
    std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto message = ParseMessage(line);
    if (!message) continue;
    if (message->command == "PING") {
      requireSendable(PongLine(message->params.empty() ? "" : message->params[0]));
      continue;
    }
    // What the connection learns of its own prefix, as it does.
    if (message->command == "396" && message->params.size() >= 2) host = message->params[1];
    if (message->command == "JOIN") {
      std::string_view source = message->source;
      std::size_t bang = source.find('!'), at = source.find('@');
      if (bang != std::string_view::npos && at != std::string_view::npos && bang < at) {
        user = source.substr(bang + 1, at - bang - 1);
        host = source.substr(at + 1);
      }
    }
    require(SourcePrefixBytes(registration.nick(), user, host) <=
            registration.nick().size() + 4 + kAssumedUserBytes + kAssumedHostBytes);

    RegistrationStep step = registration.Feed(*message);
    if (done) {
      require(step.send.empty() && !step.registered && step.failure.empty());
      continue;
    }
    for (const std::string& out : step.send) {
      requireSendable(out);
      if (out.rfind("AUTHENTICATE ", 0) == 0 && out != "AUTHENTICATE PLAIN" &&
          out != "AUTHENTICATE +") {
        require(sasl && payload.find(out.substr(13)) != std::string::npos);
      } else {
        require(out.find(password) == std::string::npos);
      }
    }
    // With an account, CAP END (registration goes on) only once the server
    // confirmed the login.
    bool capEnd = std::find(step.send.begin(), step.send.end(), "CAP END") != step.send.end();
    if (sasl && capEnd) {
      require(message->command == "903" || message->command == "907");
      confirmed = true;
    }
    require(!(step.registered && !step.failure.empty()));
    if (step.registered) {
      require(registration.registered() && !registration.nick().empty());
      require(!sasl || confirmed);
      done = true;
    }
    if (!step.failure.empty()) {
      require(!registration.registered());
      done = true;
    }
  }
  return 0;
}
