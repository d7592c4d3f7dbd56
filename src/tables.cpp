// SPDX-License-Identifier: MIT
// Tables: the engine's store of them under its one lock
// (EngineImpl::tableSet, tableErase, tableFree, tables, tablesVersion), and
// the commands and identifiers of the language that use it: hadd, hdel,
// hfree, $hget, $hcount, $hkey, $hfind.
#include "tables.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "context.hpp"
#include "engine.hpp"
#include "text.hpp"
#include "wild.hpp"

namespace ircscript::internal {

// ---- The engine's tables ---------------------------------------------------

namespace {

// `s` lower-cased: `s` itself when lower-casing leaves it as it is, else
// worked out into `buf`.
std::string_view lowered(std::string_view s, std::string& buf) {
  bool same = true;
  for (unsigned char c : s) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) {
      same = false;
      break;
    }
  }
  if (same) return s;
  buf.clear();
  appendLower(buf, s);
  return buf;
}

// What a table and an item count as holding against the globals' bound.
std::size_t tableCharge(std::string_view lowerName) { return kGlobalCost + lowerName.size(); }
std::size_t itemCharge(const Table::Item& item) {
  return kGlobalCost + item.key.size() + item.lower.size() + item.value.size();
}

}  // namespace

bool EngineImpl::tableSet(std::string_view table, std::string_view key, std::string_view value) {
  std::string tableBuf, keyBuf;
  const std::string_view lowerTable = lowered(table, tableBuf);
  const std::string_view lowerKey = lowered(key, keyBuf);
  const std::size_t bound = maxGlobalBytes_.load(std::memory_order_relaxed);
  MutexLock lock(mu_);
  auto t = tables_.find(lowerTable);
  Table::Item* item = t == tables_.end() ? nullptr : t->second.find(lowerKey);
  std::size_t held = 0, next = 0;
  if (item != nullptr) {
    held = itemCharge(*item);
    next = held - item->value.size() + value.size();
  } else {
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
    if (t == tables_.end()) t = tables_.emplace(std::string(lowerTable), Table()).first;
    try {
      t->second.add(key, lowerKey, value);
    } catch (...) {
      if (t->second.size() == 0) tables_.erase(t);
      throw;
    }
  }
  globalBytes_ = globalBytes_ - held + next;
  ++tablesVersion_;
  return true;
}

void EngineImpl::tableErase(std::string_view table, std::string_view key) {
  std::string tableBuf, keyBuf;
  const std::string_view lowerTable = lowered(table, tableBuf);
  const std::string_view lowerKey = lowered(key, keyBuf);
  MutexLock lock(mu_);
  auto t = tables_.find(lowerTable);
  if (t == tables_.end()) return;
  const Table::Item* item = t->second.find(lowerKey);
  if (item == nullptr) return;
  globalBytes_ -= itemCharge(*item);
  t->second.erase(lowerKey);
  if (t->second.size() == 0) {
    globalBytes_ -= tableCharge(t->first);
    tables_.erase(t);
  }
  ++tablesVersion_;
}

void EngineImpl::tableFree(std::string_view table) {
  std::string tableBuf;
  const std::string_view lowerTable = lowered(table, tableBuf);
  Table gone;  // released after the lock: a large table takes a while
  {
    MutexLock lock(mu_);
    auto t = tables_.find(lowerTable);
    if (t == tables_.end()) return;
    std::size_t freed = tableCharge(t->first);
    t->second.forEach([&](const Table::Item& item) {
      freed += itemCharge(item);
      return true;
    });
    globalBytes_ -= freed;
    gone = std::move(t->second);
    tables_.erase(t);
    ++tablesVersion_;
  }
}

std::map<std::string, TableItems> EngineImpl::tables() {
  MutexLock lock(mu_);
  std::map<std::string, TableItems> out;
  for (const auto& [name, table] : tables_) {
    TableItems& items = out[name];
    items.reserve(table.size());
    table.forEach([&](const Table::Item& item) {
      items.emplace_back(item.key, item.value);
      return true;
    });
  }
  return out;
}

std::uint64_t EngineImpl::tablesVersion() {
  MutexLock lock(mu_);
  return tablesVersion_;
}

// ---- Commands --------------------------------------------------------------

namespace {

// Cuts `s` at its first space (U+0020 only), as the dispatcher does.
std::pair<std::string_view, std::string_view> cutAtSpace(std::string_view s) {
  const std::size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

}  // namespace

// hadd TABLE KEY VALUE: the value is the rest of the line, trimmed, as set
// stores it; no value stores the empty text.
void cmdHadd(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  const auto [table, rest] = cutAtSpace(args);
  const auto [key, value] = cutAtSpace(rest);
  if (table.empty() || key.empty()) return;
  if (!ctx.eng->tableSet(table, key, trim(value))) stopRun(ctx, Outcome::kGlobalsLimit);
}

// hdel TABLE KEY: words after the key are ignored.
void cmdHdel(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  const auto [table, rest] = cutAtSpace(args);
  const std::string_view key = cutAtSpace(rest).first;
  if (table.empty() || key.empty()) return;
  ctx.eng->tableErase(table, key);
}

// hfree TABLE: words after the name are ignored.
void cmdHfree(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  const std::string_view table = cutAtSpace(args).first;
  if (!table.empty()) ctx.eng->tableFree(table);
}

// ---- Identifiers -----------------------------------------------------------

namespace {

std::string_view arg(std::span<const std::string_view> args, std::size_t i) {
  return i < args.size() ? args[i] : std::string_view();
}

// A place, read leniently as the text functions read their numbers:
// trimmed, and 0 for anything that is not an integer text.
std::int64_t place(std::string_view s) noexcept {
  const IntText n = readIntText(trim(s));
  return n.ok ? n.value : 0;
}

}  // namespace

// $hget(TABLE,KEY): the value, empty when there is none.
void identHget(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  std::string tableBuf, keyBuf;
  const std::string_view table = lowered(arg(args, 0), tableBuf);
  const std::string_view key = lowered(arg(args, 1), keyBuf);
  if (table.empty() || key.empty()) return;
  ctx.eng->withTable(table, [&](Table* t) {
    if (t == nullptr) return;
    if (const Table::Item* item = t->find(key)) out.append(item->value);
  });
}

// $hcount(TABLE): the number of keys; 0 for a table that does not exist.
void identHcount(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  std::string tableBuf;
  const std::string_view table = lowered(arg(args, 0), tableBuf);
  const std::size_t n =
      table.empty() ? 0 : ctx.eng->withTable(table, [](Table* t) { return t ? t->size() : 0; });
  appendInt(out, static_cast<std::int64_t>(n));
}

// $hkey(TABLE,N): key N (from 1) in the order the keys were first added;
// empty for N below 1 or past the last, as $gettok's token N.
void identHkey(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  std::string tableBuf;
  const std::string_view table = lowered(arg(args, 0), tableBuf);
  const std::int64_t n = place(arg(args, 1));
  if (table.empty() || n < 1) return;
  ctx.eng->withTable(table, [&](Table* t) {
    if (t != nullptr && static_cast<std::uint64_t>(n) <= t->size())
      out.append(t->at(static_cast<std::size_t>(n - 1)).key);
  });
}

// $hfind(TABLE,WILDCARD,N): the Nth key, in $hkey's order, that matches the
// wildcard, both compared lower-cased as iswm compares; empty for N below 1
// or past the last match. The match runs under the engine's lock: a run
// with a deadline stops in the middle of a long one, as iswm does.
void identHfind(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  std::string tableBuf, patternBuf;
  const std::string_view table = lowered(arg(args, 0), tableBuf);
  const std::string_view pattern = lowered(arg(args, 1), patternBuf);
  const std::int64_t n = place(arg(args, 2));
  if (table.empty() || n < 1) return;
  const WildFilter filter(pattern);
  bool gaveUp = false;
  std::size_t work = 0;
  ctx.eng->withTable(table, [&](Table* t) {
    if (t == nullptr) return;
    std::int64_t seen = 0;
    t->forEach([&](const Table::Item& item) {
      const std::string_view key = item.folded();
      work += kCallWork + key.size();
      if (!filter.mayMatch(key)) return true;
      std::optional<bool> match;
      if (!ctx.hasDeadline) {
        match = wild(pattern, key);
      } else {
        match = wildUnless(pattern, key,
                           [&] { return std::chrono::steady_clock::now() >= ctx.deadline; });
      }
      if (!match) {
        gaveUp = true;
        return false;
      }
      if (*match && ++seen == n) {
        out.append(item.key);
        return false;
      }
      return true;
    });
  });
  if (gaveUp) {
    stopRun(ctx, Outcome::kTimeLimit);
  } else {
    addWork(ctx, work);
  }
}

}  // namespace ircscript::internal
