// The retention and snapshot pruning passes of a durable runtime. They
// decide under the runtime mutex: nothing else publishes a checkpoint,
// changes the pending releases or rewrites manifest/current meanwhile. A
// worker's pass then reads and deletes with the mutex released, while a flag
// keeps checkpoints and other prunings out.

#include <algorithm>
#include <utility>

#include "core/panic.h"
#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/maintenance/lane_runner.h"
#include "storage/manifest/database_manifest_service.h"
#include "storage/checkpoint/retention.h"
#include "storage/reclaim/table_reachability.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;
using Tag = ReclaimScope::Tag;

// Healthy, or degraded at level 2 or above: the full pass gathers the proof;
// anything else only records why it is blocked.
bool full_pass_allowed(const RecoveryHealth& health) {
  if (health.kind == RecoveryHealth::Kind::Healthy) return true;
  return health.kind == RecoveryHealth::Kind::Degraded && health.level >= 2;
}

struct ProvenPass {
  ManifestDurability durability;
  RetentionProof proof;
};

// The proof of a full pass: manifest/current reread (and republished when
// it differs from the runtime's copy), the snapshot family listed.
std::expected<ProvenPass, LifecycleError> gather_proof(DurableRuntime& durable, const CacheRuntime& core,
                                                       const RetentionRequest& request,
                                                       std::vector<SnapshotObjectEntry>* listing) {
  auto durability = prove_manifest_durability(durable);
  if (!durability) return std::unexpected(std::move(durability.error()));
  auto listed = list_snapshot_objects(*durable.backend);
  if (!listed) return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "snapshot service failed", listed.error()));
  if (listing != nullptr) *listing = std::move(*listed);
  RetentionProof proof = validate_retention_proof(request, *durability, core.health);
  return ProvenPass{std::move(*durability), std::move(proof)};
}

RetentionProof blocked_proof(const DurableRuntime& durable, const CacheRuntime& core, const RetentionRequest& request) {
  const DatabaseManifest& m = durable.manifest;
  return missing_retention_fact(request, m.snapshot_id, m.snapshot_watermark, m.flushed_through_commit_id, core.health);
}

// Live segment references of the proof's snapshot. Unreadable, none: no
// segment is deleted without knowing what the live snapshot needs.
std::optional<std::vector<TimelineSegmentKey>> live_refs_of(const ObjectBackend& backend, const RetentionProof& proof) {
  auto refs = live_timeline_segment_refs(backend, proof.snapshot_id);
  if (!refs) return std::nullopt;
  return std::move(*refs);
}

// The reads and deletes of a pruning wait on the disk: with `release` they
// run without the runtime mutex, under the pruning flag.
std::expected<SnapshotPruningResult, LifecycleError> prune_under(DurableRuntime& durable, const RetentionProof& proof,
                                                                 const RetentionRequest& request,
                                                                 const MutexRelease* release) {
  auto plan = snapshot_pruning_plan(proof, request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const BackendHandle backend = durable.backend;
  auto prune = [&] { return prune_snapshots_with_proof(*backend, *plan, live_refs_of(*backend, proof)); };
  if (release == nullptr) return prune();
  // The pass checked under this hold of the mutex that neither runs.
  if (!durable.checkpoint.try_begin_pruning()) {
    velmor::panic("snapshot pruning began while a checkpoint publishes or another pruning runs");
  }
  struct PruningScope {
    CheckpointState& state;
    ~PruningScope() { state.end_pruning(); }
  } running{durable.checkpoint};
  std::optional<std::expected<SnapshotPruningResult, LifecycleError>> pruned;
  (*release)([&] { pruned.emplace(prune()); });
  return std::move(*pruned);
}

// The mark step of table-object retention: which listed table objects
// nothing references any more, judged over the database's inventory (the
// branch names the pass, the inventory is the whole store's). Judging moves
// nothing, so it runs whatever the health; the quarantine pass queued here
// moves what it finds under a proof of its own, and the purge removes it later.
std::expected<MaintenancePassReport, LifecycleError> table_object_retention_pass(DurableRuntime& durable,
                                                                                CacheRuntime& core,
                                                                                const BranchId& branch) {
  auto reachability = collect_table_reachability(durable, core);
  if (!reachability) return std::unexpected(std::move(reachability.error()));
  // A refused queueing (queue full, budget) leaves the sweep to the idle pass.
  (void)core.queue.enqueue(new_quarantine_task(), core.lifecycle, *core.ledger);
  MaintenancePassReport report;
  report.kind = MaintenanceTaskKind::Retention;
  report.scope = MaintenanceScope::of_branch(branch);
  if (!reachability->complete) {
    report.outcome = MaintenanceOutcome::Deferred;
    report.deferral = StaticText("retention proof is incomplete");
    report.deferral_reason = DeferralReason::IncompleteProof;
    report.note_kind = kNoteDeferral;
    return report;
  }
  for (const ReachabilityProof& proof : reachability->proofs) report.objects.push_back(proof.object_name);
  report.objects_affected = report.objects.size();
  report.state_changes = report.objects.size();  // each marked for the sweep
  report.outcome = report.objects.empty() ? MaintenanceOutcome::Nothing : MaintenanceOutcome::Reclaimed;
  return report;
}

std::expected<MaintenancePassReport, LifecycleError> run_scoped_pass(DurableRuntime& durable, CacheRuntime& core,
                                                                    const RetentionRequest& request,
                                                                    const MutexRelease* release) {
  if (request.scope.tag == Tag::TableObjects) return table_object_retention_pass(durable, core, request.scope.branch);
  if (durable.checkpoint.publishing()) {
    // The snapshot and segments being written are not in the manifest yet.
    return pass_report(MaintenanceOutcome::Deferred, StaticText("snapshot pruning deferred while a checkpoint publishes"));
  }
  if (durable.checkpoint.pruning()) {
    return pass_report(MaintenanceOutcome::Deferred, StaticText("snapshot pruning deferred while another pruning runs"));
  }
  if (request.scope.tag != Tag::Global && request.scope.tag != Tag::SnapshotObjects) {
    // WAL and quarantine objects are planned by their own passes: the
    // generic plan defers them.
    RetentionProof proof = blocked_proof(durable, core, request);
    return retention_pass_outcome(plan_retention_for_scope(request, proof, {}));
  }
  if (!full_pass_allowed(core.health)) {
    RetentionProof proof = blocked_proof(durable, core, request);
    if (request.scope.tag == Tag::Global) return retention_pass_outcome(plan_retention_for_scope(request, proof, {}));
    auto pruned = prune_under(durable, proof, request, release);
    if (!pruned) return std::unexpected(std::move(pruned.error()));
    return snapshot_pruning_outcome(*pruned);
  }
  auto gathered = gather_proof(durable, core, request, nullptr);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  auto pruned = prune_under(durable, gathered->proof, request, release);
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  MaintenancePassReport report = request.scope.tag == Tag::Global
                                     ? retention_run_outcome(*pruned, plan_global_retention(gathered->proof))
                                     : snapshot_pruning_outcome(*pruned);
  return attach_outcome_error(std::move(report), gathered->durability.error);
}

bool deferred_or_failed(const std::expected<MaintenancePassReport, LifecycleError>& ran) {
  return !ran || ran->outcome == MaintenanceOutcome::Deferred || ran->outcome == MaintenanceOutcome::Failed ||
         ran->outcome == MaintenanceOutcome::Canceled;
}

}  // namespace

std::expected<ManifestDurability, LifecycleError> prove_manifest_durability(DurableRuntime& durable) {
  auto stored = read_database_manifest(*durable.backend);
  if (!stored) return std::unexpected(lifecycle_error_from_database_manifest_error(std::move(stored.error())));
  if (!*stored) return ManifestDurability{ManifestDurability::Kind::Absent, std::nullopt, std::nullopt};
  if (**stored == durable.manifest) {
    return ManifestDurability{ManifestDurability::Kind::Proven, std::move(**stored), std::nullopt};
  }
  // The runtime believes in another manifest than the one on storage: the
  // stored one is published again (under the one manifest writer's lock),
  // so it is known durable, and becomes the runtime's copy.
  auto republished = durable.manifest_writer->update(
      [](DatabaseManifest&) -> std::expected<void, ManifestServiceError> { return {}; });
  if (!republished) {
    return ManifestDurability{ManifestDurability::Kind::Unproven, std::nullopt,
                              lifecycle_error_from_database_manifest_error(std::move(republished.error()))};
  }
  durable.manifest = republished->manifest;
  return ManifestDurability{ManifestDurability::Kind::Proven, republished->manifest, std::nullopt};
}

std::expected<RetentionRequest, LifecycleError> retention_request_from_maintenance_task(
    const MaintenanceTaskRequest& task) {
  RetentionRequest request;
  request.keep_count = task.retention_options ? task.retention_options->keep_count : 1;
  request.tolerate_degraded = true;
  switch (task.kind) {
    case MaintenanceTaskKind::Retention:
      if (task.scope.tag == MaintenanceScope::Tag::Branch) {
        request.scope = ReclaimScope{Tag::TableObjects, task.scope.branch};
      } else if (task.scope.tag == MaintenanceScope::Tag::Snapshots) {
        request.scope = ReclaimScope{Tag::Global, BranchId{}};
      } else {
        return std::unexpected(L{L::MaintenanceTaskFailed{"retention task scope is invalid"}});
      }
      request.pruning_mode = 0;
      return request;
    case MaintenanceTaskKind::SnapshotPruning:
      request.scope = ReclaimScope{Tag::SnapshotObjects, BranchId{}};
      request.pruning_mode = task.retention_options ? task.retention_options->pruning_mode : 0;
      return request;
    default: break;
  }
  return std::unexpected(L{L::MaintenanceTaskFailed{"retention request requires retention task"}});
}

std::expected<MaintenancePassReport, LifecycleError> run_snapshot_pruning_request(DurableRuntime& durable,
                                                                                 CacheRuntime& core,
                                                                                 const RetentionRequest& request,
                                                                                 const MutexRelease* release) {
  RetentionRequest pruning = request;
  pruning.scope = ReclaimScope{Tag::SnapshotObjects, BranchId{}};
  return run_scoped_pass(durable, core, pruning, release);
}

std::expected<MaintenancePassReport, LifecycleError> run_retention_request(DurableRuntime& durable,
                                                                          CacheRuntime& core,
                                                                          const RetentionRequest& request) {
  if (auto ok = admit_open_operation(core.lifecycle); !ok) return std::unexpected(ok.error());
  auto ran = run_scoped_pass(durable, core, request, nullptr);
  // A pass asked for by name is no queued task, so nothing else records it.
  if (ran && request.scope.tag == Tag::TableObjects) core.queue.record_reclaim_pass(*ran);
  return ran;
}

MaintenancePassReport append_release_names(MaintenancePassReport report, const std::vector<PendingRelease>& consumed) {
  if (consumed.empty()) return report;
  for (const PendingRelease& release : consumed) {
    for (const std::string& identity : release.table_identities) report.objects.push_back("branch-release:" + identity);
  }
  report.objects_affected = report.objects.size();
  return report;
}

std::expected<MaintenancePassReport, LifecycleError> run_retention_task(DurableRuntime& durable, CacheRuntime& core,
                                                                       const MaintenanceTaskRequest& task,
                                                                       const MutexRelease* release) {
  auto request = retention_request_from_maintenance_task(task);
  if (!request) return std::unexpected(std::move(request.error()));
  if (task.kind == MaintenanceTaskKind::SnapshotPruning) {
    return run_snapshot_pruning_request(durable, core, *request, release);
  }

  // The releases this pass covers leave the list; the others are published
  // again on their own.
  std::vector<PendingRelease> taken = durable.catalog.take_releases([&](const PendingRelease& release) {
    return request->scope.tag == Tag::Global || release.branch_id == request->scope.branch;
  });
  // A pass that fails or defers has not acted on what it took: the releases
  // go back, ahead of the others as they were, and are published again so
  // the durable list does not lose them either.
  auto give_back = [&]() {
    if (taken.empty()) return;
    durable.catalog.give_back(std::exchange(taken, {}));
    (void)publish_pending_releases(durable);  // a failure leaves them for the next publication
  };
  if (!taken.empty()) {
    if (auto published = publish_pending_releases(durable); !published) {
      give_back();
      return std::unexpected(std::move(published.error()));
    }
  }

  std::expected<MaintenancePassReport, LifecycleError> ran = run_scoped_pass(durable, core, *request, release);
  if (deferred_or_failed(ran)) {
    give_back();
    return ran;
  }
  // What the pass let go and nothing references any more is moved aside by
  // a quarantine pass, then purged; queued now, it coalesces with one
  // already waiting. A refusal is dropped: the idle sweep queues it later.
  if (pass_status(*ran) == MaintenancePassStatus::Completed) {
    (void)core.queue.enqueue(new_quarantine_task(), core.lifecycle, *core.ledger);
  }
  return append_release_names(std::move(*ran), taken);
}

void queue_snapshot_pruning(CacheRuntime& core, std::uint64_t keep, std::uint8_t mode) {
  MaintenanceTaskRequest task = new_snapshot_pruning_task(keep);
  task.retention_options->pruning_mode = mode;
  (void)core.queue.enqueue(task, core.lifecycle, *core.ledger);
}

bool start_next_retention_task(DurableRuntime& durable, CacheRuntime& core) {
  if (!admit_open_operation(core.lifecycle)) return false;
  auto ran = lane_run_retention(core.queue, core.lifecycle, [&](const PendingMaintenanceTask& task) {
    return run_retention_task(durable, core, task.request);
  });
  // A body that failed was counted and its task left the queue: it ran.
  return !ran || ran->has_value();
}

}  // namespace velmor::storage
