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
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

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

// Arrays of at least Mapping::kFromBytes are mapped on their own with
// Mapping::map(bytes) and given back with Mapping::unmap(p, bytes); smaller
// ones come from operator new.
template <typename T, class Mapping>
struct MappedArrayAllocator {
  using value_type = T;

  MappedArrayAllocator() noexcept = default;
  template <typename U>
  MappedArrayAllocator(const MappedArrayAllocator<U, Mapping>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > (static_cast<std::size_t>(-1) - kHugePageBytes) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < Mapping::kFromBytes) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    return static_cast<T*>(Mapping::map(bytes));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < Mapping::kFromBytes) {
      ::operator delete(p, std::align_val_t{alignof(T)});
      return;
    }
    Mapping::unmap(p, bytes);
  }

  template <typename U>
  bool operator==(const MappedArrayAllocator<U, Mapping>&) const noexcept {
    return true;
  }
};

// Plain mappings from kPageMappedFromBytes on: the background jobs' buffers
// described at the top.
struct PageMapping {
  static constexpr std::size_t kFromBytes = kPageMappedFromBytes;
  static void* map(std::size_t bytes) {
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return mapped;
  }
  static void unmap(void* p, std::size_t bytes) noexcept { munmap(p, bytes); }
};

// Huge-page-aligned mappings from one huge page on, cut to whole small
// pages.
struct HugePageMapping {
  static constexpr std::size_t kFromBytes = kHugePageBytes;
  static std::size_t whole_pages(std::size_t bytes) { return (bytes + kSmallPageBytes - 1) & ~(kSmallPageBytes - 1); }
  static void* map(std::size_t bytes) { return map_huge_page_aligned(whole_pages(bytes)); }
  static void unmap(void* p, std::size_t bytes) noexcept { munmap(p, whole_pages(bytes)); }
};

template <typename T>
using PageMappedAllocator = MappedArrayAllocator<T, PageMapping>;

// An allocator for large arrays that are read at random addresses for as
// long as they live (the packed rows, filters and indexes of in-memory
// tables). A read at a random address of a large array built of small pages
// nearly always misses the TLB, and the page walk that follows is a cache
// miss of its own before the one for the data; in huge pages the whole array
// takes a few TLB entries.
template <typename T>
using HugePageAllocator = MappedArrayAllocator<T, HugePageMapping>;

// HugePageAllocator for a buffer that is sized first and then written in
// place: a vector grown with it (resize) leaves new elements of a trivial
// type as they are instead of zeroing them. Zeroing would write every byte
// twice, and the first pass alone faults in every fresh page of the mapping
// before the real bytes arrive. Elements with a constructor still get it.
template <typename T>
struct UninitializedHugePageAllocator : MappedArrayAllocator<T, HugePageMapping> {
  template <typename U>
  struct rebind {
    using other = UninitializedHugePageAllocator<U>;
  };

  UninitializedHugePageAllocator() noexcept = default;
  template <typename U>
  UninitializedHugePageAllocator(const UninitializedHugePageAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

}  // namespace velmor::storage
