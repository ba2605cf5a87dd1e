#pragma once
// Runs work with a held mutex released, for maintenance that builds table
// objects while commits go on. The mutex is held again on every way out, a
// throw included, so the caller's completion always runs under it.

#include <functional>
#include <mutex>
#include <utility>

namespace velmor::storage {

template <class Work>
decltype(auto) run_with_mutex_released(std::unique_lock<std::mutex>& lock, Work&& work) {
  struct Relock {
    std::unique_lock<std::mutex>& lock;
    ~Relock() {
      if (!lock.owns_lock()) lock.lock();
    }
  } relock{lock};
  lock.unlock();
  return std::forward<Work>(work)();
}

// How a maintenance step lets the runtime mutex go while it builds: runs
// `work` without the mutex and returns holding it again.
using MutexRelease = std::function<void(const std::function<void()>& work)>;

inline MutexRelease release_of(std::unique_lock<std::mutex>& lock) {
  return [&lock](const std::function<void()>& work) { run_with_mutex_released(lock, work); };
}

}  // namespace velmor::storage
