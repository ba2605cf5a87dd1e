// Compaction outputs cut against the level below the output level: the
// rule at its limit and around one key's versions, the boundaries taken from
// a branch's levels, a real level step over many small tables, and the
// rewrite statistics that come with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "storage/branch/compaction_plan.h"
#include "storage/compaction/compaction_execute.h"
#include "storage/keys/internal_key.h"
#include "storage/table/compaction/compaction_merge.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using table_test::make_row;
using table_test::test_branch;
using Kind = CompactionTarget::Kind;

Bytes physical(const std::string& user_key) {
  const KeyedRow r = make_row(user_key, 1, "");
  const BytesView p = internal_key_physical_part(r.internal_key);
  return Bytes(p.begin(), p.end());
}

void sort_rows(std::vector<KeyedRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const KeyedRow& a, const KeyedRow& b) { return a.internal_key < b.internal_key; });
}

// The boundaries of tables starting at the given user keys.
OverlapBoundaries boundaries(std::vector<std::pair<std::string, std::uint64_t>> tables, std::uint64_t max) {
  OverlapBoundaries b;
  for (auto& [key, bytes] : tables) b.entries.push_back(OverlapBoundary{physical(key), bytes});
  b.max_overlap_bytes = max;
  return b;
}

// Each output as the user keys it holds, one letter per key run: a key
// split across two outputs shows up in both.
std::string describe(const std::vector<TableArtifact>& outputs) {
  std::string out;
  for (const TableArtifact& a : outputs) {
    if (!out.empty()) out += '|';
    char last = 0;
    for (const KeyedRow& r : table_test::artifact_rows(a)) {
      const char key = r.row.value.empty() ? '?' : static_cast<char>(r.row.value[0]);
      if (key != last) out += key;
      last = key;
    }
  }
  return out;
}

TEST(CompactionOverlapCut, OutputsAreCutPastTheLimitAndNeverInsideAKey) {
  // Keys a..f, "c" with six versions. The value names the key.
  std::vector<KeyedRow> rows;
  for (std::string k : {"a", "b", "d", "e", "f"}) rows.push_back(make_row(k, 1, k));
  for (std::uint64_t v = 1; v <= 6; ++v) rows.push_back(make_row("c", v, "c"));
  sort_rows(rows);
  const std::uint64_t row_bytes = row_charged_size(rows[0].internal_key.size(), 1);
  struct Case {
    const char* name;
    std::optional<OverlapBoundaries> below;
    std::uint64_t target;  // output size
    const char* outputs;
    std::uint64_t cuts;
  };
  const std::uint64_t big = 1ull << 30;
  const std::vector<Case> cases{
      {"no level below", std::nullopt, big, "abcdef", 0},
      {"a level below without tables", boundaries({}, 1), big, "abcdef", 0},
      {"passed bytes exactly at the limit", boundaries({{"b", 10}, {"c", 10}, {"d", 10}}, 30), big, "abcdef", 0},
      {"passed bytes one past the limit", boundaries({{"b", 10}, {"c", 10}, {"d", 10}}, 29), big, "abc|def", 1},
      // The table the first key falls into counts, but only passing a
      // further table can cut.
      {"one huge table holding every key", boundaries({{"a", 1000}}, 100), big, "abcdef", 0},
      {"one huge table entered midway", boundaries({{"d", 1000}}, 100), big, "abc|def", 1},
      {"a cut before a key with many versions", boundaries({{"b", 60}, {"c", 60}}, 100), big, "ab|cdef", 1},
      // After a cut the new output starts with the bytes of the table it
      // is in: passing "e" then goes over again.
      {"counting restarts from the table entered", boundaries({{"b", 50}, {"c", 50}, {"e", 50}}, 90), big,
       "ab|cd|ef", 2},
      // The versions of "c" fill an output on their own: the size rule cuts
      // before and after them, the overlap rule before them too.
      {"both rules at one key", boundaries({{"b", 60}, {"c", 60}}, 100), 4 * row_bytes, "ab|c|def", 1},
      {"size only at that key", std::nullopt, 4 * row_bytes, "ab|c|def", 0},
  };
  // Tombstones of keys between the others, below the floor: the pruning
  // rewrite drops them, and what it drops must not move the cuts.
  std::vector<KeyedRow> with_dropped = rows;
  for (std::string k : {"bb", "cc", "ee"}) with_dropped.push_back(make_row(k, 1, "", 0, true));
  sort_rows(with_dropped);
  for (const Case& c : cases) {
    RewriteWriterOptions options;
    options.target_output_bytes = c.target;
    options.overlap = c.below;
    for (bool pruning : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pruning ? " (pruning)" : ""));
      std::vector<TableArtifact> built;
      auto sink = [&](TableArtifact a) {
        built.push_back(std::move(a));
        return true;
      };
      RowPruner pruner;
      pruner.branch_id = test_branch();
      pruner.retained_floor = 100;
      pruner.pruning_kind = PruningKind::TombstoneElision;
      auto ran = pruning ? run_row_pruning_rewrite({{"s", std::make_shared<MemoryTableSource>(with_dropped)}},
                                                   std::nullopt, options, "b", 1, sink, pruner)
                         : run_keep_all_rewrite({{"s", std::make_shared<MemoryTableSource>(rows)}}, std::nullopt,
                                                options, "b", 1, sink);
      ASSERT_TRUE(ran && *ran);
      EXPECT_EQ(describe(built), c.outputs);
      EXPECT_EQ((*ran)->overlap_cuts, c.cuts);
      EXPECT_EQ((*ran)->output_tables, built.size());
      EXPECT_EQ((*ran)->rows_written, rows.size());
      EXPECT_EQ((*ran)->rows_pruned, pruning ? 3u : 0u);
    }
  }

  // Asked directly: a row of the key the output ends with never cuts, even
  // once a table was passed; the next key does.
  const OverlapBoundaries below = boundaries({{"c", 200}}, 100);
  OverlapTracker tracker{&below};
  const Bytes a = physical("a"), c = physical("c"), d = physical("d");
  EXPECT_FALSE(overlap_cut(tracker, a, false, std::nullopt));
  EXPECT_FALSE(overlap_cut(tracker, c, true, BytesView(c)));
  EXPECT_EQ(tracker.counted, 1u);
  EXPECT_TRUE(overlap_cut(tracker, d, true, BytesView(c)));
}

// A table whose one row stands for `bytes` of table size.
TableDescriptor sized(BranchLevel level, const std::string& name, const std::string& first, const std::string& last,
                      std::uint64_t bytes) {
  std::vector<KeyedRow> rows{make_row(first, 1, first)};
  if (last != first) rows.push_back(make_row(last, 1, last));
  for (KeyedRow& r : rows) r.charged_size = bytes / rows.size();
  return memory_table_descriptor(level, bytes_of(name), test_branch(), std::move(rows));
}

BranchState overlap_state_with(TableLevels levels) {
  BranchRuntimeConfig config;
  config.max_level_count = 4;
  BranchState s = new_branch_state(test_branch(), config);
  levels.resize(4);
  s.levels = std::move(levels);
  return s;
}

TEST(CompactionOverlapBoundaries, TakenFromTheLevelBelowTheOutputLevel) {
  const BranchState s = overlap_state_with({{}, {}, {sized(2, "g1", "a", "b", 100), sized(2, "g2", "m", "p", 300),
                                            memory_table_descriptor(2, bytes_of("empty"), test_branch(), {})}});
  struct Case {
    const char* name;
    BranchLevel output_level;
    std::optional<std::uint64_t> max;
    std::optional<std::vector<std::pair<std::string, std::uint64_t>>> entries;  // none: no boundaries
    bool refused = false;
  };
  const std::vector<Case> cases{
      {"tables below, a limit", 1, 500, {{{"a", 100}, {"m", 300}}}},
      {"no limit", 1, std::nullopt, std::nullopt},
      {"the level below is empty", 2, 500, std::nullopt},
      {"the output level is the last", 3, 500, std::nullopt},
      {"a zero limit with nothing to cut against", 2, 0, std::nullopt},
      {"a zero limit with tables below", 1, 0, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = compaction_overlap_boundaries(s, c.output_level, c.max);
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                BranchRuntimeError(BranchRuntimeError::TableRuntime{
                                       TableRuntimeError::InvalidConfig{"max_overlap_bytes", "must be nonzero"}})
                    .message());
      continue;
    }
    ASSERT_TRUE(got);
    if (!c.entries) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, boundaries(*c.entries, *c.max));
  }
}

// Every row of the outputs, in order.
std::vector<KeyedRow> rows_of(const std::vector<TableArtifact>& outputs) {
  std::vector<KeyedRow> rows;
  for (const TableArtifact& a : outputs) {
    for (KeyedRow& r : table_test::artifact_rows(a)) rows.push_back(std::move(r));
  }
  return rows;
}

TEST(CompactionOverlapCut, ALevelZeroStepOverManySmallTablesTwoLevelsDown) {
  // Level 0: three tables of interleaved keys k000..k199. Level 2: forty
  // tables of five keys each, 5000 bytes apiece. A limit of three of them.
  char name[16];
  auto key = [&](std::size_t i) {
    std::snprintf(name, sizeof name, "k%03zu", i);
    return std::string(name);
  };
  std::vector<std::vector<KeyedRow>> l0(3);
  for (std::size_t i = 0; i < 200; ++i) l0[i % 3].push_back(make_row(key(i), 2 + i % 2, key(i) + std::string(100, 'v')));
  TableLevels levels(4);
  for (std::size_t t = 0; t < l0.size(); ++t) {
    sort_rows(l0[t]);
    levels[0].push_back(memory_table_descriptor(0, bytes_of("l0-" + std::to_string(t)), test_branch(), l0[t]));
  }
  for (std::size_t t = 0; t < 40; ++t) {
    levels[2].push_back(sized(2, "g" + std::to_string(t), key(5 * t), key(5 * t + 4), 5000));
  }
  const BranchState s = overlap_state_with(levels);
  CompactionRequest request;
  request.branch_id = s.branch_id;
  request.target = {Kind::CompactL0};
  request.table_identity = "out";
  request.options.max_overlap_bytes = 15000;
  auto plan = plan_compaction(s, request);
  ASSERT_TRUE(plan && plan->candidate);
  ASSERT_EQ(plan->candidate->output_level, 1u);

  auto build = [&](const CompactionRequest& r) {
    std::vector<TableArtifact> built;
    auto ran = execute_compaction_plan(s, r, *plan, std::nullopt, 0, [&](TableArtifact a) {
      built.push_back(std::move(a));
      return true;
    });
    EXPECT_TRUE(ran && *ran) << (ran ? "" : ran.error().message());
    return std::pair(ran && *ran ? **ran : CompactionStatistics{}, std::move(built));
  };
  auto [stats, outputs] = build(request);
  CompactionRequest size_only = request;
  size_only.options.max_overlap_bytes.reset();
  auto [size_stats, size_outputs] = build(size_only);

  // Size alone makes one output; the limit cuts it wherever it would span
  // more than three tables below, and nowhere else.
  ASSERT_EQ(size_outputs.size(), 1u);
  EXPECT_EQ(size_stats.overlap_cuts, 0u);
  ASSERT_GE(outputs.size(), 10u);
  EXPECT_EQ(stats.overlap_cuts, outputs.size() - 1);
  EXPECT_EQ(stats.input_count, 3u);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<KeyedRow> rows = table_test::artifact_rows(outputs[i]);
    const BytesView first = internal_key_physical_part(rows.front().internal_key);
    const BytesView last = internal_key_physical_part(rows.back().internal_key);
    // Bytes below that the output spans: the table its first key is in and
    // every table starting after that key up to its last one.
    std::uint64_t spanned = 0;
    for (const TableDescriptor& t : s.levels[2]) {
      const Bytes start = table_first_physical(t);
      const Bytes end = table_last_physical(t);
      const bool holds_first = compare_bytes(start, first) <= 0 && compare_bytes(first, end) <= 0;
      const bool starts_inside = compare_bytes(first, start) < 0 && compare_bytes(start, last) <= 0;
      if (holds_first || starts_inside) spanned += 5000;
    }
    EXPECT_LE(spanned, request.options.max_overlap_bytes.value());
    // Filling the limit: the next output starts with the table that did not fit.
    if (i + 1 < outputs.size()) {
      EXPECT_EQ(spanned, 15000u);
    }
  }
  // The same rows as the size-only rewrite, in the same order.
  const std::vector<KeyedRow> cut = rows_of(outputs);
  const std::vector<KeyedRow> whole = rows_of(size_outputs);
  ASSERT_EQ(cut.size(), 200u);
  ASSERT_EQ(cut.size(), whole.size());
  for (std::size_t i = 0; i < cut.size(); ++i) {
    EXPECT_EQ(cut[i].internal_key, whole[i].internal_key) << i;
    EXPECT_EQ(cut[i].row.value, whole[i].row.value) << i;
  }

  // The cut outputs install as one sorted level; with subcompactions they
  // keep to the limit as well.
  BranchState installed = s;
  std::vector<TableDescriptor> tables;
  for (const TableArtifact& a : outputs) {
    tables.push_back(memory_table_descriptor(1, bytes_of(std::string(a.facts.object.text())), test_branch(),
                                             table_test::artifact_rows(a)));
  }
  auto applied = install_compaction_output(installed, request, *plan, std::move(tables));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(installed.levels[1].size(), outputs.size());
  CompactionOutputSink keep = [](TableArtifact) { return true; };
  auto ranges = plan_subcompaction_ranges(s, *plan->candidate, 2, 0);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 2u);
  std::uint64_t range_cuts = 0;
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    auto ran = execute_compaction_plan(s, request, *plan, (*ranges)[i], i, keep);
    ASSERT_TRUE(ran && *ran);
    range_cuts += (*ran)->overlap_cuts;
  }
  EXPECT_GE(range_cuts, outputs.size() - 2);

  // A zero limit is refused once there are tables to cut against.
  CompactionRequest zero = request;
  zero.options.max_overlap_bytes = 0;
  auto refused = execute_compaction_plan(s, zero, *plan, std::nullopt, 0, keep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("max_overlap_bytes"), std::string::npos);
}

TEST(CompactionStatistics, InputsBlockPeaksAndReasonsInTheOrderTheyFirstCame) {
  std::vector<KeyedRow> rows;
  for (std::string k : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}) rows.push_back(make_row(k, 1, k));
  std::vector<CompactionSource> sources;
  for (std::size_t s = 0; s < 3; ++s) {
    std::vector<KeyedRow> part;
    for (std::size_t i = s; i < rows.size(); i += 3) part.push_back(rows[i]);
    sources.push_back({"s" + std::to_string(s), std::make_shared<MemoryTableSource>(part)});
  }
  struct Case {
    std::uint64_t rows_per_block;
    std::uint64_t peak;
  };
  for (const Case& c : {Case{1, 1}, Case{4, 4}, Case{256, 10}}) {
    SCOPED_TRACE(c.rows_per_block);
    RewriteWriterOptions options;
    options.builder.rows_per_block = c.rows_per_block;
    auto ran = run_keep_all_rewrite(sources, std::nullopt, options, "b", 1, [](TableArtifact) { return true; });
    ASSERT_TRUE(ran && *ran);
    EXPECT_EQ((*ran)->input_count, 3u);
    EXPECT_EQ((*ran)->peak_block_rows, c.peak);
  }

  // Subcompaction totals: a reason the total has gets the counts, a new one
  // goes after the others; the peak is the larger one, not a sum.
  CompactionStatistics total;
  total.input_count = 2;
  total.drops_by_reason = {{5, 3}};
  total.peak_block_rows = 7;
  total.overlap_cuts = 1;
  CompactionStatistics one;
  one.input_count = 2;
  one.drops_by_reason = {{1, 1}, {2, 3}};
  one.peak_block_rows = 4;
  one.overlap_cuts = 2;
  merge_compaction_statistics(total, one);
  EXPECT_EQ(total.drops_by_reason, (std::vector<PrunedRowCount>{{7, 3}, {1, 1}}));
  EXPECT_EQ(total.input_count, 4u);
  EXPECT_EQ(total.peak_block_rows, 7u);
  EXPECT_EQ(total.overlap_cuts, 3u);
}

}  // namespace
}  // namespace velmor::storage
