// SPDX-License-Identifier: MIT
// HandlerIndex: the handlers of an event filed by the literal bytes their
// patterns start with (see index.hpp).
#include "index.hpp"

#include <algorithm>
#include <utility>

namespace ircscript::internal {

namespace {

// The literal bytes a pattern starts with: those before its first wildcard.
std::string_view literalStart(std::string_view pattern) {
  const std::size_t wild = pattern.find_first_of("*?");
  return pattern.substr(0, wild);
}

}  // namespace

void HandlerIndex::build(std::span<const std::string_view> patterns) {
  *this = HandlerIndex();
  handlers_ = patterns.size();
  // Filed handlers sorted by their prefix, and in script order within one.
  std::vector<std::pair<std::string_view, std::uint32_t>> filed;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const auto h = static_cast<std::uint32_t>(i);
    const std::string_view prefix = literalStart(patterns[i]);
    if (prefix.empty()) {
      // Every plain byte of the pattern stands for itself somewhere in any
      // text it fits.
      ByteSet needs;
      for (char c : patterns[i])
        if (c != '*' && c != '?') needs.add(static_cast<unsigned char>(c));
      unfiled_.push_back({h, needs});
    } else {
      filed.emplace_back(prefix, h);
    }
  }
  std::stable_sort(filed.begin(), filed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Bucket> buckets;
  for (std::size_t i = 0; i < filed.size();) {
    std::size_t j = i;
    while (j < filed.size() && filed[j].first == filed[i].first) ++j;
    Bucket b;
    b.at = static_cast<std::uint32_t>(prefixes_.size());
    b.len = static_cast<std::uint32_t>(filed[i].first.size());
    b.first = static_cast<std::uint32_t>(members_.size());
    b.count = static_cast<std::uint32_t>(j - i);
    prefixes_.append(filed[i].first);
    for (std::size_t k = i; k < j; ++k) members_.push_back(filed[k].second);
    std::uint64_t hash = kSeed;
    for (char c : filed[i].first) hash = step(hash, static_cast<unsigned char>(c));
    b.hash = hash;
    buckets.push_back(b);
    lengths_.push_back(b.len);
    i = j;
  }
  std::sort(lengths_.begin(), lengths_.end());
  lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
  if (buckets.empty()) return;
  std::size_t slots = 4;
  while (slots < 2 * buckets.size()) slots *= 2;
  table_.assign(slots, Bucket{});
  for (const Bucket& b : buckets) {
    std::size_t k = b.hash & (slots - 1);
    while (table_[k].count != 0) k = (k + 1) & (slots - 1);
    table_[k] = b;
  }
}

const HandlerIndex::Bucket* HandlerIndex::find(std::uint64_t hash, std::string_view prefix) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t k = hash & mask;; k = (k + 1) & mask) {
    const Bucket& b = table_[k];
    if (b.count == 0) return nullptr;
    if (b.hash == hash && b.len == prefix.size() &&
        std::string_view(prefixes_.data() + b.at, b.len) == prefix)
      return &b;
  }
}

void HandlerIndex::candidates(std::string_view lowered, std::vector<std::uint32_t>& out,
                              std::vector<std::uint32_t>& work) const {
  out.clear();
  work.clear();
  // The filed handlers: under each prefix of the text that some pattern
  // starts with. Each bucket is in script order; several are merged below.
  std::size_t buckets = 0;
  if (!table_.empty()) {
    std::uint64_t hash = kSeed;
    std::size_t hashed = 0;
    for (const std::uint32_t len : lengths_) {
      if (len > lowered.size()) break;
      for (; hashed < len; ++hashed) hash = step(hash, static_cast<unsigned char>(lowered[hashed]));
      if (const Bucket* b = find(hash, lowered.substr(0, len))) {
        work.insert(work.end(), members_.begin() + b->first,
                    members_.begin() + b->first + b->count);
        ++buckets;
      }
    }
  }
  if (buckets > 1) std::sort(work.begin(), work.end());
  if (unfiled_.empty()) {
    out.swap(work);
    return;
  }
  // The unfiled handlers whose plain bytes the text holds, merged with the
  // filed ones into script order.
  const ByteSet has = ByteSet::of(lowered);
  std::size_t w = 0;
  for (const Unfiled& u : unfiled_) {
    if (!has.covers(u.needs)) continue;
    while (w < work.size() && work[w] < u.handler) out.push_back(work[w++]);
    out.push_back(u.handler);
  }
  out.insert(out.end(), work.begin() + static_cast<std::ptrdiff_t>(w), work.end());
}

}  // namespace ircscript::internal
