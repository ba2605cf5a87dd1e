/*
 * Implements the overflow-proof duration arithmetic and two clocks: one follows the steady clock,
 * the other an atomic counter. On the real clock each delayed job gets a thread that waits on a
 * condition variable, and the mutex, cancel flag and thread list sit in a shared block that those
 * threads co-own, so the block outlives the clock if need be. Cancelling is final: it sets the
 * flag, wakes the waiters and joins them outside the mutex, and later jobs are dropped.
 */
#include "storage/lifecycle/background/maintenance_clock.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/lifecycle/background/thread_name.h"

namespace velmor::storage {
namespace {

std::uint64_t nanos_of(MaintenanceDuration d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

}  // namespace

MaintenanceDuration saturating_add(MaintenanceDuration a, MaintenanceDuration b) {
  const auto x = std::max<MaintenanceDuration::rep>(a.count(), 0);
  const auto y = std::max<MaintenanceDuration::rep>(b.count(), 0);
  MaintenanceDuration::rep sum = 0;
  // Negative inputs were raised to 0 above, so overflow can only be upward: -5 ns + 10 ns gives 10
  // ns, and max + 1 ns stays at max.
  if (__builtin_add_overflow(x, y, &sum)) return MaintenanceDuration::max();
  return MaintenanceDuration(sum);
}

MaintenanceDuration saturating_sub(MaintenanceDuration a, MaintenanceDuration b) {
  return a > b ? a - b : MaintenanceDuration::zero();
}

MaintenanceDuration duration_from_millis(std::uint64_t millis) {
  constexpr std::uint64_t kMaxMillis =
      static_cast<std::uint64_t>(std::numeric_limits<MaintenanceDuration::rep>::max()) / 1'000'000;
  // The limit is 9223372036854 ms, the last value whose conversion to nanoseconds fits the signed
  // count; one more millisecond returns max.
  if (millis > kMaxMillis) return MaintenanceDuration::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(millis));
}

struct RealMaintenanceClock::Delayed {
  struct Carrier {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::condition_variable cancel;
  bool cancelled = false;
  std::vector<Carrier> carriers;

  // Joins the carriers that have finished; called with `mutex` held.
  void reap_locked() {
    std::erase_if(carriers, [](Carrier& c) {
      // Pairs with the release store at the thread's end. Skipping unfinished carriers keeps the
      // join short, which matters because a waiting thread needs this same mutex to leave its
      // wait.
      if (!c.done->load(std::memory_order_acquire)) return false;
      if (c.thread.joinable()) c.thread.join();
      return true;
    });
  }
};

RealMaintenanceClock::RealMaintenanceClock()
    : origin_(std::chrono::steady_clock::now()), delayed_(std::make_shared<Delayed>()) {}

RealMaintenanceClock::~RealMaintenanceClock() { cancel_delayed_jobs(); }

std::string RealMaintenanceClock::debug_string() const {
  return "RealMaintenanceClock { origin: " + std::to_string(origin_.time_since_epoch().count()) + " }";
}

MaintenanceDuration RealMaintenanceClock::now() const {
  return std::chrono::duration_cast<MaintenanceDuration>(std::chrono::steady_clock::now() - origin_);
}

void RealMaintenanceClock::sleep(MaintenanceDuration duration) {
  if (duration > MaintenanceDuration::zero()) std::this_thread::sleep_for(duration);
}

bool RealMaintenanceClock::wake_after(MaintenanceDuration delay, DelayedJob job) {
  std::shared_ptr<Delayed> delayed = delayed_;
  // Held until the carrier is listed: the new thread blocks on this mutex first, so its job cannot
  // run before cancel_delayed_jobs can find the thread.
  std::lock_guard lock(delayed->mutex);
  delayed->reap_locked();
  if (delayed->cancelled) return true;  // dropped, as after shutdown
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([delayed, delay, done, job = std::move(job)]() mutable {
      name_current_thread("velmor-idle-wake");
      bool cancelled = false;
      {
        std::unique_lock wait(delayed->mutex);
        // A year stands for "never": the wait must not overflow the clock.
        const MaintenanceDuration bounded = std::min<MaintenanceDuration>(delay, std::chrono::hours(24 * 365));
        // The predicate makes a spurious wakeup wait on, and a cancel that came before the wait
        // returns at once.
        cancelled = delayed->cancel.wait_for(wait, bounded, [&] { return delayed->cancelled; });
      }
      if (!cancelled) job();
      {
        // Destroys the job's captures before done is set. If they own the clock last, its
        // destructor runs here and takes the mutex, which a reaper joining this thread would be
        // holding.
        DelayedJob ended = std::move(job);
      }
      done->store(true, std::memory_order_release);
    });
    delayed->carriers.push_back(Delayed::Carrier{std::move(thread), std::move(done)});
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void RealMaintenanceClock::cancel_delayed_jobs() {
  std::vector<Delayed::Carrier> carriers;
  {
    std::lock_guard lock(delayed_->mutex);
    // Set under the mutex, so a waiter cannot check the flag and then miss the notification.
    delayed_->cancelled = true;
    carriers.swap(delayed_->carriers);
  }
  delayed_->cancel.notify_all();
  const std::thread::id self = std::this_thread::get_id();
  for (Delayed::Carrier& c : carriers) {
    if (!c.thread.joinable()) continue;
    // The last owner of the clock may be the delayed job's own thread.
    if (c.thread.get_id() == self) {
      // A thread cannot join itself, and destroying a joinable std::thread terminates the process.
      c.thread.detach();
    } else {
      c.thread.join();
    }
  }
}

std::string ManualMaintenanceClock::debug_string() const {
  return "ManualMaintenanceClock { elapsed_nanos: " + std::to_string(elapsed_nanos()) + " }";
}

MaintenanceDuration ManualMaintenanceClock::now() const {
  const std::uint64_t n = elapsed_nanos();
  // The counter is unsigned and can exceed the signed duration range.
  if (n > static_cast<std::uint64_t>(MaintenanceDuration::max().count())) return MaintenanceDuration::max();
  return MaintenanceDuration(static_cast<MaintenanceDuration::rep>(n));
}

void ManualMaintenanceClock::advance(MaintenanceDuration duration) {
  const std::uint64_t add = nanos_of(duration);
  std::uint64_t current = elapsed_nanos_.load(std::memory_order_acquire);
  std::uint64_t next = 0;
  do {
    // A failed exchange reloads current, so the sum is redone and concurrent advances all count.
    if (__builtin_add_overflow(current, add, &next)) next = UINT64_MAX;
  } while (!elapsed_nanos_.compare_exchange_weak(current, next, std::memory_order_acq_rel));
}

bool ManualMaintenanceClock::wake_after(MaintenanceDuration, DelayedJob job) {
  // Time here only moves when told to: a delayed job would never be due.
  DelayedJob dropped = std::move(job);
  return true;
}

}  // namespace velmor::storage
