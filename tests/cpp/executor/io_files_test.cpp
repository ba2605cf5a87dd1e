// Reading whole files into record batches and writing batches into files;
// the vector and graph record batches through a round trip of their files.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "core/json/reader.h"
#include "executor/io/arrow_input.h"
#include "executor/io/cell_conversion.h"
#include "executor/io/column_mapping.h"
#include "executor/io/export_batches.h"
#include "executor/io/export_writer.h"
#include "executor/io/graph_cells.h"
#include "executor/io/store_batches.h"
#include "io_test_support.h"

namespace velmor::executor::io {
namespace {

using testing::array_of;
using testing::batch_of;
using testing::ScratchDir;

// Runs whole files through the readers and writers of the import and export code. Reader tests
// write a file, then compare open_arrow_reader, which returns all batches at once, with
// open_arrow_stream, which hands out one batch per next() until it returns a null one. Writer
// tests check refusals, the replacing of a file and the exact Parquet bytes. The store and graph
// tests go the whole way round: builders make a batch, it is written and read again, and the cell
// functions decode it. Files lie in a ScratchDir that each of these tests makes for itself.
std::vector<std::int64_t> batch_rows(const ArrowInput& input) {
  std::vector<std::int64_t> rows;
  for (const auto& batch : input.batches) rows.push_back(batch->num_rows());
  return rows;
}

// The stream is a temporary, so it is flushed and closed at the end of this statement, before a
// caller opens the file for reading.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::shared_ptr<arrow::RecordBatch> numbered_batch(int rows) {
  arrow::StringBuilder keys;
  arrow::Int64Builder values;
  for (int i = 0; i < rows; ++i) {
    EXPECT_TRUE(keys.Append("k" + std::to_string(i)).ok());
    EXPECT_TRUE(values.Append(i).ok());
  }
  return batch_of({{"key", keys.Finish().ValueOrDie()}, {"n", values.Finish().ValueOrDie()}});
}

TEST(OpenArrowReader, ParquetBatchesSpanRowGroups) {
  ScratchDir dir;
  auto table = arrow::Table::FromRecordBatches({numbered_batch(2500)}).ValueOrDie();
  auto sink = arrow::io::FileOutputStream::Open(dir.file("groups.parquet")).ValueOrDie();
  // The 2500 rows lie in groups of 1000, 1000 and 500, so the first batch of 1024 has to take 24
  // rows from the second group. Batches that stopped at row groups would give other counts.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, /*chunk_size=*/1000).ok());
  ASSERT_TRUE(sink->Close().ok());
  auto input = open_arrow_reader(dir.file("groups.parquet"), ArrowFormat::Parquet);
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_EQ(batch_rows(*input), (std::vector<std::int64_t>{1024, 1024, 452}));
  EXPECT_EQ(input->schema->field(1)->type()->id(), arrow::Type::INT64);
}

// A file of many runs (the reader decodes 65,536 rows at a time) and row
// groups that end off the batch size, read dense and with its text columns
// kept as dictionaries (whose runs end at row groups, so that batches run
// across two of them): the stream hands out the whole read's batches, one at
// a time, row for row.
TEST(OpenArrowReader, StreamGivesTheWholeReadsBatches) {
  ScratchDir dir;
  // With runs of 65,536 rows this makes two full runs and one of 8,928. Row groups end at 50,000
  // and 100,000, and neither number is a multiple of 1024, so batches cross those ends.
  constexpr int kRows = 140'000;
  arrow::StringBuilder keys;
  arrow::StringBuilder words;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(keys.Append("k" + std::to_string(i)).ok());
    // Two words that repeat suit a dictionary, while the keys are all different, so the mode that
    // keeps dictionaries meets both kinds of text column.
    ASSERT_TRUE(words.Append(i % 3 == 0 ? "utf8" : "base64").ok());
  }
  auto batch = batch_of({{"key", keys.Finish().ValueOrDie()}, {"key_encoding", words.Finish().ValueOrDie()}});
  auto table = arrow::Table::FromRecordBatches({batch}).ValueOrDie();
  const std::string path = dir.file("runs.parquet");
  auto sink = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, /*chunk_size=*/50'000).ok());
  ASSERT_TRUE(sink->Close().ok());
  for (const ArrowTextColumns text : {ArrowTextColumns::Dense, ArrowTextColumns::DictionariesKept}) {
    auto whole = open_arrow_reader(path, ArrowFormat::Parquet, text);
    ASSERT_TRUE(whole) << whole.error().message();
    auto stream = open_arrow_stream(path, ArrowFormat::Parquet, text);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_TRUE((*stream)->schema()->Equals(*whole->schema));
    std::size_t count = 0;
    while (true) {
      // There are three outcomes to keep apart: an error, a batch, and a success that holds a null
      // batch, which marks the end.
      auto next = (*stream)->next();
      ASSERT_TRUE(next) << next.error().message();
      if (!*next) break;
      // This has to be an ASSERT, because a stream that gave too many batches would otherwise
      // index past the end of the whole read's list.
      ASSERT_LT(count, whole->batches.size());
      const auto& expected = whole->batches[count++];
      ASSERT_EQ((*next)->num_rows(), expected->num_rows()) << count;
      // Kept dictionaries may number the same texts differently, and comparing them directly would
      // compare the dictionaries as well. Both sides are made dense first, so the texts themselves
      // are compared.
      auto streamed = dense_batch(*next, *whole->schema);
      auto read = dense_batch(expected, *whole->schema);
      ASSERT_TRUE(streamed && read);
      EXPECT_TRUE((*streamed)->Equals(**read)) << count;
    }
    EXPECT_EQ(count, whole->batches.size());
    // The division rounds up, so a last batch that is not full counts too: 140,000 rows at 1024 a
    // batch make 136 full batches and one of 736 rows.
    EXPECT_EQ(count, static_cast<std::size_t>((kRows + kImportBatchRows - 1) / kImportBatchRows));
  }
  // A missing file is refused when the stream is opened, not at the first next().
  auto missing = open_arrow_stream(dir.file("none.parquet"), ArrowFormat::Parquet);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file not found: '" + dir.file("none.parquet") + "'");
}

// The batches and the error a whole read gives for the Parquet file at
// `path`, beside what the stream hands out for it: the same schema, the
// same batches row for row (nulls included), and where the whole read
// fails, the stream fails with the same message after handing out batches
// the whole read would have given.
void expect_stream_reads_as_whole(const std::string& path, const std::string& label) {
  auto whole = open_arrow_reader(path, ArrowFormat::Parquet);
  auto stream = open_arrow_stream(path, ArrowFormat::Parquet);
  // Damage that stops the stream from opening must stop the whole read too. The reverse is
  // allowed: the whole read may fail where the stream opens well and meets the error later, in
  // next().
  if (!stream) {
    ASSERT_FALSE(whole) << label;
    EXPECT_EQ(stream.error().message(), whole.error().message()) << label;
    return;
  }
  std::vector<std::shared_ptr<arrow::RecordBatch>> streamed;
  // Empty means that the stream reached its end without an error, so the checks below can tell a
  // finished stream from one that broke off.
  std::optional<std::string> failure;
  while (true) {
    auto next = (*stream)->next();
    if (!next) {
      failure = next.error().message();
      break;
    }
    if (!*next) break;
    streamed.push_back(std::move(*next));
  }
  // A failed whole read returns just its error and no batches, so what is compared here is that
  // the stream failed as well, and with which message.
  if (!whole) {
    ASSERT_TRUE(failure) << label << ": the stream read what the whole read refused: " << whole.error().message();
    EXPECT_EQ(*failure, whole.error().message()) << label;
    return;
  }
  // The failure text is dereferenced in the assertion's message, which is evaluated only when the
  // assertion fails, that is, when there is a text.
  ASSERT_FALSE(failure) << label << ": " << *failure;
  EXPECT_TRUE((*stream)->schema()->Equals(*whole->schema)) << label;
  ASSERT_EQ(streamed.size(), whole->batches.size()) << label;
  for (std::size_t i = 0; i < streamed.size(); ++i) {
    ASSERT_EQ(streamed[i]->num_rows(), whole->batches[i]->num_rows()) << label << " batch " << i;
    for (int c = 0; c < streamed[i]->num_columns(); ++c) {
      // Null counts are compared before the full equality below, so that a difference in nulls is
      // reported with its column.
      EXPECT_EQ(streamed[i]->column(c)->null_count(), whole->batches[i]->column(c)->null_count()) << label << " " << i;
    }
    ASSERT_TRUE(streamed[i]->Equals(*whole->batches[i])) << label << " batch " << i;
  }
}

// Flat text columns are read page by page with the library's column
// readers: files of every shape that road takes (several row groups and
// runs, pages ending inside a batch, a dictionary that fills and goes on
// in plain pages, delta encodings, nulls, empty texts, required columns)
// and shapes it must leave to the general reader (other types beside the
// texts) read exactly as the whole read reads them.
TEST(OpenArrowReader, TextColumnsStreamAsTheWholeReadReadsThem) {
  ScratchDir dir;
  constexpr int kRows = 70'000;  // more than one run of 65,536 rows
  // The flags shape the data: nulls puts nulls and empty texts among the documents, required makes
  // both text columns non-nullable, and numbers adds an integer column. The function then sets the
  // writer's page and encoding options, and group_rows is the row group size.
  struct Case {
    std::string name;
    bool nulls;
    bool required;
    bool numbers;
    std::function<void(parquet::WriterProperties::Builder&)> props;
    std::int64_t group_rows;
  };
  // With 3,000 rows a group, the first group ends inside the third batch, which covers rows 2,048
  // to 3,071. The dictionary limit of 2,000 bytes is soon passed because the keys are all
  // different, so the same column goes on in plain pages. The case with kRows a group has a single
  // group, so there the end of a run at row 65,536 falls inside a group and not between two.
  const std::vector<Case> cases = {
      {"small pages, groups off the batch size", false, false, false,
       [](auto& b) { b.data_pagesize(700)->compression(parquet::Compression::SNAPPY); }, 3'000},
      {"dictionary then plain pages", false, false, false,
       [](auto& b) { b.dictionary_pagesize_limit(2'000)->data_pagesize(1'000); }, 40'000},
      {"nulls and empty texts", true, false, false, [](auto& b) { b.data_pagesize(900); }, 7'001},
      {"required columns", false, true, false, [](auto& b) { b.data_pagesize(1'500)->disable_dictionary(); }, 10'000},
      {"delta lengths", true, false, false,
       [](auto& b) { b.disable_dictionary()->encoding(parquet::Encoding::DELTA_LENGTH_BYTE_ARRAY); }, 20'000},
      {"delta bytes", false, false, false,
       [](auto& b) { b.disable_dictionary()->encoding(parquet::Encoding::DELTA_BYTE_ARRAY)->data_pagesize(800); },
       kRows},
      {"a number column beside", true, false, true, [](auto& b) { b.data_pagesize(900); }, 5'000},
  };
  for (const Case& c : cases) {
    arrow::StringBuilder keys;
    arrow::StringBuilder documents;
    arrow::Int64Builder numbers;
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(keys.Append("doc-" + std::to_string(i)).ok());
      // The null test comes first, so a row that meets both conditions is null. The two steps of
      // 97 and 89 rows drift against each other and against the batch size, which moves nulls and
      // empty texts to changing places in pages and batches.
      if (c.nulls && i % 97 == 5) {
        ASSERT_TRUE(documents.AppendNull().ok());
      } else if (c.nulls && i % 89 == 3) {
        ASSERT_TRUE(documents.Append("").ok());
      } else {
        // The text grows and shrinks by up to 12 letters: row 14 gives {"n":14,"s":"x"}, because
        // 14 % 13 is 1.
        ASSERT_TRUE(documents.Append("{\"n\":" + std::to_string(i) + ",\"s\":\"" + std::string(i % 13, 'x') + "\"}").ok());
      }
      ASSERT_TRUE(numbers.Append(i).ok());
    }
    // A non-nullable field becomes a required Parquet column, which stores no definition levels,
    // so the reader has to take the values without them.
    arrow::FieldVector fields = {arrow::field("key", arrow::utf8(), !c.required),
                                 arrow::field("document", arrow::utf8(), !c.required)};
    arrow::ArrayVector arrays = {keys.Finish().ValueOrDie(), documents.Finish().ValueOrDie()};
    // One column that is not text is enough to give the file a shape that must go to the general
    // reader.
    if (c.numbers) {
      fields.push_back(arrow::field("n", arrow::int64()));
      arrays.push_back(numbers.Finish().ValueOrDie());
    }
    auto table = arrow::Table::Make(arrow::schema(fields), arrays);
    parquet::WriterProperties::Builder builder;
    c.props(builder);
    const std::string path = dir.file("case.parquet");
    auto sink = arrow::io::FileOutputStream::Open(path).ValueOrDie();
    ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, c.group_rows, builder.build()).ok())
        << c.name;
    // The next line opens the same path, so the file must be complete and closed by then; the next
    // case writes over it.
    ASSERT_TRUE(sink->Close().ok());
    expect_stream_reads_as_whole(path, c.name);
  }
}

// A file whose bytes are damaged, one at a time (page headers, levels,
// values, dictionaries, the footer) in two ways each: the stream hands out
// what the whole read gives, or fails as it fails, with its message.
TEST(OpenArrowReader, DamagedTextColumnsStreamAsTheWholeReadReadsThem) {
  ScratchDir dir;
  arrow::StringBuilder keys;
  arrow::StringBuilder documents;
  // The file is kept to 300 rows because the loop below reads it twice, as a whole and as a
  // stream, for two kinds of damage at nearly all its bytes.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(keys.Append("doc-" + std::to_string(i)).ok());
    // The null test wins over the choice of word: row 3 is null although it is a multiple of 3,
    // row 6 is "red" and row 7 is "blue".
    ASSERT_TRUE(i % 17 == 3 ? documents.AppendNull().ok() : documents.Append(i % 3 == 0 ? "red" : "blue").ok());
  }
  auto table = arrow::Table::FromRecordBatches({batch_of({{"key", keys.Finish().ValueOrDie()},
                                                          {"document", documents.Finish().ValueOrDie()}})})
                   .ValueOrDie();
  const std::string sound = dir.file("sound.parquet");
  auto sink = arrow::io::FileOutputStream::Open(sound).ValueOrDie();
  // Two row groups of small pages; the keys plain, the documents through a dictionary.
  const auto props = parquet::WriterProperties::Builder()
                         .data_pagesize(400)
                         ->write_batch_size(64)
                         ->disable_dictionary("key")
                         ->compression(parquet::Compression::UNCOMPRESSED)
                         ->build();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 200, props).ok());
  ASSERT_TRUE(sink->Close().ok());
  std::string bytes;
  {
    std::ifstream in(sound, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string path = dir.file("damaged.parquet");
  // The loop leaves out the four magic bytes at the start and the last eight bytes, which hold the
  // footer's length and the closing magic. Written as at + 8 < size, the condition cannot wrap
  // below zero for a very short file, as size - 8 would.
  for (std::size_t at = 4; at + 8 < bytes.size(); ++at) {
    // The first mask flips all eight bits and the second just the lowest two, so 0x15 becomes 0xEA
    // and then 0x16: one value far off and one close by, which is more likely to pass as valid.
    for (const char damage : {'\xFF', '\x03'}) {
      // Each damage starts from the intact bytes, so the changes do not add up and the offset in
      // the label is the only byte that differs.
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ damage);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
      expect_stream_reads_as_whole(path, "byte " + std::to_string(at));
      // An ASSERT in the helper leaves the helper and not this loop, so the loop has to look for a
      // failure itself. Without this, one fault could be reported again for thousands of offsets.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A CSV file of many read blocks, whose column kinds only late rows settle
// and whose quoted values hold line breaks: the stream hands out the whole
// read's schema and batches, row for row; with a pick, those columns alone,
// of the types the whole file gives them.
TEST(OpenArrowReader, CsvStreamGivesTheWholeReadsBatches) {
  ScratchDir dir;
  constexpr int kRows = 30'000;
  std::string text = "n,key,value,x,empty\n";
  for (int i = 0; i < kRows; ++i) {
    // All values of n look like integers until the third row from the end holds 2.5, so the
    // column's type is not settled before nearly the whole file has been read.
    const std::string n = i == kRows - 3 ? "2.5" : std::to_string(i);
    // Rows 0, 7, 14 and so on hold a line break inside quotes, so a record may span two lines. A
    // read block that was cut at any line break could split such a value.
    const std::string value = i % 7 == 0 ? "\"line\nbreak " + std::to_string(i) + "\"" : "v" + std::to_string(i);
    // The text x in the last row turns a column of digits into a string column, and the comma
    // before the line's end leaves the last column empty in all rows, which gives it the null
    // type.
    text += n + ",k" + std::to_string(i) + "," + value + "," + (i == kRows - 1 ? "x" : std::to_string(i % 5)) + ",\n";
  }
  const std::string path = dir.file("blocks.csv");
  write_text(path, text);
  auto whole = open_arrow_reader(path, ArrowFormat::Csv);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->schema->field(0)->type()->id(), arrow::Type::DOUBLE);
  ASSERT_EQ(whole->schema->field(3)->type()->id(), arrow::Type::STRING);
  ASSERT_EQ(whole->schema->field(4)->type()->id(), arrow::Type::NA);
  // The pick names columns by their index in the file, here n and value, and leaves out the two
  // columns between and after them that have types of their own.
  const ArrowColumnPick pick = [](const arrow::Schema&) { return std::optional<std::vector<int>>({0, 2}); };
  for (const bool picked : {false, true}) {
    auto stream = open_arrow_stream(path, ArrowFormat::Csv, ArrowTextColumns::Dense, picked ? pick : nullptr);
    ASSERT_TRUE(stream) << stream.error().message();
    // Translates a position in the stream to a column of the file. With the pick, position 1 of
    // the stream is column 2 of the whole read; without it the two agree.
    const std::vector<int> columns = picked ? std::vector<int>{0, 2} : std::vector<int>{0, 1, 2, 3, 4};
    ASSERT_EQ((*stream)->schema()->num_fields(), static_cast<int>(columns.size()));
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // The type of n must be double in the stream's schema before any batch is read, although the
      // first 29,997 values are integers: the stream has to know the types of the whole file up
      // front.
      EXPECT_TRUE((*stream)->schema()->field(static_cast<int>(c))->Equals(*whole->schema->field(columns[c]))) << c;
    }
    std::size_t count = 0;
    while (true) {
      auto next = (*stream)->next();
      ASSERT_TRUE(next) << next.error().message();
      if (!*next) break;
      ASSERT_LT(count, whole->batches.size());
      const auto& expected = whole->batches[count++];
      ASSERT_EQ((*next)->num_rows(), expected->num_rows()) << count;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        EXPECT_TRUE((*next)->column(static_cast<int>(c))->Equals(*expected->column(columns[c]))) << count << " " << c;
      }
    }
    EXPECT_EQ(count, whole->batches.size());
    // The count is rounded up as for the Parquet stream: 30,000 rows at 1024 a batch make 30
    // batches, picked columns or not.
    EXPECT_EQ(count, static_cast<std::size_t>((kRows + kImportBatchRows - 1) / kImportBatchRows));
  }
}

// A CSV file does not say how many rows it holds; the stream's estimate,
// which sizes an import's groups, comes from the blocks it has converted, not
// from the blocks its reader has read ahead: from the first batch on it is
// near the file's rows for rows alike.
TEST(OpenArrowReader, CsvStreamEstimatesItsRowsFromTheBlocksItConverted) {
  ScratchDir dir;
  constexpr int kRows = 120'000;  // about 8 MiB: eight read blocks
  std::string text = "key,value\n";
  // Adding a million keeps the number at seven digits, so all rows are 69 bytes long with their
  // line break. With rows of one length, the rows counted in a few blocks tell how many the file
  // holds.
  for (int i = 0; i < kRows; ++i) text += "key-" + std::to_string(1'000'000 + i) + "," + std::string(56, 'v') + "\n";
  const std::string path = dir.file("alike.csv");
  write_text(path, text);
  auto stream = open_arrow_stream(path, ArrowFormat::Csv);
  ASSERT_TRUE(stream) << stream.error().message();
  // A total of zero means that the count is not known, not that the file is empty; the estimate
  // below is there for that case.
  EXPECT_EQ((*stream)->total_rows(), 0u);
  std::uint64_t rows = 0;
  while (true) {
    auto next = (*stream)->next();
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    rows += static_cast<std::uint64_t>((*next)->num_rows());
    const std::uint64_t estimate = (*stream)->estimated_rows();
    // The estimate must lie between 90,000 and 150,000 after the first batch already. Dividing by
    // blocks that were read but not yet converted would count too few rows for the bytes and fall
    // below this range.
    EXPECT_GE(estimate, kRows * 3 / 4) << "after " << rows << " rows";
    EXPECT_LE(estimate, kRows * 5 / 4) << "after " << rows << " rows";
  }
  EXPECT_EQ(rows, static_cast<std::uint64_t>(kRows));
  // At the end of the file all blocks are converted, so the estimate has to be the exact count.
  EXPECT_EQ((*stream)->estimated_rows(), static_cast<std::uint64_t>(kRows));
}

TEST(OpenArrowReader, CsvInfersOverTheWholeFileAndForcesTextColumns) {
  ScratchDir dir;
  std::string text = "key,id,n,document,empty\n";
  // The columns key and id get the same digits, so the test can show the difference: key stays
  // text and keeps "001", while id is read as a number and loses its zeros.
  for (int i = 0; i < 5000; ++i) text += "00" + std::to_string(i % 10) + ",00" + std::to_string(i % 10) + "," + std::to_string(i) + ",,\n";
  text += "001,002,abc,,\n";
  write_text(dir.file("d.csv"), text);
  auto input = open_arrow_reader(dir.file("d.csv"), ArrowFormat::Csv);
  ASSERT_TRUE(input) << input.error().message();
  const auto& schema = *input->schema;
  EXPECT_EQ(schema.field(0)->type()->id(), arrow::Type::STRING);  // key: always text
  EXPECT_EQ(schema.field(1)->type()->id(), arrow::Type::INT64);   // id keeps its inferred type
  EXPECT_EQ(schema.field(2)->type()->id(), arrow::Type::STRING);  // abc in the last row
  EXPECT_EQ(schema.field(3)->type()->id(), arrow::Type::STRING);  // document: text, all null
  EXPECT_EQ(schema.field(4)->type()->id(), arrow::Type::NA);
  EXPECT_EQ(batch_rows(*input).size(), 5u);
  EXPECT_EQ(*arrow_cell_to_text(*input->batches[0]->column(0), 1), "001");
  // An empty CSV field in a text column is a null and not an empty string.
  EXPECT_TRUE(input->batches[0]->column(3)->IsNull(0));

  // A file with a header and no rows is read with success and gives an empty list, not one batch
  // of no rows.
  write_text(dir.file("header.csv"), "key,value\n");
  EXPECT_TRUE(open_arrow_reader(dir.file("header.csv"), ArrowFormat::Csv)->batches.empty());
}

TEST(OpenArrowReader, FailuresReturnOnlyTheError) {
  ScratchDir dir;
  auto missing = open_arrow_reader(dir.file("none.jsonl"), ArrowFormat::Jsonl);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "invalid_argument.executor.arrow_input_missing");
  EXPECT_EQ(missing.error().message(), "file not found: '" + dir.file("none.jsonl") + "'");
  // The 3,000 good lines come first, so the error appears after full batches could already have
  // been read. The result still holds the error alone, and a caller never gets part of a file as
  // if it were all of it.
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "{\"key\":\"k" + std::to_string(i) + "\"}\n";
  lines += "{\"key\": 5, broken\n";
  write_text(dir.file("late.jsonl"), lines);
  auto broken = open_arrow_reader(dir.file("late.jsonl"), ArrowFormat::Jsonl);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), "unavailable.executor.arrow_io");
  // Just the beginning is compared, because the rest of the message comes from the library that
  // failed.
  EXPECT_TRUE(broken.error().message().starts_with("failed to read JSONL batch: ")) << broken.error().message();
  write_text(dir.file("bad.parquet"), "not parquet at all");
  auto bad = open_arrow_reader(dir.file("bad.parquet"), ArrowFormat::Parquet);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to open Parquet file: ")) << bad.error().message();
}

TEST(OpenArrowReader, RefusesGzipParquet) {
  ScratchDir dir;
  auto table = arrow::Table::FromRecordBatches({numbered_batch(10)}).ValueOrDie();
  auto sink = arrow::io::FileOutputStream::Open(dir.file("gz.parquet")).ValueOrDie();
  // The file is valid Parquet and differs from the readable ones in its compression. The refusal
  // comes while the reader is being built, before any row is decoded.
  auto properties = parquet::WriterProperties::Builder().compression(parquet::Compression::GZIP)->build();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 1000, properties).ok());
  ASSERT_TRUE(sink->Close().ok());
  auto input = open_arrow_reader(dir.file("gz.parquet"), ArrowFormat::Parquet);
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().code(), "unavailable.executor.arrow_io");
  EXPECT_EQ(input.error().message(),
            "failed to build Parquet reader: NYI: Parquet column chunks compressed with GZIP are not supported");
}

TEST(WriteArrowBatches, RefusalsTouchNothing) {
  ScratchDir dir;
  // The directory out does not exist yet. Both refusals have to come before it is created, which
  // the last check of this test looks for.
  const auto path = dir.file("out/x.csv");
  auto empty = write_arrow_batches(path, ArrowFormat::Csv, {});
  EXPECT_EQ(empty.error().code(), "invalid_argument.executor.arrow_empty_export");
  EXPECT_EQ(empty.error().message(), "no Arrow batches to write");
  auto a = batch_of({{"k", array_of(arrow::utf8(), R"(["a"])")}});
  // The data is the same array as in the first batch, but the field is not nullable. That
  // difference alone makes the schemas unequal, although names and types agree.
  auto b = arrow::RecordBatch::Make(arrow::schema({arrow::field("k", arrow::utf8(), false)}), 1, {a->column(0)});
  auto mixed = write_arrow_batches(path, ArrowFormat::Csv, {a, b});
  EXPECT_EQ(mixed.error().message(), "cannot write Arrow batches with different schemas");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

TEST(WriteArrowBatches, FailedWriteKeepsThePreviousFile) {
  ScratchDir dir;
  const auto path = dir.file("x.csv");
  write_text(path, "previous");
  // CSV has no form for a list, so the write fails after it has been accepted as a job, unlike the
  // refusals in the test above.
  auto nested = batch_of({{"e", array_of(arrow::list(arrow::float32()), "[[1]]")}});
  auto failed = write_arrow_batches(path, ArrowFormat::Csv, {nested});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to write CSV batch: Invalid: Nested type List(Float32) is not supported in CSV");
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous");
  // One entry in the directory means that the failed write left no partly written file beside the
  // old one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // Three batches of one schema make one header and all records.
  auto size = write_arrow_batches(path, ArrowFormat::Csv, {numbered_batch(1024), numbered_batch(1024), numbered_batch(10)});
  ASSERT_TRUE(size);
  // The returned size is that of the finished file, so it has to count what is written when the
  // file is closed as well.
  EXPECT_EQ(*size, std::filesystem::file_size(path));
  auto back = open_arrow_reader(path, ArrowFormat::Csv);
  EXPECT_EQ(batch_rows(*back), (std::vector<std::int64_t>{1024, 1024, 10}));
}

std::string written_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file the writer's buffered row group makes of `batches`, with the
// export's writer settings: the bytes every export wrote before a lone batch
// was written column by column.
std::string buffered_parquet(const std::string& path, const RecordBatches& batches) {
  auto sink = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  // Compression and the stored Arrow schema both show in the bytes, so these settings must follow
  // the export's own; a change on one side alone makes all cases fail.
  auto properties = parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->build();
  auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  auto writer = parquet::arrow::FileWriter::Open(*batches.front()->schema(), arrow::default_memory_pool(), sink,
                                                 properties, arrow_properties)
                    .ValueOrDie();
  // WriteRecordBatch adds to the row group that is still open, so several small batches end up in
  // one group instead of making a group each.
  for (const auto& batch : batches) EXPECT_TRUE(writer->WriteRecordBatch(*batch).ok());
  // Closing the writer puts the footer into the sink, so it must come before the sink is closed,
  // and the bytes can be read only after both.
  EXPECT_TRUE(writer->Close().ok());
  EXPECT_TRUE(sink->Close().ok());
  return written_bytes(path);
}

// One batch (empty, one page, many pages with dictionary fallback, and one
// row past a row group), and several batches sharing row groups, make the
// bytes of the buffered row group.
TEST(WriteArrowBatches, ParquetBytesAreTheBufferedRowGroups) {
  ScratchDir dir;
  const std::int64_t group_rows = parquet::default_writer_properties()->max_row_group_length();
  auto long_batch = [&] {
    arrow::UInt64Builder numbers;
    // UnsafeAppend does not check the capacity, so the room for all rows has to be reserved first.
    // The loop runs up to and including group_rows, which makes the one row more than a group
    // holds.
    EXPECT_TRUE(numbers.Reserve(group_rows + 1).ok());
    // The values repeat after 1,000 rows, so the column has few distinct values however long it
    // is.
    for (std::int64_t i = 0; i <= group_rows; ++i) numbers.UnsafeAppend(static_cast<std::uint64_t>(i * 7 % 1000));
    return batch_of({{"n", numbers.Finish().ValueOrDie()}});
  }();
  const std::vector<RecordBatches> cases = {{numbered_batch(0)},
                                            {numbered_batch(1)},
                                            {numbered_batch(70000)},
                                            {long_batch},
                                            {numbered_batch(1024), numbered_batch(10), numbered_batch(3000)}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto path = dir.file("x" + std::to_string(i) + ".parquet");
    auto size = write_arrow_batches(path, ArrowFormat::Parquet, cases[i]);
    ASSERT_TRUE(size) << size.error().message();
    const std::string written = written_bytes(path);
    EXPECT_EQ(*size, written.size());
    // Comparing inside EXPECT_TRUE keeps the binary contents of both files out of the failure
    // message; the case number is shown instead.
    EXPECT_TRUE(written == buffered_parquet(dir.file("ref.parquet"), cases[i])) << "case " << i;
  }
}

TEST(StoreBatches, VectorBatchRoundTripsThroughParquetAndJsonl) {
  ScratchDir dir;
  auto builder = VectorBatchBuilder::create(3);
  ASSERT_TRUE(builder);
  const std::vector<float> first{0.1f, -2.5f, 3.0f}, second{1e-7f, 0.0f, 65504.0f};
  // The three rows cover the three states of metadata: an object, none at all, and a JSON null.
  // The second becomes a null cell and the third the text "null", so they stay distinct in the
  // batch.
  ASSERT_TRUE(builder->append("a", first, *json::parse(R"({"b":1,"a":"x"})"), 5, 6, 1));
  ASSERT_TRUE(builder->append("b", second, std::nullopt, 7, 8, 2));
  ASSERT_TRUE(builder->append("c", second, json::Value(), 9, 10, 3));
  // The embedding has one item where the builder was made for three. After this refusal finish()
  // must still work, so the failed append may not leave the columns with unequal lengths.
  auto wrong = builder->append("d", std::vector<float>{1.0f}, std::nullopt, 1, 1, 1);
  EXPECT_EQ(wrong.error().code(), "internal.executor.arrow");
  auto batch = builder->finish();
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ((*batch)->schema()->field(1)->type()->ToString(), "fixed_size_list<item: float>[3]");
  EXPECT_TRUE((*batch)->column(2)->IsNull(1));
  // The metadata was given with b before a and is written with sorted keys, so equal objects give
  // equal text.
  EXPECT_EQ(*arrow_cell_to_text(*(*batch)->column(2), 0), R"({"a":"x","b":1})");
  EXPECT_EQ(*arrow_cell_to_text(*(*batch)->column(2), 2), "null");

  for (auto format : {ArrowFormat::Parquet, ArrowFormat::Jsonl}) {
    const auto path = dir.file(format == ArrowFormat::Parquet ? "v.parquet" : "v.jsonl");
    ASSERT_TRUE(write_arrow_batches(path, format, {*batch}));
    auto input = open_arrow_reader(path, format);
    ASSERT_TRUE(input) << input.error().message();
    auto mapping = build_arrow_column_mapping(*input->schema, ArrowImportTarget::Vector, std::nullopt, std::nullopt);
    ASSERT_TRUE(mapping) << mapping.error().message();
    const auto& read = *input->batches[0];
    // The comparison is exact. JSONL carries the floats as decimal text, so 0.1f and 1e-7f must be
    // written with enough digits to come back as the same float.
    EXPECT_EQ(arrow_row_embedding(read, *mapping, 0), first);
    EXPECT_EQ(arrow_row_embedding(read, *mapping, 1), second);
    EXPECT_EQ(**arrow_row_metadata(read, *mapping, 0), *json::parse(R"({"a":"x","b":1})"));
    EXPECT_EQ(*arrow_row_metadata(read, *mapping, 1), std::nullopt);
  }
  auto csv = write_arrow_batches(dir.file("v.csv"), ArrowFormat::Csv, {*batch});
  EXPECT_FALSE(csv);
  // A FixedSizeList holds its length as a signed 32-bit integer. The number 2147483648 is one more
  // than the largest such value, and it is refused at creation instead of wrapping to a negative
  // length.
  auto too_wide = VectorBatchBuilder::create(2147483648ull);
  EXPECT_EQ(too_wide.error().code(), "invalid_argument.executor.arrow_vector_dimension");
  EXPECT_EQ(too_wide.error().message(), "vector dimension does not fit Arrow FixedSizeList");
}

TEST(StoreBatches, GraphFilesRoundTripWithBindingsAndUniqueEdges) {
  ScratchDir dir;
  GraphNodesBatchBuilder nodes;
  // This binding names no branch and the next one does. The text of the first must leave the
  // branch member out, not write it as null, and reading must bring both back as equal values.
  GraphEntityBinding readme{GraphBindingTarget{GraphBindingPrimitive::Json, std::nullopt, "default", "readme"}};
  GraphEntityBinding vector{GraphBindingTarget{GraphBindingPrimitive::Vector, std::string("dev"), "s", "k"}};
  // Empty properties and absent properties are different: the first node has an object without
  // members, the others have none. The reads below check that this survives in all three formats.
  ASSERT_TRUE(nodes.append("g", "a", *json::parse("{}"), readme, 1, 2));
  ASSERT_TRUE(nodes.append("g", "b", std::nullopt, vector, 3, 4));
  ASSERT_TRUE(nodes.append("g", "c", std::nullopt, std::nullopt, 5, 6));
  auto node_batch = nodes.finish();
  ASSERT_TRUE(node_batch);
  EXPECT_EQ(*arrow_cell_to_text(*(*node_batch)->column(3), 0),
            R"({"target":{"key":"readme","primitive":"json","space":"default"}})");
  EXPECT_EQ(*arrow_cell_to_text(*(*node_batch)->column(3), 1),
            R"({"target":{"branch":"dev","key":"k","primitive":"vector","space":"s"}})");
  EXPECT_EQ(*arrow_cell_to_text(*(*node_batch)->column(2), 0), "{}");

  GraphEdgesBatchBuilder edges;
  ASSERT_TRUE(edges.append("g", "a", "knows", "b", 1.0, std::nullopt, 7, 8));
  ASSERT_TRUE(edges.append("g", "b", "knows", "a", 2.5, *json::parse(R"({"since":2020})"), 7, 8));
  EXPECT_EQ(edges.rows(), 2);
  auto edge_batch = edges.finish();
  ASSERT_TRUE(edge_batch);

  for (auto format : {ArrowFormat::Parquet, ArrowFormat::Csv, ArrowFormat::Jsonl}) {
    const std::string ext(format == ArrowFormat::Parquet ? "parquet" : format == ArrowFormat::Csv ? "csv" : "jsonl");
    ASSERT_TRUE(write_arrow_batches(dir.file("g_nodes." + ext), format, {*node_batch}));
    // The edge file is written in the same formats as the nodes, and its weights pass through CSV
    // as text, where the type has to be inferred again.
    ASSERT_TRUE(write_arrow_batches(dir.file("g_edges." + ext), format, {*edge_batch}));
    auto node_rows = graph_node_rows(*open_arrow_reader(dir.file("g_nodes." + ext), format));
    ASSERT_TRUE(node_rows) << ext << ": " << node_rows.error().message();
    ASSERT_EQ(node_rows->size(), 3u);
    EXPECT_EQ((*node_rows)[0].binding, readme);
    EXPECT_EQ((*node_rows)[1].binding, vector);
    EXPECT_EQ((*node_rows)[0].properties, *json::parse("{}"));
    EXPECT_EQ((*node_rows)[2].properties, std::nullopt);
    auto edge_rows = graph_edge_rows(*open_arrow_reader(dir.file("g_edges." + ext), format));
    ASSERT_TRUE(edge_rows) << ext << ": " << edge_rows.error().message();
    ASSERT_EQ(edge_rows->size(), 2u);
    EXPECT_EQ((*edge_rows)[0].weight, 1.0);  // CSV keeps "1.0", so the column reads as Float64
    EXPECT_EQ((*edge_rows)[1].properties, *json::parse(R"({"since":2020})"));
  }
}

TEST(GraphCells, NullWeightLeavesTheWeightAbsentAndIdsMustBeText) {
  auto edges = batch_of({
      {"src", array_of(arrow::utf8(), R"(["a", "a"])")},
      {"edge_type", array_of(arrow::utf8(), R"(["t", null])")},
      {"dst", array_of(arrow::utf8(), R"(["b", "b"])")},
      {"weight", array_of(arrow::float64(), "[null, 1]")},
  });
  // A null weight is a success that holds no value, so the choice of a default is left to the
  // caller.
  EXPECT_EQ(*graph_weight_cell(*edges->column(3), 3, 0), std::nullopt);
  // The second argument is the column's index, used for the message, and the third is the row:
  // this reads the null in row 1 of edge_type.
  EXPECT_EQ(graph_id_cell(*edges->column(1), 1, 1).error().message(), "graph import requires a non-null id at column index 1");
  auto numeric = batch_of({{"node_id", array_of(arrow::int64(), "[1]")}, {"properties", array_of(arrow::utf8(), R"(["{"])")}});
  EXPECT_EQ(graph_id_cell(*numeric->column(0), 0, 0).error().message(), "graph import expects a string column at index 0");
  EXPECT_EQ(graph_weight_cell(*numeric->column(0), 0, 0).error().message(), "graph import expects a float64 weight column at index 0");
  EXPECT_TRUE(graph_properties_cell(numeric->column(1).get(), 1, 0).error().message().starts_with(
      "graph import properties cell is not valid JSON: EOF while parsing an object"));
  EXPECT_EQ(graph_json_text_cell(numeric->column(0).get(), 0, 0).error().message(), "graph import expects a JSON string column at index 0");
  EXPECT_EQ(require_graph_column(*numeric->schema(), "weight").error().message(),
            "graph import file is missing the `weight` column");
}

// The row readers take a batch's id cells without a check each when the
// column is text without nulls; a batch whose column holds a null, or is not
// text, is still refused at that cell, naming the column's index in the file.
TEST(GraphCells, RowReadersRefuseNullOrNonTextIdsWhereverTheyStand) {
  const auto edges_of = [](std::shared_ptr<arrow::Array> dst) {
    ArrowInput input;
    const auto good = batch_of({{"graph", array_of(arrow::utf8(), R"(["g", "g"])")},
                                {"src", array_of(arrow::utf8(), R"(["a", "b"])")},
                                {"edge_type", array_of(arrow::utf8(), R"(["t", "t"])")},
                                {"dst", array_of(arrow::utf8(), R"(["b", "a"])")},
                                {"weight", array_of(arrow::float64(), "[1, 2]")}});
    // The schema comes from the first batch even when the second has a dst column of integers, so
    // a reader has to look at the column of each batch and cannot rely on the schema for the type.
    input.schema = good->schema();
    // The case's column stands in the second batch, behind a good one, so a check made on the
    // first batch alone would let it through. In this column order dst has index 3, the number the
    // refusals name.
    input.batches = {good, batch_of({{"graph", array_of(arrow::utf8(), R"(["g", "g"])")},
                                     {"src", array_of(arrow::utf8(), R"(["a", "b"])")},
                                     {"edge_type", array_of(arrow::utf8(), R"(["u", "u"])")},
                                     {"dst", std::move(dst)},
                                     {"weight", array_of(arrow::float64(), "[1, 2]")}})};
    return input;
  };
  ArrowInput nodes;
  nodes.batches = {batch_of({{"node_id", array_of(arrow::utf8(), R"(["a", "b"])")}})};
  nodes.schema = nodes.batches[0]->schema();
  struct Case {
    std::shared_ptr<arrow::Array> dst;
    std::string refusal;  // empty: the rows read
  };
  const std::vector<Case> cases = {
      {array_of(arrow::utf8(), R"(["a", "b"])"), ""},
      {array_of(arrow::utf8(), R"(["a", null])"), "graph import requires a non-null id at column index 3"},
      {array_of(arrow::int64(), "[1, 2]"), "graph import expects a string column at index 3"},
  };
  for (const Case& c : cases) {
    const ArrowInput edges = edges_of(c.dst);
    auto plain = graph_edge_rows(edges);
    // The checked reader gets the same edges, with nodes a and b, the ids used by the edges of the
    // case that succeeds.
    auto checked = checked_graph_rows(nodes, edges, "g");
    if (c.refusal.empty()) {
      ASSERT_TRUE(plain && checked);
      ASSERT_EQ(plain->size(), 4u);
      // Rows are numbered across batches: row 3 is the second row of the second batch, with b, u
      // and b. Below, edge 2 is that batch's first row, with a, u and a.
      EXPECT_EQ((*plain)[3].src + (*plain)[3].edge_type + (*plain)[3].dst, "bub");
      ASSERT_EQ(checked->edges.size(), 4u);
      EXPECT_EQ(checked->edges[2].src + checked->edges[2].edge_type + checked->edges[2].dst, "aua");
      continue;
    }
    ASSERT_FALSE(plain);
    ASSERT_FALSE(checked);
    EXPECT_EQ(plain.error().message(), c.refusal);
    EXPECT_EQ(checked.error().message(), c.refusal);
  }
  // A null id in a later batch of the node file is refused in the same way, naming column 0.
  nodes.batches.push_back(batch_of({{"node_id", array_of(arrow::utf8(), R"(["c", null])")}}));
  EXPECT_EQ(graph_node_rows(nodes).error().message(), "graph import requires a non-null id at column index 0");
}

TEST(GraphCells, BindingTextForms) {
  // The blanks around the text are accepted, and a primitive may be written as an object with a
  // null value, which means the same as the plain string "event". Any other content, such as the
  // empty object below, is refused.
  auto binding = graph_binding_from_text(R"( {"target":{"primitive":{"event":null},"space":"s","key":"k"}} )");
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(binding->target.primitive, GraphBindingPrimitive::Event);
  EXPECT_EQ(graph_binding_from_text(R"({"target":{"primitive":{"event":{}},"space":"s","key":"k"}})").error().message(),
            "graph import binding cell is not valid JSON: invalid type: map, expected unit");
  // Names of primitives match by exact case, so Graph is unknown although graph is in the list.
  auto unknown = graph_binding_from_text(R"({"target":{"primitive":"Graph","space":"s","key":"k"}})");
  EXPECT_EQ(unknown.error().message(),
            "graph import binding cell is not valid JSON: unknown variant `Graph`, expected one of `kv`, `json`, "
            "`vector`, `event`, `graph`");
  // An empty text is an error and not an absent binding, so a caller has to sort out null cells
  // before it gets here.
  EXPECT_TRUE(graph_binding_from_text("").error().message().starts_with("graph import binding cell is not valid JSON: EOF"));
}

TEST(BuildRecordBatch, RefusesColumnsThatBreakTheSchema) {
  auto schema = arrow::schema({arrow::field("k", arrow::utf8(), false)});
  // The type is right and the null is the one thing that breaks the schema, whose field is not
  // nullable. The integer column further down breaks it by type instead.
  auto nulls = array_of(arrow::utf8(), "[null]");
  auto refused = build_record_batch(schema, {nulls}, "KV");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "internal.executor.arrow");
  EXPECT_TRUE(refused.error().message().starts_with("failed to build KV RecordBatch: ")) << refused.error().message();
  EXPECT_FALSE(build_record_batch(schema, {array_of(arrow::int64(), "[1]")}, "KV"));
  EXPECT_EQ((*build_record_batch(schema, {array_of(arrow::utf8(), R"(["a"])")}, "KV"))->num_rows(), 1);
}

}  // namespace
}  // namespace velmor::executor::io
