// SPDX-License-Identifier: MIT
// wild: the wildcard match of `on` handlers and of the iswm operator, and
// WildFilter, the dispatcher's cheap test of a text.
//
// The match is decided as a walk of pattern and text in step that, on a
// mismatch, lets the most recent star take one more byte and walks on from
// just after it; a star only becomes that retry point where the walk reaches
// it facing a byte other than "*" (facing a "*" it is a plain byte match).
// Walking byte by byte costs the product of the lengths; ByRuns gets the
// same answer by searching for the run of plain bytes after each star with
// a substring search, and BitParallel, when that would cost too much, by
// following every place the walk could be in the pattern at once, as bits.
#include "wild.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace ircscript::internal {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The match by runs may take this many steps per byte of pattern and text
// (and kRunsSlack besides) before it hands over to the bit-parallel match.
// Patterns whose runs are found by the substring search alone stay well
// below it.
constexpr std::uint64_t kRunsBudgetFactor = 8;
constexpr std::uint64_t kRunsSlack = 4096;

enum class Verdict { kNo, kYes, kStopped };

// Counts the steps of a match, asks the caller's giveUp once in every
// kWildPollSteps of them, and stops the match by runs at its budget.
class Steps {
 public:
  Steps(WildPoll poll, std::uint64_t budget) : poll_(poll), budget_(budget) {}

  // False once the match must stop: the caller gave up or the budget is
  // spent.
  bool spend(std::uint64_t n) {
    done_ += n;
    if (done_ > budget_) {
      over_ = true;
      return false;
    }
    if (done_ >= nextPoll_) {
      nextPoll_ = done_ + kWildPollSteps;
      if (poll_.giveUp != nullptr && poll_.giveUp(poll_.state)) {
        gaveUp_ = true;
        return false;
      }
    }
    return true;
  }
  bool stopped() const { return over_ || gaveUp_; }
  bool gaveUp() const { return gaveUp_; }
  // Lifts the budget: the match goes on, polled, to its end.
  void lift() {
    budget_ = std::numeric_limits<std::uint64_t>::max();
    over_ = false;
  }

 private:
  WildPoll poll_;
  std::uint64_t budget_;
  std::uint64_t done_ = 0;
  std::uint64_t nextPoll_ = kWildPollSteps;
  bool over_ = false, gaveUp_ = false;
};

// ---- by runs ---------------------------------------------------------------

class ByRuns {
 public:
  ByRuns(std::string_view p, std::string_view s, Steps& steps) : p_(p), s_(s), steps_(steps) {}

  Verdict run() {
    // Until the first star, pattern and text go in step.
    const Stop first = walk(0, 0);
    if (steps_.stopped()) return Verdict::kStopped;
    if (first.kind == kEnd) return verdict(endsHere(first.x));
    if (first.kind == kFail) return Verdict::kNo;
    return afterStar(first.x, first.y);
  }

 private:
  enum Kind { kFail, kStar, kEnd };
  // Where a walk stops: at a mismatch (or the pattern's end with text
  // left), at a star that faces a byte other than "*", or at the text's end.
  struct Stop {
    Kind kind;
    std::size_t x, y;  // pattern and text positions
  };

  // One run of plain bytes and "?" between two stars, and its anchor: the
  // longest stretch without "?", which the substring search looks for.
  struct Run {
    std::size_t at = 0, len = 0;              // in the pattern
    std::size_t anchorAt = 0, anchorLen = 0;  // anchorAt counts from `at`
    bool hasQuestion = false;
  };

  static Verdict verdict(bool yes) { return yes ? Verdict::kYes : Verdict::kNo; }

  // Walks pattern from x and text from y in step, a star meeting a star as
  // a plain byte.
  Stop walk(std::size_t x, std::size_t y) {
    const std::size_t y0 = y;
    const std::size_t np = p_.size(), ns = s_.size();
    while (y < ns) {
      if (x == np) {
        steps_.spend(y - y0 + 1);
        return {kFail, x, y};
      }
      const char c = p_[x];
      if (c == '?' || c == s_[y]) {
        ++x;
        ++y;
        continue;
      }
      steps_.spend(y - y0 + 1);
      return {c == '*' ? kStar : kFail, x, y};
    }
    steps_.spend(y - y0 + 1);
    return {kEnd, x, y};
  }

  // The text is used up with the pattern at x: only stars may be left.
  bool endsHere(std::size_t x) const {
    while (x < p_.size() && p_[x] == '*') ++x;
    return x == p_.size();
  }

  // True when the run matches the text at t (which has room for it).
  bool runAt(const Run& r, std::size_t t) {
    steps_.spend(r.len);
    for (std::size_t k = 0; k < r.len; ++k) {
      const char c = p_[r.at + k];
      if (c != '?' && c != s_[t + k]) return false;
    }
    return true;
  }

  Run runFrom(std::size_t a, std::size_t q) {
    Run r;
    r.at = a;
    r.len = q - a;
    for (std::size_t i = a; i < q;) {
      if (p_[i] == '?') {
        r.hasQuestion = true;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < q && p_[j] != '?') ++j;
      if (j - i > r.anchorLen) {
        r.anchorAt = i - a;
        r.anchorLen = j - i;
      }
      i = j;
    }
    steps_.spend(r.len);
    return r;
  }

  // The first t >= from at which the whole run matches the text; kNone
  // when there is none.
  std::size_t find(const Run& r, std::size_t from) {
    const std::size_t ns = s_.size();
    if (r.len > ns || from > ns - r.len) return kNone;
    const std::size_t last = ns - r.len;  // the last place it fits
    if (r.anchorLen == 0) return from;    // nothing but "?"
    const char* anchor = p_.data() + r.at + r.anchorAt;
    for (;;) {
      const std::size_t room = last - from + r.anchorLen;
      const char* base = s_.data() + from + r.anchorAt;
      const void* hit = memmem(base, room, anchor, r.anchorLen);
      if (hit == nullptr) {
        steps_.spend(room);
        return kNone;
      }
      const std::size_t t = static_cast<std::size_t>(static_cast<const char*>(hit) - base) + from;
      if (!steps_.spend(t - from + r.anchorLen)) return kNone;
      if (!r.hasQuestion || runAt(r, t)) return t;
      if (steps_.stopped() || t == last) return kNone;
      from = t + 1;
    }
  }

  // The star at `star` is the retry point, reached with the text at t0.
  Verdict afterStar(std::size_t star, std::size_t t0) {
    const std::size_t np = p_.size(), ns = s_.size();
    for (;;) {
      const std::size_t a = star + 1;
      if (a == np) return Verdict::kYes;  // a last star takes the rest
      const std::size_t found = p_.find('*', a);
      const std::size_t q = found == std::string_view::npos ? np : found;
      const Run r = runFrom(a, q);
      if (q == np) {
        // The last run must end where the text ends: every other place
        // leaves text over or runs out of it.
        if (r.len > ns || ns - r.len < t0) return Verdict::kNo;
        const bool yes = runAt(r, ns - r.len);
        return steps_.stopped() ? Verdict::kStopped : verdict(yes);
      }
      // The retry point moves on through the text, and each place where
      // the walk does not fail decides. Where the run does not match, the
      // walk fails (or, near the end, runs out of text and fails the match,
      // which no later place can change): only the run's matches count.
      std::size_t from = t0;
      for (;;) {
        const std::size_t t = find(r, from);
        if (steps_.stopped()) return Verdict::kStopped;
        if (t == kNone) return Verdict::kNo;
        const Stop stop = walk(q, t + r.len);
        if (steps_.stopped()) return Verdict::kStopped;
        if (stop.kind == kEnd) return verdict(endsHere(stop.x));
        if (stop.kind == kStar) {
          star = stop.x;
          t0 = stop.y;
          break;
        }
        from = t + 1;
      }
    }
  }

  std::string_view p_, s_;
  Steps& steps_;
};

// ---- bit-parallel ----------------------------------------------------------
//
// Bit i stands for pattern position i (bit |p| for the end of the pattern).
// `arr` holds the positions the walk may have reached, `absorb` the stars
// that have become a retry point and take any byte from then on. Before
// each text byte, a star that is reached facing a byte other than "*" (or
// the end of the text) becomes one, and so does every star right after it;
// then each reached position that takes the byte moves on by one.

class BitParallel {
 public:
  // False when the bit sets would take more than kWildTableBytes.
  bool build(std::string_view p) {
    m_ = p.size();
    words_ = m_ / 64 + 1;
    rowOf_.fill(-1);
    std::size_t rows = 0;
    for (char ch : p) {
      const auto c = static_cast<unsigned char>(ch);
      if (ch != '*' && ch != '?' && rowOf_[c] < 0) rowOf_[c] = static_cast<std::int16_t>(rows++);
    }
    // The rows of the plain bytes, then "?" alone and "?" with the stars.
    if ((rows + 6) * words_ * sizeof(std::uint64_t) > kWildTableBytes) return false;
    bits_.assign((rows + 2) * words_, 0);
    star_.assign(words_, 0);
    for (std::size_t i = 0; i < m_; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      const std::uint64_t bit = std::uint64_t{1} << (i % 64);
      if (p[i] == '*') {
        star_[i / 64] |= bit;
      } else if (p[i] == '?') {
        row(rows)[i / 64] |= bit;
      } else {
        row(static_cast<std::size_t>(rowOf_[c]))[i / 64] |= bit;
      }
    }
    questRow_ = rows;
    starRow_ = rows + 1;
    for (std::size_t w = 0; w < words_; ++w) {
      for (std::size_t r = 0; r < rows; ++r) row(r)[w] |= row(questRow_)[w];
      row(starRow_)[w] = row(questRow_)[w] | star_[w];
    }
    return true;
  }

  Verdict run(std::string_view s, Steps& steps) {
    std::vector<std::uint64_t> arr(words_, 0), absorb(words_, 0), x(words_, 0);
    arr[0] = 1;
    for (std::size_t u = 0;; ++u) {
      // Where the walk may be before byte u: where it arrived, and just
      // after every retry point.
      std::uint64_t carry = 0;
      for (std::size_t w = 0; w < words_; ++w) {
        x[w] = arr[w] | (absorb[w] << 1) | carry;
        carry = absorb[w] >> 63;
      }
      const bool end = u == s.size();
      if (end || s[u] != '*') {
        // A reached star becomes a retry point, and the walk is also just
        // after it: adding each reached star to the run of stars it stands
        // in carries through the rest of the run to the byte after it.
        carry = 0;
        for (std::size_t w = 0; w < words_; ++w) {
          const std::uint64_t st = star_[w];
          std::uint64_t sum = st + (x[w] & st);
          const std::uint64_t out = sum < st ? 1 : 0;
          sum += carry;
          carry = out | (sum < carry ? 1 : 0);
          x[w] |= sum ^ st;
          absorb[w] |= x[w] & st;
        }
      }
      if (end) return (x[m_ / 64] >> (m_ % 64)) & 1 ? Verdict::kYes : Verdict::kNo;
      const auto c = static_cast<unsigned char>(s[u]);
      const std::uint64_t* takes = s[u] == '*'     ? row(starRow_)
                                   : rowOf_[c] < 0 ? row(questRow_)
                                                   : row(static_cast<std::size_t>(rowOf_[c]));
      carry = 0;
      std::uint64_t any = 0;
      for (std::size_t w = 0; w < words_; ++w) {
        const std::uint64_t moved = x[w] & takes[w];
        arr[w] = (moved << 1) | carry;
        carry = moved >> 63;
        any |= arr[w] | absorb[w];
      }
      if (any == 0) return Verdict::kNo;
      if (!steps.spend(words_)) return Verdict::kStopped;
    }
  }

 private:
  std::uint64_t* row(std::size_t r) { return bits_.data() + r * words_; }

  std::size_t m_ = 0, words_ = 0;
  std::array<std::int16_t, 256> rowOf_{};
  std::vector<std::uint64_t> bits_, star_;
  std::size_t questRow_ = 0, starRow_ = 0;
};

std::optional<bool> answer(Verdict v) {
  if (v == Verdict::kStopped) return std::nullopt;
  return v == Verdict::kYes;
}

}  // namespace

std::optional<bool> wildMatch(std::string_view pattern, std::string_view s, WildPoll poll,
                              WildWay way) {
  if (pattern.empty() || pattern == "*") return true;
  const std::uint64_t budget =
      way == WildWay::kAuto
          ? kRunsBudgetFactor * (std::uint64_t{pattern.size()} + s.size()) + kRunsSlack
          : std::numeric_limits<std::uint64_t>::max();
  Steps steps(poll, budget);
  if (way != WildWay::kBitParallel) {
    const Verdict v = ByRuns(pattern, s, steps).run();
    if (v != Verdict::kStopped || steps.gaveUp()) return answer(v);
  }
  // The runs cost too much (or the caller asked for the bits).
  steps.lift();
  try {
    BitParallel bits;
    if (bits.build(pattern)) return answer(bits.run(s, steps));
  } catch (const std::bad_alloc&) {
    // Too little memory for the bit sets: the runs go on.
  }
  return answer(ByRuns(pattern, s, steps).run());
}

bool wild(std::string_view pattern, std::string_view s) noexcept {
  return wildMatch(pattern, s, WildPoll{}).value_or(false);
}

WildFilter::WildFilter(std::string_view pattern) {
  // The empty pattern and "*" match everything: nothing to demand.
  if (pattern.empty() || pattern == "*") return;
  std::size_t stars = 0;
  for (char c : pattern) stars += c == '*';
  minLen_ = pattern.size() - stars;
  exactLen_ = stars == 0;
  // Until the first wildcard, pattern and text must agree byte for byte.
  const std::size_t firstWild = std::min(pattern.find_first_of("*?"), pattern.size());
  prefix_ = pattern.substr(0, firstWild);
  // After the last star every pattern byte takes one of the last bytes of
  // the text, however the star was met; up to a "?" they must be equal.
  if (stars > 0) {
    std::string_view tail = pattern.substr(pattern.rfind('*') + 1);
    const std::size_t lastQ = tail.rfind('?');
    suffix_ = lastQ == std::string_view::npos ? tail : tail.substr(lastQ + 1);
  }
  // Any run of plain bytes is matched by consecutive text bytes.
  std::size_t best = 0, bestAt = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '*' || pattern[i] == '?') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < pattern.size() && pattern[j] != '*' && pattern[j] != '?') ++j;
    if (j - i > best) {
      best = j - i;
      bestAt = i;
    }
    i = j;
  }
  if (best > prefix_.size() && best > suffix_.size()) inner_ = pattern.substr(bestAt, best);
}

bool WildFilter::mayMatch(std::string_view s) const noexcept {
  if (s.size() < minLen_ || (exactLen_ && s.size() != minLen_)) return false;
  if (s.compare(0, prefix_.size(), prefix_) != 0) return false;
  if (s.size() < suffix_.size() ||
      s.compare(s.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
    return false;
  return inner_.empty() || memmem(s.data(), s.size(), inner_.data(), inner_.size()) != nullptr;
}

}  // namespace ircscript::internal
