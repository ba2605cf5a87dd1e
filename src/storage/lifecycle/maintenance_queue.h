#pragma once
// A runtime's maintenance state: the pending queue, the active list of tasks
// taken into their lanes, task ids, the ten queue and outcome counters, the
// ring of the four most recent failures and the reclaim statistics. It lives
// inside the runtime and is used only under the runtime's mutex; it has no
// lock of its own.
//
// Lanes bound how many tasks of related kinds run at once: the compaction
// lane admits up to `compaction_lane_count` tasks, every other lane one. A
// task holds its lane from the moment it leaves the pending queue for the
// active list until it leaves the active list again; occupancy is recounted
// from the active list on every test.
//
// Every pending or active task is charged 256 bytes and one task against the
// maintenance_queue pool of the storage budget; the charge is computed from
// the two list lengths at each admission, so it ends when a task leaves the
// active list.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/lifecycle/budget_ledger.h"
#include "storage/lifecycle/lifecycle_state.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/lifecycle/storage_budget.h"

namespace velmor::storage {

struct PendingMaintenanceTask {
  std::uint64_t task_id = 0;  // nonzero
  MaintenanceTaskRequest request;
  std::uint64_t sequence = 0;  // equal to the task id, never changes
  bool running = false;        // true while in the active list
};

// Saturating counters, in the order the status reports them.
struct MaintenanceCounters {
  std::uint64_t enqueued = 0;
  std::uint64_t coalesced = 0;
  std::uint64_t peak_queue_depth = 0;
  std::uint64_t started = 0;
  std::uint64_t completed = 0;
  std::uint64_t deferred = 0;
  std::uint64_t failed = 0;
  std::uint64_t canceled = 0;
  std::uint64_t drained_at_close = 0;
  std::uint64_t rejected_full = 0;

  friend bool operator==(const MaintenanceCounters&, const MaintenanceCounters&) = default;
};

// The failures of the passes that give memory back to writers (flush,
// compaction, materialization). A commit held back for memory gives up on
// maintenance that keeps failing, with the error that stopped it, and the
// pressure step backs off from queuing relief that fails again at once.
struct ReliefFailures {
  std::uint64_t total = 0;        // relief passes failed, ever (saturating)
  std::uint64_t consecutive = 0;  // since a relief pass last did work
  std::optional<LifecycleError> last;
  std::chrono::steady_clock::time_point last_at{};
};

// How long the pressure step waits before it queues relief again after
// `consecutive` failures in a row: 100 ms doubling up to 5 s, so a fault
// (a full disk, a directory it may not write) costs a few passes a second
// rather than every worker's whole time.
std::chrono::milliseconds relief_retry_delay(std::uint64_t consecutive);
// Whether relief should wait at `now` (false once a relief pass did work).
bool relief_backing_off(const ReliefFailures& failures, std::chrono::steady_clock::time_point now);

// One entry of the recent-failure ring.
struct RecentMaintenanceTask {
  std::optional<std::string_view> message;     // static text
  std::optional<std::string_view> error_code;  // the dotted code of the task's error
  std::optional<MaintenanceTaskKind> kind;     // absent: an empty slot

  friend bool operator==(const RecentMaintenanceTask&, const RecentMaintenanceTask&) = default;
};
// The older name of the ring entry.
using RecentDeferral = RecentMaintenanceTask;

// A successful admission: the id of the new entry or of the entry that
// absorbed the request, the pending length after it, the counters after it.
struct EnqueueOutcome {
  std::uint64_t task_id = 0;
  std::uint64_t queue_length = 0;
  MaintenanceCounters counters;
  bool coalesced = false;
};

// What the durable wake pass records about its wakes.
struct MaintenanceWakeStats {
  std::optional<std::uint64_t> last_opened_wake;
  std::optional<std::uint64_t> last_idle_wake;
  std::uint64_t opened_wakes = 0;
  std::uint64_t idle_wakes = 0;
};

// Binds a materialization request to the inherited layer it works on, at
// admission; any other request is returned unchanged.
using MaterializationBinder =
    std::function<std::expected<MaintenanceTaskRequest, LifecycleError>(const MaintenanceTaskRequest&)>;

// The charge of one queued or active task.
inline constexpr std::uint64_t kMaintenanceQueueEntryBytes = 256;
inline constexpr std::uint64_t kDefaultCompactionLanes = 4;

// VELMOR_COMPACTION_LANES: a valid unsigned decimal (one optional leading
// "+") gives that number, 0 gives 1; unset, empty, malformed or beyond 64
// bits gives 4.
std::uint64_t compaction_lane_count_from_env();

class MaintenanceQueue {
 public:
  explicit MaintenanceQueue(std::uint64_t capacity) : MaintenanceQueue(capacity, compaction_lane_count_from_env()) {}
  MaintenanceQueue(std::uint64_t capacity, std::uint64_t compaction_lane_count)
      : capacity_(capacity), compaction_lanes_(compaction_lane_count == 0 ? 1 : compaction_lane_count) {}

  // --- admission -----------------------------------------------------------
  // Admission while open: the lifecycle must be Open; an identical pending
  // coalescing task absorbs the request (a flush-watermark entry keeps the
  // larger candidate) with no depth or budget test; otherwise the depth
  // ("maintenance queue is full"), the budget charge ("maintenance queue
  // would exceed storage budget"), the materialization binding and the id.
  std::expected<EnqueueOutcome, LifecycleError> admit(const MaintenanceTaskRequest& request,
                                                      const RuntimeLifecycle& lifecycle, const StorageBudget& budget,
                                                      const MaterializationBinder& bind = {});
  // The same, answering the task id.
  std::expected<std::uint64_t, LifecycleError> enqueue(const MaintenanceTaskRequest& request,
                                                       const RuntimeLifecycle& lifecycle,
                                                       const StorageBudgetLedger& ledger,
                                                       const MaterializationBinder& bind = {});
  // Admission while closing: drain-before-close requests only ("close-time
  // enqueue admits only drain-before-close tasks"), lifecycle Closing, then
  // coalescing, depth and id; no budget charge and no binding.
  std::expected<EnqueueOutcome, LifecycleError> enqueue_task_coalescing(const MaintenanceTaskRequest& request,
                                                                        const RuntimeLifecycle& lifecycle);

  // --- lanes ---------------------------------------------------------------
  std::uint64_t compaction_lane_count() const { return compaction_lanes_; }
  std::uint64_t lane_limit(MaintenanceLane lane) const { return lane == kCompactionLane ? compaction_lanes_ : 1; }
  std::uint64_t lane_running_count(MaintenanceLane lane) const;
  bool lane_has_room(MaintenanceLane lane) const { return lane_running_count(lane) < lane_limit(lane); }

  // --- selection -----------------------------------------------------------
  // The pending task of `kind` with the smallest (class, sequence) whose
  // request satisfies `match`; the earlier entry on ties; none when there is none.
  template <class Match>
  const PendingMaintenanceTask* next_pending(MaintenanceTaskKind kind, Match match) const {
    const PendingMaintenanceTask* best = nullptr;
    for (const auto& t : pending_) {
      if (t.request.kind != kind || !match(t.request)) continue;
      if (!best || std::pair(t.request.priority, t.sequence) < std::pair(best->request.priority, best->sequence)) {
        best = &t;
      }
    }
    return best;
  }
  const PendingMaintenanceTask* next_pending(MaintenanceTaskKind kind) const {
    return next_pending(kind, [](const MaintenanceTaskRequest&) { return true; });
  }
  // Position in the pending queue of the pending task with `task_id` when
  // its lane has room; none otherwise.
  std::optional<std::size_t> next_startable_task_for_target(std::uint64_t task_id) const;
  // Among the pending tasks satisfying `match` whose lane has room, the
  // position of the one with the smallest (class, sequence).
  std::optional<std::size_t> next_startable(const std::function<bool(const PendingMaintenanceTask&)>& match) const;

  // --- starting and completing ---------------------------------------------
  // The start wrapper: lifecycle Open, then the pending task with `task_id`
  // moves to the active list when its lane has room (none otherwise).
  std::expected<std::optional<PendingMaintenanceTask>, LifecycleError> admit_task(const RuntimeLifecycle& lifecycle,
                                                                                  std::uint64_t task_id);
  // The start of the next pending task of `kind` (smallest class, then
  // sequence): lifecycle Open; none when there is none or its lane is full.
  std::expected<std::optional<PendingMaintenanceTask>, LifecycleError> admit_next_task(
      const RuntimeLifecycle& lifecycle, MaintenanceTaskKind kind);
  // Moves the pending task with `task_id` to the active list when its lane
  // has room; none when it is not pending or its lane is full.
  const PendingMaintenanceTask* start(std::uint64_t task_id);
  // Takes the pending entry at `position` into the active list; refused with
  // "maintenance task lane is already active" (the entry stays) when its
  // lane is full.
  std::expected<PendingMaintenanceTask, LifecycleError> take_into_lane(std::size_t position);

  // Completes an active task with its pass report: the task leaves the
  // active list, the report is stamped (mark_task_failed), the reclaim pass
  // recorded and the outcome counted; a failure enters the ring. "maintenance
  // task completion requires an active task" when no active task has the id.
  std::expected<MaintenancePassReport, LifecycleError> complete_task(std::uint64_t task_id,
                                                                     MaintenancePassReport report);
  std::expected<void, LifecycleError> complete(std::uint64_t task_id, const MaintenancePassReport& report);
  // The shared completion step of the runners: stamping, reclaim record,
  // counter by status (failures enter the ring). The task's entry is not touched.
  void account_report(MaintenancePassReport& report, const PendingMaintenanceTask& task);
  // A task whose body failed with `error`: failed + 1 and a ring entry with
  // no message.
  void account_failure(const PendingMaintenanceTask& task, const LifecycleError& error);
  // Removes the active entry with `task_id`; false when there is none.
  bool release_active(std::uint64_t task_id);
  // Close-time: removes and returns the first active entry.
  std::optional<PendingMaintenanceTask> take_first_active();
  void restore_active_front(PendingMaintenanceTask task);
  // Puts an entry back into the pending queue at `position`.
  void restore_pending(std::size_t position, PendingMaintenanceTask task);
  // Removes the pending entries satisfying `match` (the others keep their
  // order); returns how many.
  std::uint64_t remove_pending(const std::function<bool(const PendingMaintenanceTask&)>& match);
  void count_canceled(std::uint64_t n);
  void count_drained_at_close();

  // Records one pass in the reclaim statistics (by the report's kind).
  void record_reclaim_pass(const MaintenancePassReport& report);

  // --- reading -------------------------------------------------------------
  const PendingMaintenanceTask* find(std::uint64_t task_id) const;
  const std::vector<PendingMaintenanceTask>& pending() const { return pending_; }
  const std::vector<PendingMaintenanceTask>& active() const { return active_; }
  // The first active task's id.
  std::optional<std::uint64_t> running_task() const;
  std::uint64_t queued_count() const { return pending_.size(); }
  std::uint64_t active_count() const { return active_.size(); }
  bool any_running() const { return !active_.empty(); }
  // Pending tasks of the reclaim kinds: wal_truncation, snapshot_pruning,
  // retention, quarantine and purge.
  std::uint64_t pending_reclaim_task_count() const;
  // Whether an active compaction or materialization conflicts with `request`:
  // a table level conflicts with a Branch or InheritedLayer rewrite of its
  // branch and a level at most one away; a Branch or InheritedLayer request
  // with any rewrite of its branch.
  bool has_active_rewrite_for_branch(const MaintenanceTaskRequest& request) const;

  // Removes every pending task not marked drain-before-close, counting them
  // canceled; returns how many.
  std::uint64_t discard_non_drain_tasks();

  const MaintenanceCounters& counters() const { return counters_; }
  std::uint64_t canceled_at_close() const { return counters_.canceled; }
  // Moves each time a task completes; commit retries wait on it.
  std::uint64_t progress() const { return progress_; }
  // The recent failures, oldest first, empty slots skipped.
  std::vector<RecentMaintenanceTask> recent_maintenance_tasks() const;
  // The ring, oldest to newest, empty slots last.
  std::array<RecentMaintenanceTask, 4> recent_deferrals() const;

  const ReliefFailures& relief_failures() const { return relief_; }

  const ReclaimStats& reclaim_stats() const { return reclaim_; }
  std::uint64_t reclaim_backlog() const { return reclaim_backlog_; }
  bool sweep_due() const { return sweep_due_; }
  // A successful compaction leaves `objects` (at least 1) for reclamation.
  void note_reclaim_backlog(std::uint64_t objects);
  // Something may have dropped the last reference to table objects (a
  // manifest that no longer names them): a sweep is due, with no backlog.
  void mark_sweep_due();

  MaintenanceWakeStats wake_stats;
  bool idle_wake_active = false;

 private:
  std::expected<EnqueueOutcome, LifecycleError> insert(const MaintenanceTaskRequest& request);
  std::optional<EnqueueOutcome> absorb(const MaintenanceTaskRequest& request);
  EnqueueOutcome outcome(std::uint64_t id, bool coalesced) const;
  void write_ring(RecentMaintenanceTask entry);
  // A relief kind's pass ended: a failure is recorded with its error, work
  // done clears the run of failures.
  void note_relief(MaintenanceTaskKind kind, const MaintenancePassReport& report);
  void note_relief_failure(MaintenanceTaskKind kind, const LifecycleError& error);

  std::uint64_t capacity_;
  std::uint64_t compaction_lanes_;
  std::vector<PendingMaintenanceTask> pending_;
  std::vector<PendingMaintenanceTask> active_;
  std::uint64_t next_id_ = 1;
  MaintenanceCounters counters_;
  std::array<RecentMaintenanceTask, 4> ring_{};
  std::uint64_t ring_writes_ = 0;
  std::uint64_t progress_ = 0;
  ReclaimStats reclaim_;
  ReliefFailures relief_;
  std::uint64_t reclaim_backlog_ = 0;
  bool sweep_due_ = false;
  // Moves each time a sweep is made due. A sweep judges the references as
  // they are after it starts: one made due while it runs (a compaction that
  // published its manifest after the sweep read the stored ones, a branch
  // deleted meanwhile) may name objects the sweep still saw referenced, so
  // a sweep that finds nothing clears the flag only when no mark came since
  // it started. Unset while no sweep runs.
  std::uint64_t sweep_marks_ = 0;
  std::optional<std::uint64_t> sweep_marks_at_start_;
};

}  // namespace velmor::storage
