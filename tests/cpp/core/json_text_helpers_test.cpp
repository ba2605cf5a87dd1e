// Message quoting, strict base64, the integer range scan and dynamic-value
// ordering.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/base64.h"
#include "core/json/normalize.h"
#include "core/json/number_scan.h"
#include "core/json/quote.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace velmor::json {
namespace {

TEST(QuoteForMessage, EscapesOnlyWhatIsNotPrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\u0085", R"("\u{85}")"},        // C1 control
      {"\u00a0", R"("\u{a0}")"},        // no-break space
      {"a\u200bb", R"("a\u{200b}b")"},  // zero-width space
      {"\ufeff", R"("\u{feff}")"},
      {"e\u0301", R"("e\u{301}")"},  // combining acute accent
      {"\ue000", R"("\u{e000}")"},   // private use
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"\xff", "\"\ufffd\""},  // not UTF-8
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quote_for_message(text), expected);
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, DecodesCanonicalText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"YWJjZA==", "abcd"}, {"+/8=", "\xfb\xff"},
  };
  for (const auto& [text, expected] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(expected)) << text;
  }
}

TEST(Base64, ReasonsForRefusal) {
  const std::pair<const char*, const char*> cases[] = {
      {"YQ", "Invalid padding"},
      {"YQ=", "Invalid padding"},
      {"YWJ", "Invalid padding"},
      {"YQ===", "Invalid symbol 61, offset 2."},
      {"Y", "Invalid input length: 1"},
      {"YWJjZ", "Invalid input length: 5"},
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"YWK=", "Invalid last symbol 75, offset 2."},
      {"YWJj\n", "Invalid symbol 10, offset 4."},
      {"a-_b", "Invalid symbol 45, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Y===", "Invalid symbol 61, offset 1."},
      {"YQ=a", "Invalid symbol 61, offset 2."},
      {"YQ==YQ==", "Invalid symbol 61, offset 2."},
      {"YWJjY=", "Invalid symbol 61, offset 5."},  // "=" in the second place of the last group
      {"YW Jj", "Invalid symbol 32, offset 2."},
      // Earlier groups are checked first ...
      {"-AAAA", "Invalid symbol 45, offset 0."},
      // ... except that a stray byte left over at the end is named first.
      {"-AAA\n", "Invalid symbol 10, offset 4."},
      // Within a full group before the last one, the first bad symbol is named.
      {"AAAAAB*-AAAA", "Invalid symbol 42, offset 6."},
      {"AAAAAAA\x80" "AAAA", "Invalid symbol 128, offset 7."},
      {"AAAA=AAAAAAA", "Invalid symbol 61, offset 4."},
  };
  for (const auto& [text, reason] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), reason) << text;
  }
}

TEST(Base64, EncodeRoundTrips) {
  EXPECT_EQ(base64_encode(bytes_of("")), "");
  EXPECT_EQ(base64_encode(bytes_of("ab")), "YWI=");
  EXPECT_EQ(base64_encode(bytes_of("abc")), "YWJj");
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
  for (std::size_t len = 0; len <= all.size(); len += 1) {
    const std::span<const std::uint8_t> prefix(all.data(), len);
    const std::string text = base64_encode(prefix);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << len;
    EXPECT_EQ(*back, std::vector<std::uint8_t>(prefix.begin(), prefix.end()));
  }
}

TEST(IntegerRangeScan, Tokens) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"kv_get","n":18446744073709551615})", true},
      {R"({"type":"kv_get","n":18446744073709551616})", false},
      {R"({"type":"kv_get","n":-9223372036854775808})", true},
      {R"({"type":"kv_get","n":-9223372036854775809})", false},
      {R"({"type":"kv_get","n":1e400})", true},  // not an integer token
      {R"({"n":123456789012345678901234567890.5})", true},
      {R"({"n":"99999999999999999999"})", true},  // strings are skipped
      {R"({"n":"\"99999999999999999999"})", true},
      {R"({"n\"":"a\\"})", true},
      {R"({"type": -})", false},  // a lone minus
      {"[1-2]", false},
      {"[--5]", false},
      {"[007]", true},
      {"[-0]", true},
      {"[+5]", true},  // "+" does not start a token
      {"[1e5-]", true},
      {"x99999999999999999999", false},  // tokens start anywhere outside strings
      {"{\"a\":99999999999999999999 broken", false},
      {"\"unterminated 99999999999999999999", true},
      {"\"ends with backslash\\", true},
      {"1\"99999999999999999999\"", true},  // a quote right after a number starts a string
      {"", true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(json_integers_in_range(text), ok) << text;
}

TEST(NormalizeDynamic, SortsAtEveryDepthAndLastDuplicateWins) {
  auto v = parse(R"({"b":1,"a":[{"z":1,"y":{"q":1,"p":2}}],"b":2,"c":{"k":1,"k":{"y":0,"x":0}}})");
  ASSERT_TRUE(v.has_value());
  normalize_dynamic(*v);
  std::string out;
  write_value(out, *v, /*sort_keys=*/false);
  EXPECT_EQ(out, R"({"a":[{"y":{"p":2,"q":1},"z":1}],"b":2,"c":{"k":{"x":0,"y":0}}})");

  Value scalar(std::uint64_t{3});
  normalize_dynamic(scalar);
  EXPECT_EQ(scalar, Value(std::uint64_t{3}));
}

}  // namespace
}  // namespace velmor::json
