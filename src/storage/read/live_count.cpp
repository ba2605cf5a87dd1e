#include "storage/read/live_count.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "storage/keys/byte_order.h"
#include "storage/read/branch_scan.h"
#include "storage/table/memory_range_cursor.h"
#include "storage/table/scan_bounded_cursor.h"

namespace velmor::storage {
namespace {

struct LevelTableRef {
  std::size_t level = 0;
  std::size_t index = 0;
  PhysicalRange keys;
};

// Whether every row of `table` passes the target: then its key facts say
// what a read at the target sees of it.
bool table_below_target(const TableDescriptor& table, ReadTarget target) {
  if (target.kind == ReadTargetKind::Timestamp) {
    return table.timestamp_range && table.timestamp_range->second <= target.value;
  }
  return target.kind == ReadTargetKind::Latest || table.commit_max <= target.value;
}

bool table_inside_range(const TableDescriptor& table, const ScanRange& range) {
  return table.first_key && table.last_key && scan_range_contains(range, *table.first_key) &&
         scan_range_contains(range, *table.last_key);
}

// Whether an in-memory table holds a row whose physical key lies in `keys`.
std::expected<bool, BranchRuntimeError> memory_rows_within(TableRowCursorPtr cursor, const PhysicalRange& keys) {
  ScanRange within = PhysicalKeyRange{Bytes{}, ScanBound::included(keys.first), ScanBound::included(keys.last)};
  ScanBoundedCursor bounded(std::move(cursor), std::move(within));
  if (auto r = bounded.rewind(); !r) {
    return std::unexpected(BranchRuntimeError{BranchRuntimeError::TableRuntime{std::move(r.error())}});
  }
  return bounded.valid();
}

// The level tables that no other level table overlaps: sorted by first key,
// a table stands alone when it starts after every table before it ends and
// ends before the next one starts.
std::vector<LevelTableRef> lone_tables(std::vector<LevelTableRef> tables) {
  std::sort(tables.begin(), tables.end(),
            [](const LevelTableRef& a, const LevelTableRef& b) { return compare_bytes(a.keys.first, b.keys.first) < 0; });
  std::vector<LevelTableRef> out;
  const Bytes* furthest_end = nullptr;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const bool clear_before = furthest_end == nullptr || compare_bytes(tables[i].keys.first, *furthest_end) > 0;
    const bool clear_after =
        i + 1 == tables.size() || compare_bytes(tables[i].keys.last, tables[i + 1].keys.first) < 0;
    if (clear_before && clear_after) out.push_back(tables[i]);
    if (furthest_end == nullptr || compare_bytes(tables[i].keys.last, *furthest_end) > 0) {
      furthest_end = &tables[i].keys.last;
    }
  }
  return out;
}

// The own level tables a count may take from their facts.
std::expected<std::vector<LevelTableRef>, BranchRuntimeError> tables_counted_from_facts(
    const ReadView& view, const ScanRange& range, ReadTarget target, bool expiry_matters) {
  std::vector<LevelTableRef> out;
  // An inherited layer's rows share the branch's keys once rewritten; a view
  // reading any is merged whole.
  for (const InheritedLayer& layer : view.inherited) {
    if (inherited_layer_readable(layer.status) && level_table_count(layer.levels) > 0) return out;
  }
  std::vector<LevelTableRef> all;
  const TableLevels& levels = view.levels;
  for (std::size_t n = 0; n < levels.size(); ++n) {
    for (std::size_t i = 0; i < levels[n].size(); ++i) {
      auto keys = table_physical_range(levels[n][i]);
      if (!keys) return std::unexpected(keys.error());
      all.push_back(LevelTableRef{n, i, std::move(*keys)});
    }
  }
  for (LevelTableRef& ref : lone_tables(std::move(all))) {
    const TableDescriptor& table = levels[ref.level][ref.index];
    if (!table.source || !table_below_target(table, target) || !table_inside_range(table, range)) continue;
    const std::optional<TableKeyFacts> facts = table.source->key_facts();
    if (!facts || (expiry_matters && facts->expiring_key_count > 0)) continue;
    auto in_active = memory_rows_within(open_mutable_table_cursor(view.active), ref.keys);
    if (!in_active) return std::unexpected(in_active.error());
    bool shared = *in_active;
    for (std::size_t f = 0; !shared && f < view.frozen.size(); ++f) {
      auto in_frozen = memory_rows_within(open_frozen_table_cursor(view.frozen[f]), ref.keys);
      if (!in_frozen) return std::unexpected(in_frozen.error());
      shared = *in_frozen;
    }
    if (!shared) out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace

std::expected<LiveCount, BranchRuntimeError> read_view_count_live(const ReadView& view, const BranchScanRange& range,
                                                                  ReadTarget target,
                                                                  std::optional<std::uint64_t> instant) {
  if (auto r = check_read_target(view, range.branch); !r) return std::unexpected(r.error());
  if (auto r = check_timestamp_floor(view, target); !r) return std::unexpected(r.error());
  const bool expiry_matters = instant.has_value() || target.kind == ReadTargetKind::Timestamp;
  auto from_facts = tables_counted_from_facts(view, range.range, target, expiry_matters);
  if (!from_facts) return std::unexpected(from_facts.error());

  LiveCount count;
  const ReadView* merged = &view;
  ReadView rest;
  if (!from_facts->empty()) {
    rest = view;
    TableLevels& levels = rest.levels.edit();
    // Highest index first, so the indexes still to erase stay valid.
    std::sort(from_facts->begin(), from_facts->end(), [](const LevelTableRef& a, const LevelTableRef& b) {
      return a.level != b.level ? a.level > b.level : a.index > b.index;
    });
    for (const LevelTableRef& ref : *from_facts) {
      count.live += levels[ref.level][ref.index].source->key_facts()->live_key_count;
      levels[ref.level].erase(levels[ref.level].begin() + static_cast<std::ptrdiff_t>(ref.index));
    }
    count.tables_from_facts = from_facts->size();
    merged = &rest;
  }
  count.tables_read = level_table_count(merged->levels);
  auto visited = branch_scan_visit(*merged, range.range, target, std::nullopt, [&](const ScanRowView& row, RowSource) {
    const CursorRow& r = row.row;
    if (r.tombstone) return true;
    if (instant && r.expiry != 0 && r.expiry <= *instant) return true;
    ++count.live;
    return true;
  }, /*read_through=*/true);
  if (!visited) return std::unexpected(visited.error());
  return count;
}

}  // namespace velmor::storage
