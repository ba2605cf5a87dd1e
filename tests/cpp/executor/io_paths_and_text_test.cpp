// File names (format resolution, graph file paths), UTF-8 faults, and the
// CSV and JSON Lines text of exported cells.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>
#include <string>

#include "core/json/writer.h"
#include "executor/io/arrow_paths.h"
#include "executor/io/text_formats.h"
#include "executor/io/utf8_check.h"
#include "io_test_support.h"

namespace velmor::executor::io {
namespace {

using testing::array_of;
using testing::batch_of;

std::string resolved(std::string_view path, std::optional<ArrowFormat> format = std::nullopt) {
  auto result = resolve_arrow_format(format, path);
  if (!result) return result.error().code() + ": " + result.error().message();
  return std::string(default_extension(*result));
}

TEST(ResolveArrowFormat, ExtensionsAndTheirFaults) {
  EXPECT_EQ(resolved("DATA.CSV"), "csv");
  EXPECT_EQ(resolved("x.Json"), "jsonl");
  EXPECT_EQ(resolved("dir.v2/x.JSONL"), "jsonl");
  EXPECT_EQ(resolved("archive.tar.parquet"), "parquet");
  EXPECT_EQ(resolved("data.txt", ArrowFormat::Csv), "csv");
  const std::string none = "invalid_argument.executor.arrow_format: file has no extension; specify the Arrow file format";
  EXPECT_EQ(resolved("data"), none);
  EXPECT_EQ(resolved(".csv"), none);
  EXPECT_EQ(resolved("dir.csv/data"), none);
  EXPECT_EQ(resolved("data."),
            "invalid_argument.executor.arrow_format: unrecognized file extension '.'; expected .parquet, .csv, .jsonl, or .json");
  EXPECT_EQ(resolved("data.TXT"),
            "invalid_argument.executor.arrow_format: unrecognized file extension '.txt'; expected .parquet, .csv, .jsonl, or .json");
}

TEST(GraphFilePaths, StemExtensionAndParent) {
  struct Case {
    std::string path;
    ArrowFormat format;
    std::string nodes, edges;
  };
  const std::vector<Case> cases = {
      {"exports/items.parquet", ArrowFormat::Jsonl, "exports/items_nodes.parquet", "exports/items_edges.parquet"},
      {"exports/items", ArrowFormat::Jsonl, "exports/items_nodes.jsonl", "exports/items_edges.jsonl"},
      {"items.csv", ArrowFormat::Csv, "items_nodes.csv", "items_edges.csv"},
      {"exports/archive.tar.gz", ArrowFormat::Csv, "exports/archive.tar_nodes.gz", "exports/archive.tar_edges.gz"},
      {"exports/.hidden", ArrowFormat::Parquet, "exports/.hidden_nodes.parquet", "exports/.hidden_edges.parquet"},
      {"data/G.CSV", ArrowFormat::Parquet, "data/G_nodes.CSV", "data/G_edges.CSV"},
      {"/", ArrowFormat::Csv, "/graph_nodes.csv", "/graph_edges.csv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graph_file_paths(c.path, c.format), (GraphFilePaths{c.nodes, c.edges})) << c.path;
  }
}

TEST(Utf8Check, FaultsNameTheirSequence) {
  auto fault_of = [](std::string text) -> std::string {
    auto fault = find_utf8_fault(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return fault ? describe_utf8_fault(*fault) : "valid";
  };
  EXPECT_EQ(fault_of("h\xc3\xa9llo \xf0\x9f\x98\x80"), "valid");
  EXPECT_EQ(fault_of("\xff"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(fault_of("ab\xc3"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(fault_of("a\xe2\x82z"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(fault_of("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // a surrogate
  EXPECT_EQ(fault_of("\xc0\xaf"), "invalid utf-8 sequence of 1 bytes from index 0");      // overlong
  EXPECT_EQ(fault_of("\xf0\x9f\x98z"), "invalid utf-8 sequence of 3 bytes from index 0");
}

// Long ASCII runs are skipped in blocks: a byte beyond ASCII at any place of
// a text longer than a few blocks is still found at its own index, a good
// sequence there still passes.
TEST(Utf8Check, EveryPlaceOfALongTextIsChecked) {
  auto fault_of = [](const std::string& text) -> std::string {
    auto fault = find_utf8_fault(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return fault ? describe_utf8_fault(*fault) : "valid";
  };
  for (std::size_t at = 0; at < 200; ++at) {
    std::string text(200, 'a');
    text.insert(at, "\xc3\xa9");
    EXPECT_EQ(fault_of(text), "valid") << at;
    text[at] = '\x80';
    EXPECT_EQ(fault_of(text), "invalid utf-8 sequence of 1 bytes from index " + std::to_string(at)) << at;
    text[at] = '\xc3';
    text.resize(at + 1);
    EXPECT_EQ(fault_of(text), "incomplete utf-8 byte sequence from index " + std::to_string(at)) << at;
  }
}

TEST(CsvText, QuotedOnlyWhenNeededAndEmptyTextQuoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},         {"", "\"\""},
      {"a,b", "\"a,b\""},         {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
      {" spaced ", " spaced "},   {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    append_csv_text(out, text);
    EXPECT_EQ(out, expected);
  }
}

// The quoting check reads whole words before a byte-wise tail: a special
// byte is found at every position, and bytes close to one (the same low bits
// with the high bit set, the neighbouring values) never cause quotes.
TEST(CsvText, QuotingFindsSpecialBytesAtEveryPositionAndOnlyThem) {
  for (const char special : {',', '"', '\n', '\r'}) {
    for (std::size_t at = 0; at < 21; ++at) {
      std::string text(21, 'x');
      text[at] = special;
      std::string out;
      append_csv_text(out, text);
      ASSERT_EQ(out.front(), '"') << int(special) << " at " << at;
      ASSERT_EQ(out.back(), '"') << int(special) << " at " << at;
    }
  }
  std::string near;
  for (const int byte : {0x2b, 0x2d, 0x21, 0x23, 0x09, 0x0b, 0x0c, 0x0e, 0xac, 0xa2, 0x8a, 0x8d, 0x00, 0xff}) {
    near.push_back(static_cast<char>(byte));
  }
  for (std::size_t length = 1; length <= near.size(); ++length) {
    std::string out;
    append_csv_text(out, std::string_view(near).substr(0, length));
    EXPECT_EQ(out, near.substr(0, length));
  }
}

TEST(CsvText, NumbersKeepTheirKind) {
  const std::vector<std::pair<double, std::string>> floats = {
      {1.0, "1.0"}, {0.5, "0.5"}, {-2.0, "-2.0"}, {1e16, "1e+16"}, {1.5e-7, "1.5e-7"}, {0.1, "0.1"},
      {std::nan(""), "NaN"}, {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& [value, expected] : floats) {
    std::string out;
    append_csv_float(out, value);
    EXPECT_EQ(out, expected);
  }
  auto batch = batch_of({
      {"u", array_of(arrow::uint64(), "[18446744073709551615, null]")},
      {"i", array_of(arrow::int64(), "[-5, 0]")},
      {"f", array_of(arrow::float64(), "[3, null]")},
      {"g", array_of(arrow::float32(), "[0.1, 1]")},
      {"b", array_of(arrow::boolean(), "[true, false]")},
      {"t", array_of(arrow::utf8(), R"(["", null])")},
  });
  std::string out;
  append_csv_header(out, *batch->schema());
  for (int row = 0; row < 2; ++row) append_csv_row(out, *batch, row);
  EXPECT_EQ(out, "u,i,f,g,b,t\n18446744073709551615,-5,3.0,0.1,true,\"\"\n,0,,1.0,false,\n");
}

TEST(CsvText, NestedColumnsAreRefused) {
  auto batch = batch_of({{"e", array_of(arrow::fixed_size_list(arrow::float32(), 2), "[[1, 2]]")}});
  auto status = check_csv_columns(*batch->schema());
  EXPECT_EQ(status.ToString(), "Invalid: Nested type FixedSizeList(2, Float32) is not supported in CSV");
  EXPECT_TRUE(check_csv_columns(*batch_of({{"t", array_of(arrow::utf8(), "[\"x\"]")}})->schema()).ok());
}

TEST(JsonlText, NullCellsLeftOutAndNestedCellsWritten) {
  auto batch = batch_of({
      {"key", array_of(arrow::utf8(), R"(["a\n\"b", "c"])")},
      {"value", array_of(arrow::utf8(), R"([null, ""])")},
      {"embedding", array_of(arrow::fixed_size_list(arrow::float32(), 2), "[[0.1, 2], [1.5, -0.25]]")},
      {"n", array_of(arrow::uint64(), "[7, null]")},
      {"w", array_of(arrow::float64(), "[1, 2.5]")},
  });
  std::string out;
  for (int row = 0; row < 2; ++row) append_jsonl_row(out, *batch, row);
  EXPECT_EQ(out,
            "{\"key\":\"a\\n\\\"b\",\"embedding\":[0.1,2.0],\"n\":7,\"w\":1.0}\n"
            "{\"key\":\"c\",\"value\":\"\",\"embedding\":[1.5,-0.25],\"w\":2.5}\n");
}

// A list of 32-bit floats is written in one pass when no item is null and
// item by item otherwise: both give each item's own JSON text (null for a
// missing or non-finite one), whatever the list's place in its values.
TEST(JsonlText, FloatListsWriteEachItemsText) {
  auto lists = array_of(arrow::list(arrow::float32()),
                        "[[0.1, -0.0, 1e-7, 3.4e38, 16777217, 0.3333333], [2.5, null, 1], [], [NaN, -Inf, 1e-45], "
                        "[123456.79, -0.001]]");
  auto batch = batch_of({{"e", lists}});
  const auto& values = static_cast<const arrow::FloatArray&>(*static_cast<const arrow::ListArray&>(*lists).values());
  std::string expected;
  std::int64_t item = 0;
  for (const std::int64_t length : {6, 3, 0, 3, 2}) {
    expected += "{\"e\":[";
    for (std::int64_t i = 0; i < length; ++i, ++item) {
      if (i > 0) expected += ',';
      if (values.IsNull(item)) {
        expected += "null";
      } else {
        json::write_f32(expected, values.Value(item));
      }
    }
    expected += "]}\n";
  }
  std::string out;
  for (int row = 0; row < 5; ++row) append_jsonl_row(out, *batch, row);
  EXPECT_EQ(out, expected);
  EXPECT_NE(out.find("[0.1,-0.0,"), std::string::npos);
  EXPECT_NE(out.find("[null,null,"), std::string::npos);
}

// Text cells and keys are written as the JSON writer writes strings: every
// byte value alone and among plain text, for Utf8 and LargeUtf8 cells, and
// a column name that needs an escape.
TEST(JsonlText, TextIsEscapedAsTheJsonWriterEscapesIt) {
  std::vector<std::string> texts = {"", "plain", "\"quoted\"", R"({"n":1,"a":["x","y"]})", "caf\xC3\xA9"};
  for (int byte = 1; byte < 256; ++byte) texts.push_back("ab" + std::string(1, static_cast<char>(byte)) + "cd");
  texts.push_back(std::string(1, '\0') + "z");
  arrow::StringBuilder small;
  arrow::LargeStringBuilder large;
  for (const auto& text : texts) {
    ASSERT_TRUE(small.Append(text).ok());
    ASSERT_TRUE(large.Append(text).ok());
  }
  std::shared_ptr<arrow::Array> small_array, large_array;
  ASSERT_TRUE(small.Finish(&small_array).ok());
  ASSERT_TRUE(large.Finish(&large_array).ok());
  auto batch = batch_of({{"t", small_array}, {"a\"b\n", large_array}});
  std::string out;
  std::string expected;
  for (std::size_t row = 0; row < texts.size(); ++row) {
    append_jsonl_row(out, *batch, static_cast<std::int64_t>(row));
    json::ObjectWriter object(expected);
    json::write_string(object.key("t"), texts[row]);
    json::write_string(object.key(std::string_view("a\"b\n")), texts[row]);
    object.finish();
    expected.push_back('\n');
  }
  EXPECT_EQ(out, expected);
}

// Plain text is copied sixteen bytes at a time: a byte that needs an escape
// is found at every position of a text longer than two such blocks, after an
// escape as well as before, and bytes close to one (0x20, 0x7f, the high
// bytes whose signed value is below 0x20) are copied as they stand.
TEST(JsonlText, EscapesAreFoundAtEveryPositionOfLongText) {
  std::vector<std::string> texts;
  for (const int byte : {0x22, 0x5c, 0x00, 0x01, 0x0a, 0x1f, 0x20, 0x21, 0x5b, 0x5d, 0x7f, 0x80, 0x9f, 0xa2, 0xdc, 0xff}) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'x');
      text[at] = static_cast<char>(byte);
      texts.push_back(text);
      text[39 - at / 2] = '"';
      texts.push_back(text);
    }
  }
  arrow::StringBuilder builder;
  for (const auto& text : texts) ASSERT_TRUE(builder.Append(text).ok());
  std::shared_ptr<arrow::Array> array;
  ASSERT_TRUE(builder.Finish(&array).ok());
  auto batch = batch_of({{"t", array}});
  for (std::size_t row = 0; row < texts.size(); ++row) {
    std::string out;
    append_jsonl_row(out, *batch, static_cast<std::int64_t>(row));
    std::string expected;
    json::ObjectWriter object(expected);
    json::write_string(object.key("t"), texts[row]);
    object.finish();
    expected.push_back('\n');
    ASSERT_EQ(out, expected) << "row " << row;
  }
}

}  // namespace
}  // namespace velmor::executor::io
