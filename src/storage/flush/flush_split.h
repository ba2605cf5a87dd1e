#pragma once
// Split planning of the durable flush: a frozen table whose key range spans
// a lot of level-1 data is cut into up to four outputs, at keys where whole
// level-1 tables sit between two neighbouring keys of the frozen table. A
// later compaction of each output into level 1 then rewrites only the tables
// its own keys overlap, instead of every table between the frozen table's
// first and last key.
//
// The plan is one pass over the frozen rows with cursors over level 1 that
// only move forward, and one binary search per split key when cutting.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "storage/branch/branch_state.h"
#include "storage/base/bytes.h"
#include "storage/keys/storage_row.h"
#include "storage/table/table_builder.h"

namespace velmor::storage {

// Level-1 bytes between two neighbouring frozen keys that make a split worth it.
inline constexpr std::uint64_t kFlushSplitGapBytes = 32ull << 20;
// At most three split keys: four outputs.
inline constexpr std::size_t kMaxFlushSplitKeys = 3;

// One level-1 table as the plan sees it: its physical key range and size.
struct SplitPlanTable {
  Bytes first;
  Bytes last;
  std::uint64_t byte_count = 0;
};

// What the plan reads of one row: its internal key, seen where the row is
// held, and the size of its value. A flush plans over these instead of
// copies of its rows.
struct FlushRowShape {
  BytesView internal_key;
  std::uint64_t value_size = 0;
};
std::vector<FlushRowShape> flush_row_shapes(std::span<const KeyedRow> rows);

// The level-1 tables of `state` with a non-empty first and last key, in
// level order; none when the branch has fewer than two levels.
std::vector<SplitPlanTable> flush_split_tables(const BranchState& state);

// The split keys (physical keys of rows, ascending, at most three) for rows
// sorted by InternalKey over the sorted, non-overlapping `tables`.
std::vector<Bytes> plan_flush_split_keys(std::span<const SplitPlanTable> tables, std::span<const FlushRowShape> rows,
                                         std::uint64_t gap_bytes = kFlushSplitGapBytes);

// The row ranges [begin, end) the split keys cut `rows` into: each range ends
// before the first row whose physical key is at or above its split key, so
// every version of one key stays in one range. Empty ranges are dropped; no
// key gives the one range of all rows (none for no rows).
std::vector<std::pair<std::size_t, std::size_t>> split_flush_rows(std::span<const FlushRowShape> rows,
                                                                  std::span<const Bytes> split_keys);

// Cuts every range of `groups` whose table (built with `options`) could pass
// `cap_bytes` (`TableBytesBound`) into consecutive ranges that fit it, only
// between two physical keys: a key whose versions would carry a range past
// the cap starts a range of its own, which stays whole however large (one
// key's versions never span two tables). No cap (0) leaves the ranges as
// they are.
std::vector<std::pair<std::size_t, std::size_t>> cap_flush_groups(
    std::span<const FlushRowShape> rows, std::vector<std::pair<std::size_t, std::size_t>> groups, std::uint64_t cap_bytes,
    const TableBuilderOptions& options);

// What the cap reads of a row where its key cannot be kept in view: the
// sizes of its internal key and value, and whether its physical key is the
// one of the row before it.
struct FlushRowSize {
  std::uint64_t key_bytes = 0;
  std::uint64_t value_bytes = 0;
  bool continues_key = false;
};
// cap_flush_groups over those.
std::vector<std::pair<std::size_t, std::size_t>> cap_flush_row_sizes(
    std::span<const FlushRowSize> rows, std::vector<std::pair<std::size_t, std::size_t>> groups, std::uint64_t cap_bytes,
    const TableBuilderOptions& options);

}  // namespace velmor::storage
