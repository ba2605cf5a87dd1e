// The branch commands that compare two branches: diff, merge preview and
// merge. Both names are checked (first before second) before the database is
// looked at; the engine then resolves both and does the work.

#include <utility>

#include "engine/branch/branch_diff.h"
#include "engine/branch/branch_merge.h"
#include "executor/command/records/branch_commands.h"
#include "executor/executor.h"
#include "executor/output/merge_results.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

CommandResult Executor::branch_diff(Command& command) {
  const auto& request = command.as<cmd::BranchDiff>();
  auto branch_a = check_branch_name(request.branch_a);
  if (!branch_a) return std::unexpected(std::move(branch_a.error()));
  auto branch_b = check_branch_name(request.branch_b);
  if (!branch_b) return std::unexpected(std::move(branch_b.error()));
  auto ops = database_.branch_ops();
  if (!ops) return std::unexpected(convert_engine_error(std::move(ops.error())));
  auto diff = engine::diff_branches(*ops, *branch_a, *branch_b, request.at_timestamp);
  if (!diff) return std::unexpected(convert_engine_error(std::move(diff.error())));
  return Output::make(OutputKind::BranchComparison, branch_comparison_from_diff(std::move(*diff)));
}

CommandResult Executor::branch_preview(Command& command) {
  const auto& request = command.as<cmd::BranchPreview>();
  auto source = check_branch_name(request.source);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = check_branch_name(request.target);
  if (!target) return std::unexpected(std::move(target.error()));
  auto ops = database_.branch_ops();
  if (!ops) return std::unexpected(convert_engine_error(std::move(ops.error())));
  auto plan = engine::preview_merge(*ops, *source, *target, engine_merge_strategy(request.strategy));
  if (!plan) return std::unexpected(convert_engine_error(std::move(plan.error())));
  return Output::make(OutputKind::BranchPreview, merge_preview_from_plan(std::move(*plan)));
}

CommandResult Executor::branch_merge(Command& command) {
  const auto& request = command.as<cmd::BranchMerge>();
  auto source = check_branch_name(request.source);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = check_branch_name(request.target);
  if (!target) return std::unexpected(std::move(target.error()));
  auto ops = database_.branch_ops();
  if (!ops) return std::unexpected(convert_engine_error(std::move(ops.error())));
  auto merge = engine::merge_branch(*ops, *source, *target, engine_merge_strategy(request.strategy));
  if (!merge) return std::unexpected(convert_engine_error(std::move(merge.error())));
  return Output::make(OutputKind::BranchMerge, merge_report_from_merge(std::move(*merge)));
}

}  // namespace velmor::executor
