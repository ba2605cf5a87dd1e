#include "engine/data/graph/analytics/snapshot_loader.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/control/database.h"
#include "engine/data/graph/analytics/edge_row_parts.h"
#include "engine/data/graph/graph_rows.h"
#include "engine/data/graph/graph_service.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/persistence/scan_bounds.h"

namespace velmor::engine {

namespace {

// Snapshot scans read larger pages than listings: fewer seeks into storage.
constexpr std::uint64_t kSnapshotScanPage = 8192;

// Byte order of the ids within one graph's node keys: shorter ids first (the
// length leads the key), then bytewise.
bool key_order_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Node ids and outgoing edges of one graph, read in key order into the
// builder. Node keys are decoded and checked in full (they are few); edge
// rows are split without copies, their sources are found by walking the
// nodes in the same key order the edges arrive in, their targets through the
// id table, and of their values only the weight is read. A row the short road
// does not take (a new edge type, an endpoint not found, a value not in its
// usual form) is decoded in full, so every damaged row fails the load with
// the full decoder's own error.
std::expected<AnalyticsSnapshot, EngineError> build_analytics_snapshot(const DataScope& scope,
                                                                       const BranchRecord& branch,
                                                                       std::string_view graph,
                                                                       GraphAnalyticsBudget budget, AsOfPoint at) {
  AnalyticsSnapshotBuilder builder{std::string(graph), budget};
  std::size_t node_rows = 0;
  auto nodes = scan_prefix_pages(
      scope, branch, EngineStorageSpace::GraphNodeRows, graph_node_prefix(scope.space, graph), at,
      [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
        for (const EngineRow& row : rows) {
          if (row.is_tombstone) continue;
          auto key = decode_graph_node_row_key(scope.space, row.key);
          if (!key) return std::unexpected(std::move(key.error()));
          if (auto added = builder.add_node(key->node_id); !added) return added;
          ++node_rows;
        }
        return {};
      },
      kSnapshotScanPage);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  builder.seal_nodes();

  const RowKey prefix = graph_out_edge_prefix(scope.space, graph);
  std::size_t walk = 0;  // the next node, in key order, a source may be
  std::optional<NodeIndex> source;
  std::string_view source_id;
  auto find_source = [&](std::string_view id) -> std::optional<NodeIndex> {
    if (source && source_id == id) return source;
    while (walk < node_rows) {
      const NodeIndex candidate = builder.index_of_added(walk);
      const std::string& candidate_id = builder.node_id(candidate);
      if (candidate_id == id) {
        source = candidate;
        source_id = candidate_id;
        return source;
      }
      if (key_order_less(id, candidate_id)) break;
      ++walk;
    }
    return builder.node_index(id);
  };
  auto full_edge = [&](const EngineRow& row) -> std::expected<void, EngineError> {
    auto edge = decode_graph_edge_row(scope, row);
    if (!edge) return std::unexpected(std::move(edge.error()));
    return builder.add_edge(edge->src, edge->edge_type, edge->dst, edge->weight);
  };
  // Targets arrive in no useful order, so each is a lookup into the id
  // table that would wait on memory twice (its slot, then the id the slot
  // names). The rows of a page are taken in batches: every target of a batch
  // is hashed and its slot fetched, then the ids those slots name, and only
  // then are the rows added, in order, from warm caches.
  constexpr std::size_t kLookupBatch = 256;
  struct SplitRow {
    std::optional<EdgeKeyParts> key;
    std::uint64_t target_hash = 0;
  };
  std::vector<SplitRow> split(kLookupBatch);
  const NodeIdTable& table = builder.id_table();
  const std::vector<std::string>& ids = builder.sealed_ids();
  auto add_row = [&](const EngineRow& row, const SplitRow& parts) -> std::expected<void, EngineError> {
    const std::optional<EdgeKeyParts>& key = parts.key;
    std::optional<double> weight;
    if (key && row.value && builder.knows_edge_type(key->edge_type)) {
      weight = encoded_edge_weight(*row.value, graph, *key);
    }
    if (!weight) return full_edge(row);
    if (auto within = builder.check_edge_budget(); !within) return within;
    const std::optional<NodeIndex> src = find_source(key->src);
    const std::optional<NodeIndex> dst = src ? table.find_hashed(ids, key->dst, parts.target_hash) : std::nullopt;
    if (!src || !dst) return full_edge(row);
    builder.add_edge_between(*src, key->edge_type, *dst, *weight);
    return {};
  };
  auto edges = scan_prefix_pages(
      scope, branch, EngineStorageSpace::GraphOutEdgeRows, prefix, at,
      [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
        for (std::size_t begin = 0; begin < rows.size(); begin += kLookupBatch) {
          const std::size_t count = std::min(kLookupBatch, rows.size() - begin);
          for (std::size_t i = 0; i < count; ++i) {
            const EngineRow& row = rows[begin + i];
            SplitRow& parts = split[i];
            parts.key = row.is_tombstone ? std::nullopt : split_edge_key(row.key, prefix.size());
            if (parts.key) {
              parts.target_hash = NodeIdTable::hash_of(parts.key->dst);
              table.prefetch_slot(parts.target_hash);
            }
          }
          for (std::size_t i = 0; i < count; ++i) {
            if (split[i].key) table.prefetch_id(ids, split[i].target_hash);
          }
          for (std::size_t i = 0; i < count; ++i) {
            if (rows[begin + i].is_tombstone) continue;
            if (auto added = add_row(rows[begin + i], split[i]); !added) return added;
          }
        }
        return {};
      },
      kSnapshotScanPage);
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
  AnalyticsSnapshotCache& kept = scope.database.analytics_snapshots();
  AnalyticsSnapshotCache::Key key{branch->storage_branch_id, branch->generation, scope.space, std::string(graph)};
  // Read before the head and the rows: a commit of graph rows anywhere
  // after this point keeps what is built here from being carried further.
  std::optional<std::uint64_t> rows_epoch = graph_rows_epoch(storage);
  const bool past = at.kind == AsOfPoint::Kind::Timestamp && at.value < commit_timestamp_floor(storage);
  if (past) {
    key.as_of = true;
    key.point = at.value;
    rows_epoch.reset();
  } else {
    auto head = read_branch_head_version(storage, branch->storage_branch_id);
    if (!head) return std::unexpected(std::move(head.error()));
    key.point = head->value_or(0);
    kept.follow_head(branch->storage_branch_id, branch->generation, key.point, *rows_epoch);
  }
  // Every read still asks storage whether the graph is there (one point
  // read): history given up since answers as it would to a fresh load, and a
  // head version that compaction brought back down (the tombstones of a
  // graph's deletion dropped below the retention floor) cannot revive it.
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  SharedAnalyticsSnapshot snapshot = kept.lookup(key);
  if (snapshot) {
    if (auto within = check_analytics_budget(*snapshot, budget); !within) {
      return std::unexpected(std::move(within.error()));
    }
    return snapshot;
  }
  auto built = build_analytics_snapshot(scope, *branch, graph, budget, at);
  if (!built) return std::unexpected(std::move(built.error()));
  snapshot = std::make_shared<const AnalyticsSnapshot>(std::move(*built));
  kept.insert(std::move(key), snapshot, rows_epoch);
  return snapshot;
}

std::optional<KeptGraphRows> kept_graph_rows_now(const DataScope& scope, const BranchRecord& branch,
                                                 std::string_view graph) {
  AnalyticsSnapshotCache& kept = scope.database.analytics_snapshots();
  if (!kept.keeps_head_of(branch.storage_branch_id, branch.generation)) return std::nullopt;
  const std::uint64_t rows_epoch = graph_rows_epoch(scope.database.storage());
  auto head = read_branch_head_version(scope.database.storage(), branch.storage_branch_id);
  if (!head) return std::nullopt;
  kept.follow_head(branch.storage_branch_id, branch.generation, head->value_or(0), rows_epoch);
  AnalyticsSnapshotCache::Key key{branch.storage_branch_id, branch.generation, scope.space, std::string(graph)};
  key.point = head->value_or(0);
  return kept.rows_at(key);
}

void keep_new_graph_snapshot(const DataScope& scope, const BranchRecord& branch, std::string_view graph) {
  EngineStorage& storage = scope.database.storage();
  const std::uint64_t rows_epoch = graph_rows_epoch(storage);
  const std::pair<EngineStorageSpace, RowKey> families[] = {
      {EngineStorageSpace::GraphNodeRows, graph_node_prefix(scope.space, graph)},
      {EngineStorageSpace::GraphOutEdgeRows, graph_out_edge_prefix(scope.space, graph)}};
  for (const auto& [space, prefix] : families) {
    auto rows = scan_range_rows(storage, branch.storage_branch_id, space, prefix, key_prefix_successor(prefix),
                                AsOfPoint::latest(), 1);
    if (!rows || !rows->empty()) return;
  }
  auto head = read_branch_head_version(storage, branch.storage_branch_id);
  if (!head) return;
  AnalyticsSnapshotBuilder builder{std::string(graph), GraphAnalyticsBudget{}};
  builder.seal_nodes();
  AnalyticsSnapshotCache::Key key{branch.storage_branch_id, branch.generation, scope.space, std::string(graph)};
  key.point = head->value_or(0);
  scope.database.analytics_snapshots().insert(
      std::move(key), std::make_shared<const AnalyticsSnapshot>(std::move(builder).finish()), rows_epoch);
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
