/*
 * Two schedulers share one job heap type, one way of running a job and one set of counters. In the
 * pool, submit pushes under the State mutex and wakes a worker, which pops the highest job, runs
 * it unlocked and then signals progress to the waiters in run_pending, run_for and shutdown. The
 * inline scheduler has no threads, so those same calls pop and run the jobs themselves. Closing
 * only stops admission: jobs already queued still run unless a pool shutdown reaches its timeout.
 * Threads hold State through a shared pointer, so it may outlive the pool object.
 */
#include "storage/lifecycle/background_scheduler.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "core/log.h"
#include "core/panic.h"
#include "storage/lifecycle/background/thread_name.h"

namespace velmor::storage {
namespace {

constexpr std::string_view kLogTarget = "velmor_storage::lifecycle::background";
// Shutdown re-checks at least this often, so its timeout is honoured even
// when no job finishes to wake it.
constexpr auto kShutdownSlice = std::chrono::milliseconds(100);

// The full name of the worker running on this thread (the system shows it
// cut short); empty on other threads.
thread_local std::string current_worker_name;

// Plain saturating steps for the inline counters, which change only under that scheduler's mutex
// and so need no atomics.
std::uint64_t inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }
std::uint64_t dec(std::uint64_t v) { return v == 0 ? 0 : v - 1; }

// A failed exchange reloads v, so each retry works from the current value. At UINT64_MAX the loop
// ends without writing, so the counter stays there instead of wrapping to 0.
void atomic_saturating_inc(std::atomic<std::uint64_t>& cell) {
  std::uint64_t v = cell.load(std::memory_order_relaxed);
  while (v != UINT64_MAX && !cell.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
  }
}

// Clamps at zero: taking 5 from 3 stores 0, not a huge wrapped number that would keep the idle
// checks from ever succeeding.
void saturating_dec(std::atomic<std::uint64_t>& cell, std::uint64_t by = 1) {
  std::uint64_t v = cell.load(std::memory_order_relaxed);
  while (!cell.compare_exchange_weak(v, v > by ? v - by : 0, std::memory_order_acq_rel)) {
  }
}

// Runs `job`; true when it threw. The failure is logged with its text, or
// "(non-string panic)" when it carries none.
bool run_job_catching(MaintenanceJob& job, std::string_view prefix) {
  std::string text;
  try {
    job();
    return false;
  } catch (const std::exception& e) {
    // The text is copied because the exception object may be gone once the handler ends, and the
    // log call comes after it.
    text = e.what();
  } catch (...) {
    text = "(non-string panic)";
  }
  std::string message(prefix);
  message += text;
  if (current_worker_name.empty()) {
    log_event(LogLevel::Error, kLogTarget, message);
  } else {
    log_event(LogLevel::Error, kLogTarget, message, {{"thread", current_worker_name}});
  }
  return true;
}

}  // namespace

// Keeps entries_ a max-heap whose front is the next job to run. With (priority 5, sequence 9), (5,
// 3) and (1, 0) queued, jobs leave in the order 5/3, 5/9, 1/0. The comparison here and the one in
// pop must stay identical, or the heap order breaks.
void MaintenanceJobHeap::push(MaintenanceJob job, std::uint64_t sequence, std::uint8_t priority) {
  entries_.push_back(Entry{std::move(job), sequence, priority});
  std::push_heap(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    // "a ranks below b": lower priority, or equal priority and later.
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.sequence > b.sequence;
  });
}

std::optional<MaintenanceJob> MaintenanceJobHeap::pop() {
  if (entries_.empty()) return std::nullopt;
  // pop_heap moves the highest entry to the back, where it can be moved out and removed without
  // shifting the others.
  std::pop_heap(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.sequence > b.sequence;
  });
  MaintenanceJob job = std::move(entries_.back().job);
  entries_.pop_back();
  return job;
}

// The jobs come out in the heap's storage order, not in the order pop would give them.
std::vector<MaintenanceJob> MaintenanceJobHeap::take_all() {
  std::vector<MaintenanceJob> jobs;
  jobs.reserve(entries_.size());
  for (Entry& e : entries_) jobs.push_back(std::move(e.job));
  entries_.clear();
  return jobs;
}

std::string background_worker_name(std::uint64_t index) {
  return "velmor-storage-maint-bg-" + std::to_string(index);
}

// ---------------------------------------------------------------- thread pool

struct ThreadPoolScheduler::State {
  explicit State(std::uint64_t depth) : queue_depth(depth) {}

  // Guards heap and signals, and is what both condition variables wait with. A job must not be run
  // or destroyed under it, as it may call back into the scheduler.
  std::mutex mutex;
  MaintenanceJobHeap heap;
  std::condition_variable work;      // workers wait here
  std::condition_variable progress;  // run_pending, run_for and shutdown wait here
  std::uint64_t signals = 0;         // progress signals (under `mutex`)
  std::atomic<std::uint64_t> next_sequence{0};
  // Rises and falls under the mutex together with the heap, so it matches the heap's size whenever
  // the mutex is free. Being atomic, it can also be read without the lock.
  std::atomic<std::uint64_t> queued{0};
  // Raised under the mutex but lowered outside it, so run_popped has to lock and notify
  // afterwards.
  std::atomic<std::uint64_t> running{0};
  const std::uint64_t queue_depth;
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> completed_during_shutdown{0};
  std::atomic<std::uint64_t> panicked{0};
  std::atomic<std::uint64_t> panicked_during_shutdown{0};
  std::atomic<bool> shutdown{false};

  // Only waiting jobs count against the depth: with a depth of 2 and four jobs running, two more
  // are still accepted. A depth of 0 refuses every job.
  bool full_or_closed() const {
    return shutdown.load(std::memory_order_acquire) || queued.load(std::memory_order_acquire) >= queue_depth;
  }

  // Runs one popped job as a worker does; called without the mutex.
  void run_popped(MaintenanceJob& job) {
    if (run_job_catching(job, "background maintenance task panicked: ")) {
      atomic_saturating_inc(panicked);
      if (shutdown.load(std::memory_order_acquire)) atomic_saturating_inc(panicked_during_shutdown);
    }
    {
      // The job (and what it owns) ends before the job counts as completed.
      MaintenanceJob ended = std::move(job);
    }
    saturating_dec(running);
    atomic_saturating_inc(completed);
    if (shutdown.load(std::memory_order_acquire)) atomic_saturating_inc(completed_during_shutdown);
    // Taking the mutex before notifying closes a gap: a waiter that read the old counters is by
    // then really waiting and gets the signal, while a later one reads the new values. Without the
    // lock, the wake-up could fall between its check and its wait.
    std::lock_guard lock(mutex);
    progress.notify_all();
  }

  // Pops the highest job and marks it running; none when the heap is empty.
  std::optional<MaintenanceJob> take_locked() {
    // Both counters move within one hold of the mutex, so a waiter that holds it never sees the
    // job as neither queued nor running and takes the pool for idle.
    auto job = heap.pop();
    if (job) {
      saturating_dec(queued);
      atomic_saturating_inc(running);
    }
    return job;
  }

  void worker_loop() {
    while (true) {
      std::optional<MaintenanceJob> job;
      {
        std::unique_lock lock(mutex);
        while (true) {
          // The heap is tried before the shutdown flag, so a closed pool still works off its queue
          // and a worker leaves only when nothing is left. The loop also absorbs spurious
          // wake-ups.
          job = take_locked();
          if (job) break;
          if (shutdown.load(std::memory_order_acquire)) return;
          work.wait(lock);
        }
      }
      run_popped(*job);
    }
  }
};

ThreadPoolScheduler::ThreadPoolScheduler(std::shared_ptr<State> state, std::uint64_t worker_count)
    : state_(std::move(state)), worker_count_(worker_count) {}

std::expected<std::shared_ptr<ThreadPoolScheduler>, LifecycleError> ThreadPoolScheduler::start(
    std::uint64_t worker_count, std::uint64_t queue_depth) {
  // Without a worker, accepted jobs would never run and run_pending would wait forever.
  if (worker_count == 0) velmor::panic("background maintenance scheduler requires at least one worker thread");
  auto state = std::make_shared<State>(queue_depth);
  // The constructor is private, so make_shared cannot call it.
  std::shared_ptr<ThreadPoolScheduler> pool(new ThreadPoolScheduler(state, worker_count));
  pool->threads_.reserve(worker_count);
  for (std::uint64_t i = 0; i < worker_count; ++i) {
    try {
      // The thread captures state rather than the pool, so a worker that outlives the pool object,
      // as after the detach in the destructor, still has a valid State.
      pool->threads_.emplace_back([state, name = background_worker_name(i)] {
        current_worker_name = name;
        name_current_thread(name);
        state->worker_loop();
      });
    } catch (const std::system_error&) {
      // No job can have been submitted yet, so this only wakes the workers already started and
      // joins them. Without it, destroying their joinable handles would terminate the process.
      pool->shutdown(std::nullopt);
      return std::unexpected(
          LifecycleError{LifecycleError::MaintenanceFailed{"failed to spawn background maintenance worker thread"}});
    }
  }
  return pool;
}

ThreadPoolScheduler::~ThreadPoolScheduler() {
  // A zero timeout drops what is still queued but waits for running jobs. A pool that was already
  // closed skips this, and its workers finish the queue before the joins below return.
  if (!state_->shutdown.load(std::memory_order_acquire)) shutdown(MaintenanceDuration::zero());
  // Left only by a shutdown called from inside a job: that worker kept its
  // own handle. It is joined here, unless this is that very thread (the
  // last owner let go inside a job), which ends on its own once it finds
  // the heap empty.
  std::lock_guard lock(threads_mutex_);
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

// The first check refuses cheaply without the lock, and the second decides, since another submit
// or a close may have come in between. The sequence number is drawn before locking, so two
// submitters can push in the opposite order; the heap sorts by the number, not by arrival.
bool ThreadPoolScheduler::submit(std::uint8_t priority, MaintenanceJob job) {
  if (state_->full_or_closed()) return true;
  const std::uint64_t sequence = state_->next_sequence.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->full_or_closed()) return true;
    state_->heap.push(std::move(job), sequence, priority);
    atomic_saturating_inc(state_->queued);
  }
  state_->work.notify_one();
  return false;
}

void ThreadPoolScheduler::run_pending() {
  std::unique_lock lock(state_->mutex);
  state_->progress.wait(lock, [&] {
    return state_->queued.load(std::memory_order_acquire) == 0 && state_->running.load(std::memory_order_acquire) == 0;
  });
}

bool ThreadPoolScheduler::run_for(std::uint64_t completed_mark, MaintenanceDuration timeout) {
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point start = SteadyClock::now();
  // The deadline moves past start only for a positive timeout that the clock can represent, which
  // keeps the addition from overflowing. Otherwise the call just checks the state and does not
  // wait.
  SteadyClock::time_point deadline = start;
  if (timeout > MaintenanceDuration::zero() &&
      timeout < std::chrono::duration_cast<MaintenanceDuration>(SteadyClock::time_point::max() - start)) {
    deadline = start + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  }
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // Remembers the signal count on entry, so only a signal sent during this call ends the wait and
  // earlier ones do not.
  const std::uint64_t signals = s.signals;
  while (true) {
    if (s.completed.load(std::memory_order_acquire) > completed_mark) return true;
    // A mark of UINT64_MAX can never be exceeded, so such a caller is waiting for idleness alone
    // and must not be let go by a signal.
    if (completed_mark != UINT64_MAX && s.signals != signals) return true;
    const bool queued = s.queued.load(std::memory_order_acquire) != 0;
    const bool running = s.running.load(std::memory_order_acquire) != 0;
    if (!queued && !running) return true;
    if (SteadyClock::now() >= deadline) return false;
    if (s.progress.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The state is read once more after a timeout, because the last job may have finished just
      // as the deadline passed.
      if (s.completed.load(std::memory_order_acquire) > completed_mark) return true;
      if (s.queued.load(std::memory_order_acquire) != 0) return false;
      return s.running.load(std::memory_order_acquire) == 0;
    }
  }
}

void ThreadPoolScheduler::signal_progress() {
  std::lock_guard lock(state_->mutex);
  ++state_->signals;
  state_->progress.notify_all();
}

// The exchange lets exactly one of several concurrent callers see true. Locking before the notify
// means a worker that has just read the flag as false is already waiting and is woken.
bool ThreadPoolScheduler::close() {
  const bool was_open = !state_->shutdown.exchange(true, std::memory_order_acq_rel);
  std::lock_guard lock(state_->mutex);
  state_->work.notify_all();
  return was_open;
}

bool ThreadPoolScheduler::is_closed() const { return state_->shutdown.load(std::memory_order_acquire); }

void ThreadPoolScheduler::shutdown(std::optional<MaintenanceDuration> timeout) {
  State& s = *state_;
  s.shutdown.store(true, std::memory_order_release);
  {
    // Once this lock has been held, no further job gets in: submit repeats its closed check under
    // the same mutex. From here on the queue can only shrink.
    std::lock_guard lock(s.mutex);
    s.work.notify_all();
  }

  // A worker that shuts the pool down from inside a job keeps its own
  // handle: a thread cannot join itself.
  std::vector<std::thread> joining;
  bool caller_is_worker = false;
  {
    // Handles are moved out under their own mutex and joined later without it. A second or
    // concurrent shutdown no longer finds them, so no thread is joined twice.
    std::lock_guard lock(threads_mutex_);
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::thread> kept;
    for (std::thread& t : threads_) {
      if (t.get_id() == self) {
        caller_is_worker = true;
        kept.push_back(std::move(t));
      } else {
        joining.push_back(std::move(t));
      }
    }
    threads_ = std::move(kept);
  }

  // A worker calling from its own job helps empty the queue; with a single worker, nobody else
  // could. The mutex is released before each run because run_popped takes it again.
  if (caller_is_worker) {
    while (true) {
      std::optional<MaintenanceJob> job;
      {
        std::lock_guard lock(s.mutex);
        job = s.take_locked();
      }
      if (!job) break;
      s.run_popped(*job);
    }
  }

  // The caller's own job stays counted as running until this call returns, so waiting for 0 from
  // inside a job would never end.
  const std::uint64_t own = caller_is_worker ? 1 : 0;
  auto idle = [&] {
    return s.queued.load(std::memory_order_acquire) == 0 && s.running.load(std::memory_order_acquire) <= own;
  };
  std::vector<MaintenanceJob> dropped;
  {
    std::unique_lock lock(s.mutex);
    const auto start = std::chrono::steady_clock::now();
    while (!idle()) {
      if (!timeout) {
        s.progress.wait_for(lock, kShutdownSlice);
        continue;
      }
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= *timeout) {
        // The timeout bounds the wait for queued jobs only: they are dropped
        // unrun. Jobs already running are waited for below; leaving one
        // behind could let it write after the runtime is gone.
        dropped = s.heap.take_all();
        saturating_dec(s.queued, dropped.size());
        break;
      }
      // Waits for the shorter of the time left and one slice: a timeout of 250 ms with no signal
      // gives waits of about 100, 100 and 50 ms.
      s.progress.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout) - elapsed,
                                    kShutdownSlice));
    }
    // This wait has no limit: it lasts until the running jobs have ended, even when the timeout
    // has already dropped the queue.
    s.progress.wait(lock, idle);
    s.work.notify_all();
  }
  // Destroying a job can run the destructors of whatever it captured, so this happens after the
  // mutex is released.
  dropped.clear();
  for (std::thread& t : joining) {
    if (t.joinable()) t.join();
  }
}

// Each counter is loaded separately and without the mutex, so while jobs run the figures may come
// from slightly different moments.
BackgroundSchedulerStats ThreadPoolScheduler::stats() const {
  const State& s = *state_;
  return BackgroundSchedulerStats{
      .queued = s.queued.load(std::memory_order_acquire),
      .running = s.running.load(std::memory_order_acquire),
      .completed = s.completed.load(std::memory_order_acquire),
      .completed_during_shutdown = s.completed_during_shutdown.load(std::memory_order_acquire),
      .panicked = s.panicked.load(std::memory_order_acquire),
      .panicked_during_shutdown = s.panicked_during_shutdown.load(std::memory_order_acquire),
      .workers = worker_count_,
  };
}

// --------------------------------------------------------------------- inline

InlineScheduler::InlineScheduler(std::shared_ptr<MaintenanceClock> clock, std::uint64_t queue_depth)
    : clock_(std::move(clock)), queue_depth_(queue_depth) {}

// Counts the job as running before releasing the mutex, so a nested run_for called from inside the
// job can tell that the scheduler is not idle.
bool InlineScheduler::run_inline_job() {
  std::optional<MaintenanceJob> job;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    job = heap_.pop();
    if (!job) return false;
    running_ = inc(running_);
    closed = closed_;
  }
  const bool panicked = run_job_catching(*job, "inline maintenance task panicked: ");
  {
    // Destroys the job and its captures outside the mutex and before it counts as completed.
    MaintenanceJob ended = std::move(*job);
  }
  std::lock_guard lock(mutex_);
  if (panicked) {
    panicked_ = inc(panicked_);
    if (closed) panicked_during_shutdown_ = inc(panicked_during_shutdown_);
  }
  running_ = dec(running_);
  completed_ = inc(completed_);
  if (closed) completed_during_shutdown_ = inc(completed_during_shutdown_);
  return true;
}

bool InlineScheduler::submit(std::uint8_t priority, MaintenanceJob job) {
  std::lock_guard lock(mutex_);
  if (closed_ || heap_.size() >= queue_depth_) return true;
  const std::uint64_t sequence = next_sequence_;
  next_sequence_ = inc(next_sequence_);
  heap_.push(std::move(job), sequence, priority);
  return false;
}

// Also runs jobs that the running ones submit, since each turn looks at the heap again.
void InlineScheduler::run_pending() {
  while (run_inline_job()) {
  }
}

// Runs at most one job per call. With 7 completed, a mark of 7 and one job queued, that job brings
// the count to 8 and the result is true. With a mark of 9 and three queued, one job runs and the
// result is false.
bool InlineScheduler::run_for(std::uint64_t completed_mark, MaintenanceDuration timeout) {
  {
    std::lock_guard lock(mutex_);
    if (completed_ > completed_mark) return true;
    if (heap_.empty() && running_ == 0) return true;
  }
  // Without time to spend, no job is started.
  if (timeout <= MaintenanceDuration::zero()) return false;
  const bool ran = run_inline_job();
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    if (completed_ > completed_mark) return true;
    idle = heap_.empty() && running_ == 0;
  }
  if (!ran && !idle) {
    // A job is running further up this same thread: nothing here can
    // finish it, so only time passes.
    clock_->sleep(timeout);
    return false;
  }
  return idle;
}

bool InlineScheduler::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  closed_ = true;
  return true;
}

bool InlineScheduler::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Closing first makes the drain finite, because a job that tries to submit another is refused. The
// timeout is not used: the queue is run to its end on the calling thread.
void InlineScheduler::shutdown(std::optional<MaintenanceDuration>) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  run_pending();
}

BackgroundSchedulerStats InlineScheduler::stats() const {
  std::lock_guard lock(mutex_);
  return BackgroundSchedulerStats{
      .queued = heap_.size(),
      .running = running_,
      .completed = completed_,
      .completed_during_shutdown = completed_during_shutdown_,
      .panicked = panicked_,
      .panicked_during_shutdown = panicked_during_shutdown_,
      .workers = 0,
  };
}

}  // namespace velmor::storage
