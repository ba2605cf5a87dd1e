#pragma once
// Turning a command's optional branch and space into a scope over the
// executor's database, and its two time-travel fields into at most one
// commit version.
//
// The checks run in a fixed order and the first failure wins: branch name,
// space name, open database, latched control-plane failure, branch active.
// Read commands call resolve_as_of before resolving their scope, so a command
// giving both "as_of" and "as_of_time" is refused before its names are
// looked at. A scope borrows the executor's database and must be dropped
// before the handler returns.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/control/scopes.h"
#include "executor/errors/executor_error.h"

namespace velmor::executor {

class Executor;

// The command's branch (else the executor's default) and space (else the
// default space), both validated, bound to the database.
std::expected<engine::DataScope, ExecutorError> resolve_command_scope(Executor& executor,
                                                                      const std::optional<std::string>& branch,
                                                                      const std::optional<std::string>& space);

// The same, with the database's vector artifact store.
std::expected<engine::VectorDataScope, ExecutorError> resolve_vector_scope(Executor& executor,
                                                                           const std::optional<std::string>& branch,
                                                                           const std::optional<std::string>& space);

// The commit version a read asks for: as_of as given (not checked against the
// branch's history), the version visible on the branch at as_of_time, or none
// for the latest state. Both together fail with
// "invalid_argument.executor.as_of_conflict".
std::expected<std::optional<std::uint64_t>, ExecutorError> resolve_as_of(Executor& executor,
                                                                         const std::optional<std::string>& branch,
                                                                         std::optional<std::uint64_t> as_of,
                                                                         std::optional<std::uint64_t> as_of_time);

// The command's branch, else the executor's default branch, validated with
// the branch name rule; a refusal converted into the executor error.
std::expected<std::string, ExecutorError> resolve_branch_name(const Executor& executor,
                                                              const std::optional<std::string>& branch);
// The command's space, else the executor's default space, validated with the
// product-space rule.
std::expected<std::string, ExecutorError> resolve_space_name(const Executor& executor,
                                                             const std::optional<std::string>& space);

// A name the command must give, validated with the branch name rule.
std::expected<std::string, ExecutorError> check_branch_name(std::string_view branch);
// A space the command must give, validated with the product-space rule.
std::expected<std::string, ExecutorError> check_space_name(std::string_view space);

// The two branch names a branch command gives (forks, diff, preview, merge),
// checked first then second, and then the branch-operations handle (open
// database, latched control-plane failure). Names are refused even on a
// closed database.
struct BranchPairScope {
  std::string first;
  std::string second;
  engine::BranchOps ops;
};
std::expected<BranchPairScope, ExecutorError> resolve_branch_pair(engine::Database& database, std::string_view first,
                                                                  std::string_view second);

}  // namespace velmor::executor
