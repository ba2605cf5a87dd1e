// The stored record envelope and the reading and writing rules every record
// codec shares, exercised through a small record that has one field of each
// kind: text, unsigned, optional double, unit enumeration, dynamic value,
// list and optional nested record.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/panic.h"
#include "engine/codec/record_envelope.h"
#include "engine/codec/record_kinds.h"
#include "engine/codec/record_reader.h"
#include "engine/codec/record_writer.h"

namespace velmor::engine {
namespace {

using namespace std::string_literals;

// Encodes a small record by hand, decodes it through a table of fields, and pins the exact bytes,
// error codes and messages on both sides. A stored value is one version byte followed by a JSON
// body; encode writes it through a RecordWriter, and decode strips the version and hands a
// RecordReader to read_sample. Most reading tests skip the writer: they build a body as text, put
// the version byte in front with v1_record, and compare what failure_of returns. Columns in the
// messages count from 1 at the body's first character, so the version byte is not counted. The
// depth each read callback receives has to be passed on, because the nesting limit depends on it.
constexpr std::string_view kKinds[] = {"numeric", "tag", "text"};

struct Parent {
  std::string name;
  std::uint64_t generation = 0;
  friend bool operator==(const Parent&, const Parent&) = default;
};

struct Sample {
  std::string id;
  std::uint64_t version = 0;
  std::optional<double> score;
  // Index into kKinds, so it must stay within 0 to 2. The record stores the name rather than the
  // number: 1 is written as "tag" and read back as 1.
  std::size_t kind = 0;
  json::Value value;
  std::vector<std::string> tags;
  std::optional<Parent> parent;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The kind supplies the words and the code suffix of the errors, which is why failures in these
// tests speak of a "JSON document" and end in engine.json_document.
const RecordKind& kind() { return kJsonDocumentRecord; }

// Members are written in the order of the calls, and kSampleBody is compared byte for byte, so
// moving a call here changes the expected text. The field calls give no result of their own; a
// value that cannot be written, such as a NaN score, comes out as the error of the final finish.
std::expected<storage::Bytes, EngineError> encode(const Sample& s) {
  RecordWriter writer;
  auto o = writer.object();
  o.text("id", s.id);
  o.u64("version", s.version);
  o.optional_f64("score", s.score);
  o.unit_enum("kind", kKinds[s.kind]);
  o.dynamic("value", s.value);
  auto tags = o.array("tags");
  for (const auto& t : s.tags) tags.text(t);
  // The list is closed before the outer object gets its next member, so the closing bracket lands
  // ahead of "parent" in the text.
  tags.finish();
  if (s.parent) {
    auto p = o.object("parent");
    p.text("name", s.parent->name);
    p.u64("generation", s.parent->generation);
    p.finish();
  } else {
    // An absent parent is written as an explicit null, not left out. The reader takes both forms,
    // but the bytes differ, and the bare record below pins the null.
    o.null("parent");
  }
  o.finish();
  return std::move(writer).finish(kind());
}

// The table binds each name to a member of the caller's parent, so a successful read fills it in
// place. Table order is also the position order of the array form: ["main",2] sets name and then
// generation. The name StoredParent shows up in error messages.
ReadResult read_parent(RecordReader& reader, int depth, Parent& parent) {
  const RecordField fields[] = {text_field("name", parent.name), u64_field("generation", parent.generation)};
  return reader.read_record("StoredParent", fields, depth);
}

ReadResult read_sample(RecordReader& reader, Sample& s) {
  auto read_kind = [&](RecordReader& r, int depth) -> ReadResult {
    // Gives the position of the matched name in kKinds, from either "tag" or {"tag":null}; both
    // yield 1.
    auto index = r.read_unit_enum("Kind", kKinds, depth);
    if (!index) return std::unexpected(std::move(index.error()));
    s.kind = *index;
    return {};
  };
  auto read_tags = [&](RecordReader& r, int depth) -> ReadResult {
    // The callback runs once for each element and appends to s.tags. It ignores the depth it is
    // given because a text opens no further level.
    return r.read_list(
        [&](RecordReader& element, int) -> ReadResult {
          auto text = element.read_text();
          if (!text) return std::unexpected(std::move(text.error()));
          s.tags.push_back(std::move(*text));
          return {};
        },
        depth);
  };
  auto read_parent_field = [&](RecordReader& r, int depth) -> ReadResult {
    // Reads into a local and moves it over only on success, so a parent that fails halfway leaves
    // s.parent empty. A null does not get this far: the field is marked optional, and read_parent
    // would refuse null as not being a struct.
    Parent parent;
    if (auto read = read_parent(r, depth, parent); !read) return read;
    s.parent = std::move(parent);
    return {};
  };
  // The order matters twice: it is the position order of the array form, and the first required
  // field found absent in this order is the one reported. Only score and parent may be left out.
  // The entries refer to s and to the lambdas above, so the table is used before this function
  // returns.
  const RecordField fields[] = {
      text_field("id", s.id),
      u64_field("version", s.version),
      optional_f64_field("score", s.score),
      custom_field("kind", read_kind),
      dynamic_field("value", s.value),
      custom_field("tags", read_tags),
      custom_field("parent", read_parent_field, /*optional=*/true),
  };
  // The outermost record starts at depth 0; nested readers get their depth from the reader.
  return reader.read_record("StoredSample", fields, 0);
}

std::expected<Sample, EngineError> decode(storage::BytesView value) {
  Sample s;
  // The accepted versions are passed as a span of one element, so only kRecordFormatV1 opens. The
  // callback fills s, which is returned only when the whole value was read without an error.
  auto version = decode_record_value(kind(), value, std::span<const std::uint8_t>(&kRecordFormatV1, 1),
                                     [&](RecordReader& reader) { return read_sample(reader, s); });
  if (!version) return std::unexpected(std::move(version.error()));
  return s;
}

// Puts the version byte in front of any text without checking it, so a test can store bodies that
// the writer would not produce.
storage::Bytes v1_record(std::string_view body) {
  storage::Bytes value;
  value.reserve(1 + body.size());
  value.push_back(kRecordFormatV1);
  value.insert(value.end(), body.begin(), body.end());
  return value;
}

// The reader's message of a body that must fail, without the fixed words.
std::string failure_of(std::string_view body) {
  auto result = decode(v1_record(body));
  // A body that decodes after all gives this marker instead of a message, so the caller's
  // comparison fails with a readable text.
  if (result) return "<decoded>";
  const std::string prefix = "stored JSON document cannot be decoded: ";
  const std::string& message = result.error().message();
  EXPECT_EQ(result.error().code(), "data_loss.engine.json_document");
  EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
  // The two expectations above do not stop the function. The min keeps substr within range when a
  // message is shorter than the prefix, since substr throws for a start past the end.
  return message.substr(std::min(prefix.size(), message.size()));
}

json::Value parse_value(std::string_view text) { return json::parse(text).value(); }

// The same record as kSampleBody, field by field: kind 1 is "tag" there. The two must be changed
// together, because tests compare the encoding of one with the text of the other.
Sample sample_record() {
  Sample s;
  s.id = "d1";
  s.version = 7;
  s.score = 0.5;
  s.kind = 1;
  s.value = parse_value(R"({"a":[1,2.5,"x"],"b":null})");
  s.tags = {"x", "y"};
  s.parent = Parent{"main", 2};
  return s;
}

constexpr std::string_view kSampleBody =
    R"({"id":"d1","version":7,"score":0.5,"kind":"tag","value":{"a":[1,2.5,"x"],"b":null},"tags":["x","y"],"parent":{"name":"main","generation":2}})";

TEST(RecordEnvelope, WritesVersionByteThenCompactBodyAndReadsItBack) {
  // Compares whole values, version byte included, so the absence of spaces and the member order
  // are part of what is checked, not just that the value reads back.
  const auto value = encode(sample_record());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, v1_record(kSampleBody));
  EXPECT_EQ(decode(*value).value(), sample_record());

  // Without its optional parts the record still writes all seven members: null for score and
  // parent, and [] for the empty list. The substr(1) drops the version byte.
  Sample bare = sample_record();
  bare.score.reset();
  bare.parent.reset();
  bare.tags.clear();
  const auto bare_value = encode(bare);
  EXPECT_EQ(storage::text_of(*bare_value).substr(1),
            R"({"id":"d1","version":7,"score":null,"kind":"tag","value":{"a":[1,2.5,"x"],"b":null},"tags":[],"parent":null})");
  EXPECT_EQ(decode(*bare_value).value(), bare);
}

TEST(RecordEnvelope, UnknownVersionsAreRefused) {
  // An empty value has no version at all, and 0x00 and 0x02 lie on either side of the known one.
  // In the last value the opening brace of the body, 0x7B, stands where the version should be and
  // is refused as a version, not as bad JSON.
  const storage::Bytes values[] = {
      {}, {0x00, '{', '}'}, {0x02, '{', '}'}, storage::bytes_of(kSampleBody),  // body without its version byte
  };
  for (const auto& value : values) {
    auto result = decode(value);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), "data_loss.engine.json_document");
    EXPECT_EQ(result.error().message(), "stored JSON document has an unknown format version");
    EXPECT_EQ(result.error().error_class(), ErrorClass::DataLoss);
  }
  // A kind that reads a second version accepts it and reports which one it read.
  const std::uint8_t both[] = {0x01, 0x02};
  const storage::Bytes second_version{0x02, '{', '}'};
  // The accepted versions are an argument, so 0x02, which decode refuses above, opens here. The
  // body that comes back starts after the version byte.
  auto opened = open_record_envelope(kind(), second_version, both);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->version, 0x02);
  EXPECT_EQ(opened->body, "{}");
}

TEST(RecordReadingRules, TextAfterTheBody) {
  const std::string body(kSampleBody);
  EXPECT_EQ(decode(v1_record(body + " \t\r\n")).value(), sample_record());
  // With a body of N characters, the added space is column N+1 and the x is column N+2. Without
  // the space, the second object starts at N+1.
  EXPECT_EQ(failure_of(body + " x"), "trailing characters at line 1 column " + std::to_string(body.size() + 2));
  EXPECT_EQ(failure_of(body + "{}"), "trailing characters at line 1 column " + std::to_string(body.size() + 1));
}

TEST(RecordReadingRules, UnknownMembersAreSkippedButMustBeWellFormed) {
  std::string body(kSampleBody);
  // Position 1 is just behind the opening brace, so the unknown member comes first and the reader
  // has to skip a nested value before it meets a known field.
  body.insert(1, R"("extra":{"deep":[1,{"x":true}]},)");
  EXPECT_EQ(decode(v1_record(body)).value(), sample_record());

  std::string cut(kSampleBody);
  cut.insert(1, R"("extra":{"deep":[1,},)");
  // The list in the skipped member breaks off at a closing brace. Only the fact of failure is
  // checked, since failure_of returns the marker when a body decodes.
  EXPECT_NE(failure_of(cut), "<decoded>");
}

TEST(RecordReadingRules, ArrayFormHoldsFieldsByPosition) {
  const std::string array_body =
      R"(["d1",7,0.5,"tag",{"b":null,"a":[1,2.5,"x"]},["x","y"],["main",2]])";
  EXPECT_EQ(decode(v1_record(array_body)).value(), sample_record());
  // In the array form an absent optional still needs its place: null stands for both score and
  // parent here.
  EXPECT_EQ(decode(v1_record(R"(["d1",7,null,"tag",null,[],null])")).value().parent, std::nullopt);

  // Six elements are refused although the missing seventh is the optional parent; leaving out
  // works only in the object form. Column 26 is the closing bracket, where the shortage shows.
  EXPECT_EQ(failure_of(R"(["d1",7,0.5,"tag",null,[]])"),
            "invalid length 6, expected struct StoredSample with 7 elements at line 1 column 26");
  // The reader stops after its seven elements. An eighth one at column 32 counts as trailing
  // characters, while a closing bracket at the same place after a comma counts as a trailing
  // comma.
  EXPECT_EQ(failure_of(R"(["d1",7,0.5,"tag",null,[],null,1])"), "trailing characters at line 1 column 32");
  EXPECT_EQ(failure_of(R"(["d1",7,0.5,"tag",null,[],null,])"), "trailing comma at line 1 column 32");
  EXPECT_EQ(failure_of(R"(["d1",7,0.5,"tag",null,[],["main"]])"),
            "invalid length 1, expected struct StoredParent with 2 elements at line 1 column 34");
}

TEST(RecordReadingRules, FieldPresence) {
  // A repeated field fails even with the same value; the reader stops there.
  EXPECT_EQ(failure_of(R"({"id":"d1","id":"d1"})"), "duplicate field `id` at line 1 column 15");
  // The first absent required field in field order is reported.
  EXPECT_EQ(failure_of(R"({"tags":[],"kind":"tag"})"), "missing field `id` at line 1 column 24");
  EXPECT_EQ(failure_of(R"({"id":"d1","kind":"tag","value":1,"tags":[]})"),
            "missing field `version` at line 1 column 44");
  // Optional fields: null and left out read alike.
  const auto with_null = decode(v1_record(R"({"id":"d","version":1,"score":null,"kind":"text","value":1,"tags":[],"parent":null})"));
  const auto left_out = decode(v1_record(R"({"id":"d","version":1,"kind":"text","value":1,"tags":[]})"));
  ASSERT_TRUE(with_null.has_value());
  ASSERT_TRUE(left_out.has_value());
  EXPECT_EQ(*with_null, *left_out);
  EXPECT_EQ(left_out->score, std::nullopt);
}

TEST(RecordReadingRules, UnsignedIntegers) {
  const auto version_of = [](std::string_view literal) {
    return R"({"id":"d","version":)" + std::string(literal) + R"(,"kind":"tag","value":null,"tags":[]})";
  };
  EXPECT_EQ(decode(v1_record(version_of("18446744073709551615"))).value().version, UINT64_MAX);
  EXPECT_EQ(decode(v1_record(version_of("0"))).value().version, 0u);
  // A literal one above the 64-bit maximum is taken as floating point, so it fails by type, and so
  // do 1.0, 1e3 and -0 although their values are whole. By contrast -1 is an integer of the wrong
  // value, which gives the other message.
  const std::pair<const char*, const char*> refused[] = {
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"\"1\"", "invalid type: string \"1\", expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"[1]", "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected u64"},
  };
  for (auto [literal, message] : refused) {
    const std::string failure = failure_of(version_of(literal));
    // Drops the position, which shifts with the length of the literal. Without the marker, find
    // gives npos and the whole message is compared.
    EXPECT_EQ(failure.substr(0, failure.find(" at line ")), message) << literal;
  }
}

TEST(RecordReadingRules, TextsAndUnitEnumerations) {
  const auto body_with = [](std::string_view field, std::string_view json) {
    std::string body = R"({"id":"d","version":1,"kind":"tag","value":null,"tags":[]})";
    const std::string member = "\"" + std::string(field) + "\":";
    const auto at = body.find(member);
    // The old value ends at the next comma or closing brace, so this works only while the value
    // being replaced holds neither. For id, the member starts at 1 and is 5 long, so the value
    // runs from 6 up to the comma at 9 and three characters are replaced.
    const auto end = body.find_first_of(",}", at + member.size());
    return body.replace(at + member.size(), end - at - member.size(), json);
  };
  // A unit name may also come as an object with that name as its single key and null as its value.
  // Spaces inside and around it do not matter.
  EXPECT_EQ(decode(v1_record(body_with("kind", R"({"text":null})"))).value().kind, 2u);
  EXPECT_EQ(decode(v1_record(body_with("kind", R"( { "numeric" : null } )"))).value().kind, 0u);

  const auto message_of = [&](std::string_view field, std::string_view json) {
    const std::string failure = failure_of(body_with(field, json));
    return failure.substr(0, failure.find(" at line "));
  };
  // Names match with their case, in both forms. The object form also insists on null and on a
  // single member, and a bare number is not taken as an index.
  EXPECT_EQ(message_of("kind", R"("Tag")"), "unknown variant `Tag`, expected one of `numeric`, `tag`, `text`");
  EXPECT_EQ(message_of("kind", R"({"Tag":null})"), "unknown variant `Tag`, expected one of `numeric`, `tag`, `text`");
  EXPECT_EQ(message_of("kind", R"({"tag":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(message_of("kind", R"({"tag":null,"text":null})"), "expected `}`");
  EXPECT_EQ(message_of("kind", "3"), "invalid type: integer `3`, expected enum Kind");
  EXPECT_EQ(message_of("id", "3"), "invalid type: integer `3`, expected a string");
  EXPECT_EQ(message_of("id", R"("a\qb")"), "invalid escape");
  EXPECT_EQ(message_of("id", R"("\udc00")"), "lone leading surrogate in hex escape");
  EXPECT_EQ(message_of("id", "\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string");
  EXPECT_EQ(message_of("tags", R"("x")"), "invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(message_of("tags", R"([1])"), "invalid type: integer `1`, expected a string");
  // When the whole value has the wrong type, the position is its last character: 11 for the quoted
  // text and 4 for null.
  EXPECT_EQ(failure_of(R"("just text")"), "invalid type: string \"just text\", expected struct StoredSample at line 1 column 11");
  EXPECT_EQ(failure_of("null"), "invalid type: null, expected struct StoredSample at line 1 column 4");

  // Bytes that are not UTF-8 are refused wherever they stand.
  EXPECT_EQ(failure_of("{\"id\":\"\xff\"}"), "invalid unicode code point at line 1 column 8");
}

TEST(RecordReadingRules, ControlBytesAndNonAsciiTextRoundTrip) {
  Sample s = sample_record();
  s.id = "a\x01\x1f\x7f\"\\\b\t\n\f\r\u00e9\u4e2d";
  const auto value = encode(s);
  ASSERT_TRUE(value.has_value());
  // The expected text is pieced together from raw and ordinary literals, because a raw literal
  // would keep \x7f as four characters instead of one byte.
  EXPECT_NE(storage::text_of(*value).find(R"("id":"a\u0001\u001f)" "\x7f" R"(\"\\\b\t\n\f\r)" "\u00e9\u4e2d" "\""),
            std::string_view::npos);
  EXPECT_EQ(decode(*value).value(), s);
}

TEST(RecordReadingRules, DynamicValuesComeBackSorted) {
  // The first "a" is dropped whole, not merged: its z and y are gone and only d and c remain. A
  // repeated key is allowed inside a dynamic value, unlike a repeated field of the record itself.
  const auto read = decode(v1_record(R"({"id":"d","version":1,"kind":"tag","value":{"b":1,"a":{"z":1,"y":2},"a":{"d":3,"c":4}},"tags":[]})"));
  ASSERT_TRUE(read.has_value());
  // Members sorted at every depth; the last of a repeated key kept.
  EXPECT_EQ(read->value, parse_value(R"({"a":{"c":4,"d":3},"b":1})"));
  // Writing a value given in any member order writes it sorted.
  Sample s = sample_record();
  s.value = parse_value(R"({"b":1,"a":2})");
  EXPECT_NE(storage::text_of(encode(s).value()).find(R"("value":{"a":2,"b":1})"), std::string_view::npos);
}

TEST(RecordReadingRules, NestingLimitCountsTheRecordItself) {
  // The record's object is level 1; its dynamic value may open 126 more.
  const auto nested = [](int levels) {
    return R"({"id":"d","version":1,"kind":"tag","value":)" + std::string(levels, '[') + std::string(levels, ']') +
           R"(,"tags":[]})";
  };
  // One level for the record and 126 for the lists make 127, which is accepted; one more list
  // makes 128 and fails.
  EXPECT_TRUE(decode(v1_record(nested(126))).has_value());
  const std::string failure = failure_of(nested(127));
  EXPECT_EQ(failure.substr(0, failure.find(" at line ")), "recursion limit exceeded");

  // A nested record counts like any other level: 126 lists around it are the
  // most it can have.
  const auto read_nested = [](int lists) {
    Parent parent;
    std::string body = std::string(lists, '[') + R"({"name":"n","generation":1})" + std::string(lists, ']');
    // A std::function, so that the reader can call itself by name. Each step passes on the depth
    // its list gave it; passing the outer depth again would hide the levels from the limit.
    std::function<ReadResult(RecordReader&, int, int)> nest = [&](RecordReader& r, int depth, int left) -> ReadResult {
      if (left == 0) return read_parent(r, depth, parent);
      return r.read_list([&](RecordReader& inner, int d) { return nest(inner, d, left - 1); }, depth);
    };
    return parse_record_body(body, [&](RecordReader& reader) { return nest(reader, 0, lists); });
  };
  EXPECT_TRUE(read_nested(126).has_value());
  auto too_deep = read_nested(127);
  ASSERT_FALSE(too_deep.has_value());
  // The 127 brackets take columns 1 to 127, so the record's brace at column 128 is what opens the
  // level too many.
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded at line 1 column 128");
}

// The one-pass number list must read exactly what the general list reader
// reads with read_f64 elements: the same doubles bit for bit, and for a
// damaged list the same message at the same place.
TEST(RecordReadingRules, NumberListsReadAsTheGeneralListReaderReadsThem) {
  // What one read left behind, comparable as a whole. After a failure only the message is filled;
  // the numbers read before the fault are not compared.
  struct Outcome {
    std::vector<std::uint64_t> bits;
    std::string error;
    std::size_t read_count = 0;
    bool operator==(const Outcome&) const = default;
  };
  const auto bits_of = [](const std::vector<double>& numbers) {
    std::vector<std::uint64_t> bits;
    // Compares the bits because == on doubles takes -0.0 and 0.0 for equal, and a lost sign would
    // go unseen.
    for (const double d : numbers) bits.push_back(std::bit_cast<std::uint64_t>(d));
    return bits;
  };
  // The list is the value of a record field, so the record's level counts.
  const auto read_with = [&](std::string_view list, bool one_pass) {
    std::vector<double> numbers = {42.0};  // what was there before is kept
    // The member z comes after the list, so it is read correctly only when the list reader stops
    // just behind its closing bracket. Its value ends up in read_count.
    const std::string body = R"({"a":)" + std::string(list) + R"(,"z":1})";
    auto read_list = [&](RecordReader& reader, int depth) -> ReadResult {
      if (one_pass) return reader.read_f64_list(numbers, depth);
      return reader.read_list(
          [&](RecordReader& element, int) -> ReadResult {
            auto number = element.read_f64();
            if (!number) return std::unexpected(std::move(number.error()));
            numbers.push_back(*number);
            return {};
          },
          depth);
    };
    std::uint64_t z = 0;
    const std::array<RecordField, 2> fields = {custom_field("a", read_list), u64_field("z", z)};
    auto parsed = parse_record_body(body, [&](RecordReader& reader) { return reader.read_record("L", fields, 0); });
    Outcome outcome;
    if (parsed) {
      outcome.bits = bits_of(numbers);
      outcome.read_count = z;
    } else {
      outcome.error = parsed.error().message;
    }
    return outcome;
  };
  // No result is spelled out for these lists; the test asks only that both readers agree. Extreme
  // literals such as 1e400 or 5e-324 therefore need no expected value here.
  std::vector<std::string> lists = {
      "[]", "[ ]", "[0]", "[-0]", "[1,2,3]", "[ 1 , 2 ,3 ]", "[0.1,-0.25,3.4028235e38,1e-45,5e-324]",
      "[0.07216494845360825,0.9896907216494846,123456789012345678,-9223372036854775808]",
      "[18446744073709551615,18446744073709551616,1e400,-1e400,0.000000000000000000001]",
      "[1.7976931348623157e308,2.2250738585072014e-308,4.9e-324,9007199254740993]",
      "[0.30000000000000004,1.0000000000000002,0.1e1,10E-1,1e+2]",
      // damaged lists: every message and position must agree
      "[1,]", "[1,2", "[1 2]", "[01]", "[1.]", "[.5]", "[-]", "[1e]", "[1,,2]", "[1,\"x\"]", "[1,[2]]",
      "[1,{}]", "[1,null]", "[true]", "[1]x", "[1.5x]", "[", "[1", "[-01]", "[1e+]", "[0x1]", "[+1]",
      "[NaN]", "[1,2,]", "\"[1]\"", "null", "{}", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,2.5e]"};
  // Lists long enough for the reader's wide steps, with a fault at each place.
  std::string long_list = "[";
  // The numbers spread between 0 and about 1.03: i = 1 gives 37/97, written 0.381443, and i = 3
  // gives 111 % 101 = 10, written 0.103093. With to_string's six decimals each takes 8 characters,
  // or 9 with its comma.
  for (int i = 0; i < 40; ++i) long_list += (i ? "," : "") + std::to_string(i * 37 % 101 / 97.0);
  lists.push_back(long_list + "]");
  // Steps of 7 against items 9 characters wide share no factor, so the cuts reach every offset
  // within an item. The cut at 57 ends in a bare "0." and the one at 64 in a comma.
  for (std::size_t cut = 1; cut < long_list.size(); cut += 7) {
    lists.push_back(long_list.substr(0, cut) + "]");
    lists.push_back(long_list.substr(0, cut) + "x]");
  }
  for (const auto& list : lists) {
    const Outcome general = read_with(list, false);
    EXPECT_EQ(read_with(list, true), general) << list << " -> " << general.error;
  }
  // At the nesting limit the number list opens its level as any list does.
  const auto nested_outcome = [&](int lists, bool one_pass) {
    // Only the innermost list is read by the method under test; the ones around it use the general
    // reader. There is no record here, so the lists alone make up the levels. Success gives the
    // count of numbers as text, failure the message.
    std::vector<double> numbers;
    std::function<ReadResult(RecordReader&, int, int)> open = [&](RecordReader& r, int depth, int left) -> ReadResult {
      if (left > 1) return r.read_list([&](RecordReader& inner, int d) { return open(inner, d, left - 1); }, depth);
      if (one_pass) return r.read_f64_list(numbers, depth);
      return r.read_list(
          [&](RecordReader& element, int) -> ReadResult {
            auto number = element.read_f64();
            if (!number) return std::unexpected(std::move(number.error()));
            numbers.push_back(*number);
            return {};
          },
          depth);
    };
    const std::string body = std::string(lists, '[') + "1.5" + std::string(lists, ']');
    auto parsed = parse_record_body(body, [&](RecordReader& reader) { return open(reader, 0, lists); });
    return parsed ? std::to_string(numbers.size()) : parsed.error().message;
  };
  for (const int lists : {126, 127, 128}) {
    EXPECT_EQ(nested_outcome(lists, true), nested_outcome(lists, false)) << lists;
  }
  // The length 24 is that of the expected text, so the position is left out. This pins that 128
  // levels really fail, which agreement between the two readers would not show.
  EXPECT_EQ(nested_outcome(128, true).substr(0, 24), "recursion limit exceeded");
}

TEST(RecordWriting, NonFiniteNumbersAreRefusedNotStoredAsNull) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    Sample s = sample_record();
    s.score = v;
    auto value = encode(s);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().code(), "invalid_argument.engine.json_document");
    EXPECT_EQ(value.error().message(),
              "JSON document cannot be encoded: `score` holds a NaN or infinite number, which has no JSON form");
    EXPECT_EQ(value.error().error_class(), ErrorClass::InvalidArgument);
  }
  // Also deep inside a dynamic value.
  Sample s = sample_record();
  // The NaN sits in a list inside an object, yet the message names only the record's field,
  // `value`, and not the path to the number.
  s.value = json::Value(json::Object{{"x", json::Value(json::Array{json::Value(std::nan(""))})}});
  auto value = encode(s);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(),
            "JSON document cannot be encoded: `value` holds a NaN or infinite number, which has no JSON form");

  // And in 32-bit float lists; the first failure is the one reported.
  RecordWriter writer;
  auto o = writer.object();
  const float embedding[] = {1.0f, std::numeric_limits<float>::infinity()};
  o.f32_list("embedding", embedding);
  // A second bad number after the embedding. The message must still name `embedding`, so a later
  // failure does not replace the first.
  o.f64("weight", std::nan(""));
  o.finish();
  auto vector_value = std::move(writer).finish(kVectorRecord);
  ASSERT_FALSE(vector_value.has_value());
  EXPECT_EQ(vector_value.error().message(),
            "vector record cannot be encoded: `embedding` holds a NaN or infinite number, which has no JSON form");

  // Writers without an error result treat it as a defect.
  RecordWriter graph_writer;
  auto g = graph_writer.object();
  g.f64("weight", std::numeric_limits<double>::infinity());
  g.finish();
  // finish_or_panic has no error to return, so the bad weight noted by f64 surfaces as an
  // exception here rather than at the call that wrote it.
  EXPECT_THROW(std::move(graph_writer).finish_or_panic(kGraphEdgeRecord), PanicError);

  // A null where a number belongs does not read back as a number.
  const std::string failure = failure_of(R"({"id":"d","version":null,"kind":"tag","value":null,"tags":[]})");
  EXPECT_EQ(failure.substr(0, failure.find(" at line ")), "invalid type: null, expected u64");
}

TEST(RecordWriting, FloatsTakeTheirShortestRoundTripText) {
  RecordWriter writer;
  auto o = writer.object();
  o.f64("a", 0.1);
  o.f64("b", 1e16);
  // A 32-bit float gets the shortest text that restores it as a float. Widened to double first,
  // 0.1f would come out as 0.10000000149011612.
  o.f32("c", 0.1f);
  o.i64("d", -5);
  o.boolean("e", false);
  o.finish();
  const auto value = std::move(writer).finish(kVectorRecord).value();
  EXPECT_EQ(storage::text_of(value).substr(1), R"({"a":0.1,"b":1e+16,"c":0.1,"d":-5,"e":false})");

  // The starting values differ from the expected ones, with e starting as true, so a field that
  // was not read shows up.
  double a = 0, b = 0;
  float c = 0;
  std::int64_t d = 0;
  bool e = true;
  // The 32-bit member goes through a custom field, so that read_f32 applies its own range rule to
  // it.
  auto read_c = [&](RecordReader& r, int) -> ReadResult {
    auto v = r.read_f32();
    if (!v) return std::unexpected(v.error());
    c = *v;
    return {};
  };
  const RecordField fields[] = {f64_field("a", a), f64_field("b", b), custom_field("c", read_c), i64_field("d", d),
                                bool_field("e", e)};
  auto parsed = parse_record_body(storage::text_of(value).substr(1),
                                  [&](RecordReader& reader) { return reader.read_record("Floats", fields, 0); });
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(a, 0.1);
  EXPECT_EQ(b, 1e16);
  EXPECT_EQ(c, 0.1f);
  EXPECT_EQ(d, -5);
  EXPECT_FALSE(e);

  // A finite number beyond the float range does not become an infinity.
  auto too_big = parse_record_body(R"({"a":1,"b":1,"c":1e300,"d":1,"e":true})",
                                   [&](RecordReader& reader) { return reader.read_record("Floats", fields, 0); });
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message.substr(0, too_big.error().message.find(" at line ")),
            "invalid value: floating point `1e300`, expected f32");
}

TEST(RecordErrors, CodesAndMessagesOfTheSharedShapes) {
  EXPECT_EQ(record_check_error(kVectorRecord, "stored vector embedding violates engine limits").code(),
            "data_loss.engine.vector_record");
  // Faults in stored data carry data_loss codes, faults in a value to be written carry
  // invalid_argument. The code's last part need not follow the wording: "graph ontology" goes with
  // graph_ontology_record.
  const EngineError encode_error = record_encode_error(kVectorIndexManifestRecord, "boom");
  EXPECT_EQ(encode_error.code(), "invalid_argument.engine.vector_index_manifest");
  EXPECT_EQ(encode_error.message(), "vector index manifest cannot be encoded: boom");
  EXPECT_TRUE(encode_error.details().empty());
  EXPECT_EQ(unknown_record_version(kGraphOntologyRecord).message(),
            "stored graph ontology has an unknown format version");
  EXPECT_EQ(unknown_record_version(kGraphOntologyRecord).code(), "data_loss.engine.graph_ontology_record");
}

}  // namespace
}  // namespace velmor::engine
