// SPDX-License-Identifier: MIT
// What the bot knows of the channels it is on: who is there and with which
// status, kept from NAMES, JOIN, PART, KICK, QUIT, NICK and MODE, read with
// the server's ISUPPORT (PREFIX, CHANMODES, CHANTYPES, CASEMAPPING). The
// script asks it through the host ($channels, $nicks, $isop, ...); the bot
// asks it how a MODE reads, for its OP and VOICE events.
#ifndef IRCSCRIPT_CLI_IRC_CHANNELS_HPP_
#define IRCSCRIPT_CLI_IRC_CHANNELS_HPP_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/modes.hpp"
#include "ircscript/ircscript.hpp"
#include "message.hpp"

namespace ircscript::irc {

// Bounds, so that a hostile server cannot grow the state without limit:
// past them, further channels and nicks are not kept (and the log says so
// once per connection).
inline constexpr std::size_t kMaxTrackedChannels = 500;
inline constexpr std::size_t kMaxChannelNicks = 50000;   // on one channel
inline constexpr std::size_t kMaxTrackedNicks = 200000;  // on all channels together

// How names compare (ISUPPORT CASEMAPPING).
enum class CaseMapping { kAscii, kRfc1459, kStrictRfc1459 };

// `name` folded for comparing under `mapping`: A-Z to a-z, and with
// rfc1459 also []\~ to {}|^ (strict-rfc1459: []\ only).
std::string FoldName(std::string_view name, CaseMapping mapping);

// Observe runs on the connection's I/O thread; the questions come from the
// engine's threads: every operation is safe from several threads at once.
class ChannelTracker {
 public:
  // The capability that makes NAMES list every status of a nick (not only
  // its highest): asked for when the server offers it.
  static constexpr std::string_view kMultiPrefix = "multi-prefix";

  // Takes every message received after registration; `me` is the bot's
  // nick now, to tell its own joins, parts and kicks (only these read it).
  void Observe(const Message& message, std::string_view me);
  // A new connection: no channels, and the protocol's defaults until the
  // server's ISUPPORT says otherwise.
  void Reset();

  // The channels the bot is on, in the order it joined them.
  std::vector<std::string> Channels() const;
  std::optional<std::size_t> NickCount(std::string_view channel) const;
  // The nicks are ordered by their folded names.
  std::optional<ChannelNick> NickAt(std::string_view channel, std::size_t n) const;
  std::optional<ChannelNick> FindNick(std::string_view channel, std::string_view nick) const;
  // The statuses a channel's MODE gives and takes (`modes` "+o-v", `args`
  // the parameters after it), read with this connection's PREFIX and
  // CHANMODES.
  std::vector<StatusChange> StatusChanges(std::string_view modes,
                                          std::span<const std::string> args) const;

 private:
  struct Member {
    std::string key;  // the folded nick
    std::string nick;
    std::uint32_t status = 0;  // bit i: the i-th mode of PREFIX
  };
  struct Channel {
    std::string key;  // the folded name
    std::string name;
    std::vector<Member> members;  // sorted by key
    std::vector<Member> names;    // a NAMES reply being received
    bool inNames = false;
  };

  void isupport(const Message& message);
  void onMode(const Message& message);
  void onNames(const Message& message);
  void onNamesEnd(const Message& message);
  Channel* channel(std::string_view name);
  const Channel* channel(std::string_view name) const;
  // The index of `nick` in c.members; c.members.size() when not there.
  std::size_t position(const Channel& c, std::string_view nick) const;
  Member* member(Channel& c, std::string_view nick);
  bool add(Channel& c, Member m);
  void remove(Channel& c, std::string_view nick);
  void dropChannel(std::string_view name);
  void refold();
  bool room(const Channel& c, std::size_t onChannel);
  ChannelNick describe(const Member& m) const;
  std::uint32_t statusOf(char prefix) const;
  std::string fold(std::string_view name) const { return FoldName(name, mapping_); }

  mutable std::mutex mu_;
  std::vector<Channel> channels_;  // in the order joined
  std::size_t nicks_ = 0;          // members on all channels, NAMES being received included
  bool warned_ = false;            // a bound was reached on this connection
  ModeSyntax modes_;               // the server's PREFIX and CHANMODES
  std::string chanTypes_ = "#&";
  CaseMapping mapping_ = CaseMapping::kRfc1459;
};

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_CHANNELS_HPP_
