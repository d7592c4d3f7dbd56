// SPDX-License-Identifier: MIT
// The prefixes that make a name a channel's, as the host says its server
// has them (ISUPPORT CHANTYPES): a set of bytes that any thread may read
// while the host replaces it.
#ifndef IRCSCRIPT_SRC_CHANTYPES_HPP_
#define IRCSCRIPT_SRC_CHANTYPES_HPP_

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace ircscript::internal {

class ChannelTypes {
 public:
  // What a server that says nothing of CHANTYPES uses.
  static constexpr std::string_view kDefault = "#&";

  ChannelTypes() { set(kDefault); }
  ChannelTypes(const ChannelTypes&) = delete;
  ChannelTypes& operator=(const ChannelTypes&) = delete;

  // Replaces the set with the bytes of `types`. Each word of the set is
  // stored whole: a check that runs meanwhile sees, for each byte, either
  // the old answer or the new one.
  void set(std::string_view types) {
    std::array<std::uint64_t, 4> words{};
    for (const char c : types) {
      const auto b = static_cast<unsigned char>(c);
      words[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
    for (std::size_t i = 0; i < words.size(); ++i)
      bits_[i].store(words[i], std::memory_order_relaxed);
  }

  // True when `name` starts with one of the types.
  bool isChannel(std::string_view name) const {
    if (name.empty()) return false;
    const auto b = static_cast<unsigned char>(name.front());
    return ((bits_[b >> 6].load(std::memory_order_relaxed) >> (b & 63)) & 1) != 0;
  }

 private:
  std::array<std::atomic<std::uint64_t>, 4> bits_{};
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_CHANTYPES_HPP_
