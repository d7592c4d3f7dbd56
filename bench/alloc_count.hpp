// Heap accounting for the benchmark program: the global operator new and
// operator delete are replaced (alloc_count.cpp) so that every allocation made
// through them, by the engine or anything else in this process, is counted.
// Memory that a library takes with malloc directly is not seen here.
#ifndef IRCSCRIPT_BENCH_ALLOC_COUNT_HPP_
#define IRCSCRIPT_BENCH_ALLOC_COUNT_HPP_

#include <cstdint>

namespace ircscript::bench {

// Allocations made through operator new since the program started.
std::uint64_t allocationCount() noexcept;
// Bytes held now by blocks from operator new (their usable sizes).
std::int64_t liveHeapBytes() noexcept;

}  // namespace ircscript::bench

#endif  // IRCSCRIPT_BENCH_ALLOC_COUNT_HPP_
