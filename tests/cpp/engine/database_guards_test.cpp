// The guards in front of every command, in their order (open, latched
// failure, active branch), and the database-level operations behind them:
// wall-clock lookup, the remote origin and the one-shot commit timestamp.

#include <gtest/gtest.h>

#include <chrono>

#include "database_test_support.h"
#include "engine/branch/branch_operations.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/vector/vector_artifact_store.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {
namespace {

using namespace testing;

// Drives cache databases through their public handle and compares the exact error code and message
// of each refusal. State changes come from the branch operations, latch_failure or close, and the
// same scope and lookup calls are then asked again to see which check answers first. The later
// tests commit rows and read the resulting commit points back, or write a control row by hand to
// see how its reader reports it. Each test opens its own database, so a latch or a close cannot
// reach another test.
constexpr std::string_view kLatchedMessage =
    "engine control plane is unavailable after branch operation catalog update failed: "
    "conflict.engine.branch_generation";

// Goes straight to commit_rows, so neither the guards nor a scope take part. The row key carries
// the branch name while the row is addressed by the storage_branch_id of the record, so both must
// belong to the same branch. The leading nullopt means that no expected generation is enforced.
std::expected<CommitPoint, EngineError> put_kv(Database& db, std::string_view key) {
  const BranchRecord& record = db.control_plane().catalog().at("default");
  std::vector<RowMutation> rows;
  rows.push_back(RowMutation::put(StorageRowKey{build_row_key(RowFamily::KvPair, "default", key),
                                                record.storage_branch_id, EngineStorageSpace::KvRows},
                                  storage::bytes_of("v")));
  return commit_rows(db.storage(), RowCommitRequest{std::nullopt, std::move(rows), record.storage_branch_id});
}

TEST(DatabaseGuards, BranchScopesCheckOnlyWhatTheyNeed) {
  Database db = open_cache_database();
  // A branch scope is granted for a name the catalog lacks and just carries it. The data and
  // vector scopes need an active branch and refuse the same name.
  auto scope = db.branch_scope("missing");
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(scope->branch, "missing");
  expect_error(db.data_scope("missing", "default"), "not_found.engine.branch", "branch `missing` does not exist");
  expect_error(db.vector_scope("missing", "default"), "not_found.engine.branch", "branch `missing` does not exist");
  // Nothing here creates the space `docs`, and the scope is still granted: the space name is
  // passed along, not looked up.
  auto data = db.data_scope("default", "docs");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->space, "docs");
  // Comparing addresses shows that the scope refers to the control plane of this database and not
  // to a copy, which is how a later change can be noticed through an old scope.
  EXPECT_EQ(&data->control_plane, &db.control_plane());
  auto vector = db.vector_scope("default", "docs");
  ASSERT_TRUE(vector.has_value());
  EXPECT_EQ(&vector->vector_artifacts, &db.vector_artifacts());
  EXPECT_FALSE(db.vector_artifacts().root().has_value());
}

TEST(DatabaseGuards, DeletedBranchCountsAsAbsent) {
  Database db = open_cache_database();
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
  // Both scopes are granted before the delete, so the refusals further down can only come from the
  // deletion.
  EXPECT_TRUE(db.data_scope("feature", "default").has_value());
  EXPECT_TRUE(db.vector_scope("feature", "default").has_value());
  ASSERT_TRUE(delete_branch(db.storage(), db.control_plane(), "feature").has_value());
  // Deletion keeps the record in the catalog. find_record still returns it, while lend_active and
  // the scopes treat the branch as absent, so code that needs a live branch must not rely on
  // find_record alone.
  ASSERT_NE(db.control_plane().find_record("feature"), nullptr);
  expect_error(db.control_plane().lend_active("feature"), "not_found.engine.branch", "branch `feature` does not exist");
  expect_error(db.data_scope("feature", "default"), "not_found.engine.branch", "branch `feature` does not exist");
  expect_error(db.vector_scope("feature", "default"), "not_found.engine.branch", "branch `feature` does not exist");
  // On a live branch the instant 1 gives a history error, so this answer also shows that the
  // branch check runs before the clock lookup.
  expect_error(db.version_at_time("feature", 1), "not_found.engine.branch", "branch `feature` does not exist");
}

// A scope keeps the record its guard found; every data operation trusts it
// only while the control plane has not changed since. Once the branch is
// deleted, made again under its name, or the latch is set, the lent and the
// copied lookups both answer what a fresh lookup would.
TEST(DatabaseGuards, AScopesRecordServesOnlyWhileTheControlPlaneStands) {
  Database db = open_cache_database();
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
  auto scope = db.data_scope("feature", "default");
  ASSERT_TRUE(scope.has_value());
  // The number is copied out now because the record behind the scope is not to be relied on after
  // the delete and re-create below.
  const std::uint64_t first_generation = scope->record->generation;
  auto lent = find_branch(*scope);
  ASSERT_TRUE(lent.has_value());
  // While nothing has changed, the lookup hands back the very pointer the scope holds.
  EXPECT_EQ(*lent, scope->record);
  ASSERT_TRUE(resolve_branch(*scope).has_value());

  ASSERT_TRUE(delete_branch(db.storage(), db.control_plane(), "feature").has_value());
  expect_error(find_branch(*scope), "not_found.engine.branch", "branch `feature` does not exist");
  expect_error(resolve_branch(*scope), "not_found.engine.branch", "branch `feature` does not exist");

  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
  // The old scope finds the new branch by its name. The differing generation tells the new record
  // from the one the scope was made with.
  auto again = find_branch(*scope);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, db.control_plane().find_active("feature"));
  EXPECT_NE((*again)->generation, first_generation);
  auto copied = resolve_branch(*scope);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->generation, (*again)->generation);
  EXPECT_EQ(copied->storage_branch_id, (*again)->storage_branch_id);

  // This scope has to be taken before the latch is set, since data_scope itself would refuse
  // afterwards.
  auto fresh = db.data_scope("feature", "default");
  ASSERT_TRUE(fresh.has_value());
  db.control_plane().latch_failure("conflict.engine.branch_generation");
  expect_error(find_branch(*fresh), "unavailable.engine.control_plane", kLatchedMessage);
  expect_error(resolve_branch(*fresh), "unavailable.engine.control_plane", kLatchedMessage);
}

TEST(DatabaseGuards, LatchedFailureComesAfterTheOpenCheckAndBeforeTheBranchCheck) {
  Database db = open_cache_database();
  // The code given here becomes the tail of kLatchedMessage, so the two must be changed together.
  db.control_plane().latch_failure("conflict.engine.branch_generation");
  const std::string_view code = "unavailable.engine.control_plane";
  expect_error(db.branch_ops(), code, kLatchedMessage);
  expect_error(db.branch_scope("default"), code, kLatchedMessage);
  // Without the latch this name gives a not_found error. Getting the latch error shows that the
  // branch is not looked up first.
  expect_error(db.data_scope("missing", "default"), code, kLatchedMessage);
  expect_error(db.vector_scope("default", "default"), code, kLatchedMessage);
  expect_error(db.remote_origin(), code, kLatchedMessage);
  expect_error(db.record_remote_origin(RemoteOrigin{}), code, kLatchedMessage);
  expect_error(db.version_at_time("missing", 1), code, kLatchedMessage);
  // The open check and the system view do not consult the latch.
  EXPECT_TRUE(db.ensure_open().has_value());
  EXPECT_TRUE(db.system_view().has_value());

  // Closing succeeds with the latch still set. The latch is never cleared, yet the next call
  // reports the closed handle, which proves that the open check comes first.
  ASSERT_TRUE(db.close().has_value());
  expect_error(db.branch_ops(), "failed_precondition.engine.runtime_closed",
               "database handle is closed and cannot accept operations");
}

TEST(DatabaseOperations, VersionAtTimeResolvesTheWallClock) {
  Database db = open_cache_database();
  auto first = put_kv(db, "a");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->committed_at.has_value());
  auto second = put_kv(db, "b");
  ASSERT_TRUE(second.has_value());

  // Asking for the exact instant of a commit includes that commit.
  auto at_second = db.version_at_time("default", *second->committed_at);
  ASSERT_TRUE(at_second.has_value()) << at_second.error().display();
  EXPECT_EQ(*at_second, second->version);
  auto at_first = db.version_at_time("default", *first->committed_at);
  ASSERT_TRUE(at_first.has_value());
  // The lookup may land on a version from the first commit up to, but not including, the second.
  // With versions 5 and 8, for instance, 5, 6 and 7 would pass.
  EXPECT_GE(*at_first, first->version);
  EXPECT_LT(*at_first, second->version);

  auto before = db.version_at_time("default", 1);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().code(), "history_unavailable.engine.persistence_history");
  EXPECT_EQ(before.error().message(), "requested persistence history is unavailable");
  ASSERT_EQ(before.error().details().size(), 1u);
  EXPECT_EQ(before.error().details()[0].key, "reason");
  EXPECT_TRUE(before.error().details()[0].value.starts_with("wall-clock instant is before the first dated commit"));
}

TEST(DatabaseOperations, NextCommitTimestampIsOneShotAndUndated) {
  Database db = open_cache_database();
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The added 3,600,000,000 microseconds are one hour. With the stamp that far ahead, a following
  // commit stamped from the plain clock would come out lower, so the last check has something to
  // catch.
  const std::uint64_t imposed = static_cast<std::uint64_t>(now) + 3'600'000'000ULL;
  db.set_next_commit_timestamp(imposed);
  auto at = put_kv(db, "a");
  ASSERT_TRUE(at.has_value()) << at.error().display();
  EXPECT_EQ(at->timestamp, imposed);
  // An imposed timestamp orders the commit but is not a wall-clock date, so committed_at stays
  // empty. The next commit is dated again because the first one used up the imposed value.
  EXPECT_FALSE(at->committed_at.has_value());
  auto next = put_kv(db, "b");
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->committed_at.has_value());
  EXPECT_GT(next->timestamp, imposed);  // timestamps never go backwards
}

TEST(DatabaseOperations, RemoteOriginIsAbsentUntilRecordedAndTheLastOneWins) {
  Database db = open_cache_database();
  // The outer value() would throw on an error, so nullopt here means a successful read that found
  // no origin.
  EXPECT_EQ(db.remote_origin().value(), std::nullopt);
  RemoteOrigin first{1, "https://hub.example", "people", "main", "blake3:00", 5, {}};
  RemoteOrigin second{1, "https://hub.example", "movies", "main", "blake3:11", 6,
                      {{"main", "blake3:22", std::nullopt}, {"dev", "blake3:33", 0}}};
  ASSERT_TRUE(db.record_remote_origin(first).has_value());
  ASSERT_TRUE(db.record_remote_origin(second).has_value());
  EXPECT_EQ(db.remote_origin().value(), std::optional<RemoteOrigin>(second));

  // A damaged row is data loss.
  put_control(db.storage(), remote_origin_key(), EngineStorageSpace::IdentityRows, storage::bytes_of("\x01{}"));
  // The row was written straight to storage, past record_remote_origin. That this read sees it
  // shows that the origin is read from storage again and not answered from the earlier result.
  auto damaged = db.remote_origin();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().code(), "data_loss.engine.control_plane");
  EXPECT_TRUE(damaged.error().message().starts_with("remote origin record failed to decode: "));
}

}  // namespace
}  // namespace velmor::engine
