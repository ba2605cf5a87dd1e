/*
 * Turns JSON values into the records that bind a graph node to a target elsewhere. A binding wraps
 * a single target, so its reader reaches the target reader through its field table, and an error
 * in the inner record surfaces as the binding's error.
 */
#include "executor/command/readers/graph_binding_readers.h"
#include "executor/command/readers/nested_records.h"

#include "executor/command/readers/record_reader.h"

namespace velmor::executor::readers {

namespace {

using Target = GraphBindingTarget;

// The order is that of the array form, in which branch sits between required fields.
constexpr FieldDef kTargetFields[] = {
    field<&Target::primitive, &read_enum<GraphBindingPrimitive>>("primitive", Presence::Required),
    field<&Target::branch, opt_text>("branch", Presence::Optional),
    field<&Target::space, &read_text>("space", Presence::Required),
    field<&Target::key, &read_text>("key", Presence::Required),
};

constexpr FieldDef kBindingFields[] = {
    field<&GraphEntityBinding::target, &read_graph_binding_target>("target", Presence::Required),
};

constexpr RecordSpec kTargetSpec = nested_spec("GraphBindingTarget", kTargetFields, UnknownKeys::Skip);
constexpr RecordSpec kBindingSpec = nested_spec("GraphEntityBinding", kBindingFields, UnknownKeys::Skip);

}  // namespace

ReadResult<GraphBindingTarget> read_graph_binding_target(json::Value& v) {
  return read_record<GraphBindingTarget>(kTargetSpec, v);
}

ReadResult<GraphEntityBinding> read_graph_entity_binding(json::Value& v) {
  return read_record<GraphEntityBinding>(kBindingSpec, v);
}

NestedRecords graph_binding_nested_records() {
  // Both specs are listed so that the binding and the target its field names are each described in
  // the reference.
  static constexpr const RecordSpec* kRecords[] = {&kTargetSpec, &kBindingSpec};
  return kRecords;
}

}  // namespace velmor::executor::readers
