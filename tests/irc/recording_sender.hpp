// SPDX-License-Identifier: MIT
// The bot's line sender for tests: it keeps every line the bot sends, as
// the bot "bot" with no known user or host, for the test to take.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "output.hpp"

namespace ircscript::irc {

class RecordingSender : public LineSender {
 public:
  bool Send(std::string line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    return true;
  }
  std::size_t PrefixBytes() override { return SourcePrefixBytes("bot", "", ""); }
  std::string Nick() override { return "bot"; }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ircscript::irc
