/*
 * Opens a database, wraps it in an executor and sends each command to the handler of its kind,
 * with engine errors converted on the way out. Between commands the executor holds the session's
 * default branch and space, and a pointer to the default branch's record. That record spares later
 * commands a fresh resolution, but only while the default branch and the control plane's revision
 * stay the same.
 */
#include "executor/executor.h"

#include <utility>

#include "core/interrupt.h"
#include "core/panic.h"
#include "executor/inference/inference_settings.h"
#include "executor/scope/name_checks.h"

namespace velmor::executor {

// database_ is declared first and so initialized first; the default branch is read from the member
// because the parameter has been moved from by then. Both defaults start out unchecked.
Executor::Executor(engine::Database database)
    : database_(std::move(database)),
      default_branch_(database_.default_branch_name()),
      default_space_("default"),
      inference_(build_inference_runtime()) {}

Executor Executor::create(engine::Database database) { return Executor(std::move(database)); }

std::expected<Executor, ExecutorError> open_cache_executor(std::optional<std::uint64_t> retained_history_window) {
  auto database = engine::Database::open_cache(std::nullopt, std::nullopt, retained_history_window);
  if (!database) return std::unexpected(convert_engine_error(std::move(database.error())));
  return Executor::create(std::move(*database));
}

std::expected<Executor, ExecutorError> open_durable_executor(const std::string& path, engine::Durability durability,
                                                             std::optional<std::uint64_t> memory_budget,
                                                             std::optional<std::uint64_t> retained_history_window) {
  auto database = engine::Database::open_durable(path, durability, memory_budget, retained_history_window);
  if (!database) return std::unexpected(convert_engine_error(std::move(database.error())));
  return Executor::create(std::move(*database));
}

std::expected<void, ExecutorError> Executor::close() {
  auto closed = database_.close();
  if (!closed) return std::unexpected(convert_engine_error(std::move(closed.error())));
  return {};
}

std::expected<void, ExecutorError> Executor::set_default_branch(std::string name) {
  // Every command sets the session's default again; a name already checked
  // is not checked twice.
  if (default_branch_checked_ && name == default_branch_) return {};
  // The check comes before any member changes, which is what keeps the previous default on
  // failure.
  if (auto checked = check_branch_name_or_default(name, "default"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  default_branch_ = std::move(name);
  default_branch_checked_ = true;
  // The kept record belongs to the old name; left in place, it would be paired with the new name
  // in kept_default_scope.
  default_record_ = nullptr;
  return {};
}

std::expected<void, ExecutorError> Executor::set_default_space(std::string name) {
  if (default_space_checked_ && name == default_space_) return {};
  if (auto checked = check_space_name_or_default(name, "default"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The kept record survives a change of space: it depends on the branch alone, and
  // kept_default_scope reads the space anew.
  default_space_ = std::move(name);
  default_space_checked_ = true;
  return {};
}

std::optional<engine::DataScope> Executor::kept_default_scope() {
  if (default_record_ == nullptr || !default_branch_checked_ || !default_space_checked_ || !database_.is_open()) {
    return std::nullopt;
  }
  engine::ControlPlane& plane = database_.control_plane();
  // The pointer leads into the control plane, so it is handed out only at the revision it was
  // found at: kept at 7, it is refused once the plane stands at 8.
  if (plane.revision() != default_record_revision_) return std::nullopt;
  return engine::DataScope{default_branch_, default_space_, database_, plane, default_record_, default_record_revision_};
}

void Executor::keep_default_branch_record(const engine::DataScope& scope) {
  // Scopes of other branches are ignored, so a kept record is always that of default_branch_.
  if (!default_branch_checked_ || scope.branch != default_branch_) return;
  default_record_ = scope.record;
  default_record_revision_ = scope.revision;
}

CommandResult Executor::execute(Command command) {
  // Long-running work polls for interrupts noted after this point only.
  const InterruptMark interrupts;
  return dispatch(command);
}

CommandResult Executor::dispatch(Command& command) {
  switch (command.kind) {
// Expands to one case per entry of the list, which also declares the handlers in the header: the
// entry tagged branch_diff returns branch_diff(command).
#define VELMOR_COMMAND(index, tag, camel) \
  case CommandKind::camel:                \
    return tag(command);
#include "executor/command/command_kinds.def"
#undef VELMOR_COMMAND
  }
  // Every case returns, so only a kind value outside the list gets here.
  panic("command kind out of range");
}

std::optional<DurabilityPoint> pending_durability(Executor& executor) {
  return engine::pending_durability(executor.database().storage());
}

std::expected<void, ExecutorError> await_durability(const DurabilityPoint& point) {
  if (auto synced = engine::await_durability(point); !synced) {
    return std::unexpected(convert_engine_error(std::move(synced.error())));
  }
  return {};
}

}  // namespace velmor::executor
