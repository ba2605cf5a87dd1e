// The durable runtime's write groups over the in-memory core, and its close.

#include "core/log.h"
#include "core/saturating.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/commit/commit_rows_budget.h"
#include "storage/runtime/close_time_checkpoint.h"
#include "storage/durable/durable_branch_facts.h"
#include "storage/runtime/durable_maintenance.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/api_conversions.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/keys/physical_key.h"
#include "storage/manifest/database_manifest_service.h"
#include "storage/lifecycle/commit_byte_estimate.h"
#include "storage/wal/wal_truncation.h"

namespace velmor::storage {

namespace {

// What the durable runtime's write groups ask of it: the in-memory core's
// admission, publication and counters, and the durable side's maintenance.
class DurableGroupServices final : public WriteGroupServices {
 public:
  DurableGroupServices(DurableRuntime& durable, CacheRuntime& core) : durable_(durable), core_(core) {}

  std::expected<void, LifecycleError> admit_open() override { return admit_open_operation(core_.lifecycle); }

  // One lookup of the branch serves the throttle's assessment and both
  // admissions: its pressure, then its rows against the frozen pool after
  // the rotation they may cause. A refusal there is retryable while frozen
  // tables wait for their flush: the commit entry retries it while
  // maintenance makes progress. The whole-budget check of the in-memory
  // runtime does not apply: the pools bound the tables.
  std::expected<void, LifecycleError> admit_pressure(const BranchId& branch, const CommitRequest& request,
                                                     std::optional<PressureAssessment>& assessment) override {
    const BranchRegistryEntry* entry = find_registry_entry(core_.registry, branch);
    refresh_branch_held_bytes(core_, branch, entry);
    auto admitted = durable_commit_admission(core_, branch, entry, assessment);
    std::expected<void, LifecycleError> budget;
    if (admitted) budget = admit_commit_budget(core_, branch, entry, request);
    if (!admitted || !budget) {
      durable_.commit_held_at = std::chrono::steady_clock::now();
      return std::unexpected(admitted ? std::move(budget.error()) : std::move(admitted.error()));
    }
    return {};
  }

  std::expected<void, CommitRuntimeError> check_rows_budget(const BranchState& state,
                                                            std::span<const StorageRow> rows) override {
    return check_commit_rows_budget(state, rows, core_.ledger->budget(), true);
  }

  // What a commit pays the throttle's bucket while the compaction backlog
  // has slowed its rate: its rows' keys and values with their overhead.
  std::uint64_t throttle_charge(const CommitRequest& request) override {
    std::uint64_t bytes = request.mutations.empty() ? 0 : kCommitBaseEstimate;
    for (const StampedMutation& m : request.mutations) {
      const std::uint64_t value = m.kind == StampedMutation::Kind::Put ? m.value.size() : 0;
      bytes = saturating_add(bytes, row_byte_estimate(encoded_physical_key_size(m.key) + 8, value));
    }
    return bytes;
  }

  bool view_publication_failed(const BranchId& branch) override {
    return !core_.failed_view_publications.empty() && core_.failed_view_publications.contains(branch);
  }

  // One registry lookup serves the view and the held bytes.
  void publish_branch_view(const BranchId& branch) override {
    const BranchRegistryEntry* entry = find_registry_entry(core_.registry, branch);
    if (entry != nullptr && !entry->descriptor.deleted && entry->state) publish_cache_branch_view(core_, *entry->state);
    refresh_branch_held_bytes(core_, branch, entry);
  }

  void publish_branch_facts(const BranchId& branch) override { velmor::storage::publish_branch_facts(core_, branch); }

  void publish_visible(CommitVersion version) override {
    core_.visible_cell->store(version.value, std::memory_order_release);
  }

  void count_commits() override { core_.commit_counter = core_.stamps.last_allocated.value; }

  // After the commit is visible: the relief the branch needs is queued for
  // the background workers (the group's maintenance signals wake them).
  void schedule_pressure_relief(const BranchId& branch, bool admitted_in_hold) override {
    schedule_commit_pressure_relief(durable_, core_, branch, admitted_in_hold);
  }

  // The WAL growth policy is checked here, under the lock the group holds
  // already, rather than by each committer afterwards. A commit wakes a
  // worker only when a queued task could start now: one waiting for its
  // busy lane is picked up by the worker that frees it, and a wake for it
  // would only contend for the mutex.
  MaintenanceSignals maintenance_after_group() override {
    const WalGrowthStep growth = queue_wal_growth_checkpoint(durable_, core_);
    return MaintenanceSignals{next_durable_maintenance_task(core_) != nullptr ? std::uint64_t{1} : 0, false,
                              growth.blocking};
  }

  void follower_applying(const BranchId&) override {}

 private:
  DurableRuntime& durable_;
  CacheRuntime& core_;
};

}  // namespace

void attach_write_groups(DurableRuntime& durable, CacheRuntime& core, std::mutex& mutex) {
  durable.throttle.config = core.facts.config.write_throttle;
  durable.throttle.mode = throttle_mode_for(durable.admission);
  durable.throttle.now = &steady_clock_since_origin;
  durable.group_services = std::make_unique<DurableGroupServices>(durable, core);
  durable.groups = std::unique_ptr<WriteGroupRuntime>(new WriteGroupRuntime{
      .runtime_lock = mutex,
      .runtime_lock_waiters = durable.runtime_lock_waiters,
      .queue = durable.group_queue,
      .sync_lock = durable.sync_lock,
      .durability = durable.plan.always ? Durability::Always : Durability::Standard,
      .registry = core.registry,
      .guards = core.guards,
      .stamps = core.stamps,
      .limits = core.commit_limits,
      .visible_version = core.visible_version,
      .group_high_water = durable.group_high_water,
      .gate = core.gate,
      .wal = *durable.wal,
      .pressure = durable.pressure,
      .recovery_health = core.health,
      .throttle = durable.throttle,
      .services = *durable.group_services,
  });
  // The throttle starts from the tables the open restored.
  refresh_all_branch_facts(durable, core);
}

LifecycleError close_drain_error(LifecycleError error) {
  const auto* lower = error.get_if<LifecycleError::LowerLayer>();
  if (lower == nullptr || lower->layer != LowerLayerKind::CommitRuntime) return error;
  const auto* commit = error_as<CommitRuntimeError>(lower->source.get());
  if (commit == nullptr || commit->get_if<CommitRuntimeError::CommitQuiesceUnavailable>() == nullptr) return error;
  return LifecycleError{
      LifecycleError::CloseTimeout{ClosePhase::QuiesceCommits, "commit quiesce unavailable during maintenance drain"}};
}

std::expected<void, LifecycleError> republish_manifest_after_health_change(DurableRuntime& durable,
                                                                         const CacheRuntime& core) {
  if (core.health == durable.opened_health) return {};
  // A store that no longer holds manifest/current (its directory gone or
  // replaced) has nothing to publish again, and no retry of the close would
  // change that: the close goes on and its log close reports the loss.
  auto stored = read_database_manifest(*durable.backend);
  if (!stored || !*stored) {
    log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable",
              "manifest not republished after a health change: manifest/current is unreadable",
              {{"reason", stored ? std::string("missing") : stored.error().message()}});
    return {};
  }
  // manifest/current as stored, published again unchanged: the last
  // publication of this runtime follows the health it ends with.
  auto published = durable.manifest_writer->update(
      [](DatabaseManifest&) -> std::expected<void, ManifestServiceError> { return {}; });
  if (!published) return std::unexpected(lifecycle_error_from_database_manifest_error(std::move(published.error())));
  durable.manifest = published->manifest;
  return {};
}

namespace {

// A close that fails after it began leaves the runtime Closing with the
// close-step event recorded (its progress Resumed): the next close runs it
// again from the start. A refused event is returned instead.
std::unexpected<LifecycleError> fail_close(CacheRuntime& core, LifecycleError error) {
  if (auto stepped = apply_lifecycle_event(core.lifecycle, LifecycleEvent::of(LifecycleEventKind::ResumeClose));
      !stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  return std::unexpected(std::move(error));
}

// A closed runtime answers from the report its close kept, marked as a
// repeated close with no checkpoint of its own; nothing is touched again.
std::expected<DurableCloseOutcome, LifecycleError> repeat_close(DurableRuntime& durable, CacheRuntime& core) {
  if (auto stepped = apply_lifecycle_event(core.lifecycle, LifecycleEvent::of(LifecycleEventKind::ResumeClose));
      !stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  DurableCloseOutcome out;
  out.outcome = CloseOutcome{CloseSteps{true, true, durable.close_synced, true}, CloseKind::AlreadyClosed};
  out.synced = durable.close_synced;
  out.report = durable.close_report.value_or(DurableCloseReport{});
  out.report.completed_phases = kClosePhasesOfARepeatedClose;
  out.report.last_phase = ClosePhase::Closed;
  out.report.close_kind = DurableCloseKind::AlreadyClosed;
  out.report.checkpoint_status = CloseCheckpoint::None;
  out.report.checkpoint_detail = 0;
  out.report.repeated = true;
  return out;
}

}  // namespace

std::expected<DurableCloseOutcome, LifecycleError> close_durable_runtime(DurableRuntime& durable, CacheRuntime& core,
                                                                        std::optional<std::chrono::nanoseconds> budget) {
  if (durable.closed) return repeat_close(durable, core);
  // A runtime is handed out only once its open and recovery finished, and
  // nothing fails a durable runtime outside a close: these states are
  // refused as the cache close refuses them, should that ever change.
  switch (core.lifecycle.state) {
    case LifecycleState::Created:
    case LifecycleState::Opening:
    case LifecycleState::Recovering:
      return std::unexpected(LifecycleError{LifecycleError::InvalidLifecycleState{"durable runtime is not open for close"}});
    case LifecycleState::Failed:
      if (!core.lifecycle.failed_in_state(LifecycleState::Closing)) {
        return std::unexpected(LifecycleError{
            LifecycleError::InvalidLifecycleState{"Failed admits Close only when the prior failure was raised during close"}});
      }
      break;
    default: break;
  }
  DurableCloseOutcome out;
  DurableCloseReport report;
  const LifecycleEventKind event =
      core.lifecycle.state == LifecycleState::Closing ? LifecycleEventKind::ResumeClose : LifecycleEventKind::BeginClose;
  if (auto moved = apply_lifecycle_event(core.lifecycle, LifecycleEvent::of(event)); !moved) {
    return std::unexpected(moved.error());
  }
  // The workers have stopped: what they left running runs again, the
  // queued drain-before-close tasks run within the budget, the rest is
  // canceled. A task's own failure is in its report, not the close's.
  auto drained = drain_maintenance_for_close(durable, core, budget);
  if (!drained) return fail_close(core, close_drain_error(std::move(drained.error())));
  report.tasks_run = drained->tasks_run;
  report.canceled = drained->canceled;
  // Tables a worker flushed and installed get their manifest now, so the
  // checkpoint below need not carry their rows.
  (void)stage_due_table_manifests(durable, core, nullptr);

  // No commit may start while the log is checkpointed, synced and closed;
  // one that still holds its branch guard makes the quiesce refuse, and the
  // close with it.
  auto quiesce = begin_commit_quiesce(core.guards);
  if (!quiesce) {
    // A commit still under way (or another quiesce) is a close that ran out
    // of room to wait, not a fault of the runtime: it may be tried again.
    if (quiesce.error().get_if<CommitRuntimeError::CommitQuiesceUnavailable>() != nullptr) {
      return fail_close(core, LifecycleError{LifecycleError::CloseTimeout{ClosePhase::QuiesceCommits,
                                                                          "commit quiesce unavailable"}});
    }
    return fail_close(core, lifecycle_error_from_commit_error(quiesce.error()));
  }
  // A commit that is in the log but not in its branch leaves the runtime
  // unable to claim a clean end: the close is refused (the runtime stays
  // Closing, its writer lock held) and the next open replays the commit.
  // It is checked before the checkpoint, which must not cover it.
  auto held = unresolved_durable_commit(core.gate);
  if (!held) return std::unexpected(lifecycle_error_from_commit_error(held.error()));
  if (*held) {
    return fail_close(core, LifecycleError{LifecycleError::CloseFailed{"unresolved durable commit prevents clean close"}});
  }

  // With commits beyond the last checkpoint, a checkpoint and the WAL
  // truncation it allows leave the next open little to replay. A failure
  // loses nothing: the log still holds every commit.
  auto checkpoint = run_close_time_checkpoint(durable, core, budget);
  if (checkpoint) {
    report.checkpoint_status = checkpoint->status;
    report.checkpoint_detail = checkpoint->detail;
  } else {
    log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable", "close-time checkpoint did not complete",
              {{"reason", checkpoint.error().message()}});
    report.checkpoint_status = CloseCheckpoint::Failed;
  }
  if (auto republished = republish_manifest_after_health_change(durable, core); !republished) {
    return fail_close(core, std::move(republished.error()));
  }
  // The drain above ran the durable tasks; what is left is only accounted.
  auto closed = close_cache_runtime(core, CloseDrain::AccountOnly);
  if (!closed) return std::unexpected(closed.error());
  stop_wal_sync_timer(durable);

  // An unresolved durable commit stays for the next open's replay, and a log
  // that could not be synced may lose its unsynced tail: either way the
  // close does not claim a synced end.
  const bool unresolved = !require_no_unresolved_durable_commit(core.gate);
  auto wal_closed = durable.wal->close();
  if (!wal_closed) out.wal_failure = lifecycle_error_from_wal_service_error(std::move(wal_closed.error()));
  out.synced = wal_closed.has_value() && !unresolved;
  out.outcome = *closed;
  out.outcome.steps.durable_state_synced = out.synced;
  // The writer lock goes last: once it is released another opener may
  // begin, and everything this runtime wrote is on disk by then. A lock
  // already gone means another opener may have begun meanwhile: the close
  // cannot claim an end of its own.
  if (!durable.writer_lock) {
    return std::unexpected(LifecycleError{LifecycleError::CloseFailed{"writer guard was already released before close completed"}});
  }
  durable.writer_lock.reset();
  out.outcome.steps.guards_released = true;
  durable.closed = true;
  durable.close_synced = out.synced;
  report.completed_phases = kClosePhasesOfAClose;
  report.last_phase = ClosePhase::Closed;
  report.close_kind = DurableCloseKind::ClosedNow;
  durable.close_report = report;
  out.report = report;
  return out;
}

}  // namespace velmor::storage

namespace velmor::storage {

ReclaimReport collect_reclaim_audit(DurableRuntime& durable, bool detailed) {
  ReclaimReport report;
  report.audit.audit = detailed;
  // Live table objects: those the branches' published table manifests list.
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  for (const auto& [identity, object] : durable.table_catalog.identities) {
    bool live = false;
    for (const auto& [branch, names] : durable.table_catalog.published_reachable_sets) {
      if (names && names->contains(object.table_object)) live = true;
    }
    if (!live) continue;
    objects += 1;
    bytes = bytes + object.byte_count < bytes ? UINT64_MAX : bytes + object.byte_count;
  }
  report.audit.live_table_objects = objects;
  report.audit.live_table_bytes = bytes;
  auto inventory = durable.wal->with_service([](WalService& service) { return wal_inventory_facts(service); });
  if (inventory) {
    report.audit.wal_active_bytes = inventory->active_bytes;
    report.audit.wal_retained_bytes = inventory->retained_bytes;
    report.audit.wal_retained_segments = inventory->retained_segments;
  }
  if (durable.manifest.flushed_through_commit_id) {
    report.audit.wal_retention_watermark = durable.manifest.flushed_through_commit_id;
  }
  report.pending_reclaim_tasks = 0;
  if (detailed) {
    // The checkpoint objects as the directory holds them: the live snapshot
    // and the segments it names, plus whatever a failed publication left.
    if (auto figures = checkpoint_object_figures(*durable.backend)) {
      report.audit.snapshot_objects = figures->snapshot_objects;
      report.audit.snapshot_bytes = figures->snapshot_bytes;
      report.audit.timeline_segment_objects = figures->timeline_segment_objects;
      report.audit.timeline_segment_bytes = figures->timeline_segment_bytes;
    }
  }
  report.incomplete = true;
  return report;
}

}  // namespace velmor::storage
