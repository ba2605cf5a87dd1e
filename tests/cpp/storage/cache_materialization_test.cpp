// A cache runtime materializes an inherited layer with its mutex let go:
// the layer's tables are built from a view of the branch, and installed only
// when the branch, back under the mutex, is still the one they were built
// from. Otherwise the task ends deferred as a stale candidate and the branch
// keeps its layer.

#include <gtest/gtest.h>

#include <functional>

#include "cache_core_fixture.h"
#include "runtime_fixture.h"
#include "storage/branch/branch_lifecycle.h"
#include "storage/branch/materialization_task.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

KeyedRow row_of(const BranchId& branch, const std::string& key, std::uint64_t version) {
  StorageRow r;
  r.key = *new_physical_key(branch, "default", 0x20, view_of(std::string_view(key)));
  r.commit_version = version;
  r.timestamp = version * 10;
  r.value = bytes_of(key + "@" + std::to_string(version));
  return keyed_row(std::move(r));
}

struct Fixture {
  std::unique_ptr<CacheRuntime> core = new_test_cache_core();
  BranchId main;
  BranchId child = branch_of(0x42);

  // main holds k0..k9 at versions 1..10 in one table; the child inherits
  // them up to version 6.
  Fixture() {
    main = core->seeded_branch;
    std::vector<KeyedRow> rows;
    for (int i = 0; i < 10; ++i) rows.push_back(row_of(main, "k" + std::to_string(i), 1 + i));
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.internal_key < b.internal_key; });
    TableLevels levels(1);
    levels[0].push_back(memory_table_descriptor(0, bytes_of("main-t"), main, rows));
    find_registry_entry(core->registry, main)->state->levels = levels;
    EXPECT_TRUE(create_branch(core->registry, child, 1, 10));
    InheritedLayer layer;
    layer.source_branch = main;
    layer.fork_version = 6;
    layer.descriptor_table_count = 1;
    layer.status = InheritedLayerStatus::Materializing;
    layer.levels = levels;
    find_registry_entry(core->registry, child)->state->inherited = {layer};
  }
  BranchState& child_state() { return *find_registry_entry(core->registry, child)->state; }
};

TEST(CacheMaterialization, BuiltWithTheMutexLetGoAndInstalledOnlyIfStillCurrent) {
  enum class Ends { Installed, Stale, Failed };
  struct Case {
    const char* name;
    std::function<void(Fixture&)> meanwhile;
    Ends ends;
  };
  // A table of the child's own that holds one of the layer's rows with other bytes.
  const auto divergent = [](Fixture& f) {
    StorageRow r = row_of(f.child, "k1", 2).row;
    r.value = bytes_of("other");
    TableLevels& levels = f.child_state().levels.edit();
    if (levels.empty()) levels.emplace_back();
    levels[0].push_back(memory_table_descriptor(0, bytes_of("child-d"), f.child, {keyed_row(std::move(r))}));
  };
  const std::vector<Case> cases = {
      {"nothing", [](Fixture&) {}, Ends::Installed},
      // A flush of the child's own newer rows: the layer's rows are still
      // the same, the new table stays above the outputs.
      {"a flush of the child", [](Fixture& f) {
         TableLevels& levels = f.child_state().levels.edit();
         if (levels.empty()) levels.emplace_back();
         levels[0].push_back(memory_table_descriptor(0, bytes_of("child-t"), f.child, {row_of(f.child, "k0", 12)}));
       }, Ends::Installed},
      {"the child deleted", [](Fixture& f) { ASSERT_TRUE(delete_branch(f.core->registry, f.child, 1, 13)); }, Ends::Stale},
      // Another run materialized the layer first.
      {"the layer gone", [](Fixture& f) { f.child_state().inherited.clear(); }, Ends::Stale},
      // Not a change under the build but a fault the install finds: the task fails.
      {"a divergent row of the child's own", divergent, Ends::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    bool released = false;
    const MutexRelease release = [&](const std::function<void()>& work) {
      if (!released) c.meanwhile(f);
      released = true;
      work();
    };
    auto report = run_cache_materialization_task(*f.core, new_materialization_task(f.child, std::nullopt), &release);
    EXPECT_TRUE(released);
    BranchRegistryEntry* entry = find_registry_entry(f.core->registry, f.child);
    if (c.ends == Ends::Failed) {
      ASSERT_FALSE(report);
      const std::string text = error_chain_text(report.error());
      EXPECT_NE(text.find("must not collide with higher-precedence rows"), std::string::npos) << text;
      EXPECT_EQ(entry->state->inherited.size(), 1u);
      continue;
    }
    ASSERT_TRUE(report) << report.error().message();
    if (c.ends == Ends::Installed) {
      EXPECT_EQ(report->outcome, MaintenanceOutcome::Reclaimed);
      const BranchState& s = *entry->state;
      EXPECT_TRUE(s.inherited.empty());
      std::uint64_t materialized_rows = 0;
      for (const TableDescriptor& t : s.levels[0]) {
        if (t.materialized) materialized_rows += t.row_count;
      }
      EXPECT_EQ(materialized_rows, 6u);  // k0..k5, at or below the fork version
      continue;
    }
    EXPECT_EQ(report->outcome, MaintenanceOutcome::Deferred);
    ASSERT_TRUE(report->deferral);
    EXPECT_EQ(report->deferral->view(), "background maintenance candidate became stale before publish");
    // Nothing of the built output was installed.
    if (entry != nullptr && entry->state) {
      for (const auto& level : entry->state->levels) {
        for (const TableDescriptor& t : level) EXPECT_FALSE(t.materialized);
      }
    }
  }
}

// Without a way to let the mutex go the task runs in one step, as before.
TEST(CacheMaterialization, WithoutAReleaseTheLayerIsMaterializedInPlace) {
  Fixture f;
  auto report = run_cache_materialization_task(*f.core, new_materialization_task(f.child, std::nullopt), nullptr);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_TRUE(f.child_state().inherited.empty());
}

}  // namespace
}  // namespace velmor::storage
