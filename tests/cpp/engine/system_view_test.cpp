// The system views: info, health (component states and the overall status),
// metrics, storage, describe, config and the configuration key lookup.

#include <gtest/gtest.h>

#include <limits>

#include "database_test_support.h"
#include "engine/branch/branch_operations.h"
#include "engine/database/row_family_census.h"
#include "engine/codec/space_records_codec.h"
#include "engine/control/system_views.h"
#include "engine/persistence/row_key.h"
#include "engine/space/space_catalog.h"

namespace velmor::engine {
namespace {

using namespace testing;

// Unwraps the result at once, so a test calling this relies on the database being able to hand out
// a view.
SystemView view_of(Database& db) { return db.system_view().value(); }

// Writes rows straight to storage on the named branch, which must already be in the catalog
// because its record is read with at(). The ASSERT needs a void function and, on failure, returns
// only from this helper. The calling test carries on, so later expectations may fail as well.
void commit_on(Database& db, std::string_view branch, std::vector<RowMutation> rows) {
  const BranchRecord& record = db.control_plane().catalog().at(std::string(branch));
  // Overwrites the branch in each row key with the storage id of the target branch. That is why
  // the builders below can leave the branch empty and still serve every branch.
  for (RowMutation& row : rows) row.row.branch = record.storage_branch_id;
  auto committed = commit_rows(db.storage(), RowCommitRequest{std::nullopt, std::move(rows), record.storage_branch_id});
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
}

// Builds a put with a fixed one-byte value, which is enough for tests that count rows and never
// read them back. The branch is left empty, so the mutation has to go through commit_on.
RowMutation put_row(RowFamily family, std::string_view space, std::string_view suffix) {
  return RowMutation::put(StorageRowKey{build_row_key(family, space, suffix), {}, family_storage_space(family)},
                          storage::bytes_of("v"));
}

// Must build its key exactly as put_row does. The same family, space and suffix are what make the
// delete hit the row written earlier.
RowMutation delete_row(RowFamily family, std::string_view space, std::string_view suffix) {
  return RowMutation::del(StorageRowKey{build_row_key(family, space, suffix), {}, family_storage_space(family)});
}

TEST(SystemViews, PingInfoAndConfig) {
  Database db = open_cache_database();
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
  const SystemView view = view_of(db);
  EXPECT_EQ(Database::ping(view), "1.2.7");

  auto info = Database::info(view, std::nullopt);
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->version, "1.2.7");
  EXPECT_EQ(info->target, DatabaseTarget::Cache);
  EXPECT_TRUE(info->created);
  EXPECT_FALSE(info->durable);
  EXPECT_EQ(info->default_branch, "default");
  // The default branch plus `feature`.
  EXPECT_EQ(info->branch_count, 2u);
  EXPECT_EQ(info->space_count, 1u);
  // Compared with the facts recorded at open and not with a literal, so the check holds whatever
  // budget the database was opened with.
  EXPECT_EQ(info->memory_budget, db.open_facts().memory_budget);
  EXPECT_TRUE(info->open);
  // The default branch name is reported whatever branch was named.
  EXPECT_EQ(Database::info(view, "feature")->default_branch, "default");
  expect_error(Database::info(view, "missing"), "not_found.engine.branch", "branch `missing` does not exist");

  const DatabaseConfig config = Database::config(view);
  EXPECT_EQ(config.target, DatabaseTarget::Cache);
  EXPECT_TRUE(config.created);
  EXPECT_FALSE(config.durable);
  EXPECT_EQ(config.default_branch, "default");
  EXPECT_EQ(target_name(config.target), "cache");
  EXPECT_EQ(target_name(DatabaseTarget::DurableLocal), "durable_local");
  EXPECT_EQ(memory_budget_source_name(MemoryBudgetSource::DerivedFromHost), "derived_from_host");
}

// A key is trimmed, then ASCII lower-cased, then matched whole: " \tTARGET\n" becomes "target" and
// yields "cache", while "target_" matches nothing.
TEST(SystemViews, ConfigKeyLookup) {
  // Opened with a default branch other than the usual `default`, so the lookup has to return the
  // configured name.
  Database db = open_cache_database("main");
  const SystemView view = view_of(db);
  struct Case {
    std::string key;
    std::optional<std::string> value;
  };
  // The literal holding "durable" is split in two because a hex escape takes as many hex digits as
  // follow it. Joined up, the `d` would be read as part of the preceding escape.
  const Case cases[] = {
      {"default_branch", "main"},
      {" \tTARGET\n", "cache"},
      {"Created", "true"},
      {"\xE2\x80\x83" "durable\xC2\xA0", "false"},  // Unicode spaces are trimmed too
      {"unknown", std::nullopt},
      {"target_", std::nullopt},
      {"\xC3\x84rger", std::nullopt},  // non-ASCII letters are not lower-cased
  };
  for (const Case& c : cases) {
    auto value = config_get_value(view, c.key);
    // Two layers are checked here. The outer result must succeed even for an unknown key, and the
    // inner optional is then empty. Only a blank key is an error.
    ASSERT_TRUE(value.has_value()) << c.key;
    EXPECT_EQ(*value, c.value) << c.key;
  }
  // Each of these is blank once trimmed, so emptiness has to be tested after trimming and not on
  // the raw key.
  for (const std::string& empty : {std::string(), std::string(" \t\r\n"), std::string("\xE3\x80\x80")}) {
    expect_error(config_get_value(view, empty), "invalid_argument.engine.config_key", "config key must not be empty");
  }
}

TEST(SystemViews, HealthStates) {
  Database db = open_cache_database();
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "gone").has_value());
  ASSERT_TRUE(delete_branch(db.storage(), db.control_plane(), "gone").has_value());
  // Taken once and used to the end of the test. The corrupt state written further down shows up
  // through this same view, so health reads current storage and not a copy made here.
  const SystemView view = view_of(db);

  HealthReport plain = Database::health(view, std::nullopt);
  EXPECT_EQ(plain.status, HealthStatus::Healthy);
  // Without a named branch no space catalog is examined, and the field stays empty instead of
  // claiming a state.
  EXPECT_FALSE(plain.space_catalog.has_value());
  // `default` and `feature`; the deleted `gone` is not counted.
  EXPECT_EQ(plain.branch_count, 2u);
  EXPECT_EQ(plain.default_branch, "default");

  HealthReport healthy = Database::health(view, "feature");
  EXPECT_EQ(healthy.space_catalog, std::optional(ComponentStatus::Healthy));
  EXPECT_EQ(healthy.status, HealthStatus::Healthy);

  // A deleted branch is missing, not corrupt; info refuses it.
  HealthReport deleted = Database::health(view, "gone");
  // Health returns a plain report and not a result, so a branch that cannot be found appears as a
  // component state where info returns an error.
  EXPECT_EQ(deleted.space_catalog, std::optional(ComponentStatus::Missing));
  EXPECT_EQ(deleted.status, HealthStatus::Unhealthy);
  expect_error(Database::info(view, "gone"), "not_found.engine.branch", "branch `gone` does not exist");

  // A damaged space catalog is corrupt.
  const BranchRecord feature = db.control_plane().catalog().at("feature");
  std::vector<RowMutation> damage;
  // Replaces the stored index with one that lists only `zeta`. It encodes without error, so the
  // catalog is corrupt because of what it lists and not because its bytes are malformed.
  damage.push_back(RowMutation::put(StorageRowKey{space_index_key(), {}, EngineStorageSpace::BranchControlRows},
                                    encode_space_index({"zeta"}).value()));
  commit_on(db, "feature", std::move(damage));
  HealthReport corrupt = Database::health(view, "feature");
  EXPECT_EQ(corrupt.space_catalog, std::optional(ComponentStatus::Corrupt));
  EXPECT_EQ(corrupt.status, HealthStatus::Unhealthy);
  EXPECT_EQ(component_status_name(ComponentStatus::Corrupt), "corrupt");
  EXPECT_EQ(health_status_name(HealthStatus::Unhealthy), "unhealthy");
}

TEST(SystemViews, LatchedControlPlaneDegradesHealthAndStopsDescribe) {
  Database db = open_cache_database();
  // The code passed here comes back at the end of the describe error below, so the two strings
  // must stay the same.
  db.control_plane().latch_failure("conflict.engine.persistence");
  const SystemView view = view_of(db);
  HealthReport health = Database::health(view, "default");
  EXPECT_EQ(health.identity, ComponentStatus::Unavailable);
  EXPECT_EQ(health.registry, ComponentStatus::Unavailable);
  EXPECT_EQ(health.branch_catalog, ComponentStatus::Unavailable);
  // The space catalog rows were not touched. They count as unavailable because the control plane
  // has latched.
  EXPECT_EQ(health.space_catalog, std::optional(ComponentStatus::Unavailable));
  // Unavailable components give Degraded, whereas the missing and corrupt catalogs in the previous
  // test give Unhealthy.
  EXPECT_EQ(health.status, HealthStatus::Degraded);
  EXPECT_EQ(Database::metrics(view, std::nullopt)->control_status, HealthStatus::Degraded);
  // Info still answers after the latch, while describe refuses to.
  EXPECT_TRUE(Database::info(view, std::nullopt).has_value());
  expect_error(Database::describe(view, std::nullopt, std::nullopt, RowFamilyCensus{}),
               "unavailable.engine.control_plane",
               "engine control plane is unavailable after branch operation catalog update failed: "
               "conflict.engine.persistence");
}

TEST(SystemViews, Metrics) {
  Database db = open_cache_database();
  const SystemView view = view_of(db);
  auto metrics = Database::metrics(view, std::nullopt);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->target, DatabaseTarget::Cache);
  EXPECT_FALSE(metrics->durable);
  EXPECT_TRUE(metrics->open);
  EXPECT_EQ(metrics->branch_count, 1u);
  EXPECT_EQ(metrics->space_count, 1u);
  EXPECT_EQ(metrics->control_status, HealthStatus::Healthy);
  // Unlike health, metrics treats an unknown branch as an error.
  expect_error(Database::metrics(view, "missing"), "not_found.engine.branch", "branch `missing` does not exist");
}

TEST(SystemViews, StorageReportOfACacheDatabaseIsUnsupportedAfterTheBranchCheck) {
  Database db = open_cache_database();
  const SystemView view = view_of(db);
  // Both errors could apply to this call. Getting not_found shows that the branch is checked
  // before the storage capability.
  expect_error(Database::storage_report(view, "missing", false), "not_found.engine.branch",
               "branch `missing` does not exist");
  expect_error(Database::storage_report(view, std::nullopt, true), "unsupported.engine.persistence_capability",
               "the storage footprint needs a durable database; a cache database holds no durable objects");
}

TEST(SystemViews, StorageTotalBytes) {
  // The five parts that count add up to 110; the cases below add their WAL figures to that.
  StorageReport base;
  base.live_table_bytes = 100;
  base.unreferenced_bytes = 1;
  base.quarantined_bytes = 2;
  base.snapshot_bytes = 3;
  base.timeline_segment_bytes = 4;
  base.superseded_snapshot_bytes = 1000;  // never part of the total

  StorageReport retained = base;
  retained.wal_retained_bytes = 50;
  // 110 plus 50 of retained WAL.
  EXPECT_EQ(storage_report_total_bytes(retained), std::optional<std::uint64_t>(160));

  // Still carries the retained figure of 50. Once both split figures are set they replace it: 110
  // + 5 + 6 = 121, not 171.
  StorageReport split = retained;
  split.wal_reclaimable_bytes = 5;
  split.wal_tail_bytes = 6;
  EXPECT_EQ(storage_report_total_bytes(split), std::optional<std::uint64_t>(121));

  // Starts from the base, which has no retained figure to fall back on. One half of the split
  // alone leaves the total unknown.
  StorageReport half_split = base;
  half_split.wal_reclaimable_bytes = 5;
  EXPECT_EQ(storage_report_total_bytes(half_split), std::nullopt);

  StorageReport no_snapshot = retained;
  // An absent part makes the whole total unknown; it is not counted as zero.
  no_snapshot.snapshot_bytes.reset();
  EXPECT_EQ(storage_report_total_bytes(no_snapshot), std::nullopt);

  StorageReport huge = retained;
  // The other parts add 60 where only 10 is left before the limit, so the sum stops at the maximum
  // instead of wrapping round.
  huge.live_table_bytes = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_EQ(storage_report_total_bytes(huge), std::optional(std::numeric_limits<std::uint64_t>::max()));
}

TEST(SystemViews, DescribeCountsTheNamedSpaceAtTheHead) {
  Database db = open_cache_database();
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "b-second").has_value());
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "A-first").has_value());
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "gone").has_value());
  ASSERT_TRUE(delete_branch(db.storage(), db.control_plane(), "gone").has_value());
  std::vector<RowMutation> rows;
  rows.push_back(put_row(RowFamily::KvPair, "default", "a"));
  rows.push_back(put_row(RowFamily::KvPair, "default", "b"));
  rows.push_back(put_row(RowFamily::KvPair, "default", "c"));
  rows.push_back(put_row(RowFamily::JsonDocument, "default", "doc"));
  // Written without registering a space called `other`. It must stay out of the default space's
  // count and out of the list of spaces.
  rows.push_back(put_row(RowFamily::KvPair, "other", "x"));
  commit_on(db, "default", std::move(rows));
  std::vector<RowMutation> deletes;
  deletes.push_back(delete_row(RowFamily::KvPair, "default", "c"));
  // A second commit, so `c` has an older live version beneath its deletion. Counting past versions
  // would give 3 where the head holds 2.
  commit_on(db, "default", std::move(deletes));

  const SystemView view = view_of(db);
  auto described = Database::describe(view, std::nullopt, std::nullopt, RowFamilyCensus{});
  ASSERT_TRUE(described.has_value()) << described.error().display();
  EXPECT_EQ(described->version, "1.2.7");
  EXPECT_EQ(described->branch, "default");
  EXPECT_EQ(described->default_branch, "default");
  // Sorted by byte value and not by creation order, so the capital `A` comes first. The deleted
  // branch is left out.
  EXPECT_EQ(described->branches, (std::vector<std::string>{"A-first", "b-second", "default"}));
  // The row under `other` does not add a space here, yet describe can still count that space when
  // it is named, as checked below.
  EXPECT_EQ(described->spaces, std::vector<std::string>{"default"});
  EXPECT_EQ(described->kv_count, 2u);
  EXPECT_EQ(described->json_count, 1u);
  EXPECT_EQ(described->event_count, 0u);
  EXPECT_TRUE(described->vector_collections.empty());
  EXPECT_TRUE(described->graphs.empty());
  EXPECT_EQ(described->config.default_branch, "default");
  EXPECT_TRUE(described->capabilities.kv && described->capabilities.graph_core && described->capabilities.vector_index);
  EXPECT_FALSE(described->capabilities.arrow || described->capabilities.inference);

  EXPECT_EQ(Database::describe(view, "default", "other", RowFamilyCensus{})->kv_count, 1u);
  // This branch was created before the rows were committed to `default`, so it sees none of them.
  EXPECT_EQ(Database::describe(view, "b-second", std::nullopt, RowFamilyCensus{})->kv_count, 0u);
  expect_error(Database::describe(view, "gone", std::nullopt, RowFamilyCensus{}), "not_found.engine.branch",
               "branch `gone` does not exist");
}

}  // namespace
}  // namespace velmor::engine
