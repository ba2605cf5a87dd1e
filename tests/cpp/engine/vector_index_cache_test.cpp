// The flat and HNSW index caches: charges, the capacity compared with
// "greater than", least-recently-used eviction, checksum mismatches and the
// independence of the two caches.

#include <gtest/gtest.h>

#include "engine/data/vector/vector_artifact_store.h"
#include "engine/data/vector_index/vector_index_cache.h"

namespace velmor::engine {
namespace {

// Checks how the flat and HNSW index caches charge, find and evict their entries. Charges are
// first computed from small artifacts, then a cache of capacity 100 is filled by hand, and finally
// both caches of one store are used side by side. The artifacts come from two small builders.
// insert takes the charge as an argument, so a nearly empty index can be entered at 268435457 to
// force an eviction without using that much memory.
VectorArtifactIdentity identity(std::string id, std::uint64_t dimension) {
  return VectorArtifactIdentity{std::move(id), {}, "default", "docs", 1, "src", {}, 1, dimension, VectorMetric::Cosine};
}

std::vector<VectorEntry> rows(std::size_t count, std::size_t dimension) {
  std::vector<VectorEntry> out;
  for (std::size_t i = 0; i < count; ++i) {
    VectorEntry e;
    e.key = "k" + std::to_string(i);
    e.embedding.assign(dimension, static_cast<float>(i + 1));
    out.push_back(std::move(e));
  }
  return out;
}

TEST(VectorIndexCache, ChargesFollowTheShapeOfTheArtifact) {
  // Each row costs 4 bytes per component plus 64: (4 x 3 + 64) x 10 = 760. The HNSW charge below
  // is 320 more per row, which makes 3960. Without rows the flat charge is 0, whatever the
  // identity holds.
  EXPECT_EQ(flat_index_charge(FlatVectorArtifact{identity("a", 3), rows(10, 3)}), 760u);
  EXPECT_EQ(hnsw_index_charge(HnswVectorArtifact{identity("a", 3), HnswArtifactConfig{1, 16, 16, 1}, rows(10, 3)}),
            3960u);
  EXPECT_EQ(flat_index_charge(FlatVectorArtifact{identity("a", 3), {}}), 0u);

  VectorArtifactStore store;
  SharedHnswIndex built = cache_hnsw_index(store, "h", 9, HnswVectorArtifact{identity("h", 3),
                                                                             HnswArtifactConfig{1, 16, 16, 1},
                                                                             rows(10, 3)});
  EXPECT_EQ(built->memory_estimate, 3960u);
  EXPECT_EQ(built->graph.size(), 10u);
  EXPECT_EQ(store.hnsw_cache().used(), 3960u);
  EXPECT_EQ(store.flat_cache().used(), 0u);
  EXPECT_EQ(store.flat_cache().capacity(), 268435456u);
  // Compares pointers, so the lookup must return the very index that was built, not an equal one.
  EXPECT_EQ(cached_hnsw_index(store, "h", 9), built);
}

TEST(VectorIndexCache, EvictsLeastRecentlyUsedOnlyAboveCapacity) {
  FlatIndexCache cache(100);
  auto index = [](std::string id) {
    return std::make_shared<const FlatVectorIndex>(FlatVectorIndex{FlatVectorArtifact{identity(std::move(id), 1), {}}});
  };
  EXPECT_EQ(cache.lookup("a", 1), nullptr);
  EXPECT_EQ(cache.used(), 0u);
  cache.insert("a", 1, index("a"), 40);
  cache.insert("b", 1, index("b"), 40);
  // The lookup matters beyond its result: it moves a behind b in the queue, which makes b the one
  // to leave when d arrives.
  ASSERT_NE(cache.lookup("a", 1), nullptr);  // a is now the most recent
  cache.insert("c", 1, index("c"), 20);      // 100: equal to the capacity, nothing leaves
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.used(), 100u);
  cache.insert("d", 1, index("d"), 1);  // 101: b, the least recent, leaves
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_EQ(cache.used(), 61u);
  EXPECT_EQ(cache.queue(), (std::deque<std::string>{"a", "c", "d"}));

  // Another checksum: no answer, the entry and its place stay.
  EXPECT_EQ(cache.lookup("c", 2), nullptr);
  EXPECT_EQ(cache.queue(), (std::deque<std::string>{"a", "c", "d"}));
  // Inserting it again replaces it and charges only the new one.
  cache.insert("c", 2, index("c"), 30);
  // The old charge of c goes before the new one counts: 61 - 20 + 30 = 71. The replaced entry also
  // moves to the recent end.
  EXPECT_EQ(cache.used(), 71u);
  EXPECT_NE(cache.lookup("c", 2), nullptr);
  EXPECT_EQ(cache.queue(), (std::deque<std::string>{"a", "d", "c"}));

  // An index larger than the whole cache evicts everything, itself included,
  // and still reaches its caller.
  auto huge = index("e");
  cache.insert("e", 1, huge, 101);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.used(), 0u);
  // Only the test still holds the index, so the cache has given up its own reference.
  EXPECT_EQ(huge.use_count(), 1);
}

TEST(VectorIndexCache, CapacityOfTheStoreCachesIsExact) {
  VectorArtifactStore store;
  auto index = std::make_shared<const FlatVectorIndex>(FlatVectorIndex{FlatVectorArtifact{identity("a", 1), {}}});
  store.flat_cache().insert("a", 1, index, 268435456);
  EXPECT_TRUE(store.flat_cache().contains("a"));
  // With a at exactly the capacity, b brings the total to 536870913. Evicting a leaves 268435457,
  // still one too many, so b leaves as well.
  store.flat_cache().insert("b", 1, index, 268435457);
  EXPECT_EQ(store.flat_cache().size(), 0u);
  EXPECT_EQ(store.flat_cache().used(), 0u);
}

TEST(VectorIndexCache, FlatAndHnswCachesAreIndependent) {
  VectorArtifactStore store;
  cache_flat_index(store, "x", 1, FlatVectorArtifact{identity("x", 2), rows(4, 2)});
  auto hnsw = std::make_shared<const HnswVectorIndex>(
      HnswVectorIndex{HnswVectorArtifact{identity("x", 2), HnswArtifactConfig{1, 2, 2, 1}, {}},
                      HnswGraph(VectorMetric::Cosine, 2, HnswBuildConfig{}), 0});
  store.hnsw_cache().insert("x", 1, hnsw, 268435457);  // evicts every HNSW entry, no flat one
  EXPECT_NE(cached_flat_index(store, "x", 1), nullptr);
  EXPECT_EQ(cached_hnsw_index(store, "x", 1), nullptr);
  EXPECT_EQ(store.flat_cache().used(), (4u * 2 + 64) * 4);
}

TEST(VectorIndexCache, AnEvictedIndexStaysValidForItsHolder) {
  VectorArtifactStore store;
  SharedFlatIndex held = cache_flat_index(store, "x", 1, FlatVectorArtifact{identity("x", 2), rows(4, 2)});
  std::weak_ptr<const FlatVectorIndex> watch = held;
  // Enters the same index under a second key with a charge above the capacity, so both x and y are
  // evicted and both cache references go.
  store.flat_cache().insert("y", 1, held, 268435457);
  EXPECT_EQ(cached_flat_index(store, "x", 1), nullptr);
  EXPECT_EQ(held->artifact.rows.size(), 4u);
  held.reset();
  // Had the cache kept a hidden reference, the index would outlive its last holder here.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmor::engine
