// System and administration commands. They look at the opened database and
// never write data.
//
// The handlers that take a branch validate it first (the command's, else the
// session default), so a bad name is refused even on a closed database; then
// the system view refuses a closed database; then the engine view answers.

#include <utility>

#include "engine/control/database.h"
#include "engine/database/row_family_census.h"
#include "engine/control/system_views.h"
#include "executor/command/records/system_commands.h"
#include "executor/executor.h"
#include "executor/output/admin_outputs.h"
#include "executor/output/admin_results.h"
#include "executor/output/scalar_payloads.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

CommandResult Executor::ping(Command&) {
  auto view = converted(database_.system_view());
  if (!view) return std::unexpected(std::move(view.error()));
  return Output::make(OutputKind::Pong, Pong{engine::Database::ping(*view)});
}

CommandResult Executor::info(Command& command) {
  const auto& request = command.as<cmd::Info>();
  auto branch = resolve_branch_name(*this, request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto view = converted(database_.system_view());
  if (!view) return std::unexpected(std::move(view.error()));
  auto info = converted(engine::Database::info(*view, *branch));
  if (!info) return std::unexpected(std::move(info.error()));
  return Output::make(OutputKind::DatabaseInfo, database_info_from_view(*info));
}

CommandResult Executor::health(Command& command) {
  const auto& request = command.as<cmd::Health>();
  auto branch = resolve_branch_name(*this, request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto view = converted(database_.system_view());
  if (!view) return std::unexpected(std::move(view.error()));
  // Always asked for a branch, so the space catalog state is always reported;
  // an unknown branch is an unhealthy answer, not an error.
  return Output::make(OutputKind::Health, health_report_from_view(engine::Database::health(*view, *branch)));
}

CommandResult Executor::metrics(Command& command) {
  const auto& request = command.as<cmd::Metrics>();
  auto branch = resolve_branch_name(*this, request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto view = converted(database_.system_view());
  if (!view) return std::unexpected(std::move(view.error()));
  auto metrics = converted(engine::Database::metrics(*view, *branch));
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  return Output::make(OutputKind::Metrics, metrics_report_from_view(*metrics));
}

CommandResult Executor::storage(Command& command) {
  const auto& request = command.as<cmd::Storage>();
  auto branch = resolve_branch_name(*this, request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto view = converted(database_.system_view());
  if (!view) return std::unexpected(std::move(view.error()));
  auto report = converted(engine::Database::storage_report(*view, *branch, request.audit));
  if (!report) return std::unexpected(std::move(report.error()));
  return Output::make(OutputKind::Storage, storage_report_from_view(*report));
}

CommandResult Executor::describe(Command& command) {
  const auto& request = command.as<cmd::Describe>();
  auto branch = resolve_branch_name(*this, request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto space = resolve_space_name(*this, request.space);
  if (!space) return std::unexpected(std::move(space.error()));
  auto view = converted(database_.system_view());
  if (!view) return std::unexpected(std::move(view.error()));
  const engine::RowFamilyCensus census;
  auto description = converted(engine::Database::describe(*view, *branch, *space, census));
  if (!description) return std::unexpected(std::move(description.error()));
  return Output::make(OutputKind::Described, database_description_from_view(std::move(*description)));
}

CommandResult Executor::config_get(Command&) {
  auto view = converted(database_.system_view());
  if (!view) return std::unexpected(std::move(view.error()));
  return Output::make(OutputKind::Config, database_config_from_view(engine::Database::config(*view)));
}

CommandResult Executor::configure_get_key(Command& command) {
  const auto& request = command.as<cmd::ConfigureGetKey>();
  auto view = converted(database_.system_view());
  if (!view) return std::unexpected(std::move(view.error()));
  auto value = converted(engine::config_get_value(*view, request.key));
  if (!value) return std::unexpected(std::move(value.error()));
  // An unknown key has no value: data null, not an error.
  return Output::make(OutputKind::ConfigValue, OptionalTextPayload{std::move(*value)});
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
