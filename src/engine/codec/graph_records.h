#pragma once
// The stored records of a graph's rows and their codecs.
//
//   'g' metadata    {"graph","created"?,"counts"?,"deleting"?,"importing"?}
//   'n' node        {"graph","node_id","properties"|null,"binding"|null,"object_type"?}
//   'b' binding     the node shape with "properties" null and no "object_type"
//   'o'/'r' edge    {"graph","src","edge_type","dst","weight","properties"|null}
//   'T' type index  {"graph","object_type","node_id"}
//
// Every value is the version byte 0x01 followed by one compact JSON object
// with its members in the order above. The metadata writer leaves absent
// members and false flags out; its reader also accepts them spelled out as
// null (or false). Both rows of an edge hold identical bytes.
//
// Writers cannot fail on a record the graph service builds (its names,
// properties and weights are checked first): a failure is a defect. Readers
// refuse anything the engine could not have written under the row key they
// are given, always with a data_loss code.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "engine/error/engine_error.h"
#include "engine/validation/graph_binding_target.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

struct GraphEntityBinding {
  GraphBindingTarget target;
  friend bool operator==(const GraphEntityBinding&, const GraphEntityBinding&) = default;
};

// The payload of one node.
struct GraphNodeData {
  std::optional<json::Value> properties;
  std::optional<GraphEntityBinding> binding;
  std::optional<std::string> object_type;
  friend bool operator==(const GraphNodeData&, const GraphNodeData&) = default;
};

// The payload of one edge; the weight is always set at this layer.
struct GraphEdgeData {
  double weight = 1.0;
  std::optional<json::Value> properties;
  friend bool operator==(const GraphEdgeData&, const GraphEdgeData&) = default;
};

struct StoredCommitPoint {
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  friend bool operator==(const StoredCommitPoint&, const StoredCommitPoint&) = default;
};

struct StoredGraphCounts {
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  friend bool operator==(const StoredGraphCounts&, const StoredGraphCounts&) = default;
};

struct StoredGraphMetadata {
  std::string graph;
  std::optional<StoredCommitPoint> created;
  std::optional<StoredGraphCounts> counts;
  bool deleting = false;
  bool importing = false;
  friend bool operator==(const StoredGraphMetadata&, const StoredGraphMetadata&) = default;
};

struct StoredGraphNode {
  std::string graph;
  std::string node_id;
  GraphNodeData data;
  friend bool operator==(const StoredGraphNode&, const StoredGraphNode&) = default;
};

struct StoredGraphEdge {
  std::string graph;
  std::string src;
  std::string edge_type;
  std::string dst;
  double weight = 1.0;
  std::optional<json::Value> properties;
  friend bool operator==(const StoredGraphEdge&, const StoredGraphEdge&) = default;
};

struct StoredGraphTypeIndex {
  std::string graph;
  std::string object_type;
  std::string node_id;
  friend bool operator==(const StoredGraphTypeIndex&, const StoredGraphTypeIndex&) = default;
};

// Writers.
storage::Bytes encode_stored_graph_metadata(const StoredGraphMetadata& metadata);
storage::Bytes encode_stored_graph_node(const StoredGraphNode& node);
// The same bytes for the node's parts, copying none of them.
storage::Bytes encode_stored_graph_node(std::string_view graph, std::string_view node_id, const GraphNodeData& data);
storage::Bytes encode_stored_graph_binding(std::string_view graph, std::string_view node_id,
                                           const GraphEntityBinding& binding);
storage::Bytes encode_stored_graph_edge(const StoredGraphEdge& edge);

// The values of many edges of one graph without properties, each the bytes
// encode_stored_graph_edge gives for it: the graph's part is written once,
// and each value is built in one kept buffer and copied out at its size.
// The weight must be finite (as for every stored edge; a non-finite one is
// a defect and panics).
class GraphEdgeValueWriter {
 public:
  explicit GraphEdgeValueWriter(std::string_view graph);
  storage::Bytes encode(std::string_view src, std::string_view edge_type, std::string_view dst, double weight);
  // The same bytes, valid until the next call.
  std::string_view write(std::string_view src, std::string_view edge_type, std::string_view dst, double weight);
  const std::string& graph() const { return graph_; }

 private:
  std::string graph_;
  std::string head_;     // the version byte and the members before "src"'s value
  std::string scratch_;  // the value being written
  // The last weight written and its text: edges written one after another
  // mostly share their weight.
  std::uint64_t weight_bits_ = 0;
  std::string weight_text_;
};
// The values of many nodes of one graph without binding or object type,
// each the bytes encode_stored_graph_node gives for it: the graph's part is
// written once, and each value is built in one kept buffer. Properties with
// a NaN or infinite number have no stored form (a defect: it panics, as the
// record writer does).
class GraphNodeValueWriter {
 public:
  explicit GraphNodeValueWriter(std::string_view graph);
  // Valid until the next call.
  std::string_view write(std::string_view node_id, const std::optional<json::Value>& properties);
  // The same bytes for properties given as their stored text (the form
  // json::write_value gives them, keys sorted), copied as they stand.
  std::string_view write_text(std::string_view node_id, std::string_view properties_text);

 private:
  std::string head_;     // the version byte and the members before "node_id"'s value
  std::string scratch_;  // the value being written
};
storage::Bytes encode_stored_graph_type_index(const StoredGraphTypeIndex& index);

// Readers; the names come from the row key the value was read under.
std::expected<StoredGraphMetadata, EngineError> decode_stored_graph_metadata(std::string_view graph,
                                                                             storage::BytesView value);
std::expected<StoredGraphNode, EngineError> decode_stored_graph_node(std::string_view graph,
                                                                     std::string_view node_id,
                                                                     storage::BytesView value);
// The same node, when the value is byte for byte the writer's form of a
// node without binding or type under names the row key's decoder already
// checked (by the rules decode_stored_graph_node applies); none for a value
// of any other form or one the full reader would refuse, which is then read
// in full for its answer or error.
std::optional<StoredGraphNode> decode_plain_graph_node(std::string_view graph, std::string_view node_id,
                                                       storage::BytesView value);
// The identity in edge orientation: source, type, destination.
std::expected<StoredGraphEdge, EngineError> decode_stored_graph_edge(std::string_view graph, std::string_view src,
                                                                     std::string_view edge_type,
                                                                     std::string_view dst, storage::BytesView value);
std::expected<StoredGraphTypeIndex, EngineError> decode_stored_graph_type_index(std::string_view graph,
                                                                                std::string_view object_type,
                                                                                std::string_view node_id,
                                                                                storage::BytesView value);
// The validated target of a binding row.
std::expected<GraphBindingTarget, EngineError> decode_stored_graph_binding(std::string_view graph,
                                                                           std::string_view node_id,
                                                                           storage::BytesView value);
// Branch (when present), space and key of a stored target through their
// rules; "stored graph binding branch is invalid", "... space is invalid",
// "... target is invalid".
std::expected<void, EngineError> validate_stored_binding_target(const GraphBindingTarget& target);

// A node's data carried as a JSON text of its own (the node record of an
// artifact): the record {"properties", "binding", "object_type"}, each
// optional and null meaning absent, read by the stored-record rules (unknown
// members skipped, a repeated member refused, the array form accepted, only
// whitespace after the value). The binding is {"target": {"primitive",
// "branch"?, "space", "key"}}. The text comes from outside the database, so
// its values are held to their rules while it is read: the properties to the
// graph property limits, the object type to the type-name rule, the target's
// branch and space to their name rules and its key to the binding-key rule.
// A refusal is a reading error "<code>: <message>" with the reader's position.
std::expected<GraphNodeData, json::ParseError> decode_graph_node_data(std::string_view text);

// "stored graph metadata counts fewer <nodes|edges> than this commit removes".
EngineError graph_metadata_counts_error(std::string_view count_name);

// Whether properties stay within the graph property limits (a JSON object of
// at most 16 MiB encoded), without copying them.
bool graph_properties_within_limits(const json::Value& properties);

}  // namespace velmor::engine
