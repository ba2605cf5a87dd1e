// Readers of the graph batch, binding lookup and ontology commands, and of
// the node data, edge data, property definitions and batch operations they
// carry.

#include <utility>
#include "executor/command/readers/nested_records.h"

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/graph_binding_readers.h"
#include "executor/command/readers/graph_readers.h"
#include "executor/command/records/graph_commands.h"

namespace velmor::executor::readers {

namespace {

// No field is required, so {} is valid node data. A null binding counts as none; a given one must
// be a complete binding record, and its error becomes the error of the node data.
constexpr FieldDef kNodeDataFields[] = {
    field<&GraphNodeData::properties, opt_json>("properties", Presence::Optional),
    field<&GraphNodeData::binding, &read_optional<&read_graph_entity_binding>>("binding", Presence::Optional),
    field<&GraphNodeData::object_type, opt_text>("object_type", Presence::Optional),
};
// The data records skip unknown keys although the batch operation around them refuses its own: an
// extra key next to "data" fails, while one inside "data" is ignored.
constexpr RecordSpec kNodeDataSpec = nested_spec("GraphNodeData", kNodeDataFields, UnknownKeys::Skip);

constexpr FieldDef kEdgeDataFields[] = {
    field<&GraphEdgeData::weight, opt_f64>("weight", Presence::Optional),
    field<&GraphEdgeData::properties, opt_json>("properties", Presence::Optional),
};
constexpr RecordSpec kEdgeDataSpec = nested_spec("GraphEdgeData", kEdgeDataFields, UnknownKeys::Skip);

// required is Defaulted, not Optional: left out, it keeps the value a new GraphPropertyDef holds,
// so the member is a plain bool with no empty state.
constexpr FieldDef kPropertyDefFields[] = {
    field<&GraphPropertyDef::value_type, opt_text>("value_type", Presence::Optional),
    field<&GraphPropertyDef::required, &read_bool>("required", Presence::Defaulted),
};
constexpr RecordSpec kPropertyDefSpec = nested_spec("GraphPropertyDef", kPropertyDefFields, UnknownKeys::Skip);

using Op = GraphBatchOperation;
// The key is "data" in both upsert tables, yet it fills the member node here and edge in the edge
// table. All four tables write into the same record type, so members that do not belong to the
// operation's kind keep their initial values.
constexpr FieldDef kUpsertNodeFields[] = {
    field<&Op::node_id, &read_text>("node_id", Presence::Required),
    field<&Op::node, &read_graph_node_data>("data", Presence::Required),
};
constexpr FieldDef kDeleteNodeFields[] = {
    field<&Op::node_id, &read_text>("node_id", Presence::Required),
};
constexpr FieldDef kUpsertEdgeFields[] = {
    field<&Op::src, &read_text>("src", Presence::Required),
    field<&Op::edge_type, &read_text>("edge_type", Presence::Required),
    field<&Op::dst, &read_text>("dst", Presence::Required),
    field<&Op::edge, &read_graph_edge_data>("data", Presence::Required),
};
constexpr FieldDef kDeleteEdgeFields[] = {
    field<&Op::src, &read_text>("src", Presence::Required),
    field<&Op::edge_type, &read_text>("edge_type", Presence::Required),
    field<&Op::dst, &read_text>("dst", Presence::Required),
};
// Indexed by the numeric value of GraphBatchOperationKind, so the order must match the enum; two
// entries swapped would read one kind with another's fields. Unknown keys are refused, which means
// a delete that carries "data" fails, and also that "type" has to be taken out before the fields
// are read.
constexpr RecordSpec kOperationSpecs[] = {
    RecordSpec{"struct variant ", "GraphBatchOperation::UpsertNode", kUpsertNodeFields, UnknownKeys::Refuse},
    RecordSpec{"struct variant ", "GraphBatchOperation::DeleteNode", kDeleteNodeFields, UnknownKeys::Refuse},
    RecordSpec{"struct variant ", "GraphBatchOperation::UpsertEdge", kUpsertEdgeFields, UnknownKeys::Refuse},
    RecordSpec{"struct variant ", "GraphBatchOperation::DeleteEdge", kDeleteEdgeFields, UnknownKeys::Refuse},
};

constexpr std::string_view kOperationExpectation = "internally tagged enum GraphBatchOperation";

// A property map: an object from property name to definition, ordered by
// name; a name given twice keeps its last definition.
ReadResult<cmd::GraphPropertyDefs> read_property_defs(json::Value& v) {
  // null is not an object and fails here, so a "properties" field may be left out but not given as
  // null.
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  cmd::GraphPropertyDefs defs;
  for (auto& [name, value] : v.as_object()) {
    auto definition = read_graph_property_def(value);
    // The first bad definition ends the read; the definitions gathered so far are dropped with the
    // local map.
    if (!definition) return std::unexpected(std::move(definition.error()));
    // A plain insert would keep the first definition of a repeated name. With {"a": X, "a": Y} the
    // map must end up with Y.
    defs.insert_or_assign(name, std::move(*definition));
  }
  return defs;
}

template <class R>
constexpr FieldDef batch_graph_field() {
  return field<&R::graph, &read_text>("graph", Presence::Required);
}

using Bindings = cmd::GraphBindingsForEntity;
// There is no graph field: the lookup starts from the bound target, not from one graph.
constexpr FieldDef kBindingsFields[] = {
    branch_field<Bindings>(),
    space_field<Bindings>(),
    field<&Bindings::target, &read_graph_binding_target>("target", Presence::Required),
    field<&Bindings::cursor, opt_text>("cursor", Presence::Optional),
    field<&Bindings::limit, opt_u64>("limit", Presence::Optional),
    as_of_field<Bindings>(),
    as_of_time_field<Bindings>(),
};

using Batch = cmd::GraphBatchWrite;
constexpr FieldDef kBatchFields[] = {
    branch_field<Batch>(),
    space_field<Batch>(),
    batch_graph_field<Batch>(),
    field<&Batch::operations, &read_list<&read_graph_batch_operation>>("operations", Presence::Required),
};

using ObjectType = cmd::GraphDefineObjectType;
constexpr FieldDef kObjectTypeFields[] = {
    branch_field<ObjectType>(),
    space_field<ObjectType>(),
    batch_graph_field<ObjectType>(),
    field<&ObjectType::name, &read_text>("name", Presence::Required),
    field<&ObjectType::properties, &read_property_defs>("properties", Presence::Defaulted),
};

using LinkType = cmd::GraphDefineLinkType;
// source and target are plain texts here, unlike the binding target record of the same key in
// kBindingsFields. cardinality is also taken as text, so its wording is not checked against an
// enum by this table.
constexpr FieldDef kLinkTypeFields[] = {
    branch_field<LinkType>(),
    space_field<LinkType>(),
    batch_graph_field<LinkType>(),
    field<&LinkType::name, &read_text>("name", Presence::Required),
    field<&LinkType::source, &read_text>("source", Presence::Required),
    field<&LinkType::target, &read_text>("target", Presence::Required),
    field<&LinkType::cardinality, opt_text>("cardinality", Presence::Optional),
    field<&LinkType::properties, &read_property_defs>("properties", Presence::Defaulted),
};

using NamedType = cmd::GraphNamedType;
// Serves both delete commands below. Its entries point at members of GraphNamedType, so the
// records of both commands have to remain that type for the table to be shared.
constexpr FieldDef kNamedTypeFields[] = {
    branch_field<NamedType>(),
    space_field<NamedType>(),
    batch_graph_field<NamedType>(),
    field<&NamedType::name, &read_text>("name", Presence::Required),
};

using Freeze = cmd::GraphFreezeOntology;
constexpr FieldDef kFreezeFields[] = {branch_field<Freeze>(), space_field<Freeze>(), batch_graph_field<Freeze>()};

}  // namespace

ReadResult<GraphNodeData> read_graph_node_data(json::Value& v) {
  return read_record<GraphNodeData>(kNodeDataSpec, v);
}

ReadResult<GraphEdgeData> read_graph_edge_data(json::Value& v) {
  return read_record<GraphEdgeData>(kEdgeDataSpec, v);
}

ReadResult<GraphPropertyDef> read_graph_property_def(json::Value& v) {
  return read_record<GraphPropertyDef>(kPropertyDefSpec, v);
}

// Works in two steps: find the tag, then read what is left with the table of that kind. Keys and
// values are moved out of v on the way, so the caller must not use v's contents afterwards, even
// when the read fails.
ReadResult<GraphBatchOperation> read_graph_batch_operation(json::Value& v) {
  std::optional<GraphBatchOperationKind> kind;
  json::Value rest;
  if (v.is_object()) {
    json::Object remaining;
    for (auto& [key, value] : v.as_object()) {
      if (key != "type") {
        // Everything but the tag is passed on in its given order, repeated keys included, so
        // "type" may stand anywhere in the object and judging the other keys is left to
        // read_fields.
        remaining.emplace_back(std::move(key), std::move(value));
        continue;
      }
      // A second "type" is refused even if it repeats the same word, and before its value is
      // looked at.
      if (kind) return std::unexpected(duplicate_field("type"));
      auto tag = read_variant_tag<GraphBatchOperationKind>(value);
      if (!tag) return std::unexpected(std::move(tag.error()));
      kind = *tag;
    }
    if (!kind) return std::unexpected(missing_field("type"));
    rest = json::Value(std::move(remaining));
  } else if (v.is_array()) {
    json::Array& elements = v.as_array();
    // Must come before front(), which is undefined on an empty array. An empty array is reported
    // like an object without its tag.
    if (elements.empty()) return std::unexpected(missing_field("type"));
    auto tag = read_variant_tag<GraphBatchOperationKind>(elements.front());
    if (!tag) return std::unexpected(std::move(tag.error()));
    kind = *tag;
    // The tag is cut off so that the remaining positions match the kind's table from its first
    // entry: for a node deletion, [tag, "a"] becomes ["a"], and "a" is node_id.
    rest = json::Value(json::Array(std::make_move_iterator(elements.begin() + 1),
                                   std::make_move_iterator(elements.end())));
  } else {
    return std::unexpected(invalid_type(v, kOperationExpectation));
  }
  GraphBatchOperation operation;
  operation.kind = *kind;
  // kind is set on every path that gets here, so the dereference holds. The fields are written
  // straight into operation, and a failure discards the partly filled record.
  if (auto read = read_fields(kOperationSpecs[static_cast<std::size_t>(*kind)], rest, &operation); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return operation;
}

VELMOR_COMMAND_READER(graph_bindings_for_entity, GraphBindingsForEntity, kBindingsFields)
VELMOR_COMMAND_READER(graph_batch_write, GraphBatchWrite, kBatchFields)
VELMOR_COMMAND_READER(graph_define_object_type, GraphDefineObjectType, kObjectTypeFields)
VELMOR_COMMAND_READER(graph_define_link_type, GraphDefineLinkType, kLinkTypeFields)
VELMOR_COMMAND_READER(graph_delete_object_type, GraphDeleteObjectType, kNamedTypeFields)
VELMOR_COMMAND_READER(graph_delete_link_type, GraphDeleteLinkType, kNamedTypeFields)
VELMOR_COMMAND_READER(graph_freeze_ontology, GraphFreezeOntology, kFreezeFields)

NestedRecords graph_batch_nested_records() {
  // The operation specs are listed one by one because the list holds pointers to single records. A
  // new kind needs an entry here as well as in kOperationSpecs, or the reference would not
  // describe it.
  static constexpr const RecordSpec* kRecords[] = {&kNodeDataSpec, &kEdgeDataSpec, &kPropertyDefSpec, &kOperationSpecs[0], &kOperationSpecs[1], &kOperationSpecs[2], &kOperationSpecs[3]};
  return kRecords;
}

}  // namespace velmor::executor::readers
