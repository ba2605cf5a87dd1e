// What the maintenance passes gather: the names a table manifest reaches,
// snapshot pruning faults, name lists of records, and the next task of a kind.

#include <gtest/gtest.h>

#include "storage/lifecycle/maintenance_facts.h"
#include "storage/lifecycle/maintenance_queue.h"

namespace velmor::storage {
namespace {

// Checks helpers that gather names and faults for maintenance passes, and how the queue picks the
// next task of a kind. level_of builds a manifest level from bare names, so the expected order can
// be read off the literals. The queue test admits tasks under an Open lifecycle and leaves the
// chosen one running, which its later expectations depend on.
TableManifestLevel level_of(std::initializer_list<const char*> names) {
  TableManifestLevel level;
  for (const char* n : names) {
    TableManifestEntry e;
    e.table_object = n;
    level.tables.push_back(e);
  }
  return level;
}

TEST(MaintenanceCollectionHelpers, ManifestNamesListOwnLevelsThenInheritedLayers) {
  TableManifest m;
  m.levels = {level_of({"a", "b"}), level_of({"c"})};
  EXPECT_EQ(collect_table_ref_object_names(m), (std::vector<std::string>{"a", "b", "c"}));
  TableManifestInheritedLayer near;
  near.levels = {level_of({"p1"}), level_of({"a"})};
  TableManifestInheritedLayer far;
  far.levels = {level_of({"q1"})};
  // The order of this list shows in the result: both levels of near come before far's q1.
  m.inherited_layers = {near, far};
  EXPECT_EQ(collect_table_ref_object_names(m), (std::vector<std::string>{"a", "b", "c", "p1", "a", "q1"}))
      << "a table referenced twice is listed twice";
}

TEST(MaintenanceCollectionHelpers, SnapshotPruningFaultsAndRecordNames) {
  // Equal arguments give no fault; 0 and 2 give two, one for each step between them.
  EXPECT_TRUE(snapshot_pruning_delete_failures(3, 3).empty());
  const auto two = snapshot_pruning_delete_failures(0, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], two[1]);
  EXPECT_EQ(two[0].message.view(), "snapshot pruning delete failure");
  EXPECT_EQ(two[0].kind, 9);
  // The fault holds kind 9 but is reported as 8, so the two numbers must not be compared directly.
  EXPECT_EQ(reported_recovery_fault_kind(two[0].kind), 8);

  struct Target {
    std::optional<std::string> object_name;
  };
  const std::vector<Target> targets = {{"x"}, {std::nullopt}, {"y"}};
  // A record without a name is skipped, so three targets give two names. The reference return type
  // keeps the lambda from copying the string.
  EXPECT_EQ(collect_record_names(targets, [](const Target& t) -> const auto& { return t.object_name; }),
            (std::vector<std::string>{"x", "y"}));
  struct Output {
    std::string table_object_name;
  };
  const std::vector<Output> outputs = {{"o1"}, {"o2"}};
  EXPECT_EQ(collect_record_names(outputs, [](const Output& o) -> const auto& { return o.table_object_name; }),
            (std::vector<std::string>{"o1", "o2"}));
}

TEST(MaintenanceCollectionHelpers, TheNextTaskOfAKindStartsBySmallestClassThenSequence) {
  BranchId::Bytes bytes;
  bytes.fill(1);
  const BranchId b(bytes);
  RuntimeLifecycle open;
  open.state = LifecycleState::Open;
  MaintenanceQueue q(16, 4);
  const StorageBudget budget = default_storage_budget();
  auto later = q.admit(new_repair_task(b), open, budget);
  MaintenanceTaskRequest urgent = new_global_repair_task();
  // Class 1 lets this task overtake the repair admitted before it; sequence decides only between
  // equal classes.
  urgent.priority = 1;
  auto sooner = q.admit(urgent, open, budget);
  ASSERT_TRUE(later && sooner);
  auto first = q.admit_next_task(open, MaintenanceTaskKind::Repair);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->task_id, sooner->task_id);
  // The first repair was started and never completed, so the other one finds its lane taken. That
  // is a successful call with an empty result, not an error.
  auto lane_busy = q.admit_next_task(open, MaintenanceTaskKind::Repair);
  ASSERT_TRUE(lane_busy);
  EXPECT_FALSE(lane_busy->has_value());
  auto none = q.admit_next_task(open, MaintenanceTaskKind::Flush);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  RuntimeLifecycle closing;
  closing.state = LifecycleState::Closing;
  // A closing runtime gives an error here, whereas an open one with no flush queued gave an empty
  // result.
  EXPECT_FALSE(q.admit_next_task(closing, MaintenanceTaskKind::Flush));
}

}  // namespace
}  // namespace velmor::storage
