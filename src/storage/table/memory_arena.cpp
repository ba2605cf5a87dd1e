#include "storage/table/memory_arena.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <new>

#include <atomic>
#include <chrono>

#include "storage/base/page_mapped_allocator.h"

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
  for (std::uint8_t* block : huge_blocks_) munmap(block, kHugeBlockSize);
  // Give the freed pages back to the system, else the resident set keeps a
  // whole table's worth of free heap (and the flush's temporaries beside it)
  // until later allocations happen to reuse it. Once per rotated table.
  if (large) malloc_trim(0);
}

std::uint8_t* MemoryArena::allocate_block(std::size_t bytes) {
  blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(bytes));
  reserved_ += bytes;
  return blocks_.back().get();
}

std::uint8_t* MemoryArena::map_huge_block() {
  static_assert(kHugeBlockSize % kHugePageBytes == 0);
  if (huge_blocks_.size() == huge_blocks_.capacity()) huge_blocks_.reserve(2 * huge_blocks_.size() + 4);
  auto* block = static_cast<std::uint8_t*>(map_huge_page_aligned(kHugeBlockSize));
  huge_blocks_.push_back(block);  // room was made before the mapping
  reserved_ += kHugeBlockSize;
  return block;
}

std::uint8_t* MemoryArena::allocate(std::size_t bytes) {
  bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
  if (bytes > remaining_) {
    // A large request gets a block of its own so the current block's tail
    // stays usable for the small ones that follow.
    if (bytes > kBlockSize / 4) return allocate_block(bytes);
    if (reserved_ < kHugeBlocksFrom) {
      cursor_ = allocate_block(kBlockSize);
      remaining_ = kBlockSize;
    } else {
      // A large table's searches land on nodes scattered over all of it:
      // with 4 KiB pages nearly every step misses the TLB as well as the
      // caches. Whole aligned huge pages take a table of 64 MiB in 32 TLB
      // entries. Small tables never get here and keep their small blocks.
      cursor_ = map_huge_block();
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
