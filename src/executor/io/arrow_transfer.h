#pragma once
// The arrow_import and arrow_export commands. Both run ordinary batch and
// read commands through Executor::execute on the same executor: every scope
// rule, check and commit of those commands applies unchanged.

#include "executor/command/records/arrow_commands.h"
#include "executor/executor.h"

namespace velmor::executor::io {

CommandResult run_arrow_import(Executor& executor, cmd::ArrowImport& command);
CommandResult run_arrow_export(Executor& executor, cmd::ArrowExport& command);

}  // namespace velmor::executor::io
