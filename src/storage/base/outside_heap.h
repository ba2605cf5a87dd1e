#pragma once
// Room for a large, short-lived buffer that has to stay a plain vector (it
// is handed through interfaces that take Bytes or a std::vector), placed
// where freeing it leaves the heaps alone.
//
// glibc maps an allocation on its own once it reaches the mapping
// threshold, and when such a chunk is freed it raises the threshold to the
// chunk's size (and the trim threshold to twice that), up to a ceiling of
// 32 MiB. From then on every buffer below the new threshold is carved from a
// thread's heap, and a worker thread's heap keeps those pages resident long
// after the buffer is gone: a checkpoint's snapshot of 20 MiB would hold
// about that much of every worker's heap. A chunk above the ceiling that the
// heap cannot already serve from free room is mapped, and freeing a chunk
// that large moves no threshold. So room past the ceiling is reserved for a
// buffer that is large anyway: only the pages written become resident, the
// rest is address space, and a mapping goes back to the system when the
// buffer is freed. (Served from free room a heap already holds, it grows
// nothing either.) Buffers whose type is ours to choose take
// PageMappedAllocator instead.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "storage/base/page_mapped_allocator.h"

namespace velmor::storage {

// glibc's largest mapping threshold on 64-bit systems
// (DEFAULT_MMAP_THRESHOLD_MAX).
inline constexpr std::size_t kMallocThresholdCeiling = std::size_t{32} << 20;

// Reserves room for at least `n` elements of `v`; for `n` elements of at
// least kPageMappedFromBytes, room just past kMallocThresholdCeiling (or
// more), so malloc maps the buffer on its own.
template <typename T, typename A>
void reserve_outside_heap(std::vector<T, A>& v, std::size_t n) {
  if (n * sizeof(T) < kPageMappedFromBytes) {
    v.reserve(n);
    return;
  }
  v.reserve(std::max(n, (kMallocThresholdCeiling + kSmallPageBytes) / sizeof(T) + 1));
}

}  // namespace velmor::storage
