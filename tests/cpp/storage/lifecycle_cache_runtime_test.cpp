// The cache runtime on its own: construction facts, queue admission of the
// volatile task kinds, and close with its drain and repeated closes.

#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "cache_core_fixture.h"

#include "storage/backend/memory_backend.h"
#include "storage/cache/cache_runtime.h"
#include "storage/lifecycle/budget_derivation.h"
#include "storage/table/mutable_table.h"

namespace velmor::storage {
namespace {

std::unique_ptr<CacheRuntime> build_cache_runtime() {
  return testing::new_test_cache_core();
}

TEST(CacheRuntimeTest, BuildsOpenWithTheSeededBranchPublished) {
  auto r = build_cache_runtime();
  EXPECT_EQ(r->lifecycle.state, LifecycleState::Open);
  EXPECT_EQ(r->seeded_branch, seeded_branch_id());
  ReadViewPtr view = lookup_branch_state(*r->branch_views.current(), seeded_branch_id());
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->facts.max_commit_version.has_value());
  // The cache form of the limits keeps room for two frozen tables.
  auto entry = registry_branch_entry(r->registry, seeded_branch_id());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state->config.active_rotation_bytes, std::min<std::uint64_t>(67108864, 83886080 / 2));
}

TEST(CacheRuntimeTest, RefusesFactsOfAnotherStorageMode) {
  OpenOptions options;
  options.mode = OpenMode::DurableLocalStandard;
  auto facts = derive_storage_budget(options, HostMemorySources{"/nonexistent", "/nonexistent", std::nullopt, false});
  ASSERT_TRUE(facts);
  auto refused = new_cache_runtime(*facts, new_memory_backend(), default_branch_runtime_limits(), CommitLimits{}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid storage open plan: cache lifecycle runtime requires cache storage mode");
}

TEST(CacheRuntimeTest, OnlyVolatileTaskKindsAreQueued) {
  auto r = build_cache_runtime();
  const BranchId seeded = seeded_branch_id();
  EXPECT_TRUE(enqueue_cache_runtime_task(*r, new_flush_task(seeded)));
  EXPECT_TRUE(enqueue_cache_runtime_task(*r, new_health_collection_task()));
  MaintenanceTaskRequest checkpoint{MaintenanceTaskKind::Checkpoint, MaintenanceScope{MaintenanceScope::Tag::Checkpoint, BranchId{}, 0, std::nullopt}};
  auto refused = enqueue_cache_runtime_task(*r, checkpoint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "maintenance task failed: volatile runtime does not support durable maintenance task");
  EXPECT_EQ(refused.error().code(), "failed_precondition.lifecycle.maintenance_task");
}

TEST(CacheRuntimeTest, CloseDrainsDiscardsAndAnswersAgain) {
  auto r = build_cache_runtime();
  const BranchId seeded = seeded_branch_id();
  // None of the volatile kinds is drained at close: all three are discarded.
  ASSERT_TRUE(enqueue_cache_runtime_task(*r, new_flush_task(seeded)));
  ASSERT_TRUE(enqueue_cache_runtime_task(*r, new_compaction_task(seeded, 0)));
  ASSERT_TRUE(enqueue_cache_runtime_task(*r, new_materialization_task(seeded, std::nullopt)));
  auto closed = close_cache_runtime(*r);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->kind, CloseKind::Closed);
  ASSERT_TRUE(r->close_report.has_value());
  EXPECT_EQ(r->close_report->task_count, 3u);
  EXPECT_EQ(r->queue.canceled_at_close(), 3u);
  EXPECT_EQ(r->lifecycle.state, LifecycleState::Closed);

  auto again = close_cache_runtime(*r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, CloseKind::AlreadyClosed);
  EXPECT_EQ(r->lifecycle.close_progress, CloseProgress::Repeated);
  EXPECT_EQ(r->close_report->task_count, 3u);

  auto after = create_branch_cache(*r, BranchId(BranchId::Bytes{9}), 1, std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "invalid lifecycle state: operation is not admitted in current lifecycle state");
}

// The tasks marked to run before close run, each by its kind; one the cache
// runtime does not implement fails its own report and the close goes on.
TEST(CacheRuntimeTest, CloseRunsTheDrainBeforeCloseTasksByKind) {
  auto r = build_cache_runtime();
  const BranchId seeded = seeded_branch_id();
  CommitRequest put = testing::request(seeded, {testing::put("k", "v")}, 0);
  ASSERT_TRUE(commit_cache_runtime(*r, put, 0));
  auto draining = [](MaintenanceTaskRequest request) {
    request.drain_before_close = true;
    return request;
  };
  ASSERT_TRUE(enqueue_cache_runtime_task(*r, draining(new_flush_task(seeded))));
  ASSERT_TRUE(enqueue_cache_runtime_task(*r, draining(new_health_collection_task())));
  // A kind the cache runtime never queues itself, put in the queue directly.
  MaintenanceTaskRequest checkpoint{MaintenanceTaskKind::Checkpoint,
                                    MaintenanceScope{MaintenanceScope::Tag::Checkpoint, BranchId{}, 0, std::nullopt}};
  checkpoint.drain_before_close = true;
  ASSERT_TRUE(r->queue.enqueue(checkpoint, r->lifecycle, *r->ledger));
  ASSERT_TRUE(enqueue_cache_runtime_task(*r, new_compaction_task(seeded, 0)));  // not drained

  const MaintenanceCounters before = r->queue.counters();
  auto closed = close_cache_runtime(*r);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(r->close_report->task_count, 4u);
  EXPECT_EQ(r->queue.counters().failed - before.failed, 1u);
  EXPECT_EQ(r->queue.counters().canceled - before.canceled, 1u);

  // The flush froze the active table and turned it into a level-0 table.
  auto entry = registry_branch_entry(r->registry, seeded);
  ASSERT_TRUE(entry);
  EXPECT_EQ(table_source_row_count(entry->state->active), 0u);
  EXPECT_TRUE(entry->state->frozen.empty());
  ASSERT_FALSE(entry->state->levels.empty());
  EXPECT_EQ(entry->state->levels[0].size(), 1u);

  bool rejected = false;
  for (const RecentMaintenanceTask& t : r->queue.recent_maintenance_tasks()) {
    if (t.kind == MaintenanceTaskKind::Checkpoint) {
      rejected = true;
      EXPECT_EQ(t.message, "cache drain rejected a task kind that cache mode does not implement");
    }
  }
  EXPECT_TRUE(rejected);
}

// A global flush drained at close flushes every live branch; a flush of
// any other scope than a branch or global is refused with the close's text.
TEST(CacheRuntimeTest, CloseDrainOfAGlobalFlushFlushesEveryBranch) {
  auto r = build_cache_runtime();
  const BranchId seeded = seeded_branch_id();
  CommitRequest put = testing::request(seeded, {testing::put("k", "v")}, 0);
  ASSERT_TRUE(commit_cache_runtime(*r, put, 0));
  const MaintenancePassReport report =
      run_cache_drain_task(*r, MaintenanceTaskRequest{MaintenanceTaskKind::Flush, MaintenanceScope::global()});
  EXPECT_EQ(report.outcome, MaintenanceOutcome::Reclaimed) << (report.error ? report.error->message() : "");
  auto entry = registry_branch_entry(r->registry, seeded);
  ASSERT_TRUE(entry);
  EXPECT_EQ(table_source_row_count(entry->state->active), 0u);
  EXPECT_TRUE(entry->state->frozen.empty());
  ASSERT_FALSE(entry->state->levels.empty());
  EXPECT_EQ(entry->state->levels[0].size(), 1u);

  const MaintenancePassReport refused = run_cache_drain_task(
      *r, MaintenanceTaskRequest{MaintenanceTaskKind::Flush,
                                 MaintenanceScope{MaintenanceScope::Tag::Checkpoint, BranchId{}, 0, std::nullopt}});
  EXPECT_EQ(refused.outcome, MaintenanceOutcome::Failed);
  ASSERT_TRUE(refused.failure_message.has_value());
  EXPECT_EQ(refused.failure_message->view(), "flush drain task must target a branch");
}

// A branch's pressure is asked for a branch the caller found: one the
// registry does not hold is refused, never assessed as an empty branch.
TEST(CacheRuntimeTest, PressureOfABranchNotInTheCatalogIsRefused) {
  auto r = build_cache_runtime();
  auto seeded = cache_pressure_branch_state(*r, seeded_branch_id());
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_TRUE(seeded->snapshot.measured);
  for (auto missing : {cache_pressure_branch_state(*r, BranchId(BranchId::Bytes{0x55})),
                       cache_branch_pressure_for_admission(*r, BranchId(BranchId::Bytes{0x55}))}) {
    ASSERT_FALSE(missing);
    const auto* failed = missing.error().get_if<LifecycleError::MaintenanceFailed>();
    ASSERT_NE(failed, nullptr) << missing.error().message();
    EXPECT_EQ(failed->reason.view(), "pressure target branch is present in the catalog");
  }
}

// A commit held back for pressure gets its relief queued; with no worker to
// take it, the committing thread runs the flush of the frozen tables itself.
TEST(CacheRuntimeTest, PressureReliefWithoutWorkersFlushesOnTheCommittingThread) {
  auto r = build_cache_runtime();
  const BranchId seeded = seeded_branch_id();
  CommitRequest put = testing::request(seeded, {testing::put("k", "v")}, 0);
  ASSERT_TRUE(commit_cache_runtime(*r, put, 0));
  ASSERT_TRUE(rotate_cache_active_table(*r, seeded));
  ASSERT_EQ(registry_branch_entry(r->registry, seeded)->state->frozen.size(), 1u);
  auto relieved = handle_cache_commit_pressure(*r, seeded);
  ASSERT_TRUE(relieved) << relieved.error().message();
  auto entry = registry_branch_entry(r->registry, seeded);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->state->frozen.empty());
  ASSERT_FALSE(entry->state->levels.empty());
  EXPECT_EQ(entry->state->levels[0].size(), 1u);
  EXPECT_EQ(r->queue.queued_count(), 0u);
}

// A post-commit inline task is run by its id only while it is queued under
// that id and kind; the kinds the cache runtime does not run inline are refused.
TEST(CacheRuntimeTest, PostCommitInlineTaskRunsOnlyAPendingTaskOfItsKind) {
  auto r = build_cache_runtime();
  const BranchId seeded = seeded_branch_id();
  auto reason = [](const std::expected<void, LifecycleError>& ran) -> std::string {
    if (ran) return "ran";
    const auto* failed = ran.error().get_if<LifecycleError::MaintenanceTaskFailed>();
    return failed != nullptr ? std::string(failed->reason.view()) : ran.error().message();
  };
  using K = MaintenanceTaskKind;
  EXPECT_EQ(reason(run_post_commit_inline_task(*r, K::Checkpoint, 1)),
            "post-commit inline scheduling does not support task kind");
  EXPECT_EQ(reason(run_post_commit_inline_task(*r, K::Flush, 999)), "post-commit inline task was not pending");
  auto id = enqueue_cache_runtime_task(*r, new_compaction_task(seeded, 0));
  ASSERT_TRUE(id);
  EXPECT_EQ(reason(run_post_commit_inline_task(*r, K::Flush, *id)), "post-commit inline task was not pending");
  EXPECT_EQ(reason(run_post_commit_inline_task(*r, K::Compaction, *id)), "ran");
  EXPECT_EQ(r->queue.find(*id), nullptr);
  EXPECT_EQ(reason(run_post_commit_inline_task(*r, K::Compaction, *id)), "post-commit inline task was not pending");
}

TEST(CacheRuntimeTest, CloseBeforeOpenIsRefused) {
  CacheRuntime never;
  auto refused = close_cache_runtime(never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid lifecycle state: cache runtime is not open for close");
}

}  // namespace
}  // namespace velmor::storage
