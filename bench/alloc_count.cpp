// SPDX-License-Identifier: MIT
// Replaced global operator new/delete that, while counting is on, count the
// allocations of each thread and the bytes the blocks hold. The byte figure
// is shared by all threads (timer threads give blocks back too); relaxed
// atomics suffice, as it is read once those threads are quiet.
#include "alloc_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Read with a relaxed load on every allocation and deallocation, so that switching counting on or
// off needs no further ordering between threads.
std::atomic<bool> gCounting{false};
thread_local std::uint64_t tAllocations = 0;
// Signed, because a block taken while counting was off but given back while it is on is subtracted
// without ever having been added, which can take the total below zero.
std::atomic<std::int64_t> gBytes{0};

void* take(std::size_t n, std::size_t align) {
  // Zero becomes one so that a request for no bytes still gets its own block from malloc or
  // aligned_alloc.
  if (n == 0) n = 1;
  // An alignment of zero, as the plain forms pass, takes the malloc path. Otherwise the size is
  // rounded up to a multiple of the alignment, as aligned_alloc requires: n = 10 with align = 64
  // gives (10 + 63) / 64 * 64 = 64.
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(n)
                : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p != nullptr && gCounting.load(std::memory_order_relaxed)) {
    ++tAllocations;
    // Adds the block's usable size, which can exceed n, so that give can subtract the same figure
    // without knowing the size that was asked for.
    gBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}

void give(void* p) noexcept {
  if (p == nullptr) return;
  if (gCounting.load(std::memory_order_relaxed))
    gBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  // One free serves blocks from both malloc and aligned_alloc.
  std::free(p);
}

void* takeOrThrow(std::size_t n, std::size_t align) {
  void* p = take(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace ircscript::bench {

void setCounting(bool on) noexcept { gCounting.store(on, std::memory_order_relaxed); }
// Only the calling thread's count is visible here.
std::uint64_t threadAllocations() noexcept { return tAllocations; }
std::int64_t countedBytes() noexcept { return gBytes.load(std::memory_order_relaxed); }

}  // namespace ircscript::bench

// The throwing forms raise bad_alloc on failure; the nothrow forms return null.
void* operator new(std::size_t n) { return takeOrThrow(n, 0); }
void* operator new[](std::size_t n) { return takeOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return takeOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return takeOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take(n, static_cast<std::size_t>(a));
}

// Every delete form ignores the size and alignment it is given, because give needs neither.
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete(void* p, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
