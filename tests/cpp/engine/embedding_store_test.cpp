// The key index of a collection's embedding store: keys found, replaced and
// erased in any order, freed slots reused, while the index grows and while
// erasures leave holes in the middle of probe runs.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "engine/data/vector/embedding_store.h"

namespace velmor::engine {
namespace {

VectorEntry entry(const std::string& key, float value, std::uint64_t revision) {
  return VectorEntry{key, {value, -value}, std::nullopt, revision, 1, 1};
}

TEST(EmbeddingStoreIndex, TracksKeysThroughPutsAndErasesAgainstAModel) {
  EmbeddingStore store(2);
  std::map<std::string, std::uint64_t> model;  // key -> revision of its live row
  std::mt19937 random(7);
  // Few distinct keys over many operations: the index grows, erases punch
  // holes into long probe runs and freed slots are handed out again.
  for (std::uint64_t step = 1; step <= 20000; ++step) {
    const std::string key = "k" + std::to_string(random() % 3000);
    if (random() % 3 == 0) {
      EXPECT_EQ(store.erase(key), model.erase(key) == 1) << key;
      EXPECT_TRUE(store.deleted(key));
    } else {
      store.put(entry(key, static_cast<float>(step), step));
      model[key] = step;
      EXPECT_FALSE(store.deleted(key));
    }
  }
  EXPECT_EQ(store.live_count(), model.size());
  EXPECT_LE(store.slot_count(), 3000u);
  for (int k = 0; k < 3000; ++k) {
    const std::string key = "k" + std::to_string(k);
    const auto found = store.find(key);
    const auto expected = model.find(key);
    ASSERT_EQ(found.has_value(), expected != model.end()) << key;
    if (!found) continue;
    const EmbeddingSlot& slot = store.slot(*found);
    EXPECT_EQ(slot.key, key);
    EXPECT_EQ(slot.vector_revision, expected->second);
    EXPECT_EQ(store.embedding(*found), (std::vector<float>{static_cast<float>(expected->second),
                                                           -static_cast<float>(expected->second)}));
  }
  EXPECT_FALSE(store.find("").has_value());
  EXPECT_FALSE(store.find("k3000").has_value());
}

TEST(EmbeddingStoreIndex, EmptyStoreAndEmptyKey) {
  EmbeddingStore store(2);
  EXPECT_FALSE(store.find("a").has_value());
  EXPECT_FALSE(store.erase("a"));
  store.put(entry("", 1, 1));
  ASSERT_TRUE(store.find("").has_value());
  EXPECT_TRUE(store.erase(""));
  EXPECT_FALSE(store.find("").has_value());
  EXPECT_EQ(store.live_count(), 0u);
}

}  // namespace
}  // namespace velmor::engine
