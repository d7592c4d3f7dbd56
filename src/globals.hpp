// SPDX-License-Identifier: MIT
// The store of what a script keeps between runs: its global variables and
// its tables, under one lock, with what they count as holding against one
// bound (Limits::maxGlobalBytes) and the versions hosts read to know when
// to save. Globals and tables stay under the same lock because they share
// that bound: a check and the write it allows must be one step. Part of an
// engine (engine.hpp); runs reach it as Context::vars.
#ifndef IRCSCRIPT_SRC_GLOBALS_HPP_
#define IRCSCRIPT_SRC_GLOBALS_HPP_

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"
#include "ircscript/ircscript.hpp"
#include "mutex.hpp"
#include "name_map.hpp"
#include "table.hpp"
#include "value.hpp"

namespace ircscript::internal {

// What the globals of an engine may hold together, unless the embedder's
// Limits say otherwise; each global counts its name, its value
// (Value::heldBytes) and kGlobalCost besides: about what its entry in the
// table takes.
inline constexpr std::size_t kMaxGlobalBytes = Limits{}.maxGlobalBytes;
inline constexpr std::size_t kGlobalCost = 128;

using VarMap = NameMap<Value>;

// `s` lower-cased: `s` itself when lower-casing leaves it as it is, else
// worked out into `buf`.
std::string_view lowered(std::string_view s, std::string& buf);

class Globals {
 public:
  // The bound of Limits::maxGlobalBytes; 0 lifts it. A lower bound than
  // what is held refuses growth only.
  void setBound(std::size_t bytes) { maxBytes_.store(bytes, std::memory_order_relaxed); }

  // Variables.
  // Appends the value of `%name` (lowerName: `name` lower-cased) to `out`:
  // the run's local of that name, else the global; `slot`: the name's slot
  // in `code` (Context::local).
  void appendVar(const Context& ctx, const CodeView& code, std::uint8_t slot, std::string_view name,
                 std::string_view lowerName, std::string& out) EXCLUDES(mu_);
  // Sets a global; false, storing nothing, when that would take the globals
  // past the embedder's bound (Limits::maxGlobalBytes).
  [[nodiscard]] bool setGlobal(std::string_view lowerName, std::string_view value) EXCLUDES(mu_);
  void eraseGlobal(std::string_view lowerName) EXCLUDES(mu_);
  // inc/dec of a global under one hold of the lock, so that no timer can
  // slip a write in between the read and the write; false, as setGlobal,
  // when a new global would pass the bound.
  [[nodiscard]] bool addToGlobal(std::string_view lowerName, std::uint64_t delta) EXCLUDES(mu_);
  // True, with the integer, when `%name` holds an integer text within the
  // 64-bit range; false when it holds anything else or nothing.
  bool varInteger(const Context& ctx, const CodeView& code, std::uint8_t slot,
                  std::string_view name, std::string_view lowerName, std::int64_t& out)
      EXCLUDES(mu_) {
    if (const Value* v = ctx.local(code, slot, name)) return v->integer(out);
    return globalInteger(lowerName, out);
  }
  bool globalInteger(std::string_view lowerName, std::int64_t& out) EXCLUDES(mu_);
  std::map<std::string, std::string> globals() EXCLUDES(mu_);
  std::uint64_t globalsVersion() EXCLUDES(mu_);
  // For tests and tools: a global's value, and how many globals there are.
  std::optional<std::string> globalValue(std::string_view lowerName) EXCLUDES(mu_);
  std::size_t globalCount() EXCLUDES(mu_);
  // What the globals count as holding (see kGlobalCost), tables included.
  std::size_t globalBytes() EXCLUDES(mu_);

  // Tables. Names and keys are given as written and looked up lower-cased.
  // They count against the globals' bound: each item as a global would
  // (kGlobalCost, its key, the key lower-cased when that differs, its
  // value), and each table kGlobalCost and its name.
  // Sets `key` of `table` to `value`, making either as needed; false,
  // storing nothing, when that would take the globals past their bound.
  [[nodiscard]] bool tableSet(std::string_view table, std::string_view key, std::string_view value)
      EXCLUDES(mu_);
  // Removes a key; a table whose last key goes goes with it.
  void tableErase(std::string_view table, std::string_view key) EXCLUDES(mu_);
  void tableFree(std::string_view table) EXCLUDES(mu_);
  // Returns `f(table)`, called under the lock with the table named
  // `lowerName` or with null when there is none. `f` reads the table (and
  // may compact it, see Table::at); it must not call into the engine.
  template <class F>
  auto withTable(std::string_view lowerName, F&& f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = tables_.find(lowerName);
    return f(it == tables_.end() ? static_cast<Table*>(nullptr) : &it->second);
  }
  std::map<std::string, TableItems> tables() EXCLUDES(mu_);
  std::uint64_t tablesVersion() EXCLUDES(mu_);

 private:
  // Held only for short steps: never while a block runs, text is expanded
  // or the host is called.
  Mutex mu_;
  VarMap globals_ GUARDED_BY(mu_);
  std::uint64_t globalsVersion_ GUARDED_BY(mu_) = 0;
  std::size_t globalBytes_ GUARDED_BY(mu_) = 0;  // what globals_ and tables_ count as holding
  NameMap<Table> tables_ GUARDED_BY(mu_);        // keyed by the lower-cased name
  std::uint64_t tablesVersion_ GUARDED_BY(mu_) = 0;
  std::atomic<std::size_t> maxBytes_{kMaxGlobalBytes};
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_GLOBALS_HPP_
