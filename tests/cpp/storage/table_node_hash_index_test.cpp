#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/keys/byte_order.h"
#include "storage/table/memory_key_filter.h"
#include "storage/table/memory_skiplist.h"
#include "storage/table/mutable_table.h"
#include "storage/table/node_hash_index.h"
#include "storage/table/point_lookup.h"

namespace velmor::storage {
namespace {

BranchId branch() {
  BranchId::Bytes b{};
  b[0] = 5;
  return BranchId(b);
}

PhysicalKey physical(int i) {
  return *new_physical_key(branch(), "api", 0x20, view_of("key" + std::to_string(i)));
}

KeyedRow version_row(int key, std::uint64_t version) {
  StorageRow r;
  r.key = physical(key);
  r.commit_version = version;
  r.timestamp = version * 10;
  r.is_tombstone = version % 7 == 0;
  if (!r.is_tombstone) r.value = bytes_of(std::to_string(key) + "@" + std::to_string(version));
  return keyed_row(std::move(r));
}

// Inserts `batch` in the order given with one batch call, as a commit does.
::testing::AssertionResult insert_batch(const MutableTable& t, const std::vector<KeyedRow>& batch) {
  std::vector<BytesView> keys;
  std::vector<StorageRow> rows;
  for (const KeyedRow& r : batch) {
    keys.emplace_back(r.internal_key);
    rows.push_back(r.row);
  }
  std::size_t inserted = 0;
  if (!mutable_table_insert_rows(t, keys, rows, inserted)) return ::testing::AssertionFailure() << "batch refused";
  return ::testing::AssertionSuccess();
}

// What a point read must answer: the newest row of the key within the
// bounds among the rows the handle sees, found by walking them all.
std::optional<std::uint64_t> expected_version(const std::vector<KeyedRow>& visible, int key,
                                              std::optional<std::uint64_t> max_version,
                                              std::optional<std::uint64_t> max_timestamp) {
  const Bytes want = encode_physical_key(physical(key));
  for (const KeyedRow& r : visible) {
    if (!bytes_equal(internal_key_physical_part(r.internal_key), want)) continue;
    if (max_version && r.row.commit_version > *max_version) continue;
    if (max_timestamp && r.row.timestamp > *max_timestamp) continue;
    return r.row.commit_version;
  }
  return std::nullopt;
}

void expect_lookups_match_rows(const MutableTable& handle, int keys, std::uint64_t versions) {
  const std::vector<KeyedRow> visible = mutable_table_rows(handle);
  struct Bound {
    std::optional<std::uint64_t> version, timestamp;
  };
  const Bound bounds[] = {{}, {versions / 2, {}}, {{}, versions * 10 / 3}, {1, {}}, {versions + 5, 15}};
  for (int key = 0; key < keys + 3; ++key) {  // the last three were never written
    for (const Bound& b : bounds) {
      PointLookupRequest request = new_point_lookup_request(physical(key), b.version, b.timestamp);
      const MemoryPointLookup hit = mutable_table_point_lookup(handle, request);
      const auto want = expected_version(visible, key, b.version, b.timestamp);
      ASSERT_EQ(hit.row.has_value(), want.has_value()) << "key " << key;
      if (!want) continue;
      ASSERT_EQ(hit.row->commit_version, *want) << "key " << key;
      const KeyedRow expected = version_row(key, *want);
      EXPECT_EQ(hit.row->value, expected.row.value);
      EXPECT_EQ(hit.row->is_tombstone, expected.row.is_tombstone);
    }
  }
}

// Point reads go through the hash index. Versions of a key arrive in any
// order (an older one after a newer must not take the key's entry), one at
// a time and in planned groups, a view captured midway keeps seeing its own
// rows, and a rolled-back batch that removed a key's newest version, or its
// only one, hands the key back to its next version or makes it absent.
TEST(NodeHashIndex, PointReadsAgreeWithTheRowsThroughVersionsViewsAndRollback) {
  constexpr int kKeys = 600;
  constexpr std::uint64_t kVersions = 12;
  std::vector<std::pair<int, std::uint64_t>> writes;
  for (int k = 0; k < kKeys; ++k) {
    for (std::uint64_t v = 1; v <= 1 + static_cast<std::uint64_t>(k % 4) * 3; v += 3) writes.emplace_back(k, v);
  }
  std::shuffle(writes.begin(), writes.end(), std::mt19937(3));
  MutableTable t = new_mutable_table();
  const std::size_t half = writes.size() / 2;
  for (std::size_t i = 0; i < half; ++i) ASSERT_TRUE(mutable_table_insert(t, version_row(writes[i].first, writes[i].second)));
  const MutableTable view = capture_mutable_table(t);
  // The rest in planned groups, as a batch commit inserts them.
  std::vector<KeyedRow> rest;
  for (std::size_t i = half; i < writes.size(); ++i) rest.push_back(version_row(writes[i].first, writes[i].second));
  ASSERT_TRUE(insert_batch(t, rest));
  expect_lookups_match_rows(t, kKeys, kVersions);
  expect_lookups_match_rows(view, kKeys, kVersions);

  // A batch of newer versions for some keys and a key of its own, rolled back.
  const MutableTableStats before = mutable_table_stats(t);
  std::vector<Bytes> undo;
  for (int k : {0, 1, 2, 3, 50, kKeys + 1}) {
    const KeyedRow r = version_row(k, 40);
    ASSERT_TRUE(mutable_table_insert(t, r));
    undo.push_back(r.internal_key);
  }
  PointLookupRequest newest = new_point_lookup_request(physical(kKeys + 1), std::nullopt, std::nullopt);
  ASSERT_TRUE(mutable_table_point_lookup(t, newest).row.has_value());
  mutable_table_remove_keys(t, before, undo);
  expect_lookups_match_rows(t, kKeys, kVersions);
  // Removing the newest versions of keys whose entry they were: the older
  // ones answer again, and a key written back after its removal is found.
  std::vector<Bytes> newest_of;
  for (int k : {3, 7, 11}) newest_of.push_back(version_row(k, 1 + static_cast<std::uint64_t>(k % 4) * 3).internal_key);
  newest_of.push_back(version_row(4, 1).internal_key);  // key 4's only version
  mutable_table_remove_keys(t, mutable_table_stats(t), newest_of);
  expect_lookups_match_rows(t, kKeys, kVersions);
  ASSERT_TRUE(mutable_table_insert(t, version_row(4, 1)));
  expect_lookups_match_rows(t, kKeys, kVersions);
}

// Batches in key order, as commits insert them: a row whose neighbours in
// the table belong to other keys is indexed without a key compare, which
// must not happen for a row that lands beside another version of its key,
// newer or older, already in the table or earlier in the same batch.
TEST(NodeHashIndex, SortedBatchesBesideOtherVersionsKeepEachKeysNewest) {
  constexpr int kKeys = 900;
  constexpr std::uint64_t kVersions = 12;
  MutableTable t = new_mutable_table();
  // Every third key already has versions 3 and 9.
  for (int k = 0; k < kKeys; k += 3) {
    for (std::uint64_t v : {3, 9}) ASSERT_TRUE(mutable_table_insert(t, version_row(k, v)));
  }
  auto insert_sorted = [&](std::vector<KeyedRow> batch) {
    std::sort(batch.begin(), batch.end(),
              [](const KeyedRow& a, const KeyedRow& b) { return bytes_less(a.internal_key, b.internal_key); });
    ASSERT_TRUE(insert_batch(t, batch));
  };
  // New keys between the old ones, one version each or two in one batch;
  // old keys get a version between theirs, one newer, or one older.
  std::vector<KeyedRow> batch;
  for (int k = 0; k < kKeys; ++k) {
    if (k % 3 != 0) {
      batch.push_back(version_row(k, 2));
      if (k % 5 == 0) batch.push_back(version_row(k, 5));
    } else {
      batch.push_back(version_row(k, k % 2 == 0 ? 11 : (k % 4 == 1 ? 6 : 1)));
    }
  }
  insert_sorted(batch);
  expect_lookups_match_rows(t, kKeys, kVersions);
  // A second sorted batch of newer versions for every other key.
  batch.clear();
  for (int k = 0; k < kKeys; k += 2) batch.push_back(version_row(k, 12));
  insert_sorted(batch);
  expect_lookups_match_rows(t, kKeys, kVersions);
}

// The index used directly over a skiplist, with arrays past a small size
// refilled by hashing each key again: every key is found with its newest
// node through many growths; removed keys leave markers that probes for
// other keys pass (a removal must not cut a run of slots short), and
// growth drops them; absent keys are absent.
TEST(NodeHashIndex, GrowthAndRemovalsKeepEveryEntryWhetherPlacedByTagOrByHash) {
  for (const int placed_by_tag : {NodeHashIndex::kTagBits, 7}) {
    MemoryArena arena;
    MemorySkiplist list(arena);
    NodeHashIndex index(placed_by_tag);
    auto internal = [](int key, std::uint8_t version) {
      std::string k = "physical-" + std::to_string(key);
      k.append(7, '\0');
      k.push_back(static_cast<char>(0xff - version));  // newer versions sort first
      return k;
    };
    auto physical_of = [](int key) { return "physical-" + std::to_string(key); };
    auto hash = [&](int key) { return memory_key_hash(view_of(physical_of(key))); };
    auto insert = [&](int key) {
      // Version 1, then 2 (newer, takes the entry), then 0 (older, does not).
      for (std::uint8_t version : {1, 2, 0}) {
        const std::string k = internal(key, version);
        auto insertion = list.insert(view_of(k), view_of("v"), MemoryRowFields{});
        ASSERT_TRUE(insertion.inserted);
        index.note_inserted(hash(key), insertion.node);
      }
    };
    auto remove = [&](int key, std::initializer_list<std::uint8_t> versions) {
      for (std::uint8_t version : versions) {
        const std::string k = internal(key, version);
        const SkiplistNode* node = list.find(view_of(k));
        if (node == nullptr) continue;
        const SkiplistNode* successor = node->next(0);
        ASSERT_TRUE(list.remove(view_of(k)));
        index.note_removed(hash(key), node, successor);
      }
    };
    constexpr int kKeys = 3000;
    auto expect_all = [&](int keys, const char* when) {
      for (int key = 0; key < keys + 50; ++key) {
        const SkiplistNode* found = index.find(hash(key), view_of(physical_of(key)));
        if (key >= keys || key % 5 == 0) {
          EXPECT_EQ(found, nullptr) << key << " " << when << ", placed by tag up to " << placed_by_tag;
          continue;
        }
        ASSERT_NE(found, nullptr) << key << " " << when << ", placed by tag up to " << placed_by_tag;
        const std::uint8_t newest = key < kKeys && key % 3 == 0 ? 0 : 2;  // only the first keys lost versions
        EXPECT_EQ(text_of(found->key()), internal(key, newest)) << key << " " << when;
      }
    };
    std::vector<int> order(kKeys);
    for (int i = 0; i < kKeys; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (int key : order) insert(key);
    for (int key : order) {
      if (key % 3 == 0) remove(key, {2, 1});    // its entry passes to the next version, twice
      if (key % 5 == 0) remove(key, {2, 1, 0});  // all its versions go: absent
    }
    ASSERT_TRUE(index.usable());
    expect_all(kKeys, "after the removals");
    // Enough new keys to grow the index again, past the markers.
    const std::size_t bytes = index.byte_size();
    for (int key = kKeys; key < 3 * kKeys; ++key) {
      if (key % 5 != 0) insert(key);
    }
    EXPECT_GT(index.byte_size(), bytes);
    expect_all(3 * kKeys, "after growing");
  }
}

// Arrays of a table of a few hundred thousand keys are mapped apart in huge
// pages and, past 2^19 slots, filled by hashing each key again: every key
// still finds its newest node through them, removed ones none, whichever
// way the arrays are placed.
TEST(NodeHashIndex, LargeArraysKeepEveryEntry) {
  for (const int placed_by_tag : {NodeHashIndex::kTagBits, 7}) {
    MemoryArena arena;
    MemorySkiplist list(arena);
    NodeHashIndex index(placed_by_tag);
    constexpr int kKeys = 250000;
    auto physical_of = [](int key) { return "large-" + std::to_string(key); };
    auto internal = [&](int key, std::uint8_t version) {
      std::string k = physical_of(key);
      k.append(7, '\0');
      k.push_back(static_cast<char>(0xff - version));
      return k;
    };
    auto hash = [&](int key) { return memory_key_hash(view_of(physical_of(key))); };
    std::vector<int> order(kKeys);
    for (int i = 0; i < kKeys; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    for (int key : order) {
      const int versions = key % 4 == 0 ? 2 : 1;
      for (std::uint8_t version = 0; version < versions; ++version) {
        auto insertion = list.insert(view_of(internal(key, version)), view_of("v"), MemoryRowFields{});
        ASSERT_TRUE(insertion.inserted);
        index.note_inserted(hash(key), insertion.node);
      }
      if (key % 7 == 0) {
        const std::string k = internal(key, 0);
        const SkiplistNode* node = list.find(view_of(k));
        const SkiplistNode* successor = node->next(0);
        ASSERT_TRUE(list.remove(view_of(k)));
        index.note_removed(hash(key), node, successor);
      }
    }
    ASSERT_TRUE(index.usable());
    EXPECT_GE(index.byte_size(), std::size_t{4} << 20);  // the last array alone is mapped apart
    for (int key = 0; key < kKeys + 100; ++key) {
      const SkiplistNode* found = index.find(hash(key), view_of(physical_of(key)));
      const bool present = key < kKeys && (key % 7 != 0 || key % 4 == 0);
      ASSERT_EQ(found != nullptr, present) << key << ", placed by tag up to " << placed_by_tag;
      if (present) {
        ASSERT_EQ(text_of(found->key()), internal(key, key % 4 == 0 ? 1 : 0)) << key;
      }
    }
  }
}

// Readers look keys up without a lock while the writer inserts and the
// index grows under them: every key the writer had finished before a reader
// started looking must be found, whole. With arrays past 2^7 slots tagged
// by the hash's low bits, readers also cross from arrays tagged by its top
// bits into those while they probe.
void readers_find_finished_keys_while_the_index_grows(int placed_by_tag) {
  MemoryArena arena;
  MemorySkiplist list(arena);
  NodeHashIndex index(placed_by_tag);
  constexpr int kKeys = 40000;
  auto physical_of = [](int key) { return "p" + std::to_string(key * 7919 % 100003); };
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 random(static_cast<unsigned>(r));
      for (int n = finished.load(std::memory_order_acquire); n < kKeys; n = finished.load(std::memory_order_acquire)) {
        if (n == 0) continue;
        const int key = static_cast<int>(random() % static_cast<unsigned>(n));
        const std::string p = physical_of(key);
        const SkiplistNode* node = index.find(memory_key_hash(view_of(p)), view_of(p));
        if (node == nullptr || text_of(node->value()) != "value of " + p) ++failures;
      }
    });
  }
  for (int key = 0; key < kKeys; ++key) {
    const std::string p = physical_of(key);
    const std::string k = p + std::string(8, '\0');
    auto insertion = list.insert(view_of(k), view_of("value of " + p), MemoryRowFields{});
    if (!insertion.inserted) ++failures;  // no early return while readers run
    index.note_inserted(memory_key_hash(view_of(p)), insertion.node);
    finished.store(key + 1, std::memory_order_release);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0) << "placed by tag up to " << placed_by_tag;
}

TEST(NodeHashIndex, ReadersFindFinishedKeysWhileTheIndexGrows) {
  for (const int placed_by_tag : {NodeHashIndex::kTagBits, 7}) readers_find_finished_keys_while_the_index_grows(placed_by_tag);
}

}  // namespace
}  // namespace velmor::storage
