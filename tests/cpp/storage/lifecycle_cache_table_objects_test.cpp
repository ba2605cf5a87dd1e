// The cache runtime flushes frozen tables into compact in-memory tables at
// level 0; compaction writes deeper levels as table objects held by its
// in-memory backend. A backend that hands out shared views is read in place,
// past the block cache; one that only reads ranges goes through the cache.

#include <gtest/gtest.h>

#include <algorithm>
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

TEST_P(CacheTableObjects, LevelZeroIsPackedAndDeeperLevelsAreObjectsReadInPlaceOrThroughTheCache) {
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
  // Flushed tables land in level 0 packed in memory, and compaction moves
  // them deeper as table objects.
  std::vector<TableDescriptor> tables;
  for (const auto& level : state.levels) tables.insert(tables.end(), level.begin(), level.end());
  ASSERT_FALSE(tables.empty());
  auto listed = backend->list_prefix(*family_prefix(ObjectFamily::Tables));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), r.flushed_table_objects.size());
  std::size_t objects = 0;
  for (const TableDescriptor& table : tables) {
    if (table.level == 0) {
      EXPECT_NE(dynamic_cast<const CompactTableSource*>(table.source.get()), nullptr);
      EXPECT_FALSE(r.flushed_table_objects.contains(table.identity));
    } else {
      const auto* source = dynamic_cast<const ImmutableTableSource*>(table.source.get());
      ASSERT_NE(source, nullptr);
      ASSERT_TRUE(std::holds_alternative<SharedLazyState>(source->reader().source));
      EXPECT_NE(source->reader().capabilities & kReaderCapFilter, 0);
      EXPECT_EQ(std::get<SharedLazyState>(source->reader().source)->in_place, views);
      EXPECT_TRUE(r.flushed_table_objects.contains(table.identity));
      ++objects;
    }
    // The table's first row reads back through its source.
    auto first = decode_internal_key(*table.first_key);
    ASSERT_TRUE(first);
    auto row = table.source->point_read(new_point_lookup_request(first->key, std::nullopt, std::nullopt));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->key, first->key);
  }
  // Reads in place skip the block cache; range reads go through it.
  ASSERT_GT(objects, 0u);
  ASSERT_NE(r.block_cache, nullptr);
  if (views) {
    EXPECT_EQ(r.block_cache->charged_bytes(), 0u);
  } else {
    EXPECT_GT(r.block_cache->charged_bytes(), 0u);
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

void expect_objects_match_runtime(const LoadedCache& c) {
  auto listed = c.backend->inner_view().list_prefix(*family_prefix(ObjectFamily::Tables));
  ASSERT_TRUE(listed);
  std::set<std::string> stored, tracked;
  for (const ObjectName& n : *listed) stored.insert(n.text());
  for (const auto& [identity, object] : c.runtime->flushed_table_objects) tracked.insert(object.text());
  EXPECT_EQ(stored, tracked) << "no output left behind, no tracked table gone";
  const BranchState& state = *registry_branch_entry(c.runtime->registry, seeded_branch_id())->state;
  for (const auto& level : state.levels) {
    for (const TableDescriptor& t : level) {
      if (t.level > 0) {
        EXPECT_TRUE(c.runtime->flushed_table_objects.contains(t.identity));
      }
    }
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A run of several steps lets each step's inputs go as the step installs,
// not at the run's end: an input of one step is deleted before a later
// step writes its outputs. Every key keeps its history throughout.
TEST(CacheCompactionSteps, InputsGoAsEachStepInstallsAndEveryKeyKeepsItsHistory) {
  LoadedCache c = loaded_cache();
  const ReadViewPtr before = lookup_branch_state(*c.runtime->branch_views.current(), seeded_branch_id());
  ASSERT_TRUE(before);
  expect_every_history(*before, c.keys);
  c.backend->log.clear();
  auto drained = run_cache_compaction(*c.runtime, seeded_branch_id(), CompactionRunMode::Drain, "drain", 64);
  ASSERT_TRUE(drained) << drained.error().message();
  const auto& log = c.backend->log;
  const auto first_delete = std::find_if(log.begin(), log.end(), [](const std::string& l) { return l[0] == 'd'; });
  const auto last_write = std::find_if(log.rbegin(), log.rend(), [](const std::string& l) { return l[0] == 'w'; });
  ASSERT_NE(first_delete, log.end()) << joined(log);
  ASSERT_NE(last_write, log.rend()) << joined(log);
  EXPECT_LT(first_delete - log.begin(), log.rend() - last_write - 1) << joined(log);
  // A view taken before the run still reads the tables it listed.
  expect_every_history(*before, c.keys);
  const ReadViewPtr after = lookup_branch_state(*c.runtime->branch_views.current(), seeded_branch_id());
  ASSERT_TRUE(after);
  expect_every_history(*after, c.keys);
  expect_objects_match_runtime(c);
}

// A run that fails at a later step keeps what its earlier steps installed:
// the published view and the branch state read every key's history, the
// failed step's outputs are gone and no table the branch lists is.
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
    expect_objects_match_runtime(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CacheTableObjects, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SharedViews") : std::string("RangeReads");
                         });

}  // namespace
}  // namespace velmor::storage
