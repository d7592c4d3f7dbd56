// SPDX-License-Identifier: MIT
// One table: its items in order, and an open-addressing index over them.
#include "table.hpp"

#include <functional>
#include <utility>

namespace ircscript::internal {

namespace {

// The index's smallest size (a power of two).
constexpr std::size_t kMinIndex = 16;

std::uint32_t tagOf(std::size_t hash) noexcept {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
}

}  // namespace

std::size_t Table::hashOf(std::string_view lowerKey) noexcept {
  return std::hash<std::string_view>{}(lowerKey);
}

std::size_t Table::slotOf(std::string_view lowerKey, std::size_t hash) const noexcept {
  const std::size_t mask = index_.size() - 1;
  const std::uint32_t tag = tagOf(hash);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = index_[at];
    if (slot.item == 0) return at;
    if (slot.item != kRemoved && slot.tag == tag && items_[slot.item - 1].folded() == lowerKey)
      return at;
  }
}

void Table::put(std::size_t hash, std::uint32_t item) noexcept {
  const std::size_t mask = index_.size() - 1;
  std::size_t at = hash & mask;
  while (index_[at].item != 0) at = (at + 1) & mask;
  index_[at] = Slot{item, tagOf(hash)};
}

Table::Item* Table::find(std::string_view lowerKey) noexcept {
  if (index_.empty()) return nullptr;
  const std::uint32_t e = index_[slotOf(lowerKey, hashOf(lowerKey))].item;
  return e == 0 ? nullptr : &items_[e - 1];
}

Table::Item& Table::add(std::string_view key, std::string_view lowerKey, std::string_view value) {
  Item item;
  item.key.assign(key);
  if (lowerKey != key) item.lower.assign(lowerKey);
  item.value.assign(value);
  items_.push_back(std::move(item));
  ++live_;
  if (2 * (items_.size() + removedSlots_) > index_.size()) {
    try {
      compact();  // indexes the new item with the others
    } catch (...) {
      items_.pop_back();  // out of memory: the table is as it was
      --live_;
      throw;
    }
  } else {
    put(hashOf(lowerKey), static_cast<std::uint32_t>(items_.size()));
  }
  return items_.back();
}

bool Table::erase(std::string_view lowerKey) noexcept {
  if (index_.empty()) return false;
  const std::size_t at = slotOf(lowerKey, hashOf(lowerKey));
  const std::uint32_t e = index_[at].item;
  if (e == 0) return false;
  index_[at].item = kRemoved;
  ++removedSlots_;
  Item& item = items_[e - 1];
  // The texts go at once; the gap stays until the next compact().
  std::string().swap(item.key);
  std::string().swap(item.lower);
  std::string().swap(item.value);
  item.removed = true;
  --live_;
  // Gaps at the end need no compacting: a table used as a stack has none.
  while (!items_.empty() && items_.back().removed) items_.pop_back();
  return true;
}

const Table::Item& Table::at(std::size_t n) {
  if (items_.size() != live_) compact();
  return items_[n];
}

void Table::compact() {
  std::size_t size = kMinIndex;
  while (size < 4 * live_) size *= 2;
  std::vector<Slot> index(size);  // the one allocation: nothing has changed yet
  std::erase_if(items_, [](const Item& item) { return item.removed; });
  index_.swap(index);
  removedSlots_ = 0;
  for (std::size_t i = 0; i < items_.size(); ++i)
    put(hashOf(items_[i].folded()), static_cast<std::uint32_t>(i + 1));
}

}  // namespace ircscript::internal
