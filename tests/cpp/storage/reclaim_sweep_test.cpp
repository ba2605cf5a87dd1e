// The table-object sweep of a durable runtime over a real directory: what
// is kept and what is swept, bounded batches, what a reader's retired view
// keeps back, the detailed audit, and crashes at every step of a
// move or purge, each reopening with every row and finished by the next pass.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "directory_test_support.h"
#include "forwarding_backend.h"
#include "durable_test_support.h"
#include "reclaim_test_support.h"
#include "runtime_fixture.h"
#include "storage/api/durable_open.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/api/runtime_reads.h"
#include "storage/branch/compaction_plan.h"
#include "storage/cache/task_queueing.h"
#include "storage/names/object_layout.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/durable/durable_runtime.h"
#include "storage/lifecycle/maintenance_facts.h"
#include "storage/reclaim/quarantine_store.h"
#include "storage/reclaim/reclaim_audit.h"
#include "storage/reclaim/reclaim_runners.h"
#include "storage/reclaim/table_reachability.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

std::string sweep_key(int i) { return numbered_key(i); }
std::string sweep_value(int round, int i) { return round_value(round, i); }

const BranchId kOther = branch_of(0x42);

class Sweep : public DurableDirectoryTest {
 protected:

  OpenedRuntime open(BackendHandle backend = nullptr) {
    // "always": no quiet-time timer, so only the calls of the test run passes.
    return open_durable(durable_options(4ull << 20, OpenMode::DurableLocalAlways), std::move(backend));
  }
  static void close(OpenedRuntime& rt) { close_durable(rt); }
  // One background worker of its own, so idle wakes run as they would.
  static OpenOptions one_worker_options() {
    OpenOptions options = durable_options(4ull << 20, OpenMode::DurableLocalAlways);
    options.background_inline = 0;
    options.background_worker_count = 1;
    return options;
  }

  // Runs `f(durable, core)` under the runtime mutex.
  template <class F>
  static auto locked(OpenedRuntime& rt, F&& f) {
    auto shell = rt.runtime->shell();
    return with_runtime_parts(*shell, [&](DurableRuntime* durable, CacheRuntime& core) { return f(*durable, core); });
  }

  // One quarantine pass as the idle pick runs it; its report and counts.
  static std::pair<MaintenancePassReport, bool> sweep(OpenedRuntime& rt) {
    return locked(rt, [](DurableRuntime& d, CacheRuntime& core) {
      auto id = core.queue.enqueue(new_quarantine_task(), core.lifecycle, *core.ledger);
      EXPECT_TRUE(id.has_value());
      auto report = run_queued_reclaim_task(d, core, *id);
      EXPECT_TRUE(report.has_value());
      return std::pair{*report, core.queue.sweep_due()};
    });
  }
  // Sweeps and purges until a sweep finds nothing: what compaction replaced
  // is gone and the directory holds only what is referenced.
  static void settle(OpenedRuntime& rt) {
    for (int i = 0; i < 100; ++i) {
      auto [report, due] = sweep(rt);
      (void)purge(rt);
      if (report.outcome == MaintenanceOutcome::Nothing) return;
    }
    ADD_FAILURE() << "sweeps never settled";
  }
  static MaintenancePassReport purge(OpenedRuntime& rt) {
    MaintenanceRequest request;
    request.kind = MaintenanceRequestKind::Purge;
    request.branch = main_branch();
    auto report = run_maintenance(*rt.runtime, request);
    EXPECT_TRUE(report.has_value()) << (report ? "" : report.error().message());
    MaintenancePassReport pass;
    pass.outcome = report->outcome;
    pass.bytes_reclaimed = report->bytes_reclaimed;
    pass.objects_affected = report->objects_affected;
    return pass;
  }

  std::size_t files_under(const std::string& family, const std::string& inside = "") const {
    std::size_t n = 0;
    const auto dir = root_ / family;
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      const std::string p = e.path().string();
      if (e.is_regular_file() && p.ends_with(".object@") && p.find(inside) != std::string::npos &&
          p.find("/manifest") == std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  // Table objects with the table-data shape under a branch nothing knows.
  void check_tables_installed_around_listing(bool before);

  void plant(int count, int from = 0) {
    for (int i = from; i < from + count; ++i) {
      auto name = table_data_object_name(branch_of(0x77).to_string(), 0, "t" + std::to_string(1000 + i));
      ASSERT_TRUE(backend_->publish_object(*name, bytes_of("garbage " + std::to_string(i)), PublishMode::Create));
    }
  }
};

void write_rounds(const StorageRuntime& rt, const BranchId& branch, int keys, int rounds, int salt = 0) {
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < keys; i += 8) {
      std::vector<CommitMutation> m;
      for (int j = i; j < std::min(keys, i + 8); ++j) {
        m.push_back(CommitMutation::put(space(), b(sweep_key(j)), b(sweep_value(round + salt, j))));
      }
      auto r = commit_batch(rt, batch(branch, std::move(m)));
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

void expect_rows(const StorageRuntime& rt, const BranchId& branch, int keys, int last_round) {
  int wrong = 0;
  for (int i = 0; i < keys; ++i) {
    if (value_at(rt, branch, sweep_key(i)) != sweep_value(last_round, i) && ++wrong < 4) ADD_FAILURE() << sweep_key(i);
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(Sweep, ADeletedBranchsTablesAreSweptWhileLiveOnesStay) {
  constexpr int kKeys = 1200;
  OpenedRuntime rt = open();
  ASSERT_TRUE(branch_operation(*rt.runtime, BranchOperationRequest{1, BranchOperationKind::Create, {}, {}, {}, kOther}));
  write_rounds(*rt.runtime, main_branch(), kKeys, 6);
  write_rounds(*rt.runtime, kOther, kKeys, 6, 50);
  const std::size_t main_tables = files_under("tables", main_branch().to_string());
  const std::size_t other_tables = files_under("tables", kOther.to_string());
  ASSERT_GT(main_tables, 0u);
  ASSERT_GT(other_tables, 0u);
  // What compaction replaced goes; what both branches reference stays.
  settle(rt);
  const std::size_t main_live = files_under("tables", main_branch().to_string());
  const std::size_t other_live = files_under("tables", kOther.to_string());
  ASSERT_GT(main_live, 0u);
  ASSERT_GT(other_live, 0u);
  expect_rows(*rt.runtime, main_branch(), kKeys, 5);
  expect_rows(*rt.runtime, kOther, kKeys, 55);

  BranchOperationRequest gone{std::nullopt, BranchOperationKind::Delete, {}, {}, {}, kOther};
  ASSERT_TRUE(branch_operation(*rt.runtime, gone).has_value());
  EXPECT_TRUE(locked(rt, [](DurableRuntime&, CacheRuntime& core) { return core.queue.sweep_due(); }));
  std::uint64_t moved_total = 0;
  for (int i = 0; i < 10 && files_under("tables", kOther.to_string()) > 0; ++i) {
    auto [moved, due] = sweep(rt);
    EXPECT_EQ(moved.outcome, MaintenanceOutcome::Reclaimed);
    EXPECT_TRUE(due) << "cleared only by a pass that finds nothing";
    EXPECT_LE(moved.objects_affected, kSweepBatchLimit);
    moved_total += moved.objects_affected;
  }
  EXPECT_EQ(moved_total, other_live);
  EXPECT_EQ(files_under("tables", kOther.to_string()), 0u);
  EXPECT_EQ(files_under("quarantine"), other_live);
  EXPECT_EQ(files_under("tables", main_branch().to_string()), main_live);
  expect_rows(*rt.runtime, main_branch(), kKeys, 5);

  auto audit = storage_footprint(*rt.runtime, StorageFootprintRequest{std::nullopt, true});
  ASSERT_TRUE(audit.has_value());
  EXPECT_FALSE(audit->reclaim->incomplete);
  EXPECT_EQ(audit->reclaim->audit.quarantined_objects, other_live);
  EXPECT_EQ(audit->reclaim->audit.unreferenced_objects, 0u);
  EXPECT_EQ(audit->reclaim->audit.live_table_objects, main_live);
  EXPECT_EQ(audit->reclaim->pending_reclaim_tasks, 1u) << "the purge the pass queued";

  MaintenancePassReport purged = purge(rt);
  EXPECT_EQ(purged.outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_GT(purged.bytes_reclaimed, 0u);
  EXPECT_EQ(files_under("quarantine"), 0u);
  auto [nothing, still_due] = sweep(rt);
  EXPECT_EQ(nothing.outcome, MaintenanceOutcome::Nothing);
  EXPECT_FALSE(still_due);
  EXPECT_EQ(locked(rt, [](DurableRuntime&, CacheRuntime& core) { return core.queue.reclaim_backlog(); }), 0u);
  close(rt);

  OpenedRuntime again = open();
  expect_rows(*again.runtime, main_branch(), kKeys, 5);
  close(again);
}

TEST_F(Sweep, BatchesHoldAtMostTheBatchLimitAndTheRestWaitsForTheNextPass) {
  OpenedRuntime rt = open();
  put(*rt.runtime, main_branch(), "live", "row");
  const int limit = static_cast<int>(kSweepBatchLimit);
  const int planted = limit + 8;
  plant(planted);
  auto [first, due1] = sweep(rt);
  EXPECT_EQ(first.objects_affected, kSweepBatchLimit);
  EXPECT_TRUE(due1);
  EXPECT_EQ(files_under("tables", branch_of(0x77).to_string()), 8u);
  // The first batch in listing order went, listed by one inventory.
  std::vector<std::string> sorted;
  for (int i = 0; i < planted; ++i) sorted.push_back("t" + std::to_string(1000 + i));
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < planted; ++i) {
    auto name = table_data_object_name(branch_of(0x77).to_string(), 0, sorted[i]);
    EXPECT_EQ(backend_->object_metadata(*name).has_value(), i >= limit) << sorted[i];
  }
  auto [second, due2] = sweep(rt);
  EXPECT_EQ(second.objects_affected, 8u);
  EXPECT_TRUE(due2);
  auto [third, due3] = sweep(rt);
  EXPECT_EQ(third.outcome, MaintenanceOutcome::Nothing);
  EXPECT_FALSE(due3);
  // The purge task the passes queued is one (coalesced) and takes them all.
  EXPECT_EQ(locked(rt, [](DurableRuntime&, CacheRuntime& core) { return core.queue.queued_count(); }), 1u);
  EXPECT_EQ(purge(rt).objects_affected, static_cast<std::uint64_t>(planted + 1));
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "live"), "row");
  close(rt);
}

TEST_F(Sweep, ARetiredViewStillHeldKeepsTheTablesItNamesWhileTheRestMove) {
  constexpr int kKeys = 600;
  OpenedRuntime rt = open();
  auto flush = [&] {
    auto flushed = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Flush});
    ASSERT_TRUE(flushed) << flushed.error().message();
  };
  // Two flushed tables over the same keys: the drain below rewrites them.
  write_rounds(*rt.runtime, main_branch(), kKeys, 1);
  flush();
  write_rounds(*rt.runtime, main_branch(), kKeys, 1, 1);
  flush();
  settle(rt);
  const std::size_t before = files_under("tables", main_branch().to_string());
  ASSERT_GE(before, 2u);
  plant(3);
  {
    auto shell = rt.runtime->shell();
    ReadViewPtr held = lookup_branch_state(*shell->branch_snapshots, main_branch());
    ASSERT_TRUE(held);
    // The drain replaces the tables the held view reads and retires it.
    auto drained = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
    ASSERT_TRUE(drained) << drained.error().message();
    ASSERT_EQ(drained->outcome, MaintenanceOutcome::Reclaimed);
    const std::size_t replaced = locked(rt, [](DurableRuntime& d, CacheRuntime& core) {
      auto names = held_retired_view_object_names(d, core);
      return names ? names->size() : 0;
    });
    EXPECT_GE(replaced, 2u);
    // Nobody else references what the view names, yet only the planted
    // objects go: the view's reader may still read the others.
    auto [swept, due] = sweep(rt);
    EXPECT_EQ(swept.outcome, MaintenanceOutcome::Reclaimed);
    EXPECT_EQ(swept.objects_affected, 3u);
    EXPECT_TRUE(due);
    EXPECT_EQ(files_under("tables", branch_of(0x77).to_string()), 0u);
    EXPECT_GE(files_under("tables", main_branch().to_string()), before);
    auto [deferred, still_due] = sweep(rt);
    EXPECT_EQ(deferred.outcome, MaintenanceOutcome::Deferred);
    EXPECT_EQ(deferred.deferral->view(), "table-object sweep deferred: retired read view still held");
    EXPECT_TRUE(still_due);
    EXPECT_EQ(value_at(*rt.runtime, main_branch(), sweep_key(7)), sweep_value(1, 7));
  }
  // The reader let go: what the drain replaced goes now.
  auto [moved, due] = sweep(rt);
  EXPECT_EQ(moved.outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_GE(moved.objects_affected, 2u);
  // With nothing unreachable a held view changes nothing.
  {
    auto shell = rt.runtime->shell();
    ReadViewPtr held = lookup_branch_state(*shell->branch_snapshots, main_branch());
    put(*rt.runtime, main_branch(), "a", "3");
    EXPECT_EQ(sweep(rt).first.deferral->view(), "no unreachable table objects");
  }
  (void)purge(rt);
  expect_rows(*rt.runtime, main_branch(), kKeys, 1);
  close(rt);

  OpenedRuntime again = open();
  expect_rows(*again.runtime, main_branch(), kKeys, 1);
  close(again);
}

TEST_F(Sweep, ReferencedObjectsAreNeverTaken) {
  OpenedRuntime rt = open();
  write_rounds(*rt.runtime, main_branch(), 1200, 4);
  settle(rt);
  const std::size_t tables = files_under("tables", main_branch().to_string());
  ASSERT_GT(tables, 0u);
  // Names the runtime protects: every table the branch state holds.
  locked(rt, [&](DurableRuntime& d, CacheRuntime& core) {
    ProtectedTableObjectNames names = collect_protected_table_object_names(d, core);
    EXPECT_TRUE(names.complete);
    std::set<std::string> unique(names.names.begin(), names.names.end());
    EXPECT_EQ(unique.size(), tables);
    EXPECT_EQ(collect_referenced_table_values(core, d.table_catalog.identities).size(), tables);
  });
  // A manifest that names an object the directory lacks makes the proof
  // incomplete: nothing is swept, not even plain garbage.
  plant(2);
  const std::string first_table = [&] {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "tables" / main_branch().to_string())) {
      if (e.is_regular_file() && e.path().string().find("/manifest") == std::string::npos) return e.path().string();
    }
    return std::string();
  }();
  ASSERT_FALSE(first_table.empty());
  const std::filesystem::path aside = first_table + ".aside";
  std::filesystem::rename(first_table, aside);
  auto [held, due] = sweep(rt);
  EXPECT_EQ(held.outcome, MaintenanceOutcome::Deferred);
  EXPECT_EQ(files_under("tables", branch_of(0x77).to_string()), 2u);
  std::filesystem::rename(aside, first_table);
  EXPECT_EQ(sweep(rt).first.objects_affected, 2u);
  EXPECT_EQ(files_under("tables", main_branch().to_string()), tables);
  close(rt);
  OpenedRuntime again = open();
  expect_rows(*again.runtime, main_branch(), 1200, 3);
  close(again);
}

// A table object a manifest lists must hold a table: found empty, the pass
// stops before it judges anything. An empty object no manifest lists is what
// a write cut short by a crash leaves, and is swept like other garbage.
TEST_F(Sweep, AnEmptyListedTableStopsThePassAndAnEmptyUnlistedObjectIsSwept) {
  OpenedRuntime rt = open();
  write_rounds(*rt.runtime, main_branch(), 1200, 2);
  settle(rt);
  auto empty = table_data_object_name(branch_of(0x77).to_string(), 0, "t2000");
  ASSERT_TRUE(backend_->publish_object(*empty, Bytes{}, PublishMode::Create));
  EXPECT_EQ(sweep(rt).first.objects_affected, 1u);
  EXPECT_EQ(files_under("tables", branch_of(0x77).to_string()), 0u);

  const std::string first_table = [&] {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "tables" / main_branch().to_string())) {
      if (e.is_regular_file() && e.path().string().find("/manifest") == std::string::npos) return e.path().string();
    }
    return std::string();
  }();
  ASSERT_FALSE(first_table.empty());
  const std::filesystem::path aside = first_table + ".aside";
  std::filesystem::copy_file(first_table, aside);
  std::filesystem::resize_file(first_table, 0);
  plant(1);
  auto [stopped, due] = sweep(rt);
  EXPECT_EQ(stopped.outcome, MaintenanceOutcome::Failed);
  ASSERT_TRUE(stopped.error.has_value());
  EXPECT_NE(stopped.error->message().find("table_object_byte_count"), std::string::npos) << stopped.error->message();
  EXPECT_NE(stopped.error->message().find("must be nonzero"), std::string::npos) << stopped.error->message();
  EXPECT_EQ(files_under("tables", branch_of(0x77).to_string()), 1u) << "nothing was judged";

  std::filesystem::rename(aside, first_table);
  EXPECT_EQ(sweep(rt).first.objects_affected, 1u);
  close(rt);
  OpenedRuntime again = open();
  expect_rows(*again.runtime, main_branch(), 1200, 1);
  close(again);
}

// While the reachability proof is incomplete nothing may be judged garbage,
// but neither is garbage referenced data: the detailed audit then reports the
// table catalog's live figures, not every object the directory lists.
TEST_F(Sweep, AnIncompleteAuditDoesNotCountGarbageAsLive) {
  OpenedRuntime rt = open();
  write_rounds(*rt.runtime, main_branch(), 1200, 3);
  settle(rt);
  for (int i = 0; i < 3; ++i) {
    auto name = table_data_object_name(branch_of(0x77).to_string(), 0, "t" + std::to_string(2000 + i));
    ASSERT_TRUE(backend_->publish_object(*name, bytes_of(std::string(256 << 10, 'g')), PublishMode::Create));
  }
  auto audit = [&] {
    return locked(rt, [](DurableRuntime& d, CacheRuntime& core) { return collect_reclaim_audit(d, core, true); });
  };
  const ReclaimReport complete = audit();
  ASSERT_FALSE(complete.incomplete);
  ASSERT_TRUE(complete.audit.unreferenced_bytes.has_value());
  EXPECT_GE(*complete.audit.unreferenced_bytes, 3u * (256u << 10));
  ASSERT_GT(complete.audit.live_table_bytes, 0u);

  // A live table moved aside: the listing no longer matches the manifests.
  std::filesystem::path table;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "tables" / main_branch().to_string())) {
    if (e.is_regular_file() && e.path().string().find("/manifest") == std::string::npos) table = e.path();
  }
  ASSERT_FALSE(table.empty());
  const std::filesystem::path aside = table.string() + ".aside";
  std::filesystem::rename(table, aside);
  const ReclaimReport partial = audit();
  EXPECT_FALSE(partial.audit.unreferenced_bytes.has_value());
  EXPECT_EQ(partial.audit.live_table_bytes, complete.audit.live_table_bytes);
  EXPECT_EQ(partial.audit.live_table_objects, complete.audit.live_table_objects);
  std::filesystem::rename(aside, table);
  close(rt);
}

// A crash (the handle dropped without close) at each step of a move and of
// a purge: the directory reopens with every row, and the next pass
// finishes the job.
TEST_F(Sweep, ACrashAtAnyStepReopensIntactAndTheNextPassFinishes) {
  constexpr int kKeys = 600;
  const std::string copies = "quarantine/" + main_branch().to_string() + "/object-";
  const std::string inventory = "quarantine/" + main_branch().to_string() + "/manifest";
  const std::string garbage = "tables/" + branch_of(0x77).to_string();
  struct Step {
    const char* name;
    std::string publish_prefix;
    bool after_rename;
    std::string delete_prefix;
    bool during_purge;
  };
  const Step steps[] = {
      {"after the inventory publication", copies, false, "", false},
      {"after the copy, before the source delete", "", false, garbage, false},
      {"copy visible but unconfirmed", copies, true, "", false},
      {"in the middle of a purge", inventory, false, "", true},
  };
  {
    OpenedRuntime rt = open();
    write_rounds(*rt.runtime, main_branch(), kKeys, 4);
    close(rt);
  }
  int round = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    {
      auto faults = std::make_shared<ReclaimFaultBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
      OpenedRuntime rt = open(faults);
      plant(3, 10 * round++);
      if (s.during_purge) {
        ASSERT_EQ(sweep(rt).first.objects_affected, 3u);
      }
      faults->fail_publish_prefix = s.publish_prefix;
      faults->publish_after_rename = s.after_rename;
      faults->fail_delete_prefix = s.delete_prefix;
      if (s.during_purge) {
        EXPECT_EQ(purge(rt).outcome, MaintenanceOutcome::Reclaimed) << "deleted, inventory not rewritten";
      } else {
        EXPECT_EQ(sweep(rt).first.objects_affected, 0u);
      }
      // Dropped without close: what a crash leaves.
      rt = OpenedRuntime{};
    }
    EXPECT_EQ(files_under("tables", branch_of(0x77).to_string()), s.during_purge ? 0u : 3u);
    OpenedRuntime rt = open();
    expect_rows(*rt.runtime, main_branch(), kKeys, 3);
    // The open's own maintenance wake may already have resumed the moves.
    (void)sweep(rt);
    EXPECT_EQ(files_under("tables", branch_of(0x77).to_string()), 0u) << "the moves resumed";
    purge(rt);
    EXPECT_EQ(files_under("quarantine"), 0u);
    auto audit = storage_footprint(*rt.runtime, StorageFootprintRequest{std::nullopt, true});
    EXPECT_EQ(audit->reclaim->audit.quarantined_objects, 0u);
    EXPECT_EQ(audit->recovery_health.state == 0 || audit->recovery_health.impact == 3, true);
    put(*rt.runtime, main_branch(), "after", s.name);
    close(rt);
  }
  OpenedRuntime rt = open();
  expect_rows(*rt.runtime, main_branch(), kKeys, 3);
  close(rt);
}


TEST_F(Sweep, PreheatWarmsTheLiveTablesAChunkAtATime) {
  OpenedRuntime rt = open();
  write_rounds(*rt.runtime, main_branch(), 1200, 3);
  locked(rt, [](DurableRuntime& d, CacheRuntime& core) {
    ASSERT_TRUE(core.block_cache);
    d.reclaim.preheat_requested = false;
    EXPECT_FALSE(start_cache_preheat_chunk(d.reclaim, core).has_value()) << "nothing requested";
    core.block_cache->retain_table_blocks({});  // a cold cache
    request_cache_preheat(d.reclaim);
    auto job = start_cache_preheat_chunk(d.reclaim, core);
    ASSERT_TRUE(job.has_value());
    ASSERT_FALSE(job->tables.empty());
    // A small allowance stops inside the first table and resumes there.
    job->allowance = 1;
    CachePreheatChunk first = run_cache_preheat_chunk(*job);
    ASSERT_FALSE(first.error.has_value());
    ASSERT_TRUE(first.cursor.has_value());
    EXPECT_EQ(finish_cache_preheat_chunk(d.reclaim, first).deferral->view(), "cache preheat chunk complete, more pending");
    EXPECT_FALSE(d.reclaim.preheat_requested);
    auto rest = start_cache_preheat_chunk(d.reclaim, core);
    ASSERT_TRUE(rest.has_value()) << "a held position continues without a new request";
    CachePreheatChunk second = run_cache_preheat_chunk(*rest);
    EXPECT_GT(first.inserted + second.inserted, 0u);
    EXPECT_FALSE(second.cursor.has_value());
    EXPECT_EQ(finish_cache_preheat_chunk(d.reclaim, second).deferral->view(), "cache preheat pass complete");
    EXPECT_FALSE(start_cache_preheat_chunk(d.reclaim, core).has_value()) << "a finished pass waits for the next change";
  });
  expect_rows(*rt.runtime, main_branch(), 1200, 2);
  close(rt);
}

// A pass that starts anew first drops the cached blocks of tables no branch
// holds (here: blocks cached under an object name no branch lists); the
// blocks of held tables stay, and a pass that resumes drops nothing.
TEST_F(Sweep, AFreshPreheatPassDropsTheBlocksOfTablesNoBranchHolds) {
  OpenedRuntime rt = open();
  write_rounds(*rt.runtime, main_branch(), 400, 2);
  locked(rt, [](DurableRuntime& d, CacheRuntime& core) {
    ASSERT_TRUE(core.block_cache);
    TableBlockCache& cache = *core.block_cache;
    // Three blocks of a table no branch lists, each in a shard with room.
    const std::string gone = "tables/" + main_branch().to_string() + "/00000000000000ff";
    std::vector<TableBlockCacheKey> stale;
    for (std::uint32_t block = 0; stale.size() < 3 && block < 4096; ++block) {
      TableBlockCacheKey key{bytes_of(gone), BlockCacheEntryKind::FrameBytes, 64ull * block, 64, block};
      if (cache.has_room(key, 64)) stale.push_back(std::move(key));
    }
    ASSERT_EQ(stale.size(), 3u);
    auto plant_blocks = [&] {
      for (const TableBlockCacheKey& key : stale) {
        auto in = cache.insert_if_room(key, std::make_shared<const Bytes>(Bytes(64, 0x5a)), 64);
        ASSERT_TRUE(in.has_value());
        ASSERT_EQ(in->kind, CacheInsertKind::Inserted);
      }
    };
    auto planted = [&] {
      return std::count_if(stale.begin(), stale.end(), [&](const TableBlockCacheKey& key) { return cache.contains(key); });
    };

    // A cold cache; the pass stops inside its first table.
    cache.retain_table_blocks({});
    request_cache_preheat(d.reclaim);
    auto job = start_cache_preheat_chunk(d.reclaim, core);
    ASSERT_TRUE(job.has_value());
    job->allowance = 1;
    CachePreheatChunk first = run_cache_preheat_chunk(*job);
    ASSERT_FALSE(first.error.has_value());
    ASSERT_TRUE(first.cursor.has_value());
    finish_cache_preheat_chunk(d.reclaim, std::move(first));

    // A resumed pass drops nothing; it warms the rest of the held tables.
    plant_blocks();
    for (int chunk = 0;; ++chunk) {
      ASSERT_LT(chunk, 100);
      auto next = start_cache_preheat_chunk(d.reclaim, core);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(planted(), 3);
      CachePreheatChunk ran = run_cache_preheat_chunk(*next);
      ASSERT_FALSE(ran.error.has_value());
      const bool more = ran.cursor.has_value();
      finish_cache_preheat_chunk(d.reclaim, std::move(ran));
      if (!more) break;
    }
    const std::uint64_t warmed = cache.charged_bytes();
    ASSERT_GT(warmed, 3u * 64);

    // The next pass starts anew: the stale blocks go, every held one stays.
    request_cache_preheat(d.reclaim);
    ASSERT_TRUE(start_cache_preheat_chunk(d.reclaim, core).has_value());
    EXPECT_EQ(planted(), 0) << "blocks of a table no branch holds";
    EXPECT_EQ(cache.charged_bytes(), warmed - 3 * 64) << "every block of a held table stays";
  });
  expect_rows(*rt.runtime, main_branch(), 400, 1);
  close(rt);
}

// A fork reads its source's rows that were still in memory at the fork from
// a table only its inherited layer lists: the preheat warms that table too,
// under the fork.
TEST_F(Sweep, PreheatWarmsTheTablesAForkReadsThroughItsInheritedLayer) {
  OpenedRuntime rt = open();
  write_rounds(*rt.runtime, main_branch(), 1200, 2);
  put(*rt.runtime, main_branch(), "late", "in memory at the fork");
  const BranchId child = branch_of(0x44);
  locked(rt, [&](DurableRuntime& d, CacheRuntime& core) {
    bool ambiguous = false;
    auto forked = fork_branch_durable(d, core, main_branch(), child, 1, core.visible_version.value, 0, ambiguous);
    ASSERT_TRUE(forked) << forked.error().message();
    auto entry = registry_branch_entry(core.registry, child);
    ASSERT_TRUE(entry);
    std::set<std::string> layered;
    for (const InheritedLayer& layer : entry->state->inherited) {
      for (const auto& level : layer.levels) {
        for (const TableDescriptor& t : level) layered.emplace(t.identity.begin(), t.identity.end());
      }
    }
    auto source = registry_branch_entry(core.registry, main_branch());
    ASSERT_TRUE(source);
    for (const auto& level : source->state->levels) {
      for (const TableDescriptor& t : level) layered.erase(std::string(t.identity.begin(), t.identity.end()));
    }
    ASSERT_FALSE(layered.empty()) << "the fork's slice of the source's unflushed rows";

    ASSERT_TRUE(core.block_cache);
    core.block_cache->retain_table_blocks({});
    request_cache_preheat(d.reclaim);
    auto job = start_cache_preheat_chunk(d.reclaim, core);
    ASSERT_TRUE(job.has_value());
    for (const std::string& identity : layered) {
      EXPECT_TRUE(std::any_of(job->tables.begin(), job->tables.end(),
                              [&](const CachePreheatJob::Table& t) { return t.branch == child && t.identity == identity; }))
          << identity;
    }
  });
  EXPECT_EQ(value_at(*rt.runtime, child, "late"), "in memory at the fork");
  close(rt);
}

// The names a sweep spares are the references every branch counts the one
// way: the fork's slice is referenced through the layer its child reads; a
// layer the child no longer reads references nothing; and a state whose
// references cannot be taken leaves the names incomplete, so nothing moves.
TEST_F(Sweep, ReferencedNamesAreTheBranchesCountedReferences) {
  OpenedRuntime rt = open();
  write_rounds(*rt.runtime, main_branch(), 600, 2);
  put(*rt.runtime, main_branch(), "late", "in memory at the fork");
  const BranchId child = branch_of(0x45);
  locked(rt, [&](DurableRuntime& d, CacheRuntime& core) {
    bool ambiguous = false;
    auto forked = fork_branch_durable(d, core, main_branch(), child, 1, core.visible_version.value, 0, ambiguous);
    ASSERT_TRUE(forked) << forked.error().message();
    auto source = registry_branch_entry(core.registry, main_branch());
    ASSERT_TRUE(source);
    std::set<std::string> own;
    for (const auto& level : source->state->levels) {
      for (const TableDescriptor& t : level) {
        own.insert(d.table_catalog.identities.at(std::string(t.identity.begin(), t.identity.end())).table_object);
      }
    }
    const std::vector<std::string> with_layer = collect_referenced_table_values(core, d.table_catalog.identities);
    ASSERT_GT(with_layer.size(), own.size()) << "the slice is referenced through the child's layer";

    BranchRegistryEntry* entry = find_registry_entry(core.registry, child);
    ASSERT_TRUE(entry != nullptr && entry->state);
    entry->state->inherited[0].status = InheritedLayerStatus::Inactive;
    bool complete = true;
    const std::vector<std::string> without = collect_referenced_table_values(core, d.table_catalog.identities, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(std::set<std::string>(without.begin(), without.end()), own);

    entry->state->inherited[0].status = InheritedLayerStatus::Active;
    TableLevels& layer_levels = entry->state->inherited[0].levels;
    ASSERT_FALSE(layer_levels.empty() || layer_levels[0].empty());
    const Bytes identity = layer_levels[0][0].identity;
    layer_levels[0][0].identity.clear();
    (void)collect_referenced_table_values(core, d.table_catalog.identities, &complete);
    EXPECT_FALSE(complete);
    layer_levels[0][0].identity = identity;
  });
  close(rt);
}

// A fork whose branch catalog publication fails answers that failure and
// keeps its child in the registry; the stored catalog still says the child
// does not exist, so deleting it stands without a publication of its own,
// and a fork under the same id at the next generation then succeeds and
// survives a reopen.
TEST_F(Sweep, AForkWhoseCatalogPublicationFailsKeepsItsChildUntilItIsSettled) {
  const BranchId child = branch_of(0x46);
  {
    auto faults = std::make_shared<ReclaimFaultBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
    OpenedRuntime rt = open(faults);
    write_rounds(*rt.runtime, main_branch(), 300, 1);
    put(*rt.runtime, main_branch(), "late", "in memory at the fork");
    faults->fail_publish_prefix = "manifest/branch-catalog";
    locked(rt, [&](DurableRuntime& d, CacheRuntime& core) {
      bool ambiguous = false;
      auto failed = fork_branch_durable(d, core, main_branch(), child, 1, core.visible_version.value, 0, ambiguous);
      ASSERT_FALSE(failed);
      EXPECT_FALSE(ambiguous);
      EXPECT_NE(failed.error().message().find("branch catalog manifest service failed"), std::string::npos)
          << failed.error().message();
      const BranchRegistryEntry* entry = find_registry_entry(core.registry, child);
      ASSERT_NE(entry, nullptr) << "the registry keeps the forked child";
      EXPECT_FALSE(entry->descriptor.deleted);

      DurableBranchOutcome deleted = delete_branch_durable(d, core, child, 1);
      ASSERT_TRUE(deleted.change) << deleted.change.error().message();
      EXPECT_TRUE(is_branch_deleted(core.registry, child));
    });
    faults->fail_publish_prefix.clear();
    locked(rt, [&](DurableRuntime& d, CacheRuntime& core) {
      bool ambiguous = false;
      auto forked = fork_branch_durable(d, core, main_branch(), child, 2, core.visible_version.value, 0, ambiguous);
      ASSERT_TRUE(forked) << forked.error().message();
      EXPECT_EQ(forked->generation, 2u);
    });
    EXPECT_EQ(value_at(*rt.runtime, child, "late"), "in memory at the fork");
    close(rt);
  }
  OpenedRuntime again = open();
  EXPECT_EQ(value_at(*again.runtime, child, "late"), "in memory at the fork");
  close(again);
}

// A fork whose unsealed slice the table catalog refuses goes on: the child
// reads the slice through its layer, the health names the fault, the guard
// that kept a sweep off the slice's object stays with the child, and an
// open rebuilds the child from its source.
TEST_F(Sweep, AForkWhoseSliceTheCatalogRefusesGoesOnWithTheFault) {
  OpenedRuntime rt = open();
  write_rounds(*rt.runtime, main_branch(), 300, 1);
  put(*rt.runtime, main_branch(), "late", "in memory at the fork");
  const BranchId first = branch_of(0x48);
  const BranchId second = branch_of(0x49);
  locked(rt, [&](DurableRuntime& d, CacheRuntime& core) {
    bool ambiguous = false;
    const std::uint64_t at = core.visible_version.value;
    ASSERT_TRUE(fork_branch_durable(d, core, main_branch(), first, 1, at, 0, ambiguous));
    EXPECT_TRUE(d.reclaim.uncataloged_fork_slices.empty());
    // The second fork at the same point writes the same slice; a catalog
    // that records other facts for it refuses the second record.
    const BranchRegistryEntry* entry = find_registry_entry(core.registry, first);
    ASSERT_TRUE(entry != nullptr && entry->state && !entry->state->inherited.empty());
    std::string slice;
    for (const auto& level : entry->state->inherited[0].levels) {
      for (const TableDescriptor& t : level) {
        if (std::string(t.identity.begin(), t.identity.end()).starts_with("fork-")) {
          slice.assign(t.identity.begin(), t.identity.end());
        }
      }
    }
    ASSERT_FALSE(slice.empty());
    DurableTableObject& recorded = d.table_catalog.identities.at(slice);
    recorded.byte_count += 1;
    auto forked = fork_branch_durable(d, core, main_branch(), second, 1, at, 0, ambiguous);
    recorded.byte_count -= 1;
    ASSERT_TRUE(forked) << forked.error().message();
    ASSERT_EQ(core.health.kind, RecoveryHealth::Kind::Degraded);
    ASSERT_FALSE(core.health.faults.empty());
    EXPECT_EQ(core.health.faults[0].message.view(),
              "fork unsealed-slice catalog record failed; recovery falls back to fork rebuild");
    EXPECT_TRUE(d.reclaim.uncataloged_fork_slices.contains(second));
  });
  EXPECT_EQ(value_at(*rt.runtime, second, "late"), "in memory at the fork");
  settle(rt);
  EXPECT_EQ(value_at(*rt.runtime, second, "late"), "in memory at the fork");
  close(rt);
  OpenedRuntime again = open();
  EXPECT_EQ(value_at(*again.runtime, second, "late"), "in memory at the fork");
  EXPECT_EQ(value_at(*again.runtime, first, "late"), "in memory at the fork");
  close(again);
}

TEST(TableReferences, CommitFactsInRangeAreDistinctAndLargestFirst) {
  TableManifest manifest;
  auto entry = [](std::uint64_t last) {
    TableManifestEntry e;
    e.commit_last = last;
    return e;
  };
  manifest.levels.push_back(TableManifestLevel{0, {entry(5), entry(9), entry(3)}});
  manifest.levels.push_back(TableManifestLevel{1, {entry(9), entry(10)}});
  TableManifestInheritedLayer layer;
  layer.levels.push_back(TableManifestLevel{0, {entry(7), entry(2)}});
  manifest.inherited_layers.push_back(layer);
  EXPECT_EQ(manifest_commit_facts_in_range(manifest, 9, 3), (std::vector<std::uint64_t>{9, 7, 5}));
  EXPECT_TRUE(manifest_commit_facts_in_range(manifest, 1, 0).empty());
  EXPECT_TRUE(manifest_commit_facts_in_range(TableManifest{}, 100, 0).empty());
}


// A writer outside the runtime mutex registers its outputs before writing
// them: a registered object is never swept, and a registered name the
// directory does not show yet (an output still being written) holds nothing
// else back: under a steady load some output is nearly always in progress.
TEST_F(Sweep, ObjectsBeingWrittenAreNeverTaken) {
  OpenedRuntime rt = open();
  put(*rt.runtime, main_branch(), "a", "1");
  plant(2);
  const std::string planted = table_data_object_name(branch_of(0x77).to_string(), 0, "t1000")->text();
  std::shared_ptr<InflightTableObjects> inflight =
      locked(rt, [](DurableRuntime& d, CacheRuntime&) { return d.reclaim.inflight; });
  {
    InflightGuard writing(inflight);
    retain_inflight_table_object(writing, planted);
    auto [moved, due] = sweep(rt);
    EXPECT_EQ(moved.objects_affected, 1u) << "only the object nobody writes";
    EXPECT_TRUE(backend_->object_metadata(*ObjectName::from_text(planted)).has_value());
    InflightGuard unpublished(inflight);
    retain_inflight_table_object(unpublished, "tables/" + branch_of(0x78).to_string() + "/l0000/x");
    plant(1, 5);
    auto [garbage, due_again] = sweep(rt);
    EXPECT_EQ(garbage.outcome, MaintenanceOutcome::Reclaimed);
    EXPECT_EQ(garbage.objects_affected, 1u) << "the new garbage, not the registered object";
    EXPECT_TRUE(backend_->object_metadata(*ObjectName::from_text(planted)).has_value());
  }
  EXPECT_TRUE(tracked_object_names_snapshot(*inflight).empty());
  EXPECT_EQ(sweep(rt).first.objects_affected, 1u);
  EXPECT_EQ(files_under("tables", branch_of(0x77).to_string()), 0u);
  close(rt);
}


// A worker's sweep moves its batch, and its purge deletes, with the runtime
// mutex released. Meanwhile commits go on (with the flushes and compactions
// they bring), a judgement made then counts every object of the batch as
// held, and no other reclaim step can start; every row stays, before and
// after a reopen.
TEST_F(Sweep, MovesAndPurgesWithTheMutexReleasedLetCommitsGoOn) {
  constexpr int kKeys = 1200;
  OpenedRuntime rt = open();
  write_rounds(*rt.runtime, main_branch(), kKeys, 6);
  plant(3);
  auto shell = rt.runtime->shell();
  // Runs a queued task of `kind` through the worker's path, with `meanwhile`
  // run while the mutex is released.
  auto run_released = [&](MaintenanceTaskKind kind, const std::function<void()>& meanwhile) {
    LockedRuntime locked = shell->runtime->lock();
    CacheRuntime& core = locked.core();
    const MaintenanceTaskRequest request =
        kind == MaintenanceTaskKind::Quarantine ? new_quarantine_task() : new_purge_task(core.seeded_branch);
    auto id = core.queue.enqueue(request, core.lifecycle, *core.ledger);
    EXPECT_TRUE(id.has_value());
    bool released = false;
    const MutexRelease release = [&](const std::function<void()>& work) {
      locked.unlocked([&] {
        released = true;
        meanwhile();
        work();
      });
    };
    auto report = run_queued_reclaim_task(*locked.durable(), core, *id, &release);
    EXPECT_TRUE(released);
    EXPECT_TRUE(report.has_value());
    return report.value_or(MaintenancePassReport{});
  };
  // Another reclaim step tried while one runs: the lane is taken.
  auto other_step_starts = [&](MaintenanceTaskKind kind) {
    LockedRuntime locked = shell->runtime->lock();
    CacheRuntime& core = locked.core();
    const MaintenanceTaskRequest request =
        kind == MaintenanceTaskKind::Quarantine ? new_quarantine_task() : new_purge_task(core.seeded_branch);
    auto id = core.queue.enqueue(request, core.lifecycle, *core.ledger);
    return id && run_queued_reclaim_task(*locked.durable(), core, *id).has_value();
  };

  std::vector<std::string> unreachable_meanwhile;
  bool sweep_started = true;
  MaintenancePassReport moved = run_released(MaintenanceTaskKind::Quarantine, [&] {
    write_rounds(*rt.runtime, main_branch(), kKeys, 2, 10);
    LockedRuntime locked = shell->runtime->lock();
    auto judged = collect_table_reachability(*locked.durable(), locked.core());
    ASSERT_TRUE(judged.has_value());
    unreachable_meanwhile = collect_unreachable_object_names(judged->objects);
    locked.unlock();
    sweep_started = other_step_starts(MaintenanceTaskKind::Purge);
  });
  EXPECT_EQ(moved.outcome, MaintenanceOutcome::Reclaimed);
  ASSERT_GT(moved.objects.size(), 0u);
  for (const std::string& name : moved.objects) {
    EXPECT_EQ(std::count(unreachable_meanwhile.begin(), unreachable_meanwhile.end(), name), 0) << name;
  }
  EXPECT_FALSE(sweep_started) << "a purge started while the sweep moved";
  EXPECT_GT(files_under("quarantine"), 0u);
  expect_rows(*rt.runtime, main_branch(), kKeys, 11);

  bool purge_rival_started = true;
  MaintenancePassReport purged = run_released(MaintenanceTaskKind::Purge, [&] {
    write_rounds(*rt.runtime, main_branch(), kKeys, 2, 20);
    purge_rival_started = other_step_starts(MaintenanceTaskKind::Quarantine);
  });
  EXPECT_EQ(purged.outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_FALSE(purge_rival_started) << "a sweep started while the purge deleted";
  EXPECT_EQ(files_under("quarantine"), 0u);
  expect_rows(*rt.runtime, main_branch(), kKeys, 21);
  settle(rt);
  expect_rows(*rt.runtime, main_branch(), kKeys, 21);
  shell.reset();
  close(rt);

  OpenedRuntime again = open();
  expect_rows(*again.runtime, main_branch(), kKeys, 21);
  close(again);
}

// A worker's sweep drops the cached blocks of the tables it moves with the
// mutex released, while readers go on. The moved tables leave nothing cached
// behind, the live tables' blocks stay, and every read meanwhile and after
// sees its row. (Tables this backend maps are read in place, not through the
// cache: the blocks are put there as a reader going through it would.)
TEST_F(Sweep, BlocksOfMovedTablesLeaveTheCacheWhileReadersGoOn) {
  constexpr int kKeys = 600;
  OpenedRuntime rt = open();
  auto flush = [&] {
    auto flushed = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Flush});
    ASSERT_TRUE(flushed) << flushed.error().message();
  };
  write_rounds(*rt.runtime, main_branch(), kKeys, 1);
  flush();
  write_rounds(*rt.runtime, main_branch(), kKeys, 1, 1);
  flush();
  settle(rt);
  // The drain replaces the flushed tables.
  auto drained = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
  ASSERT_TRUE(drained) << drained.error().message();
  ASSERT_EQ(drained->outcome, MaintenanceOutcome::Reclaimed);
  auto shell = rt.runtime->shell();
  const auto block_of = [](const std::string& table, std::uint64_t offset) {
    return TableBlockCacheKey{bytes_of(table), BlockCacheEntryKind::FrameBytes, offset, 16, 0};
  };
  std::vector<std::string> replaced;
  std::vector<std::string> live;
  {
    LockedRuntime locked = shell->runtime->lock();
    CacheRuntime& core = locked.core();
    auto judged = collect_table_reachability(*locked.durable(), core);
    ASSERT_TRUE(judged.has_value());
    replaced = collect_unreachable_object_names(judged->objects);
    live = collect_referenced_table_values(core, locked.durable()->table_catalog.identities);
    ASSERT_GE(replaced.size(), 2u);
    ASSERT_FALSE(live.empty());
    for (const auto* names : {&replaced, &live}) {
      for (const std::string& name : *names) {
        for (std::uint64_t offset = 0; offset < 3; ++offset) {
          ASSERT_TRUE(core.block_cache->get_or_insert(block_of(name, offset), std::make_shared<const Bytes>(16, 7), 16));
        }
      }
    }
  }

  std::atomic<int> wrong_reads{0};
  std::atomic<int> reads{0};
  MaintenancePassReport moved;
  const auto evictions = [](const TableBlockCache& cache) {
    std::uint64_t total = 0;
    for (std::size_t shard = 0; shard < cache.shard_count(); ++shard) total += cache.shard_stats(shard).evicted;
    return total;
  };
  {
    LockedRuntime locked = shell->runtime->lock();
    CacheRuntime& core = locked.core();
    const std::uint64_t evicted_before = evictions(*core.block_cache);
    auto id = core.queue.enqueue(new_quarantine_task(), core.lifecycle, *core.ledger);
    ASSERT_TRUE(id.has_value());
    const MutexRelease release = [&](const std::function<void()>& work) {
      locked.unlocked([&] {
        std::atomic<bool> done{false};
        // One whole pass over the keys at least, and on until the moves end.
        std::thread reader([&] {
          for (int pass = 0; pass == 0 || !done.load(); ++pass) {
            for (int key = 0; key < kKeys; ++key) {
              if (value_at(*rt.runtime, main_branch(), sweep_key(key)) != sweep_value(1, key)) ++wrong_reads;
              ++reads;
            }
          }
        });
        work();
        done.store(true);
        reader.join();
      });
    };
    auto report = run_queued_reclaim_task(*locked.durable(), core, *id, &release);
    ASSERT_TRUE(report.has_value());
    moved = *report;
    for (const std::string& name : replaced) {
      EXPECT_EQ(std::count(moved.objects.begin(), moved.objects.end(), name), 1) << "not moved: " << name;
      EXPECT_FALSE(core.block_cache->contains(block_of(name, 0))) << "still cached: " << name;
      EXPECT_EQ(core.block_cache->invalidate_table(bytes_of(name)), 0u) << "still cached: " << name;
    }
    // The reader's own frames may evict a live table's blocks (the cache is
    // small at this budget); the sweep must not drop any beyond those.
    std::uint64_t live_missing = 0;
    for (const std::string& name : live) {
      for (std::uint64_t offset = 0; offset < 3; ++offset) {
        live_missing += core.block_cache->contains(block_of(name, offset)) ? 0 : 1;
      }
    }
    EXPECT_LE(live_missing, evictions(*core.block_cache) - evicted_before) << "live blocks dropped by the sweep";
  }
  EXPECT_EQ(moved.outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(wrong_reads.load(), 0);
  expect_rows(*rt.runtime, main_branch(), kKeys, 1);
  shell.reset();
  close(rt);
}

// Delegates to a directory backend; runs a hook once, at the next listing
// of the table family, just before or just after the listing itself.
class ListingHookBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  mutable std::function<void()> before_listing;
  mutable std::function<void()> after_listing;
  // At the first size lookup of a table object: the store is listed and
  // its manifests are read, the references are not taken yet.
  mutable std::function<void()> after_manifests;

  std::expected<BackendMetadata, BackendError> object_metadata(const ObjectName& n) const override {
    if (n.text().starts_with("tables")) run_hook_once(after_manifests);
    return ForwardingBackend::object_metadata(n);
  }

  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& p) const override {
    if (!p.text().starts_with("tables")) return ForwardingBackend::list_prefix(p);
    run_hook_once(before_listing);
    auto listed = ForwardingBackend::list_prefix(p);
    run_hook_once(after_listing);
    return listed;
  }
};

// A worker's sweep lists the store with the mutex released and takes the
// references after it. Commits, flushes and the compactions they bring run
// in that gap, just before the listing (their tables are listed and must be
// found referenced) or just after it (their tables are not listed, so they
// are not judged, and the references to them must not make the proof
// incomplete). Either way the pass moves the garbage, nothing a live state
// references, and every row reopens.
// Commits and a flush land just before or just after the sweep lists the
// store: the planted garbage goes, every table they installed stays. Each case
// gets a directory of its own, since the fixture's backend holds the test's
// directory by identity.
void Sweep::check_tables_installed_around_listing(const bool before) {
  constexpr int kKeys = 1200;
  auto backend = std::make_shared<ListingHookBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open(backend);
  write_rounds(*rt.runtime, main_branch(), kKeys, 3);
  settle(rt);
  plant(2);
  auto shell = rt.runtime->shell();
  std::size_t tables_before_hook = 0;
  std::size_t tables_after_hook = 0;
  bool hook_ran = false;
  (before ? backend->before_listing : backend->after_listing) = [&] {
    hook_ran = true;
    tables_before_hook = files_under("tables", main_branch().to_string());
    write_rounds(*rt.runtime, main_branch(), kKeys, 2, 10);
    MaintenanceRequest flush{main_branch(), MaintenanceRequestKind::Flush};
    auto flushed = run_maintenance(*rt.runtime, flush);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
    tables_after_hook = files_under("tables", main_branch().to_string());
  };
  MaintenancePassReport moved;
  std::vector<std::string> live;
  {
    LockedRuntime locked = shell->runtime->lock();
    CacheRuntime& core = locked.core();
    auto id = core.queue.enqueue(new_quarantine_task(), core.lifecycle, *core.ledger);
    ASSERT_TRUE(id.has_value());
    const MutexRelease release = [&](const std::function<void()>& work) { locked.unlocked(work); };
    auto report = run_queued_reclaim_task(*locked.durable(), core, *id, &release);
    ASSERT_TRUE(report.has_value());
    moved = *report;
    live = collect_referenced_table_values(core, locked.durable()->table_catalog.identities);
  }
  ASSERT_TRUE(hook_ran);
  EXPECT_GT(tables_after_hook, tables_before_hook) << "the hook's flush wrote tables";
  EXPECT_EQ(moved.outcome, MaintenanceOutcome::Reclaimed) << moved.deferral.value_or(StaticText("")).view();
  for (int i = 0; i < 2; ++i) {
    const std::string planted = table_data_object_name(branch_of(0x77).to_string(), 0, "t" + std::to_string(1000 + i))->text();
    EXPECT_EQ(std::count(moved.objects.begin(), moved.objects.end(), planted), 1) << planted;
  }
  ASSERT_FALSE(live.empty());
  for (const std::string& name : live) {
    EXPECT_EQ(std::count(moved.objects.begin(), moved.objects.end(), name), 0) << "referenced, moved: " << name;
    EXPECT_TRUE(backend_->object_metadata(*ObjectName::from_text(name)).has_value()) << name;
  }
  expect_rows(*rt.runtime, main_branch(), kKeys, 11);
  settle(rt);
  shell.reset();
  close(rt);
  OpenedRuntime again = open();
  expect_rows(*again.runtime, main_branch(), kKeys, 11);
  close(again);
}

TEST_F(Sweep, TablesInstalledJustBeforeTheSweepListsAreKept) { check_tables_installed_around_listing(true); }

// Two flushed tables of the main branch over the same keys, settled: a
// compaction then has two inputs to replace.
void two_flushed_tables(OpenedRuntime& rt, int keys) {
  for (int round = 0; round < 2; ++round) {
    write_rounds(*rt.runtime, main_branch(), keys, 1, round);
    auto flushed = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Flush});
    ASSERT_TRUE(flushed) << flushed.error().message();
  }
}

void compact_main(OpenedRuntime& rt) {
  auto drained = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
  ASSERT_TRUE(drained) << drained.error().message();
  ASSERT_EQ(drained->outcome, MaintenanceOutcome::Reclaimed);
}

// What the idle-wake tests watch of a durable runtime with workers, read
// under the runtime mutex (the slot, the scheduler and the idle deadline
// beside it).
struct IdleSeen {
  std::uint64_t idle_wakes = 0;
  std::uint64_t reclaimed = 0;
  bool sweep_due = false;
  bool waited_for_reader = false;  // the last sweep deferred for a retired read view
  bool idle = false;               // nothing queued or running
  bool armed = false;              // the idle-arm slot is enabled
  bool workers_idle = false;       // no wake queued or running
  bool wake_pending = false;       // an idle wake is armed
  std::string text() const {
    return "idle wakes " + std::to_string(idle_wakes) + ", reclaimed passes " + std::to_string(reclaimed) +
           ", sweep due " + std::to_string(sweep_due) + ", waited for reader " + std::to_string(waited_for_reader) +
           ", queue idle " + std::to_string(idle) + ", slot enabled " + std::to_string(armed) + ", workers idle " +
           std::to_string(workers_idle) + ", idle wake armed " + std::to_string(wake_pending);
  }
};

class IdleWatch {
 public:
  explicit IdleWatch(OpenedRuntime& rt) : shell(rt.runtime->shell()) {}

  IdleSeen look() const {
    IdleSeen s = with_runtime_parts(*shell, [](DurableRuntime*, CacheRuntime& core) {
      IdleSeen l;
      l.idle_wakes = core.queue.wake_stats.idle_wakes;
      l.reclaimed = core.queue.reclaim_stats().reclaimed_passes;
      l.sweep_due = core.queue.sweep_due();
      const std::optional<ReclaimPass>& last = core.queue.reclaim_stats().last_sweep;
      l.waited_for_reader =
          last && last->outcome == MaintenanceOutcome::Deferred && last->deferral == DeferralReason::ReaderPinned;
      l.idle = core.queue.queued_count() == 0 && !core.queue.any_running();
      return l;
    });
    s.armed = idle_arm_enabled(*shell->idle_arm);
    const BackgroundSchedulerStats stats = shell->maintenance->scheduler->stats();
    s.workers_idle = stats.queued == 0 && stats.running == 0;
    s.wake_pending = shell->maintenance->idle_deadline().has_value();
    return s;
  }
  // Polls until `done` holds of what the runtime shows; the deadline only
  // bounds a run that went wrong (instrumented builds are slow).
  template <class Done>
  bool poll(Done&& done) {
    using namespace std::chrono_literals;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      seen = look();
      if (done(seen)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<const RuntimeShell> shell;
  IdleSeen seen;
};

// Leaves a due sweep waiting for `held`, a reader's retired view: the reader
// takes its view while it names two flushed tables, a compaction replaces
// them, and the workers' sweep defers for the view, the pass that ran it
// asks for an idle wake, which finds the sweep still waiting. Ends with the
// slot enabled and the queue idle; `last_round` is the round the rows hold.
void pin_a_due_sweep(OpenedRuntime& rt, IdleWatch& watch, int keys, ReadViewPtr& held, int& last_round) {
  // The workers may compact the two flushed tables on their own before the
  // view is taken: one more flushed table then gives the next view two again.
  auto tables_of = [](const ReadViewPtr& view) {
    std::size_t n = 0;
    for (const auto& level : view->levels.get()) n += level.size();
    return n;
  };
  last_round = 1;
  const IdleSeen before = watch.look();
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) {
      write_rounds(*rt.runtime, main_branch(), keys, 1, ++last_round);
      ASSERT_TRUE(run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Flush}));
    }
    held = lookup_branch_state(*watch.shell->branch_snapshots, main_branch());
    ASSERT_TRUE(held);
    if (tables_of(held) >= 2) break;
    held.reset();
  }
  ASSERT_TRUE(held) << "the workers compacted every pair of flushed tables at once";
  // A compaction the workers did already leaves this one nothing to do.
  auto compacted = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
  ASSERT_TRUE(compacted) << compacted.error().message();
  // The workers stage the compaction's manifest and sweep: the inputs wait
  // for the reader, and so does the idle wake their pass asks for.
  ASSERT_TRUE(watch.poll([&](const IdleSeen& s) {
    return s.idle_wakes > before.idle_wakes && s.waited_for_reader && s.sweep_due && s.armed && s.idle;
  })) << "no idle wake found the sweep waiting for the reader: " << watch.seen.text();
}

// A sweep waits for a reader that still holds the view naming what a
// compaction replaced. Once the reader lets go, with no further call into
// the database, an idle wake runs the sweep after the quiet period. Every
// sweep here is the workers' own: one run by hand would race theirs (its
// task coalesces with a sweep they are running with the mutex released).
TEST_F(Sweep, AReleasedRetiredViewGetsItsSweepFromAnIdleWake) {
  constexpr int kKeys = 600;
  OpenedRuntime rt = open_durable(one_worker_options());
  two_flushed_tables(rt, kKeys);
  IdleWatch watch(rt);
  ASSERT_TRUE(watch.shell->idle_arm);
  ReadViewPtr held;
  int last_round = 1;
  pin_a_due_sweep(rt, watch, kKeys, held, last_round);
  if (HasFatalFailure()) return;
  const std::size_t pinned_files = files_under("tables", main_branch().to_string());
  // The reader lets go, and makes no call into the database after.
  held.reset();
  const IdleSeen pinned = watch.seen;
  ASSERT_TRUE(watch.poll([&](const IdleSeen& s) {
    return s.idle_wakes > pinned.idle_wakes && s.reclaimed > pinned.reclaimed && !s.sweep_due && !s.armed;
  })) << "the released view's tables were never swept: " << watch.seen.text();
  EXPECT_LT(files_under("tables", main_branch().to_string()), pinned_files) << "the inputs are still in the directory";
  expect_rows(*rt.runtime, main_branch(), kKeys, last_round);
  watch.shell.reset();
  close(rt);
  OpenedRuntime again = open();
  expect_rows(*again.runtime, main_branch(), kKeys, last_round);
  close(again);
}

// While a due sweep waits for a reader's retired view, the end of the last
// call in progress (a read, a commit, a maintenance request, a branch
// operation) calls the idle-arm hook, so the sweep is tried again once the
// database has been quiet for a while; a call that ends while another is in
// progress calls nothing, and once the sweep is done and the slot disabled
// no call does. The workers' own passes keep arming idle wakes on the
// runtime's handle while the sweep waits, so the hook the open installed is
// pointed for the test at a handle of its own (manual time: an armed wake
// never fires), where only the hook arms; the slot's enabled flag stays the
// runtime's.
TEST_F(Sweep, TheLastCallInProgressCallsTheIdleArmHookWhileASweepWaitsForAReader) {
  using namespace std::chrono_literals;
  constexpr int kKeys = 600;
  OpenedRuntime rt = open_durable(one_worker_options());
  two_flushed_tables(rt, kKeys);
  IdleWatch watch(rt);
  ASSERT_TRUE(watch.shell->idle_arm);
  IdleArmSlot& slot = *watch.shell->idle_arm;
  ReadViewPtr held;
  int last_round = 1;
  pin_a_due_sweep(rt, watch, kKeys, held, last_round);
  if (HasFatalFailure()) return;

  std::optional<IdleArmHook> installed;
  {
    std::lock_guard lock(slot.mutex);
    installed = slot.hook;
  }
  ASSERT_TRUE(installed);
  auto observer = start_background_scheduler(BackgroundSchedulerOptions{}, true);
  ASSERT_TRUE(observer.has_value());
  install_idle_arm_hook(slot, IdleArmHook{installed->callback, *observer, installed->delay});
  auto hook_armed = [&] { return observer->idle_deadline().has_value(); };
  auto disarm = [&] {
    std::lock_guard lock(observer->shared->idle_mutex);
    observer->shared->idle_deadline.reset();
  };

  const std::string key = sweep_key(7);
  const std::string value = sweep_value(last_round, 7);
  int forks = 0;
  // The calls keep what the rows hold: the commit puts a row's own value.
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"a read", [&] { EXPECT_EQ(value_at(*rt.runtime, main_branch(), key), value); }},
      {"a commit", [&] { (void)put(*rt.runtime, main_branch(), key, value); }},
      {"a maintenance request",
       [&] {
         auto checkpoint = run_maintenance(*rt.runtime, MaintenanceRequest{std::nullopt, MaintenanceRequestKind::Checkpoint});
         EXPECT_TRUE(checkpoint) << checkpoint.error().message();
       }},
      {"a read inside a scan",
       [&] {
         // The scan is still in progress when the read inside it ends.
         RangeScanRequest scan;
         scan.storage_space = space();
         scan.branch_id = main_branch();
         std::optional<bool> armed_inside;
         auto visited = visit_range(*rt.runtime, scan, [&](const ReadRowView&) {
           EXPECT_EQ(value_at(*rt.runtime, main_branch(), key), value);
           armed_inside = hook_armed();
           return false;
         });
         ASSERT_TRUE(visited) << visited.error().message();
         ASSERT_TRUE(armed_inside.has_value()) << "the scan visited no row";
         EXPECT_FALSE(*armed_inside) << "a read that ended inside a scan called the hook";
       }},
      // A fork of its own each time: a branch that does not exist yet.
      {"a branch operation", [&] { EXPECT_TRUE(fork_from_head(*rt.runtime, main_branch(), branch_of(static_cast<std::uint8_t>(0x60 + forks++)))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(idle_arm_enabled(slot)) << "the sweep no longer waits: " << watch.look().text();
    disarm();
    c.call();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(hook_armed()) << "the end of the call did not call the hook";
  }

  // The reader lets go; the runtime's own hook is back, and the idle wake
  // that follows sweeps and disables the slot.
  install_idle_arm_hook(slot, *installed);
  held.reset();
  ASSERT_TRUE(watch.poll([](const IdleSeen& s) { return !s.sweep_due && !s.armed && s.idle; }))
      << "the released view's tables were never swept: " << watch.seen.text();
  install_idle_arm_hook(slot, IdleArmHook{installed->callback, *observer, installed->delay});
  disarm();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("disabled slot: ") + c.name);
    c.call();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(hook_armed()) << "a disabled slot called the hook";
  }
  EXPECT_EQ(slot.active_operations.load(), 0u) << "a call left its operation counted";
  install_idle_arm_hook(slot, *installed);
  (void)shutdown_background_scheduler(*observer, 0ms);
  expect_rows(*rt.runtime, main_branch(), kKeys, last_round);
  expect_rows(*rt.runtime, branch_of(0x60), kKeys, last_round);
  watch.shell.reset();
  close(rt);
}

// A compaction publishes its manifest while a worker's sweep reads the
// store: the sweep read the manifest that still lists the inputs, so it
// finds nothing to move. Its backlog was noted while the sweep ran, so the
// sweep stays due and the next one takes the inputs, with nothing written
// in between.
TEST_F(Sweep, ACompactionDoneWhileTheSweepReadsLeavesASweepDue) {
  constexpr int kKeys = 600;
  auto backend = std::make_shared<ListingHookBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open(backend);
  two_flushed_tables(rt, kKeys);
  settle(rt);
  bool hook_ran = false;
  backend->after_manifests = [&] {
    hook_ran = true;
    compact_main(rt);
  };
  auto shell = rt.runtime->shell();
  MaintenancePassReport judged;
  bool due = false;
  {
    LockedRuntime locked = shell->runtime->lock();
    CacheRuntime& core = locked.core();
    auto id = core.queue.enqueue(new_quarantine_task(), core.lifecycle, *core.ledger);
    ASSERT_TRUE(id.has_value());
    const MutexRelease release = [&](const std::function<void()>& work) { locked.unlocked(work); };
    auto report = run_queued_reclaim_task(*locked.durable(), core, *id, &release);
    ASSERT_TRUE(report.has_value());
    judged = *report;
    due = core.queue.sweep_due();
  }
  ASSERT_TRUE(hook_ran);
  EXPECT_EQ(judged.outcome, MaintenanceOutcome::Nothing) << "the manifest the sweep read listed the inputs";
  EXPECT_TRUE(due);
  auto [moved, _] = sweep(rt);
  EXPECT_EQ(moved.outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_GE(moved.objects_affected, 2u);
  (void)purge(rt);
  expect_rows(*rt.runtime, main_branch(), kKeys, 1);
  shell.reset();
  close(rt);
  OpenedRuntime again = open();
  expect_rows(*again.runtime, main_branch(), kKeys, 1);
  close(again);
}

// A compaction whose manifest waits for the publish slot leaves its inputs
// listed by the recorded manifest, and a sweep then rightly finds nothing.
// The deferred staging that stops listing them, recorded after that sweep,
// makes a sweep due again.
TEST_F(Sweep, AManifestThatStopsListingTablesAfterTheSweepMakesASweepDue) {
  constexpr int kKeys = 600;
  OpenedRuntime rt = open();
  two_flushed_tables(rt, kKeys);
  settle(rt);
  // The first idle look for an earlier session's leftovers is done with.
  EXPECT_FALSE(locked(rt, [](DurableRuntime& d, CacheRuntime& core) { return enqueue_quarantine_task(d, core); }));
  {
    auto slot = locked(rt, [](DurableRuntime& d, CacheRuntime&) {
      return acquire_manifest_publish_slot(d.table_catalog, main_branch());
    });
    ASSERT_TRUE(slot.has_value());
    compact_main(rt);
    auto [nothing, due] = sweep(rt);
    EXPECT_EQ(nothing.outcome, MaintenanceOutcome::Nothing);
    EXPECT_FALSE(due);
  }
  const bool due = locked(rt, [](DurableRuntime& d, CacheRuntime& core) {
    EXPECT_TRUE(stage_due_table_manifests(d, core, nullptr));
    return enqueue_quarantine_task(d, core);
  });
  EXPECT_TRUE(due) << "the deferred manifest dropped the inputs' last reference";
  auto [moved, _] = sweep(rt);
  EXPECT_EQ(moved.outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_GE(moved.objects_affected, 2u);
  // Once judged, the same manifest makes no further sweep due.
  (void)purge(rt);
  settle(rt);
  EXPECT_FALSE(locked(rt, [](DurableRuntime& d, CacheRuntime& core) { return enqueue_quarantine_task(d, core); }));
  expect_rows(*rt.runtime, main_branch(), kKeys, 1);
  close(rt);
}

// A compaction on a worker while another publication holds the branch's
// manifest slot installs its outputs and leaves their manifest to the
// staging step; a sweep meanwhile rightly finds the inputs still listed. The
// staging step, once the slot is free, drops their last references as the
// last step of its pass (one task per pass): the sweep that makes due
// follows without any further call into the database, though nothing else
// asks the workers for another pass or an idle wake.
TEST_F(Sweep, AStagingThatEndsAPassAfterACompactionSweepsItsInputsWithoutAnotherCall) {
  constexpr int kKeys = 200;
  OpenOptions options = one_worker_options();
  options.background_max_tasks_per_wake = 1;
  OpenedRuntime rt = open_durable(options);
  IdleWatch watch(rt);
  auto request = [&](MaintenanceRequestKind kind) {
    auto done = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), kind});
    ASSERT_TRUE(done) << done.error().message();
  };
  // Settled: nothing queued, running, armed or due.
  auto settled = [](const IdleSeen& s) { return s.idle && s.workers_idle && !s.wake_pending && !s.sweep_due; };
  // The first values below level 0, the second ones in a level-0 table over
  // them: a debt the workers' compaction pushes down.
  write_rounds(*rt.runtime, main_branch(), kKeys, 1, 0);
  request(MaintenanceRequestKind::Flush);
  request(MaintenanceRequestKind::Compaction);
  write_rounds(*rt.runtime, main_branch(), kKeys, 1, 1);
  request(MaintenanceRequestKind::Flush);
  ASSERT_TRUE(watch.poll(settled)) << watch.seen.text();
  settle(rt);
  ASSERT_TRUE(watch.poll(settled)) << watch.seen.text();

  auto slot = locked(rt, [](DurableRuntime& d, CacheRuntime& core) {
    const BranchState& state = *find_registry_entry(core.registry, main_branch())->state;
    EXPECT_EQ(state.levels[0].size(), 1u);
    EXPECT_TRUE(overlap_debt_candidate(state, 0, OverlapDebtPace::Paced));
    EXPECT_TRUE(enqueue_maintenance_task(core, new_compaction_task(main_branch(), 0)).has_value());
    return acquire_manifest_publish_slot(d.table_catalog, main_branch());
  });
  ASSERT_TRUE(slot.has_value());
  if (HasFailure()) return;
  wake_background_worker(*watch.shell, kWakeAfterRequest);
  auto staging_due = [&] {
    return locked(rt, [](DurableRuntime& d, CacheRuntime& core) {
      return d.flush.staging_due_for(main_branch()) && find_registry_entry(core.registry, main_branch())->state->levels[0].empty();
    });
  };
  ASSERT_TRUE(watch.poll([&](const IdleSeen& s) { return s.workers_idle && !s.wake_pending && staging_due(); }))
      << "the compaction left no staging due: " << watch.seen.text();
  // The recorded manifest still lists the inputs.
  auto [nothing, due] = sweep(rt);
  EXPECT_EQ(nothing.outcome, MaintenanceOutcome::Nothing);
  ASSERT_FALSE(due);
  ASSERT_TRUE(watch.poll(settled)) << watch.seen.text();
  const IdleSeen before = watch.seen;
  const std::size_t inputs = files_under("tables", main_branch().to_string());

  slot.reset();
  wake_background_worker(*watch.shell, kWakeAfterRequest);
  ASSERT_TRUE(watch.poll([&](const IdleSeen& s) { return s.reclaimed > before.reclaimed && settled(s); }))
      << "the compaction's inputs were never swept: " << watch.seen.text();
  EXPECT_FALSE(staging_due());
  EXPECT_LT(files_under("tables", main_branch().to_string()), inputs) << "the inputs are still in the directory";
  expect_rows(*rt.runtime, main_branch(), kKeys, 1);
  watch.shell.reset();
  close(rt);
  OpenedRuntime again = open();
  expect_rows(*again.runtime, main_branch(), kKeys, 1);
  close(again);
}

TEST_F(Sweep, TablesInstalledJustAfterTheSweepListsAreKept) { check_tables_installed_around_listing(false); }

TEST_F(Sweep, MaintenanceRequestsRunTheReclaimPasses) {
  OpenedRuntime rt = open();
  put(*rt.runtime, main_branch(), "a", "1");
  plant(2);
  auto request = [&](MaintenanceRequestKind kind, std::optional<BranchId> branch = std::nullopt) {
    MaintenanceRequest r;
    r.kind = kind;
    r.branch = branch;
    auto report = run_maintenance(*rt.runtime, r);
    EXPECT_TRUE(report.has_value()) << (report ? "" : report.error().message());
    return *report;
  };
  // A reclaim of the branch's table objects marks what nothing references
  // (it moves nothing itself), records the mark and queues the quarantine
  // pass that moves them.
  MaintenanceReport marked = request(MaintenanceRequestKind::Reclaim, main_branch());
  EXPECT_EQ(marked.outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_FALSE(marked.message.has_value());
  std::vector<std::string> planted;
  for (int i = 0; i < 2; ++i) {
    planted.push_back(table_data_object_name(branch_of(0x77).to_string(), 0, "t" + std::to_string(1000 + i))->text());
  }
  EXPECT_EQ(marked.objects, planted);
  EXPECT_EQ(marked.objects_affected, 2u);
  EXPECT_EQ(marked.bytes_reclaimed, 0u);
  locked(rt, [](DurableRuntime&, CacheRuntime& core) {
    ASSERT_TRUE(core.queue.reclaim_stats().last_mark.has_value());
    EXPECT_EQ(core.queue.reclaim_stats().last_mark->outcome, MaintenanceOutcome::Reclaimed);
  });
  MaintenanceReport moved = request(MaintenanceRequestKind::Quarantine);
  const bool swept_by_wake = moved.outcome == MaintenanceOutcome::Nothing && files_under("tables", branch_of(0x77).to_string()) == 0;
  if (!swept_by_wake) {
    EXPECT_EQ(moved.outcome, MaintenanceOutcome::Reclaimed);
    EXPECT_EQ(moved.objects_affected, 2u);
  }
  EXPECT_EQ(files_under("tables", branch_of(0x77).to_string()), 0u);
  MaintenanceReport repaired = request(MaintenanceRequestKind::Repair);
  EXPECT_NE(repaired.outcome, MaintenanceOutcome::Failed);
  EXPECT_FALSE(repaired.error_code.has_value());
  // The wake after the request may already have purged what the pass queued.
  (void)request(MaintenanceRequestKind::Purge, main_branch());
  EXPECT_EQ(files_under("quarantine"), 0u);
  MaintenanceReport nothing = request(MaintenanceRequestKind::Quarantine);
  EXPECT_EQ(nothing.outcome, MaintenanceOutcome::Nothing);
  EXPECT_EQ(nothing.message, "no unreachable table objects");
  // Scope rules: a quarantine names no branch, a purge needs one.
  MaintenanceRequest scoped{main_branch(), MaintenanceRequestKind::Quarantine};
  EXPECT_FALSE(run_maintenance(*rt.runtime, scoped).has_value());
  MaintenanceRequest unscoped{std::nullopt, MaintenanceRequestKind::Purge};
  EXPECT_FALSE(run_maintenance(*rt.runtime, unscoped).has_value());
  close(rt);
}


// The close gives reclamation a last pass within its budget: what nothing
// references is moved into quarantine and purged, and the rows stay.
TEST_F(Sweep, CloseQuarantinesAndPurgesWhatNothingReferences) {
  OpenedRuntime rt = open();
  put(*rt.runtime, main_branch(), "a", "1");
  plant(3);
  ASSERT_EQ(files_under("tables", branch_of(0x77).to_string()), 3u);
  auto closed = close_runtime(*rt.runtime);
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(files_under("tables", branch_of(0x77).to_string()), 0u);
  EXPECT_EQ(files_under("quarantine"), 0u);
  EXPECT_GE(closed->maintenance_tasks_run, 2u);  // the quarantine pass and its purge
  rt = open();
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "a"), "1");
  close(rt);
}

// A queued purge that fails (its branch's quarantine inventory does not
// decode) completes failed, and the runtime's recorded health takes the
// failure in; the inventory is left as it was.
TEST_F(Sweep, AQueuedPurgeThatFailsDegradesTheRuntime) {
  OpenedRuntime rt = open();
  put(*rt.runtime, main_branch(), "a", "1");
  locked(rt, [](DurableRuntime& d, CacheRuntime& core) {
    auto name = quarantine_manifest_name_for_branch(core.seeded_branch);
    ASSERT_TRUE(name.has_value());
    const Bytes junk = bytes_of("not an inventory");
    ASSERT_TRUE(d.backend->write_object(*name, junk).has_value());
    ASSERT_EQ(core.health.kind, RecoveryHealth::Kind::Healthy);
    auto id = core.queue.enqueue(new_purge_task(core.seeded_branch), core.lifecycle, *core.ledger);
    ASSERT_TRUE(id.has_value());
    auto report = run_queued_reclaim_task(d, core, *id);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->outcome, MaintenanceOutcome::Failed);
    EXPECT_TRUE(report->error.has_value());
    EXPECT_EQ(core.health.kind, RecoveryHealth::Kind::Degraded);
    EXPECT_EQ(core.health.level, 2);
    EXPECT_EQ(d.backend->read_object(*name).value_or(Bytes{}), junk);
  });
  close(rt);
}

// A backend that counts the publications of manifest/current and can refuse them.
class ManifestWatch : public testing::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (n == database_manifest_object_name()) {
      if (refuse) return std::unexpected(PublishError::unsupported(n, BackendCapability::WriteObject));
      ++publications;
    }
    return ForwardingBackend::publish_object(n, b, mode);
  }
  std::atomic<int> publications{0};
  std::atomic<bool> refuse{false};
};

// A health that changed while the runtime was open is followed by
// manifest/current published again at close; an unchanged one publishes
// nothing. A refused publication fails the close, which a later close
// completes.
TEST_F(Sweep, CloseRepublishesTheManifestOnlyAfterAHealthChange) {
  for (const bool degrade : {false, true}) {
    SCOPED_TRACE(degrade ? "degraded" : "healthy");
    auto watch = std::make_shared<ManifestWatch>(backend_);
    OpenedRuntime rt = open(watch);
    if (degrade) {
      locked(rt, [](DurableRuntime&, CacheRuntime& core) {
        escalate_recovery_health(core.health, RecoveryHealth::degraded(2, {RecoveryFault{StaticText("test fault"), {}, 0,
                                                                                        kMaintenanceFaultKind}}));
      });
    }
    watch->publications = 0;
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed.has_value()) << closed.error().message();
    EXPECT_EQ(watch->publications.load(), degrade ? 1 : 0);
  }
  auto watch = std::make_shared<ManifestWatch>(backend_);
  OpenedRuntime rt = open(watch);
  locked(rt, [](DurableRuntime&, CacheRuntime& core) {
    escalate_recovery_health(core.health, RecoveryHealth::degraded(2, {RecoveryFault{StaticText("test fault"), {}, 0,
                                                                                    kMaintenanceFaultKind}}));
  });
  watch->refuse = true;
  auto refused = close_runtime(*rt.runtime);
  ASSERT_FALSE(refused.has_value());
  // The manifest's own error, under the lifecycle error that carries it.
  std::string chain;
  for (const StorageError* e = &refused.error(); e != nullptr; e = e->source()) chain += e->message() + " | ";
  EXPECT_NE(chain.find("database manifest"), std::string::npos) << chain;
  EXPECT_NE(chain.find("manifest/current"), std::string::npos) << chain;
  watch->refuse = false;
  auto closed = close_runtime(*rt.runtime);
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(watch->publications.load(), 1);
}

// An object that another branch's quarantine inventory names is that
// inventory's to deal with: the sweep holds it, and moves only what nothing
// names at all.
TEST_F(Sweep, AnObjectAnotherQuarantineInventoryNamesIsHeld) {
  OpenedRuntime rt = open();
  ASSERT_TRUE(branch_operation(*rt.runtime, BranchOperationRequest{1, BranchOperationKind::Create, {}, {}, {}, kOther}));
  write_rounds(*rt.runtime, kOther, 1200, 3);
  ASSERT_GT(files_under("tables", kOther.to_string()), 0u);
  plant(2);
  const ObjectName theirs = *table_data_object_name(branch_of(0x77).to_string(), 0, "t1000");
  const ObjectName nobodys = *table_data_object_name(branch_of(0x77).to_string(), 0, "t1001");
  locked(rt, [&](DurableRuntime& d, CacheRuntime&) {
    auto entry = validate_inventory_entry("held-copy", theirs, 9, 1);
    ASSERT_TRUE(entry.has_value());
    auto inventory = new_quarantine_inventory(d.database_id, kOther, d.plan.codec_id, {*entry});
    ASSERT_TRUE(inventory.has_value());
    ASSERT_TRUE(publish_quarantine_inventory(*d.backend, *inventory).has_value());
  });

  auto judged = locked(rt, [](DurableRuntime& d, CacheRuntime& core) { return collect_table_reachability(d, core); });
  ASSERT_TRUE(judged.has_value()) << judged.error().message();
  ASSERT_TRUE(judged->complete);
  for (const ClassifiedTableObject& object : judged->objects) {
    if (object.object_name == theirs.text()) {
      EXPECT_EQ(object.classification, ObjectDisposition::Held);
      EXPECT_EQ(object.reason, DispositionReason::ForeignQuarantine);
    }
  }
  const auto proved = [&](const ObjectName& name) {
    return std::any_of(judged->proofs.begin(), judged->proofs.end(),
                       [&](const ReachabilityProof& p) { return p.object_name == name.text(); });
  };
  EXPECT_TRUE(proved(nobodys));
  EXPECT_FALSE(proved(theirs));

  auto [moved, due] = sweep(rt);
  EXPECT_EQ(moved.outcome, MaintenanceOutcome::Reclaimed);
  const auto moved_name = [&](const ObjectName& name) {
    return std::count(moved.objects.begin(), moved.objects.end(), name.text()) == 1;
  };
  EXPECT_TRUE(moved_name(nobodys));
  EXPECT_FALSE(moved_name(theirs));
  EXPECT_TRUE(backend_->object_metadata(theirs).has_value());
  EXPECT_FALSE(backend_->object_metadata(nobodys).has_value());
  close(rt);
}

// A branch deleted just before a close without time for reclamation leaves
// its tables behind; the next session looks once and reclaims them without
// anything marking a sweep.
TEST_F(Sweep, LeftoversOfAnEarlierSessionAreReclaimedAfterReopen) {
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(branch_operation(*rt.runtime, BranchOperationRequest{1, BranchOperationKind::Create, {}, {}, {}, kOther}));
    write_rounds(*rt.runtime, kOther, 1200, 3);
    write_rounds(*rt.runtime, main_branch(), 600, 1);
    ASSERT_GT(files_under("tables", kOther.to_string()), 0u);
    BranchOperationRequest gone{std::nullopt, BranchOperationKind::Delete, {}, {}, {}, kOther};
    ASSERT_TRUE(branch_operation(*rt.runtime, gone).has_value());
    auto closed = close_runtime_with_timeouts(*rt.runtime, std::chrono::nanoseconds(0), std::chrono::milliseconds(250));
    ASSERT_TRUE(closed.has_value()) << closed.error().message();
  }
  EXPECT_GT(files_under("tables", kOther.to_string()), 0u);
  OpenedRuntime rt = open();  // its first maintenance wake runs inline
  EXPECT_EQ(files_under("tables", kOther.to_string()), 0u);
  EXPECT_EQ(files_under("quarantine"), 0u);
  expect_rows(*rt.runtime, main_branch(), 600, 0);
  auto footprint = storage_footprint(*rt.runtime, StorageFootprintRequest{std::nullopt, true});
  ASSERT_TRUE(footprint.has_value());
  EXPECT_GT(footprint->reclaim->total_bytes_reclaimed, 0u);
  EXPECT_EQ(footprint->reclaim->audit.unreferenced_objects, 0u);
  close(rt);
}

}  // namespace
}  // namespace velmor::storage
