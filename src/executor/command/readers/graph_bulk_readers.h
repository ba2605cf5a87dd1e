#pragma once
// Readers of graph_bulk_insert (with its node and edge rows) and of
// graph_apply_delete_policy.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"
#include "executor/command/records/graph_records.h"

namespace velmor::executor::readers {

CommandReadResult read_graph_bulk_insert_command(json::Value& content);
CommandReadResult read_graph_apply_delete_policy_command(json::Value& content);

// The rows of graph_bulk_insert; both refuse unknown keys.
ReadResult<GraphBulkNode> read_graph_bulk_node(json::Value& v);
ReadResult<GraphBulkEdge> read_graph_bulk_edge(json::Value& v);

}  // namespace velmor::executor::readers
