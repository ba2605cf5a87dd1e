/*
 * Checks a sharded cache of table blocks for eviction order, refused inserts, slot reuse, dropping
 * whole tables and splitting capacity. Most tests use a single shard, so that one eviction order
 * and one set of counters can be worked out by hand. Keys come from a table name and an offset,
 * and each insert states its own charge, which need not be the value's size. The larger tests run
 * the cache beside a reference, either a list and map model or a second cache filled the same way,
 * and compare the two.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <random>

#include "storage/table/block_cache.h"

namespace velmor::storage {
namespace {

// The offset fills two fields of the key, so two keys from here are equal just when both table
// name and offset are.
TableBlockCacheKey cache_key(std::uint64_t offset, std::string_view table = "t") {
  return TableBlockCacheKey{bytes_of(table), BlockCacheEntryKind::FrameBytes, offset, 10,
                            static_cast<std::uint32_t>(offset)};
}
// Each call allocates a new object, and shared pointers compare by address, so a test that
// compares values proves it got the very object stored, not an equal copy.
BlockCacheValue cache_value(std::size_t n) { return std::make_shared<const Bytes>(n, 1); }

// One shard of 100 bytes holding ten-byte entries.
class BlockCacheTest : public ::testing::Test {
 protected:
  // The inner braces make a list of one capacity; parentheses would make a vector of 100 zeros
  // instead.
  TableBlockCache cache{std::vector<std::uint64_t>{100}};
  // Inserts the half-open range, so fill(0, 10) adds keys 0 to 9. A failed assertion here returns
  // from fill alone; the calling test goes on.
  void fill(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i) ASSERT_EQ(cache.get_or_insert(cache_key(i), cache_value(10), 10)->kind,
                                                        CacheInsertKind::Inserted);
  }
};

TEST_F(BlockCacheTest, EvictsLeastRecentlyUsedFirst) {
  fill(0, 10);
  ASSERT_NE(cache.get(cache_key(0)), nullptr);  // 0 becomes the most recent
  EXPECT_TRUE(cache.contains(cache_key(1)));     // membership does not refresh 1
  // The shard is full at 10 entries of 10 bytes, used in the order 1, 2, ... 9, 0. Entries 10 and
  // 11 each need ten bytes, so 1 goes, then 2.
  fill(10, 12);
  EXPECT_TRUE(cache.contains(cache_key(0)));
  EXPECT_FALSE(cache.contains(cache_key(1)));
  EXPECT_FALSE(cache.contains(cache_key(2)));
  EXPECT_TRUE(cache.contains(cache_key(3)));
  const auto stats = cache.shard_stats(0);
  EXPECT_EQ(stats.evicted, 2u);
  // The one get is the hit; the contains calls leave this counter alone.
  EXPECT_EQ(stats.lookup_hits, 1u);
  EXPECT_EQ(stats.charged_bytes, 100u);
}

TEST_F(BlockCacheTest, InsertIfRoomRefusesWithoutEvicting) {
  fill(0, 10);
  auto outcome = cache.insert_if_room(cache_key(50), cache_value(10), 10);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, CacheInsertKind::NoRoom);
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_TRUE(cache.contains(cache_key(i)));
  // A key already held answers Present even in a full shard, and hands back the cached value
  // rather than the one offered.
  auto present = cache.insert_if_room(cache_key(3), cache_value(10), 10);
  EXPECT_EQ(present->kind, CacheInsertKind::Present);
  EXPECT_EQ(present->value, cache.get_uncounted(cache_key(3)));
  // A charge of 200 can never fit a shard of 100, so it is turned away before anything is evicted
  // for it: the ten entries remain.
  EXPECT_EQ(cache.get_or_insert(cache_key(99), cache_value(200), 200)->kind, CacheInsertKind::TooLarge);
  EXPECT_EQ(cache.shard_stats(0).entries, 10u);
  // A zero charge is an error, not an insert kind, even though the value itself holds a byte.
  auto zero = cache.get_or_insert(cache_key(98), cache_value(1), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "table range field cache_charge is invalid");
}

// A long random run of lookups, insertions, evictions and table
// invalidations, checked against a plain LRU list: the index must find every
// entry through all the removals that shift others back, and never one that
// left.
TEST(BlockCache, ChurnAgreesWithAnLruModel) {
  // Each entry is charged 1, so the capacity in bytes is also the number of entries, which lets
  // the model compare its size with it.
  constexpr std::size_t kCapacity = 700;
  TableBlockCache cache{std::vector<std::uint64_t>{kCapacity}};
  // The fixed seed makes each run the same, so the op number printed by a failure can be reached
  // again.
  std::mt19937_64 rng(7);
  // Maps each number to its own key: 13 becomes offset 2 * 16384 in table-d.
  auto pool_key = [](std::uint64_t n) {
    // Offsets a block apart, as a table's are, over a few tables.
    return cache_key((n / 5) * 16384, std::string("table-") + static_cast<char>('a' + n % 5));
  };
  constexpr std::uint64_t kPool = 3000;
  std::list<std::uint64_t> lru;  // least recent first
  // List iterators stay valid while other nodes are removed or a node is spliced, so touch can
  // reorder the list without updating the map.
  std::map<std::uint64_t, std::pair<std::list<std::uint64_t>::iterator, BlockCacheValue>> model;
  auto touch = [&](std::uint64_t n) { lru.splice(lru.end(), lru, model.at(n).first); };
  for (int op = 0; op < 60000; ++op) {
    const std::uint64_t n = rng() % kPool;
    // About 70% insertions, 29.5% lookups and 0.5% invalidations; rare enough that the cache can
    // fill up again between them.
    const int what = static_cast<int>(rng() % 1000);
    if (what < 700) {
      BlockCacheValue v = cache_value(1);
      auto outcome = cache.get_or_insert(pool_key(n), v, 1);
      ASSERT_TRUE(outcome.has_value());
      if (model.contains(n)) {
        ASSERT_EQ(outcome->kind, CacheInsertKind::Present) << op;
        ASSERT_EQ(outcome->value, model.at(n).second) << op;
        touch(n);
      } else {
        ASSERT_EQ(outcome->kind, CacheInsertKind::Inserted) << op;
        if (model.size() == kCapacity) {
          // The map entry goes first, because pop_front destroys the number that names it.
          model.erase(lru.front());
          lru.pop_front();
        }
        lru.push_back(n);
        model.emplace(n, std::make_pair(std::prev(lru.end()), v));
      }
    } else if (what < 995) {
      const BlockCacheValue got = cache.get(pool_key(n));
      if (model.contains(n)) {
        ASSERT_EQ(got, model.at(n).second) << op;
        touch(n);
      } else {
        ASSERT_EQ(got, nullptr) << op;
      }
    } else {
      const std::string table = std::string("table-") + static_cast<char>('a' + n % 5);
      std::uint64_t dropped = 0;
      for (auto it = model.begin(); it != model.end();) {
        if (it->first % 5 != n % 5) {
          ++it;
          continue;
        }
        // The list node is erased before the map entry, which holds the only iterator to it.
        lru.erase(it->second.first);
        it = model.erase(it);
        ++dropped;
      }
      ASSERT_EQ(cache.invalidate_table(bytes_of(table)), dropped) << op;
    }
    if (op % 5000 == 0) {
      // Membership does not refresh an entry, so this sweep over the whole pool leaves the
      // eviction order as the model has it.
      for (std::uint64_t k = 0; k < kPool; ++k) ASSERT_EQ(cache.contains(pool_key(k)), model.contains(k)) << op;
      ASSERT_EQ(cache.shard_stats(0).entries, model.size()) << op;
    }
  }
}

TEST(BlockCache, RemovedSlotsAreReusedBeforeTheSlabGrows) {
  TableBlockCache cache{std::vector<std::uint64_t>{1000}};
  for (std::uint64_t i = 0; i < 4; ++i) cache.get_or_insert(cache_key(i, "a"), cache_value(10), 10);
  for (std::uint64_t i = 0; i < 3; ++i) cache.get_or_insert(cache_key(i, "b"), cache_value(10), 10);
  std::vector<std::uint32_t> b_slots;
  for (std::uint64_t i = 0; i < 3; ++i) b_slots.push_back(*cache.slot_of(cache_key(i, "b")));
  EXPECT_EQ(cache.invalidate_table(bytes_of("b")), 3u);
  // One call that dropped three entries raises this counter by one.
  EXPECT_EQ(cache.shard_stats(0).invalidated, 1u);
  std::vector<std::uint32_t> reused;
  for (std::uint64_t i = 0; i < 3; ++i) {
    cache.get_or_insert(cache_key(i, "c"), cache_value(10), 10);
    reused.push_back(*cache.slot_of(cache_key(i, "c")));
  }
  // The most recently freed slot (the last removed) comes back first; no new slot.
  std::sort(b_slots.begin(), b_slots.end());
  // Both lists are sorted, so this compares which slots came back, not their order.
  std::vector<std::uint32_t> sorted = reused;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, b_slots);
  cache.get_or_insert(cache_key(9, "c"), cache_value(10), 10);
  // Seven entries took slots 0 to 6 and the "c" keys refilled the three freed, so the next one
  // opens slot 7.
  EXPECT_EQ(*cache.slot_of(cache_key(9, "c")), 7u);
  // With no table to retain everything goes: 4 of "a" and 4 of "c".
  EXPECT_EQ(cache.retain_table_blocks({}), 8u);
  EXPECT_EQ(cache.charged_bytes(), 0u);
}

// Dropping several tables in one pass leaves the cache as one call per table
// would: the same entries go, the same ones stay, and every shard's counters
// agree. A table named twice, or holding nothing, counts as it would alone.
TEST(BlockCache, OnePassOverSeveralTablesAgreesWithOneCallPerTable) {
  const std::vector<std::string_view> tables = {"a", "bb", "c", "dd", "e"};
  // Both caches get the same inserts in the same order, so any difference later comes from how the
  // tables were dropped.
  auto filled = [&] {
    auto cache = std::make_unique<TableBlockCache>(std::vector<std::uint64_t>{400, 400, 400});
    for (std::uint64_t i = 0; i < 60; ++i) {
      (void)cache->get_or_insert(cache_key(i, tables[i % tables.size()]), cache_value(10), 10);
    }
    return cache;
  };
  struct Case {
    const char* what;
    std::vector<std::string_view> dropped;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {"c"}},
      {"several, out of order", {"dd", "a", "e"}},
      {"one named twice and one never cached", {"bb", "zz", "bb"}},
      {"all", {"e", "dd", "c", "bb", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto one_by_one = filled();
    auto batched = filled();
    std::uint64_t expected = 0;
    // A repeated or unknown table adds 0: the second "bb" finds its entries already gone.
    for (std::string_view table : c.dropped) expected += one_by_one->invalidate_table(bytes_of(table));
    std::vector<Bytes> ids;
    for (std::string_view table : c.dropped) ids.push_back(bytes_of(table));
    // The views point into ids, which must outlive the call.
    const std::vector<BytesView> views(ids.begin(), ids.end());
    EXPECT_EQ(batched->invalidate_tables(views), expected);
    for (std::uint64_t i = 0; i < 60; ++i) {
      const TableBlockCacheKey key = cache_key(i, tables[i % tables.size()]);
      EXPECT_EQ(batched->contains(key), one_by_one->contains(key)) << i;
    }
    for (std::size_t shard = 0; shard < batched->shard_count(); ++shard) {
      const BlockCacheShardStats x = batched->shard_stats(shard);
      const BlockCacheShardStats y = one_by_one->shard_stats(shard);
      EXPECT_EQ(x.invalidated, y.invalidated) << shard;
      EXPECT_EQ(x.entries, y.entries) << shard;
      EXPECT_EQ(x.charged_bytes, y.charged_bytes) << shard;
    }
  }
}

TEST(BlockCache, ShardsSplitTheCapacityEvenly) {
  auto cache = new_table_block_cache(1'000'003, 8);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->shard_count(), 8u);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < 8; ++i) total += cache->shard_stats(i).capacity_bytes;
  // 1,000,003 is 8 * 125,000 + 3; the sum shows the remainder is not lost.
  EXPECT_EQ(total, 1'000'003u);
  // Split 64 ways, 100,000 bytes would leave about 1,562 a shard; the count falls to one instead.
  EXPECT_EQ(new_table_block_cache(100'000, 64)->shard_count(), 1u);
  // Zero capacity gives a null pointer rather than an empty cache, so a caller must check before
  // use.
  EXPECT_EQ(new_table_block_cache(0, 8), nullptr);
}

}  // namespace
}  // namespace velmor::storage
