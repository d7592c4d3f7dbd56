// SPDX-License-Identifier: MIT
// Tables: the commands and identifiers of the language that use the
// engine's store of them (Globals, globals.hpp): hadd, hdel, hfree, $hget,
// $hcount, $hkey, $hfind.
#include "tables.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "context.hpp"
#include "globals.hpp"
#include "text.hpp"
#include "wild.hpp"

namespace ircscript::internal {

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
  if (!ctx.vars->tableSet(table, key, trim(value))) stopRun(ctx, Outcome::kGlobalsLimit);
}

// hdel TABLE KEY: words after the key are ignored.
void cmdHdel(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  const auto [table, rest] = cutAtSpace(args);
  const std::string_view key = cutAtSpace(rest).first;
  if (table.empty() || key.empty()) return;
  ctx.vars->tableErase(table, key);
}

// hfree TABLE: words after the name are ignored.
void cmdHfree(Context& ctx, const CodeView&, const Node&, std::string_view args) {
  const std::string_view table = cutAtSpace(args).first;
  if (!table.empty()) ctx.vars->tableFree(table);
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
  ctx.vars->withTable(table, [&](Table* t) {
    if (t == nullptr) return;
    if (const Table::Item* item = t->find(key)) out.append(item->value);
  });
}

// $hcount(TABLE): the number of keys; 0 for a table that does not exist.
void identHcount(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  std::string tableBuf;
  const std::string_view table = lowered(arg(args, 0), tableBuf);
  const std::size_t n =
      table.empty() ? 0 : ctx.vars->withTable(table, [](Table* t) { return t ? t->size() : 0; });
  appendInt(out, static_cast<std::int64_t>(n));
}

// $hkey(TABLE,N): key N (from 1) in the order the keys were first added;
// empty for N below 1 or past the last, as $gettok's token N.
void identHkey(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  std::string tableBuf;
  const std::string_view table = lowered(arg(args, 0), tableBuf);
  const std::int64_t n = place(arg(args, 1));
  if (table.empty() || n < 1) return;
  ctx.vars->withTable(table, [&](Table* t) {
    if (t != nullptr && static_cast<std::uint64_t>(n) <= t->size())
      out.append(t->at(static_cast<std::size_t>(n - 1)).key);
  });
}

// $hfind(TABLE,WILDCARD,N): the Nth key, in $hkey's order, that matches the
// wildcard, both compared lower-cased as iswm compares; empty for N below 1
// or past the last match. The match runs under the globals' lock: a run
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
  ctx.vars->withTable(table, [&](Table* t) {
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
