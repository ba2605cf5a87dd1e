#pragma once
// Helpers of the background maintenance tests: a stand-in runtime (a count
// of queued tasks that each pick takes one of, under the runtime's own
// mutex), the poll for things other threads do (wait_until.h), and the
// thread names the operating system shows.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "storage/lifecycle/background/wake_pass.h"
#include "wait_until.h"

namespace velmor::storage::testing {

class CountingWakeRuntime final : public CacheWakeRuntime {
 public:
  explicit CountingWakeRuntime(std::uint64_t queued) : queued_(queued) {}

  std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex_); }
  std::uint64_t queue_length(const std::unique_lock<std::mutex>&) override { return queued_; }
  std::uint64_t completed_tasks(const std::unique_lock<std::mutex>&) override { return done_; }
  std::optional<std::uint64_t>& pressure_marker() override { return marker_; }
  PressureScheduling schedule_pressure_maintenance(const std::unique_lock<std::mutex>&) override {
    ++pressure_runs_;
    return PressureScheduling::SwitchedOff;
  }
  WakePick next_cache_task(const std::unique_lock<std::mutex>&) override {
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

// Threads of this process whose name, as the system shows it, is `name`.
inline int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(dir);
  return count;
}

// The task ids of this process's threads called `name`. Where other tests
// of the same process may leave such threads ending behind them, a test
// follows the ids of its own threads rather than a count.
inline std::set<std::string> thread_ids_named(const std::string& name) {
  std::set<std::string> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ids.insert(e->d_name);
  }
  closedir(dir);
  return ids;
}

inline std::shared_ptr<std::atomic<bool>> no_stop() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace velmor::storage::testing
