// The maintenance queue: admission (coalescing, depth, the budget charge,
// close-time admission), lanes and the compaction lane count, the lane
// runners and close drains, completion records.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "storage/maintenance/lane_runner.h"
#include "storage/maintenance/pass_completion.h"
#include "storage/lifecycle/maintenance_queue.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

using K = MaintenanceTaskKind;

// Drives a MaintenanceQueue directly through the life of a task. Admission puts a request in the
// pending list, start or a lane runner moves it to the active list, and completion takes it off
// and updates counters, recent-task records and reclaim statistics. The lifecycle passed to
// admission and to the runners decides what is allowed, so normal work uses kOpen and close drains
// use kClosing. The helpers below build budgets and task bodies, and the id returned by admission
// is how a test later starts, selects or recognises a task.
RuntimeLifecycle runtime_in_state(LifecycleState state) {
  RuntimeLifecycle r;
  r.state = state;
  return r;
}

const RuntimeLifecycle kOpen = runtime_in_state(LifecycleState::Open);
const RuntimeLifecycle kClosing = runtime_in_state(LifecycleState::Closing);

// The default of 1 << 20 bytes holds 4096 tasks at the 256 bytes charged for each, so a test that
// names no byte limit meets the queue depth or the task count first.
StorageBudget budget_with(std::uint64_t max_tasks, std::uint64_t queue_bytes = 1 << 20) {
  StorageBudget b = default_storage_budget();
  b.max_pending_maintenance_tasks = max_tasks;
  b.maintenance_queue_bytes = queue_bytes;
  return b;
}

std::uint64_t admit(MaintenanceQueue& q, const MaintenanceTaskRequest& r, const StorageBudget& b = budget_with(1024)) {
  auto out = q.admit(r, kOpen, b);
  EXPECT_TRUE(out) << out.error().message();
  return out ? out->task_id : 0;
}

// Gets the bare reason of the four error kinds compared here; another kind falls back to its full
// message. The text is copied, so the result does not depend on the error's lifetime.
std::string lifecycle_reason(const LifecycleError& e) {
  if (const auto* f = e.get_if<LifecycleError::MaintenanceTaskFailed>()) return std::string(f->reason.view());
  if (const auto* f = e.get_if<LifecycleError::MaintenanceQueueFull>()) return std::string(f->reason.view());
  if (const auto* f = e.get_if<LifecycleError::StorageBudgetExceeded>()) return std::string(f->reason.view());
  if (const auto* f = e.get_if<LifecycleError::InvalidLifecycleState>()) return std::string(f->reason.view());
  return e.message();
}

// The body keeps the pointer, so the vector must outlive it. Ids are added as tasks run, which
// makes the vector a record of the running order.
MaintenanceTaskBody completes(std::vector<std::uint64_t>* ran = nullptr) {
  return [ran](const PendingMaintenanceTask& t) -> std::expected<MaintenancePassReport, LifecycleError> {
    if (ran) ran->push_back(t.task_id);
    MaintenancePassReport r = pass_report(MaintenanceOutcome::Reclaimed);
    r.state_changes = 1;
    return r;
  };
}

// The error is captured by value and copied out on each run, so one body can fail several tasks.
MaintenanceTaskBody fails_with(LifecycleError error) {
  return [error](const PendingMaintenanceTask&) -> std::expected<MaintenancePassReport, LifecycleError> {
    return std::unexpected(error);
  };
}

std::vector<std::uint64_t> ids(const std::vector<PendingMaintenanceTask>& list) {
  std::vector<std::uint64_t> out;
  for (const auto& t : list) out.push_back(t.task_id);
  return out;
}

TEST(MaintenanceQueueAdmission, IdenticalTasksCoalesceAndFlushWatermarksKeepTheLargerCandidate) {
  MaintenanceQueue q(16, 4);
  const std::uint64_t first = admit(q, new_compaction_task(id_of(1), 2));
  auto again = q.admit(new_compaction_task(id_of(1), 2), kOpen, budget_with(1024));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->task_id, first);
  EXPECT_TRUE(again->coalesced);
  EXPECT_EQ(again->queue_length, 1u);
  EXPECT_EQ(again->counters.coalesced, 1u);
  // The absorbed request raises only the coalesced counter; enqueued counts the one task that
  // entered the queue.
  EXPECT_EQ(q.counters().enqueued, 1u);

  // Both orders are needed: 5 then 3 must keep the pending candidate, 3 then 5 must raise it.
  // Either way one task with the first id remains.
  for (auto [a, b] : {std::pair<std::uint64_t, std::uint64_t>{5, 3}, {3, 5}}) {
    MaintenanceQueue w(16, 4);
    const std::uint64_t id = admit(w, new_flush_watermark_task(a));
    EXPECT_EQ(admit(w, new_flush_watermark_task(b)), id);
    ASSERT_EQ(w.pending().size(), 1u);
    EXPECT_EQ(w.pending()[0].request.flush_watermark_candidate, 5u) << a << " then " << b;
  }

  // A full queue and an exhausted budget still absorb an identical request.
  MaintenanceQueue full(1, 4);
  admit(full, new_flush_task(id_of(1)));
  // Depth 1 and a budget of one task are both used up by the first flush, so the search for an
  // identical task has to come before both limits are checked.
  auto absorbed = full.admit(new_flush_task(id_of(1)), kOpen, budget_with(1));
  ASSERT_TRUE(absorbed) << absorbed.error().message();
  EXPECT_TRUE(absorbed->coalesced);
}

TEST(MaintenanceQueueAdmission, DepthAndBudgetRefuseANewTask) {
  MaintenanceQueue q(1, 4);
  admit(q, new_flush_task(id_of(1)));
  auto full = q.admit(new_flush_task(id_of(2)), kOpen, budget_with(1024));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<LifecycleError::MaintenanceQueueFull>());
  EXPECT_EQ(lifecycle_reason(full.error()), "maintenance queue is full");
  EXPECT_EQ(full.error().code(), "resource_exhausted.lifecycle.maintenance_queue");
  EXPECT_EQ(q.counters().rejected_full, 1u);

  // Count limit 4: three pending and one active use it up; the charge ends
  // when the active task completes.
  MaintenanceQueue b(16, 4);
  const StorageBudget four = budget_with(4);
  const std::uint64_t active = admit(b, new_flush_task(id_of(9)), four);
  // Starting takes the task off the pending list but not out of the charge; otherwise the fourth
  // purge below would fit.
  ASSERT_NE(b.start(active), nullptr);
  for (std::uint8_t i = 1; i <= 3; ++i) admit(b, new_purge_task(id_of(i)), four);
  auto over = b.admit(new_purge_task(id_of(4)), kOpen, four);
  ASSERT_FALSE(over);
  const auto* exceeded = over.error().get_if<LifecycleError::StorageBudgetExceeded>();
  ASSERT_NE(exceeded, nullptr);
  EXPECT_EQ(lifecycle_reason(over.error()), "maintenance queue would exceed storage budget");
  EXPECT_EQ(exceeded->pool, BudgetPool::MaintenanceQueue);
  EXPECT_EQ(exceeded->requested_bytes, 256u);
  // One active and three pending tasks at 256 bytes each make 1024 bytes, and the refused request
  // asks for 256 more.
  EXPECT_EQ(exceeded->used_bytes, 4u * 256u);
  EXPECT_EQ(exceeded->used_count, 4u);
  // A budget refusal is not counted in rejected_full, which rose above when the depth limit
  // refused a task.
  EXPECT_EQ(b.counters().rejected_full, 0u);
  // Completion brings the used count from 4 to 3, so the purge refused a moment ago is now
  // admitted.
  ASSERT_TRUE(b.complete(active, pass_report(MaintenanceOutcome::Reclaimed)));
  EXPECT_TRUE(b.admit(new_purge_task(id_of(4)), kOpen, four));

  // The byte limit: 512 bytes hold two tasks.
  MaintenanceQueue bytes(16, 4);
  const StorageBudget small = budget_with(1024, 512);
  admit(bytes, new_purge_task(id_of(1)), small);
  admit(bytes, new_purge_task(id_of(2)), small);
  // With a count limit of 1024 only the bytes can refuse: 512 are used, and 256 more would make
  // 768.
  auto refused = bytes.admit(new_purge_task(id_of(3)), kOpen, small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(lifecycle_reason(refused.error()), "maintenance queue would exceed storage budget");

  // The budget is still used up here, yet the reason names the lifecycle state, so the state is
  // checked before the budget.
  auto closed = bytes.admit(new_purge_task(id_of(5)), kClosing, small);
  ASSERT_FALSE(closed);
  EXPECT_EQ(lifecycle_reason(closed.error()), "operation is not admitted in current lifecycle state");
}

TEST(MaintenanceQueueAdmission, CloseTimeAdmitsOnlyDrainBeforeCloseTasksWithoutBudgetCharge) {
  MaintenanceQueue q(16, 4);
  admit(q, new_purge_task(id_of(1)), budget_with(1));
  // This entry point is the close-time counterpart of admit and takes no budget argument. A flush
  // is refused because close does not drain flushes.
  auto flush = q.enqueue_task_coalescing(new_flush_task(id_of(1)), kClosing);
  ASSERT_FALSE(flush);
  EXPECT_EQ(lifecycle_reason(flush.error()), "close-time enqueue admits only drain-before-close tasks");
  // The budget's single task is taken, and the purge still queues.
  auto purge = q.enqueue_task_coalescing(new_purge_task(id_of(2)), kClosing);
  ASSERT_TRUE(purge) << purge.error().message();
  EXPECT_FALSE(purge->coalesced);
  EXPECT_EQ(purge->queue_length, 2u);
  auto same = q.enqueue_task_coalescing(new_purge_task(id_of(2)), kClosing);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->coalesced);
  // The two entry points do not overlap: an open runtime is refused here, as a closing one is
  // refused by admit.
  auto while_open = q.enqueue_task_coalescing(new_quarantine_task(), kOpen);
  ASSERT_FALSE(while_open);
  EXPECT_EQ(lifecycle_reason(while_open.error()), "operation is not admitted in current lifecycle state");
}

TEST(MaintenanceQueueCompletion, TheRingKeepsTheLastFourFailuresAndReclaimPassesAreRecorded) {
  MaintenanceQueue q(16, 4);
  // An id that was never started is an error and is not ignored, so each completion below is
  // preceded by start.
  auto never = q.complete_task(42, pass_report(MaintenanceOutcome::Reclaimed));
  ASSERT_FALSE(never);
  EXPECT_EQ(lifecycle_reason(never.error()), "maintenance task completion requires an active task");

  static const char* const kTexts[] = {"f1", "f2", "f3", "f4", "f5"};
  for (std::uint8_t i = 0; i < 5; ++i) {
    const std::uint64_t id = admit(q, new_purge_task(id_of(static_cast<std::uint8_t>(i + 1))));
    ASSERT_NE(q.start(id), nullptr);
    MaintenancePassReport r = pass_report(MaintenanceOutcome::Failed, StaticText::from_static(kTexts[i]));
    r.error = LifecycleError{LifecycleError::PurgeProofBlocked{"blocked"}};
    auto done = q.complete_task(id, r);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->task_id, id);
  }
  const auto recent = q.recent_maintenance_tasks();
  // Five failures pass through four places: f1 is dropped and the rest stay oldest first. The
  // failed counter is not bounded by the ring and still reads 5.
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent.front().message, "f2");
  EXPECT_EQ(recent.back().message, "f5");
  // The code comes from the kind of error and not its text: the task failed with "blocked", and an
  // error made with "x" has the same code.
  EXPECT_EQ(recent.back().error_code, LifecycleError(LifecycleError::PurgeProofBlocked{"x"}).code());
  EXPECT_EQ(recent.back().kind, K::Purge);
  EXPECT_EQ(q.counters().failed, 5u);
  ASSERT_TRUE(q.reclaim_stats().last_purge);
  EXPECT_EQ(q.reclaim_stats().last_purge->outcome, MaintenanceOutcome::Failed);

  // Sweeps: nothing left clears the backlog; objects left keep a sweep due.
  struct Sweep {
    std::uint64_t remaining;
    bool due;
  };
  for (Sweep s : {Sweep{0, false}, Sweep{8, true}}) {
    MaintenanceQueue w(16, 4);
    w.note_reclaim_backlog(3);
    const std::uint64_t id = admit(w, new_quarantine_task());
    ASSERT_NE(w.start(id), nullptr);
    MaintenancePassReport r = pass_report(MaintenanceOutcome::Nothing);
    r.remaining_objects = s.remaining;
    ASSERT_TRUE(w.complete_task(id, r));
    EXPECT_EQ(w.sweep_due(), s.due) << s.remaining;
    // The 8 remaining objects only keep the backlog alive; its value stays at the 3 noted before
    // the sweep and is not replaced by 8.
    EXPECT_EQ(w.reclaim_backlog(), s.due ? 3u : 0u);
    EXPECT_EQ(w.reclaim_stats().last_sweep->outcome, MaintenanceOutcome::Nothing);
  }

  // Retention of a branch's table objects is a mark; of snapshots a prune.
  MaintenanceQueue r(16, 4);
  const std::uint64_t mark = admit(r, new_table_object_retention_task(id_of(1)));
  const std::uint64_t prune = admit(r, new_retention_task(1));
  ASSERT_NE(r.start(mark), nullptr);
  ASSERT_TRUE(r.complete_task(mark, pass_report(MaintenanceOutcome::Reclaimed)));
  EXPECT_TRUE(r.reclaim_stats().last_mark);
  EXPECT_FALSE(r.reclaim_stats().last_snapshot_prune);
  ASSERT_NE(r.start(prune), nullptr);
  MaintenancePassReport pruned = pass_report(MaintenanceOutcome::Reclaimed);
  pruned.bytes_reclaimed = 100;
  // A prune that also truncated the log fills two records from one completion: the prune itself,
  // and a truncation whose affected objects are the 2 given here.
  pruned.wal_truncated_segments = WalTruncationResult{2, false};
  ASSERT_TRUE(r.complete_task(prune, pruned));
  EXPECT_EQ(r.reclaim_stats().last_snapshot_prune->outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_EQ(r.reclaim_stats().last_wal_truncation->objects_affected, 2u);
  // Two completed tasks make three passes: the mark, the prune, and the truncation reported along
  // with it.
  EXPECT_EQ(r.reclaim_stats().total_passes, 3u);
  EXPECT_EQ(r.reclaim_stats().total_bytes_reclaimed, 100u);
  EXPECT_EQ(r.reclaim_stats().reclaimed_passes, 2u) << "the mark changed nothing; prune and truncation did";
}

TEST(MaintenanceLanes, CompactionLaneCountFromTheEnvironment) {
  struct Row {
    const char* value;  // nullptr: unset
    std::uint64_t lanes;
  };
  // Text that is not a whole number in range gives the default 4; 18446744073709551616 is one more
  // than 64 bits can hold. 0 is a valid number but is raised to 1, and a leading plus is accepted.
  const Row rows[] = {{nullptr, 4}, {"", 4},  {"+", 4},  {"-1", 4}, {"3x", 4}, {"18446744073709551616", 4},
                      {"0", 1},     {"3", 3}, {"+3", 3}, {"18446744073709551615", UINT64_MAX}};
  // The environment belongs to the whole process, so each row sets or clears the variable before
  // reading it, and it is cleared again after the loop.
  for (const Row& row : rows) {
    if (row.value == nullptr) {
      ::unsetenv("VELMOR_COMPACTION_LANES");
    } else {
      ::setenv("VELMOR_COMPACTION_LANES", row.value, 1);
    }
    EXPECT_EQ(compaction_lane_count_from_env(), row.lanes) << (row.value ? row.value : "(unset)");
    // Without a second argument the queue takes its lane count from the environment. The other
    // tests pass the count, so their results do not depend on the variable.
    EXPECT_EQ(MaintenanceQueue(16).compaction_lane_count(), row.lanes);
  }
  ::unsetenv("VELMOR_COMPACTION_LANES");
}

TEST(MaintenanceLanes, AFifthRewriteWaitsWhileFourRun) {
  MaintenanceQueue q(16, 4);
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_NE(q.start(admit(q, new_compaction_task(id_of(i), 0))), nullptr);
  // A materialization takes a place in the compaction lane just as a compaction does, so this is
  // the fourth of four.
  ASSERT_NE(q.start(admit(q, new_materialization_task(id_of(4), std::nullopt))), nullptr);
  // The flush stands ahead of the fifth rewrite so that a task put back in the wrong place would
  // show in the pending order.
  const std::uint64_t waiting = admit(q, new_flush_task(id_of(7)));
  const std::uint64_t fifth = admit(q, new_compaction_task(id_of(5), 0));
  EXPECT_EQ(q.lane_running_count(kCompactionLane), 4u);

  std::vector<std::uint64_t> ran;
  // A full lane is not an error: the runner returns an empty result, leaves the body uncalled and
  // the task pending, and the caller can try again later.
  auto none = lane_run(q, kOpen, select_task(fifth), completes(&ran));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(ids(q.pending()), (std::vector<std::uint64_t>{waiting, fifth})) << "the task stays in its place";

  ASSERT_TRUE(q.complete(q.active().front().task_id, pass_report(MaintenanceOutcome::Reclaimed)));
  auto now = lane_run(q, kOpen, select_task(fifth), completes(&ran));
  ASSERT_TRUE(now && now->has_value());
  EXPECT_EQ((*now)->task_id, fifth);
  EXPECT_EQ(ran, std::vector<std::uint64_t>{fifth});
  // One of four was completed by hand, and the fifth both started and completed inside the runner,
  // which leaves three.
  EXPECT_EQ(q.lane_running_count(kCompactionLane), 3u);

  // One compaction lane: a materialization waits for a running compaction.
  MaintenanceQueue one(16, 1);
  ASSERT_NE(one.start(admit(one, new_compaction_task(id_of(1), 0))), nullptr);
  const std::uint64_t mat = admit(one, new_materialization_task(id_of(2), std::nullopt));
  // A busy lane shows as a null pointer from start and as an empty optional from admit_task; in
  // both cases the task stays pending.
  EXPECT_EQ(one.start(mat), nullptr);
  auto admitted = one.admit_task(kOpen, mat);
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(admitted->has_value());
}

TEST(MaintenanceLanes, OtherLanesHoldOneTaskAndRunnersPickBySelector) {
  MaintenanceQueue q(16, 4);
  ASSERT_NE(q.start(admit(q, new_quarantine_task())), nullptr);
  const std::uint64_t purge = admit(q, new_purge_task(id_of(1)));
  const std::uint64_t flush_a = admit(q, new_flush_task(id_of(1)));
  const std::uint64_t flush_b = admit(q, new_flush_task(id_of(2)));
  auto blocked = lane_run(q, kOpen, select_task_of_kind(purge, K::Purge), completes());
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->has_value()) << "quarantine, purge and repair share one lane";
  // The selector needs both id and kind to match. The flush lane is free at this point, so only
  // the wrong kind can keep this task from running.
  auto wrong_kind = lane_run(q, kOpen, select_task_of_kind(flush_a, K::Purge), completes());
  ASSERT_TRUE(wrong_kind);
  EXPECT_FALSE(wrong_kind->has_value());
  ASSERT_NE(q.start(flush_a), nullptr);
  EXPECT_EQ(q.start(flush_b), nullptr) << "one flush at a time";

  // Retention lane: the retention task queued first runs first among equals;
  // with either kind active nothing runs.
  MaintenanceQueue r(16, 4);
  const std::uint64_t retention = admit(r, new_retention_task(1));
  const std::uint64_t pruning = admit(r, new_snapshot_pruning_task(1));
  auto first = lane_run_retention(r, kOpen, completes());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->task_id, retention);
  ASSERT_NE(r.start(pruning), nullptr);
  // A retention task must be waiting here, or the empty result below would come from an empty lane
  // and not from the active pruning.
  admit(r, new_retention_task(2));
  auto busy = lane_run_retention(r, kOpen, completes());
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());

  // This retention task has already run, so an open queue would find nothing to select. The error
  // shows that the lifecycle is checked before the task is looked for.
  auto closing = lane_run(r, kClosing, select_task(retention), completes());
  ASSERT_FALSE(closing);
  EXPECT_EQ(lifecycle_reason(closing.error()), "operation is not admitted in current lifecycle state");
}

TEST(MaintenanceLanes, AFailingOrThrowingBodyLeavesTheActiveListAndFreesTheLane) {
  MaintenanceQueue q(16, 4);
  const std::uint64_t first = admit(q, new_flush_task(id_of(1)));
  const LifecycleError error{LifecycleError::FlushPublicationFailed{"flush failed"}};
  // A body's error is counted and recorded by the runner and also handed back to the caller.
  auto failed = lane_run(q, kOpen, select_task(first), fails_with(error));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<LifecycleError::FlushPublicationFailed>());
  EXPECT_EQ(q.counters().started, 1u);
  EXPECT_EQ(q.counters().failed, 1u);
  EXPECT_TRUE(q.active().empty());
  EXPECT_TRUE(q.pending().empty()) << "a failed task is not queued again";
  const auto recent = q.recent_maintenance_tasks();
  ASSERT_EQ(recent.size(), 1u);
  // The body returned no report, so the record has no message; the error code is what identifies
  // the failure.
  EXPECT_FALSE(recent[0].message);
  EXPECT_EQ(recent[0].error_code, error.code());

  const std::uint64_t second = admit(q, new_flush_task(id_of(2)));
  MaintenanceTaskBody throws = [](const PendingMaintenanceTask&) -> std::expected<MaintenancePassReport, LifecycleError> {
    throw std::runtime_error("body defect");
  };
  // The exception passes through the runner to the caller, but the task must leave the active list
  // on the way, since one stuck flush would block later ones.
  EXPECT_THROW((void)lane_run(q, kOpen, select_task(second), throws), std::runtime_error);
  EXPECT_TRUE(q.active().empty()) << "the flush lane is free again";
  EXPECT_EQ(q.counters().failed, 1u) << "the scheduler counts a throw, not the runner";

  const std::uint64_t third = admit(q, new_flush_task(id_of(3)));
  auto ran = lane_run(q, kOpen, select_task(third), completes());
  ASSERT_TRUE(ran && ran->has_value());
  EXPECT_EQ(q.counters().completed, 1u);

  // The guard is what the runtime's own starters use around a body.
  const std::uint64_t fourth = admit(q, new_flush_task(id_of(4)));
  ASSERT_NE(q.start(fourth), nullptr);
  try {
    // The guard lives inside the try block, so unwinding destroys it and ends the active task
    // before the handler is entered.
    ActiveTaskGuard guard(q, fourth);
    throw std::runtime_error("starter defect");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(q.any_running());

  // A failed report without a note is completed with one.
  const std::uint64_t fifth = admit(q, new_flush_task(id_of(5)));
  // A report with outcome Failed is still a value and not an error, so the caller has to look at
  // the outcome as well. The added note reaches both the returned report and the recent-task
  // record.
  auto noted = lane_run(q, kOpen, select_task(fifth), [](const PendingMaintenanceTask&) {
    return std::expected<MaintenancePassReport, LifecycleError>(pass_report(MaintenanceOutcome::Failed));
  });
  ASSERT_TRUE(noted && noted->has_value());
  EXPECT_EQ(pass_note(**noted), "maintenance task failed");
  EXPECT_EQ((*noted)->task_id, fifth);
  EXPECT_EQ(q.recent_maintenance_tasks().back().message, "maintenance task failed");
}

TEST(MaintenanceCloseDrain, RunsByClassThenSequenceAndKeepsFailuresInPlace) {
  MaintenanceQueue q(16, 4);
  const std::uint64_t flush = admit(q, new_flush_task(id_of(1)));  // not drained at close
  const std::uint64_t purge = admit(q, new_purge_task(id_of(1)));
  MaintenanceTaskRequest urgent = new_quarantine_task();
  // Class 1 puts the quarantine ahead of the purge that was queued before it; the remaining drain
  // tasks follow in queue order.
  urgent.priority = 1;
  const std::uint64_t quarantine = admit(q, urgent);
  const std::uint64_t prune = admit(q, new_snapshot_pruning_task(1));

  auto open = run_drain_lane(q, kOpen, completes());
  ASSERT_FALSE(open);
  EXPECT_EQ(lifecycle_reason(open.error()), "operation is not admitted in current lifecycle state");

  // The second task fails: it goes back to its position; the first stays done.
  int calls = 0;
  // The first call is the quarantine, which reports Deferred, and the second is the purge, which
  // fails.
  MaintenanceTaskBody second_fails = [&](const PendingMaintenanceTask&) -> std::expected<MaintenancePassReport, LifecycleError> {
    if (++calls == 2) return std::unexpected(LifecycleError{LifecycleError::PurgeProofBlocked{"blocked"}});
    return pass_report(MaintenanceOutcome::Deferred);
  };
  auto failed = run_drain_lane(q, kClosing, second_fails);
  ASSERT_FALSE(failed);
  // The drain stops at the first failure, so the prune was not tried. The purge is back between
  // flush and prune, not at the end.
  EXPECT_EQ(ids(q.pending()), (std::vector<std::uint64_t>{flush, purge, prune}));
  EXPECT_EQ(q.counters().deferred, 1u);
  // A deferred task counts as drained, because it ran and left the queue; the failed purge does
  // not.
  EXPECT_EQ(q.counters().drained_at_close, 1u);
  EXPECT_EQ(q.counters().failed, 1u);
  EXPECT_TRUE(q.active().empty());

  std::vector<std::uint64_t> ran;
  auto drained = run_drain_lane(q, kClosing, completes(&ran));
  ASSERT_TRUE(drained) << drained.error().message();
  EXPECT_EQ(ran, (std::vector<std::uint64_t>{purge, prune}));
  EXPECT_EQ(drained->count, 2u);
  // count covers this call alone, while the counter also holds the quarantine from the first
  // drain: 1 + 2 = 3.
  EXPECT_EQ(drained->counters.drained_at_close, 3u);
  EXPECT_EQ(ids(q.pending()), std::vector<std::uint64_t>{flush});
  (void)quarantine;
}

TEST(MaintenanceCloseDrain, AnUsedUpBudgetCancelsEveryDrainTask) {
  MaintenanceQueue q(16, 4);
  const std::uint64_t flush = admit(q, new_flush_task(id_of(1)));
  admit(q, new_purge_task(id_of(1)));
  const std::uint64_t repair = admit(q, new_repair_task(id_of(1)));
  admit(q, new_quarantine_task());
  std::vector<std::uint64_t> ran;
  const auto start = std::chrono::steady_clock::now();
  // A budget of zero is used up before the first task, so the bodies are not called and the tasks
  // are canceled, not failed.
  auto zero = run_drain_lane_within_budget(q, kClosing, completes(&ran), std::chrono::nanoseconds(0), start);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(zero->reports.empty());
  EXPECT_EQ(q.counters().canceled, 2u);
  // Only the purge and the quarantine are drain tasks. The flush and the repair are neither run
  // nor canceled and keep their places.
  EXPECT_EQ(ids(q.pending()), (std::vector<std::uint64_t>{flush, repair}));

  // Within the budget tasks run; the clock passing it cancels the rest.
  MaintenanceQueue b(16, 4);
  admit(b, new_purge_task(id_of(1)));
  admit(b, new_purge_task(id_of(2)));
  admit(b, new_purge_task(id_of(3)));
  auto at = start;
  // Time moves only when a body moves it, so the point where the budget runs out does not depend
  // on the speed of the machine.
  auto clock = [&] { return at; };
  MaintenanceTaskBody slow = [&](const PendingMaintenanceTask& t) {
    at += std::chrono::milliseconds(300);
    return completes(&ran)(t);
  };
  // The budget is checked before a task and does not interrupt one. The tasks start at 0 and 300
  // ms; by 600 ms the 500 ms are spent, so the third is canceled.
  auto some = run_drain_lane_within_budget(b, kClosing, slow, std::chrono::milliseconds(500), start, clock);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->count, 2u) << "the second task starts at 300 ms and runs to its end";
  EXPECT_EQ(b.counters().canceled, 1u);
  EXPECT_TRUE(b.pending().empty());
  auto absent = run_drain_lane_within_budget(b, kClosing, completes(), std::nullopt, start, clock);
  ASSERT_TRUE(absent);
}

TEST(MaintenanceCloseDrain, FinishingActiveTasksPutsAFailureBackAtTheHead) {
  MaintenanceQueue q(16, 4);
  auto empty = run_close_drain_task(q, kClosing, completes());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  // A flush is not drained from the pending list at close, but one that is already active is
  // finished, as this test shows.
  const std::uint64_t a = admit(q, new_flush_task(id_of(1)));
  const std::uint64_t b = admit(q, new_compaction_task(id_of(1), 0));
  ASSERT_NE(q.start(a), nullptr);
  ASSERT_NE(q.start(b), nullptr);
  auto failed = run_close_drain_task(q, kClosing, fails_with(LifecycleError{LifecycleError::CloseFailed{"x"}}));
  ASSERT_FALSE(failed);
  // With a put back at the head, the retry below takes the same task; at the tail, b would be
  // taken first.
  EXPECT_EQ(ids(q.active()), (std::vector<std::uint64_t>{a, b}));
  // Putting the task back does not count as another start, so the counter still shows the two
  // calls to start.
  EXPECT_EQ(q.counters().started, 2u);
  auto finished = run_close_drain_task(q, kClosing, completes());
  ASSERT_TRUE(finished && finished->has_value());
  EXPECT_EQ((*finished)->task_id, a);
  EXPECT_EQ(ids(q.active()), std::vector<std::uint64_t>{b});
  EXPECT_EQ(q.counters().drained_at_close, 1u);
  auto open = run_close_drain_task(q, kOpen, completes());
  ASSERT_FALSE(open);
}

TEST(MaintenanceQueueQueries, ActiveRewritesConflictOnTheirBranchAndNeighbouringLevels) {
  MaintenanceQueue q(16, 4);
  // With level 2 active, a compaction of the same branch conflicts at a distance of one level, 1
  // or 3, but not at 4.
  ASSERT_NE(q.start(admit(q, new_compaction_task(id_of(1), 2))), nullptr);
  EXPECT_TRUE(q.has_active_rewrite_for_branch(new_compaction_task(id_of(1), 3)));
  EXPECT_TRUE(q.has_active_rewrite_for_branch(new_compaction_task(id_of(1), 1)));
  EXPECT_FALSE(q.has_active_rewrite_for_branch(new_compaction_task(id_of(1), 4)));
  EXPECT_FALSE(q.has_active_rewrite_for_branch(new_compaction_task(id_of(2), 2)));
  // A materialization conflicts with a rewrite anywhere in its branch: level 0 is two away from
  // the active 2 and still conflicts. The check of level 6 below shows the same with the
  // materialization active.
  EXPECT_TRUE(q.has_active_rewrite_for_branch(new_materialization_task(id_of(1), 0)));
  EXPECT_FALSE(q.has_active_rewrite_for_branch(new_quarantine_task()));
  ASSERT_NE(q.start(admit(q, new_materialization_task(id_of(3), 0))), nullptr);
  EXPECT_TRUE(q.has_active_rewrite_for_branch(new_compaction_task(id_of(3), 6)));
}

TEST(MaintenanceQueueCompletion, APurgeErrorCompletesAsAFailedPassAndDegradesTheRuntime) {
  MaintenanceQueue q(16, 4);
  RecoveryHealth health;
  const std::uint64_t id = admit(q, new_purge_task(id_of(1)));
  // Completing a task that was not started must fail before the health is touched, or a stray call
  // could change the runtime's state.
  auto inactive = complete_purge_pass(q, health, id, pass_report(MaintenanceOutcome::Reclaimed));
  ASSERT_FALSE(inactive);
  EXPECT_EQ(lifecycle_reason(inactive.error()), "maintenance task completion requires an active task");
  EXPECT_EQ(health, RecoveryHealth::healthy());

  ASSERT_NE(q.start(id), nullptr);
  // Unlike the lane runner, which hands a body's error back, this call turns it into a completed
  // pass with status Failed. The caller sees success from the call and must read the status.
  auto done = complete_purge_pass(q, health, id, std::unexpected(LifecycleError{LifecycleError::PurgeProofBlocked{"no"}}));
  ASSERT_TRUE(done);
  EXPECT_EQ(pass_status(*done), MaintenancePassStatus::Failed);
  EXPECT_EQ(done->kind, K::Purge);
  EXPECT_EQ(pass_note(*done), "maintenance task failed");
  EXPECT_EQ(health.kind, RecoveryHealth::Kind::Degraded);
  EXPECT_EQ(health.level, 2);
  EXPECT_EQ(q.reclaim_stats().last_purge->outcome, MaintenanceOutcome::Failed);

  // An error observes nothing; a report's observation raises the health.
  RecoveryHealth before = health;
  observe_start_recovery_health(health, std::unexpected(LifecycleError{LifecycleError::CloseFailed{"x"}}));
  EXPECT_EQ(health, before);
  MaintenancePassReport severe = pass_report(MaintenanceOutcome::Deferred);
  // Level 0 replaces the present level 2, so the smaller number is the one that prevails.
  severe.observed_health = RecoveryHealth::degraded(0, {});
  observe_start_recovery_health(health, severe);
  EXPECT_EQ(health.level, 0);
}

TEST(MaintenanceQueueQueries, PendingReclaimTasksCountOnlyTheReclaimKinds) {
  MaintenanceQueue q(16, 4);
  admit(q, new_purge_task(id_of(1)));
  admit(q, new_purge_task(id_of(2)));
  admit(q, new_compaction_task(id_of(1), 0));
  admit(q, new_repair_task(id_of(1)));
  // Two purges count; the compaction does not, nor does the repair, although it shares the purge
  // lane.
  EXPECT_EQ(q.pending_reclaim_task_count(), 2u);
  admit(q, new_wal_truncation_task());
  admit(q, new_table_object_retention_task(id_of(1)));
  const std::uint64_t sweep = admit(q, new_quarantine_task());
  // Log truncation, table-object retention and quarantine each add one to the two purges.
  EXPECT_EQ(q.pending_reclaim_task_count(), 5u);
  ASSERT_NE(q.start(sweep), nullptr);
  EXPECT_EQ(q.pending_reclaim_task_count(), 4u) << "a started task is no longer pending";
}

}  // namespace
}  // namespace velmor::storage
