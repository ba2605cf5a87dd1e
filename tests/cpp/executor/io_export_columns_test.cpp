// Columns filled without builders make the arrays a builder makes, down to
// the bytes of the Parquet file written from them.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <arrow/api.h>

#include "executor/io/export_batches.h"
#include "executor/io/export_columns.h"
#include "executor/io/export_memory.h"
#include "executor/io/export_writer.h"
#include "io_test_support.h"

namespace velmor::executor::io {
namespace {

using testing::ScratchDir;

// Builds the same rows twice, once with Arrow's builders and once with TextColumn and U64Column on
// the export pool, and requires equal batches and then equal Parquet files, byte for byte. The
// rows pass through both paths in the same order, under this one schema, whose fields the columns
// must follow in order and type. Row counts run from none to thousands, so that empty columns and
// grown buffers are both covered.
std::shared_ptr<arrow::Schema> document_schema() {
  return arrow::schema({arrow::field("key", arrow::utf8(), false), arrow::field("document", arrow::utf8(), false),
                        arrow::field("version", arrow::uint64(), true)});
}

struct Row {
  std::string key;
  std::string document;
  std::uint64_t version;
};

// Texts of every awkward kind, and enough bytes that the text buffer grows
// from its first room in the default pool into a mapping of the export pool
// and on past the first huge page of that mapping.
std::vector<Row> awkward_rows() {
  // The explicit length 10 keeps the text after the zero byte; without it the string would end at
  // "nul". The version 1 << 63 does not fit a signed 64-bit integer.
  std::vector<Row> rows = {
      {"", "", 0},
      {"é☃𝄞", R"({"s":"héllo \"q\" \\ \n\u0001"})", std::numeric_limits<std::uint64_t>::max()},
      {std::string("nul\0inside", 10), "[[[[[[[[[[1]]]]]]]]]]", 1},
      {"big", "18446744073709551615", 1ULL << 63},
  };
  // Document lengths run from 0 to 699 over and over, which adds up to about 3.1 million bytes in
  // 9000 rows. A much smaller count would no longer make the text buffer grow as described above.
  for (int i = 0; i < 9000; ++i) {
    rows.push_back({"doc-" + std::to_string(i), std::string(static_cast<std::size_t>(i % 700), 'a' + i % 26),
                    static_cast<std::uint64_t>(i) * 7919});
  }
  return rows;
}

std::shared_ptr<arrow::RecordBatch> builders_batch(const std::vector<Row>& rows) {
  arrow::StringBuilder key, document;
  arrow::UInt64Builder version;
  for (const Row& row : rows) {
    EXPECT_TRUE(key.Append(row.key).ok());
    EXPECT_TRUE(document.Append(row.document).ok());
    EXPECT_TRUE(version.Append(row.version).ok());
  }
  auto batch = finish_record_batch(document_schema(), "test", {&key, &document, &version});
  EXPECT_TRUE(batch) << batch.error().message();
  return *batch;
}

std::shared_ptr<arrow::RecordBatch> columns_batch(const std::vector<Row>& rows) {
  TextColumn key(export_memory_pool()), document(export_memory_pool());
  U64Column version(export_memory_pool());
  AppendCheck check;
  for (const Row& row : rows) {
    // The && stops at the first column that refuses a value, and all three columns report into the
    // same check, which is read once after the loop.
    EXPECT_TRUE(key.append(row.key, check) && document.append(row.document, check) && version.append(row.version, check));
  }
  EXPECT_TRUE(check.ok());
  EXPECT_EQ(key.length(), static_cast<std::int64_t>(rows.size()));
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (auto* text : {&key, &document}) columns.push_back(text->finish().value());
  columns.push_back(version.finish().value());
  auto batch = build_record_batch(document_schema(), std::move(columns), "test");
  EXPECT_TRUE(batch) << batch.error().message();
  return *batch;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExportColumns, ParquetFileHoldsTheBytesBuildersGive) {
  ScratchDir dir;
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{4}, awkward_rows().size()}) {
    std::vector<Row> rows = awkward_rows();
    // The count is at most the full size, so this cuts the list and adds no rows; 4 keeps just the
    // handwritten ones.
    rows.resize(count);
    const auto expected = builders_batch(rows);
    const auto actual = columns_batch(rows);
    ASSERT_TRUE(actual->ValidateFull().ok());
    EXPECT_TRUE(actual->Equals(*expected)) << count << " rows";
    const std::string built = dir.file("builders.parquet"), filled = dir.file("columns.parquet");
    ASSERT_TRUE(write_arrow_batches(built, ArrowFormat::Parquet, {expected}));
    ASSERT_TRUE(write_arrow_batches(filled, ArrowFormat::Parquet, {actual}));
    EXPECT_EQ(file_bytes(filled), file_bytes(built)) << count << " rows";
  }
}

}  // namespace
}  // namespace velmor::executor::io
