// Readers of the graph lifecycle, node, edge and listing commands.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/graph_binding_readers.h"
#include "executor/command/readers/graph_readers.h"
#include "executor/command/records/graph_commands.h"

namespace velmor::executor::readers {

namespace {

// Built per record type, since the member pointer belongs to R. The tables below that need a graph
// name share this one definition, so its key and its Required presence change together for them
// all.
template <class R>
constexpr FieldDef graph_field() {
  return field<&R::graph, &read_text>("graph", Presence::Required);
}
// Shared by the commands that address one node: add, get, remove and neighbors.
template <class R>
constexpr FieldDef node_id_field() {
  return field<&R::node_id, &read_text>("node_id", Presence::Required);
}
// Goes with limit_field in the listing tables, cursor first. Both may be left out, and no default
// page size is set here.
template <class R>
constexpr FieldDef cursor_field() {
  return field<&R::cursor, opt_text>("cursor", Presence::Optional);
}
template <class R>
constexpr FieldDef limit_field() {
  return field<&R::limit, opt_u64>("limit", Presence::Optional);
}

// src, edge_type, dst.
template <class R>
constexpr FieldDef kEdgeIdentity[] = {
    field<&R::src, &read_text>("src", Presence::Required),
    field<&R::edge_type, &read_text>("edge_type", Presence::Required),
    field<&R::dst, &read_text>("dst", Presence::Required),
};

using Create = cmd::GraphCreate;
// Table order is also the order of the array form, so [b, s, g] is read as branch, space and
// graph. Moving an entry changes what such an array means, while the object form stays the same.
constexpr FieldDef kCreateFields[] = {branch_field<Create>(), space_field<Create>(), graph_field<Create>()};

using Delete = cmd::GraphDelete;
// The force entry uses plain read_bool, not an optional reader: leaving the key out keeps the
// record's own default.
constexpr FieldDef kDeleteFields[] = {
    branch_field<Delete>(), space_field<Delete>(), graph_field<Delete>(),
    field<&Delete::force, &read_bool>("force", Presence::Defaulted),
};

using List = cmd::GraphList;
// The listing covers a whole space, so there is no graph field and cursor is the third element of
// the array form.
constexpr FieldDef kListFields[] = {
    branch_field<List>(), space_field<List>(),      cursor_field<List>(),
    limit_field<List>(),  as_of_field<List>(),      as_of_time_field<List>(),
};

using AsOfRead = cmd::GraphAsOfRead;
// One table serves get_meta, get_ontology and ontology_summary. It is written against the members
// of GraphAsOfRead, so a field added or moved here changes all three commands.
constexpr FieldDef kAsOfReadFields[] = {
    branch_field<AsOfRead>(), space_field<AsOfRead>(), graph_field<AsOfRead>(),
    as_of_field<AsOfRead>(),  as_of_time_field<AsOfRead>(),
};

using AddNode = cmd::GraphAddNode;
// Only the node's identity is needed from here on: properties, binding and object_type can each be
// absent. The binding is a nested record, handed to read_graph_entity_binding when present.
constexpr FieldDef kAddNodeFields[] = {
    branch_field<AddNode>(),
    space_field<AddNode>(),
    graph_field<AddNode>(),
    node_id_field<AddNode>(),
    field<&AddNode::properties, opt_json>("properties", Presence::Optional),
    field<&AddNode::binding, &read_optional<&read_graph_entity_binding>>("binding", Presence::Optional),
    field<&AddNode::object_type, opt_text>("object_type", Presence::Optional),
};

using GetNode = cmd::GraphGetNode;
// The as_of pair comes last, so a four-element array [b, s, g, n] has the same meaning here as in
// the remove table below.
constexpr FieldDef kGetNodeFields[] = {
    branch_field<GetNode>(),  space_field<GetNode>(), graph_field<GetNode>(), node_id_field<GetNode>(),
    as_of_field<GetNode>(), as_of_time_field<GetNode>(),
};

using RemoveNode = cmd::GraphRemoveNode;
// A write works on the current state, so this is the get table without the as_of pair.
constexpr FieldDef kRemoveNodeFields[] = {branch_field<RemoveNode>(), space_field<RemoveNode>(),
                                          graph_field<RemoveNode>(), node_id_field<RemoveNode>()};

using ListNodes = cmd::GraphListNodes;
// The prefix sits before the cursor: in array form it is element 3, counting from 0, and the
// cursor is element 4.
constexpr FieldDef kListNodesFields[] = {
    branch_field<ListNodes>(),
    space_field<ListNodes>(),
    graph_field<ListNodes>(),
    field<&ListNodes::prefix, opt_text>("prefix", Presence::Optional),
    cursor_field<ListNodes>(),
    limit_field<ListNodes>(),
    as_of_field<ListNodes>(),
    as_of_time_field<ListNodes>(),
};

using Sample = cmd::GraphSample;
// A missing count stays empty in the record; this table picks no sample size.
constexpr FieldDef kSampleFields[] = {
    branch_field<Sample>(), space_field<Sample>(), graph_field<Sample>(),
    field<&Sample::count, opt_u64>("count", Presence::Optional),
};

using AddEdge = cmd::GraphAddEdge;
// The three identity entries are copied one by one, because an array cannot be spliced into an
// initializer. Counting from 0, src, edge_type and dst are elements 3, 4 and 5 of the array form,
// then weight is 6 and properties 7.
constexpr FieldDef kAddEdgeFields[] = {
    branch_field<AddEdge>(),
    space_field<AddEdge>(),
    graph_field<AddEdge>(),
    kEdgeIdentity<AddEdge>[0],
    kEdgeIdentity<AddEdge>[1],
    kEdgeIdentity<AddEdge>[2],
    field<&AddEdge::weight, opt_f64>("weight", Presence::Optional),
    field<&AddEdge::properties, opt_json>("properties", Presence::Optional),
};

using GetEdge = cmd::GraphGetEdge;
// An edge is addressed by all three identity parts, so two nodes can be joined by edges of
// different types.
constexpr FieldDef kGetEdgeFields[] = {
    branch_field<GetEdge>(),     space_field<GetEdge>(),      graph_field<GetEdge>(),
    kEdgeIdentity<GetEdge>[0],   kEdgeIdentity<GetEdge>[1],   kEdgeIdentity<GetEdge>[2],
    as_of_field<GetEdge>(),      as_of_time_field<GetEdge>(),
};

using RemoveEdge = cmd::GraphRemoveEdge;
constexpr FieldDef kRemoveEdgeFields[] = {
    branch_field<RemoveEdge>(),   space_field<RemoveEdge>(),    graph_field<RemoveEdge>(),
    kEdgeIdentity<RemoveEdge>[0], kEdgeIdentity<RemoveEdge>[1], kEdgeIdentity<RemoveEdge>[2],
};

using Neighbors = cmd::GraphNeighbors;
// Direction must be given, as no default is chosen here, while edge_type is an optional filter.
// That differs from the edge tables, where edge_type is part of the identity and required.
constexpr FieldDef kNeighborsFields[] = {
    branch_field<Neighbors>(),
    space_field<Neighbors>(),
    graph_field<Neighbors>(),
    node_id_field<Neighbors>(),
    field<&Neighbors::direction, &read_enum<GraphDirection>>("direction", Presence::Required),
    field<&Neighbors::edge_type, opt_text>("edge_type", Presence::Optional),
    cursor_field<Neighbors>(),
    limit_field<Neighbors>(),
    as_of_field<Neighbors>(),
    as_of_time_field<Neighbors>(),
};

using NodesByType = cmd::GraphNodesByType;
// Here object_type is the lookup key and so is required, although a node may be added without one.
constexpr FieldDef kNodesByTypeFields[] = {
    branch_field<NodesByType>(),
    space_field<NodesByType>(),
    graph_field<NodesByType>(),
    field<&NodesByType::object_type, &read_text>("object_type", Presence::Required),
    cursor_field<NodesByType>(),
    limit_field<NodesByType>(),
    as_of_field<NodesByType>(),
    as_of_time_field<NodesByType>(),
};

}  // namespace

// Each line ties a command name and a record to its table, and the header declares the matching
// read_..._command. The record named must fit the member pointers in the table, so change both
// together.
VELMOR_COMMAND_READER(graph_create, GraphCreate, kCreateFields)
VELMOR_COMMAND_READER(graph_delete, GraphDelete, kDeleteFields)
VELMOR_COMMAND_READER(graph_list, GraphList, kListFields)
VELMOR_COMMAND_READER(graph_get_meta, GraphGetMeta, kAsOfReadFields)
VELMOR_COMMAND_READER(graph_get_ontology, GraphGetOntology, kAsOfReadFields)
VELMOR_COMMAND_READER(graph_ontology_summary, GraphOntologySummary, kAsOfReadFields)
VELMOR_COMMAND_READER(graph_add_node, GraphAddNode, kAddNodeFields)
VELMOR_COMMAND_READER(graph_get_node, GraphGetNode, kGetNodeFields)
VELMOR_COMMAND_READER(graph_remove_node, GraphRemoveNode, kRemoveNodeFields)
VELMOR_COMMAND_READER(graph_list_nodes, GraphListNodes, kListNodesFields)
VELMOR_COMMAND_READER(graph_sample, GraphSample, kSampleFields)
VELMOR_COMMAND_READER(graph_add_edge, GraphAddEdge, kAddEdgeFields)
VELMOR_COMMAND_READER(graph_get_edge, GraphGetEdge, kGetEdgeFields)
VELMOR_COMMAND_READER(graph_remove_edge, GraphRemoveEdge, kRemoveEdgeFields)
VELMOR_COMMAND_READER(graph_neighbors, GraphNeighbors, kNeighborsFields)
VELMOR_COMMAND_READER(graph_nodes_by_type, GraphNodesByType, kNodesByTypeFields)

}  // namespace velmor::executor::readers
