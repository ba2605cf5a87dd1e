// The graph ontology commands, the nodes listed by object type and the
// nodes bound to an entity.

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

// Runs the commands that define, delete, freeze and read a graph's object and link types, and
// pages through nodes by type or by bound entity. The handlers share one path: check the names,
// resolve the scope that branch and space select, call one engine function, then turn its result
// into an Output. Engine errors go through convert_engine_error, while errors from the checks are
// returned as they are. Reads also resolve an as-of point, which fixes the version they look at.
// Checked strings are moved out of the command, so a handler can't be run twice on the same one.
constexpr std::string_view kObjectKind = "object";
constexpr std::string_view kLinkKind = "link";

// Shared ending of the two define handlers. The engine call is made in the caller's argument list,
// so its failure arrives here as a value and is converted in one place. The created flag picks the
// effect: true reports a new type, false an update of an existing one. A successful define carries
// a receipt in each case, so the commit is filled without a test.
CommandResult ontology_write_output(std::string_view kind, std::string type_name,
                                    std::expected<engine::OntologyWriteOutcome, engine::EngineError> written) {
  if (!written) return std::unexpected(convert_engine_error(std::move(written.error())));
  return Output::make(OutputKind::GraphOntologyWriteResult,
                      GraphOntologyWriteResult{std::move(written->graph), std::string(kind), std::move(type_name),
                                               stored_effect(written->created),
                                               commit_info_from_receipt(written->receipt)});
}

// Counterpart of ontology_write_output for deletes. It fills the same result record, but the
// receipt is optional here, so the commit starts empty.
CommandResult ontology_delete_output(std::string_view kind, std::string type_name,
                                     std::expected<engine::OntologyDeleteOutcome, engine::EngineError> deleted) {
  if (!deleted) return std::unexpected(convert_engine_error(std::move(deleted.error())));
  GraphOntologyWriteResult result{std::move(deleted->graph), std::string(kind), std::move(type_name),
                                  delete_effect(deleted->deleted), std::nullopt};
  // Without a receipt the commit stays nullopt, which tells the caller that this delete has no
  // commit to point to. The optional has to be tested before it is dereferenced.
  if (deleted->receipt) result.commit = commit_info_from_receipt(*deleted->receipt);
  return Output::make(OutputKind::GraphOntologyDeleteResult, std::move(result));
}

// graph_delete_object_type and graph_delete_link_type.
template <class Delete>
CommandResult delete_type(Executor& executor, cmd::GraphNamedType& request, std::string_view kind, Delete engine_delete) {
  // The checks run in a fixed order, graph, type name, then scope, and the first failure is
  // returned. A request with a bad graph name and a bad type name therefore reports only the
  // graph.
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto name = validate_graph_type_name(std::move(request.name));
  if (!name) return std::unexpected(std::move(name.error()));
  auto scope = resolve_command_scope(executor, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The name is copied for the result, not moved. Both uses sit in one argument list whose
  // evaluation order is not fixed, so a move could empty the string before the engine reads it.
  return ontology_delete_output(kind, *name, engine_delete(*scope, *graph, *name));
}

// What an ontology read needs once its request has been checked. It owns its scope and graph name,
// so it doesn't depend on the request's strings after resolve_ontology_read returns.
struct OntologyRead {
  engine::DataScope scope;
  std::string graph;
  engine::AsOfPoint at;
};

// Common front half of graph_get_ontology and graph_ontology_summary, which keeps their checks and
// error order the same. Nothing is loaded here; the caller passes the three fields to its own
// engine function.
std::expected<OntologyRead, ExecutorError> resolve_ontology_read(Executor& executor, cmd::GraphAsOfRead& request) {
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  // The as-of point is resolved before the scope, so if both would fail the caller sees the as-of
  // error. graph_nodes_by_type and graph_bindings_for_entity keep the same order.
  auto as_of = resolve_as_of(executor, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(executor, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return OntologyRead{std::move(*scope), std::move(*graph), graph_read_point(*as_of)};
}

}  // namespace

CommandResult Executor::graph_define_object_type(Command& command) {
  auto& request = command.as<cmd::GraphDefineObjectType>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto name = validate_graph_type_name(std::move(request.name));
  if (!name) return std::unexpected(std::move(name.error()));
  // Property definitions are checked before the scope is resolved, so a malformed definition is
  // reported without reaching the engine.
  auto properties = check_property_definitions(std::move(request.properties));
  if (!properties) return std::unexpected(std::move(properties.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The type name goes to two places, the result record and the engine's object type, so it is
  // copied into both. The properties have a single user and are moved.
  return ontology_write_output(
      kObjectKind, *name,
      engine::define_graph_object_type(*scope, *graph, engine::OntologyObjectType{*name, std::move(*properties)}));
}

CommandResult Executor::graph_define_link_type(Command& command) {
  auto& request = command.as<cmd::GraphDefineLinkType>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto name = validate_graph_type_name(std::move(request.name));
  if (!name) return std::unexpected(std::move(name.error()));
  // Source and target are object type names held to the same name rule as the link type itself.
  // This checks only the names; whatever the engine says about the types comes back as an engine
  // error.
  auto source = validate_graph_type_name(std::move(request.source));
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = validate_graph_type_name(std::move(request.target));
  if (!target) return std::unexpected(std::move(target.error()));
  // Builds the engine's link definition from checked names plus the raw cardinality and
  // properties, which are checked here. The name is passed without a move because the result
  // record needs it again below.
  auto link = check_link_type_definition(*name, std::move(*source), std::move(*target), std::move(request.cardinality),
                                         std::move(request.properties));
  if (!link) return std::unexpected(std::move(link.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return ontology_write_output(kLinkKind, *name, engine::define_graph_link_type(*scope, *graph, std::move(*link)));
}

CommandResult Executor::graph_delete_object_type(Command& command) {
  // delete_type does the work. The lambda supplies the one thing that differs from deleting a link
  // type, the engine function, and kObjectKind labels the result.
  return delete_type(*this, command.as<cmd::GraphDeleteObjectType>(), kObjectKind,
                     [](const engine::DataScope& scope, const std::string& graph, const std::string& name) {
                       return engine::delete_graph_object_type(scope, graph, name);
                     });
}

CommandResult Executor::graph_delete_link_type(Command& command) {
  // Must stay paired with kLinkKind: the kind is only a label, so delete_type would not notice a
  // mismatch between it and the engine function.
  return delete_type(*this, command.as<cmd::GraphDeleteLinkType>(), kLinkKind,
                     [](const engine::DataScope& scope, const std::string& graph, const std::string& name) {
                       return engine::delete_graph_link_type(scope, graph, name);
                     });
}

// Takes no type name, since freezing applies to the graph's whole ontology. The result reports how
// many object and link types the engine counted, together with the commit.
CommandResult Executor::graph_freeze_ontology(Command& command) {
  auto& request = command.as<cmd::GraphFreezeOntology>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto frozen = engine::freeze_graph_ontology(*scope, *graph);
  if (!frozen) return std::unexpected(convert_engine_error(std::move(frozen.error())));
  return Output::make(OutputKind::GraphOntologyFreezeResult,
                      GraphOntologyFreezeResult{std::move(frozen->graph), frozen->object_type_count,
                                                frozen->link_type_count, commit_info_from_receipt(frozen->receipt)});
}

CommandResult Executor::graph_get_ontology(Command& command) {
  auto read = resolve_ontology_read(*this, command.as<cmd::GraphGetOntology>());
  if (!read) return std::unexpected(std::move(read.error()));
  auto loaded = engine::load_graph_ontology(read->scope, read->graph, read->at);
  if (!loaded) return std::unexpected(convert_engine_error(std::move(loaded.error())));
  // There are two layers to test: the outer one is an engine failure, the inner one an ontology
  // that was not found at this point. The second is a success with an empty optional, so callers
  // have to tell it apart from an ontology that has no types.
  if (!*loaded) return Output::make(OutputKind::GraphOntologyResult, std::optional<GraphOntologyView>{});
  GraphOntologyView view;
  view.graph = std::move((*loaded)->graph);
  view.status = std::string(graph_ontology_status_word((*loaded)->status));
  // The empty second argument leaves the node count unset, because this load carries no counts.
  // graph_ontology_summary fills the same views with counts.
  for (auto& type : (*loaded)->object_types) view.object_types.push_back(graph_object_type_view(std::move(type), {}));
  for (auto& type : (*loaded)->link_types) view.link_types.push_back(graph_link_type_view(std::move(type), {}));
  view.version = (*loaded)->version;
  view.timestamp = (*loaded)->timestamp;
  return Output::make(OutputKind::GraphOntologyResult, std::optional<GraphOntologyView>(std::move(view)));
}

CommandResult Executor::graph_ontology_summary(Command& command) {
  auto read = resolve_ontology_read(*this, command.as<cmd::GraphOntologySummary>());
  if (!read) return std::unexpected(std::move(read.error()));
  auto summary = engine::summarize_graph_ontology(read->scope, read->graph, read->at);
  if (!summary) return std::unexpected(convert_engine_error(std::move(summary.error())));
  // As in graph_get_ontology, a missing ontology is an empty success, but under the summary's own
  // output kind.
  if (!*summary) return Output::make(OutputKind::GraphOntologySummaryResult, std::optional<GraphOntologyView>{});
  GraphOntologyView view;
  view.graph = std::move((*summary)->graph);
  view.status = std::string(graph_ontology_status_word((*summary)->status));
  // The entry is taken by non-const reference so that its type can be moved into the view. The
  // count is a separate field and is still valid after that move. A type with no nodes passes its
  // count of zero, which differs from the unset count in graph_get_ontology.
  for (auto& entry : (*summary)->object_types) {
    view.object_types.push_back(graph_object_type_view(std::move(entry.type), entry.node_count));
  }
  for (auto& entry : (*summary)->link_types) {
    view.link_types.push_back(graph_link_type_view(std::move(entry.type), entry.edge_count));
  }
  view.version = (*summary)->version;
  view.timestamp = (*summary)->timestamp;
  return Output::make(OutputKind::GraphOntologySummaryResult, std::optional<GraphOntologyView>(std::move(view)));
}

CommandResult Executor::graph_nodes_by_type(Command& command) {
  auto& request = command.as<cmd::GraphNodesByType>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto object_type = validate_graph_type_name(std::move(request.object_type));
  if (!object_type) return std::unexpected(std::move(object_type.error()));
  // The cursor for this listing is a node id, so it is held to the node id rule. An absent cursor
  // passes the check and reaches the engine as absent.
  auto cursor = validate_optional_graph_node_id(std::move(request.cursor));
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Only an absent limit is replaced by the default page size. A limit given as 0 is passed on as
  // 0, and judging it is left to the engine.
  auto page = engine::list_nodes_by_type(*scope, *graph, *object_type, *cursor,
                                         request.limit.value_or(kDefaultGraphPageSize), graph_read_point(*as_of));
  if (!page) return std::unexpected(convert_engine_error(std::move(page.error())));
  return Output::make(OutputKind::GraphNodePage, graph_node_page_output(std::move(*page)));
}

// Searches by entity, not by graph, so there is no graph name to check and each hit says which
// graph it came from.
CommandResult Executor::graph_bindings_for_entity(Command& command) {
  auto& request = command.as<cmd::GraphBindingsForEntity>();
  auto target = validate_binding_target(std::move(request.target));
  if (!target) return std::unexpected(std::move(target.error()));
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Unlike the cursor in graph_nodes_by_type, this one is handed to the engine unchecked, as the
  // caller sent it.
  auto page = engine::find_bindings_for_entity(*scope, *target, request.cursor,
                                               request.limit.value_or(kDefaultGraphPageSize), graph_read_point(*as_of));
  if (!page) return std::unexpected(convert_engine_error(std::move(page.error())));
  std::vector<GraphBindingItem> items;
  items.reserve(page->items.size());
  // Strings are moved out of each hit, so the page's items must not be read after this loop.
  // has_more and next_cursor belong to the page itself and remain usable below.
  for (auto& hit : page->items) {
    items.push_back(GraphBindingItem{std::move(hit.graph), std::move(hit.node_id), graph_binding_view(hit.target),
                                     hit.version, hit.timestamp});
  }
  return Output::make(OutputKind::GraphBindingPage,
                      GraphBindingPageView::make(std::move(items), page->has_more, std::move(page->next_cursor)));
}

}  // namespace velmor::executor
