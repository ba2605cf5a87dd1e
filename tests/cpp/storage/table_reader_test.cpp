#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "storage/base/byte_io.h"
#include "storage/format/table_object_parse.h"
#include "storage/table/compaction/compaction_merge.h"
#include "storage/table/frame_buffer_pool.h"
#include "storage/table/immutable_table.h"
#include "storage/table/point_lookup.h"
#include "storage/table/table_source.h"
#include "directory_test_support.h"
#include "forwarding_backend.h"
#include "storage/backend/memory_backend.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using table_test::make_row;
using table_test::table_pkey;
using table_test::sorted_rows;

struct Variant {
  bool compress;
  std::uint64_t rows_per_block;
  std::uint32_t target;
  bool filter;
  // Off: the plain data block layout of tables written before the compact one.
  bool compact = true;
};

std::vector<std::string> walk(TableRowCursor& c, std::expected<void, TableRuntimeError> first) {
  std::vector<std::string> out;
  if (!first) {
    out.push_back("error");
    return out;
  }
  while (c.valid()) {
    const KeyedRow& r = *c.row();
    out.push_back(std::string(text_of(r.row.key.user_key)) + "@" + std::to_string(r.row.commit_version) + "=" +
                  std::string(text_of(r.row.value)));
    if (!c.advance()) {
      out.push_back("error");
      break;
    }
  }
  return out;
}

std::vector<std::string> scan(const TableSource& source, std::optional<ScanRange> range) {
  auto cursor = source.open_cursor(range);
  auto first = cursor->rewind();
  return walk(*cursor, std::move(first));
}

// The same through the cursor of a job that reads the table once (a count, a
// compaction): it walks each block entry by entry and reads tables in files
// through a mapping.
std::vector<std::string> pass_scan(const TableSource& source, std::optional<ScanRange> range) {
  auto cursor = source.open_pass_cursor(range);
  auto first = cursor->rewind();
  return walk(*cursor, std::move(first));
}

// The rows inside `range`, as walk() writes them: a filter of the rows that
// shares no code with any cursor's test of where a range ends.
std::vector<std::string> filtered(const std::vector<KeyedRow>& rows, const ScanRange& range) {
  std::vector<std::string> out;
  for (const KeyedRow& r : rows) {
    if (!scan_range_contains(range, r.internal_key)) continue;
    out.push_back(std::string(text_of(r.row.key.user_key)) + "@" + std::to_string(r.row.commit_version) + "=" +
                  std::string(text_of(r.row.value)));
  }
  return out;
}

TableArtifact build(std::vector<KeyedRow> rows, const Variant& v) {
  TableBuilderOptions options;
  options.compress_data_blocks = v.compress;
  options.rows_per_block = v.rows_per_block;
  options.target_data_block_size = v.target;
  options.filter_bits_per_key = v.filter ? std::optional<std::uint64_t>(10) : std::nullopt;
  options.compact_data_blocks = v.compact;
  auto artifact = build_table_artifact(options, "table-under-test", std::move(rows));
  EXPECT_TRUE(artifact.has_value()) << (artifact ? "" : artifact.error().message());
  return std::move(*artifact);
}

// The five reader forms a table can be read through.
std::vector<std::shared_ptr<const ImmutableTableSource>> readers(const TableArtifact& artifact,
                                                                 const SharedBlockCache& cache) {
  std::vector<std::shared_ptr<const ImmutableTableSource>> out;
  // Over the rows the table was built from, as a fork or checkpoint install
  // keeps them, with the object's own filter when it has one.
  auto from_artifact = open_table_reader_from_artifact(artifact.facts, artifact.bytes, table_test::artifact_rows(artifact), false,
                                                       false);
  EXPECT_TRUE(from_artifact.has_value()) << (from_artifact ? "" : from_artifact.error().message());
  out.push_back(
      std::make_shared<ImmutableTableSource>(std::make_shared<ImmutableTableReader>(std::move(*from_artifact))));
  auto from_bytes = open_table_reader_from_bytes("t", artifact.bytes, false, false);
  EXPECT_TRUE(from_bytes.has_value()) << (from_bytes ? "" : from_bytes.error().message());
  out.push_back(std::make_shared<ImmutableTableSource>(std::make_shared<ImmutableTableReader>(std::move(*from_bytes))));
  auto bytes = std::make_shared<const Bytes>(artifact.bytes);
  auto lazy = read_table_source_range(bytes_range_source(bytes), "lazy-plain", false, true);
  EXPECT_TRUE(lazy.has_value()) << (lazy ? "" : lazy.error().message());
  out.push_back(std::make_shared<ImmutableTableSource>(std::make_shared<ImmutableTableReader>(std::move(*lazy))));
  auto cached = read_table_source_range(bytes_range_source(bytes), "lazy-cached", false, true);
  EXPECT_TRUE(cached.has_value());
  auto attached = attach_table_block_cache(std::move(*cached), cache);
  EXPECT_TRUE(attached.has_value());
  EXPECT_EQ(attached->capabilities & kReaderCapCache, kReaderCapCache);
  out.push_back(std::make_shared<ImmutableTableSource>(std::make_shared<ImmutableTableReader>(std::move(*attached))));
  // In place: checked at open, then read without copies and past any cache.
  auto in_place = read_table_source_range(shared_view_range_source(bytes), "lazy-in-place", false, true);
  EXPECT_TRUE(in_place.has_value()) << (in_place ? "" : in_place.error().message());
  auto uncached = attach_table_block_cache(std::move(*in_place), cache);
  EXPECT_TRUE(uncached.has_value());
  EXPECT_EQ(uncached->capabilities & kReaderCapCache, 0);
  out.push_back(std::make_shared<ImmutableTableSource>(std::make_shared<ImmutableTableReader>(std::move(*uncached))));
  return out;
}

class TableRoundTrip : public ::testing::TestWithParam<Variant> {};

TEST_P(TableRoundTrip, ReadsBackExactlyAsTheRowsInMemory) {
  const Variant v = GetParam();
  const std::vector<KeyedRow> rows = sorted_rows(40, 4, 30);
  const MemoryTableSource oracle(rows);
  TableArtifact artifact = build(rows, v);
  EXPECT_EQ(artifact.facts.row_count, rows.size());
  EXPECT_EQ(artifact.facts.byte_count, artifact.bytes.size());
  EXPECT_GT(artifact.facts.data_block_count, 1u);
  auto cache = new_table_block_cache(1 << 20, 4);

  for (int pass = 0; pass < 2; ++pass) {  // the second pass reads through a warm cache
    for (const auto& reader : readers(artifact, cache)) {
      // Point reads of every key (and of absent keys between them) at every bound.
      for (std::size_t k = 0; k <= 80; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "key%06zu", k);
        for (std::optional<std::uint64_t> version : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1),
                                                     std::optional<std::uint64_t>(4), std::optional<std::uint64_t>(7),
                                                     std::optional<std::uint64_t>(10),
                                                     std::optional<std::uint64_t>(100)}) {
          for (std::optional<std::uint64_t> ts : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(65)}) {
            const PointLookupRequest request = new_point_lookup_request(table_pkey(name), version, ts);
            auto got = reader->point_read(request);
            auto want = oracle.point_read(request);
            ASSERT_TRUE(got.has_value()) << got.error().message();
            ASSERT_EQ(got->has_value(), want->has_value()) << name;
            if (*want) {
              EXPECT_EQ(**got, **want);
            }
          }
        }
        auto versions = reader->key_versions(encode_physical_key(table_pkey(name)));
        ASSERT_TRUE(versions.has_value());
        auto want = oracle.key_versions(encode_physical_key(table_pkey(name)));
        ASSERT_EQ(versions->size(), want->size());
        for (std::size_t i = 0; i < want->size(); ++i) EXPECT_EQ((*versions)[i].row, (*want)[i].row);
      }
      EXPECT_EQ(scan(*reader, std::nullopt), scan(oracle, std::nullopt));
      EXPECT_EQ(pass_scan(*reader, std::nullopt), scan(oracle, std::nullopt));
      // Forward scans with bounds, across block boundaries.
      Bytes prefix = encode_physical_key(table_pkey(""));
      prefix.resize(prefix.size() - 2);
      std::mt19937 rng(9);
      for (int i = 0; i < 40; ++i) {
        char lo[32];
        char hi[32];
        std::snprintf(lo, sizeof lo, "key%06u", static_cast<unsigned>(rng() % 60));
        std::snprintf(hi, sizeof hi, "key%06u", static_cast<unsigned>(20 + rng() % 70));
        auto lower = i % 2 ? ScanBound::included(encode_physical_key(table_pkey(lo)))
                           : ScanBound::excluded(encode_physical_key(table_pkey(lo)));
        auto upper = i % 3 ? ScanBound::excluded(encode_physical_key(table_pkey(hi)))
                           : ScanBound::included(encode_physical_key(table_pkey(hi)));
        ScanRange range = PhysicalKeyRange{prefix, lower, upper};
        EXPECT_EQ(scan(*reader, range), scan(oracle, range)) << lo << ".." << hi;
        EXPECT_EQ(pass_scan(*reader, range), scan(oracle, range)) << lo << ".." << hi;
        EXPECT_EQ(scan(oracle, range), filtered(rows, range)) << lo << ".." << hi;
      }
      // The whole-key forms end where a filter of the rows does too: bounds
      // that fall between two versions of a key, and a prefix of whole keys.
      Bytes whole_prefix = prefix;
      for (char c : std::string("key00002")) whole_prefix.push_back(static_cast<std::uint8_t>(c));
      const std::size_t middle = rows.size() / 2;
      for (const ScanRange& range :
           {ScanRange{InternalKeyRange{ScanBound::included(rows[5].internal_key),
                                       ScanBound::excluded(rows[middle].internal_key)}},
            ScanRange{InternalKeyRange{ScanBound::excluded(rows[5].internal_key),
                                       ScanBound::included(rows[middle + 1].internal_key)}},
            ScanRange{InternalKeyPrefix{whole_prefix}}}) {
        EXPECT_EQ(scan(*reader, range), filtered(rows, range));
        EXPECT_EQ(pass_scan(*reader, range), filtered(rows, range));
      }
    }
  }
  EXPECT_GT(cache->charged_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, TableRoundTrip,
                         ::testing::Values(Variant{false, 4, 16384, true}, Variant{true, 4, 16384, true},
                                           Variant{false, 256, 200, false}, Variant{true, 3, 16384, false},
                                           Variant{false, 4, 16384, true, false}, Variant{true, 3, 16384, false, false},
                                           Variant{false, 256, 200, false, false}));

// The in-place reader narrows its search through key tags: short runs of
// bytes after a shared prefix. Keys in several spaces (so the outermost keys
// lie outside the prefix most keys share), keys equal for far longer than a
// tag and keys that are prefixes of others make tags tie or clamp; every
// answer must still be the oracle's, wherever the blocks are cut.
TEST(TableReader, InPlaceSearchAgreesWhereKeyTagsTieOrClamp) {
  std::vector<std::string> users{"", "a", std::string("a\0", 2), std::string("a\0\0", 3), "ab", "b",
                                 std::string(12, '\xff'), std::string(13, '\xff')};
  for (char c = '0'; c <= '9'; ++c) users.push_back(std::string(20, 'p') + c);
  for (int i = 0; i < 30; ++i) users.push_back("q" + std::to_string(1000 + i * 7));
  std::vector<std::pair<std::string, std::string>> keys;  // (space, user key)
  for (const char* space : {"a", "default"}) {
    for (const std::string& u : users) keys.emplace_back(space, u);
  }
  keys.emplace_back("zz", "last");
  std::vector<KeyedRow> rows;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::uint64_t versions = 1 + k % 3;
    for (std::uint64_t v = versions; v >= 1; --v) {
      StorageRow r;
      r.key = table_pkey(keys[k].second, keys[k].first);
      r.commit_version = v * 2;
      r.timestamp = v * 20;
      r.is_tombstone = (k + v) % 5 == 0;
      if (!r.is_tombstone) r.value = bytes_of("v" + std::to_string(k) + "." + std::to_string(v));
      rows.push_back(keyed_row(std::move(r)));
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const KeyedRow& a, const KeyedRow& b) { return compare_bytes(a.internal_key, b.internal_key) < 0; });
  const MemoryTableSource oracle(rows);
  // Probe every key and keys just around each one.
  std::vector<PhysicalKey> probes;
  for (const auto& [space, user] : keys) {
    probes.push_back(table_pkey(user, space));
    probes.push_back(table_pkey(user + std::string(1, '\0'), space));
    probes.push_back(table_pkey(user + "~", space));
    if (!user.empty()) probes.push_back(table_pkey(user.substr(0, user.size() - 1), space));
  }
  probes.push_back(table_pkey("before", "0"));
  probes.push_back(table_pkey("after", "zzz"));
  for (std::uint64_t per_block : {1, 2, 3, 7, 64}) {
    TableArtifact artifact = build(rows, Variant{false, per_block, 16384, per_block % 2 == 1});
    auto opened = read_table_source_range(shared_view_range_source(std::make_shared<const Bytes>(artifact.bytes)),
                                          "t", false, true);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    ASSERT_TRUE(std::get<SharedLazyState>(opened->source)->search_index);
    // Keys are found (and absent ones ruled out) through the index's key
    // index here, so the comparison with the oracle covers it too.
    ASSERT_TRUE(std::get<SharedLazyState>(opened->source)->search_index->key_index);
    const ImmutableTableSource source(std::make_shared<ImmutableTableReader>(std::move(*opened)));
    for (const PhysicalKey& key : probes) {
      for (std::optional<std::uint64_t> version : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1),
                                                   std::optional<std::uint64_t>(2), std::optional<std::uint64_t>(3),
                                                   std::optional<std::uint64_t>(5)}) {
        const PointLookupRequest request = new_point_lookup_request(key, version, std::nullopt);
        auto got = source.point_read(request);
        auto want = oracle.point_read(request);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_EQ(got->has_value(), want->has_value())
            << per_block << " " << key.space << "/" << text_of(key.user_key) << " @" << version.value_or(0);
        if (*want) {
          EXPECT_EQ(**got, **want);
        }
      }
    }
  }
}

// A backend with shared views gives a reader in place; the reader keeps the
// bytes it reads, so deleting the object under it changes none of its answers.
TEST(TableReader, InPlaceReaderOutlivesItsObjectsDeletion) {
  const std::vector<KeyedRow> rows = sorted_rows(40, 2, 30);
  const MemoryTableSource oracle(rows);
  TableArtifact artifact = build(rows, Variant{false, 4, 16384, true});
  BackendHandle backend = new_memory_backend();
  const ObjectName object = ObjectName::from_trusted("tables/b/l0000/t");
  ASSERT_TRUE(backend->write_object(object, artifact.bytes));
  auto opened = read_table_source_range(object_range_source(TableObjectSource{backend, object, artifact.bytes.size()}),
                                        "t", false, true);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_TRUE(std::get<SharedLazyState>(opened->source)->in_place);
  ImmutableTableSource source(std::make_shared<ImmutableTableReader>(std::move(*opened)));
  ASSERT_TRUE(backend->delete_object(object));
  ASSERT_TRUE(backend->write_object(object, bytes_of("something else entirely")));
  EXPECT_EQ(scan(source, std::nullopt), scan(oracle, std::nullopt));
  for (const KeyedRow& r : rows) {
    const PointLookupRequest request = new_point_lookup_request(r.row.key, r.row.commit_version, std::nullopt);
    auto got = source.point_read(request);
    ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().message());
    EXPECT_EQ(**got, *oracle.point_read(request).value());
  }

  // Without views (a backend that only reads ranges) the reader stays on range reads.
  auto ranged_backend = std::make_shared<testing::ForwardingBackend>(new_memory_backend());
  ASSERT_TRUE(ranged_backend->write_object(object, artifact.bytes));
  auto ranged = read_table_source_range(
      object_range_source(TableObjectSource{ranged_backend, object, artifact.bytes.size()}), "t", false, true);
  ASSERT_TRUE(ranged.has_value());
  EXPECT_FALSE(std::get<SharedLazyState>(ranged->source)->in_place);
}

TEST(TableReader, VersionsOfOneKeySpanningBlocksAreFoundNewestFirst) {
  std::vector<KeyedRow> rows;
  for (std::uint64_t v = 9; v >= 1; --v) rows.push_back(make_row("k", v, "v" + std::to_string(v)));
  TableArtifact artifact = build(rows, Variant{false, 2, 16384, true});
  ASSERT_EQ(artifact.facts.data_block_count, 5u);
  auto lazy = read_table_source_range(bytes_range_source(std::make_shared<const Bytes>(artifact.bytes)), "t", false,
                                      true);
  ASSERT_TRUE(lazy.has_value());
  // Versions newer than the bound fill the first blocks; the read continues.
  PointLookupRequest request = new_point_lookup_request(table_pkey("k"), 2, std::nullopt);
  auto found = table_point_read_owned(*lazy, request);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->row.has_value());
  EXPECT_EQ(found->row->row.commit_version, 2u);
  EXPECT_EQ(request.probe_count, 1u);
  auto versions = table_key_versions_in_source(*lazy, encode_physical_key(table_pkey("k")));
  ASSERT_TRUE(versions.has_value());
  ASSERT_EQ(versions->size(), 9u);
  EXPECT_EQ(versions->front().row.commit_version, 9u);
  EXPECT_EQ(versions->back().row.commit_version, 1u);
  // A key outside the table's range reads nothing and still counts a probe.
  PointLookupRequest outside = new_point_lookup_request(table_pkey("z"), std::nullopt, std::nullopt);
  auto none = table_point_read_owned(*lazy, outside);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->row.has_value());
  EXPECT_EQ(none->rows_examined, 0u);
  EXPECT_EQ(outside.probe_count, 1u);
}

TEST(TableReader, FilterlessObjectGetsAnInMemoryFilterUnlessKeptFilterless) {
  TableArtifact artifact = build(sorted_rows(5, 1), Variant{false, 256, 16384, false});
  auto with = open_table_reader_from_bytes("t", artifact.bytes, false, false);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->capabilities, 7);
  EXPECT_EQ(std::get<InMemoryTableRows>(with->source).filter_state->filter.filter_probes, 7);
  auto without = open_table_reader_from_bytes("t", artifact.bytes, true, false);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->capabilities, 3);
}

TEST(TableReader, ArtifactReaderTakesTheObjectsFilterOrBuildsOne) {
  for (const bool filtered : {true, false}) {
    TableArtifact artifact = build(sorted_rows(50, 2), Variant{false, 8, 16384, filtered});
    auto from_bytes = open_table_reader_from_bytes("t", artifact.bytes, false, false);
    auto from_artifact = open_table_reader_from_artifact(artifact.facts, artifact.bytes, table_test::artifact_rows(artifact), false,
                                                         false);
    ASSERT_TRUE(from_bytes.has_value() && from_artifact.has_value()) << filtered;
    EXPECT_EQ(from_artifact->capabilities, from_bytes->capabilities) << filtered;
    const auto& want = std::get<InMemoryTableRows>(from_bytes->source).filter_state->filter;
    const auto& got = std::get<InMemoryTableRows>(from_artifact->source).filter_state->filter;
    EXPECT_EQ(got.bitmap, want.bitmap) << filtered;
    EXPECT_EQ(got.filter_probes, want.filter_probes) << filtered;
    // Rows that are not the table's are refused, not served.
    std::vector<KeyedRow> fewer = table_test::artifact_rows(artifact);
    fewer.pop_back();
    EXPECT_FALSE(open_table_reader_from_artifact(artifact.facts, artifact.bytes, std::move(fewer), false, false))
        << filtered;
  }
}

TEST(TableReader, WarmingInsertsOnlyWhereThereIsRoomAndOnlyOnce) {
  TableArtifact artifact = build(sorted_rows(30, 2), Variant{false, 4, 16384, true});
  auto cache = new_table_block_cache(1 << 20, 1);
  auto lazy = read_table_source_range(bytes_range_source(std::make_shared<const Bytes>(artifact.bytes)), "t", false,
                                      true);
  auto reader = attach_table_block_cache(std::move(*lazy), cache);
  ASSERT_TRUE(reader.has_value());
  auto first = warm_block_cache_from_artifact(*reader, artifact.bytes);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, artifact.facts.data_block_count);
  EXPECT_EQ(*warm_block_cache_from_artifact(*reader, artifact.bytes), 0u);
  auto preheat = preheat_table_blocks(*reader, 0, 1 << 20);
  EXPECT_EQ(preheat.state, PreheatProgress::State::Complete);
  EXPECT_EQ(preheat.already_cached, artifact.facts.data_block_count);
  auto none = preheat_table_blocks(*reader, 0, 0);
  EXPECT_EQ(none.state, PreheatProgress::State::MorePending);
  EXPECT_EQ(none.next_block, 0u);
  // An in-memory reader warms nothing.
  auto memory = open_table_reader_from_bytes("t", artifact.bytes, false, false);
  EXPECT_EQ(*warm_block_cache_from_artifact(*memory, artifact.bytes), 0u);
}

// A compaction reads each input table through once, just before the table is
// dropped: its blocks must not push out of the cache the blocks that reads
// asked for, yet blocks already cached are used.
TEST(TableReader, CompactionInputsReadTheCacheWithoutFillingIt) {
  const std::vector<KeyedRow> rows = sorted_rows(30, 2);
  TableArtifact artifact = build(rows, Variant{false, 4, 16384, true});
  ASSERT_GT(artifact.facts.data_block_count, 2u);
  auto cache = new_table_block_cache(1 << 20, 1);
  auto lazy = read_table_source_range(bytes_range_source(std::make_shared<const Bytes>(artifact.bytes)), "t", false,
                                      true);
  auto attached = attach_table_block_cache(std::move(*lazy), cache);
  ASSERT_TRUE(attached.has_value());
  auto source = std::make_shared<ImmutableTableSource>(std::make_shared<ImmutableTableReader>(std::move(*attached)));
  const std::vector<std::string> expected = scan(MemoryTableSource(rows), std::nullopt);

  auto totals = [&] {
    BlockCacheShardStats sum;
    for (std::size_t i = 0; i < cache->shard_count(); ++i) {
      const BlockCacheShardStats one = cache->shard_stats(i);
      sum.lookup_hits += one.lookup_hits;
      sum.lookup_misses += one.lookup_misses;
      sum.inserted += one.inserted;
      sum.entries += one.entries;
      sum.charged_bytes += one.charged_bytes;
    }
    return sum;
  };
  auto merge_all = [&] {
    std::vector<TableArtifact> outputs;
    auto ran = run_keep_all_rewrite({{"t", source}}, std::nullopt, RewriteWriterOptions{}, "b", 1, [&](TableArtifact a) {
      outputs.push_back(std::move(a));
      return true;
    });
    EXPECT_TRUE(ran && *ran);
    std::vector<KeyedRow> out;
    for (const TableArtifact& a : outputs) {
      for (KeyedRow& r : table_test::artifact_rows(a)) out.push_back(std::move(r));
    }
    return scan(MemoryTableSource(out), std::nullopt);
  };

  // Cold cache: every row comes through, and nothing is left cached.
  EXPECT_EQ(merge_all(), expected);
  EXPECT_EQ(totals().entries, 0u);
  EXPECT_EQ(totals().inserted, 0u);
  // A scan a user asked for fills it; a pass cursor over the same range gives the same rows.
  EXPECT_EQ(scan(*source, std::nullopt), expected);
  const BlockCacheShardStats warm = totals();
  EXPECT_EQ(warm.entries, artifact.facts.data_block_count);
  auto pass = source->open_pass_cursor(std::nullopt);
  auto first = pass->rewind();
  EXPECT_EQ(walk(*pass, std::move(first)), expected);
  // Warm cache: the merge reads every block from it and changes nothing in it.
  EXPECT_EQ(merge_all(), expected);
  const BlockCacheShardStats after = totals();
  EXPECT_EQ(after.entries, warm.entries);
  EXPECT_EQ(after.inserted, warm.inserted);
  EXPECT_EQ(after.charged_bytes, warm.charged_bytes);
  EXPECT_GE(after.lookup_hits - warm.lookup_hits, 2 * artifact.facts.data_block_count);
  EXPECT_EQ(after.lookup_misses, warm.lookup_misses);
}

// Point reads of a table file through a block cache that holds two blocks:
// nearly every read misses, its frame buffer comes from the ones the cache's
// evictions handed back (frames of several lengths, so buffers shrink and
// grow), and the frames the cache still holds are never handed out. A buffer
// reused while held, or keeping bytes past its frame, fails the block's
// checks or answers another key's value.
class TableFileReads : public TemporaryDirectoryTest {};

TEST_F(TableFileReads, MissesReuseFrameBuffersWithoutDisturbingCachedFrames) {
  std::vector<KeyedRow> rows;
  std::mt19937 rng(5);
  for (std::size_t k = 0; k < 400; ++k) {
    char key[32];
    std::snprintf(key, sizeof key, "key%06zu", k);
    rows.push_back(make_row(key, 10 + k, std::string(200 + rng() % 1800, static_cast<char>('a' + k % 26))));
  }
  TableArtifact artifact = build(rows, Variant{false, 256, 8192, true});
  ASSERT_GT(artifact.facts.data_block_count, 20u);
  ASSERT_TRUE(backend_->write_object(name("tables/b1/l0000/t"), artifact.bytes));
  auto lazy = read_table_source_range(
      backend_range_source(TableObjectSource{backend_, name("tables/b1/l0000/t"), artifact.bytes.size()}), "t",
      false, true);
  ASSERT_TRUE(lazy.has_value()) << lazy.error().message();
  auto attached = attach_table_block_cache(std::move(*lazy), new_table_block_cache(2 * 9000, 1));
  ASSERT_TRUE(attached.has_value());
  auto source = std::make_unique<ImmutableTableSource>(std::make_shared<ImmutableTableReader>(std::move(*attached)));
  const MemoryTableSource oracle(rows);

  // Strides over the table, so consecutive reads land in distant blocks.
  for (std::size_t stride : {1, 7, 61, 131}) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const KeyedRow& want = rows[(i * stride) % rows.size()];
      const PointLookupRequest request = new_point_lookup_request(want.row.key, std::nullopt, std::nullopt);
      auto got = source->point_read(request);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, *oracle.point_read(request).value()) << i << " " << stride;
    }
  }
  EXPECT_GT(pooled_frame_buffers(), 0u);
  // A closed database's cache goes with its reader and leaves no buffer pooled.
  source.reset();
  EXPECT_EQ(pooled_frame_buffers(), 0u);
}

// A table file read through once is seen through mappings of a few MiB at a
// time: a table larger than one mapping gives every row, bounded walks start
// and end inside blocks of any mapping, and a data block damaged past the
// first mapping is refused with the error a read of it reports.
TEST_F(TableFileReads, PassCursorsReadMappedFilesAndRefuseDamagedBlocks) {
  std::vector<KeyedRow> rows;
  for (std::size_t k = 0; k < 3000; ++k) {
    char key[32];
    std::snprintf(key, sizeof key, "key%06zu", k);
    // Three versions of each key, so some keys' versions span two blocks.
    for (std::uint64_t v = 3; v >= 1; --v) {
      rows.push_back(make_row(key, v, std::string(700, static_cast<char>('a' + (k + v) % 26)), 0, k % 11 == 0 && v == 3));
    }
  }
  TableArtifact artifact = build(rows, Variant{false, 256, 8192, true});
  ASSERT_GT(artifact.bytes.size(), std::size_t{5} << 20);
  const MemoryTableSource oracle(rows);
  auto open = [&](const std::string& object, const Bytes& bytes) {
    EXPECT_TRUE(backend_->write_object(name(object), bytes));
    auto lazy = read_table_source_range(backend_range_source(TableObjectSource{backend_, name(object), bytes.size()}),
                                        object, false, true);
    EXPECT_TRUE(lazy.has_value()) << lazy.error().message();
    return std::make_unique<ImmutableTableSource>(std::make_shared<ImmutableTableReader>(std::move(*lazy)));
  };
  auto source = open("tables/b1/l0000/t", artifact.bytes);
  EXPECT_EQ(pass_scan(*source, std::nullopt), scan(oracle, std::nullopt));
  Bytes prefix = encode_physical_key(table_pkey(""));
  prefix.resize(prefix.size() - 2);
  for (auto [lo, hi] : {std::pair{"key000100", "key000101"}, std::pair{"key001499", "key002900"},
                        std::pair{"key002999", "key004000"}}) {
    ScanRange range = PhysicalKeyRange{prefix, ScanBound::included(encode_physical_key(table_pkey(lo))),
                                       ScanBound::included(encode_physical_key(table_pkey(hi)))};
    EXPECT_EQ(pass_scan(*source, range), scan(oracle, range)) << lo;
  }
  // A prefix that ends inside a block: "key0015" takes key001500..key001599.
  Bytes narrow = prefix;
  for (char c : std::string("key0015")) narrow.push_back(static_cast<std::uint8_t>(c));
  ScanRange by_prefix = PhysicalKeyRange{narrow, ScanBound::unbounded(), ScanBound::unbounded()};
  EXPECT_EQ(pass_scan(*source, by_prefix).size(), 300u);
  EXPECT_EQ(pass_scan(*source, by_prefix), scan(oracle, by_prefix));

  // One byte of a data block three quarters through the file.
  Bytes damaged = artifact.bytes;
  damaged[damaged.size() * 3 / 4] ^= 0x40;
  auto broken = open("tables/b1/l0000/u", damaged);
  auto ordinary = broken->open_cursor(std::nullopt);
  auto pass = broken->open_pass_cursor(std::nullopt);
  std::optional<std::string> refused[2];
  std::size_t rows_before[2] = {0, 0};
  TableRowCursor* cursors[2] = {ordinary.get(), pass.get()};
  for (int c = 0; c < 2; ++c) {
    auto r = cursors[c]->rewind();
    while (r && cursors[c]->valid()) {
      ++rows_before[c];
      r = cursors[c]->advance();
    }
    if (!r) refused[c] = r.error().message();
  }
  ASSERT_TRUE(refused[0].has_value());
  EXPECT_EQ(refused[1], refused[0]);
  EXPECT_EQ(rows_before[1], rows_before[0]);
  EXPECT_GT(rows_before[1], rows.size() / 2);
}

TEST(TableReader, LongCacheIdIsRefused) {
  TableArtifact artifact = build(sorted_rows(2, 1), Variant{false, 256, 16384, true});
  auto bytes = std::make_shared<const Bytes>(artifact.bytes);
  auto cache = new_table_block_cache(1 << 20, 1);
  auto ok = attach_table_block_cache(*read_table_source_range(bytes_range_source(bytes), std::string(512, 'n'),
                                                              false, true),
                                     cache);
  EXPECT_TRUE(ok.has_value());
  auto long_name = attach_table_block_cache(
      *read_table_source_range(bytes_range_source(bytes), std::string(513, 'n'), false, true), cache);
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error().message(), "table configuration field table_cache_id is invalid: is too large");
}

// Every single-byte change of a small object: the whole-object parse reports
// it, and a lazily opened reader either answers exactly the original rows or
// fails; it never answers other rows.
TEST(TableReader, EverySingleByteChangeIsReportedOrHarmless) {
  const std::vector<KeyedRow> rows = sorted_rows(4, 2, 6);
  const MemoryTableSource oracle(rows);
  TableArtifact artifact = build(rows, Variant{false, 3, 16384, true});
  const std::vector<std::string> original = scan(oracle, std::nullopt);
  for (std::size_t i = 0; i < artifact.bytes.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes damaged = artifact.bytes;
      damaged[i] ^= mask;
      auto parsed = parse_table_object(damaged);
      ASSERT_FALSE(parsed.has_value()) << "byte " << i;
      auto checked = check_table_object(damaged);
      ASSERT_FALSE(checked.has_value()) << "byte " << i;
      EXPECT_EQ(checked.error().message(), parsed.error().message()) << "byte " << i;
      EXPECT_FALSE(open_table_reader_from_bytes("t", damaged, false, false).has_value()) << "byte " << i;
      // Read in place, the object is checked whole when the reader opens.
      EXPECT_FALSE(read_table_source_range(shared_view_range_source(std::make_shared<const Bytes>(damaged)), "t",
                                           false, true)
                       .has_value())
          << "byte " << i;
      auto cache = new_table_block_cache(1 << 16, 1);
      auto lazy = read_table_source_range(bytes_range_source(std::make_shared<const Bytes>(damaged)), "t", false, true);
      if (!lazy) continue;
      auto attached = attach_table_block_cache(std::move(*lazy), cache);
      ImmutableTableSource source(std::make_shared<ImmutableTableReader>(std::move(*attached)));
      for (int pass = 0; pass < 2; ++pass) {
        auto walked = scan(source, std::nullopt);
        if (walked.empty() || walked.back() != "error") {
          EXPECT_EQ(walked, original) << "byte " << i;
        }
        // A walk through once refuses what a scan refuses, after at most the
        // rows before the damage.
        auto passed = pass_scan(source, std::nullopt);
        EXPECT_EQ(passed.back() == "error", walked.back() == "error") << "byte " << i;
        if (passed.back() == "error") {
          passed.pop_back();
          EXPECT_TRUE(std::equal(passed.begin(), passed.end(), original.begin())) << "byte " << i;
        } else {
          EXPECT_EQ(passed, original) << "byte " << i;
        }
        for (const KeyedRow& r : rows) {
          const PointLookupRequest request = new_point_lookup_request(r.row.key, r.row.commit_version, std::nullopt);
          auto got = source.point_read(request);
          if (!got) continue;
          auto want = oracle.point_read(request);
          ASSERT_EQ(got->has_value(), want->has_value()) << "byte " << i;
          if (*want) {
            EXPECT_EQ(**got, **want) << "byte " << i;
          }
        }
      }
    }
  }
}

// A compressed data block whose zstd stream is damaged but whose checksums
// were made to match (as a writer's fault, not the disk's, would leave it)
// is refused by every reader with the decompression error, never read as
// rows; the undamaged object still reads in full.
TEST(TableReader, ADamagedCompressedBlockBehindGoodChecksumsIsRefused) {
  const std::vector<KeyedRow> rows = sorted_rows(20, 2, 40);
  const MemoryTableSource oracle(rows);
  TableArtifact artifact = build(rows, Variant{true, 4, 16384, true});
  ASSERT_EQ(artifact.bytes[65], 1) << "the first data block is compressed";
  const std::uint32_t encoded = get_u32_le(artifact.bytes.data() + 68);
  Bytes damaged = artifact.bytes;
  damaged[76] ^= 0xFF;  // the zstd frame's magic
  // The frame's checksum covers the frame from its first byte (offset 64),
  // the object's every byte before its own.
  auto rewrite_crc = [&](std::size_t from, std::size_t at) {
    const std::uint32_t crc = crc32_of(BytesView(damaged.data() + from, at - from));
    for (int k = 0; k < 4; ++k) damaged[at + k] = static_cast<std::uint8_t>(crc >> (8 * k));
  };
  rewrite_crc(64, 76 + encoded);
  rewrite_crc(0, damaged.size() - 4);
  const std::string want = "table_block_frame decompression failed";

  auto parsed = parse_table_object(damaged);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().message().find(want), std::string::npos) << parsed.error().message();
  auto from_bytes = open_table_reader_from_bytes("t", damaged, false, false);
  ASSERT_FALSE(from_bytes.has_value());
  EXPECT_NE(from_bytes.error().message().find(want), std::string::npos) << from_bytes.error().message();
  auto in_place = read_table_source_range(shared_view_range_source(std::make_shared<const Bytes>(damaged)), "t", false,
                                          true);
  ASSERT_FALSE(in_place.has_value());
  EXPECT_NE(in_place.error().message().find(want), std::string::npos) << in_place.error().message();
  // Opened from range reads, the block is first read by the scan or the
  // point read that needs it: both fail, with or without a cache.
  auto cache = new_table_block_cache(1 << 20, 1);
  auto lazy = read_table_source_range(bytes_range_source(std::make_shared<const Bytes>(damaged)), "t", false, true);
  ASSERT_TRUE(lazy.has_value()) << lazy.error().message();
  auto attached = attach_table_block_cache(std::move(*lazy), cache);
  ASSERT_TRUE(attached.has_value());
  ImmutableTableSource source(std::make_shared<ImmutableTableReader>(std::move(*attached)));
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<std::string> walked = scan(source, std::nullopt);
    ASSERT_FALSE(walked.empty());
    EXPECT_EQ(walked.back(), "error");
    auto got = source.point_read(new_point_lookup_request(rows.front().row.key, rows.front().row.commit_version,
                                                          std::nullopt));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
  }
  auto intact = open_table_reader_from_bytes("t", artifact.bytes, false, false);
  ASSERT_TRUE(intact.has_value());
  EXPECT_EQ(scan(ImmutableTableSource(std::make_shared<ImmutableTableReader>(std::move(*intact))), std::nullopt),
            scan(oracle, std::nullopt));
}

TEST(TableBuilder, RefusesBadOptionsAndRowsWithTheirTexts) {
  struct Case {
    TableBuilderOptions options;
    std::string message;
  };
  const Case cases[] = {
      {{0, 256, 10, false}, "table configuration field target_data_block_size is invalid: must be nonzero"},
      {{16, 0, 10, false}, "table configuration field rows_per_block is invalid: must be nonzero"},
      {{16, 1, 0, false}, "table configuration field filter_bits_per_key is invalid: must be nonzero"},
  };
  for (const Case& c : cases) {
    auto b = new_table_builder(c.options, "t");
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), c.message);
  }
  auto empty = build_table_artifact({}, "t", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "table range field row_count is invalid");
  auto dup = build_table_artifact({}, "t", {make_row("a", 2, "x"), make_row("a", 2, "x")});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is<TableRuntimeError::DuplicateInternalKey>());
  auto order = build_table_artifact({}, "t", {make_row("b", 2, "x"), make_row("a", 2, "x")});
  ASSERT_FALSE(order.has_value());
  EXPECT_TRUE(order.error().is<TableRuntimeError::InvalidRowOrder>());
}

TEST(TableBuilder, LargeRowsCutIntoSmallBlocksBuildAndReadBack) {
  // 160 rows of 512 KiB: 80 MiB in a 256-row window, but every block holds one row.
  const std::string value(512 * 1024, 'v');
  std::vector<KeyedRow> rows;
  for (int i = 0; i < 160; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%04d", i);
    rows.push_back(make_row(key, 1, value));
  }
  TableArtifact a = build(std::move(rows), Variant{false, 256, 16384, false});
  auto parsed = parse_table_object(a.bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->index.size(), 160u);
  EXPECT_EQ(a.row_facts.live_rows, 160u);
}

TEST(TableBuilder, OneRowIsOneBlockAtOffset64AndChargesItsReader) {
  TableArtifact a = build({make_row("only", 5, "value")}, Variant{false, 256, 16384, false});
  auto parsed = parse_table_object(a.bytes);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->index.size(), 1u);
  EXPECT_EQ(parsed->index[0].block_offset, 64u);
  EXPECT_EQ(parsed->index[0].first_key, parsed->index[0].last_key);
  EXPECT_EQ(parsed->header.commit_min, 5u);
  EXPECT_EQ(parsed->header.commit_max, 5u);
  EXPECT_EQ(parsed->footer.filter_block_frame_len, 0u);
  EXPECT_EQ(a.reader_charge_bytes, 224 + 2 * parsed->index[0].first_key.size() + 240);
  EXPECT_EQ(a.row_facts.live_rows, 1u);
}

}  // namespace
}  // namespace velmor::storage
