// SPDX-License-Identifier: MIT
// Addresses, masks and levels: appendMask, headerLevel and UserList (see
// identity.hpp). The identifiers of the sender are in ident.cpp.
#include "identity.hpp"

#include <algorithm>
#include <limits>

#include "text.hpp"
#include "wild.hpp"

namespace ircscript::internal {

namespace {

// Views into the caller's address text, so they stay valid only as long as that text does.
struct Address {
  std::string_view nick, user, host;
};

// nick!user@host with none of the three empty; false for anything else.
bool splitAddress(std::string_view address, Address& a) {
  const std::size_t bang = address.find('!');
  if (bang == std::string_view::npos) return false;
  // The '@' is sought only after the '!', so "a@b!c@d" splits into nick "a@b", user "c" and host
  // "d".
  const std::size_t at = address.find('@', bang + 1);
  if (at == std::string_view::npos) return false;
  a.nick = address.substr(0, bang);
  a.user = address.substr(bang + 1, at - bang - 1);
  a.host = address.substr(at + 1);
  return !a.nick.empty() && !a.user.empty() && !a.host.empty();
}

// Wants exactly four dot-separated parts of one to three ASCII digits: "10.0.0" has three parts
// and "10..0.1" an empty one, so both give false.
bool isIpv4(std::string_view host) {
  int parts = 0;
  for (std::size_t from = 0;;) {
    const std::size_t dot = host.find('.', from);
    const std::string_view part =
        host.substr(from, dot == std::string_view::npos ? dot : dot - from);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts == 4;
}

void appendDomain(std::string_view host, std::string& out) {
  if (isIpv4(host)) {
    out.append(host.substr(0, host.rfind('.') + 1));
    out.push_back('*');
    return;
  }
  const std::size_t dot = host.find('.');
  if (dot == std::string_view::npos) {
    out.append(host);
    return;
  }
  // "irc.example.net" becomes "*.example.net": only the first label is replaced.
  out.push_back('*');
  out.append(host.substr(dot));
}

}  // namespace

void appendMask(std::string_view address, std::int64_t type, std::string& out) {
  Address a;
  if (type < 0 || type >= kMaskTypes || !splitAddress(address, a)) return;
  // The remainder picks the user and host style and type >= 5 adds the nick; type 8 gives kind 3,
  // nick!*user@*.domain.
  const int kind = static_cast<int>(type % 5);
  out.append(type >= 5 ? a.nick : std::string_view("*"));
  out.push_back('!');
  std::string_view user = a.user;
  if (kind == 1 || kind == 3) {
    // A user name of just "~" is kept whole, giving "*~".
    if (user.size() > 1 && user.front() == '~') user.remove_prefix(1);
    out.push_back('*');
    out.append(user);
  } else if (kind == 0) {
    out.append(user);
  } else {
    out.push_back('*');
  }
  out.push_back('@');
  if (kind >= 3) {
    appendDomain(a.host, out);
  } else {
    out.append(a.host);
  }
}

std::int64_t headerLevel(std::string_view field) noexcept {
  field = trim(field);
  if (field.empty()) return 0;
  std::int64_t n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    // Tests n * 10 + digit against the bound before computing it; once saturated, n stays at the
    // maximum for every later digit.
    if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      n = std::numeric_limits<std::int64_t>::max();
    } else {
      n = n * 10 + (c - '0');
    }
  }
  return n;
}

bool validUserMask(std::string_view mask) noexcept {
  // A mask with leading or trailing blanks trims to a shorter size and is refused.
  if (mask.empty() || trim(mask).size() != mask.size()) return false;
  const std::size_t bang = mask.find('!'), at = mask.find('@');
  if (bang == std::string_view::npos && at == std::string_view::npos) return true;  // an account
  if (bang == std::string_view::npos || at == std::string_view::npos || at < bang) return false;
  const std::string_view host = mask.substr(at + 1);
  // An empty host or one of only wildcards, as in "*!*@*", gives false.
  return host.find_first_not_of("*?") != std::string_view::npos;
}

namespace {

bool isAccount(std::string_view mask) { return mask.find_first_of("!@") == std::string::npos; }

}  // namespace

// entries_ is built in the same order as given_, which is why an index from find is also a place
// in given().
UserList::UserList(const std::vector<UserEntry>& entries) : given_(entries) {
  entries_.reserve(entries.size());
  for (const UserEntry& e : entries) {
    const bool account = isAccount(e.mask);
    entries_.push_back({account ? toFold(e.mask) : toLower(e.mask), account, e.level});
    // The first entry sets top_ outright, so a list of only negative levels reports its own
    // highest level rather than 0.
    top_ = entries_.size() == 1 ? e.level : std::max(top_, e.level);
  }
}

std::size_t UserList::find(std::string_view mask) const {
  const bool account = isAccount(mask);
  // Normalised exactly as the constructor did, so the stored keys compare equal.
  const std::string key = account ? toFold(mask) : toLower(mask);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].account == account && entries_[i].mask == key) return i;
  return entries_.size();
}

std::int64_t UserList::levelOf(const Sender& sender) const {
  return matchedLevel(sender).value_or(kDefaultLevel);
}

std::optional<std::int64_t> UserList::matchedLevel(const Sender& sender) const {
  std::int64_t level = 0;
  bool matched = false;
  std::string address, account;
  // Without a host the address stays empty and no address mask can match.
  if (!sender.host.empty()) {
    appendLower(address, sender.nick);
    address.push_back('!');
    appendLower(address, sender.user);
    address.push_back('@');
    appendLower(address, sender.host);
  }
  if (!sender.account.empty()) account = toFold(sender.account);
  for (const Entry& e : entries_) {
    const bool match = e.account ? !account.empty() && e.mask == account
                                 : !address.empty() && wild(e.mask, address);
    if (!match) continue;
    // The first match takes its level as it is, even a negative one; later matches keep the
    // highest.
    level = matched ? std::max(level, e.level) : e.level;
    matched = true;
  }
  // Keeps "no entry matched" apart from a matched level of 0.
  if (!matched) return std::nullopt;
  return level;
}

}  // namespace ircscript::internal
