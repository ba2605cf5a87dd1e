#pragma once
// Readers of the import and export commands.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"

namespace velmor::executor::readers {

CommandReadResult read_arrow_import_command(json::Value& content);
CommandReadResult read_arrow_export_command(json::Value& content);

}  // namespace velmor::executor::readers
