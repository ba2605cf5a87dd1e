#pragma once
// AnalyticsSnapshot: one graph, read at one point, held in memory for one
// analytics command and dropped with it.
//
// Nodes are numbered 0..n-1 in ascending byte order of their ids (so an index
// comparison is an id comparison: component representatives, label ties and
// every traversal tie follow id order). Edge types are numbered by rank, also
// in byte order. Every edge is held twice, in compact sorted rows (CSR): once
// among the outgoing entries of its source and once among the incoming
// entries of its target. The entries of one node are sorted by (type rank,
// neighbour index), which is the order every algorithm visits them in.
//
// AnalyticsSnapshotBuilder takes the node ids and then the edges one at a
// time, as a scan yields them, and tests the node and edge budget before
// each one is stored, so a graph too large for the budget fails as soon as
// the first row beyond it arrives and nothing is ever sized by the budget.
// Calls come in the order: add_node..., seal_nodes, add_edge..., finish.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/error/engine_error.h"

namespace velmor::engine {

// Dense node number inside one snapshot. 32 bits keep the adjacency rows
// compact; a graph cannot load more nodes than this type counts.
using NodeIndex = std::uint32_t;
// Rank of an edge type among the snapshot's type names.
using TypeRank = std::uint32_t;

inline constexpr std::uint64_t kDefaultAnalyticsMaxNodes = 1'000'000;
inline constexpr std::uint64_t kDefaultAnalyticsMaxEdges = 8'000'000;

struct GraphAnalyticsBudget {
  std::uint64_t max_nodes = kDefaultAnalyticsMaxNodes;
  std::uint64_t max_edges = kDefaultAnalyticsMaxEdges;
};

// The entries of one node in one direction, parallel arrays of equal length.
struct AdjacencyRow {
  std::span<const NodeIndex> neighbors;
  std::span<const TypeRank> edge_types;
  std::span<const double> weights;

  std::size_t size() const { return neighbors.size(); }
};

// Compressed rows: the entries of node i are [offsets[i], offsets[i+1]).
struct AdjacencyRows {
  std::vector<std::uint64_t> offsets;  // n + 1 values
  std::vector<NodeIndex> neighbors;
  std::vector<TypeRank> edge_types;
  std::vector<double> weights;

  AdjacencyRow row(NodeIndex node) const {
    const std::size_t begin = offsets[node];
    const std::size_t count = offsets[node + 1] - begin;
    return {std::span(neighbors).subspan(begin, count), std::span(edge_types).subspan(begin, count),
            std::span(weights).subspan(begin, count)};
  }
  std::uint64_t degree(NodeIndex node) const { return offsets[node + 1] - offsets[node]; }
};

// Node id to node index over the snapshot's sorted ids: open addressing
// with the upper hash bits kept beside each index, so a lookup touches one
// slot and compares one id in the common case. Built once, never grown.
class NodeIdTable {
 public:
  void build(const std::vector<std::string>& ids);
  std::optional<NodeIndex> find(const std::vector<std::string>& ids, std::string_view id) const {
    return find_hashed(ids, id, hash_of(id));
  }

  // The same lookup in steps, for a loader that resolves many ids at once:
  // hash every id and ask for its slot, then for the id its slot names, and
  // only then compare. The first two steps only warm the caches, so the
  // waits for memory overlap instead of following one another.
  static std::uint64_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }
  void prefetch_slot(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_]);
  }
  void prefetch_id(const std::vector<std::string>& ids, std::uint64_t hash) const;
  std::optional<NodeIndex> find_hashed(const std::vector<std::string>& ids, std::string_view id,
                                       std::uint64_t hash) const;

 private:
  // (hash >> 32) << 32 | (index + 1); 0 marks an empty slot.
  std::vector<std::uint64_t> slots_;
  std::uint64_t mask_ = 0;
};

// Where a name is, or would be, in a sorted name list.
struct NamePosition {
  bool found = false;
  std::size_t position = 0;
};

class AnalyticsSnapshot {
 public:
  const std::string& graph() const { return graph_; }
  std::size_t node_count() const { return node_ids_.size(); }
  std::uint64_t edge_count() const { return edge_count_; }
  const std::vector<std::string>& node_ids() const { return node_ids_; }
  const std::vector<std::string>& edge_types() const { return edge_types_; }
  // The index of a node id, or nothing when the snapshot does not hold it.
  std::optional<NodeIndex> node_index(std::string_view node_id) const;
  // Bisection over the edge types in byte order.
  NamePosition find_edge_type_index(std::string_view name) const;

  const AdjacencyRows& out_rows() const { return out_; }
  const AdjacencyRows& in_rows() const { return in_; }
  AdjacencyRow out_edges(NodeIndex node) const { return out_.row(node); }
  AdjacencyRow in_edges(NodeIndex node) const { return in_.row(node); }

  bool has_negative_weight() const { return has_negative_weight_; }
  // No node id and no type name holds a byte JSON text escapes (`"`, `\`, a
  // control byte): answers copy the names between quotes as they are.
  bool names_plain() const { return names_plain_; }
  // One flag per type rank: some loaded edge of that type weighs below zero.
  const std::vector<bool>& negative_edge_types() const { return negative_edge_types_; }

 private:
  friend class AnalyticsSnapshotBuilder;

  std::string graph_;
  std::vector<std::string> node_ids_;
  NodeIdTable node_index_;
  std::vector<std::string> edge_types_;
  AdjacencyRows out_;
  AdjacencyRows in_;
  std::vector<bool> negative_edge_types_;
  std::uint64_t edge_count_ = 0;
  bool has_negative_weight_ = false;
  bool names_plain_ = true;
};

class AnalyticsSnapshotBuilder {
 public:
  AnalyticsSnapshotBuilder(std::string graph, GraphAnalyticsBudget budget);

  // Fails with the "nodes" budget error when max_nodes ids are already held.
  std::expected<void, EngineError> add_node(std::string_view node_id);
  // Sorts the ids and numbers them; ids must be unique.
  void seal_nodes();
  // After seal_nodes: the index of the id added `position`-th.
  NodeIndex index_of_added(std::size_t position) const { return added_order_[position]; }
  // The index of a loaded id, or nothing.
  std::optional<NodeIndex> node_index(std::string_view node_id) const { return snapshot_.node_index(node_id); }
  const NodeIdTable& id_table() const { return snapshot_.node_index_; }
  const std::vector<std::string>& sealed_ids() const { return snapshot_.node_ids_; }
  const std::string& node_id(NodeIndex index) const { return snapshot_.node_ids_[index]; }

  // Fails with the "edges" budget error when max_edges edges are already
  // held (tested before the endpoints), then with "data_loss.engine.graph_index"
  // when an endpoint is not a loaded node.
  std::expected<void, EngineError> add_edge(std::string_view source, std::string_view edge_type,
                                            std::string_view target, double weight);
  // The two halves of add_edge, for a loader that finds the endpoints itself:
  // the budget test, then the edge between two loaded nodes.
  std::expected<void, EngineError> check_edge_budget() const;
  void add_edge_between(NodeIndex source, std::string_view edge_type, NodeIndex target, double weight);
  // Whether `edge_type` is a type some added edge already carries.
  bool knows_edge_type(std::string_view edge_type) const;
  // Ranks the edge types and lays the edges out as sorted rows.
  AnalyticsSnapshot finish() &&;

 private:
  struct PendingEdge {
    NodeIndex source;
    NodeIndex target;
    std::uint32_t type;  // first-met index until finish ranks it
    double weight;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  AnalyticsSnapshot snapshot_;
  GraphAnalyticsBudget budget_;
  bool sealed_ = false;
  std::vector<std::string> first_met_types_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> type_map_;
  std::vector<bool> first_met_negative_;
  std::vector<PendingEdge> edges_;
  std::vector<NodeIndex> added_order_;  // position of addition -> index
  std::optional<NodeIndex> last_source_;
  // The last type met, so that runs of one type skip the map.
  std::uint32_t last_type_ = 0;
  bool has_last_type_ = false;

  std::uint32_t type_of(std::string_view edge_type);
};

// "resource_exhausted.engine.graph_analytics_budget" for `limit` of `what`
// ("nodes" or "edges").
EngineError analytics_budget_error(std::uint64_t limit, std::string_view what);

// The budget test of a snapshot that is already built: fails with the error
// a load under `budget` would have given (nodes first, then edges).
std::expected<void, EngineError> check_analytics_budget(const AnalyticsSnapshot& snapshot,
                                                        GraphAnalyticsBudget budget);

// "not_found.engine.graph_node": a start or source the snapshot lacks.
EngineError snapshot_node_not_found();

}  // namespace velmor::engine
