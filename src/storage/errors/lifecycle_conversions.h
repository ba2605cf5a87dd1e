#pragma once
// Conversions from the errors of the layers under the storage runtime into
// LifecycleError. Each takes the lower error by value and keeps it as the
// shared source, except where a variant drops it as noted.

#include "storage/errors/backend_error.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/errors/manifest_store_error.h"
#include "storage/names/object_name_error.h"
#include "storage/errors/quarantine_error.h"
#include "storage/errors/table_object_errors.h"
#include "storage/errors/table_runtime_error.h"
#include "storage/errors/wal_service_error.h"

namespace velmor::storage {

// LowerLayer { layer, reason, source } with `source` moved into a shared holder.
template <class E>
LifecycleError lifecycle_lower_layer(LowerLayerKind layer, StaticText reason, E&& source) {
  return LifecycleError{LifecycleError::LowerLayer{layer, reason, share_error(std::forward<E>(source))}};
}

// InvalidTimelineFact and TimelineConflict become TimelineRecoveryMismatch
// (source dropped); every other variant LowerLayer CommitRuntime "commit runtime failed".
LifecycleError lifecycle_error_from_commit_error(CommitRuntimeError error);
// LowerLayer Layout "layout failed".
LifecycleError lifecycle_error_from_layout_error(ObjectNameError error);
// LowerLayer Service with a text per manifest variant ("database manifest ... ").
LifecycleError lifecycle_error_from_database_manifest_error(ManifestStoreError error);
// LowerLayer Service "WAL service failed".
LifecycleError lifecycle_error_from_wal_service_error(WalServiceError error);
// At open: Format, DatabaseMismatch, SegmentInventoryGap and ActiveObjectLost
// become RecoveryCorruption; the rest as lifecycle_error_from_wal_service_error.
LifecycleError lifecycle_error_from_wal_open_error(WalServiceError error);
// Taking the single-writer lock at open: NotFound and Corruption become
// InvalidConfig "path" (except a lock file that is not a file, which keeps
// its own text under LowerLayer Backend), AlreadyExists WriterLockHeld, the
// rest LowerLayer Backend.
LifecycleError lifecycle_error_from_backend_open_error(BackendError error);
// LowerLayer BranchRuntime "branch runtime failed".
LifecycleError lifecycle_error_from_branch_runtime_error(BranchRuntimeError error);
// LowerLayer BranchRuntime "branch lifecycle branch runtime failed" (branch fork).
LifecycleError lifecycle_error_from_branch_lifecycle_error(BranchRuntimeError error);
// LowerLayer TableRuntime "table runtime failed".
LifecycleError lifecycle_error_from_table_runtime_error(TableRuntimeError error);
// LowerLayer Service "quarantine service failed": the maintenance executor's wrap.
LifecycleError lifecycle_error_from_quarantine_error(QuarantineError error);
// The quarantine service's own exit: inventory mismatches, publication
// failures, invalid requests and gate refusals get their own variants.
LifecycleError quarantine_error_to_lifecycle(QuarantineError error);

}  // namespace velmor::storage
