// The maintenance clocks and the idle wake: manual time, the real clock's
// delayed jobs, arming, firing, shutdown and the idle-arm hook.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/lifecycle/background/idle_wake.h"
#include "background_test_support.h"

namespace velmor::storage {
namespace {

using namespace std::chrono_literals;

using testing::wait_until;
using testing::thread_ids_named;

// A clock the test drives: time moves when told, and delayed jobs wait in
// a list until the test fires them (or are refused, as when no thread can
// be started).
class ScriptedClock final : public MaintenanceClock {
 public:
  std::string debug_string() const override { return "ScriptedClock"; }
  MaintenanceDuration now() const override { return now_; }
  void sleep(MaintenanceDuration d) override { now_ += d; }
  void advance(MaintenanceDuration d) override { now_ += d; }
  bool wake_after(MaintenanceDuration delay, DelayedJob job) override {
    delays.push_back(delay);
    if (!accept) return false;
    jobs.push_back(std::move(job));
    return true;
  }
  void fire_all() {
    std::vector<DelayedJob> due = std::move(jobs);
    jobs.clear();
    for (DelayedJob& job : due) job();
  }

  MaintenanceDuration now_{5s};
  bool accept = true;
  std::vector<MaintenanceDuration> delays;
  std::vector<DelayedJob> jobs;
};

struct IdleFixture {
  std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
  BackgroundMaintenance handle{
      .max_runtime_per_wake = 250ms,
      .scheduler = std::make_shared<InlineScheduler>(clock, 64),
      .clock = clock,
      .shared = std::make_shared<BackgroundMaintenanceShared>(),
      .worker_limit = 1,
      .max_tasks_per_wake = 32,
      .inline_mode = true,
  };
  std::vector<WakeReason> passes;
  std::shared_ptr<MaintenanceWakeCallback> callback =
      std::make_shared<MaintenanceWakeCallback>([this](const WakeLimits&, WakeReason reason) {
        passes.push_back(reason);
        return WakePassReport{};
      });

  // A delayed job holds a copy of the handle, which holds the clock that
  // holds the job: the scripted clock's unfired jobs and the scheduler's
  // queued ones are dropped here, as a runtime's close drops them.
  ~IdleFixture() {
    clock->jobs.clear();
    (void)shutdown_background_scheduler(handle, 0ms);
  }
};

TEST(ManualMaintenanceClock, MovesOnlyWhenToldAndSaturates) {
  ManualMaintenanceClock clock;
  EXPECT_EQ(clock.now(), 0ns);
  clock.sleep(1s);
  EXPECT_EQ(clock.now(), 1s) << "sleep advances by exactly its duration";
  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), 2500ms);
  EXPECT_EQ(clock.debug_string(), "ManualMaintenanceClock { elapsed_nanos: 2500000000 }");

  auto token = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_TRUE(clock.wake_after(0ns, [&ran, token] { ran = true; }));
  EXPECT_FALSE(ran) << "an armed wake never fires on manual time";
  EXPECT_EQ(token.use_count(), 1) << "the job is dropped";

  clock.advance(MaintenanceDuration::max());
  clock.advance(MaintenanceDuration::max());
  EXPECT_EQ(clock.elapsed_nanos(), UINT64_MAX);
  EXPECT_EQ(clock.now(), MaintenanceDuration::max());
  clock.sleep(-5s);
  EXPECT_EQ(clock.elapsed_nanos(), UINT64_MAX) << "a negative duration moves nothing";
}

TEST(MaintenanceDurations, SaturateInsteadOfWrapping) {
  EXPECT_EQ(saturating_add(MaintenanceDuration::max(), 1ns), MaintenanceDuration::max());
  EXPECT_EQ(saturating_add(2s, 3s), 5s);
  EXPECT_EQ(saturating_sub(2s, 3s), 0ns);
  EXPECT_EQ(duration_from_millis(1500), 1s + 500'000'000ns);
  EXPECT_EQ(duration_from_millis(UINT64_MAX), MaintenanceDuration::max());
}

TEST(RealMaintenanceClock, DelayedJobsRunOnANamedThreadAndCancellationJoinsIt) {
  auto clock = std::make_shared<RealMaintenanceClock>();
  const MaintenanceDuration t0 = clock->now();
  EXPECT_GE(clock->now(), t0);
  EXPECT_EQ(clock->debug_string().rfind("RealMaintenanceClock { origin: ", 0), 0u);

  std::atomic<bool> ran{false};
  ASSERT_TRUE(clock->wake_after(0ns, [&] { ran = true; }));
  wait_until([&] { return ran.load(); });

  // Threads of the name that earlier tests of this process left ending are
  // not this clock's: its own thread is the id that was not there before.
  const std::set<std::string> before = thread_ids_named("velmor-idle-wak");
  std::atomic<bool> late{false};
  ASSERT_TRUE(clock->wake_after(1h, [&] { late = true; }));
  std::string own;
  wait_until([&] {
    for (const std::string& id : thread_ids_named("velmor-idle-wak")) {
      if (!before.contains(id)) own = id;
    }
    return !own.empty();
  });
  clock->cancel_delayed_jobs();
  // A joined thread leaves the process's task list a moment after the join
  // returns (the kernel reaps it after waking the joiner), so its end is
  // awaited; a thread cancellation did not end would stay for the hour.
  wait_until([&] { return !thread_ids_named("velmor-idle-wak").contains(own); });
  EXPECT_FALSE(late.load());
  EXPECT_TRUE(clock->wake_after(0ns, [&] { late = true; }));
  clock.reset();
  EXPECT_FALSE(late.load()) << "after cancellation every delayed job is dropped";
}

TEST(IdleWake, TwoArmRequestsMakeOneWakeWithTheFirstDelay) {
  IdleFixture f;
  arm_idle_wake(f.handle, 2s, f.callback);
  arm_idle_wake(f.handle, 5s, f.callback);
  EXPECT_EQ(f.clock->delays, std::vector<MaintenanceDuration>{2s});
  EXPECT_EQ(f.handle.idle_deadline(), 7s);
  f.clock->fire_all();
  EXPECT_EQ(f.passes, std::vector<WakeReason>{WakeReason::Idle});
  EXPECT_EQ(f.handle.idle_deadline(), std::nullopt) << "the firing wake takes the deadline";
  arm_idle_wake(f.handle, 3s, f.callback);
  EXPECT_EQ(f.clock->delays, (std::vector<MaintenanceDuration>{2s, 3s})) << "a fired wake can be armed again";
}

TEST(IdleWake, DoesNothingAfterShutdownOrOnceTheRuntimeIsGone) {
  {
    IdleFixture f;
    arm_idle_wake(f.handle, 1s, f.callback);
    (void)shutdown_background_scheduler(f.handle, 250ms);
    EXPECT_EQ(f.handle.idle_deadline(), std::nullopt);
    f.clock->fire_all();
    EXPECT_TRUE(f.passes.empty());
    arm_idle_wake(f.handle, 1s, f.callback);
    EXPECT_EQ(f.clock->delays.size(), 1u) << "a shut-down handle arms nothing";
  }
  {
    IdleFixture f;
    arm_idle_wake(f.handle, 1s, f.callback);
    f.callback.reset();  // the runtime and its wake pass are gone
    f.clock->fire_all();
    EXPECT_TRUE(f.passes.empty());
  }
}

TEST(IdleWake, AWakeThatFindsNoThreadDisarmsSoALaterPassCanArm) {
  IdleFixture f;
  f.clock->accept = false;
  arm_idle_wake(f.handle, 1s, f.callback);
  EXPECT_EQ(f.handle.idle_deadline(), std::nullopt);
  f.clock->accept = true;
  arm_idle_wake(f.handle, 1s, f.callback);
  EXPECT_EQ(f.clock->delays.size(), 2u);
  EXPECT_EQ(f.handle.idle_deadline(), 6s);
}

TEST(IdleWake, AWakeJobArmsWhenItsPassAsksAndNoBacklogRemains) {
  struct Case {
    WakePassReport report;
    std::optional<MaintenanceDuration> armed;
  };
  const std::vector<Case> cases = {
      {WakePassReport{.idle_delay = 3s, .idle_wake_requested = true}, 8s},
      {WakePassReport{.idle_delay = 3s, .idle_wake_requested = false}, std::nullopt},
      // Work left with progress wakes again instead.
      {WakePassReport{.idle_delay = 3s, .queued_tasks = 1, .progressed = true, .idle_wake_requested = true},
       std::nullopt},
      // Work left without progress is for the idle wake to retry.
      {WakePassReport{.idle_delay = 3s, .queued_tasks = 1, .progressed = false, .idle_wake_requested = true}, 8s},
  };
  for (const Case& c : cases) {
    IdleFixture f;
    auto callback = std::make_shared<MaintenanceWakeCallback>(
        [&c](const WakeLimits&, WakeReason) { return c.report; });
    wake_background_worker(f.handle, kWakeAfterRequest, WakeReason::Requested, callback);
    EXPECT_EQ(f.handle.idle_deadline(), c.armed);
  }
}

TEST(IdleWake, OnTheRealClockAPassThatAsksForItIsFollowedByAnIdlePass) {
  const std::set<std::string> idle_threads_before = thread_ids_named("velmor-idle-wak");
  auto handle = start_background_scheduler(BackgroundSchedulerOptions{.background_worker_count = 1}, false);
  ASSERT_TRUE(handle);
  std::mutex m;
  std::vector<WakeReason> passes;
  auto callback = std::make_shared<MaintenanceWakeCallback>([&](const WakeLimits&, WakeReason reason) {
    std::lock_guard lock(m);
    passes.push_back(reason);
    // Only the first pass asks for an idle wake.
    return WakePassReport{.idle_delay = 1ms, .idle_wake_requested = passes.size() == 1};
  });
  wake_background_worker(*handle, kWakeAfterRequest, WakeReason::Opened, callback);
  wait_until([&] {
    std::lock_guard lock(m);
    return passes.size() == 2;
  });
  handle->scheduler->run_pending();
  {
    std::lock_guard lock(m);
    EXPECT_EQ(passes, (std::vector<WakeReason>{WakeReason::Opened, WakeReason::Idle}));
  }
  EXPECT_EQ(handle->idle_deadline(), std::nullopt);
  (void)shutdown_background_scheduler(*handle, 1s);
  // No idle-wake thread outlives shutdown (one ends a moment after its join:
  // awaited); threads of earlier tests may end meanwhile.
  wait_until([&] {
    for (const std::string& id : thread_ids_named("velmor-idle-wak")) {
      if (!idle_threads_before.contains(id)) return false;
    }
    return true;
  });
}

TEST(IdleArmHook, ArmsWhenTheLastOperationEndsWhileEnabled) {
  IdleFixture f;
  auto slot = std::make_shared<IdleArmSlot>();
  install_idle_arm_hook(*slot, IdleArmHook{f.callback, f.handle, duration_from_millis(1500)});

  { IdleArmActivity disabled(slot); }
  EXPECT_EQ(f.handle.idle_deadline(), std::nullopt) << "a disabled slot arms nothing";

  set_idle_arm_enabled(*slot, true);
  {
    IdleArmActivity outer(slot);
    { IdleArmActivity inner(slot); }
    EXPECT_EQ(f.handle.idle_deadline(), std::nullopt) << "an operation is still in progress";
  }
  EXPECT_EQ(f.handle.idle_deadline(), 5s + 1s + 500'000'000ns);
  EXPECT_EQ(f.clock->delays, std::vector<MaintenanceDuration>{1500ms});

  f.clock->fire_all();
  clear_callback_slot(*slot);
  { IdleArmActivity after_clear(slot); }
  EXPECT_EQ(f.handle.idle_deadline(), std::nullopt) << "a cleared slot has no hook to call";
  EXPECT_EQ(slot->active_operations.load(), 0u);
}

}  // namespace
}  // namespace velmor::storage
