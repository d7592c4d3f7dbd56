// SPDX-License-Identifier: MIT
// The limits that the language itself fixes, one named constant each, with
// what happens at each. The embedder's own bounds are Limits, in the public
// header; the engine's defaults for them are in engine.hpp.
#ifndef IRCSCRIPT_SRC_LIMITS_HPP_
#define IRCSCRIPT_SRC_LIMITS_HPP_

#include <cstddef>
#include <cstdint>

namespace ircscript::internal {

// Blocks of one run nested inside one another: the alias or handler body is
// level 1, and a block at level kMaxDepth + 1 halts the run before any of
// its statements runs.
inline constexpr std::int64_t kMaxDepth = 200;

// Runs nested in one another on one thread (a host operation or a
// registered function of a run that calls back into an engine), the
// outermost included. Each nested run has its own kMaxDepth levels, so the
// nesting of runs is bounded by this count and by the stack that is really
// left (kStackMargin), never by the blocks of the runs around it. A run
// beyond either halts before its first statement (Outcome::kDepthLimit).
inline constexpr std::int64_t kMaxNestedRuns = 100;

// Stack a run keeps free below the block it enters: a block, or a nested
// run, that would start with less left halts its run (Outcome::kDepthLimit)
// instead of overflowing the thread's stack. It covers one level's frames
// (a block's statement, a host operation and the nested run it starts) with
// room for the host's own. The thread's stack is measured once per thread.
inline constexpr std::size_t kStackMargin = std::size_t{64} << 10;

// Aliases called from a run (a command line or `$name(...)` that names an
// alias of the script) nested in one another, the run's own body not
// counted. A call beyond it halts the run (Outcome::kCallLimit). A called
// alias's blocks count on from the depth of the line that called it, so
// calls share kMaxDepth with the blocks, and the C++ stack of a run stays
// bounded by its depth as before: a call level costs about a block level
// and one Context more.
inline constexpr std::int64_t kMaxCalls = 100;

// Passes of one while loop's body. After the last one the loop ends without
// testing its condition again, silently: the statement after it runs next.
inline constexpr std::int64_t kMaxPasses = 10001;

// Repetitions of one timer; a count below 1 or above it becomes it.
inline constexpr std::int64_t kMaxRepetitions = 100;

// Arguments a built-in identifier reads. Later ones are expanded all the
// same (for what they call) and then ignored. Registered identifiers get
// every argument.
inline constexpr std::size_t kIdentArgs = 3;

// Arguments a library identifier ($base, $findtok, $puttok, ...) reads;
// later ones are expanded and ignored, as for the core's.
inline constexpr std::size_t kLibraryArgs = 4;

// $calc: parentheses and powers nested inside one another. An expression
// nested deeper has no value (the empty text), so that no expression can
// exhaust the stack.
inline constexpr std::int64_t kMaxCalcNesting = 100;

// $base: the most digits its padding asks for; a larger pad counts as this
// (a 64-bit number has at most 64 digits in base 2).
inline constexpr std::int64_t kMaxBasePad = 64;

// $regml: the groups of a match that it keeps, after the whole match; a
// later group reads as none.
inline constexpr std::size_t kMaxRegmlGroups = 32;

// Colon-separated fields of an `on` header that count (the first is
// ignored); later ones are ignored.
inline constexpr std::size_t kHeaderFields = 4;

// $gettok: a separator written as a character code names the characters
// U+0001 to this one; any other number is the separator's own text.
inline constexpr std::int64_t kMaxSeparatorCode = 255;

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_LIMITS_HPP_
