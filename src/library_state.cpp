// SPDX-License-Identifier: MIT
// The library's state between runs (see library_state.hpp).
#include "library_state.hpp"

#include <chrono>

namespace ircscript::internal {

// Seeds the generator from the system clock's count of nanoseconds, so $rand's sequence depends on
// when the engine was made.
LibraryState::LibraryState()
    : rng_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())) {}

std::uint64_t LibraryState::draw(std::uint64_t width) {
  MutexLock lock(rngMu_);
  // A width of UINT64_MAX asks for the whole 64-bit range, which one raw draw of mt19937_64
  // already covers.
  if (width == UINT64_MAX) return rng_();
  return std::uniform_int_distribution<std::uint64_t>(0, width)(rng_);
}

}  // namespace ircscript::internal
