// Scans over frozen tables: a packed frozen table whose keys all lie inside
// the scan's range is read without a bound on its cursor, so a scan must
// still hand over exactly the rows the same table unpacked (always read
// through a bounded cursor) hands over, whatever the range covers of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "branch_test_support.h"
#include "storage/keys/byte_order.h"
#include "storage/read/branch_scan.h"
#include "storage/table/compact_memory_table.h"
#include "storage/table/mutable_table.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

struct Seen {
  std::string key;
  std::uint64_t version;
  bool tombstone;
  std::string value;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> scanned(const ReadView& view, const BranchScanRange& range) {
  std::vector<Seen> out;
  auto done = read_view_scan_visit(view, range, ReadTarget::at_version(1000), std::nullopt,
                                   [&](const ScanRowView& row, RowSource) {
                                     out.push_back(Seen{std::string(row.physical_key.begin(), row.physical_key.end()),
                                                        row.row.commit_version, row.row.tombstone,
                                                        std::string(row.row.value.begin(), row.row.value.end())});
                                     return true;
                                   });
  EXPECT_TRUE(done) << (done ? "" : done.error().message());
  return out;
}

TEST(BranchScanFrozen, PackedTableInsideOrAcrossTheRangeScansAsTheSkiplistTable) {
  TestStore s;
  const BranchId b = s.seeded();
  // Keys under "a" and "b" with several versions, some deleted.
  MutableTable table = new_mutable_table();
  std::uint64_t version = 10;
  for (int i = 0; i < 40; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "%c%02d", i < 25 ? 'a' : 'b', i);
    for (int v = 0; v <= i % 3; ++v) {
      StorageRow row;
      row.key = pkey(b, k);
      row.commit_version = ++version;
      row.timestamp = version * 10;
      row.is_tombstone = (i + v) % 7 == 0;
      if (!row.is_tombstone) row.value = bytes_of(std::string(k) + "-" + std::to_string(v));
      ASSERT_TRUE(mutable_table_insert_row(table, encode_internal_key(row.key, row.commit_version), row));
    }
  }
  const FrozenTable plain{table_source_facts(table), table.memory, mutable_table_stats(table).next_sequence, nullptr};
  auto built = build_compact_memory_table(plain);
  ASSERT_TRUE(built && *built);
  const FrozenTable packed{compact_table_facts(***built, plain.facts.byte_total), nullptr, 0, **built};

  ReadView with_plain = s.view(b);
  with_plain.frozen.push_back(plain);
  ReadView with_packed = s.view(b);
  with_packed.frozen.push_back(packed);
  // The whole space (the table inside), each of its halves, a prefix inside
  // one half, and prefixes that hold none of its keys.
  for (const char* prefix : {"", "a", "b", "a1", "b3", "c", "0"}) {
    SCOPED_TRACE(prefix);
    auto range = prefix_scan_range(b, kSpaceName, kSpace, bytes_of(prefix));
    ASSERT_TRUE(range);
    const std::vector<Seen> want = scanned(with_plain, *range);
    EXPECT_EQ(scanned(with_packed, *range), want);
    if (std::string_view(prefix).empty()) {
      EXPECT_EQ(want.size(), 40u);  // each key once, its newest row
    }
  }
}

// A frozen table of `keys`, each with `versions` rows (the newest last
// inserted), packed when asked.
FrozenTable frozen_of(const BranchId& b, const std::vector<std::string>& keys, int versions, std::uint64_t& version,
                      bool packed) {
  MutableTable table = new_mutable_table();
  for (const std::string& k : keys) {
    for (int v = 0; v < versions; ++v) {
      StorageRow row;
      row.key = pkey(b, k);
      row.commit_version = ++version;
      row.timestamp = version * 10;
      row.value = bytes_of(k + "@" + std::to_string(row.commit_version));
      EXPECT_TRUE(mutable_table_insert_row(table, encode_internal_key(row.key, row.commit_version), row));
    }
  }
  FrozenTable plain{table_source_facts(table), table.memory, mutable_table_stats(table).next_sequence, nullptr};
  if (!packed) return plain;
  auto built = build_compact_memory_table(plain);
  EXPECT_TRUE(built && *built);
  return FrozenTable{compact_table_facts(***built, plain.facts.byte_total), nullptr, 0, **built};
}

TEST(BranchScanFrozen, KeysThatEndAlikeAreToldApartWithinAndAcrossTables) {
  // Keys of one length whose last bytes are the same and whose heads differ
  // (as neighbouring keys do near their start when ids end alike): a scan
  // tells them apart wherever it compares two keys, between the rows of one
  // table (a key's older rows left behind) and between the tables (the next
  // key of each). Keys take turns between two tables, some in runs, some
  // held by both with newer rows in the second.
  TestStore s;
  const BranchId b = s.seeded();
  std::vector<std::string> first, second, every;
  for (int i = 0; i < 30; ++i) {
    char k[32];
    std::snprintf(k, sizeof k, "k%02d-the-same-tail", i);
    every.emplace_back(k);
    if (i % 5 != 4) first.emplace_back(k);
    if (i % 3 == 0 || i % 5 == 4) second.emplace_back(k);
  }
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "skiplist");
    std::uint64_t version = 10;
    ReadView view = s.view(b);
    view.frozen.push_back(frozen_of(b, second, 1, version, packed));
    view.frozen.push_back(frozen_of(b, first, 3, version, packed));
    // The second table's rows are the newer: written last.
    std::uint64_t newer = version + 100;
    view.frozen.front() = frozen_of(b, second, 1, newer, packed);
    auto range = prefix_scan_range(b, kSpaceName, kSpace, bytes_of("k"));
    ASSERT_TRUE(range);
    const std::vector<Seen> rows = scanned(view, *range);
    ASSERT_EQ(rows.size(), every.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(every[i]);
      const std::string& value = rows[i].value;
      EXPECT_EQ(value.substr(0, value.find('@')), every[i]);
      const bool in_second = std::find(second.begin(), second.end(), every[i]) != second.end();
      EXPECT_EQ(rows[i].version > version, in_second);
    }
  }
}

}  // namespace
}  // namespace velmor::storage
