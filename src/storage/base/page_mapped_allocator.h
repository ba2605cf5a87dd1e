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

// The page size mappings are cut to.
inline constexpr std::size_t kSmallPageBytes = std::size_t{4} << 10;

// A zeroed mapping of `bytes` (a multiple of kSmallPageBytes) that starts on
// a huge-page boundary and is marked for huge pages: the kernel backs each
// whole huge page of such a range with one when it has them free, and a tail
// shorter than a huge page with small pages (so it holds no memory past the
// range). It is mapped with a huge page to spare, then cut to the aligned
// range. Give it back with munmap(p, bytes). Throws bad_alloc when the
// mapping is refused.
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

// An allocator for large arrays that are read at random addresses for as
// long as they live (the packed rows, filters and indexes of in-memory
// tables). A read at a random address of a large array built of small pages
// nearly always misses the TLB, and the page walk that follows is a cache
// miss of its own before the one for the data; in huge pages the whole array
// takes a few TLB entries. Arrays of at least a huge page are mapped on their
// own, starting on a huge-page boundary; smaller ones come from operator new.
template <typename T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() noexcept = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > (static_cast<std::size_t>(-1) - kHugePageBytes) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    return static_cast<T*>(map_huge_page_aligned(mapped_bytes(bytes)));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) {
      ::operator delete(p, std::align_val_t{alignof(T)});
      return;
    }
    munmap(p, mapped_bytes(bytes));
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static std::size_t mapped_bytes(std::size_t bytes) { return (bytes + kSmallPageBytes - 1) & ~(kSmallPageBytes - 1); }
};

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
