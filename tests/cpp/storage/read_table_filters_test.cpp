// Point reads that pass tables by: the in-memory key filter of frozen tables,
// level-0 probes that end once no later table can hold a newer version, and
// deeper tables left unread when they cannot.
// Every test compares answers with and without the shortcut, since a filter
// or a stop that is wrong loses rows silently instead of failing.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "branch_test_support.h"
#include "core/hash_mix.h"
#include "storage/read/point_read.h"
#include "storage/table/in_place_key_index.h"
#include "storage/table/memory_key_filter.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Keys shaped like a table's: a long shared prefix, then digits.
Bytes shared_prefix_key(std::uint64_t n) {
  std::string k(40, 'p');
  k += std::to_string(1000000000 + n);
  return bytes_of(k);
}

TEST(MemoryKeyFilter, KeepsEveryKeyAndRulesOutMostOthers) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{20000}}) {
    std::vector<std::uint64_t> hashes;
    for (std::uint64_t i = 0; i < count; ++i) hashes.push_back(memory_key_hash(shared_prefix_key(2 * i)));
    const MemoryKeyFilter filter(hashes);
    for (std::uint64_t i = 0; i < count; ++i) ASSERT_TRUE(filter.may_contain(shared_prefix_key(2 * i))) << i;
    // Absent keys differ from present ones only in their last digit (or in
    // a byte inside the shared prefix): a hash that missed those bytes
    // would let nearly all of them through.
    std::size_t passed = 0;
    std::size_t probes = 0;
    for (std::uint64_t i = 0; i < std::max<std::size_t>(count, 2000); ++i) {
      passed += filter.may_contain(shared_prefix_key(2 * i + 1)) ? 1 : 0;
      Bytes inner = shared_prefix_key(2 * i);
      inner[static_cast<std::size_t>(i % 40)] = 'q';
      passed += filter.may_contain(inner) ? 1 : 0;
      probes += 2;
    }
    EXPECT_LT(passed * 100, probes * 3) << count << " keys: " << passed << " of " << probes << " absent keys passed";
  }
  const MemoryKeyFilter empty(std::span<const std::uint64_t>{});
  EXPECT_FALSE(empty.may_contain(shared_prefix_key(0)));
}

TEST(MemoryKeyFilter, APrefixHashGivesEveryKeyItsOwnHash) {
  // The prefix's words are mixed once per key length: keys whose lengths
  // change from one to the next, prefixes that end inside a word or on its
  // edge, and keys that are the prefix alone must all hash as alone.
  const std::string prefix(21, 'p');
  const std::vector<std::string> tails = {"", "1", "12345678", "123", "1234567890123", "9", "", "abcdefghijklmnopq", "x"};
  for (const std::size_t shared : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{16}, prefix.size()}) {
    MemoryKeyPrefixHash hash(shared);
    for (int round = 0; round < 2; ++round) {
      for (const std::string& tail : tails) {
        const Bytes key = bytes_of(prefix + tail);
        ASSERT_EQ(hash(key), memory_key_hash(key)) << shared << " " << tail;
      }
    }
  }
}

// The hash as it is defined: the key's length, then each whole little-endian
// word, then the bytes past the last whole word as one word zero-filled above
// them. Readers hash a key once and probe many tables with it, so every way
// of reaching it must give this.
std::uint64_t reference_key_hash(BytesView key) {
  constexpr std::uint64_t mul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x243F6A8885A308D3ull ^ (key.size() * mul);
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w = 0;
    for (std::size_t b = 0; b < 8; ++b) w |= static_cast<std::uint64_t>(key[i + b]) << (8 * b);
    h = (h ^ mix64(w)) * mul;
  }
  if (i < key.size()) {
    std::uint64_t w = 0;
    for (std::size_t b = 0; i + b < key.size(); ++b) w |= static_cast<std::uint64_t>(key[i + b]) << (8 * b);
    h = (h ^ mix64(w ^ 0xA5u)) * mul;
  }
  return mix64(h);
}

TEST(MemoryKeyFilter, KeysOfEveryLengthHashOnlyTheirOwnBytes) {
  // Keys of every length from 1 to 40 (each tail length, short keys below a
  // word included), each placed at every offset of a buffer whose other
  // bytes differ from run to run: a tail read that reached past either end
  // of the key, or shifted the wrong bytes in, would change its hash.
  for (std::size_t size = 1; size <= 40; ++size) {
    Bytes key(size);
    for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(0x30 + (i * 7 + size) % 64);
    const std::uint64_t want = reference_key_hash(key);
    for (std::size_t at = 0; at < 16; ++at) {
      for (const std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x5A}}) {
        Bytes buffer(at + size + 16, fill);
        std::copy(key.begin(), key.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        const BytesView placed(buffer.data() + at, size);
        ASSERT_EQ(memory_key_hash(placed), want) << size << " bytes at " << at;
        for (const std::size_t shared : {std::size_t{0}, size / 2, size}) {
          MemoryKeyPrefixHash prefix_hash(shared);
          ASSERT_EQ(prefix_hash(placed), want) << size << " bytes, " << shared << " shared";
        }
      }
    }
    // Each byte counts: a change to any one of them (the tail's last above
    // all) gives another hash.
    for (std::size_t i = 0; i < size; ++i) {
      Bytes other = key;
      other[i] ^= 0x01;
      ASSERT_NE(memory_key_hash(other), want) << size << " bytes, byte " << i;
    }
  }
}

// A store whose every commit becomes a frozen table.
TestStore rotating_store() {
  BranchRuntimeConfig config;
  config.active_rotation_bytes = 1;
  return TestStore(config);
}

std::optional<std::string> answer(const ReadView& v, const BranchId& b, std::string_view k, ReadTarget t) {
  auto found = read_view_lookup(v, lkey(b, k), t);
  EXPECT_TRUE(found.has_value()) << k;
  if (!found || !*found) return std::nullopt;
  return (**found).row.is_tombstone ? std::string("<deleted>") : text((**found).row.value);
}

TEST(FrozenTableFilter, ReadsAnswerAsWithoutItAtEveryTarget) {
  TestStore s = rotating_store();
  const BranchId b = s.seeded();
  // Several versions and a deletion inside one frozen table, keys spread
  // over three tables, and keys inside each table's range that it lacks.
  s.must_commit(b, {put("b", "1"), put("d", "1"), put("f", "1")}, 100);
  s.must_commit(b, {put("c", "2"), put("d", "2"), del("f")}, 200);
  s.must_commit(b, {put("d", "3"), put("h", "3")}, 300);
  const ReadView plain = s.view(b);
  ASSERT_EQ(plain.frozen.size(), 3u);

  ReadView filtered = s.view(b);
  for (const FrozenTable& f : filtered.frozen) {
    build_frozen_table_filter(f);
    ASSERT_NE(f.memory->key_index(), nullptr);
  }
  // The filter sits with the table's memory: every view of the table has it.
  for (const FrozenTable& f : plain.frozen) EXPECT_NE(f.memory->key_index(), nullptr);

  const ReadTarget targets[] = {ReadTarget::latest(), ReadTarget::at_version(1), ReadTarget::at_version(2),
                                ReadTarget::at_timestamp(250)};
  for (const ReadTarget t : targets) {
    for (const char* k : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
      // The unfiltered answer comes from the frozen tables' rows copied into
      // level-0 tables of their own, which no key filter touches.
      ReadView oracle = plain;
      oracle.frozen.clear();
      oracle.levels.edit().resize(1);
      for (std::size_t i = 0; i < plain.frozen.size(); ++i) {
        oracle.levels.edit()[0].push_back(memory_table_descriptor(0, bytes_of("t" + std::to_string(i)), b,
                                                                  frozen_table_rows(plain.frozen[i])));
      }
      EXPECT_EQ(answer(filtered, b, k, t), answer(oracle, b, k, t)) << k << " kind " << static_cast<int>(t.kind);
    }
  }
  EXPECT_EQ(answer(filtered, b, "d", ReadTarget::latest()), "3");
  EXPECT_EQ(answer(filtered, b, "f", ReadTarget::latest()), "<deleted>");
  EXPECT_EQ(answer(filtered, b, "f", ReadTarget::at_version(1)), "1");
}

TEST(FrozenTableFilter, RacingBuildersPublishOneFilter) {
  TestStore s = rotating_store();
  const BranchId b = s.seeded();
  std::vector<Op> ops;
  for (int i = 0; i < 2000; ++i) ops.push_back(put("k" + std::to_string(i), "v"));
  s.must_commit(b, ops);
  const ReadView v = s.view(b);
  ASSERT_EQ(v.frozen.size(), 1u);
  std::vector<std::thread> builders;
  for (int t = 0; t < 4; ++t) builders.emplace_back([&] { build_frozen_table_filter(v.frozen[0]); });
  for (auto& t : builders) t.join();
  const FrozenKeyIndex* filter = v.frozen[0].memory->key_index();
  ASSERT_NE(filter, nullptr);
  // A late builder finds the filter in place, and a second one is refused.
  build_frozen_table_filter(v.frozen[0]);
  EXPECT_EQ(v.frozen[0].memory->key_index(), filter);
  EXPECT_FALSE(v.frozen[0].memory->publish_key_index(std::make_unique<const FrozenKeyIndex>(
      FrozenKeyIndex{MemoryKeyFilter(std::vector<std::uint64_t>{}), InPlaceKeyIndex({}), {}})));
  EXPECT_EQ(v.frozen[0].memory->key_index(), filter);
  for (int i = 0; i < 2000; i += 97) EXPECT_EQ(answer(v, b, "k" + std::to_string(i), ReadTarget::latest()), "v") << i;
}

StorageRow row_at(const BranchId& b, std::string_view key, std::uint64_t version, std::string_view value) {
  StorageRow r;
  r.key = pkey(b, key);
  r.value = bytes_of(value);
  r.commit_version = version;
  r.timestamp = version * 100;
  return r;
}

// Level-0 tables, newest first, each given as its rows.
ReadView level_zero_view(TestStore& s, const BranchId& b, const std::vector<std::vector<StorageRow>>& tables) {
  ReadView v = s.view(b);
  v.levels.edit().resize(1);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    std::vector<KeyedRow> rows;
    for (const StorageRow& r : tables[i]) rows.push_back(keyed_row(r));
    std::sort(rows.begin(), rows.end(),
              [](const KeyedRow& x, const KeyedRow& y) { return compare_bytes(x.internal_key, y.internal_key) < 0; });
    v.levels.edit()[0].push_back(memory_table_descriptor(0, bytes_of("t" + std::to_string(i)), b, std::move(rows)));
  }
  return v;
}

TEST(LevelZeroProbes, EndOnlyWhenNoLaterTableCanHoldANewerVersion) {
  TestStore s;
  const BranchId b = s.seeded();
  // t0 spans versions 2..5, so at version 4 it may hold "k" and does not;
  // t2 is below t1 for "k" but t3, although later in the list, holds a newer
  // "m" than t0 (a table placed out of version order must still be read);
  // t1 and t2 hold "n" at the same version, where the earlier table wins.
  const ReadView v = level_zero_view(
      s, b,
      {{row_at(b, "k", 5, "k5"), row_at(b, "m", 2, "m2")},
       {row_at(b, "k", 3, "k3"), row_at(b, "n", 4, "n4-t1")},
       {row_at(b, "k", 1, "k1"), row_at(b, "n", 4, "n4-t2")},
       {row_at(b, "m", 7, "m7")}});
  struct Case {
    const char* key;
    ReadTarget target;
    std::optional<std::string> value;
    std::size_t table;
  };
  const Case cases[] = {
      {"k", ReadTarget::latest(), "k5", 0},           {"k", ReadTarget::at_version(4), "k3", 1},
      {"k", ReadTarget::at_version(2), "k1", 2},      {"k", ReadTarget::at_timestamp(399), "k3", 1},
      {"m", ReadTarget::latest(), "m7", 3},           {"m", ReadTarget::at_version(6), "m2", 0},
      {"n", ReadTarget::latest(), "n4-t1", 1},        {"k", ReadTarget::at_version(0), std::nullopt, 0},
      {"z", ReadTarget::latest(), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto found = read_view_get(v, lkey(b, c.key), c.target);
    ASSERT_TRUE(found.has_value()) << c.key;
    ASSERT_EQ(found->has_value(), c.value.has_value()) << c.key << " @" << c.target.value;
    if (!c.value) continue;
    EXPECT_EQ(text((**found).row.value), *c.value) << c.key << " @" << c.target.value;
    EXPECT_EQ((**found).source, RowSource::level_table(0, c.table)) << c.key << " @" << c.target.value;
  }
}

// Counts the point reads that reach a table.
class CountingFilterSource final : public TableSource {
 public:
  explicit CountingFilterSource(TableSourcePtr inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<StorageRow>, TableRuntimeError> point_read(
      const PointLookupRequest& request) const override {
    ++reads;
    return inner_->point_read(request);
  }
  std::expected<std::vector<KeyedRow>, TableRuntimeError> key_versions(BytesView physical_key) const override {
    return inner_->key_versions(physical_key);
  }
  TableRowCursorPtr open_cursor(std::optional<ScanRange> range) const override { return inner_->open_cursor(range); }
  std::uint64_t row_count() const override { return inner_->row_count(); }

  mutable std::size_t reads = 0;

 private:
  TableSourcePtr inner_;
};

TEST(DeeperLevelProbes, ReadATableOnlyWhenItMayHoldANewerVersion) {
  TestStore s;
  const BranchId b = s.seeded();
  // Level 1's one table holds "m" newer than level 0 does; level 2's first
  // table is older than everything above it, its second the newest of all,
  // so a stop judged by whole levels would read every level for every key.
  const std::vector<std::vector<std::vector<StorageRow>>> levels = {
      {{row_at(b, "k", 8, "k8"), row_at(b, "m", 2, "m2")}},
      {{row_at(b, "k", 3, "k3"), row_at(b, "m", 7, "m7"), row_at(b, "p", 4, "p4")}},
      {{row_at(b, "k", 1, "k1"), row_at(b, "p", 1, "p1")}, {row_at(b, "q", 9, "q9")}},
  };
  ReadView v = s.view(b);
  v.levels.edit().resize(levels.size());
  std::vector<std::shared_ptr<const CountingFilterSource>> counters;
  for (std::size_t n = 0; n < levels.size(); ++n) {
    for (std::size_t i = 0; i < levels[n].size(); ++i) {
      std::vector<KeyedRow> rows;
      for (const StorageRow& r : levels[n][i]) rows.push_back(keyed_row(r));
      TableDescriptor d = memory_table_descriptor(static_cast<BranchLevel>(n),
                                                  bytes_of("t" + std::to_string(n) + std::to_string(i)), b,
                                                  std::move(rows));
      auto counting = std::make_shared<const CountingFilterSource>(d.source);
      d.source = counting;
      counters.push_back(counting);
      v.levels.edit()[n].push_back(std::move(d));
    }
  }
  const CountingFilterSource& level_one = *counters[1];
  const CountingFilterSource& older_level_two = *counters[2];
  struct Case {
    const char* key;
    ReadTarget target;
    const char* value;
    RowSource source;
    bool reads_level_one;
    bool reads_older_level_two;
  };
  const Case cases[] = {
      {"k", ReadTarget::latest(), "k8", RowSource::level_table(0, 0), false, false},
      {"m", ReadTarget::latest(), "m7", RowSource::level_table(1, 0), true, false},
      {"p", ReadTarget::latest(), "p4", RowSource::level_table(1, 0), true, false},
      {"p", ReadTarget::at_version(3), "p1", RowSource::level_table(2, 0), true, true},
      {"k", ReadTarget::at_version(2), "k1", RowSource::level_table(2, 0), true, true},
      {"q", ReadTarget::latest(), "q9", RowSource::level_table(2, 1), false, false},
  };
  for (const Case& c : cases) {
    level_one.reads = 0;
    older_level_two.reads = 0;
    auto found = read_view_get(v, lkey(b, c.key), c.target);
    ASSERT_TRUE(found.has_value() && found->has_value()) << c.key << " @" << c.target.value;
    EXPECT_EQ(text((**found).row.value), c.value) << c.key << " @" << c.target.value;
    EXPECT_EQ((**found).source, c.source) << c.key << " @" << c.target.value;
    EXPECT_EQ(level_one.reads != 0, c.reads_level_one) << c.key << " @" << c.target.value;
    EXPECT_EQ(older_level_two.reads != 0, c.reads_older_level_two) << c.key << " @" << c.target.value;
  }
}

}  // namespace
}  // namespace velmor::storage

namespace velmor::storage {
namespace {

// Keys that share all 32 stored hash bits and keys that crowd into one
// bucket (and spill past the last bucket to the first) are still told
// apart by the caller's comparison, and every one is found.
TEST(InPlaceKeyIndex, FindsEveryKeyThroughCollisionsAndFullBuckets) {
  struct Shape {
    const char* name;
    std::uint64_t (*hash)(std::uint32_t);
  };
  const Shape shapes[] = {
      {"spread", [](std::uint32_t i) -> std::uint64_t { return memory_key_hash(shared_prefix_key(i)); }},
      // One stored tag for all, spread over buckets by the high bits.
      {"same tag", [](std::uint32_t i) -> std::uint64_t { return (memory_key_hash(shared_prefix_key(i)) & ~0xFFFFFFFFull) | 7; }},
      // A stored tag of all ones, the bits a free slot's entry holds: a tag
      // is never taken for a free slot.
      {"all-ones tag", [](std::uint32_t i) -> std::uint64_t { return memory_key_hash(shared_prefix_key(i)) | 0xFFFFFFFFull; }},
      // Same high bits: every key aims at the last bucket and wraps around.
      {"one bucket", [](std::uint32_t i) -> std::uint64_t { return ~0ull - (static_cast<std::uint64_t>(i) << 1); }},
  };
  for (const Shape& shape : shapes) {
    for (const std::uint32_t count : {1u, 5u, 40u, 3000u}) {
      std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;
      for (std::uint32_t i = 0; i < count; ++i) keys.emplace_back(shape.hash(i), 2 * i);
      const InPlaceKeyIndex index(keys);
      for (std::uint32_t i = 0; i < count; ++i) {
        // The entry stands for the key: a match is the entry of this key.
        const std::uint32_t found = index.find(shape.hash(i), [&](std::uint32_t e) { return e == 2 * i; });
        ASSERT_EQ(found, 2 * i) << shape.name << " " << count << " keys, key " << i;
      }
      // A hash no key has, and a key whose hash matches but whose bytes do not.
      EXPECT_EQ(index.find(shape.hash(count), [&](std::uint32_t e) { return e == 2 * count; }), InPlaceKeyIndex::kNone)
          << shape.name;
      EXPECT_EQ(index.find(shape.hash(0), [](std::uint32_t) { return false; }), InPlaceKeyIndex::kNone) << shape.name;
    }
  }
}

}  // namespace
}  // namespace velmor::storage
