// The graph lifecycle, node, edge and listing commands.
//
// Every graph handler checks in the same order: the graph name, its own
// names and payloads, then the time-travel selector (reads only), then the
// scope, then exactly one engine call. Nothing is written before the engine
// call, so a refused argument never touches storage and is reported even for
// a branch that does not exist.

#include <utility>

#include "executor/batch/write_outcomes.h"
#include "executor/output/result_builders.h"
#include "executor/command/records/graph_commands.h"
#include "executor/executor.h"
#include "executor/handlers/graph_conversions.h"
#include "executor/scope/command_scope.h"
#include "executor/validation/graph_input.h"

namespace velmor::executor {

namespace {

// For deletes, where the engine may have no receipt to give. An empty result then tells the caller
// that no commit was reported. The create and add commands convert their receipt directly.
std::optional<CommitInfo> optional_commit(const std::optional<engine::WriteReceipt>& receipt) {
  if (!receipt) return std::nullopt;
  return commit_info_from_receipt(*receipt);
}

ExecutorError engine_failure(engine::EngineError error) { return convert_engine_error(std::move(error)); }

}  // namespace

// A failure from the engine is passed on as an error, so the result record is built only for a
// graph that was created.
CommandResult Executor::graph_create(Command& command) {
  auto& request = command.as<cmd::GraphCreate>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto created = engine::create_graph(*scope, *graph);
  if (!created) return std::unexpected(engine_failure(std::move(created.error())));
  // The effect is given a constant true, whereas graph_add_node and graph_add_edge pass the
  // engine's created flag, because their writes can succeed without creating anything new.
  return Output::make(OutputKind::GraphCreateResult,
                      GraphCreateResult{graph_info_view(created->info), stored_effect(true),
                                        commit_info_from_receipt(created->receipt)});
}

// The force flag is passed to the engine untouched; this handler does not look at the graph's
// contents itself.
CommandResult Executor::graph_delete(Command& command) {
  auto& request = command.as<cmd::GraphDelete>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto deleted = engine::delete_graph(*scope, *graph, request.force);
  if (!deleted) return std::unexpected(engine_failure(std::move(deleted.error())));
  // A delete that removed nothing is still a success. The effect is derived from the deleted flag
  // and the commit stays empty without a receipt, so callers should read the effect to learn what
  // happened.
  GraphDeleteResult result;
  result.graph = std::move(deleted->graph);
  result.effect = delete_effect(deleted->deleted);
  result.commit = optional_commit(deleted->receipt);
  return Output::make(OutputKind::GraphDeleteResult, std::move(result));
}

// There is no graph name to check here, but the cursor is one, so it must pass the same name check
// before the time selector and the scope are resolved.
CommandResult Executor::graph_list(Command& command) {
  auto& request = command.as<cmd::GraphList>();
  std::optional<std::string> cursor;
  // An absent cursor skips the check and stays empty. A present but invalid one is refused and
  // does not silently restart the listing.
  if (request.cursor) {
    auto checked = validate_graph_name(std::move(*request.cursor));
    if (!checked) return std::unexpected(std::move(checked.error()));
    cursor = std::move(*checked);
  }
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The default applies only to an absent limit: no limit asks for 100 names, while a limit of 0
  // reaches the engine as 0.
  auto page = engine::list_graphs(*scope, cursor, request.limit.value_or(kDefaultGraphPageSize),
                                  graph_read_point(*as_of));
  if (!page) return std::unexpected(engine_failure(std::move(page.error())));
  return Output::make(OutputKind::GraphNamePage,
                      TextPage::make(std::move(page->names), page->has_more, std::move(page->next_cursor)));
}

// The engine's answer has two layers: the outer one carries a failure, the inner one is empty when
// the graph is not there.
CommandResult Executor::graph_get_meta(Command& command) {
  auto& request = command.as<cmd::GraphGetMeta>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto info = engine::get_graph_meta(*scope, *graph, graph_read_point(*as_of));
  if (!info) return std::unexpected(engine_failure(std::move(info.error())));
  // A graph that does not exist is an error here, unlike graph_get_node and graph_get_edge, which
  // answer a successful miss. Callers can therefore rely on a successful result holding the
  // graph's info.
  if (!*info) return std::unexpected(ExecutorError::new_error("not_found.engine.graph", "graph does not exist"));
  return Output::make(OutputKind::GraphInfoResult, graph_info_view(**info));
}

// Takes no time selector, unlike the other reads in this file. Without a count it asks for 10
// nodes.
CommandResult Executor::graph_sample(Command& command) {
  auto& request = command.as<cmd::GraphSample>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto sample = engine::sample_graph_nodes(*scope, *graph, request.count.value_or(kDefaultGraphSampleCount));
  if (!sample) return std::unexpected(engine_failure(std::move(sample.error())));
  // The total comes from the engine beside the sampled nodes, so it is not the length of the
  // returned list. The sample goes out as a final page, with nothing to continue from.
  return Output::make(OutputKind::GraphSampleResult,
                      GraphSamplePageView::last(sample->total_count, graph_node_views(std::move(sample->nodes))));
}

// Arguments are refused in the order graph name, node id, node data. With a bad id and bad
// properties, only the id error is reported.
CommandResult Executor::graph_add_node(Command& command) {
  auto& request = command.as<cmd::GraphAddNode>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto node_id = validate_graph_node_id(std::move(request.node_id));
  if (!node_id) return std::unexpected(std::move(node_id.error()));
  // Properties, binding and object type are checked in one call that yields the data the engine
  // takes. The request's fields are moved into it and must not be read afterwards.
  auto data = check_graph_node_input(std::move(request.properties), std::move(request.binding),
                                     std::move(request.object_type));
  if (!data) return std::unexpected(std::move(data.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto written = engine::add_graph_node(*scope, *graph, *node_id, std::move(*data));
  if (!written) return std::unexpected(engine_failure(std::move(written.error())));
  // The names in the answer come from the engine's result. A created flag of false is still a
  // successful write, and the effect is what tells the two cases apart.
  return Output::make(OutputKind::GraphNodeWriteResult,
                      GraphNodeWriteResult{std::move(written->graph), std::move(written->node_id),
                                           stored_effect(written->created), commit_info_from_receipt(written->receipt)});
}

// Three outcomes are kept apart: an engine failure is an error, an absent node is a successful
// miss, and a found node is a hit. The outer layer has to be tested before the inner one is
// opened.
CommandResult Executor::graph_get_node(Command& command) {
  auto& request = command.as<cmd::GraphGetNode>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto node_id = validate_graph_node_id(std::move(request.node_id));
  if (!node_id) return std::unexpected(std::move(node_id.error()));
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto node = engine::get_graph_node(*scope, *graph, *node_id, graph_read_point(*as_of));
  if (!node) return std::unexpected(engine_failure(std::move(node.error())));
  if (!*node) return Output::make(OutputKind::GraphNodeResult, GraphNodeLookup::miss());
  return Output::make(OutputKind::GraphNodeResult, GraphNodeLookup::hit(graph_node_view(std::move(**node))));
}

// Shares its result record with graph_delete and graph_remove_edge. The fields this command sets
// show what was removed, and the edge fields are left alone.
CommandResult Executor::graph_remove_node(Command& command) {
  auto& request = command.as<cmd::GraphRemoveNode>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto node_id = validate_graph_node_id(std::move(request.node_id));
  if (!node_id) return std::unexpected(std::move(node_id.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto removed = engine::remove_graph_node(*scope, *graph, *node_id);
  if (!removed) return std::unexpected(engine_failure(std::move(removed.error())));
  GraphDeleteResult result;
  result.graph = std::move(removed->graph);
  // The id is the checked one from the request, while the graph name comes from the engine. It may
  // be moved only now, because the engine call above still needed it.
  result.node_id = std::move(*node_id);
  result.effect = delete_effect(removed->removed);
  result.commit = optional_commit(removed->receipt);
  return Output::make(OutputKind::GraphDeleteResult, std::move(result));
}

// Prefix and cursor are both optional and both have to pass the node id check, the prefix first. A
// text that is no valid node id is therefore refused as a prefix too.
CommandResult Executor::graph_list_nodes(Command& command) {
  auto& request = command.as<cmd::GraphListNodes>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto prefix = validate_optional_graph_node_id(std::move(request.prefix));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto cursor = validate_optional_graph_node_id(std::move(request.cursor));
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Prefix and cursor are handed on as optionals, so an absent one reaches the engine as absent
  // and not as an empty string. Without a limit the page size is 100.
  auto page = engine::list_graph_nodes(*scope, *graph, *prefix, *cursor, request.limit.value_or(kDefaultGraphPageSize),
                                       graph_read_point(*as_of));
  if (!page) return std::unexpected(engine_failure(std::move(page.error())));
  return Output::make(OutputKind::GraphNodePage, graph_node_page_output(std::move(*page)));
}

namespace {

// The three parts that, together with the graph name, address one edge. The type belongs to the
// address, so edges of different types between the same two nodes are addressed separately.
struct EdgeIdentity {
  std::string src;
  std::string edge_type;
  std::string dst;
};

// Used by the add, get and remove edge commands, so that all three refuse the same names with the
// same errors. The parts are checked as source, type, target and the first failure wins: with a
// bad source and a bad target, the source error is returned. A caller gets either all three
// checked parts or none.
std::expected<EdgeIdentity, ExecutorError> check_edge_identity(std::string src, std::string edge_type,
                                                               std::string dst) {
  auto checked_src = validate_graph_node_id(std::move(src));
  if (!checked_src) return std::unexpected(std::move(checked_src.error()));
  auto checked_type = validate_graph_edge_type(std::move(edge_type));
  if (!checked_type) return std::unexpected(std::move(checked_type.error()));
  auto checked_dst = validate_graph_node_id(std::move(dst));
  if (!checked_dst) return std::unexpected(std::move(checked_dst.error()));
  return EdgeIdentity{std::move(*checked_src), std::move(*checked_type), std::move(*checked_dst)};
}

}  // namespace

// The identity is checked before the weight and properties, so a bad node id hides a bad weight.
// This handler checks the names themselves but does not look up the two end nodes.
CommandResult Executor::graph_add_edge(Command& command) {
  auto& request = command.as<cmd::GraphAddEdge>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto edge = check_edge_identity(std::move(request.src), std::move(request.edge_type), std::move(request.dst));
  if (!edge) return std::unexpected(std::move(edge.error()));
  // The weight is passed as the request holds it, with no default filled in here.
  auto data = check_graph_edge_input(request.weight, std::move(request.properties));
  if (!data) return std::unexpected(std::move(data.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto written = engine::add_graph_edge(*scope, *graph, edge->src, edge->edge_type, edge->dst, std::move(*data));
  if (!written) return std::unexpected(engine_failure(std::move(written.error())));
  // All four names are taken from the engine's result and not from the checked identity. As with
  // nodes, the created flag decides the reported effect.
  return Output::make(OutputKind::GraphEdgeWriteResult,
                      GraphEdgeWriteResult{std::move(written->graph), std::move(written->src),
                                           std::move(written->edge_type), std::move(written->dst),
                                           stored_effect(written->created), commit_info_from_receipt(written->receipt)});
}

// The whole identity is needed: there is no lookup by the two end nodes alone. The time selector
// is resolved after the identity, so a bad name is reported before a bad selector.
CommandResult Executor::graph_get_edge(Command& command) {
  auto& request = command.as<cmd::GraphGetEdge>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto edge = check_edge_identity(std::move(request.src), std::move(request.edge_type), std::move(request.dst));
  if (!edge) return std::unexpected(std::move(edge.error()));
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto found = engine::get_graph_edge(*scope, *graph, edge->src, edge->edge_type, edge->dst, graph_read_point(*as_of));
  if (!found) return std::unexpected(engine_failure(std::move(found.error())));
  // An absent edge is a successful miss; failures have already returned above.
  if (!*found) return Output::make(OutputKind::GraphEdgeResult, GraphEdgeLookup::miss());
  return Output::make(OutputKind::GraphEdgeResult, GraphEdgeLookup::hit(graph_edge_view(std::move(**found))));
}

// Takes no time selector, since removal is a write, and follows the same steps as
// graph_remove_node with an edge identity in place of the node id.
CommandResult Executor::graph_remove_edge(Command& command) {
  auto& request = command.as<cmd::GraphRemoveEdge>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto edge = check_edge_identity(std::move(request.src), std::move(request.edge_type), std::move(request.dst));
  if (!edge) return std::unexpected(std::move(edge.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The parts are passed without being moved, because the result below takes them over. Moving
  // them here would leave the answer without reliable names.
  auto removed = engine::remove_graph_edge(*scope, *graph, edge->src, edge->edge_type, edge->dst);
  if (!removed) return std::unexpected(engine_failure(std::move(removed.error())));
  GraphDeleteResult result;
  result.graph = std::move(removed->graph);
  result.src = std::move(edge->src);
  result.edge_type = std::move(edge->edge_type);
  result.dst = std::move(edge->dst);
  // Removing nothing is reported through the effect, not as an error, and the commit is empty when
  // the engine gives no receipt.
  result.effect = delete_effect(removed->removed);
  result.commit = optional_commit(removed->receipt);
  return Output::make(OutputKind::GraphDeleteResult, std::move(result));
}

// Name, node id and the optional edge type are checked first, then the time selector and the scope
// are resolved. The page covers the neighbors of one node in the requested direction.
CommandResult Executor::graph_neighbors(Command& command) {
  auto& request = command.as<cmd::GraphNeighbors>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto node_id = validate_graph_node_id(std::move(request.node_id));
  if (!node_id) return std::unexpected(std::move(node_id.error()));
  std::optional<std::string> edge_type;
  // No edge type means no filter is passed on. One that is given must be valid, so a mistyped
  // filter is refused here and not taken as absent.
  if (request.edge_type) {
    auto checked = validate_graph_edge_type(std::move(*request.edge_type));
    if (!checked) return std::unexpected(std::move(checked.error()));
    edge_type = std::move(*checked);
  }
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The cursor goes to the engine as it came, unlike those of graph_list and graph_list_nodes,
  // which are checked as names first. An engine error about it can thus appear only after the
  // scope has been resolved.
  auto page = engine::list_graph_neighbors(*scope, *graph, *node_id,
                                           engine_direction(request.direction),
                                           edge_type, request.cursor, request.limit.value_or(kDefaultGraphPageSize),
                                           graph_read_point(*as_of));
  if (!page) return std::unexpected(engine_failure(std::move(page.error())));
  std::vector<GraphNeighborView> items;
  items.reserve(page->items.size());
  // Each item is consumed by its conversion, so the page's items must not be read after this loop.
  // The order is kept, which matters because next_cursor continues from this page.
  for (auto& item : page->items) items.push_back(graph_neighbor_view(std::move(item)));
  return Output::make(OutputKind::GraphNeighborPage,
                      GraphNeighborPageView::make(std::move(items), page->has_more, std::move(page->next_cursor)));
}

}  // namespace velmor::executor
