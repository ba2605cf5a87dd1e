// System and administration commands.

#include "engine/control/database.h"
#include "executor/executor.h"
#include "executor/output/admin_outputs.h"

namespace velmor::executor {

CommandResult Executor::ping(Command&) {
  return Output::make(OutputKind::Pong, Pong{engine::kEngineVersion});
}

}  // namespace velmor::executor
