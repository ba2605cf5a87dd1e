/*
 * Picks one maintenance task from the queue, runs its body on the calling thread and books the
 * outcome in the queue's counters, either while the runtime is open or while it closes. An
 * open-time run passes the lifecycle test, chooses a pending position, moves that entry into the
 * active list and runs it under a guard that releases it however the body ends. The close drain
 * repeats these steps over the drain-before-close tasks, but puts a failed task back in its place
 * and stops. Positions are indexes into the pending list, so each one is used at once, before
 * another change to the queue can shift it.
 */
#include "storage/maintenance/lane_runner.h"

#include "storage/branch/table_selection.h"

namespace velmor::storage {
namespace {

// The queued drain-before-close task with the smallest (class, sequence).
std::optional<std::size_t> next_drain_task(const MaintenanceQueue& queue) {
  std::optional<std::size_t> best;
  const auto& pending = queue.pending();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto& t = pending[i];
    if (!t.request.drain_before_close) continue;
    // Pairs compare the class first and the sequence only on a tie: (1, 9) goes before (2, 3), and
    // (1, 4) before (1, 9).
    if (!best || std::pair(t.request.priority, t.sequence) <
                     std::pair(pending[*best].request.priority, pending[*best].sequence)) {
      best = i;
    }
  }
  return best;
}

// Runs a task already in the active list. On a body error the task leaves
// the active list and the error is counted; a throw leaves it too.
std::expected<MaintenancePassReport, LifecycleError> run_active(MaintenanceQueue& queue,
                                                                const PendingMaintenanceTask& task,
                                                                const MaintenanceTaskBody& body) {
  // The destructor frees the lane on both returns and during unwinding, so no path below releases
  // by hand. It runs after the accounting, which therefore still finds the task in the active
  // list.
  ActiveTaskGuard guard(queue, task.task_id);
  auto ran = body(task);
  if (!ran) {
    // Counted before the error is moved into the return value, which would leave nothing to count.
    queue.account_failure(task, ran.error());
    return std::unexpected(std::move(ran.error()));
  }
  MaintenancePassReport report = std::move(*ran);
  queue.account_report(report, task);
  return report;
}

// Takes the chosen pending entry into its lane, runs it and completes it.
LaneRunResult run_selected(MaintenanceQueue& queue, std::optional<std::size_t> position,
                           const MaintenanceTaskBody& body) {
  // Having nothing to run is a success with an empty optional, so callers can tell it from a
  // failure; the queue is untouched.
  if (!position) return std::optional<MaintenancePassReport>{};
  auto task = queue.take_into_lane(*position);
  if (!task) return std::unexpected(task.error());
  auto ran = run_active(queue, *task, body);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::optional<MaintenancePassReport>(std::move(*ran));
}

}  // namespace

MaintenanceTaskSelector select_task(std::uint64_t task_id) {
  return [task_id](const PendingMaintenanceTask& t) { return t.task_id == task_id; };
}

MaintenanceTaskSelector select_task_of_kind(std::uint64_t task_id, MaintenanceTaskKind kind) {
  // An id queued under another kind matches nothing, so a body is not handed a task of a kind it
  // was not written for.
  return [task_id, kind](const PendingMaintenanceTask& t) { return t.task_id == task_id && t.request.kind == kind; };
}

LaneRunResult lane_run(MaintenanceQueue& queue, const RuntimeLifecycle& lifecycle,
                       const MaintenanceTaskSelector& selector, const MaintenanceTaskBody& body) {
  if (auto ok = admit_open_operation(lifecycle); !ok) return std::unexpected(ok.error());
  return run_selected(queue, queue.next_startable(selector), body);
}

LaneRunResult lane_run_retention(MaintenanceQueue& queue, const RuntimeLifecycle& lifecycle,
                                 const MaintenanceTaskBody& body) {
  if (auto ok = admit_open_operation(lifecycle); !ok) return std::unexpected(ok.error());
  auto choice = select_retention_lane_task(queue.pending(), queue.active(), std::nullopt);
  // The choice carries a position into the same pending list; no choice becomes the nothing-run
  // result.
  return run_selected(queue, choice ? std::optional<std::size_t>(choice->position) : std::nullopt, body);
}

std::expected<MaintenancePassReport, LifecycleError> run_queued_drain_task(MaintenanceQueue& queue,
                                                                           std::size_t position,
                                                                           const MaintenanceTaskBody& body) {
  auto task = queue.take_into_lane(position);
  if (!task) return std::unexpected(task.error());
  // Covers a throwing body; the failure path below releases the entry itself.
  ActiveTaskGuard guard(queue, task->task_id);
  auto ran = body(*task);
  if (!ran) {
    queue.account_failure(*task, ran.error());
    // The entry leaves the active list before the task returns to the pending one, so it never
    // stands in both. The guard is then dismissed, or it would release the same id again on
    // return.
    queue.release_active(task->task_id);
    guard.dismiss();
    queue.restore_pending(position, *task);
    return std::unexpected(std::move(ran.error()));
  }
  MaintenancePassReport report = std::move(*ran);
  queue.account_report(report, *task);
  queue.count_drained_at_close();
  return report;
}

namespace {

// The drain loop shared by both close drains: `out_of_time` ends it by
// dropping the queued drain-before-close tasks.
std::expected<MaintenanceDrainResult, LifecycleError> drain(MaintenanceQueue& queue, const RuntimeLifecycle& lifecycle,
                                                            const MaintenanceTaskBody& body,
                                                            const std::function<bool()>& out_of_time) {
  // Tested once for the whole drain, not before each task.
  if (auto ok = admit_closing_step(lifecycle); !ok) return std::unexpected(ok.error());
  MaintenanceDrainResult result;
  // Searched afresh each round, because taking a task shifts the positions behind it. A successful
  // round leaves one task fewer, and a failed one returns with its task queued again.
  while (auto position = next_drain_task(queue)) {
    if (out_of_time()) {
      // Running out of time is no failure: the reports of the tasks that did run are still
      // returned, and the counters copied below include the canceled ones.
      queue.count_canceled(queue.remove_pending([](const auto& t) { return t.request.drain_before_close; }));
      break;
    }
    auto ran = run_queued_drain_task(queue, *position, body);
    if (!ran) return std::unexpected(std::move(ran.error()));
    result.reports.push_back(std::move(*ran));
  }
  result.count = result.reports.size();
  result.counters = queue.counters();
  return result;
}

}  // namespace

std::expected<MaintenanceDrainResult, LifecycleError> run_drain_lane_within_budget(
    MaintenanceQueue& queue, const RuntimeLifecycle& lifecycle, const MaintenanceTaskBody& body,
    std::optional<std::chrono::nanoseconds> budget, std::chrono::steady_clock::time_point start,
    const MaintenanceNow& now) {
  return drain(queue, lifecycle, body, [&] {
    // Without a budget the first queued task already finds the time used up, so all of them are
    // canceled and none runs.
    if (!budget) return true;
    const auto at = now ? now() : std::chrono::steady_clock::now();
    // A start later than the clock's reading counts as zero elapsed time, not a negative one. With
    // a budget of 5 ms, a reading 2 ms after the start lets the next task run and one at exactly 5
    // ms ends the drain.
    const auto elapsed = at > start ? at - start : std::chrono::steady_clock::duration::zero();
    return elapsed >= *budget;
  });
}

std::expected<MaintenanceDrainResult, LifecycleError> run_drain_lane(MaintenanceQueue& queue,
                                                                     const RuntimeLifecycle& lifecycle,
                                                                     const MaintenanceTaskBody& body) {
  return drain(queue, lifecycle, body, [] { return false; });
}

LaneRunResult run_close_drain_task(MaintenanceQueue& queue, const RuntimeLifecycle& lifecycle,
                                   const MaintenanceTaskBody& body) {
  if (auto ok = admit_closing_step(lifecycle); !ok) return std::unexpected(ok.error());
  auto task = queue.take_first_active();
  if (!task) return std::optional<MaintenancePassReport>{};
  // The entry already left the active list: a throwing run leaves it out.
  auto ran = body(*task);
  if (!ran) {
    queue.account_failure(*task, ran.error());
    // Back at the front, so the next call meets the same task first.
    queue.restore_active_front(*task);
    return std::unexpected(std::move(ran.error()));
  }
  MaintenancePassReport report = std::move(*ran);
  queue.account_report(report, *task);
  queue.count_drained_at_close();
  return std::optional<MaintenancePassReport>(std::move(report));
}

}  // namespace velmor::storage
