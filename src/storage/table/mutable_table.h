#pragma once
// MutableTable and FrozenTable: a branch's rows in memory.
//
// The rows live in a TableMemory: a skiplist whose nodes (key, value and row
// fields inline) sit in the table's own arena, and a hash index from each
// physical key to its newest node, which point reads go through instead of
// searching the skiplist. One writer inserts at a time
// (the runtime mutex serialises commits on a branch); readers never lock:
// they follow links published with release stores, and nothing they reach is
// freed while they hold the table. A scan or a point read therefore never
// waits for a commit, and a commit never waits for a reader.
//
// Every entry carries its insertion sequence. A read view captures the active
// table by copying its handle with a visible bound (the next sequence at
// capture) and the counts of that moment, so it keeps seeing exactly the rows
// present then; a frozen table sees the entries inserted before its rotation
// and is never written again.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/function_ref.h"
#include "storage/errors/table_runtime_error.h"
#include "storage/keys/byte_order.h"
#include "storage/table/in_place_key_index.h"
#include "storage/table/memory_arena.h"
#include "storage/table/memory_key_filter.h"
#include "storage/table/memory_skiplist.h"
#include "storage/table/node_hash_index.h"
#include "storage/keys/storage_row.h"
#include "storage/table/table_facts.h"

namespace velmor::storage {

// What the commit path, the budget and read views need of a table: figures
// only, no keys.
struct MemoryTableCounts {
  std::optional<std::uint64_t> commit_min;
  std::optional<std::uint64_t> commit_max;
  std::uint64_t row_count = 0;  // every entry, whatever a bound hides
  std::uint64_t byte_total = 0;
  friend bool operator==(const MemoryTableCounts&, const MemoryTableCounts&) = default;
};

// What a frozen table's memory gains once build_frozen_table_filter ran: a
// filter of its physical keys, and a hash index from each key to its newest
// entry, so a point read reaches the row without the skiplist search.
struct FrozenKeyIndex {
  MemoryKeyFilter filter;
  InPlaceKeyIndex index;                   // memory_key_hash -> position in `nodes`
  std::vector<const SkiplistNode*> nodes;  // each key's newest entry, in key order
};

// The shared state of one in-memory table; shared by the branch state's live
// handle, the frozen table it becomes, every read view that captured it and
// every cursor open on it.
class TableMemory {
 public:
  TableMemory() : rows_(arena_) {}
  ~TableMemory();
  TableMemory(const TableMemory&) = delete;
  TableMemory& operator=(const TableMemory&) = delete;

  // Lock-free for readers; see MemorySkiplist for the contract.
  const MemorySkiplist& rows() const { return rows_; }
  // Each physical key's first node in `rows`, kept by the writer as it
  // inserts and removes; lock-free for readers (see NodeHashIndex).
  const NodeHashIndex& hash_index() const { return hash_index_; }
  // Bytes the arena took from the system (the hash index's are apart).
  std::size_t reserved_bytes() const { return arena_.reserved_bytes(); }

  // The key filter and index over every key the table holds, once a table
  // that takes no more rows has them (see build_frozen_table_filter); until
  // then none.
  const FrozenKeyIndex* key_index() const { return key_index_.load(std::memory_order_acquire); }
  // Publishes `index` unless the table has one already (a racing builder
  // won); false then, and `index` is dropped.
  bool publish_key_index(std::unique_ptr<const FrozenKeyIndex> index);

 private:
  friend class TableMemoryWriter;
  // Set once, owned by the table, freed with it.
  std::atomic<const FrozenKeyIndex*> key_index_{nullptr};
  MemoryArena arena_;
  MemorySkiplist rows_;
  NodeHashIndex hash_index_;
  // Written by the single writer, read by the writer's thread or after a
  // capture; atomics keep a stray concurrent reader well defined.
  std::atomic<std::uint64_t> row_count_{0};
  std::atomic<std::uint64_t> byte_total_{0};
  std::atomic<std::uint64_t> next_sequence_{0};
  std::atomic<std::uint64_t> commit_min_{0};
  std::atomic<std::uint64_t> commit_max_{0};
  std::atomic<bool> has_commits_{false};
};

struct MutableTable {
  std::shared_ptr<TableMemory> memory;
  // Set only on handles captured by read views: entries whose sequence is not
  // below it are invisible through this handle.
  std::optional<std::uint64_t> visible_bound;
  std::optional<MemoryTableCounts> captured_counts;
};

class CompactMemoryTable;

// A table that takes no more rows, read before the levels: an active table
// rotated out (`memory`, its entries below `sequence_bound`), or the rows of
// a bulk write packed at once (`compact`, every row visible; `memory` null).
struct FrozenTable {
  TableFacts facts;
  std::shared_ptr<TableMemory> memory;
  std::uint64_t sequence_bound = 0;
  std::shared_ptr<const CompactMemoryTable> compact;
};

// Whether two handles stand for the same frozen table.
inline bool same_frozen_table(const FrozenTable& a, const FrozenTable& b) {
  return a.memory == b.memory && a.compact == b.compact;
}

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
  // Tables probed; a statistic, counted also through a const request so that
  // a table source never copies the request (and its key) to count.
  mutable std::uint64_t probe_count = 0;
  // False when only the row's fields matter (is there a version, is it a
  // deletion): in-memory tables then copy no value.
  bool with_value = true;
  // The physical key being looked up, when the caller holds it decoded: an
  // in-memory hit copies it instead of decoding the stored key again. It must
  // be the key `lookup_key` was built from.
  const PhysicalKey* known_key = nullptr;
  // memory_key_hash of the physical part of `lookup_key`, worked out by the
  // first in-memory key filter that needs it and reused by the others (see
  // point_request_key_hash).
  mutable std::uint64_t key_hash = 0;
  mutable bool key_hash_known = false;
};

// The request's key hash for MemoryKeyFilter probes; the lookup key must not
// change after the first call.
std::uint64_t point_request_key_hash(const PointLookupRequest& request, BytesView physical);

struct MemoryPointLookup {
  std::optional<StorageRow> row;  // none when no version qualifies
  std::uint64_t examined = 0;     // visible entries reached
};

struct MemoryKeyHistory {
  std::vector<KeyedRow> rows;  // copies, newest first
  std::uint64_t count = 0;
};

MutableTable new_mutable_table();
// The handle a read view keeps: the table as it is now, whatever is
// inserted later.
MutableTable capture_mutable_table(const MutableTable& table);

// Inserts a row. An InternalKey already present, visible to anyone or not, is
// refused with DuplicateInternalKey and changes nothing.
std::expected<void, TableRuntimeError> mutable_table_insert(const MutableTable& table, const KeyedRow& row);
// The version of the same physical key that sorts right after a newly
// inserted row: the next older version the table holds of that key.
struct OlderVersion {
  std::uint64_t commit_version = 0;
  bool tombstone = false;
};

// The same for a row whose InternalKey is `internal_key`; the row's key and
// value bytes are copied into the table, nothing else is allocated. With
// `older`, it receives the next older version of the key in this table (none
// when the table holds no other version), read off the insert's own search.
std::expected<void, TableRuntimeError> mutable_table_insert_row(const MutableTable& table, BytesView internal_key,
                                                                const StorageRow& row,
                                                                std::optional<OlderVersion>* older = nullptr);
// Inserts rows[i] under keys[i] in order, the searches of neighbouring rows
// run together (see MemorySkiplist::plan); the same outcome as inserting
// each with mutable_table_insert_row. Stops at the first refused row;
// `inserted` says how many went in before it.
std::expected<void, TableRuntimeError> mutable_table_insert_rows(const MutableTable& table,
                                                                 std::span<const BytesView> keys,
                                                                 std::span<const StorageRow> rows,
                                                                 std::size_t& inserted);
MutableTableStats mutable_table_stats(const MutableTable& table);
// Removes the keys (absent ones skipped) and restores the counters taken
// before the batch; the removed sequences are given out again.
void mutable_table_remove_keys(const MutableTable& table, const MutableTableStats& stats,
                               std::span<const Bytes> keys);

// A row of a table node, copied out.
KeyedRow memory_node_row(const SkiplistNode& node);
inline bool memory_node_visible(const SkiplistNode& node, std::optional<std::uint64_t> bound) {
  return !bound || node.sequence() < *bound;
}

std::vector<KeyedRow> mutable_table_rows(const MutableTable& table);
std::vector<KeyedRow> frozen_table_rows(const FrozenTable& table);
// The same rows in key order, one at a time, without holding them all; the
// walk ends early when `visit` answers false.
void visit_frozen_table_rows(const FrozenTable& table, FunctionRef<bool(KeyedRow&&)> visit);

// A frozen table's rows in key order, taken one at a time: a flush building
// several outputs moves on from where the last one ended. The walk holds the
// table's memory, so the views a skiplist table's walk hands out stay valid
// while it lives. A packed table has no internal key in place: its walk makes
// each key (and a value made from a kept piece) in a buffer of its own, valid
// until the next call.
class FrozenRowWalk {
 public:
  explicit FrozenRowWalk(const FrozenTable& table);
  // The next row's internal key and value; false at the end.
  bool next_view(BytesView& internal_key, BytesView& value);
  // The next row, copied out; none at the end.
  std::optional<KeyedRow> next_row();

 private:
  const SkiplistNode* advance();

  std::shared_ptr<const TableMemory> memory_;
  std::uint64_t sequence_bound_ = 0;
  const SkiplistNode* next_ = nullptr;
  // A packed table's walk: the next row's offset, and the key of the row
  // handed out last, assembled here (and its value, when the table makes it).
  std::shared_ptr<const CompactMemoryTable> compact_;
  std::uint32_t compact_next_ = 0;
  Bytes compact_key_;
  Bytes compact_value_;
};
SharedRow mutable_table_get(const MutableTable& table, BytesView internal_key);
SharedRow frozen_table_get(const FrozenTable& table, BytesView internal_key);
MemoryPointLookup mutable_table_point_lookup(const MutableTable& table, PointLookupRequest& request);
MemoryPointLookup frozen_table_point_lookup(const FrozenTable& table, PointLookupRequest& request);
// Builds and publishes the key filter and index of a frozen table, unless it
// has them. They cover every entry of the table's memory, whatever the frozen
// handle's bound hides, so they never rule out a row any handle can see. Only
// for tables no longer written (a row inserted after the build would be
// missed by reads). Costs one walk of the table; the flush calls it first,
// off the commit path, so reads skip the frozen table long before its rows
// are built into a table object.
void build_frozen_table_filter(const FrozenTable& table);
MemoryKeyHistory mutable_table_key_history(const MutableTable& table, const PhysicalKey& key);
MemoryKeyHistory frozen_table_key_history(const FrozenTable& table, const PhysicalKey& key);

// The handle's captured counts when it has them, else the live ones. Copies
// no key.
MemoryTableCounts table_source_counts(const MutableTable& table);
// The counts with the first and last visible keys (copied).
TableFacts table_source_facts(const MutableTable& table);
// (visible bound, facts) of a captured handle; otherwise the next sequence
// and the live facts. Writer's thread only for a live handle.
std::pair<std::uint64_t, TableFacts> active_table_facts(const MutableTable& table);
std::uint64_t table_source_byte_total(const MutableTable& table);
std::uint64_t table_source_row_count(const MutableTable& table);
bool table_source_is_empty(const MutableTable& table);
// A first or last key from TableFacts must be a canonical InternalKey; one
// that is not is a fault of the table (fatal).
InternalKeyParts check_canonical_memory_keys(BytesView key);

}  // namespace velmor::storage
