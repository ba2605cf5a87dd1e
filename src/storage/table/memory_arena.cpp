#include "storage/table/memory_arena.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include <atomic>
#include <chrono>

namespace velmor::storage {

namespace {
constexpr std::size_t kAlign = alignof(std::max_align_t) < 8 ? 8 : alignof(void*);
// An arena at least this large belonged to a table that rotated (and was
// flushed): its blocks leave holes in the heap the size of a whole table.
constexpr std::size_t kTrimAfterBytes = std::size_t{16} << 20;
}  // namespace

MemoryArena::~MemoryArena() {
  const bool large = reserved_ >= kTrimAfterBytes;
  blocks_.clear();
  // Give the freed pages back to the system, else the resident set keeps a
  // whole table's worth of free heap (and the flush's temporaries beside it)
  // until later allocations happen to reuse it. Once per rotated table.
  if (large) malloc_trim(0);
}

void MemoryArena::FreeBlock::operator()(std::uint8_t* block) const { std::free(block); }

std::uint8_t* MemoryArena::allocate_block(std::size_t bytes, std::size_t alignment) {
  void* block = alignment > kAlign ? std::aligned_alloc(alignment, bytes) : std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  blocks_.emplace_back(static_cast<std::uint8_t*>(block));
  reserved_ += bytes;
  return blocks_.back().get();
}

std::uint8_t* MemoryArena::allocate(std::size_t bytes) {
  bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
  if (bytes > remaining_) {
    // A large request gets a block of its own so the current block's tail
    // stays usable for the small ones that follow.
    if (bytes > kBlockSize / 4) return allocate_block(bytes, kAlign);
    if (reserved_ < kHugeBlocksFrom) {
      cursor_ = allocate_block(kBlockSize, kAlign);
      remaining_ = kBlockSize;
    } else {
      // A large table's searches land on nodes scattered over all of it:
      // with 4 KiB pages nearly every step misses the TLB as well as the
      // caches. Whole aligned huge pages, offered to the kernel as such,
      // take a table of 64 MiB in 32 TLB entries. Small tables never get
      // here and keep their small blocks.
      cursor_ = allocate_block(kHugeBlockSize, kHugeBlockSize);
      (void)madvise(cursor_, kHugeBlockSize, MADV_HUGEPAGE);
      remaining_ = kHugeBlockSize;
    }
  }
  std::uint8_t* out = cursor_;
  cursor_ += bytes;
  remaining_ -= bytes;
  return out;
}

void return_free_heap() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t seen = last.load(std::memory_order_relaxed);
  if (now - seen < 250 || !last.compare_exchange_strong(seen, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
}

}  // namespace velmor::storage
