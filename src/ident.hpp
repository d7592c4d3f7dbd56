// The built-in identifiers: positional parameters, the run's and the host's
// state, the clock, $rand and the text functions.
#ifndef IRCSCRIPT_SRC_IDENT_HPP_
#define IRCSCRIPT_SRC_IDENT_HPP_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "expand.hpp"

namespace ircscript::internal {

struct Context;

// $n: the parameter count for 0, parameter n for 1 to the count, else nothing.
void appendParam(const Context& ctx, std::size_t n, std::string& out);
// $n-: parameters n (at least 1) to the last, joined with single spaces.
void appendParamRange(const Context& ctx, std::size_t n, std::string& out);

// Appends the value of identifier `id` for its expanded arguments. `args`
// holds the first min(nargs, 3) of them; no identifier reads more.
void identValue(Context& ctx, Ident id, const std::string_view* args, std::size_t nargs,
                std::string& out);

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
