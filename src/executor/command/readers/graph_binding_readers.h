#pragma once
// Readers of the binding records that graph nodes and graph commands carry.
// Both records skip keys they do not know.

#include "core/json/value.h"
#include "executor/command/readers/value_readers.h"
#include "executor/command/records/graph_records.h"

namespace velmor::executor::readers {

// {primitive, branch?, space, key} or [primitive, branch, space, key].
ReadResult<GraphBindingTarget> read_graph_binding_target(json::Value& v);
// {target} or [target].
ReadResult<GraphEntityBinding> read_graph_entity_binding(json::Value& v);

}  // namespace velmor::executor::readers
