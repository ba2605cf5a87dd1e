/*
 * Builds, checks and compares the requests that the maintenance queue holds, and maps a task kind
 * to its name and lane. Each builder fills the common fields through `make`, adds the options its
 * kind needs, and returns through `checked`, so a request that breaks the validation rules panics
 * instead of reaching the caller. The same validation is exported for requests assembled by hand,
 * where a broken rule comes back as an error. The functions keep no state between calls; their
 * results depend on the arguments alone.
 */
#include "storage/lifecycle/maintenance_task.h"

#include "core/panic.h"

namespace velmor::storage {
namespace {

using K = MaintenanceTaskKind;
using T = MaintenanceScope::Tag;

std::unexpected<LifecycleError> task_failed(StaticText reason) {
  return std::unexpected(LifecycleError{LifecycleError::MaintenanceTaskFailed{reason}});
}

// The scopes each kind may carry; compaction, for example, takes a table level but not a whole
// branch. A kind with no case here falls through to false, so every request of that kind fails
// validation until a case is added.
bool scope_admitted(K kind, T tag) {
  switch (kind) {
    case K::Flush: return tag == T::Global || tag == T::Branch;
    case K::Checkpoint: return tag == T::Global || tag == T::Checkpoint;
    case K::FlushWatermark:
    case K::WalTruncation: return tag == T::Wal;
    case K::Compaction: return tag == T::TableLevel;
    case K::Materialization: return tag == T::InheritedLayer;
    case K::SnapshotPruning: return tag == T::Snapshots;
    case K::Retention: return tag == T::Branch || tag == T::Snapshots;
    case K::Quarantine: return tag == T::Quarantine;
    case K::Purge: return tag == T::Branch || tag == T::Quarantine;
    case K::Repair: return tag == T::Global || tag == T::Branch || tag == T::Quarantine;
    case K::HealthCollection:
    case K::CachePreheat: return tag == T::Global;
  }
  return false;
}

bool retention_kind(K kind) { return kind == K::SnapshotPruning || kind == K::Retention; }

// `klass` is an ordering key: the queue picks the smallest class first, then the smallest
// sequence. Requests made here all coalesce, and the option fields keep their defaults until the
// builder sets them.
MaintenanceTaskRequest make(K kind, MaintenanceScope scope, std::uint8_t klass, bool drain_before_close) {
  MaintenanceTaskRequest r;
  r.kind = kind;
  r.scope = scope;
  r.priority = klass;
  r.coalescing = true;
  r.drain_before_close = drain_before_close;
  return r;
}

// Must run after the last field is set, since it judges the request as it stands.
MaintenanceTaskRequest checked(MaintenanceTaskRequest request) {
  if (auto ok = validate_maintenance_task_request(request); !ok) {
    velmor::panic("maintenance task builder made an invalid request: " + ok.error().message());
  }
  return request;
}

}  // namespace

std::string_view task_kind_name(MaintenanceTaskKind kind) {
  switch (kind) {
    case K::Flush: return "flush";
    case K::Checkpoint: return "checkpoint";
    case K::FlushWatermark: return "flush_watermark";
    case K::WalTruncation: return "wal_truncation";
    case K::Compaction: return "compaction";
    case K::Materialization: return "materialization";
    case K::SnapshotPruning: return "snapshot_pruning";
    case K::Retention: return "retention";
    case K::Quarantine: return "quarantine";
    case K::Purge: return "purge";
    case K::Repair: return "repair";
    case K::HealthCollection: return "health_collection";
    case K::CachePreheat: return "cache_preheat";
  }
  return "unknown";
}

MaintenanceLane maintenance_lane(MaintenanceTaskKind kind) {
  // Indexed by the enumerator's numeric value, so the entries must follow the enum's order. Equal
  // numbers share a lane, and with it that lane's limit on running tasks. If the kind count grew
  // without a new entry here, the missing element would be zero and the new kind would silently
  // join lane 0.
  static constexpr std::uint8_t kLanes[kMaintenanceTaskKindCount] = {0, 2, 3, 3, 1, 1, 4, 4, 5, 5, 5, 6, 7};
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(kLanes) ? kLanes[i] : 0xff;
}

// The first broken rule decides the error. Scope comes first, so later checks can rely on a kind
// and scope that fit together.
std::expected<void, LifecycleError> validate_maintenance_task_request(const MaintenanceTaskRequest& r) {
  if (!scope_admitted(r.kind, r.scope.tag)) return task_failed("maintenance task scope does not match task kind");
  if (r.kind == K::Flush && r.scope.tag == T::Global && r.drain_before_close) {
    return task_failed("global flush tasks cannot be drained during close");
  }
  if (r.checkpoint_options && r.kind != K::Checkpoint) return task_failed("checkpoint options require a checkpoint task");
  // The candidate is required for this kind and forbidden for the others; an absent candidate and
  // a zero one give the same error.
  if (r.kind == K::FlushWatermark) {
    if (!r.flush_watermark_candidate || *r.flush_watermark_candidate == 0) {
      return task_failed("flush watermark task requires a nonzero candidate");
    }
  } else if (r.flush_watermark_candidate) {
    return task_failed("flush watermark candidate requires a flush watermark task");
  }
  if (r.retention_options && !retention_kind(r.kind)) return task_failed("retention options require a retention task");
  // The handle is optional: a materialization request without one passes. When present, it must
  // name the same branch and layer as the scope.
  if (r.materialization_handle) {
    if (r.scope.tag != T::InheritedLayer) return task_failed("materialization handle requires an inherited layer scope");
    const MaterializationHandle& h = *r.materialization_handle;
    if (r.kind != K::Materialization || h.branch != r.scope.branch || r.scope.layer != h.layer_index) {
      return task_failed("materialization handle must match task scope");
    }
  }
  return {};
}

std::expected<void, LifecycleError> validate_task_request(const MaintenanceTaskRequest& request) {
  return validate_maintenance_task_request(request);
}

// Decides whether an incoming request can be absorbed by a queued one. Priority,
// drain_before_close, the watermark candidate and the materialization handle are not compared, so
// two watermark requests with candidates 10 and 20 count as the same task.
bool same_maintenance_task(const MaintenanceTaskRequest& queued, const MaintenanceTaskRequest& incoming) {
  if (!queued.coalescing || !incoming.coalescing || queued.kind != incoming.kind) return false;
  // A checkpoint may be scoped Global or Checkpoint, and both mean the same work here, so they
  // compare equal. For other kinds the tag stands as it is: a global flush does not match a branch
  // flush.
  auto normal = [](const MaintenanceTaskRequest& r) {
    return r.kind == K::Checkpoint && r.scope.tag == T::Global ? T::Checkpoint : r.scope.tag;
  };
  if (normal(queued) != normal(incoming)) return false;
  const MaintenanceScope& a = queued.scope;
  const MaintenanceScope& b = incoming.scope;
  // Looking at the tag of `a` alone is enough: after the test above the raw tags can differ only
  // for checkpoints, which have no further scope fields to compare.
  switch (a.tag) {
    case T::Branch:
      if (a.branch != b.branch) return false;
      break;
    case T::TableLevel:
      if (a.level != b.level || a.branch != b.branch) return false;
      break;
    case T::InheritedLayer:
      if (a.layer != b.layer || a.branch != b.branch) return false;
      break;
    default: break;
  }
  // Options are part of the identity: retention requests keeping 3 and 5 stay separate entries,
  // and a request without options does not match one that has them.
  if (queued.kind == K::Checkpoint && queued.checkpoint_options != incoming.checkpoint_options) return false;
  if (retention_kind(queued.kind) && queued.retention_options != incoming.retention_options) return false;
  return true;
}

MaintenanceTaskRequest new_flush_task(const BranchId& branch) {
  return checked(make(K::Flush, MaintenanceScope::of_branch(branch), kRewriteClass, false));
}

MaintenanceTaskRequest new_checkpoint_task(const CheckpointOptions& options) {
  auto r = make(K::Checkpoint, MaintenanceScope::of(T::Checkpoint), kCheckpointClass, false);
  r.checkpoint_options = options;
  return checked(r);
}

MaintenanceTaskRequest new_wal_truncation_task() {
  return checked(make(K::WalTruncation, MaintenanceScope::of(T::Wal), kBackgroundClass, false));
}

// `candidate` must be nonzero; zero fails validation and panics.
MaintenanceTaskRequest new_flush_watermark_task(std::uint64_t candidate) {
  auto r = make(K::FlushWatermark, MaintenanceScope::of(T::Wal), kBackgroundClass, false);
  r.flush_watermark_candidate = candidate;
  return checked(r);
}

MaintenanceTaskRequest new_snapshot_pruning_task(std::uint64_t keep_count) {
  auto r = make(K::SnapshotPruning, MaintenanceScope::of(T::Snapshots), kBackgroundClass, true);
  r.retention_options = RetentionOptions{keep_count, 0};
  return checked(r);
}

MaintenanceTaskRequest new_retention_task(std::uint64_t keep_count) {
  auto r = make(K::Retention, MaintenanceScope::of(T::Snapshots), kBackgroundClass, true);
  r.retention_options = RetentionOptions{keep_count, 0};
  return checked(r);
}

// Carries no retention options, which validation allows. The branch scope keeps it from coalescing
// with the snapshot-scoped retention task of the same kind.
MaintenanceTaskRequest new_table_object_retention_task(const BranchId& branch) {
  return checked(make(K::Retention, MaintenanceScope::of_branch(branch), kBackgroundClass, true));
}

MaintenanceTaskRequest new_quarantine_task() {
  return checked(make(K::Quarantine, MaintenanceScope::of(T::Quarantine), kBackgroundClass, true));
}

MaintenanceTaskRequest new_cache_preheat_task() {
  return checked(make(K::CachePreheat, MaintenanceScope::global(), kBackgroundClass, false));
}

MaintenanceTaskRequest new_purge_task(const BranchId& branch) {
  return checked(make(K::Purge, MaintenanceScope::of_branch(branch), kBackgroundClass, true));
}

MaintenanceTaskRequest new_repair_task(const BranchId& branch) {
  return checked(make(K::Repair, MaintenanceScope::of_branch(branch), kBackgroundClass, false));
}

MaintenanceTaskRequest new_global_repair_task() {
  return checked(make(K::Repair, MaintenanceScope::global(), kBackgroundClass, false));
}

MaintenanceTaskRequest new_compaction_task(const BranchId& branch, std::uint8_t level) {
  return checked(make(K::Compaction, MaintenanceScope::table_level(branch, level), kRewriteClass, false));
}

// Sets no handle, so `layer` may be absent; the queue's binder can tie the request to a layer at
// admission.
MaintenanceTaskRequest new_materialization_task(const BranchId& branch, std::optional<std::uint64_t> layer) {
  return checked(make(K::Materialization, MaintenanceScope::inherited_layer(branch, layer), kRewriteClass, false));
}

MaintenanceTaskRequest new_health_collection_task() {
  return checked(make(K::HealthCollection, MaintenanceScope::global(), kBackgroundClass, false));
}

}  // namespace velmor::storage
