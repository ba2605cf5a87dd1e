// Readers of graph_bulk_insert with its node and edge rows, and of
// graph_apply_delete_policy.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/graph_binding_readers.h"
#include "executor/command/readers/graph_bulk_readers.h"
#include "executor/command/readers/nested_records.h"
#include "executor/command/records/graph_analytics_commands.h"

namespace velmor::executor::readers {

namespace {

// A null properties value cannot be told from one left out.
constexpr FieldDef kBulkNodeFields[] = {
    field<&GraphBulkNode::node_id, &read_text>("node_id", Presence::Required),
    field<&GraphBulkNode::properties, opt_json>("properties", Presence::Optional),
    field<&GraphBulkNode::binding, &read_optional<&read_graph_entity_binding>>("binding", Presence::Optional),
    field<&GraphBulkNode::object_type, opt_text>("object_type", Presence::Optional),
};

// A missing weight stays empty instead of becoming a number, so the command can tell it from a
// weight of 0. The three texts are required and, in an array row, come first in the order src,
// edge_type, dst.
constexpr FieldDef kBulkEdgeFields[] = {
    field<&GraphBulkEdge::src, &read_text>("src", Presence::Required),
    field<&GraphBulkEdge::edge_type, &read_text>("edge_type", Presence::Required),
    field<&GraphBulkEdge::dst, &read_text>("dst", Presence::Required),
    field<&GraphBulkEdge::weight, opt_f64>("weight", Presence::Optional),
    field<&GraphBulkEdge::properties, opt_json>("properties", Presence::Optional),
};

// Rows refuse unknown keys, in contrast to the node and edge data of graph_batch_write. The
// refusal covers only the row's own keys: a binding inside it is read by
// read_graph_entity_binding, which skips the keys it does not know.
constexpr RecordSpec kBulkNodeSpec = nested_spec("GraphBulkNode", kBulkNodeFields, UnknownKeys::Refuse);
constexpr RecordSpec kBulkEdgeSpec = nested_spec("GraphBulkEdge", kBulkEdgeFields, UnknownKeys::Refuse);

using BulkInsert = cmd::GraphBulkInsert;
// nodes and edges are empty when left out; null is refused.
constexpr FieldDef kBulkInsertFields[] = {
    branch_field<BulkInsert>(),
    space_field<BulkInsert>(),
    field<&BulkInsert::graph, &read_text>("graph", Presence::Required),
    field<&BulkInsert::nodes, &read_list<&read_graph_bulk_node>>("nodes", Presence::Defaulted),
    field<&BulkInsert::edges, &read_list<&read_graph_bulk_edge>>("edges", Presence::Defaulted),
    field<&BulkInsert::chunk_size, opt_u64>("chunk_size", Presence::Optional),
};

using DeletePolicy = cmd::GraphApplyDeletePolicy;
// Both fields are required, so a policy is never assumed: a command without one fails to read
// instead of falling back to some way of deleting.
constexpr FieldDef kApplyDeletePolicyFields[] = {
    branch_field<DeletePolicy>(),
    space_field<DeletePolicy>(),
    field<&DeletePolicy::target, &read_graph_binding_target>("target", Presence::Required),
    field<&DeletePolicy::policy, &read_enum<GraphDeletePolicy>>("policy", Presence::Required),
};

}  // namespace

// Called for each element of nodes through read_list, so the row's fields are flat, with node_id
// beside properties, and not nested under "data" as in a batch operation.
ReadResult<GraphBulkNode> read_graph_bulk_node(json::Value& v) {
  return read_record<GraphBulkNode>(kBulkNodeSpec, v);
}

ReadResult<GraphBulkEdge> read_graph_bulk_edge(json::Value& v) {
  return read_record<GraphBulkEdge>(kBulkEdgeSpec, v);
}

// The row readers are reached only through the nodes and edges entries of kBulkInsertFields; the
// commands themselves are filled from the tables named here.
VELMOR_COMMAND_READER(graph_bulk_insert, GraphBulkInsert, kBulkInsertFields)
VELMOR_COMMAND_READER(graph_apply_delete_policy, GraphApplyDeletePolicy, kApplyDeletePolicyFields)

NestedRecords graph_bulk_nested_records() {
  // Static, as the list has to remain valid after the return. It names only the two row records,
  // since the binding records are listed by graph_binding_nested_records.
  static constexpr const RecordSpec* kRecords[] = {&kBulkNodeSpec, &kBulkEdgeSpec};
  return kRecords;
}

}  // namespace velmor::executor::readers
