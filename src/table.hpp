// SPDX-License-Identifier: MIT
// One table of the language (hadd, $hget, ...): a map of key -> value in
// the order its keys were first added. The engine keeps its tables by name
// (Globals, globals.cpp). Entry point: Table.
#ifndef IRCSCRIPT_SRC_TABLE_HPP_
#define IRCSCRIPT_SRC_TABLE_HPP_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ircscript::internal {

// One table. Keys compare lower-cased (Unicode simple case mapping, as the
// names of global variables do) and keep the spelling they were first
// added with. Its items stay in the order their keys were first added: a
// key's place does not change when its value does, and a removed key that
// is added again goes to the end. Lookups by key are hash lookups; the
// item at a place is direct, except that the first such read after a
// removal closes the gaps (linear in the table's size). Not thread-safe:
// the lock of the engine's globals (Globals) guards every table.
class Table {
 public:
  struct Item {
    std::string key;    // as first added
    std::string lower;  // the key lower-cased; empty when that is `key` itself
    std::string value;
    bool removed = false;  // a gap that compact() closes
    std::string_view folded() const noexcept { return lower.empty() ? key : lower; }
  };

  // The item of the key `lowerKey` (lower-cased), or null.
  Item* find(std::string_view lowerKey) noexcept;
  // Adds an item at the end; the table holds no item of that key.
  Item& add(std::string_view key, std::string_view lowerKey, std::string_view value);
  // Removes the item of `lowerKey`; false when there is none.
  bool erase(std::string_view lowerKey) noexcept;
  // How many keys the table holds.
  std::size_t size() const noexcept { return live_; }
  // The item at place `n` (from 0, below size()).
  const Item& at(std::size_t n);
  // Calls `f(item)` for each item in order; stops when it returns false.
  template <class F>
  void forEach(F&& f) const {
    for (const Item& item : items_)
      if (!item.removed && !f(item)) return;
  }

 private:
  static constexpr std::uint32_t kRemoved = 0xFFFFFFFF;
  // A slot of the index: an item's place + 1 (0 when free, kRemoved where a
  // removed item's key was), and the high half of its key's hash, so that a
  // probe looks at the item itself only when the hashes agree: the items
  // of a large table do not fit the cache.
  struct Slot {
    std::uint32_t item = 0;
    std::uint32_t tag = 0;
  };
  static std::size_t hashOf(std::string_view lowerKey) noexcept;
  std::size_t slotOf(std::string_view lowerKey, std::size_t hash) const noexcept;
  void put(std::size_t hash, std::uint32_t item) noexcept;
  // Closes the gaps that removals left, and indexes the items anew.
  void compact();

  std::vector<Item> items_;
  // Open addressing over items_. Empty until the first add; never more
  // than half full, removed slots included.
  std::vector<Slot> index_;
  std::size_t live_ = 0;          // items not removed
  std::size_t removedSlots_ = 0;  // kRemoved slots in index_
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_TABLE_HPP_
