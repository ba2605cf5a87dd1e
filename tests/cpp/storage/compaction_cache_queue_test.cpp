// Queued compaction tasks of the cache runtime compact for real: a level-0
// backlog is merged into level 1 and every row reads back unchanged.

#include <gtest/gtest.h>

#include <cstdlib>

#include "branch_test_support.h"
#include "storage/cache/cache_compaction.h"
#include "storage/backend/memory_backend.h"
#include "storage/branch/compaction_plan.h"
#include "storage/cache/cache_runtime.h"
#include "storage/lifecycle/budget_derivation.h"
#include "storage/table/point_lookup.h"
#include "storage/table/compact_memory_table.h"

namespace velmor::storage {
namespace {

// A cache runtime with a 64 MiB budget over an in-memory backend.
auto new_test_runtime() {
  OpenOptions options;
  options.memory_budget = 64ull << 20;
  auto facts = derive_storage_budget(options, HostMemorySources{"/nonexistent", "/nonexistent", std::nullopt, false});
  if (!facts) {
    ADD_FAILURE() << facts.error().message();
    std::abort();
  }
  return new_cache_runtime(*facts, new_memory_backend(), default_branch_runtime_limits(), CommitLimits{}, 1);
}

TEST(CacheCompactionQueue, QueuedTaskMergesALevelZeroBacklog) {
  auto built = new_test_runtime();
  ASSERT_TRUE(built) << built.error().message();
  CacheRuntime& r = **built;
  const BranchId seeded = seeded_branch_id();
  CommitRequest first = testing::request(seeded, {testing::put("seed", "x")}, 0);
  ASSERT_TRUE(commit_cache_runtime(r, first, 0));

  // Six level-0 tables of one key's versions each, newest first.
  {
    auto entry = registry_branch_entry(r.registry, seeded);
    ASSERT_TRUE(entry);
    auto state = registry_branch_entry_for_generation(r.registry, seeded, entry->descriptor->generation);
    ASSERT_TRUE(state);
    if ((*state)->levels.empty()) (*state)->levels.edit().emplace_back();
    for (int t = 5; t >= 0; --t) {
      std::vector<KeyedRow> rows;
      for (int k = 0; k < 20; ++k) {
        StorageRow row;
        row.key = testing::pkey(seeded, "k" + std::to_string(10 + k));
        row.commit_version = 1000 + static_cast<std::uint64_t>(t);
        row.timestamp = row.commit_version;
        row.value = bytes_of("t" + std::to_string(t));
        rows.push_back(keyed_row(std::move(row)));
      }
      std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.internal_key < b.internal_key; });
      (*state)->levels.edit()[0].push_back(
          memory_table_descriptor(0, bytes_of("manual-" + std::to_string(t)), seeded, std::move(rows)));
    }
    ASSERT_TRUE(strongest_level_candidate(**state));
    cache_branch_state(r, seeded);
  }
  auto id = enqueue_cache_runtime_task(r, new_compaction_task(seeded, 0));
  ASSERT_TRUE(id) << id.error().message();
  auto ran = run_queued_cache_task(r, *id);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(ran->has_value());
  EXPECT_EQ((*ran)->outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_FALSE((*ran)->error);
  EXPECT_FALSE((*ran)->objects.empty());

  auto entry = registry_branch_entry(r.registry, seeded);
  ASSERT_TRUE(entry);
  const BranchState& state = *entry->state;
  EXPECT_TRUE(state.levels[0].empty());
  // Every version survives in the level the outputs went to.
  std::uint64_t rows = 0;
  for (std::size_t l = 1; l < state.levels.size(); ++l) {
    for (const auto& t : state.levels[l]) rows += t.row_count;
  }
  EXPECT_EQ(rows, 120u);
  const BranchState& s = state;
  for (std::size_t l = 1; l < s.levels.size(); ++l) {
    for (const auto& t : s.levels[l]) {
      auto versions = t.source->key_versions(encode_physical_key(testing::pkey(seeded, "k10")));
      ASSERT_TRUE(versions);
      if (versions->empty()) continue;
      ASSERT_EQ(versions->size(), 6u);
      EXPECT_EQ((*versions)[0].row.value, bytes_of("t5"));
    }
  }
}

// A flush run as a queued task (as the workers run it) queues the merge of
// level 0 once level 0 reaches the queued-flush trigger, and not before.
TEST(CacheCompactionQueue, QueuedFlushQueuesTheMergeOfAGrownLevelZero) {
  for (const auto& [tables_before, merge_queued] : {std::pair{6, false}, std::pair{7, true}}) {
    auto built = new_test_runtime();
    ASSERT_TRUE(built) << built.error().message();
    CacheRuntime& r = **built;
    const BranchId seeded = seeded_branch_id();
    {
      auto entry = registry_branch_entry(r.registry, seeded);
      ASSERT_TRUE(entry);
      auto state = registry_branch_entry_for_generation(r.registry, seeded, entry->descriptor->generation);
      ASSERT_TRUE(state);
      if ((*state)->levels.empty()) (*state)->levels.edit().emplace_back();
      for (int t = tables_before - 1; t >= 0; --t) {
        StorageRow row;
        row.key = testing::pkey(seeded, "k" + std::to_string(t));
        row.commit_version = 100 + static_cast<std::uint64_t>(t);
        row.timestamp = row.commit_version;
        row.value = bytes_of("old");
        std::vector<KeyedRow> rows{keyed_row(std::move(row))};
        (*state)->levels.edit()[0].push_back(
            memory_table_descriptor(0, bytes_of("manual-" + std::to_string(t)), seeded, std::move(rows)));
      }
      cache_branch_state(r, seeded);
    }
    CommitRequest put = testing::request(seeded, {testing::put("fresh", "x")}, 0);
    ASSERT_TRUE(commit_cache_runtime(r, put, 0));
    ASSERT_TRUE(rotate_cache_active_table(r, seeded));
    auto flush = enqueue_cache_runtime_task(r, new_flush_task(seeded));
    ASSERT_TRUE(flush) << flush.error().message();
    auto ran = run_queued_cache_task(r, *flush);
    ASSERT_TRUE(ran && ran->has_value()) << (ran ? "not run" : ran.error().message());
    EXPECT_EQ((*ran)->outcome, MaintenanceOutcome::Reclaimed);
    auto entry = registry_branch_entry(r.registry, seeded);
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->state->levels[0].size(), static_cast<std::size_t>(tables_before + 1));
    bool queued = false;
    for (const auto& t : r.queue.pending()) queued = queued || t.request.kind == MaintenanceTaskKind::Compaction;
    EXPECT_EQ(queued, merge_queued) << tables_before;
  }
}

// A flush told to stop while it builds (the runtime is closing) gives up
// without installing anything: the frozen table stays where it was, no
// object is left behind, and a later flush still publishes it whole.
TEST(CacheCompactionQueue, FlushStoppedWhileBuildingLeavesTheFrozenTable) {
  auto built = new_test_runtime();
  ASSERT_TRUE(built) << built.error().message();
  CacheRuntime& r = **built;
  const BranchId seeded = seeded_branch_id();
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<testing::Op> puts;
    for (int k = 0; k < 1000; ++k) puts.push_back(testing::put("k" + std::to_string(100000 + batch * 1000 + k), "v"));
    CommitRequest request = testing::request(seeded, puts, 0);
    auto committed = commit_cache_runtime(r, request, 0);
    ASSERT_TRUE(committed) << committed.error().message();
  }
  ASSERT_TRUE(rotate_cache_active_table(r, seeded));
  const MutexRelease run_inline = [](const std::function<void()>& work) { work(); };
  auto objects_held = [&] {
    auto listed = r.backend->list_prefix(ObjectPrefix::from_trusted(""));
    return listed ? listed->size() : std::size_t{0};
  };
  const std::size_t objects_before = objects_held();

  // Stops once the build has begun: the pass's own check before the table
  // passes, the builder's next one does not.
  for (int allowed_checks : {1, 2, 3}) {
    int checks = 0;
    auto stop = [&] { return ++checks > allowed_checks; };
    auto ran = flush_cache_branch_unlocked(r, CacheFlushRequest{seeded, "stopped", "stopped"}, run_inline, stop);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->outcome, MaintenanceOutcome::Canceled) << allowed_checks;
    auto entry = registry_branch_entry(r.registry, seeded);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state->frozen.size(), 1u);
    EXPECT_TRUE(entry->state->levels.empty() || entry->state->levels[0].empty());
    EXPECT_EQ(objects_held(), objects_before);
  }

  auto ran = flush_cache_branch_unlocked(r, CacheFlushRequest{seeded, "whole", "whole"}, run_inline, {});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->outcome, MaintenanceOutcome::Reclaimed);
  auto entry = registry_branch_entry(r.registry, seeded);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->state->frozen.empty());
  ASSERT_EQ(entry->state->levels[0].size(), 1u);
  EXPECT_EQ(entry->state->levels[0][0].row_count, 10000u);
}

// An inline flush takes the frozen table while a background flush builds
// it: the build is dropped, and the pass is deferred as a stale candidate
// rather than reported as having had nothing to do.
TEST(CacheCompactionQueue, FlushWhoseTableWasTakenMeanwhileIsDeferredAsStale) {
  auto built = new_test_runtime();
  ASSERT_TRUE(built) << built.error().message();
  CacheRuntime& r = **built;
  const BranchId seeded = seeded_branch_id();
  std::vector<testing::Op> puts;
  for (int k = 0; k < 1000; ++k) puts.push_back(testing::put("k" + std::to_string(100000 + k), "v"));
  CommitRequest request = testing::request(seeded, puts, 0);
  auto committed = commit_cache_runtime(r, request, 0);
  ASSERT_TRUE(committed) << committed.error().message();
  ASSERT_TRUE(rotate_cache_active_table(r, seeded));
  auto objects_held = [&] {
    auto listed = r.backend->list_prefix(ObjectPrefix::from_trusted(""));
    return listed ? listed->size() : std::size_t{0};
  };
  const std::size_t objects_before = objects_held();
  const MutexRelease raced = [&](const std::function<void()>& work) {
    work();
    auto taken = flush_cache_branch(r, CacheFlushRequest{seeded, "inline", "inline"});
    ASSERT_TRUE(taken) << taken.error().message();
  };
  auto stale = flush_cache_branch_unlocked(r, CacheFlushRequest{seeded, "raced", "raced"}, raced, {});
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(stale->outcome, MaintenanceOutcome::Deferred);
  ASSERT_TRUE(stale->deferral.has_value());
  EXPECT_EQ(stale->deferral->view(), kCacheCandidateStale);
  auto entry = registry_branch_entry(r.registry, seeded);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->state->frozen.empty());
  ASSERT_EQ(entry->state->levels[0].size(), 1u);
  EXPECT_EQ(entry->state->levels[0][0].row_count, 1000u);
  // Both builds packed their rows in memory: neither left a table object.
  EXPECT_EQ(objects_held(), objects_before);
  EXPECT_NE(dynamic_cast<const CompactTableSource*>(entry->state->levels[0][0].source.get()), nullptr);
}

}  // namespace
}  // namespace velmor::storage
