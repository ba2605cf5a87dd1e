// Maintenance through the handle on a cache runtime: status, on-demand
// requests, the footprint, rotation of the active table and the memory budget.

#include "runtime_fixture.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/api/storage_runtime.h"
#include "storage/cache/cache_runtime.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Folds both outcomes into one string, so a table row can expect "<ok>" and an error text through
// the same comparison.
std::string report_error(const std::expected<MaintenanceReport, StorageApiError>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(RuntimeMaintenance, FreshStatusIsEmpty) {
  auto rt = open_cache();
  auto s = maintenance_status(*rt.runtime);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->running_task.has_value());
  EXPECT_EQ(s->queued_tasks, 0u);
  EXPECT_EQ(s->counters, MaintenanceCounters{});
  for (const auto& d : s->recent_deferrals) EXPECT_FALSE(d.has_value());
}

// The rows pin which check answers. A branch on a runtime-wide kind, or none on Flush, fails on
// scope; an all-zero id is named as such before any lookup; a well-formed id that was not created
// gets "not found". The last two rows pass these checks, although a cache runtime has no durable
// work to do for them.
TEST(RuntimeMaintenance, ScopeAndBranchChecksComeFirst) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  using K = MaintenanceRequestKind;
  struct Case {
    std::optional<BranchId> branch;
    K kind;
    const char* expected;
  };
  const Case cases[] = {
      {main_branch(), K::Retention, "invalid storage API argument scope: maintenance task does not support the requested scope"},
      {std::nullopt, K::Flush, "invalid storage API argument scope: maintenance task does not support the requested scope"},
      {BranchId{}, K::Purge, "invalid storage API argument branch_id: branch id must not be all zero"},
      {BranchId{}, K::Repair, "invalid storage API argument branch_id: branch id must not be all zero"},
      {branch_of(0x77), K::Compaction, "branch 77777777-7777-7777-7777-777777777777 not found"},
      {main_branch(), K::Purge, "<ok>"},
      {std::nullopt, K::Checkpoint, "<ok>"},
  };
  for (const auto& c : cases) {
    // A successful result reads as "<ok>", so the accepted rows need no separate branch. The kind
    // is printed as a number to tell which row failed.
    EXPECT_EQ(report_error(run_maintenance(h, MaintenanceRequest{c.branch, c.kind})), c.expected)
        << static_cast<int>(c.kind);
  }
}

// The call succeeds with outcome Nothing and a message. A caller that looks for errors alone
// therefore sees no failure, and the error class stays at its "none" value.
TEST(RuntimeMaintenance, DurableOnlyKindsAreAnsweredWithATextNotAnError) {
  auto rt = open_cache();
  using K = MaintenanceRequestKind;
  const std::pair<K, const char*> cases[] = {
      {K::Checkpoint, "cache runtime does not support durable checkpoint maintenance"},
      {K::Purge, "cache runtime does not support durable purge maintenance"},
      {K::Repair, "cache runtime does not support quarantine repair maintenance"},
      {K::Quarantine, "cache runtime does not support durable quarantine maintenance"},
  };
  for (const auto& [kind, text] : cases) {
    // Purge goes out with a branch and the other three kinds without one. Scope is checked before
    // the cache answer is formed, so a request with the wrong scope would come back as an error
    // and not as the text expected here.
    const bool branch_needed = kind == K::Purge;
    auto r = run_maintenance(*rt.runtime,
                             MaintenanceRequest{branch_needed ? std::optional(main_branch()) : std::nullopt, kind});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->outcome, MaintenanceOutcome::Nothing);
    EXPECT_EQ(r->message, std::optional<std::string_view>(text));
    EXPECT_EQ(r->kind, kind);
    EXPECT_EQ(r->error_class, kNoStorageErrorClass);
  }
  // The WAL growth request differs from the four above: it reports Reclaimed and carries a
  // wal_growth section, but the decision inside that section stays empty on a cache runtime.
  auto wal = run_maintenance(*rt.runtime, MaintenanceRequest{std::nullopt, K::WalGrowthPolicy});
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal->outcome, MaintenanceOutcome::Reclaimed);
  ASSERT_TRUE(wal->wal_growth.has_value());
  EXPECT_FALSE(wal->wal_growth->decision.has_value());
}

TEST(RuntimeMaintenance, FlushFreezesTheActiveTableIntoALevelTable) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  put(h, main_branch(), "a", "1");
  put(h, main_branch(), "b", "2");
  // No rotation is requested beforehand. The flush has to freeze the active table itself, which is
  // why active rows and frozen tables are both zero afterwards.
  auto flushed = run_maintenance(h, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Flush});
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(flushed->outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_EQ(flushed->objects.size(), 1u);

  auto footprint = storage_footprint(h, StorageFootprintRequest{main_branch(), false});
  ASSERT_TRUE(footprint);
  // The whole vector is compared, so this demands a single level holding one table, not just a
  // total of one.
  EXPECT_EQ(footprint->levels.own_tables_per_level, std::vector<std::uint64_t>{1});
  EXPECT_EQ(footprint->levels.frozen_tables, 0u);
  EXPECT_EQ(footprint->levels.active_rows, 0u);
  // Everything stays readable, at every version.
  EXPECT_EQ(value_at(h, main_branch(), "a"), "1");
  EXPECT_EQ(value_at(h, main_branch(), "b", ReadTarget::at_version(2)), "2");
  // The two puts took versions 1 and 2. Key b was written at version 2, so a read at version 1
  // must still miss it once the rows have moved to a level table.
  EXPECT_EQ(value_at(h, main_branch(), "b", ReadTarget::at_version(1)), "<none>");
  put(h, main_branch(), "a", "3");
  EXPECT_EQ(value_at(h, main_branch(), "a"), "3");

  // A second flush has nothing frozen to publish.
  auto again = run_maintenance(h, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Flush});
  // The put of "3" above left a fresh row in the active table, so this flush can still have work
  // and its outcome is not pinned. It clears the way for the next request, which must find
  // nothing.
  ASSERT_TRUE(again);
  auto empty = run_maintenance(h, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Flush});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->outcome, MaintenanceOutcome::Nothing);
  EXPECT_EQ(empty->message, std::optional<std::string_view>("flush has no frozen state to publish"));
}

// A cache flush names its output with the same one-component rule as every
// other flush; a refused name leaves the frozen table in place.
TEST(RuntimeMaintenance, CacheFlushNamesAreSingleObjectComponents) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  put(h, main_branch(), "a", "1");
  struct Case {
    std::string seed;
    std::string object_id;
    const char* field;
    const char* reason;
  };
  // Each row spoils one of the two names and keeps the other valid, so the reported field shows
  // which one was refused. The explicit length 3 keeps the embedded zero byte; built from the
  // plain literal, the string would end at "a" and pass as a valid name.
  const Case cases[] = {
      {"", "ok", "table identity seed", "flush component must not be empty"},
      {"a/b", "ok", "table identity seed", "flush component must be a single object component"},
      {std::string("a\0b", 3), "ok", "table identity seed", "flush component must be a single object component"},
      {"ok", "", "table object id", "flush component must not be empty"},
      {"ok", std::string("a\0b", 3), "table object id", "flush component must be a single object component"},
  };
  auto shell = h.shell();
  with_cache_runtime(*shell, [&](CacheRuntime& r) {
    // The direct flush call below works on frozen tables, so the active table is rotated first.
    // One rotation gives exactly one frozen table to count later.
    ASSERT_TRUE(rotate_cache_active_table(r, main_branch()));
    for (const Case& c : cases) {
      auto refused = flush_cache_branch(r, CacheFlushRequest{main_branch(), c.seed, c.object_id});
      // A fatal assertion inside this lambda returns from the lambda, not from the test, so the
      // read after it still runs.
      ASSERT_FALSE(refused) << c.reason;
      const auto* config = refused.error().get_if<LifecycleError::InvalidConfig>();
      ASSERT_NE(config, nullptr) << refused.error().message();
      EXPECT_EQ(config->field.view(), c.field);
      EXPECT_EQ(config->reason.view(), c.reason);
    }
    // After five refusals the frozen table must still be there, unpublished. The valid names that
    // follow then flush that same table, and the final read finds its row.
    auto entry = registry_branch_entry(r.registry, main_branch());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state->frozen.size(), 1u);
    EXPECT_TRUE(flush_cache_branch(r, CacheFlushRequest{main_branch(), "ok", "ok"}));
  });
  EXPECT_EQ(value_at(h, main_branch(), "a"), "1");
}

TEST(RuntimeMaintenance, FootprintReportsMemoryBudgetAndBranches) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  ASSERT_TRUE(create_branch(h, branch_of(0x61)));
  put(h, main_branch(), "k", std::string(1000, 'v'));
  auto f = storage_footprint(h, StorageFootprintRequest{});
  ASSERT_TRUE(f) << f.error().message();
  // Creating a branch takes no commit version: after one branch creation and one put the counter
  // stands at 1.
  EXPECT_EQ(f->commit_counter, 1u);
  ASSERT_TRUE(f->memory_in_use.has_value());
  // The value alone is 1000 bytes, so with its key and bookkeeping the row must count for more
  // than that.
  EXPECT_GT(*f->memory_in_use, 1000u);
  EXPECT_GT(*f->budget_charged, 1000u);
  EXPECT_EQ(f->budget_pressure, 0);
  EXPECT_EQ(f->manifest_status, FootprintManifest::NotApplicable);
  // The branch every runtime starts with plus the one created above.
  EXPECT_EQ(f->branches.counted, 2u);
  EXPECT_EQ(f->closed, (std::array<std::uint8_t, 2>{0, 0}));
  ASSERT_TRUE(f->timeline.has_value());
  EXPECT_EQ(f->timeline->last_version, 1u);
  EXPECT_TRUE(f->maintenance.has_value());
  EXPECT_EQ(f->open_mode, OpenMode::Cache);
}

// Pressure steps from 0 to 2 at 80 percent of the limit (800 of 1000) and to 4 once usage exceeds
// it. Exactly full is still 2. A limit of 0 yields no pressure instead of a division by zero, and
// the UINT64_MAX pair catches a percentage computed by a multiplication that wraps.
TEST(RuntimeMaintenance, BudgetPressureLevels) {
  EXPECT_EQ(budget_pressure_level(799, 1000), 0);
  EXPECT_EQ(budget_pressure_level(800, 1000), 2);
  EXPECT_EQ(budget_pressure_level(1000, 1000), 2);
  EXPECT_EQ(budget_pressure_level(1001, 1000), 4);
  EXPECT_EQ(budget_pressure_level(5, 0), 0);
  EXPECT_EQ(budget_pressure_level(0, 1000), 0);
  EXPECT_EQ(budget_pressure_level(UINT64_MAX, UINT64_MAX), 2);
}

// A small budget makes the active table rotate after a few hundred rows.
OpenOptions small_budget(std::uint64_t bytes) {
  OpenOptions o;
  o.memory_budget = bytes;
  // Inline mode starts no worker threads, so the tests below do not depend on the timing of a
  // background worker.
  o.background_inline = 1;
  return o;
}

TEST(RuntimeMaintenance, ActiveTableRotatesAtItsSizeAndStaysReadable) {
  auto rt = open_cache(small_budget(4 << 20));  // rotation at ~335 KB
  const StorageRuntime& h = *rt.runtime;
  const std::string value(1000, 'x');
  // 600 values of 1000 bytes make about 600 KB, well past the rotation size, so at least one
  // rotation must happen along the way.
  for (int i = 0; i < 600; ++i) put(h, main_branch(), "key" + std::to_string(i), value);

  auto f = storage_footprint(h, StorageFootprintRequest{main_branch(), false});
  ASSERT_TRUE(f);
  std::uint64_t level_tables = 0;
  for (auto n : f->levels.own_tables_per_level) level_tables += n;
  // A rotated table may still be frozen or already flushed to a level, so both places are added
  // up.
  EXPECT_GE(level_tables + f->levels.frozen_tables, 1u) << "the active table was frozen at least once";
  EXPECT_LT(f->levels.active_rows, 600u);
  for (int i = 0; i < 600; i += 37) EXPECT_EQ(value_at(h, main_branch(), "key" + std::to_string(i)), value) << i;
  auto all = scan_prefix(h, PrefixScanRequest{{}, {}, {}, space(), b("key"), main_branch()});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 600u);
  // key5 is the sixth put and so has version 6. Reading at exactly that version shows that
  // rotation kept the early history.
  auto old = get(h, main_branch(), "key5", ReadTarget::at_version(6));
  ASSERT_TRUE(old && *old);
}

TEST(RuntimeMaintenance, CommitsBeyondTheMemoryBudgetAreRefused) {
  auto rt = open_cache(small_budget(4 << 20));
  const StorageRuntime& h = *rt.runtime;
  const std::string value(4000, 'y');
  std::optional<StorageApiError> refusal;
  int written = 0;
  for (int i = 0; i < 5000 && !refusal; ++i) {
    // Calls commit_batch directly because the put helper throws on a refused commit, and here the
    // refusal is the expected result.
    auto r = commit_batch(h, batch(main_branch(), {CommitMutation::put(space(), b("k" + std::to_string(i)), b(value))}));
    if (r) {
      ++written;
    } else {
      refusal = r.error();
    }
  }
  ASSERT_TRUE(refusal.has_value()) << "a 4 MiB budget cannot hold 20 MB of rows";
  EXPECT_EQ(refusal->code(), "resource_exhausted.storage_api.memory_budget");
  // 100 rows are about 400 KB, more than one active table holds under this budget. The refusal
  // must come from the whole budget, not from the first full table.
  EXPECT_GT(written, 100);
  // What was written stays readable, and the footprint shows the pressure.
  EXPECT_EQ(value_at(h, main_branch(), "k0"), value);
  auto f = storage_footprint(h, StorageFootprintRequest{});
  ASSERT_TRUE(f);
  // Level 2 begins at 80 percent of the budget.
  EXPECT_GE(f->budget_pressure, 2);
}

TEST(RuntimeMaintenance, MaterializationWithoutInheritedLayersHasNothingToDo) {
  auto rt = open_cache();
  auto r = run_maintenance(*rt.runtime, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Materialization});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->outcome, MaintenanceOutcome::Nothing);
  auto s = maintenance_status(*rt.runtime);
  ASSERT_TRUE(s);
  // A request with nothing to do still passes through the task queue and counts once at every
  // stage. The counters are read right after the call, so it must not return before its task has
  // completed.
  EXPECT_EQ(s->counters.enqueued, 1u);
  EXPECT_EQ(s->counters.started, 1u);
  EXPECT_EQ(s->counters.completed, 1u);
  EXPECT_EQ(s->queued_tasks, 0u);
}

}  // namespace
}  // namespace velmor::storage
