// SPDX-License-Identifier: MIT
// BotHost: host operations as safe protocol lines, and the answers the
// event dispatch keeps up to date.
#include "host.hpp"

#include "log.hpp"
#include "output.hpp"

namespace ircscript::irc {

// Refuses a bad target outright, then a target too long to leave kMinTextBytes of text, and
// otherwise sends the pieces MessageLines cuts the text into, in order.
void BotHost::sendMessage(std::string_view command, std::string_view target, std::string_view text,
                          bool action) {
  if (!ValidTarget(target)) {
    Log::Warning("dropped a message to the invalid target \"" + std::string(target) + "\"");
    return;
  }
  // Read once, so that every piece of one message is cut for the same prefix.
  std::size_t prefixBytes = sender_.PrefixBytes();
  if (TextRoom(command, target, action, prefixBytes) < kMinTextBytes) {
    // A stranger can pick the target (a handler that messages $2): one
    // warning, then one per hundred refusals.
    std::size_t refused;
    {
      std::lock_guard lock(mu_);
      // Counted under mu_, because several threads call this at once; the warning itself is
      // written after the lock is released.
      refused = ++refused_;
    }
    // Warns at refusals 1, 101, 201 and so on.
    if (refused % 100 == 1) {
      Log::Warning("dropped a message to a target of " + std::to_string(target.size()) +
                   " bytes: it leaves no room for text in a line of 512 bytes (" +
                   std::to_string(refused) + " so far)");
    }
    return;
  }
  for (auto& line : MessageLines(command, target, text, action, prefixBytes)) {
    // A refused piece ends the message: the later pieces are not sent either.
    if (!sender_.Send(std::move(line))) break;
  }
}

void BotHost::Action(std::string_view target, std::string_view text) {
  sendMessage("PRIVMSG", target, text, true);
}

void BotHost::Notice(std::string_view target, std::string_view text) {
  // A CTCP answer from the script (ctcpreply) counts as the bot's own do.
  if (!text.empty() && text.front() == '\x01' && !TakeCtcpAnswer()) return;
  sendMessage("NOTICE", target, text, false);
}

bool BotHost::TakeCtcpAnswer() {
  // The bucket is not thread-safe, so mu_ serialises it; it starts with 3 tokens and gains one
  // every 5 seconds.
  std::lock_guard lock(mu_);
  return ctcpAnswers_.TryTake(std::chrono::steady_clock::now());
}

void BotHost::Privmsg(std::string_view target, std::string_view text) {
  sendMessage("PRIVMSG", target, text, false);
}

void BotHost::Raw(std::string_view line) {
  // A line that RawLine turns down is dropped here without a log entry.
  if (auto safe = RawLine(line)) sender_.Send(std::move(*safe));
}

void BotHost::Echo(std::string_view text) { Log::Info("echo: " + std::string(text)); }

void BotHost::UserListChanged(const std::vector<UserEntry>& entries, std::uint64_t version) {
  std::string list = "the script changed the user list:";
  for (const UserEntry& e : entries) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // a literal added to a temporary string.
    list.push_back(' ');
    // Masks go through Printable, so a script's control bytes cannot break the log line.
    list.append(Printable(e.mask));
    list.push_back('=');
    list.append(std::to_string(e.level));
  }
  Log::Info(list);
  // The keeper is called after the log entry and outside mu_; keepUsers_ is read without a lock
  // because it is set once, before scripts run.
  if (keepUsers_) keepUsers_(entries, version);
}

void BotHost::UserListRefused(std::string_view why) { Log::Warning(std::string(why)); }

std::string BotHost::Me() { return sender_.Nick(); }

std::string BotHost::ActiveChannel() {
  std::lock_guard lock(mu_);
  return activeChannel_;
}

std::string BotHost::ActiveTarget() {
  std::lock_guard lock(mu_);
  return activeTarget_;
}

std::string BotHost::Network() {
  std::lock_guard lock(mu_);
  return network_;
}

std::string BotHost::Server() {
  std::lock_guard lock(mu_);
  return server_;
}

// The channel queries go straight to the tracker, which does its own locking.
std::optional<std::vector<std::string>> BotHost::Channels() { return channels_.Channels(); }

std::optional<std::size_t> BotHost::NickCount(std::string_view channel) {
  return channels_.NickCount(channel);
}

std::optional<ChannelNick> BotHost::NickAt(std::string_view channel, std::size_t n) {
  return channels_.NickAt(channel, n);
}

std::optional<ChannelNick> BotHost::FindNick(std::string_view channel, std::string_view nick) {
  return channels_.FindNick(channel, nick);
}

void BotHost::SetActive(std::string_view target, std::string_view channel) {
  std::lock_guard lock(mu_);
  activeTarget_ = target;
  if (!channel.empty()) activeChannel_ = channel;
}

void BotHost::SetNetwork(std::string_view network) {
  std::lock_guard lock(mu_);
  network_ = network;
}

void BotHost::SetServer(std::string_view server) {
  std::lock_guard lock(mu_);
  server_ = server;
}

}  // namespace ircscript::irc
