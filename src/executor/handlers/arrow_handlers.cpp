// Import and export of a primitive to and from Parquet, CSV and JSON Lines
// files; the work lives in executor/io, which alone sees Arrow.

#include "executor/executor.h"
#include "executor/io/arrow_transfer.h"
#include "executor/scope/name_checks.h"

namespace velmor::executor {

CommandResult Executor::arrow_import(Command& command) {
  if (auto path = check_path_field("file_path", command.as<cmd::ArrowImport>().file_path); !path) {
    return std::unexpected(std::move(path.error()));
  }
  return io::run_arrow_import(*this, command.as<cmd::ArrowImport>());
}

CommandResult Executor::arrow_export(Command& command) {
  if (auto path = check_path_field("path", command.as<cmd::ArrowExport>().path); !path) {
    return std::unexpected(std::move(path.error()));
  }
  return io::run_arrow_export(*this, command.as<cmd::ArrowExport>());
}

}  // namespace velmor::executor
