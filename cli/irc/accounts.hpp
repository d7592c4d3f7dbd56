// SPDX-License-Identifier: MIT
// Who sent a message: the sender's address from the message source, and the
// services account the server tells of. AccountTracker asks for the IRCv3
// capabilities that tell accounts (account-tag, extended-join,
// account-notify) and keeps a nick -> account map from what they say.
#ifndef IRCSCRIPT_CLI_IRC_ACCOUNTS_HPP_
#define IRCSCRIPT_CLI_IRC_ACCOUNTS_HPP_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "message.hpp"

namespace ircscript::irc {

// The parts of a source "nick!user@host"; user and host are empty when the
// source lacks them (a server, or a bare nick).
struct Address {
  std::string nick, user, host;
};
Address AddressOf(std::string_view source);

// The same parts as views into the source, for the hot path.
struct AddressView {
  std::string_view nick, user, host;
};
AddressView SplitAddress(std::string_view source);

// Not thread-safe: the connection's I/O thread feeds it and asks it.
//
// Which account is sure. With account-tag, every message from a user tells
// its account (no tag: not logged in), and that alone is used: a nick that
// changed hands where the bot could not see it cannot borrow its former
// owner's account. Without it, the account is what extended-join and
// account-notify last said of the nick, kept across NICK and dropped at
// QUIT: sure only while the bot shares a channel with the user.
class AccountTracker {
 public:
  // The line that asks for the capabilities of `offered` (a CAP LS list,
  // "name[=value]" words) that tell accounts; nothing when it offers none.
  static std::optional<std::string> Request(std::string_view offered);

  // Takes every message received after registration, before AccountOf.
  void Observe(const Message& message);
  // The account of the sender of `message` (its source's nick); empty when
  // unknown or not logged in.
  std::string AccountOf(const Message& message) const;
  // A new connection: nothing is known any more.
  void Reset();

 private:
  static std::string key(std::string_view nick);
  void set(std::string_view nick, std::string_view account);

  bool accountTag_ = false;
  bool extendedJoin_ = false;
  bool accountNotify_ = false;
  std::map<std::string, std::string> accounts_;  // by nick, ASCII lower-cased
};

// The most nicks the map keeps; past it, the oldest knowledge is dropped
// whole, so that a flood of joins cannot grow it without bound.
inline constexpr std::size_t kMaxTrackedAccounts = 100000;

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_ACCOUNTS_HPP_
