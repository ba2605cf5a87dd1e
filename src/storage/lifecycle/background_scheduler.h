#pragma once
// The background maintenance scheduler of a runtime: worker threads (or the
// calling thread, in inline mode) that run the runtime's wake callback when
// something asks for maintenance. The callback runs at most one task per
// call and says whether it ran one; a job keeps calling it until it finds
// nothing, or until the per-wake task count or running time is used up.
//
// Waking never blocks and never fails. A failure that escapes the callback
// (a defect in a task) ends that job and is counted as a panicked job; the
// worker goes on. Commit paths wait on the scheduler's completed-work count
// to see maintenance progress.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor::storage {

struct BackgroundSchedulerOptions {
  std::uint64_t worker_count = 4;
  std::uint64_t queue_depth = 4096;
  std::uint64_t max_tasks_per_wake = 32;
  std::chrono::nanoseconds max_runtime_per_wake = std::chrono::milliseconds(250);
  bool inline_mode = false;
};

// Runs at most one maintenance task; true when it ran one.
using MaintenanceWake = std::function<bool()>;

// Wake reasons.
inline constexpr std::uint8_t kWakeAfterRequest = 0;
inline constexpr std::uint8_t kWakeAfterCommit = 2;

// The scheduler's statistics, seven words in this order.
struct SchedulerStats {
  std::uint64_t queued_jobs = 0;     // jobs waiting for a worker
  std::uint64_t running_jobs = 0;    // jobs a worker is running
  std::uint64_t completed_jobs = 0;  // jobs that ended normally
  std::uint64_t panicked_jobs = 0;   // jobs ended by a failure escaping the callback
  std::uint64_t rejected_wakes = 0;  // wakes folded into the pending-wake mask
  std::uint64_t wakes = 0;           // wake requests accepted
  std::uint64_t completed_work = 0;  // tasks run by all jobs

  friend bool operator==(const SchedulerStats&, const SchedulerStats&) = default;
};

class BackgroundScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // Inline mode starts no thread; otherwise `worker_count` workers (which
  // must be nonzero: options validation refuses 0 first).
  static std::shared_ptr<BackgroundScheduler> start(const BackgroundSchedulerOptions& options,
                                                    MaintenanceWake wake);
  ~BackgroundScheduler();
  BackgroundScheduler(const BackgroundScheduler&) = delete;
  BackgroundScheduler& operator=(const BackgroundScheduler&) = delete;

  // Asks for maintenance. In inline mode the job runs here, on the calling
  // thread (which must not hold the runtime's mutex). Does nothing once shut down.
  void wake(std::uint8_t reason);

  // Stops the scheduler: no wake is accepted any more; workers finish the
  // job in hand and are joined (waiting for idle workers up to `timeout`
  // first). The inline scheduler has nothing queued and returns at once.
  void shutdown(std::chrono::nanoseconds timeout);
  bool is_shut_down() const { return shut_down_.load(std::memory_order_acquire); }

  SchedulerStats stats() const;
  std::uint64_t completed_work() const;
  std::uint64_t worker_threads() const { return workers_.size(); }
  bool inline_mode() const { return options_.inline_mode; }
  Clock::time_point now() const { return Clock::now(); }

  // Waits until the completed-work count moves past `seen` (all ones: any
  // progress at all) or `deadline` passes; true when woken by progress.
  bool wait_for_progress(std::uint64_t seen, Clock::time_point deadline);

 private:
  BackgroundScheduler(const BackgroundSchedulerOptions& options, MaintenanceWake wake);
  void worker_loop(std::stop_token stop);
  void run_job();

  BackgroundSchedulerOptions options_;
  MaintenanceWake wake_;
  mutable std::mutex mutex_;
  std::condition_variable_any work_ready_;
  std::condition_variable progress_;
  std::uint64_t pending_jobs_ = 0;
  std::uint64_t pending_wake_mask_ = 0;
  SchedulerStats stats_;
  std::atomic<bool> shut_down_{false};
  std::vector<std::jthread> workers_;
};

// The wait of the commit paths: false at once at or past the deadline.
bool wait_for_maintenance_progress(BackgroundScheduler& scheduler, std::uint64_t seen,
                                   BackgroundScheduler::Clock::time_point deadline);

}  // namespace velmor::storage
