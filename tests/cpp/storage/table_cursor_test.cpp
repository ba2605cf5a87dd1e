#include <gtest/gtest.h>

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

TEST(TableCursor, FailedCursorReportsItsOpenErrorOnEveryPositioning) {
  FailedTableCursor c(TableRuntimeError{TableRuntimeError::InvalidRange{"table_header"}});
  EXPECT_FALSE(c.rewind().has_value());
  EXPECT_FALSE(c.seek(Bytes{}).has_value());
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(c.row(), nullptr);
}

}  // namespace
}  // namespace velmor::storage
