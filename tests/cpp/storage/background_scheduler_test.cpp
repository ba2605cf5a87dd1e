// The background scheduler and its handle: job order, admission, wake
// folding, failures during shutdown, shutdown's waits and the worker names.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/panic.h"
#include "runtime_fixture.h"
#include "storage/lifecycle/background/background_maintenance.h"
#include "storage/lifecycle/background/thread_name.h"
#include "background_test_support.h"

namespace velmor::storage {
namespace {

using namespace std::chrono_literals;

// A door jobs wait at until the test opens it.
class Gate {
 public:
  // Opening is permanent, so jobs that arrive later pass straight through. notify_all is needed
  // because two workers can be waiting here at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers both a gate opened before the wait began and a spurious wakeup.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

using testing::wait_until;
using testing::threads_named;

// Callers that leave out the depth queue a handful of jobs, far below the default, so no refusal
// there comes from a full queue.
std::shared_ptr<ThreadPoolScheduler> pool(std::uint64_t workers, std::uint64_t depth = 4096) {
  auto started = ThreadPoolScheduler::start(workers, depth);
  EXPECT_TRUE(started);
  return *started;
}

TEST(BackgroundSchedulerOrder, HigherPriorityFirstThenSubmissionOrder) {
  for (const bool inline_mode : {false, true}) {
    SCOPED_TRACE(inline_mode ? "inline" : "thread pool");
    std::shared_ptr<BackgroundScheduler> s;
    Gate gate;
    if (inline_mode) {
      s = std::make_shared<InlineScheduler>(std::make_shared<ManualMaintenanceClock>(), 64);
    } else {
      // One worker held at the gate, so every later job queues.
      s = pool(1);
      // submit returns something truthy when it refuses, so false means the job was admitted.
      ASSERT_FALSE(s->submit(0, [&] { gate.wait(); }));
      // The blocking job must have left the queue before more is submitted, otherwise the jobs
      // under test could start before it holds the worker.
      wait_until([&] { return s->stats().running == 1; });
    }
    std::mutex m;
    std::vector<std::string> order;
    auto job = [&](std::string name) {
      return [&, name] {
        std::lock_guard lock(m);
        order.push_back(name);
      };
    };
    // Both priority 2 jobs overtake the earlier zeros, and equal priorities keep submission order:
    // c, e, then a, b, d.
    for (auto [priority, name] : std::vector<std::pair<std::uint8_t, std::string>>{
             {0, "a"}, {0, "b"}, {2, "c"}, {0, "d"}, {2, "e"}}) {
      ASSERT_FALSE(s->submit(priority, job(name)));
    }
    // Has to come before run_pending: the pool's one worker is still held, and the queued jobs sit
    // behind it.
    gate.open();
    s->run_pending();
    EXPECT_EQ(order, (std::vector<std::string>{"c", "e", "a", "b", "d"}));
    s->shutdown(1s);
  }
}

TEST(BackgroundSchedulerAdmission, AFullOrClosedSchedulerRefusesAndDropsTheJob) {
  for (const bool inline_mode : {false, true}) {
    SCOPED_TRACE(inline_mode ? "inline" : "thread pool");
    std::shared_ptr<BackgroundScheduler> s;
    Gate gate;
    if (inline_mode) {
      s = std::make_shared<InlineScheduler>(std::make_shared<ManualMaintenanceClock>(), 2);
    } else {
      // The depth of 2 counts waiting jobs. The one held at the gate is already running, so two
      // more fit and the third is refused.
      s = pool(1, 2);
      ASSERT_FALSE(s->submit(0, [&] { gate.wait(); }));
      wait_until([&] { return s->stats().running == 1; });
    }
    // Copied into the refused closures, its use count shows when they are destroyed: back at 1,
    // only this test's own handle is left.
    auto token = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    ASSERT_FALSE(s->submit(0, [&] { ++ran; }));
    ASSERT_FALSE(s->submit(0, [&] { ++ran; }));
    EXPECT_TRUE(s->submit(0, [&, token] { ++ran; })) << "the queue holds its depth";
    EXPECT_EQ(token.use_count(), 1) << "a refused job is dropped at once";
    gate.open();
    s->run_pending();
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(s->close());
    EXPECT_FALSE(s->close()) << "only the first close closes";
    // The queue is empty again by now, so this refusal comes from the close and not from the
    // depth.
    EXPECT_TRUE(s->submit(0, [&, token] { ++ran; }));
    EXPECT_EQ(token.use_count(), 1);
    s->shutdown(1s);
    EXPECT_EQ(ran.load(), 2);
  }

  // A wake whose job is refused gives its worker slot back.
  auto handle = start_background_scheduler(BackgroundSchedulerOptions{.background_worker_count = 1}, false);
  ASSERT_TRUE(handle);
  // Closed before the wake, so the wake finds a free slot but its job is refused. A slot not
  // returned would block later wakes on this one-worker handle.
  handle->scheduler->close();
  auto runtime = std::make_shared<testing::CountingWakeRuntime>(1);
  wake_background_worker(*handle, kWakeAfterCommit, WakeReason::Requested,
                         make_cache_wake_callback(runtime, testing::no_stop()));
  EXPECT_EQ(handle->shared->active_workers.load(), 0u);
  // The refused wake did not fall back to running the pass on the calling thread either.
  EXPECT_EQ(runtime->done(), 0u);
  (void)shutdown_background_scheduler(*handle, 1s);
}

TEST(BackgroundMaintenanceWake, TenWakesOnTwoWorkersMakeTwoJobsAndOneRewake) {
  auto handle = start_background_scheduler(BackgroundSchedulerOptions{.background_worker_count = 2}, false);
  ASSERT_TRUE(handle);
  Gate gate;
  std::atomic<int> passes{0};
  // The first two passes block at the gate and keep both slots taken. The third, run after the
  // opening, goes straight through.
  auto callback = std::make_shared<MaintenanceWakeCallback>([&](const WakeLimits&, WakeReason) {
    ++passes;
    gate.wait();
    return WakePassReport{};
  });
  // Two wakes take the two slots, and the other eight find none free and set a pending bit
  // instead.
  for (int i = 0; i < 10; ++i) wake_background_worker(*handle, kWakeAfterCommit, WakeReason::Requested, callback);
  EXPECT_EQ(handle->shared->active_workers.load(), 2u);
  // Pending wakes are a mask with one bit per wake kind, so eight of the same kind leave a single
  // bit set.
  EXPECT_EQ(handle->shared->pending_wakes.load(), std::uint64_t{1} << kWakeAfterCommit);
  const BackgroundSchedulerStats held = handle->scheduler->stats();
  // Summed because a worker may not have picked up its job yet: queued and running can split in
  // different ways, but the total is 2.
  EXPECT_EQ(held.queued + held.running, 2u);
  gate.open();
  handle->scheduler->run_pending();
  EXPECT_EQ(passes.load(), 3) << "the eight wakes without a slot fold into one re-wake";
  EXPECT_EQ(handle->shared->active_workers.load(), 0u);
  EXPECT_EQ(handle->shared->pending_wakes.load(), 0u);
  (void)shutdown_background_scheduler(*handle, 1s);
}

TEST(BackgroundMaintenanceWake, ConcurrentWakesNeverExceedTheSlotsAndLoseNoWork) {
  // Each waker queues one task and wakes. However the wakes interleave with
  // finishing jobs, every task is done once the scheduler is idle: a wake
  // folded into the pending bits is never lost.
  auto handle = start_background_scheduler(
      BackgroundSchedulerOptions{.background_worker_count = 2, .background_max_tasks_per_wake = 3}, false);
  ASSERT_TRUE(handle);
  auto runtime = std::make_shared<testing::CountingWakeRuntime>(0);
  std::atomic<std::uint64_t> most_slots{0};
  // Keeps the highest slot count seen by a pass. A failed exchange reloads the current maximum, so
  // the loop ends once another thread has stored a value at least as high.
  runtime->on_pick = [&] {
    const std::uint64_t now = handle->shared->active_workers.load();
    std::uint64_t seen = most_slots.load();
    while (now > seen && !most_slots.compare_exchange_weak(seen, now)) {
    }
  };
  auto callback = make_cache_wake_callback(runtime, testing::no_stop());
  constexpr int kWakers = 6;
  constexpr int kWakesEach = 400;
  std::vector<std::thread> wakers;
  for (int w = 0; w < kWakers; ++w) {
    wakers.emplace_back([&] {
      for (int i = 0; i < kWakesEach; ++i) {
        // The task must be added before the wake. A wake sent first could run, find nothing and
        // finish, leaving the task with no wake to pick it up.
        runtime->add(1);
        // Alternating the two kinds puts both pending bits in play, so one kind clearing the
        // other's bit would show up as lost work.
        wake_background_worker(*handle, i % 2 == 0 ? kWakeAfterCommit : kWakeAfterRequest, WakeReason::Requested,
                               callback);
      }
    });
  }
  for (std::thread& t : wakers) t.join();
  // 6 wakers with 400 wakes each make 2400 tasks. The count can reach that while the last job is
  // still finishing, so run_pending must follow before the slot count is checked.
  wait_until([&] { return runtime->done() == kWakers * kWakesEach; });
  handle->scheduler->run_pending();
  EXPECT_LE(most_slots.load(), 2u);
  EXPECT_EQ(handle->shared->active_workers.load(), 0u);
  (void)shutdown_background_scheduler(*handle, 1s);
}

TEST(BackgroundMaintenanceWake, WorkLeftWithProgressWakesAgainAtOnce) {
  // One task per pass: the pass reports queued work and progress, so its
  // job wakes again until the queue is empty.
  auto handle = start_background_scheduler(
      BackgroundSchedulerOptions{.background_worker_count = 1, .background_max_tasks_per_wake = 1}, false);
  ASSERT_TRUE(handle);
  auto runtime = std::make_shared<testing::CountingWakeRuntime>(4);
  wake_background_worker(*handle, kWakeAfterRequest, WakeReason::Requested,
                         make_cache_wake_callback(runtime, testing::no_stop()));
  handle->scheduler->run_pending();
  EXPECT_EQ(runtime->done(), 4u);
  // Four tasks took four jobs of one task each. The last pass empties the queue, so no fifth job
  // is made to find that out.
  EXPECT_EQ(handle->scheduler->stats().completed, 4u);
  (void)shutdown_background_scheduler(*handle, 1s);
}

TEST(BackgroundMaintenanceInline, AWakeRunsThePassBeforeReturningAndAWakeInsideOnlyQueues) {
  auto handle = start_background_scheduler(BackgroundSchedulerOptions{}, true);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->clock->debug_string(), "ManualMaintenanceClock { elapsed_nanos: 0 }");
  // Declared before it is assigned because the callback passes itself on: the lambda captures this
  // variable by reference and reads it when it runs.
  std::shared_ptr<MaintenanceWakeCallback> callback;
  std::vector<WakeReason> seen;
  callback = std::make_shared<MaintenanceWakeCallback>([&](const WakeLimits&, WakeReason reason) {
    seen.push_back(reason);
    // Limited to the first pass, since a wake from every pass would keep run_pending busy without
    // end.
    if (seen.size() == 1) wake_background_worker(*handle, kWakeAfterCommit, WakeReason::Requested, callback);
    return WakePassReport{};
  });
  // The wake from inside the pass must not run a nested pass. It stays queued until something
  // drives the scheduler again, here run_pending.
  wake_background_worker(*handle, kWakeAfterRequest, WakeReason::Opened, callback);
  EXPECT_EQ(seen, std::vector<WakeReason>{WakeReason::Opened}) << "the pass ran on this thread, before the return";
  EXPECT_EQ(handle->scheduler->stats().queued, 1u) << "the wake from inside the pass waits";
  handle->scheduler->run_pending();
  EXPECT_EQ(seen, (std::vector<WakeReason>{WakeReason::Opened, WakeReason::Requested}));

  // A progress wait over an idle inline scheduler lets the manual clock move
  // on by what the wait was allowed, at most one wake's runtime.
  const MaintenanceDuration before = handle->clock->now();
  EXPECT_TRUE(wait_for_background_progress(*handle, UINT64_MAX, before + 1s));
  // The wait was allowed a full second, but one wake's runtime caps the step at 250ms. Nothing
  // really sleeps, as this clock is moved by hand.
  EXPECT_EQ(handle->clock->now(), before + 250ms);
  callback.reset();
  (void)shutdown_background_scheduler(*handle, 1s);
}

TEST(BackgroundMaintenanceShutdown, AJobFailingDuringShutdownFailsTheFirstCloseOnly) {
  // Covers an exception with text and one without. A thrown int is no std::exception, so the log
  // falls back to a fixed phrase for it.
  for (const bool non_string : {false, true}) {
    SCOPED_TRACE(non_string ? "non-string failure" : "failure with text");
    auto handle = start_background_scheduler(BackgroundSchedulerOptions{.background_worker_count = 1}, false);
    ASSERT_TRUE(handle);
    std::vector<std::string> logged;
    std::vector<std::pair<std::string, std::string>> fields;
    std::mutex log_mutex;
    // The sink can be called on the worker thread while this thread reads the lists, hence the
    // mutex on both sides.
    ScopedLogSink sink([&](const LogEvent& e) {
      std::lock_guard lock(log_mutex);
      if (e.level != LogLevel::Error) return;
      logged.push_back(e.message);
      fields = e.fields;
      EXPECT_EQ(e.target, "velmor_storage::lifecycle::background");
    });
    std::shared_ptr<BackgroundScheduler> scheduler = handle->scheduler;
    // The job spins until the scheduler reports itself closed, which places the throw inside
    // shutdown. It holds its own scheduler handle, so the object it polls stays alive.
    ASSERT_FALSE(scheduler->submit(0, [scheduler, non_string] {
      while (!scheduler->is_closed()) std::this_thread::sleep_for(1ms);
      if (non_string) throw 42;
      throw std::runtime_error("boom");
    }));
    // The job must already be running, because one still queued could be dropped at the timeout
    // and would not throw.
    wait_until([&] { return scheduler->stats().running == 1; });

    auto first = shutdown_background_for_close(*handle, 250ms);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), LifecycleError(LifecycleError::MaintenanceTaskFailed{
                                                          "background maintenance task panicked during close shutdown"})
                                           .message());
    // A failure is counted in both the total and the during-shutdown figures, and still counts as
    // completed, so waiting for completion can't hang on a throwing job.
    const BackgroundSchedulerStats stats = scheduler->stats();
    EXPECT_EQ(stats.panicked, 1u);
    EXPECT_EQ(stats.panicked_during_shutdown, 1u);
    EXPECT_EQ(stats.completed, 1u) << "a failed job still completes";
    EXPECT_EQ(stats.completed_during_shutdown, 1u);
    {
      std::lock_guard lock(log_mutex);
      EXPECT_EQ(logged, std::vector<std::string>{non_string ? "background maintenance task panicked: (non-string panic)"
                                                            : "background maintenance task panicked: boom"});
      // The log keeps the worker's full name.
      EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"thread", "velmor-storage-maint-bg-0"}}));
    }
    // The failure is reported once. This call succeeds, and its false says that no shutdown was
    // performed this time.
    auto second = shutdown_background_for_close(*handle, 250ms);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->first) << "the second shutdown does not shut the scheduler down again";
  }
}

TEST(BackgroundMaintenanceShutdown, ARuntimeWhoseJobFailsDuringShutdownFailsItsFirstClose) {
  // The same failure seen from the top: it has to travel through the close of a whole runtime and
  // not just the scheduler handle.
  OpenOptions options;
  options.background_worker_count = 1;
  auto opened = testing::open_cache(options);
  std::shared_ptr<const RuntimeShell> shell = opened.runtime->shell();
  ASSERT_TRUE(shell->maintenance);
  // Keeping a separate handle lets the job watch for the close without going through the runtime
  // being closed.
  std::shared_ptr<BackgroundScheduler> scheduler = shell->maintenance->scheduler;
  ASSERT_FALSE(scheduler->submit(0, [scheduler] {
    while (!scheduler->is_closed()) std::this_thread::sleep_for(1ms);
    throw std::runtime_error("task defect");
  }));
  wait_until([&] { return scheduler->stats().running == 1; });
  auto first = close_runtime(*opened.runtime);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("background maintenance task panicked during close shutdown"),
            std::string::npos)
      << first.error().message();
  // The failed first close must not leave the runtime stuck. A second call succeeds and brings it
  // to Closed.
  auto second = close_runtime(*opened.runtime);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(opened.runtime->kind(), RuntimeKind::Closed);
}

TEST(BackgroundMaintenanceShutdown, TheTimeoutDropsQueuedJobsButARunningJobIsWaitedFor) {
  auto s = pool(1);
  Gate gate;
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_ran{false};
  ASSERT_FALSE(s->submit(0, [&] {
    gate.wait();
    first_done = true;
  }));
  wait_until([&] { return s->stats().running == 1; });
  ASSERT_FALSE(s->submit(0, [&] { second_ran = true; }));

  std::atomic<bool> returned{false};
  // Shutdown blocks while the running job is held, so it needs its own thread. This one stays free
  // to look at the stats and open the gate.
  std::thread closer([&] {
    s->shutdown(10ms);
    returned = true;
  });
  // Once the timeout has passed the queued job is gone, while the running
  // one still holds shutdown.
  wait_until([&] { return s->stats().queued == 0; });
  // The gate is still shut, so a return by now would mean that shutdown had abandoned a running
  // job.
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(s->stats().running, 1u);
  gate.open();
  closer.join();
  EXPECT_TRUE(first_done.load()) << "shutdown returned only after the running job ended";
  EXPECT_FALSE(second_ran.load()) << "a job still queued at the timeout never runs";
  // Just the job that ran is counted, and the one dropped at the timeout does not appear as
  // completed.
  EXPECT_EQ(s->stats().completed, 1u);
  EXPECT_TRUE(s->submit(0, [] {})) << "a shut-down pool admits nothing";
}

TEST(BackgroundMaintenanceShutdown, ShutdownFromInsideAJobRunsTheRestOnThatWorker) {
  auto s = pool(1);
  Gate gate;
  // Holding the worker lets the three jobs below queue up together, so the first of them shuts
  // down a scheduler that still has work waiting.
  ASSERT_FALSE(s->submit(0, [&] { gate.wait(); }));
  wait_until([&] { return s->stats().running == 1; });
  std::mutex m;
  std::vector<std::thread::id> ran_on;
  auto record = [&] {
    std::lock_guard lock(m);
    ran_on.push_back(std::this_thread::get_id());
  };
  // A worker can't join itself, so a shutdown called from a job has to work through the queue on
  // its own thread. Passing no timeout means the two remaining jobs are run and not dropped.
  ASSERT_FALSE(s->submit(2, [&] {
    record();
    s->shutdown(std::nullopt);
  }));
  ASSERT_FALSE(s->submit(0, record));
  ASSERT_FALSE(s->submit(0, record));
  gate.open();
  // The gate job plus the three recording ones. The shutdown job counts once it has returned, so
  // reaching 4 also shows that it did not deadlock.
  wait_until([&] { return s->stats().completed == 4; });
  ASSERT_EQ(ran_on.size(), 3u);
  EXPECT_EQ(ran_on[1], ran_on[0]);
  EXPECT_EQ(ran_on[2], ran_on[0]);
  EXPECT_NE(ran_on[0], std::this_thread::get_id());
  s.reset();  // joins the worker that kept its own handle
}

TEST(BackgroundMaintenanceThreads, WorkersCarryTheirNamesAndAreJoinedAtShutdown) {
  EXPECT_EQ(background_worker_name(0), "velmor-storage-maint-bg-0");
  EXPECT_EQ(background_worker_name(3), "velmor-storage-maint-bg-3");
  // Linux limits a thread name to 15 characters plus the terminator. The cut falls just before
  // "maint", so all the workers share one system name, and the full one with its index is kept for
  // logs.
  EXPECT_EQ(os_thread_name(background_worker_name(3)), "velmor-storage-");
  EXPECT_EQ(os_thread_name("velmor-idle-wake"), "velmor-idle-wak");
  EXPECT_EQ(os_thread_name("short"), "short");

  // The count covers threads with this name that already exist, so the checks below compare with
  // it and not with zero.
  const int before = threads_named("velmor-storage-");
  auto handle = start_background_scheduler(BackgroundSchedulerOptions{.background_worker_count = 4}, false);
  ASSERT_TRUE(handle);
  wait_until([&] { return threads_named("velmor-storage-") == before + 4; });
  (void)shutdown_background_scheduler(*handle, 1s);
  // A joined thread's entry can outlast the join by a moment: the kernel wakes
  // the joiner as the thread leaves its memory, before it takes the task away.
  wait_until([&] { return threads_named("velmor-storage-") == before; });
  EXPECT_EQ(threads_named("velmor-storage-"), before) << "an idle pool's workers are joined";
}

TEST(BackgroundMaintenanceThreads, AThreadPoolWithoutWorkersIsABrokenInvariant) {
  try {
    (void)ThreadPoolScheduler::start(0, 16);
    // Reached when the start does not throw. Having no workers is treated as a programming error,
    // so it arrives as an exception and not as a failed result.
    ADD_FAILURE() << "a pool of no workers started";
  } catch (const PanicError& e) {
    EXPECT_NE(std::string(e.what()).find("background maintenance scheduler requires at least one worker thread"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace velmor::storage
