// SPDX-License-Identifier: MIT
// AddressOf and AccountTracker: the sender's address and account (see
// accounts.hpp).
#include "accounts.hpp"

#include <cctype>

namespace ircscript::irc {

namespace {

constexpr std::string_view kIdentityCaps[] = {"account-tag", "extended-join", "account-notify"};

// Each space-separated word is compared only up to its '=', so "sasl=PLAIN" matches "sasl". The
// min keeps remove_prefix within bounds on the last word.
bool offers(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(' '), list.size());
    const std::string_view word = list.substr(0, end);
    if (word.substr(0, word.find('=')) == name) return true;
    list.remove_prefix(std::min(list.size(), end + 1));
  }
  return false;
}

// "*" is the protocol's "no account".
std::string_view accountValue(std::string_view v) { return v == "*" ? std::string_view() : v; }

}  // namespace

// The '@' is searched for only after the '!'. When either is missing, the nick runs up to
// whichever one was found and user and host stay empty, so "irc.example.net" is all nick and
// "bob!u" gives nick "bob".
AddressView SplitAddress(std::string_view source) {
  const std::size_t bang = source.find('!');
  const std::size_t at = source.find('@', bang == std::string_view::npos ? 0 : bang);
  if (bang == std::string_view::npos || at == std::string_view::npos)
    return {source.substr(0, std::min(bang, at)), {}, {}};
  return {source.substr(0, bang), source.substr(bang + 1, at - bang - 1), source.substr(at + 1)};
}

Address AddressOf(std::string_view source) {
  const AddressView a = SplitAddress(source);
  return {std::string(a.nick), std::string(a.user), std::string(a.host)};
}

// The capabilities are joined in kIdentityCaps order. For example, offered "sasl extended-join
// account-tag" gives "CAP REQ :account-tag extended-join".
std::optional<std::string> AccountTracker::Request(std::string_view offered) {
  std::string line;
  for (std::string_view cap : kIdentityCaps) {
    if (!offers(offered, cap)) continue;
    line += line.empty() ? "CAP REQ :" : " ";
    line += cap;
  }
  if (line.empty()) return std::nullopt;
  return line;
}

std::string AccountTracker::key(std::string_view nick) {
  std::string k(nick);
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// An empty account, which includes "*" after accountValue, removes the nick instead of storing it.
void AccountTracker::set(std::string_view nick, std::string_view account) {
  if (account.empty()) {
    accounts_.erase(key(nick));
    return;
  }
  // The map is cleared whole even when the nick is already in it, and only then is the new entry
  // added.
  if (accounts_.size() >= kMaxTrackedAccounts) accounts_.clear();
  accounts_[key(nick)] = std::string(account);
}

void AccountTracker::Reset() {
  accountTag_ = extendedJoin_ = accountNotify_ = false;
  accounts_.clear();
}

void AccountTracker::Observe(const Message& message) {
  const auto& params = message.params;
  const std::string& command = message.command;
  // CAP ACK enables each listed capability unless it carries a leading '-'. CAP DEL disables every
  // one it lists. The list is always the last parameter.
  if (command == "CAP" && params.size() >= 3) {
    const bool ack = params[1] == "ACK";
    const bool del = params[1] == "DEL";
    if (!ack && !del) return;
    std::string_view list = params.back();
    while (!list.empty()) {
      const std::size_t end = std::min(list.find(' '), list.size());
      std::string_view cap = list.substr(0, end);
      const bool off = del || (!cap.empty() && cap.front() == '-');
      if (!cap.empty() && cap.front() == '-') cap.remove_prefix(1);
      if (cap == "account-tag") accountTag_ = !off;
      if (cap == "extended-join") extendedJoin_ = !off;
      if (cap == "account-notify") accountNotify_ = !off;
      list.remove_prefix(std::min(list.size(), end + 1));
    }
    return;
  }
  if (command != "JOIN" && command != "ACCOUNT" && command != "NICK" && command != "QUIT") return;
  const AddressView from = SplitAddress(message.source);
  // SplitAddress leaves the host empty for a server source, and likewise for a bare nick.
  if (from.nick.empty() || from.host.empty()) return;  // a server's message
  if (command == "JOIN" && extendedJoin_ && params.size() >= 2) {
    set(from.nick, accountValue(params[1]));
  } else if (command == "ACCOUNT" && accountNotify_ && !params.empty()) {
    set(from.nick, accountValue(params[0]));
  } else if (command == "NICK" && !params.empty()) {
    // The account moves from the old nick to the new one. An unknown account becomes empty, so set
    // erases any stale entry already held under the new nick.
    const auto it = accounts_.find(key(from.nick));
    std::string account = it == accounts_.end() ? std::string() : it->second;
    accounts_.erase(key(from.nick));
    set(params[0], account);
  } else if (command == "QUIT") {
    accounts_.erase(key(from.nick));
  }
}

// The order of precedence is: extended JOIN first, then the account-tag, with a missing tag
// meaning no account, and only then the map.
std::string AccountTracker::AccountOf(const Message& message) const {
  // An extended join tells the joiner's account itself.
  if (message.command == "JOIN" && extendedJoin_ && message.params.size() >= 2)
    return std::string(accountValue(message.params[1]));
  if (accountTag_) {
    // The tag is the server's word on this very message; its absence means
    // no account.
    for (const Tag& tag : message.tags)
      if (tag.key == "account") return std::string(accountValue(tag.value));
    return {};
  }
  // When the map is empty, this return skips lower-casing the nick.
  if (accounts_.empty()) return {};
  const auto it = accounts_.find(key(SplitAddress(message.source).nick));
  return it == accounts_.end() ? std::string() : it->second;
}

}  // namespace ircscript::irc
