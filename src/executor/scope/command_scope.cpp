/*
 * Turns the optional branch, space and time fields of a command into engine scopes and commit
 * timestamps. An absent name falls back to the executor's default, and a given one goes through
 * the engine's name rules before the database is asked for anything. Engine errors are converted
 * on the way out, so callers see executor errors alone. The executor also carries state between
 * calls: a default already checked is not checked again, and a scope kept for the defaults can
 * answer a command that names neither branch nor space.
 */
#include "executor/scope/command_scope.h"

#include <utility>

#include "engine/control/database.h"
#include "engine/validation/argument_checks.h"
#include "engine/validation/names.h"
#include "executor/executor.h"

namespace velmor::executor {

namespace {

constexpr std::string_view kAsOfConflictCode = "invalid_argument.executor.as_of_conflict";
constexpr std::string_view kAsOfConflictMessage =
    "as_of and as_of_time are mutually exclusive: pass a commit timestamp or a wall-clock instant, not both";

}  // namespace

std::expected<std::string, ExecutorError> check_branch_name(std::string_view branch) {
  return converted(engine::parse_branch_name(branch));
}

std::expected<std::string, ExecutorError> check_space_name(std::string_view space) {
  return converted(engine::validate_product_space_arg(space));
}

std::expected<BranchPairScope, ExecutorError> resolve_branch_pair(engine::Database& database, std::string_view first,
                                                                  std::string_view second) {
  auto first_name = check_branch_name(first);
  if (!first_name) return std::unexpected(std::move(first_name.error()));
  auto second_name = check_branch_name(second);
  if (!second_name) return std::unexpected(std::move(second_name.error()));
  // Asked for last, so a bad name is reported ahead of any failure to get the handle.
  auto ops = database.branch_ops();
  if (!ops) return std::unexpected(convert_engine_error(std::move(ops.error())));
  return BranchPairScope{std::move(*first_name), std::move(*second_name), std::move(*ops)};
}

std::expected<std::string, ExecutorError> resolve_branch_name(const Executor& executor,
                                                              const std::optional<std::string>& branch) {
  // A checked default is returned as it stands; an unchecked one takes the same path as a name
  // from the command. A given branch is checked even when it equals the default.
  if (!branch && executor.default_branch_checked()) return executor.default_branch();
  return check_branch_name(branch ? std::string_view(*branch) : std::string_view(executor.default_branch()));
}

std::expected<std::string, ExecutorError> resolve_space_name(const Executor& executor,
                                                             const std::optional<std::string>& space) {
  if (!space && executor.default_space_checked()) return executor.default_space();
  return check_space_name(space ? std::string_view(*space) : std::string_view(executor.default_space()));
}

std::expected<engine::DataScope, ExecutorError> resolve_command_scope(Executor& executor,
                                                                      const std::optional<std::string>& branch,
                                                                      const std::optional<std::string>& space) {
  // Both must be absent, since the kept scope stands for the default pair. When nothing is kept,
  // the full resolution below runs.
  if (!branch && !space) {
    if (auto kept = executor.kept_default_scope()) return std::move(*kept);
  }
  auto branch_name = resolve_branch_name(executor, branch);
  if (!branch_name) return std::unexpected(std::move(branch_name.error()));
  auto space_name = resolve_space_name(executor, space);
  if (!space_name) return std::unexpected(std::move(space_name.error()));
  auto scope = executor.database().data_scope(std::move(*branch_name), std::move(*space_name));
  if (!scope) return std::unexpected(convert_engine_error(std::move(scope.error())));
  // Depends on the branch alone: a command that gives a space but no branch still resolved the
  // default branch. It comes after the error return, so a failed scope is never kept.
  if (!branch) executor.keep_default_branch_record(*scope);
  return std::move(*scope);
}

// Has no kept-scope shortcut: both names are resolved and the database is asked on every call,
// even when the command gives neither.
std::expected<engine::VectorDataScope, ExecutorError> resolve_vector_scope(Executor& executor,
                                                                           const std::optional<std::string>& branch,
                                                                           const std::optional<std::string>& space) {
  auto branch_name = resolve_branch_name(executor, branch);
  if (!branch_name) return std::unexpected(std::move(branch_name.error()));
  auto space_name = resolve_space_name(executor, space);
  if (!space_name) return std::unexpected(std::move(space_name.error()));
  return converted(executor.database().vector_scope(std::move(*branch_name), std::move(*space_name)));
}

std::expected<std::optional<std::uint64_t>, ExecutorError> resolve_as_of(Executor& executor,
                                                                         const std::optional<std::string>& branch,
                                                                         std::optional<std::uint64_t> as_of,
                                                                         std::optional<std::uint64_t> as_of_time) {
  // Tests presence, not value: an as_of of 0 together with an as_of_time is still a conflict.
  if (as_of && as_of_time) return std::unexpected(ExecutorError::new_error(kAsOfConflictCode, kAsOfConflictMessage));
  // Returned before the branch is resolved, so a bad branch name is not reported from here; that
  // is left to the scope resolution.
  if (as_of) return as_of;
  // An empty optional is a success and asks for the latest state; it is distinct from a timestamp
  // of 0.
  if (!as_of_time) return std::optional<std::uint64_t>{};
  // Only a wall-clock instant needs the branch: its history says which
  // version was visible then. The space plays no part.
  auto branch_name = resolve_branch_name(executor, branch);
  if (!branch_name) return std::unexpected(std::move(branch_name.error()));
  // Reads address a commit timestamp; the instant resolves to the timestamp
  // of the commit visible then.
  auto timestamp = executor.database().commit_timestamp_at_time(*branch_name, *as_of_time);
  if (!timestamp) return std::unexpected(convert_engine_error(std::move(timestamp.error())));
  return std::optional<std::uint64_t>(*timestamp);
}

}  // namespace velmor::executor
