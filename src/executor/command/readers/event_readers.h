#pragma once
// Readers of the event commands and of the event batch entry.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"
#include "executor/command/records/batch_entries.h"

namespace velmor::executor::readers {

CommandReadResult read_event_batch_append_command(json::Value& content);
CommandReadResult read_event_append_command(json::Value& content);
CommandReadResult read_event_get_command(json::Value& content);
CommandReadResult read_event_exists_command(json::Value& content);
CommandReadResult read_event_count_command(json::Value& content);

CommandReadResult read_event_range_command(json::Value& content);
CommandReadResult read_event_range_by_time_command(json::Value& content);
CommandReadResult read_event_list_types_command(json::Value& content);
CommandReadResult read_event_list_command(json::Value& content);
CommandReadResult read_event_verify_chain_command(json::Value& content);

// One element of event_batch_append's entries: {event_type, payload} or
// [event_type, payload]; other keys of the object form are skipped.
ReadResult<BatchEventEntry> read_batch_event_entry(json::Value& v);

}  // namespace velmor::executor::readers
