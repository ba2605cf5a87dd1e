/*
 * Checks single-key reads through a ReadView: which version a target selects, when expiry and
 * deletion hide a row, and which source answers when several could. Tests commit to a TestStore,
 * then read by version, by timestamp or at the latest state. Some edit the view itself, setting a
 * timestamp floor or adding level tables, to reach states that the commits alone did not produce.
 * Results nest an optional row inside a result that may be an error, so "no such row" and
 * "refused" are checked separately.
 */
#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "storage/branch/apply_rows.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

TEST(PointRead, VersionReadsSeeExactlyTheVersionInForce) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("k", "v1")}, 100);   // version 1
  s.must_commit(b, {put("k", "v2")}, 200);   // version 2
  s.must_commit(b, {del("k")}, 300);         // version 3
  s.must_commit(b, {put("k", "v4")}, 400);   // version 4
  EXPECT_EQ(s.get(b, "k"), "v4");
  EXPECT_EQ(s.get(b, "k", ReadTarget::at_version(1)), "v1");
  EXPECT_EQ(s.get(b, "k", ReadTarget::at_version(2)), "v2");
  EXPECT_EQ(s.get(b, "k", ReadTarget::at_version(3)), std::nullopt);
  // A timestamp read picks the newest row written at or before the target. At 399 that is the
  // deletion from 300, so nothing is found; at 250 it is v2 from 200; at 99 no row exists yet.
  EXPECT_EQ(s.get(b, "k", ReadTarget::at_timestamp(399)), std::nullopt);
  EXPECT_EQ(s.get(b, "k", ReadTarget::at_timestamp(250)), "v2");
  EXPECT_EQ(s.get(b, "k", ReadTarget::at_timestamp(99)), std::nullopt);

  // The lookup form reports the deletion marker that get hides.
  ReadView v = s.view(b);
  auto marker = read_view_lookup(v, lkey(b, "k"), ReadTarget::at_version(3));
  // Both layers need checking before the row is used: the first says the lookup succeeded, the
  // second that it found a row.
  ASSERT_TRUE(marker && *marker);
  EXPECT_TRUE((*marker)->row.is_tombstone);
  EXPECT_EQ((*marker)->source, RowSource::active());
}

TEST(PointRead, ExpiryCountsOnlyForTimestampReads) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {Op{"k", "v", 500}}, 500);  // expires at 1000
  // Expiry is exclusive: the row written at 500 with a lifetime of 500 is readable up to 999 and
  // gone at 1000. At 499 it is absent for another reason, not having been written yet. The version
  // read below ignores expiry altogether.
  EXPECT_EQ(s.get(b, "k", ReadTarget::at_timestamp(999)), "v");
  EXPECT_EQ(s.get(b, "k", ReadTarget::at_timestamp(1000)), std::nullopt);
  EXPECT_EQ(s.get(b, "k", ReadTarget::at_timestamp(499)), std::nullopt);
  EXPECT_EQ(s.get(b, "k", ReadTarget::at_version(1)), "v");
}

TEST(PointRead, ViewDoesNotSeeLaterCommitsAndRefusesOtherBranches) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("a", "1")});
  // The view must be taken between the two commits; it then has to keep answering "1" for a and
  // nothing for b.
  ReadView before = s.view(b);
  s.must_commit(b, {put("a", "2"), put("b", "x")});
  auto a = read_view_get(before, lkey(b, "a"), ReadTarget::latest());
  EXPECT_EQ(text((*a)->row.value), "1");
  // The outer dereference opens the result and the check is on the optional inside, so this
  // expects a successful read that finds no row.
  EXPECT_FALSE(*read_view_get(before, lkey(b, "b"), ReadTarget::latest()));

  auto wrong = read_view_get(before, lkey(branch(9), "a"), ReadTarget::latest());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().get_if<BranchRuntimeError::InvalidBranchRow>()->reason.view(),
            "read target branch id does not match read view branch");
}

TEST(PointRead, TimestampBelowThePrunedFloorIsRefusedBeforeAnyTable) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("a", "1")}, 100);
  ReadView v = s.view(b);
  // The floor is set on the view by hand. The row was written at 100 and would answer a read at
  // 499, so the refusal there comes from the floor and not from missing data; 500 itself is still
  // allowed.
  v.timestamp_floor = TimestampFloor{2, 500};
  EXPECT_TRUE(read_view_get(v, lkey(b, "a"), ReadTarget::at_timestamp(500)).has_value());
  auto below = read_view_get(v, lkey(b, "a"), ReadTarget::at_timestamp(499));
  ASSERT_FALSE(below.has_value());
  auto* h = below.error().get_if<BranchRuntimeError::InsufficientTimestampHistory>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->requested_timestamp, Timestamp{499});
  EXPECT_EQ(h->earliest_available_timestamp, Timestamp{500});
}

TEST(PointRead, FrozenTablesStayReadableAfterRotation) {
  BranchRuntimeConfig config;
  config.active_rotation_bytes = 1;  // every commit rotates
  TestStore s(config);
  const BranchId b = s.seeded();
  s.must_commit(b, {put("a", "1")});
  s.must_commit(b, {put("a", "2"), put("b", "2")});
  ReadView v = s.view(b);
  // One frozen table per commit and an empty active table mean the reads below can be answered
  // only from frozen tables.
  ASSERT_EQ(v.frozen.size(), 2u);
  EXPECT_EQ(v.facts.active_row_count, 0u);
  auto a = read_view_get(v, lkey(b, "a"), ReadTarget::latest());
  EXPECT_EQ(text((*a)->row.value), "2");
  // Index 0 is the table frozen last, since it holds the second commit. The read at version 1 has
  // to go on to the older table for "1".
  EXPECT_EQ((*a)->source, RowSource::frozen(0));
  EXPECT_EQ(s.get(b, "a", ReadTarget::at_version(1)), "1");
}

TEST(PointRead, EqualVersionsInTwoSourcesResolveByPrecedence) {
  // The same row in the active table and in a level-0 table: the active one wins.
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("k", "v")}, 10);
  ReadView v = s.view(b);
  StorageRow copy = (*read_view_get(v, lkey(b, "k"), ReadTarget::latest()))->row;
  // Only the value changes; key and version stay equal, so the value returned tells which source
  // won.
  copy.value = bytes_of("from level");
  v.levels.edit().resize(1);
  v.levels.edit()[0].push_back(memory_table_descriptor(0, bytes_of("t0"), b, {keyed_row(copy)}));
  auto hit = read_view_get(v, lkey(b, "k"), ReadTarget::latest());
  EXPECT_EQ(text((*hit)->row.value), "v");
  EXPECT_EQ((*hit)->source, RowSource::active());
  EXPECT_TRUE(row_source_precedes(RowSource::frozen(0), RowSource::level_table(0, 0)));
  // The level number is compared before the table index: table 1 of level 0 comes ahead of table 0
  // of level 1.
  EXPECT_TRUE(row_source_precedes(RowSource::level_table(0, 1), RowSource::level_table(1, 0)));
  EXPECT_TRUE(row_source_precedes(RowSource::level_table(0, 0), RowSource::inherited(0, b)));
}

TEST(PointRead, RowPresenceTellsIdenticalDivergentAndAbsent) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("k", "v")}, 10);
  ReadView v = s.view(b);
  StorageRow row = (*read_view_get(v, lkey(b, "k"), ReadTarget::latest()))->row;
  // Presence is matched on key and version first and on content second: the same version with
  // another value is Divergent, while version 99, which was never written, is Absent.
  EXPECT_EQ(read_view_row_presence(v, row)->presence, RowPresence::Identical);
  StorageRow other = row;
  other.value = bytes_of("changed");
  EXPECT_EQ(read_view_row_presence(v, other)->presence, RowPresence::Divergent);
  other.commit_version = 99;
  EXPECT_EQ(read_view_row_presence(v, other)->presence, RowPresence::Absent);
}


// Frozen and level-0 tables are searched only where their recorded key
// ranges reach: a key at either edge of a range is found, one between or
// beyond the ranges is not, and every one of overlapping ranges is searched.
TEST(PointRead, TablesAreSearchedExactlyWhereTheirKeyRangesReach) {
  BranchRuntimeConfig config;
  config.active_rotation_bytes = 1;  // every commit becomes a frozen table
  TestStore s(config);
  const BranchId b = s.seeded();
  // The three commits give tables spanning b to d, c to f, and h alone. Key d lies in the first
  // two ranges but is stored only in the first table, so a search that stopped at the newer table,
  // finding no d there, would miss it. Key e lies within c to f but has no row.
  s.must_commit(b, {put("b", "1"), put("d", "1")});
  s.must_commit(b, {put("c", "2"), put("f", "2")});
  s.must_commit(b, {put("h", "3")});
  ReadView frozen = s.view(b);
  ASSERT_EQ(frozen.frozen.size(), 3u);

  // The same rows as level-0 tables, one per frozen table, with nothing
  // left in memory.
  ReadView level = frozen;
  // Rows are grouped by the index of the frozen table that answered. Each key was written once, so
  // one lookup per key recovers every row, and visiting the keys in ascending order keeps each
  // group sorted.
  std::vector<std::vector<KeyedRow>> per_table(frozen.frozen.size());
  for (const char* k : {"b", "c", "d", "f", "h"}) {
    auto found = read_view_lookup(frozen, lkey(b, k), ReadTarget::latest());
    ASSERT_TRUE(found && *found) << k;
    per_table.at((*found)->source.index).push_back(keyed_row((*found)->row));
  }
  // With the frozen tables gone and the active one already emptied by rotation, only the level-0
  // tables added next can answer.
  level.frozen.clear();
  level.levels.edit().resize(1);
  for (std::size_t i = 0; i < per_table.size(); ++i) {
    level.levels.edit()[0].push_back(
        memory_table_descriptor(0, bytes_of("t" + std::to_string(i)), b, std::move(per_table[i])));
  }

  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a", std::nullopt}, {"b", "1"}, {"c", "2"}, {"d", "1"}, {"e", std::nullopt},
      {"f", "2"},          {"g", std::nullopt}, {"h", "3"}, {"i", std::nullopt},
  };
  for (const ReadView* v : {&frozen, &level}) {
    for (const auto& [k, expected] : cases) {
      auto found = read_view_get(*v, lkey(b, k), ReadTarget::latest());
      ASSERT_TRUE(found.has_value()) << k;
      // A missing row becomes nullopt here, so absent and present keys go through the same
      // comparison.
      EXPECT_EQ(*found ? std::optional<std::string>(text((**found).row.value)) : std::nullopt, expected)
          << k << (v == &frozen ? " (frozen)" : " (level 0)");
    }
  }
}

}  // namespace
}  // namespace velmor::storage
