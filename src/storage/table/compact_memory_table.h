#pragma once
// CompactMemoryTable: an immutable sorted run of rows held in memory in a
// packed form, for the level tables an in-memory runtime keeps instead of
// table objects. A table object repeats the branch and space of every key and
// stores each physical key twice (in the internal key and again in the row);
// here the bytes all physical keys share are kept once per table, each key
// once, and versions and timestamps as offsets from the table's smallest, in
// the fewest bytes the table's range needs.
//
// Layout: one byte buffer of rows in InternalKey order; each row is
//   varint suffix length | physical key suffix (after the shared prefix) |
//   version - min version (version_width bytes, little-endian) |
//   timestamp - min timestamp (timestamp_width bytes) | flags |
//   expiry (8 bytes, only when flagged) | varint value length | value, or,
//   for a value the table's keeper holds (flagged), its address (8 bytes),
//   or, for a value the table's composer makes (flagged), the piece it
//   makes it of in place of the value.
// Beside it: the offset of every 16th row (seeks and cursors), a key filter
// and a hash index from each physical key to its newest version's row, so a
// point read costs about the filter's cache line, the index bucket and the
// row.
//
// Built once by one thread, then only read: safe to share between threads.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/function_ref.h"

#include "storage/base/page_mapped_allocator.h"
#include "storage/base/row_value_writer.h"

#include "storage/errors/table_runtime_error.h"
#include "storage/table/in_place_key_index.h"
#include "storage/table/memory_key_filter.h"
#include "storage/table/mutable_table.h"
#include "storage/table/table_source.h"

namespace velmor::storage {

class CompactMemoryTable {
 public:
  // One row, read in place.
  struct RowView {
    BytesView suffix;  // the physical key after the table's prefix
    std::uint64_t commit_version = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t expiry = 0;
    bool tombstone = false;
    // The value, or when `composed` the piece the table's composer makes it
    // of: read it through value_into.
    BytesView value;
    bool composed = false;
    std::uint32_t next = 0;  // offset of the following row (the data size after the last)
  };

  std::uint64_t row_count() const { return row_count_; }
  // Memory the table holds: rows, seek offsets, filter and index, and what
  // its keeper holds.
  std::uint64_t resident_bytes() const;
  // About what the same rows take as a table object, for decisions made on
  // table sizes (compaction windows and level targets).
  std::uint64_t stored_bytes_estimate() const { return stored_estimate_; }
  const Bytes& first_key() const { return first_key_; }
  // The bytes every row's physical key starts with (cut from the rows).
  const Bytes& prefix() const { return prefix_; }
  const Bytes& last_key() const { return last_key_; }
  std::uint64_t commit_min() const { return version_base_; }
  std::uint64_t commit_max() const { return commit_max_; }
  std::uint64_t timestamp_min() const { return timestamp_base_; }
  std::uint64_t timestamp_max() const { return timestamp_max_; }

  // Offset 0 is the first row; offsets come from the walks below.
  RowView row_at(std::uint32_t offset) const;
  std::uint32_t end_offset() const { return static_cast<std::uint32_t>(data_.size()); }
  // The row's whole InternalKey compared with `key` (byte order).
  int compare_row_key(const RowView& row, BytesView key) const;
  // True when the row's physical key is `physical`.
  bool row_has_physical(const RowView& row, BytesView physical) const;
  // The offset of the first row whose InternalKey is not below `key`
  // (end_offset() when none).
  std::uint32_t seek(BytesView key) const;
  // The offset of the newest version of `physical` (its memory_key_hash is
  // `hash`), or none.
  std::optional<std::uint32_t> find_newest(BytesView physical, std::uint64_t hash) const;
  // Starts loading the filter block and the index bucket find_newest of
  // `physical` (its hash `hash`) reads.
  void prefetch_newest(BytesView physical, std::uint64_t hash) const;
  // The row's value copied into `out`.
  void value_into(const RowView& row, Bytes& out) const;
  // The row copied out whole.
  KeyedRow keyed_row(const RowView& row) const;
  // The same into `out`, reusing its buffers: a cursor walking the table
  // allocates nothing once they are large enough.
  void keyed_row_into(const RowView& row, KeyedRow& out) const;
  // The row's fields; the key copied from `known_key` when given (it must be
  // the row's), decoded otherwise; the value only `with_value`.
  StorageRow storage_row(const RowView& row, bool with_value, const PhysicalKey* known_key) const;

 private:
  friend class CompactTableBuilder;
  friend class CompactKeyPlacer;
  CompactMemoryTable() = default;

  Bytes prefix_;
  // Sized before the rows are written: by a first walk over them, or by
  // what the caller knew of them (CompactRowsOutline).
  std::vector<std::uint8_t, UninitializedHugePageAllocator<std::uint8_t>> data_;
  std::vector<std::uint32_t> restarts_;  // offset of rows 0, 16, 32, ...
  std::optional<MemoryKeyFilter> filter_;
  std::optional<InPlaceKeyIndex> index_;
  std::uint64_t row_count_ = 0;
  std::uint64_t version_base_ = 0;
  std::uint64_t commit_max_ = 0;
  std::uint64_t timestamp_base_ = 0;
  std::uint64_t timestamp_max_ = 0;
  std::uint8_t version_width_ = 0;
  std::uint8_t timestamp_width_ = 0;
  std::uint64_t stored_estimate_ = 0;
  Bytes first_key_;
  Bytes last_key_;
  // Holds the values rows point to instead of holding them (a bulk write's
  // values where its reader decoded them), for as long as the table lives.
  std::shared_ptr<const void> keeper_;
  std::uint64_t kept_bytes_ = 0;
  // Makes the values of the rows that hold a piece of theirs.
  std::shared_ptr<const RowValueComposer> composer_;
};

inline constexpr std::uint32_t kCompactRestartInterval = 16;

// Packs the rows a frozen table shows (in key order, in two walks: one to size
// the table, one to fill it; see CompactRowsOutline for one). None when the rows do not suit the packed form
// (no rows, a key too short to be an InternalKey, or more than 4 GiB of
// rows): the caller builds a table object instead. Gives up and answers none
// when `stop` turns true between rows.
std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError> build_compact_memory_table(
    const FrozenTable& frozen, const std::function<bool()>& stop = {});

// One row for build_compact_memory_table_from_rows, seen in place.
struct CompactRowInput {
  BytesView internal_key;
  std::uint64_t timestamp = 0;
  std::uint64_t expiry = 0;
  bool tombstone = false;
  BytesView value;
  // When set, the value is not held anywhere: row `value_row` of the writer
  // is written straight into the table (and `value` is not read).
  const RowValueWriter* value_writer = nullptr;
  std::size_t value_row = 0;
  // `value` lies in memory the table's keeper holds: the row may point to
  // it rather than hold a copy.
  bool value_kept = false;
  // What the writer writes is a piece the table's composer makes the
  // row's value of: the table keeps the piece.
  bool value_composed = false;
  // The length of the writer's value for the row, when the caller has it
  // already (kValueSizeUnknown otherwise): the table then does not ask the
  // writer again. It must be what value_writer->value_size(value_row) says.
  static constexpr std::size_t kValueSizeUnknown = SIZE_MAX;
  std::size_t known_value_size = kValueSizeUnknown;

  // The length of the row's value; what the table takes of it.
  [[gnu::always_inline]] std::size_t value_size() const {
    if (value_writer == nullptr) return value.size();
    return known_value_size != kValueSizeUnknown ? known_value_size : value_writer->value_size(value_row);
  }
  std::size_t taken_size() const { return value_writer != nullptr ? value_writer->size(value_row) : value.size(); }
};

// Packs rows given in ascending InternalKey order (a bulk write's rows,
// sorted by the writer). A repeated or misordered key is refused as a frozen
// table's would be; none when the rows do not suit the packed form.
std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError>
build_compact_memory_table_from_rows(std::span<const CompactRowInput> rows);
// The same for rows made as they are packed: `walk(visit)` hands every row to
// `visit` in that order, the same rows each time it is called (twice; once
// when given an outline that holds), and
// answers false when `visit` stopped it; no list of the rows is held. A row's
// key, and its value unless kept, are read only while its `visit` runs: the
// walk may make each key in a buffer it reuses. `keeper`, when given, holds
// the memory of the rows' kept values (`bytes` of it) for the table, and its
// composer, when given, makes the values of the rows whose writer writes a
// piece (value_composed).
struct CompactValueKeeper {
  std::shared_ptr<const void> holder;
  std::uint64_t bytes = 0;
  std::shared_ptr<const RowValueComposer> composer = nullptr;
};
// What a caller knows of its rows before they are walked, to have them packed
// in one walk instead of a sizing walk and a packing walk: their number, the
// least and greatest commit version and timestamp among them, the keys of
// the first and the last row the walk hands, and compact_outline_row_bytes
// summed over the rows. The walk checks all of it as it packs; when any of
// it does not hold, the rows are packed in two walks, and the table is the
// same either way.
struct CompactRowsOutline {
  std::uint64_t rows = 0;
  std::uint64_t version_min = 0;
  std::uint64_t version_max = 0;
  std::uint64_t timestamp_min = 0;
  std::uint64_t timestamp_max = 0;
  BytesView first_key;
  BytesView last_key;
  std::uint64_t row_bytes = 0;
};
// What `row`, whose internal key is `internal_key_size` bytes long, adds to
// an outline's row_bytes; `kept` when the table is given a keeper.
std::uint64_t compact_outline_row_bytes(std::size_t internal_key_size, const CompactRowInput& row, bool kept);

// The same worked out inline from the row's sizes, for a caller that adds up
// a great many rows: a row without expiry whose value takes `taken` bytes
// (CompactRowInput::taken_size()), `pointed` when the table points to the
// value instead of holding it (compact_points_to_kept_value).
inline constexpr std::size_t kCompactKeptValueAddressBytes = sizeof(const std::uint8_t*);
// Whether a table given a keeper points to a kept value of `value_size`
// bytes (held in memory the keeper holds, not made by a writer): only when
// the address is shorter than the value.
constexpr bool compact_points_to_kept_value(std::size_t value_size) {
  return value_size > kCompactKeptValueAddressBytes;
}
constexpr std::size_t compact_varint_size(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}
constexpr std::uint64_t compact_outline_row_bytes(std::size_t internal_key_size, std::size_t taken, bool pointed) {
  const std::size_t physical = internal_key_size - 8;
  return compact_varint_size(physical) + physical + 1 + compact_varint_size(taken) +
         (pointed ? kCompactKeptValueAddressBytes : taken);
}

std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError>
build_compact_memory_table_from_walk(FunctionRef<bool(FunctionRef<bool(const CompactRowInput&)>)> walk,
                                     CompactValueKeeper keeper = {}, const CompactRowsOutline* outline = nullptr);
// The same for a walk that hands the rows a run at a time: `walk(visit)`
// calls `visit(run)` with the rows in order, a run after another (runs of
// any length), and answers false when `visit` stopped it. A run's keys, and
// its values unless kept, are read only while its `visit` runs. The table
// is the one the rows handed one by one give; per row it saves a call
// through a reference, which a large bulk write notices.
std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError>
build_compact_memory_table_from_runs(FunctionRef<bool(FunctionRef<bool(std::span<const CompactRowInput>)>)> walk,
                                     CompactValueKeeper keeper = {}, const CompactRowsOutline* outline = nullptr);

// A compact table standing as a frozen table: the same answers the frozen
// table functions give for a skiplist table that holds the same rows.
std::vector<KeyedRow> compact_table_rows(const CompactMemoryTable& table);
void visit_compact_table_rows(const CompactMemoryTable& table, FunctionRef<bool(KeyedRow&&)> visit);
SharedRow compact_table_get(const CompactMemoryTable& table, BytesView internal_key);
MemoryPointLookup compact_table_point_lookup(const CompactMemoryTable& table, PointLookupRequest& request);
MemoryKeyHistory compact_table_key_history(const CompactMemoryTable& table, const PhysicalKey& key);
// The facts a frozen table records, for a compact table: every row visible,
// `byte_total` what the same rows charge in an active table.
TableFacts compact_table_facts(const CompactMemoryTable& table, std::uint64_t byte_total);

// The read path's view of a compact table.
class CompactTableSource final : public TableSource {
 public:
  // A table packed from a table object may carry what the object knew:
  // its key facts and its size.
  struct PackedFrom {
    std::optional<TableKeyFacts> key_facts;
    std::uint64_t object_bytes = 0;
  };
  explicit CompactTableSource(std::shared_ptr<const CompactMemoryTable> table) : table_(std::move(table)) {}
  CompactTableSource(std::shared_ptr<const CompactMemoryTable> table, PackedFrom packed_from)
      : table_(std::move(table)), key_facts_(packed_from.key_facts), object_bytes_(packed_from.object_bytes) {}

  std::expected<std::optional<StorageRow>, TableRuntimeError> point_read(
      const PointLookupRequest& request) const override;
  void prefetch_point(const PointLookupRequest& request) const override;
  std::expected<std::vector<KeyedRow>, TableRuntimeError> key_versions(BytesView physical_key) const override;
  TableRowCursorPtr open_cursor(std::optional<ScanRange> range) const override;
  std::uint64_t row_count() const override { return table_->row_count(); }
  std::optional<TableKeyFacts> key_facts() const override { return key_facts_; }
  // What the rows take as a table object, for decisions made on table sizes:
  // the object's size when the table was packed from one, else the
  // table's estimate.
  std::uint64_t stored_bytes() const { return object_bytes_ != 0 ? object_bytes_ : table_->stored_bytes_estimate(); }

  const CompactMemoryTable& table() const { return *table_; }

 private:
  std::shared_ptr<const CompactMemoryTable> table_;
  std::optional<TableKeyFacts> key_facts_;
  std::uint64_t object_bytes_ = 0;
};

}  // namespace velmor::storage
