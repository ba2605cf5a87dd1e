#pragma once
// The maintenance task model: what a task does (its kind), what it targets
// (its scope), its scheduling fields and the option records some kinds carry.
// Requests are plain values; only the builders below make them, and each
// builder validates what it builds (a builder producing an invalid request is
// a defect).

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

// "flush", "checkpoint", ..., "cache_preheat".
std::string_view task_kind_name(MaintenanceTaskKind kind);

// Lanes bound how many tasks of related kinds run at once: 0 flush;
// 1 compaction and materialization; 2 checkpoint; 3 flush_watermark and
// wal_truncation; 4 snapshot_pruning and retention; 5 quarantine, purge and
// repair; 6 health_collection; 7 cache_preheat.
using MaintenanceLane = std::uint8_t;
inline constexpr MaintenanceLane kFlushLane = 0;
inline constexpr MaintenanceLane kCompactionLane = 1;
inline constexpr MaintenanceLane kCheckpointLane = 2;
inline constexpr MaintenanceLane kWalLane = 3;
inline constexpr MaintenanceLane kRetentionLane = 4;
inline constexpr MaintenanceLane kReclaimLane = 5;
inline constexpr MaintenanceLane kHealthLane = 6;
inline constexpr MaintenanceLane kPreheatLane = 7;
inline constexpr int kMaintenanceLaneCount = 8;
// The lane a kind runs in: 0, 2, 3, 3, 1, 1, 4, 4, 5, 5, 5, 6, 7 in kind order.
MaintenanceLane maintenance_lane(MaintenanceTaskKind kind);

// Scheduling classes the builders use: lower runs first.
inline constexpr std::uint8_t kCheckpointClass = 1;
inline constexpr std::uint8_t kRewriteClass = 2;  // flush, compaction, materialization
inline constexpr std::uint8_t kBackgroundClass = 3;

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
  BranchId branch;                     // Branch, TableLevel, InheritedLayer
  std::uint8_t level = 0;              // TableLevel
  std::optional<std::uint64_t> layer;  // InheritedLayer: position in the nearest-first list; absent for "any"

  static MaintenanceScope global() { return {}; }
  static MaintenanceScope of(Tag tag) { return {tag, BranchId{}, 0, std::nullopt}; }
  static MaintenanceScope of_branch(const BranchId& b) { return {Tag::Branch, b, 0, std::nullopt}; }
  static MaintenanceScope table_level(const BranchId& b, std::uint8_t level) { return {Tag::TableLevel, b, level, std::nullopt}; }
  static MaintenanceScope inherited_layer(const BranchId& b, std::optional<std::uint64_t> layer) {
    return {Tag::InheritedLayer, b, 0, layer};
  }
  // Branch, TableLevel and InheritedLayer scopes name a branch.
  bool has_branch() const { return tag == Tag::Branch || tag == Tag::TableLevel || tag == Tag::InheritedLayer; }
  std::optional<BranchId> branch_of() const {
    return has_branch() ? std::optional<BranchId>(branch) : std::nullopt;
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

// The inherited layer a queued materialization works on, bound at admission
// from the branch registry: the branch, the layer's identity (its source
// branch and fork version) and its index.
struct MaterializationHandle {
  BranchId branch;
  BranchId layer_source;
  std::uint64_t layer_fork_version = 0;
  std::uint64_t layer_index = 0;

  friend bool operator==(const MaterializationHandle&, const MaterializationHandle&) = default;
};

struct MaintenanceTaskRequest {
  MaintenanceTaskKind kind = MaintenanceTaskKind::Flush;
  MaintenanceScope scope;
  std::uint8_t priority = 0;        // the scheduling class: lower runs first
  bool coalescing = true;           // an identical queued task absorbs this request
  bool drain_before_close = false;  // the close drain runs it; only such tasks queue while closing
  // Present and nonzero exactly on flush_watermark requests.
  std::optional<std::uint64_t> flush_watermark_candidate{};
  // Absent on every built request; queue admission binds it for materializations.
  std::optional<MaterializationHandle> materialization_handle{};
  std::optional<CheckpointOptions> checkpoint_options{};  // checkpoint only
  std::optional<RetentionOptions> retention_options{};    // snapshot_pruning and retention only

  std::optional<BranchId> branch() const { return scope.branch_of(); }

  friend bool operator==(const MaintenanceTaskRequest&, const MaintenanceTaskRequest&) = default;
};

// The checks every request passes, in order, first failure wins; each is
// MaintenanceTaskFailed with one of:
//   "maintenance task scope does not match task kind"
//   "global flush tasks cannot be drained during close"
//   "checkpoint options require a checkpoint task"
//   "flush watermark task requires a nonzero candidate"
//   "flush watermark candidate requires a flush watermark task"
//   "retention options require a retention task"
//   "materialization handle requires an inherited layer scope"
//   "materialization handle must match task scope"
std::expected<void, LifecycleError> validate_maintenance_task_request(const MaintenanceTaskRequest& request);
// The same checks under the older name.
std::expected<void, LifecycleError> validate_task_request(const MaintenanceTaskRequest& request);

// Whether a queued request absorbs a new one: both coalescing, same kind,
// same scope (a Global checkpoint counts as a Checkpoint one) with the same
// payload, and for checkpoints equal checkpoint options, for retention kinds
// equal retention options. The flush-watermark candidate and the
// materialization handle take no part.
bool same_maintenance_task(const MaintenanceTaskRequest& queued, const MaintenanceTaskRequest& incoming);

// The builders. Every one sets coalescing.
MaintenanceTaskRequest new_flush_task(const BranchId& branch);
MaintenanceTaskRequest new_checkpoint_task(const CheckpointOptions& options);
MaintenanceTaskRequest new_wal_truncation_task();
MaintenanceTaskRequest new_flush_watermark_task(std::uint64_t candidate);
MaintenanceTaskRequest new_snapshot_pruning_task(std::uint64_t keep_count);
MaintenanceTaskRequest new_retention_task(std::uint64_t keep_count);
MaintenanceTaskRequest new_table_object_retention_task(const BranchId& branch);
MaintenanceTaskRequest new_quarantine_task();
MaintenanceTaskRequest new_cache_preheat_task();
MaintenanceTaskRequest new_purge_task(const BranchId& branch);
MaintenanceTaskRequest new_repair_task(const BranchId& branch);
MaintenanceTaskRequest new_global_repair_task();
MaintenanceTaskRequest new_compaction_task(const BranchId& branch, std::uint8_t level);
// `layer` absent: whichever inherited layer needs it (binding leaves it unbound).
MaintenanceTaskRequest new_materialization_task(const BranchId& branch, std::optional<std::uint64_t> layer);
// The cache runtime's health collection; nothing else queues this kind.
MaintenanceTaskRequest new_health_collection_task();

}  // namespace velmor::storage
