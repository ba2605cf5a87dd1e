#pragma once
// Checkpoints of a durable database: the snapshot container "snapshots/<id>"
// with the rows that live only in memory, the commit timelines sealed into
// timeline segment objects, and manifest/current pointing at both. After a
// checkpoint the WAL segments it covers can go, and the next open starts from
// the snapshot and replays only the commits after it.
//
// Publication order (what a stop leaves behind):
//   1. timeline segments          -> unreferenced segments, old state stays
//   2. pre-manifest (active WAL)  -> old snapshot pair, new WAL pointer
//   3. snapshots/<id>             -> an unreferenced snapshot object
//   4. final manifest             -> the new checkpoint
// Every stop reopens to the previous or the new checkpoint, never less.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/branch_id.h"
#include "storage/backend/object_backend.h"
#include "storage/branch/branch_state.h"
#include "storage/durable/checkpoint_state.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/flush/table_manifest_recovery.h"
#include "storage/format/snapshot_container.h"
#include "storage/format/timeline_segment.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/lifecycle/lifecycle_config.h"
#include "storage/lifecycle/unlocked_section.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/manifest/database_manifest.h"
#include "storage/manifest/database_manifest_service.h"
#include "storage/wal/wal_truncation.h"

namespace velmor::storage {

struct CacheRuntime;
struct DurableRuntime;

// --- small helpers -------------------------------------------------------------

// A table's closed commit range [first, last].
struct CommitRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
// True when every version in floor+1..=ceiling lies in a range of `a` or `b`
// (true at once when floor >= ceiling).
bool commit_range_covered(std::span<const CommitRange> a, std::span<const CommitRange> b, std::uint64_t floor,
                          std::uint64_t ceiling);

// --- snapshot publication ---------------------------------------------------------

struct CheckpointPublicationRequest {
  DatabaseId database_id{};
  std::string codec_id;
  std::uint64_t active_wal_segment = 0;
  std::uint64_t snapshot_id = 0;
  std::uint64_t snapshot_watermark = 0;
  std::vector<SnapshotSection> sections;
};

enum class CheckpointPublicationStage : std::uint8_t {
  InvalidRequest = 0,
  ManifestRead = 1,
  CodecMismatch = 2,
  DatabaseMismatch = 3,
  PreManifest = 4,
  Snapshot = 5,          // name, header or encoding
  SnapshotReadBack = 6,  // nothing published
  SnapshotPublish = 7,
  SnapshotMetadata = 8,
  FinalManifestFailed = 9,      // the snapshot object stays, unreferenced
  FinalManifestUncertain = 10,  // the manifest may or may not name it
};

struct CheckpointPublicationFailure {
  CheckpointPublicationStage stage = CheckpointPublicationStage::InvalidRequest;
  std::string detail;  // the field or the lower error's text
  std::optional<ObjectName> snapshot_object;
  std::uint64_t snapshot_bytes = 0;
};

struct CheckpointPublication {
  ObjectName snapshot_object = ObjectName::from_trusted("snapshots");
  std::uint64_t snapshot_bytes = 0;
  DatabaseManifest manifest;
};

// Publishes the snapshot and the two manifest updates in the order above;
// every manifest write goes through `writer` (its one lock).
std::expected<CheckpointPublication, CheckpointPublicationFailure> publish_checkpoint_snapshot(
    DatabaseManifestWriter& writer, CheckpointPublicationRequest request);
// Decodes a snapshot object, its sections left in `bytes`, and checks it holds
// snapshot `expected_id` with a nonzero watermark (InvalidValue "snapshot_id" /
// "snapshot_watermark").
std::expected<SnapshotContainerView, StorageFormatError> decode_checked_snapshot_view(BytesView bytes,
                                                                                     std::uint64_t expected_id);

// --- timeline segments ---------------------------------------------------------------

std::expected<StoredTimelineSegmentRef, LifecycleError> publish_timeline_segment(
    ObjectBackend& backend, std::uint64_t sealing_snapshot_id, std::uint64_t ordinal,
    const std::vector<TimelineSegmentEntry>& entries);
// A segment read and checked against the reference that named it; its
// entries are read in place from `bytes` (a moved LoadedTimelineSegment keeps
// them where they are).
struct LoadedTimelineSegment {
  Bytes bytes;
  CheckedTimelineSegment checked;
};
std::expected<LoadedTimelineSegment, LifecycleError> load_timeline_segment(const ObjectBackend& backend,
                                                                           const StoredTimelineSegmentRef& ref);
struct ListedTimelineSegment {
  std::uint64_t sealing_snapshot_id = 0;
  std::uint64_t ordinal = 0;
  ObjectName object;
};
std::expected<std::vector<ListedTimelineSegment>, LifecycleError> list_timeline_segment_objects(
    const ObjectBackend& backend);
// Snapshot ids found under snapshots/, ascending.
std::expected<std::vector<std::uint64_t>, LifecycleError> list_snapshot_ids(const ObjectBackend& backend);

struct CheckpointObjectFigures {
  std::uint64_t snapshot_objects = 0;
  std::uint64_t snapshot_bytes = 0;
  std::uint64_t timeline_segment_objects = 0;
  std::uint64_t timeline_segment_bytes = 0;
};
// Counts and sizes of the snapshot and timeline segment objects listed.
std::expected<CheckpointObjectFigures, LifecycleError> checkpoint_object_figures(const ObjectBackend& backend);

// --- WAL ----------------------------------------------------------------------------------

// Deletes the sealed segments whose commits all lie at or below `proof`
// (WalRetentionProofIncomplete for 0).
std::expected<WalTruncationReport, LifecycleError> truncate_wal_to_retention_proof(WalService& service,
                                                                                  std::uint64_t proof);
// The same over sealed segments whose facts were copied under the WAL
// mutex; runs without it (and without the runtime mutex).
std::expected<WalTruncationReport, LifecycleError> truncate_sealed_wal_to_retention_proof(const WalSealedSegments& log,
                                                                                         std::uint64_t proof);

// A finished truncation as a maintenance pass: it affected and changed
// one object per removed segment. A covered segment that could not be
// deleted fails the pass ("WAL truncation failed to delete one or more
// covered segments", marked incomplete); a removed segment whose metadata
// side object stayed behind completes it with the error "WAL truncation
// left an orphan segment metadata sidecar", so the leftover is not silent.
MaintenancePassReport wal_truncation_outcome(const WalTruncationReport& report);

// The first limit exceeded (strictly) by the log's retained segments and
// bytes or by the commits since the last checkpoint.
WalGrowthTrigger wal_growth_trigger(const WalGrowthPolicyConfig& policy, const WalInventoryFacts& facts,
                                    std::uint64_t commits_since_checkpoint);

// --- the durable checkpoint ------------------------------------------------------------

enum class CheckpointOutcomeKind : std::uint8_t {
  Published = 0,
  NoVisibleRows = 1,
  DeferredInheritedLayers = 2,
  DeferredDeltaCap = 3,
  SnapshotOrphaned = 4,
  ManifestUncertain = 5,
  FlushWatermarkFailed = 6,
};
std::string_view checkpoint_outcome_message(CheckpointOutcomeKind kind);

struct CheckpointReport {
  CheckpointOutcomeKind kind = CheckpointOutcomeKind::NoVisibleRows;
  std::optional<std::uint64_t> checkpoint_version;
  std::optional<std::uint64_t> snapshot_id;
  std::optional<ObjectName> snapshot_object;
  // DeferredDeltaCap: the payload's size, or the cap + 1 (a lower bound) when
  // the rows were given up on before they were encoded.
  std::optional<std::uint64_t> payload_bytes;
  std::uint64_t row_count = 0;
  std::uint64_t segments_written = 0;
  std::optional<WalTruncationReport> wal_truncation;
  std::optional<LifecycleError> error;
  std::vector<std::string> failures;
};

inline constexpr std::uint64_t kCheckpointDeltaCapBytes = 67'108'864;

struct DurableCheckpointOptions {
  bool truncate_wal = false;
  std::uint64_t delta_cap_bytes = kCheckpointDeltaCapBytes;
  // Every durable branch's tables were flushed just before (a checkpoint
  // over the cap does it once and tries again).
  bool flushed_first = false;
  // The id to publish; absent: one above every snapshot the runtime knows.
  std::optional<std::uint64_t> snapshot_id = std::nullopt;
  // When set, the WAL truncation after a published snapshot runs through it,
  // with the runtime mutex released: reading and judging sealed segments of
  // 64 MiB each would otherwise hold every commit back. Not used while the
  // caller holds the commit quiesce.
  const MutexRelease* release = nullptr;
  // Skips the generated-artifact budget check of the snapshot.
  bool bypass_budget_check = false;
};

// The snapshot a checkpoint publishes must fit the generated-artifact pool:
// its size is the sum over its sections of the payload and one kind byte.
// "checkpoint artifact size overflowed" (CheckpointPublicationFailed) when
// that sum does not fit below 2^64 - 1; StorageBudgetExceeded "checkpoint
// artifact exceeds storage budget" when the pool does not admit it. Charges
// nothing.
// The id the next checkpoint publishes, worked out at open (and again after
// a checkpoint installed at open forgot it): one above the largest snapshot
// id the directory lists or the manifest names. Recorded in the checkpoint
// state and returned. "snapshot service failed" around a listing failure;
// CheckpointPublicationFailed "checkpoint snapshot id overflow" above 2^64 - 1.
std::expected<std::uint64_t, LifecycleError> plan_next_snapshot_id_at_open(DurableRuntime& durable);

std::expected<void, LifecycleError> check_checkpoint_artifact_budget(const StorageBudgetLedger& ledger,
                                                                    std::span<const std::uint64_t> section_payload_bytes);

// The flush before a checkpoint over its cap: the active table of every
// branch whose tables go to the directory is rotated and its frozen tables
// flushed, under the runtime mutex. With `release` (a background
// checkpoint), each table is written and its manifest staged with the mutex
// released, as a background flush does, and a table another flush is
// writing is left to it. Failures leave rows in memory, where the
// checkpoint takes them.
void flush_branches_for_checkpoint(DurableRuntime& durable, CacheRuntime& core, const MutexRelease* release = nullptr);

// The checkpoint of a durable runtime (under the runtime mutex): collects
// every live branch's rows and timeline at the last commit under the commit
// quiesce, moves the WAL to a fresh segment, publishes segments, snapshot and
// manifest, prunes the snapshots and segments the new one replaces, and
// truncates the WAL when asked. Errors before anything is written are
// returned; later failures are in the report.
std::expected<CheckpointReport, LifecycleError> run_durable_checkpoint(DurableRuntime& durable, CacheRuntime& core,
                                                                       const DurableCheckpointOptions& options);
// The same inside a commit quiesce the caller already holds (close).
std::expected<CheckpointReport, LifecycleError> run_durable_checkpoint(DurableRuntime& durable, CacheRuntime& core,
                                                                       const DurableCheckpointOptions& options,
                                                                       bool quiesce_held);

// The pass report of a checkpoint: completed when published, deferred for
// nothing to publish or a delta over the cap, failed otherwise.
MaintenancePassReport checkpoint_outcome(const CheckpointReport& report);

// After a published checkpoint the snapshots it replaced go, under a
// retention proof: every snapshot older than the new one, and the timeline
// segments only they referenced. Requests and tasks queue it; the close
// runs it at once with this. Never deletes without a complete proof. A
// failure does not fail the close: it leaves the recovery fault
// "close-time snapshot prune failed" (Degraded level 2) and answers false;
// a pass that ran applies the health it observed.
inline constexpr StaticText kCloseSnapshotPruneFailed = "close-time snapshot prune failed";
bool prune_snapshots_at_close(DurableRuntime& durable, CacheRuntime& core);

// The checkpoint asked for through maintenance (under the runtime mutex):
// runs at once, queues the pruning of what it replaced when it published,
// and after a delta over the cap queues a flush of every live branch and a
// new checkpoint (once per last commit version).
std::expected<CheckpointReport, LifecycleError> run_checkpoint_request(DurableRuntime& durable, CacheRuntime& core,
                                                                       std::optional<BranchId> branch,
                                                                       bool truncate_wal);

// What follows a checkpoint run for a request or a task: the pruning of
// what it replaced is queued when it published; a deferral over the cap
// queues the follow-up with `retry`.
void follow_checkpoint(DurableRuntime& durable, CacheRuntime& core, const CheckpointReport& ran,
                       const CheckpointOptions& retry);

// The flushes and the checkpoint that follow a checkpoint deferred for its
// delta; nothing when already queued for `commit_version`.
void queue_checkpoint_followup(CheckpointState& state, CacheRuntime& core, std::uint64_t commit_version,
                               const CheckpointOptions& options);

// The durable wake's start of the queued checkpoint task with the smallest
// (class, sequence): false when none is queued or one is running. The
// checkpoint runs on the calling thread and its task completes with the
// checkpoint's pass report; a task whose options do not hold completes
// failed.
bool start_next_checkpoint_task(DurableRuntime& durable, CacheRuntime& core);

// The quiet-time checkpoint waits for a log of at least this many bytes
// beyond the last checkpoint.
inline constexpr std::uint64_t kQuietCheckpointWalBytes = 256u << 10;

// The commit version the database's checkpoint covers (none without one);
// the flush watermark does not raise it.
std::optional<std::uint64_t> durable_checkpoint_watermark(const DurableRuntime& durable);

// Open: installs the snapshot manifest/current names (rows and timelines)
// into the core after the branch catalog was applied and the branches'
// tables were restored from their table manifests; a branch's rows at or
// below `flushed_through` of it are in those tables and are not applied
// again. `with_rows` receives the branches that got rows. Returns the
// snapshot watermark (0 without one, and 0 when a lossy open went on
// without a snapshot object that is gone, recorded in `faults`). A snapshot
// of more than `max_sections` sections is refused before any is decoded.
std::expected<std::uint64_t, LifecycleError> install_durable_checkpoint(
    DurableRuntime& durable, CacheRuntime& core, const std::map<BranchId, std::uint64_t>& flushed_through,
    std::vector<BranchId>& with_rows, TableManifestFaults& faults, std::uint64_t max_sections);

}  // namespace velmor::storage
