#pragma once
// A runtime's background maintenance handle: the scheduler, the clock and
// the wake bookkeeping shared by every copy of the handle.
//
// A wake claims one of `worker_limit` worker slots and queues a wake job
// that runs the runtime's wake pass once; a wake that finds every slot taken
// only sets its priority's bit in `pending_wakes`, and the next job to
// finish folds all of them into one re-wake. So commits pay at most a
// compare-and-swap and one submit, and at most `worker_limit` wake jobs
// exist at once.
//
// Close shuts the handle down once: queued wakes get the close timeout to
// run, a pass already running stops before its next task and is waited for
// (a compaction step it is still building stops too, between rows: see the
// runtime's stop flag), and every worker thread is joined. Nothing of the
// scheduler runs after.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/background/wake_types.h"
#include "storage/lifecycle/background_scheduler.h"

namespace velmor::storage {

struct BackgroundMaintenanceShared {
  std::atomic<bool> shutdown{false};
  // Worker slots claimed by wake jobs queued or running.
  std::atomic<std::uint64_t> active_workers{0};
  // Bit p set for each wake of priority p that found no free slot.
  std::atomic<std::uint64_t> pending_wakes{0};
  // The armed idle wake: the clock time it is due at, or none. Only a
  // marker; nothing compares against it.
  std::mutex idle_mutex;
  std::optional<MaintenanceDuration> idle_deadline;
};

struct BackgroundMaintenance {
  MaintenanceDuration max_runtime_per_wake{};
  std::shared_ptr<BackgroundScheduler> scheduler;
  std::shared_ptr<MaintenanceClock> clock;  // real in thread mode, manual inline
  std::shared_ptr<BackgroundMaintenanceShared> shared;
  std::uint64_t worker_limit = 1;  // 1 inline, else the worker count
  std::uint64_t max_tasks_per_wake = 32;
  bool inline_mode = false;

  bool is_shut_down() const { return shared->shutdown.load(std::memory_order_acquire); }
  std::optional<MaintenanceDuration> idle_deadline() const;
  // Jobs the scheduler has completed: the mark of progress waits.
  std::uint64_t completed_jobs() const { return scheduler->stats().completed; }
};

// Inline: a manual clock at 0 and an InlineScheduler. Thread mode: the
// worker threads and a real clock. A worker thread that cannot be started
// fails the start with "failed to spawn background maintenance worker
// thread" (the threads already started are ended first).
std::expected<BackgroundMaintenance, LifecycleError> start_background_scheduler(
    const BackgroundSchedulerOptions& options, bool inline_mode);

// Asks for one run of `callback`'s pass. Never blocks on maintenance in
// thread mode and never fails; a shut-down handle ignores it. Inline, a wake
// from a plain caller runs the pass before returning; a wake from inside a
// running pass only queues (the caller must not hold the runtime's lock).
void wake_background_worker(const BackgroundMaintenance& handle, std::uint8_t priority, WakeReason reason,
                            std::shared_ptr<MaintenanceWakeCallback> callback);

// Waits until more than `completed_mark` jobs have completed (all ones:
// only idleness or the deadline end the wait) or the scheduler is idle;
// false once `deadline` (a time on the handle's clock) has passed. Inline,
// it runs queued jobs and then lets the manual clock move on by what the
// wait was allowed.
bool wait_for_background_progress(const BackgroundMaintenance& handle, std::uint64_t completed_mark,
                                  MaintenanceDuration deadline);

struct BackgroundShutdown {
  BackgroundSchedulerStats stats;
  bool first = false;  // this call shut the handle down
};

// Empties the idle deadline and, on the first call only, shuts the
// scheduler down with `timeout` for the queued jobs.
BackgroundShutdown shutdown_background_scheduler(const BackgroundMaintenance& handle, MaintenanceDuration timeout);

// The close's shutdown: as above, failing with "background maintenance task
// panicked during close shutdown" when this call shut the handle down and a
// job panicked after the scheduler was closed.
std::expected<BackgroundShutdown, LifecycleError> shutdown_background_for_close(const BackgroundMaintenance& handle,
                                                                                MaintenanceDuration timeout);

}  // namespace velmor::storage
