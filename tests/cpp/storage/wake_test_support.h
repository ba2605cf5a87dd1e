#pragma once
// A stand-in runtime for the wake pass and scheduler tests: a count of
// queued tasks that each pick takes one of, under the runtime's own mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/lifecycle/background/wake_pass.h"

namespace velmor::storage::testing {

class CountingWakeRuntime final : public CacheWakeRuntime {
 public:
  explicit CountingWakeRuntime(std::uint64_t queued) : queued_(queued) {}

  std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex_); }
  std::uint64_t queue_length() override { return queued_; }
  std::uint64_t completed_tasks() override { return done_; }
  std::optional<std::uint64_t>& pressure_marker() override { return marker_; }
  PressureScheduling schedule_pressure_maintenance() override {
    ++pressure_runs_;
    return PressureScheduling::SwitchedOff;
  }
  WakePick next_cache_task() override {
    if (on_pick) on_pick();
    if (queued_ == 0) return std::optional<StartedWakeTask>{};
    --queued_;
    ++done_;
    return std::optional<StartedWakeTask>{StartedWakeTask::finished()};
  }

  std::uint64_t done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::uint64_t pressure_runs() {
    std::lock_guard lock(mutex_);
    return pressure_runs_;
  }
  void add(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    queued_ += n;
  }

  // Runs at each pick, under the lock.
  std::function<void()> on_pick;

 private:
  std::mutex mutex_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t pressure_runs_ = 0;
  std::optional<std::uint64_t> marker_;
};

inline std::shared_ptr<std::atomic<bool>> no_stop() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace velmor::storage::testing
