#include "storage/base/prefault_thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace velmor::storage {

SharedMapping::~SharedMapping() { ::munmap(data_, size_); }

namespace {

// Runs while something holds it (a PrefaultThreadUse: every open runtime),
// started on first use and joined when the last holder goes, after the work
// queued by then, so that a closed database leaves no thread behind. The
// queue is short: writers fill memory far more slowly than the thread
// readies it, so a full queue means the thread gets no processor, and
// callers then do without it.
class PrefaultThread {
 public:
  static PrefaultThread& instance() {
    // Never destroyed, so no exit-time destructor races the thread or a
    // writer handing it work late.
    static PrefaultThread* const thread = new PrefaultThread();
    return *thread;
  }

  bool submit(std::function<void()>& work) {
    const pid_t self = ::getpid();
    if (forked_child(self)) return false;
    std::lock_guard lock(mutex_);
    if (holders_ == 0 || stopping_) return false;
    if (owner_.load(std::memory_order_relaxed) == kNoThread) start(self);
    if (owner_.load(std::memory_order_relaxed) != self || queue_.size() >= kMaxQueued) return false;
    queue_.push_back(std::move(work));
    ready_.notify_one();
    return true;
  }

  void hold() {
    if (forked_child(::getpid())) return;
    std::lock_guard lock(mutex_);
    ++holders_;
  }

  void release() {
    if (forked_child(::getpid())) return;
    std::thread stopping;
    {
      std::lock_guard lock(mutex_);
      if (--holders_ > 0 || !worker_.joinable()) return;
      stopping_ = true;
      stopping = std::move(worker_);
      ready_.notify_one();
    }
    stopping.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
    owner_.store(kNoThread, std::memory_order_release);
  }

 private:
  static constexpr std::size_t kMaxQueued = 8;
  static constexpr pid_t kNoThread = -1;
  static constexpr pid_t kNotStarted = 0;  // the start failed: callers do without

  // A child forked from the process that runs the thread has no thread,
  // and its copy of the mutex may have been held by it: the child leaves
  // both alone and does the work itself.
  bool forked_child(pid_t self) const {
    const pid_t owner = owner_.load(std::memory_order_acquire);
    return owner != self && owner != kNoThread && owner != kNotStarted;
  }

  void start(pid_t self) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      owner_.store(kNotStarted, std::memory_order_release);
      return;
    }
    ::pthread_setname_np(worker_.native_handle(), "velmor-prefault");
    owner_.store(self, std::memory_order_release);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, with the queued work done
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what it held goes here, outside the mutex
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t holders_ = 0;
  bool stopping_ = false;
  std::thread worker_;
  std::atomic<pid_t> owner_{kNoThread};
};

// A kernel without the advice refuses it, and the first touches fault the
// pages as they come. A call holds the process's memory map lock for
// reading while it works, and a writer's mmap waits for it: a piece at a
// time keeps that wait short.
void populate(std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < size; at += kPiece) {
    if (::madvise(data + at, std::min(kPiece, size - at), MADV_POPULATE_WRITE) != 0) return;
  }
}

}  // namespace

bool run_on_prefault_thread(std::function<void()> work) { return PrefaultThread::instance().submit(work); }

PrefaultThreadUse::PrefaultThreadUse() { PrefaultThread::instance().hold(); }
PrefaultThreadUse::PrefaultThreadUse(const PrefaultThreadUse&) : PrefaultThreadUse() {}
PrefaultThreadUse::~PrefaultThreadUse() { PrefaultThread::instance().release(); }

void prefault_writable(std::uint8_t* data, std::size_t size) { populate(data, size); }

void prefault_mapping(std::shared_ptr<const SharedMapping> mapping, std::size_t now_bytes) {
  if (!mapping) return;
  std::uint8_t* const data = mapping->data();
  const std::size_t size = mapping->size();
  const std::size_t now = std::min(now_bytes, size);
  populate(data, now);
  if (now == size) return;
  if (!run_on_prefault_thread([held = std::move(mapping), now] { populate(held->data() + now, held->size() - now); })) {
    populate(data + now, size - now);
  }
}

void release_mapping(std::shared_ptr<const SharedMapping> mapping) {
  if (!mapping) return;
  // Refused, the work is dropped with the mapping it holds: released here.
  (void)run_on_prefault_thread([held = std::move(mapping)]() mutable { held.reset(); });
}

}  // namespace velmor::storage
