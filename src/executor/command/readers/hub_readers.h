/*
 * Declares one reader per hub command; each takes the content by non-const reference, so callers
 * should not count on it being unchanged afterwards.
 */
#pragma once
// Readers of the dataset hub commands.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"

namespace velmor::executor::readers {

CommandReadResult read_hub_clone_command(json::Value& content);
CommandReadResult read_hub_info_command(json::Value& content);
CommandReadResult read_hub_list_datasets_command(json::Value& content);
CommandReadResult read_hub_get_dataset_command(json::Value& content);
CommandReadResult read_hub_list_refs_command(json::Value& content);
CommandReadResult read_hub_list_yanked_command(json::Value& content);

}  // namespace velmor::executor::readers
