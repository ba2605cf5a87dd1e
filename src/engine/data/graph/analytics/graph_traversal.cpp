#include "engine/data/graph/analytics/graph_traversal.h"

#include <algorithm>

#include "engine/data/graph/analytics/edge_type_filter.h"

namespace velmor::engine {

namespace {

// Calls visit(row, i) for every entry i of `node`'s rows the filter lets
// through, in walk order; stops early when visit returns false. The visitor
// reads the entry's type and weight only when it needs them: most entries
// lead to a node already discovered, and the neighbour alone decides that.
template <class Visit>
void for_each_entry(const AnalyticsSnapshot& snapshot, NodeIndex node, GraphDirection direction,
                    const EdgeTypeFilter& filter, Visit&& visit) {
  auto walk = [&](const AdjacencyRow& row) {
    if (filter.follows_all()) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (!visit(row, i)) return false;
      }
      return true;
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (!filter.allows(row.edge_types[i])) continue;
      if (!visit(row, i)) return false;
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
  // Every node is queued at most once; the lists are sized for the walk up
  // front rather than grown through it.
  const std::size_t most = options.max_nodes ? std::min<std::uint64_t>(n, *options.max_nodes) : n;
  queue.reserve(n);
  outcome.visited.reserve(most);
  outcome.edges.reserve(n);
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
      // The walk's inner loop: each entry costs one test of its neighbour,
      // and only a discovery reads the type and weight.
      auto expand = [&](const AdjacencyRow& row) {
        const NodeIndex* neighbors = row.neighbors.data();
        const std::size_t size = row.size();
        for (std::size_t i = 0; i < size; ++i) {
          const NodeIndex next = neighbors[i];
          if (discovered[next] || !filter.allows(row.edge_types[i])) continue;
          discovered[next] = 1;
          outcome.edges.push_back({node, next, row.edge_types[i], row.weights[i]});
          queue.push_back({next, depth + 1});
        }
      };
      if (options.direction != GraphDirection::Incoming) expand(snapshot.out_edges(node));
      if (options.direction != GraphDirection::Outgoing) expand(snapshot.in_edges(node));
    } else if (!outcome.truncated) {
      for_each_entry(snapshot, node, options.direction, filter, [&](const AdjacencyRow& row, std::size_t i) {
        if (discovered[row.neighbors[i]]) return true;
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
