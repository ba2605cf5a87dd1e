#include <gtest/gtest.h>

#include <algorithm>

#include "branch_test_support.h"
#include "storage/branch/branch_facts.h"
#include "storage/branch/copy_on_write_fork.h"
#include "storage/branch/materialization.h"
#include "storage/read/read_view.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

const BranchId kSource = branch(1);
const BranchId kChild = branch(2);

// One row of `b` for key `k` at version `v`, committed at timestamp 100 * v.
KeyedRow row_of(const BranchId& b, std::string_view k, std::uint64_t v) {
  StorageRow row;
  row.key = pkey(b, k);
  row.value = bytes_of("v" + std::to_string(v));
  row.commit_version = v;
  row.timestamp = 100 * v;
  return keyed_row(std::move(row));
}

// A table of (key, version) rows of `b`, sorted as a table holds them.
TableDescriptor table_of(const std::string& identity, const BranchId& b,
                         std::vector<std::pair<std::string, std::uint64_t>> rows, BranchLevel level = 0) {
  std::vector<KeyedRow> keyed;
  for (const auto& [k, v] : rows) keyed.push_back(row_of(b, k, v));
  std::sort(keyed.begin(), keyed.end(),
            [](const KeyedRow& a, const KeyedRow& c) { return a.internal_key < c.internal_key; });
  return memory_table_descriptor(level, bytes_of(identity), b, std::move(keyed));
}

InheritedLayer layer_of(TableLevels levels, std::uint64_t fork_version) {
  InheritedLayer layer;
  layer.source_branch = kSource;
  layer.fork_version = fork_version;
  layer.descriptor_table_count = level_table_count(levels);
  layer.levels = std::move(levels);
  return layer;
}

// Each refusal, with the first failing table test deciding, in the order
// the checks run: a layer with a good table first and the bad one second.
// A sound table of the source and two that are not the source's: one names
// the child as its branch, one ends on a key of the child.
struct LayerTables {
  TableDescriptor good = table_of("good", kSource, {{"a", 3}, {"b", 4}});
  TableDescriptor foreign_owner = table_of("owner", kSource, {{"c", 2}});
  TableDescriptor mixed_keys = table_of("mixed", kSource, {{"c", 2}});
  LayerTables() {
    foreign_owner.source_branch = kChild;
    mixed_keys.last_key = row_of(kChild, "z", 2).internal_key;
  }
};

TEST(InheritedLayerTables, EachFaultOfALayerIsRefusedWithItsOwnText) {
  const auto [good, foreign_owner, mixed_keys] = LayerTables();
  const struct {
    const char* name;
    TableLevels levels;
    std::int64_t count_delta;
    std::string reason;
  } cases[] = {
      {"count", {{good}}, 1, "inherited layer table count must match descriptor"},
      {"same identity in two levels", {{good}, {table_of("good", kSource, {{"x", 1}}, 1)}}, 0,
       "inherited layer tables must not contain duplicate table identities"},
      {"table owned by another branch", {{good, foreign_owner}}, 0,
       "inherited table branch id must match source branch"},
      {"last key of another branch", {{good, mixed_keys}}, 0, "inherited table rows must match source branch"},
      {"every row newer than the fork", {{good, table_of("late", kSource, {{"c", 8}, {"d", 9}})}}, 0,
       "inherited table has no rows at or before the fork version"},
  };
  for (const auto& c : cases) {
    InheritedLayer layer = layer_of(c.levels, 7);
    layer.descriptor_table_count += c.count_delta;
    auto checked = validate_inherited_layer_tables(layer);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_TRUE(checked.error().is<BranchRuntimeError::InvalidInheritedLayer>()) << c.name;
    EXPECT_NE(checked.error().message().find(c.reason), std::string::npos) << c.name << ": " << checked.error().message();
  }
  // A table whose oldest row is at the fork version passes, as does no table.
  EXPECT_TRUE(validate_inherited_layer_tables(layer_of({{good, table_of("at", kSource, {{"c", 7}, {"d", 9}})}}, 7)));
  EXPECT_TRUE(validate_inherited_layer_tables(layer_of({}, 7)));
}

// A read view of the child meets the same two faulty tables and names them
// against the layer it reads; a sound layer passes.
TEST(InheritedLayerTables, AReadViewRefusesALayerTableOfAnotherBranch) {
  const auto [good, foreign_owner, mixed_keys] = LayerTables();
  const struct {
    const char* name;
    TableLevels levels;
    std::optional<std::string> reason;
  } cases[] = {
      {"sound", {{good}}, std::nullopt},
      {"table owned by another branch", {{good, foreign_owner}}, "inherited table source branch must match layer"},
      {"last key of another branch", {{good, mixed_keys}}, "inherited table rows must match layer source branch"},
  };
  for (const auto& c : cases) {
    BranchState child = new_branch_state(kChild, BranchRuntimeConfig{});
    child.inherited.push_back(layer_of(c.levels, 7));
    // What the sound table says of itself: versions 3 and 4, at 300 and 400.
    child.max_commit_version = 4;
    child.timestamp_min = 300;
    child.timestamp_max = 400;
    auto checked = validate_branch_read_view(child);
    if (!c.reason) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_TRUE(checked.error().is<BranchRuntimeError::InvalidInheritedLayer>()) << c.name;
    EXPECT_NE(checked.error().message().find(*c.reason), std::string::npos) << c.name << ": " << checked.error().message();
  }
}

// The child sees only the rows at or below the fork version: a table that
// runs past it is read for the newest such version and its timestamps,
// beside the stored facts of the tables wholly below it.
TEST(InheritedLayerTables, VisibleFactsComeFromTheRowsAtOrBeforeTheFork) {
  const TableDescriptor below = table_of("below", kSource, {{"a", 2}, {"b", 4}});
  // Versions 5, 7 and 9 of one key with a fork at 8: 7 is the newest the
  // child reads, though the table's facts end at 9.
  const TableDescriptor across = table_of("across", kSource, {{"k", 5}, {"k", 7}, {"k", 9}});

  auto none = inherited_layer_visible_facts(layer_of({{below}}, 8));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "every table at or below the fork: the tables' own facts apply";

  auto facts = inherited_layer_visible_facts(layer_of({{across, below}}, 8));
  ASSERT_TRUE(facts);
  ASSERT_TRUE(facts->has_value());
  EXPECT_EQ((*facts)->max_commit_version, 7u);
  EXPECT_EQ((*facts)->timestamp_min, std::optional<std::uint64_t>(200));
  EXPECT_EQ((*facts)->timestamp_max, std::optional<std::uint64_t>(700));

  // Between two of the key's versions: 5 is the newest the child sees.
  auto earlier = inherited_layer_visible_facts(layer_of({{across}}, 6));
  ASSERT_TRUE(earlier && earlier->has_value());
  EXPECT_EQ((*earlier)->max_commit_version, 5u);
  EXPECT_EQ((*earlier)->timestamp_max, std::optional<std::uint64_t>(500));
}

// A fork at a past version reads its source's tables through a layer whose
// facts are those of the rows at or before the fork, not the tables' ends.
TEST(InheritedLayerTables, AHistoricalForkTakesTheFactsOfTheRowsItSees) {
  BranchState source = new_branch_state(kSource, BranchRuntimeConfig{});
  source.levels = TableLevels{{table_of("t", kSource, {{"k", 5}, {"k", 7}, {"k", 9}, {"m", 3}})}};
  auto fork = build_copy_on_write_fork(source, kChild, 6);
  ASSERT_TRUE(fork) << fork.error().message();
  EXPECT_EQ(fork->child.max_commit_version, std::optional<std::uint64_t>(5));
  EXPECT_EQ(fork->child.timestamp_min, std::optional<std::uint64_t>(300));
  EXPECT_EQ(fork->child.timestamp_max, std::optional<std::uint64_t>(500));
}


// The fork checks the layer it builds as every reader of a layer does: a
// source whose levels name one table twice, or hold a table of another
// branch, yields no child, and the source stays as it was.
TEST(InheritedLayerTables, AForkRefusesALayerThatFailsTheLayerChecks) {
  const TableDescriptor good = table_of("t", kSource, {{"a", 2}, {"b", 3}});
  TableDescriptor foreign = table_of("f", kSource, {{"c", 2}});
  foreign.source_branch = kChild;
  const struct {
    const char* name;
    TableLevels levels;
    std::string reason;
  } cases[] = {
      {"one table in two levels", {{good}, {table_of("t", kSource, {{"x", 1}}, 1)}},
       "inherited layer tables must not contain duplicate table identities"},
      {"a table of another branch", {{good, foreign}}, "inherited table branch id must match source branch"},
  };
  for (const auto& c : cases) {
    BranchState source = new_branch_state(kSource, BranchRuntimeConfig{});
    source.levels = c.levels;
    auto fork = build_copy_on_write_fork(source, kChild, 5);
    ASSERT_FALSE(fork) << c.name;
    EXPECT_TRUE(fork.error().is<BranchRuntimeError::InvalidInheritedLayer>()) << c.name;
    EXPECT_NE(fork.error().message().find(c.reason), std::string::npos) << c.name << ": " << fork.error().message();
    EXPECT_EQ(level_table_count(source.levels), level_table_count(c.levels)) << c.name;
  }
}


// The digest is the FNV-1a 64 of a fixed byte layout per row, chained from
// one row to the next; the values below were computed apart from this code.
TEST(RowDigest, FoldsEachRowsFieldsInAFixedLayout) {
  auto keyed = [](std::string key, std::uint64_t ts, std::uint64_t expiry, bool tombstone, std::string value) {
    KeyedRow r;
    r.internal_key = bytes_of(key);
    r.row.timestamp = ts;
    r.row.expiry = expiry;
    r.row.is_tombstone = tombstone;
    r.row.value = bytes_of(value);
    return r;
  };
  const KeyedRow one = keyed("key-one", 5, 0, false, "v1");
  const KeyedRow two = keyed("key-two", 6, 9, true, "");
  RowDigest d;
  fold_row_digest(d, one);
  EXPECT_EQ(d.count, 1u);
  EXPECT_EQ(d.hash, 0x74b48e81b7e6e3ebull);
  fold_row_digest(d, two);
  EXPECT_EQ(d.count, 2u);
  EXPECT_EQ(d.hash, 0x792152eb6bce57ddull);

  // Any field of any row, or the order, changes it.
  KeyedRow flipped = one;
  flipped.row.is_tombstone = true;
  KeyedRow other_value = one;
  other_value.row.value.back() ^= 1;
  KeyedRow other_expiry = one;
  other_expiry.row.expiry = 1;
  for (const auto& pair : {std::pair{flipped, two}, std::pair{other_value, two}, std::pair{other_expiry, two},
                           std::pair{two, one}}) {
    RowDigest e;
    fold_row_digest(e, pair.first);
    fold_row_digest(e, pair.second);
    EXPECT_EQ(e.count, 2u);
    EXPECT_NE(e, d);
  }
}

}  // namespace
}  // namespace velmor::storage
