/*
 * Runs a runtime's wake passes as jobs on a scheduler, with a bounded number of worker slots. A
 * wake claims a slot before it submits its job; the job runs the callback's pass, gives the slot
 * back, and then wakes again if other wakes were turned away meanwhile or its own pass left work
 * behind. The slot count and the pending bits are a handshake between wakers and finishing jobs,
 * so the order in which each side writes one and reads the other matters. Shutdown sets a flag
 * that wakes and passes check.
 */
#include "storage/lifecycle/background/background_maintenance.h"

#include "storage/lifecycle/background/idle_wake.h"

namespace velmor::storage {
namespace {

// Stops at 0 instead of wrapping to the largest value, which would make each later claim fail. A
// failed exchange reloads `v`, so the test runs again on the fresh count.
void release_worker_slot(BackgroundMaintenanceShared& shared) {
  std::uint64_t v = shared.active_workers.load(std::memory_order_seq_cst);
  while (v != 0 && !shared.active_workers.compare_exchange_weak(v, v - 1, std::memory_order_seq_cst)) {
  }
}

// Claims a worker slot; false when all `limit` are taken.
bool claim_worker_slot(BackgroundMaintenanceShared& shared, std::uint64_t limit) {
  std::uint64_t v = shared.active_workers.load(std::memory_order_seq_cst);
  while (v < limit) {
    if (shared.active_workers.compare_exchange_weak(v, v + 1, std::memory_order_seq_cst)) return true;
  }
  return false;
}

void run_wake_job(const BackgroundMaintenance& handle, std::uint8_t priority, WakeReason reason,
                  const std::shared_ptr<MaintenanceWakeCallback>& callback) {
  // The `shutdown` pointer shares ownership of the whole shared block while pointing at its flag,
  // so the flag stays valid for as long as the pass keeps its limits.
  WakeLimits limits{
      .max_tasks = handle.max_tasks_per_wake,
      .max_runtime = handle.max_runtime_per_wake,
      .clock = handle.clock,
      .shutdown = std::shared_ptr<const std::atomic<bool>>(handle.shared, &handle.shared->shutdown),
  };
  WakePassReport report;
  {
    // A pass that throws still gives its slot back; otherwise a few such
    // defects would leave no slot and stop maintenance for good.
    struct SlotOnUnwind {
      BackgroundMaintenanceShared& shared;
      bool armed = true;
      ~SlotOnUnwind() {
        if (armed) release_worker_slot(shared);
      }
    } guard{*handle.shared};
    report = callback->call(limits, reason);
    // Disarmed so that the slot is released once, by the call below, on the normal path.
    guard.armed = false;
  }
  // The slot must be free before the pending bits are read. A waker sets its bit first and then
  // reads the slot count, so with sequentially consistent operations either this job sees the bit
  // or the waker sees the free slot. In the other order both could miss, and the wake would be
  // lost.
  release_worker_slot(*handle.shared);
  const std::uint64_t pending = handle.shared->pending_wakes.exchange(0, std::memory_order_seq_cst);
  // Queued tasks alone do not count: a pass that got nothing done would otherwise wake itself
  // again at once, over and over.
  const bool backlog = report.queued_tasks != 0 && report.progressed;
  // One wake answers all the bits taken: with bits 3 and 5 set, a single job is queued, at this
  // job's own priority.
  if (pending != 0 || backlog) wake_background_worker(handle, priority, WakeReason::Requested, callback);
  // With a backlog the wake above already continues the work, so no quiet period is awaited.
  if (!handle.is_shut_down() && report.idle_wake_requested && !backlog) {
    arm_idle_wake(handle, report.idle_delay, callback);
  }
}

}  // namespace

std::optional<MaintenanceDuration> BackgroundMaintenance::idle_deadline() const {
  std::lock_guard lock(shared->idle_mutex);
  return shared->idle_deadline;
}

std::expected<BackgroundMaintenance, LifecycleError> start_background_scheduler(
    const BackgroundSchedulerOptions& options, bool inline_mode) {
  BackgroundMaintenance handle;
  handle.max_runtime_per_wake = options.background_max_runtime_per_wake;
  handle.max_tasks_per_wake = options.background_max_tasks_per_wake;
  handle.inline_mode = inline_mode;
  handle.shared = std::make_shared<BackgroundMaintenanceShared>();
  if (inline_mode) {
    handle.clock = std::make_shared<ManualMaintenanceClock>();
    // Scheduler and handle share one manual clock, so the time a wait adds to it is the time the
    // scheduler sees.
    handle.scheduler = std::make_shared<InlineScheduler>(handle.clock, options.background_scheduler_queue_depth);
    handle.worker_limit = 1;
    return handle;
  }
  auto pool = ThreadPoolScheduler::start(options.background_worker_count, options.background_scheduler_queue_depth);
  if (!pool) return std::unexpected(std::move(pool.error()));
  handle.scheduler = std::move(*pool);
  handle.clock = std::make_shared<RealMaintenanceClock>();
  // One slot for each pool thread.
  handle.worker_limit = options.background_worker_count;
  return handle;
}

void wake_background_worker(const BackgroundMaintenance& handle, std::uint8_t priority, WakeReason reason,
                            std::shared_ptr<MaintenanceWakeCallback> callback) {
  if (!callback || handle.is_shut_down()) return;
  BackgroundMaintenanceShared& shared = *handle.shared;
  // The claimed slot passes to the job, which releases it in run_wake_job; from here on, a path
  // that queues no job has to release it itself.
  while (!claim_worker_slot(shared, handle.worker_limit)) {
    shared.pending_wakes.fetch_or(std::uint64_t{1} << (priority % 64), std::memory_order_seq_cst);
    // A job that finished between the failed claim and the bit would have
    // missed the bit: if a slot is free now, take the bits back and claim.
    if (shared.active_workers.load(std::memory_order_seq_cst) >= handle.worker_limit) return;
    // Zero means a finishing job or another waker took the bits after this one was set, and that
    // one now carries the wake.
    if (shared.pending_wakes.exchange(0, std::memory_order_seq_cst) == 0) return;
  }
  MaintenanceJob job = [handle, priority, reason, callback]() { run_wake_job(handle, priority, reason, callback); };
  // A value here means the job was refused and will not run, so its slot is given back.
  if (handle.scheduler->submit(priority, std::move(job))) {
    release_worker_slot(shared);
    return;
  }
  if (handle.inline_mode && handle.scheduler->stats().running == 0) {
    // A plain caller runs the pass now; a wake from inside a running pass
    // (running ≠ 0) leaves its job queued for the next drive.
    (void)handle.scheduler->run_for(handle.scheduler->stats().completed, handle.max_runtime_per_wake);
  }
}

bool wait_for_background_progress(const BackgroundMaintenance& handle, std::uint64_t completed_mark,
                                  MaintenanceDuration deadline) {
  const MaintenanceDuration first = handle.clock->now();
  if (first >= deadline) return false;
  const MaintenanceDuration remaining = deadline - first;
  const bool result = handle.scheduler->run_for(completed_mark, remaining);
  if (handle.inline_mode) {
    const MaintenanceDuration elapsed = saturating_sub(handle.clock->now(), first);
    // The clock moves on by the wait or by one wake's runtime, whichever is shorter, less what the
    // jobs used: with 10 remaining, a bound of 4 and 1 elapsed, it sleeps 3.
    const MaintenanceDuration bound = std::min(remaining, handle.max_runtime_per_wake);
    if (elapsed < bound) handle.clock->sleep(bound - elapsed);
  }
  return result;
}

BackgroundShutdown shutdown_background_scheduler(const BackgroundMaintenance& handle, MaintenanceDuration timeout) {
  {
    std::lock_guard lock(handle.shared->idle_mutex);
    handle.shared->idle_deadline.reset();
  }
  // The exchange lets exactly one caller see false, so concurrent or repeated calls shut the
  // scheduler down once; the others only read its stats.
  const bool first = !handle.shared->shutdown.exchange(true, std::memory_order_acq_rel);
  if (first) {
    // An idle wake on its way is dropped, and its thread ended, before the
    // workers are: it could otherwise still queue a pass.
    handle.clock->cancel_delayed_jobs();
    handle.scheduler->shutdown(timeout);
  }
  return BackgroundShutdown{handle.scheduler->stats(), first};
}

std::expected<BackgroundShutdown, LifecycleError> shutdown_background_for_close(const BackgroundMaintenance& handle,
                                                                                MaintenanceDuration timeout) {
  BackgroundShutdown result = shutdown_background_scheduler(handle, timeout);
  // Only the call that did the shutdown reports the panic; a repeated close succeeds.
  if (result.first && result.stats.panicked_during_shutdown > 0) {
    return std::unexpected(LifecycleError{
        LifecycleError::MaintenanceTaskFailed{"background maintenance task panicked during close shutdown"}});
  }
  return result;
}

}  // namespace velmor::storage
