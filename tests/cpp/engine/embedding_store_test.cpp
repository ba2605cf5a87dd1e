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

// Room made ahead of a write (of any size, with or without freed slots to
// reuse) changes nothing a store answers: the same operations with and
// without it leave the same slots, embeddings and search order.
TEST(EmbeddingStoreIndex, RoomMadeAheadChangesNoAnswer) {
  EmbeddingStore plain(3);
  EmbeddingStore reserved(3);
  std::mt19937 random(11);
  for (std::uint64_t step = 1; step <= 6000; ++step) {
    if (random() % 50 == 0) reserved.reserve(random() % 4 == 0 ? 0 : random() % 700);
    const std::string key = "k" + std::to_string(random() % 2000);
    if (random() % 4 == 0) {
      EXPECT_EQ(reserved.erase(key), plain.erase(key)) << key;
    } else {
      const float value = static_cast<float>(step % 97) - 48.0f;
      for (EmbeddingStore* store : {&plain, &reserved}) {
        store->put(VectorEntry{key, {value, 1.0f, -value / 3}, std::nullopt, step, step, step});
      }
    }
  }
  ASSERT_EQ(reserved.slot_count(), plain.slot_count());
  ASSERT_EQ(reserved.live_count(), plain.live_count());
  for (int k = 0; k < 2000; ++k) {
    const std::string key = "k" + std::to_string(k);
    const auto found = reserved.find(key);
    ASSERT_EQ(found, plain.find(key)) << key;
    if (found) {
      EXPECT_EQ(reserved.entry(*found), plain.entry(*found)) << key;
    }
  }
  const float query[] = {0.25f, -1.0f, 2.0f};
  for (const VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Euclidean, VectorMetric::DotProduct}) {
    auto expected = plain.best_slots(query, metric, plain.live_slots(), 25);
    auto answered = reserved.best_slots(query, metric, reserved.live_slots(), 25);
    ASSERT_TRUE(expected.has_value() && answered.has_value());
    ASSERT_EQ(answered->size(), expected->size());
    for (std::size_t i = 0; i < expected->size(); ++i) {
      EXPECT_EQ((*answered)[i].slot, (*expected)[i].slot);
      EXPECT_EQ((*answered)[i].score, (*expected)[i].score);
    }
  }
}

// A list put at once leaves the store as the same puts one by one, whether
// it comes as entries or as one commit's upserted entries with their
// revisions: batches that replace live keys, revive erased ones, repeat a
// key and add enough new ones to grow the index midway (no room made ahead).
TEST(EmbeddingStoreIndex, PutAllLeavesWhatPutsOneByOneLeave) {
  EmbeddingStore single(2);
  EmbeddingStore listed(2);
  EmbeddingStore committed(2);
  std::mt19937 random(5);
  std::uint64_t step = 0;
  for (std::uint64_t round = 0; round < 40; ++round) {
    for (int e = 0; e < 20; ++e) {
      const std::string key = "k" + std::to_string(random() % 1500);
      const bool erased = single.erase(key);
      EXPECT_EQ(listed.erase(key), erased) << key;
      EXPECT_EQ(committed.erase(key), erased) << key;
    }
    // One commit: every entry carries its version and timestamp.
    std::vector<VectorEntry> batch;
    const std::size_t size = random() % 4 == 0 ? 1 : random() % 300;
    for (std::size_t i = 0; i < size; ++i) {
      ++step;
      std::optional<json::Value> metadata;
      if (step % 3 == 0) metadata = json::Value(json::Object{{"n", json::Value(step)}});
      const auto value = static_cast<float>(step);
      batch.push_back(VectorEntry{"k" + std::to_string(random() % 1500), {value, -value}, std::move(metadata), step,
                                  round + 1, round + 100});
    }
    std::vector<VectorUpsertEntry> upserts;
    std::vector<std::uint64_t> revisions;
    for (const VectorEntry& one : batch) {
      single.put(one);
      upserts.push_back(VectorUpsertEntry{one.key, one.embedding, one.metadata});
      revisions.push_back(one.vector_revision);
    }
    listed.put_all(batch);
    committed.put_committed(upserts, revisions, round + 1, round + 100);
  }
  for (const EmbeddingStore* store : {&listed, &committed}) {
    ASSERT_EQ(store->slot_count(), single.slot_count());
    ASSERT_EQ(store->live_count(), single.live_count());
    for (int k = 0; k < 1500; ++k) {
      const std::string key = "k" + std::to_string(k);
      const auto found = store->find(key);
      ASSERT_EQ(found, single.find(key)) << key;
      EXPECT_EQ(store->deleted(key), single.deleted(key)) << key;
      if (found) {
        EXPECT_EQ(store->entry(*found), single.entry(*found)) << key;
      }
    }
  }
}

}  // namespace
}  // namespace velmor::engine
