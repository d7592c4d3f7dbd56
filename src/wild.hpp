// SPDX-License-Identifier: MIT
// Wildcard matching: "*" any run of bytes, "?" one byte, every other byte
// itself. Callers lower-case both sides; the match itself is byte-exact.
// Entry points: wild, wildUnless, and WildFilter, the dispatcher's cheap
// test of what a pattern demands of a text.
#ifndef IRCSCRIPT_SRC_WILD_HPP_
#define IRCSCRIPT_SRC_WILD_HPP_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace ircscript::internal {

// A match calls its caller's `giveUp()` about once in this many steps of
// work, and stops, returning nothing, when it answers true. A run with a
// deadline matches this way: with operands of a megabyte a match can still
// take a while (see wild below).
inline constexpr std::size_t kWildPollSteps = std::size_t{1} << 16;

// How a match goes about it; kAuto for every caller but the tests, which
// hold each way against the others.
enum class WildWay {
  kAuto,         // by runs, and by bit sets once the runs cost too much
  kRuns,         // by runs alone, however long it takes
  kBitParallel,  // by bit sets alone
};

// The caller's giveUp, type-erased so that the matcher is compiled once.
struct WildPoll {
  void* state = nullptr;
  bool (*giveUp)(void*) = nullptr;
};

std::optional<bool> wildMatch(std::string_view pattern, std::string_view s, WildPoll poll,
                              WildWay way = WildWay::kAuto);

// The match of `wild`, which calls `giveUp()` about once in every
// kWildPollSteps steps and, when it returns true, stops and returns nothing.
template <class GiveUp>
std::optional<bool> wildUnless(std::string_view pattern, std::string_view s, GiveUp&& giveUp) {
  using G = std::remove_reference_t<GiveUp>;
  return wildMatch(pattern, s,
                   WildPoll{const_cast<void*>(static_cast<const void*>(&giveUp)),
                            [](void* g) -> bool { return (*static_cast<G*>(g))(); }});
}

// True when the whole of `s` matches the whole of `pattern`:
//  - the empty pattern and "*" match every text;
//  - a "*" in the pattern that meets a "*" in the text where the match
//    reaches it is a plain one-byte match there, and no wildcard: "*a" does
//    not match "*ba" (the first star meets the text's star), "**a" does;
//  - otherwise "*" takes any run of bytes, "?" any one byte.
// No recursion. The match goes by the runs of plain bytes between stars,
// found by a substring search, without allocating: linear in the two
// lengths unless a "?" stands inside such a run or the text holds a "*"
// where a pattern star is reached. Where the runs would cost more than a
// few times the two lengths, it goes over to a bit-parallel match, which
// costs about |s| * |pattern| / 64 word operations and allocates its bit
// sets (|pattern| / 8 bytes for each distinct byte of the pattern, at most
// kWildTableBytes; a pattern that needs more stays with the runs).
inline constexpr std::size_t kWildTableBytes = std::size_t{8} << 20;
bool wild(std::string_view pattern, std::string_view s) noexcept;

// What a pattern demands of every text it matches, worked out once, so that
// most texts can be turned away without running the match: the length, the
// bytes before the first wildcard and after the last "*", and the longest
// run of plain bytes, which must stand somewhere in the text.
class WildFilter {
 public:
  WildFilter() = default;
  explicit WildFilter(std::string_view pattern);
  // False only when `wild(pattern, s)` is false.
  bool mayMatch(std::string_view s) const noexcept;

 private:
  std::size_t minLen_ = 0;
  bool exactLen_ = false;  // no "*": every pattern byte takes one text byte
  std::string prefix_, suffix_, inner_;
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_WILD_HPP_
