#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/keys/byte_order.h"
#include "storage/table/memory_arena.h"
#include "storage/table/memory_skiplist.h"
#include "storage/table/mutable_table.h"
#include "storage/table/point_lookup.h"

namespace velmor::storage {
namespace {

std::string key_text(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%07d", i);
  return buf;
}

std::vector<std::string> walk(const MemorySkiplist& list) {
  std::vector<std::string> out;
  for (const SkiplistNode* n = list.first(); n; n = n->next(0)) out.emplace_back(text_of(n->key()));
  return out;
}

// A large arena switches to whole huge-page blocks: every allocation must
// still be aligned, inside memory of its own, and kept until the arena goes,
// across the switch and across block ends.
TEST(MemoryArena, AllocationsStayWholeAcrossTheSwitchToHugeBlocks) {
  MemoryArena arena;
  struct Taken {
    std::uint8_t* at;
    std::size_t size;
  };
  std::vector<Taken> taken;
  std::size_t requested = 0;
  std::mt19937 rng(3);
  // Sizes around a row's, with a few large ones that get blocks of their own.
  while (arena.reserved_bytes() < MemoryArena::kHugeBlocksFrom + 3 * MemoryArena::kHugeBlockSize) {
    const std::size_t size = rng() % 64 == 0 ? MemoryArena::kBlockSize / 2 : 1 + rng() % 300;
    std::uint8_t* at = arena.allocate(size);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(at) % alignof(void*), 0u);
    std::memset(at, static_cast<int>(taken.size() & 0xff), size);
    taken.push_back({at, size});
    requested += size;
  }
  EXPECT_GE(arena.reserved_bytes(), requested);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const auto expected = static_cast<std::uint8_t>(i & 0xff);
    const Taken& t = taken[i];
    ASSERT_TRUE(std::all_of(t.at, t.at + t.size, [&](std::uint8_t b) { return b == expected; })) << i;
  }
  // Past the switch a block runs out and the next one starts on a huge-page
  // boundary, so the kernel can back it with one page.
  std::uint8_t* previous = arena.allocate(1000);
  std::size_t fresh_blocks = 0;
  for (std::size_t i = 0; i < 2 * MemoryArena::kHugeBlockSize / 1000 + 2; ++i) {
    std::uint8_t* at = arena.allocate(1000);
    if (at != previous + 1000) {
      ++fresh_blocks;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % MemoryArena::kHugeBlockSize, 0u);
    }
    previous = at;
  }
  EXPECT_GE(fresh_blocks, 1u);
}

// Huge blocks of a released arena are kept for the next large arena while a
// runtime (an ArenaBlockReuse) is open, and are handed back dirty: a skiplist
// built on them must read exactly what was written to it, whatever the table
// before it left there.
TEST(MemoryArena, HugeBlocksOfAReleasedTableServeTheNextOneDirty) {
  ArenaBlockReuse open_runtime;
  auto block_of = [](const void* at) {
    return reinterpret_cast<std::uintptr_t>(at) & ~std::uintptr_t{MemoryArena::kHugeBlockSize - 1};
  };
  // Fills a skiplist past the switch to huge blocks; returns the keys in
  // order and the huge blocks its nodes went to.
  auto fill = [&](MemoryArena& arena, MemorySkiplist& list, std::uint32_t seed, char value) {
    std::set<std::string> keys;
    std::set<std::uintptr_t> blocks;
    std::mt19937 rng(seed);
    while (arena.reserved_bytes() < MemoryArena::kHugeBlocksFrom + 2 * MemoryArena::kHugeBlockSize) {
      const std::string k = key_text(static_cast<int>(rng() % 10'000'000));
      const bool huge = arena.reserved_bytes() > MemoryArena::kHugeBlocksFrom;
      auto inserted = list.insert(view_of(k), view_of(std::string(120, value)), MemoryRowFields{});
      if (!inserted.inserted) continue;
      keys.insert(k);
      if (huge) blocks.insert(block_of(inserted.node));
    }
    return std::pair{std::vector<std::string>(keys.begin(), keys.end()), blocks};
  };
  std::set<std::uintptr_t> released;
  {
    MemoryArena arena;
    MemorySkiplist list(arena);
    released = fill(arena, list, 1, 'a').second;
  }
  ASSERT_FALSE(released.empty());
  MemoryArena arena;
  MemorySkiplist list(arena);
  auto [keys, blocks] = fill(arena, list, 2, 'b');
  std::size_t reused = 0;
  for (std::uintptr_t block : blocks) reused += released.count(block);
  EXPECT_GT(reused, 0u);
  EXPECT_EQ(walk(list), keys);
  for (const SkiplistNode* n = list.first(); n; n = n->next(0)) {
    ASSERT_EQ(text_of(n->value()), std::string(120, 'b'));
  }
}

TEST(MemorySkiplist, KeepsByteOrderWhateverTheInsertionOrder) {
  MemoryArena arena;
  MemorySkiplist list(arena);
  EXPECT_EQ(list.first(), nullptr);
  EXPECT_EQ(list.last(), nullptr);
  std::vector<int> order(2000);
  for (int i = 0; i < 2000; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order) {
    const std::string k = key_text(i);
    ASSERT_TRUE(list.insert(view_of(k), view_of("v" + k), MemoryRowFields{}).inserted);
  }
  const auto keys = walk(list);
  ASSERT_EQ(keys.size(), 2000u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(text_of(list.last()->key()), key_text(1999));
  // Seek lands on the first key not below; find wants the exact key.
  EXPECT_EQ(text_of(list.seek(view_of("k0000500x"))->key()), key_text(501));
  EXPECT_EQ(list.seek(view_of("l")), nullptr);
  EXPECT_EQ(list.find(view_of("k0000500x")), nullptr);
  ASSERT_NE(list.find(view_of(key_text(500))), nullptr);
  EXPECT_EQ(text_of(list.find(view_of(key_text(500)))->value()), "v" + key_text(500));
  // A prefix sorts before its extensions and empty values are kept.
  ASSERT_TRUE(list.insert(view_of("k"), BytesView(), MemoryRowFields{}).inserted);
  EXPECT_EQ(text_of(list.first()->key()), "k");
  EXPECT_TRUE(list.first()->value().empty());
}

// Searches compare only past the bytes both search bounds share with the
// key, a word at a time. Keys here share a long prefix and then differ at
// every position around the word edges, inside the shared prefix too, with
// bytes above 0x7f, zero bytes and keys that are prefixes of others; every
// seek and find must agree with a plain ordered set.
TEST(MemorySkiplist, SeeksAgreeWithByteOrderWhereKeysShareLongPrefixes) {
  MemoryArena arena;
  MemorySkiplist list(arena);
  std::set<std::string> model;
  std::mt19937 rng(29);
  const std::string prefix = std::string(16, '\x7f') + "api" + std::string(1, '\0') + "\x20" + "0000000000";
  auto random_key = [&] {
    std::string k = prefix;
    switch (rng() % 4) {
      case 0: {  // one byte changed inside the shared prefix
        const std::size_t at = rng() % prefix.size();
        k[at] = static_cast<char>(rng() % 2 ? 0xff : 0x00);
        break;
      }
      case 1: k.resize(rng() % (prefix.size() + 1)); break;  // a prefix of the common part
      default: break;
    }
    const std::size_t tail = rng() % 20;
    for (std::size_t i = 0; i < tail; ++i) {
      const unsigned r = rng() % 5;
      k.push_back(static_cast<char>(r == 0 ? 0x00 : r == 1 ? 0xff : '0' + rng() % 3));
    }
    return k;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string k = random_key();
    const bool fresh = model.insert(k).second;
    EXPECT_EQ(list.insert(view_of(k), view_of("v"), MemoryRowFields{}).inserted, fresh) << i;
  }
  ASSERT_EQ(walk(list), std::vector<std::string>(model.begin(), model.end()));
  for (int i = 0; i < 3000; ++i) {
    const std::string probe = random_key();
    const auto expected = model.lower_bound(probe);
    const SkiplistNode* found = list.seek(view_of(probe));
    if (expected == model.end()) {
      EXPECT_EQ(found, nullptr) << i;
    } else {
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(text_of(found->key()), *expected) << i;
    }
    EXPECT_EQ(list.find(view_of(probe)) != nullptr, model.contains(probe)) << i;
  }
}

// Planned group inserts must leave exactly the list plain inserts leave and
// answer each insert the same way, in a list past the size where planning
// starts. Groups mix random keys, keys already present, a key repeated
// inside the group, keys right next to each other (so an earlier insert of
// the group lands between a later key and its planned predecessor, at
// every level) and ascending runs that follow the finger.
TEST(MemorySkiplist, PlannedGroupInsertsMatchPlainInserts) {
  MemoryArena plain_arena;
  MemoryArena grouped_arena;
  MemorySkiplist plain(plain_arena);
  MemorySkiplist grouped(grouped_arena);
  std::mt19937 rng(41);
  const std::string prefix = std::string(16, '\x05') + "graph" + std::string(1, '\0') + "g";
  auto random_key = [&] { return prefix + std::to_string(rng() % 1000003); };
  std::vector<std::string> present;
  for (std::size_t i = 0; i < MemorySkiplist::kPlanFromNodes + 2000; ++i) {
    const std::string k = random_key();
    const bool fresh = plain.insert(view_of(k), view_of("v"), MemoryRowFields{}).inserted;
    EXPECT_EQ(grouped.insert(view_of(k), view_of("v"), MemoryRowFields{}).inserted, fresh);
    if (fresh) present.push_back(k);
  }
  std::array<MemorySkiplist::Plan, MemorySkiplist::kGroupSize> plans;
  for (int group = 0; group < 3000; ++group) {
    std::vector<std::string> keys;
    const std::string base = present[rng() % present.size()];
    switch (group % 4) {
      case 0:  // random, one already present, one repeated
        for (std::size_t i = 0; i + 2 < plans.size(); ++i) keys.push_back(random_key());
        keys.push_back(base);
        keys.push_back(keys.front());
        break;
      case 1:  // neighbours of one key, shuffled
        for (std::size_t i = 0; i < plans.size(); ++i) keys.push_back(base + std::string(1 + i % 3, static_cast<char>('a' + i)));
        std::shuffle(keys.begin(), keys.end(), rng);
        break;
      case 2:  // an ascending run right after the last insert
        for (std::size_t i = 0; i < plans.size(); ++i) keys.push_back(base + "~" + std::to_string(100 + i));
        break;
      default:  // fewer keys than a group
        for (int i = 0; i < 5; ++i) keys.push_back(random_key());
        break;
    }
    std::vector<BytesView> views;
    for (const auto& k : keys) views.push_back(view_of(k));
    grouped.plan(views, plans);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto a = plain.insert(views[i], view_of(keys[i]), MemoryRowFields{});
      const auto b = grouped.insert_planned(plans[i], views[i], view_of(keys[i]), MemoryRowFields{});
      ASSERT_EQ(a.inserted, b.inserted) << group << " " << i;
      ASSERT_EQ(text_of(a.node->key()), text_of(b.node->key())) << group << " " << i;
      if (a.inserted) present.push_back(keys[i]);
    }
  }
  ASSERT_EQ(walk(grouped), walk(plain));
  // A reader finds every key, walking the upper levels the inserts linked.
  for (const auto& k : present) ASSERT_NE(grouped.find(view_of(k)), nullptr) << k;
}

TEST(MemorySkiplist, DuplicateKeysAreRefusedAndRemovedKeysCanReturn) {
  MemoryArena arena;
  MemorySkiplist list(arena);
  ASSERT_TRUE(list.insert(view_of("a"), view_of("1"), MemoryRowFields{.sequence = 0}).inserted);
  ASSERT_TRUE(list.insert(view_of("b"), view_of("2"), MemoryRowFields{.sequence = 1}).inserted);
  auto again = list.insert(view_of("a"), view_of("other"), MemoryRowFields{.sequence = 2});
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(text_of(again.node->value()), "1");  // the first row stays untouched
  EXPECT_TRUE(list.remove(view_of("a")));
  EXPECT_FALSE(list.remove(view_of("a")));
  EXPECT_EQ(walk(list), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(list.insert(view_of("a"), view_of("3"), MemoryRowFields{.sequence = 2}).inserted);
  EXPECT_EQ(walk(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text_of(list.first()->value()), "3");
}

KeyedRow version_row(std::string_view k, std::uint64_t version) {
  BranchId::Bytes b{};
  b[0] = 5;
  StorageRow r;
  r.key = *new_physical_key(BranchId(b), "api", 0x20, view_of(k));
  r.commit_version = version;
  r.timestamp = version * 10;
  r.value = bytes_of(std::string(k) + std::to_string(version));
  return keyed_row(std::move(r));
}

TEST(MemorySkiplist, VersionsOfOneKeyComeNewestFirstAndSurviveTheRoundTrip) {
  MutableTable t = new_mutable_table();
  for (std::uint64_t v : {4u, 1u, 9u, 6u}) ASSERT_TRUE(mutable_table_insert(t, version_row("key", v)));
  ASSERT_TRUE(mutable_table_insert(t, version_row("ke", 2)));
  ASSERT_TRUE(mutable_table_insert(t, version_row("keyz", 3)));
  EXPECT_FALSE(mutable_table_insert(t, version_row("key", 6)).has_value());
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const KeyedRow& r : mutable_table_rows(t)) {
    seen.emplace_back(std::string(text_of(r.row.key.user_key)), r.row.commit_version);
    // Every field comes back as it went in.
    EXPECT_EQ(r.row, version_row(text_of(r.row.key.user_key), r.row.commit_version).row) << seen.back().first;
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"ke", 2}, {"key", 9}, {"key", 6}, {"key", 4}, {"key", 1}, {"keyz", 3}}));
}

// One writer inserts while readers walk: every walk is strictly ascending,
// every node reached is whole (its value matches its key) and no walk ever
// sees fewer rows than an earlier one.
TEST(MemorySkiplist, ReadersWalkWithoutLocksWhileTheWriterInserts) {
  MemoryArena arena;
  MemorySkiplist list(arena);
  constexpr int kRows = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::size_t previous = 0;
      bool last_pass = false;
      while (!last_pass) {
        last_pass = done.load(std::memory_order_acquire);
        std::size_t count = 0;
        BytesView before;
        for (const SkiplistNode* n = list.first(); n; n = n->next(0)) {
          if (count > 0 && compare_bytes(before, n->key()) >= 0) ++failures;
          if (text_of(n->value()) != "v" + std::string(text_of(n->key()))) ++failures;
          before = n->key();
          ++count;
        }
        if (count < previous) ++failures;
        previous = count;
        if (last_pass && count != static_cast<std::size_t>(kRows)) ++failures;
      }
    });
  }
  std::vector<int> order(kRows);
  for (int i = 0; i < kRows; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  for (int i : order) {
    const std::string k = key_text(i);
    list.insert(view_of(k), view_of("v" + k), MemoryRowFields{});
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(walk(list).size(), static_cast<std::size_t>(kRows));
}

// Every level is a sorted sublist of level 0: walking level 0, each node's
// link at a level it reaches is the next node that also reaches it. A wrong
// splice from a stale insert path breaks this even where level 0 looks right.
void expect_levels_consistent(const MemorySkiplist& list) {
  std::vector<const SkiplistNode*> nodes;
  for (const SkiplistNode* n = list.first(); n; n = n->next(0)) nodes.push_back(n);
  for (int level = 1; level < MemorySkiplist::kMaxHeight; ++level) {
    const SkiplistNode* expected_next = nullptr;
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      if ((*it)->height() <= level) continue;
      ASSERT_EQ((*it)->next(level), expected_next) << "level " << level << " at " << text_of((*it)->key());
      expected_next = *it;
    }
  }
}

// Inserts reuse the last insert's path when the key lies above it. Ascending
// runs that start anywhere (before, inside and after what is stored, landing
// between existing keys), single keys out of order, duplicates of the last,
// earlier and later keys, and removes between runs: the list must always
// match a plain ordered set, at every level, while readers walk it.
TEST(MemorySkiplist, AscendingRunsMixedWithOtherKeysDuplicatesAndRemovesKeepEveryLevel) {
  MemoryArena arena;
  MemorySkiplist list(arena);
  std::set<std::string> model;
  std::mt19937 rng(41);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      bool last_pass = false;
      while (!last_pass) {
        last_pass = done.load(std::memory_order_acquire);
        BytesView before;
        bool first = true;
        for (const SkiplistNode* n = list.first(); n; n = n->next(0)) {
          if (!first && compare_bytes(before, n->key()) >= 0) ++failures;
          if (text_of(n->value()) != "v" + std::string(text_of(n->key()))) ++failures;
          before = n->key();
          first = false;
        }
        // A seek of a key just walked past lands on it or a later key. It may
        // find none: the writer removes keys, and the last one walked may
        // have been the greatest.
        if (!first) {
          const SkiplistNode* at = list.seek(before);
          if (at != nullptr && compare_bytes(at->key(), before) < 0) ++failures;
        }
      }
    });
  }
  auto put = [&](int i, const char* what) {
    const std::string k = key_text(i);
    const bool fresh = model.insert(k).second;
    const auto ins = list.insert(view_of(k), view_of("v" + k), MemoryRowFields{});
    ASSERT_EQ(ins.inserted, fresh) << what << " " << k;
    ASSERT_NE(ins.node, nullptr);
    ASSERT_EQ(text_of(ins.node->key()), k) << what;
  };
  for (int round = 0; round < 60; ++round) {
    // An ascending run with a random stride from a random start.
    const int start = static_cast<int>(rng() % 50000);
    const int stride = 1 + static_cast<int>(rng() % 7);
    const int length = static_cast<int>(rng() % 400);
    for (int j = 0; j < length; ++j) {
      put(start + j * stride, "run");
      if (rng() % 50 == 0) put(start + j * stride, "repeat of the last");
      if (j > 0 && rng() % 50 == 0) put(start + (j - 1) * stride, "repeat of an earlier");
    }
    // Out-of-order keys: below the run, inside it and above it.
    for (int j = 0; j < 20; ++j) put(static_cast<int>(rng() % 60000), "scattered");
    if (!model.empty() && rng() % 3 == 0) {
      // A key ahead of the finger that is already stored.
      auto at = model.lower_bound(key_text(start + length * stride));
      if (at != model.end()) put(std::stoi(at->substr(1)), "stored ahead");
    }
    if (round % 4 == 1) {
      // The key just inserted removed, then keys above it: the last insert's
      // path stood on the removed node. Sometimes a stored key follows.
      const int fresh = 60000 + round * 10 - static_cast<int>(rng() % 2) * 59000;
      if (!model.contains(key_text(fresh))) {
        put(fresh, "fresh");
        EXPECT_TRUE(list.remove(view_of(key_text(fresh))));
        model.erase(key_text(fresh));
        put(fresh + 1, "above a removed newest");
        put(fresh + 2, "above a removed newest");
      }
    }
    if (round % 4 == 3) {
      // Removes, then a run from just above a removed key.
      for (int j = 0; j < 30 && !model.empty(); ++j) {
        auto at = model.lower_bound(key_text(static_cast<int>(rng() % 60000)));
        if (at == model.end()) continue;
        const std::string k = *at;
        EXPECT_TRUE(list.remove(view_of(k))) << k;
        model.erase(at);
        const int base = std::stoi(k.substr(1));
        for (int m = 0; m < 3; ++m) put(base + m, "after a remove");
      }
    }
    if (HasFatalFailure()) break;
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(walk(list), std::vector<std::string>(model.begin(), model.end()));
  expect_levels_consistent(list);
  for (int i = 0; i < 2000; ++i) {
    const std::string probe = key_text(static_cast<int>(rng() % 61000));
    const auto expected = model.lower_bound(probe);
    const SkiplistNode* found = list.seek(view_of(probe));
    if (expected == model.end()) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(text_of(found->key()), *expected);
    }
  }
}

TEST(MemorySkiplist, RowFieldsSurviveTheCompactHeader) {
  // The expiry sits in the payload only when it is set; the key and value
  // after it must come back whole, in order, beside nodes without one.
  MemoryArena arena;
  MemorySkiplist list(arena);
  struct Case {
    std::string key;
    std::string value;
    MemoryRowFields fields;
  };
  const Case cases[] = {
      {"a", "plain", {1, 10, 0, false}},
      {"b", "expiring", {2, 20, 0xFFFFFFFFFFFFFFFFull, false}},
      {"c", "", {3, 30, 0, true}},                     // a deletion: empty value
      {"d", "short-lived", {4, 40, 1, true}},          // both flags at once
      {std::string("e\0\0", 3), "nul key", {UINT64_MAX, UINT64_MAX, 7, false}},
  };
  // Inserted backwards so links are spliced, not appended.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
    ASSERT_TRUE(list.insert(view_of(it->key), view_of(it->value), it->fields).inserted);
  }
  const SkiplistNode* n = list.first();
  for (const Case& c : cases) {
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(text_of(n->key()), c.key);
    EXPECT_EQ(text_of(n->value()), c.value);
    EXPECT_EQ(n->sequence(), c.fields.sequence);
    EXPECT_EQ(n->timestamp(), c.fields.timestamp);
    EXPECT_EQ(n->expiry(), c.fields.expiry);
    EXPECT_EQ(n->tombstone(), c.fields.tombstone);
    const MemoryRowFields f = n->fields();
    EXPECT_EQ(f.expiry, c.fields.expiry);
    EXPECT_EQ(f.sequence, c.fields.sequence);
    n = n->next(0);
  }
  EXPECT_EQ(n, nullptr);
  // An empty key sorts first and keeps its value.
  ASSERT_TRUE(list.insert(BytesView(), view_of("empty key"), MemoryRowFields{9, 90, 5, false}).inserted);
  EXPECT_TRUE(list.first()->key().empty());
  EXPECT_EQ(text_of(list.first()->value()), "empty key");
  EXPECT_EQ(list.first()->expiry(), 5u);
  EXPECT_EQ(list.find(BytesView()), list.first());
}

TEST(MutableTable, ArenaHoldsARowInLittleMoreThanItsBytes) {
  MutableTable t = new_mutable_table();
  std::uint64_t payload = 0;
  for (int i = 0; i < 20000; ++i) {
    KeyedRow r = version_row(key_text(i), 1);
    r.row.value.resize(100, 'x');
    payload += r.internal_key.size() + r.row.value.size();
    ASSERT_TRUE(mutable_table_insert(t, r));
  }
  // Node header, about 1.33 links and alignment: well under 80 bytes a row.
  EXPECT_LT(t.memory->reserved_bytes(), payload + 20000 * 80);
}

}  // namespace
}  // namespace velmor::storage
