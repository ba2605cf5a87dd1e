#pragma once
// The flush watermark: one commit version W in manifest/current stating that
// every committed row at or below W is held durably outside the WAL (in the
// checkpoint snapshot or in the table objects of the branches' published
// table manifests). It is recorded only against evidence: a checkpoint, or a
// table manifest flush proof that lists, for the branch, every commit version
// between the last durable point and W as found in the rows of its tables.
//
// Every write goes through the database manifest writer's lock and takes the
// larger of the stored and the new value, so the watermark never moves down.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/branch_state.h"
#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/unlocked_section.h"
#include "storage/manifest/database_manifest_service.h"

namespace velmor::storage {

// Kinds of data a branch's table manifest accounts for; a coverage entry is
// valid only with every bit set.
enum FlushCoverageBit : std::uint8_t {
  kCoverUserRows = 1u << 0,
  kCoverTombstones = 1u << 1,
  kCoverTimeline = 1u << 2,
  kCoverInheritedLayers = 1u << 3,
  kCoverMaterializedReplacement = 1u << 4,
};
inline constexpr std::uint8_t kFullFlushCoverage = 0x1F;

struct BranchFlushCoverage {
  std::vector<std::uint64_t> commit_versions;  // ascending, unique
  std::string manifest_object;
  BranchId branch_id;
  std::uint64_t min_commit_version = 0;
  std::uint64_t max_commit_version = 0;
  std::uint64_t manifest_epoch = 0;
  std::uint64_t table_count = 0;
  std::uint8_t coverage = 0;
};

struct TableManifestFlushProof {
  std::vector<BranchFlushCoverage> branches;  // sorted by branch id bytes
  std::uint64_t candidate = 0;
  std::uint64_t manifest_epoch = 0;
  std::uint64_t recovery_health_epoch = 0;
};

struct CurrentFlushState {
  std::uint64_t manifest_epoch = 0;
  std::uint64_t recovery_health_epoch = 0;
  std::vector<std::pair<BranchId, std::uint64_t>> branch_epochs;
};

struct FlushWatermarkProof {
  struct Checkpoint {
    std::uint64_t commit = 0;
  };
  struct TableManifest {
    TableManifestFlushProof proof;
  };
  // At or below the lower bound the checkpoint answers; above it the
  // table manifests do.
  struct TableManifestAfterCheckpoint {
    TableManifestFlushProof proof;
    std::uint64_t checkpoint_lower_bound = 0;
  };
  struct AlreadyPersisted {};
  // A table object's own facts prove nothing about the log: only a
  // candidate already recorded passes with them.
  struct TableObjectFlushFacts {};
  std::variant<Checkpoint, TableManifest, TableManifestAfterCheckpoint, AlreadyPersisted, TableObjectFlushFacts> kind;
};

struct FlushWatermarkOutcome {
  std::uint64_t watermark = 0;
  bool already_persisted = false;
  std::optional<DatabaseManifest> manifest;  // the published manifest when written
};

std::expected<BranchFlushCoverage, LifecycleError> new_branch_flush_coverage(
    const BranchId& branch_id, std::uint64_t min_commit_version, std::uint64_t max_commit_version,
    std::vector<std::uint64_t> commit_versions, std::uint64_t manifest_epoch, std::string manifest_object,
    std::uint64_t table_count, std::uint8_t coverage);

std::expected<void, LifecycleError> validate_table_manifest_flush_proof(const TableManifestFlushProof& proof);

std::expected<TableManifestFlushProof, LifecycleError> assemble_table_manifest_flush_proof(
    std::vector<BranchFlushCoverage> branches, std::uint64_t candidate, std::uint64_t manifest_epoch,
    std::uint64_t recovery_health_epoch);

// The coverage of one branch from its level tables (the tables its published
// table manifest of sequence `manifest_sequence` lists): commit bounds, table
// count and every commit version in (lower_bound - 1, candidate] found in
// their rows. The facts take in the inherited layers' tables too; the
// versions come from the branch's own tables only (an inherited table holds
// its source's commits, which the source's tables answer for).
std::expected<BranchFlushCoverage, LifecycleError> build_branch_flush_coverage(std::uint64_t candidate,
                                                                               const BranchId& branch_id,
                                                                               const BranchState& state,
                                                                               std::uint64_t manifest_sequence,
                                                                               std::uint64_t lower_bound);

// One branch's proof: the coverage of its level tables under its published
// table manifest (`manifest_sequence`, also the proof's manifest epoch),
// assembled for `candidate`. `state` must be the state of `branch_id`.
std::expected<TableManifestFlushProof, LifecycleError> prove_branch_flush_coverage(
    std::uint64_t candidate, const BranchId& branch_id, const BranchState& state, std::uint64_t manifest_sequence,
    std::uint64_t recovery_health_epoch, std::uint64_t lower_bound);

// What a flush-watermark pass knows of the one branch it proves.
struct FlushWatermarkTask {
  BranchId branch_id;
  const BranchState* state = nullptr;
  std::uint64_t manifest_sequence = 0;  // of the branch's published table manifest
  std::uint64_t lower_bound = 0;        // the last durable point (snapshot or recorded watermark)
  std::uint64_t recovery_health_epoch = 0;
  // The smallest commit among rows still in the active or frozen tables.
  std::optional<std::uint64_t> smallest_unflushed;
};

// The proof for `candidate`, or none: rows at or below it still in memory,
// a coverage that cannot be built, or a version missing between the lower
// bound and it. Why there is none is not reported.
std::optional<TableManifestFlushProof> try_prove_flush_watermark(const FlushWatermarkTask& task,
                                                                 std::uint64_t candidate);

std::expected<void, LifecycleError> check_flush_proof_extension(const TableManifestFlushProof& proof,
                                                                std::uint64_t lower_bound);

std::expected<void, LifecycleError> check_flush_proof_current(const TableManifestFlushProof& proof,
                                                              std::uint64_t lower_bound,
                                                              const std::optional<CurrentFlushState>& current);

// Checks the proof against manifest/current and records the candidate, all
// under the writer's lock. A candidate at or below the recorded watermark
// writes nothing.
std::expected<FlushWatermarkOutcome, LifecycleError> persist_flush_watermark(
    DatabaseManifestWriter& writer, std::uint64_t visible_version, std::uint64_t candidate,
    const FlushWatermarkProof& proof, const std::optional<CurrentFlushState>& current);

// The flush watermark pass after a durable flush: when every live branch's
// tables are listed by its published table manifest and the branches'
// tables together hold every commit above the last durable point, records
// the highest such commit below every branch's unflushed rows. Nothing is written (and none is
// an error) when the coverage cannot be proved; `why`, when given, then
// says whether it could not be proved (kFlushWatermarkNotProvable) or its
// proof went stale before it was recorded (kFlushWatermarkProofStale), and
// stays empty when nothing above the recorded watermark awaits a proof.
// Runs under the runtime mutex. With `release`, the proof's reads of the
// tables' rows (every table above the last durable point) run without it,
// from copies of the branches' level lists; a branch whose published
// manifest, or a health or lower bound that changed meanwhile, makes the
// proof stale and nothing is written.
inline constexpr StaticText kFlushWatermarkNotProvable{"flush watermark deferred: coverage not provable"};
inline constexpr StaticText kFlushWatermarkProofStale{"flush watermark deferred: coverage proof went stale"};
std::expected<std::optional<FlushWatermarkOutcome>, LifecycleError> advance_flush_watermark(
    DurableRuntime& durable, CacheRuntime& core, std::optional<StaticText>* why = nullptr,
    const MutexRelease* release = nullptr);

}  // namespace velmor::storage
