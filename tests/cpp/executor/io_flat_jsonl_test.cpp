// The quick reader of flat JSON Lines files against the library's JSON
// reader: where it gives a table, the library gives the same one (types,
// field order, nullability, cells); everything else it leaves to the library.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/json/api.h>

#include "executor/io/flat_jsonl.h"

namespace velmor::executor::io {
namespace {

// The batches the quick reader gives for `text`, read at most `most` bytes
// at a time, as one table; null when it declines the text (or `total`, the
// size it is told, is not the text's). Each batch is checked on the way: it
// is valid, has the reader's schema, and all but the last hold a whole
// batch of rows.
std::shared_ptr<arrow::Table> read_batches(const std::string& text, std::size_t most, std::size_t max_columns,
                                           std::size_t total, const ArrowColumnPick* pick = nullptr) {
  auto read = [&](std::uint64_t offset, char* into, std::size_t count) -> std::int64_t {
    if (offset >= text.size()) return 0;
    const std::size_t n = std::min({count, most, text.size() - static_cast<std::size_t>(offset)});
    std::memcpy(into, text.data() + offset, n);
    return static_cast<std::int64_t>(n);
  };
  const auto reader = FlatJsonlReader::open(read, total, max_columns, pick);
  if (!reader) return nullptr;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::int64_t rows = 0;
  while (true) {
    auto batch = reader->next(read);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    if (!batch || !*batch) break;
    EXPECT_TRUE((*batch)->ValidateFull().ok()) << (*batch)->ValidateFull().ToString();
    EXPECT_TRUE((*batch)->schema()->Equals(*reader->schema()));
    EXPECT_TRUE(batches.empty() || batches.back()->num_rows() == kImportBatchRows);
    EXPECT_LE((*batch)->num_rows(), kImportBatchRows);
    rows += (*batch)->num_rows();
    batches.push_back(std::move(*batch));
  }
  EXPECT_EQ(static_cast<std::uint64_t>(rows), reader->rows());
  auto again = reader->next(read);  // past the last, it stays there
  EXPECT_TRUE(again.has_value() && *again == nullptr);
  auto table = arrow::Table::FromRecordBatches(reader->schema(), batches);
  EXPECT_TRUE(table.ok());
  return table.ok() ? *table : nullptr;
}

std::shared_ptr<arrow::Table> read_flat_jsonl(const std::string& text, std::size_t max_columns) {
  return read_batches(text, text.size() + 1, max_columns, text.size());
}

std::shared_ptr<arrow::Table> library_table(const std::string& text) {
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(text));
  auto options = arrow::json::ReadOptions::Defaults();
  options.use_threads = false;
  auto reader = arrow::json::TableReader::Make(arrow::default_memory_pool(), input, options,
                                               arrow::json::ParseOptions::Defaults());
  EXPECT_TRUE(reader.ok());
  auto table = (*reader)->Read();
  EXPECT_TRUE(table.ok()) << table.status().ToString() << " for " << text;
  return table.ok() ? *table : nullptr;
}

void expect_same_as_library(const std::string& text) {
  const auto ours = read_flat_jsonl(text, 10);
  ASSERT_NE(ours, nullptr) << text;
  const auto theirs = library_table(text);
  ASSERT_NE(theirs, nullptr);
  EXPECT_TRUE(ours->schema()->Equals(*theirs->schema(), /*check_metadata=*/true))
      << ours->schema()->ToString() << "\nversus\n" << theirs->schema()->ToString() << "\nfor " << text;
  EXPECT_TRUE(ours->Equals(*theirs)) << ours->ToString() << "\nversus\n" << theirs->ToString() << "\nfor " << text;
}

// The text read in pieces of at most `most` bytes a call: the same table as
// read whole, or null as it is.
std::shared_ptr<arrow::Table> read_in_pieces(const std::string& text, std::size_t most, std::size_t max_columns,
                                             std::size_t total) {
  return read_batches(text, most, max_columns, total);
}

void expect_pieces_agree(const std::string& text, std::size_t max_columns) {
  const auto whole = read_flat_jsonl(text, max_columns);
  for (const std::size_t most : {std::size_t{1}, std::size_t{7}, std::size_t{64}, text.size() + 1}) {
    const auto pieces = read_in_pieces(text, most, max_columns, text.size());
    ASSERT_EQ(pieces == nullptr, whole == nullptr) << most << " for " << text;
    if (whole) {
      EXPECT_TRUE(pieces->Equals(*whole)) << most << " for " << text;
    }
  }
}

TEST(FlatJsonl, TablesEqualTheLibraryReadersTables) {
  const std::vector<std::string> texts = {
      // Exports' own shapes, with and without a final line feed.
      "{\"key\":\"a\",\"key_encoding\":\"utf8\",\"value\":\"x\",\"value_encoding\":\"utf8\",\"version\":3,"
      "\"timestamp\":3}\n{\"key\":\"b\",\"key_encoding\":\"base64\",\"value\":\"/w==\",\"value_encoding\":\"base64\","
      "\"version\":4,\"timestamp\":5}\n",
      "{\"key\":\"d\",\"document\":\"{\\\"n\\\":1,\\\"tags\\\":[\\\"a\\\"]}\",\"version\":1}",
      // Integers and other numbers: one Float64 column whatever comes first.
      "{\"a\":1}\n{\"a\":2.5}\n{\"a\":-3}\n",
      "{\"a\":2.5e3}\n{\"a\":1}\n{\"a\":1E-2}\n{\"a\":-0.0}\n",
      "{\"a\":9223372036854775807}\n{\"a\":-9223372036854775808}\n{\"a\":0}\n",
      "{\"a\":9223372036854775808}\n{\"a\":1}\n",
      "{\"a\":99999999999999999999}\n",
      // Integers around the digit count read in one pass, and numbers that
      // start as integers.
      "{\"a\":123456789012345678}\n{\"a\":-999999999999999999}\n{\"a\":1234567890123456789}\n{\"a\":-7}\n",
      "{\"a\":12e3}\n{\"a\":-12}\n{\"a\":100000000000000000e-2}\n{\"a\":7E1}\n{\"a\":30.5}\n",
      // Nulls before and after a kind, an all-null column, booleans.
      "{\"a\":null,\"b\":null,\"c\":true}\n{\"a\":\"x\",\"b\":null,\"c\":false}\n{\"a\":null,\"b\":null,\"c\":null}\n",
      // Members missing, new members later, another member order.
      "{\"b\":1}\n{\"a\":\"x\",\"b\":2}\n{\"c\":true}\n{\"c\":false,\"b\":3,\"a\":\"y\"}\n",
      // Blanks around tokens and lines.
      "  {  \"a\" : 1 ,\t\"b\":\"t\" }  \n{\"a\":2,\"b\":\"u\"}\t\n",
      // Escapes and texts beyond ASCII; texts that start like numbers or dates but are not.
      "{\"a\":\"q\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"b\":\"\\u00e9\\u20ac\\ud83d\\ude00\",\"c\":\"\xc3\xa9 caf\xc3\xa9\"}\n",
      "{\"a\":\"\",\"b\":\"12:00\",\"c\":\"2020\",\"d\":\"202-01-01\",\"e\":\" 2020-01-01\"}\n",
      // Lists of numbers (a vector export's embeddings): integers and other
      // numbers in one Float64 item type, null lists between them.
      "{\"k\":\"a\",\"e\":[0.5,1,-2.25e-3],\"m\":null}\n{\"k\":\"b\",\"e\":null}\n{\"k\":\"c\",\"e\":[ 3 , 4 ]}\n",
      "{\"e\":[1,2]}\n{\"e\":[3]}\n",
      "{\"e\":[1,2]}\n{\"f\":1}\n{\"e\":[9007199254740993,1.5]}\n",
      // Integer items held until a later row turns the item type to Float64.
      "{\"e\":[-3,7]}\n{\"e\":[-9223372036854775808]}\n{\"e\":[9223372036854775807,0.5,-1]}\n",
      // Items once the item type is Float64: integers, a signed exponent,
      // a negative zero and a decimal too long for the quick reader.
      "{\"e\":[0.5,1]}\n{\"e\":[-3,1E+2,-0.0,2.5e-3,0.000001]}\n{\"e\":[12345678901234567890.5,7]}\n",
      // Lists whose lengths change after the first, longer and shorter.
      "{\"e\":[0.5]}\n{\"e\":[1,2.5,3,4e1,5,6,7,8,9,-10.75,11,12]}\n{\"e\":[0.25,1e-3]}\n",
  };
  for (const auto& text : texts) {
    expect_same_as_library(text);
    expect_pieces_agree(text, 10);
  }
}

// Texts are scanned a word at a time: an escape, a quote or a byte beyond
// ASCII at every position of a longer text is read as the library reads it.
TEST(FlatJsonl, TextsWithEscapesAtEveryPosition) {
  std::string text;
  for (std::size_t at = 0; at < 19; ++at) {
    for (const std::string_view inner : {"\\n", "\\\"", "\xc3\xa9", "\\u00e9", "\\\\"}) {
      std::string cell(19, 'x');
      cell.insert(at, inner);
      text += "{\"a\":\"" + cell + "\",\"b\":\"" + cell.substr(0, at) + "\"}\n";
    }
  }
  expect_same_as_library(text);
}

// Runs of escapes (a JSON document held as a string is mostly short runs
// between escaped quotes) are decoded as they are met, several within one
// word: every mix of one-byte and other escapes, side by side and at every
// offset, up to the closing quote, reads as the library reads it.
TEST(FlatJsonl, RunsOfEscapesAtEveryOffset) {
  const std::vector<std::string_view> escapes = {"\\\"", "\\\\", "\\/", "\\n", "\\u00e9", "\\t"};
  std::string text;
  std::uint64_t state = 11;
  for (std::size_t offset = 0; offset < 10; ++offset) {
    for (std::size_t count = 1; count < 12; ++count) {
      std::string cell(offset, 'x');
      for (std::size_t i = 0; i < count; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        cell += escapes[(state >> 33) % escapes.size()];
        if ((state >> 40) % 3 == 0) cell += std::string((state >> 45) % 9, 'y');
      }
      // An escaped backslash or quote just before the closing quote, and a
      // whole run of escaped quotes.
      text += "{\"a\":\"" + cell + "\",\"b\":\"" + cell + "\\\\\",\"c\":\"" + cell + "\\\"\",\"d\":\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\"}\n";
    }
  }
  expect_same_as_library(text);
  expect_pieces_agree(text, 10);
  // A text that ends inside an escape, or right after a backslash, is not read.
  for (const std::string cut : {"{\"a\":\"xxxxxxxxxxxxxxx\\", "{\"a\":\"xxxxxxxxxxxxxxx\\\"", "{\"a\":\"x\\\"x\\\"\\"}) {
    EXPECT_EQ(read_flat_jsonl(cut, 10), nullptr) << cut;
  }
}

// The first pass judges a text with escapes where it lies, sixteen bytes at
// a time, as the second decodes it: after runs of escaped quotes and
// backslashes at every offset across the first windows (an escape split
// between two windows among them), a \u escape, an escaped quote at the end
// and a plain end read as the library reads them; a control byte, an unknown
// escape, a text that ends after a backslash or before its closing quote
// leave the file to the library.
TEST(FlatJsonl, EscapedTextsAreJudgedAtEveryOffset) {
  for (std::size_t pad = 0; pad < 17; ++pad) {
    for (std::size_t run = 1; run < 20; ++run) {
      // The window starts at the first backslash; the plain bytes after it
      // set where the later escapes fall.
      std::string head = "{\"a\":1,\"b\":\"\\\"" + std::string(pad, 'x');
      for (std::size_t i = 0; i < run; ++i) head += i % 3 == 0 ? "\\\\" : "\\\"";
      for (const std::string_view end : {"\\u00e9y\"}\n", "\\\"\"}\n", "\"}\n"}) {
        expect_same_as_library(head + std::string(end));
      }
      for (const std::string_view fault : {"\x01\"}\n", "\\x\"}\n", "\\", "z"}) {
        EXPECT_EQ(read_flat_jsonl(head + std::string(fault), 10), nullptr) << head << fault;
      }
    }
  }
}

// A text whose escapes come several to a window of sixteen bytes (a JSON
// document held as a string) is decoded from one window's stops: after a
// head of every length, so that each escape, the bytes after it and the
// closing quote fall at every position of a window, an escape whose escaped
// byte is the window's last or the next window's first, a character of two
// or three bytes split across two windows, a text that ends exactly where a
// window does, and the last line without its line feed, read as the library
// reads them; a control byte or an unknown escape after such escapes leaves
// the file to the library.
TEST(FlatJsonl, TextsDecodedFromOneWindowsStops) {
  const std::vector<std::string> bodies = {
      "{\\\"n\\\":1,\\\"name\\\":\\\"name 1\\\",\\\"tags\\\":[\\\"a\\\",\\\"b\\\"]}",
      "\\\"\\\"\\\"\\\\\\/\\\"",           // escapes side by side
      "a\\\"\xc3\xa9\\\"\xe2\x82\xac\\\"bc\\\"d",   // multi-byte characters between escapes
      "\\\"xxxxxxxxxxxxxx\\\"yyyyyyyyyyyyyy\\\"",       // one escape to a window
      "\\\"\\\\\\\"\\n\\\"\\u00e9\\\"\\t\\\"",    // other escapes among them
  };
  for (std::size_t head = 0; head < 34; ++head) {
    std::string text;
    for (const std::string& body : bodies) {
      for (std::size_t tail = 0; tail < 18; tail += 17) {
        text += "{\"k\":\"" + std::string(head, 'h') + body + std::string(tail, 't') + "\",\"v\":" +
                std::to_string(head) + "}\n";
      }
    }
    // The last line's text ends the file, without a line feed.
    text += "{\"k\":\"" + std::string(head, 'h') + bodies[0] + "\",\"v\":0}";
    expect_same_as_library(text);
    expect_pieces_agree(text, 10);
    for (const std::string_view fault : {"\x01", "\x1f", "\\x", "\\\xc3"}) {
      const std::string bad = "{\"k\":\"" + std::string(head, 'h') + bodies[1] + std::string(fault) + "\\\"z\"}\n";
      EXPECT_EQ(read_flat_jsonl(text + "\n" + bad, 10), nullptr) << bad;
    }
  }
}

// Each text column keeps its own bytes, which grow while the file is read
// and become the column's values as they stand: texts of several columns
// interleaved line by line, escaped and plain, with null and missing cells
// between them, over enough lines to outgrow every first allocation; an
// integer column that meets a fraction late keeps the values of its
// integers.
TEST(FlatJsonl, LongFilesKeepEachColumnsTextsApart) {
  std::string text;
  for (int row = 0; row < 5000; ++row) {
    const std::string n = std::to_string(row);
    text += "{\"id\":\"doc-" + n + "\"";
    if (row % 7 == 3) {
      text += ",\"document\":null";
    } else if (row % 11 != 5) {
      text += ",\"document\":\"{\\\"n\\\":" + n + ",\\\"t\\\":\\\"\\u00e9" + std::string(row % 13, 'x') + "\\\"}\"";
    }
    if (row % 5 == 0) text += ",\"empty\":\"\"";
    text += ",\"n\":" + (row == 4000 ? std::string("0.5") : std::to_string(row * 1000003LL)) + "}\n";
  }
  expect_same_as_library(text);
}

// A text column's rows are made into an array a chunk of lines at a time,
// its cells let go of as each chunk is cut: a column that holds only nulls
// (and misses) until past the first cut and texts after it, a column of
// texts with nulls and missing members at and around every cut, and one met
// first after a cut come out as the library reads them, whole or in pieces.
TEST(FlatJsonl, TextColumnsCutIntoChunksKeepEveryRow) {
  constexpr int kRows = 140'000;  // past two cuts of 65,536 lines
  std::string text;
  for (int row = 0; row < kRows; ++row) {
    const std::string n = std::to_string(row);
    text += "{\"k\":\"k" + n + "\"";
    if (row < 70'000) {
      if (row % 3 == 0) text += ",\"late\":null";
    } else if (row % 9 != 4) {
      text += ",\"late\":\"t" + n + "\"";
    }
    const int around_cut = row % 65'536;
    if (around_cut < 2 || around_cut > 65'533 || row % 17 == 0) {
      text += ",\"v\":null";
    } else if (row % 23 != 0) {
      text += ",\"v\":\"" + std::string(static_cast<std::size_t>(row % 7), 'a' + row % 26) + "\"";
    }
    if (row >= 131'072) text += ",\"new\":\"n" + n + "\"";
    text += "}\n";
  }
  expect_same_as_library(text);
  const auto whole = read_flat_jsonl(text, 10);
  ASSERT_NE(whole, nullptr);
  const auto pieces = read_in_pieces(text, 1 << 20, 10, text.size());
  ASSERT_NE(pieces, nullptr);
  EXPECT_TRUE(pieces->Equals(*whole));
}

// A text column reserves room for the size its first part predicts: texts
// that turn much longer later outgrow that room, texts that turn short leave
// most of it unused. Either way every cell keeps its own bytes.
TEST(FlatJsonl, TextColumnsWhoseLengthsChangeAcrossTheFile) {
  const auto long_then_short = [](int row) { return row < 300 ? 400 : 1; };
  const auto short_then_long = [](int row) { return row < 3000 ? 1 : 900; };
  for (const auto& length_at : {std::function<int(int)>(long_then_short), std::function<int(int)>(short_then_long)}) {
    std::string text;
    for (int row = 0; row < 4000; ++row) {
      const std::string n = std::to_string(row);
      text += "{\"k\":\"" + n + "\",\"v\":\"" + n + std::string(static_cast<std::size_t>(length_at(row)), 'a' + row % 26) +
              "\"}\n";
    }
    expect_same_as_library(text);
  }
}

// Every number of a list comes out as the double std::from_chars reads
// from its literal, bit for bit: the shortest texts of random floats and
// doubles (what exports write), long and short digit runs, exponents, and
// literals on and beside rounding halfway points.
TEST(FlatJsonl, NumbersReadAsFromCharsReadsThem) {
  std::mt19937_64 random(11);
  std::vector<std::string> literals = {"0.0", "-0.0", "1.5", "0.1", "2.2250738585072014e-308", "4.9e-324",
                                       "1.7976931348623157e308", "9007199254740993.0", "0.30000000000000004",
                                       "123456789012345678.5", "1.00000000000000011102230246251565404236316680908203125",
                                       "3.4028235e38", "1e-45", "-7.006492321624085e-46", "0.000001", "12345678.9"};
  for (int i = 0; i < 4000; ++i) {
    char buffer[64];
    const std::uint64_t bits = random();
    if (i % 2 == 0) {
      float f;
      const auto narrow = static_cast<std::uint32_t>(bits);
      std::memcpy(&f, &narrow, sizeof f);
      if (!std::isfinite(f)) continue;
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, f).ptr;
      literals.emplace_back(buffer, end);
    } else {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) continue;
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
      literals.emplace_back(buffer, end);
    }
  }
  std::string text;
  std::vector<std::string> kept;
  for (const std::string& literal : literals) {
    // Integer literals become Integer cells; only the others are compared.
    if (literal.find_first_of(".eE") == std::string::npos) continue;
    kept.push_back(literal);
    text += "{\"e\":[" + literal + ",0.5]}\n";
  }
  const auto table = read_flat_jsonl(text, 10);
  ASSERT_NE(table, nullptr);
  const auto combined = table->CombineChunks();
  ASSERT_TRUE(combined.ok());
  const auto lists = std::static_pointer_cast<arrow::ListArray>((*combined)->column(0)->chunk(0));
  const auto values = std::static_pointer_cast<arrow::DoubleArray>(lists->values());
  ASSERT_EQ(lists->length(), static_cast<std::int64_t>(kept.size()));
  for (std::size_t row = 0; row < kept.size(); ++row) {
    double expected;
    std::from_chars(kept[row].data(), kept[row].data() + kept[row].size(), expected);
    const double got = values->Value(lists->value_offset(static_cast<std::int64_t>(row)));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << kept[row];
  }
}

TEST(FlatJsonl, OtherFilesAreLeftToTheLibrary) {
  const std::vector<std::string> texts = {
      "{\"a\":{\"b\":1}}\n",                       // nested object
      "{\"a\":[]}\n", "{\"a\":[1,null]}\n", "{\"a\":[\"x\"]}\n", "{\"a\":[[1]]}\n",  // lists of other things
      "{\"a\":[1]}\n{\"a\":1}\n", "{\"a\":[1,]}\n",
      "{\"a\":\"2020-01-01\"}\n",                  // a text the library reads as a timestamp
      "{\"a\":\"\\u0032020-01-01 10:00\"}\n",      // the same, escaped
      "{\"a\":\"x\"}\n{\"a\":\"20\\u00320-01-01\"}\n",  // escaped past its first byte, on a later line
      "{\"a\":\"\\u0000\"}\n", "{\"a\":\"x\\", "{\"a\":\"x\\u12\"}\n",  // a nul, an escape cut short
      "{\"a\":1}\n{\"a\":\"x\"}\n",                // kind changes between lines
      "{\"a\":true}\n{\"a\":1}\n",
      "{\"a\":1,\"a\":2}\n",                       // repeated name
      "{\"a\":1}\n\n{\"a\":2}\n",                  // blank line
      "{\"a\":1}\r\n",                             // CR line ending
      "{}\n",                                      // no members
      "{\"a\\u0062\":1}\n",                        // escaped name
      "{\"a\":01}\n", "{\"a\":1.}\n", "{\"a\":-}\n", "{\"a\":1e400}\n", "{\"a\":-0}\n",  // numbers
      "{\"a\":01.5}\n", "{\"a\":[0.5,-01.5]}\n", "{\"a\":1.5e}\n", "{\"a\":-.5}\n", "{\"a\":1.5.2}\n",
      "{\"a\":[1.5e+]}\n", "{\"a\":0.5x}\n",
      "{\"a\":\"\\ud800\"}\n", "{\"a\":\"\\udc00x\"}\n", "{\"a\":\"\\x\"}\n",           // escapes
      "{\"a\":\"tab\there\"}\n",                   // raw control byte
      "{\"a\":\"\xff\"}\n",                        // not UTF-8
      "{\"a\":1} x\n", "{\"a\":1,}\n", "{\"a\" 1}\n", "{\"a\":tru}\n", "[1]\n", "{\"a\":1}{\"a\":2}\n",
      "",
      "{\"a\":1,\"b\":2}\n{\"c\":3,\"d\":4}\n",  // more names than allowed
  };
  for (const auto& text : texts) {
    EXPECT_EQ(read_flat_jsonl(text, 3), nullptr) << text;
    expect_pieces_agree(text, 3);
  }
}

TEST(FlatJsonl, PiecesCarryLongLinesAndCheckTheLength) {
  // A line longer than the reader's buffer, between short ones.
  const std::string text = "{\"a\":\"x\"}\n{\"a\":\"" + std::string(9 << 20, 'y') + "\"}\n{\"a\":\"z\"}";
  const auto table = read_in_pieces(text, text.size(), 10, text.size());
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->Equals(*read_flat_jsonl(text, 10)));
  EXPECT_EQ(table->num_rows(), 3);
  // A text shorter or longer than the size given, or a read that fails, gives no table.
  EXPECT_EQ(read_in_pieces("{\"a\":1}\n", 64, 10, 9), nullptr);
  EXPECT_EQ(read_in_pieces("{\"a\":1}\n", 64, 10, 7), nullptr);
  EXPECT_NE(read_in_pieces("{\"a\":1}\n", 64, 10, 8), nullptr);
  auto failing = [](std::uint64_t, char*, std::size_t) -> std::int64_t { return -1; };
  EXPECT_EQ(FlatJsonlReader::open(failing, 8, 10), nullptr);
}

// A pick of the columns named `names` (those of them the schema has).
ArrowColumnPick pick_named(std::vector<std::string> names) {
  return [names = std::move(names)](const arrow::Schema& schema) -> std::optional<std::vector<int>> {
    std::vector<int> picked;
    for (int c = 0; c < schema.num_fields(); ++c) {
      if (std::ranges::find(names, schema.field(c)->name()) != names.end()) picked.push_back(c);
    }
    return picked;
  };
}

std::shared_ptr<arrow::Table> read_picked(const std::string& text, const ArrowColumnPick& pick, std::size_t most = 64) {
  return read_batches(text, most, 10, text.size(), &pick);
}

TEST(FlatJsonl, APickBuildsItsColumnsAndJudgesTheRestAsEver) {
  // Picked columns come out as the whole table has them; members first met
  // after the first line are kept too.
  const std::vector<std::string> texts = {
      "{\"a\":1,\"b\":\"x\",\"c\":\"q\\\"r\"}\n{\"a\":2,\"b\":null,\"c\":\"s\"}\n",
      "{\"c\":\"p\",\"a\":1.5,\"b\":\"\\u00e9\"}\n{\"b\":\"y\",\"a\":2}\n{\"a\":3}",
      "{\"a\":1}\n{\"a\":2,\"b\":\"late\"}\n{\"b\":\"z\",\"a\":3}\n",
  };
  for (const auto& text : texts) {
    const auto whole = read_flat_jsonl(text, 10);
    ASSERT_NE(whole, nullptr) << text;
    const auto picked = read_picked(text, pick_named({"b", "a"}));
    ASSERT_NE(picked, nullptr) << text;
    ASSERT_EQ(picked->num_columns(), 2) << text;
    for (int c = 0; c < picked->num_columns(); ++c) {
      const auto& name = picked->schema()->field(c)->name();
      EXPECT_TRUE(picked->schema()->field(c)->Equals(*whole->schema()->GetFieldByName(name))) << name << " " << text;
      EXPECT_TRUE(picked->column(c)->Equals(*whole->GetColumnByName(name))) << name << " " << text;
    }
    // The columns keep the text's order, not the pick's.
    std::vector<std::string> order;
    for (const auto& field : whole->schema()->fields()) {
      if (field->name() != "c") order.push_back(field->name());
    }
    EXPECT_EQ(picked->schema()->field_names(), order) << text;
  }
  // A left-out member is still read in full: any fault in it, or a kind it
  // changes, leaves the file to the library as without a pick.
  const std::vector<std::string> refused = {
      "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"\\x\"}\n",         // bad escape
      "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"\\ud800\"}\n",     // lone surrogate
      "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"2020-01-01\"}\n",    // reads as a timestamp
      "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":3}\n",                  // kind changes
      "{\"a\":1,\"b\":2}\n{\"a\":2,\"b\":01}\n",                       // malformed number
      "{\"a\":1,\"b\":2}\n{\"a\":2,\"b\":{\"c\":1}}\n",              // nested
      "{\"a\":1,\"b\":2}\n{\"a\":2,\"b\":3,\"b\":4}\n",              // repeated
      "{\"a\":1,\"b\":2}\n{\"a\":2,\"b\":tru}\n",
  };
  for (const auto& text : refused) {
    ASSERT_EQ(read_flat_jsonl(text, 10), nullptr) << text;
    EXPECT_EQ(read_picked(text, pick_named({"a"})), nullptr) << text;
  }
}

// The pick is asked of the whole text's schema, the types its later lines
// settle included: `a` is Null on the first line and Utf8 in the whole.
TEST(FlatJsonl, APickIsAskedOfTheWholeTextsSchema) {
  const ArrowColumnPick first_text = [](const arrow::Schema& schema) -> std::optional<std::vector<int>> {
    for (int c = 0; c < schema.num_fields(); ++c) {
      if (schema.field(c)->type()->id() == arrow::Type::STRING) return std::vector<int>{c};
    }
    return std::nullopt;
  };
  std::string text = "{\"a\":null,\"b\":\"x\"}\n";
  for (int row = 0; row < 2500; ++row) text += "{\"b\":\"b" + std::to_string(row) + "\"}\n";
  text += "{\"a\":\"y\",\"b\":\"z\"}\n";
  const auto whole = read_flat_jsonl(text, 10);
  ASSERT_NE(whole, nullptr);
  const auto picked = read_picked(text, first_text, 1000);
  ASSERT_NE(picked, nullptr);
  ASSERT_EQ(picked->schema()->field_names(), std::vector<std::string>{"a"});
  EXPECT_TRUE(picked->column(0)->Equals(*whole->GetColumnByName("a")));
  EXPECT_EQ(picked->column(0)->null_count(), picked->num_rows() - 1);
  // A pick that names nothing of the whole schema, or names a column it
  // does not have, reads every column.
  const ArrowColumnPick only_if_null = [](const arrow::Schema& schema) -> std::optional<std::vector<int>> {
    if (schema.field(0)->type()->id() == arrow::Type::NA) return std::vector<int>{1};
    return std::nullopt;
  };
  const ArrowColumnPick past_the_end = [](const arrow::Schema&) -> std::optional<std::vector<int>> {
    return std::vector<int>{0, 5};
  };
  for (const auto& pick : {only_if_null, past_the_end}) {
    const auto all = read_picked(text, pick);
    ASSERT_NE(all, nullptr);
    EXPECT_TRUE(all->Equals(*whole));
  }
}

// A text that changes between the two passes is refused once decoding meets
// the change, after the batches before it: a kind no longer the surveyed
// one, a member the survey did not meet, more or fewer lines, bytes that
// are no longer UTF-8.
TEST(FlatJsonl, ATextThatChangesBetweenThePassesFailsItsBatch) {
  std::string first;
  for (int row = 0; row < 20000; ++row) first += "{\"k\":\"k" + std::to_string(row) + "\",\"n\":" + std::to_string(row) + "}\n";
  const auto at_row = [&](int row) { return first.find("{\"k\":\"k" + std::to_string(row) + "\""); };
  const auto replaced = [&](int row, const std::string& line) {
    std::string text = first;
    const std::size_t from = at_row(row);
    return text.replace(from, text.find('\n', from) - from, line);
  };
  struct Case {
    std::string name;
    std::string second;
    std::int64_t rows_before;  // the rows handed out before the failure
  };
  const std::vector<Case> cases = {
      // Rows are decoded 8,192 at a time: the batches of the runs before the
      // one that fails are handed out.
      {"kind", replaced(18000, "{\"k\":\"k18000\",\"n\":\"t\"}"), 16384},
      {"fraction", replaced(18000, "{\"k\":\"k18000\",\"n\":0.5}"), 16384},
      {"member", replaced(9000, "{\"k\":\"k9000\",\"m\":1}"), 8192},
      {"not utf-8", replaced(100, "{\"k\":\"\xff\",\"n\":1}"), 0},
      {"fewer lines", first.substr(0, at_row(19999)), 16384},
      {"more lines", first + "{\"k\":\"x\",\"n\":1}\n", 16384},
  };
  for (const auto& c : cases) {
    const std::string* text = &first;
    auto read = [&](std::uint64_t offset, char* into, std::size_t count) -> std::int64_t {
      if (offset >= text->size()) return 0;
      const std::size_t n = std::min({count, std::size_t{4096}, text->size() - static_cast<std::size_t>(offset)});
      std::memcpy(into, text->data() + offset, n);
      return static_cast<std::int64_t>(n);
    };
    const auto reader = FlatJsonlReader::open(read, first.size(), 10);
    ASSERT_NE(reader, nullptr);
    text = &c.second;
    std::int64_t rows = 0;
    std::expected<std::shared_ptr<arrow::RecordBatch>, std::string> batch;
    while ((batch = reader->next(read)) && *batch) rows += (*batch)->num_rows();
    EXPECT_FALSE(batch.has_value()) << c.name;
    EXPECT_EQ(rows, c.rows_before) << c.name;
    // No batch follows the failure.
    auto after = reader->next(read);
    EXPECT_TRUE(after.has_value() && *after == nullptr) << c.name;
  }
}

}  // namespace
}  // namespace velmor::executor::io
