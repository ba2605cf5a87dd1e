/*
 * Converts the errors of the storage layers below into LifecycleError. Each function takes its
 * error by value, and most pass it whole to lifecycle_lower_layer with a layer kind and a fixed
 * reason. The others first test which alternative or kind they hold and choose a more specific
 * lifecycle error, falling back to the general wrapping for the rest. Such tests have to come
 * before the std::move that gives the error away.
 */
#include "storage/errors/lifecycle_conversions.h"

#include "storage/base/overloaded.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

// Picks a fixed text for a manifest store failure. A publish failure is looked at first because
// its text depends on the kind of the publish error inside it: VisibilityUnknown gives "database
// manifest publish visibility unknown".
StaticText database_manifest_reason(const ManifestStoreError& error) {
  using M = ManifestStoreError;
  if (const auto* publish = error.get_if<M::Publish>()) {
    // There is no default on purpose of the flow below: a kind without a case leaves the switch
    // and gets the general publish text from the visitor.
    switch (publish->source.kind()) {
      case PublishErrorKind::Unsupported: return "database manifest publish unsupported";
      case PublishErrorKind::PreconditionFailed: return "database manifest create precondition failed";
      case PublishErrorKind::FailedBeforeVisibility: return "database manifest publish failed before visibility";
      case PublishErrorKind::VisibilityUnknown: return "database manifest publish visibility unknown";
      case PublishErrorKind::VisibleDurabilityUnconfirmed: return "database manifest publish durability unconfirmed";
    }
  }
  // Without a catch-all, a new manifest alternative needs a text here before the code compiles.
  // The Publish lambda must stay even though the switch returns for the kinds it lists.
  return std::visit(Overloaded{
                        [](const M::Layout&) -> StaticText { return "database manifest layout failed"; },
                        [](const M::Missing&) -> StaticText { return "database manifest missing"; },
                        [](const M::Read&) -> StaticText { return "database manifest read failed"; },
                        [](const M::List&) -> StaticText { return "database manifest list failed"; },
                        [](const M::Decode&) -> StaticText { return "database manifest decode failed"; },
                        [](const M::Encode&) -> StaticText { return "database manifest encode failed"; },
                        [](const M::Publish&) -> StaticText { return "database manifest publish failed"; },
                        [](const M::Delete&) -> StaticText { return "database manifest delete failed"; },
                        [](const M::InvalidPublishMetadata&) -> StaticText {
                          return "database manifest publish metadata invalid";
                        },
                        [](const M::CodecMismatch&) -> StaticText { return "database manifest codec mismatch"; },
                        [](const M::InvalidRecoveryFact&) -> StaticText {
                          return "database manifest recovery fact invalid";
                        },
                    },
                    error.variant());
}

}  // namespace

// Both timeline failures hold nothing but a reason, so copying it keeps all they had to say. Any
// other commit error is wrapped whole.
LifecycleError lifecycle_error_from_commit_error(CommitRuntimeError error) {
  // v points into the parameter, so it must be read before error is moved.
  if (const auto* v = error.get_if<CommitRuntimeError::InvalidTimelineFact>()) {
    return L::TimelineRecoveryMismatch{v->reason};
  }
  if (const auto* v = error.get_if<CommitRuntimeError::TimelineConflict>()) {
    return L::TimelineRecoveryMismatch{v->reason};
  }
  return lifecycle_lower_layer(LowerLayerKind::CommitRuntime, "commit runtime failed", std::move(error));
}

LifecycleError lifecycle_error_from_layout_error(ObjectNameError error) {
  return lifecycle_lower_layer(LowerLayerKind::Layout, "layout failed", std::move(error));
}

LifecycleError lifecycle_error_from_database_manifest_error(ManifestStoreError error) {
  // Computed in a statement of its own because the order in which function arguments are evaluated
  // is unspecified: inside the call below, the reason could be read from an error already moved
  // away.
  const StaticText reason = database_manifest_reason(error);
  return lifecycle_lower_layer(LowerLayerKind::Service, reason, std::move(error));
}

// The manifest, WAL and quarantine conversions share the Service kind, so the reason text is what
// tells them apart.
LifecycleError lifecycle_error_from_wal_service_error(WalServiceError error) {
  return lifecycle_lower_layer(LowerLayerKind::Service, "WAL service failed", std::move(error));
}

LifecycleError lifecycle_error_from_wal_open_error(WalServiceError error) {
  // While a database is being opened, these four mean that the log cannot be recovered as it
  // stands. Others, and the same four outside of opening, go through the plain WAL conversion.
  if (error.is<WalServiceError::Format>() || error.is<WalServiceError::DatabaseMismatch>() ||
      error.is<WalServiceError::SegmentInventoryGap>() || error.is<WalServiceError::ActiveObjectLost>()) {
    // The text is the same for all four, so the shared error is what tells a gap in the segments
    // from a lost object.
    return L::RecoveryCorruption{"WAL segment failed to decode while opening the database",
                                 share_error(std::move(error))};
  }
  return lifecycle_error_from_wal_service_error(std::move(error));
}

LifecycleError lifecycle_error_from_backend_open_error(BackendError error) {
  // Meant for errors from opening the database, since it reads the kinds in that light:
  // AlreadyExists becomes a held writer lock, which would be wrong for another backend operation.
  switch (error.kind()) {
    case BackendErrorKind::NotFound:
      // The backend error is dropped here; the result names the setting at fault, "path", instead.
      return L::InvalidConfig{"path", "database path or a parent directory does not exist"};
    case BackendErrorKind::AlreadyExists: return L::WriterLockHeld{};
    case BackendErrorKind::Corruption:
      // Something other than a file where the lock file belongs (a FIFO, a
      // directory, a link) is damage inside the database directory, not a
      // path that names no directory: the backend's text says which.
      if (error.message().starts_with("writer lock path ")) {
        // The choice hangs on the opening words of the backend's message, so rewording that
        // message sends these errors to the return below.
        return lifecycle_lower_layer(LowerLayerKind::Backend, "backend failed", std::move(error));
      }
      return L::InvalidConfig{"path", "database path is not a directory"};
    default: return lifecycle_lower_layer(LowerLayerKind::Backend, "backend failed", std::move(error));
  }
}

LifecycleError lifecycle_error_from_branch_runtime_error(BranchRuntimeError error) {
  return lifecycle_lower_layer(LowerLayerKind::BranchRuntime, "branch runtime failed", std::move(error));
}

// Differs from the conversion above in its reason alone, which shows that a branch lifecycle
// operation failed.
LifecycleError lifecycle_error_from_branch_lifecycle_error(BranchRuntimeError error) {
  return lifecycle_lower_layer(LowerLayerKind::BranchRuntime, "branch lifecycle branch runtime failed",
                               std::move(error));
}

LifecycleError lifecycle_error_from_table_runtime_error(TableRuntimeError error) {
  return lifecycle_lower_layer(LowerLayerKind::TableRuntime, "table runtime failed", std::move(error));
}

LifecycleError lifecycle_error_from_quarantine_error(QuarantineError error) {
  return lifecycle_lower_layer(LowerLayerKind::Service, "quarantine service failed", std::move(error));
}

LifecycleError quarantine_error_to_lifecycle(QuarantineError error) {
  using Q = QuarantineError;
  // An error holds one alternative at a time, so the order of these tests does not affect the
  // result. These six all become an inventory mismatch, with the original error attached to tell
  // them apart.
  if (error.is<Q::Decode>() || error.is<Q::DatabaseMismatch>() || error.is<Q::BranchMismatch>() ||
      error.is<Q::CodecMismatch>() || error.is<Q::InventoryMismatch>() || error.is<Q::InventoryTokenMismatch>()) {
    return L::QuarantineInventoryMismatch{"quarantine inventory mismatch", share_error(std::move(error))};
  }
  if (error.is<Q::Publish>()) {
    return L::QuarantinePublicationFailed{"quarantine publication failed", share_error(std::move(error))};
  }
  // Carries over the name of the field; the reason is replaced by a fixed text.
  if (const auto* v = error.get_if<Q::InvalidRequest>()) return L::InvalidConfig{v->field, "quarantine request is invalid"};
  if (error.is<Q::UnsafeGate>()) return L::QuarantineProofBlocked{"quarantine proof is not safe"};
  // Whatever has no lifecycle error of its own is wrapped as a failure of the quarantine service.
  return lifecycle_error_from_quarantine_error(std::move(error));
}

}  // namespace velmor::storage
