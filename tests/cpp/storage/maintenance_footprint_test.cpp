// A durable runtime's footprint reports what its maintenance queue recorded:
// the reclaim passes that ran and the reclaim tasks still queued.

#include <gtest/gtest.h>

#include "directory_test_support.h"
#include "runtime_fixture.h"
#include "storage/api/durable_open.h"
#include "storage/api/maintenance_status.h"
#include "storage/maintenance/lane_runner.h"
#include "storage/cache/task_queueing.h"

namespace velmor::storage {
namespace {

using namespace testing;

// Opens a durable runtime in a temporary directory, puts tasks straight into its core queue, runs
// one of them with a made-up report, and reads the result back through storage_footprint. Two
// footprints are taken, one before and one after, and the running counts are compared by their
// difference.
class MaintenanceFootprint : public TemporaryDirectoryTest {};

TEST_F(MaintenanceFootprint, ReclaimSectionCountsPassesAndQueuedReclaimTasks) {
  std::filesystem::create_directories(root_);
  OpenOptions o;
  o.mode = OpenMode::DurableLocalStandard;
  o.memory_budget = 256ull << 20;
  o.background_inline = 1;
  auto opened = open_durable_runtime(o, new_object_backend(BackendChoice::LocalDirectory, root_));
  ASSERT_TRUE(opened) << opened.error().message();
  const StorageRuntime& runtime = *opened->second;
  auto shell = runtime.shell();
  ASSERT_TRUE(shell);
  // The open's own start-up passes (a table-object retention, a snapshot
  // pruning) count too.
  auto at_open = storage_footprint(runtime, StorageFootprintRequest{});
  // error() may be read only when the call failed, so the message is chosen by at_open; a missing
  // reclaim section prints no text.
  ASSERT_TRUE(at_open && at_open->reclaim) << (at_open ? "" : at_open.error().message());
  const std::uint64_t passes_at_open = at_open->reclaim->total_passes;
  ASSERT_TRUE(at_open->maintenance);
  const std::uint64_t completed_at_open = at_open->maintenance->counters.completed;
  with_cache_runtime(*shell, [&](CacheRuntime& core) {
    ASSERT_TRUE(enqueue_maintenance_task(core, new_purge_task(branch_of(1))));
    ASSERT_TRUE(enqueue_maintenance_task(core, new_purge_task(branch_of(2))));
    // The compaction must stay out of the reclaim count: of three queued tasks one purge runs and
    // one purge is left, giving 1.
    ASSERT_TRUE(enqueue_maintenance_task(core, new_compaction_task(main_branch(), 0)));
    // The front task is expected to be the first purge. The selector below also demands the kind,
    // so another task at the front would make the run come back empty and fail the check.
    const std::uint64_t purge = core.queue.pending().front().task_id;
    auto ran = lane_run(core.queue, core.lifecycle, select_task_of_kind(purge, MaintenanceTaskKind::Purge),
                        [](const PendingMaintenanceTask&) -> std::expected<MaintenancePassReport, LifecycleError> {
                          // The body deletes nothing; it returns fixed numbers that the footprint
                          // must repeat.
                          MaintenancePassReport r = pass_report(MaintenanceOutcome::Reclaimed);
                          r.bytes_reclaimed = 4096;
                          r.objects_affected = 2;
                          return r;
                        });
    // The outer value says that no error occurred, the inner one that a task was really run.
    ASSERT_TRUE(ran && ran->has_value());
  });
  auto footprint = storage_footprint(runtime, StorageFootprintRequest{});
  ASSERT_TRUE(footprint) << footprint.error().message();
  ASSERT_TRUE(footprint->reclaim);
  EXPECT_EQ(footprint->reclaim->pending_reclaim_tasks, 1u);
  ASSERT_TRUE(footprint->reclaim->last_purge);
  EXPECT_EQ(footprint->reclaim->last_purge->outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_EQ(footprint->reclaim->last_purge->bytes_reclaimed, 4096u);
  EXPECT_EQ(footprint->reclaim->total_passes, passes_at_open + 1);
  // Bytes and reclaimed passes are compared as absolute numbers, unlike the pass total: the passes
  // made at open count as passes but must have reclaimed nothing.
  EXPECT_EQ(footprint->reclaim->total_bytes_reclaimed, 4096u);
  EXPECT_EQ(footprint->reclaim->reclaimed_passes, 1u);
  ASSERT_TRUE(footprint->maintenance);
  EXPECT_EQ(footprint->maintenance->counters.completed, completed_at_open + 1);
  EXPECT_TRUE(close_runtime(*opened->second));
}

}  // namespace
}  // namespace velmor::storage
