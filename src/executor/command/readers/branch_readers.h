/*
 * Declares the readers that VELMOR_COMMAND_READER defines in branch_readers.cpp. Each name is
 * built from the macro's tag, so the two must be changed together or a caller will not link. The
 * content is passed by non-const reference, so a reader may alter it.
 */
#pragma once
// Readers of the branch commands.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"

namespace velmor::executor::readers {

CommandReadResult read_branch_list_command(json::Value& content);
CommandReadResult read_branch_get_command(json::Value& content);
CommandReadResult read_branch_diff_command(json::Value& content);
CommandReadResult read_branch_create_command(json::Value& content);
CommandReadResult read_branch_fork_current_command(json::Value& content);
CommandReadResult read_branch_fork_at_version_command(json::Value& content);
CommandReadResult read_branch_fork_at_timestamp_command(json::Value& content);
CommandReadResult read_branch_delete_command(json::Value& content);
CommandReadResult read_branch_merge_command(json::Value& content);
CommandReadResult read_branch_preview_command(json::Value& content);

}  // namespace velmor::executor::readers
