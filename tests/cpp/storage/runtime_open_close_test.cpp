// Opening a cache runtime, the checks every operation applies, and close.

#include <thread>

#include "runtime_fixture.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// A durable mode is refused for lack of a storage backend handle, whichever of the two is asked
// for.
TEST(RuntimeOpen, OnlyTheCacheModeOpensHere) {
  for (OpenMode mode : {OpenMode::DurableLocalStandard, OpenMode::DurableLocalAlways}) {
    OpenOptions o;
    o.mode = mode;
    auto r = open_cache_runtime(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid storage API argument backend: durable local open requires an explicit storage backend handle");
  }
  OpenOptions o;
  // Zero workers is an invalid argument, not a way to ask for inline running; that is what
  // background_inline is for.
  o.background_worker_count = 0;
  auto refused = open_cache_runtime(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_argument.storage_api.argument");

  auto opened = open_cache();
  EXPECT_EQ(opened.runtime->kind(), RuntimeKind::Cache);
  EXPECT_EQ(opened.descriptor.open_mode, OpenMode::Cache);
  EXPECT_EQ(opened.runtime->recovery_health().kind, RecoveryHealth::Kind::Healthy);
}

// Inline mode shows up twice, as a scheduler with no workers and as a flag on the maintenance
// state. With threads, the worker count is the one requested, and close must succeed while those
// workers exist.
TEST(RuntimeOpen, SchedulerRunsInlineOrWithWorkers) {
  OpenOptions inline_options;
  inline_options.background_inline = 1;
  auto inline_rt = open_cache(inline_options);
  EXPECT_EQ(inline_rt.runtime->shell()->maintenance->scheduler->stats().workers, 0u);
  EXPECT_TRUE(inline_rt.runtime->shell()->maintenance->inline_mode);

  OpenOptions threaded;
  threaded.background_worker_count = 3;
  auto threaded_rt = open_cache(threaded);
  EXPECT_EQ(threaded_rt.runtime->shell()->maintenance->scheduler->stats().workers, 3u);
  auto closed = close_runtime(*threaded_rt.runtime);
  ASSERT_TRUE(closed);
}

TEST(RuntimeChecks, StorageSpaceMustBeOneEngineOwnedByte) {
  auto rt = open_cache();
  struct Case {
    Bytes space;
    const char* expected;
  };
  // Length is checked before value: empty and two-byte spaces get the "single byte" text even
  // though 0x20 is a valid id. 0x1F and 0x20 sit on either side of the lowest accepted id.
  const Case cases[] = {
      {{}, "invalid storage API argument storage_space: storage space must be a single engine-owned byte"},
      {{0x20, 0x21}, "invalid storage API argument storage_space: storage space must be a single engine-owned byte"},
      {{0x1F}, "invalid storage API argument storage_space: storage space must use an engine-owned id"},
      {{0x20}, ""},
  };
  for (const auto& c : cases) {
    auto r = read_point(*rt.runtime, PointReadRequest{ReadTarget::latest(), c.space, b("k"), main_branch()});
    // The key was not written, but a missing row is still a successful read, so an empty string
    // here means that the checks passed.
    EXPECT_EQ(r ? "" : r.error().message(), c.expected);
  }
}

TEST(RuntimeClose, ClosedHandleRefusesEveryFamilyWithItsReason) {
  auto rt = open_cache();
  put(*rt.runtime, main_branch(), "k", "v");
  auto first = close_runtime(*rt.runtime);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->already_closed);
  EXPECT_EQ(rt.runtime->kind(), RuntimeKind::Closed);

  const StorageRuntime& h = *rt.runtime;
  // Generic because the calls below return different result types; all it needs is a success test
  // and an error with a message.
  auto reason = [](const auto& r) { return r ? std::string("<ok>") : r.error().message(); };
  EXPECT_EQ(reason(get(h, main_branch(), "k")), "invalid storage runtime state: read requires an open runtime");
  EXPECT_EQ(reason(scan_range(h, RangeScanRequest{{}, {}, space(), {}, {}, main_branch()})),
            "invalid storage runtime state: read requires an open runtime");
  // Building the batch needs no runtime, so it still succeeds after close and the refusal comes
  // from the commit itself.
  EXPECT_EQ(reason(commit_batch(h, batch(main_branch(), {CommitMutation::put(space(), b("k"), b("v"))}))),
            "invalid storage runtime state: commit requires an open runtime");
  BranchOperationRequest list;
  list.kind = BranchOperationKind::List;
  EXPECT_EQ(reason(branch_operation(h, list)), "invalid storage runtime state: branch operation requires an open runtime");
  EXPECT_EQ(reason(run_maintenance(h, MaintenanceRequest{std::nullopt, MaintenanceRequestKind::Retention})),
            "invalid storage runtime state: maintenance requires an open runtime");
  // Even a request with the wrong scope reports the closed handle first.
  EXPECT_EQ(reason(run_maintenance(h, MaintenanceRequest{std::nullopt, MaintenanceRequestKind::Flush})),
            "invalid storage runtime state: maintenance requires an open runtime");
  EXPECT_EQ(reason(maintenance_status(h)), "invalid storage runtime state: maintenance status requires an open runtime");

  // The order of checks differs: a point read reports the space, a key
  // history read the closed handle.
  EXPECT_EQ(reason(read_point(h, PointReadRequest{{}, Bytes{0x01}, b("k"), main_branch()})),
            "invalid storage API argument storage_space: storage space must use an engine-owned id");
  // The same bad space 0x01 as in the point read above, yet here the closed handle is reported
  // first.
  EXPECT_EQ(reason(read_key_history(h, KeyHistoryRequest{{}, {}, Bytes{0x01}, b("k"), main_branch(), false})),
            "invalid storage runtime state: read requires an open runtime");

  // Closing again is not an error. It repeats the steps and background figures of the first close,
  // and already_closed tells the two reports apart.
  auto second = close_runtime(*rt.runtime);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->already_closed);
  EXPECT_EQ(second->close_steps, first->close_steps);
  EXPECT_EQ(second->background, first->background);
}

// A default-constructed handle counts as closed. There is no earlier close to repeat, so the steps
// and background figures are all at their defaults.
TEST(RuntimeClose, NeverOpenedHandleAnswersAnEmptyReport) {
  StorageRuntime never;
  auto r = close_runtime(never);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->already_closed);
  EXPECT_EQ(never.kind(), RuntimeKind::Closed);
  EXPECT_EQ(r->close_steps, CloseSteps{});
  EXPECT_EQ(r->background, (std::array<std::uint64_t, 4>{}));
}

// Unlike maintenance status, the footprint of a closed handle is an answer and not an error. Both
// closed flags are set, the live sections are absent, and the requested branch is echoed back.
TEST(RuntimeClose, FootprintOfAClosedHandleIsTheClosedFootprint) {
  auto rt = open_cache();
  ASSERT_TRUE(close_runtime(*rt.runtime));
  auto f = storage_footprint(*rt.runtime, StorageFootprintRequest{main_branch(), false});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->closed, (std::array<std::uint8_t, 2>{1, 1}));
  EXPECT_FALSE(f->maintenance.has_value());
  EXPECT_FALSE(f->memory_in_use.has_value());
  EXPECT_EQ(f->open_mode, OpenMode::Cache);
  EXPECT_EQ(f->request_branch, main_branch());
}

TEST(RuntimeClose, ReadsInFlightFinishOnTheirSnapshot) {
  auto rt = open_cache();
  put(*rt.runtime, main_branch(), "k", "v");
  // A shell taken before close keeps its runtime alive for whoever holds it.
  std::shared_ptr<const RuntimeShell> held = rt.runtime->shell();
  ASSERT_TRUE(close_runtime(*rt.runtime));
  ReadViewPtr view = lookup_branch_state(*held->branch_snapshots, main_branch());
  ASSERT_NE(view, nullptr);
  // The single put above was version 1, so the held snapshot must still show that commit.
  EXPECT_EQ(view->facts.max_commit_version, 1u);
}

}  // namespace
}  // namespace velmor::storage
