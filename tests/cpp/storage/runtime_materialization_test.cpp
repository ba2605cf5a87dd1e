/*
 * Checks that a forked branch reads the same before and after its inherited tables are
 * materialized into its own. The parent's history is split between a flushed table and memory
 * before the fork, and both branches are written afterwards, so one set of reads covers inherited,
 * overwritten and deleted keys.
 */
#include <gtest/gtest.h>

#include "runtime_fixture.h"
#include "storage/api/branch_operations.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

TEST(RuntimeMaterialization, MaintenanceMaterializesAForkOfAFlushedParent) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  for (int i = 0; i < 20; ++i) put(h, main_branch(), "k" + std::to_string(i), "v1");
  del(h, main_branch(), "k3");
  auto flushed = run_maintenance(h, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Flush});
  ASSERT_TRUE(flushed) << flushed.error().message();
  // The 20 puts take versions 1 to 20 and the delete takes 21, so this put gets 22; flushing uses
  // no version.
  const std::uint64_t fork_version = put(h, main_branch(), "k0", "v2").commit_version.value;  // still in memory
  const BranchId child = branch_of(0x42);
  ASSERT_TRUE(fork_from_head(h, main_branch(), child));
  put(h, main_branch(), "k1", "after-fork");
  put(h, child, "k2", "child");

  auto expect_child = [&] {
    EXPECT_EQ(value_at(h, child, "k0"), "v2");
    EXPECT_EQ(value_at(h, child, "k0", ReadTarget::at_version(1)), "v1");
    EXPECT_EQ(value_at(h, child, "k1"), "v1");
    EXPECT_EQ(value_at(h, child, "k2"), "child");
    EXPECT_EQ(value_at(h, child, "k3"), "<deleted>");
    // 22 - 2 = 20 is the last version before the delete of k3, so the old value must show.
    EXPECT_EQ(value_at(h, child, "k3", ReadTarget::at_version(fork_version - 2)), "v1");
    EXPECT_EQ(value_at(h, main_branch(), "k1"), "after-fork");
  };
  expect_child();
  // The fork queued its materialization; the request runs it unless the
  // background worker already did.
  auto ran = run_maintenance(h, MaintenanceRequest{child, MaintenanceRequestKind::Materialization});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->outcome == MaintenanceOutcome::Reclaimed || ran->outcome == MaintenanceOutcome::Nothing);
  // Whoever did the work, none may be left by now, so this answer is exact.
  auto again = run_maintenance(h, MaintenanceRequest{child, MaintenanceRequestKind::Materialization});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->outcome, MaintenanceOutcome::Nothing);
  EXPECT_EQ(again->message, std::optional<std::string_view>("materialization has no inherited layer"));
  auto footprint = storage_footprint(h, StorageFootprintRequest{child, false});
  ASSERT_TRUE(footprint);
  std::uint64_t inherited = 0;
  for (auto n : footprint->levels.inherited_tables_per_level) inherited += n;
  EXPECT_EQ(inherited, 0u);
  // Same reads as before, now without any inherited table behind them.
  expect_child();
}

}  // namespace
}  // namespace velmor::storage
