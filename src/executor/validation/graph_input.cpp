/*
 * Checks the graph input of commands and moves it into the engine's own types, so that later code
 * works on engine values. The checks run in sequence and the first failure is returned as an
 * executor error, with no partial result. Small checks for names, properties and weights are
 * shared: single nodes and edges, bulk loads and batch operations all end in the same node and
 * edge checks. Inputs are taken by value and moved from along the way, so the returned value is
 * what a caller must go on with. Property definitions are first built one by one and then
 * validated as a set.
 */
#include "executor/validation/graph_input.h"

#include <utility>

#include "engine/validation/property_definition.h"
#include "engine/validation/argument_checks.h"
#include "engine/validation/link_type_definition.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/names.h"
#include "engine/validation/payload_limits.h"

namespace velmor::executor {

std::expected<std::string, ExecutorError> validate_graph_name(std::string graph) {
  return converted(engine::validate_graph_name_arg(std::move(graph)));
}

std::expected<std::string, ExecutorError> validate_graph_node_id(std::string node_id) {
  return converted(engine::validate_node_id(std::move(node_id)));
}

// An absent id is a success with an empty optional, while an empty string is a given id and is put
// to the rule.
std::expected<std::optional<std::string>, ExecutorError> validate_optional_graph_node_id(
    std::optional<std::string> node_id) {
  if (!node_id) return std::optional<std::string>{};
  auto checked = validate_graph_node_id(std::move(*node_id));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<std::string>(std::move(*checked));
}

std::expected<std::string, ExecutorError> validate_graph_edge_type(std::string edge_type) {
  return converted(engine::validate_graph_edge_type_arg(std::move(edge_type)));
}

std::expected<std::string, ExecutorError> validate_graph_type_name(std::string name) {
  return converted(engine::validate_type_name(std::move(name)));
}

std::expected<engine::GraphBindingTarget, ExecutorError> validate_binding_target(GraphBindingTarget target) {
  if (target.branch) {
    // The parsed name is used only for its error; target.branch itself is moved on below. An
    // absent branch skips this check and stays absent in the call that follows.
    auto branch = engine::parse_branch_name(*target.branch);
    if (!branch) return std::unexpected(convert_engine_error(std::move(branch.error())));
  }
  auto space = engine::validate_product_space_arg(target.space);
  if (!space) return std::unexpected(convert_engine_error(std::move(space.error())));
  // The cast carries the primitive over by number, so both enums must keep the same values for the
  // same primitives. Branch and space are checked before this call, so their errors come ahead of
  // those for the key.
  return converted(engine::validate_graph_binding_key_arg(static_cast<engine::PrimitiveKind>(target.primitive),
                                                          std::move(target.branch), std::move(*space),
                                                          std::move(target.key)));
}

// Absent parts are skipped and keep what a default GraphNodeData holds. Properties come first,
// then the binding, then the object type, which settles the error reported when several are wrong.
std::expected<engine::GraphNodeData, ExecutorError> check_graph_node_input(std::optional<json::Value> properties,
                                                                           std::optional<GraphEntityBinding> binding,
                                                                           std::optional<std::string> object_type) {
  engine::GraphNodeData data;
  if (properties) {
    auto checked = converted(engine::validate_graph_properties(std::move(*properties)));
    if (!checked) return std::unexpected(std::move(checked.error()));
    data.properties = std::move(*checked);
  }
  if (binding) {
    auto target = validate_binding_target(std::move(binding->target));
    if (!target) return std::unexpected(std::move(target.error()));
    data.binding = engine::GraphEntityBinding{std::move(*target)};
  }
  if (object_type) {
    auto checked = validate_graph_type_name(std::move(*object_type));
    if (!checked) return std::unexpected(std::move(checked.error()));
    data.object_type = std::move(*checked);
  }
  return data;
}

std::expected<engine::GraphEdgeData, ExecutorError> check_graph_edge_input(std::optional<double> weight,
                                                                           std::optional<json::Value> properties) {
  engine::GraphEdgeData data;
  if (properties) {
    auto checked = converted(engine::validate_graph_properties(std::move(*properties)));
    if (!checked) return std::unexpected(std::move(checked.error()));
    data.properties = std::move(*checked);
  }
  if (weight) {
    // The properties were already checked and moved away above, so an empty JSON value takes their
    // place here. The result serves only for its error, and the weight stored is the one given.
    // With no weight, data.weight keeps its default.
    auto checked = engine::validate_graph_edge_weight(*weight, json::Value{});
    if (!checked) return std::unexpected(convert_engine_error(std::move(checked.error())));
    data.weight = *weight;
  }
  return data;
}

// Each edge is checked where it lies and then moved once into its engine
// form. Loads name one edge type again and again: a type equal to the last
// one accepted is accepted again without its check.
std::expected<engine::GraphEdgeData, ExecutorError> check_graph_bulk_edge(std::string_view src,
                                                                         std::string_view edge_type,
                                                                         std::string_view dst,
                                                                         std::optional<double> weight,
                                                                         std::optional<json::Value> properties,
                                                                         std::optional<std::string>& accepted_type) {
  // The rules here take views and leave the caller's strings intact, which lets the caller move
  // them into the result afterwards.
  if (auto valid = engine::node_id_rule(src); !valid) {
    return std::unexpected(convert_engine_error(std::move(valid.error())));
  }
  // Only the last accepted type is remembered. For the types a, a, b, a the rule runs three times:
  // for the first a, for b, and for the final a, because b has replaced it.
  if (!accepted_type || *accepted_type != edge_type) {
    if (auto valid = engine::graph_edge_type_rule(edge_type); !valid) {
      return std::unexpected(convert_engine_error(std::move(valid.error())));
    }
    // Set only after the rule has passed, so a refused type is never remembered. It must be an
    // owned copy: edge_type views a string that the bulk loop moves away before the next edge is
    // checked.
    accepted_type = std::string(edge_type);
  }
  if (auto valid = engine::node_id_rule(dst); !valid) {
    return std::unexpected(convert_engine_error(std::move(valid.error())));
  }
  return check_graph_edge_input(weight, std::move(properties));
}

std::expected<std::vector<engine::GraphBulkEdge>, ExecutorError> check_graph_bulk_edges(
    std::vector<GraphBulkEdge> edges) {
  std::vector<engine::GraphBulkEdge> checked;
  checked.reserve(edges.size());
  // Lives for one call, so the first edge of a list always has its type checked.
  std::optional<std::string> accepted_type;
  for (GraphBulkEdge& edge : edges) {
    // Only the properties are moved here. The ids and the type are passed as views and must stay
    // in place until the check has returned.
    auto data = check_graph_bulk_edge(edge.src, edge.edge_type, edge.dst, edge.weight, std::move(edge.properties),
                                      accepted_type);
    // One bad edge refuses the whole list, and the edges already converted are dropped. The error
    // is passed on as it came, without the edge's position.
    if (!data) return std::unexpected(std::move(data.error()));
    checked.push_back({std::move(edge.src), std::move(edge.edge_type), std::move(edge.dst), std::move(*data)});
  }
  return checked;
}

// The kind decides which fields are read. Fields that belong to other kinds are neither checked
// nor copied: a DeleteNode that also carries a src leaves op.src at its default.
std::expected<engine::GraphBatchOp, ExecutorError> check_graph_batch_operation(GraphBatchOperation operation) {
  engine::GraphBatchOp op;
  // Shared by the two node kinds. It captures by reference, moves the id out of operation and
  // fills op, so it can run only once per operation.
  auto node_id = [&]() -> std::expected<void, ExecutorError> {
    auto checked = validate_graph_node_id(std::move(operation.node_id));
    if (!checked) return std::unexpected(std::move(checked.error()));
    op.node_id = std::move(*checked);
    return {};
  };
  // Shared by the two edge kinds, in the order src, type, dst, the same as for bulk edges. The
  // fields of op are set once all three have passed.
  auto edge_identity = [&]() -> std::expected<void, ExecutorError> {
    auto src = validate_graph_node_id(std::move(operation.src));
    if (!src) return std::unexpected(std::move(src.error()));
    auto edge_type = validate_graph_edge_type(std::move(operation.edge_type));
    if (!edge_type) return std::unexpected(std::move(edge_type.error()));
    auto dst = validate_graph_node_id(std::move(operation.dst));
    if (!dst) return std::unexpected(std::move(dst.error()));
    op.src = std::move(*src);
    op.edge_type = std::move(*edge_type);
    op.dst = std::move(*dst);
    return {};
  };
  switch (operation.kind) {
    case GraphBatchOperationKind::UpsertNode: {
      op.kind = engine::GraphBatchOp::Kind::UpsertNode;
      if (auto checked = node_id(); !checked) return std::unexpected(std::move(checked.error()));
      auto data = check_graph_node_input(std::move(operation.node.properties), std::move(operation.node.binding),
                                         std::move(operation.node.object_type));
      if (!data) return std::unexpected(std::move(data.error()));
      op.node = std::move(*data);
      break;
    }
    case GraphBatchOperationKind::DeleteNode:
      op.kind = engine::GraphBatchOp::Kind::DeleteNode;
      if (auto checked = node_id(); !checked) return std::unexpected(std::move(checked.error()));
      break;
    case GraphBatchOperationKind::UpsertEdge: {
      op.kind = engine::GraphBatchOp::Kind::UpsertEdge;
      if (auto checked = edge_identity(); !checked) return std::unexpected(std::move(checked.error()));
      auto data = check_graph_edge_input(operation.edge.weight, std::move(operation.edge.properties));
      if (!data) return std::unexpected(std::move(data.error()));
      op.edge = std::move(*data);
      break;
    }
    case GraphBatchOperationKind::DeleteEdge:
      op.kind = engine::GraphBatchOp::Kind::DeleteEdge;
      if (auto checked = edge_identity(); !checked) return std::unexpected(std::move(checked.error()));
      break;
  }
  return op;
}

// Stops at the first definition that cannot be built. The names are taken over unchecked, and both
// callers hand the list to an engine validator that sees it whole.
std::expected<PropertyDefinitionList, ExecutorError> collect_property_defs(cmd::GraphPropertyDefs properties) {
  PropertyDefinitionList definitions;
  for (auto& [name, definition] : properties) {
    auto built = engine::build_property_definition(std::move(definition.value_type), definition.required);
    if (!built) return std::unexpected(convert_engine_error(std::move(built.error())));
    definitions.emplace_back(name, std::move(*built));
  }
  return definitions;
}

std::expected<engine::GraphPropertyMap, ExecutorError> check_property_definitions(cmd::GraphPropertyDefs properties) {
  auto definitions = collect_property_defs(std::move(properties));
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  return converted(engine::validate_property_definitions(std::move(*definitions)));
}

std::expected<engine::OntologyLinkType, ExecutorError> check_link_type_definition(
    std::string name, std::string source, std::string target, std::optional<std::string> cardinality,
    cmd::GraphPropertyDefs properties) {
  // Built ahead of the link check, so an unusable property definition is reported before a bad
  // name, source, target or cardinality.
  auto definitions = collect_property_defs(std::move(properties));
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  auto link = engine::validate_link_type_definition(std::move(name), std::move(source), std::move(target),
                                                    std::move(cardinality), std::move(*definitions));
  if (!link) return std::unexpected(convert_engine_error(std::move(link.error())));
  return engine::OntologyLinkType{std::move(link->name), std::move(link->source), std::move(link->target),
                                  std::move(link->cardinality), std::move(link->properties)};
}

engine::GraphDirection engine_direction(GraphDirection direction) {
  switch (direction) {
    case GraphDirection::Outgoing: return engine::GraphDirection::Outgoing;
    case GraphDirection::Incoming: return engine::GraphDirection::Incoming;
    case GraphDirection::Both: return engine::GraphDirection::Both;
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast; it is
  // treated as Outgoing.
  return engine::GraphDirection::Outgoing;
}

}  // namespace velmor::executor
