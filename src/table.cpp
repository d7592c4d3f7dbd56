// SPDX-License-Identifier: MIT
// One table: its items in order, and an open-addressing index over them.
#include "table.hpp"

#include <functional>
#include <utility>

namespace ircscript::internal {

namespace {

std::size_t keyHash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

// The index's smallest size (a power of two).
constexpr std::size_t kMinIndex = 16;

}  // namespace

std::size_t Table::slotOf(std::string_view lowerKey) const noexcept {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = keyHash(lowerKey) & mask;; at = (at + 1) & mask) {
    const std::uint32_t e = index_[at];
    if (e == 0 || (e != kRemoved && items_[e - 1].folded() == lowerKey)) return at;
  }
}

Table::Item* Table::find(std::string_view lowerKey) noexcept {
  if (index_.empty()) return nullptr;
  const std::uint32_t e = index_[slotOf(lowerKey)];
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
    index_[slotOf(lowerKey)] = static_cast<std::uint32_t>(items_.size());
  }
  return items_.back();
}

bool Table::erase(std::string_view lowerKey) noexcept {
  if (index_.empty()) return false;
  const std::size_t at = slotOf(lowerKey);
  const std::uint32_t e = index_[at];
  if (e == 0) return false;
  index_[at] = kRemoved;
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
  std::vector<std::uint32_t> index(size, 0);  // the one allocation: nothing has changed yet
  std::erase_if(items_, [](const Item& item) { return item.removed; });
  index_.swap(index);
  removedSlots_ = 0;
  for (std::size_t i = 0; i < items_.size(); ++i)
    index_[slotOf(items_[i].folded())] = static_cast<std::uint32_t>(i + 1);
}

}  // namespace ircscript::internal
