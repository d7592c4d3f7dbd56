// SPDX-License-Identifier: MIT
// ChannelTracker: the channels the bot is on and their nicks (see
// channels.hpp).
#include "channels.hpp"

#include <algorithm>

#include "log.hpp"

namespace ircscript::irc {

namespace {

// The words of a space-separated list.
template <class F>
void forEachWord(std::string_view list, F&& f) {
  // Yields each word between single spaces and skips the empty ones that doubled spaces leave. For
  // example, "a  b" gives "a", then an empty word that is skipped, then "b". When no space is
  // left, find's npos is clamped to the list's size, so the last word is taken whole and the list
  // empties.
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(' '), list.size());
    if (end > 0) f(list.substr(0, end));
    list.remove_prefix(std::min(list.size(), end + 1));
  }
}

// Orders and compares members (nicks) or channels by their folded key, which is what keeps members
// sorted and lets lower_bound and unique work on them.
constexpr auto kByKey = [](const auto& a, const auto& b) { return a.key < b.key; };
constexpr auto kSameKey = [](const auto& a, const auto& b) { return a.key == b.key; };

}  // namespace

// Lowers a name so that names equal under the server's case mapping compare equal. For example,
// "Nick[A]~" becomes "nick{a}^" under rfc1459 and "nick{a}~" under strict-rfc1459, but only
// "nick[a]~" under ascii.
std::string FoldName(std::string_view name, CaseMapping mapping) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (mapping != CaseMapping::kAscii && c >= '[' && c <= ']') {
      c = static_cast<char>(c - '[' + '{');  // [ \ ] to { | }
    } else if (mapping == CaseMapping::kRfc1459 && c == '~') {
      c = '^';
    }
  }
  return out;
}

// Forgets every channel and nick and goes back to the defaults that hold until the server's
// ISUPPORT says otherwise: channel types "#&" and rfc1459 folding.
void ChannelTracker::Reset() {
  std::lock_guard lock(mu_);
  channels_.clear();
  nicks_ = 0;
  warned_ = false;
  modes_ = ModeSyntax{};
  chanTypes_ = "#&";
  mapping_ = CaseMapping::kRfc1459;
}

void ChannelTracker::Observe(const Message& message, std::string_view me) {
  const std::string& command = message.command;
  const auto& params = message.params;
  // Most messages are PRIVMSGs, which change nothing here.
  static constexpr std::string_view kTracked[] = {"JOIN", "PART", "KICK", "QUIT", "NICK",
                                                  "MODE", "353",  "366",  "005"};
  // Returns before taking the lock for any command not in the list, so the common PRIVMSG costs
  // only this search.
  if (std::find(std::begin(kTracked), std::end(kTracked), command) == std::end(kTracked)) return;
  std::lock_guard lock(mu_);
  if (command == "005") {
    isupport(message);
  } else if (command == "353") {
    onNames(message);
  } else if (command == "366") {
    onNamesEnd(message);
  } else if (command == "MODE") {
    onMode(message);
  } else if (command == "KICK" && params.size() >= 2) {
    // A KICK is applied whatever its source, because it is handled before the check for a server
    // source. Kicking the bot drops the whole channel, and kicking anyone else removes just that
    // nick.
    if (fold(params[1]) == fold(me)) {
      dropChannel(params[0]);
    } else if (Channel* c = channel(params[0])) {
      remove(*c, params[1]);
    }
  }
  const std::string_view source = message.source;
  const std::string_view nick = source.substr(0, source.find('!'));
  // A source with a dot in its nick part is taken to be a server, which joins, parts and renames
  // nobody.
  if (nick.empty() || nick.find('.') != std::string_view::npos) return;  // a server
  const bool self = fold(nick) == fold(me);
  if (command == "JOIN" && !params.empty()) {
    const std::string& name = params[0];
    if (self) {
      // The bot's own JOIN opens a channel only for a name starting with one of the server's
      // channel types, and only once. A second JOIN for a known channel changes nothing.
      if (name.empty() || chanTypes_.find(name[0]) == std::string::npos || channel(name)) return;
      if (channels_.size() >= kMaxTrackedChannels) {
        if (!warned_) Log::Warning("keeping track of no more channels: the bot is on too many");
        warned_ = true;
        return;
      }
      // A new channel has its folded key, the name as sent, no members, no NAMES entries, and no
      // reply under way.
      channels_.push_back(Channel{fold(name), name, {}, {}, false});
    }
    if (Channel* c = channel(name)) {
      // The joiner gets no status: an existing entry with the same key is replaced, so a rejoining
      // nick loses its old prefixes.
      add(*c, Member{fold(nick), std::string(nick), 0});
      // A NAMES reply under way was made before the join.
      if (c->inNames && room(*c, c->names.size())) {
        // A nick listed twice here is merged when the reply ends.
        c->names.push_back(Member{fold(nick), std::string(nick), 0});
        ++nicks_;
      }
    }
  } else if (command == "PART" && !params.empty()) {
    if (self) {
      dropChannel(params[0]);
    } else if (Channel* c = channel(params[0])) {
      remove(*c, nick);
    }
  } else if (command == "QUIT") {
    for (Channel& c : channels_) remove(c, nick);
  } else if (command == "NICK" && !params.empty()) {
    // Both keys are computed once, before the loop, for every channel.
    const std::string key = fold(params[0]);
    const std::string oldKey = fold(nick);
    for (Channel& c : channels_) {
      // In a NAMES reply under way too, where it may be listed as it was.
      for (Member& pending : c.names) {
        if (pending.key != oldKey) continue;
        pending.key = key;
        pending.nick = params[0];
      }
      Member* m = member(c, nick);
      if (m == nullptr) continue;
      Member renamed{key, params[0], m->status};
      // Not remove(): the reply's entries are renamed already.
      c.members.erase(c.members.begin() + (m - c.members.data()));
      --nicks_;
      add(c, std::move(renamed));
    }
  }
}

// RPL_ISUPPORT: <me> TOKEN[=value]... :are supported
void ChannelTracker::isupport(const Message& message) {
  const auto& params = message.params;
  // Skips params[0], the bot's own nick, and the last parameter, the trailing text, so only the
  // tokens are read.
  for (std::size_t i = 1; i + 1 < params.size(); ++i) {
    const std::string_view token = params[i];
    const std::size_t eq = token.find('=');
    const std::string_view name = token.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : token.substr(eq + 1);
    if (name == "PREFIX" || name == "CHANMODES") {
      modes_.Read(token);
    } else if (name == "CHANTYPES") {
      chanTypes_ = std::string(value);
    } else if (name == "CASEMAPPING") {
      const CaseMapping before = mapping_;
      if (value == "ascii") {
        mapping_ = CaseMapping::kAscii;
      } else if (value == "strict-rfc1459") {
        mapping_ = CaseMapping::kStrictRfc1459;
      } else if (value == "rfc1459") {
        mapping_ = CaseMapping::kRfc1459;
      }
      // Every key depends on the mapping, so all are recomputed when it changes.
      if (mapping_ != before) refold();
    }
  }
}

// MODE <channel> <modes> <arguments>...: "+ov-b amy bob *!*@x" gives amy
// operator status, bob voice and lifts a ban, which matters only for its
// argument.
void ChannelTracker::onMode(const Message& message) {
  const auto& params = message.params;
  if (params.size() < 2) return;
  Channel* c = channel(params[0]);
  if (c == nullptr) return;
  ForEachStatusChange(modes_, params[1], std::span(params).subspan(2),
                      [&](bool given, std::size_t rank, const std::string& nick) {
                        // The status is held as a bitmask, one bit per rank, and each change sets
                        // or clears just its own bit.
                        const std::uint32_t bit = std::uint32_t{1} << rank;
                        if (Member* m = member(*c, nick))
                          m->status = given ? m->status | bit : m->status & ~bit;
                        // A NAMES reply under way may list the status as it was.
                        const std::string key = fold(nick);
                        for (Member& pending : c->names)
                          if (pending.key == key)
                            pending.status = given ? pending.status | bit : pending.status & ~bit;
                      });
}

std::vector<StatusChange> ChannelTracker::StatusChanges(std::string_view modes,
                                                        std::span<const std::string> args) const {
  std::lock_guard lock(mu_);
  return irc::StatusChanges(modes_, modes, args);
}

// RPL_NAMREPLY: <me> <symbol> <channel> :[prefixes]nick ... A reply over
// several lines replaces the list at its end (RPL_ENDOFNAMES), so that a
// NAMES asked again does not keep those who left.
void ChannelTracker::onNames(const Message& message) {
  const auto& params = message.params;
  if (params.size() < 3) return;
  // The channel is taken as the second-to-last parameter, counted from the end, so the code does
  // not rely on the symbol's position.
  Channel* c = channel(params[params.size() - 2]);
  if (c == nullptr) return;
  if (!c->inNames) {
    // The first line of a new reply discards the entries of any earlier reply before listing
    // again. Those entries were counted in nicks_.
    nicks_ -= c->names.size();
    c->names.clear();
    c->inNames = true;
  }
  forEachWord(params.back(), [&](std::string_view word) {
    std::uint32_t status = 0;
    std::size_t i = 0;
    // Collects leading characters found in the PREFIX list: "@+amy" gives amy both bits and stops
    // at 'a'.
    for (; i < word.size(); ++i) {
      const std::uint32_t bit = statusOf(word[i]);
      if (bit == 0) break;
      status |= bit;
    }
    // With userhost-in-names, nick!user@host.
    const std::string_view nick = word.substr(i, word.find('!', i) - i);
    if (nick.empty() || !room(*c, c->names.size())) return;
    c->names.push_back(Member{fold(nick), std::string(nick), status});
    ++nicks_;
  });
}

void ChannelTracker::onNamesEnd(const Message& message) {
  const auto& params = message.params;
  if (params.size() < 2) return;
  Channel* c = channel(params[1]);
  if (c == nullptr || !c->inNames) return;
  // A stable sort keeps the listing order among equal keys, so unique keeps the first listing.
  std::stable_sort(c->names.begin(), c->names.end(), kByKey);
  // A nick listed twice counts once, with the statuses of its first listing.
  const auto end = std::unique(c->names.begin(), c->names.end(), kSameKey);
  // The dropped duplicates and the whole old member list leave the count, because the reply's
  // entries, already counted, become the new list.
  nicks_ -= static_cast<std::size_t>(c->names.end() - end) + c->members.size();
  c->names.erase(end, c->names.end());
  c->members = std::move(c->names);
  c->names.clear();
  c->inNames = false;
}

ChannelTracker::Channel* ChannelTracker::channel(std::string_view name) {
  const std::string key = fold(name);
  for (Channel& c : channels_)
    if (c.key == key) return &c;
  return nullptr;
}

const ChannelTracker::Channel* ChannelTracker::channel(std::string_view name) const {
  const std::string key = fold(name);
  for (const Channel& c : channels_)
    if (c.key == key) return &c;
  return nullptr;
}

std::size_t ChannelTracker::position(const Channel& c, std::string_view nick) const {
  const std::string key = fold(nick);
  const auto it = std::lower_bound(c.members.begin(), c.members.end(), key,
                                   [](const Member& m, const std::string& k) { return m.key < k; });
  // A missing nick gives members.size(), which callers test as "absent".
  return it != c.members.end() && it->key == key ? static_cast<std::size_t>(it - c.members.begin())
                                                 : c.members.size();
}

ChannelTracker::Member* ChannelTracker::member(Channel& c, std::string_view nick) {
  const std::size_t i = position(c, nick);
  return i < c.members.size() ? &c.members[i] : nullptr;
}

// Whether one more nick may be kept on `c`, which has `onChannel` already;
// warns once when not.
bool ChannelTracker::room(const Channel& c, std::size_t onChannel) {
  // Two bounds apply, one per channel and one over all channels. warned_ is shared with the
  // channel bound, so after the first warning of either kind no other is logged until Reset.
  if (onChannel < kMaxChannelNicks && nicks_ < kMaxTrackedNicks) return true;
  if (!warned_) {
    Log::Warning("keeping track of no more nicks on " + c.name +
                 ": the bound on the nicks the bot keeps is reached");
  }
  warned_ = true;
  return false;
}

bool ChannelTracker::add(Channel& c, Member m) {
  const auto it = std::lower_bound(c.members.begin(), c.members.end(), m, kByKey);
  if (it != c.members.end() && it->key == m.key) {
    *it = std::move(m);
    return true;
  }
  if (!room(c, c.members.size())) return false;
  c.members.insert(it, std::move(m));
  ++nicks_;
  return true;
}

void ChannelTracker::remove(Channel& c, std::string_view nick) {
  if (Member* m = member(c, nick)) {
    c.members.erase(c.members.begin() + (m - c.members.data()));
    --nicks_;
  }
  // A NAMES reply under way may list the nick, made before it left: it
  // must not come back when the reply ends.
  if (c.names.empty()) return;
  const std::string key = fold(nick);
  const auto end =
      std::remove_if(c.names.begin(), c.names.end(), [&](const Member& m) { return m.key == key; });
  // The reply's entries count in nicks_ too, so they leave it when removed.
  nicks_ -= static_cast<std::size_t>(c.names.end() - end);
  c.names.erase(end, c.names.end());
}

void ChannelTracker::dropChannel(std::string_view name) {
  const std::string key = fold(name);
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    if (it->key != key) continue;
    // Both the members and any entries of a reply under way leave the count.
    nicks_ -= it->members.size() + it->names.size();
    channels_.erase(it);
    return;
  }
}

void ChannelTracker::refold() {
  for (Channel& c : channels_) {
    c.key = fold(c.name);
    for (Member& m : c.members) m.key = fold(m.nick);
    std::stable_sort(c.members.begin(), c.members.end(), kByKey);
    // Two nicks that differed under the old mapping may fold alike now. Only the first after the
    // stable sort is kept, and the count drops by those removed.
    const auto end = std::unique(c.members.begin(), c.members.end(), kSameKey);
    nicks_ -= static_cast<std::size_t>(c.members.end() - end);
    c.members.erase(end, c.members.end());
    // The reply's entries are only rekeyed here, since onNamesEnd sorts them anyway.
    for (Member& m : c.names) m.key = fold(m.nick);
  }
}

std::uint32_t ChannelTracker::statusOf(char prefix) const {
  const std::size_t i = modes_.prefixes.find(prefix);
  // A prefix's bit is its position in PREFIX, so bit 0 is the highest rank.
  return i == std::string::npos ? 0 : std::uint32_t{1} << i;
}

ChannelNick ChannelTracker::describe(const Member& m) const {
  ChannelNick out{m.nick, {}, false, false};
  for (std::size_t i = 0; i < modes_.prefixes.size(); ++i)
    if (m.status & (std::uint32_t{1} << i)) out.prefixes.push_back(modes_.prefixes[i]);
  // An operator: "o", or a mode that PREFIX ranks above it.
  const std::size_t op = modes_.status.find('o');
  // (2 << op) - 1 sets the bits of ranks 0 through op. For example, with statuses "qaohv", 'o' is
  // at 2, so the mask is 7: q, a or o each make an operator.
  if (op != std::string::npos) out.op = (m.status & ((std::uint32_t{2} << op) - 1)) != 0;
  const std::size_t voice = modes_.status.find('v');
  if (voice != std::string::npos) out.voice = (m.status & (std::uint32_t{1} << voice)) != 0;
  return out;
}

std::vector<std::string> ChannelTracker::Channels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(channels_.size());
  for (const Channel& c : channels_) names.push_back(c.name);
  return names;
}

std::optional<std::size_t> ChannelTracker::NickCount(std::string_view name) const {
  std::lock_guard lock(mu_);
  const Channel* c = channel(name);
  if (c == nullptr) return std::nullopt;
  // Counts only the settled member list, not a NAMES reply still under way.
  return c->members.size();
}

std::optional<ChannelNick> ChannelTracker::NickAt(std::string_view name, std::size_t n) const {
  std::lock_guard lock(mu_);
  const Channel* c = channel(name);
  // n counts from 1. Positions follow the folded-key order, not the order the server listed the
  // nicks in.
  if (c == nullptr || n < 1 || n > c->members.size()) return std::nullopt;
  return describe(c->members[n - 1]);
}

std::optional<ChannelNick> ChannelTracker::FindNick(std::string_view name,
                                                    std::string_view nick) const {
  std::lock_guard lock(mu_);
  const Channel* c = channel(name);
  if (c == nullptr) return std::nullopt;
  const std::size_t i = position(*c, nick);
  if (i == c->members.size()) return std::nullopt;
  return describe(c->members[i]);
}

}  // namespace ircscript::irc
