#pragma once
// Persisting the branch catalog, and the pending entry that brackets every
// storage branch operation.
//
// The catalog lives in control rows of the control branch (BranchCatalogRows):
// one record per name ever created, the branch index (every name, deleted
// ones included: the row written at creation plus one addition row per name
// added since), the pending index and the pending entries.
// A branch operation runs as
//   record_pending_branch_operation   (pending index = [name], pending entry)
//   the storage branch operation
//   commit_branch_catalog_record      (record, the index addition of a new
//                                      name, empty pending index and the
//                                      pending entry's delete, one commit)
// or, when the storage operation failed, clear_pending_branch_operation (for
// a fork, settle_failed_fork). A
// catalog write that fails after storage changed latches the control plane;
// the next open settles what the pending entry describes. Control-branch
// commits carry no expected generation.

#include <expected>
#include <string_view>

#include "engine/codec/branch_record.h"
#include "engine/control/control_plane.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// Persists one record (seeding the space catalog of an active branch first)
// and, once committed, puts it into the in-memory catalog. Any failure
// latches the control plane with the failing error's code and is returned;
// the in-memory catalog is then left as it was.
std::expected<void, EngineError> commit_branch_catalog_record(EngineStorage& storage, ControlPlane& control_plane,
                                                              const BranchRecord& record);

// The pending entry of an operation about to change storage. A failure is
// returned as it is: nothing else changed, nothing is latched.
std::expected<void, EngineError> record_pending_branch_operation(EngineStorage& storage, const BranchRecord& record,
                                                                 PendingBranchOperationKind kind);

// After a failed storage operation: removes the pending entry and returns the
// operation's error; when the removal fails too, latches and returns the
// removal's error instead.
EngineError clear_pending_branch_operation(EngineStorage& storage, ControlPlane& control_plane,
                                           std::string_view name, EngineError operation_error);

// After a successful storage fork whose follow-up step failed: deletes the
// new storage branch and records the name as deleted, then returns the failed
// step's error. A failing undo latches and returns its own error.
EngineError abandon_forked_branch(EngineStorage& storage, ControlPlane& control_plane, const BranchRecord& record,
                                  EngineError step_error);

// After a failed storage fork: a fork whose storage child stands although
// storage answered a failure (its branch catalog publication failed, or its
// outcome is unknown) leaves a branch no record names, which a retry under
// the same name would meet as existing. Such a child is deleted and the name
// recorded as deleted at the fork's generation, so that a retry takes the
// next one (abandon_forked_branch); without a child only the pending entry
// goes (clear_pending_branch_operation). Returns the fork's error, or the
// settling's own when it fails (then latched).
EngineError settle_failed_fork(EngineStorage& storage, ControlPlane& control_plane, const BranchRecord& record,
                               EngineError fork_error);

// "already_exists.engine.branch" when another name (active or deleted)
// already uses the record's storage identity.
std::expected<void, EngineError> check_storage_identity_unique(const ControlPlane& control_plane,
                                                               const BranchRecord& record);

// "invalid_argument.engine.branch_catalog" "branch catalog contains too many
// entries" when adding the name would take the branch index past what its
// count can hold. Checked before any storage change, so a refused create
// leaves nothing behind.
std::expected<void, EngineError> check_branch_index_capacity(const ControlPlane& control_plane,
                                                             std::string_view name);

// Takes created_at, deleted_at, generation, state_revision and the status
// (deleted when the summary says so) from a storage branch summary.
void apply_storage_summary(BranchRecord& record, const StorageBranchSummary& summary);

}  // namespace velmor::engine
