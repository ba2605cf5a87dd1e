// JSON index entry values: the order-preserving numeric bytes, lower-cased
// tag and text values, and the entry changes planned for one document change.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/data/json/json_index_rows.h"
#include "engine/data/json/unicode_tables.h"
#include "engine/persistence/row_key.h"
#include "json_test_support.h"

namespace velmor::engine {
namespace {

using testing::jv;
using testing::path;

// High nibble first, two digits a byte and a space between bytes, so a failed comparison prints in
// the same form as the table: 0xBF, 0xF0 gives "BF F0".
std::string hex(const storage::Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// Both version stamps are zero because the definitions built here are never committed; the encoder
// and the planner get them directly.
StoredIndexDefinition index_on(std::string_view field, JsonIndexType type, std::string name = "ix") {
  return StoredIndexDefinition{std::move(name), "default", path(field), type, 0, 0};
}

// The field is fixed to "v", so each case document carries its value under that key. An empty
// result means the document gets no entry in an index of this type.
std::optional<storage::Bytes> entry(std::string_view document, JsonIndexType type) {
  return encode_json_index_value(jv(document), index_on("v", type));
}

// The bytes are those of the IEEE double, big-endian, changed so that byte order is numeric order.
// A positive number has its sign bit set: 1.0 is 3FF0..., stored as BFF0.... A negative one has
// all its bits inverted: -1.0 is BFF0..., stored as 400FFF.... By the same rule 0 and -0 get
// different, neighbouring values. Integers take the same route, so 9007199254740993 (2^53 + 1)
// rounds to 2^53 and shares its bytes.
TEST(JsonIndexValue, NumericBytes) {
  struct Case {
    std::string number;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"1.0", "BF F0 00 00 00 00 00 00"},  {"1", "BF F0 00 00 00 00 00 00"},
      {"-1.0", "40 0F FF FF FF FF FF FF"}, {"-1", "40 0F FF FF FF FF FF FF"},
      {"0", "80 00 00 00 00 00 00 00"},    {"-0", "7F FF FF FF FF FF FF FF"},
      {"2.5", "C0 04 00 00 00 00 00 00"},  {"9007199254740993", "C3 40 00 00 00 00 00 00"},
      {"9007199254740992", "C3 40 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    // The number is spliced in as text, so the parser sees both spellings, "1" and "1.0", and they
    // must still meet in one encoding.
    EXPECT_EQ(hex(entry(R"({"v":)" + c.number + "}", JsonIndexType::Numeric).value()), c.bytes) << c.number;
  }
}

TEST(JsonIndexValue, NumericByteOrderIsNumericOrder) {
  // The two 20-digit integers lie outside the signed 64-bit range, so an encoder that went through
  // a signed integer would put them out of place.
  const std::vector<std::string> ascending = {"-1e300", "-18446744073709551615", "-2.5", "-1", "-1e-300", "-0",
                                              "0",      "1e-300",                 "1",    "2",  "18446744073709551615",
                                              "1e300"};
  std::vector<storage::Bytes> encoded;
  for (const auto& n : ascending) encoded.push_back(entry(R"({"v":)" + n + "}", JsonIndexType::Numeric).value());
  EXPECT_TRUE(std::is_sorted(encoded.begin(), encoded.end()));
  // is_sorted accepts equal neighbours, so this checks separately that no two numbers in the list
  // share their bytes, -0 and 0 included.
  EXPECT_EQ(std::adjacent_find(encoded.begin(), encoded.end()), encoded.end());
}

TEST(JsonIndexValue, OnlyTheMatchingJsonTypeGetsAnEntry) {
  // No value is converted to fit: the string "1" is not a number here. A document without the
  // field, or one whose root is not an object, gives no entry rather than an error.
  for (const char* other : {R"({"v":"1"})", R"({"v":true})", R"({"v":null})", R"({"v":[1]})", R"({"v":{"a":1}})",
                            R"({"w":1})", "[1]", "1"}) {
    EXPECT_FALSE(entry(other, JsonIndexType::Numeric).has_value()) << other;
  }
  for (const char* other : {R"({"v":1})", R"({"v":false})", R"({"v":null})", R"({"v":["a"]})", R"({})"}) {
    EXPECT_FALSE(entry(other, JsonIndexType::Tag).has_value()) << other;
    EXPECT_FALSE(entry(other, JsonIndexType::Text).has_value()) << other;
  }
  // The root path indexes a document that is itself a number.
  EXPECT_TRUE(encode_json_index_value(jv("3"), index_on("$", JsonIndexType::Numeric)).has_value());
}

TEST(JsonIndexValue, TagAndTextLowerCase) {
  // The text goes between the quotes unescaped, so a case must not hold a double quote or a
  // backslash.
  auto tag = [](std::string_view text) {
    const storage::Bytes bytes = entry(std::string(R"({"v":")") + std::string(text) + "\"}", JsonIndexType::Tag).value();
    return std::string(storage::text_of(bytes));
  };
  EXPECT_EQ(tag("Hello"), "hello");
  EXPECT_EQ(tag("HELLO"), "hello");
  EXPECT_EQ(tag("\xC3\x84rger"), "\xC3\xA4rger");  // Ärger
  // Capital sigma: final at the end of a word, small elsewhere.
  EXPECT_EQ(tag("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");            // ΟΔΟΣ -> οδος
  // A letter follows the sigma and none comes before it, so it takes the small form.
  EXPECT_EQ(tag("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");                                            // ΣΑ -> σα
  // Being last is not enough for the final form: a letter must also come before the sigma.
  EXPECT_EQ(tag("\xCE\xA3"), "\xCF\x83");                                                            // lone Σ -> σ
  // The space ends the word, so the sigma is final although another letter comes later in the
  // string.
  EXPECT_EQ(tag("\xCE\x91\xCE\xA3 \xCE\x92"), "\xCE\xB1\xCF\x82 \xCE\xB2");                         // ΑΣ Β -> ας β
  // The search for a following letter passes over the apostrophe and finds the beta, so the sigma
  // is not at the end of its word.
  EXPECT_EQ(tag("\xCE\x91\xCE\xA3'\xCE\x92"), "\xCE\xB1\xCF\x83'\xCE\xB2");                          // apostrophe is case-ignorable
  // One code point becomes two and the value grows from two bytes to three, so lower-casing cannot
  // be done in place or byte for byte.
  EXPECT_EQ(tag("\xC4\xB0"), "i\xCC\x87");                                                           // İ -> i + combining dot
}

// The limit for a text value is 128 bytes, not characters, and a character that would cross it is
// left out whole.
TEST(JsonIndexValue, TextIsCutOnACharacterBoundary) {
  auto text_entry = [](const std::string& text) {
    return entry(R"({"v":")" + text + "\"}", JsonIndexType::Text).value();
  };
  std::string ascii(200, 'A');
  EXPECT_EQ(text_entry(ascii), storage::bytes_of(std::string(128, 'a')));
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xC3\xA9";  // é
  // The 200 bytes are cut to 64 whole characters of two bytes, which fill the limit exactly.
  EXPECT_EQ(text_entry(two_byte).size(), 128u);
  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "\xE6\x97\xA5";  // 日
  // 42 characters take 126 bytes; a 43rd would end at 129, so the value stops two bytes short of
  // the limit.
  EXPECT_EQ(text_entry(three_byte).size(), 126u);
  // A tag keeps all of it.
  EXPECT_EQ(entry(R"({"v":")" + ascii + "\"}", JsonIndexType::Tag).value().size(), 200u);
}

TEST(JsonIndexValue, UnicodePropertiesSpotChecks) {
  EXPECT_TRUE(is_unicode_alphanumeric(U'\u00E9'));
  EXPECT_TRUE(is_unicode_alphanumeric(U'\u0663'));   // Nd
  EXPECT_TRUE(is_unicode_alphanumeric(U'\u2167'));   // Nl, Roman numeral eight
  EXPECT_TRUE(is_unicode_alphanumeric(U'\u00BD'));   // No, one half
  EXPECT_TRUE(is_unicode_alphanumeric(U'\u0345'));   // Alphabetic though a combining mark
  EXPECT_FALSE(is_unicode_alphanumeric(U'\u0301'));  // combining acute: not Alphabetic
  EXPECT_FALSE(is_unicode_alphanumeric(U' '));
  EXPECT_FALSE(is_unicode_alphanumeric(U'\u00A0'));
  // A code point above U+FFFF: the lookup must take the full value, not its low 16 bits.
  EXPECT_TRUE(is_unicode_alphanumeric(U'\U00020000'));
}

TEST(JsonIndexPlan, EntryChangesFollowTheValue) {
  const BranchRecord record = new_branch_record("default", 1);
  // The order of the definitions is the order of the planned changes, and the expected lists below
  // rely on it. Both names must stay one byte long for the key lookup in the lambda.
  const std::vector<StoredIndexDefinition> defs = {index_on("age", JsonIndexType::Numeric, "a"),
                                                   index_on("tag", JsonIndexType::Tag, "t")};
  // A null "before" stands for a document being created and a null "after" for one being deleted.
  auto plan = [&](const char* before, const char* after) {
    std::optional<json::Value> old_value = before ? std::optional(jv(before)) : std::nullopt;
    std::optional<json::Value> new_value = after ? std::optional(jv(after)) : std::nullopt;
    std::vector<std::string> out;
    for (const RowMutation& m : plan_json_index_updates("default", record, "doc", old_value ? &*old_value : nullptr,
                                                        new_value ? &*new_value : nullptr, defs)) {
      // Both names are one byte long: the byte after the name's length.
      const char name = static_cast<char>(m.row.key[json_index_entries_prefix("default", "a").size() - 1]);
      std::string line = m.kind == RowMutation::Kind::Put ? "put " : "del ";
      line += name;
      EXPECT_EQ(m.row.space, EngineStorageSpace::JsonIndexRows);
      EXPECT_EQ(m.row.branch, record.storage_branch_id);
      if (m.kind == RowMutation::Kind::Put) {
        // The row's value is a fixed marker byte; the indexed value and the document id are in the
        // key.
        EXPECT_EQ(m.value, storage::Bytes{0x01});
      }
      out.push_back(line);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(plan(nullptr, R"({"age":1,"tag":"x"})"), (V{"put a", "put t"}));
  EXPECT_EQ(plan(R"({"age":1,"tag":"x"})", nullptr), (V{"del a", "del t"}));
  // The numeric value moved, so its old key is deleted before the new one is put. The tag encodes
  // to "x" both times and needs no row change.
  EXPECT_EQ(plan(R"({"age":1,"tag":"x"})", R"({"age":2,"tag":"X"})"), (V{"del a", "put a"}));  // X and x index alike
  EXPECT_EQ(plan(R"({"age":1})", R"({"age":1.0})"), V{});
  // A value that changes to the wrong type loses its old entry and gets no new one.
  EXPECT_EQ(plan(R"({"age":1})", R"({"age":"1"})"), (V{"del a"}));
  EXPECT_EQ(plan(R"({"other":1})", R"({"other":2})"), V{});
}

TEST(JsonIndexPlan, EntryKeysSeparateIndexesByName) {
  const storage::Bytes a = json_index_entries_prefix("default", "a");
  const storage::Bytes ab = json_index_entries_prefix("default", "ab");
  // Were one prefix the start of the other, a scan or a drop of index "a" would also take the rows
  // of "ab". The length stored ahead of the name makes them differ before the names are reached.
  EXPECT_FALSE(std::equal(a.begin(), a.end(), ab.begin()));
  const StorageRowKey row = json_index_entry_row("default", BranchId{}, "a", storage::bytes_of("v"), "doc");
  // An entry key is the index prefix, the encoded value, an 0xFF byte and the document id. The
  // literal is split because a hex escape takes in all hex digits that follow, and the "d" of
  // "doc" is one.
  const storage::Bytes expected_tail = storage::bytes_of("v\xFF" "doc");
  // Fatal, because the comparisons below read a.size() bytes from the row key and then step past
  // them.
  ASSERT_GT(row.key.size(), a.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), row.key.begin()));
  EXPECT_EQ(storage::Bytes(row.key.begin() + static_cast<std::ptrdiff_t>(a.size()), row.key.end()), expected_tail);
}

}  // namespace
}  // namespace velmor::engine
