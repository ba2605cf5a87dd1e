#pragma once
// Publication of table rewrite outputs (compactions of a branch's own
// levels, materializations of an inherited layer), in this order and never
// otherwise:
//   1. each output artifact becomes a durable table object
//      "tables/<branch>/l<NNNN>/<identity>" (an identical object already
//      there is taken over; different bytes are refused), is read back and
//      reopened as a lazily read table (`publish_rewrite_artifact`);
//   2. the outputs are checked against sweeps, entered into a copy of the
//      durable table catalog, and installed into the branch state; only then
//      does the copy replace the live catalog (`publish_compaction_outputs`);
//   3. the caller stages the branch's table manifest (`stage_table_manifest`).
// Input tables are never deleted here: once out of the branch state and of
// the next published manifest they are unreachable objects for the reclaim
// sweep. A failure after an object became visible names it as an orphan.
//
// Runs under the durable runtime's lock with the branch state held.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/branch_id.h"
#include "storage/backend/object_backend.h"
#include "storage/branch/compaction_plan.h"
#include "storage/branch/materialization.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/flush/durable_flush.h"
#include "storage/lifecycle/background/inflight_table_objects.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/recovery_health.h"
#include "storage/table/block_cache.h"
#include "storage/table/table_builder.h"

namespace velmor::storage {

// Absent for a compaction output; a materialization replacement names the
// inherited layer's source branch and fork version.
struct RewriteProvenance {
  BranchId source_branch;
  std::uint64_t fork_version = 0;
  bool operator==(const RewriteProvenance&) const = default;
};

// How outputs are read back: the object backend and the shared block cache.
struct RewriteTableSource {
  BackendHandle backend;
  SharedBlockCache block_cache;
};

struct PublishedRewriteTable {
  TableDescriptor table;            // at the output level, read through the stored object
  PublishedTableObject published;   // object name and facts
  std::uint64_t reader_charge_bytes = 0;
  std::optional<RewriteProvenance> provenance;
  bool reused = false;
};

// Publishes one output artifact as a table object of `branch_id` at
// `level`, reads it back byte for byte (fresh objects), reopens it and warms
// the block cache. Budget checks (when a ledger is given): pool
// generated_artifact "table rewrite artifact exceeds generated artifact
// budget", pool table_reader "table rewrite reader exceeds storage budget".
std::expected<PublishedRewriteTable, LifecycleError> publish_rewrite_artifact(
    const BranchId& branch_id, BranchLevel level, const RewriteTableSource& source, const TableArtifact& artifact,
    const std::optional<RewriteProvenance>& provenance, const StorageBudgetLedger* budget);

// Registers the object an output of `branch_id` at `level` will be stored
// as with `guard`, before anything is stored, so that a sweep running
// meanwhile spares it. A name that cannot be derived is
// RewritePublicationFailed "rewrite output object name derivation failed"
// (the name error as source): storing under a name nobody registered would
// leave the object open to a sweep. A name a sweep is moving is
// RewriteOutputRacedSweep.
std::expected<void, LifecycleError> retain_rewrite_output_name(InflightGuard& guard, const BranchId& branch_id,
                                                               BranchLevel level, std::string_view identity);

// RewriteOutputRacedSweep for the first output whose object is gone.
std::expected<void, LifecycleError> ensure_rewrite_outputs_not_swept(const std::vector<std::string>& output_names,
                                                                     ObjectBackend& backend);
// Enters each output into `catalog`; the first refusal is returned.
std::expected<void, LifecycleError> record_rewrite_output_identities(TableManifestCatalog& catalog,
                                                                     const std::vector<PublishedRewriteTable>& outputs);
// The error of a rewrite that fails after some outputs were published.
LifecycleError orphaned_rewrite_error(const std::vector<PublishedRewriteTable>& published, LifecycleError failure);

// What a compaction's preparation produced.
struct PreparedCompactionOutputs {
  CompactionRequest request;
  CompactionPlan plan;
  std::optional<std::vector<PublishedRewriteTable>> outputs;  // none: nothing was built
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t promoted_bytes = 0;
  std::uint64_t rows_pruned = 0;  // rows the request's proof let the rewrite drop
  std::chrono::nanoseconds elapsed{0};
  // The build was stopped before its end (prepare_compaction_outputs' stop):
  // nothing here may be installed.
  bool abandoned = false;
};

// How a rewrite ended, as the byte a result carries:
//   0, 1  a compaction plan without outputs was applied; 1 when the result
//         asks the caller to publish the branch's table manifest (the
//         publish flag);
//   2     outputs, a metadata promotion or a materialization replacement
//         were installed;
//   3     installed, and the table manifest publication needs recovery;
//   4     the compaction plan had no candidate, or the materialized layer
//         needed no rows;
//   5     a materialization found no inherited layer to replace.
enum class RewriteStatus : std::uint8_t {
  Applied = 0,
  AppliedToPublish = 1,
  Installed = 2,
  ManifestNeedsRecovery = 3,
  NoCandidate = 4,
  NoInheritedLayer = 5,
};

struct TableRewriteResult {
  std::optional<CompactionApplied> applied;
  std::optional<MaterializationOutcome> materialized;
  std::vector<std::string> output_objects;
  std::vector<std::string> input_identities;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t promoted_bytes = 0;
  RewriteStatus status = RewriteStatus::NoCandidate;
  bool publish = false;                 // set with AppliedToPublish and with ManifestNeedsRecovery
  std::optional<LifecycleError> error;  // set with ManifestNeedsRecovery
  std::optional<RecoveryHealth> observed_health;  // set with ManifestNeedsRecovery
};

// Step 2 above for a compaction. Every failure before the branch install
// leaves the branch state and the live catalog as they were.
std::expected<TableRewriteResult, LifecycleError> publish_compaction_outputs(BranchState& state,
                                                                            TableManifestCatalog& catalog,
                                                                            PreparedCompactionOutputs prepared,
                                                                            ObjectBackend& backend);

// One table object a materialization wrote, entered into the catalog with
// the publication: a replacement of the layer, or (`replaces_layer` false) a
// copy the caller swaps in for a table the branch already holds.
struct MaterializationPublishedTable {
  PublishedRewriteTable output;
  bool replaces_layer = true;
};

// Step 2 above for a materialization: the stored objects are checked
// against sweeps, entered into a copy of the catalog (each table's reader
// checked against what the copy records of its object), and the layer's
// replacement installed; the copy then replaces the live catalog. Status 2
// when the replacement was installed, 4 when the layer needed no rows, 5
// when the branch no longer has the layer. Failures after an object was
// stored name every object as an orphan; the state and the live catalog are
// then as they were.
std::expected<TableRewriteResult, LifecycleError> publish_materialization_output(
    BranchState& state, TableManifestCatalog& catalog, const MaterializationRequest& request,
    const PreparedMaterialization& prepared, std::vector<MaterializationPublishedTable> tables, ObjectBackend& backend);

// A rewrite (compaction or materialization) whose outputs are installed but
// whose table manifest could not be staged. The outputs stay installed and
// readable, and the next staging of the branch lists them; until then the
// durable manifest lags the branch, which the runtime's recovery health must
// show. `rewrite_publication_needs_recovery` marks the rewrite's result:
// status 3 with the publish flag, the staging error (any earlier one is
// dropped) and the observation Degraded level 2 with one maintenance fault
// "table rewrite publication needs recovery" (replacing any earlier one).
// `rewrite_recovery_report` completes the pass report of a result marked so
// (any other result leaves it as it is): completed, with the message
// "table rewrite manifest publication needs recovery", the result's error and
// observation. `rewrite_manifest_needs_recovery` is both at once, for a run
// of several rewrites staged once after its last.
inline constexpr StaticText kRewriteManifestNeedsRecovery{"table rewrite manifest publication needs recovery"};
inline constexpr StaticText kRewritePublicationNeedsRecovery{"table rewrite publication needs recovery"};
RecoveryHealth rewrite_publication_recovery_observation();
TableRewriteResult rewrite_publication_needs_recovery(TableRewriteResult result, LifecycleError error);
MaintenancePassReport rewrite_recovery_report(MaintenancePassReport report, const TableRewriteResult& result);
MaintenancePassReport rewrite_manifest_needs_recovery(MaintenancePassReport report, LifecycleError error);

}  // namespace velmor::storage
