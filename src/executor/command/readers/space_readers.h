/*
 * Declares one reader per space command, each turning buffered content into a finished Command or
 * a refusal message, possibly moving texts out of that content.
 */
#pragma once
// Readers of the space commands.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"

namespace velmor::executor::readers {

CommandReadResult read_space_list_command(json::Value& content);
CommandReadResult read_space_create_command(json::Value& content);
CommandReadResult read_space_exists_command(json::Value& content);
CommandReadResult read_space_delete_command(json::Value& content);

}  // namespace velmor::executor::readers
