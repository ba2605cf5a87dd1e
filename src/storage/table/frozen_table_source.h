#pragma once
// FrozenTableSource: a level table whose rows stay where a frozen table holds
// them, in its arena. Turning a frozen table into a level-0 table is then a
// matter of wrapping it: no row is copied, the flush takes no time worth
// speaking of and the rows keep their compact form. Reads are lock-free like
// every read of an in-memory table, since a frozen table is never written.
//
// A point read first asks a filter of the table's physical keys (about ten
// bits a key, one false "maybe" in a hundred), so a read of a key the table
// does not hold costs a few hashed bit tests instead of a search: with many
// level-0 tables most of them are skipped.
//
// Defined in the header so that it stays a thin adapter over the frozen
// table's own read functions.

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "storage/table/memory_range_cursor.h"
#include "storage/table/scan_bounded_cursor.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

// A Bloom filter over byte strings: no false "absent", few false "maybe".
class PhysicalKeyFilter {
 public:
  explicit PhysicalKeyFilter(std::size_t keys) : words_(std::max<std::size_t>(1, (keys * 10 + 63) / 64), 0) {}

  void add(BytesView key) {
    for_each_bit(key, [&](std::size_t bit) {
      words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
      return true;
    });
  }
  bool may_contain(BytesView key) const {
    return for_each_bit(key, [&](std::size_t bit) { return (words_[bit / 64] >> (bit % 64) & 1) != 0; });
  }

 private:
  static constexpr int kProbes = 7;

  template <class Visit>
  bool for_each_bit(BytesView key, Visit&& visit) const {
    const std::uint64_t h = std::hash<std::string_view>{}(text_of(key));
    const std::uint64_t step = (h >> 33) | 1;
    const std::size_t bits = words_.size() * 64;
    for (int i = 0; i < kProbes; ++i) {
      if (!visit(static_cast<std::size_t>((h + static_cast<std::uint64_t>(i) * step) % bits))) return false;
    }
    return true;
  }

  std::vector<std::uint64_t> words_;
};

class FrozenTableSource final : public TableSource {
 public:
  explicit FrozenTableSource(FrozenTable table) : table_(std::move(table)), filter_(table_.facts.row_count) {
    for (const SkiplistNode* n = table_.memory->rows().first(); n; n = n->next(0)) {
      if (memory_node_visible(*n, table_.sequence_bound)) filter_.add(internal_key_physical_part(n->key()));
    }
  }

  std::expected<std::optional<StorageRow>, TableRuntimeError> point_read(
      const PointLookupRequest& request) const override {
    if (!filter_.may_contain(internal_key_physical_part(request.lookup_key))) return std::optional<StorageRow>();
    PointLookupRequest probe = request;
    return std::move(frozen_table_point_lookup(table_, probe).row);
  }

  std::expected<std::vector<KeyedRow>, TableRuntimeError> key_versions(BytesView physical_key) const override {
    if (!filter_.may_contain(physical_key)) return std::vector<KeyedRow>{};
    auto key = decode_physical_key(physical_key);
    if (!key) return std::vector<KeyedRow>{};  // no row of this table has an undecodable key
    return std::move(frozen_table_key_history(table_, *key).rows);
  }

  TableRowCursorPtr open_cursor(std::optional<ScanRange> range) const override {
    TableRowCursorPtr cursor = open_frozen_table_cursor(table_);
    if (range) cursor = std::make_unique<ScanBoundedCursor>(std::move(cursor), std::move(*range));
    return cursor;
  }

  // Every row of a frozen table is visible through its bound.
  std::uint64_t row_count() const override { return table_.facts.row_count; }

 private:
  FrozenTable table_;
  PhysicalKeyFilter filter_;
};

// A level table over a non-empty frozen table.
inline TableDescriptor frozen_table_descriptor(BranchLevel level, Bytes identity, const BranchId& source_branch,
                                               const FrozenTable& table) {
  if (!table.facts.first_key || !table.facts.last_key || !table.facts.commit_min || !table.facts.commit_max) {
    velmor::panic("a frozen table that becomes a level table holds rows");
  }
  TableDescriptor d;
  d.level = level;
  d.identity = std::move(identity);
  d.source_branch = source_branch;
  d.row_count = table.facts.row_count;
  d.first_key = table.facts.first_key;
  d.last_key = table.facts.last_key;
  d.commit_min = *table.facts.commit_min;
  d.commit_max = *table.facts.commit_max;
  std::uint64_t ts_min = UINT64_MAX;
  std::uint64_t ts_max = 0;
  for (const SkiplistNode* n = table.memory->rows().first(); n; n = n->next(0)) {
    if (!memory_node_visible(*n, table.sequence_bound)) continue;
    ts_min = std::min(ts_min, n->fields().timestamp);
    ts_max = std::max(ts_max, n->fields().timestamp);
  }
  d.timestamp_range = std::make_pair(ts_min, ts_max);
  d.source = std::make_shared<FrozenTableSource>(table);
  return d;
}

}  // namespace velmor::storage
