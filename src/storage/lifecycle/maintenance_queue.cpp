/*
 * Holds maintenance tasks from admission to completion and keeps the statistics of their passes. A
 * request is either merged into a matching pending task or appended; starting moves a task from
 * the pending to the active list if its lane has room, and completion removes it and accounts for
 * its report. That accounting feeds the counters, the relief retry delay, the ring of recent
 * failures and the reclaim figures that say whether a sweep is due. Admission and starting through
 * the admit calls depend on the runtime's lifecycle record. There is no locking here, so callers
 * must serialize access.
 */
#include "storage/lifecycle/maintenance_queue.h"

#include <algorithm>

#include "core/saturating.h"
#include "storage/lifecycle/pressure_admission.h"

namespace velmor::storage {
namespace {

void bump(std::uint64_t& counter, std::uint64_t by = 1) {
  // Saturates instead of wrapping. The test subtracts from the maximum, which cannot overflow:
  // with the counter at UINT64_MAX - 1 and by = 3, 3 > 1 holds and the counter stops at
  // UINT64_MAX.
  counter = by > UINT64_MAX - counter ? UINT64_MAX : counter + by;
}


bool is_rewrite(MaintenanceTaskKind kind) {
  return kind == MaintenanceTaskKind::Compaction || kind == MaintenanceTaskKind::Materialization;
}

}  // namespace

std::uint64_t compaction_lane_count_from_env() { return compaction_lanes_from_env(); }

// --- admission ---------------------------------------------------------------

EnqueueOutcome MaintenanceQueue::outcome(std::uint64_t id, bool coalesced) const {
  return EnqueueOutcome{id, pending_.size(), counters_, coalesced};
}

std::optional<EnqueueOutcome> MaintenanceQueue::absorb(const MaintenanceTaskRequest& request) {
  // Merging looks at pending tasks only. A matching task that is already running does not absorb
  // the request, so a new entry is queued behind it.
  if (!request.coalescing) return std::nullopt;
  for (auto& t : pending_) {
    if (!same_maintenance_task(t.request, request)) continue;
    if (request.kind == MaintenanceTaskKind::FlushWatermark) {
      auto& mine = t.request.flush_watermark_candidate;
      const auto& theirs = request.flush_watermark_candidate;
      // The merged task takes the higher watermark: 40 and 55 give 55. If either side has none,
      // the result has none, so a request without a candidate is not narrowed to the other's
      // value.
      mine = mine && theirs ? std::optional(std::max(*mine, *theirs)) : std::nullopt;
    }
    bump(counters_.coalesced);
    // The caller gets the id of the task already queued, not a new one.
    return outcome(t.task_id, true);
  }
  return std::nullopt;
}

std::expected<EnqueueOutcome, LifecycleError> MaintenanceQueue::insert(const MaintenanceTaskRequest& request) {
  // Zero is not a valid task id: a report uses it to mean that no task has been stamped yet.
  if (next_id_ == 0) {
    return std::unexpected(
        LifecycleError{LifecycleError::InvalidConfig{"maintenance_task_id", "maintenance task id must be nonzero"}});
  }
  PendingMaintenanceTask task;
  task.task_id = next_id_;
  // Sequence follows the id, so among tasks of equal priority the one queued first has the lower
  // sequence.
  task.sequence = next_id_;
  task.request = request;
  // The counter stops at its maximum rather than wrapping to zero, which the check above refuses.
  if (next_id_ != UINT64_MAX) ++next_id_;
  pending_.push_back(std::move(task));
  bump(counters_.enqueued);
  // Measured after the append, so the peak includes the new task.
  counters_.peak_queue_depth = std::max<std::uint64_t>(counters_.peak_queue_depth, pending_.size());
  return outcome(pending_.back().task_id, false);
}

std::expected<EnqueueOutcome, LifecycleError> MaintenanceQueue::admit(const MaintenanceTaskRequest& request,
                                                                      const RuntimeLifecycle& lifecycle,
                                                                      const StorageBudget& budget,
                                                                      const MaterializationBinder& bind) {
  // The state is tested before merging, so even a duplicate request is refused unless the runtime
  // is Open.
  if (auto ok = admit_open_operation(lifecycle); !ok) return std::unexpected(ok.error());
  // Merging comes before the capacity and budget checks because it adds no entry; a full queue
  // still accepts a duplicate.
  if (auto absorbed = absorb(request)) return *absorbed;
  if (pending_.size() >= capacity_) {
    bump(counters_.rejected_full);
    return std::unexpected(LifecycleError{LifecycleError::MaintenanceQueueFull{"maintenance queue is full"}});
  }
  BudgetUsage usage;
  const auto q = static_cast<std::size_t>(BudgetPool::MaintenanceQueue);
  // The budget charges running tasks too, while the capacity check above counts pending ones only.
  // With 3 pending and 2 running, 5 entries are in use before this one is added.
  usage.used_count[q] = pending_.size() + active_.size();
  usage.used_bytes[q] = saturating_mul(usage.used_count[q], kMaintenanceQueueEntryBytes);
  if (auto fits = add_budget_usage(budget, usage, BudgetPool::MaintenanceQueue, kMaintenanceQueueEntryBytes, 1,
                                   "maintenance queue would exceed storage budget");
      !fits) {
    return std::unexpected(fits.error());
  }
  MaintenanceTaskRequest admitted = request;
  // Binding runs last, once the request is known to fit. If it fails, nothing has been queued and
  // no id has been used.
  if (bind) {
    auto bound = bind(request);
    if (!bound) return std::unexpected(bound.error());
    admitted = std::move(*bound);
  }
  return insert(admitted);
}

std::expected<std::uint64_t, LifecycleError> MaintenanceQueue::enqueue(const MaintenanceTaskRequest& request,
                                                                       const RuntimeLifecycle& lifecycle,
                                                                       const StorageBudgetLedger& ledger,
                                                                       const MaterializationBinder& bind) {
  auto admitted = admit(request, lifecycle, ledger.budget(), bind);
  if (!admitted) return std::unexpected(admitted.error());
  return admitted->task_id;
}

std::expected<EnqueueOutcome, LifecycleError> MaintenanceQueue::enqueue_task_coalescing(
    const MaintenanceTaskRequest& request, const RuntimeLifecycle& lifecycle) {
  // The close path takes only work that must finish before closing. It requires Closing instead of
  // Open, and applies the capacity limit but neither the budget check nor a binder.
  if (!request.drain_before_close) {
    return std::unexpected(LifecycleError{
        LifecycleError::MaintenanceTaskFailed{"close-time enqueue admits only drain-before-close tasks"}});
  }
  if (auto ok = admit_closing_step(lifecycle); !ok) return std::unexpected(ok.error());
  if (auto absorbed = absorb(request)) return *absorbed;
  if (pending_.size() >= capacity_) {
    bump(counters_.rejected_full);
    return std::unexpected(LifecycleError{LifecycleError::MaintenanceQueueFull{"maintenance queue is full"}});
  }
  return insert(request);
}

// --- lanes and selection -------------------------------------------------------

std::uint64_t MaintenanceQueue::lane_running_count(MaintenanceLane lane) const {
  return static_cast<std::uint64_t>(std::count_if(active_.begin(), active_.end(), [lane](const auto& t) {
    return maintenance_lane(t.request.kind) == lane;
  }));
}

std::optional<std::size_t> MaintenanceQueue::next_startable(
    const std::function<bool(const PendingMaintenanceTask&)>& match) const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const auto& t = pending_[i];
    // A task whose lane is full is passed over rather than waited for, so it does not hold back
    // tasks of other lanes.
    if (!match(t) || !lane_has_room(maintenance_lane(t.request.kind))) continue;
    // The lower priority value wins, then the lower sequence: priority 1 with sequence 9 starts
    // before priority 2 with sequence 3.
    if (!best || std::pair(t.request.priority, t.sequence) <
                     std::pair(pending_[*best].request.priority, pending_[*best].sequence)) {
      best = i;
    }
  }
  return best;
}

std::optional<std::size_t> MaintenanceQueue::next_startable_task_for_target(std::uint64_t task_id) const {
  // An empty result has two meanings: the task is not pending, or its lane has no room right now.
  return next_startable([task_id](const PendingMaintenanceTask& t) { return t.task_id == task_id; });
}

// --- starting and completing ---------------------------------------------------

std::expected<PendingMaintenanceTask, LifecycleError> MaintenanceQueue::take_into_lane(std::size_t position) {
  if (position >= pending_.size()) {
    return std::unexpected(LifecycleError{LifecycleError::MaintenanceTaskFailed{"maintenance task is not queued"}});
  }
  // Room is tested here as well, so the lane limit holds whichever way the position was chosen.
  if (!lane_has_room(maintenance_lane(pending_[position].request.kind))) {
    return std::unexpected(
        LifecycleError{LifecycleError::MaintenanceTaskFailed{"maintenance task lane is already active"}});
  }
  // Move the task out before erasing, since the erase destroys its slot and shifts the positions
  // after it.
  PendingMaintenanceTask task = std::move(pending_[position]);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(position));
  task.running = true;
  // Remember how many sweep marks existed when this sweep began. Its completion compares the two
  // counts to notice garbage marked while it ran.
  if (task.request.kind == MaintenanceTaskKind::Quarantine) sweep_marks_at_start_ = sweep_marks_;
  // The active list keeps its own copy and the caller gets another, so completion has to find the
  // task by id.
  active_.push_back(task);
  bump(counters_.started);
  return task;
}

std::expected<std::optional<PendingMaintenanceTask>, LifecycleError> MaintenanceQueue::admit_task(
    const RuntimeLifecycle& lifecycle, std::uint64_t task_id) {
  if (auto ok = admit_open_operation(lifecycle); !ok) return std::unexpected(ok.error());
  auto position = next_startable_task_for_target(task_id);
  // Nothing startable is a normal answer, an empty optional; errors are kept for a wrong lifecycle
  // state or a failed move into the lane.
  if (!position) return std::optional<PendingMaintenanceTask>{};
  auto taken = take_into_lane(*position);
  if (!taken) return std::unexpected(taken.error());
  return std::optional<PendingMaintenanceTask>(std::move(*taken));
}

std::expected<std::optional<PendingMaintenanceTask>, LifecycleError> MaintenanceQueue::admit_next_task(
    const RuntimeLifecycle& lifecycle, MaintenanceTaskKind kind) {
  const PendingMaintenanceTask* next = next_pending(kind);
  if (next == nullptr) {
    // With no task of this kind the state still has to be checked, or a closed runtime would look
    // like one that merely has no work.
    if (auto ok = admit_open_operation(lifecycle); !ok) return std::unexpected(ok.error());
    return std::optional<PendingMaintenanceTask>{};
  }
  // Only the id is passed on, because starting the task erases its entry from the pending list. If
  // its lane is full, the result is an empty optional.
  return admit_task(lifecycle, next->task_id);
}

const PendingMaintenanceTask* MaintenanceQueue::start(std::uint64_t task_id) {
  auto position = next_startable_task_for_target(task_id);
  // The lifecycle is not consulted on this path, and both an unstartable task and a failed move
  // give null.
  if (!position || !take_into_lane(*position)) return nullptr;
  // The task was just appended, so it is the last one. The pointer must not be kept across later
  // changes to the active list.
  return &active_.back();
}

void MaintenanceQueue::write_ring(RecentMaintenanceTask entry) {
  // The write count keeps growing and its remainder picks the slot, so a full ring overwrites its
  // oldest entry.
  ring_[ring_writes_ % ring_.size()] = entry;
  ++ring_writes_;
}

namespace {

bool is_relief_kind(MaintenanceTaskKind kind) {
  return kind == MaintenanceTaskKind::Flush || kind == MaintenanceTaskKind::Compaction ||
         kind == MaintenanceTaskKind::Materialization;
}

}  // namespace

std::chrono::milliseconds relief_retry_delay(std::uint64_t consecutive) {
  if (consecutive == 0) return std::chrono::milliseconds(0);
  // The delay doubles with each failure in a row: 100 ms after the first, 200 after the second,
  // 3200 after the sixth. The seventh would give 6400 and is cut to 5000. Capping the doublings at
  // 6 keeps the shift small however long the streak is.
  const std::uint64_t doublings = std::min<std::uint64_t>(consecutive - 1, 6);
  return std::min(std::chrono::milliseconds(100) * (std::int64_t{1} << doublings), std::chrono::milliseconds(5000));
}

bool relief_backing_off(const ReliefFailures& failures, std::chrono::steady_clock::time_point now) {
  // The end of the delay is exclusive: at exactly last_at plus the delay a retry is allowed.
  return failures.consecutive != 0 && now < failures.last_at + relief_retry_delay(failures.consecutive);
}

void MaintenanceQueue::note_relief_failure(MaintenanceTaskKind kind, const LifecycleError& error) {
  if (!is_relief_kind(kind)) return;
  bump(relief_.total);
  bump(relief_.consecutive);
  relief_.last = error;
  // The steady clock matches the time type used by the backoff test and is not moved by wall-clock
  // changes.
  relief_.last_at = std::chrono::steady_clock::now();
}

void MaintenanceQueue::note_relief(MaintenanceTaskKind kind, const MaintenancePassReport& report) {
  if (!is_relief_kind(kind)) return;
  switch (pass_status(report)) {
    case MaintenancePassStatus::Failed:
      // The report's own error is preferred; otherwise its note is wrapped as a task failure, so
      // the stored last error is set in either case.
      note_relief_failure(kind, report.error ? *report.error
                                             : LifecycleError{LifecycleError::MaintenanceTaskFailed{
                                                   pass_note(report) ? StaticText::from_static(*pass_note(report))
                                                                     : StaticText("maintenance task failed")}});
      break;
    case MaintenancePassStatus::Completed:
      // Only a completed pass that achieved something ends the failure streak. One that found
      // nothing to do leaves the delay in force, as do deferred and canceled passes. The total is
      // not reset.
      if (report.state_changes != 0 || report.outcome == MaintenanceOutcome::Reclaimed) {
        relief_.consecutive = 0;
        relief_.last.reset();
      }
      break;
    default: break;
  }
}

void MaintenanceQueue::account_report(MaintenancePassReport& report, const PendingMaintenanceTask& task) {
  // Stamping must come first: the reclaim record reads the report's kind and scope, and the
  // failure entry below reads the note that stamping may add.
  mark_task_failed(report, task.task_id, task.request);
  note_relief(task.request.kind, report);
  record_reclaim_pass(report);
  switch (pass_status(report)) {
    case MaintenancePassStatus::Completed: bump(counters_.completed); break;
    case MaintenancePassStatus::Deferred: bump(counters_.deferred); break;
    case MaintenancePassStatus::Failed: {
      bump(counters_.failed);
      RecentMaintenanceTask entry;
      entry.message = pass_note(report);
      if (report.error) entry.error_code = lifecycle_error_code(*report.error);
      entry.kind = report.kind;
      write_ring(entry);
      break;
    }
    case MaintenancePassStatus::Canceled: bump(counters_.canceled); break;
  }
  // Progress advances for every status, so it shows that a task ended, not that it succeeded.
  bump(progress_);
}

void MaintenanceQueue::account_failure(const PendingMaintenanceTask& task, const LifecycleError& error) {
  // There is no report here, so the ring entry has no message and the reclaim statistics are left
  // alone.
  note_relief_failure(task.request.kind, error);
  bump(counters_.failed);
  write_ring(RecentMaintenanceTask{std::nullopt, lifecycle_error_code(error), task.request.kind});
  bump(progress_);
}

bool MaintenanceQueue::release_active(std::uint64_t task_id) {
  auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& t) { return t.task_id == task_id; });
  if (it == active_.end()) return false;
  // The task is dropped without any accounting: no counter, ring entry or progress changes.
  active_.erase(it);
  return true;
}

std::expected<MaintenancePassReport, LifecycleError> MaintenanceQueue::complete_task(std::uint64_t task_id,
                                                                                     MaintenancePassReport report) {
  auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& t) { return t.task_id == task_id; });
  if (it == active_.end()) {
    return std::unexpected(LifecycleError{
        LifecycleError::MaintenanceTaskFailed{"maintenance task completion requires an active task"}});
  }
  // Take the task out before the erase, because the accounting still needs its id and request.
  const PendingMaintenanceTask task = std::move(*it);
  active_.erase(it);
  account_report(report, task);
  return report;
}

std::expected<void, LifecycleError> MaintenanceQueue::complete(std::uint64_t task_id,
                                                               const MaintenancePassReport& report) {
  // The report is passed as a copy, so the stamped fields do not reach the caller's object. Use
  // complete_task to get the stamped report back.
  auto done = complete_task(task_id, report);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::optional<PendingMaintenanceTask> MaintenanceQueue::take_first_active() {
  if (active_.empty()) return std::nullopt;
  // The task leaves the active list, which frees its place in the lane, but its running flag stays
  // set.
  PendingMaintenanceTask task = std::move(active_.front());
  active_.erase(active_.begin());
  return task;
}

void MaintenanceQueue::restore_active_front(PendingMaintenanceTask task) {
  task.running = true;
  // Goes back to the front, where take_first_active took it from, so running_task names it again.
  active_.insert(active_.begin(), std::move(task));
}

void MaintenanceQueue::restore_pending(std::size_t position, PendingMaintenanceTask task) {
  task.running = false;
  // The list may have shrunk since the position was noted, so it is clamped: position 5 with 2
  // pending tasks inserts at the end. Start order is unaffected, since it follows priority and
  // sequence.
  position = std::min(position, pending_.size());
  pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(position), std::move(task));
}

std::uint64_t MaintenanceQueue::remove_pending(const std::function<bool(const PendingMaintenanceTask&)>& match) {
  // Only removes and reports how many; a caller that treats these tasks as canceled must count
  // them itself.
  return static_cast<std::uint64_t>(std::erase_if(pending_, match));
}

void MaintenanceQueue::count_canceled(std::uint64_t n) { bump(counters_.canceled, n); }
void MaintenanceQueue::count_drained_at_close() { bump(counters_.drained_at_close); }

// --- reclaim statistics ---------------------------------------------------------

void MaintenanceQueue::note_reclaim_backlog(std::uint64_t objects) {
  // Zero objects still counts as one, so a noted backlog is never recorded as empty.
  bump(reclaim_backlog_, std::max<std::uint64_t>(objects, 1));
  mark_sweep_due();
}

void MaintenanceQueue::mark_sweep_due() {
  sweep_due_ = true;
  // The count matters only by comparison: a sweep checks whether it differs from the value saved
  // at its start. The flag alone could not show that, since it may already be set when the sweep
  // begins.
  ++sweep_marks_;
}

void MaintenanceQueue::record_reclaim_pass(const MaintenancePassReport& report) {
  enum class Slot { None, Mark, Sweep, Purge, SnapshotPrune, WalTruncation };
  Slot slot = Slot::None;
  switch (report.kind) {
    case MaintenanceTaskKind::WalTruncation: slot = Slot::WalTruncation; break;
    case MaintenanceTaskKind::SnapshotPruning: slot = Slot::SnapshotPrune; break;
    case MaintenanceTaskKind::Retention:
      // Retention covers two kinds of work: with a branch scope it is recorded as a mark,
      // otherwise as snapshot pruning.
      slot = report.scope && report.scope->tag == MaintenanceScope::Tag::Branch ? Slot::Mark : Slot::SnapshotPrune;
      break;
    case MaintenanceTaskKind::Quarantine: slot = Slot::Sweep; break;
    case MaintenanceTaskKind::Purge: slot = Slot::Purge; break;
    default: break;
  }
  auto record = [&](Slot where, const ReclaimPass& pass) {
    std::optional<ReclaimPass>* target = nullptr;
    switch (where) {
      case Slot::Mark: target = &reclaim_.last_mark; break;
      case Slot::Sweep: target = &reclaim_.last_sweep; break;
      case Slot::Purge: target = &reclaim_.last_purge; break;
      case Slot::SnapshotPrune: target = &reclaim_.last_snapshot_prune; break;
      case Slot::WalTruncation: target = &reclaim_.last_wal_truncation; break;
      case Slot::None: return;
    }
    *target = pass;
    bump(reclaim_.total_passes);
    // Bytes from marks and sweeps stay in their last-pass record and are not added to the total.
    if (where == Slot::Purge || where == Slot::SnapshotPrune || where == Slot::WalTruncation) {
      bump(reclaim_.total_bytes_reclaimed, pass.bytes_reclaimed);
    }
    if (pass.outcome == MaintenanceOutcome::Reclaimed) bump(reclaim_.reclaimed_passes);
    if (pass.outcome == MaintenanceOutcome::Deferred) bump(reclaim_.deferred_passes);
    switch (where) {
      // Any recorded mark makes a sweep due, whatever its outcome.
      case Slot::Mark: mark_sweep_due(); break;
      case Slot::Sweep: {
        // A report recorded with no sweep started through the queue judges
        // as of now.
        const bool marked_since = sweep_marks_at_start_ && *sweep_marks_at_start_ != sweep_marks_;
        // The saved count serves one sweep only. Left in place, it would be compared against a
        // later report that did not start through the queue.
        sweep_marks_at_start_.reset();
        // The sweep is settled only if it changed nothing, left no objects and no mark arrived
        // meanwhile. If it began at 4 marks and there are now 5, another sweep stays due even
        // though this one found nothing.
        if (pass.outcome == MaintenanceOutcome::Nothing && report.remaining_objects == 0 && !marked_since) {
          sweep_due_ = false;
          reclaim_backlog_ = 0;
        } else {
          sweep_due_ = true;
        }
        break;
      }
      case Slot::Purge:
        if (pass.outcome == MaintenanceOutcome::Reclaimed) {
          // Subtract without going below zero: a backlog of 10 less 4 purged objects leaves 6,
          // while 12 purged objects leave 0.
          reclaim_backlog_ = pass.objects_affected >= reclaim_backlog_ ? 0 : reclaim_backlog_ - pass.objects_affected;
        }
        break;
      default: break;
    }
  };
  if (slot != Slot::None) {
    record(slot, ReclaimPass{reclaim_outcome(report), report.deferral_reason, report.bytes_reclaimed,
                             report.objects_affected, report.state_changes});
  }
  // A pass of another kind can carry a WAL truncation as one of its steps. It is recorded as a
  // pass of its own and adds one to the pass total, even when the task kind has no slot.
  if (report.wal_truncated_segments) {
    const WalTruncationResult& w = *report.wal_truncated_segments;
    // Failure outranks the segment count: a truncation that removed 3 segments and then failed is
    // recorded as Failed, still with its 3 segments.
    const MaintenanceOutcome o = w.failed ? MaintenanceOutcome::Failed
                                 : w.segments != 0 ? MaintenanceOutcome::Reclaimed
                                                   : MaintenanceOutcome::Nothing;
    // The step reports no byte count, so zero is recorded; its segments serve as both affected
    // objects and state changes.
    record(Slot::WalTruncation, ReclaimPass{o, std::nullopt, 0, w.segments, w.segments});
  }
}

// --- reading ----------------------------------------------------------------------

const PendingMaintenanceTask* MaintenanceQueue::find(std::uint64_t task_id) const {
  // Running tasks are searched before pending ones. The returned pointer refers into the list and
  // must not outlive a change to it.
  for (const auto& t : active_) {
    if (t.task_id == task_id) return &t;
  }
  for (const auto& t : pending_) {
    if (t.task_id == task_id) return &t;
  }
  return nullptr;
}

std::optional<std::uint64_t> MaintenanceQueue::running_task() const {
  if (active_.empty()) return std::nullopt;
  // Several lanes may be running at once; this names only the task at the front of the active
  // list.
  return active_.front().task_id;
}

std::uint64_t MaintenanceQueue::pending_reclaim_task_count() const {
  return static_cast<std::uint64_t>(std::count_if(pending_.begin(), pending_.end(), [](const auto& t) {
    switch (t.request.kind) {
      case MaintenanceTaskKind::WalTruncation:
      case MaintenanceTaskKind::SnapshotPruning:
      case MaintenanceTaskKind::Retention:
      case MaintenanceTaskKind::Quarantine:
      case MaintenanceTaskKind::Purge: return true;
      default: return false;
    }
  }));
}

bool MaintenanceQueue::has_active_rewrite_for_branch(const MaintenanceTaskRequest& request) const {
  using T = MaintenanceScope::Tag;
  const MaintenanceScope& want = request.scope;
  // A request without a branch conflicts with nothing here.
  if (!want.has_branch()) return false;
  for (const auto& t : active_) {
    if (!is_rewrite(t.request.kind)) continue;
    const MaintenanceScope& run = t.request.scope;
    if (!run.has_branch() || run.branch != want.branch) continue;
    // Unless both sides name a table level, sharing the branch is enough for a conflict.
    if (want.tag != T::TableLevel) return true;
    if (run.tag != T::TableLevel) return true;
    // Levels conflict when equal or adjacent: a request for level 3 is blocked by a rewrite at 2,
    // 3 or 4, but not at 5. The signed casts let the gap go negative.
    const int gap = static_cast<int>(run.level) - static_cast<int>(want.level);
    if (gap >= -1 && gap <= 1) return true;
  }
  return false;
}

std::uint64_t MaintenanceQueue::discard_non_drain_tasks() {
  const std::uint64_t removed = remove_pending([](const auto& t) { return !t.request.drain_before_close; });
  // The removed tasks will not run, so they are counted as canceled.
  count_canceled(removed);
  return removed;
}

std::vector<RecentMaintenanceTask> MaintenanceQueue::recent_maintenance_tasks() const {
  std::vector<RecentMaintenanceTask> out;
  for (std::uint64_t i = 0; i < ring_.size(); ++i) {
    // Starting at the next write slot gives oldest first once the ring has wrapped. With 4 slots
    // and 6 writes the order is 2, 3, 0, 1. Slots not yet written have no kind and are skipped.
    const auto& slot = ring_[(ring_writes_ + i) % ring_.size()];
    if (slot.kind) out.push_back(slot);
  }
  return out;
}

std::array<RecentMaintenanceTask, 4> MaintenanceQueue::recent_deferrals() const {
  std::array<RecentMaintenanceTask, 4> out{};
  const auto recent = recent_maintenance_tasks();
  // The copy has no bound of its own, so the ring must not have more than the 4 slots of the
  // result. With fewer entries the rest stay default.
  std::copy(recent.begin(), recent.end(), out.begin());
  return out;
}

}  // namespace velmor::storage
