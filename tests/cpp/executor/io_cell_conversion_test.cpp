// Cells of every Arrow type into JSON values, text, bytes and embeddings.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "executor/io/cell_conversion.h"
#include "executor/io/column_mapping.h"
#include "io_test_support.h"

namespace velmor::executor::io {
namespace {

using testing::array_of;
using testing::batch_of;

// Checks how one Arrow cell, picked by array and row, turns into a JSON value, a display text, a
// parsed document, raw bytes or an embedding. Small arrays are written as JSON text, converted and
// compared with literals; a failed conversion comes back as text here, so it shows up as a
// mismatch that carries the error message. The last tests work on whole rows:
// build_arrow_column_mapping picks columns from a batch's schema, and the row functions take that
// mapping with a batch of the same column order, because it holds column indices.
std::string json_text(const arrow::Array& array, std::int64_t row) {
  auto value = arrow_cell_to_json(array, row);
  if (!value) return "error: " + value.error().message();
  std::string text;
  json::write_value(text, *value, true);
  return text;
}

struct JsonCase {
  std::shared_ptr<arrow::DataType> type;
  std::string cells;     // the array as JSON text
  std::string expected;  // the JSON text of cell 0
};

// Texts stay JSON strings even when they look like JSON, as the large_utf8 cell shows. Binary
// cells become base64, so the bytes 68 69 of "hi" give aGk=, while a fixed_size_binary cell takes
// the display form and stays "ab", as dates, timestamps and decimals do.
TEST(ArrowCellToJson, EveryArrowTypeConvertsByItsKind) {
  // The map case lists the key k twice, with 1 and then 3. The later entry wins, so the expected
  // object has k as 3.
  const auto map_type = arrow::map(arrow::utf8(), arrow::int64());
  // The unsigned rows hold the largest value of their type and the int64 row the smallest, so a
  // detour through a narrower or signed type would change the digits. The float32 cell 0.1 is
  // widened to double, which prints as 0.10000000149011612; the float64 cell 1 prints as 1.0 and
  // stays a float in the text.
  const std::vector<JsonCase> cases = {
      {arrow::null(), "[null]", "null"},
      {arrow::boolean(), "[true]", "true"},
      {arrow::int8(), "[-8]", "-8"},
      {arrow::int16(), "[16]", "16"},
      {arrow::int32(), "[-32]", "-32"},
      {arrow::int64(), "[-9223372036854775808]", "-9223372036854775808"},
      {arrow::uint8(), "[255]", "255"},
      {arrow::uint16(), "[65535]", "65535"},
      {arrow::uint32(), "[4294967295]", "4294967295"},
      {arrow::uint64(), "[18446744073709551615]", "18446744073709551615"},
      {arrow::float32(), "[0.1]", "0.10000000149011612"},
      {arrow::float64(), "[2.5]", "2.5"},
      {arrow::float64(), "[1]", "1.0"},
      {arrow::utf8(), R"(["a\"b"])", R"("a\"b")"},
      {arrow::large_utf8(), R"(["{\"x\":1}"])", R"("{\"x\":1}")"},
      {arrow::binary(), R"(["\u00ff"])", R"("w78=")"},  // the UTF-8 bytes C3 BF
      {arrow::large_binary(), R"(["hi"])", R"("aGk=")"},
      {arrow::list(arrow::int64()), "[[1, null, 3]]", "[1,null,3]"},
      {arrow::large_list(arrow::utf8()), R"([["a"]])", R"(["a"])"},
      {arrow::fixed_size_list(arrow::float32(), 2), "[[0.5, 1.5]]", "[0.5,1.5]"},
      {arrow::struct_({arrow::field("b", arrow::int64()), arrow::field("a", arrow::utf8())}), R"([{"b": 1, "a": "x"}])",
       R"({"a":"x","b":1})"},
      {map_type, R"([[["k", 1], ["j", 2], ["k", 3]]])", R"({"j":2,"k":3})"},
      {arrow::date32(), "[0]", R"("1970-01-01")"},
      {arrow::timestamp(arrow::TimeUnit::SECOND), "[86400]", R"("1970-01-02 00:00:00")"},
      {arrow::decimal128(5, 2), R"(["123.45"])", R"("123.45")"},
      {arrow::fixed_size_binary(2), R"(["ab"])", R"("ab")"},
  };
  for (const auto& c : cases) {
    auto array = array_of(c.type, c.cells);
    EXPECT_EQ(json_text(*array, 0), c.expected) << c.type->ToString();
    // A null list must not become an empty list, nor a null text an empty string: the type of the
    // cell has no say once it is null.
    auto nulls = arrow::MakeArrayOfNull(c.type, 1);
    ASSERT_TRUE(nulls.ok());
    EXPECT_EQ(json_text(**nulls, 0), "null") << c.type->ToString();
  }
}

TEST(ArrowCellToJson, DictionaryCellsTakeTheirValueRow) {
  // The indices 1, 0, null and 2 lead to the text {"x":1}, the text "a", nothing and a null value.
  // The last two rows are null for different reasons, one in the indices and one in the values, so
  // checking the index array alone would miss row 3.
  auto indices = array_of(arrow::int8(), "[1, 0, null, 2]");
  auto values = array_of(arrow::utf8(), R"(["a", "{\"x\":1}", null])");
  auto dictionary = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int8(), arrow::utf8()), indices, values);
  ASSERT_TRUE(dictionary.ok());
  EXPECT_EQ(json_text(**dictionary, 0), R"("{\"x\":1}")");
  EXPECT_EQ(json_text(**dictionary, 1), R"("a")");
  EXPECT_EQ(json_text(**dictionary, 2), "null");
  EXPECT_EQ(json_text(**dictionary, 3), "null");
  // A dictionary of texts stays text in a document column too.
  auto document = arrow_cell_to_document(**dictionary, 0);
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->is_string());
}

TEST(ArrowCellToJson, NonFiniteFloatsAreRefusedAnywhereInside) {
  const double inf = std::numeric_limits<double>::infinity();
  arrow::DoubleBuilder builder;
  ASSERT_TRUE(builder.AppendValues({std::nan(""), inf, -inf}).ok());
  auto doubles = builder.Finish().ValueOrDie();
  const char* shown[] = {"NaN", "inf", "-inf"};
  for (int row = 0; row < 3; ++row) {
    auto value = arrow_cell_to_json(*doubles, row);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().code(), "invalid_argument.executor.arrow_non_finite_float");
    EXPECT_EQ(value.error().message(),
              std::string("a float column holds a non-finite value (") + shown[row] + ") that JSON cannot represent");
  }
  auto list = arrow::FixedSizeListArray::FromArrays(doubles, 3).ValueOrDie();
  EXPECT_EQ(arrow_cell_to_json(*list, 0).error().code(), "invalid_argument.executor.arrow_non_finite_float");
}

TEST(ArrowCellToText, TextAsItIsOthersInDisplayForm) {
  auto texts = array_of(arrow::utf8(), R"(["001", null])");
  EXPECT_EQ(*arrow_cell_to_text(*texts, 0), "001");
  // A null cell and an empty text give the same string, so a caller that must tell them apart has
  // to check for null itself.
  EXPECT_EQ(*arrow_cell_to_text(*texts, 1), "");
  EXPECT_EQ(*arrow_cell_to_text(*array_of(arrow::int64(), "[42]"), 0), "42");
  EXPECT_EQ(*arrow_cell_to_text(*array_of(arrow::boolean(), "[false]"), 0), "false");
}

TEST(ArrowCellToDocument, WholeJsonTextsAreParsed) {
  // Row 0 has blanks around its object and still parses. Row 4 begins with a whole value, 1, but
  // more follows, so the text is not one JSON value and stays a string. The text "null" in row 1
  // and the null cell in row 5 both give JSON null.
  auto texts = array_of(arrow::utf8(), R"([" {\"a\": [1]} ", "null", "hello", "", "1 2", null])");
  auto text_of = [&](int row) {
    auto value = arrow_cell_to_document(*texts, row);
    std::string out;
    json::write_value(out, *value, true);
    return out;
  };
  EXPECT_EQ(text_of(0), R"({"a":[1]})");
  EXPECT_EQ(text_of(1), "null");
  EXPECT_EQ(text_of(2), R"("hello")");
  EXPECT_EQ(text_of(3), R"("")");
  EXPECT_EQ(text_of(4), R"("1 2")");
  EXPECT_EQ(text_of(5), "null");
}

// The leading exclamation mark picks the error branch of the loop, so expected bytes cannot begin
// with that character.
struct BytesCase {
  std::string cell;
  std::optional<std::string> encoding;
  std::string expected;  // bytes, or "!code: message"
};

TEST(ArrowCellToBytes, EncodingsAndBase64Texts) {
  // In /w== the symbols are 63 and 48, bits 111111 110000: eight bits make FF and the four left
  // over are zero. In /x== the second symbol is 49, which leaves 0001, and such stray bits are
  // refused; the message gives the character code, 120 for x. The text abcde has one symbol past a
  // group of four, too few bits for a byte.
  const std::vector<BytesCase> cases = {
      {"hello", std::nullopt, "hello"},
      {"hello", "utf8", "hello"},
      {"aGVsbG8=", "base64", "hello"},
      {"", "base64", ""},
      {"/w==", "base64", "\xff"},
      {"ab*d", "base64", "!invalid_argument.executor.arrow_base64: failed to decode base64 Arrow cell: Invalid symbol 42, offset 2."},
      {"abc", "base64", "!invalid_argument.executor.arrow_base64: failed to decode base64 Arrow cell: Invalid padding"},
      {"abcde", "base64", "!invalid_argument.executor.arrow_base64: failed to decode base64 Arrow cell: Invalid input length: 5"},
      {"/x==", "base64", "!invalid_argument.executor.arrow_base64: failed to decode base64 Arrow cell: Invalid last symbol 120, offset 1."},
      {"aGk", "hex", "!invalid_argument.executor.arrow_encoding: unsupported cell encoding 'hex'; expected 'utf8' or 'base64'"},
  };
  for (const auto& c : cases) {
    auto array = array_of(arrow::utf8(), "[\"" + c.cell + "\"]");
    auto bytes = arrow_cell_to_bytes(*array, 0, c.encoding);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(bytes) << c.cell;
      EXPECT_EQ("!" + bytes.error().code() + ": " + bytes.error().message(), c.expected);
    } else {
      ASSERT_TRUE(bytes) << c.cell << ": " << bytes.error().message();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.expected);
    }
  }
  // A null cell is empty whatever the encoding; Binary cells keep their bytes.
  auto nulls = array_of(arrow::utf8(), "[null]");
  // The table above has hex refused for a cell with text, so null must be tested before the
  // encoding is looked at.
  EXPECT_TRUE(arrow_cell_to_bytes(*nulls, 0, std::string("hex"))->empty());
  auto binary = array_of(arrow::binary(), R"(["ab"])");
  EXPECT_EQ(*arrow_cell_to_bytes(*binary, 0, std::nullopt), (Bytes{'a', 'b'}));
  EXPECT_EQ(*arrow_cell_to_bytes(*array_of(arrow::int64(), "[42]"), 0, std::nullopt), (Bytes{'4', '2'}));
}

TEST(ArrowCellEncoding, TrimmedLowerCasedAndBlankIsNone) {
  // The doubled backslashes reach the JSON parser as escapes, so the cells hold a real tab, a
  // no-break space and an em space: trimming has to know Unicode blanks too.
  auto batch = batch_of({{"e", array_of(arrow::utf8(), "[\" BASE64\\t\", \"\\u00a0utf8\\u2003\", \"  \", null, \"Hex\"]")}});
  EXPECT_EQ(arrow_cell_encoding(*batch, 0, 0), "base64");
  EXPECT_EQ(arrow_cell_encoding(*batch, 0, 1), "utf8");
  EXPECT_EQ(arrow_cell_encoding(*batch, 0, 2), std::nullopt);
  EXPECT_EQ(arrow_cell_encoding(*batch, 0, 3), std::nullopt);
  EXPECT_EQ(arrow_cell_encoding(*batch, 0, 4), "hex");
  EXPECT_EQ(arrow_cell_encoding(*batch, std::nullopt, 0), std::nullopt);
}

TEST(ArrowRowEmbedding, OnlyUsableFloatListsGiveEmbeddings) {
  // Row 1 fails on its null item, and row 2 because 1e39 lies beyond the largest float, about
  // 3.4e38. Row 5 is exactly the negative of that largest float, written as a double, and still
  // fits.
  auto batch = batch_of({
      {"key", array_of(arrow::utf8(), R"(["a", "b", "c", "d", "e", "f"])")},
      {"embedding", array_of(arrow::list(arrow::float64()), "[[0.1, 2], [1, null], [1e39], [], null, [-3.4028234663852886e38]]")},
  });
  auto mapping = build_arrow_column_mapping(*batch->schema(), ArrowImportTarget::Vector, std::nullopt, std::nullopt);
  ASSERT_TRUE(mapping) << mapping.error().message();
  EXPECT_EQ(arrow_row_embedding(*batch, *mapping, 0), (std::vector<float>{0.1f, 2.0f}));
  EXPECT_EQ(arrow_row_embedding(*batch, *mapping, 1), std::nullopt);
  EXPECT_EQ(arrow_row_embedding(*batch, *mapping, 2), std::nullopt);
  // An empty list is an embedding without items, while the null list in row 4 is no embedding at
  // all.
  EXPECT_EQ(arrow_row_embedding(*batch, *mapping, 3), std::vector<float>{});
  EXPECT_EQ(arrow_row_embedding(*batch, *mapping, 4), std::nullopt);
  EXPECT_EQ(arrow_row_embedding(*batch, *mapping, 5), std::vector<float>{-std::numeric_limits<float>::max()});

  auto floats = batch_of({
      {"key", array_of(arrow::utf8(), R"(["a", "b"])")},
      {"vector", array_of(arrow::fixed_size_list(arrow::float32(), 2), "[[1, 2], [1, NaN]]")},
  });
  auto float_mapping = build_arrow_column_mapping(*floats->schema(), ArrowImportTarget::Vector, std::nullopt, std::nullopt);
  ASSERT_TRUE(float_mapping);
  EXPECT_EQ(arrow_row_embedding(*floats, *float_mapping, 0), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(arrow_row_embedding(*floats, *float_mapping, 1), std::nullopt);
}

// 32-bit items are taken as a block when the item array has no null: a
// null item, or a non-finite one, must still refuse exactly its own row,
// also where the batch is a slice of a larger one (list offsets past 0).
TEST(ArrowRowEmbedding, Float32ItemsRefuseOnlyTheirOwnRow) {
  // The cell text 1.5e-45 lies nearest to the smallest positive float, about 1.4e-45, so it must
  // not arrive as zero.
  const float tiny = std::numeric_limits<float>::denorm_min();
  using Embedding = std::optional<std::vector<float>>;
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string cells;
    std::vector<Embedding> expected;
  };
  // The first two cases hold a null item and the last two hold none, so both ways of reading are
  // run for list and for fixed_size_list. The third has a NaN in row 3, which must leave rows 0,
  // 1, 2 and 4 whole.
  const std::vector<Case> cases = {
      {arrow::list(arrow::float32()), "[[1, 2], [3, null], [-0.0, 1.5e-45], [], [Inf], null, [0.25]]",
       {std::vector<float>{1, 2}, std::nullopt, std::vector<float>{-0.0f, tiny}, std::vector<float>{}, std::nullopt,
        std::nullopt, std::vector<float>{0.25f}}},
      {arrow::fixed_size_list(arrow::float32(), 2), "[[1, 2], [null, 3], [-Inf, 1], [4, 5]]",
       {std::vector<float>{1, 2}, std::nullopt, std::nullopt, std::vector<float>{4, 5}}},
      {arrow::list(arrow::float32()), "[[0.5], [], [1, -2, 3], [NaN, 1], [7]]",
       {std::vector<float>{0.5f}, std::vector<float>{}, std::vector<float>{1, -2, 3}, std::nullopt,
        std::vector<float>{7}}},
      {arrow::fixed_size_list(arrow::float32(), 3), "[[1, 2, 3], [-1, 0.5, 3.4028234663852886e38]]",
       {std::vector<float>{1, 2, 3}, std::vector<float>{-1, 0.5f, std::numeric_limits<float>::max()}}},
  };
  for (const Case& c : cases) {
    auto embeddings = array_of(c.type, c.cells);
    const std::int64_t rows = embeddings->length();
    std::string keys = "[";
    for (std::int64_t row = 0; row < rows; ++row) keys += (row ? ",\"k" : "\"k") + std::to_string(row) + "\"";
    auto batch = batch_of({{"key", array_of(arrow::utf8(), keys + "]")}, {"embedding", embeddings}});
    auto mapping = build_arrow_column_mapping(*batch->schema(), ArrowImportTarget::Vector, std::nullopt, std::nullopt);
    ASSERT_TRUE(mapping) << mapping.error().message();
    for (std::int64_t from = 0; from < rows; ++from) {
      // Slice shares the buffers and moves the start, so the mapping made for the whole batch
      // still fits the columns. With from at 2, row 1 of the slice must give expected[3].
      const auto slice = batch->Slice(from);
      for (std::int64_t row = 0; row < slice->num_rows(); ++row) {
        EXPECT_EQ(arrow_row_embedding(*slice, *mapping, row), c.expected[static_cast<std::size_t>(from + row)])
            << c.cells << " from " << from << " row " << row;
      }
    }
  }
}

TEST(ArrowRowMetadata, MetadataColumnAloneOrTheRemainingColumns) {
  auto with_column = batch_of({
      {"key", array_of(arrow::utf8(), R"(["a", "b"])")},
      {"emb", array_of(arrow::list(arrow::float32()), "[[1], [2]]")},
      {"metadata", array_of(arrow::utf8(), R"(["{\"x\":1}", null])")},
      {"other", array_of(arrow::int64(), "[1, 2]")},
  });
  auto mapping = build_arrow_column_mapping(*with_column->schema(), ArrowImportTarget::Vector, std::nullopt, std::nullopt);
  ASSERT_TRUE(mapping);
  EXPECT_EQ(**arrow_row_metadata(*with_column, *mapping, 0), *json::parse(R"({"x":1})"));
  EXPECT_EQ(*arrow_row_metadata(*with_column, *mapping, 1), std::nullopt);

  // Without a metadata column, the columns that have no other role form one object. Key,
  // embedding, version and vector_revision are left out, and the null in a stays as a member with
  // the value null.
  auto without = batch_of({
      {"key", array_of(arrow::utf8(), R"(["a"])")},
      {"emb", array_of(arrow::list(arrow::float32()), "[[1]]")},
      {"version", array_of(arrow::uint64(), "[1]")},
      {"vector_revision", array_of(arrow::uint64(), "[1]")},
      {"z", array_of(arrow::int64(), "[1]")},
      {"a", array_of(arrow::utf8(), R"([null])")},
  });
  auto other_mapping = build_arrow_column_mapping(*without->schema(), ArrowImportTarget::Vector, std::nullopt, std::nullopt);
  ASSERT_TRUE(other_mapping);
  EXPECT_EQ(**arrow_row_metadata(*without, *other_mapping, 0), *json::parse(R"({"a":null,"z":1})"));
}

}  // namespace
}  // namespace velmor::executor::io
