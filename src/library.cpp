// SPDX-License-Identifier: MIT
// The library's identifier table, sorted by name so that a lookup is a
// binary search, and what its groups share: the token separator, the
// position rule and the linear-time substring search. Entry points:
// findLibraryIdent, libraryRow.
#include "library.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "limits.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {

// {name, arity, handler, fewest arguments}; sorted by name. A separator
// argument is never needed: without it the separator is a space.
// clang-format off
constexpr IdentRow kLibrary[] = {
    {"abs", 1, identAbs, 1},
    {"addtok", 3, identAddtok, 2},
    {"asc", 1, identAsc, 1},
    {"asctime", 3, identAsctime, 0},
    {"base", 4, identBase, 3},
    {"calc", 1, identCalc, 1},
    {"chars", 1, identChars, 1},
    {"chr", 1, identChr, 1},
    {"count", 4, identCount, 2},
    {"deltok", 3, identDeltok, 2},
    {"duration", 1, identDuration, 1},
    {"findtok", 4, identFindtok, 3},
    {"instok", 4, identInstok, 3},
    {"int", 1, identInt, 1},
    {"istok", 3, identIstok, 2},
    {"numtok", 2, identNumtok, 1},
    {"pos", 3, identPos, 2},
    {"puttok", 4, identPuttok, 3},
    {"ratelimit", 3, identRatelimit, 3},
    {"regex", 2, identRegex, 2},
    {"regml", 1, identRegml, 1},
    {"regsub", 3, identRegsub, 3},
    {"remove", 2, identRemove, 2},
    {"remtok", 4, identRemtok, 3},
    {"replace", 3, identReplace, 3},
    {"round", 2, identRound, 1},
    {"sorttok", 3, identSorttok, 1},
    {"str", 2, identStr, 2},
    {"strip", 1, identStrip, 1},
    {"ticks", 0, identTicks, 0},
    {"wildtok", 4, identWildtok, 3},
};
// clang-format on

constexpr bool sortedAndFits() {
  for (std::size_t i = 0; i < std::size(kLibrary); ++i) {
    if (kLibrary[i].arity > kLibraryArgs || kLibrary[i].minArgs < 0 ||
        kLibrary[i].minArgs > kLibrary[i].arity)
      return false;
    if (i > 0 && !(kLibrary[i - 1].name < kLibrary[i].name)) return false;
  }
  return true;
}
static_assert(std::size(kLibrary) == kLibraryIdents);
static_assert(sortedAndFits(), "the library table is sorted by name, each arity within bounds");

// Needles up to this long are searched plainly: at most this many
// comparisons per byte of the text.
constexpr std::size_t kPlainNeedle = 16;

}  // namespace

// For each first letter, a bit per name length (up to 15) that some row
// has: most names of no row are turned away by one look, without a search.
struct Shapes {
  std::uint16_t byLetter[26] = {};
};
constexpr Shapes shapes() {
  Shapes t;
  for (const IdentRow& row : kLibrary) t.byLetter[row.name[0] - 'a'] |= 1u << row.name.size();
  return t;
}
constexpr Shapes kShapes = shapes();
static_assert([] {
  for (const IdentRow& row : kLibrary)
    if (row.name.size() > 15 || row.name[0] < 'a' || row.name[0] > 'z') return false;
  return true;
}());

std::size_t findLibraryIdent(std::string_view lowerName) noexcept {
  if (lowerName.empty() || lowerName.size() > 15 || lowerName[0] < 'a' || lowerName[0] > 'z' ||
      (kShapes.byLetter[lowerName[0] - 'a'] & (1u << lowerName.size())) == 0)
    return kNoLibraryIdent;
  const IdentRow* end = std::end(kLibrary);
  const IdentRow* it =
      std::lower_bound(std::begin(kLibrary), end, lowerName,
                       [](const IdentRow& row, std::string_view name) { return row.name < name; });
  if (it == end || it->name != lowerName) return kNoLibraryIdent;
  return static_cast<std::size_t>(it - std::begin(kLibrary));
}

const IdentRow& libraryRow(std::size_t i) noexcept { return kLibrary[i]; }

std::string_view tokenSeparator(std::string_view arg, std::string& buf) {
  const IntText code = readIntText(arg);
  if (code.ok && code.inRange && code.value >= 1 && code.value <= kMaxSeparatorCode) {
    buf.clear();
    appendUtf8(buf, static_cast<char32_t>(code.value));
    return buf;
  }
  return arg.empty() ? std::string_view(" ") : arg;
}

std::size_t itemIndex(std::int64_t n, std::size_t count) noexcept {
  if (n >= 1 && static_cast<std::uint64_t>(n) <= count) return static_cast<std::size_t>(n - 1);
  if (n < 0 && n != std::numeric_limits<std::int64_t>::min() &&
      static_cast<std::uint64_t>(-n) <= count)
    return count - static_cast<std::size_t>(-n);
  return kNoPosition;
}

Finder::Finder(std::string_view needle) : needle_(needle) {
  if (needle.size() <= kPlainNeedle) return;
  // table[k]: the length of the longest proper border of needle[0, k].
  std::vector<std::uint32_t>& t = table_;
  t.assign(needle.size() + 1, 0);
  std::uint32_t b = 0;
  for (std::size_t k = 1; k < needle.size(); ++k) {
    while (b > 0 && needle[k] != needle[b]) b = t[b];
    if (needle[k] == needle[b]) ++b;
    t[k + 1] = b;
  }
}

std::size_t Finder::find(std::string_view hay, std::size_t from) const noexcept {
  if (table_.empty()) return hay.find(needle_, from);
  const std::vector<std::uint32_t>& t = table_;
  std::size_t m = 0;
  for (std::size_t i = from; i < hay.size(); ++i) {
    while (m > 0 && hay[i] != needle_[m]) m = t[m];
    if (hay[i] == needle_[m]) ++m;
    if (m == needle_.size()) return i + 1 - m;
  }
  return std::string_view::npos;
}

}  // namespace ircscript::internal
