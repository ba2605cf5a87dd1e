/*
 * Counts what a space holds, for the describe view. Key-value, JSON and event counts share one
 * prefix scan at the branch head, while vector collections and graphs are taken from their
 * services and reshaped into census entries. An error from a scan or a listing is passed on, so a
 * caller never receives a partial count.
 */
#include "engine/database/row_family_census.h"

#include <algorithm>
#include <limits>

#include "engine/control/database.h"
#include "engine/data/graph/graph_service.h"
#include "engine/data/vector/vector_service.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {

namespace {

// The whole prefix is read into memory before counting, so the cost grows with the number of rows
// in the space, not with the size of the answer.
std::expected<std::uint64_t, EngineError> count_live_rows(const DataScope& scope, RowFamily family) {
  auto record = scope.control_plane.require_active(scope.branch);
  if (!record) return std::unexpected(std::move(record.error()));
  // The prefix is built from family and space, which keeps other spaces on the same branch out of
  // the count. No limit is passed.
  auto rows = scan_prefix_rows(scope.database.storage(), record->storage_branch_id, family_storage_space(family),
                               build_row_key(family, scope.space), AsOfPoint::latest(), std::nullopt, std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Deleted keys can still show up as tombstone rows: five scanned rows with two tombstones count
  // as three.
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
    const DataScope& scope) const {
  const VectorDataScope vector_scope{scope.branch, scope.space, scope.database, scope.control_plane,
                                     scope.database.vector_artifacts()};
  auto collections = list_vector_collections(vector_scope);
  if (!collections) return std::unexpected(std::move(collections.error()));
  std::vector<VectorCollectionCensus> census;
  census.reserve(collections->size());
  for (VectorCollectionInfo& info : *collections) {
    // The cast carries the numeric value across, so both metric enums must number their metrics
    // alike.
    census.push_back(VectorCollectionCensus{std::move(info.name), info.config.dimension,
                                            static_cast<VectorMetricKind>(info.config.metric), info.count});
  }
  return census;
}

std::expected<std::vector<GraphCensus>, EngineError> RowFamilyCensus::graphs(const DataScope& scope) const {
  // The largest possible limit asks for all names in one page, so no cursor is followed.
  auto page = list_graphs(scope, std::nullopt, std::numeric_limits<std::uint64_t>::max(), AsOfPoint::latest());
  if (!page) return std::unexpected(std::move(page.error()));
  std::vector<GraphCensus> graphs;
  for (std::string& name : page->names) {
    auto info = get_graph_meta(scope, name, AsOfPoint::latest());
    if (!info) return std::unexpected(std::move(info.error()));
    // A listed name without metadata is left out of the census instead of failing it.
    if (!*info) continue;
    // The name is moved only now, after the metadata lookup has used it.
    graphs.push_back(GraphCensus{std::move(name), (*info)->node_count, (*info)->edge_count});
  }
  return graphs;
}

}  // namespace velmor::engine
