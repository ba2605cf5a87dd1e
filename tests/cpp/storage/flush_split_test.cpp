// Split planning of the durable flush: where a frozen table is cut against
// level 1, how its rows fall into outputs, and a split flush over a real
// directory whose outputs are staged in the table manifest and restored
// from it with every row.

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <map>

#include "directory_test_support.h"
#include "forwarding_backend.h"
#include "storage/branch/apply_rows.h"
#include "storage/flush/durable_flush.h"
#include "storage/flush/flush_split.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/flush/table_manifest_recovery.h"
#include "storage/keys/physical_key.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/lifecycle/storage_budget.h"
#include "storage/manifest/table_manifest_objects.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

constexpr std::uint64_t kMebibyte = 1ull << 20;

// A row whose InternalKey is `physical` followed by eight version bytes (the
// plan reads only the physical part).
KeyedRow synthetic_row(const std::string& physical, std::uint64_t version) {
  KeyedRow r;
  r.internal_key = bytes_of(physical);
  for (int i = 7; i >= 0; --i) r.internal_key.push_back(static_cast<std::uint8_t>(~version >> (8 * i)));
  r.row.commit_version = version;
  return r;
}

std::vector<KeyedRow> synthetic_rows(const std::vector<std::string>& keys) {
  std::vector<KeyedRow> rows;
  std::uint64_t version = 100;
  for (const std::string& k : keys) rows.push_back(synthetic_row(k, version--));
  return rows;
}

std::vector<std::string> texts(const std::vector<Bytes>& keys) {
  std::vector<std::string> out;
  for (const Bytes& k : keys) out.emplace_back(k.begin(), k.end());
  return out;
}

TEST(FlushSplitPlan, SplitKeysAgainstLevelOne) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<SplitPlanTable> tables;
    std::vector<std::string> keys;
  };
  auto t = [](const char* first, const char* last, std::uint64_t bytes) {
    return SplitPlanTable{bytes_of(first), bytes_of(last), bytes};
  };
  const std::vector<Case> cases = {
      {"no level-1 table", {"b", "d"}, {}, {}},
      {"one row", {"b"}, {t("c", "c", 64 * kMebibyte)}, {}},
      {"versions of one key only", {"m", "m", "m"}, {t("a", "b", 64 * kMebibyte), t("x", "y", 64 * kMebibyte)}, {}},
      {"exactly the gap splits at the second key", {"b", "d"}, {t("c", "c", 32 * kMebibyte)}, {"d"}},
      {"one byte short of the gap", {"b", "d"}, {t("c", "c", 32 * kMebibyte - 1)}, {}},
      {"neighbouring tables add up", {"b", "f"}, {t("c", "c", 16 * kMebibyte), t("d", "e", 16 * kMebibyte)}, {"f"}},
      {"a table reaching the previous key is not between", {"b", "d"}, {t("a", "c", 64 * kMebibyte)}, {}},
      {"a table reaching the next key is not between", {"b", "d"}, {t("c", "e", 64 * kMebibyte)}, {}},
      {"tables outside the frozen range", {"m", "n"}, {t("a", "b", 64 * kMebibyte), t("x", "y", 64 * kMebibyte)}, {}},
      {"a key prefix sorts first", {"b", "bb"}, {t("ba", "ba", 64 * kMebibyte)}, {"bb"}},
      {"later versions of the previous key are skipped",
       {"b", "b", "d", "d"},
       {t("c", "c", 40 * kMebibyte)},
       {"d"}},
      // Five candidates: the three largest gaps stay (60, 50 and the
      // smallest key of the three 40s), listed in key order: four outputs.
      {"five candidates keep three",
       {"b", "d", "f", "h", "j", "l"},
       {t("c", "c", 40 * kMebibyte), t("e", "e", 50 * kMebibyte), t("g", "g", 40 * kMebibyte), t("i", "i", 60 * kMebibyte),
        t("k", "k", 40 * kMebibyte)},
       {"d", "f", "j"}},
      // The running sum stops at the largest value instead of wrapping:
      // the first gap counts in full, the one after it as nothing.
      {"byte counts saturate",
       {"b", "d", "f"},
       {t("c", "c", UINT64_MAX), t("e", "e", UINT64_MAX)},
       {"d"}},
  };
  for (const Case& c : cases) {
    const std::vector<KeyedRow> rows = synthetic_rows(c.rows);
    EXPECT_EQ(texts(plan_flush_split_keys(c.tables, flush_row_shapes(rows))), c.keys) << c.name;
  }
}

TEST(FlushSplitPlan, RowsCutBeforeEachSplitKeyKeepingVersionsTogether) {
  const std::vector<KeyedRow> rows = synthetic_rows({"b", "d", "d", "d", "f", "h"});
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(split_flush_rows(flush_row_shapes(rows), std::vector<Bytes>{bytes_of("d"), bytes_of("h")}),
            (Ranges{{0, 1}, {1, 5}, {5, 6}}));
  // A key between two rows cuts there; one no row reaches gives no empty range.
  EXPECT_EQ(split_flush_rows(flush_row_shapes(rows), std::vector<Bytes>{bytes_of("c"), bytes_of("z")}), (Ranges{{0, 1}, {1, 6}}));
  EXPECT_EQ(split_flush_rows(flush_row_shapes(rows), {}), (Ranges{{0, 6}}));
  EXPECT_TRUE(split_flush_rows({}, {}).empty());
}

TEST(FlushSplitPlan, OnlyLevelOneTablesWithBothKeysTakePart) {
  BranchId::Bytes id{};
  id[0] = 0x51;
  const BranchId branch(id);
  BranchState state = new_branch_state(branch, BranchRuntimeConfig{});
  KeyedRow row = keyed_row(StorageRow{*new_physical_key(branch, "default", 0x20, view_of(std::string("k"))),
                                      bytes_of("v"), 1, 10, 0, false});
  TableDescriptor table = memory_table_descriptor(1, bytes_of("t1"), branch, {row});
  state.levels = {{table}};
  EXPECT_TRUE(flush_split_tables(state).empty()) << "a single level never splits";
  state.levels = {{}, {table, table}};
  state.levels.edit()[1][1].first_key.reset();
  const std::vector<SplitPlanTable> tables = flush_split_tables(state);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].first, encode_physical_key(row.row.key));
  EXPECT_EQ(tables[0].last, encode_physical_key(row.row.key));
  EXPECT_EQ(tables[0].byte_count, row.charged_size);
}

// --- over a real directory ---------------------------------------------------

BranchId split_branch() {
  BranchId::Bytes bytes{};
  bytes[0] = 0x52;
  bytes[15] = 7;
  return BranchId(bytes);
}

StorageRow real_row(const std::string& key, std::uint64_t version, const std::string& value, bool tombstone = false) {
  StorageRow r;
  r.key = *new_physical_key(split_branch(), "default", 0x20, view_of(key));
  r.commit_version = version;
  r.timestamp = version * 10;
  if (!tombstone) r.value = bytes_of(value);
  r.is_tombstone = tombstone;
  return r;
}

// Outputs of a flush stay within the cap by the size of the tables they
// become, cut only between physical keys; a key whose versions would carry
// an output past the cap goes on alone, whatever its size.
TEST(FlushSplitPlan, CapCutsLargeRangesBetweenKeys) {
  std::vector<KeyedRow> rows;
  std::uint64_t version = 100;
  for (const char* key : {"a", "b", "b", "c", "d", "e", "f"}) {
    rows.push_back(keyed_row(real_row(key, version--, std::string(key == std::string("d") ? 1000 : 90, 'v'))));
  }
  std::sort(rows.begin(), rows.end(),
            [](const KeyedRow& x, const KeyedRow& y) { return bytes_less(x.internal_key, y.internal_key); });
  // "d" is over the cap alone.
  const TableBuilderOptions options;
  auto spans = [&](std::uint64_t cap) {
    std::vector<std::pair<std::size_t, std::size_t>> all{{0, rows.size()}};
    return cap_flush_groups(flush_row_shapes(rows), all, cap, options);
  };
  // The bound of two of these small rows: the cap the cases below cut at.
  const std::uint64_t two = estimated_table_bytes(std::span(rows).subspan(0, 2), options);
  using G = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(spans(0), (G{{0, 7}}));
  EXPECT_EQ(spans(100000), (G{{0, 7}}));
  // "a" and the first "b" fit; the second "b" cannot leave its key, so the
  // key moves on to an output of its own; "c" cannot join them; "d" is
  // alone; "e" and "f" fit together.
  EXPECT_EQ(spans(two), (G{{0, 1}, {1, 3}, {3, 4}, {4, 5}, {5, 7}}));
  // Every output of several keys, built, fits the cap.
  for (const std::uint64_t cap : {two, two + 200, 2 * two, std::uint64_t{1800}}) {
    for (const auto& [begin, end] : spans(cap)) {
      std::vector<KeyedRow> part(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                                 rows.begin() + static_cast<std::ptrdiff_t>(end));
      const bool one_key = bytes_equal(internal_key_physical_part(part.front().internal_key),
                                       internal_key_physical_part(part.back().internal_key));
      auto artifact = build_table_artifact(options, "capped", std::move(part));
      ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
      if (!one_key) {
        EXPECT_LE(artifact->bytes.size(), cap) << begin << ".." << end;
      }
    }
  }
}


DurableFlushSettings settings_over(BackendHandle backend) {
  DurableFlushSettings s{std::move(backend), nullptr, nullptr, std::nullopt, false};
  s.split_gap_bytes = 1;  // every level-1 table between two frozen keys is worth a cut
  return s;
}

// Every row a state's tables and frozen tables hold.
std::vector<StorageRow> all_rows(const BranchState& state) {
  std::vector<StorageRow> out;
  for (const FrozenTable& f : state.frozen) {
    for (KeyedRow& r : frozen_table_rows(f)) out.push_back(std::move(r.row));
  }
  for (const auto& level : state.levels) {
    for (const TableDescriptor& t : level) {
      TableRowCursorPtr cursor = t.source->open_cursor(std::nullopt);
      EXPECT_TRUE(cursor->rewind().has_value());
      while (cursor->valid()) {
        out.push_back(cursor->row()->row);
        EXPECT_TRUE(cursor->advance().has_value());
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const StorageRow& a, const StorageRow& b) {
    return std::pair(encode_physical_key(a.key), a.commit_version) <
           std::pair(encode_physical_key(b.key), b.commit_version);
  });
  return out;
}

class FlushSplitDirectory : public TemporaryDirectoryTest {
 protected:
  // Level 1 holds three tables, "c*", "e*" and "g*"; the frozen table
  // interleaves with them: "b*", "d*" (several versions), "f*", "h*".
  BranchState interleaved_state(TableManifestCatalog& catalog) {
    BranchState state = new_branch_state(split_branch(), BranchRuntimeConfig{});
    std::uint64_t version = 1;
    for (const char* prefix : {"c", "e", "g"}) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(apply_committed_rows(state, {real_row(prefix + std::to_string(i), version,
                                                          "l1-" + std::to_string(version))})
                        .has_value());
        ++version;
      }
      rotate_active_table(state);
      FlushTableRequest request{std::nullopt, std::string("seed-") + prefix, "obj", state.branch_id, 0};
      auto flushed = flush_frozen_table(state, settings_over(backend_), request);
      EXPECT_TRUE(flushed.has_value() && flushed->has_value() && (*flushed)->outputs.size() == 1u);
      record(install_flush_result(state, std::move(**flushed)), catalog);
    }
    // What a compaction into level 1 would leave: the three tables sorted.
    std::vector<TableDescriptor> one = std::move(state.levels[0]);
    std::sort(one.begin(), one.end(),
              [](const TableDescriptor& a, const TableDescriptor& b) { return a.first_key < b.first_key; });
    for (TableDescriptor& t : one) t.level = 1;
    state.levels = {{}, std::move(one)};
    // The second "d1" deletes it.
    const std::vector<std::pair<std::string, bool>> frozen = {{"b0", false}, {"b1", false}, {"d0", false},
                                                              {"d1", false}, {"d0", false}, {"f0", false},
                                                              {"h0", false}, {"d1", true}};
    for (const auto& [key, tombstone] : frozen) {
      EXPECT_TRUE(
          apply_committed_rows(state, {real_row(key, version, "f-" + std::to_string(version), tombstone)}).has_value());
      ++version;
    }
    rotate_active_table(state);
    return state;
  }

  static void record(const FlushInstallReport& report, TableManifestCatalog& catalog) {
    ASSERT_TRUE(report.installed);
    for (const OutputSummary& o : report.outputs) {
      auto recorded = record_durable_table_identity(
          catalog, o.identity, *o.object_name,
          DurableTableFacts{o.byte_count, o.row_count, o.commit_min, o.commit_max, o.data_block_count}, {});
      ASSERT_TRUE(recorded.has_value()) << recorded.error().message();
    }
  }
};

// Flush outputs replace exactly one frozen table of the branch, with all of
// its rows, in tables of distinct names; each broken rule refuses the
// install and leaves the state as it was.
TEST_F(FlushSplitDirectory, AReplacementThatDoesNotMatchItsFrozenTableIsRefused) {
  struct Case {
    std::string name;
    std::function<void(BranchState&, FlushTableResult&)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"no output", [](BranchState&, FlushTableResult& r) { r.outputs.clear(); },
       "frozen replacement requires at least one table"},
      {"the frozen table already gone", [](BranchState& s, FlushTableResult&) { s.frozen.clear(); },
       "frozen replacement identity must match a frozen table"},
      {"two outputs of one name",
       [](BranchState&, FlushTableResult& r) { r.outputs[1].table.identity = r.outputs[0].table.identity; },
       "frozen replacement tables must have distinct identities"},
      {"rows missing", [](BranchState&, FlushTableResult& r) { r.outputs[1].table.row_count -= 1; },
       "frozen replacement table rows must match a frozen table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableManifestCatalog catalog;
    BranchState state = interleaved_state(catalog);
    FlushTableRequest request{std::nullopt, "seed-" + std::to_string(&c - cases.data()), "obj", state.branch_id, 0};
    auto flushed = flush_frozen_table(flush_view_of_oldest(state), settings_over(backend_), request);
    ASSERT_TRUE(flushed.has_value() && flushed->has_value());
    ASSERT_GE((*flushed)->outputs.size(), 2u);
    c.change(state, **flushed);
    const std::size_t frozen = state.frozen.size();
    const std::size_t level0 = state.levels.empty() ? 0 : state.levels[0].size();
    const FlushInstallReport report = install_flush_result(state, std::move(**flushed));
    EXPECT_FALSE(report.installed);
    ASSERT_TRUE(report.error);
    EXPECT_NE(error_chain_text(*report.error).find(c.refusal), std::string::npos) << error_chain_text(*report.error);
    EXPECT_EQ(state.frozen.size(), frozen);
    EXPECT_EQ(state.levels.empty() ? 0 : state.levels[0].size(), level0);
  }
}

TEST_F(FlushSplitDirectory, SplitOutputsAreStagedAndRestoredWithEveryRow) {
  TableManifestCatalog catalog;
  BranchState state = interleaved_state(catalog);
  const std::vector<StorageRow> before = all_rows(state);

  // Built as the background flush builds it, from a copy holding the
  // frozen table and level 1, then installed into the branch's own state.
  FlushTableRequest request{std::nullopt, "seed", "obj", state.branch_id, 0};
  const BranchState view = flush_view_of_oldest(state);
  auto flushed = flush_frozen_table(view, settings_over(backend_), request);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
  ASSERT_TRUE(flushed->has_value());
  // Cut before "d0", "f0" and "h0": four outputs, each within one gap of level 1.
  ASSERT_EQ((*flushed)->outputs.size(), 4u);
  const std::vector<std::uint64_t> counts = {2, 4, 1, 1};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*flushed)->outputs[i].table.row_count, counts[i]) << i;
  const FlushInstallReport report = install_flush_result(state, std::move(**flushed));
  record(report, catalog);
  EXPECT_EQ(report.row_total, 8u);
  EXPECT_TRUE(state.frozen.empty());
  ASSERT_EQ(state.levels[0].size(), 4u);
  for (const OutputSummary& o : report.outputs) {
    EXPECT_TRUE(backend_->object_metadata(name(*o.object_name)).has_value()) << *o.object_name;
  }
  auto staged = stage_table_manifest(state, *backend_, catalog, nullptr);
  ASSERT_TRUE(staged.has_value()) << staged.error().message();

  // A fresh backend over the same directory, as after a restart.
  const BackendHandle reopened = new_object_backend(BackendChoice::LocalDirectory, root_);
  auto stored = read_branch_table_manifest(*reopened, split_branch());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  BranchState fresh = new_branch_state(split_branch(), BranchRuntimeConfig{});
  TableManifestCatalog recovered;
  auto restored =
      restore_branch_tables_from_manifest(fresh, **stored, TableReaderServices{reopened, nullptr, nullptr}, recovered);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_EQ(restored->total_table_count, 7u);
  EXPECT_EQ(all_rows(fresh), before);
}

// The open admits each table's reader to the reader pool, except a table of
// one key's versions: no writer can cut a key's history, so its reader is
// as large as the history, and refusing it would keep the database shut
// under the budget that wrote it.
TEST_F(FlushSplitDirectory, RestoredReadersFitTheReaderPoolUnlessTheyHoldOneKey) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;  // one row each, in commit order
    bool admitted;
  };
  std::vector<std::string> history(3000, "counter");
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("key" + std::to_string(10000 + i));
  const std::vector<Case> cases = {{"one key's history", history, true}, {"many keys", many, false}};
  StorageBudget budget = default_storage_budget();
  budget.table_reader_bytes = 4096;  // far below either table's filter and index
  auto ledger = new_storage_budget_ledger(budget);
  ASSERT_TRUE(ledger.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableManifestCatalog catalog;
    BranchState state = new_branch_state(split_branch(), BranchRuntimeConfig{});
    std::uint64_t version = 1;
    for (const std::string& key : c.keys) {
      ASSERT_TRUE(apply_committed_rows(state, {real_row(key, version, "v" + std::to_string(version))}).has_value());
      ++version;
    }
    rotate_active_table(state);
    FlushTableRequest request{std::nullopt, std::string("seed-") + c.what[0], "obj", state.branch_id, 0};
    auto flushed = flush_frozen_table(state, settings_over(backend_), request);
    ASSERT_TRUE(flushed.has_value() && flushed->has_value());
    ASSERT_EQ((*flushed)->outputs.size(), 1u);
    record(install_flush_result(state, std::move(**flushed)), catalog);
    ASSERT_TRUE(stage_table_manifest(state, *backend_, catalog, nullptr).has_value());

    auto stored = read_branch_table_manifest(*backend_, split_branch());
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    BranchState fresh = new_branch_state(split_branch(), BranchRuntimeConfig{});
    TableManifestCatalog recovered;
    auto restored = restore_branch_tables_from_manifest(
        fresh, **stored, TableReaderServices{backend_, nullptr, ledger->get()}, recovered);
    if (c.admitted) {
      ASSERT_TRUE(restored.has_value()) << restored.error().message();
      EXPECT_EQ(all_rows(fresh), all_rows(state));
    } else {
      ASSERT_FALSE(restored.has_value());
      const auto* exceeded = restored.error().get_if<L::StorageBudgetExceeded>();
      ASSERT_NE(exceeded, nullptr) << restored.error().message();
      EXPECT_EQ(exceeded->pool, BudgetPool::TableReader);
      EXPECT_EQ(exceeded->reason.view(), "table manifest recovery reader exceeds storage budget");
    }
  }
}

// Splits publish one after the other; a later one that fails leaves the
// earlier ones reported as published and installs none.
class FailSecondPublish final : public testing::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  int publishes = 0;
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (n.text().find("/l0000/obj-seed-") != std::string::npos && ++publishes == 2) {
      return std::unexpected(PublishError(n, PublishErrorKind::FailedBeforeVisibility,
                                          BackendError(BackendErrorKind::Unavailable, "injected")));
    }
    return inner().publish_object(n, b, mode);
  }
};

TEST_F(FlushSplitDirectory, LaterOutputFailingInstallsNone) {
  TableManifestCatalog catalog;
  BranchState state = interleaved_state(catalog);
  auto failing = std::make_shared<FailSecondPublish>(backend_);
  FlushTableRequest request{std::nullopt, "seed", "obj", state.branch_id, 0};
  auto flushed = flush_frozen_table(state, settings_over(failing), request);
  ASSERT_TRUE(flushed.has_value() && flushed->has_value());
  const FlushInstallReport report = install_flush_result(state, std::move(**flushed));
  EXPECT_FALSE(report.installed);
  ASSERT_EQ(report.outputs.size(), 1u);
  ASSERT_TRUE(report.error.has_value());
  EXPECT_NE(report.error->get_if<L::FlushPublicationOrphaned>(), nullptr);
  EXPECT_TRUE(backend_->object_metadata(name(*report.outputs[0].object_name)).has_value());
  EXPECT_EQ(state.frozen.size(), 1u);
  EXPECT_TRUE(state.levels[0].empty());

  // The same flush again takes the published output over and completes.
  auto again = flush_frozen_table(state, settings_over(backend_), request);
  ASSERT_TRUE(again.has_value() && again->has_value());
  ASSERT_EQ((*again)->outputs.size(), 4u);
  EXPECT_TRUE((*again)->outputs[0].published.reused);
  EXPECT_TRUE(install_flush_result(state, std::move(**again)).installed);
}

}  // namespace
}  // namespace velmor::storage
