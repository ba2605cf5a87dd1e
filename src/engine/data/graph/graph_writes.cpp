// Multi-item writes: the atomic batch and the delete policies applied to the
// nodes bound to one entity.

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include "engine/control/database.h"
#include "engine/data/graph/graph_ontology_checks.h"
#include "engine/data/graph/graph_rows.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

using EdgeKey = std::tuple<std::string, std::string, std::string>;

// Kept apart from graph_edge_endpoint_error so that a caller whose batch is merely in the wrong
// order hears that, and not that the node is missing altogether.
EngineError sort_nodes_first_error() {
  return EngineError::new_error(
      "invalid_argument.engine.graph_edge_endpoint",
      "graph edge endpoints must be upserted before the edge within the same batch; a node upserted later in the "
      "batch is not yet visible \u2014 sort nodes before edges");
}

// What one batch sees: stored state as first read, then its own changes.
class BatchView {
 public:
  // Scope and branch are held by reference and the graph name as a view, so all three must outlive
  // the batch view.
  BatchView(const DataScope& scope, const BranchRecord& branch, std::string_view graph)
      : scope_(scope), branch_(branch), graph_(graph) {}

  // The row is read only on the first request for an id; after that the entry answers, including
  // for a node found absent. The pointer leads into a std::map, so it stays valid while other
  // entries are added, and writing through it is how an operation shows its change to later ones.
  std::expected<std::optional<StoredGraphNode>*, EngineError> node(const std::string& id) {
    auto found = nodes_.find(id);
    if (found == nodes_.end()) {
      auto stored = read_graph_node_row(scope_, branch_, graph_, id, AsOfPoint::latest());
      if (!stored) return std::unexpected(std::move(stored.error()));
      found = nodes_.emplace(id, std::move(*stored)).first;
    }
    return &found->second;
  }

  // Works like node(), keyed by source, edge type and target, so two edges of different types
  // between the same nodes have separate entries.
  std::expected<std::optional<StoredGraphEdge>*, EngineError> edge(const EdgeKey& key) {
    auto found = edges_.find(key);
    if (found == edges_.end()) {
      auto stored = read_graph_edge_row(scope_, branch_, graph_, std::get<0>(key), std::get<1>(key), std::get<2>(key));
      if (!stored) return std::unexpected(std::move(stored.error()));
      found = edges_.emplace(key, std::move(*stored)).first;
    }
    return &found->second;
  }

  // Holds just the edges this batch has touched. An empty optional here means known to be absent,
  // which a node delete must tell apart from an edge with no entry at all.
  std::map<EdgeKey, std::optional<StoredGraphEdge>>& edges() { return edges_; }

 private:
  const DataScope& scope_;
  const BranchRecord& branch_;
  std::string_view graph_;
  // Three states in both maps: no entry is not read yet, an empty optional is absent, a value is
  // present as of the current operation.
  std::map<std::string, std::optional<StoredGraphNode>> nodes_;
  std::map<EdgeKey, std::optional<StoredGraphEdge>> edges_;
};

// Called only once an endpoint is already missing, to choose the error, so the linear scan costs
// nothing on batches that succeed. It reads just the kind and node id.
bool node_upserted_later(const std::vector<GraphBatchOp>& operations, std::size_t position, const std::string& id) {
  for (std::size_t i = position + 1; i < operations.size(); ++i) {
    if (operations[i].kind == GraphBatchOp::Kind::UpsertNode && operations[i].node_id == id) return true;
  }
  return false;
}

}  // namespace

// Runs the operations in order, each against the view left by the earlier ones, and gathers their
// rows in one pending map. Nothing is handed to commit_graph_writes until every operation has
// passed, so an error at any operation ends the batch before its commit. The result has one item
// per operation, in the same order.
std::expected<GraphBatchWriteResult, EngineError> apply_graph_batch(const DataScope& scope, std::string_view graph,
                                                                    std::vector<GraphBatchOp> operations) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, AsOfPoint::latest()); !exists) {
    return std::unexpected(std::move(exists.error()));
  }
  GraphBatchWriteResult result;
  result.graph = std::string(graph);
  // Comes after the graph check, so even an empty batch reports a graph that fails it.
  if (operations.empty()) return result;
  // Read once, so that all operations are held to the same ontology. It may be empty, and then the
  // ontology checks are skipped.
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
        // Must come before the entry is overwritten: staging takes the old node as well as the new
        // one, and created and the count both depend on whether an old one was there.
        stage_node_write(pending, scope, *branch, graph, op.node_id, current, op.node);
        item.created = !current.has_value();
        if (!current) ++node_delta;
        current = StoredGraphNode{std::string(graph), op.node_id, op.node};
        break;
      }
      case GraphBatchOp::Kind::DeleteNode: {
        auto entry = view.node(op.node_id);
        if (!entry) return std::unexpected(std::move(entry.error()));
        // Moving out of an optional leaves it engaged, so the entry has to be reset explicitly
        // before later operations can see the node as gone.
        std::optional<StoredGraphNode> removed = std::move(**entry);
        **entry = std::nullopt;
        item.deleted = removed.has_value();
        // Deleting an absent node is no error: the item says deleted = false and nothing is staged
        // or counted.
        if (!removed) break;
        stage_node_delete(pending, scope, *branch, *removed);
        // The pending map is not passed in, so this set knows nothing of the batch's own edge
        // changes; the loop below lays them over it.
        auto incident = collect_incident_edges(scope, *branch, graph, op.node_id);
        if (!incident) return std::unexpected(std::move(incident.error()));
        // Example: the batch adds edge a-x-b and then deletes a. The new edge exists only in the
        // view, so it is added here, its delete is staged, and the edge count goes +1 then -1.
        for (auto& [key, seen] : view.edges()) {
          if (std::get<0>(key) != op.node_id && std::get<2>(key) != op.node_id) continue;
          if (seen) {
            incident->insert_or_assign(key, *seen);
          } else {
            // An edge the batch already deleted was counted then; leaving it in the set would
            // subtract it a second time.
            incident->erase(key);
          }
        }
        for (const auto& [key, edge] : *incident) {
          // Marking the edge absent in the view makes a later upsert of the same key count as a
          // creation again.
          auto slot = view.edge(key);
          if (!slot) return std::unexpected(std::move(slot.error()));
          **slot = std::nullopt;
          stage_edge_delete(pending, scope, *branch, graph, edge.src, edge.edge_type, edge.dst);
        }
        --node_delta;
        // The set is keyed by edge, so a self-loop on the deleted node is subtracted once.
        edge_delta -= static_cast<std::int64_t>(incident->size());
        break;
      }
      case GraphBatchOp::Kind::UpsertEdge: {
        // Endpoints are looked up in the view, so a node upserted earlier in the batch is accepted
        // and one deleted earlier is missing, whatever is stored.
        auto source = view.node(op.src);
        if (!source) return std::unexpected(std::move(source.error()));
        auto target = view.node(op.dst);
        if (!target) return std::unexpected(std::move(target.error()));
        const bool source_missing = !(*source)->has_value();
        const bool target_missing = !(*target)->has_value();
        if (source_missing || target_missing) {
          // Only a missing endpoint is searched for. If either turns up later in the batch the
          // order is to blame; otherwise the general endpoint error is returned.
          if ((source_missing && node_upserted_later(operations, index, op.src)) ||
              (target_missing && node_upserted_later(operations, index, op.dst))) {
            return std::unexpected(sort_nodes_first_error());
          }
          return std::unexpected(graph_edge_endpoint_error());
        }
        if (*ontology) {
          // Needs the data of both endpoints, hence its place after the missing-endpoint check.
          if (auto valid = check_edge_ontology(**ontology, op.edge_type, (**source)->data, (**target)->data); !valid) {
            return std::unexpected(std::move(valid.error()));
          }
        }
        auto existing = view.edge(EdgeKey{op.src, op.edge_type, op.dst});
        if (!existing) return std::unexpected(std::move(existing.error()));
        // The properties are moved out of the operation, which is not needed again: later steps
        // look back at no earlier operation's edge.
        StoredGraphEdge edge{std::string(graph), op.src, op.edge_type, op.dst, op.edge.weight,
                             std::move(op.edge.properties)};
        stage_edge_write(pending, scope, *branch, edge);
        item.created = !(*existing)->has_value();
        // Replacing an existing edge leaves the count alone, so this is tested before the entry
        // takes the new edge.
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
  // Reached with nothing pending when, for example, every operation deleted something absent; no
  // commit is made and the items alone tell the outcome.
  if (pending.empty()) return result;
  // The net deltas go into the same commit as the rows they count, so the counts cannot drift from
  // them.
  auto counts = update_graph_counts(scope, *branch, graph, node_delta, edge_delta);
  if (!counts) return std::unexpected(std::move(counts.error()));
  pending.put(std::move(counts->row), std::move(counts->value));
  auto receipt = commit_graph_writes(scope, *branch, pending.take(), 1);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  result.commit = *receipt;
  return result;
}

// Works in two phases: first find the nodes bound to the target, then apply the policy to them.
// KeepDangling stops after the first, so it reports how many nodes are affected but has no
// receipt.
std::expected<GraphDeletePolicyOutcome, EngineError> apply_graph_delete_policy(const DataScope& scope,
                                                                               const GraphBindingTarget& target,
                                                                               GraphDeletePolicy policy) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto same = check_binding_same_branch(scope.branch, target); !same) return std::unexpected(std::move(same.error()));

  // The bound nodes, by graph name then in binding-row order.
  RowKey prefix = build_row_key(RowFamily::GraphBinding, scope.space);
  // Adding the target to the prefix limits the scan to this entity's binding rows within the
  // space.
  write_binding_target_components(prefix, target);
  std::map<std::string, std::vector<StoredGraphNode>> bound;
  // Remembers per graph whether its metadata row exists, so many bound nodes in one graph cost one
  // metadata read.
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
          // A binding row alone is not enough: the node must still exist and still name this
          // target. Rows that fail this are neither counted nor changed.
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
  // Running estimate of the staged rows, used below to decide whether a single commit will do.
  std::size_t rows = 0;
  for (auto& [graph, nodes] : bound) {
    // Creates the entry even for Detach, where it stays 0, 0, so each touched graph gets a counts
    // row.
    auto& delta = deltas[graph];
    if (policy == GraphDeletePolicy::Detach) {
      for (StoredGraphNode& node : nodes) {
        // Works on a copy because the nodes in bound are used again if the single commit proves
        // too large.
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
      // Merge takes only keys not yet present, so an edge between two bound nodes counts once.
      // With edges a-b, a-c and b-d and both a and b bound, 2 + 2 collected edges become 3.
      edges.merge(*incident);
    }
    for (const auto& [key, edge] : edges) {
      stage_edge_delete(pending, scope, *branch, graph, edge.src, edge.edge_type, edge.dst);
    }
    // Three rows per node and two per edge: 2 nodes with 3 edges add 12.
    rows += edges.size() * 2;
    delta.first -= static_cast<std::int64_t>(nodes.size());
    delta.second -= static_cast<std::int64_t>(edges.size());
  }

  // The sum adds one counts row per graph and a margin of 16. One graph with 10 nodes and 25 edges
  // gives 30 + 50 + 1 + 16 = 97. Over the limit, the pending map is dropped and the work is staged
  // afresh below.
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
    // Folds the receipts of all commits into one, so the caller sees a single receipt however many
    // were needed.
    outcome.receipt = outcome.receipt ? merge_receipts(*outcome.receipt, receipt) : receipt;
  };
  // There is no rollback here: if a later commit fails, the error is returned and the earlier
  // commits stand.
  for (auto& [graph, nodes] : bound) {
    if (policy == GraphDeletePolicy::Cascade) {
      for (const StoredGraphNode& node : nodes) {
        // An earlier node of this policy may have taken this one's edges.
        auto current = read_graph_node_row(scope, *branch, graph, node.node_id, AsOfPoint::latest());
        if (!current) return std::unexpected(std::move(current.error()));
        if (!*current) continue;
        // Passes the node as just read, not the copy from the scan, which earlier commits may have
        // outdated.
        auto receipt = remove_node_with_edges(scope, *branch, graph, **current);
        if (!receipt) return std::unexpected(std::move(receipt.error()));
        if (*receipt) keep(**receipt);
      }
      continue;
    }
    // Each node takes two rows, its own and its binding's, and one row is kept for the counts.
    // With a limit of 9, 4 nodes make 8 rows plus 1.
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
      // Detaching removes no node or edge, so both deltas are zero.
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
