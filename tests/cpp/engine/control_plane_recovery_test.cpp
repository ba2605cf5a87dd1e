// Branch operations interrupted between their storage step and their catalog
// step are settled at the next open. A crash is simulated by leaving the
// pending entry (and the storage change) behind and loading the control plane
// again from the same storage.

#include <gtest/gtest.h>

#include "database_test_support.h"
#include "engine/branch/branch_operations.h"
#include "engine/database/control_plane_setup.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {
namespace {

using namespace testing;

// Each test puts the storage into the state a crash would leave, loads the control plane from it
// and checks three things: the pending entry, the storage branch and the catalog record. An
// interrupted create is undone, while a delete or merge that took effect in storage is carried
// over into the catalog. An operation that had no effect in storage leaves the catalog as it was.
// The control plane inside the test database knows nothing of the recovery, so later steps use the
// one returned by load. After settling, the pending index must still exist with an empty list, and
// the entry row must be gone.
void expect_no_pending(EngineStorage& storage, std::string_view name) {
  EXPECT_EQ(read_control(storage, pending_branch_index_key(), EngineStorageSpace::BranchCatalogRows),
            encode_branch_name_list(kPendingBranchIndexFamily, {}).value());
  EXPECT_EQ(read_control(storage, pending_branch_key(name), EngineStorageSpace::BranchCatalogRows), std::nullopt);
}

// For loads that must succeed. Without a control plane there is nothing to return, so a failure is
// reported with its text and the test program is aborted. Tests that expect a refusal call
// load_control_plane directly.
ControlPlane load(EngineStorage& storage) {
  auto loaded = load_control_plane(storage, std::nullopt);
  if (!loaded) {
    ADD_FAILURE() << loaded.error().display();
    std::abort();
  }
  return std::move(*loaded);
}

TEST(PendingBranchRecovery, CreateThatReachedStorageButNotTheCatalogIsUndone) {
  Database db = open_cache_database();
  const BranchRecord pending = new_branch_record("feature", 1);
  write_pending(db.storage(), pending, PendingBranchOperationKind::Create);
  // Storage now has the branch at generation 1 while the catalog has never heard of it, which is
  // the state after a crash between the two steps.
  ASSERT_TRUE(ensure_storage_branch(db.storage(), pending.storage_branch_id, 1).has_value());

  ControlPlane plane = load(db.storage());
  expect_no_pending(db.storage(), "feature");
  EXPECT_FALSE(lookup_storage_branch(db.storage(), pending.storage_branch_id).value());
  // find_active skips deleted records and find_record does not, so the two checks together show
  // that the undone create left a deleted record behind.
  ASSERT_EQ(plane.find_active("feature"), nullptr);
  // The catalog remembers the generation storage used, so the name can be
  // created again.
  ASSERT_NE(plane.find_record("feature"), nullptr);
  EXPECT_EQ(plane.find_record("feature")->generation, 1u);
  // Uses the recovered control plane, because the one in db has no record of the used generation.
  // With generation 1 remembered as deleted, the new branch gets 2.
  auto again = create_branch(db.storage(), plane, "feature");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->generation, 2u);
  EXPECT_EQ(again->status, BranchStatus::Active);
  EXPECT_TRUE(load_control_plane(db.storage(), std::nullopt).has_value());
}

TEST(PendingBranchRecovery, RecreateOfADeletedNameThatReachedStorageIsUndone) {
  Database db = open_cache_database();
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
  ASSERT_TRUE(delete_branch(db.storage(), db.control_plane(), "feature").has_value());
  // Generation 1 was used by the create and delete above, so the repeated create is announced with
  // 2.
  BranchRecord pending = new_branch_record("feature", 2);
  write_pending(db.storage(), pending, PendingBranchOperationKind::Create);
  // Runs the storage step alone, at the generation named in the pending record.
  ASSERT_TRUE(run_storage_branch_operation(db.storage(), pending.storage_branch_id, StorageBranchOperation::create(), 2)
                  .has_value());

  ControlPlane plane = load(db.storage());
  expect_no_pending(db.storage(), "feature");
  EXPECT_FALSE(lookup_storage_branch(db.storage(), pending.storage_branch_id).value());
  // The record moves from generation 1 to 2 although the create was undone, since storage has
  // already used 2. Leaving it at 1 would make the next create ask for 2 again. It gets 3 instead.
  EXPECT_EQ(plane.find_record("feature")->generation, 2u);
  EXPECT_FALSE(plane.find_record("feature")->is_active());
  auto again = create_branch(db.storage(), plane, "feature");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->generation, 3u);
}

TEST(PendingBranchRecovery, CreateThatNeverReachedStorageLeavesNoTrace) {
  Database db = open_cache_database();
  write_pending(db.storage(), new_branch_record("feature", 1), PendingBranchOperationKind::Create);
  ControlPlane plane = load(db.storage());
  expect_no_pending(db.storage(), "feature");
  // No generation was used in storage, so no deleted record is needed and the name stays unknown.
  // The catalog holds just "default".
  EXPECT_EQ(plane.find_record("feature"), nullptr);
  EXPECT_EQ(plane.catalog().size(), 1u);
}

TEST(PendingBranchRecovery, DeleteThatReachedStorageMarksTheRecordDeleted) {
  Database db = open_cache_database();
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
  const BranchRecord feature = db.control_plane().catalog().at("feature");
  // The pending entry carries the record while it is still active. The deleted status is set by
  // the recovery.
  write_pending(db.storage(), feature, PendingBranchOperationKind::Delete);
  // Deletes at the branch's current generation. Unlike a create, this is not undone: the data is
  // gone from storage, so the catalog has to follow.
  ASSERT_TRUE(run_storage_branch_operation(db.storage(), feature.storage_branch_id, StorageBranchOperation::del(),
                                           feature.generation)
                  .has_value());

  ControlPlane plane = load(db.storage());
  expect_no_pending(db.storage(), "feature");
  ASSERT_NE(plane.find_record("feature"), nullptr);
  EXPECT_FALSE(plane.find_record("feature")->is_active());
  // The one active branch left is "default".
  EXPECT_EQ(plane.active_branch_count(), 1u);
}

TEST(PendingBranchRecovery, DeleteThatNeverReachedStorageKeepsTheBranch) {
  Database db = open_cache_database();
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
  // The storage step is left out, so the branch is still there and the announced delete is
  // dropped.
  write_pending(db.storage(), db.control_plane().catalog().at("feature"), PendingBranchOperationKind::Delete);
  ControlPlane plane = load(db.storage());
  expect_no_pending(db.storage(), "feature");
  EXPECT_NE(plane.find_active("feature"), nullptr);
  // The earlier in-memory catalog is a fair reference here because the recovery must not change
  // any record.
  EXPECT_EQ(plane.catalog(), db.control_plane().catalog());
}

TEST(PendingBranchRecovery, MergeWhoseCommitLandedRecordsTheTargetHead) {
  Database db = open_cache_database();
  ASSERT_TRUE(create_branch(db.storage(), db.control_plane(), "feature").has_value());
  BranchRecord target = db.control_plane().catalog().at("default");
  const BranchRecord source = db.control_plane().catalog().at("feature");
  // The pending entry is written before the merge commit, so its merged version and timestamp are
  // not known yet. It holds 0 and no timestamp, while the source merged version 7 is already
  // final.
  target.merge_parent = MergeParent{source.name, source.branch_id, source.generation, 0, std::nullopt, 7};
  write_pending(db.storage(), target, PendingBranchOperationKind::Merge);
  // The merge's commit on the target.
  std::vector<RowMutation> rows;
  rows.push_back(RowMutation::put(
      StorageRowKey{build_row_key(RowFamily::KvPair, "default", "k"), target.storage_branch_id, EngineStorageSpace::KvRows},
      storage::bytes_of("v")));
  // A plain commit of one row stands in for the merge. The recovery sees that the target has moved
  // on, not what was written.
  auto landed = commit_rows(db.storage(), RowCommitRequest{std::nullopt, std::move(rows), target.storage_branch_id});
  ASSERT_TRUE(landed.has_value());

  ControlPlane plane = load(db.storage());
  expect_no_pending(db.storage(), "default");
  const BranchRecord& merged = plane.catalog().at("default");
  ASSERT_TRUE(merged.merge_parent.has_value());
  // The 0 from the pending entry is replaced by the version of the commit, and the missing
  // timestamp is filled in from the same commit. The source merged version is passed through
  // unchanged.
  EXPECT_EQ(merged.merge_parent->merged_at, landed->version);
  EXPECT_EQ(merged.merge_parent->merged_timestamp, std::optional<std::uint64_t>(landed->timestamp));
  EXPECT_EQ(merged.merge_parent->source_merged_version, std::optional<std::uint64_t>(7));
}

TEST(PendingBranchRecovery, MergeWhoseCommitDidNotLandChangesNothing) {
  Database db = open_cache_database();
  BranchRecord target = db.control_plane().catalog().at("default");
  // The merged version 1000000 lies far beyond the head of a fresh database, so the target does
  // not count as having reached the merge. Compare the 0 in the test above, which the head has
  // passed.
  target.merge_parent = MergeParent{"feature", BranchId{}, 1, 1000000, std::nullopt, std::nullopt};
  write_pending(db.storage(), target, PendingBranchOperationKind::Merge);
  ControlPlane plane = load(db.storage());
  expect_no_pending(db.storage(), "default");
  // The merge parent from the pending entry must not leak into the catalog, even though the entry
  // itself is removed.
  EXPECT_FALSE(plane.catalog().at("default").merge_parent.has_value());
}

TEST(PendingBranchRecovery, DamagedPendingEntryRefusesTheOpen) {
  Database db = open_cache_database();
  storage::Bytes bad = encode_pending_branch_record(new_branch_record("feature", 1), PendingBranchOperationKind::Create);
  // The kind byte comes right after the family id, the zero byte and the version, hence the + 2.
  // Kind 3 is not a known operation.
  bad[kPendingBranchRecordFamily.size() + 2] = 3;
  std::vector<RowMutation> mutations;
  // The index must list the name as well, since it is the index that leads the load to the entry.
  mutations.push_back(RowMutation::put(control_row(pending_branch_index_key(), EngineStorageSpace::BranchCatalogRows),
                                       encode_branch_name_list(kPendingBranchIndexFamily, {"feature"}).value()));
  mutations.push_back(
      RowMutation::put(control_row(pending_branch_key("feature"), EngineStorageSpace::BranchCatalogRows), bad));
  // Both rows go into one commit, so the index and its entry appear together.
  commit_control(db.storage(), std::move(mutations));
  expect_error(load_control_plane(db.storage(), std::nullopt), "data_loss.engine.branch_catalog",
               "pending branch record has an invalid operation kind");

  // A listed pending name without its entry.
  Database other = open_cache_database();
  // Writes the index alone. Skipping a name without an entry would lose track of an operation that
  // may have changed storage, so the open is refused.
  put_control(other.storage(), pending_branch_index_key(), EngineStorageSpace::BranchCatalogRows,
              encode_branch_name_list(kPendingBranchIndexFamily, {"ghost"}).value());
  expect_error(load_control_plane(other.storage(), std::nullopt), "data_loss.engine.control_plane_missing",
               "required control-plane row is missing");
}

TEST(PendingBranchRecovery, EveryListedNameIsSettledInOrder) {
  Database db = open_cache_database();
  const BranchRecord first = new_branch_record("first", 1);
  const BranchRecord second = new_branch_record("second", 1);
  // Built by hand because this test needs two names in one pending index, with both entries
  // written in the same commit.
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(control_row(pending_branch_index_key(), EngineStorageSpace::BranchCatalogRows),
                                       encode_branch_name_list(kPendingBranchIndexFamily, {"first", "second"}).value()));
  mutations.push_back(RowMutation::put(control_row(pending_branch_key("first"), EngineStorageSpace::BranchCatalogRows),
                                       encode_pending_branch_record(first, PendingBranchOperationKind::Create)));
  mutations.push_back(RowMutation::put(control_row(pending_branch_key("second"), EngineStorageSpace::BranchCatalogRows),
                                       encode_pending_branch_record(second, PendingBranchOperationKind::Create)));
  commit_control(db.storage(), std::move(mutations));
  // Only "second" reaches storage, so the two creates must end differently within one load.
  ASSERT_TRUE(ensure_storage_branch(db.storage(), second.storage_branch_id, 1).has_value());

  ControlPlane plane = load(db.storage());
  expect_no_pending(db.storage(), "first");
  expect_no_pending(db.storage(), "second");
  // The outcomes match the single-name tests: "first" leaves no record, while "second" keeps a
  // deleted one for its used generation and loses its storage branch.
  EXPECT_EQ(plane.find_record("first"), nullptr);
  ASSERT_NE(plane.find_record("second"), nullptr);
  EXPECT_FALSE(plane.find_record("second")->is_active());
  EXPECT_FALSE(lookup_storage_branch(db.storage(), second.storage_branch_id).value());
}

}  // namespace
}  // namespace velmor::engine
