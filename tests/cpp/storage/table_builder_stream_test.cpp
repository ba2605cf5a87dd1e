// A table built through a stream is the same object, byte for byte, as one
// built in memory, while the builder holds only what it has not handed over;
// a stream that refuses a write or the finish stops the build.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/base/byte_io.h"
#include "storage/format/table_frame.h"
#include "storage/table/mapped_table_sink.h"
#include "storage/table/table_builder.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using table_test::sorted_rows;

// Keeps what it is given where the offsets say, and refuses the write (or
// the finish) it is told to.
class RecordingStream final : public TableObjectStream {
 public:
  bool write(std::uint64_t offset, BytesView bytes) override {
    ++writes;
    if (writes == refuse_write) return false;
    if (offset != object.size()) gaps = true;
    object.resize(offset);
    object.insert(object.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool finish(BytesView header, std::uint64_t byte_count) override {
    if (refuse_finish) return false;
    std::copy(header.begin(), header.end(), object.begin());
    finished_size = byte_count;
    return true;
  }
  Bytes object;
  std::uint64_t writes = 0;
  std::uint64_t refuse_write = 0;  // 0: none
  bool refuse_finish = false;
  bool gaps = false;
  std::uint64_t finished_size = 0;
};

TableBuilderOptions options(bool compress, bool filter) {
  TableBuilderOptions o;
  o.compress_data_blocks = compress;
  o.filter_bits_per_key = filter ? std::optional<std::uint64_t>(10) : std::nullopt;
  return o;
}

TEST(TableBuilderStream, StreamedObjectEqualsTheInMemoryOneAndHoldsLittle) {
  struct Case {
    const char* what;
    std::vector<KeyedRow> rows;
    TableBuilderOptions options;
    std::uint64_t chunk;
    bool large_rows;  // the object dwarfs what the builder holds
  };
  Case cases[] = {
      {"large values, every block handed over", sorted_rows(120, 2, 3000, 5), options(false, true), 1, true},
      {"large values, chunks of 64 KiB", sorted_rows(120, 2, 3000, 6), options(false, true), 64 * 1024, true},
      {"compressed blocks", sorted_rows(400, 3, 200, 7), options(true, true), 16 * 1024, false},
      {"no filter, small rows", sorted_rows(2000, 1, 40, 8), options(false, false), 8 * 1024, false},
      {"one block, never a full chunk", sorted_rows(3, 1, 10, 9), options(false, true), 1 << 20, false},
  };
  for (Case& c : cases) {
    auto whole = build_table_artifact(c.options, "same", c.rows);
    ASSERT_TRUE(whole) << c.what;
    EXPECT_FALSE(whole->streamed);
    EXPECT_EQ(whole->object_crc32, crc32_of(whole->bytes)) << c.what;

    auto stream = std::make_shared<RecordingStream>();
    auto builder = new_table_builder(c.options, "same");
    ASSERT_TRUE(builder) << c.what;
    builder->stream_to(stream, c.chunk);
    std::uint64_t most_held = 0;
    for (const KeyedRow& row : c.rows) {
      ASSERT_TRUE(builder->add_row(row)) << c.what;
      most_held = std::max(most_held, builder->held_bytes());
    }
    auto streamed = finish_table_artifact(std::move(*builder));
    ASSERT_TRUE(streamed) << c.what << ": " << streamed.error().message();
    EXPECT_TRUE(streamed->streamed) << c.what;
    EXPECT_TRUE(streamed->bytes.empty()) << c.what;
    EXPECT_FALSE(stream->gaps) << c.what;
    EXPECT_EQ(stream->object, whole->bytes) << c.what;
    EXPECT_EQ(stream->finished_size, whole->bytes.size()) << c.what;
    EXPECT_EQ(streamed->facts.byte_count, whole->facts.byte_count) << c.what;
    EXPECT_EQ(streamed->facts.data_block_count, whole->facts.data_block_count) << c.what;
    EXPECT_EQ(streamed->row_facts, whole->row_facts) << c.what;
    EXPECT_EQ(streamed->object_crc32, whole->object_crc32) << c.what;
    // What a streaming builder holds stays near one chunk and one block,
    // however large the object grows, when the rows are large.
    if (c.large_rows) {
      EXPECT_LT(most_held, c.chunk + 64 * 1024) << c.what;
      EXPECT_LT(most_held * 4, whole->bytes.size()) << c.what;
    }
  }
}

TEST(TableBuilderStream, ARefusedWriteOrFinishStopsTheBuild) {
  const std::vector<KeyedRow> rows = sorted_rows(60, 2, 2000, 11);
  {
    auto stream = std::make_shared<RecordingStream>();
    stream->refuse_write = 2;
    auto builder = new_table_builder(options(false, true), "refused");
    ASSERT_TRUE(builder);
    builder->stream_to(stream, 1);
    std::optional<TableRuntimeError> failed;
    for (const KeyedRow& row : rows) {
      if (auto ok = builder->add_row(row); !ok) {
        failed = ok.error();
        break;
      }
    }
    ASSERT_TRUE(failed) << "every write was accepted";
    EXPECT_TRUE(failed->is<TableRuntimeError::OutputSinkFailed>()) << failed->message();
  }
  {
    auto stream = std::make_shared<RecordingStream>();
    stream->refuse_finish = true;
    auto builder = new_table_builder(options(false, true), "refused");
    ASSERT_TRUE(builder);
    builder->stream_to(stream, 1);
    for (const KeyedRow& row : rows) ASSERT_TRUE(builder->add_row(row));
    auto done = finish_table_artifact(std::move(*builder));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is<TableRuntimeError::OutputSinkFailed>()) << done.error().message();
  }
}

// The sink a flush builds its object into: the same bytes as a build in
// memory whether the object stays below the mapped size or grows far past
// a hint that was too small (the mapped buffer is then moved as it grows).
TEST(TableBuilderStream, MappedSinkHoldsTheWholeObject) {
  struct Case {
    const char* what;
    std::vector<KeyedRow> rows;
    std::uint64_t hint;
  };
  Case cases[] = {
      {"small object, below the mapped size", sorted_rows(5, 1, 20, 21), 1 << 10},
      {"large object, hint about right", sorted_rows(300, 2, 3000, 22), 2 << 20},
      {"large object, hint far too small", sorted_rows(300, 2, 3000, 23), 100 << 10},
  };
  for (const Case& c : cases) {
    auto whole = build_table_artifact(options(false, true), "mapped", c.rows);
    ASSERT_TRUE(whole) << c.what;
    auto sink = std::make_shared<MappedTableSink>(c.hint);
    auto builder = new_table_builder(options(false, true), "mapped");
    ASSERT_TRUE(builder) << c.what;
    builder->stream_to(sink, 32 << 10);
    for (const KeyedRow& row : c.rows) ASSERT_TRUE(builder->add_row(row)) << c.what;
    auto streamed = finish_table_artifact(std::move(*builder));
    ASSERT_TRUE(streamed) << c.what << ": " << streamed.error().message();
    const BytesView object = sink->object();
    EXPECT_TRUE(std::ranges::equal(object, whole->bytes)) << c.what;
    EXPECT_EQ(crc32_of(object), whole->object_crc32) << c.what;
  }
}

TEST(TableBuilderStream, MappedSinkRefusesGapsAndAWrongSize) {
  const Bytes chunk(100, 7);
  MappedTableSink gap(0);
  EXPECT_TRUE(gap.write(0, chunk));
  EXPECT_FALSE(gap.write(150, chunk)) << "a write past the end leaves a gap";
  EXPECT_FALSE(gap.write(50, chunk)) << "a write over earlier bytes";
  EXPECT_FALSE(gap.finish(BytesView(chunk).first(10), 300)) << "a size other than what was written";

  MappedTableSink done(0);
  ASSERT_TRUE(done.write(0, chunk));
  const Bytes header(10, 1);
  ASSERT_TRUE(done.finish(header, 100));
  EXPECT_EQ(done.object()[0], 1);
  EXPECT_EQ(done.object()[10], 7);
  EXPECT_FALSE(done.write(100, chunk)) << "nothing is added once finished";
}

}  // namespace
}  // namespace velmor::storage
