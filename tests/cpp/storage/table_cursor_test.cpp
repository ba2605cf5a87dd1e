#include <gtest/gtest.h>

#include <algorithm>

#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"

#include "storage/table/memory_range_cursor.h"
#include "storage/table/scan_bounded_cursor.h"
#include "storage/table/table_source.h"

namespace velmor::storage {
namespace {

BranchId id() {
  BranchId::Bytes b{};
  b[0] = 9;
  return BranchId(b);
}

Bytes physical(std::string_view k) { return encode_physical_key(*new_physical_key(id(), "api", 0x20, view_of(k))); }

KeyedRow row(std::string_view k, std::uint64_t version) {
  StorageRow r;
  r.key = *new_physical_key(id(), "api", 0x20, view_of(k));
  r.commit_version = version;
  r.timestamp = version;
  r.value = bytes_of(std::string(k));
  return keyed_row(std::move(r));
}

std::vector<std::string> walk(TableRowCursor& c) {
  std::vector<std::string> out;
  while (c.valid()) {
    const auto& r = c.row()->row;
    out.push_back(std::string(r.key.user_key.begin(), r.key.user_key.end()) + std::to_string(r.commit_version));
    EXPECT_TRUE(c.advance());
  }
  return out;
}

TableRowCursorPtr rows_cursor(std::vector<KeyedRow> rows) {
  return MemoryTableSource(std::move(rows)).open_cursor(std::nullopt);
}

TEST(MemoryRangeCursor, HidesRowsBeyondItsBoundAndNeverFails) {
  MutableTable t = new_mutable_table();
  auto c0 = std::make_unique<MemoryRangeCursor>(t.memory, std::nullopt);
  ASSERT_TRUE(c0->rewind());
  EXPECT_FALSE(c0->valid());
  EXPECT_TRUE(c0->advance());  // exhausted stays exhausted
  c0.reset();

  for (auto k : {"a", "b", "c"}) ASSERT_TRUE(mutable_table_insert(t, row(k, 1)));
  const std::uint64_t bound = active_table_facts(t).first;
  ASSERT_TRUE(mutable_table_insert(t, row("bb", 2)));
  MemoryRangeCursor c(t.memory, bound);
  ASSERT_TRUE(c.rewind());
  EXPECT_EQ(walk(c), (std::vector<std::string>{"a1", "b1", "c1"}));
  ASSERT_TRUE(c.seek(physical("bz")));
  EXPECT_EQ(walk(c), (std::vector<std::string>{"c1"}));
  ASSERT_TRUE(c.seek(physical("zz")));
  EXPECT_FALSE(c.valid());
}

TEST(ScanBoundedCursor, SkipsBelowStartAndStopsForGoodBeyondEnd) {
  std::vector<KeyedRow> rows = {row("a", 1), row("b", 2), row("b", 1), row("c", 1), row("d", 1)};
  ScanRange range = PhysicalKeyRange{Bytes{}, ScanBound::excluded(physical("a")), ScanBound::included(physical("c"))};
  ScanBoundedCursor c(rows_cursor(rows), range);
  ASSERT_TRUE(c.rewind());
  EXPECT_EQ(walk(c), (std::vector<std::string>{"b2", "b1", "c1"}));
  EXPECT_FALSE(c.valid());
  EXPECT_TRUE(c.advance());
  EXPECT_FALSE(c.valid());

  // A physical range with a present but empty lower bound starts at the empty key.
  EXPECT_EQ(scan_range_start_key(PhysicalKeyRange{Bytes{}, ScanBound::included({}), {}}), Bytes{});
  EXPECT_FALSE(scan_range_start_key(PhysicalKeyRange{}).has_value());
}

// The physical key bytes every key starting with `user` begins with: the
// encoded key without its terminator (no byte of `user` needs an escape).
Bytes physical_prefix(std::string_view user) {
  Bytes p = physical(user);
  p.resize(p.size() - 2);
  return p;
}

// Each range walked by a bounded cursor, row by row and key by key, stops
// exactly where a filter of the rows by the range does: a prefix whose
// successor is cut short by 0xFF bytes, an upper bound below or above the
// prefix's successor, included and excluded bounds, bounds over whole keys,
// and a prefix of whole keys. The rows hold versions of one key side by side.
TEST(ScanBoundedCursor, WalksEveryRangeAsAFilterOfItsRows) {
  std::vector<KeyedRow> rows;
  for (const char* k : {"a", "b", "b\xff", "b\xff\xff", "b\xff\xff" "a", "ba", "c", "c\x01", "ca", "d"}) {
    rows.push_back(row(k, 3));
    rows.push_back(row(k, 1));
  }
  std::sort(rows.begin(), rows.end(),
            [](const KeyedRow& x, const KeyedRow& y) { return compare_bytes(x.internal_key, y.internal_key) < 0; });
  const BranchId branch_id = id();  // one object: begin and end of the same bytes
  const Bytes all_branch(branch_id.bytes().begin(), branch_id.bytes().end());
  const std::vector<std::pair<const char*, ScanRange>> ranges = {
      {"prefix", PhysicalKeyRange{physical_prefix("b"), {}, {}}},
      {"prefix ending in 0xff", PhysicalKeyRange{physical_prefix("b\xff"), {}, {}}},
      {"prefix ending in two 0xff", PhysicalKeyRange{physical_prefix("b\xff\xff"), {}, {}}},
      {"prefix, upper excluded below its end",
       PhysicalKeyRange{physical_prefix("b"), {}, ScanBound::excluded(physical("b\xff\xff"))}},
      {"prefix, upper included below its end",
       PhysicalKeyRange{physical_prefix("b"), {}, ScanBound::included(physical("b\xff\xff"))}},
      {"prefix, upper past its end", PhysicalKeyRange{physical_prefix("b"), {}, ScanBound::included(physical("d"))}},
      {"no prefix, upper included", PhysicalKeyRange{Bytes{}, ScanBound::excluded(physical("a")),
                                                     ScanBound::included(physical("c\x01"))}},
      {"branch prefix, upper excluded", PhysicalKeyRange{all_branch, {}, ScanBound::excluded(physical("ca"))}},
      {"whole keys, upper excluded",
       InternalKeyRange{ScanBound::included(rows[3].internal_key), ScanBound::excluded(rows[9].internal_key)}},
      {"whole keys, upper included between versions",
       InternalKeyRange{{}, ScanBound::included(rows[4].internal_key)}},
      {"whole-key prefix", InternalKeyPrefix{physical_prefix("c")}},
      {"unbounded", PhysicalKeyRange{}},
  };
  for (const auto& [name, range] : ranges) {
    SCOPED_TRACE(name);
    std::vector<std::string> inside, first_of_each;
    for (const KeyedRow& r : rows) {
      if (!scan_range_contains(range, r.internal_key)) continue;
      const std::string text = std::string(r.row.key.user_key.begin(), r.row.key.user_key.end());
      inside.push_back(text + std::to_string(r.row.commit_version));
    }
    ScanBoundedCursor c(rows_cursor(rows), range);
    ASSERT_TRUE(c.rewind());
    EXPECT_EQ(walk(c), inside);
    // Key by key: the newest version of each key inside, none past the end.
    for (const std::string& text : inside) {
      if (first_of_each.empty() || first_of_each.back().substr(0, text.size() - 1) != text.substr(0, text.size() - 1)) {
        first_of_each.push_back(text);
      }
    }
    std::vector<std::string> stepped;
    ASSERT_TRUE(c.rewind());
    while (c.valid()) {
      const auto& r = c.row()->row;
      stepped.push_back(std::string(r.key.user_key.begin(), r.key.user_key.end()) + std::to_string(r.commit_version));
      const Bytes key = c.row()->internal_key;
      ASSERT_TRUE(c.advance_past_key(internal_key_physical_part(key)));
    }
    EXPECT_EQ(stepped, first_of_each);
    EXPECT_TRUE(c.advance_past_key(physical("a")));  // exhausted stays exhausted
    EXPECT_FALSE(c.valid());
  }
}

TEST(TableCursor, FailedCursorReportsItsOpenErrorOnEveryPositioning) {
  FailedTableCursor c(TableRuntimeError{TableRuntimeError::InvalidRange{"table_header"}});
  EXPECT_FALSE(c.rewind().has_value());
  EXPECT_FALSE(c.seek(Bytes{}).has_value());
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(c.row(), nullptr);
}

}  // namespace
}  // namespace velmor::storage
