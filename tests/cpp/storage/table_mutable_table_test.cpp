/*
 * Exercises the in-memory table through its free functions, then the lookup key encoding and the
 * row order check. Two builders make every row in one fixed branch, so rows differ only in key,
 * version, timestamp and tombstone flag. Most tests insert through one handle and compare what it
 * reports with an earlier capture, saved counters or literal values. Captures and counters must be
 * taken between the inserts they are meant to separate.
 */
#include <gtest/gtest.h>

#include "storage/table/mutable_table.h"
#include "storage/table/point_lookup.h"

namespace velmor::storage {
namespace {

BranchId mutable_branch() {
  BranchId::Bytes b{};
  b[0] = 3;
  return BranchId(b);
}

// A `ts` of 0 means "derive it": version 3 gets timestamp 300, so a real timestamp of 0 cannot be
// asked for. A tombstone keeps its value unset; other rows carry text such as "a@1".
KeyedRow mutable_row(std::string_view k, std::uint64_t version, std::uint64_t ts = 0, bool tomb = false) {
  StorageRow r;
  r.key = *new_physical_key(mutable_branch(), "api", 0x20, view_of(k));
  r.commit_version = version;
  r.timestamp = ts == 0 ? version * 100 : ts;
  r.is_tombstone = tomb;
  if (!tomb) r.value = bytes_of(std::string(k) + "@" + std::to_string(version));
  return keyed_row(std::move(r));
}

TEST(MutableTable, DuplicateKeyIsRefusedEvenWhenHiddenFromAView) {
  MutableTable t = new_mutable_table();
  ASSERT_TRUE(mutable_table_insert(t, mutable_row("a", 1)));
  MutableTable captured = capture_mutable_table(t);
  ASSERT_TRUE(mutable_table_insert(t, mutable_row("b", 2)));
  // Key and version both match the row before, so the internal keys are equal. Another version of
  // "b" would make a different key.
  auto dup = mutable_table_insert(t, mutable_row("b", 2));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().get_if<TableRuntimeError::DuplicateInternalKey>());
  // The captured handle neither sees "b" nor changes its facts.
  EXPECT_EQ(mutable_table_rows(captured).size(), 1u);
  EXPECT_EQ(table_source_facts(captured).row_count, 1u);
  EXPECT_EQ(table_source_facts(t).row_count, 2u);
  EXPECT_EQ(mutable_table_get(captured, mutable_row("b", 2).internal_key), nullptr);
}

TEST(MutableTable, RollbackRestoresCountersAndReusesSequences) {
  MutableTable t = new_mutable_table();
  ASSERT_TRUE(mutable_table_insert(t, mutable_row("a", 1)));
  const MutableTableStats before = mutable_table_stats(t);
  // Version 5 lifts the maximum above 1, so a rollback that left it alone would show.
  const KeyedRow b = mutable_row("b", 5);
  ASSERT_TRUE(mutable_table_insert(t, b));
  // The second key was never inserted: removal has to pass over it and still restore the counters.
  mutable_table_remove_keys(t, before, std::vector<Bytes>{b.internal_key, Bytes{1, 2, 3}});
  const MutableTableStats after = mutable_table_stats(t);
  EXPECT_EQ(after.next_sequence, before.next_sequence);
  EXPECT_EQ(after.commit_max, before.commit_max);
  EXPECT_EQ(after.byte_total, before.byte_total);
  ASSERT_TRUE(mutable_table_insert(t, mutable_row("c", 6)));
  EXPECT_EQ(mutable_table_stats(t).next_sequence, before.next_sequence + 1);
}

TEST(MutableTable, FactsOfEmptyAndFilledTables) {
  MutableTable t = new_mutable_table();
  TableFacts empty = table_source_facts(t);
  EXPECT_FALSE(empty.first_key || empty.last_key || empty.commit_min || empty.commit_max);
  EXPECT_EQ(empty.row_count, 0u);
  const KeyedRow r = mutable_row("k", 9);
  ASSERT_TRUE(mutable_table_insert(t, r));
  TableFacts f = table_source_facts(t);
  // Value "k@9" is 3 bytes, so the total is the key size plus 180.
  EXPECT_EQ(f.byte_total, r.internal_key.size() + r.row.value.size() + 177);
  EXPECT_EQ(f.commit_min, 9u);
  EXPECT_EQ(check_canonical_memory_keys(*f.first_key).commit_version, 9u);
}

TEST(MutableTable, PointLookupHonoursVersionAndTimestampBounds) {
  MutableTable t = new_mutable_table();
  // Versions 3, 6 and 9 of "k", timestamps 300, 600, 900; "kk" beside it.
  for (std::uint64_t v : {3u, 6u, 9u}) ASSERT_TRUE(mutable_table_insert(t, mutable_row("k", v)));
  // "kk"@1 would satisfy the last two cases below, so a match by prefix alone would show up there.
  ASSERT_TRUE(mutable_table_insert(t, mutable_row("kk", 1)));
  const PhysicalKey k = *new_physical_key(mutable_branch(), "api", 0x20, view_of("k"));
  struct Case {
    std::optional<std::uint64_t> version, ts;
    std::optional<std::uint64_t> expect;
  };
  // Bounds are inclusive and both must hold: version 7 picks 6, timestamp 650 picks 6 (600),
  // timestamp 299 shuts out even version 3 (300).
  for (const Case& c : {Case{{}, {}, 9}, Case{7, {}, 6}, Case{{}, 650, 6}, Case{9, 299, {}}, Case{2, {}, {}}}) {
    PointLookupRequest req = new_point_lookup_request(k, c.version, c.ts);
    auto hit = mutable_table_point_lookup(t, req);
    EXPECT_EQ(req.probe_count, 1u);
    if (c.expect) {
      ASSERT_TRUE(hit.row.has_value());
      EXPECT_EQ(hit.row->commit_version, *c.expect);
    } else {
      EXPECT_FALSE(hit.row.has_value());
    }
  }
  auto history = mutable_table_key_history(t, k);
  // Counts only "k"; the rows come newest first.
  ASSERT_EQ(history.count, 3u);
  EXPECT_EQ(history.rows[0].row.commit_version, 9u);
  EXPECT_EQ(history.rows[2].row.commit_version, 3u);
}

TEST(PointLookupRequest, SuffixEncodesTheVersionBound) {
  const PhysicalKey k = *new_physical_key(mutable_branch(), "api", 0x20, view_of("k"));
  const Bytes none = new_point_lookup_request(k, std::nullopt, std::nullopt).lookup_key;
  // The suffix is the bound's complement, high byte first. No bound gives zeros, which sort ahead
  // of every version; bound 1 ends in 0xfe.
  EXPECT_EQ((Bytes{none.end() - 8, none.end()}), Bytes(8, 0));
  const Bytes one = new_point_lookup_request(k, 1, std::nullopt).lookup_key;
  EXPECT_EQ((Bytes{one.end() - 8, one.end()}), (Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
}

TEST(RowOrder, ReportsTheFirstOffendingPair) {
  const KeyedRow a = mutable_row("a", 1);
  const KeyedRow b = mutable_row("b", 1);
  EXPECT_TRUE(check_rows_strictly_ordered(std::vector<KeyedRow>{a, b}));
  // The pair a, b passes; b, b is equal and gets its own error, apart from descending keys.
  auto dup = check_rows_strictly_ordered(std::vector<KeyedRow>{a, b, b});
  ASSERT_TRUE(dup.error().get_if<TableRuntimeError::DuplicateInternalKey>());
  EXPECT_EQ(dup.error().get_if<TableRuntimeError::DuplicateInternalKey>()->key, b.internal_key);
  auto desc = check_rows_strictly_ordered(std::vector<KeyedRow>{b, a});
  ASSERT_TRUE(desc.error().get_if<TableRuntimeError::InvalidRowOrder>());
  EXPECT_EQ(desc.error().get_if<TableRuntimeError::InvalidRowOrder>()->previous, b.internal_key);
}

}  // namespace
}  // namespace velmor::storage
