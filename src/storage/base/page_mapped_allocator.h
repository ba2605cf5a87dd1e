#pragma once
// An allocator for the large, short-lived buffers of background jobs (a
// flushed table's object, the row list a flush plans over). Past a size
// these are mapped on their own and unmapped when freed, so their pages go
// back to the system at once.
//
// Through malloc they would not: once glibc frees one large mapped chunk it
// raises its mapping threshold to that chunk's size, and every later buffer
// below it comes from a worker thread's heap, whose freed pages stay
// resident. The job buffers alone would then hold tens of MiB beyond the
// memory budget. Buffers mapped here never reach malloc, so they neither
// raise that threshold nor leave holes in those heaps. The process's
// allocator settings are untouched.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace velmor::storage {

// Buffers at least this large are mapped: about a page table's worth of
// work per mapping, which is nothing beside what such a buffer is used for.
inline constexpr std::size_t kPageMappedFromBytes = std::size_t{64} << 10;

// The huge page size of the machines we run on.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// A zeroed mapping of `bytes` (a multiple of kHugePageBytes) that starts on a
// huge-page boundary and is marked for huge pages: the kernel backs such a
// range with whole huge pages when it has them free. It is mapped with a huge
// page to spare, then cut to the aligned range. Give it back with
// munmap(p, bytes). Throws bad_alloc when the mapping is refused.
inline void* map_huge_page_aligned(std::size_t bytes) {
  const std::size_t span = bytes + kHugePageBytes;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::byte*>(mapped);
  const auto at = reinterpret_cast<std::uintptr_t>(start);
  auto* aligned = reinterpret_cast<std::byte*>((at + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1});
  const auto head = static_cast<std::size_t>(aligned - start);
  if (head > 0) munmap(start, head);
  const std::size_t tail = span - head - bytes;
  if (tail > 0) munmap(aligned + bytes, tail);
  (void)madvise(aligned, bytes, MADV_HUGEPAGE);
  return aligned;
}

template <typename T>
struct PageMappedAllocator {
  using value_type = T;

  PageMappedAllocator() noexcept = default;
  template <typename U>
  PageMappedAllocator(const PageMappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPageMappedFromBytes) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(mapped);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPageMappedFromBytes) {
      ::operator delete(p, std::align_val_t{alignof(T)});
      return;
    }
    munmap(p, bytes);
  }

  template <typename U>
  bool operator==(const PageMappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace velmor::storage
