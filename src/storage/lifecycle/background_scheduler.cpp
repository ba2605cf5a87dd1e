#include "storage/lifecycle/background_scheduler.h"

#include "core/panic.h"

namespace velmor::storage {

std::shared_ptr<BackgroundScheduler> BackgroundScheduler::start(const BackgroundSchedulerOptions& options,
                                                                MaintenanceWake wake) {
  if (!options.inline_mode && options.worker_count == 0) {
    velmor::panic("background maintenance worker count is nonzero");
  }
  std::shared_ptr<BackgroundScheduler> s(new BackgroundScheduler(options, std::move(wake)));
  if (!options.inline_mode) {
    s->workers_.reserve(options.worker_count);
    for (std::uint64_t i = 0; i < options.worker_count; ++i) {
      BackgroundScheduler* raw = s.get();
      s->workers_.emplace_back([raw](std::stop_token stop) { raw->worker_loop(stop); });
    }
  }
  return s;
}

BackgroundScheduler::BackgroundScheduler(const BackgroundSchedulerOptions& options, MaintenanceWake wake)
    : options_(options), wake_(std::move(wake)) {}

BackgroundScheduler::~BackgroundScheduler() { shutdown(std::chrono::nanoseconds::zero()); }

void BackgroundScheduler::wake(std::uint8_t reason) {
  if (is_shut_down()) return;
  if (options_.inline_mode) {
    {
      std::lock_guard lock(mutex_);
      ++stats_.wakes;
      ++stats_.running_jobs;
    }
    run_job();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++stats_.wakes;
    // A job beyond one per worker would find nothing the others do not; the
    // reason is kept and a finishing worker runs one more job for it.
    if (pending_jobs_ < options_.worker_count && pending_jobs_ < options_.queue_depth) {
      ++pending_jobs_;
      ++stats_.queued_jobs;
    } else {
      pending_wake_mask_ |= std::uint64_t{1} << (reason % 64);
      ++stats_.rejected_wakes;
      return;
    }
  }
  work_ready_.notify_one();
}

void BackgroundScheduler::worker_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, stop, [this] { return pending_jobs_ > 0 || pending_wake_mask_ != 0; });
    if (stop.stop_requested()) return;
    if (pending_jobs_ > 0) {
      --pending_jobs_;
      --stats_.queued_jobs;
    } else {
      pending_wake_mask_ = 0;
    }
    ++stats_.running_jobs;
    lock.unlock();
    run_job();
    lock.lock();
  }
}

void BackgroundScheduler::run_job() {
  const auto started = Clock::now();
  bool panicked = false;
  try {
    for (std::uint64_t i = 0; i < options_.max_tasks_per_wake; ++i) {
      if (!wake_ || !wake_()) break;
      {
        std::lock_guard lock(mutex_);
        ++stats_.completed_work;
      }
      progress_.notify_all();
      if (Clock::now() - started >= options_.max_runtime_per_wake) break;
    }
  } catch (...) {
    // A task that failed by a defect ends its job; the runtime's own state
    // is protected by its locks, so the worker carries on.
    panicked = true;
  }
  {
    std::lock_guard lock(mutex_);
    --stats_.running_jobs;
    if (panicked) {
      ++stats_.panicked_jobs;
    } else {
      ++stats_.completed_jobs;
    }
  }
  progress_.notify_all();
}

void BackgroundScheduler::shutdown(std::chrono::nanoseconds timeout) {
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  if (options_.inline_mode) return;
  {
    std::unique_lock lock(mutex_);
    pending_jobs_ = 0;
    stats_.queued_jobs = 0;
    pending_wake_mask_ = 0;
    progress_.wait_for(lock, timeout, [this] { return stats_.running_jobs == 0; });
  }
  for (auto& w : workers_) w.request_stop();
  work_ready_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

SchedulerStats BackgroundScheduler::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::uint64_t BackgroundScheduler::completed_work() const {
  std::lock_guard lock(mutex_);
  return stats_.completed_work;
}

bool BackgroundScheduler::wait_for_progress(std::uint64_t seen, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return progress_.wait_until(lock, deadline, [&] { return seen != UINT64_MAX && stats_.completed_work > seen; });
}

bool wait_for_maintenance_progress(BackgroundScheduler& scheduler, std::uint64_t seen,
                                   BackgroundScheduler::Clock::time_point deadline) {
  if (scheduler.now() >= deadline) return false;
  return scheduler.wait_for_progress(seen, deadline);
}

}  // namespace velmor::storage
