// SPDX-License-Identifier: MIT
// The state of one run (Context): its locals, parameters, nick, channel and
// target, how it ended, its depth and its bounds, and the scratch buffers
// that its expansions reuse. A context belongs to the thread of its run.
#ifndef IRCSCRIPT_SRC_CONTEXT_HPP_
#define IRCSCRIPT_SRC_CONTEXT_HPP_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ircscript/ircscript.hpp"
#include "program.hpp"
#include "value.hpp"

namespace ircscript::internal {

class EngineImpl;

// A run's local variables, keyed by the name exactly as written. Runs hold
// few locals, so a short list searched in order beats hashing.
class Locals {
 public:
  const Value* find(std::string_view name) const noexcept {
    for (const auto& [k, v] : vars_)
      if (sameName(k, name)) return &v;
    return nullptr;
  }
  Value* find(std::string_view name) noexcept {
    for (auto& [k, v] : vars_)
      if (sameName(k, name)) return &v;
    return nullptr;
  }
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name) noexcept;

 private:
  // Names are short, and lookups run for every %name of every line: the
  // bytes are compared in place.
  static bool sameName(std::string_view k, std::string_view name) noexcept {
    if (k.size() != name.size()) return false;
    for (std::size_t i = 0; i < k.size(); ++i)
      if (k[i] != name[i]) return false;
    return true;
  }
  std::vector<std::pair<std::string, Value>> vars_;
};

// A run's positional parameters: borrowed, never copied, from the list given
// to RunAlias or Run, the words of an event's text or a timer's own copy.
class Params {
 public:
  Params() = default;
  Params(const std::string* strs, std::size_t n) : strs_(strs), n_(n) {}
  Params(const std::string_view* views, std::size_t n) : views_(views), n_(n) {}
  std::size_t size() const noexcept { return n_; }
  std::string_view operator[](std::size_t i) const noexcept {
    return strs_ ? std::string_view(strs_[i]) : views_[i];
  }
  // The parameters as views; `buf` holds them when they are strings.
  std::span<const std::string_view> views(std::vector<std::string_view>& buf) const {
    if (!strs_) return {views_, n_};
    buf.assign(strs_, strs_ + n_);
    return buf;
  }

 private:
  const std::string* strs_ = nullptr;
  const std::string_view* views_ = nullptr;
  std::size_t n_ = 0;
};

// What a timer keeps of the run that set it: the four fields every
// repetition receives. Shared by all the timers that one run sets.
struct RunOrigin {
  std::vector<std::string> params;
  std::string nick, channel, target;
};

// Reusable buffers for expansion. Runs take them from a per-thread pool, so
// that a warm thread expands lines without allocating.
struct Scratch {
  std::string line;                // a command's expanded arguments; a dispatch's lower-cased text
  std::string left, right;         // condition operands
  std::string value;               // an identifier's value; a raw line
  std::string name;                // a name or verb lower-cased at run time
  std::vector<std::size_t> marks;  // argument bounds of nested identifier calls
  std::vector<std::string_view> words;        // a dispatch's parameters
  std::vector<std::uint32_t> handlers, work;  // a dispatch's candidate handlers
  std::vector<std::string_view> args;         // a registered identifier's arguments
  std::vector<std::string_view> params;       // the parameters, for a registered function
};

class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& operator*() const { return *s_; }
  Scratch* operator->() const { return s_; }

 private:
  Scratch* s_;
};

// The state of one run: one alias invocation, one handler or one timer
// repetition. Used by the run's own thread only.
struct Context {
  EngineImpl* eng = nullptr;
  const Body* body = nullptr;  // the body the run's blocks belong to
  CodeView code;               // its texts
  Locals locals;
  Params params;
  std::string_view nick, channel, target;
  // Once true, no further statement of the run runs; `ended` says why.
  bool halt = false;
  Outcome ended = Outcome::kCompleted;
  std::int64_t depth = 0;

  // Where `nick` points when the run owns its text (the host's nick).
  std::string ownNick;
  // Made by the first timer the run sets.
  std::shared_ptr<const RunOrigin> origin;

  // Bounds set by the embedder (Limits); zero means none.
  bool limited = false;
  std::size_t maxText = Limits{}.maxTextBytes;  // never 0: "no bound" is the largest size
  std::uint64_t statements = 0;
  std::uint64_t maxStatements = 0;
  std::chrono::steady_clock::time_point deadline{};
  bool hasDeadline = false;
  std::uint32_t clockTicks = 0;

  ScratchLease scratch;
};

// Ends the run for `why`, unless it has already ended.
inline void stopRun(Context& ctx, Outcome why) {
  if (ctx.halt) return;
  ctx.halt = true;
  ctx.ended = why;
}

// What a registered function sees of the run `ctx`; the parameters' views
// may live in `buf`.
inline CallContext callContext(const Context& ctx, std::vector<std::string_view>& buf) {
  return CallContext{ctx.nick, ctx.target, ctx.channel, ctx.params.views(buf)};
}

// How a run that has returned ended.
inline Outcome outcomeOf(const Context& ctx) { return ctx.halt ? ctx.ended : Outcome::kCompleted; }

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_CONTEXT_HPP_
