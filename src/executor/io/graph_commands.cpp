/*
 * Lists the nodes and edges of a graph from the engine and writes graph rows into it. The listing
 * methods validate the graph name, resolve the scope and then read at the latest point, turning
 * engine errors into executor errors. On the writing side, unchecked rows go through a nested
 * command chosen by their number, while rows already in checked form go straight to the engine's
 * bulk insert.
 */
#include "executor/io/graph_commands.h"

#include <algorithm>
#include "engine/data/graph/graph_node_texts.h"
#include "engine/data/graph/graph_service.h"
#include "executor/command/records/graph_analytics_commands.h"
#include "executor/command/records/graph_commands.h"
#include "executor/handlers/graph_conversions.h"
#include "executor/io/nested_commands.h"
#include "executor/output/graph_outputs.h"
#include "executor/scope/command_scope.h"
#include "executor/validation/graph_input.h"

namespace velmor::executor::io {

namespace {

// Maps the view's primitive word back to its enumerator by position, so the word list must stand
// in the order of the enumerators' values, counted from 0. A word found third gives at - begin = 2
// and the enumerator of value 2.
std::expected<GraphEntityBinding, ExecutorError> binding_of(const GraphBindingView& view) {
  const auto& words = EnumWords<GraphBindingPrimitive>::words;
  const auto at = std::find(words.begin(), words.end(), view.primitive);
  // Without this test the end position would be cast to a value that no word stands for.
  if (at == words.end()) {
    return std::unexpected(ExecutorError::from_message(
        kArrowInternalCode, "failed to serialize graph binding: unknown primitive `" + view.primitive + "`"));
  }
  return GraphEntityBinding{
      GraphBindingTarget{static_cast<GraphBindingPrimitive>(at - words.begin()), view.branch, view.space, view.key}};
}

}  // namespace

// The same checks, errors and page as graph_list_nodes at the head, read
// straight from the engine: each page's nodes move into the entries rather
// than passing through a command's output and being copied out of it.
std::expected<ListingPage<GraphNodeEntry>, ExecutorError> CommandGraphSource::list_nodes(
    const std::optional<std::string>& prefix, const std::optional<std::string>& cursor, std::uint64_t limit) {
  // The order of the checks decides which error is seen: graph name, prefix, cursor, then scope.
  // The limit is handed to the engine as given.
  auto graph = validate_graph_name(graph_);
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto checked_prefix = validate_optional_graph_node_id(prefix);
  if (!checked_prefix) return std::unexpected(std::move(checked_prefix.error()));
  auto checked_cursor = validate_optional_graph_node_id(cursor);
  if (!checked_cursor) return std::unexpected(std::move(checked_cursor.error()));
  auto scope = resolve_command_scope(executor_, branch_, space_);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto page = engine::list_graph_node_texts(*scope, *graph, *checked_prefix, *checked_cursor, limit,
                                            engine::AsOfPoint::latest());
  if (!page) return std::unexpected(convert_engine_error(std::move(page.error())));
  ListingPage<GraphNodeEntry> out;
  out.items.reserve(page->nodes.size());
  for (auto& entry : page->nodes) {
    // Only the `node` member is moved from; the properties text is a separate member of the entry
    // and is still intact when it is moved below.
    GraphNodeView node = graph_node_view(std::move(entry.node));
    std::optional<GraphEntityBinding> binding;
    if (node.binding) {
      // One binding that does not convert fails the whole page, and the entries built before it
      // are dropped.
      auto converted = binding_of(*node.binding);
      if (!converted) return std::unexpected(std::move(converted.error()));
      binding = std::move(*converted);
    }
    out.items.push_back(GraphNodeEntry{std::move(node.graph), std::move(node.node_id), std::nullopt,
                                       std::move(binding), node.version, node.timestamp,
                                       std::move(entry.properties_text)});
  }
  out.has_more = page->has_more;
  // The cursor is set only when more nodes follow, so a caller never gets one with the last page.
  if (out.has_more) out.cursor = std::move(page->next_cursor);
  return out;
}

// The same checks and errors as list_nodes without a prefix or a cursor,
// then the engine's one-scan listing; its nodes go to `visit` as views.
std::expected<bool, ExecutorError> CommandGraphSource::visit_all_nodes(FunctionRef<void(const GraphNodeRow&)> visit) {
  auto graph = validate_graph_name(graph_);
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto scope = resolve_command_scope(executor_, branch_, space_);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Rows without a binding point at this shared empty value, so a visitor can dereference
  // `row.binding` without testing the pointer first. It is static and so outlives each row.
  static const std::optional<GraphEntityBinding> kNoBinding;
  // The callback returns nothing and so cannot stop the engine's scan. The first conversion error
  // is kept here and the remaining nodes are passed over.
  std::optional<ExecutorError> failure;
  auto listed = engine::visit_graph_node_texts(*scope, *graph, engine::AsOfPoint::latest(),
                                               [&](const engine::GraphNodeTextView& node) {
                                                 if (failure) return;
                                                 GraphNodeRow row{node.graph, node.node_id, node.properties_text,
                                                                  &kNoBinding, node.version, node.timestamp};
                                                 // Lives for this one callback only, and
                                                 // `row.binding` may point at it, so a visitor must
                                                 // copy a binding that it wants to keep.
                                                 std::optional<GraphEntityBinding> binding;
                                                 // The full view is built only for a node that has a
                                                 // binding; others go to the visitor without that
                                                 // work. The entry may be null, so it is tested
                                                 // before its data is read.
                                                 if (node.entry != nullptr && node.entry->data.binding) {
                                                   const GraphNodeView view = graph_node_view(*node.entry);
                                                   auto converted = binding_of(*view.binding);
                                                   if (!converted) {
                                                     failure = std::move(converted.error());
                                                     return;
                                                   }
                                                   binding = std::move(*converted);
                                                   row.binding = &binding;
                                                 }
                                                 visit(row);
                                               });
  if (!listed) return std::unexpected(convert_engine_error(std::move(listed.error())));
  // Must be tested before the answer is returned, as the scan itself can succeed although a
  // binding failed. Nodes ahead of the failing one have been visited by then, so an error does not
  // mean that the visitor saw nothing.
  if (failure) return std::unexpected(std::move(*failure));
  return *listed;
}

std::expected<void, ExecutorError> CommandGraphSource::visit_edges(
    FunctionRef<void(const engine::GraphEdgeRowView&)> visit) {
  auto graph = validate_graph_name(graph_);
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto scope = resolve_command_scope(executor_, branch_, space_);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The callback reports success for each edge, so a visitor cannot end the scan early. When the
  // scan fails midway, the edges before that point have already been visited.
  auto scanned = engine::visit_graph_edge_rows(*scope, *graph, engine::AsOfPoint::latest(),
                                               [&](const engine::GraphEdgeRowView& edge) -> std::expected<void, engine::EngineError> {
                                                 visit(edge);
                                                 return {};
                                               });
  if (!scanned) return std::unexpected(convert_engine_error(std::move(scanned.error())));
  return {};
}

std::expected<std::uint64_t, ExecutorError> write_graph_rows(Executor& executor,
                                                             const std::optional<std::string>& branch,
                                                             const std::optional<std::string>& space,
                                                             const std::string& graph, std::vector<GraphBulkNode> nodes,
                                                             std::vector<GraphBulkEdge> edges) {
  // Counted before the vectors are moved into a command. This is also the number returned on
  // success: the rows given, not a figure taken from the command's answer.
  const std::uint64_t rows = nodes.size() + edges.size();
  // The limit itself still belongs to the batch write: exactly kGraphImportOneWriteRows rows
  // become one list of operations, and one row more selects the bulk insert.
  if (rows > kGraphImportOneWriteRows) {
    cmd::GraphBulkInsert bulk;
    bulk.branch = branch;
    bulk.space = space;
    bulk.graph = graph;
    bulk.nodes = std::move(nodes);
    bulk.edges = std::move(edges);
    auto answer = run_nested<GraphBulkInsertResult>(executor, make_command(CommandKind::GraphBulkInsert, std::move(bulk)),
                                                    OutputKind::GraphBulkInsertResult);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return rows;
  }
  cmd::GraphBatchWrite write;
  write.branch = branch;
  write.space = space;
  write.graph = graph;
  write.operations.reserve(nodes.size() + edges.size());
  // Nodes are listed before edges, each in the order given, so a node from this call stands ahead
  // of the edges that name it.
  for (auto& node : nodes) {
    GraphBatchOperation operation;
    operation.kind = GraphBatchOperationKind::UpsertNode;
    operation.node_id = std::move(node.node_id);
    operation.node = GraphNodeData{std::move(node.properties), std::move(node.binding), std::nullopt};
    write.operations.push_back(std::move(operation));
  }
  for (auto& edge : edges) {
    GraphBatchOperation operation;
    operation.kind = GraphBatchOperationKind::UpsertEdge;
    operation.src = std::move(edge.src);
    operation.edge_type = std::move(edge.edge_type);
    operation.dst = std::move(edge.dst);
    operation.edge = GraphEdgeData{edge.weight, std::move(edge.properties)};
    write.operations.push_back(std::move(operation));
  }
  auto answer = run_nested<GraphBatchWriteResult>(executor, make_command(CommandKind::GraphBatchWrite, std::move(write)),
                                                  OutputKind::GraphBatchWriteResult);
  // The answer is looked at only for failure, and its error is passed on unchanged.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return rows;
}

// Makes no checks of the rows itself and relies on the caller to have filled them as
// checked_graph_rows does. Branch and space are still resolved here, as they are not part of those
// rows.
std::expected<std::uint64_t, ExecutorError> insert_checked_graph_rows(Executor& executor,
                                                                      const std::optional<std::string>& branch,
                                                                      const std::optional<std::string>& space,
                                                                      CheckedGraphRows rows) {
  // Taken before the call below moves both vectors away, after which their sizes could no longer
  // be relied on.
  const std::uint64_t count = rows.nodes.size() + rows.edges.size();
  auto scope = resolve_command_scope(executor, branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Nodes and edges are moved out as separate members, which leaves `rows.graph` valid for the
  // same call.
  auto inserted =
      engine::bulk_insert_graph(*scope, rows.graph, std::move(rows.nodes), std::move(rows.edges), std::nullopt);
  if (!inserted) return std::unexpected(convert_engine_error(std::move(inserted.error())));
  return count;
}

}  // namespace velmor::executor::io
