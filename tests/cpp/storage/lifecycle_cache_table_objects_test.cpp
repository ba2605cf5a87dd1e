// The cache runtime flushes frozen tables into compact in-memory tables at
// level 0; compaction writes deeper levels as table objects held by its
// in-memory backend. A backend that hands out shared views is read in place,
// past the block cache; one that only reads ranges goes through the cache.

#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "forwarding_backend.h"
#include "storage/backend/memory_backend.h"
#include "storage/names/object_layout.h"
#include "storage/cache/cache_runtime.h"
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

INSTANTIATE_TEST_SUITE_P(Backends, CacheTableObjects, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SharedViews") : std::string("RangeReads");
                         });

}  // namespace
}  // namespace velmor::storage
