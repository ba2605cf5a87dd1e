#pragma once
// Lane runners: the synchronous path that selects one queued task, takes it
// into its lane, runs its body on the calling thread and completes it before
// returning; and the close-time runners that drain the queued
// drain-before-close tasks and finish the tasks still active.
//
// Every runner is called with the runtime's lock held for the whole call,
// body included. A body that fails or throws always leaves the active list,
// so its lane is free again: otherwise one failing task would hold its lane
// (for example every flush) for the runtime's life. A throwing body changes
// no counter; the exception travels on to the scheduler, which counts it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "storage/lifecycle/maintenance_queue.h"

namespace velmor::storage {

// A task's body: the runner's context is whatever the callable captured.
using MaintenanceTaskBody =
    std::function<std::expected<MaintenancePassReport, LifecycleError>(const PendingMaintenanceTask&)>;
// Which queued task a runner may run.
using MaintenanceTaskSelector = std::function<bool(const PendingMaintenanceTask&)>;

// A failure, nothing run (no queued task matched; nothing changed), or the
// completed report.
using LaneRunResult = std::expected<std::optional<MaintenancePassReport>, LifecycleError>;

struct MaintenanceDrainResult {
  std::vector<MaintenancePassReport> reports;  // in the order their tasks ran
  std::uint64_t count = 0;
  MaintenanceCounters counters;  // as they stand when the drain ends
};

using MaintenanceNow = std::function<std::chrono::steady_clock::time_point()>;

// Removes the active entry of a started task when it goes out of scope,
// unless dismissed: the lane of a task whose body threw is freed.
class ActiveTaskGuard {
 public:
  ActiveTaskGuard(MaintenanceQueue& queue, std::uint64_t task_id) : queue_(&queue), task_id_(task_id) {}
  ActiveTaskGuard(const ActiveTaskGuard&) = delete;
  ActiveTaskGuard& operator=(const ActiveTaskGuard&) = delete;
  ~ActiveTaskGuard() {
    if (queue_ != nullptr) queue_->release_active(task_id_);
  }
  void dismiss() { queue_ = nullptr; }

 private:
  MaintenanceQueue* queue_;
  std::uint64_t task_id_;
};

// Selectors: the task with an id; the task with an id that must be of `kind`.
MaintenanceTaskSelector select_task(std::uint64_t task_id);
MaintenanceTaskSelector select_task_of_kind(std::uint64_t task_id, MaintenanceTaskKind kind);

// The lane runner: lifecycle Open; among the queued tasks the selector
// accepts whose lane has room, the smallest (class, sequence); take it into
// its lane; run the body; complete it. A body error is counted failed with a
// ring entry (no message, the error's code) and returned unchanged; the task
// is not queued again.
LaneRunResult lane_run(MaintenanceQueue& queue, const RuntimeLifecycle& lifecycle,
                       const MaintenanceTaskSelector& selector, const MaintenanceTaskBody& body);
// The retention lane: the next snapshot_pruning or retention task, only
// while no task of their lane is active.
LaneRunResult lane_run_retention(MaintenanceQueue& queue, const RuntimeLifecycle& lifecycle,
                                 const MaintenanceTaskBody& body);

// Close-time (lifecycle Closing). Drains the queued drain-before-close tasks
// in (class, sequence) order, lanes playing no part in the choice. A task
// whose run fails goes back to its queue position and the drain fails,
// dropping the reports collected so far.
std::expected<MaintenanceDrainResult, LifecycleError> run_drain_lane(MaintenanceQueue& queue,
                                                                     const RuntimeLifecycle& lifecycle,
                                                                     const MaintenanceTaskBody& body);
// The same bounded by `budget` from `start`: once it is used up (or absent)
// every queued drain-before-close task is removed and counted canceled. A
// started task always runs to its end.
std::expected<MaintenanceDrainResult, LifecycleError> run_drain_lane_within_budget(
    MaintenanceQueue& queue, const RuntimeLifecycle& lifecycle, const MaintenanceTaskBody& body,
    std::optional<std::chrono::nanoseconds> budget, std::chrono::steady_clock::time_point start,
    const MaintenanceNow& now = {});
// Takes the queued task at `position` into its lane and runs it (no
// lifecycle test: its callers make it).
std::expected<MaintenancePassReport, LifecycleError> run_queued_drain_task(MaintenanceQueue& queue,
                                                                           std::size_t position,
                                                                           const MaintenanceTaskBody& body);
// Finishes the first active task: nothing run when none is active; a failing
// run puts the task back at the head of the active list.
LaneRunResult run_close_drain_task(MaintenanceQueue& queue, const RuntimeLifecycle& lifecycle,
                                   const MaintenanceTaskBody& body);

}  // namespace velmor::storage
