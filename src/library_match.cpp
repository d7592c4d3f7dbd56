// SPDX-License-Identifier: MIT
// Regular expressions on RE2, which matches in time linear in the text
// whatever the pattern: $regex (the matches, with the groups of the first
// kept for $regml), $regml and $regsub. The compiled patterns come from the
// engine's RegexCache (library_regex.cpp).
#include <re2/re2.h>

#include <algorithm>

#include "context.hpp"
#include "library.hpp"
#include "library_regex.hpp"
#include "library_state.hpp"
#include "limits.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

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

void identRegex(Context& ctx, Args args, std::string& out) {
  ctx.regml.clear();
  ctx.regmlItems = 0;
  const std::shared_ptr<const RE2> re = ctx.lib->regexes().get(libArg(args, 1));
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
  const std::shared_ptr<const RE2> re = ctx.lib->regexes().get(libArg(args, 1));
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
