// The space commands: list, create, exists and delete.
//
// Order of checks: the branch name (the session default when the command
// names none), then the space name, then the open database and the latched
// control-plane failure, then the engine call. Names are therefore refused
// even on a closed database.

#include <utility>

#include "engine/space/product_spaces.h"
#include "executor/command/records/space_commands.h"
#include "executor/executor.h"
#include "executor/output/branch_outputs.h"
#include "executor/output/page.h"
#include "executor/output/result_builders.h"
#include "executor/output/scalar_payloads.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

namespace {

// An operation that committed nothing has no commit to report, and the empty value is passed on as
// such. Both create and delete use this for their results.
std::optional<CommitInfo> space_commit_info(const std::optional<engine::SpaceCommit>& commit) {
  if (!commit) return std::nullopt;
  return commit_info_from_point(commit->point, commit->put_count, commit->delete_count);
}

}  // namespace

CommandResult Executor::space_list(Command& command) {
  const auto& request = command.as<cmd::SpaceList>();
  auto branch = resolve_branch_name(*this, request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // The branch name is moved into the scope here, so it must not be read afterwards. This is also
  // the first step that touches the database, which is why the name check stands above it.
  auto scope = database_.branch_scope(std::move(*branch));
  if (!scope) return std::unexpected(convert_engine_error(std::move(scope.error())));
  auto names = engine::list_spaces(*scope);
  if (!names) return std::unexpected(convert_engine_error(std::move(names.error())));
  // All names are returned at once as the last page; this listing offers no cursor.
  return Output::make(OutputKind::SpaceList, TextPage::last(std::move(*names)));
}

CommandResult Executor::space_create(Command& command) {
  auto& request = command.as<cmd::SpaceCreate>();
  auto branch = resolve_branch_name(*this, request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // Checked before the branch scope is opened, so a bad space name is reported first even if
  // opening the scope would fail as well.
  auto space = check_space_name(request.space);
  if (!space) return std::unexpected(std::move(space.error()));
  auto scope = database_.branch_scope(std::move(*branch));
  if (!scope) return std::unexpected(convert_engine_error(std::move(scope.error())));
  auto created = engine::create_space(*scope, std::move(*space));
  if (!created) return std::unexpected(convert_engine_error(std::move(created.error())));

  // False means the call succeeded without creating anything, which is a normal answer and not an
  // error. The effect is then Unchanged, with matched true and an affected count of 0; a new space
  // gives Created, matched false and 1.
  const bool made = created->created;
  // The space name is taken from the engine's answer, because the checked name was moved into the
  // call above.
  SpaceCreateResult result{
      .space = std::move(created->space),
      .effect = WriteEffect{.applied = made,
                            .kind = made ? WriteEffectKind::Created : WriteEffectKind::Unchanged,
                            .matched = !made,
                            .affected_count = made ? 1u : 0u},
      .commit = space_commit_info(created->commit)};
  return Output::make(OutputKind::SpaceCreateResult, std::move(result));
}

CommandResult Executor::space_exists(Command& command) {
  const auto& request = command.as<cmd::SpaceExists>();
  auto branch = resolve_branch_name(*this, request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto space = check_space_name(request.space);
  if (!space) return std::unexpected(std::move(space.error()));
  auto scope = database_.branch_scope(std::move(*branch));
  if (!scope) return std::unexpected(convert_engine_error(std::move(scope.error())));
  // The answer is the payload itself, so false is a success and only a failed lookup becomes an
  // error. The name is lent to the engine, not moved, as nothing in the output echoes it.
  auto exists = engine::space_exists(*scope, *space);
  if (!exists) return std::unexpected(convert_engine_error(std::move(exists.error())));
  return Output::make(OutputKind::Bool, BoolPayload{*exists});
}

CommandResult Executor::space_delete(Command& command) {
  auto& request = command.as<cmd::SpaceDelete>();
  auto branch = resolve_branch_name(*this, request.branch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto space = check_space_name(request.space);
  if (!space) return std::unexpected(std::move(space.error()));
  auto scope = database_.branch_scope(std::move(*branch));
  if (!scope) return std::unexpected(convert_engine_error(std::move(scope.error())));
  // The force flag is passed through without being interpreted here; whether a space may be
  // deleted without it is for the engine to decide, and a refusal arrives as an error.
  auto deleted = engine::delete_space(*scope, std::move(*space), request.force);
  if (!deleted) return std::unexpected(convert_engine_error(std::move(deleted.error())));

  // False means there was nothing to delete: the command still succeeds, with effect NotFound and
  // matched false. In contrast to create, matched follows the flag directly, since a delete
  // matches exactly when it removes.
  const bool removed = deleted->deleted;
  // The affected count is about the space and not its contents: deleting a space reported with 40
  // rows gives an affected count of 1 and deleted_rows of 40. The request's force flag is echoed
  // as it was given.
  SpaceDeleteResult result{
      .space = std::move(deleted->space),
      .force = request.force,
      .deleted_rows = deleted->deleted_rows,
      .effect = WriteEffect{.applied = removed,
                            .kind = removed ? WriteEffectKind::Deleted : WriteEffectKind::NotFound,
                            .matched = removed,
                            .affected_count = removed ? 1u : 0u},
      .commit = space_commit_info(deleted->commit)};
  return Output::make(OutputKind::SpaceDeleteResult, std::move(result));
}

}  // namespace velmor::executor
