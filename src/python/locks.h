#pragma once
// The binding's locks. The handle lock is a reader-writer lock that prefers
// writers, so a waiting close() is not starved by a stream of commands.
// Each lock records whether a holder failed abnormally while holding it
// ("poisoned"); later callers turn that into a PanicException.

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace velmor::python {

class HandleLock {
 public:
  HandleLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~HandleLock() { pthread_rwlock_destroy(&lock_); }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

  // Only a failure while held in write mode poisons the handle lock.
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  pthread_rwlock_t lock_;
  std::atomic<bool> poisoned_{false};
};

class PoisonableMutex {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// Reader guard for the handle lock.
class SharedGuard {
 public:
  explicit SharedGuard(HandleLock& lock) : lock_(lock) { lock_.lock_shared(); }
  ~SharedGuard() { lock_.unlock_shared(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  HandleLock& lock_;
};

}  // namespace velmor::python
