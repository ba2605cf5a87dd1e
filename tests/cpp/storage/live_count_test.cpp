#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "branch_test_support.h"
#include "storage/base/byte_io.h"
#include "storage/format/table_object_parse.h"
#include "storage/keys/byte_order.h"
#include "storage/read/live_count.h"
#include "storage/table/immutable_table.h"
#include "storage/table/mutable_table.h"
#include "storage/table/table_builder.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// One version of a key for a hand-built table: a put (or, without a value, a
// deletion marker) at `version`, stamped version * 10, expiring at `expiry`.
struct Version {
  std::string key;
  std::uint64_t version = 0;
  std::optional<std::string> value;
  std::uint64_t expiry = 0;
};

std::vector<KeyedRow> rows_of(const BranchId& b, const std::vector<Version>& versions) {
  std::vector<KeyedRow> rows;
  for (const Version& v : versions) {
    StorageRow r;
    r.key = pkey(b, v.key);
    r.commit_version = v.version;
    r.timestamp = v.version * 10;
    r.expiry = v.expiry;
    r.is_tombstone = !v.value;
    if (v.value) r.value = bytes_of(*v.value);
    rows.push_back(keyed_row(std::move(r)));
  }
  std::sort(rows.begin(), rows.end(),
            [](const KeyedRow& a, const KeyedRow& c) { return compare_bytes(a.internal_key, c.internal_key) < 0; });
  return rows;
}

TableArtifact build(std::vector<KeyedRow> rows) {
  TableBuilderOptions options;
  options.rows_per_block = 4;
  auto artifact = build_table_artifact(options, "count-table", std::move(rows));
  EXPECT_TRUE(artifact) << (artifact ? "" : artifact.error().message());
  return std::move(*artifact);
}

// A level table read lazily from its object bytes, as a durable open reads
// it: its key facts come from the properties block alone.
TableDescriptor level_table(const BranchId& b, BranchLevel level, const std::vector<Version>& versions) {
  TableArtifact artifact = build(rows_of(b, versions));
  auto parsed = parse_table_object(artifact.bytes);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
  auto reader = read_table_source_range(bytes_range_source(std::make_shared<const Bytes>(artifact.bytes)),
                                        "count-table", false, true);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().message());
  TableDescriptor d;
  d.level = level;
  d.identity = bytes_of("count-table");
  d.first_key = parsed->properties.min_key;
  d.last_key = parsed->properties.max_key;
  d.commit_min = parsed->properties.commit_min;
  d.commit_max = parsed->properties.commit_max;
  d.timestamp_range = std::make_pair(*artifact.row_facts.timestamp_min, *artifact.row_facts.timestamp_max);
  d.source_branch = b;
  d.row_count = parsed->properties.row_count;
  d.source = std::make_shared<ImmutableTableSource>(std::make_shared<ImmutableTableReader>(std::move(*reader)));
  return d;
}

// The count a scan gives: every visible row handed over that is live.
std::uint64_t scanned_live(const ReadView& view, const BranchScanRange& range, ReadTarget target,
                           std::optional<std::uint64_t> instant) {
  std::uint64_t live = 0;
  auto done = read_view_scan_visit(view, range, target, std::nullopt, [&](const ScanRowView& row, RowSource) {
    if (!row.row.tombstone && !(instant && row.row.expiry != 0 && row.row.expiry <= *instant)) ++live;
    return true;
  });
  EXPECT_TRUE(done) << (done ? "" : done.error().message());
  return live;
}

TEST(TableKeyFacts, BuilderWritesWhatTheRowsSay) {
  const BranchId b = branch(1);
  // "a": live over an older deletion; "b": deleted over a put; "c": live with
  // an expiry; "d": a deletion alone.
  const std::vector<Version> versions = {
      {"a", 5, "new"}, {"a", 3, std::nullopt}, {"a", 1, "old"}, {"b", 6, std::nullopt}, {"b", 2, "x"},
      {"c", 4, "e", 900}, {"d", 7, std::nullopt},
  };
  const TableArtifact artifact = build(rows_of(b, versions));
  auto parsed = parse_table_object(artifact.bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const TableKeyFacts expected{4, 2, 1};
  EXPECT_EQ(parsed->properties.key_facts, expected);
  EXPECT_EQ(table_key_facts_of(parsed->rows), expected);
  TableDescriptor lazy = level_table(b, 1, versions);
  EXPECT_EQ(lazy.source->key_facts(), expected);

  // The properties round trip with and without the facts; an older block
  // (version 1) has none.
  TableProperties props = parsed->properties;
  auto encoded = encode_table_properties(props);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(get_u32_le(encoded->data()), 2u);
  EXPECT_EQ(*decode_table_properties(*encoded), props);
  props.key_facts.reset();
  auto older = encode_table_properties(props);
  ASSERT_TRUE(older);
  EXPECT_EQ(get_u32_le(older->data()), 1u);
  EXPECT_EQ(decode_table_properties(*older)->key_facts, std::nullopt);
  // Facts that cannot hold are refused both ways; a cut block is short.
  for (const TableKeyFacts& bad : {TableKeyFacts{0, 0, 0}, TableKeyFacts{8, 1, 0}, TableKeyFacts{3, 4, 0},
                                   TableKeyFacts{3, 1, 2}}) {
    props.key_facts = bad;
    EXPECT_FALSE(encode_table_properties(props)) << bad.key_count << " " << bad.live_key_count;
  }
  Bytes cut = *encoded;
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(decode_table_properties(cut));
  Bytes lying = *encoded;
  lying[lying.size() - 24] = 9;  // key_count 9 of 7 rows
  auto refused = decode_table_properties(lying);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("table_key_facts"), std::string::npos) << refused.error().message();
}

struct CountCase {
  const char* name;
  std::string prefix;
  ReadTarget target;
  std::optional<std::uint64_t> instant;
  std::uint64_t tables_from_facts;
};

TEST(LiveCount, FactsWhereTablesStandAloneRowsElsewhere) {
  TestStore s;
  const BranchId b = s.seeded();
  // In the active table: a key inside table "m"'s range and one of its own.
  s.must_commit(b, {put("m05", "mem")});
  s.must_commit(b, {put("z", "mem")});
  ReadView view = s.view(b);
  std::vector<Version> a_rows, b_old, b_new, m_rows, t_rows;
  for (int i = 0; i < 30; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "a%02d", i);
    a_rows.push_back({k, 10, "v1"});
    if (i % 3 == 0) a_rows.push_back({k, 20, std::nullopt});
    if (i % 5 == 0) a_rows.push_back({k, 30, "v3"});
    std::snprintf(k, sizeof k, "b%02d", i);
    b_old.push_back({k, 11, "old"});
    if (i % 2 == 0) b_new.push_back({k, 40, i % 4 == 0 ? std::optional<std::string>() : std::optional<std::string>("n")});
    std::snprintf(k, sizeof k, "m%02d", i);
    m_rows.push_back({k, 12, i % 4 == 0 ? std::optional<std::string>() : std::optional<std::string>("m")});
    std::snprintf(k, sizeof k, "t%02d", i);
    t_rows.push_back({k, 13, "t", i % 2 == 0 ? 500u : 0u});
  }
  // Two tables that share their end key "c10" (deleted in the newer one).
  std::vector<Version> c_low, c_high;
  for (int i = 0; i <= 10; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "c%02d", i);
    c_low.push_back({k, 15, i == 3 ? std::optional<std::string>() : std::optional<std::string>("low")});
    std::snprintf(k, sizeof k, "c%02d", i + 10);
    c_high.push_back({k, 14, i == 5 ? std::optional<std::string>() : std::optional<std::string>("high")});
  }
  c_low.push_back({"c10", 60, std::nullopt});
  TableLevels& levels = view.levels.edit();
  levels.resize(3);
  levels[0].push_back(level_table(b, 0, c_low));
  levels[1].push_back(level_table(b, 1, c_high));
  levels[0].push_back(level_table(b, 0, b_new));   // overlaps "b" of level 2
  levels[1].push_back(level_table(b, 1, m_rows));  // shares "m05" with the active table
  levels[2].push_back(level_table(b, 2, a_rows));  // alone
  levels[2].push_back(level_table(b, 2, b_old));
  levels[2].push_back(level_table(b, 2, t_rows));  // alone, with expiring rows
  // A range across "t" without a key inside it: "t" still counts from facts.
  levels[1].push_back(level_table(b, 1, {{"s00", 16, "s"}, {"y99", 16, "y"}}));

  const std::vector<CountCase> cases = {
      // At the head: "a", "t" and both "c" tables from their facts; "b" and
      // "m" read.
      {"head", "", ReadTarget::at_version(1000), std::nullopt, 4},
      {"prefix c", "c", ReadTarget::at_version(1000), std::nullopt, 2},
      {"prefix c1", "c1", ReadTarget::at_version(1000), std::nullopt, 0},
      // Only "a" lies inside the prefix.
      {"prefix a", "a", ReadTarget::at_version(1000), std::nullopt, 1},
      // Part of "a" only: the table is read.
      {"prefix a1", "a1", ReadTarget::at_version(1000), std::nullopt, 0},
      // Before "a"'s and the low "c"'s newest rows: read; "t" (version 13)
      // and the high "c" (14) still from facts.
      {"at version 25", "", ReadTarget::at_version(25), std::nullopt, 2},
      {"at version 12", "", ReadTarget::at_version(12), std::nullopt, 0},
      // A timestamp read judges expiry: "t" is read.
      {"at timestamp", "", ReadTarget::at_timestamp(600), 600, 3},
      {"at early timestamp", "", ReadTarget::at_timestamp(250), 250, 1},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = prefix_scan_range(b, kSpaceName, kSpace, bytes_of(c.prefix));
    ASSERT_TRUE(range);
    auto counted = read_view_count_live(view, *range, c.target, c.instant);
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(counted->live, scanned_live(view, *range, c.target, c.instant));
    EXPECT_EQ(counted->tables_from_facts, c.tables_from_facts);
    // Spread over threads, the gaps between facts tables are cut at level
    // 2's boundaries ("b00", "t00"): the same answer from the same tables.
    auto spread = read_view_count_live(view, *range, c.target, c.instant, LiveCountSpread{4, 1});
    ASSERT_TRUE(spread) << spread.error().message();
    EXPECT_EQ(spread->live, counted->live);
    EXPECT_EQ(spread->tables_from_facts, c.tables_from_facts);
  }
  // The head count by hand: "a" 30 keys less the 10 deleted (i % 3 == 0)
  // but revived at 30 (i % 15 == 0: 2 of them); "b" 30 less the 8 deleted at
  // 40; "m" 30 less 8 deleted, "m05" live anyway; "t" 30; "c00" to "c20"
  // less "c03", "c10" and "c15"; "s00" and "y99"; "z".
  auto all = prefix_scan_range(b, kSpaceName, kSpace, {});
  EXPECT_EQ(read_view_count_live(view, *all, ReadTarget::at_version(1000), std::nullopt)->live,
            22u + 22u + 22u + 30u + 18u + 2u + 1u);
}

// A table is taken from its facts only where no other source holds a key
// strictly between its ends, and only tables of distinct ends are: a frozen
// table awaiting its flush is such a source, a table crossed by more tables
// than the count asks is merged unasked, and a table of one key is merged
// (its key is a gap's end, and counted once).
TEST(LiveCount, OtherSourcesBetweenATablesEndsKeepItFromItsFacts) {
  TestStore s;
  const BranchId b = s.seeded();
  std::vector<Version> w_rows;
  for (int i = 0; i < 20; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "w%02d", i);
    w_rows.push_back({k, 10, "w"});
  }
  MutableTable frozen_rows = new_mutable_table();
  for (const KeyedRow& r : rows_of(b, {{"w05", 20, std::nullopt}})) {
    ASSERT_TRUE(mutable_table_insert_row(frozen_rows, r.internal_key, r.row));
  }
  const FrozenTable frozen{table_source_facts(frozen_rows), frozen_rows.memory,
                           mutable_table_stats(frozen_rows).next_sequence, nullptr};
  struct Case {
    const char* name;
    std::function<void(ReadView&)> add;
    std::uint64_t tables_from_facts;
  };
  const std::vector<Case> cases = {
      {"alone", [](ReadView&) {}, 1},
      {"a frozen deletion inside", [&](ReadView& v) { v.frozen.push_back(frozen); }, 0},
      // Each crossing table answers whether it holds a key inside with a
      // seek; past eight of them the table is merged without asking.
      {"eight tables across it with no key inside, then a deletion inside",
       [&](ReadView& v) {
         for (int i = 0; i < 8; ++i) {
           const std::string n = std::to_string(i);
           v.levels.edit()[0].push_back(level_table(b, 0, {{"v" + n, 30, "v"}, {"x" + n, 30, "x"}}));
         }
         v.levels.edit()[0].push_back(level_table(b, 0, {{"w05", 31, std::nullopt}}));
       },
       0},
      // "x05" deleted in a table of its own, live in a newer one ending
      // there: "w" and the newer table from facts, "x05" counted once.
      {"a table of one key at another's end",
       [&](ReadView& v) {
         v.levels.edit()[0].push_back(level_table(b, 0, {{"x00", 30, "x"}, {"x03", 30, "x"}, {"x05", 30, "x"}}));
         v.levels.edit()[1].push_back(level_table(b, 1, {{"x05", 25, std::nullopt}}));
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadView view = s.view(b);
    TableLevels& levels = view.levels.edit();
    levels.resize(3);
    levels[2].push_back(level_table(b, 2, w_rows));
    c.add(view);
    auto range = prefix_scan_range(b, kSpaceName, kSpace, {});
    ASSERT_TRUE(range);
    auto counted = read_view_count_live(view, *range, ReadTarget::at_version(1000), std::nullopt);
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(counted->live, scanned_live(view, *range, ReadTarget::at_version(1000), std::nullopt));
    EXPECT_EQ(counted->tables_from_facts, c.tables_from_facts);
  }
}

// A count spread over key ranges cut at one level's table boundaries must
// give the scan's answer whatever lies across the cuts: a key put in one
// level, overwritten in another and deleted (or revived) in a third, its
// versions on both sides of a boundary of another level, expiring rows, and
// read points below the newer levels.
TEST(LiveCount, SpreadOverKeyRangesCountsWhatTheScanSees) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("k050", "mem")});
  ReadView view = s.view(b);
  auto key = [](int i) {
    char k[8];
    std::snprintf(k, sizeof k, "k%03d", i);
    return std::string(k);
  };
  // Level 2: every key put at 10, in three tables (cuts at "k040" and
  // "k080"); every seventh expires at 500.
  std::vector<std::vector<Version>> puts(3);
  // Level 1: every other key overwritten at 20, in two tables whose boundary
  // ("k060") is none of level 2's; every tenth expires at 300.
  std::vector<std::vector<Version>> overwrites(2);
  // Level 0: every third key deleted at 30; a newer table revives every ninth
  // at 40 and deletes the others at i % 5 == 1.
  std::vector<Version> deletes, revivals;
  for (int i = 0; i < 120; ++i) {
    puts[i / 40].push_back({key(i), 10, "p", i % 7 == 0 ? 500u : 0u});
    if (i % 2 == 0) overwrites[i / 60].push_back({key(i), 20, "o", i % 10 == 0 ? 300u : 0u});
    if (i % 3 == 0) deletes.push_back({key(i), 30, std::nullopt});
    if (i % 9 == 0) {
      revivals.push_back({key(i), 40, "r"});
    } else if (i % 5 == 1) {
      revivals.push_back({key(i), 40, std::nullopt});
    }
  }
  TableLevels& levels = view.levels.edit();
  levels.resize(3);
  levels[0].push_back(level_table(b, 0, revivals));
  levels[0].push_back(level_table(b, 0, deletes));
  for (const auto& rows : overwrites) levels[1].push_back(level_table(b, 1, rows));
  for (const auto& rows : puts) levels[2].push_back(level_table(b, 2, rows));

  const LiveCountSpread spread{4, 1};
  const LiveCountSpread alone{1, UINT64_MAX};
  const std::vector<CountCase> cases = {
      {"head", "", ReadTarget::at_version(1000), std::nullopt, 0},
      {"below the revivals", "", ReadTarget::at_version(35), std::nullopt, 0},
      {"below level 0", "", ReadTarget::at_version(25), std::nullopt, 0},
      {"level 2 alone", "", ReadTarget::at_version(15), std::nullopt, 0},
      {"before the overwrites expire", "", ReadTarget::at_timestamp(250), 250, 0},
      {"after they expire", "", ReadTarget::at_timestamp(350), 350, 0},
      {"after every expiry", "", ReadTarget::at_timestamp(600), 600, 0},
      {"prefix across both cuts", "k0", ReadTarget::at_version(1000), std::nullopt, 0},
      {"prefix starting at a cut", "k04", ReadTarget::at_version(1000), std::nullopt, 0},
      {"prefix past the cuts", "k1", ReadTarget::at_version(1000), std::nullopt, 0},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = prefix_scan_range(b, kSpaceName, kSpace, bytes_of(c.prefix));
    ASSERT_TRUE(range);
    auto spread_count = read_view_count_live(view, *range, c.target, c.instant, spread);
    ASSERT_TRUE(spread_count) << spread_count.error().message();
    auto single = read_view_count_live(view, *range, c.target, c.instant, alone);
    ASSERT_TRUE(single) << single.error().message();
    EXPECT_EQ(spread_count->live, scanned_live(view, *range, c.target, c.instant));
    EXPECT_EQ(spread_count->live, single->live);
    EXPECT_EQ(single->merged_ranges, 1u);
    EXPECT_EQ(spread_count->tables_from_facts, c.tables_from_facts);
    // Cut at the tables' blocks (four rows each) into up to sixteen ranges a
    // thread: every prefix here holds enough rows to be cut.
    EXPECT_GT(spread_count->merged_ranges, 1u);
    EXPECT_LE(spread_count->merged_ranges, 64u);
  }
  // At the head by hand: of the 120 keys, those not revived at 40
  // (i % 9 != 0) and deleted at 30 (i % 3 == 0) or at 40 (i % 5 == 1) are
  // gone.
  std::uint64_t live = 0;
  for (int i = 0; i < 120; ++i) {
    const bool gone = i % 9 != 0 && (i % 3 == 0 || i % 5 == 1);
    if (!gone) ++live;
  }
  auto all = prefix_scan_range(b, kSpaceName, kSpace, {});
  EXPECT_EQ(read_view_count_live(view, *all, ReadTarget::at_version(1000), std::nullopt, spread)->live, live);
}

// The marks a count cuts its merge at: from a lazily read table's index,
// whole blocks in key order whose rows add up to the table's; from rows held
// in memory, every n-th row.
TEST(LiveCount, RowMarksCoverTheTableInKeyOrder) {
  const BranchId b = branch(1);
  std::vector<Version> versions;
  for (int i = 0; i < 50; ++i) {
    versions.push_back({"m" + std::to_string(100 + i), 10, "v"});
    if (i % 3 == 0) versions.push_back({"m" + std::to_string(100 + i), 20, std::nullopt});
  }
  const TableDescriptor lazy = level_table(b, 1, versions);
  const MemoryTableSource held(rows_of(b, versions));
  for (const TableSource* source : {lazy.source.get(), static_cast<const TableSource*>(&held)}) {
    for (const std::size_t most : {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{1000}}) {
      SCOPED_TRACE(most);
      const std::vector<TableRowMark> marks = source->row_marks(most);
      ASSERT_FALSE(marks.empty());
      EXPECT_LE(marks.size(), most);
      EXPECT_EQ(marks.front().internal_key, *lazy.first_key);
      std::uint64_t rows = 0;
      for (std::size_t i = 0; i < marks.size(); ++i) {
        EXPECT_GT(marks[i].rows, 0u);
        rows += marks[i].rows;
        if (i > 0) {
          EXPECT_LT(compare_bytes(marks[i - 1].internal_key, marks[i].internal_key), 0);
        }
      }
      EXPECT_EQ(rows, source->row_count());
    }
  }
  EXPECT_TRUE(held.row_marks(0).empty());
}

// The count's own merge against the scan's where they could part: one
// version of a key in two levels (the level that takes precedence decides),
// a key split across two tables of one level (its newer versions ending one
// table, its older starting the next), runs of versions of one key in one
// table, and read points between those versions.
TEST(LiveCount, MergeDecidesTiesAndSplitKeysAsTheScan) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("j07", "mem")});
  ReadView view = s.view(b);
  auto key = [](int i) {
    char k[8];
    std::snprintf(k, sizeof k, "j%02d", i);
    return std::string(k);
  };
  // Level 0: at version 50 every fourth key deleted, the two after it put.
  // Level 1, and a second, older table of level 0: the same keys at version
  // 50 the other way round, so only the precedence of the first table of
  // level 0 decides them (more keys put than deleted there, so a count that
  // took the other rows would differ).
  std::vector<Version> upper, lower;
  for (int i = 0; i < 40; ++i) {
    if (i % 4 == 0) {
      upper.push_back({key(i), 50, std::nullopt});
      lower.push_back({key(i), 50, "l"});
    } else if (i % 4 != 3) {
      upper.push_back({key(i), 50, "u"});
      lower.push_back({key(i), 50, std::nullopt});
    }
  }
  // Level 2, two tables: every key put at 10, overwritten at 20 and, every
  // third, deleted at 30, with "j20" split between them (its versions at 30
  // and 20 end the first table, its version at 10 starts the second).
  std::vector<Version> first, second;
  for (int i = 0; i < 40; ++i) {
    std::vector<Version>& lo = i < 20 ? first : second;
    std::vector<Version>& hi = i <= 20 ? first : second;
    lo.push_back({key(i), 10, "p"});
    hi.push_back({key(i), 20, "o"});
    if (i % 3 == 0) hi.push_back({key(i), 30, std::nullopt});
  }
  TableLevels& levels = view.levels.edit();
  levels.resize(3);
  levels[0].push_back(level_table(b, 0, upper));
  levels[0].push_back(level_table(b, 0, lower));
  levels[1].push_back(level_table(b, 1, lower));
  levels[2].push_back(level_table(b, 2, first));
  levels[2].push_back(level_table(b, 2, second));
  ASSERT_EQ(compare_bytes(*levels[2][0].last_key, *levels[2][1].first_key) < 0, true);

  const std::vector<std::pair<const char*, ReadTarget>> targets = {
      {"head", ReadTarget::at_version(1000)}, {"at the ties", ReadTarget::at_version(50)},
      {"below the ties", ReadTarget::at_version(49)}, {"below the deletes", ReadTarget::at_version(25)},
      {"first puts only", ReadTarget::at_version(10)}, {"before any", ReadTarget::at_version(5)},
  };
  for (const auto& [name, target] : targets) {
    SCOPED_TRACE(name);
    auto range = prefix_scan_range(b, kSpaceName, kSpace, {});
    ASSERT_TRUE(range);
    const std::uint64_t scanned = scanned_live(view, *range, target, std::nullopt);
    for (const LiveCountSpread spread : {LiveCountSpread{1, UINT64_MAX}, LiveCountSpread{4, 1}}) {
      auto counted = read_view_count_live(view, *range, target, std::nullopt, spread);
      ASSERT_TRUE(counted) << counted.error().message();
      EXPECT_EQ(counted->live, scanned);
    }
  }
  // At the head by hand: of the 40 keys, those deleted at 50 (i % 4 == 0)
  // are gone, those put at 50 (i % 4 == 1 or 2) live, and of the rest those
  // deleted at 30 (i % 3 == 0) gone ("j07", put again in the active
  // table, lives either way).
  std::uint64_t live = 0;
  for (int i = 0; i < 40; ++i) {
    if (i % 4 == 1 || i % 4 == 2 || (i % 4 != 0 && i % 3 != 0)) ++live;
  }
  auto all = prefix_scan_range(b, kSpaceName, kSpace, {});
  EXPECT_EQ(read_view_count_live(view, *all, ReadTarget::at_version(1000), std::nullopt)->live, live);
}

TEST(LiveCount, InheritedLayersAreMergedWhole) {
  TestStore s;
  const BranchId parent = s.seeded();
  ReadView view = s.view(parent);
  std::vector<Version> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({"k" + std::to_string(i), 3, i % 2 ? "v" : std::optional<std::string>()});
  view.levels.edit().resize(1);
  view.levels.edit()[0].push_back(level_table(parent, 0, rows));
  // A layer of another branch holding the same keys under its own id: the
  // count must merge, not add the two tables' facts.
  InheritedLayer layer;
  layer.source_branch = branch(9);
  layer.fork_version = 100;
  layer.levels.resize(1);
  layer.levels[0].push_back(level_table(branch(9), 0, rows));
  view.inherited.push_back(std::move(layer));
  auto range = prefix_scan_range(parent, kSpaceName, kSpace, {});
  auto counted = read_view_count_live(view, *range, ReadTarget::at_version(50), std::nullopt);
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(counted->tables_from_facts, 0u);
  EXPECT_EQ(counted->live, scanned_live(view, *range, ReadTarget::at_version(50), std::nullopt));
  EXPECT_EQ(counted->live, 5u);
}

// A merged table whose rows are each the one live row of their key gives
// the blocks no other source reaches into from its index, unread: the count
// is still the scan's wherever other rows fall (one block, every block, a
// memory table, an inherited layer), for tables that do not qualify (a key
// of two versions, a deletion marker, expiring rows at a timestamp), below
// the table's versions, under a prefix that cuts blocks, spread over
// threads, and across a level's two tables that share an end key.
TEST(LiveCount, BlocksOfOneLiveRowAKeyCountedFromTheIndex) {
  TestStore s;
  const BranchId b = s.seeded();
  auto key = [](char c, int i) {
    char k[8];
    std::snprintf(k, sizeof k, "%c%03d", c, i);
    return std::string(k);
  };
  // d000..d099 at version 10, four rows a block: 25 blocks, the last never
  // taken whole.
  auto deep = [&](std::function<void(std::vector<Version>&)> change) {
    std::vector<Version> rows;
    for (int i = 0; i < 100; ++i) rows.push_back({key('d', i), 10, "d"});
    change(rows);
    return rows;
  };
  auto plain = [](std::vector<Version>&) {};
  auto delete_d050 = [&](ReadView& v) { v.levels.edit()[0].push_back(level_table(b, 0, {{"d050", 20, std::nullopt}})); };
  struct Case {
    const char* name;
    std::function<void(std::vector<Version>&)> table;
    std::function<void(ReadView&)> add;
    std::string prefix;
    ReadTarget target;
    std::optional<std::uint64_t> instant;
    std::uint64_t blocks;  // taken from the index on one thread
  };
  const ReadTarget head = ReadTarget::at_version(1000);
  const std::vector<Case> cases = {
      // Blocks 0-11 and 13-23: block 12 holds d048..d051.
      {"a deletion in one block", plain, delete_d050, "", head, std::nullopt, 23},
      {"deletions in every block", plain,
       [&](ReadView& v) {
         std::vector<Version> rows;
         for (int i = 0; i < 100; i += 4) rows.push_back({key('d', i + 1), 20, std::nullopt});
         v.levels.edit()[0].push_back(level_table(b, 0, rows));
       },
       "", head, std::nullopt, 0},
      {"an overwrite in a frozen memory table", plain,
       [&](ReadView& v) {
         MutableTable rows = new_mutable_table();
         for (const KeyedRow& r : rows_of(b, {{"d013", 20, "mem"}})) {
           ASSERT_TRUE(mutable_table_insert_row(rows, r.internal_key, r.row));
         }
         v.frozen.push_back(FrozenTable{table_source_facts(rows), rows.memory, mutable_table_stats(rows).next_sequence,
                                        nullptr});
       },
       "", head, std::nullopt, 23},
      {"read below the table", plain, delete_d050, "", ReadTarget::at_version(5), std::nullopt, 0},
      // The deletion's row does not pass, but its key still keeps block 12.
      {"read between the table and the deletion", plain, delete_d050, "", ReadTarget::at_version(15), std::nullopt, 23},
      {"a timestamp read of a table without expiries", plain, delete_d050, "", ReadTarget::at_timestamp(150), 150, 23},
      {"expiring rows read at a timestamp", [](std::vector<Version>& r) { r[7].expiry = 500; }, delete_d050, "",
       ReadTarget::at_timestamp(600), 600, 0},
      {"expiring rows read at the head", [](std::vector<Version>& r) { r[7].expiry = 500; }, delete_d050, "", head,
       std::nullopt, 23},
      {"a key of two versions", [](std::vector<Version>& r) { r.push_back({"d020", 9, "old"}); }, delete_d050, "",
       head, std::nullopt, 0},
      {"a deletion marker in the table", [](std::vector<Version>& r) { r[30].value.reset(); }, delete_d050, "",
       head, std::nullopt, 0},
      // d050..d059: block 12 entered mid-way, 13 and 14 whole, 15 past the end.
      {"a prefix cutting blocks", plain, delete_d050, "d05", head, std::nullopt, 2},
      // A layer's keys keep the branch's blocks as any source's do, and its
      // own blocks are always merged.
      {"an inherited layer", plain,
       [&](ReadView& v) {
         std::vector<Version> rows;
         for (int i = 0; i < 40; ++i) rows.push_back({key('e', i), 5, "e"});
         rows.push_back({"d050", 6, std::nullopt});
         InheritedLayer layer;
         layer.source_branch = branch(9);
         layer.fork_version = 100;
         layer.levels.resize(1);
         layer.levels[0].push_back(level_table(branch(9), 0, rows));
         v.inherited.push_back(std::move(layer));
       },
       "", head, std::nullopt, 23},
      // Level 2 as two tables: d000..d039 with a newer d040, and d040..d099.
      // The first's last block (d040 alone) is merged, so d040 counts once;
      // deletions at d020 and d050 keep blocks 5 of the first and 2 of the
      // second: 9 + 12.
      {"a level's tables sharing an end key",
       [](std::vector<Version>& r) { r.erase(r.begin() + 40, r.end()); r.push_back({"d040", 30, "n"}); },
       [&](ReadView& v) {
         std::vector<Version> rows;
         for (int i = 40; i < 100; ++i) rows.push_back({std::string("d0") + std::to_string(i), 10, "d"});
         v.levels.edit()[2].push_back(level_table(b, 2, rows));
         v.levels.edit()[0].push_back(level_table(b, 0, {{"d020", 20, std::nullopt}, {"d050", 20, std::nullopt}}));
       },
       "", head, std::nullopt, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadView view = s.view(b);
    TableLevels& levels = view.levels.edit();
    levels.resize(3);
    levels[2].push_back(level_table(b, 2, deep(c.table)));
    c.add(view);
    auto range = prefix_scan_range(b, kSpaceName, kSpace, bytes_of(c.prefix));
    ASSERT_TRUE(range);
    const std::uint64_t scanned = scanned_live(view, *range, c.target, c.instant);
    auto counted = read_view_count_live(view, *range, c.target, c.instant, LiveCountSpread{1, UINT64_MAX});
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(counted->live, scanned);
    EXPECT_EQ(counted->tables_from_facts, 0u);
    EXPECT_EQ(counted->blocks_from_index, c.blocks);
    auto spread = read_view_count_live(view, *range, c.target, c.instant, LiveCountSpread{4, 1});
    ASSERT_TRUE(spread) << spread.error().message();
    EXPECT_EQ(spread->live, scanned);
  }
}

// Where a block's edge meets another source's key, and what a level table or
// a read target keeps from the index: d000..d099 at version 10 in level 2,
// four rows a block (block 12 holds d048..d051, block 13 d052..d055).
TEST(LiveCount, BlocksMeetingAnotherSourcesKeyOrNotPassingAreMerged) {
  TestStore s;
  const BranchId b = s.seeded();
  auto key = [](int i) {
    char k[8];
    std::snprintf(k, sizeof k, "d%03d", i);
    return std::string(k);
  };
  auto rows = [&](int from, int to) {
    std::vector<Version> out;
    for (int i = from; i < to; ++i) out.push_back({key(i), 10, "d"});
    return out;
  };
  auto deletion = [&](int i) {
    return [&, i](ReadView& v) { v.levels.edit()[0].push_back(level_table(b, 0, {{key(i), 20, std::nullopt}})); };
  };
  struct Case {
    const char* name;
    std::vector<Version> deep;
    std::function<void(ReadView&)> add;
    ReadTarget target;
    std::optional<std::uint64_t> instant;
    std::uint64_t blocks;
  };
  const ReadTarget head = ReadTarget::at_version(1000);
  const std::vector<Case> cases = {
      // The deleted key ends block 12, which the deletion keeps: 0-11, 13-23.
      {"another source's key ending a block", rows(0, 100), deletion(51), head, std::nullopt, 23},
      // It starts block 13: block 12 is taken, 13 is merged.
      {"another source's key starting a block", rows(0, 100), deletion(52), head, std::nullopt, 23},
      // None of the table's rows is written at or before the time read.
      {"a timestamp read below the table", rows(0, 100), deletion(50), ReadTarget::at_timestamp(50), 50, 0},
      // Level 2 as d000..d039 and d040..d099, the second deleting d070 in
      // itself, and d020 and d090 deleted above (so neither table stands
      // alone): blocks 0-4 and 6-8 of the first are taken (5 holds d020, 9
      // is its last), none of the second's.
      {"a level's second table holding a deletion", rows(0, 40),
       [&](ReadView& v) {
         std::vector<Version> second = rows(40, 100);
         second[30].value.reset();
         v.levels.edit()[2].push_back(level_table(b, 2, second));
         deletion(20)(v);
         deletion(90)(v);
       },
       head, std::nullopt, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadView view = s.view(b);
    TableLevels& levels = view.levels.edit();
    levels.resize(3);
    levels[2].push_back(level_table(b, 2, c.deep));
    c.add(view);
    auto range = prefix_scan_range(b, kSpaceName, kSpace, bytes_of(""));
    ASSERT_TRUE(range);
    const std::uint64_t scanned = scanned_live(view, *range, c.target, c.instant);
    auto counted = read_view_count_live(view, *range, c.target, c.instant, LiveCountSpread{1, UINT64_MAX});
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(counted->live, scanned);
    EXPECT_EQ(counted->blocks_from_index, c.blocks);
    auto spread = read_view_count_live(view, *range, c.target, c.instant, LiveCountSpread{4, 1});
    ASSERT_TRUE(spread) << spread.error().message();
    EXPECT_EQ(spread->live, scanned);
  }
}

}  // namespace
}  // namespace velmor::storage
