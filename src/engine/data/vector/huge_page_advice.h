#pragma once
// Advice for a large buffer that is about to be filled for the first time
// (the records of a bulk vector write, the arrays of an embedding store).

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace velmor::engine {

// Marks the whole 2 MiB pages inside [data, data + bytes) for huge pages, so
// that filling them faults one huge page at a time instead of 512 small
// ones: the kernel's work per fault, not the zeroing, was most of a bulk
// write's time in the kernel. Advice only: no byte is touched, a page stays
// absent until written, and a range holding no whole huge page is left
// alone.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace velmor::engine
