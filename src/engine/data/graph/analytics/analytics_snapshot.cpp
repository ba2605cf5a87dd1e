/*
 * Builds and queries an immutable-style view of a graph for analytics: sorted node ids, a hash
 * table from id to index, sorted edge type names, and adjacency rows for both directions. The
 * builder takes the nodes first, is sealed once, which fixes each node's index as its rank in id
 * order, then takes edges and is consumed by the finishing step. Until then edges carry type
 * numbers in first-met order; finishing turns these into name ranks before laying out the rows.
 * Exceeding a budget or naming an unknown node comes back as an error, while calls in the wrong
 * order and duplicate ids panic.
 */
#include "engine/data/graph/analytics/analytics_snapshot.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "core/panic.h"

namespace velmor::engine {

EngineError analytics_budget_error(std::uint64_t limit, std::string_view what) {
  return EngineError::new_error("resource_exhausted.engine.graph_analytics_budget",
                                "graph exceeds the analytics budget of " + std::to_string(limit) + " " +
                                    std::string(what) + "; retry with a larger GraphAnalyticsBudget");
}

EngineError snapshot_node_not_found() {
  return EngineError::new_error("not_found.engine.graph_node", "graph node was not found in this snapshot");
}

// Open addressing with linear probing. The capacity is a power of two, so masking replaces a
// modulo, and at least twice the number of ids, so a probe always reaches an empty slot. Nine ids
// need 18 places, so 16 is doubled to 32 and the mask is 31.
void NodeIdTable::build(const std::vector<std::string>& ids) {
  std::uint64_t capacity = 16;
  while (capacity < ids.size() * 2) capacity *= 2;
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint64_t hash = hash_of(ids[i]);
    std::uint64_t position = hash & mask_;
    // Equal ids have equal hashes and so share a probe run, which means a duplicate is met here
    // before an empty slot is.
    while (slots_[position] != 0) {
      const std::uint64_t other = (slots_[position] & 0xffffffffu) - 1;
      if (ids[other] == ids[i]) velmor::panic("analytics snapshot: a node id was added twice");
      position = (position + 1) & mask_;
    }
    // The upper half of a slot keeps the hash's upper 32 bits as a tag, the lower half the index
    // plus one. The plus one keeps 0 free to mean empty, even for index 0.
    slots_[position] = (hash & ~std::uint64_t{0xffffffffu}) | (i + 1);
  }
}

// Only a hint for a later lookup with the same hash: it looks at the home slot alone, so an id
// displaced by a collision is simply not prefetched and the lookup result stays the same.
void NodeIdTable::prefetch_id(const std::vector<std::string>& ids, std::uint64_t hash) const {
  if (slots_.empty()) return;
  const std::uint64_t slot = slots_[hash & mask_];
  if (slot != 0 && (slot & ~std::uint64_t{0xffffffffu}) == (hash & ~std::uint64_t{0xffffffffu})) {
    const std::string& id = ids[(slot & 0xffffffffu) - 1];
    __builtin_prefetch(&id);
    __builtin_prefetch(id.data());
  }
}

std::optional<NodeIndex> NodeIdTable::find_hashed(const std::vector<std::string>& ids, std::string_view id,
                                                  std::uint64_t hash) const {
  // Building from an empty id list still allocates 16 slots, so no slots means the table was never
  // built, and indexing it below would be out of bounds.
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t tag = hash & ~std::uint64_t{0xffffffffu};
  for (std::uint64_t position = hash & mask_;; position = (position + 1) & mask_) {
    const std::uint64_t slot = slots_[position];
    if (slot == 0) return std::nullopt;
    // The tag spares most string comparisons, but different ids can share it, so the full id still
    // decides and a mismatch continues the probe.
    if ((slot & ~std::uint64_t{0xffffffffu}) == tag) {
      const std::uint64_t index = (slot & 0xffffffffu) - 1;
      if (ids[index] == id) return static_cast<NodeIndex>(index);
    }
  }
}

std::optional<NodeIndex> AnalyticsSnapshot::node_index(std::string_view node_id) const {
  return node_index_.find(node_ids_, node_id);
}

NamePosition AnalyticsSnapshot::find_edge_type_index(std::string_view name) const {
  // std::string ordering compares bytes as unsigned values, shorter first on
  // a common prefix: the byte order every name list here is sorted in.
  auto it = std::lower_bound(edge_types_.begin(), edge_types_.end(), name,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  const auto position = static_cast<std::size_t>(it - edge_types_.begin());
  // On a miss the position is where the name would be inserted: with types "a" and "c", looking up
  // "b" gives false and 1.
  return {it != edge_types_.end() && *it == name, position};
}

AnalyticsSnapshotBuilder::AnalyticsSnapshotBuilder(std::string graph, GraphAnalyticsBudget budget)
    : budget_(budget) {
  snapshot_.graph_ = std::move(graph);
}

namespace {

std::uint64_t effective_max_nodes(GraphAnalyticsBudget budget) {
  // Node indices are 32 bits wide: beyond that the graph cannot load whatever
  // the caller's budget says, and the error names the limit that applied.
  return std::min<std::uint64_t>(budget.max_nodes, std::numeric_limits<NodeIndex>::max());
}

}  // namespace

// Applies the same node cap as adding nodes does, so a snapshot that is already built can be held
// to another budget. Counts equal to the limits pass, and nodes are reported before edges when
// both exceed.
std::expected<void, EngineError> check_analytics_budget(const AnalyticsSnapshot& snapshot,
                                                        GraphAnalyticsBudget budget) {
  const std::uint64_t node_limit = effective_max_nodes(budget);
  if (snapshot.node_count() > node_limit) return std::unexpected(analytics_budget_error(node_limit, "nodes"));
  if (snapshot.edge_count() > budget.max_edges) {
    return std::unexpected(analytics_budget_error(budget.max_edges, "edges"));
  }
  return {};
}

std::expected<void, EngineError> AnalyticsSnapshotBuilder::add_node(std::string_view node_id) {
  if (sealed_) velmor::panic("analytics snapshot: node added after the nodes were sealed");
  const std::uint64_t limit = effective_max_nodes(budget_);
  // Tested before the insertion, so a limit of 3 accepts the third node (size 2) and refuses the
  // fourth, leaving the ids as they were.
  if (snapshot_.node_ids_.size() >= limit) return std::unexpected(analytics_budget_error(limit, "nodes"));
  snapshot_.node_ids_.emplace_back(node_id);
  return {};
}

// Fixes the final node indices. Afterwards added_order_ maps the position at which a node was
// added to its index: for "b" then "a" it holds 1, 0.
void AnalyticsSnapshotBuilder::seal_nodes() {
  if (sealed_) velmor::panic("analytics snapshot: nodes sealed twice");
  sealed_ = true;
  auto& ids = snapshot_.node_ids_;
  added_order_.resize(ids.size());
  // The identity mapping is already right when the ids arrived in order, so the sort and the moves
  // can be skipped.
  std::iota(added_order_.begin(), added_order_.end(), NodeIndex{0});
  if (!std::is_sorted(ids.begin(), ids.end())) {
    // The permutation of positions in id order, then the ids moved into it.
    std::vector<NodeIndex> by_id(added_order_);
    std::sort(by_id.begin(), by_id.end(), [&](NodeIndex a, NodeIndex b) { return ids[a] < ids[b]; });
    std::vector<std::string> sorted(ids.size());
    for (std::size_t index = 0; index < by_id.size(); ++index) {
      sorted[index] = std::move(ids[by_id[index]]);
      added_order_[by_id[index]] = static_cast<NodeIndex>(index);
    }
    ids = std::move(sorted);
  }
  // The table stores positions in the id list, so it has to be built after the ids have reached
  // their final order. This is also where duplicate ids panic.
  snapshot_.node_index_.build(ids);
}

std::expected<void, EngineError> AnalyticsSnapshotBuilder::check_edge_budget() const {
  if (!sealed_) velmor::panic("analytics snapshot: edge added before the nodes were sealed");
  if (edges_.size() >= budget_.max_edges) return std::unexpected(analytics_budget_error(budget_.max_edges, "edges"));
  return {};
}

std::expected<void, EngineError> AnalyticsSnapshotBuilder::add_edge(std::string_view source,
                                                                    std::string_view edge_type,
                                                                    std::string_view target, double weight) {
  if (auto within = check_edge_budget(); !within) return within;
  // A scan yields the edges of one source together: look each source up once.
  std::optional<NodeIndex> src;
  // Compares the text with the id behind the remembered index, so no copy of the caller's view has
  // to be kept.
  if (last_source_ && snapshot_.node_ids_[*last_source_] == source) {
    src = last_source_;
  } else {
    src = snapshot_.node_index(source);
    // A failed lookup clears the remembered source, and the edge is refused below before anything
    // is stored.
    last_source_ = src;
  }
  const std::optional<NodeIndex> dst = src ? snapshot_.node_index(target) : std::nullopt;
  if (!src || !dst) {
    return std::unexpected(EngineError::new_error("data_loss.engine.graph_index",
                                                  "graph edge names a node with no visible row"));
  }
  add_edge_between(*src, edge_type, *dst, weight);
  return {};
}

bool AnalyticsSnapshotBuilder::knows_edge_type(std::string_view edge_type) const {
  return (has_last_type_ && first_met_types_[last_type_] == edge_type) || type_map_.contains(edge_type);
}

// Returns a dense number in first-met order, registering a new name on the way. The last type is
// tried first, so a run of edges of one type avoids the map.
std::uint32_t AnalyticsSnapshotBuilder::type_of(std::string_view edge_type) {
  if (has_last_type_ && first_met_types_[last_type_] == edge_type) return last_type_;
  std::uint32_t type = 0;
  if (auto known = type_map_.find(edge_type); known != type_map_.end()) {
    type = known->second;
  } else {
    type = static_cast<std::uint32_t>(first_met_types_.size());
    first_met_types_.emplace_back(edge_type);
    type_map_.emplace(first_met_types_.back(), type);
    // Kept parallel to first_met_types_, so one type number indexes both.
    first_met_negative_.push_back(false);
  }
  last_type_ = type;
  has_last_type_ = true;
  return type;
}

// Does not check the budget or the indices itself; add_edge does both before calling it.
void AnalyticsSnapshotBuilder::add_edge_between(NodeIndex source, std::string_view edge_type, NodeIndex target,
                                                double weight) {
  const std::uint32_t type = type_of(edge_type);
  edges_.push_back({source, target, type, weight});
  // Negative zero and NaN compare false here, so neither marks the type or the snapshot as
  // negative.
  if (weight < 0) {
    snapshot_.has_negative_weight_ = true;
    first_met_negative_[type] = true;
  }
}

namespace {

// Lays `edges` out as rows keyed by `key_of`, each row sorted by (type rank,
// neighbour). A counting pass places the entries; each row is then sorted on
// its own, so the cost is linear plus the rows' own sorts.
template <class Edges, class KeyOf, class NeighborOf>
AdjacencyRows build_rows(std::size_t node_count, const Edges& edges, KeyOf key_of, NeighborOf neighbor_of) {
  AdjacencyRows rows;
  rows.offsets.assign(node_count + 1, 0);
  // Counting one place to the right lets the running sum yield row starts: with three nodes and
  // edges keyed 0, 0, 2 the counts 0, 2, 0, 1 become 0, 2, 2, 3. Row n spans offsets n to n + 1,
  // so node 1 is empty.
  for (const auto& edge : edges) ++rows.offsets[key_of(edge) + 1];
  std::partial_sum(rows.offsets.begin(), rows.offsets.end(), rows.offsets.begin());
  // (rank << 32 | neighbour) orders an entry by both keys in one comparison;
  // no two entries of one row share it, so the sort needs no tie rule.
  struct Slot {
    std::uint64_t key;
    double weight;
  };
  std::vector<Slot> slots(edges.size());
  // The next free position of each row. It is a copy because the offsets themselves must stay at
  // the row starts.
  std::vector<std::uint64_t> fill(rows.offsets.begin(), rows.offsets.end() - 1);
  for (const auto& edge : edges) {
    // Relies on edge.type already being a name rank; with first-met numbers the rows would not be
    // ordered by type name.
    slots[fill[key_of(edge)]++] = {(static_cast<std::uint64_t>(edge.type) << 32) | neighbor_of(edge), edge.weight};
  }
  fill = {};
  for (std::size_t node = 0; node < node_count; ++node) {
    auto begin = slots.begin() + static_cast<std::ptrdiff_t>(rows.offsets[node]);
    auto end = slots.begin() + static_cast<std::ptrdiff_t>(rows.offsets[node + 1]);
    if (end - begin > 1) std::sort(begin, end, [](const Slot& a, const Slot& b) { return a.key < b.key; });
  }
  rows.neighbors.resize(slots.size());
  rows.edge_types.resize(slots.size());
  rows.weights.resize(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    rows.neighbors[i] = static_cast<NodeIndex>(slots[i].key & 0xffffffffu);
    rows.edge_types[i] = static_cast<TypeRank>(slots[i].key >> 32);
    rows.weights[i] = slots[i].weight;
  }
  return rows;
}

}  // namespace

AnalyticsSnapshot AnalyticsSnapshotBuilder::finish() && {
  if (!sealed_) velmor::panic("analytics snapshot: finished before the nodes were sealed");
  const std::size_t type_count = first_met_types_.size();
  std::vector<std::uint32_t> by_name(type_count);
  std::iota(by_name.begin(), by_name.end(), 0u);
  std::sort(by_name.begin(), by_name.end(),
            [&](std::uint32_t a, std::uint32_t b) { return first_met_types_[a] < first_met_types_[b]; });
  std::vector<std::uint32_t> rank_of(type_count);
  snapshot_.edge_types_.reserve(type_count);
  snapshot_.negative_edge_types_.assign(type_count, false);
  for (std::uint32_t rank = 0; rank < type_count; ++rank) {
    // Inverts the sorted order: if "likes" was met before "follows", by_name is 1, 0, so number 0
    // gets rank 1 and number 1 gets rank 0.
    rank_of[by_name[rank]] = rank;
    // Moving is possible only now that the sort, which compares these strings, is done; each name
    // is moved exactly once.
    snapshot_.edge_types_.push_back(std::move(first_met_types_[by_name[rank]]));
    snapshot_.negative_edge_types_[rank] = first_met_negative_[by_name[rank]];
  }
  for (auto& edge : edges_) edge.type = rank_of[edge.type];

  const std::size_t n = snapshot_.node_ids_.size();
  // Every edge is laid out twice, by source and by target, but counted once in edge_count_.
  snapshot_.out_ = build_rows(
      n, edges_, [](const PendingEdge& e) { return e.source; }, [](const PendingEdge& e) { return e.target; });
  snapshot_.in_ = build_rows(
      n, edges_, [](const PendingEdge& e) { return e.target; }, [](const PendingEdge& e) { return e.source; });
  snapshot_.edge_count_ = edges_.size();
  // True for a name without control bytes, quotes or backslashes, the characters a JSON string
  // must escape.
  auto plain = [](const std::string& name) {
    for (const char c : name) {
      // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a control byte
      // without the cast.
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
  };
  snapshot_.names_plain_ = std::all_of(snapshot_.node_ids_.begin(), snapshot_.node_ids_.end(), plain) &&
                           std::all_of(snapshot_.edge_types_.begin(), snapshot_.edge_types_.end(), plain);
  edges_ = {};
  added_order_ = {};
  type_map_ = {};
  first_met_types_ = {};
  return std::move(snapshot_);
}

}  // namespace velmor::engine
