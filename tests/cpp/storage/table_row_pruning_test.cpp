/*
 * Runs short row sequences through a row pruner and compares the decision for each row with an
 * expected list. Most of the checks sit in one table, where a case holds both the pruner settings
 * and the rows. A decision can depend on rows seen earlier, so rows are fed one by one, grouped by
 * key with the newest version first. A separate check at the end covers a pruner set to a
 * different branch.
 */
#include <gtest/gtest.h>

#include "storage/table/row_pruning.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using table_test::make_row;

struct Case {
  const char* name;
  PruningKind kind;
  std::uint64_t floor;
  // Counts versions above the floor too: with floor 10 and a minimum of 3, versions 12, 8 and 6
  // stay and 3 is pruned.
  std::optional<std::uint64_t> min_versions;
  std::optional<std::uint64_t> ttl_cutoff;
  std::vector<KeyedRow> rows;
  // One decision per row, in the same order as the rows; a difference in length also fails the
  // comparison.
  std::vector<RowDecision> want;
  // Comes last with a default so that cases without a timestamp floor can leave it out.
  std::optional<std::uint64_t> timestamp_floor = {};
};

// Builds a live row with an expiry. An expiry of 0 means the row does not expire: with cutoff 100,
// version 4 with expiry 50 is dropped, while version 3 with expiry 0 is kept.
KeyedRow expiring(std::string_view key, std::uint64_t version, std::uint64_t expiry) {
  KeyedRow r = make_row(key, version, "v");
  r.row.expiry = expiry;
  return r;
}

TEST(RowPruning, DecisionsFollowThePolicy) {
  using D = RowDecision;
  const Case cases[] = {
      {"floor 0 keeps everything", PruningKind::VersionPruning, 0, {}, {},
       {make_row("a", 12, "v"), make_row("a", 8, "v"), make_row("a", 6, "v")}, {D::Keep, D::Keep, D::Keep}},
      {"versions below the floor after the newest", PruningKind::VersionPruning, 10, {}, {},
       {make_row("a", 12, "v"), make_row("a", 8, "v"), make_row("a", 6, "v"), make_row("a", 3, "v")},
       {D::Keep, D::Keep, D::PrunedVersion, D::PrunedVersion}},
      {"a minimum of three versions", PruningKind::VersionPruning, 10, 3, {},
       {make_row("a", 12, "v"), make_row("a", 8, "v"), make_row("a", 6, "v"), make_row("a", 3, "v")},
       {D::Keep, D::Keep, D::Keep, D::PrunedVersion}},
      {"a new key resets the counters", PruningKind::VersionPruning, 10, {}, {},
       {make_row("a", 8, "v"), make_row("a", 6, "v"), make_row("b", 5, "v")}, {D::Keep, D::PrunedVersion, D::Keep}},
      {"tombstones under version pruning", PruningKind::VersionPruning, 10, {}, {},
       {make_row("a", 5, "", 0, true)}, {D::Keep}},
      {"tombstone elision", PruningKind::TombstoneElision, 10, {}, {},
       {make_row("a", 5, "", 0, true), make_row("b", 5, "v")}, {D::ElidedTombstone, D::Keep}},
      {"expired rows behind a kept version", PruningKind::TtlElision, 10, {}, 100,
       {expiring("a", 5, 50), expiring("a", 4, 50), expiring("a", 3, 0)}, {D::Keep, D::ExpiredRow, D::Keep}},
      // A row exactly at a floor is retained history: reads at the floor see
      // it, so it neither drops nor counts as the version kept below the floor.
      {"a version at the floor", PruningKind::VersionPruning, 10, {}, {},
       {make_row("a", 12, "v"), make_row("a", 10, "v"), make_row("a", 8, "v"), make_row("a", 6, "v")},
       {D::Keep, D::Keep, D::Keep, D::PrunedVersion}},
      {"a tombstone at the floor", PruningKind::TombstoneElision, 10, {}, {},
       {make_row("a", 10, "", 0, true), make_row("b", 9, "", 0, true)}, {D::Keep, D::ElidedTombstone}},
      {"an expired row at the floor", PruningKind::TtlElision, 10, {}, 100,
       {expiring("a", 12, 50), expiring("a", 10, 50), expiring("a", 9, 50)}, {D::Keep, D::Keep, D::ExpiredRow}},
      // Version 5 lies below the version floor, but its timestamp (70) is at the timestamp floor.
      {"a timestamp at the timestamp floor", PruningKind::TombstoneElision, 10, {}, {},
       {make_row("a", 5, "", 70, true), make_row("b", 5, "", 69, true)}, {D::Keep, D::ElidedTombstone}, 70},
      {"tombstones under TTL elision", PruningKind::TtlElision, 10, {}, 100, {make_row("a", 5, "", 0, true)},
       {D::Keep}},
  };
  for (const Case& c : cases) {
    // A new pruner for each case, because it carries per-key state from row to row and many cases
    // reuse key "a".
    RowPruner p;
    p.branch_id = table_test::test_branch();
    p.retained_floor = c.floor;
    p.min_retained_versions = c.min_versions;
    p.ttl_cutoff = c.ttl_cutoff;
    p.retained_timestamp_floor = c.timestamp_floor;
    p.pruning_kind = c.kind;
    std::vector<D> got;
    for (const KeyedRow& r : c.rows) got.push_back(decide_row(p, r.row));
    // The case name identifies the failing entry, and the loop goes on to the remaining cases.
    EXPECT_EQ(got, c.want) << c.name;
  }
  RowPruner other;
  other.branch_id = table_test::test_branch(9);
  other.retained_floor = 10;
  other.pruning_kind = PruningKind::TombstoneElision;
  // The same tombstone is elided in the table under the same floor and kind, so the differing
  // branch is what keeps it here.
  EXPECT_EQ(decide_row(other, make_row("a", 5, "", 0, true).row), D::Keep);
}

}  // namespace
}  // namespace velmor::storage
