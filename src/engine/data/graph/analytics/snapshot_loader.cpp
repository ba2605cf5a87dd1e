#include "engine/data/graph/analytics/snapshot_loader.h"

#include <memory>
#include <string>
#include <vector>

#include "engine/control/database.h"
#include "engine/data/graph/graph_rows.h"
#include "engine/data/graph/graph_service.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

// Both scans, after the graph was found at `at`.
std::expected<AnalyticsSnapshot, EngineError> build_analytics_snapshot(const DataScope& scope,
                                                                       const BranchRecord& branch,
                                                                       std::string_view graph,
                                                                       GraphAnalyticsBudget budget, AsOfPoint at) {
  AnalyticsSnapshotBuilder builder{std::string(graph), budget};
  // Only the keys of the node rows: the snapshot needs no node value.
  auto nodes = scan_prefix_pages(scope, branch, EngineStorageSpace::GraphNodeRows,
                                 graph_node_prefix(scope.space, graph), at,
                                 [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
                                   for (const EngineRow& row : rows) {
                                     if (row.is_tombstone) continue;
                                     auto key = decode_graph_node_row_key(scope.space, row.key);
                                     if (!key) return std::unexpected(std::move(key.error()));
                                     if (auto added = builder.add_node(key->node_id); !added) return added;
                                   }
                                   return {};
                                 });
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  builder.seal_nodes();
  auto edges = for_each_graph_edge(scope, graph, at,
                                   [&](std::string_view src, std::string_view dst, std::string_view edge_type,
                                       double weight) { return builder.add_edge(src, edge_type, dst, weight); });
  if (!edges) return std::unexpected(std::move(edges.error()));
  return std::move(builder).finish();
}

}  // namespace

std::expected<AnalyticsSnapshot, EngineError> load_analytics_snapshot(const DataScope& scope, std::string_view graph,
                                                                      GraphAnalyticsBudget budget, AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  return build_analytics_snapshot(scope, *branch, graph, budget, at);
}

std::expected<SharedAnalyticsSnapshot, EngineError> load_kept_analytics_snapshot(const DataScope& scope,
                                                                                std::string_view graph,
                                                                                GraphAnalyticsBudget budget,
                                                                                AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // A read as of a commit version is not kept: the executor's reads address
  // the head or a timestamp.
  if (at.kind == AsOfPoint::Kind::Version) {
    auto loaded = load_analytics_snapshot(scope, graph, budget, at);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::make_shared<const AnalyticsSnapshot>(std::move(*loaded));
  }

  EngineStorage& storage = scope.database.storage();
  AnalyticsSnapshotCache::Key key{branch->storage_branch_id, branch->generation, scope.space, std::string(graph)};
  const bool past = at.kind == AsOfPoint::Kind::Timestamp && at.value < commit_timestamp_floor(storage);
  if (past) {
    key.as_of = true;
    key.point = at.value;
  } else {
    auto head = read_branch_head_version(storage, branch->storage_branch_id);
    if (!head) return std::unexpected(std::move(head.error()));
    key.point = head->value_or(0);
  }
  // Reads of the past still ask storage whether the graph is there then, so
  // that history given up since answers as it would to a fresh load; at the
  // head an unchanged state holds the graph the kept snapshot was read from.
  AnalyticsSnapshotCache& kept = scope.database.analytics_snapshots();
  SharedAnalyticsSnapshot snapshot = at == AsOfPoint::latest() ? kept.lookup(key) : nullptr;
  if (!snapshot) {
    if (auto exists = require_graph(scope, *branch, graph, at); !exists) {
      return std::unexpected(std::move(exists.error()));
    }
    snapshot = kept.lookup(key);
  }
  if (snapshot) {
    if (auto within = check_analytics_budget(*snapshot, budget); !within) {
      return std::unexpected(std::move(within.error()));
    }
    return snapshot;
  }
  auto built = build_analytics_snapshot(scope, *branch, graph, budget, at);
  if (!built) return std::unexpected(std::move(built.error()));
  snapshot = std::make_shared<const AnalyticsSnapshot>(std::move(*built));
  kept.insert(std::move(key), snapshot);
  return snapshot;
}

std::expected<AnalyticsSnapshot, EngineError> load_analytics_snapshot_now(const DataScope& scope,
                                                                          std::string_view graph,
                                                                          GraphAnalyticsBudget budget) {
  return load_analytics_snapshot(scope, graph, budget, AsOfPoint::latest());
}

std::expected<AnalyticsSnapshot, EngineError> load_analytics_snapshot_at(const DataScope& scope,
                                                                         std::string_view graph,
                                                                         GraphAnalyticsBudget budget,
                                                                         std::uint64_t timestamp) {
  return load_analytics_snapshot(scope, graph, budget, AsOfPoint::at_timestamp(timestamp));
}

}  // namespace velmor::engine
