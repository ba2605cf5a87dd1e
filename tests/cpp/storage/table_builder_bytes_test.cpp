// Table objects already stored must stay readable and new ones must match
// them byte for byte: the builder may change how it writes, never what. The
// digests were taken from the builder before it wrote frames in place and
// kept a running object checksum, and taken again when the properties block
// (version 2) began to carry the table's key facts, 24 bytes more. The plain
// data block layout keeps its digests; the compact layout has its own.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <random>
#include <string>

#include "storage/base/byte_io.h"
#include "storage/format/table_frame.h"
#include "storage/flush/durable_flush.h"
#include "storage/format/table_object_parse.h"
#include "storage/table/table_builder.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using table_test::make_row;
using table_test::sorted_rows;

std::string sha256_hex(BytesView b) {
  std::uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  std::string out;
  char hex[3];
  for (std::uint8_t x : d) {
    std::snprintf(hex, sizeof hex, "%02x", x);
    out += hex;
  }
  return out;
}

TableBuilderOptions options_of(std::uint64_t rows_per_block, std::uint32_t target, bool filter,
                               bool compact = true) {
  TableBuilderOptions o;
  o.compact_data_blocks = compact;
  o.rows_per_block = rows_per_block;
  o.target_data_block_size = target;
  o.filter_bits_per_key = filter ? std::optional<std::uint64_t>(10) : std::nullopt;
  return o;
}

TEST(TableBuilderBytes, ObjectsMatchTheirPinnedDigests) {
  struct Case {
    const char* what;
    std::vector<KeyedRow> rows;
    TableBuilderOptions options;
    std::size_t size;
    const char* sha256;
    std::size_t compact_size;
    const char* compact_sha256;
  };
  Case cases[] = {
      // Small rows: blocks cut by the row count and by size; with a filter.
      {"small rows", sorted_rows(300, 3, 24, 1), options_of(256, 16384, true),
       134598, "ddff5bc8efb0ef5eb619be59e8655bf8df0fa97caae7edffacdf8a71c75ccad4",
       71226, "0306bd7ea8fc7f50de911e8bd58ba0093b931be4a1a3b5c41ebf05d1758531da"},
      // 4 KiB-class values, the durable write load: blocks cut by size.
      {"page values", sorted_rows(40, 2, 5000, 2), options_of(256, 16384, false),
       362776, "f4659a84dedfc53786c54bab18a8e5bbc2acbffe100f9d4e67b3007b915b24b6",
       357318, "4c210bd12972c8ef9f691eac776a1d38354fc816da407c836e54b1951768ed1c"},
      // Few rows per block, large size target; tombstones among them.
      {"row-count cuts", sorted_rows(50, 1, 100, 3), options_of(7, 1 << 20, true),
       12076, "ce6d8c4972181f15c25600eb7a7fdbe11af5dac8e76f28d68471f3ddc3e11038",
       8608, "1574700536143e2872cd96c938379e1a36aa7ef15cfdd7d8f6d94826f9ea0232"},
      // One row.
      {"one row", {make_row("only", 5, "value")}, options_of(256, 16384, true),
       592, "31c875ad2c8bee60e6747467940faf79c38e4023868f7508e0f61faa817ddfae",
       531, "f12fbb0a03684d7aa3c15e8c08168f56949de9a21981014b59152df82a701d9a"},
  };
  for (Case& c : cases) {
    for (const bool compact : {false, true}) {
      SCOPED_TRACE(compact ? "compact" : "plain");
      TableBuilderOptions options = c.options;
      options.compact_data_blocks = compact;
      auto artifact = build_table_artifact(options, "pinned", c.rows);
      ASSERT_TRUE(artifact.has_value()) << c.what;
      EXPECT_EQ(artifact->bytes.size(), compact ? c.compact_size : c.size) << c.what;
      EXPECT_EQ(sha256_hex(artifact->bytes), compact ? c.compact_sha256 : c.sha256) << c.what;
      EXPECT_TRUE(parse_table_object(artifact->bytes).has_value()) << c.what;
    }
  }
}

// A flush admits an output's reader by the builder's figure before the object
// is stored, and only then opens the reader: the figure must be what that
// reader keeps, or the open after a restart refuses what the flush admitted.
TEST(TableBuilderBytes, LazyReaderFigureIsWhatAReaderOverTheObjectKeeps) {
  struct Case {
    const char* what;
    std::vector<KeyedRow> rows;
    TableBuilderOptions options;
  };
  TableBuilderOptions compressed = options_of(64, 4096, true);
  compressed.compress_data_blocks = true;
  Case cases[] = {
      {"filter, many blocks", sorted_rows(300, 3, 24, 1), options_of(16, 16384, true)},
      {"no filter", sorted_rows(40, 2, 5000, 2), options_of(256, 16384, false)},
      {"long keys", {make_row(std::string(700, 'k'), 4, "v"), make_row(std::string(900, 'm'), 2, "w")},
       options_of(1, 16384, true)},
      {"compressed blocks", sorted_rows(200, 2, 300, 4), compressed},
      {"one row", {make_row("only", 5, "value")}, options_of(256, 16384, true)},
  };
  for (Case& c : cases) {
    auto artifact = build_table_artifact(c.options, "figure", std::move(c.rows));
    ASSERT_TRUE(artifact.has_value()) << c.what;
    auto opened = table_object_reader_charge(artifact->bytes, "figure");
    ASSERT_TRUE(opened.has_value()) << c.what;
    EXPECT_EQ(artifact->lazy_reader_bytes, *opened) << c.what;
    EXPECT_GT(artifact->lazy_reader_bytes, 1024u) << c.what;
  }
}

TEST(TableBuilderBytes, CallerCutsAndRowByRowBuildMatchTheirDigest) {
  // Rows added one at a time with a cut forced part way, as a compaction
  // output closes a block early.
  auto builder = new_table_builder(options_of(256, 16384, true, true), "pinned-cuts");
  ASSERT_TRUE(builder.has_value());
  std::vector<KeyedRow> rows = sorted_rows(60, 2, 700, 4);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(builder->add_row(rows[i]).has_value());
    if (i == 10 || i == 11 || i == 70) {
      ASSERT_TRUE(builder->flush_data_block().has_value());
    }
  }
  auto artifact = finish_table_artifact(std::move(*builder));
  ASSERT_TRUE(artifact.has_value());
  EXPECT_EQ(artifact->bytes.size(), 81219u);
  EXPECT_EQ(sha256_hex(artifact->bytes), "afa91ec47f0c39d2b88c051fe03f52ddd4e4f778067ebb74ea2a85e83f9a6aee");
  EXPECT_EQ(artifact->facts.row_count, rows.size());
}

// The bound a flush cuts its outputs by must never fall below the object
// built: an output it lets through as fitting the generated-artifact pool
// would otherwise be refused there, at every flush and every reopen.
TEST(TableBuilderBytes, ByteBoundHoldsForEveryShapeOfRows) {
  struct Case {
    const char* what;
    std::vector<KeyedRow> rows;
  };
  std::vector<KeyedRow> mixed = sorted_rows(30, 1, 40, 5);
  // One large value amid small rows (a 0.5 MB write among small ones).
  mixed[17].row.value = Bytes(500'000, 0x33);
  std::vector<KeyedRow> long_keys;
  for (int k = 0; k < 40; ++k) long_keys.push_back(make_row(std::string(900, 'k') + std::to_string(100 + k), 9, "v"));
  Case cases[] = {
      {"tiny rows", sorted_rows(3000, 2, 1, 6)},
      {"empty values and tombstones", sorted_rows(500, 3, 0, 7)},
      {"page values", sorted_rows(40, 2, 5000, 8)},
      {"large value among small rows", mixed},
      {"long keys", long_keys},
      {"one row", {make_row("only", 5, "value")}},
  };
  for (Case& c : cases) {
    for (bool compress : {false, true}) {
      for (const TableBuilderOptions base : {options_of(256, 16384, true), options_of(7, 512, true),
                                             options_of(256, 1 << 20, false), options_of(1, 64, true)}) {
        TableBuilderOptions options = base;
        options.compress_data_blocks = compress;
        // Incompressible values: compression only adds to a block.
        std::vector<KeyedRow> rows = c.rows;
        std::mt19937 rng(3);
        for (KeyedRow& r : rows) {
          for (std::uint8_t& b : r.row.value) b = static_cast<std::uint8_t>(rng());
        }
        const std::uint64_t bound = estimated_table_bytes(rows, options);
        auto artifact = build_table_artifact(options, "bounded", std::move(rows));
        ASSERT_TRUE(artifact.has_value()) << c.what;
        EXPECT_LE(artifact->bytes.size(), bound) << c.what << " rows/block " << options.rows_per_block
                                                 << " target " << options.target_data_block_size << " compress "
                                                 << compress;
      }
    }
  }
}

TEST(TableBuilderBytes, FrameSealedInPlaceEqualsEncodedFrame) {
  const Bytes prefix = bytes_of("earlier frames");
  for (BlockKind kind : {BlockKind::Data, BlockKind::Index, BlockKind::Filter, BlockKind::Properties}) {
    for (const Bytes& payload : {bytes_of("p"), Bytes(70000, 0x5a)}) {
      Bytes out = prefix;
      out.resize(out.size() + kFrameHeadSize);
      put_bytes(out, payload);
      ASSERT_TRUE(seal_block_frame_in_place(out, prefix.size(), kind).has_value());
      Bytes want = prefix;
      put_bytes(want, *encode_block_frame(payload, false, kind));
      EXPECT_EQ(out, want);
    }
  }
  // Nothing to frame: refused as encode_block_frame refuses it, and the
  // reserved head is taken back.
  Bytes out = prefix;
  out.resize(out.size() + kFrameHeadSize);
  auto refused = seal_block_frame_in_place(out, prefix.size(), BlockKind::Data);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), encode_block_frame({}, false, BlockKind::Data).error().message());
  EXPECT_EQ(out, prefix);
}

}  // namespace
}  // namespace velmor::storage
