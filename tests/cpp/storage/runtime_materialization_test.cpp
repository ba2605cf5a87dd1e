#include <gtest/gtest.h>

#include "durable_test_support.h"
#include "forwarding_backend.h"
#include "runtime_fixture.h"
#include "storage/api/branch_operations.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/api/storage_runtime.h"
#include "storage/branch/materialization_task.h"
#include "storage/cache/runtime_cell.h"
#include "storage/durable/durable_runtime.h"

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
    EXPECT_EQ(value_at(h, child, "k3", ReadTarget::at_version(fork_version - 2)), "v1");
    EXPECT_EQ(value_at(h, main_branch(), "k1"), "after-fork");
  };
  expect_child();
  // The fork queued its materialization; the request runs it unless the
  // background worker already did.
  auto ran = run_maintenance(h, MaintenanceRequest{child, MaintenanceRequestKind::Materialization});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->outcome == MaintenanceOutcome::Reclaimed || ran->outcome == MaintenanceOutcome::Nothing);
  auto again = run_maintenance(h, MaintenanceRequest{child, MaintenanceRequestKind::Materialization});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->outcome, MaintenanceOutcome::Nothing);
  EXPECT_EQ(again->message, std::optional<std::string_view>("materialization has no inherited layer"));
  auto footprint = storage_footprint(h, StorageFootprintRequest{child, false});
  ASSERT_TRUE(footprint);
  std::uint64_t inherited = 0;
  for (auto n : footprint->levels.inherited_tables_per_level) inherited += n;
  EXPECT_EQ(inherited, 0u);
  expect_child();
}

// A backend that refuses every publication under `prefix` after the first.
class FailingSecondPublishBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::string prefix = "<none>";
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (n.text().starts_with(prefix) && n.text().find("fork-slice-") == std::string_view::npos && published_++ > 0) {
      return std::unexpected(
          PublishError(n, PublishErrorKind::FailedBeforeVisibility, BackendError(BackendErrorKind::Unknown, "injected")));
    }
    return ForwardingBackend::publish_object(n, b, mode);
  }
  void restart() { published_ = 0; }

 private:
  int published_ = 0;
};

class DurableMaterialization : public DurableDirectoryTest {};

// A replacement that fails after an earlier one was stored names the stored
// one as an orphan, and the fork still reads every row from its layer.
TEST_F(DurableMaterialization, AFailureAfterAStoredOutputNamesItAsAnOrphan) {
  auto backend = std::make_shared<FailingSecondPublishBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open_durable(durable_options(64ull << 20), backend);
  ASSERT_TRUE(rt.runtime);
  const StorageRuntime& h = *rt.runtime;
  // More rows than one replacement table holds: the layer becomes two.
  for (int c = 0; c < 42; ++c) {
    std::vector<CommitMutation> puts;
    for (int i = c * 100; i < (c + 1) * 100; ++i) puts.push_back(CommitMutation::put(space(), b("k" + std::to_string(i)), b("v1")));
    ASSERT_TRUE(commit_batch(h, batch(main_branch(), std::move(puts))));
  }
  ASSERT_TRUE(run_maintenance(h, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Flush}));
  put(h, main_branch(), "k0", "v2");  // still in memory at the fork
  const BranchId child = branch_of(0x42);
  backend->prefix = "tables/" + child.to_string() + "/";
  auto forked = fork_from_head(h, main_branch(), child);
  ASSERT_TRUE(forked) << forked.error().message();
  {
    auto shell = rt.runtime->shell();
    LockedRuntime locked = shell->runtime->lock();
    backend->restart();  // the fork's own queued run may have met the fault already
    auto ran = run_materialization_task(*locked.durable(), locked.core(), new_materialization_task(child, 0));
    ASSERT_FALSE(ran.has_value());
    const auto* orphaned = ran.error().get_if<LifecycleError::RewritePublicationOrphaned>();
    ASSERT_NE(orphaned, nullptr) << ran.error().message();
    EXPECT_EQ(orphaned->reason.view(), "table rewrite partially published outputs before failure");
    ASSERT_EQ(orphaned->objects.size(), 1u);
    EXPECT_TRUE(orphaned->objects[0].text().starts_with("tables/" + child.to_string() + "/l0000/"));
  }
  EXPECT_EQ(value_at(h, child, "k0"), "v2");
  EXPECT_EQ(value_at(h, child, "k5"), "v1");
  close_durable(rt);
}

}  // namespace
}  // namespace velmor::storage
