#pragma once
// Runs work with a held mutex released, for maintenance that builds table
// objects while commits go on. The mutex is held again on every way out, a
// throw included, so the caller's completion always runs under it.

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

}  // namespace velmor::storage
