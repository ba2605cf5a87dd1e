// The JSON reader: values, number kinds, and the exact error texts with their
// positions.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/number_scan.h"
#include "core/json/reader.h"

namespace velmor::json {
namespace {

Value parse_ok(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << " -> " << (v ? "" : v.error().message);
  return v ? std::move(*v) : Value();
}

std::string parse_error(std::string_view text) {
  auto v = parse(text);
  if (v) return "<parsed>";
  return v.error().message;
}

TEST(JsonReader, ScalarsAndNumberKinds) {
  EXPECT_EQ(parse_ok("null"), Value());
  EXPECT_EQ(parse_ok(" true "), Value(true));
  EXPECT_EQ(parse_ok("\tfalse\r\n"), Value(false));
  EXPECT_EQ(parse_ok("0"), Value(std::uint64_t{0}));
  EXPECT_EQ(parse_ok("18446744073709551615"), Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(parse_ok("-1"), Value(std::int64_t{-1}));
  EXPECT_EQ(parse_ok("-9223372036854775808"), Value(std::numeric_limits<std::int64_t>::min()));
  // "-0" has no signed-integer form: it reads as the floating-point minus zero.
  const Value minus_zero = parse_ok("-0");
  ASSERT_TRUE(minus_zero.is_f64());
  EXPECT_TRUE(std::signbit(minus_zero.as_f64()));
  // A fraction or exponent makes a float, even when the value is whole.
  EXPECT_EQ(parse_ok("1.0"), Value(1.0));
  EXPECT_EQ(parse_ok("1e2"), Value(100.0));
  EXPECT_EQ(parse_ok("1E+2"), Value(100.0));
  EXPECT_EQ(parse_ok("25e-3"), Value(0.025));
  EXPECT_EQ(parse_ok("0.1"), Value(0.1));
  EXPECT_EQ(parse_ok("-2.5"), Value(-2.5));
  // Correctly rounded, including at the edges of the double range.
  EXPECT_EQ(parse_ok("1.7976931348623157e308"), Value(1.7976931348623157e308));
  EXPECT_EQ(parse_ok("4.9406564584124654e-324"), Value(4.9406564584124654e-324));
  EXPECT_EQ(parse_ok("0.30000000000000004"), Value(0.30000000000000004));

  const Value neg_zero = parse_ok("-0.0");
  ASSERT_TRUE(neg_zero.is_f64());
  EXPECT_TRUE(std::signbit(neg_zero.as_f64()));
}

TEST(JsonReader, IntegersBeyondBothRangesReadAsFloats) {
  const Value big = parse_ok("18446744073709551616");
  ASSERT_TRUE(big.is_f64());
  EXPECT_EQ(big.as_f64(), 18446744073709551616.0);
  const Value small = parse_ok("-9223372036854775809");
  ASSERT_TRUE(small.is_f64());
  EXPECT_EQ(small.as_f64(), -9223372036854775808.0);
}

// A text read whole tells whether it held an integer beyond both 64-bit
// ranges, which is exactly when the integer range scan refuses it.
TEST(JsonReader, NotesIntegersBeyondBothRangesAsTheScanDoes) {
  const char* const texts[] = {
      "0", "-0", "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "99999999999999999999999", "-18446744073709551615", "1e30", "-1.5e300", "123456789012345678901.5",
      "[1,2,18446744073709551616]", R"({"a":"18446744073709551616","b":[-9223372036854775808]})",
      R"({"n":{"m":[0,-99999999999999999999]}})", R"(["1e5",-0.0,12345678901234567890])",
  };
  for (const char* text : texts) {
    Reader reader(text);
    ASSERT_TRUE(reader.parse_value(0).has_value()) << text;
    EXPECT_EQ(reader.saw_wide_integer(), !json_integers_in_range(text)) << text;
  }
}

TEST(JsonReader, UnderflowIsZeroAndHugeExponentsAreHandled) {
  const Value tiny = parse_ok("1e-400");
  ASSERT_TRUE(tiny.is_f64());
  EXPECT_EQ(tiny.as_f64(), 0.0);
  const Value neg_tiny = parse_ok("-1e-400");
  ASSERT_TRUE(neg_tiny.is_f64());
  EXPECT_TRUE(std::signbit(neg_tiny.as_f64()));
  EXPECT_EQ(parse_ok("1e-99999999999"), Value(0.0));
  EXPECT_EQ(parse_ok("0e99999999999"), Value(0.0));
  EXPECT_EQ(parse_ok("0.000e400"), Value(0.0));
}

TEST(JsonReader, FractionsEndAtTheFirstNonDigitWhateverTheirLength) {
  // Fraction runs are scanned eight bytes at a time: every length around
  // that stride, ended by the end of text or by bytes next to the digits in
  // value ('/' and ':') and by high bytes.
  std::string digits;
  for (int length = 1; length <= 26; ++length) {
    digits += static_cast<char>('0' + (length * 7) % 10);
    const std::string number = "-3." + digits;
    const Value value = parse_ok(number);
    ASSERT_TRUE(value.is_f64());
    EXPECT_EQ(value.as_f64(), std::stod(number)) << number;
    const std::string column = std::to_string(number.size() + 1);
    for (const char* tail : {"/", ":", "x", "\xff", "\xfa" "0"}) {
      EXPECT_EQ(parse_error(number + tail), "trailing characters at line 1 column " + column) << number << tail;
    }
    EXPECT_EQ(parse_ok(number + "e1").as_f64(), std::stod(number + "e1")) << number;
    EXPECT_EQ(parse_ok("[" + number + ",1]").as_array().size(), 2u);
  }
}

TEST(JsonReader, ContainersKeepTextOrderAndDuplicates) {
  const Value v = parse_ok(R"( {"b":1, "a" : [true,false,null,[]], "b":{"x":"y"}, "":{}} )");
  ASSERT_TRUE(v.is_object());
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[0].second, Value(std::uint64_t{1}));
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[1].second, Value(Array{Value(true), Value(false), Value(), Value(Array{})}));
  EXPECT_EQ(o[2].first, "b");
  EXPECT_EQ(o[2].second, Value(Object{{"x", Value("y")}}));
  EXPECT_EQ(o[3].first, "");
  EXPECT_EQ(o[3].second, Value(Object{}));
  // find() returns the first of repeated keys.
  EXPECT_EQ(*v.find("b"), Value(std::uint64_t{1}));
  EXPECT_EQ(v.find("nope"), nullptr);
}

TEST(JsonReader, StringEscapes) {
  EXPECT_EQ(parse_ok(R"("\"\\\/\b\f\n\r\t")"), Value("\"\\/\b\f\n\r\t"));
  EXPECT_EQ(parse_ok(R"("caf\u00e9 \u00E9")"), Value("caf\u00e9 \u00e9"));
  EXPECT_EQ(parse_ok(R"("\ud83d\ude00")"), Value("\U0001F600"));
  EXPECT_EQ(parse_ok(R"("a\u0000b")"), Value(std::string("a\0b", 3)));
  EXPECT_EQ(parse_ok("\"déjà vu \U0001F600\""), Value("déjà vu \U0001F600"));
  EXPECT_EQ(parse_ok("\"\x7f\""), Value("\x7f"));
}

struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(JsonReader, SyntaxErrorTextsAndPositions) {
  const ErrorCase cases[] = {
      // Running out of text points at the last byte.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      // An unexpected byte points at itself.
      {"x", "expected value at line 1 column 1"},
      {"[}", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      // A value too large for a double fails after its last byte.
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      // An exponent beyond 32 bits fails at the digit that overflowed it.
      {"1e99999999999", "number out of range at line 1 column 12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message) << "text: " << c.text;
  }
  // A long mantissa beyond the double range fails after its last byte too.
  const std::string huge = "1" + std::string(319, '0') + ".5";
  EXPECT_EQ(parse_error(huge), "number out of range at line 1 column 322");
}

TEST(JsonReader, PositionsCountLinesAndBytes) {
  EXPECT_EQ(parse_error("{\n  \"a\": x\n}"), "expected value at line 2 column 8");
  EXPECT_EQ(parse_error("[1]\n x"), "trailing characters at line 2 column 2");
  EXPECT_EQ(parse_error("[1,\n\n"), "EOF while parsing a value at line 3 column 0");
  // A raw line feed inside a string is a control character; the position
  // after it is the start of the next line.
  EXPECT_EQ(parse_error("\"a\nb\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
  // Columns count bytes, not characters.
  EXPECT_EQ(parse_error("[\"\u00e9\u00e9\", x]"), "expected value at line 1 column 10");
}

std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonReader, NestingBudget) {
  EXPECT_TRUE(parse(nested_arrays(127)).has_value());
  EXPECT_EQ(parse_error(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays share the budget.
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(parse_error(mixed), "recursion limit exceeded at line 1 column 384");
  // A smaller budget counts the same way.
  EXPECT_TRUE(parse("[[]]", 3).has_value());
  EXPECT_EQ(parse("[[[]]]", 3).error().message, "recursion limit exceeded at line 1 column 3");
}

TEST(JsonReader, ReaderCursorLeavesTheRestOfTheText) {
  Reader reader("  [1, 2]  tail");
  auto v = reader.parse_value(0);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Value(Array{Value(std::uint64_t{1}), Value(std::uint64_t{2})}));
  EXPECT_EQ(reader.peek_non_ws(), 't');
  EXPECT_EQ(reader.pos(), 10u);
  EXPECT_EQ(reader.error_here("trailing characters").message, "trailing characters at line 1 column 11");
  EXPECT_EQ(reader.error_after_consumed("x").message, "x at line 1 column 10");
  EXPECT_EQ(reader.error_at(0, "y").message, "y at line 1 column 1");
}

}  // namespace
}  // namespace velmor::json
