// The maintenance queue, the task model and the background scheduler.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/panic.h"
#include "core/log.h"
#include "storage/lifecycle/background/background_maintenance.h"
#include "storage/lifecycle/maintenance_queue.h"
#include "storage/lifecycle/pressure_admission.h"
#include "background_test_support.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

// Sets the state directly instead of applying events, because the queue tests need a lifecycle
// that admits work and not the path that leads there.
RuntimeLifecycle open_lifecycle() {
  RuntimeLifecycle r;
  r.state = LifecycleState::Open;
  return r;
}

// The star unwraps the factory's result and leaves the shared pointer. Callers keep that pointer
// in a local, so the ledger outlives the enqueue calls that take it by reference.
std::shared_ptr<StorageBudgetLedger> ledger() { return *new_storage_budget_ledger(default_storage_budget()); }

TEST(MaintenanceQueueTest, CoalescesFillsAndRefuses) {
  // A capacity of two makes the limit easy to reach: tasks 1 and 2 fill the queue and task 3 is
  // refused.
  MaintenanceQueue q(2);
  auto l = ledger();
  const RuntimeLifecycle open = open_lifecycle();
  auto first = q.enqueue(new_flush_task(id_of(1)), open, *l);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  // A refusal would read as 0 through value_or. The first id is 1, so a refused request cannot
  // pass for a coalesced one.
  EXPECT_EQ(q.enqueue(new_flush_task(id_of(1)), open, *l).value_or(0), *first)
      << "an identical queued task absorbs the request";
  // This fits only because the repeated request took no slot. Had it been queued separately, the
  // queue would already be full.
  ASSERT_TRUE(q.enqueue(new_flush_task(id_of(2)), open, *l));
  auto full = q.enqueue(new_flush_task(id_of(3)), open, *l);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "maintenance queue is full: maintenance queue is full");
  // The four requests so far split into two enqueued, one coalesced and one rejected. Neither the
  // absorbed nor the refused request raises the enqueued count or the peak depth.
  EXPECT_EQ(q.counters().enqueued, 2u);
  EXPECT_EQ(q.counters().coalesced, 1u);
  EXPECT_EQ(q.counters().rejected_full, 1u);
  EXPECT_EQ(q.counters().peak_queue_depth, 2u);

  RuntimeLifecycle closing;
  closing.state = LifecycleState::Closing;
  EXPECT_FALSE(q.enqueue(new_flush_task(id_of(4)), closing, *l));
}

TEST(MaintenanceQueueTest, CompletionCountsOutcomesAndKeepsFourFailures) {
  MaintenanceQueue q(16);
  auto l = ledger();
  const RuntimeLifecycle open = open_lifecycle();
  // Nothing has been started yet, so completion is refused. The loop below gets the same error for
  // a wrong id while a task is running.
  EXPECT_EQ(q.complete(1, pass_report(MaintenanceOutcome::Nothing)).error().message(),
            "maintenance task failed: maintenance task completion requires an active task");
  const char* texts[] = {"d1", "d2", "d3", "d4", "d5"};
  // One round takes a task through enqueue, start and complete. Five rounds are one more than the
  // failure ring can hold, which forces the oldest entry out.
  for (int i = 0; i < 5; ++i) {
    auto id = q.enqueue(new_compaction_task(id_of(static_cast<std::uint8_t>(i + 1)), 0), open, *l);
    ASSERT_TRUE(id);
    ASSERT_NE(q.start(*id), nullptr);
    EXPECT_EQ(q.start(*id), nullptr) << "a running task does not start twice";
    // The id is off by 100 while the real task is active, so completion must compare ids and not
    // just see that something runs. The refused call leaves the task active, since completing it
    // with the right id still succeeds below.
    EXPECT_EQ(q.complete(*id + 100, pass_report(MaintenanceOutcome::Nothing)).error().message(),
              "maintenance task failed: maintenance task completion requires an active task");
    MaintenancePassReport failed = pass_report(MaintenanceOutcome::Failed);
    failed.failure_message = StaticText::from_static(texts[i]);
    // Completing a task as failed is itself a successful call. The failure is recorded in the
    // counters and the ring, not returned as an error.
    ASSERT_TRUE(q.complete(*id, failed));
    // After three failures the ring holds d1, d2 and d3, oldest first, and its last slot has no
    // kind set.
    if (i == 2) {
      auto ring = q.recent_deferrals();
      EXPECT_EQ(ring[0].message, "d1");
      EXPECT_EQ(ring[2].message, "d3");
      EXPECT_FALSE(ring[3].kind.has_value()) << "an empty slot";
    }
  }
  // The fifth failure has pushed out d1, leaving d2 to d5 with the oldest still in front.
  auto ring = q.recent_deferrals();
  EXPECT_EQ(ring[0].message, "d2");
  EXPECT_EQ(ring[3].message, "d5");
  EXPECT_EQ(ring[3].kind, MaintenanceTaskKind::Compaction);
  // The counter reaches five although the ring keeps four entries, so totals must come from the
  // counters. The refused second starts and mismatched completions are not counted either: started
  // and progress are also five.
  EXPECT_EQ(q.counters().failed, 5u);
  EXPECT_EQ(q.counters().started, 5u);
  EXPECT_EQ(q.progress(), 5u);
  EXPECT_EQ(q.queued_count(), 0u);
}

TEST(MaintenanceQueueTest, CloseDiscardsTasksNotMarkedForTheDrain) {
  MaintenanceQueue q(16);
  auto l = ledger();
  const RuntimeLifecycle open = open_lifecycle();
  // The three tasks use the same id but differ in kind, so none absorbs another. The counts below
  // confirm it: two discarded and one kept make three.
  ASSERT_TRUE(q.enqueue(new_purge_task(id_of(1)), open, *l));
  ASSERT_TRUE(q.enqueue(new_compaction_task(id_of(1), 0), open, *l));
  ASSERT_TRUE(q.enqueue(new_materialization_task(id_of(1), std::nullopt), open, *l));
  EXPECT_EQ(q.discard_non_drain_tasks(), 2u);
  EXPECT_EQ(q.canceled_at_close(), 2u);
  EXPECT_EQ(q.queued_count(), 1u);
}

TEST(MaintenanceTaskTest, NamesLanesAndScopes) {
  EXPECT_EQ(task_kind_name(MaintenanceTaskKind::SnapshotPruning), "snapshot_pruning");
  EXPECT_EQ(task_kind_name(MaintenanceTaskKind::CachePreheat), "cache_preheat");
  // Indexed by the numeric value of the task kind, so a new kind needs its own entry at the
  // matching position. Kinds may share a lane: values 2 and 3 both map to lane 3.
  const std::uint8_t lanes[] = {0, 2, 3, 3, 1, 1, 4, 4, 5, 5, 5, 6, 7};
  for (int k = 0; k < kMaintenanceTaskKindCount; ++k) {
    EXPECT_EQ(maintenance_lane(static_cast<MaintenanceTaskKind>(k)), lanes[k]);
  }
  // Pairs a flush with a quarantine scope. Both values are valid alone, and validation refuses the
  // combination.
  MaintenanceTaskRequest bad{MaintenanceTaskKind::Flush, MaintenanceScope::of(MaintenanceScope::Tag::Quarantine)};
  EXPECT_EQ(validate_task_request(bad).error().message(),
            "maintenance task failed: maintenance task scope does not match task kind");
}

TEST(PressureAdmissionTest, BlockingLevelsRefuseUntilALowerLevelAdmits) {
  // Carried from call to call. A refusal adds the branch and a later admission removes it, which
  // is how the last call can report that the branch had been blocked.
  std::set<BranchId> blocked;
  PressureAssessment a{.presence = 2, .level = WriteAdmission::BlockMutatingAdmission,
                       .reason = PressureReason::FrozenBacklog, .branch = id_of(1), .relief_requested = true};
  auto refused = mutating_admission_error(a, blocked);
  ASSERT_FALSE(refused);
  const auto* p = refused.error().get_if<LifecycleError::StoragePressureRejected>();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->retryable);
  EXPECT_TRUE(blocked.contains(id_of(1)));
  // Without a relief task nothing maintenance does can lift the refusal,
  // unless the queue itself is the backlog.
  a.relief_requested = false;
  // Only relief_requested has changed since the first refusal, so it alone turns retryable from
  // true to false.
  EXPECT_FALSE(mutating_admission_error(a, blocked).error().get_if<LifecycleError::StoragePressureRejected>()->retryable);
  a.reason = PressureReason::MaintenanceQueueBacklog;
  EXPECT_TRUE(mutating_admission_error(a, blocked).error().get_if<LifecycleError::StoragePressureRejected>()->retryable);

  // Urgent still admits the write but flags it. The reason is left as it was, so the level decides
  // between admitting and refusing here.
  a.level = WriteAdmission::Urgent;
  auto admitted = mutating_admission_error(a, blocked);
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->urgent);
  EXPECT_TRUE(admitted->was_blocked);
  EXPECT_FALSE(blocked.contains(id_of(1)));
}

// The variables are read again on each call, so changing them between calls takes effect. They
// belong to the whole process, which is why both are unset before the test ends.
TEST(PressureAdmissionTest, CompactionEnvironmentKnobs) {
  ::setenv("VELMOR_SUBCOMPACTIONS", "+3", 1);
  // A leading plus sign is accepted, so "+3" reads as 3. Zero, a negative number and an unset
  // variable all give 1.
  EXPECT_EQ(subcompaction_count_from_env(), 3u);
  ::setenv("VELMOR_SUBCOMPACTIONS", "0", 1);
  EXPECT_EQ(subcompaction_count_from_env(), 1u);
  ::setenv("VELMOR_SUBCOMPACTIONS", "-3", 1);
  EXPECT_EQ(subcompaction_count_from_env(), 1u);
  ::unsetenv("VELMOR_SUBCOMPACTIONS");
  EXPECT_EQ(subcompaction_count_from_env(), 1u);
  ::unsetenv("VELMOR_COMPACTION_LANES");
  // Here the default and the floor differ: an unset variable gives 4 lanes, while an explicit 0
  // gives 1.
  EXPECT_EQ(compaction_lanes_from_env(), 4u);
  ::setenv("VELMOR_COMPACTION_LANES", "0", 1);
  EXPECT_EQ(compaction_lanes_from_env(), 1u);
  ::unsetenv("VELMOR_COMPACTION_LANES");
}

TEST(BackgroundSchedulerTest, WorkersRunTheWakeUntilItFindsNothing) {
  // Holds five units of work. A single wake has to get through all of them, as the later count of
  // 5 shows.
  auto runtime = std::make_shared<testing::CountingWakeRuntime>(5);
  auto handle = start_background_scheduler(BackgroundSchedulerOptions{.background_worker_count = 2}, false);
  ASSERT_TRUE(handle);
  auto callback = make_cache_wake_callback(runtime, testing::no_stop());
  EXPECT_EQ(handle->scheduler->stats().workers, 2u);
  wake_background_worker(*handle, kWakeAfterCommit, WakeReason::Requested, callback);
  handle->scheduler->run_pending();
  EXPECT_EQ(runtime->done(), 5u);
  (void)shutdown_background_scheduler(*handle, std::chrono::milliseconds(250));
  // Taken after shutdown and compared as a whole with the stats after another wake. New work is
  // added first, so an unchanged done count means that the wake was ignored and not that nothing
  // was left to do.
  const BackgroundSchedulerStats stopped = handle->scheduler->stats();
  runtime->add(1);
  wake_background_worker(*handle, kWakeAfterCommit, WakeReason::Requested, callback);
  EXPECT_EQ(handle->scheduler->stats(), stopped) << "a shut-down scheduler ignores wakes";
  EXPECT_EQ(runtime->done(), 5u);
}

TEST(BackgroundSchedulerTest, InlineModeRunsOnTheCallerAndCountsFailures) {
  // 100 units are far more than the allowance of 3, so the job is certain to end with work left
  // and to queue itself again.
  auto runtime = std::make_shared<testing::CountingWakeRuntime>(100);
  auto handle = start_background_scheduler(BackgroundSchedulerOptions{.background_max_tasks_per_wake = 3}, true);
  ASSERT_TRUE(handle);
  wake_background_worker(*handle, kWakeAfterRequest, WakeReason::Requested,
                         make_cache_wake_callback(runtime, testing::no_stop()));
  EXPECT_EQ(runtime->done(), 3u) << "a job stops at its task allowance";
  EXPECT_EQ(handle->scheduler->stats().completed, 1u);
  EXPECT_EQ(handle->scheduler->stats().queued, 1u) << "work is left: the job woke again, queued behind itself";

  auto failing = start_background_scheduler(BackgroundSchedulerOptions{}, true);
  ASSERT_TRUE(failing);
  std::vector<std::string> logged;
  // The sink writes into logged by reference. Declaring it after the vector means it is destroyed
  // first, so it cannot write to a dead object.
  ScopedLogSink sink([&](const LogEvent& e) {
    if (e.level == LogLevel::Error) logged.push_back(e.message);
  });
  wake_background_worker(*failing, kWakeAfterRequest, WakeReason::Requested,
                         std::make_shared<MaintenanceWakeCallback>([](const WakeLimits&, WakeReason) -> WakePassReport {
                           // The exception does not reach the caller of the wake. It is counted as
                           // a panic, and its text ends the logged error line.
                           throw std::runtime_error("task defect");
                         }));
  EXPECT_EQ(failing->scheduler->stats().panicked, 1u);
  EXPECT_EQ(logged, std::vector<std::string>{"inline maintenance task panicked: task defect"});
  // Past the deadline the wait returns at once.
  EXPECT_FALSE(wait_for_background_progress(*failing, 0, failing->clock->now()));
  // The job queued behind itself holds the handle: shutdown drops it, as close does.
  (void)shutdown_background_scheduler(*handle, std::chrono::milliseconds(0));
  (void)shutdown_background_scheduler(*failing, std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace velmor::storage
