#include "storage/table/memory_arena.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <new>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "storage/base/page_mapped_allocator.h"
#include "storage/base/prefault_thread.h"

namespace velmor::storage {

namespace {
constexpr std::size_t kAlign = alignof(std::max_align_t) < 8 ? 8 : alignof(void*);
// An arena at least this large belonged to a table that rotated (and was
// flushed): its blocks leave holes in the heap the size of a whole table.
constexpr std::size_t kTrimAfterBytes = std::size_t{16} << 20;

std::int64_t steady_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Huge blocks of tables that were released, kept for the next large table.
// A steady writer fills a new table as fast as flushes release the old ones,
// and a fresh mapping costs a page fault and the kernel zeroing 2 MiB for
// every block: a few percent of every put. A kept block is reused as it is
// (arena users initialise everything they allocate). The reserve is small
// and drains once writes stop: a block kept longer than kKeptIdleMillis is
// unmapped by the next return_free_heap, and nothing is kept while no
// ArenaBlockReuse lives (no runtime is open).
class KeptHugeBlocks {
 public:
  static constexpr std::size_t kMaxBlocks = 8;
  static constexpr std::int64_t kKeptIdleMillis = 2000;

  std::uint8_t* take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return nullptr;
    std::uint8_t* block = kept_.back().first;
    kept_.pop_back();
    return block;
  }

  // Keeps as many of `blocks` as there is room for and unmaps the rest.
  void keep(const std::vector<std::uint8_t*>& blocks) {
    std::size_t kept = 0;
    if (!blocks.empty()) {
      const std::int64_t now = steady_millis();
      std::lock_guard lock(mutex_);
      if (holders_ > 0) {
        while (kept < blocks.size() && kept_.size() < kMaxBlocks) kept_.emplace_back(blocks[kept++], now);
      }
    }
    for (std::size_t i = kept; i < blocks.size(); ++i) munmap(blocks[i], MemoryArena::kHugeBlockSize);
  }

  // Unmaps the blocks kept since before `older_than` (every block for
  // INT64_MAX).
  void drop(std::int64_t older_than) {
    std::vector<std::uint8_t*> dropped;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(kept_, [&](const auto& entry) {
        if (entry.second >= older_than) return false;
        dropped.push_back(entry.first);
        return true;
      });
    }
    for (std::uint8_t* block : dropped) munmap(block, MemoryArena::kHugeBlockSize);
  }

  // Whether a spare block should be readied for the next large table: a
  // runtime is open, nothing is kept, and no spare is being readied. A true
  // answer notes one as being readied; keep_spare or spare_refused ends it.
  bool wants_spare() {
    std::lock_guard lock(mutex_);
    if (holders_ == 0 || !kept_.empty() || spare_pending_) return false;
    spare_pending_ = true;
    return true;
  }
  void keep_spare(std::uint8_t* block) {
    {
      std::lock_guard lock(mutex_);
      spare_pending_ = false;
      if (holders_ > 0 && kept_.size() < kMaxBlocks) {
        kept_.emplace_back(block, steady_millis());
        return;
      }
    }
    munmap(block, MemoryArena::kHugeBlockSize);
  }
  void spare_refused() {
    std::lock_guard lock(mutex_);
    spare_pending_ = false;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    ++holders_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      if (--holders_ > 0) return;
    }
    drop(INT64_MAX);
  }

 private:
  std::mutex mutex_;
  std::size_t holders_ = 0;
  bool spare_pending_ = false;
  std::vector<std::pair<std::uint8_t*, std::int64_t>> kept_;  // block, when it was kept
};

// Never destroyed: a table may be released while static objects are torn
// down at exit.
KeptHugeBlocks& kept_huge_blocks() {
  static auto* blocks = new KeptHugeBlocks;
  return *blocks;
}
// A large table takes a huge block every few thousand rows, and a fresh one
// costs its writer a fault that zeroes 2 MiB (and may wait for the kernel to
// compact memory into a huge page). So each block taken asks the prefault
// thread to map and fault in the next one, kept for whichever table comes
// first; it waits there like a released table's block and drains the same
// way when nobody takes it.
void ready_spare_huge_block() {
  KeptHugeBlocks& kept = kept_huge_blocks();
  if (!kept.wants_spare()) return;
  const bool queued = run_on_prefault_thread([&kept] {
    std::uint8_t* block = nullptr;
    try {
      block = static_cast<std::uint8_t*>(map_huge_page_aligned(MemoryArena::kHugeBlockSize));
    } catch (const std::bad_alloc&) {
      kept.spare_refused();
      return;
    }
    prefault_writable(block, MemoryArena::kHugeBlockSize);
    kept.keep_spare(block);
  });
  if (!queued) kept.spare_refused();
}

}  // namespace

MemoryArena::~MemoryArena() {
  const bool large = reserved_ >= kTrimAfterBytes;
  blocks_.clear();
  kept_huge_blocks().keep(huge_blocks_);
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
  std::uint8_t* block = kept_huge_blocks().take();
  if (block == nullptr) block = static_cast<std::uint8_t*>(map_huge_page_aligned(kHugeBlockSize));
  huge_blocks_.push_back(block);  // room was made before the mapping
  reserved_ += kHugeBlockSize;
  ready_spare_huge_block();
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
  const std::int64_t now = steady_millis();
  kept_huge_blocks().drop(now - KeptHugeBlocks::kKeptIdleMillis);
  std::int64_t seen = last.load(std::memory_order_relaxed);
  if (now - seen < 250 || !last.compare_exchange_strong(seen, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
}

ArenaBlockReuse::ArenaBlockReuse() { kept_huge_blocks().hold(); }
ArenaBlockReuse::ArenaBlockReuse(const ArenaBlockReuse&) : ArenaBlockReuse() {}
ArenaBlockReuse::~ArenaBlockReuse() { kept_huge_blocks().release(); }

}  // namespace velmor::storage
