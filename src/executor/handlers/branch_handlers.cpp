// The branch commands that read and change the catalog: list, get, create,
// the three forks and delete.
//
// Order of checks: every branch name the command carries (source before the
// new branch), then the open database and the latched control-plane failure
// (both from Database::branch_ops), then the engine call. Names are thus
// refused even on a closed database.

#include <utility>
#include <vector>

#include "engine/branch/branch_operations.h"
#include "executor/command/records/branch_commands.h"
#include "executor/executor.h"
#include "executor/output/branch_outputs.h"
#include "executor/output/result_builders.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

namespace {

CommandResult branch_output(std::expected<engine::BranchInfo, engine::EngineError> info) {
  if (!info) return std::unexpected(convert_engine_error(std::move(info.error())));
  return Output::make(OutputKind::Branch, branch_info_from_record(*info));
}

// The three forks share their checks: source name, new name, then the open
// database and the latch; `fork` makes the engine call.
template <class Fork>
CommandResult fork_branch(engine::Database& database, const std::string& source_name,
                          const std::string& branch_name, Fork&& fork) {
  auto pair = resolve_branch_pair(database, source_name, branch_name);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return branch_output(fork(pair->ops, pair->first, std::move(pair->second)));
}

}  // namespace

CommandResult Executor::branch_list(Command&) {
  auto ops = database_.branch_ops();
  if (!ops) return std::unexpected(convert_engine_error(std::move(ops.error())));
  auto branches = engine::list_branches(*ops);
  if (!branches) return std::unexpected(convert_engine_error(std::move(branches.error())));
  std::vector<BranchInfo> items;
  items.reserve(branches->size());
  for (const auto& info : *branches) items.push_back(branch_info_from_record(info));
  return Output::make(OutputKind::Branches, BranchPage::last(std::move(items)));
}

CommandResult Executor::branch_get(Command& command) {
  const auto& request = command.as<cmd::BranchGet>();
  auto branch = check_branch_name(request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto ops = database_.branch_ops();
  if (!ops) return std::unexpected(convert_engine_error(std::move(ops.error())));
  return branch_output(engine::get_branch(*ops, *branch));
}

CommandResult Executor::branch_create(Command& command) {
  const auto& request = command.as<cmd::BranchCreate>();
  auto branch = check_branch_name(request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto ops = database_.branch_ops();
  if (!ops) return std::unexpected(convert_engine_error(std::move(ops.error())));
  return branch_output(engine::create_branch(*ops, std::move(*branch)));
}

CommandResult Executor::branch_fork_current(Command& command) {
  const auto& request = command.as<cmd::BranchForkCurrent>();
  return fork_branch(database_, request.source, request.branch, [](auto& ops, auto& source, auto branch) {
    return engine::fork_branch_current(ops, source, std::move(branch));
  });
}

CommandResult Executor::branch_fork_at_version(Command& command) {
  const auto& request = command.as<cmd::BranchForkAtVersion>();
  return fork_branch(database_, request.source, request.branch, [&](auto& ops, auto& source, auto branch) {
    return engine::fork_branch_at_version(ops, source, std::move(branch), request.version);
  });
}

CommandResult Executor::branch_fork_at_timestamp(Command& command) {
  const auto& request = command.as<cmd::BranchForkAtTimestamp>();
  return fork_branch(database_, request.source, request.branch, [&](auto& ops, auto& source, auto branch) {
    return engine::fork_branch_at_timestamp(ops, source, std::move(branch), request.timestamp);
  });
}

CommandResult Executor::branch_delete(Command& command) {
  const auto& request = command.as<cmd::BranchDelete>();
  auto branch = check_branch_name(request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto ops = database_.branch_ops();
  if (!ops) return std::unexpected(convert_engine_error(std::move(ops.error())));
  auto outcome = engine::delete_branch(*ops, *branch);
  if (!outcome) return std::unexpected(convert_engine_error(std::move(outcome.error())));

  // A delete that returns at all removed the branch: the effect is fixed
  // here rather than read back from the engine.
  BranchDeleteResult result{
      .deleted = true,
      .effect = WriteEffect{.applied = true, .kind = WriteEffectKind::Deleted, .matched = true, .affected_count = 1},
      .branch = branch_info_from_record(outcome->branch),
      .generation_before = outcome->generation_before,
      .generation_after = outcome->generation_after,
      .cleanup = std::nullopt};
  if (outcome->cleanup) {
    result.cleanup = BranchCleanup{.removed_refs = outcome->cleanup->removed_refs,
                                   .releasable_tables = outcome->cleanup->releasable_tables,
                                   .protected_tables = outcome->cleanup->protected_tables};
  }
  return Output::make(OutputKind::BranchDeleteResult, std::move(result));
}

}  // namespace velmor::executor
