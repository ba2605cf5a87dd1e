#pragma once
// Readers of the graph node, edge, listing, batch and ontology commands and
// of the records nested in them.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"
#include "executor/command/records/graph_records.h"

namespace velmor::executor::readers {

// {properties?, binding?, object_type?} or [properties, binding, object_type];
// unknown keys are skipped.
ReadResult<GraphNodeData> read_graph_node_data(json::Value& v);
// {weight?, properties?} or [weight, properties]; unknown keys are skipped.
ReadResult<GraphEdgeData> read_graph_edge_data(json::Value& v);
// {value_type?, required?} or [value_type, required]; unknown keys are skipped.
ReadResult<GraphPropertyDef> read_graph_property_def(json::Value& v);
// One element of graph_batch_write's operations: tagged by "type" (object
// form, anywhere among the keys) or by its first element (array form).
ReadResult<GraphBatchOperation> read_graph_batch_operation(json::Value& v);

CommandReadResult read_graph_create_command(json::Value& content);
CommandReadResult read_graph_delete_command(json::Value& content);
CommandReadResult read_graph_list_command(json::Value& content);
CommandReadResult read_graph_get_meta_command(json::Value& content);
CommandReadResult read_graph_add_node_command(json::Value& content);
CommandReadResult read_graph_get_node_command(json::Value& content);
CommandReadResult read_graph_remove_node_command(json::Value& content);
CommandReadResult read_graph_list_nodes_command(json::Value& content);
CommandReadResult read_graph_sample_command(json::Value& content);
CommandReadResult read_graph_add_edge_command(json::Value& content);
CommandReadResult read_graph_get_edge_command(json::Value& content);
CommandReadResult read_graph_remove_edge_command(json::Value& content);
CommandReadResult read_graph_neighbors_command(json::Value& content);
CommandReadResult read_graph_bindings_for_entity_command(json::Value& content);
CommandReadResult read_graph_batch_write_command(json::Value& content);
CommandReadResult read_graph_define_object_type_command(json::Value& content);
CommandReadResult read_graph_define_link_type_command(json::Value& content);
CommandReadResult read_graph_delete_object_type_command(json::Value& content);
CommandReadResult read_graph_delete_link_type_command(json::Value& content);
CommandReadResult read_graph_freeze_ontology_command(json::Value& content);
CommandReadResult read_graph_get_ontology_command(json::Value& content);
CommandReadResult read_graph_ontology_summary_command(json::Value& content);
CommandReadResult read_graph_nodes_by_type_command(json::Value& content);

}  // namespace velmor::executor::readers
