#include "executor/io/export_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include <arrow/status.h>

namespace velmor::executor::io {

namespace {

// Buffers from this size on get a mapping of their own; smaller ones, and
// every builder's first room, come from Arrow's default pool.
constexpr std::int64_t kMappedBytes = std::int64_t{1} << 20;
// The same for the readers of imported files. A reader keeps every column it
// decodes until the import ends, so the default pool cannot hand it memory
// freed before: it takes fresh (huge) pages for buffers of any size, and a
// first read cleared more memory for buffers under a megabyte than for the
// rest. A mapping of its own costs two system calls, little beside the
// tens of kilobytes of such a buffer.
constexpr std::int64_t kReaderMappedBytes = std::int64_t{64} << 10;
// Mappings are whole pages; alignments past a page are left to the default
// pool, whatever the size.
constexpr std::int64_t kPageBytes = 4096;


// Whole 2 MiB pages of a mapping are backed by huge pages once it is marked.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Marks a whole mapping for huge pages: the mark covers all of it, so the
// mapping stays one area that mremap can grow (marking only its aligned
// middle would split it into three, and remapping the whole then fails).
// A mapping that holds no whole huge page is left alone.
void advise_huge_pages(void* at, std::size_t length) {
  if (length >= kHugePageBytes) (void)::madvise(at, length, MADV_HUGEPAGE);
}

// A mapping's length for a buffer of `size` bytes: whole pages, or whole
// huge pages for a pool whose mappings are huge pages throughout.
std::size_t mapping_length(std::int64_t size, bool whole_huge_pages) {
  const auto unit = static_cast<std::int64_t>(whole_huge_pages ? kHugePageBytes : kPageBytes);
  return static_cast<std::size_t>((size + unit - 1) / unit * unit);
}

// Where a reader's buffers under the mapping size come from: jemalloc where
// Arrow has it, else Arrow's default. An import's readers leave many such buffers
// (offsets and validity of each block's columns) in the arrays its tables
// keep, and they are allocated on the reader's thread and freed on another;
// the default pool (mimalloc) held 5 to 8 MB more resident for an import of
// 200,000 rows from CSV or JSON Lines than jemalloc did, before and after
// the database was closed.
arrow::MemoryPool* reader_small_buffer_pool() {
  arrow::MemoryPool* pool = nullptr;
  if (arrow::jemalloc_memory_pool(&pool).ok() && pool != nullptr) return pool;
  return arrow::default_memory_pool();
}

// Large buffers are mappings of their own, grown by remapping, and unmapped
// when freed: an export's builders give their memory back when the export
// ends rather than keep it resident in the host process for the next one
// (which measured no faster for it). A buffer's mapping is always its size
// rounded up to whole pages (whole huge pages in the exporters' pool), and
// Arrow hands every call the buffer's size, so the pool keeps no record of
// its mappings. Each mapping of at least one huge page is marked for huge
// pages as a whole (advise_huge_pages): filling a builder's megabytes
// faulted each small page on its own, and the kernel's work per fault, more
// than the clearing, was a tenth of a Parquet export of kv pairs. The mark
// spans the whole mapping, not only its aligned huge pages, because a mark
// over part of it splits the mapping and the next mremap of the buffer then
// fails. A huge page is faulted in only when a byte of it is first written,
// so room a builder never reaches costs nothing.
//
// An exporter's mappings are whole huge pages: a buffer of one to two
// megabytes held none and faulted its 4 KiB pages in one by one, and those
// stayed small pages when the buffer was remapped larger (the 512 faults of
// 2 MiB took about four times what one huge page's fault and clearing take,
// and they were a tenth of a 200,000-document Parquet export). The kernel
// places an anonymous mapping of whole huge pages on a huge-page boundary,
// so each of its pages can be one. The readers' pool keeps small pages: a
// reader holds many buffers under a megabyte for the whole import, and
// rounding each up would hold memory no cell uses.
class RemappingPool final : public arrow::MemoryPool {
 public:
  RemappingPool(std::string_view purpose, std::int64_t mapped_bytes, arrow::MemoryPool* base, bool whole_huge_pages)
      : purpose_(purpose), mapped_bytes_(mapped_bytes), base_(base), whole_huge_pages_(whole_huge_pages) {}

  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override {
    if (size < 0) return arrow::Status::Invalid("negative allocation size");
    if (!mapped(size, alignment)) return account(base_->Allocate(size, alignment, out), size);
    const std::size_t length = mapping_length(size, whole_huge_pages_);
    void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return out_of_memory(size);
    advise_huge_pages(at, length);
    *out = static_cast<std::uint8_t*>(at);
    return account(arrow::Status::OK(), size);
  }

  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override {
    if (new_size < 0) return arrow::Status::Invalid("negative allocation size");
    const bool was_mapped = mapped(old_size, alignment);
    const bool is_mapped = mapped(new_size, alignment);
    if (!was_mapped && !is_mapped) return moved(base_->Reallocate(old_size, new_size, alignment, ptr), old_size, new_size);
    if (was_mapped && is_mapped) {
      const std::size_t from = mapping_length(old_size, whole_huge_pages_);
      const std::size_t to = mapping_length(new_size, whole_huge_pages_);
      if (to != from) {
        // Growing, the pages already written move with the mapping and none
        // is copied; shrinking gives the tail's pages back.
        void* at = ::mremap(*ptr, from, to, MREMAP_MAYMOVE);
        if (at == MAP_FAILED) return out_of_memory(new_size);
        if (to > from) advise_huge_pages(at, to);
        *ptr = static_cast<std::uint8_t*>(at);
      }
      return moved(arrow::Status::OK(), old_size, new_size);
    }
    // Across the threshold: a new buffer of the other kind, the kept bytes
    // copied once.
    std::uint8_t* fresh = nullptr;
    if (auto status = Allocate(new_size, alignment, &fresh); !status.ok()) return status;
    std::memcpy(fresh, *ptr, static_cast<std::size_t>(std::min(old_size, new_size)));
    Free(*ptr, old_size, alignment);
    *ptr = fresh;
    return arrow::Status::OK();
  }

  void Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) override {
    allocated_.fetch_sub(size, std::memory_order_relaxed);
    if (!mapped(size, alignment)) {
      base_->Free(buffer, size, alignment);
      return;
    }
    ::munmap(buffer, mapping_length(size, whole_huge_pages_));
  }

  std::int64_t bytes_allocated() const override { return allocated_.load(std::memory_order_relaxed); }
  std::int64_t max_memory() const override { return peak_.load(std::memory_order_relaxed); }
  std::int64_t total_bytes_allocated() const override { return total_.load(std::memory_order_relaxed); }
  std::int64_t num_allocations() const override { return allocations_.load(std::memory_order_relaxed); }
  std::string backend_name() const override { return "velmor-export"; }

 private:
  arrow::Status account(arrow::Status status, std::int64_t size) {
    if (!status.ok()) return status;
    allocations_.fetch_add(1, std::memory_order_relaxed);
    total_.fetch_add(size, std::memory_order_relaxed);
    note_peak(allocated_.fetch_add(size, std::memory_order_relaxed) + size);
    return status;
  }
  arrow::Status moved(arrow::Status status, std::int64_t old_size, std::int64_t new_size) {
    if (!status.ok()) return status;
    allocations_.fetch_add(1, std::memory_order_relaxed);
    if (new_size > old_size) total_.fetch_add(new_size - old_size, std::memory_order_relaxed);
    note_peak(allocated_.fetch_add(new_size - old_size, std::memory_order_relaxed) + new_size - old_size);
    return status;
  }
  void note_peak(std::int64_t now) {
    std::int64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  arrow::Status out_of_memory(std::int64_t size) const {
    return arrow::Status::OutOfMemory("failed to map ", size, " bytes for ", purpose_);
  }

  bool mapped(std::int64_t size, std::int64_t alignment) const {
    return size >= mapped_bytes_ && alignment <= kPageBytes;
  }

  std::string_view purpose_;
  std::int64_t mapped_bytes_;
  arrow::MemoryPool* base_;
  bool whole_huge_pages_;
  std::atomic<std::int64_t> allocated_{0};
  std::atomic<std::int64_t> peak_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> allocations_{0};
};

}  // namespace

arrow::MemoryPool* export_memory_pool() {
  static auto* const pool = new RemappingPool("an export buffer", kMappedBytes, arrow::default_memory_pool(), true);
  return pool;
}

arrow::MemoryPool* reader_memory_pool() {
  static auto* const pool =
      new RemappingPool("an import buffer", kReaderMappedBytes, reader_small_buffer_pool(), false);
  return pool;
}

}  // namespace velmor::executor::io
