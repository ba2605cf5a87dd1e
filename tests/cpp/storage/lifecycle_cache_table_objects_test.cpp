// The cache runtime flushes frozen tables into compact in-memory tables at
// level 0, and a cache database keeps its compaction outputs packed the same
// way: each output is built as a table object of the in-memory backend, read
// once into its packed table and let go, so no table object stays behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "branch_test_support.h"
#include "forwarding_backend.h"
#include "storage/backend/memory_backend.h"
#include "storage/names/object_layout.h"
#include "storage/branch/branch_facts.h"
#include "storage/cache/cache_compaction.h"
#include "storage/cache/cache_runtime.h"
#include "storage/read/branch_state_map.h"
#include "storage/read/key_history.h"
#include "storage/lifecycle/budget_derivation.h"
#include "storage/table/compact_memory_table.h"
#include "storage/table/immutable_table.h"
#include "storage/table/point_lookup.h"

namespace velmor::storage {
namespace {

class CacheTableObjects : public ::testing::TestWithParam<bool> {};

TEST_P(CacheTableObjects, EveryLevelIsPackedAndNoTableObjectStays) {
  const bool views = GetParam();
  OpenOptions options;
  options.memory_budget = 16ull << 20;
  auto facts = derive_storage_budget(options, HostMemorySources{"/nonexistent", "/nonexistent", std::nullopt, false});
  ASSERT_TRUE(facts) << facts.error().message();
  BackendHandle backend = views ? new_memory_backend()
                               : std::make_shared<testing::ForwardingBackend>(new_memory_backend());
  auto built = new_cache_runtime(*facts, backend, default_branch_runtime_limits(), CommitLimits{}, 1);
  ASSERT_TRUE(built) << built.error().message();
  CacheRuntime& r = **built;
  const BranchId seeded = seeded_branch_id();
  const std::string value(300, 'v');
  for (int i = 0; i < 12000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%06d", i);
    CommitRequest request = testing::request(seeded, {testing::put(key, value + key)}, 0);
    auto committed = commit_cache_runtime(r, request, 0);
    ASSERT_TRUE(committed) << committed.error().message();
  }
  auto entry = registry_branch_entry(r.registry, seeded);
  ASSERT_TRUE(entry);
  const BranchState& state = *entry->state;
  std::vector<TableDescriptor> tables;
  for (const auto& level : state.levels) tables.insert(tables.end(), level.begin(), level.end());
  ASSERT_FALSE(tables.empty());
  ASSERT_TRUE(std::any_of(tables.begin(), tables.end(), [](const TableDescriptor& t) { return t.level > 0; }))
      << "the load must have compacted some rows below level 0";
  auto listed = backend->list_prefix(*family_prefix(ObjectFamily::Tables));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "an output's table object goes once it is packed";
  EXPECT_TRUE(r.flushed_table_objects.empty());
  std::uint64_t rows = 0;
  for (const TableDescriptor& table : tables) {
    const auto* packed = dynamic_cast<const CompactTableSource*>(table.source.get());
    ASSERT_NE(packed, nullptr) << "level " << table.level;
    // The descriptor tells what the packed table holds.
    EXPECT_EQ(packed->table().row_count(), table.row_count);
    EXPECT_EQ(packed->table().first_key(), *table.first_key);
    EXPECT_EQ(packed->table().last_key(), *table.last_key);
    EXPECT_EQ(packed->table().commit_min(), table.commit_min);
    EXPECT_EQ(packed->table().commit_max(), table.commit_max);
    // A compacted table keeps the key facts its object recorded (each key
    // was put once).
    if (table.level > 0) {
      ASSERT_TRUE(packed->key_facts().has_value()) << "level " << table.level;
      EXPECT_EQ(packed->key_facts()->key_count, table.row_count);
      EXPECT_EQ(packed->key_facts()->live_key_count, table.row_count);
    }
    // Its memory is what the runtime counts for it.
    const auto charge = std::find_if(r.flushed_table_bytes.begin(), r.flushed_table_bytes.end(),
                                     [&](const auto& c) { return c.first == table.identity; });
    ASSERT_NE(charge, r.flushed_table_bytes.end()) << "level " << table.level;
    EXPECT_EQ(charge->second, packed->table().resident_bytes()) << "level " << table.level;
    rows += table.row_count;
    // The table's first row reads back through its source.
    auto first = decode_internal_key(*table.first_key);
    ASSERT_TRUE(first);
    auto row = table.source->point_read(new_point_lookup_request(first->key, std::nullopt, std::nullopt));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->key, first->key);
  }
  EXPECT_LE(rows, 12000u);
  // Every key reads back its value through the published view.
  const ReadViewPtr view = lookup_branch_state(*r.branch_views.current(), seeded);
  ASSERT_TRUE(view);
  for (int i = 0; i < 12000; i += 7) {
    char key[16];
    std::snprintf(key, sizeof key, "k%06d", i);
    auto history = read_view_key_history(*view, testing::lkey(seeded, key), {}, std::nullopt);
    ASSERT_TRUE(history) << key;
    ASSERT_EQ(history->size(), 1u) << key;
    EXPECT_EQ((*history)[0].row.value, bytes_of(value + key)) << key;
  }
}

// Forwards to an in-memory backend (views included, so tables are read in
// place as on the plain one) and records the table objects written and
// deleted, in order. Armed, it refuses the n-th table write from then on.
class RecordingBackend final : public testing::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::expected<BackendMetadata, BackendError> write_object_owned(const ObjectName& n, Bytes&& bytes) override {
    if (n.text().starts_with("tables/")) {
      if (fail_at && ++armed_writes == *fail_at) {
        return std::unexpected(BackendError(BackendErrorKind::Unknown, "injected table write failure"));
      }
      log.push_back("w " + n.text());
      if (on_table_write) on_table_write();
    }
    return inner().write_object_owned(n, std::move(bytes));
  }
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    if (n.text().starts_with("tables/")) log.push_back("d " + n.text());
    return inner().delete_object(n);
  }
  std::expected<SharedObjectBytes, BackendError> shared_object_view(const ObjectName& n) const override {
    return inner_view().shared_object_view(n);
  }
  const ObjectBackend& inner_view() const { return const_cast<RecordingBackend*>(this)->inner(); }

  std::vector<std::string> log;
  std::function<void()> on_table_write;
  std::optional<int> fail_at;
  int armed_writes = 0;
};

struct LoadedCache {
  std::shared_ptr<RecordingBackend> backend;
  std::unique_ptr<CacheRuntime> runtime;
  std::vector<std::string> keys;
};

constexpr int kLoadedKeys = 9000;

std::string first_value(const std::string& key) { return std::string(240, 'a') + key; }
std::string second_value(const std::string& key) { return std::string(260, 'b') + key; }

// Every key put twice, in two rounds: flushes and the compactions after them
// leave tables over several levels, each key's two versions spread over them.
LoadedCache loaded_cache() {
  LoadedCache out;
  OpenOptions options;
  options.memory_budget = 16ull << 20;
  auto facts = derive_storage_budget(options, HostMemorySources{"/nonexistent", "/nonexistent", std::nullopt, false});
  EXPECT_TRUE(facts);
  out.backend = std::make_shared<RecordingBackend>(new_memory_backend());
  auto built = new_cache_runtime(*facts, out.backend, default_branch_runtime_limits(), CommitLimits{}, 1);
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  out.runtime = std::move(*built);
  for (int i = 0; i < kLoadedKeys; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%06d", i);
    out.keys.emplace_back(key);
  }
  for (auto value : {first_value, second_value}) {
    for (const std::string& key : out.keys) {
      CommitRequest request = testing::request(seeded_branch_id(), {testing::put(key, value(key))}, 0);
      auto committed = commit_cache_runtime(*out.runtime, request, 0);
      EXPECT_TRUE(committed) << (committed ? "" : committed.error().message());
    }
  }
  return out;
}

// Each key's history through `view` is its two values, newest first, once each.
void expect_every_history(const ReadView& view, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    auto history = read_view_key_history(view, testing::lkey(seeded_branch_id(), key), {}, std::nullopt);
    ASSERT_TRUE(history) << key;
    ASSERT_EQ(history->size(), 2u) << key;
    EXPECT_EQ((*history)[0].row.value, bytes_of(second_value(key))) << key;
    EXPECT_EQ((*history)[1].row.value, bytes_of(first_value(key))) << key;
  }
}

// Nothing of a compaction stays in the backend (a cache database packs its
// outputs), and every table the branch lists is packed.
void expect_no_table_object_left(const LoadedCache& c) {
  auto listed = c.backend->inner_view().list_prefix(*family_prefix(ObjectFamily::Tables));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "no output left behind";
  EXPECT_TRUE(c.runtime->flushed_table_objects.empty());
  const BranchState& state = *registry_branch_entry(c.runtime->registry, seeded_branch_id())->state;
  std::size_t tables = 0;
  for (const auto& level : state.levels) {
    for (const TableDescriptor& t : level) {
      EXPECT_NE(dynamic_cast<const CompactTableSource*>(t.source.get()), nullptr) << "level " << t.level;
      ++tables;
    }
  }
  // Each listed table is charged once, and nothing else is.
  EXPECT_EQ(c.runtime->flushed_table_bytes.size(), tables);
}

// The sources of every table the branch lists now, held weakly: they expire
// once no view and no state lists the table any more.
std::vector<std::weak_ptr<const TableSource>> listed_sources(const LoadedCache& c) {
  std::vector<std::weak_ptr<const TableSource>> out;
  const BranchState& state = *registry_branch_entry(c.runtime->registry, seeded_branch_id())->state;
  for (const auto& level : state.levels) {
    for (const TableDescriptor& t : level) out.push_back(t.source);
  }
  return out;
}

std::size_t expired(const std::vector<std::weak_ptr<const TableSource>>& sources) {
  return static_cast<std::size_t>(
      std::count_if(sources.begin(), sources.end(), [](const auto& w) { return w.expired(); }));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A run of several steps lets each step's inputs go as the step installs,
// not at the run's end: the memory of a table an earlier step replaced is
// gone before a later step builds its outputs. Every key keeps its history.
TEST(CacheCompactionSteps, InputsGoAsEachStepInstallsAndEveryKeyKeepsItsHistory) {
  LoadedCache c = loaded_cache();
  const std::vector<std::weak_ptr<const TableSource>> sources = listed_sources(c);
  ASSERT_GT(sources.size(), 1u);
  std::vector<std::size_t> expired_at_writes;
  c.backend->on_table_write = [&] { expired_at_writes.push_back(expired(sources)); };
  auto drained = run_cache_compaction(*c.runtime, seeded_branch_id(), CompactionRunMode::Drain, "drain", 64);
  ASSERT_TRUE(drained) << drained.error().message();
  c.backend->on_table_write = nullptr;
  ASSERT_GE(drained->state_changes, 2u) << "the load must leave work for several steps";
  ASSERT_FALSE(expired_at_writes.empty());
  EXPECT_EQ(expired_at_writes.front(), 0u);
  EXPECT_GT(expired_at_writes.back(), 0u) << "a later step's outputs were built while every input was still held";
  const ReadViewPtr after = lookup_branch_state(*c.runtime->branch_views.current(), seeded_branch_id());
  ASSERT_TRUE(after);
  expect_every_history(*after, c.keys);
  expect_no_table_object_left(c);
}

// A view taken before a run keeps reading the tables it listed, whole, while
// the run replaces them and after: the packed tables live as long as a
// view holds them.
TEST(CacheCompactionSteps, AViewTakenBeforeARunKeepsReadingItsTables) {
  LoadedCache c = loaded_cache();
  const ReadViewPtr before = lookup_branch_state(*c.runtime->branch_views.current(), seeded_branch_id());
  ASSERT_TRUE(before);
  const std::vector<std::weak_ptr<const TableSource>> sources = listed_sources(c);
  bool checked_mid_run = false;
  c.backend->on_table_write = [&] {
    if (checked_mid_run || expired(sources) != 0) return;
    // Mid-run, between the first step's install and a later step's build.
    checked_mid_run = true;
    expect_every_history(*before, c.keys);
  };
  auto drained = run_cache_compaction(*c.runtime, seeded_branch_id(), CompactionRunMode::Drain, "drain", 64);
  ASSERT_TRUE(drained) << drained.error().message();
  c.backend->on_table_write = nullptr;
  EXPECT_TRUE(checked_mid_run);
  EXPECT_EQ(expired(sources), 0u) << "the view holds every table it listed";
  expect_every_history(*before, c.keys);
  const ReadViewPtr after = lookup_branch_state(*c.runtime->branch_views.current(), seeded_branch_id());
  ASSERT_TRUE(after);
  expect_every_history(*after, c.keys);
  expect_no_table_object_left(c);
}

// A run that fails at a later step keeps what its earlier steps installed:
// the published view and the branch state read every key's history, the
// failed step's outputs (packed or still an object) are gone and no table
// the branch lists is.
TEST(CacheCompactionSteps, AFailedLaterStepLeavesTheEarlierStepsReadable) {
  for (int fail_at : {1, 2, 3}) {
    SCOPED_TRACE(fail_at);
    LoadedCache c = loaded_cache();
    c.backend->log.clear();
    c.backend->fail_at = fail_at;
    auto drained = run_cache_compaction(*c.runtime, seeded_branch_id(), CompactionRunMode::Drain, "drain", 64);
    ASSERT_FALSE(drained) << joined(c.backend->log);
    c.backend->fail_at.reset();
    const ReadViewPtr published = lookup_branch_state(*c.runtime->branch_views.current(), seeded_branch_id());
    ASSERT_TRUE(published);
    expect_every_history(*published, c.keys);
    const BranchState& state = *registry_branch_entry(c.runtime->registry, seeded_branch_id())->state;
    auto captured = capture_branch_view(state, nullptr);
    ASSERT_TRUE(captured);
    expect_every_history(*captured, c.keys);
    expect_no_table_object_left(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CacheTableObjects, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SharedViews") : std::string("RangeReads");
                         });

}  // namespace
}  // namespace velmor::storage
