/*
 * Runs Dijkstra's algorithm with a heap whose entries are never updated in place: each improvement
 * pushes another candidate, and outdated ones are skipped when they surface. One edge type filter
 * serves both the check for negative weights and the walk, so edges of excluded types affect
 * neither.
 */
#include "engine/data/graph/analytics/shortest_paths.h"

#include <queue>

#include "engine/data/graph/analytics/edge_type_filter.h"

namespace velmor::engine {

std::expected<ShortestPathTree, EngineError> run_sssp(const AnalyticsSnapshot& snapshot, std::string_view source,
                                                      const SsspOptions& options) {
  const std::optional<NodeIndex> source_index = snapshot.node_index(source);
  if (!source_index) return std::unexpected(snapshot_node_not_found());
  const EdgeTypeFilter filter(snapshot, options.edge_types);
  // Settling a node for good relies on this: a negative edge found later could still shorten a
  // finished distance.
  if (filter.selects_negative_weight(snapshot)) {
    return std::unexpected(EngineError::new_error("failed_precondition.engine.graph_negative_weight",
                                                  "shortest-path distances require non-negative edge weights"));
  }

  const std::size_t n = snapshot.node_count();
  ShortestPathTree tree;
  tree.source = *source_index;
  tree.distances.assign(n, std::nullopt);
  tree.predecessors.assign(n, kNoPredecessor);
  std::vector<char> settled(n, 0);

  struct Candidate {
    double distance;
    NodeIndex node;
    // priority_queue keeps the greatest on top: "greater" here means farther,
    // then the larger index.
    bool operator<(const Candidate& other) const {
      if (distance != other.distance) return distance > other.distance;
      return node > other.node;
    }
  };
  std::priority_queue<Candidate> heap;
  tree.distances[*source_index] = 0.0;
  heap.push({0.0, *source_index});

  auto relax = [&](NodeIndex from, double distance, const AdjacencyRow& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (!filter.allows(row.edge_types[i])) continue;
      const NodeIndex next = row.neighbors[i];
      const double candidate = row.weights[i] + distance;
      auto& known = tree.distances[next];
      // Settled nodes need no test here, since no later candidate is strictly smaller. A
      // zero-weight edge back to the source compares 0 with 0 and leaves it without a predecessor.
      if (!known || *known > candidate) {
        known = candidate;
        tree.predecessors[next] = from;
        heap.push({candidate, next});
      }
    }
  };
  while (!heap.empty()) {
    const Candidate top = heap.top();
    heap.pop();
    // A node pushed at 9 and later at 4 is settled at 4; its entry at 9 surfaces afterwards and is
    // dropped here.
    if (settled[top.node]) continue;
    settled[top.node] = 1;
    if (options.direction != GraphDirection::Incoming) relax(top.node, top.distance, snapshot.out_edges(top.node));
    if (options.direction != GraphDirection::Outgoing) relax(top.node, top.distance, snapshot.in_edges(top.node));
  }
  return tree;
}

}  // namespace velmor::engine
