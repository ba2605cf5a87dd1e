/*
 * Repeats a step on one thread; mutex_ guards stop_ but is released while the step runs, so stop()
 * can raise the flag meanwhile.
 */
#include "storage/durable/sync_timer.h"

#include <utility>

namespace velmor::storage {

void SyncTimer::start(std::chrono::nanoseconds tick, std::function<void()> step) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, tick, step = std::move(step)]() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      // The wait restarts after each step, so rounds are tick plus step time apart.
      cv_.wait_for(lock, tick, [this]() { return stop_; });
      if (stop_) break;
      lock.unlock();
      step();
      lock.lock();
    }
  });
}

void SyncTimer::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmor::storage
