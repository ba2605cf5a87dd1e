// System and administration commands. They look at the opened database and
// never write data.
//
// The handlers that take a branch validate it first (the command's, else the
// session default), so a bad name is refused even on a closed database; then
// the system view refuses a closed database; then the engine view answers.

#include <utility>

#include "engine/control/database.h"
#include "executor/executor.h"
#include "executor/output/admin_outputs.h"

namespace velmor::executor {

CommandResult Executor::ping(Command&) {
  auto view = database_.system_view();
  if (!view) return std::unexpected(convert_engine_error(std::move(view.error())));
  return Output::make(OutputKind::Pong, Pong{engine::kEngineVersion});
}

// Nothing ever hosts an IPC endpoint for an executor: the slot a host would
// occupy stays empty for the executor's whole life, so the answers are fixed.
CommandResult Executor::ipc_status(Command&) {
  return Output::make(OutputKind::IpcStatus, IpcStatus{.is_owner = true, .hosting = false, .client_count = 0});
}

CommandResult Executor::ipc_stop(Command&) {
  return Output::make(OutputKind::IpcStop, IpcStopResult{.stopped = false});
}

CommandResult Executor::remote_get(Command&) {
  auto origin = database_.remote_origin();
  if (!origin) return std::unexpected(convert_engine_error(std::move(origin.error())));
  RemoteOriginResult result;
  if (*origin) {
    engine::RemoteOrigin& stored = **origin;
    RemoteOriginInfo info{.remote_url = std::move(stored.remote_url),
                          .dataset = std::move(stored.dataset),
                          .branch = std::move(stored.branch),
                          .manifest_hash = std::move(stored.manifest_hash),
                          .fetched_at_micros = stored.fetched_at_micros,
                          .base_frontier = {}};
    info.base_frontier.reserve(stored.base_frontier.size());
    for (auto& entry : stored.base_frontier) {
      info.base_frontier.push_back(FrontierEntryInfo{.branch = std::move(entry.branch),
                                                     .base = std::move(entry.base),
                                                     .local_version = entry.local_version});
    }
    result.origin = std::move(info);
  }
  return Output::make(OutputKind::RemoteOriginResult, std::move(result));
}

}  // namespace velmor::executor
