// SPDX-License-Identifier: MIT
// What the library's identifiers keep between runs: the generator of
// $rand, the buckets of $ratelimit and the compiled patterns of $regex and
// $regsub, each under its own lock. Part of an engine (engine.hpp); runs
// reach it as Context::lib.
#ifndef IRCSCRIPT_SRC_LIBRARY_STATE_HPP_
#define IRCSCRIPT_SRC_LIBRARY_STATE_HPP_

#include <cstdint>
#include <random>

#include "library_rate.hpp"
#include "library_regex.hpp"
#include "mutex.hpp"

namespace ircscript::internal {

class LibraryState {
 public:
  LibraryState();

  // The generator of $rand: a draw from 0 to `width`, both included.
  std::uint64_t draw(std::uint64_t width) EXCLUDES(rngMu_);
  // The buckets of $ratelimit.
  RateTable& rates() { return rates_; }
  // The compiled patterns of $regex and $regsub.
  RegexCache& regexes() { return regexes_; }

 private:
  Mutex rngMu_;
  std::mt19937_64 rng_ GUARDED_BY(rngMu_);
  RateTable rates_;
  RegexCache regexes_;
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_LIBRARY_STATE_HPP_
