// SPDX-License-Identifier: MIT
// The library identifiers: arithmetic ($calc, $int, $round, $abs, $base),
// token lists ($numtok ... $wildtok), text ($pos, $replace, $str, $strip, ...)
// time ($ticks, $duration, $asctime) and regular expressions ($regex,
// $regml, $regsub). Each group lives in a
// library_*.cpp file; the table of them, sorted by name, is in library.cpp.
// Its entry points, findLibraryIdent and libraryRow, are declared in ident.hpp.
#ifndef IRCSCRIPT_SRC_LIBRARY_HPP_
#define IRCSCRIPT_SRC_LIBRARY_HPP_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ident.hpp"

namespace ircscript::internal {

using Args = std::span<const std::string_view>;
inline std::string_view libArg(Args args, std::size_t i) {
  return i < args.size() ? args[i] : std::string_view();
}

// The separator of the token functions, as $gettok reads it: a character
// code from 1 to kMaxSeparatorCode names a character, any other text is the
// separator itself, and none is one space. `buf` holds a character named by
// its code.
std::string_view tokenSeparator(std::string_view arg, std::string& buf);

// The position rule of the library: N from 1 to `count` is the Nth item,
// -1 to -count the Nth from the end; anything else, 0 included, is none
// (kNoPosition). Returns the item's index from 0.
inline constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);
std::size_t itemIndex(std::int64_t n, std::size_t count) noexcept;

// Finds `needle` in `hay` from byte `from`, in time linear in the two
// lengths whatever they hold (a short needle by a plain search, a long one
// by its failure table). Returns npos when there is none.
class Finder {
 public:
  explicit Finder(std::string_view needle);
  std::size_t find(std::string_view hay, std::size_t from) const noexcept;

 private:
  std::string_view needle_;
  std::vector<std::uint32_t> table_;  // a long needle's failure table; empty for a short one
};

// A number of the arithmetic: a 64-bit integer while every operand and
// result is integral, else a double.
struct Number {
  bool isInt = true;
  std::int64_t i = 0;
  double d = 0;
  double real() const noexcept { return isInt ? static_cast<double>(i) : d; }
};
// Reads the whole of `s` (trimmed) as a number: an optional sign, digits
// with at most one ".", an optional exponent. False for anything else, and
// for a value beyond a double's range.
bool readNumber(std::string_view s, Number& n) noexcept;
// Reads the number that `s` begins with, as readNumber reads one: "12:bob"
// is 12. False when it begins with none.
bool readLeadingNumber(std::string_view s, Number& n) noexcept;
// Writes an integer in base 10, a double the shortest way that reads back
// the same ("-0" as "0").
void appendNumber(std::string& out, const Number& n);

// The handlers, one per row (IdentHandler).
void identCalc(Context& ctx, Args args, std::string& out);
void identInt(Context& ctx, Args args, std::string& out);
void identRound(Context& ctx, Args args, std::string& out);
void identAbs(Context& ctx, Args args, std::string& out);
void identBase(Context& ctx, Args args, std::string& out);
void identNumtok(Context& ctx, Args args, std::string& out);
void identAddtok(Context& ctx, Args args, std::string& out);
void identDeltok(Context& ctx, Args args, std::string& out);
void identFindtok(Context& ctx, Args args, std::string& out);
void identIstok(Context& ctx, Args args, std::string& out);
void identRemtok(Context& ctx, Args args, std::string& out);
void identPuttok(Context& ctx, Args args, std::string& out);
void identInstok(Context& ctx, Args args, std::string& out);
void identSorttok(Context& ctx, Args args, std::string& out);
void identWildtok(Context& ctx, Args args, std::string& out);
void identPos(Context& ctx, Args args, std::string& out);
void identReplace(Context& ctx, Args args, std::string& out);
void identRemove(Context& ctx, Args args, std::string& out);
void identStr(Context& ctx, Args args, std::string& out);
void identChr(Context& ctx, Args args, std::string& out);
void identAsc(Context& ctx, Args args, std::string& out);
void identStrip(Context& ctx, Args args, std::string& out);
void identChars(Context& ctx, Args args, std::string& out);
void identTicks(Context& ctx, Args args, std::string& out);
void identDuration(Context& ctx, Args args, std::string& out);
void identAsctime(Context& ctx, Args args, std::string& out);
void identRatelimit(Context& ctx, Args args, std::string& out);
void identCount(Context& ctx, Args args, std::string& out);
void identRegex(Context& ctx, Args args, std::string& out);
void identRegml(Context& ctx, Args args, std::string& out);
void identRegsub(Context& ctx, Args args, std::string& out);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_LIBRARY_HPP_
