#include "storage/keys/byte_order.h"
#include "core/saturating.h"
#include "storage/runtime/durable_maintenance.h"

#include "storage/branch/maintenance_target.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include "core/log.h"
#include "storage/branch/materialization_task.h"
#include "storage/compaction/compaction_execute.h"
#include "storage/durable/durable_compaction.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/durable/durable_branch_facts.h"
#include "storage/cache/task_queueing.h"
#include "storage/checkpoint/retention.h"
#include "storage/commit/commit_rows_budget.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/durable/flush_watermark.h"
#include "storage/errors/api_conversions.h"
#include "storage/keys/physical_key.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/lifecycle/compaction_preemption.h"
#include "storage/maintenance/branch_pressure.h"
#include "storage/maintenance/lane_runner.h"
#include "storage/reclaim/reclaim_runners.h"

namespace velmor::storage {
namespace {

using K = MaintenanceTaskKind;
using L = LifecycleError;

constexpr std::string_view kLog = "velmor_storage::lifecycle::maintenance";

MaintenancePassReport deferred(StaticText message) { return pass_report(MaintenanceOutcome::Deferred, message); }

// The main pick's order of kinds; every other kind follows.
constexpr std::array<K, 4> kMainOrder{K::Flush, K::Checkpoint, K::FlushWatermark, K::WalTruncation};

bool is_main_kind(K kind) { return std::find(kMainOrder.begin(), kMainOrder.end(), kind) != kMainOrder.end(); }

bool before(const PendingMaintenanceTask& a, const PendingMaintenanceTask& b) {
  return std::pair(a.request.priority, a.sequence) < std::pair(b.request.priority, b.sequence);
}

bool quiesce_free(const CacheRuntime& core) {
  auto active = commit_quiesce_active(*core.guards);
  auto guards = active_branch_guard_count(*core.guards);
  return active && !*active && guards && *guards == 0;
}

// A published checkpoint proves the log up to its version may go. When the
// truncation it was asked for did not take every segment that proof covers
// (a deletion failed, or the truncation could not run), a WAL truncation
// task is queued: the wake runs it after the checkpoint with the same proof,
// the checkpoint position. A checkpoint asked to keep the log queues none.
void queue_truncation_left_by_checkpoint(CacheRuntime& core, const CheckpointReport& ran, bool truncate_wal) {
  if (!truncate_wal || ran.kind != CheckpointOutcomeKind::Published || ran.error) return;
  if (ran.wal_truncation && ran.wal_truncation->failed.empty()) return;
  (void)enqueue_maintenance_task(core, new_wal_truncation_task());
}

MaintenancePassReport checkpoint_pass(const std::expected<CheckpointReport, LifecycleError>& ran) {
  if (!ran) return failed_pass_report(ran.error());
  if (ran->error) return failed_pass_report(*ran->error);
  switch (ran->kind) {
    case CheckpointOutcomeKind::Published: {
      MaintenancePassReport report = pass_report(MaintenanceOutcome::Reclaimed);
      report.state_changes = 1;
      if (const auto& truncated = ran->wal_truncation) {
        report.wal_truncated_segments = WalTruncationResult{truncated->deleted.size(), !truncated->failed.empty()};
      }
      if (ran->snapshot_object) report.objects.push_back(std::string(ran->snapshot_object->text()));
      report.objects_affected = report.objects.size();
      return report;
    }
    case CheckpointOutcomeKind::NoVisibleRows: return pass_report(MaintenanceOutcome::Nothing);
    case CheckpointOutcomeKind::DeferredInheritedLayers:
      return deferred("checkpoint deferred: a branch holds unmaterialized inherited layers");
    case CheckpointOutcomeKind::DeferredDeltaCap: return deferred("checkpoint deferred: the snapshot would pass its cap");
    case CheckpointOutcomeKind::SnapshotOrphaned:
    case CheckpointOutcomeKind::ManifestUncertain:
    case CheckpointOutcomeKind::FlushWatermarkFailed: break;
  }
  MaintenancePassReport report = pass_report(MaintenanceOutcome::Failed);
  report.failure_message = StaticText("checkpoint publication did not complete");
  return report;
}

MaintenancePassReport run_checkpoint_task(DurableRuntime& durable, CacheRuntime& core, const MaintenanceTaskRequest& task,
                                          LockedRuntime* lock, const std::function<bool()>& stop) {
  if (lock != nullptr) {
    // The rows go into table objects first, written with the mutex released,
    // so the snapshot the checkpoint writes under it holds little: commits
    // wait for that, not for a snapshot of every row in memory. An active
    // table under half its rotation size stays (no small tables for it).
    std::vector<BranchId> branches;
    for (const auto& [id, entry] : core.registry.entries) {
      if (branch_flushes_durably(core, id)) branches.push_back(id);
    }
    for (const BranchId& branch : branches) {
      if ((stop && stop()) || !branch_flushes_durably(core, branch)) continue;
      const BranchState& state = *find_registry_entry(core.registry, branch)->state;
      if (table_source_counts(state.active).byte_total >= state.config.active_rotation_bytes / 2 &&
          !rotate_cache_active_table(core, branch)) {
        continue;
      }
      (void)flush_durable_branch_unlocked(durable, core, branch, lock->mutex_release(), stop);
    }
    // A background flush leaves its manifest to the staging step, and a
    // table no published manifest lists counts as memory: the snapshot
    // would copy its rows (tens of MiB when staging lags behind a slow
    // disk), holding them and their encoding at once. Staged first, with
    // the mutex released, those rows stay in their table objects.
    if (!(stop && stop()) && table_manifest_staging_due(durable.flush)) {
      const MutexRelease release = [lock](const std::function<void()>& work) { lock->unlocked(work); };
      (void)stage_due_table_manifests(durable, core, &release);
    }
  }
  // Maintenance shutting down (the database is closing) writes no snapshot
  // here: the close takes its own checkpoint within its budget, and the log
  // keeps every commit until one does.
  if (stop && stop()) return deferred("checkpoint deferred: maintenance is shutting down");
  // A branch operation or close holding commits still wins; the task stays
  // answered as deferred and the growth policy queues another.
  if (!quiesce_free(core)) return deferred("checkpoint deferred while commits are quiesced or guarded");
  // A task without options truncates the log it covers; one with options
  // (a follow-up, an explicit snapshot id) does as they say.
  DurableCheckpointOptions run{true, kCheckpointDeltaCapBytes};
  if (task.checkpoint_options) {
    run.truncate_wal = task.checkpoint_options->truncate_wal;
    run.snapshot_id = task.checkpoint_options->checkpoint_snapshot_id;
    run.bypass_budget_check = task.checkpoint_options->budget_exempt;
  }
  std::optional<MutexRelease> release;
  if (lock != nullptr) {
    release = [lock](const std::function<void()>& work) { lock->unlocked(work); };
    run.release = &*release;
  }
  auto ran = run_durable_checkpoint(durable, core, run);
  if (ran) {
    follow_checkpoint(durable, core, *ran, task.checkpoint_options.value_or(CheckpointOptions{std::nullopt, true, false}));
    queue_truncation_left_by_checkpoint(core, *ran, run.truncate_wal);
  }
  return checkpoint_pass(ran);
}

// The commit below which the log may go: the checkpoint's covered version.
// The flush watermark does not move it: the rows at or below the watermark
// are in table objects, but their commits' timeline entries are only in the
// log until a checkpoint takes them, and an open without a checkpoint needs
// the log from its first segment.
std::optional<std::uint64_t> wal_retention_point(const DurableRuntime& durable) {
  return durable_checkpoint_watermark(durable);
}

MaintenancePassReport run_wal_truncation_task(DurableRuntime& durable, const MaintenanceTaskRequest& task) {
  if (task.scope.tag != MaintenanceScope::Tag::Wal) {
    return failed_pass_report(L{L::MaintenanceTaskFailed{"WAL truncation task must target WAL scope"}});
  }
  const std::optional<std::uint64_t> point = wal_retention_point(durable);
  if (!point) return deferred("WAL truncation has no retention proof");
  if (*point == 0) return failed_pass_report(L{L::WalRetentionProofIncomplete{"WAL retention proof must be nonzero"}});
  auto truncated =
      durable.wal->with_service([&](WalService& service) { return truncate_wal_to_retention_proof(service, *point); });
  if (!truncated) return failed_pass_report(truncated.error());
  return wal_truncation_outcome(*truncated);
}

MaintenancePassReport run_flush_watermark_task(DurableRuntime& durable, CacheRuntime& core) {
  std::optional<StaticText> why;
  auto advanced = advance_flush_watermark(durable, core, &why);
  if (!advanced) return failed_pass_report(advanced.error());
  if (*advanced) {
    MaintenancePassReport report = pass_report(MaintenanceOutcome::Reclaimed);
    report.state_changes = (*advanced)->manifest ? 1 : 0;
    return report;
  }
  // Nothing recorded: a pass that could not prove its coverage says so
  // rather than report a watermark it did not write.
  if (!why) return pass_report(MaintenanceOutcome::Nothing);
  MaintenancePassReport report = pass_report(MaintenanceOutcome::Deferred, why);
  report.note_kind = kNoteDeferral;
  // Worse than Degraded level 2, the runtime cannot vouch for the table
  // manifests a proof would rest on: the report names that as the reason.
  if (recovery_health_severity(core.health) > 1) {
    report = replace_pass_report(std::move(report), L{L::WalRetentionProofIncomplete{
                                                         "unsafe recovery health cannot prove table manifest flush watermark"}});
  }
  return report;
}

std::expected<std::uint64_t, LifecycleError> enqueue(CacheRuntime& core, const MaintenanceTaskRequest& request) {
  return core.queue.enqueue(request, core.lifecycle, *core.ledger);
}

bool already_pending(const CacheRuntime& core, const MaintenanceTaskRequest& request) {
  for (const PendingMaintenanceTask& t : core.queue.pending()) {
    if (t.request == request) return true;
  }
  return false;
}

MaintenanceTaskRequest checkpoint_task() {
  MaintenanceTaskRequest r;
  r.kind = K::Checkpoint;
  r.scope.tag = MaintenanceScope::Tag::Checkpoint;
  r.priority = 1;
  return r;
}

// A compaction of a branch whose flush backlog would preempt it waits in the
// queue for that flush instead of starting only to give way at once: queued
// again after each preemption, it would otherwise keep a worker spinning
// while the flush runs in its own lane.
bool compaction_waits_for_flush(const CacheRuntime& core, const MaintenanceTaskRequest& request) {
  if (request.kind != K::Compaction) return false;
  const auto found = core.registry.entries.find(request.scope.branch);
  if (found == core.registry.entries.end() || !found->second.state) return false;
  return compaction_preempted(*found->second.state).has_value();
}

}  // namespace

const PendingMaintenanceTask* next_durable_maintenance_task(const CacheRuntime& core) {
  auto startable = [&](const PendingMaintenanceTask& t) {
    return core.queue.lane_has_room(maintenance_lane(t.request.kind)) && !compaction_waits_for_flush(core, t.request);
  };
  for (K kind : kMainOrder) {
    const PendingMaintenanceTask* best = nullptr;
    for (const PendingMaintenanceTask& t : core.queue.pending()) {
      if (t.request.kind != kind || !startable(t)) continue;
      if (best == nullptr || before(t, *best)) best = &t;
    }
    if (best != nullptr) return best;
  }
  const PendingMaintenanceTask* best = nullptr;
  for (const PendingMaintenanceTask& t : core.queue.pending()) {
    if (is_main_kind(t.request.kind) || !startable(t)) continue;
    if (best == nullptr || before(t, *best)) best = &t;
  }
  return best;
}

MaintenancePassReport run_durable_maintenance_task(DurableRuntime& durable, CacheRuntime& core,
                                                   const MaintenanceTaskRequest& task,
                                                   LockedRuntime* lock,
                                                   const std::function<bool()>& stop) {
  if (auto canceled = canceled_for_deleted_target(core.registry, task)) return std::move(*canceled);
  switch (task.kind) {
    case K::Flush: return run_durable_flush_task(durable, core, task, lock, stop);
    case K::Checkpoint: return run_checkpoint_task(durable, core, task, lock, stop);
    case K::SnapshotPruning:
    case K::Retention: {
      // Snapshots and segments go only under a retention proof; a worker
      // reads and deletes them with the mutex released.
      std::optional<MutexRelease> release;
      if (lock != nullptr) release = [lock](const std::function<void()>& work) { lock->unlocked(work); };
      auto ran = run_retention_task(durable, core, task, release ? &*release : nullptr);
      return ran ? std::move(*ran) : failed_pass_report(std::move(ran.error()));
    }
    case K::Materialization: {
      auto ran = run_durable_materialization(durable, core, task);
      return ran ? std::move(*ran) : failed_pass_report(std::move(ran.error()));
    }
    case K::FlushWatermark: return run_flush_watermark_task(durable, core);
    case K::WalTruncation: return run_wal_truncation_task(durable, task);
    case K::Compaction: {
      // Outputs are published as table objects and listed in the branch's
      // table manifest before they replace their sources.
      // With the guard, the outputs are built with the mutex released.
      std::optional<MutexRelease> release;
      if (lock != nullptr) release = [lock](const std::function<void()>& work) { lock->unlocked(work); };
      auto ran = run_compaction_task(durable, core, task, release ? &*release : nullptr, stop);
      return ran ? std::move(*ran) : failed_pass_report(std::move(ran.error()));
    }
    default: break;
  }
  return deferred("maintenance task kind is not available in this build");
}

void after_durable_rewrite_pass(DurableRuntime& durable, CacheRuntime& core, const MaintenanceTaskRequest& task,
                                const MaintenancePassReport& pass) {
  // Level 0 and the compaction debt changed: the throttle follows them.
  refresh_all_branch_facts(durable, core);
  // A compaction that gave way to the branch's flush backlog runs again
  // after that flush.
  if (task.kind == K::Compaction && is_flush_preempted_compaction(pass)) {
    queue_flush_and_compaction_follow_ups(core, task.scope.branch, task.scope.level);
    return;
  }
  // A rewrite that changed the tables may leave the strongest rewrite
  // pressure elsewhere (a deeper level it filled, another branch); one that
  // changed nothing does not queue again, so a pressure no rewrite relieves
  // cannot keep the workers busy.
  if (pass.outcome == MaintenanceOutcome::Reclaimed && pass.state_changes > 0) {
    queue_rewrite_pressure_follow_up(core, branch_rewrite_pressure);
    if (task.kind == K::Compaction) queue_overlap_debt_compaction(core, task.scope.branch);
  }
}

bool durable_maintenance_wake_step(DurableRuntime& durable, CacheRuntime& core, LockedRuntime& lock,
                                   const std::function<bool()>& stop) {
  if (!admit_open_operation(core.lifecycle) || durable.closed) return false;
  const PendingMaintenanceTask* next = next_durable_maintenance_task(core);
  // A flush goes first (it frees memory commits may wait for); the staging
  // of flushed tables before anything else.
  if ((next == nullptr || next->request.kind != K::Flush) && table_manifest_staging_due(durable.flush)) {
    const MutexRelease release = [&lock](const std::function<void()>& work) { lock.unlocked(work); };
    return stage_due_table_manifests(durable, core, &release);
  }
  if (next == nullptr) return false;
  const std::uint64_t task_id = next->task_id;
  const MaintenanceTaskRequest request = next->request;
  const MaintenanceTaskKind kind = request.kind;
  if (kind == K::Quarantine || kind == K::Purge || kind == K::Repair || kind == K::CachePreheat) {
    // The reclaim runner completes the task and queues its follow-ups.
    const MutexRelease release = [&lock](const std::function<void()>& work) { lock.unlocked(work); };
    return run_queued_reclaim_task(durable, core, task_id, &release).has_value();
  }
  if (kind == K::Materialization) {
    auto ran = run_queued_durable_materialization(durable, core, task_id);
    if (ran && ran->has_value()) after_durable_rewrite_pass(durable, core, request, **ran);
    return ran && ran->has_value();
  }
  if (kind == K::HealthCollection) {
    // Nothing durable to collect: the in-memory core answers it.
    auto ran = run_queued_cache_task(core, task_id);
    return ran && ran->has_value();
  }
  // The lane runner completes the task, and frees its lane even when the
  // body throws; the body holds the mutex again whenever it returns.
  auto ran = lane_run(core.queue, core.lifecycle, select_task(task_id),
                      [&](const PendingMaintenanceTask& task) -> std::expected<MaintenancePassReport, LifecycleError> {
                        return run_durable_maintenance_task(durable, core, task.request, &lock, stop);
                      });
  if (!ran) {
    log_event(LogLevel::Warn, kLog, "maintenance task failed", {{"reason", ran.error().message()}});
    return true;
  }
  if (ran->has_value()) {
    if (kind == K::Compaction) {
      after_durable_rewrite_pass(durable, core, request, **ran);
    } else if (kind == K::Flush) {
      refresh_all_branch_facts(durable, core);
    }
  }
  return ran->has_value();
}

namespace {

// The charged bytes that write pressure is measured by. The open tables'
// readers (their indexes and filters) grow with the stored data, and neither
// a slower writer nor a flush gives them back: counted whole, a database a
// few hundred times its budget would hold every writer at the throttle's
// longest delay for good. They count up to their own pool; what lies past it
// is reported as memory use but does not press on writes.
std::uint64_t write_pressure_charged_bytes(const CacheRuntime& core) {
  const std::uint64_t charged = storage_budget_charged_bytes(*core.ledger);
  const std::uint64_t readers = core.flushed_table_bytes.total();
  const std::uint64_t pool = core.ledger->budget().table_reader_bytes;
  return readers > pool ? charged - std::min(charged, readers - pool) : charged;
}

constexpr std::chrono::milliseconds kOtherBranchSweepInterval{50};

// The sweep's clock: the steady clock read at the kernel's tick, which costs
// a memory read where the precise one reads the processor's counter. Every
// commit asks whether the sweep is due; a tick (a few milliseconds) is
// nothing beside its interval.
std::chrono::steady_clock::time_point sweep_clock_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

// Reads the held bytes as kept: every commit re-measures its own branch
// and every flush, compaction or branch change the branches it touched, so
// a commit need not walk every branch of the database to grade the budget.
BudgetPressureGrade durable_budget_grade(CacheRuntime& core) {
  return budget_pressure_grade(write_pressure_charged_bytes(core), core.ledger->budget().total_bytes);
}

DurableBranchPressure durable_branch_pressure(CacheRuntime& core, const BranchId& branch) {
  return durable_branch_pressure(core, branch, find_registry_entry(core.registry, branch));
}

namespace {

// The assessment's fields that do not depend on the branch's tables.
PressureAssessment settled_assessment(const CacheRuntime& core, const BranchId& branch) {
  PressureAssessment assessment;
  assessment.branch = branch;
  assessment.presence = 2;
  const std::uint64_t charged = write_pressure_charged_bytes(core);
  const std::uint64_t total = core.ledger->budget().total_bytes;
  assessment.budget_use_permille =
      total == 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(charged) * 1000 / total);
  return assessment;
}

bool live_entry(const BranchRegistryEntry* entry) { return entry != nullptr && !entry->descriptor.deleted && entry->state; }

}  // namespace

DurableBranchPressure durable_branch_pressure(CacheRuntime& core, const BranchId& branch,
                                              const BranchRegistryEntry* entry) {
  DurableBranchPressure out;
  out.assessment = settled_assessment(core, branch);
  if (!live_entry(entry)) return out;
  out.pressure = branch_pressure_task_requests(*entry->state, core.queue.queued_count(), core.ledger->budget());
  out.relief = out.pressure.request;
  out.assessment.relief_requested = out.relief.has_value();
  out.assessment.level = out.pressure.level;
  out.assessment.reason = out.pressure.reason;
  return out;
}

PressureAssessment durable_branch_assessment(CacheRuntime& core, const BranchId& branch,
                                             const BranchRegistryEntry* entry) {
  PressureAssessment assessment = settled_assessment(core, branch);
  if (!live_entry(entry)) return assessment;
  const BranchAdmissionGrade grade =
      branch_admission_grade(*entry->state, core.queue.queued_count(), core.ledger->budget());
  assessment.relief_requested = grade.relief_requested;
  assessment.level = grade.level;
  assessment.reason = grade.reason;
  return assessment;
}

namespace {

bool is_rewrite_request(const MaintenanceTaskRequest& request) {
  return request.kind == K::Compaction || request.kind == K::Materialization;
}

// A rewrite of the branch in flight already relieves its rewrite pressure:
// queued beside it, a second one would run on what the first left behind.
bool rewrite_relief_in_flight(const CacheRuntime& core, const MaintenanceTaskRequest& request) {
  return is_rewrite_request(request) && core.queue.has_active_rewrite_for_branch(request);
}

// Whether a branch's relief is queued from its pressure. A flush always is.
// A rewrite is queued here only once it holds writers back: below that, the
// flush that adds a level-0 table queues the compaction it calls for, and
// one queued again after every commit would merge level 0 at the pace of
// the commits instead of the flushes.
bool queues_pressure_relief(const CacheRuntime& core, const DurableBranchPressure& pressure) {
  if (!pressure.relief) return false;
  if (!is_rewrite_request(*pressure.relief)) return true;
  return pressure.assessment.level == WriteAdmission::BlockMutatingAdmission &&
         !rewrite_relief_in_flight(core, *pressure.relief);
}

}  // namespace

PressureScheduleReport schedule_pressure_maintenance(DurableRuntime& durable, CacheRuntime& core,
                                                     const BranchId& branch) {
  PressureScheduleReport report;
  const BudgetPressureGrade grade = durable_budget_grade(core);
  const bool under_pressure = grade != BudgetPressureGrade::Normal;
  report.pressure = durable_branch_pressure(core, branch);
  // Relief that just failed (a full disk, a directory it may not write) is
  // not queued again at once: every wake would otherwise run it again and
  // keep the workers busy failing. A commit held back for it queues it
  // itself, and gives up after a few failures.
  if (relief_backing_off(core.queue.relief_failures(), std::chrono::steady_clock::now())) return report;
  if (report.pressure.assessment.level == WriteAdmission::Background && under_pressure) {
    report.pressure.relief.reset();
    report.pressure.assessment.relief_requested = false;
  } else if (queues_pressure_relief(core, report.pressure)) {
    report.queued = *report.pressure.relief;
    const bool pending = already_pending(core, *report.queued);
    auto queued = enqueue(core, *report.queued);
    if (!queued) {
      report.error = queued.error();
      report.outcome = PressureScheduleOutcome::EnqueueFailed;
    } else {
      report.outcome = pending ? PressureScheduleOutcome::QueuedCoalesced : PressureScheduleOutcome::QueuedNew;
    }
  }
  // The rewrites a budget under pressure calls for on this branch, the
  // Background ones left out (under a Normal budget the flushes queue the
  // rewrites, as above). A failed enqueue is dropped: the next commit or
  // wake asks again.
  if (const BranchRegistryEntry* entry = find_registry_entry(core.registry, branch);
      under_pressure && entry != nullptr && !entry->descriptor.deleted && entry->state) {
    for (const MaintenanceTaskRequest& rewrite : rewrite_candidate_task_requests(*entry->state, grade)) {
      if (!rewrite_relief_in_flight(core, rewrite)) (void)enqueue(core, rewrite);
    }
  }
  if (core.lifecycle.state != LifecycleState::Open) return report;
  // The other branches: each queues its own relief; a failure ends the sweep.
  // A branch queues its relief itself when its own commit freezes a table,
  // so this sweep only catches relief that could not be queued then (a full
  // queue, a back-off). It walks every branch of the database: run after
  // every commit it would make a write cost more the more branches exist.
  const auto now = sweep_clock_now();
  if (now - durable.last_pressure_sweep < kOtherBranchSweepInterval) return report;
  durable.last_pressure_sweep = now;
  for (const auto& [id, entry] : core.registry.entries) {
    if (id == branch || entry.descriptor.deleted || !entry.state) continue;
    DurableBranchPressure other = durable_branch_pressure(core, id);
    if (!queues_pressure_relief(core, other) || (other.assessment.level == WriteAdmission::Background && under_pressure)) {
      continue;
    }
    if (!enqueue(core, *other.relief)) break;
  }
  return report;
}

void schedule_commit_pressure_relief(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch,
                                     bool admitted_in_hold) {
  const BranchRegistryEntry* entry = find_registry_entry(core.registry, branch);
  // Frozen tables and a rewrite that holds writers back call for relief at
  // once. A commit admitted in this same hold of the runtime lock had no
  // blocking rewrite, or frozen tables beside it: admission refuses a
  // blocking rewrite unless frozen tables rank first, the commit only adds
  // frozen tables, and no table install could run in between. Its rewrite
  // pressure need not be graded again.
  bool relief = false;
  if (entry != nullptr && !entry->descriptor.deleted && entry->state) {
    const BranchState& state = *entry->state;
    relief = !state.frozen.empty();
    if (!relief && !admitted_in_hold) {
      const auto rewrite = graded_rewrite_pressure(state);
      relief = rewrite && rewrite->severity == PressureSeverity::Blocking;
    }
  }
  if (!relief && sweep_clock_now() - durable.last_pressure_sweep < kOtherBranchSweepInterval) return;
  (void)schedule_pressure_maintenance(durable, core, branch);
}

std::expected<MutatingAdmission, LifecycleError> durable_commit_admission(CacheRuntime& core, const BranchId& branch,
                                                                          const BranchRegistryEntry* entry,
                                                                          std::optional<PressureAssessment>& assessment) {
  assessment = durable_branch_assessment(core, branch, entry);
  return mutating_admission_error(*assessment, core.blocked_branches);
}

std::expected<void, LifecycleError> admit_commit_budget(CacheRuntime& core, const BranchId& branch,
                                                        const BranchRegistryEntry* entry, const CommitRequest& request) {
  const auto size_of = [](const StampedMutation& m) {
    return CommitRowSize{encoded_physical_key_size(m.key) + 8,
                         m.kind == StampedMutation::Kind::Put ? m.value.size() : 0};
  };
  auto estimate = with_commit_row_sizes(request.mutations, size_of, [](std::span<const CommitRowSize> sizes) {
    return estimate_commit_bytes(sizes);
  });
  if (!estimate) return std::unexpected(std::move(estimate.error()));
  // The member's admission found the branch under this same lock.
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) {
    return std::unexpected(wrap_commit_runtime_error(CommitRuntimeError{CommitRuntimeError::BranchNotFound{branch}}));
  }
  const BranchState& state = *entry->state;
  const bool frozen_waiting = !state.frozen.empty();
  auto held_back = [&](StaticText reason) {
    return std::unexpected(L{L::StoragePressureRejected{branch, WriteAdmission::BlockMutatingAdmission,
                                                        PressureReason::FrozenBacklog, frozen_waiting, reason}});
  };
  auto overflows = check_commit_and_rotation_budget(*core.ledger, *estimate, branch_table_figures(state));
  if (!overflows) return std::unexpected(std::move(overflows.error()));
  if (*overflows) {
    // With no frozen table left, the table the commit rotates into is
    // flushed on its own as soon as it is frozen: refusing it would refuse
    // a valid command for good (the commit's own charge admits it too).
    if (!frozen_waiting) return {};
    return held_back(kIncomingCommitAfterRotation);
  }
  // The commit's own charge also refuses an active table that can no longer
  // rotate and the budget's frozen-table count; while frozen tables wait,
  // their flush makes that room, so the commit waits for it instead. The
  // estimate as one row keeps the answer on the safe side of the charge.
  if (frozen_waiting) {
    const CommitRowSize whole{*estimate, 0};
    auto charged = check_row_sizes_for_branch(state, std::span<const CommitRowSize>(&whole, 1), core.ledger->budget(), true);
    if (!charged && charged.error().is<L::StorageBudgetExceeded>()) return held_back(kMutatingAdmissionReason);
  }
  return {};
}

WalGrowthStep queue_wal_growth_checkpoint(DurableRuntime& durable, CacheRuntime& core) {
  const WalGrowthPolicyConfig& policy = core.facts.config.wal_growth;
  if (!policy.enabled || durable.closed || core.lifecycle.state != LifecycleState::Open) return {};
  const std::uint64_t last = core.visible_version.value;
  const std::uint64_t mark = durable_checkpoint_watermark(durable).value_or(0);
  const std::uint64_t since = last > mark ? last - mark : 0;
  // Every commit group asks; nearly always the figures the WAL last
  // published, the same the inventory would answer, call for nothing, and
  // the WAL mutex is left to the appends.
  if (const auto figures = durable.wal->retained_figures()) {
    WalInventoryFacts published;
    published.retained_segments = figures->segments;
    published.retained_bytes = figures->bytes;
    if (wal_growth_trigger(policy, published, since) == WalGrowthTrigger::None) return {};
  }
  auto facts = durable.wal->with_service([](WalService& service) { return wal_inventory_facts(service); });
  if (!facts) return {};
  if (wal_growth_trigger(policy, *facts, since) == WalGrowthTrigger::None) return {};
  WalGrowthStep step;
  if (core.queue.lane_running_count(kCheckpointLane) != 0) {
    // The checkpoint in flight truncates the log this growth is measured
    // on; queued now, a second one would start the moment it ends.
    step.deferred = defer_wal_growth_maintenance();
  } else if (auto queued = enqueue(core, checkpoint_task()); !queued) {
    log_event(LogLevel::Debug, kLog, "WAL growth checkpoint was not queued", {{"reason", queued.error().message()}});
    step.deferred = defer_wal_growth_maintenance();
  } else {
    step.queued = true;
  }
  step.blocking = facts->retained_bytes > saturating_add(policy.max_retained_wal_bytes, policy.max_retained_wal_bytes) ||
                  facts->retained_segments > saturating_add(policy.max_retained_wal_segments, policy.max_retained_wal_segments);
  return step;
}

bool queue_quiet_checkpoint(DurableRuntime& durable, CacheRuntime& core, std::chrono::steady_clock::time_point now) {
  if (durable.closed || core.lifecycle.state != LifecycleState::Open) return false;
  const std::uint64_t visible = core.visible_version.value;
  if (durable.checkpoint.observe_visible(visible, now)) return false;
  if (!durable.checkpoint.quiet_for(visible, now, std::chrono::milliseconds(core.facts.config.quiescence_debounce_millis))) {
    return false;
  }
  if (visible <= durable_checkpoint_watermark(durable).value_or(0)) return false;
  auto facts = durable.wal->with_service([](WalService& service) { return wal_inventory_facts(service); });
  if (!facts || facts->retained_bytes < kQuietCheckpointWalBytes) return false;
  // The next attempt waits for another quiet interval, whatever this one does.
  durable.checkpoint.restart_quiet(now);
  if (already_pending(core, checkpoint_task())) return false;
  return enqueue(core, checkpoint_task()).has_value();
}

MaintenancePassReport execute_close_maintenance_task(DurableRuntime& durable, CacheRuntime& core,
                                                     const PendingMaintenanceTask& task,
                                                     std::optional<CloseQuarantineResult>* quarantine) {
  const MaintenanceTaskRequest& r = task.request;
  switch (r.kind) {
    case K::Quarantine: {
      QuarantinePassCounts counts;
      auto ran = run_quarantine_task(durable, core, r, &counts);
      if (!ran) return failed_pass_report(std::move(ran.error()));
      if (quarantine != nullptr) {
        *quarantine = CloseQuarantineResult{counts, ran->outcome == MaintenanceOutcome::Deferred};
      }
      return std::move(*ran);
    }
    case K::Purge: {
      auto ran = run_purge_task(durable, core, r);
      if (!ran) return failed_pass_report(std::move(ran.error()));
      return std::move(*ran);
    }
    case K::Flush:
      // The close drains the branch a flush names; a global flush reaches
      // the close only as a task a stopped worker left running, and drains
      // every branch as it would have.
      if (r.scope.tag != MaintenanceScope::Tag::Branch && r.scope.tag != MaintenanceScope::Tag::Global) {
        return failed_pass_report(L{L::MaintenanceTaskFailed{"flush drain task must target a branch"}});
      }
      return run_durable_flush_task(durable, core, r);
    case K::Checkpoint: return deferred("checkpoint deferred during close: the close publishes its own checkpoint");
    case K::FlushWatermark: return deferred("flush watermark maintenance is deferred during close");
    case K::WalTruncation: return run_wal_truncation_task(durable, r);
    case K::Compaction: return deferred("compaction is deferred during close");
    case K::CachePreheat: return deferred("cache preheat is deferred during close");
    case K::HealthCollection: return pass_report(MaintenanceOutcome::Nothing);
    default: break;
  }
  return deferred("maintenance task kind is not available in this build");
}

namespace {

// The reclaim cycles of a close, within what is left of its budget: a
// quarantine pass moves what nothing references any more, and when it moved
// something a purge of the seeded branch removes it, so a database closed
// after heavy compaction does not leave its replaced tables for the next
// open. Another cycle follows while the last pass left candidates beyond its
// batch and was not deferred. A failure to queue or run ends the cycles and
// is dropped: what is left waits for the next open's passes.
std::uint64_t run_close_reclaim_cycles(CacheRuntime& core,
                                       std::optional<std::chrono::nanoseconds> budget,
                                       std::chrono::steady_clock::time_point start,
                                       std::optional<CloseQuarantineResult>& slot,
                                       const MaintenanceTaskBody& body) {
  std::uint64_t ran = 0;
  if (!budget) return ran;
  auto queue_and_run = [&](const MaintenanceTaskRequest& task) {
    if (!core.queue.enqueue_task_coalescing(task, core.lifecycle)) return false;
    auto drained = run_drain_lane(core.queue, core.lifecycle, body);
    if (!drained) return false;
    ran = saturating_add(ran, drained->count);
    return true;
  };
  while (std::chrono::steady_clock::now() - start < *budget) {
    slot.reset();
    if (!queue_and_run(new_quarantine_task())) break;
    if (!slot) break;
    const CloseQuarantineResult pass = *slot;
    if (pass.counts.quarantined > 0 && !queue_and_run(new_purge_task(core.seeded_branch))) break;
    if (pass.deferred || pass.counts.remaining == 0) break;
  }
  return ran;
}

}  // namespace

std::expected<CloseDrainCounts, LifecycleError> drain_maintenance_for_close(
    DurableRuntime& durable, CacheRuntime& core, std::optional<std::chrono::nanoseconds> budget) {
  CloseDrainCounts counts;
  const std::uint64_t canceled_before = core.queue.counters().canceled;
  (void)core.queue.discard_non_drain_tasks();
  std::optional<CloseQuarantineResult> quarantine;
  const MaintenanceTaskBody body =
      [&](const PendingMaintenanceTask& task) -> std::expected<MaintenancePassReport, LifecycleError> {
    return execute_close_maintenance_task(durable, core, task, &quarantine);
  };
  // Tasks a stopped worker left active run again, to their end.
  while (core.queue.any_running()) {
    auto ran = run_close_drain_task(core.queue, core.lifecycle, body);
    if (!ran) return std::unexpected(ran.error());
    if (!ran->has_value()) break;
    counts.tasks_run = saturating_add(counts.tasks_run, 1);
  }
  const auto start = std::chrono::steady_clock::now();
  auto drained = run_drain_lane_within_budget(core.queue, core.lifecycle, body, budget, start);
  if (!drained) return std::unexpected(drained.error());
  counts.tasks_run = saturating_add(counts.tasks_run, drained->count);
  counts.tasks_run = saturating_add(counts.tasks_run, run_close_reclaim_cycles(core, budget, start, quarantine, body));
  counts.canceled = core.queue.counters().canceled - canceled_before;
  return counts;
}

}  // namespace velmor::storage
