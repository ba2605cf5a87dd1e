// Background maintenance of a durable runtime over a real directory: the
// order in which a wake picks queued tasks, the close's drain of the tasks
// that must run before close (and the cancellation of the rest), the memory
// budget's pressure grades, and commits held back under pressure that go
// through once the workers flushed.

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "directory_test_support.h"
#include "durable_test_support.h"
#include "runtime_fixture.h"
#include "storage/api/durable_open.h"
#include "storage/api/maintenance_status.h"
#include "storage/api/runtime_reads.h"
#include "storage/api/storage_runtime.h"
#include "storage/branch/apply_rows.h"
#include "storage/cache/cache_runtime.h"
#include "storage/runtime/close_time_flush.h"
#include "storage/runtime/durable_maintenance.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/cache/runtime_cell.h"
#include "storage/branch/commit_guard.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/durable/flush_watermark.h"
#include "storage/durable/durable_runtime.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/maintenance/branch_candidates.h"
#include "storage/names/object_layout.h"
#include "storage/wal/wal_scan.h"
#include "storage/wal/wal_service.h"
#include "forwarding_backend.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

MaintenanceTaskRequest task(MaintenanceTaskKind kind, MaintenanceScope scope, std::uint8_t priority,
                            bool drain_before_close) {
  MaintenanceTaskRequest r;
  r.kind = kind;
  r.scope = scope;
  r.priority = priority;
  r.drain_before_close = drain_before_close;
  return r;
}

MaintenanceScope tagged(MaintenanceScope::Tag tag) {
  MaintenanceScope s;
  s.tag = tag;
  return s;
}

class DurableMaintenance : public DurableDirectoryTest {
 protected:

  OpenedRuntime open(std::uint64_t budget, bool inline_mode) {
    OpenOptions o = durable_options(budget);
    o.background_inline = inline_mode;
    return open_durable(o);
  }

  // Queues `requests` directly (under the runtime mutex); returns their ids.
  static std::vector<std::uint64_t> enqueue(const StorageRuntime& rt, const std::vector<MaintenanceTaskRequest>& requests) {
    std::vector<std::uint64_t> ids;
    with_cache_runtime(*rt.shell(), [&](CacheRuntime& core) {
      for (const auto& r : requests) {
        auto id = core.queue.enqueue(r, core.lifecycle, *core.ledger);
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
        if (id) ids.push_back(*id);
      }
    });
    return ids;
  }
};

TEST(BudgetPressureGrade, FourFifthsAndTheWholeBudgetAreTheSteps) {
  struct Case {
    std::uint64_t charged;
    std::uint64_t total;
    BudgetPressureGrade grade;
  };
  constexpr std::uint64_t huge = std::uint64_t{1} << 62;
  const Case cases[] = {
      {0, 1000, BudgetPressureGrade::Normal},      {500, 0, BudgetPressureGrade::Normal},
      {799, 1000, BudgetPressureGrade::Normal},    {800, 1000, BudgetPressureGrade::Elevated},
      {1000, 1000, BudgetPressureGrade::Elevated}, {1001, 1000, BudgetPressureGrade::Exceeded},
      // Four times a total from 2^62 saturates: four fifths of the largest value.
      {UINT64_MAX / 5 - 1, huge, BudgetPressureGrade::Normal},
      {UINT64_MAX / 5, huge, BudgetPressureGrade::Elevated},
      {UINT64_MAX / 5 * 4, huge, BudgetPressureGrade::Exceeded},
      {3, 3, BudgetPressureGrade::Elevated},       {2, 3, BudgetPressureGrade::Elevated},
      {1, 3, BudgetPressureGrade::Normal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(budget_pressure_grade(c.charged, c.total), c.grade) << c.charged << " of " << c.total;
    EXPECT_EQ(budget_pressure_level(c.charged, c.total), static_cast<std::uint8_t>(c.grade));
  }
}

TEST_F(DurableMaintenance, WakePicksFlushCheckpointWatermarkTruncationThenTheRest) {
  // Inline maintenance: no worker takes the queued tasks before the picks below.
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  // Queued in the reverse of the pick order; the purge comes first in its class.
  enqueue(*rt.runtime, {
                           task(MaintenanceTaskKind::Repair, MaintenanceScope::global(), 3, false),
                           task(MaintenanceTaskKind::Purge, MaintenanceScope::of_branch(main_branch()), 2, true),
                           task(MaintenanceTaskKind::WalTruncation, tagged(MaintenanceScope::Tag::Wal), 3, false),
                           task(MaintenanceTaskKind::FlushWatermark, MaintenanceScope::global(), 3, false),
                           task(MaintenanceTaskKind::Checkpoint, tagged(MaintenanceScope::Tag::Checkpoint), 1, false),
                           new_flush_task(main_branch()),
                       });
  std::vector<MaintenanceTaskKind> order;
  auto shell = rt.runtime->shell();
  LockedRuntime locked = shell->runtime->lock();
  CacheRuntime& core = locked.core();
  while (const PendingMaintenanceTask* next = next_durable_maintenance_task(core)) {
    order.push_back(next->request.kind);
    const std::uint64_t id = next->task_id;
    ASSERT_NE(core.queue.start(id), nullptr);
    ASSERT_TRUE(core.queue.complete(id, pass_report(MaintenanceOutcome::Nothing)));
  }
  using K = MaintenanceTaskKind;
  EXPECT_EQ(order, (std::vector<K>{K::Flush, K::Checkpoint, K::FlushWatermark, K::WalTruncation, K::Purge, K::Repair}));

  // While one flush writes with the mutex released, a flush of another
  // branch waits for the flush lane.
  auto writing = core.queue.enqueue(new_flush_task(main_branch()), core.lifecycle, *core.ledger);
  ASSERT_TRUE(writing && core.queue.enqueue(new_flush_task(branch_of(9)), core.lifecycle, *core.ledger));
  ASSERT_NE(core.queue.start(*writing), nullptr);
  EXPECT_EQ(next_durable_maintenance_task(core), nullptr);
  ASSERT_TRUE(core.queue.complete(*writing, pass_report(MaintenanceOutcome::Nothing)));
  ASSERT_NE(next_durable_maintenance_task(core), nullptr);
}

TEST_F(DurableMaintenance, CloseWithoutBudgetCancelsEveryQueuedTaskAndRunsNone) {
  // Inline maintenance: nothing runs the queued tasks before the close does.
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  enqueue(*rt.runtime, {
                           task(MaintenanceTaskKind::Quarantine, MaintenanceScope::global(), 3, true),
                           task(MaintenanceTaskKind::Purge, MaintenanceScope::of_branch(main_branch()), 3, true),
                           task(MaintenanceTaskKind::Retention, tagged(MaintenanceScope::Tag::Snapshots), 3, true),
                           new_compaction_task(main_branch(), 0),
                       });
  auto closed = close_runtime_with_timeouts(*rt.runtime, std::chrono::nanoseconds(0), std::chrono::milliseconds(250));
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(closed->maintenance_tasks_run, 0u);
  EXPECT_EQ(closed->maintenance_canceled, 4u);
  // Nothing was committed since the creation checkpoint.
  EXPECT_EQ(closed->checkpoint_status, CloseCheckpoint::Skipped);
  // A repeated close answers from the kept record and touches nothing.
  auto again = close_runtime(*rt.runtime);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->already_closed);
}

TEST_F(DurableMaintenance, CloseWithBudgetRunsTheDrainBeforeCloseTasksAndCancelsTheOthers) {
  // Inline maintenance: nothing runs the queued tasks before the close does.
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  ASSERT_TRUE(commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b("k"), b("v"))})));
  enqueue(*rt.runtime, {
                           task(MaintenanceTaskKind::WalTruncation, tagged(MaintenanceScope::Tag::Wal), 3, true),
                           task(MaintenanceTaskKind::HealthCollection, MaintenanceScope::global(), 3, true),
                           new_compaction_task(main_branch(), 0),
                       });
  auto closed =
      close_runtime_with_timeouts(*rt.runtime, std::chrono::milliseconds(500), std::chrono::milliseconds(250));
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  // The two drain-before-close tasks, then the reclaim cycle's quarantine
  // pass, which moves nothing and so leaves no purge to run.
  EXPECT_EQ(closed->maintenance_tasks_run, 3u);
  EXPECT_EQ(closed->maintenance_canceled, 1u);
  EXPECT_EQ(closed->checkpoint_status, CloseCheckpoint::Ran);

  OpenedRuntime reopened = open(64ull << 20, 0);
  ASSERT_TRUE(reopened.runtime);
  EXPECT_EQ(value_at(*reopened.runtime, main_branch(), "k"), "v");
  ASSERT_TRUE(close_runtime(*reopened.runtime));
}

// The close's checkpoint by what there is to checkpoint and the time the
// close has: nothing committed since the last checkpoint skips it; a close
// without a budget skips it too (the log keeps the rows, and the next open
// replays them); a budget, even one too short for any queued task, lets it
// run. Every close that ran reports the phases up to SyncDurableState.
TEST_F(DurableMaintenance, CloseReportsWhyItsCheckpointWasSkippedOrWhatItRan) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    bool commit;
    std::optional<nanoseconds> budget;
    CloseCheckpoint status;
    std::uint8_t detail;
  };
  const Case cases[] = {
      {"nothing committed", false, std::chrono::milliseconds(500), CloseCheckpoint::Skipped,
       static_cast<std::uint8_t>(CloseCheckpointSkip::NothingCommitted)},
      {"no budget", true, std::nullopt, CloseCheckpoint::Skipped,
       static_cast<std::uint8_t>(CloseCheckpointSkip::NoBudget)},
      {"a zero budget", true, nanoseconds(0), CloseCheckpoint::Ran,
       static_cast<std::uint8_t>(CheckpointOutcomeKind::Published)},
      {"a budget", true, std::chrono::milliseconds(500), CloseCheckpoint::Ran,
       static_cast<std::uint8_t>(CheckpointOutcomeKind::Published)},
  };
  int session = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(session++);
    std::size_t snapshots_before = 0;
    {
      OpenedRuntime rt = open(64ull << 20, 1);
      ASSERT_TRUE(rt.runtime);
      if (c.commit) {
        ASSERT_TRUE(commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b(key), b("v"))})));
      }
      snapshots_before = objects_in("snapshots");
      auto closed = close_runtime_with_timeouts(*rt.runtime, c.budget, std::chrono::milliseconds(250));
      ASSERT_TRUE(closed.has_value()) << closed.error().message();
      EXPECT_EQ(closed->checkpoint_status, c.status);
      EXPECT_EQ(closed->checkpoint_detail, c.detail);
      EXPECT_EQ(closed->completed_phases, 0b1111);
    }
    // A skipped checkpoint publishes nothing; one that ran replaces the
    // snapshot before it.
    const bool published = c.status == CloseCheckpoint::Ran;
    EXPECT_EQ(objects_in("snapshots"), published ? 1u : snapshots_before);
    if (c.commit) {
      OpenedRuntime reopened = open(64ull << 20, 1);
      ASSERT_TRUE(reopened.runtime);
      EXPECT_EQ(value_at(*reopened.runtime, main_branch(), key), "v");
      ASSERT_TRUE(close_runtime(*reopened.runtime));
    }
  }
}

// A closed runtime answers another close from the report its close kept:
// the same tasks, every phase up to ReleaseGuards, no checkpoint of its
// own, marked repeated; the close-step event is recorded and nothing in the
// directory changes.
TEST_F(DurableMaintenance, ARepeatedCloseAnswersFromTheKeptReportAndTouchesNothing) {
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  ASSERT_TRUE(commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b("k"), b("v"))})));
  enqueue(*rt.runtime, {task(MaintenanceTaskKind::HealthCollection, MaintenanceScope::global(), 3, true)});
  std::map<std::string, std::string> stored;
  const auto directory = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) files[e.path().string()] = read_file(e.path());
    }
    return files;
  };
  LockedRuntime locked = rt.runtime->shell()->runtime->lock();
  DurableRuntime* durable = locked.durable();
  ASSERT_NE(durable, nullptr);
  auto first = close_durable_runtime(*durable, locked.core(), std::chrono::milliseconds(500));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->outcome.kind, CloseKind::Closed);
  EXPECT_EQ(first->report.close_kind, DurableCloseKind::ClosedNow);
  EXPECT_EQ(first->report.completed_phases, 0b1111);
  EXPECT_EQ(first->report.last_phase, ClosePhase::Closed);
  EXPECT_EQ(first->report.checkpoint_status, CloseCheckpoint::Ran);
  EXPECT_FALSE(first->report.repeated);
  EXPECT_GE(first->report.tasks_run, 1u);
  EXPECT_EQ(locked.core().lifecycle.close_progress, CloseProgress::Finished);
  stored = directory();

  auto again = close_durable_runtime(*durable, locked.core(), std::chrono::milliseconds(500));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->outcome.kind, CloseKind::AlreadyClosed);
  EXPECT_EQ(again->report.close_kind, DurableCloseKind::AlreadyClosed);
  EXPECT_EQ(again->report.completed_phases, 0b11111);
  EXPECT_EQ(again->report.last_phase, ClosePhase::Closed);
  EXPECT_EQ(again->report.checkpoint_status, CloseCheckpoint::None);
  EXPECT_EQ(again->report.checkpoint_detail, 0);
  EXPECT_TRUE(again->report.repeated);
  EXPECT_EQ(again->report.tasks_run, first->report.tasks_run);
  EXPECT_EQ(again->report.canceled, first->report.canceled);
  EXPECT_EQ(locked.core().lifecycle.state, LifecycleState::Closed);
  EXPECT_EQ(locked.core().lifecycle.close_progress, CloseProgress::Repeated);
  EXPECT_EQ(directory(), stored);
}

// A close refused at the commit quiesce records the close-step event and
// leaves the runtime Closing; the next close runs the whole sequence again
// and finishes.
TEST_F(DurableMaintenance, AFailedCloseRecordsTheCloseStepAndTheNextCloseRunsAgain) {
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  ASSERT_TRUE(commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b("k"), b("v"))})));
  std::optional<BranchCommitGuard> in_flight;
  {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    auto guard = acquire_branch_commit_guard(locked.core().guards, main_branch(), 0);
    ASSERT_TRUE(guard) << guard.error().message();
    in_flight.emplace(std::move(*guard));
  }
  ASSERT_FALSE(close_runtime(*rt.runtime));
  with_cache_runtime(*rt.runtime->shell(), [](CacheRuntime& core) {
    EXPECT_EQ(core.lifecycle.state, LifecycleState::Closing);
    EXPECT_EQ(core.lifecycle.close_progress, CloseProgress::Resumed);
  });
  in_flight.reset();
  auto closed = close_runtime(*rt.runtime);
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(closed->checkpoint_status, CloseCheckpoint::Ran);
  EXPECT_EQ(closed->completed_phases, 0b1111);
  OpenedRuntime reopened = open(64ull << 20, 1);
  EXPECT_EQ(value_at(*reopened.runtime, main_branch(), "k"), "v");
  ASSERT_TRUE(close_runtime(*reopened.runtime));
}

// The close-time flush writes only branches holding at least its threshold
// of unflushed rows: a branch with a few hundred bytes stays in memory for
// the snapshot at 64 KiB and is flushed at 1 byte.
TEST_F(DurableMaintenance, CloseTimeFlushSkipsBranchesBelowItsThreshold) {
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  ASSERT_TRUE(commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b("k"), b("v"))})));
  LockedRuntime locked = rt.runtime->shell()->runtime->lock();
  DurableRuntime* durable = locked.durable();
  ASSERT_NE(durable, nullptr);
  const std::size_t tables = objects_in("tables");
  EXPECT_EQ(run_close_time_flush(*durable, locked.core(), kCloseFlushThresholdBytes), 0u);
  EXPECT_EQ(objects_in("tables"), tables);
  EXPECT_EQ(run_close_time_flush(*durable, locked.core(), 1), 1u);
  EXPECT_GT(objects_in("tables"), tables);
  EXPECT_EQ(run_close_time_flush(*durable, locked.core(), 1), 0u) << "nothing is left to flush";
}

// What each kind does when the close runs it: the kinds the close does
// itself or that have no use now are deferred with their fixed text and
// touch nothing; a quarantine pass runs.
TEST_F(DurableMaintenance, CloseRunsOrDefersEachKindWithItsText) {
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  auto shell = rt.runtime->shell();
  LockedRuntime locked = shell->runtime->lock();
  DurableRuntime& durable = *locked.durable();
  CacheRuntime& core = locked.core();
  using K = MaintenanceTaskKind;
  struct Case {
    MaintenanceTaskRequest request;
    MaintenanceOutcome outcome;
    std::string_view note;
  };
  const Case cases[] = {
      {task(K::Checkpoint, tagged(MaintenanceScope::Tag::Checkpoint), 1, false), MaintenanceOutcome::Deferred,
       "checkpoint deferred during close: the close publishes its own checkpoint"},
      {task(K::FlushWatermark, MaintenanceScope::global(), 3, false), MaintenanceOutcome::Deferred,
       "flush watermark maintenance is deferred during close"},
      {new_compaction_task(main_branch(), 0), MaintenanceOutcome::Deferred, "compaction is deferred during close"},
      {task(K::CachePreheat, MaintenanceScope::global(), 3, false), MaintenanceOutcome::Deferred,
       "cache preheat is deferred during close"},
      {task(K::HealthCollection, MaintenanceScope::global(), 3, false), MaintenanceOutcome::Nothing, ""},
      // The reclaim passes run as their idle passes do: nothing to move here.
      {new_quarantine_task(), MaintenanceOutcome::Nothing, "no unreachable table objects"},
      {task(K::WalTruncation, MaintenanceScope::global(), 3, false), MaintenanceOutcome::Failed,
       "WAL truncation task must target WAL scope"},
      {task(K::Flush, tagged(MaintenanceScope::Tag::Checkpoint), 2, false), MaintenanceOutcome::Failed,
       "flush drain task must target a branch"},
  };
  for (const Case& c : cases) {
    PendingMaintenanceTask pending;
    pending.task_id = 1;
    pending.request = c.request;
    const MaintenancePassReport report = execute_close_maintenance_task(durable, core, pending);
    EXPECT_EQ(report.outcome, c.outcome) << task_kind_name(c.request.kind);
    std::string_view note = report.deferral ? report.deferral->view() : "";
    if (report.error) note = report.error->get_if<LifecycleError::MaintenanceTaskFailed>()->reason.view();
    EXPECT_EQ(note, c.note) << task_kind_name(c.request.kind);
    EXPECT_EQ(report.objects_affected + report.state_changes + report.bytes_reclaimed, 0u);
  }
}

// A global flush the close runs drains every branch, as the same task run
// outside the close does.
TEST_F(DurableMaintenance, CloseDrainsEveryBranchForAGlobalFlush) {
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  for (int i = 0; i < 20; ++i) put(*rt.runtime, main_branch(), numbered_key(i), round_value(0, i));
  auto shell = rt.runtime->shell();
  LockedRuntime locked = shell->runtime->lock();
  CacheRuntime& core = locked.core();
  ASSERT_TRUE(rotate_cache_active_table(core, main_branch()).has_value());
  const BranchState* state = find_registry_entry(core.registry, main_branch())->state.get();
  ASSERT_EQ(state->frozen.size(), 1u);
  const std::size_t tables = objects_in("tables");
  PendingMaintenanceTask pending;
  pending.task_id = 1;
  pending.request = task(MaintenanceTaskKind::Flush, MaintenanceScope::global(), 2, false);
  const MaintenancePassReport report = execute_close_maintenance_task(*locked.durable(), core, pending);
  EXPECT_NE(report.outcome, MaintenanceOutcome::Failed) << (report.error ? report.error->message() : "");
  const BranchState* after = find_registry_entry(core.registry, main_branch())->state.get();
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->frozen.empty());
  EXPECT_GT(objects_in("tables"), tables);
}

// A branch whose frozen tables wait for their flush is Urgent with a flush as
// relief. The write groups' admission (the services the durable runtime gives
// them) holds back a commit whose rotation the frozen pool cannot take yet
// with a retryable refusal, and admits it again once the flush emptied the
// pool; with no frozen table it admits the same commit as the branch's lone
// frozen table.
// A flush watermark alone lets no WAL segment go: the rows at or below it
// are in table objects, but an open without a checkpoint reads the log from
// its first segment (and the log holds the commits' timeline entries). A
// WAL truncation then has no proof and keeps every segment, and the next
// open finds every row.
TEST_F(DurableMaintenance, AWalTruncationWithOnlyAFlushWatermarkKeepsTheLog) {
  constexpr int kKeys = 20;
  {
    OpenedRuntime rt = open(64ull << 20, 1);
    ASSERT_TRUE(rt.runtime);
    std::uint64_t last = 0;
    for (int i = 0; i < kKeys; ++i) {
      last = put(*rt.runtime, main_branch(), numbered_key(i), round_value(0, i)).commit_version.value;
    }
    auto shell = rt.runtime->shell();
    LockedRuntime lock = shell->runtime->lock();
    CacheRuntime& core = lock.core();
    DurableRuntime& durable = *lock.durable();
    // The segment holding the commits is sealed, as a full one would be.
    const std::uint64_t first = durable.wal->with_service([](WalService& s) { return s.active_segment_id; });
    ASSERT_TRUE(durable.wal->with_service([](WalService& s) { return rotate_wal_segment(s); }).has_value());
    ASSERT_TRUE(rotate_cache_active_table(core, main_branch()).has_value());
    ASSERT_TRUE(flush_durable_branch(durable, core, main_branch()).has_value());
    (void)stage_due_table_manifests(durable, core, nullptr);
    ASSERT_TRUE(advance_flush_watermark(durable, core).has_value());
    ASSERT_EQ(durable.manifest.flushed_through_commit_id, std::optional<std::uint64_t>(last));
    ASSERT_FALSE(durable.manifest.snapshot_id.has_value());
    core.queue.remove_pending([](const PendingMaintenanceTask&) { return true; });

    const MaintenancePassReport report = run_durable_maintenance_task(durable, core, new_wal_truncation_task(), &lock, {});
    EXPECT_EQ(report.outcome, MaintenanceOutcome::Deferred);
    ASSERT_TRUE(report.deferral.has_value());
    EXPECT_EQ(report.deferral->view(), "WAL truncation has no retention proof");
    EXPECT_EQ(report.objects_affected, 0u);
    auto segment = wal_segment_object_name(first);
    ASSERT_TRUE(segment);
    EXPECT_TRUE(durable.backend->object_metadata(*segment).has_value()) << "the sealed segment stays";
    // Dropped without a close: no close-time checkpoint.
  }
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(value_at(*rt.runtime, main_branch(), numbered_key(i)), round_value(0, i));
  ASSERT_TRUE(close_runtime(*rt.runtime).has_value());
}

// Fails the deletion of every WAL object while `fail` is set.
class WalDeleteFault final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    if (fail.load() && n.text().starts_with("wal/")) {
      return std::unexpected(
          DeleteError(n, DeleteErrorKind::FailedBeforeRemoval, BackendError(BackendErrorKind::Unavailable, "injected")));
    }
    return inner().delete_object(n);
  }
  std::atomic<bool> fail{false};
};

// A checkpoint whose own truncation could not delete the log it covers
// queues a WAL truncation; the wake runs it with the checkpoint's proof: it
// deletes the segments the checkpoint covers (the one commits went to is
// sealed by the checkpoint) and not the segment commits go to now, and the
// database reopens with every row, those logged after the checkpoint too.
TEST_F(DurableMaintenance, ATruncationTheCheckpointLeftIsQueuedAndTakesExactlyTheCoveredSegments) {
  auto backend = std::make_shared<WalDeleteFault>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenOptions o = durable_options(64ull << 20);
  o.wal_segment_size = 4096;
  constexpr int kBefore = 20;
  constexpr int kAfter = 10;
  std::set<std::uint64_t> covered;
  {
    OpenedRuntime rt = open_durable(o, backend);
    ASSERT_TRUE(rt.runtime);
    std::uint64_t last = 0;
    for (int i = 0; i < kBefore; ++i) {
      last = put(*rt.runtime, main_branch(), numbered_key(i), round_value(0, i)).commit_version.value;
    }
    auto shell = rt.runtime->shell();
    {
      LockedRuntime lock = shell->runtime->lock();
      CacheRuntime& core = lock.core();
      DurableRuntime& durable = *lock.durable();
      auto listed = list_wal_segments(*durable.backend);
      ASSERT_TRUE(listed.has_value());
      for (const auto& entry : *listed) covered.insert(entry.segment_id);
      ASSERT_GE(covered.size(), 3u) << "the rows are meant to span several segments";
      core.queue.remove_pending([](const PendingMaintenanceTask&) { return true; });

      backend->fail = true;
      const MaintenancePassReport checkpointed = run_durable_maintenance_task(
          durable, core, new_checkpoint_task(CheckpointOptions{std::nullopt, true, false}), &lock, {});
      backend->fail = false;
      ASSERT_EQ(checkpointed.outcome, MaintenanceOutcome::Reclaimed);
      ASSERT_EQ(durable.manifest.snapshot_watermark, std::optional<std::uint64_t>(last));
      const std::uint64_t active = durable.wal->with_service([](WalService& s) { return s.active_segment_id; });
      ASSERT_FALSE(covered.contains(active));
      auto kept = list_wal_segments(*durable.backend);
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->size(), covered.size() + 1) << "the checkpoint's own truncation deleted nothing";
      bool queued = false;
      for (const PendingMaintenanceTask& t : core.queue.pending()) queued |= t.request.kind == MaintenanceTaskKind::WalTruncation;
      ASSERT_TRUE(queued) << "the covered log is left to a WAL truncation task";

      while (durable_maintenance_wake_step(durable, core, lock, {})) {
      }
      auto after = list_wal_segments(*durable.backend);
      ASSERT_TRUE(after.has_value());
      std::set<std::uint64_t> left;
      for (const auto& entry : *after) left.insert(entry.segment_id);
      EXPECT_EQ(left, std::set<std::uint64_t>{active});
    }
    for (int i = kBefore; i < kBefore + kAfter; ++i) put(*rt.runtime, main_branch(), numbered_key(i), round_value(1, i));
    // Dropped without a close: the next open reads the snapshot and the log.
  }
  OpenedRuntime rt = open_durable(o);
  ASSERT_TRUE(rt.runtime);
  for (int i = 0; i < kBefore + kAfter; ++i) {
    EXPECT_EQ(value_at(*rt.runtime, main_branch(), numbered_key(i)), round_value(i < kBefore ? 0 : 1, i)) << i;
  }
  ASSERT_TRUE(close_runtime(*rt.runtime).has_value());
}

// After a commit the branch's relief is queued only when it calls for it:
// nothing while nothing is frozen and the sweep of the other branches is not
// due, a flush once the commit left a frozen table (also when its admission
// passed in the same hold of the lock), and a compaction for a level-0
// backlog that blocks writers when no admission in this hold ruled it out.
TEST_F(DurableMaintenance, ACommitQueuesTheReliefItsBranchCallsFor) {
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  for (int i = 0; i < 20; ++i) put(*rt.runtime, main_branch(), numbered_key(i), round_value(0, i));
  auto shell = rt.runtime->shell();
  LockedRuntime lock = shell->runtime->lock();
  CacheRuntime& core = lock.core();
  DurableRuntime& durable = *lock.durable();
  const auto queued = [&](MaintenanceTaskKind kind) {
    bool found = false;
    for (const PendingMaintenanceTask& t : core.queue.pending()) found |= t.request.kind == kind;
    return found;
  };
  const auto clear = [&] {
    core.queue.remove_pending([](const PendingMaintenanceTask&) { return true; });
    durable.last_pressure_sweep = std::chrono::steady_clock::now();
  };

  clear();
  for (bool admitted : {true, false}) {
    schedule_commit_pressure_relief(durable, core, main_branch(), admitted);
    EXPECT_EQ(core.queue.queued_count(), 0u) << admitted;
  }

  ASSERT_TRUE(rotate_cache_active_table(core, main_branch()).has_value());
  schedule_commit_pressure_relief(durable, core, main_branch(), true);
  EXPECT_TRUE(queued(MaintenanceTaskKind::Flush));
  ASSERT_TRUE(flush_durable_branch(durable, core, main_branch()).has_value());

  // Level 0 copied out to a backlog that holds writers back.
  BranchState& state = *find_registry_entry(core.registry, main_branch())->state;
  ASSERT_TRUE(state.frozen.empty());
  ASSERT_FALSE(state.levels.empty());
  ASSERT_EQ(state.levels[0].size(), 1u);
  const TableDescriptor table = state.levels[0].front();
  for (int i = 0; i < 40; ++i) state.levels.edit()[0].push_back(table);
  const auto rewrite = branch_rewrite_pressure(state);
  ASSERT_TRUE(rewrite.has_value());
  ASSERT_EQ(rewrite->severity, PressureSeverity::Blocking);
  clear();
  schedule_commit_pressure_relief(durable, core, main_branch(), false);
  EXPECT_TRUE(queued(MaintenanceTaskKind::Compaction));
  clear();
  state.levels.edit()[0].resize(1);
}

TEST_F(DurableMaintenance, CommitsWaitForAFlushOnlyWhileTheFrozenPoolIsFull) {
  OpenedRuntime rt = open(4ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  for (int i = 0; i < 20; ++i) put(*rt.runtime, main_branch(), "k" + std::to_string(i), std::string(1000, 'v'));
  auto shell = rt.runtime->shell();
  LockedRuntime lock = shell->runtime->lock();
  CacheRuntime& core = lock.core();
  WriteGroupServices& admission = *lock.durable()->group_services;
  const std::uint64_t frozen_pool = core.ledger->budget().frozen_mutable_bytes;
  CommitRequest big;
  big.branch = main_branch();
  StampedMutation m;
  m.key = PhysicalKey{main_branch(), std::string(kApiKeySpace), 0x20, b("big")};
  // Enough to rotate the active table, too much for the pool beside a frozen table.
  const std::uint64_t rotation = find_registry_entry(core.registry, main_branch())->state->config.active_rotation_bytes;
  m.value = b(std::string(std::max(rotation, frozen_pool), 'x'));
  big.mutations.push_back(m);
  CommitRequest small = big;
  small.mutations[0].value = b("x");
  std::optional<PressureAssessment> assessment;

  // Nothing frozen: no relief to wait for, nothing is held back.
  DurableBranchPressure calm = durable_branch_pressure(core, main_branch());
  EXPECT_FALSE(calm.relief.has_value());
  EXPECT_TRUE(admission.admit_pressure(main_branch(), big, assessment).has_value());

  ASSERT_TRUE(rotate_cache_active_table(core, main_branch()).has_value());
  DurableBranchPressure waiting = durable_branch_pressure(core, main_branch());
  ASSERT_TRUE(waiting.relief.has_value());
  EXPECT_EQ(waiting.relief->kind, MaintenanceTaskKind::Flush);
  EXPECT_EQ(waiting.assessment.level, WriteAdmission::Urgent);
  EXPECT_EQ(waiting.assessment.reason, PressureReason::FrozenBacklog);
  ASSERT_TRUE(admission.admit_pressure(main_branch(), small, assessment).has_value());
  ASSERT_TRUE(assessment.has_value());
  EXPECT_EQ(assessment->level, WriteAdmission::Urgent);

  auto refused = admission.admit_pressure(main_branch(), big, assessment);
  ASSERT_FALSE(refused.has_value());
  const auto* p = refused.error().get_if<LifecycleError::StoragePressureRejected>();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->retryable);
  EXPECT_EQ(p->severity, WriteAdmission::BlockMutatingAdmission);
  EXPECT_EQ(p->pressure_reason, PressureReason::FrozenBacklog);
  EXPECT_EQ(p->reason.view(), "incoming commit would exceed frozen mutable storage budget after rotation");

  // At the branch's frozen-table limit the active table cannot rotate: rows
  // past the active pool, which the commit's own charge would refuse for
  // good, wait for the flush too.
  BranchState& state = *find_registry_entry(core.registry, main_branch())->state;
  const std::uint64_t frozen_limit = state.config.max_frozen_tables;
  state.config.max_frozen_tables = state.frozen.size();
  auto overfull = admission.admit_pressure(main_branch(), big, assessment);
  state.config.max_frozen_tables = frozen_limit;
  ASSERT_FALSE(overfull.has_value());
  const auto* q = overfull.error().get_if<LifecycleError::StoragePressureRejected>();
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->retryable);
  EXPECT_EQ(q->reason.view(), "mutating commit admission requires maintenance progress");

  // The pressure step queues the flush; the worker's step drains the pool.
  const PressureScheduleReport scheduled = schedule_pressure_maintenance(*lock.durable(), core, main_branch());
  EXPECT_EQ(scheduled.outcome, PressureScheduleOutcome::QueuedNew);
  ASSERT_TRUE(durable_maintenance_wake_step(*lock.durable(), core, lock, {}));
  ASSERT_TRUE(lock.owns_lock());
  EXPECT_TRUE(admission.admit_pressure(main_branch(), big, assessment).has_value());
}

// A compaction that gave way to its branch's flush backlog is queued again
// behind a flush of the branch. While the backlog lasts the pick passes over
// it (started, it would only give way again); once the flush drained the
// frozen tables it is the next task.
TEST_F(DurableMaintenance, APreemptedCompactionRunsAgainAfterTheFlush) {
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  put(*rt.runtime, main_branch(), "first", "v");
  auto shell = rt.runtime->shell();
  LockedRuntime lock = shell->runtime->lock();
  CacheRuntime& core = lock.core();
  DurableRuntime& durable = *lock.durable();
  // Level-0 tables enough for a compaction, then four frozen tables, all
  // built under this lock so that no commit runs the maintenance they call
  // for.
  BranchState& state = *find_registry_entry(core.registry, main_branch())->state;
  int key = 0;
  const auto add_rows = [&] {
    std::vector<StorageRow> rows;
    for (int i = 0; i < 8; ++i, ++key) {
      rows.push_back(StorageRow{PhysicalKey{main_branch(), std::string(kApiKeySpace), 0x20, b(numbered_key(key))},
                                b(round_value(0, key)), core.visible_version.value, 1});
    }
    return apply_committed_rows(state, std::move(rows)).has_value();
  };
  for (int table = 0; table < 8; ++table) {
    ASSERT_TRUE(add_rows());
    ASSERT_TRUE(rotate_cache_active_table(core, main_branch()).has_value());
    ASSERT_TRUE(flush_durable_branch(durable, core, main_branch()).has_value());
  }
  for (int table = 0; table < 4; ++table) {
    ASSERT_TRUE(add_rows());
    ASSERT_TRUE(rotate_cache_active_table(core, main_branch()).has_value());
  }
  core.queue.remove_pending([](const PendingMaintenanceTask&) { return true; });
  ASSERT_EQ(find_registry_entry(core.registry, main_branch())->state->frozen.size(), 4u);

  const MaintenanceTaskRequest compaction = new_compaction_task(main_branch(), 0);
  const MaintenancePassReport preempted = run_durable_maintenance_task(durable, core, compaction, &lock, {});
  ASSERT_EQ(preempted.outcome, MaintenanceOutcome::Deferred);
  ASSERT_TRUE(preempted.deferral.has_value());
  EXPECT_EQ(preempted.deferral->view(), "flush pressure preempted compaction");
  after_durable_rewrite_pass(durable, core, compaction, preempted);
  ASSERT_EQ(core.queue.queued_count(), 2u);

  const PendingMaintenanceTask* next = next_durable_maintenance_task(core);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->request, new_flush_task(main_branch()));
  ASSERT_TRUE(durable_maintenance_wake_step(durable, core, lock, {}));
  ASSERT_TRUE(find_registry_entry(core.registry, main_branch())->state->frozen.empty());
  next = next_durable_maintenance_task(core);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->request, compaction);
}

// Writes far beyond a small budget from two threads on two branches: the
// frozen pool holds about one rotation, so commits are held back while the
// workers flush, and none of them fails.
TEST_F(DurableMaintenance, SustainedWritesOnTwoBranchesWaitForTheWorkersInsteadOfFailing) {
  constexpr std::uint64_t budget = 4ull << 20;
  OpenedRuntime rt = open(budget, 0);
  ASSERT_TRUE(rt.runtime);
  const BranchId other = branch_of(7);
  ASSERT_TRUE(create_branch(*rt.runtime, other));
  const std::string value(4000, 'x');
  const int puts = static_cast<int>(6 * budget / value.size());
  std::atomic<int> failures{0};
  auto writer = [&](const BranchId& branch) {
    for (int i = 0; i < puts; ++i) {
      auto r = commit_batch(*rt.runtime, batch(branch, {CommitMutation::put(space(), b("k" + std::to_string(i % 500)),
                                                                            b(value + std::to_string(i)))}));
      if (!r && failures.fetch_add(1) < 3) ADD_FAILURE() << r.error().message();
    }
  };
  std::thread a(writer, main_branch());
  std::thread c(writer, other);
  a.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
  auto status = maintenance_status(*rt.runtime);
  ASSERT_TRUE(status.has_value());
  EXPECT_GT(status->counters.started, 0u);
  ASSERT_TRUE(close_runtime(*rt.runtime));

  OpenedRuntime reopened = open(budget, 0);
  ASSERT_TRUE(reopened.runtime);
  for (int i = puts - 500; i < puts; ++i) {
    const std::string expected = value + std::to_string(i);
    EXPECT_EQ(value_at(*reopened.runtime, main_branch(), "k" + std::to_string(i % 500)), expected);
    EXPECT_EQ(value_at(*reopened.runtime, other, "k" + std::to_string(i % 500)), expected);
  }
  ASSERT_TRUE(close_runtime(*reopened.runtime));
}

// The last free worker thread starts nothing but a flush: a commit held for
// memory waits for one, while the other workers may each sit in a slow sync
// of a checkpoint, a compaction, a staging or a sweep. The others pick the
// rest up once they are free again.
TEST_F(DurableMaintenance, TheLastFreeWorkerRunsOnlyAFlush) {
  // Inline maintenance: each pass below runs on this thread.
  OpenedRuntime rt = open(64ull << 20, 1);
  ASSERT_TRUE(rt.runtime);
  for (int i = 0; i < 40; ++i) put(*rt.runtime, main_branch(), numbered_key(i), round_value(0, i));
  auto shell = rt.runtime->shell();
  const auto pass = [&] {
    wake_background_worker(*shell, kWakeAfterRequest);
    shell->maintenance->scheduler->run_pending();
  };
  const auto queued = [&] { return with_cache_runtime(*shell, [](CacheRuntime& c) { return c.queue.queued_count(); }); };
  {
    LockedRuntime lock = shell->runtime->lock();
    CacheRuntime& core = lock.core();
    // Two workers, one of them in a task's body.
    core.background_workers = 2;
    core.maintenance_bodies_running = 1;
    ASSERT_TRUE(rotate_cache_active_table(core, main_branch()).has_value());
    ASSERT_TRUE(enqueue_cache_runtime_task(core, new_compaction_task(main_branch(), 0)).has_value());
  }
  pass();
  EXPECT_EQ(queued(), 1u) << "the last free worker started a compaction";

  ASSERT_TRUE(with_cache_runtime(*shell, [](CacheRuntime& c) {
    return enqueue_cache_runtime_task(c, new_flush_task(main_branch())).has_value();
  }));
  pass();
  {
    LockedRuntime lock = shell->runtime->lock();
    CacheRuntime& core = lock.core();
    EXPECT_TRUE(find_registry_entry(core.registry, main_branch())->state->frozen.empty()) << "the flush did not run";
    EXPECT_EQ(core.queue.queued_count(), 1u);
    // The staging of the flushed table is no flush either: it waits too.
    EXPECT_TRUE(table_manifest_staging_due(lock.durable()->flush));
    EXPECT_EQ(core.maintenance_bodies_running, 1u);
    core.maintenance_bodies_running = 0;
  }
  pass();
  {
    LockedRuntime lock = shell->runtime->lock();
    EXPECT_EQ(lock.core().queue.queued_count(), 0u);
    EXPECT_FALSE(table_manifest_staging_due(lock.durable()->flush));
  }
  ASSERT_TRUE(close_runtime(*rt.runtime));
  OpenedRuntime reopened = open(64ull << 20, 1);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(value_at(*reopened.runtime, main_branch(), numbered_key(i)), round_value(0, i));
  ASSERT_TRUE(close_runtime(*reopened.runtime));
}

}  // namespace
}  // namespace velmor::storage
