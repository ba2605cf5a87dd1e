#pragma once
// Records nested in the graph commands: bindings of a node to an entity of
// another primitive, the analytics budget and the rows of a bulk insert.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/value.h"
#include "executor/command/records/enums.h"

namespace velmor::executor {

// The entity a graph node is bound to: one key of one primitive in a space.
struct GraphBindingTarget {
  GraphBindingPrimitive primitive = GraphBindingPrimitive::Kv;
  std::optional<std::string> branch;
  std::string space;
  std::string key;
  friend bool operator==(const GraphBindingTarget&, const GraphBindingTarget&) = default;
};

struct GraphEntityBinding {
  GraphBindingTarget target;
  friend bool operator==(const GraphEntityBinding&, const GraphEntityBinding&) = default;
};

// Limits on the graph an analytic loads; an absent limit is the engine's.
struct GraphAnalyticsBudget {
  std::optional<std::uint64_t> max_nodes;
  std::optional<std::uint64_t> max_edges;
  friend bool operator==(const GraphAnalyticsBudget&, const GraphAnalyticsBudget&) = default;
};

// The data of one node in a batch upsert.
struct GraphNodeData {
  std::optional<json::Value> properties;
  std::optional<GraphEntityBinding> binding;
  std::optional<std::string> object_type;
  friend bool operator==(const GraphNodeData&, const GraphNodeData&) = default;
};

// The data of one edge in a batch upsert; an absent weight is the handler's.
struct GraphEdgeData {
  std::optional<double> weight;
  std::optional<json::Value> properties;
  friend bool operator==(const GraphEdgeData&, const GraphEdgeData&) = default;
};

// One property definition of an ontology type.
struct GraphPropertyDef {
  std::optional<std::string> value_type;
  bool required = false;
  friend bool operator==(const GraphPropertyDef&, const GraphPropertyDef&) = default;
};

// One operation of graph_batch_write; the kind says which fields it uses:
// node_id and node for the node operations, src, edge_type, dst (and edge
// for upserts) for the edge operations.
struct GraphBatchOperation {
  GraphBatchOperationKind kind = GraphBatchOperationKind::UpsertNode;
  std::string node_id;
  GraphNodeData node;
  std::string src;
  std::string edge_type;
  std::string dst;
  GraphEdgeData edge;
  friend bool operator==(const GraphBatchOperation&, const GraphBatchOperation&) = default;
};

struct GraphBulkNode {
  std::string node_id;
  std::optional<json::Value> properties;
  std::optional<GraphEntityBinding> binding;
  std::optional<std::string> object_type;
  friend bool operator==(const GraphBulkNode&, const GraphBulkNode&) = default;
};

struct GraphBulkEdge {
  std::string src;
  std::string edge_type;
  std::string dst;
  std::optional<double> weight;
  std::optional<json::Value> properties;
  friend bool operator==(const GraphBulkEdge&, const GraphBulkEdge&) = default;
};

}  // namespace velmor::executor
