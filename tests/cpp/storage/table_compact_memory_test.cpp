// The packed in-memory table a cache database keeps at level 0. Every answer
// is compared with the same rows held plainly (a MemoryTableSource over the
// frozen table's rows): a packing or search fault would otherwise lose or
// invent rows without failing anything.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "branch_test_support.h"
#include "cache_core_fixture.h"
#include "storage/branch/branch_lifecycle.h"
#include "storage/cache/cache_bulk_commit.h"
#include "storage/keys/escaped_user_key.h"
#include "storage/keys/physical_key.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"
#include "storage/table/compact_memory_table.h"
#include "storage/table/memory_key_filter.h"
#include "storage/table/memory_range_cursor.h"
#include "storage/table/point_lookup.h"
#include "storage/table/table_source.h"

namespace velmor::storage {
namespace {

using testing::branch;

struct RowSpec {
  std::string space;
  std::string key;
  std::uint64_t version = 1;
  std::uint64_t timestamp = 0;
  std::optional<std::string> value;  // none: a tombstone
  std::uint64_t expiry = 0;
};

PhysicalKey key_of(std::string_view space, std::string_view user) {
  return *new_physical_key(branch(3), space, 0x20, view_of(user));
}

// A frozen table holding `rows` (inserted in the order given).
FrozenTable frozen_of(const std::vector<RowSpec>& rows) {
  MutableTable table = new_mutable_table();
  for (const RowSpec& r : rows) {
    StorageRow row;
    row.key = key_of(r.space, r.key);
    row.commit_version = r.version;
    row.timestamp = r.timestamp;
    row.expiry = r.expiry;
    row.is_tombstone = !r.value;
    if (r.value) row.value = bytes_of(*r.value);
    const InternalKey ik = encode_internal_key(row.key, r.version);
    EXPECT_TRUE(mutable_table_insert_row(table, ik, row).has_value());
  }
  return FrozenTable{table_source_facts(table), table.memory, mutable_table_stats(table).next_sequence, nullptr};
}

std::shared_ptr<const CompactMemoryTable> pack(const FrozenTable& frozen) {
  auto built = build_compact_memory_table(frozen);
  EXPECT_TRUE(built.has_value());
  if (!built || !*built) return nullptr;
  return **built;
}

// Tables of differing shape: the prefix the packing cuts, the widths of the
// packed versions and timestamps, expiries and tombstones all vary.
struct CompactMemoryFixture {
  const char* name;
  std::vector<RowSpec> rows;
  std::vector<std::pair<std::string, std::string>> absent;  // (space, key) pairs no row holds
};

std::vector<CompactMemoryFixture> fixtures() {
  std::vector<CompactMemoryFixture> out;
  {
    // Two spaces (the shared prefix ends inside the space name), several
    // versions with a deletion between them, a key with a zero byte (escaped
    // in the physical key) and keys that are prefixes of one another.
    CompactMemoryFixture f{"spaces_versions_tombstones", {}, {}};
    for (std::uint64_t i = 0; i < 300; ++i) {
      const std::string k = "user" + std::to_string(i * 7);
      f.rows.push_back({"api", k, 10 + i, 1000 + i, "v" + std::to_string(i), 0});
      if (i % 5 == 0) f.rows.push_back({"api", k, 400 + i, 2000 + i, std::nullopt, 0});
      if (i % 10 == 0) f.rows.push_back({"api", k, 800 + i, 3000 + i, "w" + std::to_string(i), 0});
    }
    f.rows.push_back({"apj", "other", 5, 50, "x", 0});
    f.rows.push_back({"api", std::string("nul\0key", 7), 6, 60, "z", 0});
    f.rows.push_back({"api", "user1", 7, 70, "short", 0});
    f.rows.push_back({"api", "user14x", 8, 80, "long", 0});
    f.absent = {{"api", "user8"}, {"api", "user14y"}, {"api", "a"}, {"api", "zzz"}, {"apk", "user7"},
                {"ap", "user7"}, {"api", std::string("nul\0kez", 7)}, {"api", "user"}};
    out.push_back(std::move(f));
  }
  {
    // One key in many versions: the whole physical key is shared.
    CompactMemoryFixture f{"one_key", {}, {}};
    for (std::uint64_t v = 1; v <= 40; ++v) {
      std::optional<std::string> value;
      if (v % 7 != 0) value = "v" + std::to_string(v);
      f.rows.push_back({"api", "only", v, 100 * v, value, 0});
    }
    f.absent = {{"api", "onl"}, {"api", "onlyx"}, {"api", "a"}};
    out.push_back(std::move(f));
  }
  {
    // Fields at their extremes: full-width versions and timestamps, expiries,
    // empty and large values.
    CompactMemoryFixture f{"wide_fields", {}, {}};
    f.rows.push_back({"api", "a", 1, 0, "", 0});
    f.rows.push_back({"api", "b", UINT64_MAX - 1, UINT64_MAX, std::string(70000, 'b'), UINT64_MAX});
    f.rows.push_back({"api", "b", 2, 5, "old", 123456789});
    f.rows.push_back({"api", "c", 1ull << 40, 1ull << 50, "c", 0});
    f.absent = {{"api", "bb"}, {"api", "d"}};
    out.push_back(std::move(f));
  }
  {
    // Keys of every length from 1 to 40 (physical keys end on each byte of a
    // word), all sharing their leading bytes and differing only in the last,
    // the same user keys in two spaces (the table's prefix ends inside the
    // space, the suffixes repeat), some in two versions.
    CompactMemoryFixture f{"key_lengths", {}, {}};
    std::uint64_t version = 1;
    for (std::size_t size = 1; size <= 40; ++size) {
      const std::string head(size - 1, 'k');
      for (const char last : {'a', 'm', 'z'}) {
        for (const char* space : {"api", "apj"}) {
          const std::string key = head + last;
          f.rows.push_back({space, key, version, 10 * version, key + space, 0});
          ++version;
          if (last == 'm') {
            f.rows.push_back({space, key, version, 10 * version, "newer " + key, 0});
            ++version;
          }
        }
      }
      // Absent: another last byte, a key of the same head one byte longer or
      // shorter, and a space between the two.
      f.absent.push_back({"api", head + 'b'});
      f.absent.push_back({"apj", head + 'y'});
      f.absent.push_back({"api", head + "ak"});
      if (size > 1) f.absent.push_back({"apj", head});
      f.absent.push_back({"apia", head + 'm'});
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The cursor's row seen in place holds what the row copied out holds.
void expect_view_matches_row(const TableRowCursor& c) {
  CursorRow view;
  ASSERT_TRUE(c.current(view));
  const std::optional<BytesView> key = c.current_key();
  ASSERT_TRUE(key);
  const KeyedRow& row = *c.row();
  EXPECT_TRUE(bytes_equal(view.internal_key, row.internal_key));
  EXPECT_TRUE(bytes_equal(*key, row.internal_key));
  EXPECT_TRUE(bytes_equal(view.value, row.row.value));
  EXPECT_EQ(view.commit_version, row.row.commit_version);
  EXPECT_EQ(view.timestamp, row.row.timestamp);
  EXPECT_EQ(view.expiry, row.row.expiry);
  EXPECT_EQ(view.tombstone, row.row.is_tombstone);
}

std::optional<StorageRow> read(const TableSource& source, const PointLookupRequest& request) {
  auto r = source.point_read(request);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::nullopt;
}

TEST(CompactMemoryTable, PointReadsAnswerAsThePlainRows) {
  for (const CompactMemoryFixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const FrozenTable frozen = frozen_of(f.rows);
    const auto packed = pack(frozen);
    ASSERT_NE(packed, nullptr);
    const CompactTableSource compact(packed);
    const MemoryTableSource plain(frozen_table_rows(frozen));
    ASSERT_EQ(compact.row_count(), plain.row_count());

    std::vector<std::optional<std::uint64_t>> versions{std::nullopt, 0};
    std::vector<std::optional<std::uint64_t>> timestamps{std::nullopt, 0};
    for (const RowSpec& r : f.rows) {
      versions.push_back(r.version);
      versions.push_back(r.version - 1);
      timestamps.push_back(r.timestamp);
    }
    std::sort(versions.begin(), versions.end());
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    std::sort(timestamps.begin(), timestamps.end());
    timestamps.erase(std::unique(timestamps.begin(), timestamps.end()), timestamps.end());
    // Every version bound with no timestamp bound, and every timestamp bound
    // with none, over present and absent keys.
    std::vector<std::pair<std::string, std::string>> keys = f.absent;
    for (const RowSpec& r : f.rows) keys.emplace_back(r.space, r.key);
    std::size_t found = 0;
    for (const auto& [space, user] : keys) {
      const PhysicalKey key = key_of(space, user);
      auto check = [&](std::optional<std::uint64_t> v, std::optional<std::uint64_t> t) {
        for (const bool with_value : {true, false}) {
          for (const bool known : {false, true}) {
            PointLookupRequest a = new_point_lookup_request(key, v, t);
            a.with_value = with_value;
            if (known) a.known_key = &key;
            PointLookupRequest b = new_point_lookup_request(key, v, t);
            const auto got = read(compact, a);
            auto want = read(plain, b);
            if (want && !with_value) want->value.clear();
            ASSERT_EQ(got, want) << user << " version " << v.value_or(0) << " timestamp " << t.value_or(0);
            found += got ? 1 : 0;
          }
        }
      };
      for (const auto& v : versions) check(v, std::nullopt);
      for (const auto& t : timestamps) check(std::nullopt, t);
    }
    EXPECT_GT(found, 0u);
  }
}

// A fixture's rows as a frozen skiplist table, packed, and as a plain
// table: what the cursor tests hold side by side.
struct PackedBesidePlain {
  const CompactMemoryFixture& f;
  const FrozenTable& frozen;
  const std::shared_ptr<const CompactMemoryTable>& packed;
  const CompactTableSource& compact;
  const std::vector<KeyedRow>& rows;
  const MemoryTableSource& plain;
};

template <class Check>
void for_each_packed_fixture(Check&& check) {
  for (const CompactMemoryFixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const FrozenTable frozen = frozen_of(f.rows);
    const auto packed = pack(frozen);
    ASSERT_NE(packed, nullptr);
    const CompactTableSource compact(packed);
    const std::vector<KeyedRow> rows = frozen_table_rows(frozen);
    const MemoryTableSource plain(rows);
    check(PackedBesidePlain{f, frozen, packed, compact, rows, plain});
  }
}

// Stepping key by key (past every version of the current key at once) lands
// on the rows the plain cursor's row-by-row step lands on, from the start and
// from a seek to every row.
TEST(CompactMemoryTable, CursorStepsPastEachKeyAsThePlainRows) {
  for_each_packed_fixture([](const PackedBesidePlain& sides) {
    const auto& [f, frozen, packed, compact, rows, plain] = sides;
    auto steps = [](TableRowCursor& c) {
      std::vector<Bytes> landed;
      while (c.valid()) {
        const Bytes key = *c.key();
        landed.push_back(key);
        EXPECT_TRUE(c.advance_past_key(internal_key_physical_part(key)).has_value());
      }
      return landed;
    };
    std::vector<Bytes> seeks{Bytes{}};
    for (const KeyedRow& r : rows) seeks.push_back(r.internal_key);
    for (const Bytes& s : seeks) {
      auto a = compact.open_cursor(std::nullopt);
      auto b = plain.open_cursor(std::nullopt);
      ASSERT_TRUE(a->seek(s));
      ASSERT_TRUE(b->seek(s));
      ASSERT_EQ(steps(*a), steps(*b)) << testing::text(s);
    }
  });
}

TEST(CompactMemoryTable, CursorsAndKeyVersionsMatchThePlainRows) {
  for_each_packed_fixture([](const PackedBesidePlain& sides) {
    const auto& [f, frozen, packed, compact, rows, plain] = sides;
    EXPECT_EQ(packed->first_key(), rows.front().internal_key);
    EXPECT_EQ(packed->last_key(), rows.back().internal_key);

    // Each row is first seen in place (before anything copies it out), then
    // copied out: the two must agree.
    auto walk = [](TableRowCursor& c) {
      std::vector<KeyedRow> out;
      while (c.valid()) {
        expect_view_matches_row(c);
        out.push_back(*c.row());
        EXPECT_EQ(*c.key(), c.row()->internal_key);
        EXPECT_TRUE(c.advance().has_value());
      }
      return out;
    };
    auto same = [](const std::vector<KeyedRow>& a, const std::vector<KeyedRow>& b) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].internal_key != b[i].internal_key || !(a[i].row == b[i].row) ||
            a[i].charged_size != b[i].charged_size) {
          return false;
        }
      }
      return true;
    };
    {
      // The skiplist table's own cursor, which reads rows off their nodes.
      auto c = open_frozen_table_cursor(frozen);
      ASSERT_TRUE(c->rewind());
      EXPECT_TRUE(same(walk(*c), rows));
    }
    {
      auto c = compact.open_cursor(std::nullopt);
      EXPECT_FALSE(c->valid());
      CursorRow none;
      EXPECT_FALSE(c->current(none));
      EXPECT_FALSE(c->current_key());
      ASSERT_TRUE(c->rewind());
      EXPECT_TRUE(same(walk(*c), rows));
      EXPECT_FALSE(c->valid());
      ASSERT_TRUE(c->advance());  // past the end stays there
      EXPECT_FALSE(c->valid());
    }
    // Seeks to every row's key, to each physical key (its newest version),
    // between keys and outside the table.
    std::vector<Bytes> seeks{Bytes{}, bytes_of("\xff\xff")};
    for (const KeyedRow& r : rows) {
      seeks.push_back(r.internal_key);
      const BytesView p = internal_key_physical_part(r.internal_key);
      seeks.emplace_back(p.begin(), p.end());
      Bytes after = r.internal_key;
      after.push_back(0);
      seeks.push_back(after);
    }
    for (const auto& [space, user] : f.absent) seeks.push_back(encode_internal_key(key_of(space, user), 3));
    for (const Bytes& s : seeks) {
      auto a = compact.open_cursor(std::nullopt);
      auto b = plain.open_cursor(std::nullopt);
      ASSERT_TRUE(a->seek(s));
      ASSERT_TRUE(b->seek(s));
      ASSERT_TRUE(same(walk(*a), walk(*b))) << testing::text(s);
    }
    // A bounded cursor stops where the plain one does.
    const Bytes lower(internal_key_physical_part(rows[rows.size() / 3].internal_key).begin(),
                      internal_key_physical_part(rows[rows.size() / 3].internal_key).end());
    const Bytes upper(internal_key_physical_part(rows[2 * rows.size() / 3].internal_key).begin(),
                      internal_key_physical_part(rows[2 * rows.size() / 3].internal_key).end());
    const BranchId prefix_branch = branch(3);  // one object: begin and end of the same bytes
    const ScanRange range = PhysicalKeyRange{Bytes(prefix_branch.bytes().begin(), prefix_branch.bytes().end()),
                                             ScanBound::included(lower), ScanBound::excluded(upper)};
    {
      auto a = compact.open_cursor(range);
      auto b = plain.open_cursor(range);
      ASSERT_TRUE(a->rewind());
      ASSERT_TRUE(b->rewind());
      EXPECT_TRUE(same(walk(*a), walk(*b)));
    }
    for (const KeyedRow& r : rows) {
      const BytesView p = internal_key_physical_part(r.internal_key);
      auto a = compact.key_versions(p);
      auto b = plain.key_versions(p);
      ASSERT_TRUE(a && b);
      ASSERT_TRUE(same(*a, *b));
      EXPECT_FALSE(a->empty());
    }
    for (const auto& [space, user] : f.absent) {
      auto a = compact.key_versions(encode_physical_key(key_of(space, user)));
      ASSERT_TRUE(a);
      EXPECT_TRUE(a->empty()) << user;
    }
  });
}

TEST(CompactMemoryTable, PacksOnlyTheRowsTheFrozenHandleShows) {
  // Rows inserted after the handle's bound belong to no frozen table.
  MutableTable table = new_mutable_table();
  auto insert = [&](std::string_view user, std::uint64_t version) {
    StorageRow row;
    row.key = key_of("api", user);
    row.commit_version = version;
    row.value = bytes_of("v");
    ASSERT_TRUE(mutable_table_insert_row(table, encode_internal_key(row.key, version), row));
  };
  insert("b", 1);
  insert("d", 2);
  const std::uint64_t bound = mutable_table_stats(table).next_sequence;
  insert("a", 3);
  insert("c", 4);
  const FrozenTable frozen{table_source_facts(table), table.memory, bound, nullptr};
  const auto packed = pack(frozen);
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->row_count(), 2u);
  const CompactTableSource compact(packed);
  EXPECT_TRUE(read(compact, new_point_lookup_request(key_of("api", "b"), std::nullopt, std::nullopt)).has_value());
  EXPECT_FALSE(read(compact, new_point_lookup_request(key_of("api", "a"), std::nullopt, std::nullopt)).has_value());
  EXPECT_FALSE(read(compact, new_point_lookup_request(key_of("api", "c"), std::nullopt, std::nullopt)).has_value());
  EXPECT_EQ(packed->first_key(), encode_internal_key(key_of("api", "b"), 1));
  EXPECT_EQ(packed->last_key(), encode_internal_key(key_of("api", "d"), 2));
}

TEST(CompactMemoryTable, NoTableForNoRowsOrAStoppedBuild) {
  const FrozenTable empty = frozen_of({});
  auto none = build_compact_memory_table(empty);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  std::vector<RowSpec> rows;
  for (int i = 0; i < 10000; ++i) rows.push_back({"api", "k" + std::to_string(i), 1, 0, "v", 0});
  const FrozenTable frozen = frozen_of(rows);
  // Stopped on the second walk: nothing half-packed comes back.
  std::atomic<int> checks{0};
  auto stopped = build_compact_memory_table(frozen, [&] { return ++checks > 4; });
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_GT(checks.load(), 3);
}

TEST(CompactMemoryTable, TakesFarLessMemoryThanTheFrozenTable) {
  // Keys and values like a kv load: the packed rows hold little beyond the
  // values themselves.
  std::vector<RowSpec> rows;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    char key[17];
    std::snprintf(key, sizeof key, "%016llu", static_cast<unsigned long long>(i * 13));
    rows.push_back({"default", key, 100 + i, 1700000000000000ull + i, std::string(100, 'v'), 0});
  }
  const auto packed = pack(frozen_of(rows));
  ASSERT_NE(packed, nullptr);
  const double per_row = static_cast<double>(packed->resident_bytes()) / rows.size();
  EXPECT_LT(per_row, 100 + 40) << per_row;
}

// The rows of a frozen table handed to the packer as a bulk writer hands
// them: views in key order.
std::shared_ptr<const CompactMemoryTable> pack_views(const std::vector<KeyedRow>& rows) {
  std::vector<CompactRowInput> input;
  for (const KeyedRow& r : rows) {
    input.push_back(CompactRowInput{r.internal_key, r.row.timestamp, r.row.expiry, r.row.is_tombstone, r.row.value});
  }
  auto built = build_compact_memory_table_from_rows(input);
  EXPECT_TRUE(built.has_value());
  if (!built || !*built) return nullptr;
  return **built;
}

bool same_rows(const std::vector<KeyedRow>& a, const std::vector<KeyedRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].internal_key != b[i].internal_key || !(a[i].row == b[i].row) || a[i].charged_size != b[i].charged_size) {
      return false;
    }
  }
  return true;
}

PointLookupRequest point_request(const KeyedRow& r, bool with_value) {
  PointLookupRequest request;
  request.lookup_key = r.internal_key;
  request.with_value = with_value;
  return request;
}

// Both tables give `r`'s key the same history and the same point read.
void expect_same_key_reads(const CompactMemoryTable& a, const CompactMemoryTable& b, const KeyedRow& r,
                           bool with_value) {
  EXPECT_TRUE(same_rows(compact_table_key_history(a, r.row.key).rows, compact_table_key_history(b, r.row.key).rows));
  PointLookupRequest request = point_request(r, with_value);
  const MemoryPointLookup from_a = compact_table_point_lookup(a, request);
  const MemoryPointLookup from_b = compact_table_point_lookup(b, request);
  ASSERT_TRUE(from_a.row && from_b.row);
  EXPECT_EQ(*from_a.row, *from_b.row);
}

TEST(CompactMemoryTable, AsAFrozenTableAnswersAsTheSkiplistTable) {
  // A bulk write installs its rows packed among the frozen tables: every
  // frozen-table read must answer as it does for the same rows unpacked.
  for (const CompactMemoryFixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const FrozenTable plain = frozen_of(f.rows);
    const std::vector<KeyedRow> rows = frozen_table_rows(plain);
    const auto packed = pack_views(rows);
    ASSERT_NE(packed, nullptr);
    const FrozenTable bulk{compact_table_facts(*packed, plain.facts.byte_total), nullptr, 0, packed};
    EXPECT_EQ(bulk.facts, plain.facts);
    EXPECT_TRUE(same_rows(frozen_table_rows(bulk), rows));
    std::vector<KeyedRow> visited;
    visit_frozen_table_rows(bulk, [&](KeyedRow&& r) {
      visited.push_back(std::move(r));
      return true;
    });
    EXPECT_TRUE(same_rows(visited, rows));
    {
      FrozenRowWalk a(bulk);
      FrozenRowWalk b(plain);
      BytesView ka, va, kb, vb;
      std::size_t n = 0;
      while (b.next_view(kb, vb)) {
        ASSERT_TRUE(a.next_view(ka, va));
        ASSERT_TRUE(bytes_equal(ka, kb) && bytes_equal(va, vb)) << n;
        ++n;
      }
      EXPECT_FALSE(a.next_view(ka, va));
      EXPECT_EQ(n, rows.size());
      FrozenRowWalk c(bulk);
      for (const KeyedRow& r : rows) {
        auto got = c.next_row();
        ASSERT_TRUE(got);
        ASSERT_TRUE(same_rows({*got}, {r}));
      }
      EXPECT_FALSE(c.next_row());
    }
    {
      auto a = open_frozen_table_cursor(bulk);
      ASSERT_TRUE(a->rewind());
      std::vector<KeyedRow> walked;
      while (a->valid()) {
        walked.push_back(*a->row());
        ASSERT_TRUE(a->advance());
      }
      EXPECT_TRUE(same_rows(walked, rows));
    }

    std::vector<std::pair<std::string, std::string>> keys = f.absent;
    for (const RowSpec& r : f.rows) keys.emplace_back(r.space, r.key);
    std::vector<std::optional<std::uint64_t>> versions{std::nullopt, 0};
    std::vector<std::optional<std::uint64_t>> timestamps{std::nullopt, 0};
    for (const RowSpec& r : f.rows) {
      versions.push_back(r.version);
      versions.push_back(r.version - 1);
      timestamps.push_back(r.timestamp);
      timestamps.push_back(r.timestamp - 1);
    }
    for (const auto& [space, user] : keys) {
      const PhysicalKey key = key_of(space, user);
      const MemoryKeyHistory ha = frozen_table_key_history(bulk, key);
      const MemoryKeyHistory hb = frozen_table_key_history(plain, key);
      ASSERT_EQ(ha.count, hb.count) << user;
      ASSERT_TRUE(same_rows(ha.rows, hb.rows)) << user;
      for (const KeyedRow& r : hb.rows) {
        const SharedRow got = frozen_table_get(bulk, r.internal_key);
        ASSERT_NE(got, nullptr);
        ASSERT_TRUE(same_rows({*got}, {r}));
      }
      EXPECT_EQ(frozen_table_get(bulk, encode_internal_key(key, 999999)), frozen_table_get(plain, encode_internal_key(key, 999999)));
      auto check = [&](std::optional<std::uint64_t> v, std::optional<std::uint64_t> t) {
        PointLookupRequest a = new_point_lookup_request(key, v, t);
        PointLookupRequest b = new_point_lookup_request(key, v, t);
        const MemoryPointLookup got = frozen_table_point_lookup(bulk, a);
        const MemoryPointLookup want = frozen_table_point_lookup(plain, b);
        ASSERT_EQ(got.row, want.row) << user << " version " << v.value_or(0) << " timestamp " << t.value_or(0);
        EXPECT_EQ(a.probe_count, b.probe_count);
      };
      for (const auto& v : versions) check(v, std::nullopt);
      for (const auto& t : timestamps) check(std::nullopt, t);
    }
  }
}

// Values written by the packer's caller straight into the table (a bulk
// writer's records), served here from the rows' own values.
class HeldRowsWriter final : public RowValueWriter {
 public:
  explicit HeldRowsWriter(const std::vector<KeyedRow>& rows) : rows_(rows) {}
  std::size_t size(std::size_t row) const override { return rows_[row].row.value.size(); }
  void write(std::size_t row, std::uint8_t* out) const override {
    std::copy(rows_[row].row.value.begin(), rows_[row].row.value.end(), out);
  }

 private:
  const std::vector<KeyedRow>& rows_;
};

TEST(CompactMemoryTable, ValuesFromAWriterPackAsHeldValues) {
  for (const CompactMemoryFixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const FrozenTable plain = frozen_of(f.rows);
    const std::vector<KeyedRow> rows = frozen_table_rows(plain);
    const HeldRowsWriter writer(rows);
    std::vector<CompactRowInput> input;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const KeyedRow& r = rows[i];
      input.push_back(CompactRowInput{r.internal_key, r.row.timestamp, r.row.expiry, r.row.is_tombstone, {}, &writer, i});
    }
    auto built = build_compact_memory_table_from_rows(input);
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(*built);
    const auto held = pack_views(rows);
    ASSERT_NE(held, nullptr);
    const CompactMemoryTable& written = ***built;
    EXPECT_EQ(written.resident_bytes(), held->resident_bytes());
    ASSERT_EQ(written.end_offset(), held->end_offset());
    for (std::uint32_t a = 0, b = 0; a < written.end_offset(); a = written.row_at(a).next, b = held->row_at(b).next) {
      const CompactMemoryTable::RowView x = written.row_at(a), y = held->row_at(b);
      ASSERT_TRUE(bytes_equal(x.suffix, y.suffix) && bytes_equal(x.value, y.value)) << a;
      ASSERT_EQ(std::tie(x.commit_version, x.timestamp, x.expiry, x.tombstone, x.next),
                std::tie(y.commit_version, y.timestamp, y.expiry, y.tombstone, y.next));
    }
    const FrozenTable bulk{compact_table_facts(written, plain.facts.byte_total), nullptr, 0, **built};
    EXPECT_TRUE(same_rows(frozen_table_rows(bulk), rows));
  }
}

TEST(CompactMemoryTable, KeysMadeInReusedBuffersPackAsHeldKeys) {
  // A bulk write makes each row's key in a buffer it reuses: the table must
  // keep no key past its row (its first and last keys, its shared prefix and
  // the index all come out as from keys held in place).
  for (const CompactMemoryFixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const FrozenTable plain = frozen_of(f.rows);
    const std::vector<KeyedRow> rows = frozen_table_rows(plain);
    auto built = build_compact_memory_table_from_walk([&](FunctionRef<bool(const CompactRowInput&)> visit) {
      Bytes key;
      for (const KeyedRow& r : rows) {
        key.assign(r.internal_key.begin(), r.internal_key.end());
        const bool more = visit(CompactRowInput{key, r.row.timestamp, r.row.expiry, r.row.is_tombstone, r.row.value});
        // What the buffer held is gone, not merely shadowed.
        std::fill(key.begin(), key.end(), std::uint8_t{0xee});
        if (!more) return false;
      }
      return true;
    });
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(*built);
    const auto held = pack_views(rows);
    ASSERT_NE(held, nullptr);
    const CompactMemoryTable& made = ***built;
    EXPECT_EQ(made.first_key(), held->first_key());
    EXPECT_EQ(made.prefix(), held->prefix());
    const FrozenTable bulk{compact_table_facts(made, plain.facts.byte_total), nullptr, 0, **built};
    EXPECT_EQ(bulk.facts, plain.facts);
    EXPECT_TRUE(same_rows(frozen_table_rows(bulk), rows));
    for (const KeyedRow& r : rows) {
      EXPECT_TRUE(same_rows(compact_table_key_history(made, r.row.key).rows,
                            compact_table_key_history(*held, r.row.key).rows));
      const SharedRow got = compact_table_get(made, r.internal_key);
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(same_rows({*got}, {r}));
    }
  }
}

TEST(CompactMemoryTable, KeptValuesArePointedToAndLiveAsLongAsTheTable) {
  // Values a bulk writer's reader holds: the table keeps their holder and
  // points to each value longer than an address, holding the shorter ones
  // (and tombstones) itself; every read answers as from held values, after
  // the writer has let its holder go.
  const std::vector<RowSpec> specs = {
      {"api", "a", 1, 10, std::string(100, 'v'), 0},     {"api", "b", 3, 11, std::string(9, 'w'), 0},
      {"api", "b", 2, 12, std::string(8, 'x'), 0},       {"api", "c", 1, 13, std::nullopt, 0},
      {"api", "d", 1, 14, std::string(), 0},             {"api", "e", 4, 15, std::string(300, 'y'), 1700000000000000ull},
      {"api", "f", 1, 16, std::string(40, 'z'), 0}};
  const FrozenTable plain = frozen_of(specs);
  const std::vector<KeyedRow> rows = frozen_table_rows(plain);
  auto holder = std::make_shared<std::vector<Bytes>>();
  for (const KeyedRow& r : rows) holder->push_back(r.row.value);
  auto built = build_compact_memory_table_from_walk(
      [&](FunctionRef<bool(const CompactRowInput&)> visit) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const KeyedRow& r = rows[i];
          CompactRowInput in{r.internal_key, r.row.timestamp, r.row.expiry, r.row.is_tombstone, (*holder)[i]};
          in.value_kept = true;
          if (!visit(in)) return false;
        }
        return true;
      },
      CompactValueKeeper{holder, 4321});
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(*built);
  const auto held = pack_views(rows);
  ASSERT_NE(held, nullptr);
  const CompactMemoryTable& made = ***built;
  std::uint64_t pointed_saving = 0;
  for (const KeyedRow& r : rows) {
    if (r.row.value.size() > sizeof(void*)) pointed_saving += r.row.value.size() - sizeof(void*);
  }
  EXPECT_EQ(made.end_offset() + pointed_saving, held->end_offset());
  EXPECT_EQ(made.resident_bytes(), held->resident_bytes() - pointed_saving + 4321);
  std::vector<const std::uint8_t*> addresses;
  for (const Bytes& value : *holder) addresses.push_back(value.data());
  holder.reset();
  std::size_t i = 0;
  for (std::uint32_t at = 0; at < made.end_offset(); at = made.row_at(at).next, ++i) {
    const CompactMemoryTable::RowView r = made.row_at(at);
    EXPECT_EQ(r.value.data() == addresses[i], rows[i].row.value.size() > sizeof(void*)) << i;
  }
  EXPECT_EQ(i, rows.size());
  const FrozenTable bulk{compact_table_facts(made, plain.facts.byte_total), nullptr, 0, **built};
  EXPECT_TRUE(same_rows(frozen_table_rows(bulk), rows));
  for (const KeyedRow& r : rows) expect_same_key_reads(made, *held, r, true);
  // A table built without a keeper holds every value, kept or not.
  auto unkept = build_compact_memory_table_from_walk([&](FunctionRef<bool(const CompactRowInput&)> visit) {
    for (const KeyedRow& r : rows) {
      CompactRowInput in{r.internal_key, r.row.timestamp, r.row.expiry, r.row.is_tombstone, r.row.value};
      in.value_kept = true;
      if (!visit(in)) return false;
    }
    return true;
  });
  ASSERT_TRUE(unkept.has_value() && *unkept);
  EXPECT_EQ((**unkept)->resident_bytes(), held->resident_bytes());
}

// Values made of a head every row shares and the piece the table keeps:
// the writer hands the pieces, the composer puts the head back on read.
constexpr std::string_view kSharedHead = "{\"head\":\"shared by every composed row\",";

class HeadComposer final : public RowValueComposer {
 public:
  std::size_t size(const RowKeyParts&, std::span<const std::uint8_t> piece) const override {
    return kSharedHead.size() + piece.size();
  }
  void write(const RowKeyParts&, std::span<const std::uint8_t> piece, std::uint8_t* out) const override {
    out = std::copy(kSharedHead.begin(), kSharedHead.end(), out);
    std::copy(piece.begin(), piece.end(), out);
  }
  std::uint64_t held_bytes() const override { return 777; }
};

class PieceWriter final : public RowValueWriter {
 public:
  explicit PieceWriter(const std::vector<KeyedRow>& pieces) : pieces_(pieces) {}
  std::size_t size(std::size_t row) const override { return pieces_[row].row.value.size(); }
  std::size_t value_size(std::size_t row) const override {
    return pieces_[row].row.is_tombstone ? 0 : kSharedHead.size() + size(row);
  }
  void write(std::size_t row, std::uint8_t* out) const override {
    std::copy(pieces_[row].row.value.begin(), pieces_[row].row.value.end(), out);
  }

 private:
  const std::vector<KeyedRow>& pieces_;
};

std::size_t varint_bytes(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

TEST(CompactMemoryTable, ComposedValuesReadAsTheWholeValuesHeld) {
  // Each row keeps only its piece; every read (rows copied out, walks, point
  // reads with and without values, key histories) answers as the table that
  // holds the whole values, the composer kept alive by the table alone.
  for (const CompactMemoryFixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::vector<KeyedRow> pieces = frozen_table_rows(frozen_of(f.rows));
    std::vector<KeyedRow> whole = pieces;
    std::uint64_t saved = 0;
    for (KeyedRow& r : whole) {
      if (r.row.is_tombstone) continue;
      const std::size_t piece = r.row.value.size();
      r.row.value.insert(r.row.value.begin(), kSharedHead.begin(), kSharedHead.end());
      r.charged_size = row_charged_size(r.internal_key.size(), r.row.value.size());
      saved += varint_bytes(r.row.value.size()) + r.row.value.size() - varint_bytes(piece) - piece;
    }
    const PieceWriter writer(pieces);
    auto composer = std::make_shared<const HeadComposer>();
    auto built = build_compact_memory_table_from_walk(
        [&](FunctionRef<bool(const CompactRowInput&)> visit) {
          for (std::size_t i = 0; i < pieces.size(); ++i) {
            const KeyedRow& r = pieces[i];
            CompactRowInput in{r.internal_key, r.row.timestamp, r.row.expiry, r.row.is_tombstone, {}, &writer, i};
            in.value_composed = !r.row.is_tombstone;
            if (!visit(in)) return false;
          }
          return true;
        },
        CompactValueKeeper{nullptr, 0, composer});
    composer.reset();
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(*built);
    const auto held = pack_views(whole);
    ASSERT_NE(held, nullptr);
    const CompactMemoryTable& made = ***built;
    EXPECT_EQ(made.resident_bytes() + saved, held->resident_bytes() + 777);
    EXPECT_EQ(made.stored_bytes_estimate(), held->stored_bytes_estimate());
    const FrozenTable bulk{compact_table_facts(made, 0), nullptr, 0, **built};
    EXPECT_TRUE(same_rows(frozen_table_rows(bulk), whole));
    FrozenRowWalk walk(bulk);
    BytesView key, value;
    for (const KeyedRow& r : whole) {
      ASSERT_TRUE(walk.next_view(key, value));
      ASSERT_TRUE(bytes_equal(key, r.internal_key) && bytes_equal(value, r.row.value));
    }
    EXPECT_FALSE(walk.next_view(key, value));
    const CompactTableSource source(**built);
    {
      // A walk sees each value made whole in place, the same value twice.
      auto c = source.open_cursor(std::nullopt);
      ASSERT_TRUE(c->rewind());
      for (const KeyedRow& r : whole) {
        ASSERT_TRUE(c->valid());
        CursorRow view;
        ASSERT_TRUE(c->current(view));
        EXPECT_TRUE(bytes_equal(view.value, r.row.value));
        expect_view_matches_row(*c);
        ASSERT_TRUE(c->advance());
      }
      EXPECT_FALSE(c->valid());
    }
    for (const KeyedRow& r : whole) {
      for (const bool with_value : {true, false}) {
        expect_same_key_reads(made, *held, r, with_value);
        const PointLookupRequest request = point_request(r, with_value);
        EXPECT_EQ(read(source, request), read(CompactTableSource(held), request));
      }
    }
  }
}

// A composer whose value is the key it is handed, whole: the row's physical
// key without its end mark.
class KeyEchoComposer final : public RowValueComposer {
 public:
  std::size_t size(const RowKeyParts& key, std::span<const std::uint8_t>) const override { return key.size(); }
  void write(const RowKeyParts& key, std::span<const std::uint8_t>, std::uint8_t* out) const override {
    key.copy_last(key.size(), out);
  }
  std::uint64_t held_bytes() const override { return 0; }
};

class EmptyPieceWriter final : public RowValueWriter {
 public:
  std::size_t size(std::size_t) const override { return 0; }
  void write(std::size_t, std::uint8_t*) const override {}
};

TEST(CompactMemoryTable, ComposersAreHandedTheRowsKeyUpToItsEndMark) {
  // The end mark lies in the row's own bytes, or in the bytes the table's
  // rows share (one row; one key's versions), or across both (keys that end
  // where a longer one goes on); a composer must see each row's key whole.
  const std::vector<std::vector<RowSpec>> tables = {
      {{"api", "doc-00000017", 1, 1, "x", 0}},
      {{"api", "same", 1, 1, "x", 0}, {"api", "same", 2, 2, "y", 0}, {"api", "same", 3, 3, "z", 0}},
      {{"api", "ab", 1, 1, "x", 0}, {"api", "ab\x01", 1, 1, "y", 0}, {"api", "abc", 2, 2, "z", 0}},
      {{"api", "doc-1", 1, 1, "x", 0}, {"api", "doc-10", 1, 1, "y", 0}, {"api", "doc-2", 1, 1, "z", 0}},
  };
  const EmptyPieceWriter writer;
  for (const auto& specs : tables) {
    const std::vector<KeyedRow> rows = frozen_table_rows(frozen_of(specs));
    auto built = build_compact_memory_table_from_walk(
        [&](FunctionRef<bool(const CompactRowInput&)> visit) {
          for (std::size_t i = 0; i < rows.size(); ++i) {
            CompactRowInput in{rows[i].internal_key, rows[i].row.timestamp, 0, false, {}, &writer, i};
            in.value_composed = true;
            if (!visit(in)) return false;
          }
          return true;
        },
        CompactValueKeeper{nullptr, 0, std::make_shared<const KeyEchoComposer>()});
    ASSERT_TRUE(built.has_value() && *built);
    const CompactMemoryTable& made = ***built;
    std::size_t i = 0;
    for (std::uint32_t at = 0; at < made.end_offset(); at = made.row_at(at).next, ++i) {
      ASSERT_LT(i, rows.size());
      const BytesView internal = rows[i].internal_key;
      const Bytes expected(internal.begin(), internal.end() - 8 - 2);
      Bytes value;
      made.value_into(made.row_at(at), value);
      EXPECT_EQ(value, expected) << specs.front().key << " row " << i;
    }
    EXPECT_EQ(i, rows.size());
  }
}

TEST(CompactMemoryTable, RowsOutOfOrderOrRepeatedAreRefused) {
  const std::vector<KeyedRow> rows = frozen_table_rows(frozen_of({{"api", "a", 1, 1, "x", 0}, {"api", "b", 1, 1, "y", 0}}));
  for (const bool repeat : {false, true}) {
    std::vector<CompactRowInput> input;
    input.push_back(CompactRowInput{rows[repeat ? 0 : 1].internal_key, 1, 0, false, BytesView()});
    input.push_back(CompactRowInput{rows[0].internal_key, 1, 0, false, BytesView()});
    auto built = build_compact_memory_table_from_rows(input);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().is<TableRuntimeError::DuplicateInternalKey>(), repeat);
  }
}

// Packed byte for byte alike, down to what the tables report of themselves.
void expect_same_table(const CompactMemoryTable& a, const CompactMemoryTable& b) {
  EXPECT_EQ(a.resident_bytes(), b.resident_bytes());
  EXPECT_EQ(a.stored_bytes_estimate(), b.stored_bytes_estimate());
  EXPECT_EQ(a.row_count(), b.row_count());
  EXPECT_EQ(a.prefix(), b.prefix());
  EXPECT_EQ(a.first_key(), b.first_key());
  EXPECT_EQ(a.last_key(), b.last_key());
  EXPECT_EQ(std::make_tuple(a.commit_min(), a.commit_max(), a.timestamp_min(), a.timestamp_max()),
            std::make_tuple(b.commit_min(), b.commit_max(), b.timestamp_min(), b.timestamp_max()));
  ASSERT_EQ(a.end_offset(), b.end_offset());
  BytesView previous;
  for (std::uint32_t at = 0; at < a.end_offset(); at = a.row_at(at).next) {
    const CompactMemoryTable::RowView x = a.row_at(at), y = b.row_at(at);
    ASSERT_TRUE(bytes_equal(x.suffix, y.suffix) && bytes_equal(x.value, y.value)) << at;
    ASSERT_EQ(std::tie(x.commit_version, x.timestamp, x.expiry, x.tombstone, x.composed, x.next),
              std::tie(y.commit_version, y.timestamp, y.expiry, y.tombstone, y.composed, y.next));
    // Each key's newest version is found at its own row in both: the key
    // index (and the filter before it) holds every key, once.
    if (at == 0 || !bytes_equal(previous, x.suffix)) {
      Bytes physical = a.prefix();
      physical.insert(physical.end(), x.suffix.begin(), x.suffix.end());
      const std::uint64_t hash = memory_key_hash(physical);
      EXPECT_EQ(a.find_newest(physical, hash), std::optional<std::uint32_t>(at)) << at;
      EXPECT_EQ(b.find_newest(physical, hash), std::optional<std::uint32_t>(at)) << at;
    }
    previous = x.suffix;
  }
}

// What a bulk writer knows of `rows`, exactly.
CompactRowsOutline exact_outline(const std::vector<KeyedRow>& rows) {
  CompactRowsOutline o;
  o.rows = rows.size();
  o.version_min = o.timestamp_min = UINT64_MAX;
  for (const KeyedRow& r : rows) {
    const std::uint64_t version = internal_key_commit_version(r.internal_key);
    o.version_min = std::min(o.version_min, version);
    o.version_max = std::max(o.version_max, version);
    o.timestamp_min = std::min(o.timestamp_min, r.row.timestamp);
    o.timestamp_max = std::max(o.timestamp_max, r.row.timestamp);
    o.row_bytes += compact_outline_row_bytes(
        r.internal_key.size(), CompactRowInput{r.internal_key, r.row.timestamp, r.row.expiry, r.row.is_tombstone, r.row.value},
        false);
  }
  o.first_key = rows.front().internal_key;
  o.last_key = rows.back().internal_key;
  return o;
}

TEST(CompactMemoryTable, AnOutlineGivesTheTableTwoWalksGive) {
  // What a bulk writer knows of its rows lets them be packed in one walk;
  // an outline that is off in any way (a bound, a key, a size, a count) must
  // not show in the table: the rows are then packed in two walks, and a
  // size too small must stop the walk before it writes past the rows.
  struct Change {
    const char* name;
    void (*apply)(CompactRowsOutline&, const CompactRowsOutline& fixture_first_last);
    bool one_walk;
  };
  const std::vector<Change> changes = {
      {"exact", [](CompactRowsOutline&, const CompactRowsOutline&) {}, true},
      {"versions_wider", [](CompactRowsOutline& o, const CompactRowsOutline&) { ++o.version_max; }, false},
      {"versions_narrower", [](CompactRowsOutline& o, const CompactRowsOutline&) { ++o.version_min; }, false},
      {"timestamps_wider", [](CompactRowsOutline& o, const CompactRowsOutline&) {
         if (o.timestamp_min > 0) {
           --o.timestamp_min;
         } else {
           ++o.timestamp_max;
         }
       }, false},
      {"size_short", [](CompactRowsOutline& o, const CompactRowsOutline&) { --o.row_bytes; }, false},
      {"size_long", [](CompactRowsOutline& o, const CompactRowsOutline&) { ++o.row_bytes; }, false},
      {"fewer_rows", [](CompactRowsOutline& o, const CompactRowsOutline&) { --o.rows; }, false},
      {"more_rows", [](CompactRowsOutline& o, const CompactRowsOutline&) { ++o.rows; }, false},
      {"last_key_is_first", [](CompactRowsOutline& o, const CompactRowsOutline& k) { o.last_key = k.first_key; }, false},
      {"first_key_is_last", [](CompactRowsOutline& o, const CompactRowsOutline& k) { o.first_key = k.last_key; }, false},
  };
  for (const CompactMemoryFixture& f : fixtures()) {
    const std::vector<KeyedRow> rows = frozen_table_rows(frozen_of(f.rows));
    const auto two_walks = pack_views(rows);
    ASSERT_NE(two_walks, nullptr);
    const CompactRowsOutline exact = exact_outline(rows);
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(f.name) + " " + change.name);
      CompactRowsOutline outline = exact;
      change.apply(outline, exact);
      int walks = 0;
      auto built = build_compact_memory_table_from_walk(
          [&](FunctionRef<bool(const CompactRowInput&)> visit) {
            ++walks;
            Bytes key;
            for (const KeyedRow& r : rows) {
              key.assign(r.internal_key.begin(), r.internal_key.end());
              if (!visit(CompactRowInput{key, r.row.timestamp, r.row.expiry, r.row.is_tombstone, r.row.value})) return false;
            }
            return true;
          },
          {}, &outline);
      ASSERT_TRUE(built.has_value());
      ASSERT_TRUE(*built);
      EXPECT_EQ(walks == 1, change.one_walk) << walks;
      expect_same_table(***built, *two_walks);
    }
  }
}

TEST(CompactMemoryTable, AnOutlinedWalkRefusesRowsOutOfOrderAsTwoWalksDo) {
  const std::vector<KeyedRow> rows =
      frozen_table_rows(frozen_of({{"api", "a", 1, 1, "x", 0}, {"api", "b", 1, 1, "y", 0}, {"api", "c", 1, 1, "z", 0}}));
  for (const bool repeat : {false, true}) {
    // a c b, or a c c: the outline names the first and last rows walked.
    const std::vector<const KeyedRow*> order = {&rows[0], &rows[2], repeat ? &rows[2] : &rows[1]};
    CompactRowsOutline outline;
    outline.rows = 3;
    outline.version_min = outline.version_max = 1;
    outline.timestamp_min = outline.timestamp_max = 1;
    outline.first_key = order.front()->internal_key;
    outline.last_key = order.back()->internal_key;
    for (const KeyedRow* r : order) {
      outline.row_bytes += compact_outline_row_bytes(r->internal_key.size(),
                                                     CompactRowInput{r->internal_key, 1, 0, false, r->row.value}, false);
    }
    auto built = build_compact_memory_table_from_walk(
        [&](FunctionRef<bool(const CompactRowInput&)> visit) {
          for (const KeyedRow* r : order) {
            if (!visit(CompactRowInput{r->internal_key, 1, 0, false, r->row.value})) return false;
          }
          return true;
        },
        {}, &outline);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().is<TableRuntimeError::DuplicateInternalKey>(), repeat);
    if (!repeat) {
      ASSERT_TRUE(built.error().is<TableRuntimeError::InvalidRowOrder>());
    }
  }
}

// `order` handed a run of `run` rows at a time, each run's keys made in
// slots of one buffer that the next run makes again (and that is spoilt
// once the run is handed on), as a bulk writer's walk does.
auto walk_in_runs(const std::vector<const KeyedRow*>& order, std::size_t run) {
  return [&order, run](FunctionRef<bool(std::span<const CompactRowInput>)> visit) {
    std::vector<Bytes> keys(run);
    std::vector<CompactRowInput> inputs;
    for (std::size_t from = 0; from < order.size(); from += run) {
      inputs.clear();
      for (std::size_t j = 0; j < run && from + j < order.size(); ++j) {
        const KeyedRow& r = *order[from + j];
        keys[j].assign(r.internal_key.begin(), r.internal_key.end());
        inputs.push_back(CompactRowInput{keys[j], r.row.timestamp, r.row.expiry, r.row.is_tombstone, r.row.value});
      }
      const bool more = visit(inputs);
      for (Bytes& key : keys) std::fill(key.begin(), key.end(), std::uint8_t{0xee});
      if (!more) return false;
    }
    return true;
  };
}

TEST(CompactMemoryTable, RowsHandedInRunsPackAsRowsHandedOneByOne) {
  // Runs of one row, of a few (a key's versions split between runs), of a
  // bulk writer's length and of every row at once; with an outline (one
  // walk) and without (two walks): always the table rows handed one by one
  // in two walks give.
  for (const CompactMemoryFixture& f : fixtures()) {
    const std::vector<KeyedRow> rows = frozen_table_rows(frozen_of(f.rows));
    std::vector<const KeyedRow*> order;
    for (const KeyedRow& r : rows) order.push_back(&r);
    auto one_by_one = build_compact_memory_table_from_walk([&](FunctionRef<bool(const CompactRowInput&)> visit) {
      for (const KeyedRow& r : rows) {
        if (!visit(CompactRowInput{r.internal_key, r.row.timestamp, r.row.expiry, r.row.is_tombstone, r.row.value})) {
          return false;
        }
      }
      return true;
    });
    ASSERT_TRUE(one_by_one.has_value() && *one_by_one);
    const CompactRowsOutline outline = exact_outline(rows);
    for (const std::size_t run : {std::size_t{1}, std::size_t{3}, std::size_t{64}, rows.size()}) {
      for (const bool outlined : {true, false}) {
        SCOPED_TRACE(std::string(f.name) + " runs of " + std::to_string(run) + (outlined ? " outlined" : ""));
        auto built = build_compact_memory_table_from_runs(walk_in_runs(order, run), {}, outlined ? &outline : nullptr);
        ASSERT_TRUE(built.has_value());
        ASSERT_TRUE(*built);
        expect_same_table(***built, ***one_by_one);
      }
    }
  }
}

TEST(CompactMemoryTable, RowsInRunsOutOfOrderOrRepeatedAreRefused) {
  // Within a run and across two: a key below the one before, the same key
  // again, and a key that leaves the table's prefix on the way down; each
  // refused as rows handed one by one are, outlined or not.
  const std::vector<KeyedRow> rows = frozen_table_rows(frozen_of({{"api", "k1", 1, 1, "a", 0},
                                                                  {"api", "k2", 1, 1, "b", 0},
                                                                  {"api", "k2", 2, 1, "b2", 0},
                                                                  {"api", "k3", 1, 1, "c", 0},
                                                                  {"apa", "k0", 1, 1, "d", 0}}));
  // frozen_table_rows gives the rows in key order: "apa" first, a key's
  // versions newest first.
  const KeyedRow &other_space = rows[0], &k1 = rows[1], &k2_new = rows[2], &k2 = rows[3], &k3 = rows[4];
  ASSERT_EQ(internal_key_commit_version(k2_new.internal_key), 2u);
  struct Case {
    const char* name;
    std::vector<const KeyedRow*> order;
    bool repeat;
  };
  const std::vector<Case> cases = {
      {"lower", {&k1, &k3, &k2}, false},
      {"repeated", {&k1, &k2, &k2, &k3}, true},
      {"leaves_prefix", {&k1, &k2, &other_space, &k3}, false},
      {"first_repeated", {&k1, &k1, &k3}, true},
      // One key's versions oldest first: the keys part only in the version.
      {"older_version_first", {&k1, &k2, &k2_new, &k3}, false},
  };
  for (const Case& c : cases) {
    std::vector<CompactRowInput> inputs;
    for (const KeyedRow* r : c.order) inputs.push_back(CompactRowInput{r->internal_key, 1, 0, false, r->row.value});
    auto expected = build_compact_memory_table_from_walk([&](FunctionRef<bool(const CompactRowInput&)> visit) {
      for (const CompactRowInput& row : inputs) {
        if (!visit(row)) return false;
      }
      return true;
    });
    ASSERT_FALSE(expected.has_value()) << c.name;
    CompactRowsOutline outline;
    outline.rows = c.order.size();
    outline.version_min = 1;
    outline.version_max = 1;
    for (const KeyedRow* r : c.order) {
      outline.version_max = std::max(outline.version_max, internal_key_commit_version(r->internal_key));
    }
    outline.timestamp_min = outline.timestamp_max = 1;
    outline.first_key = c.order.front()->internal_key;
    outline.last_key = c.order.back()->internal_key;
    for (const CompactRowInput& row : inputs) outline.row_bytes += compact_outline_row_bytes(row.internal_key.size(), row, false);
    for (const std::size_t run : {std::size_t{1}, std::size_t{2}, c.order.size()}) {
      for (const bool outlined : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + " runs of " + std::to_string(run) + (outlined ? " outlined" : ""));
        auto built = build_compact_memory_table_from_runs(walk_in_runs(c.order, run), {}, outlined ? &outline : nullptr);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().is<TableRuntimeError::DuplicateInternalKey>(), c.repeat);
        EXPECT_EQ(built.error().is<TableRuntimeError::InvalidRowOrder>(), !c.repeat);
        EXPECT_EQ(built.error().is<TableRuntimeError::DuplicateInternalKey>(),
                  expected.error().is<TableRuntimeError::DuplicateInternalKey>());
      }
    }
  }
}

// A writer whose values' whole length is not what it writes (as for a
// composed value), counting how often that length is asked.
class CountingSizeWriter final : public RowValueWriter {
 public:
  explicit CountingSizeWriter(const std::vector<KeyedRow>& rows) : rows_(rows) {}
  std::size_t size(std::size_t row) const override { return rows_[row].row.value.size(); }
  void write(std::size_t row, std::uint8_t* out) const override {
    std::copy(rows_[row].row.value.begin(), rows_[row].row.value.end(), out);
  }
  std::size_t value_size(std::size_t row) const override {
    ++asked;
    return rows_[row].row.value.size() + 100 + row % 7;
  }
  mutable std::size_t asked = 0;

 private:
  const std::vector<KeyedRow>& rows_;
};

TEST(CompactMemoryTable, ValueSizesHandedWithTheRowsAreNotAskedAgain) {
  // A bulk writer that has each row's value length hands it with the row:
  // the table, in one walk or two, is the one that asks the writer, and the
  // writer is not asked.
  for (const CompactMemoryFixture& f : fixtures()) {
    const std::vector<KeyedRow> rows = frozen_table_rows(frozen_of(f.rows));
    const CountingSizeWriter writer(rows);
    std::vector<CompactRowInput> asking, told;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const KeyedRow& r = rows[i];
      asking.push_back(CompactRowInput{r.internal_key, r.row.timestamp, r.row.expiry, r.row.is_tombstone, {}, &writer, i});
      told.push_back(asking.back());
      told.back().known_value_size = writer.value_size(i);
    }
    CompactRowsOutline outline = exact_outline(rows);
    outline.row_bytes = 0;
    for (const CompactRowInput& row : asking) outline.row_bytes += compact_outline_row_bytes(row.internal_key.size(), row, false);
    for (const bool outlined : {true, false}) {
      SCOPED_TRACE(std::string(f.name) + (outlined ? " outlined" : ""));
      const auto build = [&](const std::vector<CompactRowInput>& input) {
        return build_compact_memory_table_from_runs(
            [&](FunctionRef<bool(std::span<const CompactRowInput>)> visit) { return visit(input); }, {},
            outlined ? &outline : nullptr);
      };
      auto expected = build(asking);
      ASSERT_TRUE(expected.has_value() && *expected);
      writer.asked = 0;
      auto built = build(told);
      ASSERT_TRUE(built.has_value() && *built);
      EXPECT_EQ(writer.asked, 0u);
      expect_same_table(***built, ***expected);
    }
  }
}

TEST(CompactMemoryTable, OneRowOrNoneInRunsPackAsOneByOne) {
  // A single row (its whole physical key the prefix, nothing after it) in
  // one run or in one run beside empty ones; no rows at all: no table, as
  // rows handed one by one give none.
  const std::vector<KeyedRow> rows = frozen_table_rows(frozen_of({{"api", "only", 3, 7, "v", 0}}));
  const KeyedRow& r = rows.front();
  const CompactRowInput input{r.internal_key, r.row.timestamp, r.row.expiry, r.row.is_tombstone, r.row.value};
  auto one_by_one = build_compact_memory_table_from_walk(
      [&](FunctionRef<bool(const CompactRowInput&)> visit) { return visit(input); });
  ASSERT_TRUE(one_by_one.has_value() && *one_by_one);
  const CompactRowsOutline outline = exact_outline(rows);
  for (const bool outlined : {true, false}) {
    SCOPED_TRACE(outlined ? "outlined" : "two walks");
    auto built = build_compact_memory_table_from_runs(
        [&](FunctionRef<bool(std::span<const CompactRowInput>)> visit) {
          return visit({}) && visit(std::span<const CompactRowInput>(&input, 1)) && visit({});
        },
        {}, outlined ? &outline : nullptr);
    ASSERT_TRUE(built.has_value() && *built);
    expect_same_table(***built, ***one_by_one);
  }
  auto none = build_compact_memory_table_from_runs(
      [&](FunctionRef<bool(std::span<const CompactRowInput>)> visit) { return visit({}); });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

TEST(CompactMemoryTable, FirstAndLastKeysPartingInTheShortersLastByteKeepTheirOwnPrefix) {
  // A table cuts the prefix its first and last keys share. Where the first
  // user key begins the last and a 0x00 follows it there (escaped 0x00 0x01
  // against the first's terminator 0x00 0x00), or where the two part in a
  // byte's top bit only, the keys part in the shorter one's last user or
  // terminator byte; as the keys grow that byte lands on every byte of a
  // word. Packed from a frozen table, from rows and from runs in one walk,
  // every row reads back as the plain rows hold it.
  for (std::size_t size = 1; size <= 40; ++size) {
    const std::string head(size, 'k');
    const std::vector<std::vector<RowSpec>> tables = {
        {{"api", head, 1, 10, "first", 0},
         {"api", head + std::string("\0a", 2), 2, 20, "middle", 0},
         {"api", head + std::string("\0z", 2), 3, 30, "last", 0}},
        {{"api", head + "\x01", 1, 10, "low", 0}, {"api", head + "\x81", 2, 20, "high", 0}},
        {{"api", head + "\x01" + head, 1, 10, "low", 0}, {"api", head + "\x81" + head, 2, 20, "high", 0}},
    };
    for (std::size_t t = 0; t < tables.size(); ++t) {
      SCOPED_TRACE("user keys of " + std::to_string(size) + " bytes, table " + std::to_string(t));
      const FrozenTable frozen = frozen_of(tables[t]);
      const std::vector<KeyedRow> rows = frozen_table_rows(frozen);
      std::vector<const KeyedRow*> order;
      for (const KeyedRow& r : rows) order.push_back(&r);
      const CompactRowsOutline outline = exact_outline(rows);
      auto from_runs = build_compact_memory_table_from_runs(walk_in_runs(order, 2), {}, &outline);
      ASSERT_TRUE(from_runs.has_value() && *from_runs);
      const MemoryTableSource plain(rows);
      for (const auto& packed : {pack(frozen), pack_views(rows), **from_runs}) {
        ASSERT_NE(packed, nullptr);
        const CompactTableSource compact(packed);
        std::vector<std::string> users;
        for (const RowSpec& r : tables[t]) users.push_back(r.key);
        users.push_back(head + std::string("\0m", 2));
        users.push_back(head + "\x41");
        for (const std::string& user : users) {
          const PhysicalKey key = key_of("api", user);
          EXPECT_EQ(read(compact, new_point_lookup_request(key, std::nullopt, std::nullopt)),
                    read(plain, new_point_lookup_request(key, std::nullopt, std::nullopt)))
              << ::testing::PrintToString(user);
        }
      }
    }
  }
}

// A bulk write's commits packed into one frozen table: the table must be the
// one the plain builder packs from the same rows, their internal keys each
// made whole (escaped, with its commit's version) and sorted, however the
// group's keys were made, sized and handed to it in runs.

constexpr std::uint8_t kBulkSpace = 7;

// Values made by a writer straight into the table.
class BulkTextWriter final : public RowValueWriter {
 public:
  explicit BulkTextWriter(const std::vector<std::string>& values) : values_(values) {}
  std::size_t size(std::size_t row) const override { return values_[row].size(); }
  void write(std::size_t row, std::uint8_t* out) const override {
    if (!values_[row].empty()) std::memcpy(out, values_[row].data(), values_[row].size());
  }

 private:
  const std::vector<std::string>& values_;
};

struct BulkCase {
  std::string name;
  std::string key_prefix;
  // Each batch one commit: (key, value) rows.
  std::vector<std::vector<std::pair<std::string, std::string>>> batches;
};

std::string with_nul(std::string_view a, std::string_view b) { return std::string(a) + std::string(1, '\0') + std::string(b); }

std::vector<BulkCase> bulk_cases() {
  std::vector<BulkCase> out;
  {
    // Keys in order past several runs of the table's intake (63, 64 and 65
    // rows end a run early, on its edge and just past it), sharing a long
    // head and a prefix of their own.
    for (const int rows : {1, 63, 64, 65, 130}) {
      BulkCase c{"in_order_" + std::to_string(rows), "doc/", {{}}};
      for (int i = 0; i < rows; ++i) c.batches[0].push_back({"key-" + std::to_string(100000 + i), "v" + std::to_string(i)});
      out.push_back(std::move(c));
    }
  }
  {
    // A 0x00 in every place a word-wise look can miss: the first byte, the
    // last byte, at the edges of four- and eight-byte words, keys of one to
    // seventeen bytes; one key among many clean ones is enough to escape.
    BulkCase c{"zero_bytes_anywhere", "", {{}}};
    for (std::size_t size = 1; size <= 17; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string key(size, 'k');
        key[0] = static_cast<char>('a' + size);
        key[at] = '\0';
        c.batches[0].push_back({key, "z"});
      }
    }
    out.push_back(std::move(c));
    // One key of the group holding a 0x00, at its front or its end: that
    // key alone makes the group's keys escaped.
    for (const std::size_t size : {1u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u}) {
      for (const std::size_t at : {std::size_t{0}, size - 1}) {
        BulkCase one{"one_zero_among_clean_keys_" + std::to_string(size) + "_at_" + std::to_string(at), "p", {{}}};
        // The keys differ at a byte away from the 0x00 (the same one for a
        // one-byte key).
        const std::size_t differ_at = at == 0 ? size - 1 : 0;
        for (int i = 0; i < 20; ++i) {
          std::string key(size, 'k');
          key[differ_at] = static_cast<char>('A' + i);
          if (i == 10) key[at] = '\0';
          one.batches[0].push_back({key, "c"});
        }
        out.push_back(std::move(one));
      }
    }
  }
  {
    // A prefix holding a 0x00 (escaped in the head every key shares), keys
    // that share nothing past it, empty keys and values, and keys that are
    // prefixes of one another.
    BulkCase c{"escaped_prefix_unshared_keys", with_nul("pre", "fix"), {{}}};
    c.batches[0] = {{"", "empty key"}, {"a", ""}, {"ab", "x"}, {"abc", ""}, {"m", "m"}, {with_nul("z", ""), "zz"},
                    {"zzzzzzzzzzzzzzzzzzzz", std::string(300, 'v')}};
    out.push_back(std::move(c));
  }
  {
    // Several commits: a key in each of them (its versions, newest first),
    // the rows out of order within and across the commits.
    BulkCase c{"versions_out_of_order", "v/", {}};
    for (int b = 0; b < 3; ++b) {
      std::vector<std::pair<std::string, std::string>> batch;
      for (int i = 0; i < 70; ++i) {
        const int k = (i * 37 + b * 11) % 70;
        batch.push_back({"k" + std::to_string(k) + (k % 9 == 0 ? with_nul("", "x") : ""), "b" + std::to_string(b)});
      }
      c.batches.push_back(std::move(batch));
    }
    out.push_back(std::move(c));
  }
  {
    // The largest user key the bulk form takes, beside short ones.
    BulkCase c{"largest_key", "l", {{{"a", "1"}, {std::string(32 * 1024, 'b'), "2"}, {"c", ""}}}};
    out.push_back(std::move(c));
  }
  return out;
}

struct BulkPacked {
  std::shared_ptr<const CompactMemoryTable> bulk;
  std::shared_ptr<const CompactMemoryTable> plain;
};

// The case committed in bulk, and the same rows packed by the plain builder.
BulkPacked pack_bulk_case(const BulkCase& c, bool with_writer) {
  std::unique_ptr<CacheRuntime> core = testing::new_test_cache_core();
  CacheRuntime& r = *core;
  // Workers said to be there: the flush the commit asks for is queued, and
  // the packed table stays frozen to be looked at.
  r.background_maintenance = true;
  r.workers_attached = true;
  const BranchId branch = testing::branch_of(0x42);
  auto created = create_branch_cache(r, branch, 1, std::nullopt);
  EXPECT_TRUE(created);
  {
    BranchState& fresh = *find_registry_entry(r.registry, branch)->state;
    fresh.config.active_rotation_bytes = 0;
    fresh.config.max_frozen_tables = std::max<std::uint64_t>(fresh.config.max_frozen_tables, 4);
  }
  std::vector<std::string> keys, values;
  BulkPuts puts;
  puts.branch = branch;
  puts.key_prefix = view_of(c.key_prefix);
  for (const auto& batch : c.batches) {
    for (const auto& [key, value] : batch) {
      keys.push_back(key);
      values.push_back(value);
    }
    puts.batches.push_back(BulkPutBatch{keys.size(), std::nullopt});
  }
  std::vector<BytesView> key_views, value_views;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    key_views.push_back(view_of(keys[i]));
    value_views.push_back(view_of(values[i]));
  }
  const BulkTextWriter writer(values);
  puts.keys = key_views;
  if (with_writer) {
    puts.value_writer = &writer;
  } else {
    puts.values = value_views;
  }
  const CacheBulkCommitOutcome outcome = commit_cache_runtime_bulk(r, CacheBulkPuts{puts, kBulkSpace, TimestampPolicy{}});
  EXPECT_TRUE(outcome.taken);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.outcomes.size(), c.batches.size());
  const BranchState& state = *find_registry_entry(r.registry, branch)->state;
  EXPECT_EQ(state.frozen.size(), 1u);
  if (!outcome.taken || outcome.outcomes.size() != c.batches.size() || state.frozen.size() != 1) return {};

  // Every row's internal key made whole, as one commit after another would.
  std::vector<Bytes> internal_keys;
  std::vector<std::pair<std::size_t, std::uint64_t>> row_times;
  std::size_t row = 0;
  for (std::size_t b = 0; b < c.batches.size(); ++b) {
    const std::uint64_t version = outcome.outcomes[b].commit_version->value;
    for (std::size_t j = 0; j < c.batches[b].size(); ++j, ++row) {
      Bytes user(c.key_prefix.begin(), c.key_prefix.end());
      user.insert(user.end(), keys[row].begin(), keys[row].end());
      auto physical = new_physical_key(branch, kApiKeySpace, kBulkSpace, user);
      EXPECT_TRUE(physical);
      internal_keys.push_back(encode_internal_key(*physical, version));
      row_times.push_back({row, outcome.outcomes[b].timestamp->value});
    }
  }
  std::vector<std::size_t> order(internal_keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return internal_keys[a] < internal_keys[b]; });
  std::vector<CompactRowInput> rows;
  for (const std::size_t i : order) {
    rows.push_back(CompactRowInput{internal_keys[i], row_times[i].second, 0, false, value_views[i]});
  }
  auto plain = build_compact_memory_table_from_rows(rows);
  EXPECT_TRUE(plain && *plain);
  if (!plain || !*plain) return {};
  return BulkPacked{state.frozen.front().compact, **plain};
}

TEST(CacheBulkCommit, PacksTheTableThePlainBuilderPacksFromTheSameRows) {
  for (const BulkCase& c : bulk_cases()) {
    for (const bool with_writer : {false, true}) {
      SCOPED_TRACE(c.name + (with_writer ? " writer" : " values"));
      const BulkPacked packed = pack_bulk_case(c, with_writer);
      ASSERT_NE(packed.bulk, nullptr);
      ASSERT_NE(packed.plain, nullptr);
      expect_same_table(*packed.bulk, *packed.plain);
    }
  }
}

TEST(CacheBulkCommit, AKeyPastTheBulkLimitLeavesTheGroupToOrdinaryCommits) {
  std::unique_ptr<CacheRuntime> core = testing::new_test_cache_core();
  CacheRuntime& r = *core;
  const BranchId branch = testing::branch_of(0x43);
  ASSERT_TRUE(create_branch_cache(r, branch, 1, std::nullopt));
  const std::string large(32 * 1024 + 1, 'x');
  const std::vector<BytesView> keys = {view_of(std::string_view("a")), view_of(large)};
  const std::vector<BytesView> values = {view_of(std::string_view("1")), view_of(std::string_view("2"))};
  BulkPuts puts;
  puts.branch = branch;
  puts.keys = keys;
  puts.values = values;
  puts.batches.push_back(BulkPutBatch{2, std::nullopt});
  const CacheBulkCommitOutcome outcome = commit_cache_runtime_bulk(r, CacheBulkPuts{puts, kBulkSpace, TimestampPolicy{}});
  EXPECT_FALSE(outcome.taken);
  EXPECT_TRUE(outcome.outcomes.empty());
  EXPECT_TRUE(find_registry_entry(r.registry, branch)->state->frozen.empty());
}

// The word-wise look for a 0x00 against a byte-wise one, on every length up
// to a few words and every place of the byte.
TEST(CacheBulkCommit, AZeroByteIsFoundWhereverItLies) {
  for (std::size_t size = 0; size <= 26; ++size) {
    const Bytes clean(size, 0x61);
    EXPECT_FALSE(user_key_holds_zero_byte(clean)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      Bytes key = clean;
      key[at] = 0x00;
      EXPECT_TRUE(user_key_holds_zero_byte(key)) << size << " " << at;
      // 0x80 and 0x01 beside it: a look that borrows across bytes would
      // find a zero byte that is not there or miss one that is.
      Bytes high(size, 0x80);
      EXPECT_FALSE(user_key_holds_zero_byte(high)) << size;
      high[at] = 0x00;
      EXPECT_TRUE(user_key_holds_zero_byte(high)) << size << " " << at;
      Bytes ones(size, 0x01);
      ones[at] = 0x00;
      EXPECT_TRUE(user_key_holds_zero_byte(ones)) << size << " " << at;
    }
  }
}

}  // namespace
}  // namespace velmor::storage
