#pragma once
// Readers of the 24 vector commands and of their argument records: the
// metadata filter with its conditions, and the batch upsert entry.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"
#include "executor/command/records/vector_commands.h"

namespace velmor::executor::readers {

CommandReadResult read_vector_create_collection_command(json::Value& content);
CommandReadResult read_vector_delete_collection_command(json::Value& content);
CommandReadResult read_vector_list_collections_command(json::Value& content);
CommandReadResult read_vector_collection_stats_command(json::Value& content);
CommandReadResult read_vector_set_embedding_model_command(json::Value& content);
CommandReadResult read_vector_delete_all_command(json::Value& content);

CommandReadResult read_vector_upsert_command(json::Value& content);
CommandReadResult read_vector_update_metadata_command(json::Value& content);
CommandReadResult read_vector_update_embedding_command(json::Value& content);
CommandReadResult read_vector_delete_command(json::Value& content);
CommandReadResult read_vector_batch_upsert_command(json::Value& content);
CommandReadResult read_vector_batch_delete_command(json::Value& content);

CommandReadResult read_vector_get_command(json::Value& content);
CommandReadResult read_vector_history_command(json::Value& content);
CommandReadResult read_vector_exists_command(json::Value& content);
CommandReadResult read_vector_batch_exists_command(json::Value& content);
CommandReadResult read_vector_batch_get_command(json::Value& content);

CommandReadResult read_vector_count_command(json::Value& content);
CommandReadResult read_vector_sample_command(json::Value& content);
CommandReadResult read_vector_list_keys_command(json::Value& content);
CommandReadResult read_vector_scan_command(json::Value& content);

CommandReadResult read_vector_query_command(json::Value& content);
CommandReadResult read_vector_index_query_command(json::Value& content);
CommandReadResult read_vector_delete_by_filter_command(json::Value& content);

// {field, op, value} or [field, op, value]; other keys of the object form
// are skipped.
ReadResult<VectorFilterCondition> read_vector_filter_condition(json::Value& v);
// {conditions} or [conditions]; other keys skipped.
ReadResult<VectorMetadataFilter> read_vector_metadata_filter(json::Value& v);
// {key, vector, metadata} or [key, vector, metadata?]; other keys skipped.
ReadResult<BatchVectorEntry> read_batch_vector_entry(json::Value& v);

}  // namespace velmor::executor::readers
