// SPDX-License-Identifier: MIT
// Heap accounting for the benchmark program: the global operator new and
// operator delete are replaced (alloc_count.cpp) so that allocations made
// through them can be counted. Counting is off unless a workload turns it
// on, so that the timed runs pay nothing for it but one relaxed load per
// allocation. Memory that a library takes with malloc directly is not seen.
#ifndef IRCSCRIPT_BENCH_ALLOC_COUNT_HPP_
#define IRCSCRIPT_BENCH_ALLOC_COUNT_HPP_

#include <cstdint>

namespace ircscript::bench {

// Turns counting on or off for the whole process.
void setCounting(bool on) noexcept;
// Allocations the calling thread has made while counting was on.
std::uint64_t threadAllocations() noexcept;
// The usable sizes of the blocks taken while counting was on, less those of
// the blocks given back while it was on, over all threads.
std::int64_t countedBytes() noexcept;

// Counts while it lives.
class Counting {
 public:
  Counting() noexcept { setCounting(true); }
  ~Counting() { setCounting(false); }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;
};

}  // namespace ircscript::bench

#endif  // IRCSCRIPT_BENCH_ALLOC_COUNT_HPP_
