// The rows a checkpoint takes from a branch, and the comparisons of
// checkpoint rows with the rows of tables restored from a table manifest.

#include <gtest/gtest.h>

#include "storage/checkpoint/checkpoint_rows.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using wal_test::wal_branch;
using wal_test::row;

TableDescriptor table_of(const BranchId& b, std::vector<StorageRow> rows, std::string identity = "t") {
  std::vector<KeyedRow> keyed;
  for (StorageRow& r : rows) keyed.push_back(keyed_row(std::move(r)));
  std::sort(keyed.begin(), keyed.end(), [](const KeyedRow& x, const KeyedRow& y) { return x.internal_key < y.internal_key; });
  return memory_table_descriptor(0, bytes_of(identity), b, std::move(keyed));
}

BranchState state_with(const BranchId& b, std::vector<TableDescriptor> tables) {
  BranchState state = new_branch_state(b, BranchRuntimeConfig{});
  if (state.levels.empty()) state.levels.edit().resize(1);
  for (TableDescriptor& t : tables) state.levels.edit()[0].push_back(std::move(t));
  return state;
}

TEST(CheckpointRows, CollectionKeepsTheBranchsRowsUpToTheBound) {
  const BranchId b = wal_branch(1);
  std::vector<StorageRow> rows;
  ASSERT_TRUE(collect_checkpoint_row(b, 5, row(b, 5, 50, "a"), rows));
  ASSERT_TRUE(collect_checkpoint_row(b, 5, row(b, 6, 60, "b"), rows));  // above the bound: skipped
  EXPECT_FALSE(collect_checkpoint_row(b, 5, row(wal_branch(2), 1, 10, "c"), rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], row(b, 5, 50, "a"));

  // Strictly ascending internal keys: a newer version of a key sorts first.
  EXPECT_TRUE(check_rows_sorted_by_internal_key({row(b, 9, 90, "a"), row(b, 5, 50, "a"), row(b, 1, 10, "b")}));
  for (const std::vector<StorageRow>& bad :
       {std::vector<StorageRow>{row(b, 5, 50, "a"), row(b, 5, 50, "a")},
        std::vector<StorageRow>{row(b, 1, 10, "b"), row(b, 5, 50, "a")}}) {
    auto refused = check_rows_sorted_by_internal_key(bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("checkpoint rows must be strictly sorted by internal key"),
              std::string::npos);
  }
}

TEST(CheckpointRows, RestoredRowsMustMatchTheCheckpointsRows) {
  const BranchId b = wal_branch(1);
  const BranchState base = state_with(b, {table_of(b, {row(b, 1, 10, "a", "x"), row(b, 2, 20, "b", "y")})});
  StorageRow expiring = row(b, 2, 20, "b", "y");
  expiring.expiry = 99;
  struct Case {
    std::vector<StorageRow> restored;
    std::optional<bool> matched;  // none: a conflict
  };
  const std::vector<Case> cases = {
      {{row(b, 1, 10, "a", "x")}, true},
      {{row(b, 3, 30, "c", "z")}, false},             // rows on one side only are accepted
      {{row(b, 1, 10, "a", "X")}, std::nullopt},      // one value byte differs
      {{expiring}, std::nullopt},
      {{row(b, 1, 10, "a", "", true)}, std::nullopt},  // a tombstone against a value
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto verified = verify_manifest_rows_against_checkpoint(base, state_with(b, {table_of(b, cases[i].restored)}));
    if (cases[i].matched) {
      ASSERT_TRUE(verified) << "case " << i << ": " << verified.error().message();
      EXPECT_EQ(*verified, *cases[i].matched) << "case " << i;
    } else {
      ASSERT_FALSE(verified) << "case " << i;
      EXPECT_TRUE(verified.error().is<LifecycleError::TableManifestCheckpointConflict>());
      EXPECT_NE(verified.error().message().find("manifest row bytes diverge from checkpoint at internal key"),
                std::string::npos);
    }
  }
  // Without a level table on the checkpoint side there is nothing to compare.
  auto nothing = verify_manifest_rows_against_checkpoint(state_with(b, {}),
                                                         state_with(b, {table_of(b, {row(b, 1, 10, "a", "q")})}));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST(CheckpointRows, DiscardLeavesOnlyRowsTheTableDoesNotHold) {
  const BranchId b = wal_branch(1);
  const TableDescriptor table = table_of(b, {row(b, 1, 10, "a"), row(b, 2, 20, "b")});
  CheckpointRowMap rows;
  for (const StorageRow& r : {row(b, 1, 10, "a"), row(b, 3, 30, "a"), row(b, 2, 20, "c")}) {
    rows.emplace(row_internal_key(r), r);
  }
  ASSERT_TRUE(discard_checkpoint_rows_in_table(table, rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows.contains(row_internal_key(row(b, 1, 10, "a"))));

  // The same internal key with another expiry is a conflict.
  StorageRow other = row(b, 2, 20, "b");
  other.expiry = 7;
  CheckpointRowMap conflicting{{row_internal_key(other), other}};
  auto refused = discard_checkpoint_rows_in_table(table, conflicting);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("non-seeded checkpoint row bytes diverge from the manifest-recovered base"),
            std::string::npos);

  // A table whose rows cannot be walked fails the delta, which would
  // otherwise keep checkpoint rows the table may hold newer versions of.
  TableDescriptor unreadable = table;
  unreadable.source.reset();
  CheckpointRowMap pending{{row_internal_key(row(b, 3, 30, "a")), row(b, 3, 30, "a")}};
  auto failed = discard_checkpoint_rows_in_table(unreadable, pending);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<LifecycleError::RecoveryFailed>());
  EXPECT_NE(failed.error().message().find("checkpoint delta cursor scan failed"), std::string::npos)
      << failed.error().message();
}

// Two snapshot rows under one internal key fail the open, with or without
// tables to compare against; otherwise the rows the table holds are dropped
// and the rest come back in internal key order.
TEST(CheckpointRows, DuplicateSnapshotRowsAreRefusedWithOrWithoutTables) {
  const BranchId b = wal_branch(1);
  const TableDescriptor table = table_of(b, {row(b, 1, 10, "a")});
  for (const bool with_table : {false, true}) {
    SCOPED_TRACE(with_table);
    const BranchState state = state_with(b, with_table ? std::vector<TableDescriptor>{table} : std::vector<TableDescriptor>{});
    std::vector<StorageRow> duplicated = {row(b, 2, 20, "b"), row(b, 3, 30, "c"), row(b, 2, 20, "b")};
    auto refused = discard_checkpoint_rows_held_by_tables(state, duplicated);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("non-seeded checkpoint rows carry a duplicate internal key"),
              std::string::npos)
        << refused.error().message();

    std::vector<StorageRow> rows = {row(b, 3, 30, "c"), row(b, 1, 10, "a"), row(b, 2, 20, "b")};
    ASSERT_TRUE(discard_checkpoint_rows_held_by_tables(state, rows));
    std::vector<StorageRow> expected = {row(b, 2, 20, "b"), row(b, 3, 30, "c")};
    if (!with_table) expected.insert(expected.begin(), row(b, 1, 10, "a"));
    EXPECT_EQ(rows, expected);
  }
}

}  // namespace
}  // namespace velmor::storage
