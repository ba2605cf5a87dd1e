#pragma once
// Retention: what may be deleted among the snapshots, the timeline segments
// only they reference, the WAL and the quarantine, decided under a
// retention proof gathered at the start of each pass. The proof says which
// snapshot is live, that manifest/current on storage is the one the runtime
// believes in, and that recovery health allows deleting anything. A proof
// that is not complete never deletes: its pass defers with a reason.
//
// The pure part (proofs, plans, reports) works on values; the snapshot
// object operations work on an object backend; the runners work on a
// durable runtime under its mutex (a worker's pass lets it go while it reads
// and deletes).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/branch_id.h"
#include "storage/backend/object_backend.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/lifecycle/recovery_health.h"
#include "storage/lifecycle/unlocked_section.h"
#include "storage/manifest/database_manifest.h"

namespace velmor::storage {

struct CacheRuntime;
struct DurableRuntime;
struct PendingRelease;

// --- the proof ---------------------------------------------------------------

struct ReclaimScope {
  enum class Tag : std::uint8_t { Global = 0, SnapshotObjects = 1, TableObjects = 2, WalObjects = 3, QuarantineObjects = 4 };
  Tag tag = Tag::Global;
  BranchId branch;  // TableObjects

  friend bool operator==(const ReclaimScope&, const ReclaimScope&) = default;
};

// Which snapshots are superseded. Values above 2 read as AllButLive.
enum class SnapshotPruneMode : std::uint8_t { KeepNewest = 0, OlderThanLive = 1, AllButLive = 2 };
SnapshotPruneMode snapshot_prune_mode(std::uint8_t byte);

// One retention or snapshot pruning pass: the newest snapshots kept under
// KeepNewest (0 counts as 1), what the pass covers, which snapshots are
// superseded, and whether some degraded recovery health levels let it run.
struct RetentionRequest {
  std::uint64_t keep_count = 1;
  ReclaimScope scope;
  std::uint8_t pruning_mode = 0;
  bool tolerate_degraded = true;
};

enum class RetentionProofState : std::uint8_t { Complete = 0, Incomplete = 1, HealthBlocked = 2 };

struct RetentionProof {
  std::optional<std::uint64_t> snapshot_id;
  std::optional<std::uint64_t> snapshot_watermark;
  std::optional<std::uint64_t> flushed_through_commit_id;
  RecoveryHealth recovery_health;
  // "manifest_snapshot", "table_reachability", "wal_retention_proof",
  // "quarantine_inventory", "recovery_health" or "manifest_durability".
  std::optional<std::string_view> missing_fact;
  RetentionProofState state = RetentionProofState::Incomplete;
};

// What rereading manifest/current established.
struct ManifestDurability {
  enum class Kind : std::uint8_t { Proven = 0, Absent = 1, Unproven = 2 };
  Kind kind = Kind::Absent;
  std::optional<DatabaseManifest> manifest;  // Proven
  std::optional<LifecycleError> error;       // Unproven: why the republication failed
};

// Rereads manifest/current. Equal to the runtime's copy: proven. Otherwise
// the stored manifest is republished (through the manifest writer) and
// becomes the runtime's copy; a failed republication leaves it unproven.
// A failure to read manifest/current is the error.
std::expected<ManifestDurability, LifecycleError> prove_manifest_durability(DurableRuntime& durable);

// The proof from manifest facts the caller already holds, naming the first
// missing fact.
RetentionProof missing_retention_fact(const RetentionRequest& options, std::optional<std::uint64_t> snapshot_id,
                                      std::optional<std::uint64_t> snapshot_watermark,
                                      std::optional<std::uint64_t> flushed_through_commit_id,
                                      const RecoveryHealth& health);
RetentionProof validate_retention_proof(const RetentionRequest& options, const ManifestDurability& durability,
                                        const RecoveryHealth& health);

// --- plans -------------------------------------------------------------------

struct SnapshotObjectEntry {
  ObjectName name = ObjectName::from_trusted("snapshots");
  std::uint64_t snapshot_id = 0;
};

enum class RetentionTargetClass : std::uint8_t { SnapshotObject = 0, WalObjects = 1, QuarantineObjects = 2 };
enum class RetentionVerdict : std::uint8_t { Keep = 0, Delete = 1, Delegate = 2 };
enum class RetentionReason : std::uint8_t {
  LiveSnapshot = 0,
  WithinKeepCount = 1,
  BeyondKeepCount = 2,
  OlderThanLive = 3,
  NewerThanLive = 4,
  NotLive = 5,
  NoLiveSnapshotKnown = 6,
  WalObjects = 7,
  QuarantineObjects = 8,
};

struct RetentionTarget {
  RetentionTargetClass target_class = RetentionTargetClass::SnapshotObject;
  std::optional<std::string> name;
  RetentionVerdict verdict = RetentionVerdict::Keep;
  RetentionReason reason = RetentionReason::LiveSnapshot;

  friend bool operator==(const RetentionTarget&, const RetentionTarget&) = default;
};

enum class RetentionPlanState : std::uint8_t { Planned = 0, Incomplete = 1, UnsupportedScope = 2, HealthBlocked = 3 };

struct RetentionPlan {
  RetentionProof proof;
  std::vector<RetentionTarget> targets;
  std::optional<RecoveryHealth> health_observation;
  std::uint64_t delete_count = 0;
  std::uint64_t keep_count = 0;
  std::uint64_t delegate_count = 0;
  std::uint64_t bytes = 0;
  RetentionPlanState state = RetentionPlanState::Incomplete;
};

// The keep/delete verdict of every listed snapshot (none unless the proof
// is complete).
std::vector<RetentionTarget> snapshot_retention_targets(const RetentionProof& proof,
                                                        const std::vector<SnapshotObjectEntry>& snapshots,
                                                        std::uint64_t keep, std::uint8_t mode);
RetentionPlan plan_retention(const RetentionProof& proof, std::vector<RetentionTarget> targets, std::uint64_t bytes);
RetentionPlan plan_retention_for_scope(const RetentionRequest& options, const RetentionProof& proof,
                                       const std::vector<SnapshotObjectEntry>& snapshots);
// The WAL and quarantine class targets alone.
RetentionPlan plan_global_retention(const RetentionProof& proof);
MaintenancePassReport retention_pass_outcome(const RetentionPlan& plan);

// --- snapshot pruning ------------------------------------------------------

struct SnapshotPruningPlan {
  RetentionProof proof;
  std::uint64_t keep_count = 1;
  std::uint8_t pruning_mode = 0;
};

struct DeletedObject {
  std::string name;
  std::uint64_t bytes = 0;
};
struct FailedDeletion {
  std::string name;
  std::string error;
};

struct SnapshotPruningResult {
  enum class State : std::uint8_t { Pruned = 0, DeferredIncompleteProof = 1, DeferredRecoveryHealth = 2 };
  std::vector<DeletedObject> deleted_snapshots;
  std::vector<std::string> retained_snapshots;
  std::vector<DeletedObject> deleted_segments;
  std::vector<FailedDeletion> failed;
  std::uint64_t bytes_reclaimed = 0;
  std::optional<RecoveryHealth> health_observation;
  State state = State::Pruned;
};

// InvalidConfig "live_snapshot_id" for a live id of 0; RetentionBlocked
// "snapshot pruning requires manifest snapshot proof" for a complete proof
// without the live snapshot pair.
std::expected<SnapshotPruningPlan, LifecycleError> snapshot_pruning_plan(const RetentionProof& proof,
                                                                         const RetentionRequest& options);

// The snapshots under "snapshots/", ascending by id; a name that does not
// parse, or id 0, fails ("invalid snapshot object name in listing").
std::expected<std::vector<SnapshotObjectEntry>, LifecycleError> list_snapshot_objects(const ObjectBackend& backend);

// Deletes the superseded snapshots: none without a live snapshot except
// under KeepNewest, never the live one. Per-object failures are in the
// result; a failure of the whole listing is the error.
std::expected<SnapshotPruningResult, LifecycleError> delete_superseded_snapshots(
    ObjectBackend& backend, std::optional<std::uint64_t> live_snapshot_id, std::uint8_t mode, std::uint64_t keep);

// A timeline segment a snapshot references: (sealing snapshot id, ordinal).
using TimelineSegmentKey = std::pair<std::uint64_t, std::uint64_t>;
// The segments the live snapshot references, sorted; none without a live
// snapshot. Read from the snapshot object itself.
std::expected<std::optional<std::vector<TimelineSegmentKey>>, LifecycleError> live_timeline_segment_refs(
    const ObjectBackend& backend, std::optional<std::uint64_t> live_snapshot_id);

// Deletes what the proof allows: superseded snapshots, then the timeline
// segments the live snapshot does not reference (sealed below the live id
// under OlderThanLive, any under AllButLive). Nothing without a complete
// proof, except unreferenced segments for an AllButLive pass whose only
// missing fact is the manifest snapshot.
std::expected<SnapshotPruningResult, LifecycleError> prune_snapshots_with_proof(
    ObjectBackend& backend, const SnapshotPruningPlan& plan,
    const std::optional<std::vector<TimelineSegmentKey>>& live_refs);

MaintenancePassReport snapshot_pruning_outcome(const SnapshotPruningResult& result);
MaintenancePassReport retention_run_outcome(const SnapshotPruningResult& result, const RetentionPlan& plan);
// A copy of `error` becomes the report's error.
MaintenancePassReport attach_outcome_error(MaintenancePassReport report, const std::optional<LifecycleError>& error);

// --- durable runners ----------------------------------------------------------

// Task -> request: retention with scope Branch (TableObjects) or Snapshots
// (Global), always pruning mode 0; snapshot pruning (SnapshotObjects) with
// the task's mode. Keep count and mode are 1 and 0 without options.
// MaintenanceTaskFailed for another kind or scope.
std::expected<RetentionRequest, LifecycleError> retention_request_from_maintenance_task(
    const MaintenanceTaskRequest& task);

// The snapshot pruning pass of a durable runtime (under its mutex): proof,
// plan, deletion and report. A blocked or incomplete proof defers. With
// `release`, the reads and deletes run with the mutex released.
std::expected<MaintenancePassReport, LifecycleError> run_snapshot_pruning_request(DurableRuntime& durable,
                                                                                 CacheRuntime& core,
                                                                                 const RetentionRequest& request,
                                                                                 const MutexRelease* release = nullptr);
// The retention pass asked for by name: snapshots pruned under the proof
// and the global plan (WAL and quarantine delegated to their passes).
// Pending releases are not touched.
std::expected<MaintenancePassReport, LifecycleError> run_retention_request(DurableRuntime& durable,
                                                                          CacheRuntime& core,
                                                                          const RetentionRequest& request);

// A queued retention or snapshot pruning task of a durable runtime. A
// retention task takes the pending releases it covers (its branch's, or all
// for a global pass) and republishes the rest; when the pass fails or
// defers, the taken releases go back to the runtime's list and into a new
// publication. Completed, the report names them ("branch-release:<id>").
std::expected<MaintenancePassReport, LifecycleError> run_retention_task(DurableRuntime& durable, CacheRuntime& core,
                                                                       const MaintenanceTaskRequest& task,
                                                                       const MutexRelease* release = nullptr);

MaintenancePassReport append_release_names(MaintenancePassReport report, const std::vector<PendingRelease>& consumed);

// Queues a snapshot pruning task (keep `keep`, `mode`) on the core's queue;
// a failure is dropped.
void queue_snapshot_pruning(CacheRuntime& core, std::uint64_t keep, std::uint8_t mode);

// The durable wake's start of the first queued retention or snapshot
// pruning task: false when there is none.
bool start_next_retention_task(DurableRuntime& durable, CacheRuntime& core);

}  // namespace velmor::storage
