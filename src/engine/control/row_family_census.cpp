/*
 * Counts the live rows of a row family in one space of a branch, as seen at the latest version.
 * The three count methods differ only in the family they pass to count_live_rows, which resolves
 * the branch, scans the rows and counts them.
 */
#include "engine/control/row_family_census.h"

#include <algorithm>

#include "engine/control/database.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {

namespace {

std::expected<std::uint64_t, EngineError> count_live_rows(const DataScope& scope, RowFamily family) {
  // Looks the branch up by name for each count, so a deleted branch gives the not-found error and
  // not a zero.
  auto record = scope.control_plane.require_active(scope.branch);
  if (!record) return std::unexpected(std::move(record.error()));
  // The key is built from family and space alone, which makes it the prefix of the rows to scan.
  auto rows = scan_prefix_rows(scope.database.storage(), record->storage_branch_id, family_storage_space(family),
                               build_row_key(family, scope.space), AsOfPoint::latest(), std::nullopt, std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Deleted rows can come back from the scan as tombstones: 5 rows with 2 tombstones count as 3.
  return static_cast<std::uint64_t>(
      std::count_if(rows->begin(), rows->end(), [](const EngineRow& row) { return !row.is_tombstone; }));
}

}  // namespace

std::expected<std::uint64_t, EngineError> RowFamilyCensus::kv_count(const DataScope& scope) const {
  return count_live_rows(scope, RowFamily::KvPair);
}

std::expected<std::uint64_t, EngineError> RowFamilyCensus::json_count(const DataScope& scope) const {
  return count_live_rows(scope, RowFamily::JsonDocument);
}

std::expected<std::uint64_t, EngineError> RowFamilyCensus::event_count(const DataScope& scope) const {
  return count_live_rows(scope, RowFamily::Event);
}

std::expected<std::vector<VectorCollectionCensus>, EngineError> RowFamilyCensus::vector_collections(
    const DataScope&) const {
  return std::vector<VectorCollectionCensus>{};
}

std::expected<std::vector<GraphCensus>, EngineError> RowFamilyCensus::graphs(const DataScope&) const {
  return std::vector<GraphCensus>{};
}

}  // namespace velmor::engine
