// SPDX-License-Identifier: MIT
// Which handlers of an event a message's text may fit, found without
// trying every handler: each pattern is filed under the literal bytes it
// starts with (those before its first "*" or "?"), and a text is looked up
// under each of its own prefixes that some pattern starts with, so that
// the work grows with the text and the handlers that share its start, not
// with the handlers in all. Patterns that start with a wildcard cannot be
// filed; each is tried for every text whose bytes include every plain
// byte the pattern holds. Entry points: HandlerIndex::build, candidates.
//
// A lookup gives every handler that fits and some that do not, in script
// order; the dispatcher still matches each one, so the handlers that run
// are exactly those that trying them all in order would run.
#ifndef IRCSCRIPT_SRC_INDEX_HPP_
#define IRCSCRIPT_SRC_INDEX_HPP_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ircscript::internal {

// The bytes a text holds, as a set of 128 (a byte and the byte 128 above
// it share a place): a pattern's plain bytes must all be in the set of any
// text it fits.
struct ByteSet {
  std::uint64_t bits[2] = {0, 0};
  void add(unsigned char c) { bits[(c >> 6) & 1] |= std::uint64_t{1} << (c & 63); }
  bool covers(const ByteSet& need) const {
    return (need.bits[0] & ~bits[0]) == 0 && (need.bits[1] & ~bits[1]) == 0;
  }
  static ByteSet of(std::string_view s) {
    ByteSet set;
    for (char c : s) set.add(static_cast<unsigned char>(c));
    return set;
  }
};

class HandlerIndex {
 public:
  // Files the handlers whose lower-cased patterns are `patterns`, handler i
  // having patterns[i]. Replaces what was filed before.
  void build(std::span<const std::string_view> patterns);

  // The handlers whose pattern may fit `lowered` (a text lower-cased),
  // ascending, in `out`; `work` is scratch space. Neither allocates once
  // their capacity suffices.
  void candidates(std::string_view lowered, std::vector<std::uint32_t>& out,
                  std::vector<std::uint32_t>& work) const;

  bool empty() const noexcept { return handlers_ == 0; }

 private:
  // A run of handlers whose patterns start with the same literal bytes,
  // prefixes_[at, at + len); their numbers are members_[first, first + count).
  struct Bucket {
    std::uint64_t hash = 0;
    std::uint32_t at = 0, len = 0;
    std::uint32_t first = 0, count = 0;
  };
  struct Unfiled {
    std::uint32_t handler;
    ByteSet needs;
  };
  static std::uint64_t step(std::uint64_t h, unsigned char c) { return (h ^ c) * 0x100000001b3ULL; }
  static constexpr std::uint64_t kSeed = 0xcbf29ce484222325ULL;
  const Bucket* find(std::uint64_t hash, std::string_view prefix) const;

  std::size_t handlers_ = 0;
  std::string prefixes_;
  std::vector<std::uint32_t> members_;
  std::vector<Bucket> table_;           // open addressing; count 0 marks a free slot
  std::vector<std::uint32_t> lengths_;  // the distinct prefix lengths, ascending
  std::vector<Unfiled> unfiled_;        // in script order
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_INDEX_HPP_
