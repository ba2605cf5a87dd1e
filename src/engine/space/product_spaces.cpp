/*
 * Runs the space commands on the head of one branch. Each takes a copy of the active branch
 * record, plans against the catalog rows that record points to, and commits with the record's
 * generation as the expected one. Questions and listings only read; creation and deletion turn a
 * plan into row mutations. A deletion either fits in one commit or goes through a marked state
 * that a later call can pick up. The BranchScope overloads unpack the scope and forward.
 */
#include "engine/space/product_spaces.h"

#include <utility>

#include "engine/control/database.h"
#include "engine/space/space_catalog.h"
#include "engine/space/space_mutations.h"
#include "engine/validation/names.h"

namespace velmor::engine {
namespace {

// The generation comes from the record copied at the start of the operation and is not refreshed,
// even when a large deletion commits several times with the same record.
std::expected<CommitPoint, EngineError> commit_on(EngineStorage& storage, const BranchRecord& record,
                                                  std::vector<RowMutation> mutations) {
  RowCommitRequest request;
  request.expected_generation = record.generation;
  request.branch = record.storage_branch_id;
  request.mutations = std::move(mutations);
  return commit_rows(storage, request);
}

// Reports a purge that took several commits as one result. The commit point is that of the last
// commit, which removed the space record, and the row count leaves that record out. After a
// resumed deletion the count covers only the rows this call still found.
SpaceDeleteResult deletion_result(std::string space, const SpacePurge& purge, bool force) {
  SpaceDeleteResult result;
  result.space = std::move(space);
  result.commit = SpaceCommit{purge.last_commit, 0, purge.deleted_rows};
  result.deleted_rows = purge.deleted_rows;
  result.deleted = true;
  result.force = force;
  return result;
}

}  // namespace

std::expected<BranchRecord, EngineError> active_branch_record(const ControlPlane& control_plane,
                                                              std::string_view branch) {
  auto record = control_plane.lend_active_unless_latched(branch);
  if (!record) return std::unexpected(std::move(record.error()));
  // The first star opens the expected and the second the lent record, which is copied so that
  // callers keep their own record for the whole operation.
  return **record;
}

std::expected<BranchRecord, EngineError> active_branch_record(const BranchScope& scope) {
  return active_branch_record(scope.control_plane, scope.branch);
}

std::expected<std::vector<std::string>, EngineError> list_spaces(EngineStorage& storage,
                                                                 const ControlPlane& control_plane,
                                                                 std::string_view branch) {
  auto record = active_branch_record(control_plane, branch);
  if (!record) return std::unexpected(std::move(record.error()));
  return scan_space_catalog(storage, *record);
}

std::expected<std::vector<std::string>, EngineError> list_spaces(const BranchScope& scope) {
  return list_spaces(scope.database.storage(), scope.control_plane, scope.branch);
}

std::expected<SpaceCreateResult, EngineError> create_space(EngineStorage& storage, const ControlPlane& control_plane,
                                                           std::string_view branch, std::string space) {
  auto record = active_branch_record(control_plane, branch);
  if (!record) return std::unexpected(std::move(record.error()));
  // This call can already commit: when an earlier deletion of the name stopped half-way, it purges
  // the leftovers before returning. A failure further down therefore does not mean that nothing
  // was written.
  auto mutations = ensure_space_in_catalog(storage, *record, space);
  if (!mutations) return std::unexpected(std::move(mutations.error()));
  SpaceCreateResult result;
  result.space = std::move(space);
  // An empty list means the name is already listed, so no commit is made and the result keeps
  // created false and no commit.
  if (mutations->empty()) return result;
  auto committed = commit_on(storage, *record, std::move(*mutations));
  if (!committed) return std::unexpected(std::move(committed.error()));
  result.commit = SpaceCommit{*committed, 1, 0};
  result.created = true;
  return result;
}

std::expected<SpaceCreateResult, EngineError> create_space(const BranchScope& scope, std::string space) {
  return create_space(scope.database.storage(), scope.control_plane, scope.branch, std::move(space));
}

std::expected<bool, EngineError> space_exists(EngineStorage& storage, const ControlPlane& control_plane,
                                              std::string_view branch, std::string_view space) {
  auto record = active_branch_record(control_plane, branch);
  if (!record) return std::unexpected(std::move(record.error()));
  // The whole catalog is checked on the way, so damage in another space's entry gives an error
  // here, not true or false.
  return space_in_catalog(storage, *record, space);
}

std::expected<bool, EngineError> space_exists(const BranchScope& scope, std::string_view space) {
  return space_exists(scope.database.storage(), scope.control_plane, scope.branch, space);
}

std::expected<SpaceDeleteResult, EngineError> delete_space(EngineStorage& storage, const ControlPlane& control_plane,
                                                           std::string_view branch, std::string space, bool force) {
  // Tested before the branch is looked up, so this error is returned even when the branch does not
  // exist.
  if (space == kDefaultSpace) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.space_delete_default",
                                                  "default product space cannot be deleted"));
  }
  auto record = active_branch_record(control_plane, branch);
  if (!record) return std::unexpected(std::move(record.error()));
  // Two layers come back: the expected carries a failure, and the optional inside is empty when
  // the name is not listed. A list that is present still holds the default space.
  auto remaining = plan_space_removal(storage, *record, space);
  if (!remaining) return std::unexpected(std::move(remaining.error()));

  if (!*remaining) {
    // An unlisted name is either absent or half deleted, and only the flag in its record tells the
    // two apart.
    auto pending = space_deletion_pending(storage, *record, space, AsOfPoint::latest());
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (!*pending) {
      SpaceDeleteResult result;
      result.space = std::move(space);
      result.force = force;
      return result;
    }
    // An earlier large deletion stopped half-way: finish it.
    auto rows = scan_space_rows(storage, *record, space);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Force is not asked for again, because the space has already left the index. If the earlier
    // run stopped just before its last step, there are no rows here and only the record goes; the
    // result then says deleted with 0 rows.
    auto purged = purge_space_rows(storage, *record, space, std::move(*rows));
    if (!purged) return std::unexpected(std::move(purged.error()));
    return deletion_result(std::move(space), *purged, force);
  }

  auto rows = scan_space_rows(storage, *record, space);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Taken before the rows are moved into a commit. It includes vector index manifests, so a space
  // that holds nothing but a manifest counts as not empty.
  const std::uint64_t row_count = rows->size();
  if (!force && row_count != 0) {
    std::string message = "product space `";
    message.append(space);
    message.append("` contains visible data; retry with force=true to delete it");
    return std::unexpected(EngineError::new_error("failed_precondition.engine.space_not_empty", std::move(message)));
  }

  // The comparison is strict: a space with exactly kSpacePurgeChunk rows takes the two-phase path.
  // Here at most kSpacePurgeChunk - 1 row deletions are joined by two catalog mutations.
  if (rows->size() < kSpacePurgeChunk) {
    auto removal = space_removal_mutations(*record, space, **remaining, false);
    if (!removal) return std::unexpected(std::move(removal.error()));
    std::vector<RowMutation> mutations = std::move(*rows);
    // Row deletions, the new index and the record's deletion share one commit, so this path needs
    // no deleting mark and leaves no half-deleted state to resume.
    mutations.insert(mutations.end(), std::make_move_iterator(removal->begin()),
                     std::make_move_iterator(removal->end()));
    auto committed = commit_on(storage, *record, std::move(mutations));
    if (!committed) return std::unexpected(std::move(committed.error()));
    SpaceDeleteResult result;
    result.space = std::move(space);
    result.commit = SpaceCommit{*committed, 0, row_count};
    result.deleted_rows = row_count;
    result.deleted = true;
    result.force = force;
    return result;
  }

  // Too many rows for one commit: the space leaves the index first, marked
  // deleting, so that a stop half-way is finished by the next delete of the
  // name or the next write into it.
  auto marking = space_removal_mutations(*record, space, **remaining, true);
  if (!marking) return std::unexpected(std::move(marking.error()));
  // The mark must be committed before the first row goes. Otherwise a stop during the purge would
  // leave the space listed with part of its data gone and nothing to show that a deletion had
  // begun.
  if (auto marked = commit_on(storage, *record, std::move(*marking)); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  // An error from here leaves the space out of the index but flagged. Calling delete again then
  // finds the name unlisted and takes the pending path above.
  auto purged = purge_space_rows(storage, *record, space, std::move(*rows));
  if (!purged) return std::unexpected(std::move(purged.error()));
  return deletion_result(std::move(space), *purged, force);
}

std::expected<SpaceDeleteResult, EngineError> delete_space(const BranchScope& scope, std::string space, bool force) {
  return delete_space(scope.database.storage(), scope.control_plane, scope.branch, std::move(space), force);
}

}  // namespace velmor::engine
