#pragma once
// MutableTable and FrozenTable: a branch's rows in memory, as an ordered map
// from InternalKey bytes to shared rows behind one reader-writer lock.
//
// Every entry carries its insertion sequence. A read view captures the active
// table by copying its handle with a visible bound (the next sequence at
// capture) so it keeps seeing exactly the rows present then, without holding
// the lock between reads; a frozen table sees the entries inserted before its
// rotation. Rows are shared immutable records and stay valid after the lock is
// released.
//
// Lock poisoning: a holder of the write lock that unwinds marks the table
// poisoned; any later use of the table is a fatal fault ("table memory read
// lock poisoned" / "table memory write lock poisoned").

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "storage/errors/table_runtime_error.h"
#include "storage/keys/byte_order.h"
#include "storage/table/storage_row.h"
#include "storage/table/table_facts.h"

namespace velmor::storage {

struct TableMemoryEntry {
  SharedRow row;
  std::uint64_t sequence = 0;
};

// The shared state of one in-memory table; shared by the branch state's live
// handle, the frozen table it becomes, every read view that captured it and
// every cursor open on it.
class TableMemory {
 public:
  using Map = std::map<Bytes, TableMemoryEntry, BytesLess>;

  // Read access for cursors: the lock must be held by the caller.
  std::shared_mutex& lock() const { return lock_; }
  const Map& map_unlocked() const { return map_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Marks the table poisoned (a write-lock holder failed mid-update).
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  friend class TableMemoryAccess;
  mutable std::shared_mutex lock_;
  std::atomic<bool> poisoned_{false};
  Map map_;
  std::optional<std::uint64_t> commit_min_;
  std::optional<std::uint64_t> commit_max_;
  std::uint64_t byte_total_ = 0;
  std::uint64_t next_sequence_ = 0;
};

struct MutableTable {
  std::shared_ptr<TableMemory> memory;
  // Set only on handles captured by read views: entries whose sequence is not
  // below it are invisible through this handle.
  std::optional<std::uint64_t> visible_bound;
  std::optional<TableFacts> captured_facts;
};

struct FrozenTable {
  TableFacts facts;
  std::shared_ptr<TableMemory> memory;
  std::uint64_t sequence_bound = 0;
};

struct MutableTableStats {
  std::optional<std::uint64_t> commit_min;
  std::optional<std::uint64_t> commit_max;
  std::uint64_t byte_total = 0;
  std::uint64_t next_sequence = 0;
};

struct PointLookupRequest {
  std::optional<std::uint64_t> max_version;
  std::optional<std::uint64_t> max_timestamp;
  Bytes lookup_key;  // physical key + NOT(max_version) big-endian, or + eight 0x00
  std::uint64_t probe_count = 0;
};

struct MemoryPointLookup {
  SharedRow row;               // null when none
  std::uint64_t examined = 0;  // visible entries reached
};

struct MemoryKeyHistory {
  std::vector<KeyedRow> rows;  // copies, newest first
  std::uint64_t count = 0;
};

MutableTable new_mutable_table();

// Inserts a row (consumed). An InternalKey already present, visible to anyone
// or not, is refused with DuplicateInternalKey and changes nothing.
std::expected<void, TableRuntimeError> mutable_table_insert(const MutableTable& table, KeyedRow row);
MutableTableStats mutable_table_stats(const MutableTable& table);
// Removes the keys (absent ones skipped) and restores the counters taken
// before the batch; the removed sequences are given out again.
void mutable_table_remove_keys(const MutableTable& table, const MutableTableStats& stats,
                               std::span<const Bytes> keys);

std::vector<SharedRow> mutable_table_rows(const MutableTable& table);
std::vector<SharedRow> frozen_table_rows(const FrozenTable& table);
SharedRow mutable_table_get(const MutableTable& table, BytesView internal_key);
SharedRow frozen_table_get(const FrozenTable& table, BytesView internal_key);
MemoryPointLookup mutable_table_point_lookup(const MutableTable& table, PointLookupRequest& request);
MemoryPointLookup frozen_table_point_lookup(const FrozenTable& table, PointLookupRequest& request);
MemoryKeyHistory mutable_table_key_history(const MutableTable& table, const PhysicalKey& key);
MemoryKeyHistory frozen_table_key_history(const FrozenTable& table, const PhysicalKey& key);

// The handle's captured facts when it has them, else the live facts.
TableFacts table_source_facts(const MutableTable& table);
// (visible bound, captured facts) of a captured handle; otherwise the next
// sequence and the live facts, read under one read lock.
std::pair<std::uint64_t, TableFacts> active_table_facts(const MutableTable& table);
std::uint64_t table_source_byte_total(const MutableTable& table);
std::uint64_t table_source_row_count(const MutableTable& table);
bool table_source_is_empty(const MutableTable& table);
// A first or last key from TableFacts must be a canonical InternalKey; one
// that is not is a fault of the table (fatal).
InternalKeyParts check_canonical_memory_keys(BytesView key);

// The read view of a memory table through a bound: what cursors and the
// branch reads use. Nothing is locked by these helpers.
inline bool entry_visible(const TableMemoryEntry& entry, std::optional<std::uint64_t> bound) {
  return !bound || entry.sequence < *bound;
}

}  // namespace velmor::storage
