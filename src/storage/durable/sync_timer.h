#pragma once
// SyncTimer: the standard-mode timer thread of a durable runtime. Every
// tick it runs its step (the WAL's covering sync, the next segment's
// preparation, the quiet-time step), with none of its own locks held.
// Stopping wakes it at once and joins it; a timer once stopped stays
// stopped (a later start runs no step).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmor::storage {

class SyncTimer {
 public:
  SyncTimer() = default;
  SyncTimer(const SyncTimer&) = delete;
  SyncTimer& operator=(const SyncTimer&) = delete;
  ~SyncTimer() { stop(); }

  // Starts the thread; nothing when it was started already.
  void start(std::chrono::nanoseconds tick, std::function<void()> step);
  // Stops and joins the thread (nothing when none runs). Never call it from
  // the step.
  void stop();
  // Whether the thread was started and not joined yet. Read under the
  // runtime mutex: open starts the timer before the runtime is shared,
  // close stops it under the mutex, and the cell (or the runtime) stops it
  // again once nothing else reaches the runtime.
  bool running() const { return thread_.joinable(); }

  // Whether the step may wake the maintenance workers (not an inline
  // scheduler, which would run the work on the timer itself).
  bool wakes_workers() const { return wakes_workers_.load(std::memory_order_acquire); }
  void set_wakes_workers(bool wakes) { wakes_workers_.store(wakes, std::memory_order_release); }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;  // under mutex_
  std::atomic<bool> wakes_workers_{false};
};

}  // namespace velmor::storage
