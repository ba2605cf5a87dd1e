#pragma once
// Background maintenance of a durable runtime: which queued task a wake runs
// next, the runner of each kind, the pressure that queues relief after a
// commit and holds writes back while maintenance cannot keep up, and the
// tasks the close still runs.
//
// Everything here runs under the runtime mutex; the background flush
// releases it through its LockedRuntime guard while it writes a table object
// (see `flush_durable_branch_unlocked`).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>

#include "core/branch_id.h"
#include "storage/cache/runtime_cell.h"
#include "storage/cache/cache_runtime.h"
#include "storage/commit/commit_request.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/maintenance_queue.h"
#include "storage/lifecycle/pressure_admission.h"
#include "storage/maintenance/branch_pressure.h"
#include "storage/reclaim/reclaim_runners.h"

namespace velmor::storage {

// --- the pick and the runners ---------------------------------------------------
// The pending task a wake runs next: a flush, then a checkpoint, a flush
// watermark, a WAL truncation, then any other kind; within a kind the
// smallest (class, sequence); a task whose lane is full (a flush while another
// writes its tables) waits, and so does a compaction of a branch whose flush
// backlog would preempt it. None when nothing can start.
const PendingMaintenanceTask* next_durable_maintenance_task(const CacheRuntime& core);

// Runs one task's pass to its report. With `lock` (the guard holding the
// runtime mutex), a flush writes its table objects with the mutex released.
MaintenancePassReport run_durable_maintenance_task(DurableRuntime& durable, CacheRuntime& core,
                                                   const MaintenanceTaskRequest& task, LockedRuntime* lock,
                                                   const std::function<bool()>& stop);

// After a compaction or materialization pass: the branch facts the throttle
// reads are refreshed; a compaction that gave way to its branch's flush
// backlog is queued again behind a flush of the branch; a pass that changed
// the tables queues the strongest rewrite pressure left.
void after_durable_rewrite_pass(DurableRuntime& durable, CacheRuntime& core, const MaintenanceTaskRequest& task,
                                const MaintenancePassReport& pass);

// One step of a wake: takes the next task into its lane, runs it and
// completes it (a body that fails or throws still frees its lane). False
// when nothing ran. `lock` holds the runtime mutex on entry and on return;
// `durable` and `core` are the parts it guards.
bool durable_maintenance_wake_step(DurableRuntime& durable, CacheRuntime& core, LockedRuntime& lock,
                                   const std::function<bool()>& stop);

// --- pressure ------------------------------------------------------------------------
struct DurableBranchPressure {
  PressureAssessment assessment;
  std::optional<MaintenanceTaskRequest> relief;
  BranchPressure pressure;  // the figures it was graded from
};

// A branch's pressure as `branch_pressure_task_requests` grades it, with the
// queue's pending tasks and the runtime's storage budget.
DurableBranchPressure durable_branch_pressure(CacheRuntime& core, const BranchId& branch);
// The same from the branch's registry entry the caller found already (null
// when the branch is not in the registry).
DurableBranchPressure durable_branch_pressure(CacheRuntime& core, const BranchId& branch,
                                              const BranchRegistryEntry* entry);

// The assessment alone that durable_branch_pressure makes, without the
// relief's request or the figures: what a commit's admission grades.
PressureAssessment durable_branch_assessment(CacheRuntime& core, const BranchId& branch,
                                             const BranchRegistryEntry* entry);

// The memory budget's grade after measuring what the tables hold.
BudgetPressureGrade durable_budget_grade(CacheRuntime& core);

enum class PressureScheduleOutcome : std::uint8_t { NothingQueued = 1, QueuedNew = 2, QueuedCoalesced = 3, EnqueueFailed = 4 };

struct PressureScheduleReport {
  DurableBranchPressure pressure;
  std::optional<MaintenanceTaskRequest> queued;
  std::optional<LifecycleError> error;
  PressureScheduleOutcome outcome = PressureScheduleOutcome::NothingQueued;
};

// After a commit (and from a wake with nothing to run): queues the relief of
// `branch` (held back while it is only Background and the budget is under
// pressure), then the relief of every other live branch. Never fails.
PressureScheduleReport schedule_pressure_maintenance(DurableRuntime& durable, CacheRuntime& core,
                                                     const BranchId& branch);
// The same after a commit, skipped while it could queue nothing: the branch
// holds no frozen table (only those call for relief) and the sweep of the
// other branches is not due. `admitted_in_hold`: the commit's pressure
// admission passed under the same hold of the runtime lock as this call.
void schedule_commit_pressure_relief(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch,
                                     bool admitted_in_hold = false);

// The pressure admission of a commit on `branch` (its registry entry, or
// null): grades the branch's pressure into `assessment` and refuses at
// BlockMutatingAdmission with StoragePressureRejected "mutating commit
// admission requires maintenance progress"; the branch is then in the
// blocked set until a commit is admitted again.
std::expected<MutatingAdmission, LifecycleError> durable_commit_admission(CacheRuntime& core, const BranchId& branch,
                                                                          const BranchRegistryEntry* entry,
                                                                          std::optional<PressureAssessment>& assessment);

// The budget admission of a commit's rows, after its pressure admission. A
// commit whose rotation would overfill the frozen pool while frozen tables
// wait for their flush is held back: StoragePressureRejected "incoming commit
// would exceed frozen mutable storage budget after rotation", retryable (the
// commit entry retries it while maintenance makes progress). Rows the
// commit's own charge would refuse only until that flush (an active table
// that can no longer rotate, the frozen-table count) are held back the same
// way, as "mutating commit admission requires maintenance progress". With no
// frozen table the commit goes on to its own charge.
inline constexpr StaticText kIncomingCommitAfterRotation =
    "incoming commit would exceed frozen mutable storage budget after rotation";
std::expected<void, LifecycleError> admit_commit_budget(CacheRuntime& core, const BranchId& branch,
                                                        const BranchRegistryEntry* entry, const CommitRequest& request);

// --- WAL growth ------------------------------------------------------------------------
// After a commit: queues a checkpoint when the log's retained segments or
// bytes, or the commits since the last checkpoint, passed their limits.
// `blocking` when growth is that far past them (twice the retained limits)
// that the committer should wait for the checkpoint.
struct WalGrowthStep {
  bool queued = false;
  bool blocking = false;
  // A limit passed but no checkpoint could be queued now (one is already
  // running, or the queue refused it): the deferred step's report, "WAL
  // growth maintenance deferred". The next commit's check tries again.
  std::optional<MaintenancePassReport> deferred;
};
WalGrowthStep queue_wal_growth_checkpoint(DurableRuntime& durable, CacheRuntime& core);

// The quiet-time step of the WAL timer: once commits have been quiet for the
// debounce interval and the log grew by 256 KiB or more since the last
// checkpoint, a checkpoint is queued for the workers. True when it queued one.
bool queue_quiet_checkpoint(DurableRuntime& durable, CacheRuntime& core, std::chrono::steady_clock::time_point now);

// Whether idle-time reclamation may run, and whether commits have been quiet:
// `durable_reclaim_may_run`, `durable_commits_quiet` (reclaim/reclaim_runners.h).

// --- close ----------------------------------------------------------------------------
// One queued task run while the runtime closes: a flush drains its branch,
// a WAL truncation truncates to the retention point (the checkpoint's
// covered commit or the flush watermark), a health collection does nothing;
// the kinds the close does itself or that have no use now are deferred with
// a fixed message. The caller completes the task.
// A quarantine pass run by the close: its counts and whether it deferred,
// which decide whether the close purges and runs another reclaim cycle.
struct CloseQuarantineResult {
  QuarantinePassCounts counts;
  bool deferred = false;
};
// A quarantine pass fills `quarantine` when given; a quarantine or purge
// runs as its idle pass would, with the mutex held throughout.
MaintenancePassReport execute_close_maintenance_task(DurableRuntime& durable, CacheRuntime& core,
                                                     const PendingMaintenanceTask& task,
                                                     std::optional<CloseQuarantineResult>* quarantine = nullptr);

struct CloseDrainCounts {
  std::uint64_t tasks_run = 0;
  std::uint64_t canceled = 0;
};

// The maintenance part of the close (lifecycle Closing): every task not
// marked drain-before-close is canceled, tasks left active by a stopped
// worker run again, then the
// queued drain-before-close tasks run, smallest (class, sequence) first,
// while less than `budget` has passed since the drain began (a task that
// starts in time runs to its end); what is left is canceled. With time
// left, reclaim cycles follow (a quarantine pass, then a purge when it moved
// something), each started while the budget lasts.
std::expected<CloseDrainCounts, LifecycleError> drain_maintenance_for_close(
    DurableRuntime& durable, CacheRuntime& core, std::optional<std::chrono::nanoseconds> budget);

}  // namespace velmor::storage
