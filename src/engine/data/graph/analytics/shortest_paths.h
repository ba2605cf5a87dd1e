#pragma once
// Single-source shortest paths over an analytics snapshot: nearest-first
// search with non-negative weights, in the requested direction, optionally
// following only some edge types.
//
// Of equal distances the heap yields the smaller node index first, and a
// distance is replaced only by a strictly smaller one, so among several
// shortest paths the predecessor is the one found first.

#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "engine/data/graph/graph_service.h"

namespace velmor::engine {

struct SsspOptions {
  std::optional<std::vector<std::string>> edge_types;
  GraphDirection direction = GraphDirection::Outgoing;
};

inline constexpr NodeIndex kNoPredecessor = std::numeric_limits<NodeIndex>::max();

struct ShortestPathTree {
  NodeIndex source = 0;
  // Per node; absent for nodes the search did not reach.
  std::vector<std::optional<double>> distances;
  // Per node; kNoPredecessor for the source and for unreached nodes.
  std::vector<NodeIndex> predecessors;
};

// "not_found.engine.graph_node" when the snapshot lacks `source`, then
// "failed_precondition.engine.graph_negative_weight" when an edge the search
// may follow weighs below zero.
std::expected<ShortestPathTree, EngineError> run_sssp(const AnalyticsSnapshot& snapshot, std::string_view source,
                                                      const SsspOptions& options);

}  // namespace velmor::engine
