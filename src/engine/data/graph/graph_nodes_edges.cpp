// Single node and edge writes, removals and point reads.

#include <utility>

#include "engine/control/database.h"
#include "engine/data/graph/graph_ontology_checks.h"
#include "engine/data/graph/graph_rows.h"

namespace velmor::engine {

// An upsert. The checks come first, each returning before anything is staged, and the node rows
// and the graph's counts then go into one commit, so a refused or failed write leaves neither half
// behind. The result's last field is true when no node row was there before.
std::expected<GraphNodeWrite, EngineError> add_graph_node(const DataScope& scope, std::string_view graph,
                                                          std::string_view node_id, GraphNodeData data) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, AsOfPoint::latest()); !exists) {
    return std::unexpected(std::move(exists.error()));
  }
  if (data.binding) {
    if (auto same = check_binding_same_branch(scope.branch, data.binding->target); !same) {
      return std::unexpected(std::move(same.error()));
    }
  }
  auto ontology = read_graph_ontology(scope, *branch, graph, AsOfPoint::latest());
  if (!ontology) return std::unexpected(std::move(ontology.error()));
  // read_graph_ontology gives a value only for a frozen ontology, so while it is still a draft, or
  // there is none, nodes are written without this check.
  if (*ontology) {
    if (auto valid = check_node_ontology(**ontology, data); !valid) return std::unexpected(std::move(valid.error()));
  }
  // The previous row is needed twice: stage_node_write gets it along with the new data, and its
  // presence decides the count change below.
  auto previous = read_graph_node_row(scope, *branch, graph, node_id, AsOfPoint::latest());
  if (!previous) return std::unexpected(std::move(previous.error()));

  GraphMutationMap map;
  stage_node_write(map, scope, *branch, graph, node_id, *previous, data);
  // The last two arguments are the changes to the node and edge counts. A new node passes 1 and 0;
  // overwriting an existing one passes 0 and 0, so writing the same id twice counts it once.
  auto counts = update_graph_counts(scope, *branch, graph, *previous ? 0 : 1, 0);
  if (!counts) return std::unexpected(std::move(counts.error()));
  auto mutations = map.take();
  mutations.push_back(std::move(*counts));
  auto receipt = commit_graph_writes(scope, *branch, std::move(mutations), 1);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return GraphNodeWrite{*receipt, std::string(graph), std::string(node_id), !previous->has_value()};
}

// An upsert of one edge, identified by source, type and target. Both end nodes must already exist;
// they are not created here. The outgoing row, the reverse row and the counts go into one commit,
// so the two directions cannot drift apart.
std::expected<GraphEdgeWrite, EngineError> add_graph_edge(const DataScope& scope, std::string_view graph,
                                                          std::string_view src, std::string_view edge_type,
                                                          std::string_view dst, GraphEdgeData data) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, AsOfPoint::latest()); !exists) {
    return std::unexpected(std::move(exists.error()));
  }
  // The end nodes are read before the ontology because check_edge_ontology compares their object
  // types with those the link type declares. For an edge from a node to itself the same row is
  // simply read twice.
  auto source = read_graph_node_row(scope, *branch, graph, src, AsOfPoint::latest());
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::unexpected(graph_edge_endpoint_error());
  auto target = read_graph_node_row(scope, *branch, graph, dst, AsOfPoint::latest());
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return std::unexpected(graph_edge_endpoint_error());
  auto ontology = read_graph_ontology(scope, *branch, graph, AsOfPoint::latest());
  if (!ontology) return std::unexpected(std::move(ontology.error()));
  if (*ontology) {
    if (auto valid = check_edge_ontology(**ontology, edge_type, (*source)->data, (*target)->data); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  // The old edge is read only to learn whether there was one. Its weight and properties are not
  // merged into the new ones; the put replaces them whole.
  auto existing = read_graph_edge_row(scope, *branch, graph, src, edge_type, dst);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A new edge adds 1 to the edge count and a replaced one adds 0; the node count does not change
  // either way.
  auto counts = update_graph_counts(scope, *branch, graph, 0, *existing ? 0 : 1);
  if (!counts) return std::unexpected(std::move(counts.error()));

  const StoredGraphEdge edge{std::string(graph), std::string(src),      std::string(edge_type),
                             std::string(dst),   data.weight,            std::move(data.properties)};
  // Encoded once and stored under both keys, so the outgoing and reverse rows hold the same bytes.
  // The put for the outgoing row must come first, since the one for the reverse row moves the
  // buffer away.
  storage::Bytes value = encode_stored_graph_edge(edge);
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(out_edge_storage_row(scope, *branch, graph, src, edge_type, dst), value));
  mutations.push_back(
      RowMutation::put(reverse_edge_storage_row(scope, *branch, graph, src, edge_type, dst), std::move(value)));
  mutations.push_back(std::move(*counts));
  auto receipt = commit_graph_writes(scope, *branch, std::move(mutations), 1);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return GraphEdgeWrite{*receipt,          std::string(graph), std::string(src), std::string(edge_type),
                        std::string(dst), !existing->has_value()};
}

// Removing an edge that is not there succeeds without a commit: the result has no receipt and its
// flag is false. A missing graph is still an error.
std::expected<GraphRemoval, EngineError> remove_graph_edge(const DataScope& scope, std::string_view graph,
                                                           std::string_view src, std::string_view edge_type,
                                                           std::string_view dst) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, AsOfPoint::latest()); !exists) {
    return std::unexpected(std::move(exists.error()));
  }
  auto existing = read_graph_edge_row(scope, *branch, graph, src, edge_type, dst);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing) return GraphRemoval{std::nullopt, std::string(graph), false};
  GraphMutationMap map;
  stage_edge_delete(map, scope, *branch, graph, (*existing)->src, (*existing)->edge_type, (*existing)->dst);
  // The return above for a missing edge keeps this right: removing the same edge twice lowers the
  // count by 1, not by 2.
  auto counts = update_graph_counts(scope, *branch, graph, 0, -1);
  if (!counts) return std::unexpected(std::move(counts.error()));
  // The counts row joins the staged deletes in the map, so that one commit carries both the
  // removal and the new count.
  map.put(std::move(counts->row), std::move(counts->value));
  auto receipt = commit_graph_writes(scope, *branch, map.take(), 1);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return GraphRemoval{*receipt, std::string(graph), true};
}

// Removes the node together with its edges through remove_node_with_edges, which gets the row just
// read. No count is updated here, unlike in remove_graph_edge. A node that is not there gives a
// result without a receipt and with a false flag, and nothing is committed.
std::expected<GraphRemoval, EngineError> remove_graph_node(const DataScope& scope, std::string_view graph,
                                                           std::string_view node_id) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, AsOfPoint::latest()); !exists) {
    return std::unexpected(std::move(exists.error()));
  }
  auto node = read_graph_node_row(scope, *branch, graph, node_id, AsOfPoint::latest());
  if (!node) return std::unexpected(std::move(node.error()));
  if (!*node) return GraphRemoval{std::nullopt, std::string(graph), false};
  auto receipt = remove_node_with_edges(scope, *branch, graph, **node);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return GraphRemoval{std::move(*receipt), std::string(graph), true};
}

// The graph is checked at the same point in time as the node is read, so asking for a time when
// the graph did not exist gives an error, not an empty result.
std::expected<std::optional<GraphNodeEntry>, EngineError> get_graph_node(const DataScope& scope,
                                                                         std::string_view graph,
                                                                         std::string_view node_id, AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  auto row = read_point_row(scope.database.storage(), node_storage_row(scope, *branch, graph, node_id), at);
  if (!row) return std::unexpected(std::move(row.error()));
  // A node not yet written at that point and one deleted by then look alike to the caller: both
  // give an empty optional, not an error.
  if (!*row || (*row)->is_tombstone) return std::optional<GraphNodeEntry>{};
  auto entry = read_graph_node_entry(scope, **row);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::optional<GraphNodeEntry>(std::move(*entry));
}

// Reads the outgoing row alone, which is enough because add_graph_edge stores the same bytes in
// the reverse row. Absence, deletion and a graph missing at that time are treated as in
// get_graph_node.
std::expected<std::optional<GraphEdgeEntry>, EngineError> get_graph_edge(const DataScope& scope,
                                                                         std::string_view graph,
                                                                         std::string_view src,
                                                                         std::string_view edge_type,
                                                                         std::string_view dst, AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  auto row = read_point_row(scope.database.storage(),
                            out_edge_storage_row(scope, *branch, graph, src, edge_type, dst), at);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->is_tombstone) return std::optional<GraphEdgeEntry>{};
  auto edge = decode_graph_edge_row(scope, **row);
  if (!edge) return std::unexpected(std::move(edge.error()));
  return std::optional<GraphEdgeEntry>(build_graph_edge_entry(std::move(*edge), **row));
}

}  // namespace velmor::engine
