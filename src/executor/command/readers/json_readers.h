/*
 * Declares the readers that turn JSON content into the JSON-document commands, for single
 * documents, batches and listings. The command readers share one signature because the reader
 * table stores their addresses in one array of function pointers. The entry readers return bare
 * records instead, and the batch commands run them over the elements of their entries lists.
 */
#pragma once
// Readers of the JSON-document commands and of their batch entries.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"
#include "executor/command/records/batch_entries.h"

namespace velmor::executor::readers {

CommandReadResult read_json_set_command(json::Value& content);
CommandReadResult read_json_get_command(json::Value& content);
CommandReadResult read_json_delete_command(json::Value& content);
CommandReadResult read_json_history_command(json::Value& content);
CommandReadResult read_json_exists_command(json::Value& content);

// The exists command takes a list of key texts; the set, get and delete commands take lists of
// entry records.
CommandReadResult read_json_batch_exists_command(json::Value& content);
CommandReadResult read_json_batch_set_command(json::Value& content);
CommandReadResult read_json_batch_get_command(json::Value& content);
CommandReadResult read_json_batch_delete_command(json::Value& content);

CommandReadResult read_json_list_command(json::Value& content);
CommandReadResult read_json_scan_command(json::Value& content);
CommandReadResult read_json_count_command(json::Value& content);
CommandReadResult read_json_sample_command(json::Value& content);
CommandReadResult read_json_create_index_command(json::Value& content);
CommandReadResult read_json_drop_index_command(json::Value& content);
CommandReadResult read_json_list_indexes_command(json::Value& content);

// The entries of the batch commands; each skips keys it does not know.
ReadResult<BatchJsonEntry> read_batch_json_entry(json::Value& v);
// A get entry and a delete entry both consist of a required key and a required path.
ReadResult<BatchJsonGetEntry> read_batch_json_get_entry(json::Value& v);
ReadResult<BatchJsonDeleteEntry> read_batch_json_delete_entry(json::Value& v);

}  // namespace velmor::executor::readers
