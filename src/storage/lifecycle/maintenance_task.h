#pragma once
// The maintenance task model: what a task does (its kind), what it targets
// (its scope), and the requests the runtimes queue. Builders validate what
// they build; a builder producing an invalid request is a defect.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/branch_id.h"
#include "storage/errors/lifecycle_error.h"

namespace velmor::storage {

enum class MaintenanceTaskKind : std::uint8_t {
  Flush = 0,
  Checkpoint = 1,
  FlushWatermark = 2,
  WalTruncation = 3,
  Compaction = 4,
  Materialization = 5,
  SnapshotPruning = 6,
  Retention = 7,
  Quarantine = 8,
  Purge = 9,
  Repair = 10,
  HealthCollection = 11,
  CachePreheat = 12,
};
inline constexpr int kMaintenanceTaskKindCount = 13;
inline constexpr std::uint8_t kNoTaskKind = 0xff;

// "flush", "checkpoint", ..., "cache_preheat".
std::string_view task_kind_name(MaintenanceTaskKind kind);
// The lane a kind runs in: 0, 2, 3, 3, 1, 1, 4, 4, 5, 5, 5, 6, 7 in kind order.
std::uint8_t maintenance_lane(MaintenanceTaskKind kind);

struct MaintenanceScope {
  enum class Tag : std::uint8_t {
    Global = 0,
    Branch = 1,
    Wal = 2,
    Checkpoint = 3,
    Quarantine = 4,
    Snapshots = 5,
    TableLevel = 6,
    InheritedLayer = 7,
  };
  Tag tag = Tag::Global;
  BranchId branch;                          // Branch, Quarantine, TableLevel, InheritedLayer
  std::uint8_t level = 0;                   // TableLevel
  std::optional<std::uint64_t> layer;       // InheritedLayer: the layer's index, absent for "any"

  static MaintenanceScope global() { return {}; }
  static MaintenanceScope of_branch(const BranchId& b) { return {Tag::Branch, b, 0, std::nullopt}; }
  static MaintenanceScope table_level(const BranchId& b, std::uint8_t level) { return {Tag::TableLevel, b, level, std::nullopt}; }
  static MaintenanceScope inherited_layer(const BranchId& b, std::optional<std::uint64_t> layer) {
    return {Tag::InheritedLayer, b, 0, layer};
  }
  bool has_branch() const {
    return tag == Tag::Branch || tag == Tag::Quarantine || tag == Tag::TableLevel || tag == Tag::InheritedLayer;
  }

  friend bool operator==(const MaintenanceScope&, const MaintenanceScope&) = default;
};

// What a checkpoint task publishes and does after publishing. Without
// options a checkpoint behaves as with no snapshot id and both flags clear.
struct CheckpointOptions {
  std::optional<std::uint64_t> checkpoint_snapshot_id;  // absent: the runtime's next id
  bool truncate_wal = false;
  bool budget_exempt = false;

  friend bool operator==(const CheckpointOptions&, const CheckpointOptions&) = default;
};

// Retention and snapshot pruning: how many snapshots to keep. Absent reads
// as keep count 1 and mode 0.
struct RetentionOptions {
  std::uint64_t keep_count = 1;
  std::uint8_t pruning_mode = 0;

  friend bool operator==(const RetentionOptions&, const RetentionOptions&) = default;
};

struct MaintenanceTaskRequest {
  MaintenanceTaskKind kind = MaintenanceTaskKind::Flush;
  MaintenanceScope scope;
  std::uint8_t priority = 0;        // lower runs first
  bool coalescing = true;           // an identical queued task absorbs this request
  bool drain_before_close = false;  // the close drain runs it instead of discarding it
  std::optional<CheckpointOptions> checkpoint_options;  // checkpoint only
  std::optional<RetentionOptions> retention_options;    // snapshot_pruning and retention only

  friend bool operator==(const MaintenanceTaskRequest&, const MaintenanceTaskRequest&) = default;
};

// Scope rules of each kind: "maintenance task does not support the requested
// scope" (InvalidConfig on "scope") when the scope does not fit.
std::expected<void, LifecycleError> validate_task_request(const MaintenanceTaskRequest& request);

MaintenanceTaskRequest new_flush_task(const BranchId& branch);
MaintenanceTaskRequest new_checkpoint_task(const CheckpointOptions& options);
MaintenanceTaskRequest new_snapshot_pruning_task(std::uint64_t keep_count);
MaintenanceTaskRequest new_retention_task(std::uint64_t keep_count);
MaintenanceTaskRequest new_table_object_retention_task(const BranchId& branch);
MaintenanceTaskRequest new_compaction_task(const BranchId& branch, std::uint8_t level);
MaintenanceTaskRequest new_materialization_task(const BranchId& branch, std::optional<std::uint64_t> layer);
MaintenanceTaskRequest new_health_collection_task();

}  // namespace velmor::storage
