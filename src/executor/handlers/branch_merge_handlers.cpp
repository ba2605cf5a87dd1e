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

// The pair carries the branch operations along with both checked names. Its error is already an
// ExecutorError and passes through as it is, whereas the engine's own error has to be converted.
CommandResult Executor::branch_diff(Command& command) {
  const auto& request = command.as<cmd::BranchDiff>();
  auto pair = resolve_branch_pair(database_, request.branch_a, request.branch_b);
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto diff = engine::diff_branches(pair->ops, pair->first, pair->second, request.at_timestamp);
  if (!diff) return std::unexpected(convert_engine_error(std::move(diff.error())));
  return Output::make(OutputKind::BranchComparison, branch_comparison_from_diff(std::move(*diff)));
}

CommandResult Executor::branch_preview(Command& command) {
  const auto& request = command.as<cmd::BranchPreview>();
  auto pair = resolve_branch_pair(database_, request.source, request.target);
  if (!pair) return std::unexpected(std::move(pair.error()));
  // Source goes before target, in the same order and with the same strategy mapping as in
  // branch_merge, so that a preview describes the merge the same request would ask for.
  auto plan = engine::preview_merge(pair->ops, pair->first, pair->second, engine_merge_strategy(request.strategy));
  if (!plan) return std::unexpected(convert_engine_error(std::move(plan.error())));
  return Output::make(OutputKind::BranchPreview, merge_preview_from_plan(std::move(*plan)));
}

// Takes no plan from an earlier preview: the engine gets only the operations, the two names and
// the strategy, so the result can differ from the preview if either branch changed in between.
CommandResult Executor::branch_merge(Command& command) {
  const auto& request = command.as<cmd::BranchMerge>();
  auto pair = resolve_branch_pair(database_, request.source, request.target);
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto merge = engine::merge_branch(pair->ops, pair->first, pair->second, engine_merge_strategy(request.strategy));
  if (!merge) return std::unexpected(convert_engine_error(std::move(merge.error())));
  return Output::make(OutputKind::BranchMerge, merge_report_from_merge(std::move(*merge)));
}

}  // namespace velmor::executor
