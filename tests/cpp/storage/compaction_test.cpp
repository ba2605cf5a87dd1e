// Compaction: level targets and candidates, plans, the keep-all merge,
// subcompaction ranges, installs that refuse without changing the state,
// flush preemption as a deferral, the split run that builds without the
// runtime mutex, and compaction through the runtime.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "cache_core_fixture.h"
#include "runtime_fixture.h"
#include "storage/api/maintenance_requests.h"
#include "storage/branch/branch_facts.h"
#include "storage/branch/branch_owned_table.h"
#include "storage/cache/cache_compaction.h"
#include "storage/compaction/compaction_runner.h"
#include "storage/format/table_blocks.h"
#include "storage/format/table_frame.h"
#include "storage/format/table_object_parse.h"
#include "storage/keys/internal_key.h"
#include "storage/table/artifact_budget.h"
#include "storage/table/table_builder.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using table_test::make_row;
using table_test::test_branch;
using Kind = CompactionTarget::Kind;

constexpr std::uint64_t MiB = 1048576;

// A table of `rows` (sorted) at `level`, named `name`.
TableDescriptor table(BranchLevel level, std::string name, std::vector<KeyedRow> rows) {
  return memory_table_descriptor(level, bytes_of(name), test_branch(), std::move(rows));
}

// One row whose charge stands for `bytes` of table size.
// A table read through an object reader, as durable outputs are.
TableDescriptor stored_table(BranchLevel level, std::string name, std::vector<KeyedRow> rows) {
  TableBuilderOptions options;
  options.rows_per_block = 256;
  options.target_data_block_size = 16384;
  auto artifact = build_table_artifact(options, name, std::move(rows));
  EXPECT_TRUE(artifact.has_value());
  auto reader = open_table_reader_from_bytes(name, artifact->bytes, false, false);
  EXPECT_TRUE(reader.has_value());
  return level_table_from_artifact(
      *artifact, level, bytes_of(name), test_branch(),
      std::make_shared<ImmutableTableSource>(std::make_shared<const ImmutableTableReader>(std::move(*reader))));
}

TableDescriptor sized(BranchLevel level, std::string name, std::string key, std::uint64_t bytes) {
  KeyedRow r = make_row(key, 1, "v");
  r.charged_size = bytes;
  return table(level, std::move(name), {r});
}

BranchState state_with(TableLevels levels, std::uint64_t max_levels = 4) {
  BranchRuntimeConfig config;
  config.max_level_count = max_levels;
  BranchState s = new_branch_state(test_branch(), config);
  s.levels = std::move(levels);
  return s;
}

CompactionRequest request_for(const BranchState& s, CompactionTarget target) {
  CompactionRequest r;
  r.branch_id = s.branch_id;
  r.target = target;
  r.table_identity = "out";
  return r;
}

std::vector<std::string> level_identities(const BranchState& s) {
  std::vector<std::string> out;
  for (std::size_t l = 0; l < s.levels.size(); ++l) {
    for (const auto& t : s.levels[l]) out.push_back(std::to_string(l) + ":" + std::string(t.identity.begin(), t.identity.end()));
  }
  return out;
}

// Every row of every table of the state, in InternalKey order.
std::vector<KeyedRow> all_rows(const TableLevels& levels) {
  std::vector<KeyedRow> rows;
  for (const auto& level : levels) {
    for (const auto& t : level) {
      auto c = open_table_cursor(*t.source, std::nullopt);
      EXPECT_TRUE(c->rewind());
      for (; c->valid(); (void)c->advance()) rows.push_back(*c->row());
    }
  }
  std::sort(rows.begin(), rows.end(), [](const KeyedRow& a, const KeyedRow& b) { return a.internal_key < b.internal_key; });
  return rows;
}

// Compaction hooks that keep outputs as in-memory tables.
CompactionRunHooks memory_hooks(std::optional<std::uint64_t> subcompactions = 1) {
  CompactionRunHooks hooks;
  hooks.subcompactions = subcompactions;
  hooks.publish = [](const TableArtifact& artifact, BranchLevel level) -> std::expected<PublishedRewriteTable, LifecycleError> {
    PublishedRewriteTable out;
    const std::string identity(artifact.facts.object.text());
    out.table = memory_table_descriptor(level, bytes_of(identity), test_branch(), table_test::artifact_rows(artifact));
    out.published.object_name = identity;
    return out;
  };
  hooks.install = [](BranchState& s, PreparedCompactionOutputs prepared) -> std::expected<TableRewriteResult, LifecycleError> {
    std::vector<TableDescriptor> tables;
    TableRewriteResult result;
    if (prepared.outputs) {
      for (auto& o : *prepared.outputs) {
        tables.push_back(o.table);
        result.output_objects.push_back(o.published.object_name);
      }
    }
    auto applied = install_compaction_output(s, prepared.request, prepared.plan, std::move(tables));
    if (!applied) return std::unexpected(LifecycleError{LifecycleError::MaintenanceTaskFailed{"install refused"}});
    result.applied = *applied;
    result.status = RewriteStatus::Installed;
    return result;
  };
  return hooks;
}


// A rewrite's output options refuse what could not name or hold its outputs
// before anything is read: the prefix names every output (one opaque name
// component), a level compaction's output level must fit in a byte, and a
// data block target of 0 is the builder's refusal made early.
TEST(RewriteOutputOptions, RefusalsCarryTheirCodesAndTexts) {
  struct Case {
    const char* what;
    std::string prefix;
    CompactionTarget target;
    std::optional<std::uint32_t> data_block_bytes;
    std::string_view code;
    std::string message;
    std::string source;  // empty: no source
  };
  const CompactionTarget level_255{Kind::CompactLevel, 255, 0, 0};
  const Case cases[] = {
      {"empty prefix", "", {Kind::CompactL0}, std::nullopt, "failed_precondition.lifecycle.branch_runtime",
       "lifecycle lower layer branch-runtime failed: branch runtime failed",
       "branch runtime configuration field table_identity is invalid: must not be empty"},
      {"prefix with a slash", "out/1", {Kind::CompactL0}, std::nullopt, "failed_precondition.lifecycle.branch_runtime",
       "lifecycle lower layer branch-runtime failed: branch runtime failed",
       "branch runtime configuration field table_identity is invalid: must be an opaque single component"},
      {"prefix with a zero byte", std::string("out\0x", 5), {Kind::CompactL0}, std::nullopt,
       "failed_precondition.lifecycle.branch_runtime", "lifecycle lower layer branch-runtime failed: branch runtime failed",
       "branch runtime configuration field table_identity is invalid: must be an opaque single component"},
      {"level 255", "out", level_255, std::nullopt, "failed_precondition.lifecycle.maintenance_task",
       "maintenance task failed: compaction output level overflow", ""},
      {"zero data block bytes", "out", {Kind::CompactL0}, 0, "invalid_argument.lifecycle.config",
       "invalid lifecycle config data_block_bytes: table builder rejected the configured block byte target", ""},
  };
  for (const Case& c : cases) {
    TableRewriteRequest request;
    request.branch_id = test_branch();
    request.selection = c.target;
    request.output_prefix = c.prefix;
    request.data_block_bytes = c.data_block_bytes;
    auto refused = rewrite_output_options(request);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error().code(), c.code) << c.what;
    EXPECT_EQ(refused.error().message(), c.message) << c.what;
    const StorageError* source = refused.error().source();
    EXPECT_EQ(source != nullptr ? source->message() : std::string(), c.source) << c.what;
  }
  // The level below the last byte value still compacts into 255.
  TableRewriteRequest fits;
  fits.branch_id = test_branch();
  fits.selection = CompactionTarget{Kind::CompactLevel, 254, 0, 0};
  fits.output_prefix = "out";
  auto options = rewrite_output_options(fits);
  ASSERT_TRUE(options.has_value()) << options.error().message();
  EXPECT_EQ(options->table_identity, "out");
}
TEST(CompactionLevelTargets, BaseLevelClampedDeeperLevelsTenTimes) {
  struct Case {
    std::vector<std::uint64_t> bytes;
    std::vector<std::uint64_t> targets;
  };
  const Case cases[] = {
      {{}, {0}},
      {{5}, {0}},
      {{0, 0, 0, 0}, {0, MiB, 10 * MiB, 100 * MiB}},
      {{0, 300 * MiB, 0}, {0, 256 * MiB, 2560 * MiB}},
      {{0, 0, 10 * MiB}, {0, MiB, 10 * MiB}},
      {{0, 0, 10485759}, {0, 256 * MiB, 10485750}},
      {{0, 0, 0, 50 * MiB}, {0, 256 * MiB, 5 * MiB, 50 * MiB}},
      {{0, 100, 0}, {0, MiB, 10 * MiB}},
  };
  for (const Case& c : cases) EXPECT_EQ(level_target_bytes(c.bytes), c.targets) << c.bytes.size();
  // What compactions keep the levels to does not follow the data.
  EXPECT_EQ(compaction_level_targets(0), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(compaction_level_targets(4), (std::vector<std::uint64_t>{0, MiB, 10 * MiB, 100 * MiB}));
}

TEST(CompactionCandidates, LevelZeroBacklogAndDeeperLevels) {
  std::vector<TableDescriptor> l0;
  for (int i = 0; i < 3; ++i) l0.push_back(sized(0, "t" + std::to_string(i), "k" + std::to_string(i), 10));
  BranchState s = state_with({l0});
  EXPECT_FALSE(strongest_level_candidate(s));  // three tables wait
  s.levels.edit()[0].push_back(sized(0, "t3", "k3", 10));
  auto c = strongest_level_candidate(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->level, 0);
  EXPECT_EQ(c->score, 1000u);
  EXPECT_EQ(c->severity, PressureSeverity::Background);
  for (int i = 4; i < 36; ++i) s.levels.edit()[0].push_back(sized(0, "t" + std::to_string(i), "k" + std::to_string(i), 10));
  EXPECT_EQ(strongest_level_candidate(s)->severity, PressureSeverity::Blocking);  // 36 tables block writes

  // A deeper level is judged by its bytes against its target, not by how
  // many tables hold them: eight small tables wait, a full level is a
  // candidate, twice its target is urgent.
  std::vector<TableDescriptor> l1;
  for (int i = 0; i < 8; ++i) l1.push_back(sized(1, "u" + std::to_string(i), "m" + std::to_string(i), 10));
  BranchState deep = state_with({{}, l1, {sized(2, "big", "z", 100 * MiB)}});
  EXPECT_FALSE(deeper_level_candidate(deep, 1, 8, MiB));
  auto over = strongest_level_candidate(deep);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->level, 2);
  EXPECT_EQ(over->score, 10000u);
  EXPECT_EQ(over->severity, PressureSeverity::Urgent);
  BranchState full = state_with({{}, {sized(1, "f", "m", MiB)}, {}});
  auto at_target = deeper_level_candidate(full, 1, 1, MiB);
  ASSERT_TRUE(at_target);
  EXPECT_EQ(at_target->score, 1000u);
  EXPECT_EQ(at_target->severity, PressureSeverity::Background);
  EXPECT_TRUE(at_target->table_found);
  EXPECT_EQ(at_target->table_index, 0u);
  EXPECT_FALSE(deeper_level_candidate(deep, 3, 8, 1));  // the last level never


  // From 20 level-0 tables on writers are throttled: level 0 goes first even
  // when a deeper level is far past its target (here 100x).
  for (const auto& [count, picked] : {std::pair<int, int>{19, 1}, {20, 0}, {40, 0}}) {
    std::vector<TableDescriptor> zero;
    for (int i = 0; i < count; ++i) zero.push_back(sized(0, "z" + std::to_string(i), "k" + std::to_string(i), 10));
    BranchState behind = state_with({zero, {sized(1, "big", "m", 100 * MiB)}, {}});
    auto pick = strongest_level_candidate(behind);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->level, picked) << count << " level-0 tables";
  }

  // Round robin: a cursor at the last key of table 2 picks table 3; past every table wraps to 0.
  BranchState rr = state_with({{}, l1});
  rr.compaction_cursors = {std::nullopt, table_last_physical(rr.levels[1][2])};
  EXPECT_EQ(first_table_after_key(rr, 1), 3u);
  rr.compaction_cursors[1] = Bytes(64, 0xff);
  EXPECT_EQ(first_table_after_key(rr, 1), 0u);
}

// With a window, tables holding versions older than the floor above the
// deepest level are a candidate once their rows reach half of those below
// (with level 0 alone: a quarter of its oldest table's), stepping from the
// shallowest such level; with none of that, or without a window, nothing.
TEST(CompactionCandidates, VersionsOutsideTheWindowAboveTheDeepestLevel) {
  auto rows = [](BranchLevel level, std::string name, std::uint64_t count, std::uint64_t commit_min) {
    TableDescriptor t = sized(level, std::move(name), "k", MiB / 4);
    t.row_count = count;
    t.commit_min = commit_min;
    t.commit_max = commit_min + 10;
    return t;
  };
  struct Case {
    const char* what;
    TableLevels levels;
    std::optional<std::uint64_t> window;
    std::optional<BranchLevel> level;  // none: no candidate
    std::uint64_t score = 0;
  };
  // Newest commit 5000; with a window of 1000 the floor is 4000.
  const std::vector<Case> cases = {
      {"no window", {{rows(0, "a", 600, 10), rows(0, "b", 1000, 5)}}, std::nullopt, std::nullopt},
      {"level 0 over its oldest table", {{rows(0, "a", 600, 10), rows(0, "b", 1000, 5)}}, 1000, 0, 600},
      {"a quarter of level 0's oldest table", {{rows(0, "a", 250, 10), rows(0, "b", 1000, 5)}}, 1000, 0, 250},
      {"below a quarter of it", {{rows(0, "a", 249, 10), rows(0, "b", 1000, 5)}}, 1000, std::nullopt},
      {"one table alone", {{rows(0, "a", 600, 10)}}, 1000, std::nullopt},
      {"inside the window", {{rows(0, "a", 600, 4500), rows(0, "b", 1000, 5)}}, 1000, std::nullopt},
      {"a window past every version", {{rows(0, "a", 600, 10), rows(0, "b", 1000, 5)}}, 5000, std::nullopt},
      {"shallowest old level steps", {{rows(0, "y", 100, 4500)}, {}, {rows(2, "a", 300, 10)}, {rows(3, "b", 600, 5)}},
       1000, 2, 500},
      {"level 0 and a deeper level", {{rows(0, "x", 400, 50)}, {}, {rows(2, "a", 200, 10)}, {rows(3, "b", 900, 5)}},
       1000, 0, 666},
      {"a debt past the cap", {{rows(0, "x", 4000, 50)}, {}, {}, {rows(3, "b", 1000, 5)}}, 1000, 0,
       kPrunableVersionScoreCap},
      {"everything in the deepest level", {{}, {}, {}, {rows(3, "a", 400, 5), rows(3, "b", 400, 5)}}, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    BranchState s = state_with(c.levels);
    s.config.retained_history_window = c.window;
    s.max_commit_version = 5000;
    auto pick = prunable_version_candidate(s);
    ASSERT_EQ(pick.has_value(), c.level.has_value()) << c.what;
    if (!pick) continue;
    EXPECT_EQ(pick->level, *c.level) << c.what;
    EXPECT_EQ(pick->score, c.score) << c.what;
    EXPECT_EQ(pick->table_found, *c.level > 0) << c.what;
    // Nothing else presses these levels: the strongest candidate is this one,
    // and a compaction task plans a step from its level.
    auto strongest = strongest_level_candidate(s);
    ASSERT_TRUE(strongest) << c.what;
    EXPECT_EQ(strongest->level, *c.level) << c.what;
    auto plan = compaction_task_plan(new_compaction_task(s.branch_id, 0), s, std::nullopt);
    ASSERT_TRUE(plan && *plan) << c.what;
    EXPECT_EQ((*plan)->selection.level, *c.level) << c.what;
    // A step clear of busy levels only.
    EXPECT_FALSE(prunable_version_candidate(s, std::uint64_t{1} << *c.level)) << c.what;
  }
  // Level-0 backlog goes first, whatever the versions.
  BranchState backlog = state_with({{rows(0, "a", 10, 10), rows(0, "b", 10, 10), rows(0, "c", 10, 10),
                                     rows(0, "d", 10, 10)}, {}, {}, {rows(3, "e", 10, 5)}});
  backlog.config.retained_history_window = 1000;
  backlog.max_commit_version = 5000;
  EXPECT_EQ(strongest_level_candidate(backlog)->score, 1000u);
}

// A table over keys `first`..`last` whose two rows stand for `bytes`.
TableDescriptor spanning(BranchLevel level, std::string name, std::string first, std::string last, std::uint64_t bytes) {
  KeyedRow a = make_row(first, 1, "v");
  KeyedRow z = make_row(last, 1, "v");
  a.charged_size = z.charged_size = bytes / 2;
  return table(level, std::move(name), {a, z});
}

// Overlap debt: a level whose tables share keys with a deeper level's is
// pushed down, paced once it holds a quarter of the bytes of the tables it
// crosses, quiet whatever it holds; nothing else presses for it, and only a
// split run told to work it off plans its step (level 0's goes down whole).
TEST(CompactionCandidates, OverlapDebtPushesALevelSharingKeysWithADeeperOne) {
  struct Case {
    std::string what;
    TableLevels levels;
    std::uint64_t busy;
    std::optional<BranchLevel> paced;
    std::optional<BranchLevel> quiet;
    std::uint64_t table = 0;
    // Level 1's compaction cursor at the last key of this table of it.
    std::optional<std::size_t> cursor_past = std::nullopt;
  };
  // Every level under its byte target: nothing presses.
  constexpr std::uint64_t KiB = 1024;
  const TableDescriptor deep = spanning(3, "deep", "a", "y", 2 * MiB);
  // A deep level of four tables: a table above crosses only those it
  // shares keys with, and is weighed against their bytes alone.
  const std::vector<TableDescriptor> row{spanning(3, "d0", "a", "b", MiB), spanning(3, "d1", "c", "d", MiB),
                                         spanning(3, "d2", "m0", "m5", MiB), spanning(3, "d3", "x", "y", MiB)};
  const std::vector<Case> cases{
      {"crossing with a quarter of the bytes", {{}, {spanning(1, "one", "c", "f", 512 * KiB)}, {}, {deep}}, 0, 1, 1},
      {"crossing with less", {{}, {spanning(1, "one", "c", "f", 500 * KiB)}, {}, {deep}}, 0, std::nullopt, 1},
      {"apart", {{}, {spanning(1, "one", "z0", "z9", 900 * KiB)}, {}, {deep}}, 0, std::nullopt, std::nullopt},
      {"sharing one end key", {{}, {spanning(1, "one", "y", "z9", 900 * KiB)}, {}, {deep}}, 0, std::nullopt,
       std::nullopt},
      {"level 0 crossing with a quarter", {{spanning(0, "zero", "c", "f", 900 * KiB)}, {}, {}, {deep}}, 0, 0, 0},
      {"level 0 crossing with less", {{spanning(0, "zero", "c", "f", 100 * KiB)}, {}, {}, {deep}}, 0, std::nullopt, 0},
      {"level 0 before level 1",
       {{spanning(0, "zero", "c", "f", 900 * KiB)}, {spanning(1, "one", "g", "k", 900 * KiB)}, {}, {deep}}, 0, 0, 0},
      {"the crossing table of the level",
       {{}, {spanning(1, "one", "0a", "0b", 64 * KiB), spanning(1, "two", "c", "f", 900 * KiB)}, {}, {deep}}, 0, 1, 1,
       1},
      {"shallowest first",
       {{}, {spanning(1, "one", "c", "f", 900 * KiB)}, {spanning(2, "two", "g", "k", 900 * KiB)}, {deep}}, 0, 1, 1},
      {"past a busy level",
       {{}, {spanning(1, "one", "c", "f", 900 * KiB)}, {spanning(2, "two", "g", "k", 900 * KiB)}, {deep}}, 0b11, 2, 2},
      {"one table of a deep row", {{}, {spanning(1, "one", "m1", "m2", 256 * KiB)}, {}, row}, 0, 1, 1},
      {"two tables of a deep row with too little", {{}, {spanning(1, "one", "a5", "c5", 500 * KiB)}, {}, row}, 0,
       std::nullopt, 1},
      {"two tables of a deep row", {{}, {spanning(1, "one", "a5", "c5", 512 * KiB)}, {}, row}, 0, 1, 1},
      {"between tables of a deep row", {{}, {spanning(1, "one", "e", "l", 900 * KiB)}, {}, row}, 0, std::nullopt,
       std::nullopt},
      {"the first of two crossing tables",
       {{}, {spanning(1, "one", "c", "f", 300 * KiB), spanning(1, "two", "g", "k", 300 * KiB)}, {}, {deep}}, 0, 1, 1,
       0},
      {"the first crossing table from the cursor on",
       {{}, {spanning(1, "one", "c", "f", 300 * KiB), spanning(1, "two", "g", "k", 300 * KiB)}, {}, {deep}}, 0, 1, 1,
       1, 0},
      {"only the crossed deeper tables weigh",
       {{}, {spanning(1, "one", "c", "f", 512 * KiB)}, {}, {deep, spanning(3, "far", "z0", "z9", 4 * MiB)}}, 0, 1, 1},
      {"a table of one key inside a deeper one's", {{}, {sized(1, "one", "m", 900 * KiB)}, {}, {deep}}, 0,
       std::nullopt, std::nullopt},
      {"only the crossing tables of the level weigh",
       {{}, {spanning(1, "one", "0a", "0b", 64 * KiB), spanning(1, "two", "c", "f", 500 * KiB)}, {}, {deep}}, 0,
       std::nullopt, 1, 1},
  };
  for (const Case& c : cases) {
    BranchState s = state_with(c.levels);
    if (c.cursor_past) s.compaction_cursors = {std::nullopt, table_last_physical(s.levels[1][*c.cursor_past])};
    EXPECT_FALSE(strongest_level_candidate(s)) << c.what;
    CompactionRunHooks hooks;
    CompactionRunTotals totals;
    auto without = plan_split_compaction_step(s, hooks, totals, c.busy, std::nullopt);
    ASSERT_TRUE(without.has_value()) << c.what;
    EXPECT_FALSE(*without) << c.what;
    for (const auto& [pace, level] : {std::pair{OverlapDebtPace::Paced, c.paced}, std::pair{OverlapDebtPace::Quiet, c.quiet}}) {
      const std::string what = c.what + (pace == OverlapDebtPace::Quiet ? ", quiet" : ", paced");
      auto debt = overlap_debt_candidate(s, c.busy, pace);
      ASSERT_EQ(debt.has_value(), level.has_value()) << what;
      auto with = plan_split_compaction_step(s, hooks, totals, c.busy, pace);
      ASSERT_TRUE(with.has_value()) << what;
      ASSERT_EQ(with->has_value(), level.has_value()) << what;
      if (!debt) continue;
      EXPECT_EQ(debt->level, *level) << what;
      const CompactionTarget step = *level == 0 ? CompactionTarget{Kind::CompactL0, 0, 0, 0}
                                                : CompactionTarget{Kind::CompactLevel, *level, c.table, 0};
      if (*level > 0) {
        EXPECT_EQ(debt->table_index, c.table) << what;
      }
      EXPECT_EQ((*with)->request.target, step) << what;
    }
  }
  // Pressure goes first: with level 0 backed up, a run told to work off the
  // debt plans a step from level 0.
  TableLevels pressed_levels{{}, {spanning(1, "one", "c", "f", 900 * KiB)}, {}, {deep}};
  for (int i = 0; i < 4; ++i) pressed_levels[0].push_back(spanning(0, "zero" + std::to_string(i), "c", "d", KiB));
  BranchState pressed = state_with(pressed_levels);
  ASSERT_TRUE(overlap_debt_candidate(pressed));
  ASSERT_TRUE(strongest_level_candidate(pressed));
  CompactionRunHooks hooks;
  CompactionRunTotals totals;
  auto step = plan_split_compaction_step(pressed, hooks, totals, 0, OverlapDebtPace::Paced);
  ASSERT_TRUE(step.has_value() && step->has_value());
  EXPECT_EQ((*step)->request.target.level, 0u);
}

// While another step builds on some levels, a candidate is picked only
// among the steps that touch none of them: a step from level l reads l and
// writes l + 1.
TEST(CompactionCandidates, BusyLevelsArePassedOver) {
  std::vector<TableDescriptor> l0;
  for (int i = 0; i < 5; ++i) l0.push_back(sized(0, "z" + std::to_string(i), "k" + std::to_string(i), 10));
  // Scores: level 0 1250, level 1 3000, level 2 2500, level 3 1500.
  const BranchState s = state_with({l0, {sized(1, "a", "m", 3 * MiB)}, {sized(2, "b", "m", 25 * MiB)},
                                    {sized(3, "c", "m", 150 * MiB)}, {}},
                                   5);
  struct Case {
    std::uint64_t busy;
    std::optional<int> picked;
  };
  const std::vector<Case> cases{
      {0, 1},          {0b11, 2},  // level 1 writes into level 2, level 0 into level 1
      {0b110, 3},      {0b1100, 0}, {0b11000, 1}, {0b10000, 1},
      {0b1111, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy);
    auto pick = strongest_level_candidate(s, c.busy);
    ASSERT_EQ(pick.has_value(), c.picked.has_value());
    if (pick) {
      EXPECT_EQ(pick->level, *c.picked);
    }
    // The task's plan follows the same pick, and with nothing clear it
    // plans nothing rather than a step over a busy level.
    auto plan = compaction_task_plan(new_compaction_task(s.branch_id, 0), s, std::nullopt, c.busy);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->has_value(), c.picked.has_value());
    if (*plan) {
      EXPECT_EQ((*plan)->selection.level, *c.picked);
      EXPECT_EQ(compaction_target_levels((*plan)->selection) & c.busy, 0u);
    }
  }
  EXPECT_EQ(compaction_target_levels({Kind::MergeL0, 0, 0, 0}), 0b1u);
  EXPECT_EQ(compaction_target_levels({Kind::CompactL0, 0, 0, 0}), 0b11u);
  EXPECT_EQ(compaction_target_levels({Kind::CompactLevel, 2, 0, 0}), 0b1100u);
  EXPECT_EQ(compaction_target_levels({Kind::CompactBottommost, 4, 0, 2}), 0b10000u);
}

TEST(CompactionCandidates, BottommostRunPicksTheLargestWindowSavingATable) {
  std::vector<TableDescriptor> last{sized(3, "a", "a", 10 * MiB), sized(3, "b", "b", 10 * MiB),
                                    sized(3, "c", "c", 100 * MiB), sized(3, "d", "d", 10 * MiB)};
  const std::pair<std::uint64_t, std::uint64_t> whole_run{0, 4};
  EXPECT_EQ(mergeable_table_run(last, 64 * MiB), whole_run);
  EXPECT_FALSE(mergeable_table_run(std::span(last).first(1), 64 * MiB));
  EXPECT_FALSE(mergeable_table_run(last, 0));
}

TEST(CompactionPlans, PromotionMergeWideningAndStaleness) {
  // A single level-0 table with nothing below moves down without a rewrite.
  BranchState one = state_with({{table(0, "t0", {make_row("a", 1, "x")})}});
  auto promote = plan_compaction(one, request_for(one, {Kind::CompactL0}));
  ASSERT_TRUE(promote && promote->candidate);
  EXPECT_EQ(promote->candidate->operation, CompactionOperation::MetadataPromotion);
  EXPECT_EQ(promote->candidate->output_level, 1);

  // Two level-0 tables over a level-1 table they overlap: a merge with it.
  BranchState s = state_with({{table(0, "new", {make_row("b", 5, "x")}), table(0, "old", {make_row("d", 2, "y")})},
                              {table(1, "l1a", {make_row("a", 1, "z")}), table(1, "l1b", {make_row("c", 1, "z")}),
                               table(1, "l1c", {make_row("x", 1, "z")})}});
  auto merge = plan_compaction(s, request_for(s, {Kind::CompactL0}));
  ASSERT_TRUE(merge && merge->candidate);
  EXPECT_EQ(merge->candidate->inputs.size(), 2u);
  ASSERT_EQ(merge->candidate->overlaps.size(), 1u);
  EXPECT_EQ(merge->candidate->overlaps[0].identity, bytes_of("l1b"));
  EXPECT_EQ(merge->candidate->rewrite_reason, RewriteReason::MergeOverlaps);

  // An input byte limit below the oldest table still takes that table.
  CompactionRequest limited = request_for(s, {Kind::CompactL0});
  limited.options.level_zero_input_byte_limit = 1;
  auto oldest = plan_compaction(s, limited);
  ASSERT_TRUE(oldest && oldest->candidate);
  ASSERT_EQ(oldest->candidate->inputs.size(), 1u);
  EXPECT_EQ(oldest->candidate->inputs[0].identity, bytes_of("old"));

  // CompactLevel widens its input to every table touching the overlaps' range.
  BranchState w = state_with({{},
                              {table(1, "p", {make_row("a", 1, "1")}), table(1, "q", {make_row("c", 1, "1")}),
                               table(1, "r", {make_row("m", 1, "1")})},
                              {table(2, "wide", {make_row("b", 1, "1"), make_row("d", 1, "1")})}});
  auto widened = plan_compaction(w, request_for(w, {Kind::CompactLevel, 1, 1}));
  ASSERT_TRUE(widened && widened->candidate);
  EXPECT_EQ(widened->candidate->inputs.size(), 1u);  // only q touches [b, d]
  auto wide2 = plan_compaction(w, request_for(w, {Kind::CompactLevel, 1, 0}));
  ASSERT_TRUE(wide2 && wide2->candidate);
  EXPECT_EQ(wide2->candidate->inputs.size(), 1u);  // p ends before b: no overlap, a promotion
  EXPECT_EQ(wide2->candidate->operation, CompactionOperation::MetadataPromotion);

  // Two new flushes at the front of level 0 leave a CompactL0 candidate current.
  s.levels.edit()[0].insert(s.levels.edit()[0].begin(), table(0, "newer", {make_row("e", 9, "n")}));
  s.levels.edit()[0].insert(s.levels.edit()[0].begin(), table(0, "newest", {make_row("f", 10, "n")}));
  EXPECT_TRUE(check_candidate_current(s, *merge->candidate));
  // A candidate whose input another compaction replaced is stale.
  s.levels.edit()[0].pop_back();
  auto stale = check_candidate_current(s, *merge->candidate);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            BranchRuntimeError(BranchRuntimeError::InvalidCompaction{RowPruningError(RowPruningError::Kind::StaleCandidate)}).message());
}

// Two levels whose table boundaries interleave: a level step takes its
// table, the neighbours lying within the overlaps' range and those overlaps,
// never a chain of neighbours across the whole level, and its install keeps
// every row version ("g" stays newer in B, above its old version below).
TEST(CompactionPlans, ALevelStepTakesItsTableAndOnlyTheNeighboursWithinItsOverlaps) {
  auto names_of = [](const std::vector<CompactionTableRef>& refs) {
    std::string out;
    for (const auto& r : refs) out += std::string(r.identity.begin(), r.identity.end()) + " ";
    return out;
  };
  BranchState chain = state_with({{},
                                  {table(1, "A", {make_row("b", 5, "1"), make_row("d", 5, "1")}),
                                   table(1, "B", {make_row("f", 6, "1"), make_row("g", 9, "new"), make_row("h", 6, "1")}),
                                   table(1, "C", {make_row("j", 7, "1"), make_row("l", 7, "1")})},
                                  {table(2, "X", {make_row("c", 1, "0"), make_row("g", 2, "old")}),
                                   table(2, "Y", {make_row("i", 1, "0"), make_row("k", 1, "0")})}});
  BranchState nested = state_with({{},
                                   {table(1, "P", {make_row("a", 3, "1")}), table(1, "Q", {make_row("c", 3, "1")}),
                                    table(1, "R", {make_row("e", 3, "1")}), table(1, "S", {make_row("z", 3, "1")})},
                                   {table(2, "W", {make_row("b", 1, "0"), make_row("f", 1, "0")})}});
  struct Case {
    const char* what;
    const BranchState* state;
    std::uint64_t first;
    std::string inputs;
    std::string overlaps;
  } cases[] = {
      {"B reaches past X: A goes alone", &chain, 0, "A ", "X "},
      {"B overlaps X alone; A and C reach past it", &chain, 1, "B ", "X "},
      {"R lies within W's range and joins Q", &nested, 1, "Q R ", "W "},
      {"Q joins R from the left", &nested, 2, "Q R ", "W "},
  };
  for (const Case& c : cases) {
    auto plan = plan_compaction(*c.state, request_for(*c.state, {Kind::CompactLevel, 1, c.first}));
    ASSERT_TRUE(plan && plan->candidate) << c.what;
    EXPECT_EQ(names_of(plan->candidate->inputs), c.inputs) << c.what;
    EXPECT_EQ(names_of(plan->candidate->overlaps), c.overlaps) << c.what;
  }

  BranchState s = chain;
  const std::vector<KeyedRow> rows = all_rows(s.levels);
  const CompactionRequest request = request_for(s, {Kind::CompactLevel, 1, 0});
  auto plan = plan_compaction(s, request);
  ASSERT_TRUE(plan && plan->candidate);
  auto prepared = prepare_compaction_outputs(s, request, memory_hooks().publish, 1);
  ASSERT_TRUE(prepared && prepared->outputs);
  ASSERT_TRUE(memory_hooks().install(s, std::move(*prepared)));
  EXPECT_EQ(level_identities(s)[0], "1:B");
  EXPECT_EQ(s.levels[1].size(), 2u);
  EXPECT_EQ(s.levels[2].size(), 2u);
  const std::vector<KeyedRow> after = all_rows(s.levels);
  ASSERT_EQ(after.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(after[i].internal_key, rows[i].internal_key) << i;
}

TEST(CompactionPlans, RequestAndTargetRefusals) {
  BranchState s = state_with({{table(0, "t", {make_row("a", 1, "x")})}, {table(1, "u", {make_row("b", 1, "x")})}});
  struct Case {
    CompactionTarget target;
    const char* text;
  };
  const Case cases[] = {
      {{Kind::CompactLevel, 0, 0}, "level-zero compaction requests must use CompactL0"},
      {{Kind::CompactLevel, 9, 0}, "compaction level is outside configured level count"},
      {{Kind::CompactLevel, 1, 5}, "compaction table index is outside requested level"},
      {{Kind::CompactBottommost, 0, 0, 2}, "bottommost compaction requests must target a nonzero level"},
      {{Kind::CompactBottommost, 1, 0, 2}, "bottommost compaction must target the final configured level"},
  };
  for (const Case& c : cases) {
    auto plan = plan_compaction(s, request_for(s, c.target));
    ASSERT_FALSE(plan) << c.text;
    EXPECT_NE(plan.error().message().find(c.text), std::string::npos) << plan.error().message();
  }
  CompactionRequest other = request_for(s, {Kind::CompactL0});
  other.branch_id = test_branch(9);
  EXPECT_FALSE(plan_compaction(s, other));
  CompactionRequest prune = request_for(s, {Kind::CompactL0});
  prune.row_retention = RowRetention::PruneVersions;  // never without a proof
  auto refused = plan_compaction(s, prune);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("proof"), std::string::npos) << refused.error().message();
  CompactionRequest zero = request_for(s, {Kind::CompactL0});
  zero.options.max_output_tables = 0;
  EXPECT_NE(plan_compaction(s, zero).error().message().find("max_output_tables"), std::string::npos);
  // No candidate: empty level 0, or no level to compact into.
  BranchState empty = state_with({{}});
  EXPECT_EQ(plan_compaction(empty, request_for(empty, {Kind::CompactL0}))->no_candidate, NoCandidateReason::EmptyLevel);
  BranchState flat = state_with({{table(0, "t", {make_row("a", 1, "x")})}}, 1);
  EXPECT_EQ(plan_compaction(flat, request_for(flat, {Kind::CompactL0}))->no_candidate, NoCandidateReason::NoTargetLevel);
}

TEST(CompactionMerge, KeepsEveryVersionAndTombstoneFirstSourceWinsTies) {
  // Versions of "a" spread over three level-0 tables, a tombstone newest.
  BranchState s = state_with({{table(0, "t3", {make_row("a", 9, "", 0, true), make_row("c", 9, "c9")}),
                               table(0, "t2", {make_row("a", 5, "a5"), make_row("b", 5, "b5")}),
                               table(0, "t1", {make_row("a", 1, "a1"), make_row("b", 1, "b1")})},
                              {table(1, "l1", {make_row("b", 3, "b3")})}});
  const std::vector<KeyedRow> before = all_rows(s.levels);
  auto totals = run_compaction_steps(s, CompactionRunMode::Drain, "seed", memory_hooks(), 8);
  ASSERT_TRUE(totals) << totals.error().message();
  EXPECT_FALSE(totals->error);
  EXPECT_TRUE(s.levels[0].empty());
  const std::vector<KeyedRow> after = all_rows(s.levels);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(table_row_eq(after[i].row, before[i].row)) << i;
  // Each key's versions, newest first, from the deepest level now holding them.
  const auto& last = s.levels.back();
  ASSERT_FALSE(last.empty());
  auto versions = last.front().source->key_versions(encode_physical_key(table_test::table_pkey("a")));
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 3u);
  EXPECT_TRUE((*versions)[0].row.is_tombstone);
  EXPECT_EQ((*versions)[2].row.value, bytes_of("a1"));

  // The same internal key in two sources: one row out, the first source's.
  std::vector<CompactionSource> sources{
      {"x", std::make_shared<MemoryTableSource>(std::vector<KeyedRow>{make_row("k", 4, "first")})},
      {"y", std::make_shared<MemoryTableSource>(std::vector<KeyedRow>{make_row("k", 4, "second")})}};
  std::vector<TableArtifact> built;
  RewriteWriterOptions options;
  auto ran = run_keep_all_rewrite(sources, std::nullopt, options, "b", 0x1f, [&](TableArtifact a) {
    built.push_back(std::move(a));
    return true;
  });
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ((*ran)->duplicate_rows, 1u);
  ASSERT_EQ(built.size(), 1u);
  const std::vector<KeyedRow> out = table_test::artifact_rows(built[0]);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].row.value, bytes_of("first"));
  EXPECT_EQ(built[0].facts.object.text(), "b-000000000000001f-00000000");
}

TEST(CompactionMerge, ManySourcesComeOutInKeyOrderWithTheEarliestSourceWinningEachTie) {
  // Source counts around the powers of two the merge's tournament is built
  // on, with empty sources and internal keys that several sources share.
  for (std::size_t count : {1u, 2u, 3u, 5u, 8u, 13u, 31u}) {
    std::vector<CompactionSource> sources;
    std::map<Bytes, std::string> expected;  // internal key -> value of the earliest source holding it
    std::uint64_t seed = count;
    for (std::size_t i = 0; i < count; ++i) {
      std::map<Bytes, KeyedRow> rows;
      const std::size_t n = i % 4 == 3 ? 0 : 5 + i % 7;
      for (std::size_t r = 0; r < n; ++r) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const std::string key = "k" + std::to_string((seed >> 33) % 40);
        KeyedRow row = make_row(key, 1 + (seed >> 20) % 3, "s" + std::to_string(i));
        expected.emplace(row.internal_key, "s" + std::to_string(i));
        rows.emplace(row.internal_key, std::move(row));
      }
      std::vector<KeyedRow> sorted;
      for (auto& [_, row] : rows) sorted.push_back(std::move(row));
      sources.push_back({"s" + std::to_string(i), std::make_shared<MemoryTableSource>(std::move(sorted))});
    }
    std::vector<KeyedRow> out;
    auto ran = run_keep_all_rewrite(sources, std::nullopt, RewriteWriterOptions{}, "b", 1, [&](TableArtifact a) {
      for (KeyedRow& r : table_test::artifact_rows(a)) out.push_back(std::move(r));
      return true;
    });
    ASSERT_TRUE(ran && *ran) << count;
    ASSERT_EQ(out.size(), expected.size()) << count;
    std::size_t i = 0;
    for (const auto& [key, value] : expected) {
      EXPECT_EQ(out[i].internal_key, key) << count << " row " << i;
      EXPECT_EQ(out[i].row.value, bytes_of(value)) << count << " row " << i;
      ++i;
    }
  }
}

TEST(CompactionMerge, OutputNamesFingerprintsAndTableLimit) {
  EXPECT_EQ(rewrite_parameter_fingerprint(0, std::nullopt), 0x359600403f0b5aedull);
  EXPECT_EQ(compaction_output_identity("b", 0x1f, 1), "b-000000000000001f-00000001");
  std::vector<KeyedRow> rows{make_row("a", 1, "1"), make_row("b", 1, "1"), make_row("c", 1, "1")};
  std::vector<CompactionSource> sources{{"s", std::make_shared<MemoryTableSource>(rows)}};
  RewriteWriterOptions options;
  options.target_output_bytes = 1;  // one key per table
  options.max_output_tables = 2;
  int outputs = 0;
  auto refused = run_keep_all_rewrite(sources, std::nullopt, options, "b", 1, [&](TableArtifact) { return ++outputs > 0; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), TableRuntimeError(TableRuntimeError::InvalidRange{"max_output_tables"}).message());
  // A sink that refuses stops the rewrite.
  options.max_output_tables = 10;
  auto stopped = run_keep_all_rewrite(sources, std::nullopt, options, "b", 1, [](TableArtifact) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<TableRuntimeError::OutputSinkFailed>());
  // Every version of one key stays in one table, however small the target.
  std::vector<KeyedRow> versions{make_row("a", 3, "3"), make_row("a", 2, "2"), make_row("b", 1, "1")};
  std::sort(versions.begin(), versions.end(), [](const auto& x, const auto& y) { return x.internal_key < y.internal_key; });
  std::vector<std::size_t> sizes;
  auto split = run_keep_all_rewrite({{"v", std::make_shared<MemoryTableSource>(versions)}}, std::nullopt, options, "b", 1,
                                    [&](TableArtifact a) {
                                      sizes.push_back(static_cast<std::size_t>(a.facts.row_count));
                                      return true;
                                    });
  ASSERT_TRUE(split && *split);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1}));
}

TEST(CompactionMerge, AKeyFillingAnOutputGetsATableOfItsOwn) {
  // A hot key between two cold ones, its versions together well past the
  // target: appended to a part-filled output, the table would grow past
  // twice the target and the generated-artifact charge would refuse it.
  std::vector<KeyedRow> rows{make_row("a", 1, "1"), make_row("z", 1, "1")};
  for (std::uint64_t v = 1; v <= 12; ++v) rows.push_back(make_row("h", v, "hot"));
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.internal_key < y.internal_key; });
  RewriteWriterOptions options;
  options.target_output_bytes = 4 * row_charged_size(rows[0].internal_key.size(), 3);
  std::vector<TableArtifact> built;
  auto ran = run_keep_all_rewrite({{"s", std::make_shared<MemoryTableSource>(rows)}}, std::nullopt, options, "b", 1,
                                  [&](TableArtifact a) {
                                    built.push_back(std::move(a));
                                    return true;
                                  });
  ASSERT_TRUE(ran && *ran);
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(table_test::artifact_rows(built[0]).size(), 1u);
  EXPECT_EQ(table_test::artifact_rows(built[1]).size(), 12u);
  EXPECT_EQ(table_test::artifact_rows(built[2]).size(), 1u);
  EXPECT_EQ((*ran)->rows_written, rows.size());

  // The one-key table passes a generated-artifact pool smaller than itself;
  // a table of two keys as large is refused with the caller's text.
  StorageBudget budget = default_storage_budget();
  budget.generated_artifact_bytes = built[1].facts.byte_count - 1;
  auto ledger = new_storage_budget_ledger(budget);
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(artifact_holds_one_key(built[1]));
  EXPECT_TRUE(reserve_artifact_budget(**ledger, built[1], "too big"));
  std::vector<KeyedRow> two_keys = table_test::artifact_rows(built[1]);
  two_keys.push_back(make_row("i", 1, std::string(built[1].facts.byte_count, 'x')));
  auto mixed = build_table_artifact(TableBuilderOptions{}, "m", std::move(two_keys));
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(artifact_holds_one_key(*mixed));
  auto refused = reserve_artifact_budget(**ledger, *mixed, "too big");
  ASSERT_FALSE(refused);
  const auto* exceeded = refused.error().get_if<LifecycleError::StorageBudgetExceeded>();
  ASSERT_NE(exceeded, nullptr);
  EXPECT_EQ(exceeded->pool, BudgetPool::GeneratedArtifact);
}

// A source that counts the rows its cursors have moved past, so a test can
// tell how far a merge had read when it produced an output.
class CountingSource final : public TableSource {
 public:
  CountingSource(std::vector<KeyedRow> rows, std::shared_ptr<std::uint64_t> moved)
      : inner_(std::move(rows)), moved_(std::move(moved)) {}
  std::expected<std::optional<StorageRow>, TableRuntimeError> point_read(const PointLookupRequest& r) const override {
    return inner_.point_read(r);
  }
  std::expected<std::vector<KeyedRow>, TableRuntimeError> key_versions(BytesView key) const override {
    return inner_.key_versions(key);
  }
  TableRowCursorPtr open_cursor(std::optional<ScanRange> range) const override {
    return std::make_unique<Cursor>(inner_.open_cursor(std::move(range)), moved_);
  }
  std::uint64_t row_count() const override { return inner_.row_count(); }

 private:
  class Cursor final : public TableRowCursor {
   public:
    Cursor(TableRowCursorPtr inner, std::shared_ptr<std::uint64_t> moved)
        : inner_(std::move(inner)), moved_(std::move(moved)) {}
    std::expected<void, TableRuntimeError> rewind() override { return inner_->rewind(); }
    std::expected<void, TableRuntimeError> seek(BytesView key) override { return inner_->seek(key); }
    std::expected<void, TableRuntimeError> advance() override {
      ++*moved_;
      return inner_->advance();
    }
    const KeyedRow* row() const override { return inner_->row(); }
    bool valid() const override { return inner_->valid(); }

   private:
    TableRowCursorPtr inner_;
    std::shared_ptr<std::uint64_t> moved_;
  };
  MemoryTableSource inner_;
  std::shared_ptr<std::uint64_t> moved_;
};

TEST(CompactionMerge, AKeyWithALongHistoryIsWrittenAsItIsReadNotHeldWhole) {
  // A key rewritten on every commit has as many versions as the database has
  // commits. Once its versions alone fill an output, the part-filled output
  // before it must close and the rest of the key stream into an output of its
  // own; held back until the key ends, the whole history sat in memory.
  constexpr std::uint64_t kVersions = 400;
  std::vector<KeyedRow> rows{make_row("a", 1, "1"), make_row("z", 1, "1")};
  for (std::uint64_t v = 1; v <= kVersions; ++v) rows.push_back(make_row("h", v, "hot"));
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.internal_key < y.internal_key; });
  RewriteWriterOptions options;
  options.target_output_bytes = 4 * row_charged_size(rows[0].internal_key.size(), 3);
  auto moved = std::make_shared<std::uint64_t>(0);
  std::vector<std::uint64_t> read_when_built;
  std::vector<TableArtifact> built;
  auto ran = run_keep_all_rewrite({{"s", std::make_shared<CountingSource>(rows, moved)}}, std::nullopt, options, "b", 1,
                                  [&](TableArtifact a) {
                                    read_when_built.push_back(*moved);
                                    built.push_back(std::move(a));
                                    return true;
                                  });
  ASSERT_TRUE(ran && *ran);
  // The outputs are those a key held back whole would get: the cold key
  // alone, the whole history, the other cold key.
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(table_test::artifact_rows(built[0]).size(), 1u);
  EXPECT_EQ(table_test::artifact_rows(built[1]).size(), kVersions);
  EXPECT_EQ(table_test::artifact_rows(built[2]).size(), 1u);
  EXPECT_EQ((*ran)->rows_written, rows.size());
  // The first output was done a few rows into the hot key, not at its end.
  EXPECT_LE(read_when_built[0], 8u);
}

// Rows that make an encoding go wrong if any field is dropped or shifted:
// user keys holding 0x00 bytes (escaped in the physical key), a key of
// another space, an empty value, a value larger than a data block, an
// expiry, tombstones, and one key with many versions.
std::vector<KeyedRow> awkward_rows() {
  std::vector<KeyedRow> rows;
  auto add = [&](KeyedRow r) { rows.push_back(std::move(r)); };
  add(make_row(std::string("a\0b", 3), 3, "zero inside"));
  add(make_row(std::string("a\0\0", 3), 2, std::string("\0\0\0", 3)));
  add(make_row("empty", 5, ""));
  add(make_row("gone", 7, "", 0, true));
  add(make_row("gone", 6, "before"));
  add(make_row("large", 4, std::string(20000, 'L')));
  KeyedRow expiring = make_row("ttl", 9, "soon");
  expiring.row.expiry = 123456789;
  add(std::move(expiring));
  for (std::uint64_t v = 1; v <= 40; ++v) add(make_row("hot", v, std::string(v * 17 % 300, 'h')));
  StorageRow other;
  other.key = table_test::table_pkey("k", "other");
  other.commit_version = 8;
  other.timestamp = 80;
  other.value = bytes_of("other space");
  add(keyed_row(std::move(other)));
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.internal_key < y.internal_key; });
  return rows;
}

TEST(CompactionMerge, RowsReadInPlaceFromTableObjectsAreWrittenAsTheirDecodedRows) {
  // A compaction reads its table objects through pass cursors, which hand
  // the rows on as views into their blocks instead of decoding them; the
  // outputs must be the bytes the same rows held in memory give, and every
  // data block the bytes the block encoder gives for its rows.
  const std::vector<KeyedRow> rows = awkward_rows();
  std::vector<std::vector<KeyedRow>> split(3);
  for (std::size_t i = 0; i < rows.size(); ++i) split[i % 3].push_back(rows[i]);
  // The same internal key in two sources: the first one's row is kept.
  split[2].push_back(make_row("zz", 1, "first"));
  split[1].push_back(make_row("zz", 1, "second"));
  std::vector<KeyedRow> merged = rows;
  merged.push_back(split[2].back());
  for (auto* list : {&split[1], &split[2], &merged}) {
    std::sort(list->begin(), list->end(), [](const auto& x, const auto& y) { return x.internal_key < y.internal_key; });
  }
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed blocks" : "plain blocks");
    std::vector<CompactionSource> objects;
    std::vector<CompactionSource> in_memory;
    for (std::size_t i : {2u, 0u, 1u}) {
      TableBuilderOptions table_options;
      table_options.rows_per_block = 5;
      table_options.compress_data_blocks = compressed;
      auto artifact = build_table_artifact(table_options, "s" + std::to_string(i), split[i]);
      ASSERT_TRUE(artifact) << artifact.error().message();
      auto reader = read_table_source_range(bytes_range_source(std::make_shared<const Bytes>(artifact->bytes)),
                                            "s" + std::to_string(i), false, true);
      ASSERT_TRUE(reader) << reader.error().message();
      objects.push_back({"s" + std::to_string(i), std::make_shared<ImmutableTableSource>(
                                                       std::make_shared<const ImmutableTableReader>(std::move(*reader)))});
      in_memory.push_back({"s" + std::to_string(i), std::make_shared<MemoryTableSource>(split[i])});
    }
    RewriteWriterOptions options;
    options.builder.rows_per_block = 7;
    options.builder.compress_data_blocks = compressed;
    options.target_output_bytes = 6000;
    auto rewrite = [&](const std::vector<CompactionSource>& sources) {
      std::vector<TableArtifact> built;
      auto ran = run_keep_all_rewrite(sources, std::nullopt, options, "b", 1, [&](TableArtifact a) {
        built.push_back(std::move(a));
        return true;
      });
      EXPECT_TRUE(ran && *ran) << (ran ? "no rows" : ran.error().message());
      if (ran && *ran) {
        EXPECT_EQ((*ran)->duplicate_rows, 1u);
      }
      return built;
    };
    const std::vector<TableArtifact> from_objects = rewrite(objects);
    const std::vector<TableArtifact> from_memory = rewrite(in_memory);
    ASSERT_GE(from_objects.size(), 3u);
    ASSERT_EQ(from_objects.size(), from_memory.size());
    std::size_t total = 0;
    for (std::size_t o = 0; o < from_objects.size(); ++o) {
      EXPECT_EQ(from_objects[o].bytes, from_memory[o].bytes) << o;
      EXPECT_EQ(from_objects[o].row_facts, from_memory[o].row_facts) << o;
      EXPECT_EQ(from_objects[o].object_crc32, from_memory[o].object_crc32) << o;
      auto parsed = parse_table_object(from_objects[o].bytes);
      ASSERT_TRUE(parsed) << parsed.error().message();
      std::size_t at = 0;
      for (const TableIndexEntry& e : parsed->index) {
        auto frame = decode_block_frame(BytesView(from_objects[o].bytes).subspan(e.block_offset, e.block_frame_len),
                                        BlockKind::Data);
        ASSERT_TRUE(frame);
        const std::span<const KeyedRow> block(parsed->rows.data() + at, e.row_count);
        auto expected = encode_data_block(block, DataBlockLayout::Compact);
        ASSERT_TRUE(expected);
        const BytesView payload = frame->payload();
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), expected->payload.begin(), expected->payload.end()));
        at += e.row_count;
      }
      for (const KeyedRow& r : parsed->rows) {
        ASSERT_LT(total, merged.size());
        EXPECT_TRUE(table_row_eq(r.row, merged[total].row)) << total;
        ++total;
      }
    }
    EXPECT_EQ(total, merged.size());
  }
}

TEST(CompactionSubcompactions, RangesCutAtLastKeysAndResultsMatchOneRange) {
  BranchState s = state_with({{sized(0, "t1", "k1", 10), sized(0, "t2", "k2", 10), sized(0, "t3", "k3", 10),
                               sized(0, "t4", "k4", 70)}});
  auto plan = plan_compaction(s, request_for(s, {Kind::CompactL0}));
  ASSERT_TRUE(plan && plan->candidate);
  auto ranges = plan_subcompaction_ranges(s, *plan->candidate, 4, 0);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 3u);
  EXPECT_EQ((*ranges)[0].upper, ScanBound::excluded(table_last_physical(s.levels[0][2])));
  EXPECT_EQ((*ranges)[1].lower, ScanBound::included(table_last_physical(s.levels[0][2])));
  EXPECT_EQ((*ranges)[2].lower, ScanBound::included(table_last_physical(s.levels[0][3])));
  EXPECT_EQ(plan_subcompaction_ranges(s, *plan->candidate, 4, 1000)->size(), 1u);
  EXPECT_EQ(plan_subcompaction_ranges(s, *plan->candidate, 1, 0)->size(), 1u);

  // Three subcompactions build the same rows, in key order, as one range.
  std::vector<std::vector<KeyedRow>> chunks(5);
  for (std::size_t i = 0; i < 400; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%04zu", (i * 37) % 400);
    chunks[i % 5].push_back(make_row(key, 1 + i % 3, std::string(200, static_cast<char>('a' + i % 26)), 0, i % 11 == 0));
  }
  TableLevels levels(1);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    std::sort(chunks[c].begin(), chunks[c].end(), [](const auto& x, const auto& y) { return x.internal_key < y.internal_key; });
    levels[0].push_back(table(0, "c" + std::to_string(c), chunks[c]));
  }
  auto outputs_of = [&](std::uint64_t n) {
    BranchState st = state_with(levels);
    CompactionRequest r = request_for(st, {Kind::CompactL0});
    r.options.target_output_bytes = 8192;
    auto prepared = prepare_compaction_outputs(st, r, memory_hooks().publish, n);
    EXPECT_TRUE(prepared && prepared->outputs);
    std::vector<KeyedRow> rows;
    std::vector<std::string> names;
    for (const auto& o : *prepared->outputs) {
      names.push_back(o.published.object_name);
      auto c = open_table_cursor(*o.table.source, std::nullopt);
      EXPECT_TRUE(c->rewind());
      for (; c->valid(); (void)c->advance()) rows.push_back(*c->row());
    }
    return std::pair(rows, names);
  };
  auto [one, one_names] = outputs_of(1);
  auto [three, three_names] = outputs_of(3);
  ASSERT_EQ(one.size(), 400u);
  ASSERT_EQ(three.size(), one.size());
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(three[i].internal_key, one[i].internal_key) << i;
  // Later ranges name their outputs apart.
  EXPECT_TRUE(std::any_of(three_names.begin(), three_names.end(),
                          [](const std::string& n) { return n.find("-sc2-") != std::string::npos; }));
}

TEST(CompactionInstall, RefusalsLeaveTheStateUnchanged) {
  BranchState s = state_with({{table(0, "t1", {make_row("a", 2, "x")}), table(0, "t0", {make_row("c", 1, "y")})},
                              {table(1, "l1", {make_row("m", 1, "z")})}});
  const CompactionRequest req = request_for(s, {Kind::CompactL0});
  auto plan = plan_compaction(s, req);
  ASSERT_TRUE(plan && plan->candidate);
  auto output = [](std::string name, std::string key) { return table(1, std::move(name), {make_row(key, 1, "o")}); };
  const auto before = level_identities(s);

  CompactionRequest other = req;
  other.target = {Kind::CompactLevel, 1, 0};
  auto wrong_kind = install_compaction_output(s, other, *plan, {output("o1", "a")});
  ASSERT_FALSE(wrong_kind);
  EXPECT_NE(wrong_kind.error().message().find("compaction plan must match request branch and kind"), std::string::npos);
  // An output overlapping the level-1 table it would sit beside.
  auto overlapping = install_compaction_output(s, req, *plan, {table(1, "o2", {make_row("a", 1, "o"), make_row("n", 1, "o")})});
  ASSERT_FALSE(overlapping);
  EXPECT_NE(overlapping.error().message().find("overlapping"), std::string::npos);
  // An output of another branch.
  auto foreign = install_compaction_output(
      s, req, *plan, {memory_table_descriptor(1, bytes_of("o3"), test_branch(9), {make_row("a", 1, "o")})});
  EXPECT_FALSE(foreign);
  EXPECT_EQ(level_identities(s), before);
  // A stale candidate: an input left the state meanwhile.
  BranchState changed = s;
  changed.levels.edit()[0].pop_back();
  const auto changed_before = level_identities(changed);
  auto stale = install_compaction_output(changed, req, *plan, {output("o4", "a")});
  EXPECT_FALSE(stale);
  EXPECT_EQ(level_identities(changed), changed_before);

  auto ok = install_compaction_output(s, req, *plan, {output("o5", "a")});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(level_identities(s), (std::vector<std::string>{"1:o5", "1:l1"}));
}

// Every rule of an install, each broken by one fixture: the refusal names
// the rule and the branch keeps its tables.
TEST(CompactionInstall, EachLayoutAndIdentityRuleRefusesWithItsText) {
  const auto rewrite_state = [] {
    return state_with({{table(0, "t1", {make_row("a", 2, "x")}), table(0, "t0", {make_row("c", 1, "y")})},
                       {table(1, "l1", {make_row("m", 1, "z")})}});
  };
  const auto promotion_state = [] { return state_with({{table(0, "p", {make_row("a", 1, "x")})}, {}}); };
  const auto layer_holding = [](std::string name) {
    InheritedLayer layer;
    layer.source_branch = test_branch(3);
    layer.levels = TableLevels{{table(0, std::move(name), {make_row("q", 1, "v")})}};
    return layer;
  };
  auto out = [](BranchLevel level, std::string name, std::string key) {
    return table(level, std::move(name), {make_row(key, 1, "o")});
  };
  struct Case {
    std::string name;
    std::function<BranchState()> state;
    std::function<void(BranchState&, CompactionRequest&, CompactionPlan&)> change;
    std::vector<TableDescriptor> outputs;
    std::string refusal;
  };
  const auto none = [](BranchState&, CompactionRequest&, CompactionPlan&) {};
  const std::vector<Case> cases = {
      {"output built for another level", rewrite_state, none, {out(2, "o", "a")},
       "prepared compaction output level must match candidate"},
      {"two outputs of one name", rewrite_state, none, {out(1, "o", "a"), out(1, "o", "b")},
       "compaction output identities must be unique"},
      {"an output named like a level table", rewrite_state, none, {out(1, "l1", "a")},
       "compaction output identity must not collide with existing reachable table"},
      {"an output named like an inherited table", rewrite_state,
       [&](BranchState& s, CompactionRequest&, CompactionPlan&) { s.inherited.push_back(layer_holding("inh")); },
       {out(1, "inh", "a")}, "compaction output identity must not collide with existing reachable table"},
      {"a candidate naming one input twice", rewrite_state,
       [](BranchState&, CompactionRequest&, CompactionPlan& p) { p.candidate->inputs.push_back(p.candidate->inputs[0]); },
       {out(1, "o", "a")}, "compaction removal table identity is stale"},
      {"a deeper level out of key order", rewrite_state,
       [](BranchState& s, CompactionRequest&, CompactionPlan&) {
         TableLevels levels = s.levels;
         levels.resize(3);
         levels[2] = {table(2, "y", {make_row("z", 1, "v")}), table(2, "x", {make_row("b", 1, "v")})};
         s.levels = std::move(levels);
       },
       {out(1, "o", "a")}, "compaction output leaves nonzero-level tables out of physical-key order"},
      {"a table whose level byte names another level", rewrite_state,
       [](BranchState& s, CompactionRequest&, CompactionPlan&) {
         TableLevels levels = s.levels;
         levels.resize(3);
         levels[2] = {table(3, "w", {make_row("z", 1, "v")})};
         s.levels = std::move(levels);
       },
       {out(1, "o", "a")}, "compaction table level must match installed level"},
      {"more levels than a level number names", rewrite_state,
       [](BranchState& s, CompactionRequest&, CompactionPlan&) {
         TableLevels levels = s.levels;
         levels.resize(300);
         s.levels = std::move(levels);
         s.config.max_level_count = 300;
       },
       {out(1, "o", "a")}, "compaction level index must fit in BranchLevel"},
      {"an output whose descriptor disagrees with its object", rewrite_state, none,
       {[] {
         TableDescriptor t = stored_table(1, "o", {make_row("a", 1, "o")});
         t.commit_max += 1;
         return t;
       }()},
       "branch-owned table descriptor facts must match reader facts"},
      {"an output without rows", rewrite_state, none,
       {[&] {
         TableDescriptor t = out(1, "o", "a");
         t.row_count = 0;
         return t;
       }()},
       "branch-owned table must not be empty"},
      {"an output holding another branch's rows", rewrite_state, none,
       {[] {
         StorageRow r = make_row("a", 1, "o").row;
         r.key = *new_physical_key(test_branch(9), "default", 0x20, view_of(std::string_view("a")));
         return memory_table_descriptor(1, bytes_of("o"), test_branch(), {keyed_row(std::move(r))});
       }()},
       "branch-owned table rows must match the target branch"},
      {"a promotion asked to prune rows", promotion_state,
       [](BranchState&, CompactionRequest& r, CompactionPlan&) { r.row_retention = RowRetention::PruneVersions; },
       {}, "metadata promotion cannot apply row-retention pruning"},
      {"a promoted table an inherited layer also holds", promotion_state,
       [&](BranchState& s, CompactionRequest&, CompactionPlan&) { s.inherited.push_back(layer_holding("p")); },
       {}, "metadata promotion identity must not remain reachable after input removal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BranchState s = c.state();
    CompactionRequest req = request_for(s, {Kind::CompactL0});
    auto plan = plan_compaction(s, req);
    ASSERT_TRUE(plan && plan->candidate);
    c.change(s, req, *plan);
    const auto before = level_identities(s);
    auto installed = install_compaction_output(s, req, *plan, c.outputs);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message().find(c.refusal), std::string::npos) << installed.error().message();
    EXPECT_EQ(level_identities(s), before);
  }
  // The promotion fixture installs when nothing else holds its table.
  BranchState s = promotion_state();
  const CompactionRequest req = request_for(s, {Kind::CompactL0});
  auto plan = plan_compaction(s, req);
  ASSERT_TRUE(plan && plan->candidate);
  ASSERT_EQ(plan->candidate->operation, CompactionOperation::MetadataPromotion);
  ASSERT_TRUE(install_compaction_output(s, req, *plan, {}));
  EXPECT_EQ(level_identities(s), (std::vector<std::string>{"1:p"}));
}

// The planner only makes promotions of one current table one level down,
// so the promotion's own checks are fed candidates that break them, each
// on its own and in their order.
TEST(CompactionInstall, APromotionMovesOneCurrentInputOneLevelDown) {
  const BranchState s = state_with({{table(0, "p", {make_row("a", 1, "x")}), table(0, "q", {make_row("c", 1, "y")})},
                                    {table(1, "l1", {make_row("m", 1, "z")})}});
  const auto promotion = [](std::vector<CompactionTableRef> inputs, std::vector<CompactionTableRef> overlaps,
                            BranchLevel output_level) {
    CompactionCandidate c;
    c.branch_id = test_branch();
    c.operation = CompactionOperation::MetadataPromotion;
    c.inputs = std::move(inputs);
    c.overlaps = std::move(overlaps);
    c.table_count = 1;
    c.output_level = output_level;
    return c;
  };
  const CompactionTableRef p{0, 0, bytes_of("p")};
  const CompactionTableRef q{0, 1, bytes_of("q")};
  const CompactionTableRef l1{1, 0, bytes_of("l1")};
  CompactionCandidate rewrite = promotion({p, q}, {}, 1);
  rewrite.operation = CompactionOperation::Rewrite;
  struct Case {
    std::string name;
    CompactionCandidate candidate;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      // Two inputs too: the operation is checked first.
      {"a rewrite candidate", rewrite, "metadata promotion candidate must use metadata promotion operation"},
      {"two inputs", promotion({p, q}, {}, 1), "metadata promotion requires one input table and no overlap tables"},
      {"an overlap", promotion({p}, {l1}, 1), "metadata promotion requires one input table and no overlap tables"},
      {"no input", promotion({}, {}, 1), "metadata promotion requires one input table and no overlap tables"},
      {"two levels down", promotion({p}, {}, 2), "metadata promotion must move one level forward"},
      {"onto its own level", promotion({l1}, {}, 1), "metadata promotion must move one level forward"},
      {"an input no longer installed", promotion({CompactionTableRef{0, 0, bytes_of("gone")}}, {}, 1),
       "metadata promotion input table must exist"},
      {"an input of one byte more", promotion({CompactionTableRef{0, 0, bytes_of("p2")}}, {}, 1),
       "metadata promotion input table must exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto promoted = promote_table_metadata(s, c.candidate);
    ASSERT_FALSE(promoted);
    EXPECT_NE(promoted.error().message().find(c.refusal), std::string::npos) << promoted.error().message();
  }
  auto promoted = promote_table_metadata(s, promotion({q}, {}, 1));
  ASSERT_TRUE(promoted) << promoted.error().message();
  EXPECT_EQ(promoted->identity, bytes_of("q"));
  EXPECT_EQ(promoted->level, 1);
  // The table itself is not rebuilt: the promoted one reads the same source.
  EXPECT_EQ(promoted->source.get(), s.levels[0][1].source.get());
  EXPECT_EQ(promoted->row_count, s.levels[0][1].row_count);
}

// An install reads its outputs back from the output level of the levels it
// is about to swap in; outputs that are not there are a fault of the
// placement, fed here directly.
TEST(CompactionInstall, EveryOutputMustBeFoundAtTheOutputLevel) {
  const BranchState s = state_with({{table(0, "a", {make_row("a", 1, "x")})}, {table(1, "b", {make_row("b", 1, "y")})}});
  struct Case {
    std::string name;
    BranchLevel level;
    std::vector<std::string> identities;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"outputs where they were placed", 1, {"b"}, ""},
      {"nothing placed", 1, {}, ""},
      {"an output at another level", 1, {"a"}, "compaction output table must be installed"},
      {"one trailing byte more", 1, {"b", "b0"}, "compaction output table must be installed"},
      {"a level past the list", 2, {"b"}, "compaction output level must exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> identities;
    for (const auto& i : c.identities) identities.push_back(bytes_of(i));
    auto checked = check_outputs_installed(s.levels, c.level, identities);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message().find(c.refusal), std::string::npos) << checked.error().message();
  }
}

// Level-0 compaction writes into level 1: a branch of one level has none,
// which planning reports as no target; the overlap step itself refuses it.
TEST(CompactionPlans, LevelOneOverlapsNeedALevelOne) {
  const TableLevels levels{{table(0, "a", {make_row("b", 1, "x"), make_row("d", 1, "x")})},
                           {table(1, "l", {make_row("a", 1, "y")}), table(1, "m", {make_row("c", 1, "y")}),
                            table(1, "n", {make_row("e", 1, "y")})}};
  const std::vector<CompactionTableRef> inputs{CompactionTableRef{0, 0, bytes_of("a")}};
  auto refused = collect_level_one_overlaps(state_with(levels, 1), inputs);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("compaction target level must exist"), std::string::npos)
      << refused.error().message();
  auto overlaps = collect_level_one_overlaps(state_with(levels, 2), inputs);
  ASSERT_TRUE(overlaps) << overlaps.error().message();
  EXPECT_EQ(*overlaps, (std::vector<CompactionTableRef>{CompactionTableRef{1, 1, bytes_of("m")}}));
  // Planning never gets there: one level is no target.
  const BranchState one_level = state_with(levels, 1);
  auto plan = plan_compaction(one_level, request_for(one_level, {Kind::CompactL0}));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->no_candidate, NoCandidateReason::NoTargetLevel);
}

// A source is named by its place in the candidate and a fingerprint of its
// table, whatever the length of the table's identity; the id check itself
// takes its refusals in order.
TEST(CompactionSources, EachSourceIsNamedByItsPositionAndFingerprint) {
  EXPECT_EQ(compaction_source_id(0, 0xab), "s0-h00000000000000ab");
  EXPECT_EQ(compaction_source_id(12, 0xfedcba9876543210ull), "s12-hfedcba9876543210");
  struct Case {
    std::string name;
    std::string id;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a built id", compaction_source_id(3, 7), ""},
      {"128 bytes", std::string(128, 'x'), ""},
      {"empty", "", "compaction_source_id is invalid: must not be empty"},
      {"129 bytes", std::string(129, 'x'), "compaction_source_id is invalid: is too large"},
      {"a NUL byte", std::string("s0\0h", 4), "compaction_source_id is invalid: must not contain nul bytes"},
      // Length goes before the NUL byte.
      {"129 bytes with a NUL", std::string(128, 'x') + std::string(1, '\0'), "is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_compaction_source_id(c.id);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().is<TableRuntimeError::InvalidConfig>());
    EXPECT_NE(checked.error().message().find(c.refusal), std::string::npos) << checked.error().message();
  }

  // A table identity far longer than an id may be (a checkpoint install's
  // names run past 128 bytes) still gives a short id.
  const std::string long_name = "lifecycle-checkpoint-snapshot-" + std::string(120, 'a');
  BranchState s = state_with({{table(0, long_name, {make_row("a", 2, "x")}), table(0, "t0", {make_row("a", 1, "y")})},
                              {table(1, "l1", {make_row("a", 0, "z")})}});
  auto plan = plan_compaction(s, request_for(s, {Kind::CompactL0}));
  ASSERT_TRUE(plan && plan->candidate);
  auto sources = collect_compaction_sources(s, *plan->candidate);
  ASSERT_TRUE(sources) << sources.error().message();
  ASSERT_EQ(sources->size(), 3u);
  const std::vector<std::string> prefixes = {"s0-h", "s1-h", "s2-h"};
  for (std::size_t i = 0; i < sources->size(); ++i) {
    EXPECT_EQ((*sources)[i].id.substr(0, 4), prefixes[i]);
    EXPECT_EQ((*sources)[i].id.size(), 20u);
  }
  // The fingerprint follows the table: another table at the same place is
  // another source.
  const TableDescriptor& first = s.levels[0][0];
  TableDescriptor changed = first;
  changed.commit_max += 1;
  EXPECT_NE(candidate_source_fingerprint(0, 0, first), candidate_source_fingerprint(0, 0, changed));
  EXPECT_NE(candidate_source_fingerprint(0, 0, first), candidate_source_fingerprint(0, 1, first));
  EXPECT_EQ(candidate_source_fingerprint(0, 0, first), candidate_source_fingerprint(0, 0, s.levels[0][0]));
}

// Outputs prepared for a plan without candidate would be dropped unseen by
// every caller, their objects left behind: the preparation refuses them.
TEST(CompactionPrepare, OutputsWithoutACandidateAreRefused) {
  const BranchState s = state_with({{table(0, "a", {make_row("a", 1, "x")})}, {}});
  auto planned = plan_compaction(s, request_for(s, {Kind::CompactL0}));
  ASSERT_TRUE(planned && planned->candidate);
  PublishedRewriteTable output;
  output.table = table(1, "o", {make_row("a", 1, "x")});
  output.published.object_name = "o";
  struct Case {
    std::string name;
    bool candidate;
    std::optional<std::vector<PublishedRewriteTable>> outputs;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no candidate, nothing built", false, std::nullopt, false},
      {"no candidate, an empty output list", false, std::vector<PublishedRewriteTable>{}, false},
      {"no candidate, one output", false, std::vector<PublishedRewriteTable>{output}, true},
      {"a candidate and its output", true, std::vector<PublishedRewriteTable>{output}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedCompactionOutputs prepared;
    prepared.plan = *planned;
    if (!c.candidate) {
      prepared.plan.candidate.reset();
      prepared.plan.no_candidate = NoCandidateReason::EmptyLevel;
    }
    prepared.outputs = c.outputs;
    auto checked = check_prepared_compaction_candidate(prepared);
    ASSERT_EQ(checked.has_value(), !c.refused);
    if (!c.refused) continue;
    EXPECT_TRUE(checked.error().is<LifecycleError::MaintenanceTaskFailed>());
    EXPECT_NE(checked.error().message().find("prepared compaction output requires a candidate output level"),
              std::string::npos)
        << checked.error().message();
  }
}

// A descriptor's name and the name its object facts carry are compared
// byte for byte.
TEST(BranchOwnedTable, TheDescriptorIsNamedAsItsObjectFacts) {
  const TableObjectFacts facts{ObjectName::from_trusted("out-1"), KeyRange{}, 1, 1, 1, 1, 1};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"out-1", true}, {"out-10", false}, {"out-", false}, {"", false}, {"Out-1", false}};
  for (const auto& [identity, accepted] : cases) {
    SCOPED_TRACE(identity);
    auto checked = check_table_descriptor_identity(view_of(identity), facts);
    ASSERT_EQ(checked.has_value(), accepted);
    if (accepted) continue;
    EXPECT_TRUE(checked.error().is<BranchRuntimeError::InvalidBranchState>());
    EXPECT_NE(checked.error().message().find("table descriptor identity must match table facts identity"),
              std::string::npos);
  }
}

// Each fact the descriptor keeps is compared with the object's; the
// descriptor of an in-memory table has no object to disagree with.
TEST(BranchOwnedTable, TheDescriptorMustStateItsObjectsFacts) {
  const TableDescriptor good = stored_table(1, "o", {make_row("a", 3, "x"), make_row("b", 5, "y")});
  ASSERT_TRUE(check_branch_owned_table(test_branch(), good));
  const std::vector<std::pair<const char*, std::function<void(TableDescriptor&)>>> changes = {
      {"row count", [](TableDescriptor& t) { t.row_count += 1; }},
      {"first key", [](TableDescriptor& t) { t.first_key = t.last_key; }},
      {"last key", [](TableDescriptor& t) { t.last_key = t.first_key; }},
      {"commit min", [](TableDescriptor& t) { t.commit_min = 4; }},
      {"commit max", [](TableDescriptor& t) { t.commit_max = 4; }},
  };
  for (const auto& [name, change] : changes) {
    TableDescriptor t = good;
    change(t);
    auto checked = check_branch_owned_table(test_branch(), t);
    ASSERT_FALSE(checked) << name;
    EXPECT_NE(checked.error().message().find("branch-owned table descriptor facts must match reader facts"),
              std::string::npos)
        << name << ": " << checked.error().message();
  }
  TableDescriptor memory = table(1, "m", {make_row("a", 3, "x")});
  memory.commit_max = 9;
  EXPECT_TRUE(check_branch_owned_table(test_branch(), memory));
}

// On the cache runtime a step whose branch changed while it was built is a
// stale background candidate: the run ends deferred as such and the
// branch keeps the tables it had.
TEST(CompactionSplitRun, ACacheRunWhoseStepWentStaleIsDeferredAsSuch) {
  auto r = testing::new_test_cache_core();
  const BranchId branch = r->seeded_branch;
  auto row = [&](std::string key, std::uint64_t version) {
    StorageRow out;
    out.key = *new_physical_key(branch, "default", 0x20, view_of(std::string_view(key)));
    out.commit_version = version;
    out.timestamp = version * 10;
    out.value = bytes_of("v" + key);
    return keyed_row(std::move(out));
  };
  BranchRegistryEntry* entry = find_registry_entry(r->registry, branch);
  ASSERT_TRUE(entry && entry->state);
  TableLevels levels(2);
  for (int i = 4; i >= 0; --i) {
    const std::string n = std::to_string(i);
    levels[0].push_back(memory_table_descriptor(0, bytes_of("t" + n), branch, {row("a", 10 + i), row("k" + n, 10 + i)}));
  }
  levels[1].push_back(memory_table_descriptor(1, bytes_of("l1"), branch, {row("a", 2)}));
  entry->state->levels = std::move(levels);
  bool rewritten = false;
  const MutexRelease release = [&](const std::function<void()>& work) {
    if (!rewritten) {
      rewritten = true;  // another rewrite replaced one input meanwhile
      BranchState& s = *find_registry_entry(r->registry, branch)->state;
      s.levels.edit()[0].back() = memory_table_descriptor(0, bytes_of("t0-rewritten"), branch, {row("a", 10)});
    }
    work();
  };
  auto report = run_cache_compaction_unlocked(*r, branch, 8, release, {}, {});
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(report->outcome, MaintenanceOutcome::Deferred);
  ASSERT_TRUE(report->deferral);
  EXPECT_EQ(report->deferral->view(), "background maintenance candidate became stale before publish");
  const BranchState& after = *find_registry_entry(r->registry, branch)->state;
  ASSERT_EQ(after.levels[0].size(), 5u);
  EXPECT_EQ(after.levels[0].back().identity, bytes_of("t0-rewritten"));
  EXPECT_EQ(after.levels[1].size(), 1u);
}

TEST(CompactionPreemption, FrozenBacklogDefersNeverFails) {
  std::vector<TableDescriptor> l0;
  for (int i = 0; i < 6; ++i) l0.push_back(sized(0, "t" + std::to_string(i), "k" + std::to_string(i), 10));
  BranchState s = state_with({l0});
  for (int i = 0; i < 4; ++i) s.frozen.push_back(FrozenTable{});
  for (CompactionRunMode mode : {CompactionRunMode::Pressure, CompactionRunMode::Drain}) {
    auto totals = run_compaction_steps(s, mode, "seed", memory_hooks(), 8);
    ASSERT_TRUE(totals);
    const MaintenancePassReport report = compaction_run_report(*totals);
    EXPECT_EQ(report.outcome, MaintenanceOutcome::Deferred);
    ASSERT_TRUE(report.deferral);
    EXPECT_EQ(report.deferral->view(), "flush pressure preempted compaction");
    EXPECT_FALSE(report.error);
    EXPECT_EQ(s.levels[0].size(), 6u);
  }
  s.frozen.pop_back();  // three frozen tables: compaction goes on
  auto totals = run_compaction_steps(s, CompactionRunMode::Pressure, "seed", memory_hooks(), 8);
  ASSERT_TRUE(totals);
  EXPECT_EQ(compaction_run_report(*totals).outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_TRUE(s.levels[0].empty());
}

TEST(CompactionSplitRun, BuildsUnlockedAndDiscardsWhenTheBranchChangedMeanwhile) {
  // What happens to the branch while the outputs of the first step are
  // built, and whether they may still be installed.
  struct Case {
    const char* name;
    std::function<void(BranchState&, bool& gone)> meanwhile;
    bool installs;
  };
  const std::vector<Case> cases{
      {"nothing", [](BranchState&, bool&) {}, true},
      // A flush puts a newer table in front of level 0: the inputs are all
      // still there, and the newer table stays above the outputs.
      {"flush", [](BranchState& s, bool&) { s.levels.edit()[0].insert(s.levels.edit()[0].begin(), table(0, "new", {make_row("a", 20, "a20")})); }, true},
      {"clear", [](BranchState& s, bool&) { s.levels.edit().assign(s.levels.size(), {}); }, false},
      {"delete", [](BranchState&, bool& gone) { gone = true; }, false},
      // A rewrite replaced one input by a table of another identity.
      {"rewrite", [](BranchState& s, bool&) { s.levels.edit()[0].back() = table(0, "t0-rewritten", {make_row("a", 1, "a1-rewritten")}); }, false},
      // Another run moved an overlap table a level down.
      {"moved", [](BranchState& s, bool&) {
         TableDescriptor t = s.levels[1].front();
         t.level = 2;
         s.levels.edit()[1].clear();
         s.levels.edit()[2].push_back(std::move(t));
       }, false},
  };
  // Five level-0 tables (a scored candidate) over one level-1 table.
  auto fixture = [] {
    std::vector<TableDescriptor> l0;
    for (int i = 4; i >= 0; --i) {
      const std::string n = std::to_string(i);
      l0.push_back(table(0, "t" + n, {make_row("a", 10 + i, "a" + n), make_row("k" + n, 10 + i, "v" + n)}));
    }
    return state_with({l0, {table(1, "l1", {make_row("a", 2, "a-old")})}, {}});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BranchState s = fixture();
    std::mutex mutex;
    std::unique_lock<std::mutex> lock(mutex);
    bool gone = false;
    bool changed = false;
    std::vector<std::string> discarded;
    SplitCompactionHooks hooks;
    hooks.run = memory_hooks();
    const RewriteArtifactPublisher build = hooks.run.publish;
    hooks.run.publish = [&](TableArtifact& artifact, BranchLevel level) {
      EXPECT_FALSE(lock.owns_lock());  // built with the mutex released
      if (!changed) {
        changed = true;
        std::lock_guard other(mutex);  // what a committing thread could do now
        c.meanwhile(s, gone);
      }
      return build(artifact, level);
    };
    hooks.live_state = [&]() -> BranchState* {
      EXPECT_TRUE(lock.owns_lock());
      return gone ? nullptr : &s;
    };
    hooks.discard = [&](const std::vector<PublishedRewriteTable>& outputs) {
      for (const auto& o : outputs) discarded.push_back(o.published.object_name);
    };
    auto totals = run_compaction_steps_unlocked(release_of(lock), hooks, 8, {});
    ASSERT_TRUE(totals) << totals.error().message();
    EXPECT_TRUE(lock.owns_lock());
    ASSERT_TRUE(changed);
    const MaintenancePassReport report = compaction_run_report(*totals);
    if (c.installs) {
      EXPECT_EQ(report.outcome, MaintenanceOutcome::Reclaimed);
      EXPECT_TRUE(discarded.empty());
      EXPECT_GT(totals->operations_completed, 0u);
      // Only the table that arrived meanwhile (if any) is left in level 0.
      EXPECT_EQ(s.levels[0].size(), std::string(c.name) == "flush" ? 1u : 0u);
    } else {
      EXPECT_EQ(report.outcome, MaintenanceOutcome::Deferred);
      ASSERT_TRUE(report.deferral);
      EXPECT_EQ(report.deferral->view(), "compaction inputs changed while building");
      EXPECT_FALSE(discarded.empty());
      EXPECT_EQ(totals->operations_completed, 0u);
    }
    // Every row reads as the branch held it once the change was made.
    BranchState reference = fixture();
    bool unused = false;
    c.meanwhile(reference, unused);
    const std::vector<KeyedRow> expected = all_rows(reference.levels);
    const std::vector<KeyedRow> after = all_rows(s.levels);
    ASSERT_EQ(after.size(), expected.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(table_row_eq(after[i].row, expected[i].row)) << i;
  }
}

// Two runs of one branch: while the first builds a step between deeper
// levels, the second drains level 0 into level 1 instead of planning over
// the first's inputs (which would leave the first's outputs to be
// discarded). Both steps install and every row stays as it was.
TEST(CompactionSplitRun, ASecondRunBuildsBesideTheFirstOverOtherLevels) {
  auto l0_table = [](int i) {
    const std::string n = std::to_string(i);
    return table(0, "t" + n, {make_row("a", 10 + i, "a" + n), make_row("k" + n, 10 + i, "v" + n)});
  };
  std::vector<TableDescriptor> l0;
  for (int i = 2; i >= 0; --i) l0.push_back(l0_table(i));
  KeyedRow deep_row = make_row("a", 2, "a-deep");
  deep_row.charged_size = 30 * MiB;  // level 2 far past its target: the strongest candidate throughout
  BranchState s = state_with({l0, {}, {table(2, "deep", {deep_row})}, {table(3, "base", {make_row("a", 1, "a-base")})}}, 5);
  const std::vector<KeyedRow> before_rows = [&] {
    TableLevels all = s.levels;
    all[0].insert(all[0].begin(), l0_table(4));
    all[0].insert(all[0].begin() + 1, l0_table(3));
    return all_rows(all);
  }();

  std::mutex mutex;
  std::unique_lock<std::mutex> lock(mutex);
  CompactingBranches claims;
  auto first_mark = mark_shared_compacting_branch(claims, s.branch_id);
  ASSERT_TRUE(first_mark);
  std::vector<std::string> discarded;
  auto run_hooks = [&] {
    SplitCompactionHooks hooks;
    hooks.run = memory_hooks();
    hooks.live_state = [&]() -> BranchState* { return &s; };
    hooks.discard = [&](const std::vector<PublishedRewriteTable>& outputs) {
      for (const auto& o : outputs) discarded.push_back(o.published.object_name);
    };
    hooks.level_claims = &claims;
    return hooks;
  };
  std::optional<std::expected<CompactionRunTotals, LifecycleError>> second;
  std::uint64_t claimed_by_first = 0;
  SplitCompactionHooks first = run_hooks();
  const RewriteArtifactPublisher build = first.run.publish;
  first.run.publish = [&](TableArtifact& artifact, BranchLevel level) {
    if (!second) {
      // Flushes fill level 0 past its trigger, and a second run starts.
      std::unique_lock<std::mutex> other(mutex);
      s.levels.edit()[0].insert(s.levels.edit()[0].begin(), l0_table(3));
      s.levels.edit()[0].insert(s.levels.edit()[0].begin(), l0_table(4));
      claimed_by_first = claims.claimed_levels(s.branch_id);
      auto second_mark = mark_shared_compacting_branch(claims, s.branch_id);
      EXPECT_TRUE(second_mark);
      EXPECT_FALSE(mark_shared_compacting_branch(claims, s.branch_id)) << "two runs of a branch at most";
      EXPECT_FALSE(mark_compacting_branch(claims, s.branch_id)) << "an exclusive run waits for both";
      second.emplace(run_compaction_steps_unlocked(release_of(other), run_hooks(), 8, {}));
    }
    return build(artifact, level);
  };
  auto totals = run_compaction_steps_unlocked(release_of(lock), first, 1, {});
  ASSERT_TRUE(totals) << totals.error().message();
  ASSERT_TRUE(second);
  ASSERT_TRUE(*second) << second->error().message();
  EXPECT_EQ(claimed_by_first, 0b1100u);
  EXPECT_EQ(totals->operations_completed, 1u);
  EXPECT_EQ((*second)->operations_completed, 1u);
  EXPECT_TRUE(discarded.empty());
  EXPECT_TRUE(s.levels[0].empty());
  EXPECT_FALSE(s.levels[1].empty());
  EXPECT_TRUE(s.levels[2].empty());
  EXPECT_EQ(claims.claimed_levels(s.branch_id), 0u) << "every claim ends with its step";
  const std::vector<KeyedRow> after = all_rows(s.levels);
  ASSERT_EQ(after.size(), before_rows.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(table_row_eq(after[i].row, before_rows[i].row)) << i;
  first_mark.reset();
  EXPECT_TRUE(claims.empty());
}

// A write group holds the branch's state for a moment while it applies
// rows: a step built meanwhile waits for the state (the mutex released)
// and is installed, rather than dropped as if its inputs had changed. A
// state held past the wait's bound drops the step as before.
TEST(CompactionSplitRun, AStepWaitsForAStateAWriteGroupHolds) {
  for (const int held_calls : {3, 1000}) {
    SCOPED_TRACE(held_calls);
    std::vector<TableDescriptor> l0;
    for (int i = 4; i >= 0; --i) {
      const std::string n = std::to_string(i);
      l0.push_back(table(0, "t" + n, {make_row("k" + n, 10 + i, "v" + n)}));
    }
    BranchState s = state_with({l0, {}, {}});
    std::mutex mutex;
    std::unique_lock<std::mutex> lock(mutex);
    int held = 0;
    bool holding = false;
    int releases = 0;
    std::vector<std::string> discarded;
    SplitCompactionHooks hooks;
    hooks.run = memory_hooks();
    const RewriteArtifactPublisher build = hooks.run.publish;
    hooks.run.publish = [&](TableArtifact& artifact, BranchLevel level) {
      held = held_calls;  // a commit checks the state out while the outputs are built
      holding = true;
      return build(artifact, level);
    };
    hooks.live_state = [&]() -> BranchState* {
      EXPECT_TRUE(lock.owns_lock());
      if (held > 0) {
        --held;
        return nullptr;
      }
      holding = false;
      return &s;
    };
    hooks.state_checked_out = [&] { return holding; };
    hooks.discard = [&](const std::vector<PublishedRewriteTable>& outputs) {
      for (const auto& o : outputs) discarded.push_back(o.published.object_name);
    };
    const MutexRelease counted = [&](const std::function<void()>& work) {
      ++releases;
      lock.unlock();
      work();
      lock.lock();
    };
    auto totals = run_compaction_steps_unlocked(counted, hooks, 1, {});
    ASSERT_TRUE(totals) << totals.error().message();
    if (held_calls == 3) {
      EXPECT_EQ(totals->operations_completed, 1u);
      EXPECT_TRUE(discarded.empty());
      EXPECT_TRUE(s.levels[0].empty());
      EXPECT_EQ(releases, 1 + 3);  // the build, then one wait per refused look
    } else {
      EXPECT_EQ(totals->operations_completed, 0u);
      EXPECT_FALSE(discarded.empty());
      EXPECT_EQ(s.levels[0].size(), 5u);
    }
  }
}

TEST(CompactionRuntime, MaintenanceRequestCompactsAndReadsStayExact) {
  OpenOptions options;
  options.memory_budget = 16ull << 20;
  auto rt = testing::open_cache(options);
  const StorageRuntime& h = *rt.runtime;
  const BranchId branch = testing::main_branch();
  std::map<std::string, std::vector<std::string>> histories;
  const std::string pad(400, 'p');
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 300; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "k%04d", i);
      if ((i + round) % 9 == 0) {
        testing::del(h, branch, key);
      } else {
        testing::put(h, branch, key, std::to_string(round) + pad);
      }
    }
    for (int i = 0; i < 300; i += 37) {
      char key[16];
      std::snprintf(key, sizeof key, "k%04d", i);
      histories[key] = testing::history(h, branch, key);
    }
  }
  auto first = run_maintenance(h, MaintenanceRequest{branch, MaintenanceRequestKind::Compaction});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_GT(first->state_changes, 0u);
  for (const auto& [key, lines] : histories) EXPECT_EQ(testing::history(h, branch, key), lines) << key;
  // Everything already sits in the last level: nothing left to do.
  auto second = run_maintenance(h, MaintenanceRequest{branch, MaintenanceRequestKind::Compaction});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->outcome, MaintenanceOutcome::Deferred);
  EXPECT_EQ(second->state_changes, 0u);
  EXPECT_EQ(second->message, "compaction drain has no candidate tables");
}

// A drain that cannot run, or has nothing to do, says so and leaves every
// table where it was.
TEST(CompactionDrain, RefusalsAndIdleDrainsLeaveTheTablesInPlace) {
  const auto level_zero = [] { return state_with({{sized(0, "a", "k1", 10), sized(0, "b", "k2", 10)}}); };
  const auto bottom_only = [] { return state_with({{}, {}, {}, {sized(3, "z", "k", 10)}}); };
  // Levels beyond the 256 a level number can name: the table at level 256
  // must not be taken for one of level 0.
  const auto too_deep = [] {
    BranchState s = state_with({});
    s.config.max_level_count = 300;
    TableLevels levels(300);
    levels[256].push_back(sized(0, "deep", "k", 10));
    s.levels = std::move(levels);
    return s;
  };
  struct Case {
    std::string name;
    std::function<BranchState()> state;
    std::uint64_t pass_limit;
    bool other_branch;
    std::string failure;  // empty: an idle drain
  };
  const std::vector<Case> cases = {
      {"only the bottom level holds tables", bottom_only, 8, false, ""},
      {"a single level is never drained", [] { return state_with({{sized(0, "a", "k", 10)}}, 1); }, 8, false, ""},
      {"pass limit 0 with nothing to drain", bottom_only, 0, false, ""},
      {"pass limit 0", level_zero, 0, false, "compaction drain exceeded pass limit"},
      {"another branch's state", level_zero, 8, true, "compaction drain request branch id must match branch state"},
      {"a level past the last level number", too_deep, 8, false, "compaction drain level must fit in BranchLevel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BranchState s = c.state();
    const std::vector<std::string> before = level_identities(s);
    const BranchId branch = c.other_branch ? BranchId(BranchId::Bytes{9}) : s.branch_id;
    auto totals = run_compaction_drain(s, CompactionDrainRequest{"s", branch, c.pass_limit}, memory_hooks());
    if (c.failure.empty()) {
      ASSERT_TRUE(totals) << totals.error().message();
      const MaintenancePassReport report = compaction_run_report(*totals);
      EXPECT_EQ(report.outcome, MaintenanceOutcome::Deferred);
      ASSERT_TRUE(report.deferral);
      EXPECT_EQ(report.deferral->view(), "compaction drain has no candidate tables");
      EXPECT_EQ(report.state_changes, 0u);
      EXPECT_TRUE(report.objects.empty());
    } else {
      ASSERT_FALSE(totals);
      const std::string text = error_chain_text(totals.error());
      EXPECT_NE(text.find(c.failure), std::string::npos) << text;
    }
    EXPECT_EQ(level_identities(s), before);
  }
  // A scored run whose branch has no pressure left is deferred with its own
  // note, whether run on a state or as a queued task of a runtime.
  BranchState s = bottom_only();
  auto totals = run_compaction_steps(s, CompactionRunMode::Pressure, "s", memory_hooks(), 8);
  ASSERT_TRUE(totals);
  const MaintenancePassReport report = compaction_run_report(*totals);
  EXPECT_EQ(report.outcome, MaintenanceOutcome::Deferred);
  ASSERT_TRUE(report.deferral);
  EXPECT_EQ(report.deferral->view(), "compaction task no longer has a pressure candidate");
  auto r = testing::new_test_cache_core();
  const MaintenancePassReport task = run_cache_compaction_task(*r, new_compaction_task(r->seeded_branch, 0));
  EXPECT_EQ(task.outcome, MaintenanceOutcome::Deferred);
  ASSERT_TRUE(task.deferral);
  EXPECT_EQ(task.deferral->view(), "compaction task no longer has a pressure candidate");
  EXPECT_EQ(task.state_changes, 0u);
}

TEST(CompactionDrain, OutputsAreNamedByPassLevelAndOperation) {
  BranchState s = state_with({{sized(0, "a", "k1", 10), sized(0, "b", "k3", 10)},
                              {sized(1, "c", "k2", 10), sized(1, "d", "k4", 10)},
                              {sized(2, "e", "k1", 10)}},
                             3);
  auto totals = run_compaction_drain(s, CompactionDrainRequest{"s", s.branch_id, 4}, memory_hooks());
  ASSERT_TRUE(totals) << totals.error().message();
  ASSERT_FALSE(totals->output_objects.empty());
  EXPECT_EQ(totals->output_objects.front().rfind("s-pass-0-level-0-op-0-", 0), 0u) << totals->output_objects.front();
  EXPECT_EQ(totals->output_objects.back().rfind("s-pass-0-level-1-op-", 0), 0u) << totals->output_objects.back();
  EXPECT_TRUE(s.levels[0].empty());
  EXPECT_TRUE(s.levels[1].empty());
  EXPECT_EQ(compaction_run_report(*totals).outcome, MaintenanceOutcome::Reclaimed);
}

// A rewrite reads and writes its inputs: it may run when twice their bytes
// fit the budget. A promotion moves no bytes and always may.
TEST(CompactionIoBudget, ARewriteOverTheBudgetIsDeferredAPromotionNever) {
  const auto overlapping = [] {
    return state_with({{sized(0, "a", "k1", 100), sized(0, "b", "k3", 100)}, {sized(1, "c", "k1", 100)}});
  };
  BranchState probe = overlapping();
  auto plan = plan_compaction(probe, request_for(probe, {Kind::CompactL0, 0, 0, 0}));
  ASSERT_TRUE(plan && plan->candidate);
  ASSERT_EQ(plan->candidate->operation, CompactionOperation::Rewrite);
  const std::uint64_t need = 2 * compaction_input_bytes(probe, *plan);
  ASSERT_GT(need, 0u);
  {
    // A drain: two level-0 tables are no scored candidate, and the steps of
    // both runs are admitted alike.
    const CompactionRunMode mode = CompactionRunMode::Drain;
    for (std::uint64_t budget : {need, need - 1}) {
      SCOPED_TRACE(::testing::Message() << "budget " << budget);
      BranchState s = overlapping();
      CompactionRunHooks hooks = memory_hooks();
      hooks.io_byte_budget = budget;
      auto totals = run_compaction_steps(s, mode, "seed", hooks, 8);
      ASSERT_TRUE(totals) << totals.error().message();
      const MaintenancePassReport report = compaction_run_report(*totals);
      if (budget == need) {
        EXPECT_EQ(report.outcome, MaintenanceOutcome::Reclaimed);
        EXPECT_TRUE(s.levels[0].empty());
        EXPECT_FALSE(report.observed_health);
        continue;
      }
      EXPECT_EQ(report.outcome, MaintenanceOutcome::Deferred);
      ASSERT_TRUE(report.deferral);
      EXPECT_EQ(report.deferral->view(), "compaction IO byte budget deferred table rewrite");
      EXPECT_FALSE(report.error);
      ASSERT_TRUE(report.observed_health);
      EXPECT_EQ(report.observed_health->kind, RecoveryHealth::Kind::Degraded);
      EXPECT_EQ(report.observed_health->level, 2u);
      ASSERT_EQ(report.observed_health->faults.size(), 1u);
      EXPECT_EQ(report.observed_health->faults[0].message.view(), "compaction IO byte budget deferred table rewrite");
      EXPECT_EQ(level_identities(s), level_identities(overlapping()));
    }
  }
  // Nothing below level 0 overlaps: the table moves down unread.
  BranchState s = state_with({{sized(0, "a", "k1", 100)}, {}});
  auto promo = plan_compaction(s, request_for(s, {Kind::CompactL0, 0, 0, 0}));
  ASSERT_TRUE(promo && promo->candidate);
  ASSERT_EQ(promo->candidate->operation, CompactionOperation::MetadataPromotion);
  CompactionRunHooks hooks = memory_hooks();
  hooks.io_byte_budget = 1;
  auto totals = run_compaction_steps(s, CompactionRunMode::Drain, "seed", hooks, 8);
  ASSERT_TRUE(totals) << totals.error().message();
  EXPECT_FALSE(totals->deferral);
  EXPECT_TRUE(s.levels[0].empty());
}

// The budget comes from the runtime's configuration.
TEST(CompactionIoBudget, TheCacheRuntimeDefersByItsConfiguredBudget) {
  for (const std::optional<std::uint64_t> budget : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(budget ? "budget 1" : "no budget");
    auto r = testing::new_test_cache_core();
    r->facts.config.compaction_max_bytes_per_task = budget;
    BranchRegistryEntry entry;
    entry.descriptor = r->registry.entries.at(r->seeded_branch).descriptor;
    entry.descriptor.branch_id = test_branch();
    entry.state = std::make_unique<BranchState>(*r->registry.entries.at(r->seeded_branch).state);
    entry.state->branch_id = test_branch();
    entry.state->levels = {{sized(0, "a", "k1", 100), sized(0, "b", "k3", 100)}, {sized(1, "c", "k1", 100)}};
    r->registry.entries.insert_or_assign(test_branch(), std::move(entry));
    auto report = run_cache_compaction(*r, test_branch(), CompactionRunMode::Drain, "seed", 8);
    ASSERT_TRUE(report) << report.error().message();
    const auto& levels = r->registry.entries.at(test_branch()).state->levels;
    if (budget) {
      EXPECT_EQ(report->outcome, MaintenanceOutcome::Deferred);
      ASSERT_TRUE(report->deferral);
      EXPECT_EQ(report->deferral->view(), "compaction IO byte budget deferred table rewrite");
      EXPECT_EQ(levels[0].size(), 2u);
    } else {
      EXPECT_EQ(report->outcome, MaintenanceOutcome::Reclaimed);
      EXPECT_TRUE(levels.empty() || levels[0].empty());
    }
  }
}

// Commit views share the previous view's level list while the branch's levels
// keep their revision; every way of changing the levels must make the next
// view take the new list.
TEST(BranchLevelRevisions, ViewsShareTheListOnlyUntilTheLevelsChange) {
  BranchState s = state_with({{table(0, "a", {make_row("a", 1, "a1")})}, {}});
  s.max_commit_version = 1;
  s.timestamp_min = s.timestamp_max = 1;
  auto first = capture_branch_view(s);
  ASSERT_TRUE(first) << first.error().message();
  auto shared = capture_branch_view(s, &*first);
  ASSERT_TRUE(shared);
  EXPECT_EQ(&shared->levels.get(), &first->levels.get());

  const BranchLevels copy = s.levels;
  EXPECT_EQ(copy.revision(), s.levels.revision());
  EXPECT_NE(s.levels.revision(), 0u);

  struct Case {
    const char* name;
    std::function<void(BranchState&)> change;
    std::size_t level0_after;
  };
  const std::vector<Case> cases = {
      {"edit", [](BranchState& b) { b.levels.edit()[0].push_back(table(0, "b", {make_row("b", 1, "b1")})); }, 2},
      {"assign", [](BranchState& b) { b.levels = TableLevels{{}, {table(1, "c", {make_row("c", 1, "c1")})}}; }, 0},
      {"move out",
       [](BranchState& b) {
         const BranchLevels gone = std::move(b.levels);
         EXPECT_EQ(b.levels.revision(), 0u);
         b.max_commit_version.reset();
         b.timestamp_min.reset();
         b.timestamp_max.reset();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BranchState changed = s;
    auto before = capture_branch_view(changed, &*first);
    ASSERT_TRUE(before);
    EXPECT_EQ(&before->levels.get(), &first->levels.get());
    c.change(changed);
    auto after = capture_branch_view(changed, &*before);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_NE(&after->levels.get(), &before->levels.get());
    EXPECT_EQ(after->levels.empty() ? 0 : after->levels[0].size(), c.level0_after);
    EXPECT_TRUE(same_table_levels(after->levels, changed.levels));
  }

  // A view whose own list was edited no longer passes for the branch's.
  ReadView edited = *shared;
  edited.levels.edit();
  auto fresh = capture_branch_view(s, &edited);
  ASSERT_TRUE(fresh);
  EXPECT_NE(&fresh->levels.get(), &edited.levels.get());
}

// A step stopped while it is built (maintenance shutting down) installs
// nothing: the outputs its other ranges finished go to the removal hook,
// outside the mutex, never to an install or to the discard; the inputs stay
// and the run ends deferred as stopped.
TEST(CompactionSplitRun, AStepStoppedWhileBuiltHasItsFinishedOutputsRemoved) {
  // Five level-0 tables each charged 40 MiB: the step is built as ranges,
  // the first on the calling thread.
  std::vector<TableDescriptor> l0;
  for (int i = 4; i >= 0; --i) {
    std::vector<KeyedRow> rows;
    for (int j = 0; j < 20; ++j) {
      char key[16];
      std::snprintf(key, sizeof key, "k%d-%02d", i, j);
      rows.push_back(make_row(key, 10 + i, "v"));
    }
    rows.front().charged_size = 40ull << 20;
    l0.push_back(table(0, "t" + std::to_string(i), rows));
  }
  BranchState s = state_with({l0});
  const std::vector<KeyedRow> before = all_rows(s.levels);
  std::mutex mutex;
  std::unique_lock<std::mutex> lock(mutex);
  std::vector<std::string> removed;
  std::vector<std::string> discarded;
  SplitCompactionHooks hooks;
  hooks.run = memory_hooks(4);
  const std::thread::id calling = std::this_thread::get_id();
  hooks.run.stop_build = [calling] { return std::this_thread::get_id() == calling; };
  hooks.live_state = [&]() -> BranchState* { return &s; };
  hooks.discard = [&](const std::vector<PublishedRewriteTable>& outputs) {
    for (const auto& o : outputs) discarded.push_back(o.published.object_name);
  };
  hooks.remove_abandoned = [&](const std::vector<PublishedRewriteTable>& outputs) {
    EXPECT_FALSE(lock.owns_lock());
    for (const auto& o : outputs) removed.push_back(o.published.object_name);
  };
  auto totals = run_compaction_steps_unlocked(release_of(lock), hooks, 8, {});
  ASSERT_TRUE(totals) << totals.error().message();
  EXPECT_TRUE(lock.owns_lock());
  const MaintenancePassReport report = compaction_run_report(*totals);
  EXPECT_EQ(report.outcome, MaintenanceOutcome::Deferred);
  ASSERT_TRUE(report.deferral);
  EXPECT_EQ(report.deferral->view(), kCompactionStopped);
  EXPECT_EQ(totals->operations_completed, 0u);
  EXPECT_FALSE(removed.empty());  // the ranges beside the calling thread's ran to their end
  EXPECT_TRUE(discarded.empty());
  EXPECT_EQ(s.levels[0].size(), 5u);
  const std::vector<KeyedRow> after = all_rows(s.levels);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(table_row_eq(after[i].row, before[i].row)) << i;
}

}  // namespace
}  // namespace velmor::storage
