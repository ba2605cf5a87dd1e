#pragma once
// Readers of the kv commands and of the kv batch entry.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"
#include "executor/command/records/batch_entries.h"

namespace velmor::executor::readers {

CommandReadResult read_kv_put_command(json::Value& content);
CommandReadResult read_kv_get_command(json::Value& content);
CommandReadResult read_kv_delete_command(json::Value& content);
CommandReadResult read_kv_exists_command(json::Value& content);
CommandReadResult read_kv_history_command(json::Value& content);

CommandReadResult read_kv_batch_put_command(json::Value& content);
CommandReadResult read_kv_batch_get_command(json::Value& content);
CommandReadResult read_kv_batch_delete_command(json::Value& content);
CommandReadResult read_kv_batch_exists_command(json::Value& content);

CommandReadResult read_kv_list_command(json::Value& content);
CommandReadResult read_kv_scan_command(json::Value& content);
CommandReadResult read_kv_count_command(json::Value& content);
CommandReadResult read_kv_sample_command(json::Value& content);

// One element of kv_batch_put's entries: {key, value} or [key, value], both
// byte strings; other keys of the object form are skipped.
ReadResult<BatchKvEntry> read_batch_kv_entry(json::Value& v);

}  // namespace velmor::executor::readers
