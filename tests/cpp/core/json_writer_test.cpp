// Compact output: string escaping, the two float styles, value writing with
// sorted keys, and how values are named in messages.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/json/decimal_digits.h"
#include "core/json/float_text.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace velmor::json {
namespace {

std::string as_json_string(std::string_view text) {
  std::string out;
  write_string(out, text);
  return out;
}

TEST(JsonWriter, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      // Slash, DEL and non-ASCII text are copied as they are.
      {"a/b\x7f\u00e9\U0001F600", "\"a/b\x7f\u00e9\U0001F600\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(as_json_string(text), expected);
}

TEST(JsonWriter, EscapedTextReadsBackUnchanged) {
  std::string all;
  for (int c = 1; c < 128; ++c) all.push_back(static_cast<char>(c));
  all += "\u00e9\U0001F600";
  // The text parsed is a temporary that is gone after this statement, so the comparison below also
  // needs the value not to point into it.
  auto back = parse(as_json_string(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->as_string(), all);
}

std::string f64_text(double v) {
  std::string out;
  write_f64(out, v);
  return out;
}

std::string f32_text(float v) {
  std::string out;
  write_f32(out, v);
  return out;
}

std::string float_message_text(double v) {
  std::string out;
  append_float_message(out, v);
  return out;
}

TEST(JsonWriter, OutputFloats64) {
  const double inf = std::numeric_limits<double>::infinity();
  // Doubles from 0.00001 up to just below 1e16 are written in fixed notation; 1e-6 and 1e16 take
  // an exponent, with a plus sign when it is positive. A whole number keeps its ".0", without
  // which the reader would take it for an integer.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {0.00025, "0.00025"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(f64_text(v), expected) << v;
}

TEST(JsonWriter, OutputFloats32StayAtTheirOwnWidth) {
  // The switch to an exponent comes at other sizes than for doubles: here 1e-6 is still fixed and
  // 1e13 is not, while as doubles 1e-6 has an exponent and 1e15 is fixed.
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},  // not widened to 0.10000000149011612
      {-0.0f, "-0.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(f32_text(v), expected) << v;
}

TEST(JsonWriter, OutputFloatsReadBackExactly) {
  const double samples[] = {0.1, 1.0 / 3.0, 2.5e-7, 1e16, 123456.789, 5e-324, 1.7976931348623157e308, 0.00001};
  for (double d : samples) {
    auto back = parse(f64_text(d));
    ASSERT_TRUE(back.has_value()) << f64_text(d);
    // The comparison is exact, with no tolerance, so the text must carry enough digits to identify
    // the double.
    EXPECT_EQ(back->as_f64(), d);
  }
}

TEST(JsonWriter, MessageFloats) {
  // Two things differ from the output style: a positive exponent has no plus sign, and infinity is
  // named "inf" where the output writes null.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.00001, "0.00001"},
      {9.5e-6, "9.5e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e300, "1.25e300"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(float_message_text(v), expected) << v;
}

TEST(JsonWriter, DescribeUnexpected) {
  // Booleans, numbers and strings show their value, containers only their kind. Floats follow the
  // message style, hence 1e16 without a plus sign.
  const std::pair<Value, const char*> cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(std::uint64_t{5}), "integer `5`"},
      {Value(std::int64_t{-1}), "integer `-1`"},
      {Value(1.0), "floating point `1.0`"},
      {Value(1e16), "floating point `1e16`"},
      {Value("ping"), "string \"ping\""},
      {Value("a\"b\n"), "string \"a\\\"b\\n\""},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(describe_unexpected(v), expected);
}

std::string value_text(const Value& v, bool sort_keys) {
  std::string out;
  write_value(out, v, sort_keys);
  return out;
}

TEST(JsonWriter, ValuesWithSortedKeysAtEveryDepth) {
  auto v = parse(R"({"b":1,"a":{"d":[1,{"z":-1,"y":2.5}],"c":null},"":"e"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(value_text(*v, true), R"({"":"e","a":{"c":null,"d":[1,{"y":2.5,"z":-1}]},"b":1})");
  // The same value was written sorted just before, so this also shows that sorting leaves the
  // value itself in text order.
  EXPECT_EQ(value_text(*v, false), R"({"b":1,"a":{"d":[1,{"z":-1,"y":2.5}],"c":null},"":"e"})");
  // Repeated keys keep their relative order; byte order puts upper case and
  // ASCII before non-ASCII keys.
  auto dup = parse("{\"\u00e9\":0,\"b\":1,\"a\":2,\"b\":3,\"B\":4}");
  ASSERT_TRUE(dup.has_value());
  // The writer keeps both b entries, 1 before 3, so its sort has to be stable. The non-ASCII key
  // begins with byte 0xC3, which comes last only if bytes compare as unsigned.
  EXPECT_EQ(value_text(*dup, true), "{\"B\":4,\"a\":2,\"b\":1,\"b\":3,\"\u00e9\":0}");
}

TEST(JsonWriter, ObjectAndArrayWritersPlaceCommas) {
  std::string out;
  ObjectWriter object(out);
  write_u64(object.key("n"), 18446744073709551615u);
  write_i64(object.key("i"), std::numeric_limits<std::int64_t>::min());
  // The array writes into the same string as the object around it, so it must be finished first,
  // or its bracket would land after the closing brace.
  ArrayWriter array(object.key("list"));
  write_bool(array.element(), true);
  write_null(array.element());
  const std::vector<std::uint8_t> bytes = {1, 2};
  write_base64_string(array.element(), bytes);
  write_base64_string(array.element(), {});
  array.finish();
  object.finish();
  EXPECT_EQ(out, R"({"n":18446744073709551615,"i":-9223372036854775808,"list":[true,null,"AQI=",""]})");
}

// Integers are written eight digits at a time: every length, the ends of
// each eight-digit group and the largest value must come out as the
// standard conversion writes them, and the wide stores must stay inside the
// room the writer promises.
TEST(JsonWriter, IntegersAtEveryLength) {
  // 100000001 splits into 1 and 00000001, so zeros at the front of a lower group must be written
  // out; 10000000100000000 adds a group made of zeros only.
  std::vector<std::uint64_t> values = {0, 7, 1797467696581790u, 18446744073709551615u, 18446744073709551614u,
                                       18440000000000000000u, 12345678901234567u, 100000001u, 10000000100000000u};
  std::uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    values.push_back(power);
    values.push_back(power - 1);
    values.push_back(power + 1);
    // On the last pass power is 10^19, which still fits in 64 bits; nine or ten times that would
    // overflow.
    if (digits < 20) {
      values.push_back(power * 9 + power / 2);
      power *= 10;
    }
  }
  for (const std::uint64_t v : values) {
    char expected[24];
    const std::string_view want(expected, static_cast<std::size_t>(std::to_chars(expected, expected + 24, v).ptr - expected));
    std::string out = "x";
    write_u64(out, v);
    EXPECT_EQ(out, "x" + std::string(want)) << v;

    // The eight bytes past kLongestU64 are a guard. write_decimal may store beyond the end it
    // returns as long as it stays within kLongestU64, so only the digits and the guard are
    // compared.
    char room[kLongestU64 + 8];
    std::memset(room, '#', sizeof room);
    const char* end = write_decimal(room, v);
    EXPECT_EQ(std::string_view(room, static_cast<std::size_t>(end - room)), want) << v;
    EXPECT_EQ(std::string_view(room + kLongestU64, 8), "########") << v;
  }
}

}  // namespace
}  // namespace velmor::json
