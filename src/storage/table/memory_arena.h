#pragma once
// MemoryArena: bump allocation in large blocks for one in-memory table. Memory
// handed out is never freed on its own: it lives exactly as long as the arena,
// which lives as long as the last holder of its table (a branch state, a read
// view, a frozen table or a cursor). That is what lets readers walk the table
// without taking any lock: nothing they can reach is ever released under them.
//
// Not thread-safe: only the table's single writer allocates.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmor::storage {

class MemoryArena {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  // Past this many bytes the arena takes its blocks a huge page at a time
  // (see allocate). A released arena's huge blocks are kept for the next
  // large table while a runtime is open, up to a few and for a few seconds
  // (see ArenaBlockReuse), so a steady writer does not fault in and zero
  // every block of every new table.
  static constexpr std::size_t kHugeBlocksFrom = std::size_t{4} << 20;
  static constexpr std::size_t kHugeBlockSize = std::size_t{2} << 20;

  MemoryArena() = default;
  ~MemoryArena();
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;

  // `bytes` of storage aligned for any pointer-sized field.
  std::uint8_t* allocate(std::size_t bytes);
  // Bytes taken from the system, block headers included.
  std::size_t reserved_bytes() const { return reserved_; }

 private:
  std::uint8_t* allocate_block(std::size_t bytes);

  // A huge block mapped for the arena alone, so the pages it asked to be
  // huge are never handed to other heap allocations.
  std::uint8_t* map_huge_block();

  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::vector<std::uint8_t*> huge_blocks_;  // kHugeBlockSize each, unmapped with the arena
  std::uint8_t* cursor_ = nullptr;
  std::size_t remaining_ = 0;
  std::size_t reserved_ = 0;
};

// Gives the heap pages freed since the last call back to the system, at
// most once per 250 ms across the process (later calls meanwhile do
// nothing). Maintenance calls it after building tables: the buffers of a
// flush or compaction are freed into per-thread heaps that would otherwise
// keep them resident. Call without the runtime mutex: it walks every heap.
// Also unmaps the huge arena blocks kept for reuse (see MemoryArena) that
// nobody took for two seconds.
void return_free_heap();

// While one of these lives, the huge blocks of released tables are kept for
// the next large table (see MemoryArena); when the last one goes, every kept
// block is unmapped. An open runtime holds one, so nothing stays mapped for
// reuse once every database is closed.
class ArenaBlockReuse {
 public:
  ArenaBlockReuse();
  ArenaBlockReuse(const ArenaBlockReuse&);
  ArenaBlockReuse& operator=(const ArenaBlockReuse&) { return *this; }
  ~ArenaBlockReuse();
};

}  // namespace velmor::storage
