#pragma once
// Conversions of the inner storage errors into the StorageApiError that the
// runtime handle returns to the engine. They never fail: every inner error
// yields exactly one API error, mapped to a specific variant or kept whole as
// the shared source of a LowerLayer.

#include <optional>
#include <string_view>
#include <utility>

#include "storage/errors/branch_runtime_error.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/errors/storage_api_error.h"

namespace velmor::storage {

StorageApiError storage_api_error_from_lifecycle(LifecycleError error);
// A commit held back for memory while the maintenance that frees it kept
// failing: a LowerLayer of layer Lifecycle whose source is that
// maintenance error, kept whole so that the object or path and the
// operating-system reason it names reach the caller.
StorageApiError storage_api_error_from_stalled_maintenance(LifecycleError error);

// The open path's conversion: a PreV1Format or FutureFormat format error
// anywhere in the chain becomes IncompatibleLayout or IncompatibleFormat;
// otherwise as storage_api_error_from_lifecycle.
StorageApiError detect_pre_v1_object_error(LifecycleError error);

// For branch runtime errors raised by reads (point, range, prefix, key history,
// commit-timeline lookups).
StorageApiError storage_api_error_from_branch_read(BranchRuntimeError error);

StorageApiError storage_api_error_from_commit(CommitRuntimeError error);

// The commit-runtime step of the lifecycle conversion: `commit` is the
// source when it is a commit runtime error (else null), `source` the shared
// source of the lifecycle LowerLayer being converted.
StorageApiError storage_api_error_from_lifecycle_commit(const CommitRuntimeError* commit, SharedError source);

// The ResourceExhausted view of a StorageBudgetExceeded error; none for every
// other variant.
std::optional<StorageApiError> budget_error_as_resource_exhausted(const LifecycleError& error);

// The inner code of a branch compaction refusal, by its pruning kind:
// "failed_precondition.branch.<detail>".
std::string_view row_pruning_error_code(const RowPruningError& error);

// The API code and class a lifecycle error converts to; none for none.
std::optional<std::pair<std::string_view, StorageErrorClass>> storage_api_error_code(const LifecycleError* error);

// A commit runtime failure inside the lifecycle layer:
// LowerLayer { CommitRuntime, "commit runtime failed", the commit error }.
LifecycleError wrap_commit_runtime_error(CommitRuntimeError error);

}  // namespace velmor::storage
