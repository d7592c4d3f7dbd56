// SPDX-License-Identifier: MIT
// The engine's way to its host: every host operation a run makes goes
// through here, and once the engine is being destroyed (stop()) none
// reaches the host any more: sends do nothing and answers are empty. Part
// of an engine (engine.hpp); runs reach it as Context::gate.
#ifndef IRCSCRIPT_SRC_HOST_GATE_HPP_
#define IRCSCRIPT_SRC_HOST_GATE_HPP_

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ircscript/ircscript.hpp"

namespace ircscript::internal {

class HostGate {
 public:
  explicit HostGate(Host& host) : host_(host) {}

  // From now on no host operation is called. Runs under way see it at
  // their next statement (or poll) and end with Outcome::kEngineDestroyed.
  void stop() noexcept { stopped_.store(true, std::memory_order_release); }
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  void hostAction(std::string_view t, std::string_view x) {
    if (!stopped()) host_.Action(t, x);
  }
  void hostEcho(std::string_view x) {
    if (!stopped()) host_.Echo(x);
  }
  void hostNotice(std::string_view t, std::string_view x) {
    if (!stopped()) host_.Notice(t, x);
  }
  void hostPrivmsg(std::string_view t, std::string_view x) {
    if (!stopped()) host_.Privmsg(t, x);
  }
  void hostRaw(std::string_view l) {
    if (!stopped()) host_.Raw(l);
  }
  std::string hostMe() { return stopped() ? std::string() : host_.Me(); }
  std::string hostActiveTarget() { return stopped() ? std::string() : host_.ActiveTarget(); }
  std::string hostNetwork() { return stopped() ? std::string() : host_.Network(); }
  std::string hostServer() { return stopped() ? std::string() : host_.Server(); }
  std::optional<std::vector<std::string>> hostChannels() {
    return stopped() ? std::nullopt : host_.Channels();
  }
  std::optional<std::size_t> hostNickCount(std::string_view c) {
    return stopped() ? std::nullopt : host_.NickCount(c);
  }
  std::optional<ChannelNick> hostNickAt(std::string_view c, std::size_t n) {
    return stopped() ? std::nullopt : host_.NickAt(c, n);
  }
  std::optional<ChannelNick> hostFindNick(std::string_view c, std::string_view n) {
    return stopped() ? std::nullopt : host_.FindNick(c, n);
  }
  void hostUserListChanged(const std::vector<UserEntry>& entries, std::uint64_t version) {
    if (!stopped()) host_.UserListChanged(entries, version);
  }
  void hostUserListRefused(std::string_view why) {
    if (!stopped()) host_.UserListRefused(why);
  }

 private:
  Host& host_;
  std::atomic<bool> stopped_{false};
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_HOST_GATE_HPP_
