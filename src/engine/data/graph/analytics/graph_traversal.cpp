#include "engine/data/graph/analytics/graph_traversal.h"

#include <algorithm>

#include "engine/data/graph/analytics/edge_type_filter.h"

namespace velmor::engine {

namespace {

// Calls visit(neighbour, type, weight) for every entry of `node` the filter
// lets through, in walk order; stops early when visit returns false.
template <class Visit>
void for_each_entry(const AnalyticsSnapshot& snapshot, NodeIndex node, GraphDirection direction,
                    const EdgeTypeFilter& filter, Visit&& visit) {
  auto walk = [&](const AdjacencyRow& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (!filter.allows(row.edge_types[i])) continue;
      if (!visit(row.neighbors[i], row.edge_types[i], row.weights[i])) return false;
    }
    return true;
  };
  if (direction != GraphDirection::Incoming && !walk(snapshot.out_edges(node))) return;
  if (direction != GraphDirection::Outgoing) walk(snapshot.in_edges(node));
}

}  // namespace

std::expected<BfsOutcome, EngineError> run_bfs(const AnalyticsSnapshot& snapshot, std::string_view start,
                                               const BfsOptions& options) {
  const std::optional<NodeIndex> start_index = snapshot.node_index(start);
  if (!start_index) return std::unexpected(snapshot_node_not_found());
  const EdgeTypeFilter filter(snapshot, options.edge_types);

  const std::size_t n = snapshot.node_count();
  BfsOutcome outcome;
  outcome.depths.assign(n, kNoDepth);
  std::vector<char> discovered(n, 0);
  struct Waiting {
    NodeIndex node;
    std::uint64_t depth;
  };
  std::vector<Waiting> queue;
  std::size_t head = 0;
  discovered[*start_index] = 1;
  queue.push_back({*start_index, 0});

  while (head < queue.size()) {
    if (options.max_nodes && outcome.visited.size() >= *options.max_nodes) {
      outcome.truncated = true;
      break;
    }
    const auto [node, depth] = queue[head++];
    outcome.visited.push_back(node);
    outcome.depths[node] = depth;
    if (depth < options.max_depth) {
      for_each_entry(snapshot, node, options.direction, filter, [&](NodeIndex next, TypeRank type, double weight) {
        if (!discovered[next]) {
          discovered[next] = 1;
          outcome.edges.push_back({node, next, type, weight});
          queue.push_back({next, depth + 1});
        }
        return true;
      });
    } else if (!outcome.truncated) {
      for_each_entry(snapshot, node, options.direction, filter, [&](NodeIndex next, TypeRank, double) {
        if (discovered[next]) return true;
        outcome.truncated = true;
        return false;
      });
    }
  }
  // Nodes discovered but never visited (the node limit stopped the walk)
  // leave no tree edge behind.
  std::erase_if(outcome.edges, [&](const BfsEdge& edge) { return outcome.depths[edge.dst] == kNoDepth; });
  return outcome;
}

}  // namespace velmor::engine
