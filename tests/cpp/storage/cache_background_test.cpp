// The cache runtime's background work driven by hand, one phase at a time:
// a step prepares a task under the mutex, its work runs on what the task
// holds, and publication installs the output only if the branch is still
// the one it was prepared for. Whatever happens to the branch in between,
// the task ends with exactly one report.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "branch_test_support.h"
#include "cache_core_fixture.h"
#include "storage/branch/branch_lifecycle.h"
#include "storage/cache/cache_background.h"
#include "storage/cache/cache_bulk_commit.h"
#include "storage/cache/cache_compaction.h"

namespace velmor::storage {
namespace {

using testing::branch_of;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

constexpr std::string_view kFlushStale = "background flush candidate became stale before publish";

// A branch of its own (so it can be deleted) holding one frozen table of
// 200 rows, and a queued flush task for it.
struct FlushFixture {
  std::unique_ptr<CacheRuntime> core = testing::new_test_cache_core();
  CacheRuntime& r = *core;
  BranchId branch = branch_of(0x31);
  std::uint64_t generation = 0;
  std::uint64_t task_id = 0;

  FlushFixture() {
    auto created = create_branch_cache(r, branch, 1, std::nullopt);
    EXPECT_TRUE(created) << created.error().message();
    generation = created->generation;
    commit_rows("a", 200);
    EXPECT_TRUE(rotate_cache_active_table(r, branch));
    auto id = enqueue_cache_runtime_task(r, new_flush_task(branch));
    EXPECT_TRUE(id) << id.error().message();
    task_id = *id;
  }

  void commit_rows(const std::string& prefix, int count) {
    std::vector<testing::Op> puts;
    for (int k = 0; k < count; ++k) puts.push_back(testing::put(prefix + std::to_string(1000 + k), "v"));
    CommitRequest request = testing::request(branch, puts, 0);
    auto committed = commit_cache_runtime(r, request, generation);
    ASSERT_TRUE(committed) << committed.error().message();
  }

  std::size_t objects_held() const {
    auto listed = r.backend->list_prefix(ObjectPrefix::from_trusted(""));
    return listed ? listed->size() : 0;
  }

  const BranchState* state() const {
    const BranchRegistryEntry* e = find_registry_entry(r.registry, branch);
    return e == nullptr || e->descriptor.deleted ? nullptr : e->state.get();
  }

  BackgroundCandidate prepare() {
    auto step = run_cache_flush_drain(r);
    EXPECT_TRUE(step) << step.error().message();
    EXPECT_EQ(step->kind, CacheDrainStep::Kind::StepCandidate);
    return std::move(*step->candidate);
  }
};

// The flushes after a commit take the frozen tables one at a time, each
// named after the commit's version and the frozen tables still waiting, so
// two frozen tables become two level-0 tables with names of their own.
TEST(CacheBackground, InlineFlushesNameEachTableAfterTheFrozenTablesLeft) {
  FlushFixture f;
  f.commit_rows("b", 10);
  ASSERT_TRUE(rotate_cache_active_table(f.r, f.branch));
  ASSERT_EQ(f.state()->frozen.size(), 2u);
  flush_frozen_tables_inline(f.r, f.branch);
  ASSERT_TRUE(f.state()->frozen.empty());
  const std::string head = "cache-inline-flush-" + f.branch.to_string() + "-v" +
                           std::to_string(f.r.stamps.last_allocated.value) + "-f";
  ASSERT_FALSE(f.state()->levels.empty());
  std::vector<std::string> names;
  for (const TableDescriptor& t : f.state()->levels[0]) names.emplace_back(t.identity.begin(), t.identity.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{head + "1", head + "2"}));
}

TEST(CacheBackground, FlushPreparedThenRunThenPublishedOnlyWhileItsTableIsStillTheOldest) {
  enum class Ends { Installed, Stale };
  struct Case {
    const char* name;
    std::function<void(FlushFixture&)> meanwhile;
    Ends ends;
    std::size_t frozen_left;   // on a live branch
    std::size_t objects_added;  // by the change itself (a packed table adds none)
  };
  const std::vector<Case> cases = {
      {"nothing", [](FlushFixture&) {}, Ends::Installed, 0, 0},
      // Commits go on while the drain builds: they land in a newer table,
      // which the drain neither sees nor takes.
      {"a commit and a rotation",
       [](FlushFixture& f) {
         f.commit_rows("b", 50);
         ASSERT_TRUE(rotate_cache_active_table(f.r, f.branch));
       },
       Ends::Installed, 1, 0},
      // A fork reads its source without changing it.
      {"a fork of the branch",
       [](FlushFixture& f) {
         auto forked = fork_branch_cache(f.r, f.branch, branch_of(0x32), 1, f.r.visible_version.value, 0,
                                         std::nullopt);
         ASSERT_TRUE(forked) << forked.error().message();
       },
       Ends::Installed, 0, 0},
      {"an inline flush took the table",
       [](FlushFixture& f) {
         ASSERT_TRUE(flush_cache_branch(f.r, CacheFlushRequest{f.branch, "inline", "inline"}));
       },
       Ends::Stale, 0, 0},
      // The table it built for is gone and a newer one is the oldest now:
      // installing would drop that newer table's rows.
      {"an inline flush, then a commit and a rotation",
       [](FlushFixture& f) {
         ASSERT_TRUE(flush_cache_branch(f.r, CacheFlushRequest{f.branch, "inline", "inline"}));
         f.commit_rows("b", 50);
         ASSERT_TRUE(rotate_cache_active_table(f.r, f.branch));
       },
       Ends::Stale, 1, 0},
      {"the branch cleared",
       [](FlushFixture& f) { ASSERT_TRUE(clear_branch_cache(f.r, f.branch, f.generation)); }, Ends::Stale, 0, 0},
      {"the branch deleted",
       [](FlushFixture& f) { ASSERT_TRUE(delete_branch_cache(f.r, f.branch, f.generation, std::nullopt)); },
       Ends::Stale, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlushFixture f;
    const std::size_t objects_before = f.objects_held();
    BackgroundCandidate candidate = f.prepare();
    EXPECT_EQ(candidate.task().task_id, f.task_id);
    // Taken into its lane: no second flush starts meanwhile.
    EXPECT_TRUE(f.r.queue.pending().empty());
    ASSERT_EQ(f.r.queue.active().size(), 1u);

    PreparedCacheTaskOutput output = run_prepared_cache_task(std::move(candidate));
    ASSERT_FALSE(output.failed());
    c.meanwhile(f);
    auto report = run_cache_background_candidate(f.r, std::move(output));
    ASSERT_TRUE(report) << report.error().message();

    EXPECT_TRUE(f.r.queue.active().empty()) << "the task is completed either way";
    EXPECT_EQ(report->task_id, f.task_id);
    if (c.ends == Ends::Installed) {
      EXPECT_EQ(report->outcome, MaintenanceOutcome::Reclaimed);
      EXPECT_EQ(f.r.queue.counters().completed, 1u);
      ASSERT_NE(f.state(), nullptr);
      EXPECT_EQ(f.state()->frozen.size(), c.frozen_left);
      ASSERT_FALSE(f.state()->levels.empty());
      ASSERT_EQ(f.state()->levels[0].size(), 1u);
      EXPECT_EQ(f.state()->levels[0][0].row_count, 200u);
      // A cache database packs its level-0 tables in memory: no object.
      EXPECT_EQ(f.objects_held(), objects_before);
    } else {
      EXPECT_EQ(report->outcome, MaintenanceOutcome::Deferred);
      ASSERT_TRUE(report->deferral);
      EXPECT_EQ(report->deferral->view(), kCacheCandidateStale);
      EXPECT_TRUE(report->incomplete);
      ASSERT_TRUE(report->error);
      EXPECT_TRUE(contains(report->error->message(), kFlushStale)) << report->error->message();
      EXPECT_EQ(f.r.queue.counters().deferred, 1u);
      // The table built for nothing is dropped with its object.
      EXPECT_EQ(f.objects_held(), objects_before + c.objects_added);
      if (f.state() != nullptr) {
        EXPECT_EQ(f.state()->frozen.size(), c.frozen_left);
      }
    }
  }
}

// A run whose work fails completes its task as failed, with the error and
// the task's kind; the branch keeps its frozen table for a later flush.
TEST(CacheBackground, FailedRunCompletesItsTaskAsFailed) {
  FlushFixture f;
  f.r.facts.config.data_block_bytes = 0;  // the table builder refuses it
  const std::size_t objects_before = f.objects_held();
  BackgroundCandidate candidate = f.prepare();
  const PendingMaintenanceTask task = candidate.task();
  PreparedCacheTaskOutput output = run_prepared_cache_task(std::move(candidate));
  ASSERT_TRUE(output.failed());
  LifecycleError error = std::get<PreparedCacheTaskOutput::Failed>(output.result).error;
  EXPECT_TRUE(contains(error.message(), "table builder rejected the configured block byte target")) << error.message();

  auto report = complete_failed_cache_task(f.r, task, error);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->outcome, MaintenanceOutcome::Failed);
  EXPECT_EQ(report->kind, MaintenanceTaskKind::Flush);
  ASSERT_TRUE(report->error);
  EXPECT_EQ(report->error->message(), error.message());
  EXPECT_EQ(f.r.queue.counters().failed, 1u);
  EXPECT_TRUE(f.r.queue.active().empty());
  ASSERT_NE(f.state(), nullptr);
  EXPECT_EQ(f.state()->frozen.size(), 1u);
  EXPECT_EQ(f.objects_held(), objects_before);

  // A failed output is not publishable.
  PreparedCacheTaskOutput failed{PreparedCacheTaskOutput::Failed{error}};
  EXPECT_FALSE(run_cache_background_candidate(f.r, std::move(failed)));
}

// The wake step releases the mutex for the work and publishes after it. A
// task it can no longer complete (something else finished it meanwhile)
// stops the wake; a branch that moved on only defers the task.
TEST(CacheBackground, WakeStepPublishesAfterItsWorkAndStopsOnAPublicationError) {
  struct Case {
    const char* name;
    std::function<void(FlushFixture&)> meanwhile;
    bool counted;
    MaintenanceCounters counters;
  };
  MaintenanceCounters deferred;
  deferred.deferred = 1;
  const std::vector<Case> cases = {
      {"the branch deleted",
       [](FlushFixture& f) { ASSERT_TRUE(delete_branch_cache(f.r, f.branch, f.generation, std::nullopt)); }, true,
       deferred},
      {"the task finished elsewhere", [](FlushFixture& f) { ASSERT_TRUE(f.r.queue.release_active(f.task_id)); },
       false, MaintenanceCounters{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlushFixture f;
    int released = 0;
    const MutexRelease release = [&](const std::function<void()>& work) {
      ++released;
      work();
      c.meanwhile(f);
    };
    EXPECT_EQ(cache_maintenance_wake_step(f.r, &release, {}), c.counted);
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(f.r.queue.active().empty());
    EXPECT_EQ(f.r.queue.counters().deferred, c.counters.deferred);
    EXPECT_EQ(f.r.queue.counters().completed, c.counters.completed);
  }
}

// A branch with a level-0 backlog of six tables (one key's versions each) and
// a queued compaction task for it.
struct BacklogFixture {
  std::unique_ptr<CacheRuntime> core = testing::new_test_cache_core();
  CacheRuntime& r = *core;
  BranchId branch = branch_of(0x51);
  std::uint64_t generation = 0;

  BacklogFixture() {
    auto created = create_branch_cache(r, branch, 1, std::nullopt);
    EXPECT_TRUE(created) << created.error().message();
    generation = created->generation;
    BranchState& state = *find_registry_entry(r.registry, branch)->state;
    if (state.levels.empty()) state.levels.edit().emplace_back();
    for (int t = 5; t >= 0; --t) {
      std::vector<KeyedRow> rows;
      for (int k = 0; k < 20; ++k) {
        StorageRow row;
        row.key = testing::pkey(branch, "k" + std::to_string(10 + k));
        row.commit_version = 1000 + static_cast<std::uint64_t>(t);
        row.timestamp = row.commit_version;
        row.value = bytes_of("t" + std::to_string(t));
        rows.push_back(keyed_row(std::move(row)));
      }
      std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.internal_key < b.internal_key; });
      state.levels.edit()[0].push_back(
          memory_table_descriptor(0, bytes_of("manual-" + std::to_string(t)), branch, std::move(rows)));
    }
    cache_branch_state(r, branch);
    EXPECT_TRUE(enqueue_cache_runtime_task(r, new_compaction_task(branch, 0)));
  }
  const BranchState* state() const {
    const BranchRegistryEntry* e = find_registry_entry(r.registry, branch);
    return e == nullptr || e->descriptor.deleted ? nullptr : e->state.get();
  }
};

TEST(CacheBackground, CompactionStepPreparedThenRunThenPublishedOnlyWhileItsInputsAreInPlace) {
  struct Case {
    const char* name;
    std::function<void(BacklogFixture&)> meanwhile;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](BacklogFixture&) {}, true},
      // A newer level-0 table is no input of the step: the inputs are all
      // still in place.
      {"a flush of newer rows",
       [](BacklogFixture& f) {
         std::vector<testing::Op> puts{testing::put("new", "v")};
         CommitRequest request = testing::request(f.branch, puts, 0);
         ASSERT_TRUE(commit_cache_runtime(f.r, request, f.generation));
         ASSERT_TRUE(rotate_cache_active_table(f.r, f.branch));
         ASSERT_TRUE(flush_cache_branch(f.r, CacheFlushRequest{f.branch, "newer", "newer"}));
       },
       true},
      {"the branch cleared", [](BacklogFixture& f) { ASSERT_TRUE(clear_branch_cache(f.r, f.branch, f.generation)); },
       false},
      {"the branch deleted",
       [](BacklogFixture& f) { ASSERT_TRUE(delete_branch_cache(f.r, f.branch, f.generation, std::nullopt)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BacklogFixture f;
    auto step = run_cache_rewrite_task(f.r);
    ASSERT_TRUE(step) << step.error().message();
    ASSERT_EQ(step->kind, CacheDrainStep::Kind::StepCandidate);
    EXPECT_EQ(step->candidate->branch(), f.branch);
    ASSERT_EQ(f.r.queue.active().size(), 1u);
    // A second run of the branch does nothing while this one builds.
    EXPECT_TRUE(f.r.compacting_branches.contains(f.branch));

    PreparedCacheTaskOutput output = run_prepared_cache_task(std::move(*step->candidate));
    ASSERT_FALSE(output.failed());
    c.meanwhile(f);
    auto report = run_cache_background_candidate(f.r, std::move(output));
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(f.r.queue.active().empty());
    EXPECT_TRUE(f.r.compacting_branches.empty());
    if (c.installed) {
      EXPECT_EQ(report->outcome, MaintenanceOutcome::Reclaimed);
      EXPECT_EQ(f.r.queue.counters().completed, 1u);
      ASSERT_NE(f.state(), nullptr);
      std::uint64_t rows = 0;
      for (std::size_t l = 1; l < f.state()->levels.size(); ++l) {
        for (const auto& t : f.state()->levels[l]) rows += t.row_count;
      }
      EXPECT_EQ(rows, 120u) << "every version of the six inputs moved down";
    } else {
      EXPECT_EQ(report->outcome, MaintenanceOutcome::Deferred);
      ASSERT_TRUE(report->deferral);
      EXPECT_EQ(report->deferral->view(), kCacheCandidateStale);
      EXPECT_EQ(f.r.queue.counters().deferred, 1u);
      if (f.state() != nullptr) {
        EXPECT_TRUE(f.state()->levels.size() < 2 || f.state()->levels[1].empty()) << "nothing installed";
      }
    }
  }
}

// A materialization prepared by the rewrite step: a child reading its
// parent's rows through an inherited layer.
struct LayerFixture {
  std::unique_ptr<CacheRuntime> core = testing::new_test_cache_core();
  CacheRuntime& r = *core;
  BranchId main = r.seeded_branch;
  BranchId child = branch_of(0x42);

  static KeyedRow row_of(const BranchId& branch, const std::string& key, std::uint64_t version) {
    StorageRow row;
    row.key = *new_physical_key(branch, "default", 0x20, view_of(std::string_view(key)));
    row.commit_version = version;
    row.timestamp = version * 10;
    row.value = bytes_of(key + "@" + std::to_string(version));
    return keyed_row(std::move(row));
  }

  LayerFixture() {
    std::vector<KeyedRow> rows;
    for (int i = 0; i < 10; ++i) rows.push_back(row_of(main, "k" + std::to_string(i), 1 + i));
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.internal_key < b.internal_key; });
    TableLevels levels(1);
    levels[0].push_back(memory_table_descriptor(0, bytes_of("main-t"), main, rows));
    find_registry_entry(r.registry, main)->state->levels = levels;
    EXPECT_TRUE(create_branch(r.registry, child, 1, 10));
    InheritedLayer layer;
    layer.source_branch = main;
    layer.fork_version = 6;
    layer.descriptor_table_count = 1;
    layer.status = InheritedLayerStatus::Materializing;
    layer.levels = levels;
    find_registry_entry(r.registry, child)->state->inherited = {layer};
    EXPECT_TRUE(enqueue_cache_runtime_task(r, new_materialization_task(child, std::nullopt)));
  }
  BranchState& child_state() { return *find_registry_entry(r.registry, child)->state; }
};

TEST(CacheBackground, MaterializationPreparedThenRunThenPublishedOnlyWhileTheBranchIsCurrent) {
  struct Case {
    const char* name;
    std::function<void(LayerFixture&)> meanwhile;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](LayerFixture&) {}, true},
      {"the child deleted", [](LayerFixture& f) { ASSERT_TRUE(delete_branch(f.r.registry, f.child, 1, 13)); }, false},
      {"the layer gone", [](LayerFixture& f) { f.child_state().inherited.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerFixture f;
    auto step = run_cache_rewrite_task(f.r);
    ASSERT_TRUE(step) << step.error().message();
    ASSERT_EQ(step->kind, CacheDrainStep::Kind::StepCandidate);
    EXPECT_EQ(step->candidate->branch(), f.child);
    ASSERT_EQ(f.r.queue.active().size(), 1u);

    PreparedCacheTaskOutput output = run_cache_background_work(std::move(*step->candidate));
    ASSERT_FALSE(output.failed());
    c.meanwhile(f);
    auto report = run_cache_background_candidate(f.r, std::move(output));
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(f.r.queue.active().empty());
    if (c.installed) {
      EXPECT_EQ(report->outcome, MaintenanceOutcome::Reclaimed);
      EXPECT_TRUE(f.child_state().inherited.empty());
      ASSERT_FALSE(f.child_state().levels.empty());
      EXPECT_FALSE(f.child_state().levels[0].empty());
    } else {
      EXPECT_EQ(report->outcome, MaintenanceOutcome::Deferred);
      ASSERT_TRUE(report->deferral);
      EXPECT_EQ(report->deferral->view(), kCacheCandidateStale);
      EXPECT_TRUE(report->incomplete);
      EXPECT_EQ(f.r.queue.counters().deferred, 1u);
    }
  }
}

}  // namespace
}  // namespace velmor::storage
