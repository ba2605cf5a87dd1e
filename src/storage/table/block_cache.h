#pragma once
// TableBlockCache: the shared cache of pieces of immutable table objects
// (data-block frames and their entry-offset tables). Shards chosen by a fixed
// hash of the key; each shard is a least-recently-used map with byte charges
// whose sum never exceeds the shard's capacity. The recency and free lists
// are threaded through a slot array by u32 slot numbers, so a hit, an
// insertion or an eviction moves a few numbers and allocates nothing but the
// new key's copy.
//
// Values are immutable and shared: eviction never invalidates a value a
// reader still holds.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "storage/errors/table_runtime_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

enum class BlockCacheEntryKind : std::uint8_t { FrameBytes = 0, EntryOffsets = 3 };

struct TableBlockCacheKey {
  Bytes table_cache_id;  // 1..=512 bytes
  BlockCacheEntryKind entry_kind = BlockCacheEntryKind::FrameBytes;
  std::uint64_t frame_offset = 0;
  std::uint32_t frame_len = 0;
  std::optional<std::uint32_t> data_block_index;
  bool operator==(const TableBlockCacheKey&) const = default;
};

using BlockCacheValue = std::shared_ptr<const Bytes>;

enum class CacheInsertKind : std::uint8_t { Inserted, Present, Disabled, TooLarge, NoRoom };

struct CacheInsertOutcome {
  CacheInsertKind kind = CacheInsertKind::Inserted;
  BlockCacheValue value;
};

struct BlockCacheShardStats {
  std::uint64_t lookup_hits = 0;
  std::uint64_t lookup_misses = 0;
  std::uint64_t inserted = 0;
  std::uint64_t present = 0;
  std::uint64_t evicted = 0;
  std::uint64_t no_room = 0;
  std::uint64_t invalidated = 0;
  std::uint64_t too_large = 0;
  std::uint64_t disabled = 0;
  std::uint64_t entries = 0;
  std::uint64_t charged_bytes = 0;
  std::uint64_t capacity_bytes = 0;
};

class TableBlockCache {
 public:
  // `shard_capacities` holds at least one entry; every shard is enabled.
  explicit TableBlockCache(const std::vector<std::uint64_t>& shard_capacities);
  TableBlockCache(const TableBlockCache&) = delete;
  TableBlockCache& operator=(const TableBlockCache&) = delete;
  // Empties the frame buffer pool once its frames went back to it, so a
  // closed database leaves no pooled buffers behind.
  ~TableBlockCache();

  std::size_t shard_count() const { return shards_.size(); }
  std::size_t shard_for(const TableBlockCacheKey& key) const;

  // Counted lookup; a hit becomes the most recently used entry.
  BlockCacheValue get(const TableBlockCacheKey& key);
  BlockCacheValue get_uncounted(const TableBlockCacheKey& key);
  // Membership only: recency and counters are untouched.
  bool contains(const TableBlockCacheKey& key);
  // Evicts least recently used entries to make room.
  std::expected<CacheInsertOutcome, TableRuntimeError> get_or_insert(TableBlockCacheKey key, BlockCacheValue value,
                                                                     std::uint64_t charge);
  // Never evicts: NoRoom when the shard is too full.
  std::expected<CacheInsertOutcome, TableRuntimeError> insert_if_room(TableBlockCacheKey key, BlockCacheValue value,
                                                                      std::uint64_t charge);
  // Whether insert_if_room would find room for `charge` now (a hint: another
  // thread may fill the shard before the insertion).
  bool has_room(const TableBlockCacheKey& key, std::uint64_t charge) const;
  std::uint64_t invalidate_table(BytesView table_cache_id);
  // The same for several tables in one pass over the shards; the count of
  // invalidated tables grows as one call per table would make it grow.
  std::uint64_t invalidate_tables(std::span<const BytesView> table_cache_ids);
  // Drops every entry whose table is not in `live` (every entry when empty).
  std::uint64_t retain_table_blocks(const std::set<Bytes>& live);

  std::uint64_t charged_bytes() const;
  BlockCacheShardStats shard_stats(std::size_t shard) const;
  // Slot number an entry occupies (tests of slot reuse); none when absent.
  std::optional<std::uint32_t> slot_of(const TableBlockCacheKey& key) const;
  bool shard_enabled(std::size_t shard) const;

 private:
  static std::uint64_t key_hash(const TableBlockCacheKey& key);
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Slot {
    std::optional<TableBlockCacheKey> key;
    BlockCacheValue value;
    std::uint64_t charge = 0;
    std::uint64_t hash = 0;  // key_hash(*key)
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;
  };
  // Key to slot: open addressing over (hash, slot) pairs, so a lookup walks
  // one array instead of a chain of nodes, and the key is kept once, in its
  // slot. At most half full.
  class SlotIndex {
   public:
    std::uint32_t find(std::uint64_t hash, const TableBlockCacheKey& key, const std::vector<Slot>& slots) const;
    void insert(std::uint64_t hash, std::uint32_t slot);
    void erase(std::uint64_t hash, std::uint32_t slot);
    std::size_t size() const { return size_; }

   private:
    struct Entry {
      std::uint64_t hash = 0;
      std::uint32_t slot = kNone;
    };
    void grow();
    std::vector<Entry> entries_;  // a power of two long, or empty
    std::size_t size_ = 0;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::vector<Slot> slots;
    SlotIndex index;
    std::uint64_t charged_bytes = 0;
    std::uint32_t lru_head = kNone;  // least recently used
    std::uint32_t lru_tail = kNone;  // most recently used
    std::uint32_t free_head = kNone;
    std::uint64_t capacity_bytes = 0;
    bool enabled = true;
    BlockCacheShardStats stats;
  };

  std::expected<CacheInsertOutcome, TableRuntimeError> insert(TableBlockCacheKey key, BlockCacheValue value,
                                                              std::uint64_t charge, bool may_evict);
  BlockCacheValue lookup(const TableBlockCacheKey& key, bool counted);
  static void unlink(Shard& shard, std::uint32_t slot);
  static void link_tail(Shard& shard, std::uint32_t slot);
  static void store(Shard& shard, std::uint64_t hash, TableBlockCacheKey key, BlockCacheValue value,
                    std::uint64_t charge);
  static void remove(Shard& shard, std::uint32_t slot);
  static void refresh_stats(Shard& shard);

  std::vector<std::unique_ptr<Shard>> shards_;
};

using SharedBlockCache = std::shared_ptr<TableBlockCache>;

// A cache of `capacity_bytes` in the shards the budget derives for the given
// parallelism. None for 0 bytes.
SharedBlockCache new_table_block_cache(std::uint64_t capacity_bytes,
                                       std::optional<std::uint64_t> parallelism = std::nullopt);

// SipHash-1-3 under the all-zero key (the shard choice).
std::uint64_t siphash13_zero_key(BytesView bytes);

}  // namespace velmor::storage
