// SPDX-License-Identifier: MIT
// Registration: CAP LS (over several lines when the server continues it),
// CAP REQ :sasl, AUTHENTICATE PLAIN in 400-byte chunks, CAP END, and the
// fallback nicks, up to the welcome (001).
#include "registration.hpp"

#include <algorithm>

namespace ircscript::irc {
namespace {

// The bytes of Base64 payload per AUTHENTICATE line.
constexpr std::size_t kSaslChunk = 400;

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes gives four characters; the one or two bytes left give two or
  // three characters and '=' padding.
  for (; i + 2 < data.size(); i += 3) {
    // The casts keep bytes above 0x7F from being sign-extended into the high bits.
    unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left: for a 4-byte input, three bytes went above and this adds two characters and
  // "==", 8 in all.
  if (i + 1 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1])
                                                                 << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The value of capability `name` in a space-separated "name[=value]" list,
// or nothing when it is not there.
std::optional<std::string_view> capability(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    std::size_t end = std::min(list.find(' '), list.size());
    std::string_view item = list.substr(0, end);
    list.remove_prefix(std::min(list.size(), end + 1));
    // An item without '=' is its own key; an empty item from a double space never equals a
    // non-empty name.
    std::string_view key = item.substr(0, item.find('='));
    if (key == name) {
      // A capability listed without a value gives an empty view, which is kept apart from nothing;
      // "sasl=PLAIN,EXTERNAL" gives "PLAIN,EXTERNAL".
      return key.size() == item.size() ? std::string_view() : item.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// The bytes of a list of `bytes` bytes with `more` joined to it by a space.
std::size_t joinedBytes(std::size_t bytes, std::string_view more) {
  // 10 bytes joined with "sasl" give 15; an empty list takes no space, so 0 gives 4.
  return bytes + (bytes == 0 ? 0 : 1) + more.size();
}

// True only for an element equal to the whole name, so "PLAIN" does not match "PLAINX".
bool listHas(std::string_view list, std::string_view name, char separator) {
  while (!list.empty()) {
    std::size_t end = std::min(list.find(separator), list.size());
    if (list.substr(0, end) == name) return true;
    list.remove_prefix(std::min(list.size(), end + 1));
  }
  return false;
}

}  // namespace

std::string SaslPlainPayload(const SaslCredentials& credentials) {
  std::string message = credentials.account;
  message += '\0';
  message += credentials.account;
  message += '\0';
  message += credentials.password;
  return base64(message);
}

std::vector<std::string> FallbackNicks(std::string_view nick, const std::function<int()>& digits) {
  std::vector<std::string> nicks{std::string(nick) + "_", std::string(nick) + "__"};
  for (int i = 0; i < 3; ++i) {
    // For a non-negative result the % and + give a number from 100 to 999, always three digits.
    std::string number = std::to_string(100 + digits() % 900);
    // The cut is by bytes: "longnickname" with 123 gives "longni123".
    nicks.push_back(std::string(nick.substr(0, 6)) + number);
  }
  return nicks;
}

// config_ is declared before fallbacks_ and nick_, so both read the moved-in config and not the
// moved-from argument.
Registration::Registration(RegistrationConfig config, const std::function<int()>& digits)
    : config_(std::move(config)),
      fallbacks_(FallbackNicks(config_.nick, digits)),
      nick_(config_.nick) {}

std::vector<std::string> Registration::Start() {
  return {"CAP LS 302", "NICK " + config_.nick,
          "USER " + config_.user + " 0 * :" + config_.realname};
}

RegistrationStep Registration::fail(std::string reason, bool fatal) {
  phase_ = Phase::kFailed;
  RegistrationStep step;
  step.failure = std::move(reason);
  step.fatal = fatal;
  return step;
}

RegistrationStep Registration::Feed(const Message& message) {
  // Once registered or failed, every message gives an empty step.
  if (phase_ == Phase::kRegistered || phase_ == Phase::kFailed) return {};
  const std::string& command = message.command;
  const auto& params = message.params;
  if (command == "001") {
    // Under SASL only a welcome after 903 or 907 counts; an earlier one means no login took place,
    // which is fatal.
    if (config_.sasl && phase_ != Phase::kWaitWelcome) {
      return fail("the server registered the connection without SASL", true);
    }
    phase_ = Phase::kRegistered;
    // The welcome's first parameter is the nick the server settled on, which can differ from the
    // one asked for.
    if (!params.empty() && !params[0].empty()) nick_ = params[0];
    server_ = message.source;
    RegistrationStep step;
    step.registered = true;
    return step;
  }
  // CAP, AUTHENTICATE and nick refusals are handled in every phase before the welcome; the SASL
  // numerics below only during kSasl.
  if (command == "CAP") return onCap(message);
  if (command == "AUTHENTICATE") return onAuthenticate(message);
  if (command == "433" || command == "432" || command == "436" || command == "437") {
    return onNickRefused(message);
  }
  if (phase_ != Phase::kSasl) return {};
  if (command == "908" && params.size() >= 2) {
    // The mechanisms are kept only to explain a later failure.
    mechanisms_ = params[1];
    return {};
  }
  // 900 <nick> <nick!user@host> <account> :You are now logged in as ...
  if (command == "900" && params.size() >= 3) {
    account_ = params[2];
    return {};
  }
  // 903 is success and 907 means already logged in; both end negotiation and wait for the welcome.
  if (command == "903" || command == "907") {
    phase_ = Phase::kWaitWelcome;
    RegistrationStep step;
    step.send.push_back("CAP END");
    if (command == "903") {
      // Without a 900, the note names the configured account.
      step.note = "logged in as " + (account_.empty() ? config_.sasl->account : account_);
    }
    return step;
  }
  if (command == "902" || command == "904" || command == "905" || command == "906") {
    std::string reason = "SASL authentication failed";
    if (!params.empty() && params.size() >= 2) reason += ": " + params.back();
    // The mechanisms are named only when the server listed some and PLAIN is not among them.
    if (!mechanisms_.empty() && !listHas(mechanisms_, "PLAIN", ',')) {
      reason += " (the server offers " + mechanisms_ + ", not PLAIN)";
    }
    return fail(reason, true);
  }
  return {};
}

// CAP <nick> LS [*] :caps; CAP <nick> ACK :caps; CAP <nick> NAK :caps
RegistrationStep Registration::onCap(const Message& message) {
  const auto& params = message.params;
  // Every CAP reply handled here has the nick, subcommand and list; shorter ones are ignored.
  if (params.size() < 3) return {};
  const std::string& sub = params[1];
  RegistrationStep step;
  if (sub == "LS" && phase_ == Phase::kCapLs) {
    // A "*" before the list means more LS lines follow; the list itself is always the last
    // parameter.
    bool more = params.size() >= 4 && params[2] == "*";
    // Checked before appending, so offered_ never holds more than the limit; the failure is not
    // fatal.
    if (joinedBytes(offered_.size(), params.back()) > kMaxCapabilityBytes) {
      return fail("the server lists more than " + std::to_string(kMaxCapabilityBytes) +
                      " bytes of capabilities",
                  false);
    }
    if (!offered_.empty()) offered_ += ' ';
    offered_ += params.back();
    if (more) return {};
    // Without SASL nothing is requested, and CAP END lets registration finish at once.
    if (!config_.sasl) {
      phase_ = Phase::kWaitWelcome;
      step.send.push_back("CAP END");
      return step;
    }
    auto sasl = capability(offered_, "sasl");
    if (!sasl) return fail("the server offers no SASL", true);
    // A bare "sasl" lists no mechanisms and is tried; a listed set must include PLAIN.
    if (!sasl->empty() && !listHas(*sasl, "PLAIN", ',')) {
      return fail("the server offers SASL " + std::string(*sasl) + ", not PLAIN", true);
    }
    phase_ = Phase::kCapReq;
    step.send.push_back("CAP REQ :sasl");
    return step;
  }
  if (sub == "ACK" && phase_ == Phase::kCapReq) {
    std::string_view list = params.back();
    // Counts every ACK list, so the limit holds over several ACK lines.
    ackedBytes_ = joinedBytes(ackedBytes_, list);
    if (ackedBytes_ > kMaxCapabilityBytes) {
      return fail("the server acknowledges more than " + std::to_string(kMaxCapabilityBytes) +
                      " bytes of capabilities",
                  false);
    }
    while (!list.empty()) {
      std::size_t end = std::min(list.find(' '), list.size());
      // Empty items from double spaces are not added.
      if (end > 0) acked_.emplace_back(list.substr(0, end));
      list.remove_prefix(std::min(list.size(), end + 1));
    }
    // An ACK without sasl leaves the phase as it is and waits for more ACK lines.
    if (std::find(acked_.begin(), acked_.end(), "sasl") == acked_.end()) return {};
    phase_ = Phase::kSasl;
    step.send.push_back("AUTHENTICATE PLAIN");
    return step;
  }
  if (sub == "NAK" && phase_ == Phase::kCapReq) {
    return fail("the server refused the sasl capability", true);
  }
  return {};
}

// AUTHENTICATE + : the server waits for the PLAIN message, sent in chunks
// of 400 bytes; a message whose length is a multiple of 400 ends with "+".
RegistrationStep Registration::onAuthenticate(const Message& message) {
  // answered_ makes the payload go once even if the server sends "AUTHENTICATE +" again.
  if (phase_ != Phase::kSasl || answered_ || message.params.empty() || message.params[0] != "+") {
    return {};
  }
  answered_ = true;
  RegistrationStep step;
  std::string payload = SaslPlainPayload(*config_.sasl);
  for (std::size_t at = 0; at < payload.size(); at += kSaslChunk) {
    step.send.push_back("AUTHENTICATE " + payload.substr(at, kSaslChunk));
  }
  // A payload of exactly 400 bytes goes as one 400-byte line and then "AUTHENTICATE +"; one of 450
  // goes as 400 and 50 with no "+".
  if (payload.size() % kSaslChunk == 0) step.send.push_back("AUTHENTICATE +");
  return step;
}

// 433 nick in use, 432 erroneous, 436 collision, 437 unavailable: before
// the welcome, the next fallback nick. The configured nick itself being
// erroneous is the user's mistake, not a collision.
RegistrationStep Registration::onNickRefused(const Message& message) {
  std::string reason = message.params.empty() ? std::string() : message.params.back();
  // A 432 for a fallback nick moves on to the next fallback like the other refusals.
  if (message.command == "432" && nick_ == config_.nick) {
    return fail("the server refuses the nick " + nick_ + ": " + reason, true);
  }
  // Running out of fallbacks is not fatal.
  if (nextFallback_ == fallbacks_.size()) {
    return fail("no nick was free (the last tried: " + nick_ + ")", false);
  }
  RegistrationStep step;
  // The note is built before nick_ changes, so it names the refused nick and then the one tried
  // next.
  step.note = "the server refuses the nick " + nick_ + (reason.empty() ? "" : ": " + reason) +
              " (" + message.command + "); trying " + fallbacks_[nextFallback_];
  nick_ = fallbacks_[nextFallback_++];
  step.send.push_back("NICK " + nick_);
  return step;
}

}  // namespace ircscript::irc
