#include "storage/lifecycle/maintenance_task.h"

#include "core/panic.h"

namespace velmor::storage {
namespace {

MaintenanceTaskRequest checked(MaintenanceTaskRequest request, const char* invariant) {
  if (!validate_task_request(request)) velmor::panic(invariant);
  return request;
}

}  // namespace

std::string_view task_kind_name(MaintenanceTaskKind kind) {
  switch (kind) {
    case MaintenanceTaskKind::Flush: return "flush";
    case MaintenanceTaskKind::Checkpoint: return "checkpoint";
    case MaintenanceTaskKind::FlushWatermark: return "flush_watermark";
    case MaintenanceTaskKind::WalTruncation: return "wal_truncation";
    case MaintenanceTaskKind::Compaction: return "compaction";
    case MaintenanceTaskKind::Materialization: return "materialization";
    case MaintenanceTaskKind::SnapshotPruning: return "snapshot_pruning";
    case MaintenanceTaskKind::Retention: return "retention";
    case MaintenanceTaskKind::Quarantine: return "quarantine";
    case MaintenanceTaskKind::Purge: return "purge";
    case MaintenanceTaskKind::Repair: return "repair";
    case MaintenanceTaskKind::HealthCollection: return "health_collection";
    case MaintenanceTaskKind::CachePreheat: return "cache_preheat";
  }
  return "unknown";
}

std::uint8_t maintenance_lane(MaintenanceTaskKind kind) {
  static constexpr std::uint8_t kLanes[kMaintenanceTaskKindCount] = {0, 2, 3, 3, 1, 1, 4, 4, 5, 5, 5, 6, 7};
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(kLanes) ? kLanes[i] : 0xff;
}

std::expected<void, LifecycleError> validate_task_request(const MaintenanceTaskRequest& r) {
  using K = MaintenanceTaskKind;
  using T = MaintenanceScope::Tag;
  bool fits = false;
  switch (r.kind) {
    case K::Flush: fits = r.scope.tag == T::Branch; break;
    case K::Checkpoint: fits = r.scope.tag == T::Checkpoint || r.scope.tag == T::Branch; break;
    case K::FlushWatermark: fits = r.scope.tag == T::Global; break;
    case K::WalTruncation: fits = r.scope.tag == T::Wal; break;
    case K::Compaction: fits = r.scope.tag == T::TableLevel || r.scope.tag == T::Branch; break;
    case K::Materialization: fits = r.scope.tag == T::InheritedLayer; break;
    case K::SnapshotPruning:
    case K::Retention: fits = r.scope.tag == T::Snapshots || r.scope.tag == T::Branch; break;
    case K::Quarantine: fits = r.scope.tag == T::Quarantine || r.scope.tag == T::Global; break;
    case K::Purge: fits = r.scope.tag == T::Branch || r.scope.tag == T::Quarantine; break;
    case K::Repair: fits = r.scope.tag == T::Branch || r.scope.tag == T::Global; break;
    case K::HealthCollection: fits = r.scope.tag == T::Global; break;
    case K::CachePreheat: fits = r.scope.tag == T::Global || r.scope.tag == T::Branch; break;
  }
  if (r.scope.has_branch() && r.scope.branch.is_nil()) fits = false;
  if (!fits) {
    return std::unexpected(
        LifecycleError{LifecycleError::InvalidConfig{"scope", "maintenance task does not support the requested scope"}});
  }
  if (r.checkpoint_options && r.kind != K::Checkpoint) {
    return std::unexpected(LifecycleError{LifecycleError::MaintenanceTaskFailed{"checkpoint options require a checkpoint task"}});
  }
  if (r.retention_options && r.kind != K::SnapshotPruning && r.kind != K::Retention) {
    return std::unexpected(LifecycleError{LifecycleError::MaintenanceTaskFailed{"retention options require a retention task"}});
  }
  return {};
}

MaintenanceTaskRequest new_flush_task(const BranchId& branch) {
  return checked({MaintenanceTaskKind::Flush, MaintenanceScope::of_branch(branch), 0, true, true},
                 "flush task request is valid");
}

MaintenanceTaskRequest new_checkpoint_task(const CheckpointOptions& options) {
  MaintenanceTaskRequest r{MaintenanceTaskKind::Checkpoint, {MaintenanceScope::Tag::Checkpoint, BranchId{}, 0, std::nullopt},
                           1, true, false};
  r.checkpoint_options = options;
  return checked(r, "checkpoint task request is valid");
}

MaintenanceTaskRequest new_snapshot_pruning_task(std::uint64_t keep_count) {
  MaintenanceTaskRequest r{MaintenanceTaskKind::SnapshotPruning,
                           {MaintenanceScope::Tag::Snapshots, BranchId{}, 0, std::nullopt}, 3, true, true};
  r.retention_options = RetentionOptions{keep_count, 0};
  return checked(r, "snapshot pruning task request is valid");
}

MaintenanceTaskRequest new_retention_task(std::uint64_t keep_count) {
  MaintenanceTaskRequest r{MaintenanceTaskKind::Retention, {MaintenanceScope::Tag::Snapshots, BranchId{}, 0, std::nullopt},
                           3, true, true};
  r.retention_options = RetentionOptions{keep_count, 0};
  return checked(r, "retention task request is valid");
}

MaintenanceTaskRequest new_table_object_retention_task(const BranchId& branch) {
  return checked({MaintenanceTaskKind::Retention, MaintenanceScope::of_branch(branch), 3, true, true},
                 "table-object retention task request is valid");
}

MaintenanceTaskRequest new_compaction_task(const BranchId& branch, std::uint8_t level) {
  return checked({MaintenanceTaskKind::Compaction, MaintenanceScope::table_level(branch, level), 1, true, false},
                 "compaction task request is valid");
}

MaintenanceTaskRequest new_materialization_task(const BranchId& branch, std::optional<std::uint64_t> layer) {
  return checked(
      {MaintenanceTaskKind::Materialization, MaintenanceScope::inherited_layer(branch, layer), 2, true, false},
      "materialization task request is valid");
}

MaintenanceTaskRequest new_health_collection_task() {
  return checked({MaintenanceTaskKind::HealthCollection, MaintenanceScope::global(), 6, true, false},
                 "health collection task request is valid");
}

}  // namespace velmor::storage
