// The cache runtime on its own: construction facts, queue admission of the
// volatile task kinds, and close with its drain and repeated closes.

#include <gtest/gtest.h>

#include "cache_core_fixture.h"

#include "storage/backend/memory_backend.h"
#include "storage/cache/cache_runtime.h"
#include "storage/lifecycle/budget_derivation.h"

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

TEST(CacheRuntimeTest, CloseBeforeOpenIsRefused) {
  CacheRuntime never;
  auto refused = close_cache_runtime(never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid lifecycle state: cache runtime is not open for close");
}

}  // namespace
}  // namespace velmor::storage
