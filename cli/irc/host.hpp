// SPDX-License-Identifier: MIT
// BotHost: the engine's Host for a bot on an IRC connection. Every sending
// operation goes through the output safety of output.hpp before it reaches
// the connection, so that no script text, however made, becomes a second
// protocol line or a line the server cuts.
#ifndef IRCSCRIPT_CLI_IRC_HOST_HPP_
#define IRCSCRIPT_CLI_IRC_HOST_HPP_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels.hpp"
#include "flood.hpp"
#include "ircscript/ircscript.hpp"

namespace ircscript::irc {

// Where BotHost sends its lines: the connection (Client) or, in tests, a
// recorder. Called from several threads at once.
class LineSender {
 public:
  virtual ~LineSender() = default;
  // Queues one protocol line without CR LF; false when it was dropped.
  virtual bool Send(std::string line) = 0;
  // The bytes of the source prefix the server adds to our lines.
  virtual std::size_t PrefixBytes() = 0;
  // The current nick.
  virtual std::string Nick() = 0;
};

// Safe for calls from several threads at once (the engine's timer threads
// call it while a handler runs).
class BotHost : public Host {
 public:
  explicit BotHost(LineSender& sender) : sender_(sender) {}

  void Action(std::string_view target, std::string_view text) override;
  std::string ActiveChannel() override;
  std::string ActiveTarget() override;
  // Logs the text at the info level, as "echo: text".
  void Echo(std::string_view text) override;
  std::string Me() override;
  std::string Network() override;
  void Notice(std::string_view target, std::string_view text) override;
  void Privmsg(std::string_view target, std::string_view text) override;
  void Raw(std::string_view line) override;
  std::string Server() override;
  // From the channel state of channels().
  std::optional<std::vector<std::string>> Channels() override;
  std::optional<std::size_t> NickCount(std::string_view channel) override;
  std::optional<ChannelNick> NickAt(std::string_view channel, std::size_t n) override;
  std::optional<ChannelNick> FindNick(std::string_view channel, std::string_view nick) override;
  // A script's userlevel line: the new list goes to the keeper given to
  // KeepUserList (the state file's persister), and the change is logged;
  // a refusal is logged as a warning.
  void UserListChanged(const std::vector<UserEntry>& entries, std::uint64_t version) override;
  void UserListRefused(std::string_view why) override;
  // Who keeps the lists of UserListChanged. Set before the engine runs a
  // script; none by default (the change lasts until the bot stops).
  void KeepUserList(std::function<void(const std::vector<UserEntry>&, std::uint64_t)> keep) {
    keepUsers_ = std::move(keep);
  }

  // The channel state the bot's dispatch keeps up to date.
  ChannelTracker& channels() { return channels_; }

  // What the answers report, set by the event dispatch. SetActive with an
  // empty channel keeps the last channel.
  void SetActive(std::string_view target, std::string_view channel);
  void SetNetwork(std::string_view network);
  void SetServer(std::string_view server);
  // Takes one of the CTCP answers the bot may send, its own and the
  // script's (a notice between \x01 delimiters): three at once, then one
  // every five seconds. False when none is left: the answer is not sent.
  bool TakeCtcpAnswer();

 private:
  void sendMessage(std::string_view command, std::string_view target, std::string_view text,
                   bool action);

  LineSender& sender_;
  ChannelTracker channels_;  // safe from several threads on its own
  std::mutex mu_;
  std::string activeTarget_;   // guarded by mu_
  std::string activeChannel_;  // guarded by mu_
  std::string network_;        // guarded by mu_
  std::string server_;         // guarded by mu_
  std::size_t refused_ = 0;    // guarded by mu_: messages refused for a long target
  TokenBucket ctcpAnswers_{3, std::chrono::seconds(5), std::chrono::steady_clock::now()};  // mu_
  std::function<void(const std::vector<UserEntry>&, std::uint64_t)> keepUsers_;  // set once
};

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_HOST_HPP_
