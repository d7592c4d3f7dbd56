// SPDX-License-Identifier: MIT
// The globals and the tables of an engine (see globals.hpp), with what they
// count as holding against their one bound.
#include "globals.hpp"

#include <algorithm>
#include <utility>

#include "text.hpp"

namespace ircscript::internal {

// ---- Variables -------------------------------------------------------------

void Globals::appendVar(const Context& ctx, const CodeView& code, std::uint8_t slot,
                        std::string_view name, std::string_view lowerName, std::string& out) {
  // A local of exactly this name wins, even when its value is empty.
  if (const Value* v = ctx.local(code, slot, name)) {
    // A local of that exact name is found without taking the lock; only its text is appended, and
    // nothing else is consulted.
    out.append(v->text());
    return;
  }
  // The lock guards only the global lookup; a name that is neither a local nor a global appends
  // nothing.
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  if (it != globals_.end()) out.append(it->second.text());
}

bool Globals::globalInteger(std::string_view lowerName, std::int64_t& out) {
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  // False both when no global has this name and when its value does not read as an integer.
  return it != globals_.end() && it->second.integer(out);
}

namespace {

// What one global counts as holding.
std::size_t globalCharge(std::string_view name, const Value& value) {
  return kGlobalCost + name.size() + value.heldBytes();
}

}  // namespace

bool Globals::setGlobal(std::string_view lowerName, std::string_view value) {
  const std::size_t bound = maxBytes_.load(std::memory_order_relaxed);
  // The value is charged at least Value::kIntBytes, however short its text, and this charge is
  // worked out before the lock is taken.
  const std::size_t next =
      kGlobalCost + lowerName.size() + std::max(value.size(), Value::kIntBytes);
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  // What the existing entry counts as holding, recomputed from it; a new name holds 0.
  const std::size_t held = it == globals_.end() ? 0 : globalCharge(it->first, it->second);
  // Only growth is refused: a value may always get shorter, even while the
  // globals hold more than a bound lowered since.
  if (bound != 0 && next > held && globalBytes_ - held + next > bound) return false;
  if (it != globals_.end()) {
    it->second.assign(value);
  } else {
    globals_.emplace(std::string(lowerName), Value(value));
  }
  // The total takes the charge computed before the write, not one recomputed from the stored
  // Value.
  globalBytes_ = globalBytes_ - held + next;
  // Bumped on every successful set, even one that stores the same text again.
  ++globalsVersion_;
  return true;
}

void Globals::eraseGlobal(std::string_view lowerName) {
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  // Erasing a name that is not there leaves the count and the version untouched.
  if (it == globals_.end()) return;
  globalBytes_ -= globalCharge(it->first, it->second);
  globals_.erase(it);
  ++globalsVersion_;
}

bool Globals::addToGlobal(std::string_view lowerName, std::uint64_t delta) {
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  if (it == globals_.end()) {
    // A variable that exists nowhere becomes a global, within the bound.
    const std::size_t bound = maxBytes_.load(std::memory_order_relaxed);
    // A new global starts as an empty Value charged as an integer; the bound is checked only here,
    // so an existing global is never refused.
    const std::size_t next = kGlobalCost + lowerName.size() + Value::kIntBytes;
    if (bound != 0 && globalBytes_ + next > bound) return false;
    it = globals_.emplace(std::string(lowerName), Value()).first;
    globalBytes_ += next;
  }
  // An integer counts as no more than the text it replaces.
  const std::size_t before = globalCharge(it->first, it->second);
  it->second.add(delta);
  // Only the change between the charges before and after the add is applied to the total.
  globalBytes_ = globalBytes_ - before + globalCharge(it->first, it->second);
  ++globalsVersion_;
  return true;
}

std::optional<std::string> Globals::globalValue(std::string_view lowerName) {
  MutexLock lock(mu_);
  auto it = globals_.find(lowerName);
  if (it == globals_.end()) return std::nullopt;
  // The text is copied out under the lock, so the result outlives it.
  return std::string(it->second.text());
}

std::map<std::string, std::string> Globals::globals() {
  MutexLock lock(mu_);
  std::map<std::string, std::string> out;
  // Each value is copied as text; the std::map orders the result by name.
  for (const auto& [name, value] : globals_) out.emplace(name, value.text());
  return out;
}

std::uint64_t Globals::globalsVersion() {
  MutexLock lock(mu_);
  return globalsVersion_;
}

std::size_t Globals::globalCount() {
  MutexLock lock(mu_);
  return globals_.size();
}

std::size_t Globals::globalBytes() {
  MutexLock lock(mu_);
  return globalBytes_;
}

// ---- Tables ---------------------------------------------------

std::string_view lowered(std::string_view s, std::string& buf) {
  bool same = true;
  for (unsigned char c : s) {
    // Any byte of 0x80 or above takes the slow path as well, since appendLower may change
    // non-ASCII text.
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) {
      same = false;
      break;
    }
  }
  // "abc" comes back as the same view; "Abc" is rebuilt into buf as "abc", so the view is good
  // only while buf lives and is unchanged.
  if (same) return s;
  buf.clear();
  appendLower(buf, s);
  return buf;
}

namespace {

// What a table and an item count as holding against the globals' bound.
std::size_t tableCharge(std::string_view lowerName) { return kGlobalCost + lowerName.size(); }
std::size_t itemCharge(const Table::Item& item) {
  return kGlobalCost + item.key.size() + item.lower.size() + item.value.size();
}

}  // namespace

bool Globals::tableSet(std::string_view table, std::string_view key, std::string_view value) {
  std::string tableBuf, keyBuf;
  const std::string_view lowerTable = lowered(table, tableBuf);
  const std::string_view lowerKey = lowered(key, keyBuf);
  const std::size_t bound = maxBytes_.load(std::memory_order_relaxed);
  MutexLock lock(mu_);
  auto t = tables_.find(lowerTable);
  Table::Item* item = t == tables_.end() ? nullptr : t->second.find(lowerKey);
  std::size_t held = 0, next = 0;
  if (item != nullptr) {
    held = itemCharge(*item);
    // Replacing a value changes only the value's share: the key and its lower-cased form are
    // already charged.
    next = held - item->value.size() + value.size();
  } else {
    // Key "Foo" with value "bar" charges 128 + 3 + 3 + 3; key "foo" skips the lower-cased copy,
    // giving 128 + 3 + 3.
    next = kGlobalCost + key.size() + (lowerKey != key ? lowerKey.size() : 0) + value.size();
    if (t == tables_.end()) next += tableCharge(lowerTable);
  }
  // Only growth is refused, as for the globals.
  if (bound != 0 && next > held && globalBytes_ - held + next > bound) return false;
  if (item != nullptr) {
    // A long buffer that a short value replaces is let go.
    if (item->value.capacity() > 64 && item->value.capacity() / 2 > value.size()) {
      std::string(value).swap(item->value);
    } else {
      item->value.assign(value);
    }
  } else {
    // The table is made before its first item, so a throwing add must not leave it behind empty.
    if (t == tables_.end()) t = tables_.emplace(std::string(lowerTable), Table()).first;
    try {
      t->second.add(key, lowerKey, value);
    } catch (...) {
      // Only a table left with no items is removed; the total is untouched, since it is updated
      // after the add.
      if (t->second.size() == 0) tables_.erase(t);
      throw;
    }
  }
  globalBytes_ = globalBytes_ - held + next;
  ++tablesVersion_;
  return true;
}

void Globals::tableErase(std::string_view table, std::string_view key) {
  std::string tableBuf, keyBuf;
  const std::string_view lowerTable = lowered(table, tableBuf);
  const std::string_view lowerKey = lowered(key, keyBuf);
  MutexLock lock(mu_);
  auto t = tables_.find(lowerTable);
  if (t == tables_.end()) return;
  const Table::Item* item = t->second.find(lowerKey);
  if (item == nullptr) return;
  globalBytes_ -= itemCharge(*item);
  // The charge is taken first: item points into the table and is not used after the erase.
  t->second.erase(lowerKey);
  if (t->second.size() == 0) {
    // The table's own charge goes with its last item.
    globalBytes_ -= tableCharge(t->first);
    tables_.erase(t);
  }
  ++tablesVersion_;
}

void Globals::tableFree(std::string_view table) {
  std::string tableBuf;
  const std::string_view lowerTable = lowered(table, tableBuf);
  Table gone;  // released after the lock: a large table takes a while
  {
    MutexLock lock(mu_);
    auto t = tables_.find(lowerTable);
    if (t == tables_.end()) return;
    // The whole table's charge is summed item by item before it is detached.
    std::size_t freed = tableCharge(t->first);
    t->second.forEach([&](const Table::Item& item) {
      freed += itemCharge(item);
      // Returning true keeps forEach walking every item.
      return true;
    });
    globalBytes_ -= freed;
    gone = std::move(t->second);
    tables_.erase(t);
    ++tablesVersion_;
  }
}

std::map<std::string, TableItems> Globals::tables() {
  MutexLock lock(mu_);
  std::map<std::string, TableItems> out;
  for (const auto& [name, table] : tables_) {
    // Each table gets an entry here, reserved to its item count, before its items are copied in.
    TableItems& items = out[name];
    items.reserve(table.size());
    table.forEach([&](const Table::Item& item) {
      items.emplace_back(item.key, item.value);
      return true;
    });
  }
  return out;
}

std::uint64_t Globals::tablesVersion() {
  MutexLock lock(mu_);
  return tablesVersion_;
}

}  // namespace ircscript::internal
