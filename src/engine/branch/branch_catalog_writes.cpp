/*
 * Builds the control-row commits that keep the stored branch catalog, its pending entry and the
 * in-memory catalog in step around a storage branch operation. Success ends in
 * commit_branch_catalog_record, which writes the rows first and updates memory second. A failed
 * fork goes through settle_failed_fork, which looks at storage and either clears the pending entry
 * or calls abandon_forked_branch; that one deletes the child and ends in
 * commit_branch_catalog_record as well. The two check functions read only the in-memory catalog.
 */
#include "engine/branch/branch_catalog_writes.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/codec/branch_catalog_codec.h"
#include "engine/codec/control_payload.h"
#include "engine/database/control_plane_setup.h"
#include "engine/persistence/control_keys.h"
#include "engine/persistence/engine_storage_space.h"
#include "engine/space/space_catalog.h"

namespace velmor::engine {
namespace {

StorageRowKey catalog_row(RowKey key) {
  return StorageRowKey{std::move(key), kControlBranchId, EngineStorageSpace::BranchCatalogRows};
}

// The callers' rows go out in one request because they describe one state: an index naming an
// operation whose entry is gone, or the reverse, must not become visible between two commits.
std::expected<CommitPoint, EngineError> commit_control_rows(EngineStorage& storage,
                                                            std::vector<RowMutation> mutations) {
  RowCommitRequest request;
  request.branch = kControlBranchId;
  request.mutations = std::move(mutations);
  return commit_rows(storage, request);
}

// Steps that can fail come before the commit, so a capacity or encoding error leaves the catalog
// rows untouched. Seeding is a separate, earlier write; a record that is not active, such as that
// of an abandoned fork, skips it.
std::expected<void, EngineError> write_catalog_record(EngineStorage& storage, const ControlPlane& control_plane,
                                                      const BranchRecord& record) {
  if (record.is_active()) {
    if (auto seeded = seed_space_catalog(storage, record); !seeded) return std::unexpected(std::move(seeded.error()));
  }
  // A name new to the catalog gets its own index addition row; the rows
  // already written are left alone.
  std::optional<RowMutation> addition;
  // Newness is judged by the in-memory catalog, which therefore has to be updated after this
  // function and not before: storing the record first would make a new name look known, and its
  // addition row would never be written.
  if (control_plane.find_record(record.name) == nullptr) {
    if (auto room = check_branch_index_capacity(control_plane, record.name); !room) return room;
    auto row = branch_index_addition(record.name);
    if (!row) return std::unexpected(std::move(row.error()));
    addition = std::move(*row);
  }
  auto pending_index = encode_branch_name_list(kPendingBranchIndexFamily, {});
  if (!pending_index) return std::unexpected(std::move(pending_index.error()));

  std::vector<RowMutation> mutations;
  // The record and the removal of the pending entry share a commit, so a stop at this point leaves
  // either the operation still pending or its result recorded, not something in between.
  mutations.push_back(RowMutation::put(catalog_row(branch_record_key(record.name)), encode_branch_record(record)));
  if (addition) mutations.push_back(std::move(*addition));
  mutations.push_back(RowMutation::put(catalog_row(pending_branch_index_key()), std::move(*pending_index)));
  mutations.push_back(RowMutation::del(catalog_row(pending_branch_key(record.name))));
  auto committed = commit_control_rows(storage, std::move(mutations));
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

}  // namespace

std::expected<void, EngineError> commit_branch_catalog_record(EngineStorage& storage, ControlPlane& control_plane,
                                                              const BranchRecord& record) {
  if (auto written = write_catalog_record(storage, control_plane, record); !written) {
    // The failure latches even when no catalog row was written, for instance when seeding failed,
    // because the caller's storage change may already stand without a record.
    control_plane.latch_failure(written.error().code());
    return written;
  }
  control_plane.store_record(record);
  return {};
}

std::expected<void, EngineError> record_pending_branch_operation(EngineStorage& storage, const BranchRecord& record,
                                                                 PendingBranchOperationKind kind) {
  // The put replaces the whole index row with this single name, so operations have to run one at a
  // time: starting one for `b` while `a` is pending would drop `a` from the index.
  auto pending_index = encode_branch_name_list(kPendingBranchIndexFamily, {record.name});
  if (!pending_index) return std::unexpected(std::move(pending_index.error()));
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(catalog_row(pending_branch_index_key()), std::move(*pending_index)));
  mutations.push_back(
      RowMutation::put(catalog_row(pending_branch_key(record.name)), encode_pending_branch_record(record, kind)));
  auto committed = commit_control_rows(storage, std::move(mutations));
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

// Returns an error on each path, hence the plain EngineError: the operation's own when the cleanup
// commits, otherwise the cleanup's. No branch record is touched.
EngineError clear_pending_branch_operation(EngineStorage& storage, ControlPlane& control_plane,
                                           std::string_view name, EngineError operation_error) {
  auto pending_index = encode_branch_name_list(kPendingBranchIndexFamily, {});
  if (!pending_index) {
    control_plane.latch_failure(pending_index.error().code());
    return std::move(pending_index.error());
  }
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(catalog_row(pending_branch_index_key()), std::move(*pending_index)));
  mutations.push_back(RowMutation::del(catalog_row(pending_branch_key(name))));
  auto committed = commit_control_rows(storage, std::move(mutations));
  if (!committed) {
    control_plane.latch_failure(committed.error().code());
    return std::move(committed.error());
  }
  return operation_error;
}

EngineError abandon_forked_branch(EngineStorage& storage, ControlPlane& control_plane, const BranchRecord& record,
                                  EngineError step_error) {
  // Passing the record's generation ties the delete to the branch this fork created.
  auto deleted = run_storage_branch_operation(storage, record.storage_branch_id, StorageBranchOperation::del(),
                                              record.generation);
  if (!deleted) {
    control_plane.latch_failure(deleted.error().code());
    return std::move(deleted.error());
  }
  // The caller's record stays as it is; the copy takes its status, generation and times from the
  // delete's summary. Committing it also removes the pending entry, so no separate clear is
  // needed, and that call does its own latching.
  BranchRecord abandoned = record;
  apply_storage_summary(abandoned, deleted->summary);
  if (auto written = commit_branch_catalog_record(storage, control_plane, abandoned); !written) {
    return std::move(written.error());
  }
  return step_error;
}

EngineError settle_failed_fork(EngineStorage& storage, ControlPlane& control_plane, const BranchRecord& record,
                               EngineError fork_error) {
  auto summary = describe_storage_branch(storage, record.storage_branch_id);
  // Generations must match as well. If the fork was for generation 3 and a branch of generation 2
  // stands under the same id, it is not this fork's child and must not be deleted.
  const bool child_stands = summary && !summary->deleted && summary->generation == record.generation;
  if (!child_stands) return clear_pending_branch_operation(storage, control_plane, record.name, std::move(fork_error));
  return abandon_forked_branch(storage, control_plane, record, std::move(fork_error));
}

std::expected<void, EngineError> check_storage_identity_unique(const ControlPlane& control_plane,
                                                               const BranchRecord& record) {
  const std::string* owner = control_plane.name_of_storage_identity(record.storage_branch_id);
  // A name that meets its own identity is no conflict, which lets a name already in the catalog be
  // used again.
  if (owner == nullptr || *owner == record.name) return {};
  std::string message = "branch `";
  message.append(record.name);
  message.append("` derives the same storage identity as existing branch `");
  message.append(*owner);
  message.append("`");
  return std::unexpected(EngineError::new_error("already_exists.engine.branch", std::move(message)));
}

std::expected<void, EngineError> check_branch_index_capacity(const ControlPlane& control_plane,
                                                             std::string_view name) {
  if (control_plane.find_record(name) != nullptr) return {};
  // A known name has returned above because it needs no further index entry. With a capacity of
  // 100, a catalog of 99 names takes one more and a catalog of 100 refuses.
  if (control_plane.catalog().size() + 1 > control_plane.branch_index_capacity()) {
    return std::unexpected(
        EngineError::new_error("invalid_argument.engine.branch_catalog", "branch catalog contains too many entries"));
  }
  return {};
}

// Name and storage branch id are left alone, so the record keeps its identity while storage
// decides its state.
void apply_storage_summary(BranchRecord& record, const StorageBranchSummary& summary) {
  record.created_at = summary.created_at;
  record.deleted_at = summary.deleted_at;
  record.generation = summary.generation;
  record.state_revision = summary.state_revision;
  record.status = summary.deleted ? BranchStatus::Deleted : BranchStatus::Active;
}

}  // namespace velmor::engine
