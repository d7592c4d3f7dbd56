// SPDX-License-Identifier: MIT
// Token lists: $numtok, $addtok, $deltok, $findtok, $istok, $remtok,
// $puttok, $instok, $sorttok and $wildtok. A list is cut at its separator
// exactly as $gettok cuts it (empty tokens count); the empty text has no
// tokens. Tokens compare without regard to case.
#include <algorithm>
#include <chrono>
#include <optional>

#include "context.hpp"
#include "library.hpp"
#include "text.hpp"
#include "wild.hpp"

namespace ircscript::internal {

namespace {

// The tokens of a list, in order, each found once: linear in the list.
class TokenCursor {
 public:
  TokenCursor(std::string_view text, std::string_view sep) : text_(text), finder_(sep), sep_(sep) {
    done_ = text.empty();
  }
  bool next(std::string_view& tok) {
    if (done_) return false;
    const std::size_t at = finder_.find(text_, from_);
    if (at == std::string_view::npos) {
      tok = text_.substr(from_);
      done_ = true;
    } else {
      tok = text_.substr(from_, at - from_);
      from_ = at + sep_.size();
    }
    return true;
  }

 private:
  std::string_view text_;
  Finder finder_;
  std::string_view sep_;
  std::size_t from_ = 0;
  bool done_ = false;
};

// A call's list, its separator (the argument at `sepAt`) and its tokens.
struct TokenList {
  std::string_view text, sep;
  std::string sepBuf;
  TokenList(Args args, std::size_t sepAt) : text(libArg(args, 0)) {
    sep = tokenSeparator(libArg(args, sepAt), sepBuf);
  }
  TokenList(const TokenList&) = delete;  // `sep` may point into `sepBuf`
  TokenList& operator=(const TokenList&) = delete;
  TokenCursor tokens() const { return TokenCursor(text, sep); }
  std::size_t count() const {
    std::size_t n = 0;
    std::string_view tok;
    for (TokenCursor c = tokens(); c.next(tok);) ++n;
    return n;
  }
  // Tokens equal to `tok` without regard to case.
  std::size_t matches(std::string_view tok) const {
    std::size_t n = 0;
    std::string_view t;
    for (TokenCursor c = tokens(); c.next(t);) n += equalFold(t, tok) ? 1 : 0;
    return n;
  }
};

// Writes the list's tokens joined by its separator, token `skip` (from 0)
// replaced by `put` (or left out when `drop`), and `insert` placed before
// token `before`.
struct Edit {
  std::size_t skip = kNoPosition;
  bool drop = false;
  std::string_view put{};
  std::size_t before = kNoPosition;
  std::string_view insert{};
};
void writeEdited(const TokenList& list, const Edit& e, std::string& out) {
  bool first = true;
  auto emit = [&](std::string_view t) {
    if (!first) out.append(list.sep);
    out.append(t);
    first = false;
  };
  std::size_t k = 0;
  std::string_view tok;
  for (TokenCursor c = list.tokens(); c.next(tok); ++k) {
    if (k == e.before) emit(e.insert);
    if (k != e.skip)
      emit(tok);
    else if (!e.drop)
      emit(e.put);
  }
}

// The matches of `want` (from 0), or every match when `all`, left out.
void writeWithout(const TokenList& list, std::string_view want, std::size_t which, bool all,
                  std::string& out) {
  bool first = true;
  std::size_t m = 0;
  std::string_view tok;
  for (TokenCursor c = list.tokens(); c.next(tok);) {
    if (equalFold(tok, want) && (all || m++ == which)) continue;
    if (!first) out.append(list.sep);
    out.append(tok);
    first = false;
  }
}

// Orders texts by their characters lower-cased, code point by code point.
bool lessFold(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Char x = decodeAt(a, i), y = decodeAt(b, j);
    const char32_t p = lowerChar(x.cp), q = lowerChar(y.cp);
    if (p != q) return p < q;
    i += x.len;
    j += y.len;
  }
  return i == a.size() && j < b.size();
}

}  // namespace

void identNumtok(Context&, Args args, std::string& out) {
  appendInt(out, static_cast<std::int64_t>(TokenList(args, 1).count()));
}

void identAddtok(Context&, Args args, std::string& out) {
  const TokenList list(args, 2);
  const std::string_view tok = libArg(args, 1);
  out.append(list.text);
  if (tok.empty() || list.matches(tok) > 0) return;
  if (!list.text.empty()) out.append(list.sep);
  out.append(tok);
}

void identDeltok(Context&, Args args, std::string& out) {
  const TokenList list(args, 2);
  const std::size_t k = itemIndex(atoi(libArg(args, 1)), list.count());
  if (k == kNoPosition) return out.append(list.text), void();
  writeEdited(list, {.skip = k, .drop = true}, out);
}

void identFindtok(Context&, Args args, std::string& out) {
  const TokenList list(args, 3);
  const std::string_view want = libArg(args, 1);
  const std::int64_t n = atoi(libArg(args, 2));
  const std::size_t found = list.matches(want);
  if (n == 0) return appendInt(out, static_cast<std::int64_t>(found));
  const std::size_t which = itemIndex(n, found);
  std::size_t k = 0, m = 0;
  std::string_view tok;
  for (TokenCursor c = list.tokens(); which != kNoPosition && c.next(tok);) {
    ++k;
    if (equalFold(tok, want) && m++ == which) return appendInt(out, static_cast<std::int64_t>(k));
  }
  out.push_back('0');
}

void identIstok(Context&, Args args, std::string& out) {
  out.append(TokenList(args, 2).matches(libArg(args, 1)) > 0 ? "$true" : "$false");
}

void identRemtok(Context&, Args args, std::string& out) {
  const TokenList list(args, 3);
  const std::string_view want = libArg(args, 1);
  const std::int64_t n = atoi(libArg(args, 2));
  const std::size_t which = n == 0 ? 0 : itemIndex(n, list.matches(want));
  if (which == kNoPosition) return out.append(list.text), void();
  writeWithout(list, want, which, n == 0, out);
}

void identPuttok(Context&, Args args, std::string& out) {
  const TokenList list(args, 3);
  const std::size_t k = itemIndex(atoi(libArg(args, 2)), list.count());
  if (k == kNoPosition) return out.append(list.text), void();
  writeEdited(list, {.skip = k, .put = libArg(args, 1)}, out);
}

void identInstok(Context&, Args args, std::string& out) {
  const TokenList list(args, 3);
  const std::string_view tok = libArg(args, 1);
  const std::int64_t n = atoi(libArg(args, 2));
  const std::size_t count = list.count();
  if (n > 0 && static_cast<std::uint64_t>(n) > count) {
    // Past the end: the new token is the last.
    out.append(list.text);
    if (count > 0) out.append(list.sep);
    out.append(tok);
    return;
  }
  const std::size_t k = itemIndex(n, count);
  if (k == kNoPosition) return out.append(list.text), void();
  writeEdited(list, {.before = k, .insert = tok}, out);
}

namespace {

// Lists up to this long are sorted in place by insertion, which needs no
// buffer: std::stable_sort takes one from the heap on every call.
constexpr std::size_t kInsertionSort = 16;

// Sorts `v` by `less`, keeping equal items in their order.
template <class T, class Less>
void stableSort(std::vector<T>& v, Less less) {
  if (v.size() > kInsertionSort) return std::stable_sort(v.begin(), v.end(), less);
  for (std::size_t i = 1; i < v.size(); ++i) {
    const T item = v[i];
    std::size_t j = i;
    for (; j > 0 && less(item, v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = item;
  }
}

}  // namespace

void identSorttok(Context&, Args args, std::string& out) {
  const TokenList list(args, 1);
  const std::string_view opts = libArg(args, 2);
  const bool numeric = opts.find_first_of("nN") != std::string_view::npos;
  const bool reverse = opts.find_first_of("rR") != std::string_view::npos;
  // The thread's list of tokens, kept for the next call unless it grew large.
  thread_local std::vector<std::string_view> tokens;
  tokens.clear();
  std::string_view tok;
  for (TokenCursor c = list.tokens(); c.next(tok);) tokens.push_back(tok);
  if (numeric) {
    // Each token's number read once: the number it begins with, so that
    // "12:bob" sorts as 12; a token that begins with none counts as 0.
    thread_local std::vector<std::pair<double, std::string_view>> keyed;
    keyed.clear();
    for (std::string_view t : tokens) {
      Number n;
      keyed.emplace_back(readLeadingNumber(t, n) ? n.real() : 0.0, t);
    }
    stableSort(keyed, [&](const auto& a, const auto& b) {
      return reverse ? b.first < a.first : a.first < b.first;
    });
    for (std::size_t k = 0; k < keyed.size(); ++k) tokens[k] = keyed[k].second;
    if (keyed.capacity() > 4096) std::vector<std::pair<double, std::string_view>>().swap(keyed);
  } else {
    stableSort(tokens, [&](std::string_view a, std::string_view b) {
      return reverse ? lessFold(b, a) : lessFold(a, b);
    });
  }
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (k > 0) out.append(list.sep);
    out.append(tokens[k]);
  }
  if (tokens.capacity() > 4096) std::vector<std::string_view>().swap(tokens);
}

void identWildtok(Context& ctx, Args args, std::string& out) {
  const TokenList list(args, 3);
  const std::int64_t n = atoi(libArg(args, 2));
  // The pattern and each token lower-cased into the thread's buffers.
  thread_local std::string pattern, lowered;
  pattern.clear();
  appendLower(pattern, libArg(args, 1));
  bool late = false;
  auto matches = [&](std::string_view t) {
    lowered.clear();
    appendLower(lowered, t);
    if (!ctx.hasDeadline) return wild(pattern, lowered);
    // A long pattern against long tokens can take seconds: the match reads
    // the clock as it goes, and the deadline halts the run.
    const std::optional<bool> m = wildUnless(
        pattern, lowered, [&] { return std::chrono::steady_clock::now() >= ctx.deadline; });
    if (!m) late = true;
    return m.value_or(false);
  };
  std::size_t found = 0;
  std::string_view tok;
  for (TokenCursor c = list.tokens(); !late && c.next(tok);) found += matches(tok) ? 1 : 0;
  std::size_t which = n == 0 ? kNoPosition : itemIndex(n, found);
  std::size_t m = 0;
  for (TokenCursor c = list.tokens(); !late && which != kNoPosition && c.next(tok);) {
    if (matches(tok) && m++ == which) {
      out.append(tok);
      which = kNoPosition;
    }
  }
  if (late) {
    out.clear();
    stopRun(ctx, Outcome::kTimeLimit);
  } else if (n == 0) {
    appendInt(out, static_cast<std::int64_t>(found));
  }
  if (pattern.capacity() > 4096) std::string().swap(pattern);
  if (lowered.capacity() > 4096) std::string().swap(lowered);
}

}  // namespace ircscript::internal
