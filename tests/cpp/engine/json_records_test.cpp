// Stored JSON documents and index definitions: the exact bytes written, and
// every way a damaged or foreign value is refused on read.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/data/json/json_records.h"
#include "engine/data/json/json_results.h"
#include "engine/validation/name_rules.h"
#include "json_test_support.h"
#include "record_test_support.h"

namespace velmor::engine {
namespace {

using testing::jv;
using testing::path;
using testing::text_of;

using testing::body_of;
using testing::stored;

// Fixes the stored form of JSON documents and index definitions: a version byte followed by
// compact JSON. Encoders are compared byte for byte, and decoders are fed hand-written bodies
// through stored, which puts the version byte in front. Documents have two readers:
// decode_stored_json_document_row checks the id against the row key and the value against the
// limits, while decode_stored_json_document only returns the value as sorted text. The last tests
// compare the word-wise id helpers with plain byte rules.
TEST(JsonDocumentRecord, WritesVersionByteThenCompactObjectWithValueLast) {
  const StoredJsonDocument doc{"doc\n1", 3, 1700000000000000, jv(R"({"b":[1,2.5,"\u0001"],"a":null})")};
  auto bytes = encode_stored_json_document(doc).value();
  ASSERT_EQ(bytes.front(), 0x01);
  EXPECT_EQ(body_of(bytes),
            R"({"id":"doc\n1","document_version":3,"updated_at_micros":1700000000000000,"value":{"a":null,"b":[1,2.5,"\u0001"]}})");
  EXPECT_EQ(decode_json_document_body(body_of(bytes)).value(), doc);
}

TEST(JsonDocumentRecord, FullReaderChecks) {
  const std::string good = R"({"id":"d","document_version":1,"updated_at_micros":2,"value":{"k":1}})";
  struct Case {
    storage::Bytes value;
    std::string row_id;
    std::string message;  // empty: decodes
  };
  // The body may be an object or an array of the four fields in order; unknown fields and trailing
  // white space are ignored. The version byte is checked first, so a body without one is refused
  // for its opening brace. The last two rows show that the id is validated before it is compared
  // with the row key: an empty id is invalid even when the row key is empty too, and an id with a
  // zero byte reports that and not the mismatch with x.
  const std::vector<Case> cases = {
      {stored(good), "d", ""},
      {stored(R"(["d",1,2,{"k":1}])"), "d", ""},
      {stored(good + " \t\r\n"), "d", ""},
      {stored(R"({"id":"d","extra":{"x":[1]},"document_version":1,"updated_at_micros":2,"value":{"k":1}})"), "d", ""},
      {storage::Bytes{}, "d", "stored JSON document has an unknown format version"},
      {stored(good, 0x02), "d", "stored JSON document has an unknown format version"},
      {storage::bytes_of(good), "d", "stored JSON document has an unknown format version"},
      {stored(good), "e", "stored JSON document id does not match its row key"},
      {stored(R"({"id":"","document_version":1,"updated_at_micros":2,"value":1})"), "",
       "stored JSON document id is invalid"},
      {stored(R"({"id":"a\u0000b","document_version":1,"updated_at_micros":2,"value":1})"), "x",
       "stored JSON document id is invalid"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_stored_json_document_row(c.row_id, c.value);
    if (c.message.empty()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
      EXPECT_EQ(text_of(decoded->value), R"({"k":1})");
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.message;
      EXPECT_EQ(decoded.error().code(), "data_loss.engine.json_document");
      EXPECT_EQ(decoded.error().message(), c.message);
    }
  }
}

TEST(JsonDocumentRecord, DamagedBodiesNameTheRecord) {
  auto missing = decode_stored_json_document_row("d", stored(R"({"id":"d","document_version":1,"value":1})"));
  ASSERT_FALSE(missing.has_value());
  // Only the start of the message is fixed; whatever the JSON reader adds after it is left open.
  EXPECT_TRUE(missing.error().message().starts_with(
      "stored JSON document cannot be decoded: missing field `updated_at_micros`"))
      << missing.error().message();

  auto short_array = decode_stored_json_document_row("d", stored(R"(["d",1,2])"));
  ASSERT_FALSE(short_array.has_value());
  EXPECT_NE(short_array.error().message().find("struct StoredJsonDocument with 4 elements"), std::string::npos)
      << short_array.error().message();

  // Trailing white space is accepted in the table above, but a second JSON value after the body is
  // not.
  auto trailing = decode_stored_json_document_row(
      "d", stored(R"({"id":"d","document_version":1,"updated_at_micros":2,"value":1}{})"));
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().message().find("trailing characters"), std::string::npos);
}

TEST(JsonDocumentRecord, LimitsAreCheckedOnlyByTheFullReader) {
  auto nested = [](int containers) {
    std::string v = "0";
    for (int i = 0; i < containers; ++i) v = "[" + v + "]";
    return v;
  };
  // nested(100) puts its outermost array at depth 0 and its innermost at depth 99, hence the name;
  // nested(101) reaches depth 100 and breaks the limit.
  const std::string at_99 = R"({"id":"d","document_version":1,"updated_at_micros":2,"value":)" + nested(100) + "}";
  const std::string at_100 = R"({"id":"d","document_version":1,"updated_at_micros":2,"value":)" + nested(101) + "}";
  EXPECT_TRUE(decode_stored_json_document_row("d", stored(at_99)).has_value());
  auto too_deep = decode_stored_json_document_row("d", stored(at_100));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "stored JSON document value violates engine limits");
  // The same bytes the full reader has just refused come back here as text, so a caller of this
  // reader cannot rely on the depth limit having been checked.
  EXPECT_EQ(decode_stored_json_document(stored(at_100)).value(), nested(101));
}

TEST(JsonDocumentRecord, ValueOnlyReaderSortsMembersAndSkipsIdChecks) {
  const storage::Bytes value =
      stored(R"({"id":"","document_version":1,"updated_at_micros":2,"value":{"b":1,"a":{"d":0,"c":0}}})");
  // The empty id would fail the full reader. Members are sorted at every level, not only at the
  // top.
  EXPECT_EQ(decode_stored_json_document(value).value(), R"({"a":{"c":0,"d":0},"b":1})");
  auto bad = decode_stored_json_document(stored("{"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "data_loss.engine.json_document");
  EXPECT_TRUE(bad.error().message().starts_with("stored JSON document cannot be decoded: "));
}

TEST(JsonIndexDefinitionRecord, RoundTripsWithItsPathText) {
  // The key full name has a space, so the path text keeps its brackets and quotes, and those
  // quotes are escaped again inside the JSON body.
  const StoredIndexDefinition def{"by_age", "people", path(R"(person["full name"].age)"), JsonIndexType::Tag, 0, 0};
  auto bytes = encode_stored_index_definition(def).value();
  EXPECT_EQ(body_of(bytes),
            R"({"name":"by_age","space":"people","field_path":"person[\"full name\"].age","index_type":"tag",)"
            R"("created_version":0,"created_timestamp":0})");
  EXPECT_EQ(decode_stored_index_definition(bytes).value(), def);

  const StoredIndexDefinition root{"r", "s", JsonPath{}, JsonIndexType::Numeric, 7, 9};
  auto root_bytes = encode_stored_index_definition(root).value();
  // An empty path is stored as the root sign and not as an empty string, and it reads back equal
  // to JsonPath{}.
  EXPECT_NE(body_of(root_bytes).find(R"("field_path":"$")"), std::string::npos);
  EXPECT_EQ(decode_stored_index_definition(root_bytes).value(), root);
}

TEST(JsonIndexDefinitionRecord, ReaderChecksInOrder) {
  // The type is inserted as raw JSON, while the other three arguments are put in quotes, so a case
  // can pass either a string or an object such as {"numeric":null}.
  auto body = [](std::string name, std::string space, std::string field, std::string type) {
    return stored(R"({"name":")" + name + R"(","space":")" + space + R"(","field_path":")" + field +
                  R"(","index_type":)" + type + R"(,"created_version":1,"created_timestamp":2})");
  };
  struct Case {
    storage::Bytes value;
    std::string message;
  };
  // Type names are case-sensitive, so Numeric is refused while decoding. The three rows after it
  // fix the order of the later checks by mending one field at a time: with name, space and path
  // all bad the name is reported, then the space, then the path.
  const std::vector<Case> cases = {
      {body("n", "s", "a.b", R"({"numeric":null})"), ""},
      {body("n", "s", "a.b", R"("text")"), ""},
      {stored(R"(["n","s","a","tag",1,2])"), ""},
      {stored(R"(["n","s","a","tag",1])"), "stored JSON index definition cannot be decoded: "},
      {body("n", "s", "a.b", R"("Numeric")"), "stored JSON index definition cannot be decoded: "},
      {body("_n", "_s", "a..b", R"("tag")"), "stored JSON index name is invalid"},
      {body("n", "_s", "a..b", R"("tag")"), "stored JSON index space is invalid"},
      {body("n", "s", "a..b", R"("tag")"), "stored JSON index field path is invalid"},
      {storage::Bytes{0x00}, "stored JSON index definition has an unknown format version"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_stored_index_definition(c.value);
    if (c.message.empty()) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error().display();
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << c.message;
    EXPECT_EQ(decoded.error().code(), "data_loss.engine.json_index");
    EXPECT_TRUE(decoded.error().message().starts_with(c.message)) << decoded.error().message();
  }
  auto unknown = decode_stored_index_definition(body("n", "s", "a", R"("Numeric")"));
  EXPECT_NE(unknown.error().message().find("`numeric`, `tag`, `text`"), std::string::npos)
      << unknown.error().message();
}

// Ids of one length from 8 to 16 bytes are ordered by two words; every pair
// must order as std::string_view orders it: a difference in the first word,
// in the bytes the two words share, in the last byte, bytes of 0x80 and up,
// and ids of other lengths.
TEST(JsonDocumentIdOrder, OrdersAsTheBytesDo) {
  // Ids with zero bytes are built with an explicit length, because a plain literal would end at
  // the first one. The last literal is split after \x01 so that abcd is not read as more hex
  // digits. In a 12-byte id the two words cover bytes 0 to 7 and 4 to 11: doc-00000001 and
  // doc-00000002 differ only in the second, doc-10000001 differs from them in the shared part.
  std::vector<std::string> ids = {"", "a", "doc-0000", "doc-0001", "doc-00000001", "doc-00000002",
                                  "doc-10000001", "doc-00000010", "eoc-00000001", "doc-0000000\x80",
                                  "doc-0000000\xff", "\xffoc-0000000", "doc-000000001", "doc-0000000012345",
                                  "doc-000000001234", "doc-000000001235", "doc-100000001234", std::string(16, '\0'),
                                  std::string(12, '\0'), std::string("doc-\0\0\0\x01" "abcd", 12)};
  // Every id is also paired with itself, where the order must answer false, as sorting requires.
  for (const std::string& a : ids) {
    for (const std::string& b : ids) {
      // std::string_view compares chars as unsigned, so the id ending in 0x80 must sort after
      // those ending in a digit.
      EXPECT_EQ(json_document_id_less(a, b), std::string_view(a) < std::string_view(b)) << a << " " << b;
    }
  }
}

// A plain id is checked eight bytes a step, the last step overlapping: every
// byte it must refuse is refused at every place of ids of every length a
// step meets, and every printable byte but the quote and the backslash is
// taken there.
TEST(PlainJsonDocumentId, RefusesEveryBadByteAtEveryPlace) {
  // The length is given because the list begins with a zero byte. It holds the edges of the
  // refused ranges: 0x1f just below the space, and 0x7f and 0x80 just above the tilde.
  const std::string refused = std::string("\0\x01\x1f\"\\\x7f\x80\xc3\xfe\xff", 10);
  // These sit right beside the refused bytes: space and ! before the quote and # after it, [ and ]
  // around the backslash, and ~ as the last printable byte.
  const std::string taken = " !#[]^_`~09AZaz";
  // The lengths run from below one step of eight through exact multiples and everything between.
  // At 13 bytes, for example, steps at 0 and 5 both read bytes 5 to 7.
  for (std::size_t length = 1; length <= 40; ++length) {
    const std::string base(length, 'a');
    EXPECT_TRUE(plain_json_document_id(base)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (const char c : refused) {
        // A fresh copy with one byte changed: the unchanged base was accepted above, so a refusal
        // can come only from that byte at that place.
        std::string id = base;
        id[at] = c;
        EXPECT_FALSE(plain_json_document_id(id)) << length << " " << at << " " << int(static_cast<unsigned char>(c));
      }
      for (const char c : taken) {
        std::string id = base;
        id[at] = c;
        EXPECT_TRUE(plain_json_document_id(id)) << length << " " << at << " " << c;
      }
    }
  }
  EXPECT_FALSE(plain_json_document_id(""));
  // An id of exactly the maximum length is taken and one byte more is refused, even though all its
  // bytes are plain.
  EXPECT_TRUE(plain_json_document_id(std::string(kMaxJsonDocumentIdBytes, 'x')));
  EXPECT_FALSE(plain_json_document_id(std::string(kMaxJsonDocumentIdBytes + 1, 'x')));
}

}  // namespace
}  // namespace velmor::engine
