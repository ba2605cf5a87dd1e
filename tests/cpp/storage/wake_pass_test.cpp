// Wake passes: the per-wake limits, the main pick against the idle pick,
// the idle gate, the pressure step, failures inside a pass and the report.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "storage/lifecycle/background/wake_pass.h"
#include "background_test_support.h"

namespace velmor::storage {
namespace {

using namespace std::chrono_literals;

StorageApiError pick_error() {
  return StorageApiError{StorageApiError::InvalidRuntimeState{"maintenance requires an open runtime"}};
}

// By default a task has work to do and counts when it completes; tasks() below makes finished ones
// unless told otherwise.
struct FakeTask {
  std::string name;
  StartedWakeTask::Variant variant = StartedWakeTask::Variant::Rewrite;
  WakeCompletion completion = WakeCompletion::Counted;
};

// A durable runtime made of two task lists (main and idle), a clock each
// task's work may advance, and the facts the pass reads. Every pick, work
// and completion is logged.
class ScriptedDurableRuntime final : public DurableWakeRuntime {
 public:
  std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex); }
  std::uint64_t queue_length(const std::unique_lock<std::mutex>&) override {
    // The extra number lets the queue look longer than the two lists.
    return main.size() + idle.size() + extra_queued;
  }
  std::uint64_t completed_tasks(const std::unique_lock<std::mutex>&) override { return completed; }
  // Returned by reference, so what the pass stores here survives into the next wake on the same
  // runtime.
  std::optional<std::uint64_t>& pressure_marker() override { return marker; }
  PressureScheduling schedule_pressure_maintenance(const std::unique_lock<std::mutex>&) override {
    log.push_back("pressure");
    // The relief task joins the main list, where the next main pick of the same pass can find it.
    if (pressure == PressureScheduling::Queued) main.push_back(FakeTask{"relief"});
    return pressure;
  }
  MaintenanceWakeStats& wake_statistics(const std::unique_lock<std::mutex>&) override { return stats; }
  std::uint64_t commit_position(const std::unique_lock<std::mutex>&) override { return 7; }
  // Stored with the end facts, where a test can read what the pass last set.
  void set_idle_wake_active(const std::unique_lock<std::mutex>&, bool active) override { end.idle_wake_active = active; }
  void enqueue_quarantine_task(const std::unique_lock<std::mutex>&) override { ++quarantine_enqueued; }
  bool flush_due_wal_append_buffer(const std::unique_lock<std::mutex>&) override { return wal_buffer_due; }
  IdleGateFacts idle_gate_facts(const std::unique_lock<std::mutex>&) override {
    IdleGateFacts facts = gate;
    // Taken from the idle list at each call, so a value that a test puts into `gate` for this
    // field has no effect.
    facts.idle_kind_queued = !idle.empty();
    return facts;
  }
  WakePick next_main_task(const std::unique_lock<std::mutex>&, bool watermark_deferred) override {
    log.push_back(watermark_deferred ? "main(watermark deferred)" : "main");
    // The error comes before the lists, so a failing runtime never hands out a task from this
    // pick.
    if (main_error) {
      if (!main.empty()) main.pop_front();  // the failing pick took a task off the queue
      return std::unexpected(pick_error());
    }
    if (!main.empty()) return take(main);
    // The main pick ends in the idle gate and the idle pick.
    if (!idle.empty()) return take(idle);
    return std::optional<StartedWakeTask>{};
  }
  WakePick next_idle_task(const std::unique_lock<std::mutex>&) override {
    log.push_back("idle");
    if (!idle.empty()) return take(idle);
    return std::optional<StartedWakeTask>{};
  }
  DurableWakeEndFacts end_of_pass_facts(const std::unique_lock<std::mutex>&) override { return end; }
  IdleArmSlot* idle_arm_slot() override { return &slot; }
  std::uint64_t quiescence_debounce_millis(const std::unique_lock<std::mutex>&) override { return debounce_millis; }

  // Task names in the order they ran. Completions that were deferred or failed are logged as "not
  // counted" and so do not appear.
  std::vector<std::string> ran() const {
    std::vector<std::string> names;
    for (const std::string& entry : log) {
      if (entry.rfind("ran ", 0) == 0) names.push_back(entry.substr(4));
    }
    return names;
  }

  // The lock that the pass holds around picks and completions; a task's work runs with it
  // released.
  std::mutex mutex;
  std::deque<FakeTask> main;
  std::deque<FakeTask> idle;
  std::uint64_t extra_queued = 0;
  std::uint64_t completed = 0;
  std::optional<std::uint64_t> marker;
  PressureScheduling pressure = PressureScheduling::SwitchedOff;
  MaintenanceWakeStats stats;
  int quarantine_enqueued = 0;
  bool wal_buffer_due = false;
  bool main_error = false;
  // Set by a test before the pass, to open or close the idle gate.
  IdleGateFacts gate;
  DurableWakeEndFacts end;
  IdleArmSlot slot;
  std::uint64_t debounce_millis = 1000;
  // Time stands still unless a task's work advances it by work_takes, so the time limits are
  // tested without waiting.
  std::shared_ptr<ManualMaintenanceClock> clock = std::make_shared<ManualMaintenanceClock>();
  MaintenanceDuration work_takes{0};
  std::vector<std::string> log;

 private:
  // Takes the first task off `from`, which must not be empty; the picks check this. The task is
  // copied, because the callbacks run after this call has returned.
  WakePick take(std::deque<FakeTask>& from) {
    FakeTask task = from.front();
    from.pop_front();
    StartedWakeTask started;
    started.variant = task.variant;
    // A finished task was done within the pick itself: it is logged and counted here and gets no
    // work or completion callback.
    if (task.variant == StartedWakeTask::Variant::Finished) {
      log.push_back("ran " + task.name);
      ++completed;
      return std::optional<StartedWakeTask>{std::move(started)};
    }
    // The callbacks keep a plain pointer to the runtime, so it must outlive the tasks it hands
    // out.
    started.work = [this, task] {
      // The work runs without the runtime's lock.
      std::unique_lock probe(mutex, std::try_to_lock);
      EXPECT_TRUE(probe.owns_lock()) << task.name;
      clock->advance(work_takes);
    };
    // Runs after the work, with the lock held again, so the log and the count may be changed here.
    started.complete = [this, task](std::unique_lock<std::mutex>& held) {
      EXPECT_TRUE(held.owns_lock());
      log.push_back(task.completion == WakeCompletion::Counted ? "ran " + task.name : "not counted " + task.name);
      // Deferred and failed tasks do not raise the count that the pressure step goes by.
      if (task.completion == WakeCompletion::Counted) ++completed;
      return task.completion;
    };
    return std::optional<StartedWakeTask>{std::move(started)};
  }
};

std::deque<FakeTask> tasks(const std::string& prefix, int n,
                           StartedWakeTask::Variant variant = StartedWakeTask::Variant::Finished) {
  std::deque<FakeTask> out;
  // Names count from 1, so tasks("m", 3) gives m1, m2 and m3.
  for (int i = 1; i <= n; ++i) out.push_back(FakeTask{prefix + std::to_string(i), variant});
  return out;
}

// The limits share the runtime's own clock; with another one, work_takes would not use up the time
// limit.
WakeLimits limits_of(const ScriptedDurableRuntime& rt, std::uint64_t max_tasks = 32,
                     MaintenanceDuration max_runtime = 250ms) {
  return WakeLimits{.max_tasks = max_tasks, .max_runtime = max_runtime, .clock = rt.clock, .shutdown = nullptr};
}

WakePassReport run(ScriptedDurableRuntime& rt, WakeReason reason = WakeReason::Requested, bool stop = false,
                   std::optional<WakeLimits> limits = std::nullopt) {
  // The flag is set before the pass starts and does not change during it.
  std::atomic<bool> stop_flag{stop};
  return durable_maintenance_wake(rt, stop_flag, limits.value_or(limits_of(rt)), reason);
}

TEST(DurableWakePass, IdleTimeWorkGoesFirstAfterFourMainTasksOrUnderReclaimDebt) {
  struct Case {
    const char* what;
    std::uint64_t reclaim_backlog;
    bool preheat_requested;
    int idle_tasks;
    std::vector<std::string> order;
  };
  // In the first case four main tasks run, then i1 takes its turn and the count starts over. m5
  // and m6 empty the main list, and the next main pick falls through to i2. At a backlog of 16 the
  // idle tasks go first instead.
  const std::vector<Case> cases = {
      {"four main tasks, then the waiting idle task", 0, false, 2, {"m1", "m2", "m3", "m4", "i1", "m5", "m6", "i2"}},
      {"reclaim debt below the threshold", 15, false, 2, {"m1", "m2", "m3", "m4", "i1", "m5", "m6", "i2"}},
      {"reclaim debt at the threshold", 16, false, 2, {"i1", "i2", "m1", "m2", "m3", "m4", "m5", "m6"}},
      // The gate opens for a preheat, but the idle pick finds nothing: the
      // main pick runs instead.
      {"idle gate open, idle pick empty", 0, true, 0, {"m1", "m2", "m3", "m4", "m5", "m6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDurableRuntime rt;
    rt.main = tasks("m", 6);
    rt.idle = tasks("i", c.idle_tasks);
    rt.gate.reclaim_backlog = c.reclaim_backlog;
    rt.gate.cache_preheat_requested = c.preheat_requested;
    const WakePassReport report = run(rt);
    EXPECT_EQ(rt.ran(), c.order);
    // Idle tasks count towards tasks_run just like main ones.
    EXPECT_EQ(report.tasks_run, c.order.size());
    EXPECT_TRUE(report.progressed);
  }

  // An idle-pick attempt that found nothing is logged before the main pick.
  ScriptedDurableRuntime rt;
  rt.main = tasks("m", 5);
  rt.gate.cache_preheat_requested = true;
  (void)run(rt);
  // Each finished task leaves two entries, its pick and its run, so the fourth one ends at index
  // 7.
  EXPECT_EQ(rt.log[7], "ran m4");
  EXPECT_EQ(rt.log[8], "idle");
  EXPECT_EQ(rt.log[9], "main");
  EXPECT_EQ(rt.log[10], "ran m5");
}

TEST(DurableWakePass, RewritesFromTheIdlePickStillCountAsMainTasks) {
  // After four main tasks the idle pick hands back a rewrite: the run of
  // main tasks keeps growing, so the next pick goes through the idle gate
  // again, and only the idle task that follows resets it.
  ScriptedDurableRuntime rt;
  rt.main = tasks("m", 5);
  rt.idle = {FakeTask{"r1", StartedWakeTask::Variant::Rewrite}, FakeTask{"i1", StartedWakeTask::Variant::Finished}};
  const WakePassReport report = run(rt);
  // Had r1 reset the run of main tasks, m5 would have come before i1.
  EXPECT_EQ(rt.ran(), (std::vector<std::string>{"m1", "m2", "m3", "m4", "r1", "i1", "m5"}));
  EXPECT_EQ(report.tasks_run, 7u);
}

TEST(DurableWakePass, PerWakeLimitsAndTheStopFlag) {
  {
    SCOPED_TRACE("one task per wake");
    ScriptedDurableRuntime rt;
    rt.main = tasks("m", 3);
    const WakePassReport report = run(rt, WakeReason::Requested, false, limits_of(rt, 1));
    EXPECT_EQ(report.tasks_run, 1u);
    // Tasks over the limit stay queued and are reported, here m2 and m3.
    EXPECT_EQ(report.queued_tasks, 2u);
    EXPECT_TRUE(report.progressed);
  }
  {
    SCOPED_TRACE("time per wake: checked before each task");
    ScriptedDurableRuntime rt;
    // Only tasks with work advance the clock; finished ones would leave it at zero and the time
    // limit would not be reached.
    rt.main = tasks("m", 10, StartedWakeTask::Variant::Rewrite);
    rt.work_takes = 100ms;
    const WakePassReport report = run(rt, WakeReason::Requested, false, limits_of(rt, 32, 250ms));
    // Before a fourth task 300 ms have passed, which is over the 250 ms limit. The third one
    // started in time and was allowed to run past it.
    EXPECT_EQ(report.tasks_run, 3u) << "started at 0, 100 and 200 ms";
    EXPECT_EQ(report.queued_tasks, 7u);
  }
  {
    SCOPED_TRACE("a stop before the pass still lets the first task run");
    ScriptedDurableRuntime rt;
    rt.main = tasks("m", 3);
    EXPECT_EQ(run(rt, WakeReason::Requested, true).tasks_run, 1u);
  }
  {
    SCOPED_TRACE("the handle's shutdown stops a pass the same way");
    ScriptedDurableRuntime rt;
    rt.main = tasks("m", 3);
    WakeLimits limits = limits_of(rt);
    // The shutdown flag belongs to the limits and is separate from the stop argument, which stays
    // false here.
    limits.shutdown = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(run(rt, WakeReason::Requested, false, limits).tasks_run, 1u);
  }
}

TEST(DurableWakePass, FailuresEndTheLoopAndADeferredWatermarkIsNotRetried) {
  {
    SCOPED_TRACE("a deferred flush watermark");
    ScriptedDurableRuntime rt;
    // The deferred task is picked first, so m1 shows that the loop goes on after a deferral.
    rt.main = {FakeTask{"w", StartedWakeTask::Variant::FlushWatermark, WakeCompletion::WatermarkDeferred},
               FakeTask{"m1"}};
    const WakePassReport report = run(rt);
    EXPECT_EQ(report.tasks_run, 1u) << "the deferral is not counted";
    EXPECT_EQ(rt.log[0], "main");
    // Index 1 is the entry for the uncounted task. The pick after it is told of the deferral.
    EXPECT_EQ(rt.log[2], "main(watermark deferred)");
  }
  {
    SCOPED_TRACE("a failed completion");
    ScriptedDurableRuntime rt;
    rt.main = {FakeTask{"f", StartedWakeTask::Variant::Purge, WakeCompletion::Failed}, FakeTask{"m1"}};
    const WakePassReport report = run(rt);
    EXPECT_EQ(report.tasks_run, 0u);
    // The failed task has left the queue, yet this is no progress; only a failed pick is credited
    // for a shorter queue.
    EXPECT_FALSE(report.progressed);
    EXPECT_EQ(report.queued_tasks, 1u);
  }
  for (const bool took_task : {true, false}) {
    SCOPED_TRACE(took_task ? "a failed pick that shrank the queue" : "a failed pick over an empty queue");
    ScriptedDurableRuntime rt;
    rt.main_error = true;
    if (took_task) rt.main = tasks("m", 1);
    const WakePassReport report = run(rt);
    EXPECT_EQ(report.tasks_run, 0u);
    // One task taken off takes the queue from 1 to 0; over an empty queue the length does not
    // change.
    EXPECT_EQ(report.progressed, took_task) << "progress is credited only when the queue shrank";
  }
}

TEST(DurableWakePass, AccountsForTheWakeAndWritesADueWalBuffer) {
  ScriptedDurableRuntime rt;
  // Compares the four wake figures at once; the rt they are read from keeps them across the passes
  // of this test.
  auto stats_are = [&](std::optional<std::uint64_t> last_opened, std::optional<std::uint64_t> last_idle,
                       std::uint64_t opened, std::uint64_t idle) {
    EXPECT_EQ(rt.stats.last_opened_wake, last_opened);
    EXPECT_EQ(rt.stats.last_idle_wake, last_idle);
    EXPECT_EQ(rt.stats.opened_wakes, opened);
    EXPECT_EQ(rt.stats.idle_wakes, idle);
  };
  (void)run(rt, WakeReason::Opened);
  // 7 is the runtime's fixed commit position, recorded as the point of the wake.
  stats_are(7, std::nullopt, 1, 0);
  EXPECT_FALSE(rt.end.idle_wake_active);
  EXPECT_EQ(rt.quarantine_enqueued, 0);

  (void)run(rt, WakeReason::Idle);
  // An idle wake updates its own pair and leaves the opened pair as it was.
  stats_are(7, 7, 1, 1);
  EXPECT_TRUE(rt.end.idle_wake_active);
  EXPECT_EQ(rt.quarantine_enqueued, 1) << "an idle wake queues the quarantine sweep";

  (void)run(rt, WakeReason::Requested);
  // The next wake that is not idle switches the mark off again and queues no further sweep.
  EXPECT_FALSE(rt.end.idle_wake_active);
  EXPECT_EQ(rt.quarantine_enqueued, 1);

  rt.wal_buffer_due = true;
  const WakePassReport report = run(rt);
  EXPECT_EQ(report.tasks_run, 0u);
  EXPECT_TRUE(report.progressed) << "writing out the WAL buffer is progress";
}

TEST(DurableWakePass, TheEndArmsTheIdleSlotAndAsksForAnIdleWake) {
  struct Case {
    bool sweep_due;
    bool waited_for_reader;
    std::uint64_t live_views;
    WakeReason reason;
    bool slot_enabled;
    bool idle_wake_requested;
  };
  // The slot is enabled when a sweep is due and the last one waited for a reader. A due sweep asks
  // for an idle wake after a requested pass. After an idle pass it does so only if the last sweep
  // waited and no retired view is still live, as the first two rows show.
  const std::vector<Case> cases = {
      {true, true, 0, WakeReason::Idle, true, true},
      {true, true, 1, WakeReason::Idle, true, false},
      {true, true, 1, WakeReason::Requested, true, true},
      {true, false, 0, WakeReason::Requested, false, true},
      {true, false, 0, WakeReason::Idle, false, false},
      {false, true, 0, WakeReason::Requested, false, false},
      {false, false, 0, WakeReason::Requested, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sweep_due << c.waited_for_reader << c.live_views
                                      << static_cast<int>(c.reason));
    ScriptedDurableRuntime rt;
    rt.debounce_millis = 1500;
    rt.end.sweep_due = c.sweep_due;
    rt.end.last_sweep_waited_for_reader = c.waited_for_reader;
    rt.end.live_retired_read_views = c.live_views;
    // The slot starts in the opposite state, so the pass must write it in both directions for the
    // check to hold.
    set_idle_arm_enabled(rt.slot, !c.slot_enabled);
    const WakePassReport report = run(rt, c.reason);
    EXPECT_EQ(idle_arm_enabled(rt.slot), c.slot_enabled);
    EXPECT_EQ(report.idle_wake_requested, c.idle_wake_requested);
    // The debounce of 1500 ms comes back as the delay: one second and 500,000,000 ns.
    EXPECT_EQ(report.idle_delay, 1s + 500'000'000ns);
  }

  // A preheat still waiting counts as queued work.
  ScriptedDurableRuntime rt;
  rt.gate.cache_preheat_in_progress = true;
  EXPECT_EQ(run(rt).queued_tasks, 1u);
  // A stopped preheat no longer counts, even though it is still marked as in progress.
  rt.gate.cache_preheat_stopped = true;
  EXPECT_EQ(run(rt).queued_tasks, 0u);
  // So does a sweep still due: a pass its limits cut short is followed by
  // another, whatever the reason of the wake.
  rt.end.sweep_due = true;
  EXPECT_EQ(run(rt, WakeReason::Idle).queued_tasks, 1u);
}

TEST(WakePassPressure, RunsOncePerCompletedCountAndOnlyAQueuedTaskContinues) {
  struct Case {
    PressureScheduling outcome;
    bool progressed;
    std::uint64_t tasks_run;
  };
  // Of the five outcomes only Queued gives the pass something to run; after the others it ends
  // with no progress.
  const std::vector<Case> cases = {
      {PressureScheduling::Queued, true, 1},  // its relief task runs in the same pass
      {PressureScheduling::Absorbed, false, 0},
      {PressureScheduling::NothingQueued, false, 0},
      {PressureScheduling::QueueFailed, false, 0},
      {PressureScheduling::SwitchedOff, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    ScriptedDurableRuntime rt;
    rt.pressure = c.outcome;
    const WakePassReport report = run(rt);
    EXPECT_EQ(report.progressed, c.progressed);
    EXPECT_EQ(report.tasks_run, c.tasks_run);
  }

  // Nothing completed since: a second wake does not repeat the step.
  ScriptedDurableRuntime rt;
  (void)run(rt);
  (void)run(rt);
  // The first pass remembers a completed count of 0, and the second finds it unchanged and skips
  // the step.
  EXPECT_EQ(std::count(rt.log.begin(), rt.log.end(), "pressure"), 1);
  // Once a task has completed the step runs again.
  rt.main = tasks("m", 1);
  (void)run(rt);
  // m1 raises the completed count to 1, which differs from the remembered 0.
  EXPECT_EQ(std::count(rt.log.begin(), rt.log.end(), "pressure"), 2);
}

TEST(CacheWakePass, RunsStartedWorkOutsideTheLockAndNeverAsksForAnIdleWake) {
  testing::CountingWakeRuntime empty(0);
  std::atomic<bool> stop{false};
  auto clock = std::make_shared<ManualMaintenanceClock>();
  const WakeLimits limits{.max_tasks = 32, .max_runtime = 250ms, .clock = clock, .shutdown = nullptr};
  // With nothing queued the report equals a default one, though the pressure step has run once.
  EXPECT_EQ(cache_maintenance_wake(empty, stop, limits), WakePassReport{});
  EXPECT_EQ(empty.pressure_runs(), 1u);

  testing::CountingWakeRuntime busy(40);
  const WakePassReport report = cache_maintenance_wake(busy, stop, limits);
  // 40 tasks meet a limit of 32, so 8 are left for a later wake.
  EXPECT_EQ(report.tasks_run, 32u);
  EXPECT_EQ(report.queued_tasks, 8u);
  EXPECT_TRUE(report.progressed);
  EXPECT_FALSE(report.idle_wake_requested);
}

TEST(IdlePick, StartersAreTriedInOrderAndTheFirstTaskOrErrorWins) {
  struct Case {
    std::vector<char> answers;  // per starter: n none, t a task, e an error
    std::vector<int> tried;
    char result;
  };
  const std::vector<Case> cases = {
      {{'n', 'n', 'n', 'n', 'n'}, {0, 1, 2, 3, 4}, 'n'},
      {{'t', 't', 't', 't', 't'}, {0}, 't'},
      {{'n', 'n', 't', 'n', 't'}, {0, 1, 2}, 't'},
      {{'n', 'e', 't', 't', 't'}, {0, 1}, 'e'},
      {{'n', 'n', 'n', 'n', 't'}, {0, 1, 2, 3, 4}, 't'},
  };
  for (const Case& c : cases) {
    std::vector<int> tried;
    // `i` is captured by value, because the parameter is gone once the starter has been made;
    // `tried` and `c` live until the end of the loop body.
    auto starter = [&](int i) {
      return [&, i]() -> WakePick {
        // Recorded before the answer, so the list includes the starter that ended the pick.
        tried.push_back(i);
        if (c.answers[i] == 'e') return std::unexpected(pick_error());
        if (c.answers[i] == 't') return std::optional<StartedWakeTask>{StartedWakeTask::finished()};
        return std::optional<StartedWakeTask>{};
      };
    };
    const IdlePickStarters starters{starter(0), starter(1), starter(2), starter(3), starter(4)};
    const WakePick pick = next_idle_maintenance_task(starters);
    // The order of the list shows that later starters are not called at all once a task or an
    // error has come back.
    EXPECT_EQ(tried, c.tried);
    // The error is tested first, since a pick that holds an error has no value to look into.
    const char result = !pick ? 'e' : pick->has_value() ? 't' : 'n';
    EXPECT_EQ(result, c.result);
  }
  // Materialization is not idle-time work, while snapshot pruning and the cache preheat are.
  EXPECT_FALSE(is_idle_time_kind(MaintenanceTaskKind::Materialization));
  EXPECT_TRUE(is_idle_time_kind(MaintenanceTaskKind::SnapshotPruning));
  EXPECT_TRUE(is_idle_time_kind(MaintenanceTaskKind::CachePreheat));
}

}  // namespace
}  // namespace velmor::storage
