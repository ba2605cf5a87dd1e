#pragma once
// The scheduler under a runtime's background maintenance: one-shot jobs in a
// priority heap, run either by a fixed pool of named worker threads
// (ThreadPoolScheduler) or by whoever drives the scheduler, on its own
// thread (InlineScheduler).
//
// A job that throws is a defect in a task: the scheduler catches it, counts
// it as panicked (and as panicked during shutdown once closed), logs it at
// error level and counts it as completed; the worker goes on. No lock of the
// scheduler is held while a job runs, so a job may submit further jobs.
//
// The runtime-facing handle (wakes, the idle wake, progress waits, close)
// is BackgroundMaintenance in storage/lifecycle/background/.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/background/maintenance_clock.h"

namespace velmor::storage {

// Options copied from the open options; every value is nonzero (the open
// configuration refuses 0 first).
struct BackgroundSchedulerOptions {
  std::uint64_t background_worker_count = 4;
  std::uint64_t background_scheduler_queue_depth = 4096;
  std::uint64_t background_max_tasks_per_wake = 32;
  MaintenanceDuration background_max_runtime_per_wake = std::chrono::milliseconds(250);
};

using MaintenanceJob = std::move_only_function<void()>;

struct BackgroundSchedulerStats {
  std::uint64_t queued = 0;
  std::uint64_t running = 0;
  std::uint64_t completed = 0;  // also jobs that panicked
  // Jobs that finished after the scheduler was closed.
  std::uint64_t completed_during_shutdown = 0;
  std::uint64_t panicked = 0;
  std::uint64_t panicked_during_shutdown = 0;
  std::uint64_t workers = 0;  // threads; 0 for the inline scheduler

  friend bool operator==(const BackgroundSchedulerStats&, const BackgroundSchedulerStats&) = default;
};

// Queued jobs: the highest priority first, and among equal priorities the
// smallest sequence number (first in, first out).
class MaintenanceJobHeap {
 public:
  void push(MaintenanceJob job, std::uint64_t sequence, std::uint8_t priority);
  // The highest entry, removed; none when empty.
  std::optional<MaintenanceJob> pop();
  std::uint64_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Removes every entry and hands the jobs over, so the caller can let
  // them go outside its locks.
  std::vector<MaintenanceJob> take_all();

 private:
  struct Entry {
    MaintenanceJob job;
    std::uint64_t sequence = 0;
    std::uint8_t priority = 0;
  };
  std::vector<Entry> entries_;
};

class BackgroundScheduler {
 public:
  virtual ~BackgroundScheduler() = default;
  // Queues `job`; true when refused (closed, or the queue holds its depth),
  // in which case the job is dropped unrun.
  virtual bool submit(std::uint8_t priority, MaintenanceJob job) = 0;
  // Returns when no job is queued or running (inline: runs them all).
  virtual void run_pending() = 0;
  // True when more than `completed_mark` jobs have completed or the
  // scheduler is idle; false when `timeout` passed first. A wait for a mark
  // below UINT64_MAX also ends, true, at a progress signal.
  virtual bool run_for(std::uint64_t completed_mark, MaintenanceDuration timeout) = 0;
  // Progress inside a running job that a committer may be waiting for (a
  // flush gave its frozen table's memory back): waits in run_for end
  // without waiting for the rest of the job. Inline, the waiter runs the
  // jobs itself and needs no signal.
  virtual void signal_progress() {}
  // Stops admission; true for the call that closed it.
  virtual bool close() = 0;
  // Whether close or shutdown has begun: jobs ending from now on count as
  // completed (or panicked) during shutdown.
  virtual bool is_closed() const = 0;
  // Closes, lets the queue drain within `timeout` (none: no limit) and
  // ends the workers. A job already running is always waited for: it is
  // never left behind. Jobs still queued when the timeout passes are dropped
  // unrun.
  virtual void shutdown(std::optional<MaintenanceDuration> timeout) = 0;
  virtual BackgroundSchedulerStats stats() const = 0;
};

// Worker i (from 0) is named "velmor-storage-maint-bg-<i>" ("velmor-storage-"
// as the operating system shows it).
std::string background_worker_name(std::uint64_t index);

class ThreadPoolScheduler final : public BackgroundScheduler {
 public:
  // Starts `worker_count` threads (at least 1: 0 is a broken invariant).
  // A thread that cannot be started stops the start: the threads already
  // running are ended and the error is returned.
  static std::expected<std::shared_ptr<ThreadPoolScheduler>, LifecycleError> start(std::uint64_t worker_count,
                                                                                  std::uint64_t queue_depth);
  ~ThreadPoolScheduler() override;

  bool submit(std::uint8_t priority, MaintenanceJob job) override;
  void run_pending() override;
  bool run_for(std::uint64_t completed_mark, MaintenanceDuration timeout) override;
  void signal_progress() override;
  bool close() override;
  bool is_closed() const override;
  void shutdown(std::optional<MaintenanceDuration> timeout) override;
  BackgroundSchedulerStats stats() const override;

  struct State;

 private:
  ThreadPoolScheduler(std::shared_ptr<State> state, std::uint64_t worker_count);
  void end_threads();

  std::shared_ptr<State> state_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::uint64_t worker_count_;
};

// Runs jobs on the thread that calls run_pending, run_for or shutdown. Its
// counters change under its mutex, saturating; the mutex is never held
// while a job runs, so a job that submits (a wake from inside a wake pass)
// only queues.
class InlineScheduler final : public BackgroundScheduler {
 public:
  InlineScheduler(std::shared_ptr<MaintenanceClock> clock, std::uint64_t queue_depth);

  bool submit(std::uint8_t priority, MaintenanceJob job) override;
  void run_pending() override;
  bool run_for(std::uint64_t completed_mark, MaintenanceDuration timeout) override;
  bool close() override;
  bool is_closed() const override;
  void shutdown(std::optional<MaintenanceDuration> timeout) override;
  BackgroundSchedulerStats stats() const override;

  // Runs the highest queued job; false when none was queued.
  bool run_inline_job();

 private:
  std::shared_ptr<MaintenanceClock> clock_;
  mutable std::mutex mutex_;
  MaintenanceJobHeap heap_;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t running_ = 0;
  std::uint64_t queue_depth_;
  std::uint64_t completed_ = 0;
  std::uint64_t completed_during_shutdown_ = 0;
  std::uint64_t panicked_ = 0;
  std::uint64_t panicked_during_shutdown_ = 0;
  bool closed_ = false;
};

}  // namespace velmor::storage
