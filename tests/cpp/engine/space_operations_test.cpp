// The four space operations: list, create, exists and delete (small, large
// and half-finished deletions), and their refusals.

#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "engine/branch/branch_operations.h"
#include "engine/codec/space_records_codec.h"
#include "engine/space/product_spaces.h"
#include "engine/space/space_catalog.h"
#include "engine/space/space_mutations.h"

namespace velmor::engine {
namespace {

using testing::EngineDatabase;

// Drives the public operations, with helpers that write and count rows beneath them, so a test can
// check the stored rows apart from what the catalog lists.
class SpaceOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.ok()); }

  // `count` kv rows in the space, in chunks the commit path takes.
  void fill(std::string_view space, std::size_t count) {
    std::vector<RowMutation> rows;
    for (std::size_t i = 0; i < count; ++i) {
      rows.push_back(env.row_put("default", RowFamily::KvPair, space, "key" + std::to_string(i),
                                 testing::text_bytes("v")));
      // Commits at every 1000 rows and once more at the last row: 2047 rows go in as 1000, 1000
      // and 47. A count of zero commits nothing.
      if (rows.size() == 1000 || i + 1 == count) {
        env.commit("default", space, std::move(rows));
        // A moved-from vector has an unspecified size, so it is cleared before it is filled again.
        rows.clear();
      }
    }
  }

  // Scans the storage rows by the space's key prefix without asking the catalog, so it also counts
  // rows of a space that is no longer listed.
  std::size_t live_kv_rows(std::string_view space) {
    auto rows = scan_prefix_rows(env.storage(), env.record("default").storage_branch_id, EngineStorageSpace::KvRows,
                                 build_row_key(RowFamily::KvPair, space), AsOfPoint::latest(), std::nullopt,
                                 std::nullopt);
    EXPECT_TRUE(rows.has_value());
    std::size_t live = 0;
    // The scan returns tombstones as well, so deleted rows have to be left out of the count here.
    for (const EngineRow& row : *rows) live += row.is_tombstone ? 0 : 1;
    return live;
  }

  EngineDatabase env;
};

TEST_F(SpaceOperationsTest, CreateListAndExists) {
  auto created = create_space(env.storage(), env.plane(), "default", "logs");
  ASSERT_OK(created);
  EXPECT_TRUE(created->created);
  EXPECT_EQ(created->space, "logs");
  ASSERT_TRUE(created->commit.has_value());
  EXPECT_EQ(created->commit->put_count, 1u);
  EXPECT_EQ(created->commit->delete_count, 0u);

  auto again = create_space(env.storage(), env.plane(), "default", "logs");
  ASSERT_OK(again);
  EXPECT_FALSE(again->created);
  // Creating a listed space succeeds without a commit, so callers must check the optional before
  // they read it.
  EXPECT_FALSE(again->commit.has_value());

  ASSERT_OK(create_space(env.storage(), env.plane(), "default", "Alpha"));
  auto listed = list_spaces(env.storage(), env.plane(), "default");
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"Alpha", "default", "logs"}));

  auto exists = space_exists(env.storage(), env.plane(), "default", "logs");
  ASSERT_OK(exists);
  EXPECT_TRUE(*exists);
  // "log" is a prefix of the listed "logs", so this fails if names are matched by anything less
  // than the whole name.
  auto missing = space_exists(env.storage(), env.plane(), "default", "log");
  ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(SpaceOperationsTest, MissingOrDeletedBranchIsNotFoundForEveryOperation) {
  // "gone" has existed and "never" has not; both must give the same code and the same message.
  ASSERT_OK(create_branch(env.storage(), env.plane(), "gone"));
  ASSERT_OK(delete_branch(env.storage(), env.plane(), "gone"));
  for (const char* branch : {"gone", "never"}) {
    SCOPED_TRACE(branch);
    const std::string message = std::string("branch `") + branch + "` does not exist";
    EXPECT_ENGINE_ERROR(list_spaces(env.storage(), env.plane(), branch), "not_found.engine.branch", message);
    EXPECT_ENGINE_ERROR(create_space(env.storage(), env.plane(), branch, "s"), "not_found.engine.branch", message);
    EXPECT_ENGINE_ERROR(space_exists(env.storage(), env.plane(), branch, "s"), "not_found.engine.branch", message);
    EXPECT_ENGINE_ERROR(delete_space(env.storage(), env.plane(), branch, "s", true), "not_found.engine.branch",
                        message);
  }
  // "default" is refused before the branch is even looked up.
  EXPECT_ENGINE_ERROR(delete_space(env.storage(), env.plane(), "never", "default", true),
                      "invalid_argument.engine.space_delete_default", "default product space cannot be deleted");
}

TEST_F(SpaceOperationsTest, LatchedControlPlaneAnswersFirst) {
  // From here on the control plane stays failed, and the code latched here is appended to the
  // message that later calls return.
  env.plane().latch_failure("unavailable.engine.persistence");
  const std::string latched =
      "engine control plane is unavailable after branch operation catalog update failed: "
      "unavailable.engine.persistence";
  EXPECT_ENGINE_ERROR(list_spaces(env.storage(), env.plane(), "default"), "unavailable.engine.control_plane",
                      latched);
  // The branch "missing" would give a not-found error on a working control plane. Getting the
  // latched error shows that the latch is tested before the branch is looked up.
  EXPECT_ENGINE_ERROR(create_space(env.storage(), env.plane(), "missing", "s"), "unavailable.engine.control_plane",
                      latched);
}

TEST_F(SpaceOperationsTest, DeleteOfUnlistedAndEmptySpaces) {
  // Deleting an unlisted space is a success with nothing done, whichever way `force` is set, and
  // the result echoes the flag.
  for (bool force : {false, true}) {
    auto absent = delete_space(env.storage(), env.plane(), "default", "nothing", force);
    ASSERT_OK(absent);
    EXPECT_FALSE(absent->deleted);
    EXPECT_EQ(absent->deleted_rows, 0u);
    EXPECT_FALSE(absent->commit.has_value());
    EXPECT_EQ(absent->force, force);
  }
  ASSERT_OK(create_space(env.storage(), env.plane(), "default", "empty"));
  auto deleted = delete_space(env.storage(), env.plane(), "default", "empty", false);
  ASSERT_OK(deleted);
  EXPECT_TRUE(deleted->deleted);
  EXPECT_EQ(deleted->deleted_rows, 0u);
  // Unlisting the space still takes a commit, but its delete count is 0: it counts the rows of the
  // space, not the catalog rows.
  ASSERT_TRUE(deleted->commit.has_value());
  EXPECT_EQ(deleted->commit->delete_count, 0u);
  // Reads the record row directly, because the listing alone could not tell a removed record from
  // one left marked as deleting.
  auto record = read_point_value(env.storage(), space_record_row(env.record("default").storage_branch_id, "empty"),
                                 AsOfPoint::latest());
  ASSERT_OK(record);
  EXPECT_FALSE(record->has_value());
  auto listed = list_spaces(env.storage(), env.plane(), "default");
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"default"});
}

TEST_F(SpaceOperationsTest, NonEmptySpaceNeedsForce) {
  env.put_kv("default", "logs", "a", "1");
  EXPECT_ENGINE_ERROR(delete_space(env.storage(), env.plane(), "default", "logs", false),
                      "failed_precondition.engine.space_not_empty",
                      "product space `logs` contains visible data; retry with force=true to delete it");
  // The refusal has to come before anything is written, so the row is still readable.
  EXPECT_EQ(env.get_kv("default", "logs", "a"), "1");
}

TEST_F(SpaceOperationsTest, ForcedDeletionCommitsOnceBelowTheChunkAndInPhasesFromIt) {
  struct Case {
    std::size_t rows;
    std::uint64_t commits;  // marking, row chunks, record delete
  };
  // Rows go in chunks of 2048. 2047 rows fit in one commit with the catalog change; 2048 take
  // marking, one chunk and the record delete, which is 3; 4097 take three chunks (2048, 2048, 1)
  // plus those two, which is 5.
  for (const Case c : {Case{2047, 1}, Case{2048, 3}, Case{4097, 5}}) {
    SCOPED_TRACE(c.rows);
    const std::string space = "big" + std::to_string(c.rows);
    fill(space, c.rows);
    // Taken after the fill, so the difference below counts only the commits of the deletion.
    const std::uint64_t before = env.latest_version("default");
    auto deleted = delete_space(env.storage(), env.plane(), "default", space, true);
    ASSERT_OK(deleted);
    EXPECT_TRUE(deleted->deleted);
    EXPECT_EQ(deleted->deleted_rows, c.rows);
    ASSERT_TRUE(deleted->commit.has_value());
    EXPECT_EQ(deleted->commit->put_count, 0u);
    // The count is summed over all chunks and again leaves out the catalog rows, while the commit
    // point on the next line is that of the last phase.
    EXPECT_EQ(deleted->commit->delete_count, c.rows);
    EXPECT_EQ(deleted->commit->point.version, env.latest_version("default"));
    EXPECT_EQ(env.latest_version("default") - before, c.commits);
    EXPECT_EQ(live_kv_rows(space), 0u);
    auto exists = space_exists(env.storage(), env.plane(), "default", space);
    ASSERT_OK(exists);
    EXPECT_FALSE(*exists);
    // The space being unlisted is not enough: a record still marked deleting would make the next
    // delete, create or write take up the deletion again.
    auto pending = space_deletion_pending(env.storage(), env.record("default"), space, AsOfPoint::latest());
    ASSERT_OK(pending);
    EXPECT_FALSE(*pending);
  }
}

// A large deletion that stopped after its marking commit: the space is out of
// the index, its record says deleting and its rows are still there.
class HalfDeletedSpaceTest : public SpaceOperationsTest {
 protected:
  void SetUp() override {
    SpaceOperationsTest::SetUp();
    fill("logs", 3);
    const BranchRecord rec = env.record("default");
    // The list is the index as it will stand without "logs", and the last argument asks for the
    // record to be marked deleting instead of removed. Committing just this stops where a large
    // deletion would be after its first phase.
    auto marking = space_removal_mutations(rec, "logs", {"default"}, true);
    ASSERT_OK(marking);
    RowCommitRequest request{rec.generation, std::move(*marking), rec.storage_branch_id};
    ASSERT_OK(commit_rows(env.storage(), request));
  }
};

TEST_F(HalfDeletedSpaceTest, DeleteFinishesTheEarlierDeletion) {
  auto listed = list_spaces(env.storage(), env.plane(), "default");
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"default"});
  // Three rows are still live, yet `force` is not needed as it is for a listed space with data:
  // the space is already out of the index, and this call only finishes the work.
  auto deleted = delete_space(env.storage(), env.plane(), "default", "logs", false);
  ASSERT_OK(deleted);
  EXPECT_TRUE(deleted->deleted);
  EXPECT_EQ(deleted->deleted_rows, 3u);
  EXPECT_EQ(live_kv_rows("logs"), 0u);
  auto pending = space_deletion_pending(env.storage(), env.record("default"), "logs", AsOfPoint::latest());
  ASSERT_OK(pending);
  EXPECT_FALSE(*pending);
}

TEST_F(HalfDeletedSpaceTest, NextWriteFinishesTheDeletionBeforeAddingTheSpace) {
  env.put_kv("default", "logs", "fresh", "1");
  // One row, not four: the three old rows must be gone before the space is listed again, or they
  // would reappear in it beside the new one.
  EXPECT_EQ(live_kv_rows("logs"), 1u);
  EXPECT_EQ(env.get_kv("default", "logs", "fresh"), "1");
  auto listed = list_spaces(env.storage(), env.plane(), "default");
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"default", "logs"}));
}

TEST_F(HalfDeletedSpaceTest, CreateFinishesTheDeletionAndReportsCreated) {
  auto created = create_space(env.storage(), env.plane(), "default", "logs");
  ASSERT_OK(created);
  // The space was not in the index, so this counts as a creation even though a record for it
  // existed, and the new space starts with no rows.
  EXPECT_TRUE(created->created);
  EXPECT_EQ(live_kv_rows("logs"), 0u);
}

}  // namespace
}  // namespace velmor::engine
