#pragma once
// Breadth-first search over an analytics snapshot.
//
// The walk starts at one node and visits nodes in first-in first-out order.
// A node is expanded only while its depth is below max_depth; its entries are
// examined in row order (type rank, then neighbour), outgoing before incoming
// for Both, so a neighbour reachable several ways is discovered through the
// edge of the smallest type name, and an outgoing edge beats an incoming one.
// `truncated` is set when the node limit stops the walk with nodes still
// waiting, or when a node at the depth limit has an undiscovered neighbour.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "engine/data/graph/graph_service.h"

namespace velmor::engine {

struct BfsOptions {
  std::uint64_t max_depth = 100;
  std::optional<std::uint64_t> max_nodes;
  std::optional<std::vector<std::string>> edge_types;
  GraphDirection direction = GraphDirection::Outgoing;
};

// One tree edge, read in the direction of the walk: for an incoming entry
// `src` is the stored edge's target and `dst` its source.
struct BfsEdge {
  NodeIndex src = 0;
  NodeIndex dst = 0;
  TypeRank edge_type = 0;
  double weight = 0;
};

inline constexpr std::uint64_t kNoDepth = std::numeric_limits<std::uint64_t>::max();

struct BfsOutcome {
  std::vector<NodeIndex> visited;    // in visiting order, the start first
  std::vector<std::uint64_t> depths;  // one per node; kNoDepth when not visited
  std::vector<BfsEdge> edges;        // discovery order, one per visited non-start node
  bool truncated = false;
};

// "not_found.engine.graph_node" when the snapshot has no node `start`.
std::expected<BfsOutcome, EngineError> run_bfs(const AnalyticsSnapshot& snapshot, std::string_view start,
                                               const BfsOptions& options);

}  // namespace velmor::engine
