#pragma once
// The checks every graph handler runs on its command before it resolves a
// scope or calls the engine: node ids, type names, edge types, node and edge
// data, binding targets, batch operations and bulk rows. Each check applies
// the engine's own rule, so a refused command carries the engine's code and
// message, and turns the command's record into the engine's.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/data/graph/graph_service.h"
#include "executor/command/records/graph_commands.h"
#include "executor/errors/executor_error.h"

namespace velmor::executor {

std::expected<std::string, ExecutorError> validate_graph_name(std::string graph);
std::expected<std::string, ExecutorError> validate_graph_node_id(std::string node_id);
std::expected<std::optional<std::string>, ExecutorError> validate_optional_graph_node_id(
    std::optional<std::string> node_id);
std::expected<std::string, ExecutorError> validate_graph_edge_type(std::string edge_type);
// The type name rule, then the reserved leading "_".
std::expected<std::string, ExecutorError> validate_graph_type_name(std::string name);
// Branch (when given), then space, then key.
std::expected<engine::GraphBindingTarget, ExecutorError> validate_binding_target(GraphBindingTarget target);
// Properties, then the binding, then the object type.
std::expected<engine::GraphNodeData, ExecutorError> check_graph_node_input(std::optional<json::Value> properties,
                                                                           std::optional<GraphEntityBinding> binding,
                                                                           std::optional<std::string> object_type);
// Properties, then the weight (1.0 when absent).
std::expected<engine::GraphEdgeData, ExecutorError> check_graph_edge_input(std::optional<double> weight,
                                                                           std::optional<json::Value> properties);
// The edges of a bulk insert in list order, each through the node id, edge
// type and node id rules and then check_graph_edge_input; the first refusal
// is returned.
std::expected<std::vector<engine::GraphBulkEdge>, ExecutorError> check_graph_bulk_edges(
    std::vector<GraphBulkEdge> edges);
// One edge of a bulk insert as check_graph_bulk_edges checks it. A type
// equal to `accepted_type` is not checked again; a type that passes its
// check is kept there.
std::expected<engine::GraphEdgeData, ExecutorError> check_graph_bulk_edge(std::string_view src,
                                                                         std::string_view edge_type,
                                                                         std::string_view dst,
                                                                         std::optional<double> weight,
                                                                         std::optional<json::Value> properties,
                                                                         std::optional<std::string>& accepted_type);
std::expected<engine::GraphBatchOp, ExecutorError> check_graph_batch_operation(GraphBatchOperation operation);
using PropertyDefinitionList = std::vector<std::pair<std::string, engine::GraphPropertyDef>>;
// Every present value type through the value-type hint rule, in ascending
// property name order.
std::expected<PropertyDefinitionList, ExecutorError> collect_property_defs(cmd::GraphPropertyDefs properties);
// The value types, then the property names.
std::expected<engine::GraphPropertyMap, ExecutorError> check_property_definitions(cmd::GraphPropertyDefs properties);
// Name, source and target were checked already; then the value types, the
// cardinality and the property names.
std::expected<engine::OntologyLinkType, ExecutorError> check_link_type_definition(
    std::string name, std::string source, std::string target, std::optional<std::string> cardinality,
    cmd::GraphPropertyDefs properties);

// The engine's words for the records the graph outputs carry.
engine::GraphDirection engine_direction(GraphDirection direction);

}  // namespace velmor::executor
