// SPDX-License-Identifier: MIT
// Regular expressions on RE2, which matches in time linear in the text
// whatever the pattern: $regex (the matches, with the groups of the first
// kept for $regml), $regml and $regsub; and the engine's cache of compiled
// patterns. Entry points: the handlers, RegexCache::get, regexRefusal.
#include "library_regex.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "context.hpp"
#include "engine.hpp"
#include "library.hpp"
#include "limits.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {

// UTF-8, case counts (a pattern says "(?i)" to ignore it), and never a
// word on stderr: a refusal is an answer, not an error.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(kRegexMemory);
  return o;
}

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

std::shared_ptr<const RE2> compile(std::string_view pattern) {
  auto re = std::make_shared<const RE2>(piece(pattern), patternOptions());
  if (!re->ok()) return nullptr;
  return re;
}

// Calls each(start, end) for the matches of `re` in `text`, left to right,
// each searched from where the one before ended; an empty match right at
// that end is passed over, one character on, so that the search moves.
// `nsub` (at least 1) are the groups each search fills in `sub`, the whole
// match first; `each` may lower it. A search may scan to the end of the
// text, so each counts that as the run's work. False when the run was
// stopped meanwhile or `each` said to stop.
template <class Each>
bool eachMatch(Context& ctx, const RE2& re, std::string_view text, re2::StringPiece* sub, int& nsub,
               Each each) {
  std::size_t at = 0;
  std::size_t lastEnd = std::string_view::npos;
  while (at <= text.size()) {
    if (addWork(ctx, kCallWork + (text.size() - at))) return false;
    if (!re.Match(piece(text), at, text.size(), RE2::UNANCHORED, sub, nsub)) break;
    const auto start = static_cast<std::size_t>(sub[0].data() - text.data());
    const std::size_t end = start + sub[0].size();
    if (start == end && start == lastEnd) {
      if (start >= text.size()) break;
      at = start + decodeAt(text, start).len;
      continue;
    }
    if (!each(start, end)) return false;
    at = lastEnd = end;
  }
  return true;
}

}  // namespace

std::string regexRefusal(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes)
    return "longer than " + std::to_string(kMaxPatternBytes) + " bytes";
  const RE2 re(piece(pattern), patternOptions());
  return re.ok() ? std::string() : re.error();
}

RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;

std::shared_ptr<const RE2> RegexCache::get(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes) return nullptr;
  {
    MutexLock lock(mu_);
    auto it = index_.find(pattern);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->re;
    }
  }
  // Compiled outside the lock: other runs' lookups do not wait for it.
  std::shared_ptr<const RE2> re = compile(pattern);
  std::shared_ptr<const RE2> dropped;  // released after the lock
  MutexLock lock(mu_);
  auto it = index_.find(pattern);
  if (it != index_.end()) return it->second->re;  // another run compiled it meanwhile
  if (order_.size() >= kRegexCacheSize) {
    dropped = std::move(order_.back().re);
    index_.erase(order_.back().pattern);
    order_.pop_back();
  }
  order_.push_front(Item{std::string(pattern), re});
  index_.emplace(order_.front().pattern, order_.begin());
  return re;
}

std::size_t RegexCache::size() {
  MutexLock lock(mu_);
  return order_.size();
}

void identRegex(Context& ctx, Args args, std::string& out) {
  ctx.regml.clear();
  ctx.regmlItems = 0;
  const std::shared_ptr<const RE2> re = ctx.eng->regexes().get(libArg(args, 1));
  if (!re) return;
  const std::string_view text = libArg(args, 0);
  re2::StringPiece sub[1 + kMaxRegmlGroups];
  // Groups are asked of the first search only: the others need just where
  // the match ends, which RE2 finds fastest.
  int nsub = 1 + std::min<int>(re->NumberOfCapturingGroups(), kMaxRegmlGroups);
  std::int64_t count = 0;
  const bool done = eachMatch(ctx, *re, text, sub, nsub, [&](std::size_t, std::size_t) {
    if (count++ == 0) {
      for (int k = 0; k < nsub; ++k) {
        // A group that took no part in the match is empty (and its data null).
        if (!sub[k].empty()) ctx.regml.append(sub[k].data(), sub[k].size());
        ctx.regmlEnds[ctx.regmlItems++] = static_cast<std::uint32_t>(ctx.regml.size());
      }
      nsub = 1;
    }
    return true;
  });
  if (done) appendInt(out, count);
}

void identRegml(Context& ctx, Args args, std::string& out) {
  const std::int64_t n = atoi(libArg(args, 0));
  if (n < 0 || static_cast<std::uint64_t>(n) >= ctx.regmlItems) return;
  const auto k = static_cast<std::size_t>(n);
  const std::uint32_t from = k == 0 ? 0 : ctx.regmlEnds[k - 1];
  out.append(std::string_view(ctx.regml).substr(from, ctx.regmlEnds[k] - from));
}

void identRegsub(Context& ctx, Args args, std::string& out) {
  const std::shared_ptr<const RE2> re = ctx.eng->regexes().get(libArg(args, 1));
  if (!re) return;
  const std::string_view text = libArg(args, 0), rewrite = libArg(args, 2);
  // A replacement that names a group the pattern lacks, or holds a "\"
  // followed by neither a digit nor "\", is refused as the pattern would be.
  std::string why;
  if (!re->CheckRewriteString(piece(rewrite), &why)) return;
  re2::StringPiece sub[10];  // \0 to \9
  int nsub = 1 + RE2::MaxSubmatch(piece(rewrite));
  const std::size_t start = out.size();
  std::size_t copied = 0;
  const bool done = eachMatch(ctx, *re, text, sub, nsub, [&](std::size_t from, std::size_t to) {
    out.append(text.substr(copied, from - copied));
    re->Rewrite(&out, piece(rewrite), sub, nsub);
    copied = to;
    if (out.size() - start <= ctx.maxText) return true;
    stopRun(ctx, Outcome::kTextLimit);
    return false;
  });
  if (done) out.append(text.substr(copied));
  if (!done || out.size() - start > ctx.maxText) {
    if (done) stopRun(ctx, Outcome::kTextLimit);
    out.resize(start);
  }
}

}  // namespace ircscript::internal
