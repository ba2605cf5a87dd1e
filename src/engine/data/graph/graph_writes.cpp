// Multi-item writes: the atomic batch, the chunked bulk insert and the
// delete policies applied to the nodes bound to one entity.

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "engine/control/database.h"
#include "engine/data/graph/graph_ontology_checks.h"
#include "engine/data/graph/analytics/snapshot_loader.h"
#include "engine/data/graph/graph_rows.h"
#include "engine/data/graph/key_order.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

using EdgeKey = std::tuple<std::string, std::string, std::string>;

EngineError sort_nodes_first_error() {
  return EngineError::new_error(
      "invalid_argument.engine.graph_edge_endpoint",
      "graph edge endpoints must be upserted before the edge within the same batch; a node upserted later in the "
      "batch is not yet visible \u2014 sort nodes before edges");
}

// What one batch sees: stored state as first read, then its own changes.
class BatchView {
 public:
  BatchView(const DataScope& scope, const BranchRecord& branch, std::string_view graph)
      : scope_(scope), branch_(branch), graph_(graph) {}

  std::expected<std::optional<StoredGraphNode>*, EngineError> node(const std::string& id) {
    auto found = nodes_.find(id);
    if (found == nodes_.end()) {
      auto stored = read_graph_node_row(scope_, branch_, graph_, id, AsOfPoint::latest());
      if (!stored) return std::unexpected(std::move(stored.error()));
      found = nodes_.emplace(id, std::move(*stored)).first;
    }
    return &found->second;
  }

  std::expected<std::optional<StoredGraphEdge>*, EngineError> edge(const EdgeKey& key) {
    auto found = edges_.find(key);
    if (found == edges_.end()) {
      auto stored = read_graph_edge_row(scope_, branch_, graph_, std::get<0>(key), std::get<1>(key), std::get<2>(key));
      if (!stored) return std::unexpected(std::move(stored.error()));
      found = edges_.emplace(key, std::move(*stored)).first;
    }
    return &found->second;
  }

  std::map<EdgeKey, std::optional<StoredGraphEdge>>& edges() { return edges_; }

 private:
  const DataScope& scope_;
  const BranchRecord& branch_;
  std::string_view graph_;
  std::map<std::string, std::optional<StoredGraphNode>> nodes_;
  std::map<EdgeKey, std::optional<StoredGraphEdge>> edges_;
};

bool node_upserted_later(const std::vector<GraphBatchOp>& operations, std::size_t position, const std::string& id) {
  for (std::size_t i = position + 1; i < operations.size(); ++i) {
    if (operations[i].kind == GraphBatchOp::Kind::UpsertNode && operations[i].node_id == id) return true;
  }
  return false;
}

}  // namespace

std::expected<GraphBatchWriteResult, EngineError> apply_graph_batch(const DataScope& scope, std::string_view graph,
                                                                    std::vector<GraphBatchOp> operations) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, AsOfPoint::latest()); !exists) {
    return std::unexpected(std::move(exists.error()));
  }
  GraphBatchWriteResult result;
  result.graph = std::string(graph);
  if (operations.empty()) return result;
  auto ontology = read_graph_ontology(scope, *branch, graph, AsOfPoint::latest());
  if (!ontology) return std::unexpected(std::move(ontology.error()));

  BatchView view(scope, *branch, graph);
  GraphMutationMap pending;
  std::int64_t node_delta = 0;
  std::int64_t edge_delta = 0;
  result.items.reserve(operations.size());
  for (std::size_t index = 0; index < operations.size(); ++index) {
    GraphBatchOp& op = operations[index];
    GraphBatchOpResult item{index, std::nullopt, std::nullopt};
    switch (op.kind) {
      case GraphBatchOp::Kind::UpsertNode: {
        if (op.node.binding) {
          if (auto same = check_binding_same_branch(scope.branch, op.node.binding->target); !same) {
            return std::unexpected(std::move(same.error()));
          }
        }
        if (*ontology) {
          if (auto valid = check_node_ontology(**ontology, op.node); !valid) {
            return std::unexpected(std::move(valid.error()));
          }
        }
        auto entry = view.node(op.node_id);
        if (!entry) return std::unexpected(std::move(entry.error()));
        std::optional<StoredGraphNode>& current = **entry;
        stage_node_write(pending, scope, *branch, graph, op.node_id, current, op.node);
        item.created = !current.has_value();
        if (!current) ++node_delta;
        current = StoredGraphNode{std::string(graph), op.node_id, op.node};
        break;
      }
      case GraphBatchOp::Kind::DeleteNode: {
        auto entry = view.node(op.node_id);
        if (!entry) return std::unexpected(std::move(entry.error()));
        std::optional<StoredGraphNode> removed = std::move(**entry);
        **entry = std::nullopt;
        item.deleted = removed.has_value();
        if (!removed) break;
        stage_node_delete(pending, scope, *branch, *removed);
        auto incident = collect_incident_edges(scope, *branch, graph, op.node_id);
        if (!incident) return std::unexpected(std::move(incident.error()));
        for (auto& [key, seen] : view.edges()) {
          if (std::get<0>(key) != op.node_id && std::get<2>(key) != op.node_id) continue;
          if (seen) {
            incident->insert_or_assign(key, *seen);
          } else {
            incident->erase(key);
          }
        }
        for (const auto& [key, edge] : *incident) {
          auto slot = view.edge(key);
          if (!slot) return std::unexpected(std::move(slot.error()));
          **slot = std::nullopt;
          stage_edge_delete(pending, scope, *branch, graph, edge.src, edge.edge_type, edge.dst);
        }
        --node_delta;
        edge_delta -= static_cast<std::int64_t>(incident->size());
        break;
      }
      case GraphBatchOp::Kind::UpsertEdge: {
        auto source = view.node(op.src);
        if (!source) return std::unexpected(std::move(source.error()));
        auto target = view.node(op.dst);
        if (!target) return std::unexpected(std::move(target.error()));
        const bool source_missing = !(*source)->has_value();
        const bool target_missing = !(*target)->has_value();
        if (source_missing || target_missing) {
          if ((source_missing && node_upserted_later(operations, index, op.src)) ||
              (target_missing && node_upserted_later(operations, index, op.dst))) {
            return std::unexpected(sort_nodes_first_error());
          }
          return std::unexpected(graph_edge_endpoint_error());
        }
        if (*ontology) {
          if (auto valid = check_edge_ontology(**ontology, op.edge_type, (**source)->data, (**target)->data); !valid) {
            return std::unexpected(std::move(valid.error()));
          }
        }
        auto existing = view.edge(EdgeKey{op.src, op.edge_type, op.dst});
        if (!existing) return std::unexpected(std::move(existing.error()));
        StoredGraphEdge edge{std::string(graph), op.src, op.edge_type, op.dst, op.edge.weight,
                             std::move(op.edge.properties)};
        stage_edge_write(pending, scope, *branch, edge);
        item.created = !(*existing)->has_value();
        if (!**existing) ++edge_delta;
        **existing = std::move(edge);
        break;
      }
      case GraphBatchOp::Kind::DeleteEdge: {
        auto existing = view.edge(EdgeKey{op.src, op.edge_type, op.dst});
        if (!existing) return std::unexpected(std::move(existing.error()));
        item.deleted = (*existing)->has_value();
        if (!**existing) break;
        **existing = std::nullopt;
        stage_edge_delete(pending, scope, *branch, graph, op.src, op.edge_type, op.dst);
        --edge_delta;
        break;
      }
    }
    result.items.push_back(item);
  }
  if (pending.empty()) return result;
  auto counts = update_graph_counts(scope, *branch, graph, node_delta, edge_delta);
  if (!counts) return std::unexpected(std::move(counts.error()));
  pending.put(std::move(counts->row), std::move(counts->value));
  auto receipt = commit_graph_writes(scope, *branch, pending.take(), 1);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  result.commit = *receipt;
  return result;
}

std::uint64_t effective_bulk_chunk(std::optional<std::uint64_t> chunk_size) {
  return std::clamp<std::uint64_t>(chunk_size.value_or(kDefaultBulkChunk), 1, kMaxBulkChunk);
}

namespace {

// The counts of the graph's metadata row at the head: none when the row
// carries none (the rows are then counted only when a count is updated).
std::expected<std::optional<StoredGraphCounts>, EngineError> stored_graph_counts(const DataScope& scope,
                                                                                const BranchRecord& branch,
                                                                                std::string_view graph) {
  auto row = read_graph_metadata_row(scope, branch, graph, AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(graph_missing_error());
  auto metadata = decode_graph_metadata_value(graph, **row);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return metadata->counts;
}

// Which of `rows` hold a live row at the head, probed in key order so that
// neighbouring probes walk neighbouring storage.
std::expected<std::vector<bool>, EngineError> probe_live_rows(const DataScope& scope, std::vector<StorageRowKey> rows) {
  std::vector<std::uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return rows[a].key < rows[b].key; });
  std::vector<bool> live(rows.size(), false);
  for (std::uint32_t i : order) {
    auto found = head_has_live_row(scope.database.storage(), rows[i]);
    if (!found) return std::unexpected(std::move(found.error()));
    live[i] = *found;
  }
  return live;
}

// Those of `ids` that name a live node of the graph at the head, found in
// one ordered pass over the node keys: node keys order ids by length, then
// bytewise, so the ids are sorted the same way and walked beside the rows.
std::expected<std::vector<std::string_view>, EngineError> live_node_ids(const DataScope& scope,
                                                                      const BranchRecord& branch,
                                                                      std::string_view graph,
                                                                      std::vector<std::string_view> ids) {
  auto key_order = [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  };
  std::sort(ids.begin(), ids.end(), key_order);
  const RowKey prefix = graph_node_prefix(scope.space, graph);
  std::vector<std::string_view> live;
  std::size_t next = 0;
  auto scanned = scan_prefix_pages(
      scope, branch, EngineStorageSpace::GraphNodeRows, prefix, AsOfPoint::latest(),
      [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
        for (const EngineRow& row : rows) {
          if (next == ids.size()) return {};
          if (row.is_tombstone) continue;
          // The id follows the prefix and its two length bytes; a key of
          // another shape names no id the request could give.
          if (row.key.size() < prefix.size() + 2) continue;
          const std::size_t length = (std::size_t{row.key[prefix.size()]} << 8) | row.key[prefix.size() + 1];
          if (row.key.size() != prefix.size() + 2 + length) continue;
          const std::string_view id(reinterpret_cast<const char*>(row.key.data()) + prefix.size() + 2, length);
          while (next < ids.size() && key_order(ids[next], id)) ++next;
          if (next < ids.size() && ids[next] == id) live.push_back(ids[next++]);
        }
        return {};
      },
      8192);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return live;
}

// The rows of one chunk in commit order (storage space, then key bytes);
// of two writes to one row the later is kept.
// Positions are sorted, not the mutations themselves, so each mutation is
// moved once.
std::vector<RowMutation> sorted_chunk_rows(std::vector<RowMutation> rows) {
  std::vector<OrderedKey> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    keys[i] = {rows[i].row.key, static_cast<std::uint32_t>(rows[i].row.space)};
  }
  const std::vector<std::uint32_t> order = ordered_key_positions(keys);
  std::vector<RowMutation> kept;
  kept.reserve(rows.size());
  for (std::uint32_t i : order) {
    RowMutation& row = rows[i];
    if (!kept.empty() && kept.back().row.space == row.row.space && kept.back().row.key == row.row.key) {
      kept.back() = std::move(row);
    } else {
      kept.push_back(std::move(row));
    }
  }
  return kept;
}

}  // namespace

// What storage held before the command is read once: the metadata row's
// counts (a graph without nodes or edges needs no probe at all), then the
// endpoints and edges the command does not itself write, each probed once,
// in key order. From then on the command knows what every earlier chunk
// wrote, so each chunk sees the state its predecessors left without reading
// it back.
std::expected<GraphBulkInsertResult, EngineError> bulk_insert_graph(const DataScope& scope, std::string_view graph,
                                                                    std::vector<GraphBulkNode> nodes,
                                                                    std::vector<GraphBulkEdge> edges,
                                                                    std::optional<std::uint64_t> chunk_size) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto counts = stored_graph_counts(scope, *branch, graph);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const bool no_stored_nodes = *counts && (*counts)->nodes == 0;
  const bool no_stored_edges = *counts && (*counts)->edges == 0;
  GraphBulkInsertResult result;
  result.graph = std::string(graph);
  result.nodes_inserted = nodes.size();
  result.edges_inserted = edges.size();
  if (nodes.empty() && edges.empty()) {
    result.nodes_inserted = 0;
    result.edges_inserted = 0;
    return result;
  }
  const std::uint64_t chunk = effective_bulk_chunk(chunk_size);
  auto ontology = read_graph_ontology(scope, *branch, graph, AsOfPoint::latest());
  if (!ontology) return std::unexpected(std::move(ontology.error()));
  // When the graph's analytics snapshot is kept at the head (carried there
  // through the graph's commits), it says which node and edge rows are live
  // without reading storage. It is asked only until this command's first
  // commit, which moves it on.
  const std::optional<KeptGraphRows> kept = kept_graph_rows_now(scope, *branch, graph);

  // Every check before any write.
  std::unordered_map<std::string_view, const GraphNodeData*> requested;
  requested.reserve(nodes.size());
  for (const GraphBulkNode& node : nodes) {
    if (node.data.binding) {
      if (auto same = check_binding_same_branch(scope.branch, node.data.binding->target); !same) {
        return std::unexpected(std::move(same.error()));
      }
    }
    if (*ontology) {
      if (auto valid = check_node_ontology(**ontology, node.data); !valid) return std::unexpected(std::move(valid.error()));
    }
    requested.insert_or_assign(node.node_id, &node.data);
  }
  // Endpoints the request does not hold: stored nodes, found once each, to
  // their data (an empty record when only their presence matters) or to
  // nothing. Only an enforced ontology needs the data; otherwise a probe or
  // one pass over the node keys says whether they are there.
  static const GraphNodeData kPresent;
  std::unordered_map<std::string_view, const GraphNodeData*> stored;
  std::deque<StoredGraphNode> read_nodes;
  // Where each edge's source and target resolve, as the place in one of the
  // two maps that holds it (a map's values stay where they are as it grows),
  // so that each endpoint is hashed once.
  std::vector<const GraphNodeData* const*> ends(2 * edges.size());
  {
    std::vector<std::string_view> outside;
    std::vector<const GraphNodeData**> outside_slots;
    stored.reserve(std::min<std::size_t>(2 * edges.size(), 1 << 20));
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const GraphBulkEdge& edge = edges[i];
      for (int side = 0; side < 2; ++side) {
        const std::string& id = side == 0 ? edge.src : edge.dst;
        if (!requested.empty()) {
          if (auto found = requested.find(id); found != requested.end()) {
            ends[2 * i + side] = &found->second;
            continue;
          }
        }
        auto [slot, fresh] = stored.try_emplace(id, nullptr);
        ends[2 * i + side] = &slot->second;
        if (fresh) {
          outside.push_back(id);
          outside_slots.push_back(&slot->second);
        }
      }
    }
    if (*ontology && !no_stored_nodes) {
      for (std::size_t k = 0; k < outside.size(); ++k) {
        auto read = read_graph_node_row(scope, *branch, graph, outside[k], AsOfPoint::latest());
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read) *outside_slots[k] = &read_nodes.emplace_back(std::move(**read)).data;
      }
    } else if (!no_stored_nodes && kept) {
      const std::vector<bool> live = kept->has_nodes(outside);
      for (std::size_t k = 0; k < outside.size(); ++k) {
        if (live[k]) *outside_slots[k] = &kPresent;
      }
    } else if (!no_stored_nodes && *counts && outside.size() >= (*counts)->nodes / 4) {
      // Endpoints among a good share of the graph's nodes: one pass over the
      // node keys costs less than a probe for each.
      auto live = live_node_ids(scope, *branch, graph, std::move(outside));
      if (!live) return std::unexpected(std::move(live.error()));
      for (std::string_view id : *live) stored[id] = &kPresent;
    } else if (!no_stored_nodes) {
      std::vector<StorageRowKey> rows;
      rows.reserve(outside.size());
      for (std::string_view id : outside) rows.push_back(node_storage_row(scope, *branch, graph, id));
      auto live = probe_live_rows(scope, std::move(rows));
      if (!live) return std::unexpected(std::move(live.error()));
      for (std::size_t k = 0; k < outside.size(); ++k) {
        if ((*live)[k]) *outside_slots[k] = &kPresent;
      }
    }
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const GraphNodeData* source = *ends[2 * i];
    const GraphNodeData* target = *ends[2 * i + 1];
    if (source == nullptr || target == nullptr) return std::unexpected(graph_edge_endpoint_error());
    if (*ontology) {
      if (auto valid = check_edge_ontology(**ontology, edges[i].edge_type, *source, *target); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
  }
  ends = {};
  stored = {};
  read_nodes = {};
  requested = {};

  // Each edge's outgoing row, built once: sorted, the keys bring repeats of
  // one edge together and walk storage in order for the probes. The first
  // occurrence of an edge in the request creates it unless it was stored
  // before the command.
  std::vector<StorageRowKey> out_rows;
  std::vector<bool> creates(edges.size(), false);
  if (!edges.empty()) {
    out_rows.reserve(edges.size());
    for (const GraphBulkEdge& edge : edges) {
      out_rows.push_back(out_edge_storage_row(scope, *branch, graph, edge.src, edge.edge_type, edge.dst));
    }
    std::vector<OrderedKey> keys(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) keys[i].key = out_rows[i].key;
    // Within a run of one key the first occurrence leads.
    const std::vector<std::uint32_t> order = ordered_key_positions(keys);
    // The first occurrence of each edge, and whether a kept snapshot says
    // its row is live, asked for all of them at once.
    std::vector<std::uint32_t> firsts;
    firsts.reserve(order.size());
    for (std::size_t run = 0; run < order.size(); ++run) {
      if (run == 0 || out_rows[order[run]].key != out_rows[order[run - 1]].key) firsts.push_back(order[run]);
    }
    std::vector<bool> kept_live;
    if (!no_stored_edges && kept) {
      std::vector<SnapshotDelta::EdgeQuery> queries;
      queries.reserve(firsts.size());
      for (std::uint32_t i : firsts) queries.push_back({edges[i].src, edges[i].edge_type, edges[i].dst});
      kept_live = kept->has_edges(queries);
    }
    for (std::size_t k = 0; k < firsts.size(); ++k) {
      const std::uint32_t first = firsts[k];
      bool stored_before = false;
      if (!no_stored_edges && kept) {
        stored_before = kept_live[k];
      } else if (!no_stored_edges) {
        auto live = head_has_live_row(scope.database.storage(), out_rows[first]);
        if (!live) return std::unexpected(std::move(live.error()));
        stored_before = *live;
      }
      creates[first] = !stored_before;
    }
  }

  const auto chunks_of = [&](std::size_t count) { return (count + chunk - 1) / chunk; };
  const std::uint64_t planned = chunks_of(nodes.size()) + chunks_of(edges.size());
  auto commit_chunk = [&](std::vector<RowMutation> rows, std::int64_t node_delta,
                          std::int64_t edge_delta) -> std::expected<void, EngineError> {
    const bool last = result.commits + 1 == planned;
    auto counted = update_graph_counts(scope, *branch, graph, node_delta, edge_delta, !last);
    if (!counted) return std::unexpected(std::move(counted.error()));
    rows.push_back(std::move(*counted));
    auto receipt = commit_graph_writes(scope, *branch, sorted_chunk_rows(std::move(rows)), 1);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    result.commit = *receipt;
    ++result.commits;
    return {};
  };

  // Nodes written by earlier chunks of this command, as they were written.
  std::unordered_map<std::string_view, const GraphNodeData*> written;
  for (std::size_t start = 0; start < nodes.size(); start += chunk) {
    const std::size_t end = std::min<std::size_t>(nodes.size(), start + chunk);
    // Only the last occurrence of an id in the chunk is written, so no row
    // of an earlier occurrence survives it.
    std::unordered_map<std::string_view, std::size_t> last_of;
    for (std::size_t i = start; i < end; ++i) last_of.insert_or_assign(nodes[i].node_id, i);
    GraphMutationMap pending;
    std::int64_t created = 0;
    for (std::size_t i = start; i < end; ++i) {
      const GraphBulkNode& node = nodes[i];
      if (last_of[node.node_id] != i) continue;
      std::optional<StoredGraphNode> previous;
      if (auto earlier = written.find(node.node_id); earlier != written.end()) {
        previous = StoredGraphNode{std::string(graph), node.node_id, *earlier->second};
      } else if (!no_stored_nodes) {
        auto read = read_graph_node_row(scope, *branch, graph, node.node_id, AsOfPoint::latest());
        if (!read) return std::unexpected(std::move(read.error()));
        previous = std::move(*read);
      }
      if (!previous) ++created;
      stage_node_write(pending, scope, *branch, graph, node.node_id, previous, node.data);
    }
    if (auto done = commit_chunk(pending.take(), created, 0); !done) return std::unexpected(std::move(done.error()));
    for (const auto& [id, i] : last_of) written.insert_or_assign(id, &nodes[i].data);
  }
  GraphEdgeValueWriter values(graph);
  for (std::size_t start = 0; start < edges.size(); start += chunk) {
    const std::size_t end = std::min<std::size_t>(edges.size(), start + chunk);
    std::vector<RowMutation> rows;
    rows.reserve(2 * (end - start) + 1);
    std::int64_t created = 0;
    for (std::size_t i = start; i < end; ++i) {
      GraphBulkEdge& edge = edges[i];
      if (creates[i]) ++created;
      storage::Bytes value =
          edge.data.properties
              ? encode_stored_graph_edge(StoredGraphEdge{std::string(graph), edge.src, edge.edge_type, edge.dst,
                                                         edge.data.weight, std::move(edge.data.properties)})
              : values.encode(edge.src, edge.edge_type, edge.dst, edge.data.weight);
      rows.push_back(RowMutation::put(std::move(out_rows[i]), value));
      rows.push_back(RowMutation::put(
          reverse_edge_storage_row(scope, *branch, graph, edge.src, edge.edge_type, edge.dst), std::move(value)));
    }
    if (auto done = commit_chunk(std::move(rows), 0, created); !done) return std::unexpected(std::move(done.error()));
  }
  return result;
}

std::expected<GraphDeletePolicyOutcome, EngineError> apply_graph_delete_policy(const DataScope& scope,
                                                                               const GraphBindingTarget& target,
                                                                               GraphDeletePolicy policy) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto same = check_binding_same_branch(scope.branch, target); !same) return std::unexpected(std::move(same.error()));

  // The bound nodes, by graph name then in binding-row order.
  RowKey prefix = build_row_key(RowFamily::GraphBinding, scope.space);
  write_binding_target_components(prefix, target);
  std::map<std::string, std::vector<StoredGraphNode>> bound;
  std::map<std::string, bool> graph_live;
  std::uint64_t affected = 0;
  auto scanned = scan_prefix_pages(
      scope, *branch, EngineStorageSpace::GraphBindingRows, prefix, AsOfPoint::latest(),
      [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
        for (const EngineRow& row : rows) {
          if (row.is_tombstone) continue;
          auto parts = decode_graph_binding_row_key(scope.space, row.key);
          if (!parts) return std::unexpected(std::move(parts.error()));
          auto live = graph_live.find(parts->graph);
          if (live == graph_live.end()) {
            auto metadata = read_graph_metadata_row(scope, *branch, parts->graph, AsOfPoint::latest());
            if (!metadata) return std::unexpected(std::move(metadata.error()));
            live = graph_live.emplace(parts->graph, metadata->has_value()).first;
          }
          if (!live->second) continue;
          auto node = read_graph_node_row(scope, *branch, parts->graph, parts->node_id, AsOfPoint::latest());
          if (!node) return std::unexpected(std::move(node.error()));
          if (!*node || !(*node)->data.binding || (*node)->data.binding->target != target) continue;
          bound[parts->graph].push_back(std::move(**node));
          ++affected;
        }
        return {};
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));

  GraphDeletePolicyOutcome outcome{std::nullopt, affected, policy};
  if (policy == GraphDeletePolicy::KeepDangling || bound.empty()) return outcome;

  GraphMutationMap pending;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> deltas;
  std::map<std::string, IncidentEdges> edges_of;
  std::size_t rows = 0;
  for (auto& [graph, nodes] : bound) {
    auto& delta = deltas[graph];
    if (policy == GraphDeletePolicy::Detach) {
      for (StoredGraphNode& node : nodes) {
        StoredGraphNode unbound = node;
        unbound.data.binding.reset();
        pending.put(node_storage_row(scope, *branch, graph, node.node_id), encode_stored_graph_node(unbound));
        pending.del(graph_storage_row(branch.value(), EngineStorageSpace::GraphBindingRows,
                                      graph_binding_row_key(scope.space, target, graph, node.node_id)));
        rows += 2;
      }
      continue;
    }
    IncidentEdges& edges = edges_of[graph];
    for (const StoredGraphNode& node : nodes) {
      stage_node_delete(pending, scope, *branch, node);
      rows += 3;
      auto incident = collect_incident_edges(scope, *branch, graph, node.node_id);
      if (!incident) return std::unexpected(std::move(incident.error()));
      edges.merge(*incident);
    }
    for (const auto& [key, edge] : edges) {
      stage_edge_delete(pending, scope, *branch, graph, edge.src, edge.edge_type, edge.dst);
    }
    rows += edges.size() * 2;
    delta.first -= static_cast<std::int64_t>(nodes.size());
    delta.second -= static_cast<std::int64_t>(edges.size());
  }

  if (rows + deltas.size() + 16 <= 2 * kGraphCommitChunk) {
    for (const auto& [graph, delta] : deltas) {
      auto counts = update_graph_counts(scope, *branch, graph, delta.first, delta.second);
      if (!counts) return std::unexpected(std::move(counts.error()));
      pending.put(std::move(counts->row), std::move(counts->value));
    }
    auto receipt = commit_graph_writes(scope, *branch, pending.take(), deltas.size());
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    outcome.receipt = *receipt;
    return outcome;
  }

  // Too much for one commit: graph by graph, in commits that each leave a
  // valid graph with exact counts.
  auto keep = [&](const WriteReceipt& receipt) {
    outcome.receipt = outcome.receipt ? merge_receipts(*outcome.receipt, receipt) : receipt;
  };
  for (auto& [graph, nodes] : bound) {
    if (policy == GraphDeletePolicy::Cascade) {
      for (const StoredGraphNode& node : nodes) {
        // An earlier node of this policy may have taken this one's edges.
        auto current = read_graph_node_row(scope, *branch, graph, node.node_id, AsOfPoint::latest());
        if (!current) return std::unexpected(std::move(current.error()));
        if (!*current) continue;
        auto receipt = remove_node_with_edges(scope, *branch, graph, **current);
        if (!receipt) return std::unexpected(std::move(receipt.error()));
        if (*receipt) keep(**receipt);
      }
      continue;
    }
    constexpr std::size_t kNodesPerChunk = (kGraphCommitChunk - 1) / 2;
    for (std::size_t start = 0; start < nodes.size(); start += kNodesPerChunk) {
      GraphMutationMap chunk;
      for (std::size_t i = start; i < std::min(nodes.size(), start + kNodesPerChunk); ++i) {
        StoredGraphNode unbound = nodes[i];
        unbound.data.binding.reset();
        chunk.put(node_storage_row(scope, *branch, graph, unbound.node_id), encode_stored_graph_node(unbound));
        chunk.del(graph_storage_row(branch.value(), EngineStorageSpace::GraphBindingRows,
                                    graph_binding_row_key(scope.space, target, graph, unbound.node_id)));
      }
      auto counts = update_graph_counts(scope, *branch, graph, 0, 0);
      if (!counts) return std::unexpected(std::move(counts.error()));
      chunk.put(std::move(counts->row), std::move(counts->value));
      auto receipt = commit_graph_writes(scope, *branch, chunk.take(), 1);
      if (!receipt) return std::unexpected(std::move(receipt.error()));
      keep(*receipt);
    }
  }
  return outcome;
}

}  // namespace velmor::engine
