// Branch create, fork, delete, get and list over a cache database, with the
// catalog rows they leave behind.

#include <gtest/gtest.h>

#include <algorithm>

#include "branch_test_support.h"
#include "engine/branch/branch_catalog_writes.h"
#include "engine/branch/branch_operations.h"
#include "engine/codec/branch_catalog_codec.h"
#include "engine/codec/control_payload.h"
#include "engine/database/control_plane_setup.h"
#include "engine/space/product_spaces.h"
#include "engine/validation/branch_identity.h"

namespace velmor::engine {
namespace {

using testing::EngineDatabase;

// Each test gets a fresh fixture and so a fresh database. The catalog helpers read the stored
// rows, while `listed_names` asks the control plane, which lets a test compare what was persisted
// with what the plane holds in memory.
class BranchOperationsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no helper dereferences a database
  // that did not open.
  void SetUp() override { ASSERT_TRUE(env.ok()); }

  // Two kinds of nothing are told apart: a failed read marks the test as failed, while an absent
  // row is an ordinary `nullopt`. The caller sees the same empty result in both cases.
  std::optional<storage::Bytes> catalog_row(RowKey key) {
    auto value = read_point_value(
        env.storage(), StorageRowKey{std::move(key), kControlBranchId, EngineStorageSpace::BranchCatalogRows},
        AsOfPoint::latest());
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }
  // The row itself must exist, even for an empty list. An "is empty" check on the result therefore
  // also requires a stored index row that decodes.
  std::vector<std::string> stored_names(RowKey key, std::string_view family, std::string_view label) {
    auto row = catalog_row(std::move(key));
    EXPECT_TRUE(row.has_value());
    if (!row) return {};
    auto names = decode_branch_name_list(*row, family, label);
    EXPECT_TRUE(names.has_value());
    return names ? *names : std::vector<std::string>{};
  }
  // Every name the stored branch index holds (its first row and the addition
  // rows), ascending.
  std::vector<std::string> branch_index() {
    auto names = read_branch_index(env.storage());
    EXPECT_TRUE(names.has_value());
    if (!names) return {};
    std::sort(names->begin(), names->end());
    return *names;
  }
  std::vector<std::string> pending_index() {
    return stored_names(pending_branch_index_key(), kPendingBranchIndexFamily, kPendingBranchIndexLabel);
  }
  // A missing row is a normal answer, but a row that does not decode fails the test. Deleted
  // branches are returned too, since their record stays in the catalog.
  std::optional<BranchRecord> stored_record(std::string_view name) {
    auto row = catalog_row(branch_record_key(name));
    if (!row) return std::nullopt;
    auto record = decode_branch_record(*row);
    EXPECT_TRUE(record.has_value());
    return record ? std::optional<BranchRecord>(*record) : std::nullopt;
  }
  // The names keep the order `list_branches` gave them. Sorting here would hide an ordering error
  // from the tests that check it.
  std::vector<std::string> listed_names() {
    auto listed = list_branches(env.plane());
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> names;
    if (listed) {
      for (const BranchInfo& info : *listed) names.push_back(info.name);
    }
    return names;
  }

  EngineDatabase env;
};

TEST_F(BranchOperationsTest, CreatePersistsRecordIndexAndClearsThePendingEntryInOneStep) {
  auto created = create_branch(env.storage(), env.plane(), "feature");
  ASSERT_OK(created);
  EXPECT_EQ(created->name, "feature");
  // The identity depends on the name alone, so a test can compute it without asking the database.
  EXPECT_EQ(created->branch_id, derive_branch_id("feature"));
  EXPECT_EQ(created->generation, 1u);
  EXPECT_EQ(created->status, BranchStatus::Active);
  EXPECT_FALSE(created->parent.has_value());
  EXPECT_FALSE(created->deleted_at.has_value());

  EXPECT_EQ(branch_index(), (std::vector<std::string>{"default", "feature"}));
  // The branch passes through a pending index entry and a pending row while it is being created.
  // Both have to be gone afterwards, or the finished branch would still look unsettled.
  EXPECT_TRUE(pending_index().empty());
  EXPECT_FALSE(catalog_row(pending_branch_key("feature")).has_value());
  auto stored = stored_record("feature");
  ASSERT_TRUE(stored.has_value());
  // The left side is decoded from storage and the right side is the plane's own record, so this
  // catches a create that updates one and not the other.
  EXPECT_EQ(*stored, env.record("feature"));
  EXPECT_EQ(stored->storage_branch_id, stored->branch_id);

  // The new branch has its own space catalog.
  auto spaces = list_spaces(env.storage(), env.plane(), "feature");
  ASSERT_OK(spaces);
  // A space catalog belongs to a branch, and a new one already lists the space "default" before
  // anything is written.
  EXPECT_EQ(*spaces, std::vector<std::string>{"default"});
  auto got = get_branch(env.plane(), "feature");
  ASSERT_OK(got);
  EXPECT_EQ(*got, *created);
}

TEST_F(BranchOperationsTest, CreateRefusesAnActiveNameAndAnIdentityAlreadyInUse) {
  ASSERT_OK(create_branch(env.storage(), env.plane(), "feature"));
  EXPECT_ENGINE_ERROR(create_branch(env.storage(), env.plane(), "feature"), "already_exists.engine.branch",
                      "branch `feature` already exists");
  // The name is itself UUID text. The next call uses the same digits in upper case: a different
  // name, but the same derived identity, so the second branch would share the storage of the
  // first.
  ASSERT_OK(create_branch(env.storage(), env.plane(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
  EXPECT_ENGINE_ERROR(create_branch(env.storage(), env.plane(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
                      "already_exists.engine.branch",
                      "branch `6BA7B810-9DAD-11D1-80B4-00C04FD430C8` derives the same storage identity as existing "
                      "branch `6ba7b810-9dad-11d1-80b4-00c04fd430c8`");
  // Neither refusal may leave a pending entry behind.
  EXPECT_TRUE(pending_index().empty());
}

TEST_F(BranchOperationsTest, ListIsActiveBranchesInByteOrder) {
  // The creation order matches neither byte order nor an order that ignores case, so the expected
  // list cannot come about by accident.
  for (const char* name : {"beta", "Zeta", "alpha"}) ASSERT_OK(create_branch(env.storage(), env.plane(), name));
  ASSERT_OK(delete_branch(env.storage(), env.plane(), "beta"));
  // Upper case sorts first because "Z" is 0x5A and "a" is 0x61.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Zeta", "alpha", "default"}));
  // Deleting hides "beta" from the list and from lookups but not from the index, which keeps the
  // name.
  EXPECT_EQ(branch_index(), (std::vector<std::string>{"Zeta", "alpha", "beta", "default"}));
  EXPECT_ENGINE_ERROR(get_branch(env.plane(), "beta"), "not_found.engine.branch", "branch `beta` does not exist");
}

// The index takes a bounded number of names, deleted ones included; the
// capacity is lowered so the limit is reached with a handful of branches.
TEST_F(BranchOperationsTest, TheBranchIndexLimitRefusesNewNamesButNotRecreatedOnes) {
  // The default branch takes one of the three places, so "a" and "b" fill the index and "c" is the
  // first name too many.
  env.plane().set_branch_index_capacity(3);
  ASSERT_OK(create_branch(env.storage(), env.plane(), "a"));
  ASSERT_OK(fork_branch_current(env.storage(), env.plane(), "a", "b"));
  // The second round shows that a refusal changes nothing: had the first one latched the plane,
  // this one would fail with the unavailable code instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = create_branch(env.storage(), env.plane(), "c");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "invalid_argument.engine.branch_catalog");
    EXPECT_EQ(refused.error().message(), "branch catalog contains too many entries");
    auto fork = fork_branch_current(env.storage(), env.plane(), "a", "c");
    ASSERT_FALSE(fork.has_value());
    EXPECT_EQ(fork.error().code(), "invalid_argument.engine.branch_catalog");
  }
  // Refused before storage was reached: nothing to settle, nothing latched.
  EXPECT_FALSE(env.plane().has_failure());
  EXPECT_TRUE(pending_index().empty());
  EXPECT_EQ(branch_index(), (std::vector<std::string>{"a", "b", "default"}));
  // Deletion frees no place. "b" can return because its name is already in the index, which stays
  // at three entries throughout.
  ASSERT_OK(delete_branch(env.storage(), env.plane(), "b"));
  auto recreated = create_branch(env.storage(), env.plane(), "b");
  ASSERT_OK(recreated);
  // The count continues from the deleted record instead of starting again at 1.
  EXPECT_EQ(recreated->generation, 2u);
  EXPECT_EQ(branch_index(), (std::vector<std::string>{"a", "b", "default"}));
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"a", "b", "default"}));
}

TEST_F(BranchOperationsTest, DeleteRefusals) {
  // Only the default branch exists here, so the last-branch rule would apply too. The text shows
  // that the check for the default branch comes first.
  EXPECT_ENGINE_ERROR(delete_branch(env.storage(), env.plane(), "default"), "invalid_argument.engine.branch_delete",
                      "default branch cannot be deleted");
  // With one active branch, a missing name hears about the last branch first.
  EXPECT_ENGINE_ERROR(delete_branch(env.storage(), env.plane(), "missing"), "invalid_argument.engine.branch_delete",
                      "delete would remove the last active branch");
  // A second active branch lifts the last-branch rule, and only then is the missing name looked
  // up.
  ASSERT_OK(create_branch(env.storage(), env.plane(), "other"));
  EXPECT_ENGINE_ERROR(delete_branch(env.storage(), env.plane(), "missing"), "not_found.engine.branch",
                      "branch `missing` does not exist");
}

TEST_F(BranchOperationsTest, DeleteMarksTheRecordAndRecreatingTheNameTakesTheNextGeneration) {
  auto created = create_branch(env.storage(), env.plane(), "feature");
  ASSERT_OK(created);
  // This value belongs to the first generation and must not show through once the name is created
  // again.
  env.put_kv("feature", "default", "k", "old");
  auto deleted = delete_branch(env.storage(), env.plane(), "feature");
  ASSERT_OK(deleted);
  EXPECT_EQ(deleted->branch.status, BranchStatus::Deleted);
  EXPECT_EQ(deleted->generation_before, 1u);
  ASSERT_TRUE(deleted->generation_after.has_value());
  EXPECT_EQ(deleted->branch.generation, *deleted->generation_after);
  EXPECT_TRUE(deleted->cleanup.has_value());
  // Deletion rewrites the record with a new status and keeps the row, which is how a later create
  // can find the generation to continue from.
  EXPECT_EQ(stored_record("feature")->status, BranchStatus::Deleted);
  EXPECT_TRUE(pending_index().empty());

  auto recreated = create_branch(env.storage(), env.plane(), "feature");
  ASSERT_OK(recreated);
  // The identity is the same as before, since it comes from the name, so the generation is what
  // tells the new branch from the deleted one.
  EXPECT_EQ(recreated->generation, *deleted->generation_after + 1);
  EXPECT_EQ(recreated->branch_id, created->branch_id);
  EXPECT_EQ(recreated->status, BranchStatus::Active);
  EXPECT_EQ(branch_index(), (std::vector<std::string>{"default", "feature"}));
  // The recreated branch starts empty and takes writes.
  EXPECT_EQ(env.get_kv("feature", "default", "k"), std::nullopt);
  env.put_kv("feature", "default", "k", "new");
  EXPECT_EQ(env.get_kv("feature", "default", "k"), "new");
}

TEST_F(BranchOperationsTest, ForkFromTheHeadSharesTheSourceData) {
  // The write goes to a space other than the default one, so the fork has to carry over the
  // source's space catalog as well as its rows.
  const CommitPoint written = env.put_kv("default", "logs", "k", "v1");
  auto forked = fork_branch_current(env.storage(), env.plane(), "default", "child");
  ASSERT_OK(forked);
  ASSERT_TRUE(forked->parent.has_value());
  EXPECT_EQ(forked->parent->name, "default");
  EXPECT_EQ(forked->parent->branch_id, kDefaultBranchId);
  EXPECT_EQ(forked->parent->generation, env.record("default").generation);
  // The fork takes the source's head, which may be newer than this write, so the version is
  // bounded from below and not compared exactly.
  EXPECT_GE(forked->parent->fork_version, written.version);
  // A fork from the head records just a version. The timestamp is filled in when the caller chose
  // the fork point by time.
  EXPECT_FALSE(forked->parent->fork_timestamp.has_value());

  EXPECT_EQ(env.get_kv("child", "logs", "k"), "v1");
  auto spaces = list_spaces(env.storage(), env.plane(), "child");
  ASSERT_OK(spaces);
  EXPECT_EQ(*spaces, (std::vector<std::string>{"default", "logs"}));
  // The two branches go their own ways afterwards.
  env.put_kv("child", "logs", "k", "v2");
  EXPECT_EQ(env.get_kv("default", "logs", "k"), "v1");
  EXPECT_EQ(env.get_kv("child", "logs", "k"), "v2");
}

TEST_F(BranchOperationsTest, ForkAtAVersionOrTimestampSeesTheSourceAsItWasThen) {
  const CommitPoint first = env.put_kv("default", "default", "k", "v1");
  // A second commit moves the head past the fork point. Without it, a fork from the head would
  // also read "v1" and the test would prove nothing.
  env.put_kv("default", "default", "k", "v2");

  auto at_version = fork_branch_at_version(env.storage(), env.plane(), "default", "by_version", first.version);
  ASSERT_OK(at_version);
  ASSERT_TRUE(at_version->parent.has_value());
  EXPECT_EQ(at_version->parent->fork_version, first.version);
  EXPECT_EQ(env.get_kv("by_version", "default", "k"), "v1");

  // To read "v1" here, the second commit must lie after the first one's timestamp.
  auto at_time = fork_branch_at_timestamp(env.storage(), env.plane(), "default", "by_time", first.timestamp);
  ASSERT_OK(at_time);
  ASSERT_TRUE(at_time->parent.has_value());
  EXPECT_EQ(at_time->parent->fork_timestamp, first.timestamp);
  EXPECT_EQ(env.get_kv("by_time", "default", "k"), "v1");
}

TEST_F(BranchOperationsTest, ForkRefusals) {
  ASSERT_OK(create_branch(env.storage(), env.plane(), "taken"));
  ASSERT_OK(create_branch(env.storage(), env.plane(), "gone"));
  // "gone" still has a record, marked deleted. As a fork source it is refused with the same text
  // as a name that never existed.
  ASSERT_OK(delete_branch(env.storage(), env.plane(), "gone"));
  EXPECT_ENGINE_ERROR(fork_branch_current(env.storage(), env.plane(), "default", "taken"),
                      "already_exists.engine.branch", "branch `taken` already exists");
  EXPECT_ENGINE_ERROR(fork_branch_current(env.storage(), env.plane(), "gone", "free"), "not_found.engine.branch",
                      "source branch `gone` does not exist");
  EXPECT_ENGINE_ERROR(fork_branch_at_version(env.storage(), env.plane(), "missing", "free", 1),
                      "not_found.engine.branch", "source branch `missing` does not exist");
  // The new name is checked before the source.
  EXPECT_ENGINE_ERROR(fork_branch_at_timestamp(env.storage(), env.plane(), "missing", "taken", 1),
                      "already_exists.engine.branch", "branch `taken` already exists");
}

TEST_F(BranchOperationsTest, StorageRefusalClearsThePendingEntryAndLeavesTheCatalogAlone) {
  env.put_kv("default", "default", "k", "v");
  // No commit has reached this version, so the names pass their checks and the refusal comes only
  // after the pending entry was written.
  const std::uint64_t beyond = env.latest_version("default") + 1000;
  auto refused = fork_branch_at_version(env.storage(), env.plane(), "default", "late", beyond);
  ASSERT_FALSE(refused.has_value());
  // The caller gets the reason for the refusal itself. The unavailable code would mean that the
  // control plane had been latched.
  EXPECT_NE(refused.error().code(), "unavailable.engine.control_plane");
  EXPECT_FALSE(env.plane().failure().has_value());
  // The name must be absent from memory as well as from the stored rows checked below, so that it
  // can be used again.
  EXPECT_EQ(env.plane().find_record("late"), nullptr);
  EXPECT_TRUE(pending_index().empty());
  EXPECT_FALSE(catalog_row(pending_branch_key("late")).has_value());
  EXPECT_EQ(branch_index(), std::vector<std::string>{"default"});
}

TEST_F(BranchOperationsTest, LatchedControlPlaneRefusesEveryBranchOperation) {
  // The branch has to exist before the latch is set: deleting it would otherwise be a valid
  // request, so the latch is the only reason left to refuse.
  ASSERT_OK(create_branch(env.storage(), env.plane(), "other"));
  // The code given here is kept as the cause and appears at the end of each later message.
  env.plane().latch_failure("conflict.engine.persistence");
  const std::string message =
      "engine control plane is unavailable after branch operation catalog update failed: conflict.engine.persistence";
  EXPECT_ENGINE_ERROR(create_branch(env.storage(), env.plane(), "x"), "unavailable.engine.control_plane", message);
  EXPECT_ENGINE_ERROR(fork_branch_current(env.storage(), env.plane(), "default", "x"),
                      "unavailable.engine.control_plane", message);
  EXPECT_ENGINE_ERROR(delete_branch(env.storage(), env.plane(), "other"), "unavailable.engine.control_plane",
                      message);
  // Lookups and lists are refused like the writes, even though the default branch is known to
  // exist.
  EXPECT_ENGINE_ERROR(get_branch(env.plane(), "default"), "unavailable.engine.control_plane", message);
  EXPECT_ENGINE_ERROR(list_branches(env.plane()), "unavailable.engine.control_plane", message);
}

// The branch index counts every name ever created; its u16 count bounds the
// catalog. The check runs before storage is touched, so a refused create
// leaves neither a storage branch nor a latch behind.
TEST(BranchIndexCapacity, RefusesANewNameBeyondTheIndexButNotARecreatedOne) {
  BranchCatalog catalog;
  // The catalog is filled to exactly the maximum, so one more name is the smallest step over the
  // limit.
  for (std::size_t i = 0; i < kMaxBranchNameListEntries; ++i) {
    std::string name = "b" + std::to_string(i);
    BranchRecord record = new_branch_record(name, 1);
    // One deleted record, "b7", sits among the active ones. It still counts towards the limit, and
    // it serves as the name to create again.
    record.status = i == 7 ? BranchStatus::Deleted : BranchStatus::Active;
    catalog.emplace(std::move(name), std::move(record));
  }
  const ControlPlane full("b0", std::move(catalog));
  EXPECT_ENGINE_ERROR(check_branch_index_capacity(full, "fresh"), "invalid_argument.engine.branch_catalog",
                      "branch catalog contains too many entries");
  // The same full catalog accepts a name it already holds, since the index would not grow.
  EXPECT_TRUE(check_branch_index_capacity(full, "b7").has_value());
  // The check just returns its error; it does not latch the plane.
  EXPECT_FALSE(full.failure().has_value());

  const ControlPlane roomy("b0", BranchCatalog{});
  EXPECT_TRUE(check_branch_index_capacity(roomy, "fresh").has_value());
}

}  // namespace
}  // namespace velmor::engine
