// SPDX-License-Identifier: MIT
// The identifier table, {identifier, arity, function}: positional
// parameters, the run's and the host's state, the clock, $rand and the text
// functions. Entry points: findIdent, identValue, appendParam,
// appendParamRange; identifiers an embedder registered are called from
// identValue too.
#ifndef IRCSCRIPT_SRC_IDENT_HPP_
#define IRCSCRIPT_SRC_IDENT_HPP_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "limits.hpp"

namespace ircscript::internal {

struct Context;

// Appends the identifier's value for its first min(n, arity) expanded
// arguments; a missing argument reads as the empty text.
using IdentHandler = void (*)(Context& ctx, std::span<const std::string_view> args,
                              std::string& out);

struct IdentRow {
  std::string_view name;  // lower case
  std::uint8_t arity;     // the arguments it reads: at most kIdentArgs, a library row kLibraryArgs
  IdentHandler value;
  // The fewest arguments a call needs, for the lint, which warns of fewer
  // or of more than `arity`; -1: the lint counts none (the core's rows).
  std::int8_t minArgs = -1;
};

// An identifier's place in the table; kNoIdent for a name of no row.
using IdentIndex = std::uint8_t;
inline constexpr IdentIndex kNoIdent = 0xFF;

IdentIndex findIdent(std::string_view lowerName) noexcept;

// The library's rows (library.cpp), which findIdent numbers after the
// core's: a row's place in the library's table, or kNoLibraryIdent.
inline constexpr std::size_t kLibraryIdents = 31;
inline constexpr std::size_t kNoLibraryIdent = static_cast<std::size_t>(-1);
std::size_t findLibraryIdent(std::string_view lowerName) noexcept;
const IdentRow& libraryRow(std::size_t i) noexcept;

const IdentRow& identRow(IdentIndex id) noexcept;
// The number of rows: their indexes run from 0 below it.
std::size_t identCount() noexcept;

// Appends the value of the built-in identifier `id` for its `args`, all of
// them expanded.
void identValue(Context& ctx, IdentIndex id, std::span<const std::string_view> args,
                std::string& out);

// When an embedder registered an identifier that this call reaches (one of
// no row, named `name` lower-cased, or a row's identifier that it
// replaces), appends its value for `args` and returns true; false when
// there is none. Callers ask only while Registry::anyIdentifier says so.
bool registeredValue(Context& ctx, IdentIndex id, std::string_view name,
                     std::span<const std::string_view> args, std::string& out);

// $n: the parameter count for 0, parameter n for 1 to the count, else nothing.
void appendParam(const Context& ctx, std::size_t n, std::string& out);
// $n-: parameters n (at least 1) to the last, joined with single spaces.
void appendParamRange(const Context& ctx, std::size_t n, std::string& out);

// The lenient integer reader of the text functions: trims, saturates at the
// 64-bit bounds, and gives 0 for anything that is not an integer text.
std::int64_t atoi(std::string_view s) noexcept;

// Characters of `s` (invalid bytes as U+FFFD), rebuilt onto `out`.
void sliceLeft(std::string_view s, std::int64_t n, std::string& out);
void sliceRight(std::string_view s, std::int64_t n, std::string& out);
void sliceMid(std::string_view s, std::int64_t start, std::int64_t length, std::string& out);
// Token n (from 1) of `s` split at the separator `sep` ($gettok).
std::string_view getTok(std::string_view s, std::int64_t n, std::string_view sep,
                        std::string& sepBuf);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_IDENT_HPP_
