// Message quoting, strict base64, the integer range scan and dynamic-value
// ordering.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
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
  // "+/8=" uses the last two symbols of the alphabet: 62, 63 and 60 are the bits 111110 111111
  // 111100, which give 0xfb, 0xff and two spare zero bits.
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
  // Unused bits in the last symbol must be zero. In "YR==" the R is 17, or 010001: its top two
  // bits complete the byte and the other four are 0001, so the refusal names code 82 at offset 1.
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
  // Bytes run down from 255, so even the shortest prefixes have high bits set. Lengths 0 to 256 go
  // through every remainder by three, and with it each amount of padding.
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

// A plain decoder of the same contract, symbol by symbol, to hold the fast
// paths of the real one to its answers and its reasons.
std::expected<std::vector<std::uint8_t>, std::string> plain_base64_decode(std::string_view text) {
  // Taking an unsigned char keeps bytes from 0x80 up from turning negative. "=" also gives -1, so
  // a caller that allows padding has to look for it first.
  const auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const auto bad = [](std::size_t at, unsigned char c) {
    return std::unexpected("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(at) + ".");
  };
  const std::size_t n = text.size();
  // A bad byte left alone after the full groups is named before any earlier fault: "-AAA\n"
  // reports offset 4, not 0. A leftover "=" is passed over here, so "YQ===" goes on to report its
  // first "=", at offset 2.
  if (n % 4 == 1 && text[n - 1] != '=' && value(text[n - 1]) < 0) return bad(n - 1, text[n - 1]);
  std::size_t body = n - n % 4;
  // The last group is kept out of the body, since only it may hold padding: 8 characters leave a
  // body of 4, and so do 6. The comparison with 4 keeps an empty text from wrapping the unsigned
  // size.
  if (n % 4 == 0) body = body >= 4 ? body - 4 : 0;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int v = value(text[i + j]);
      if (v < 0) return bad(i + j, text[i + j]);
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    for (int k = 2; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(group >> (8 * k)));
  }
  std::vector<int> symbols;
  std::size_t padding = 0;
  for (std::size_t k = body; k < n; ++k) {
    const unsigned char c = text[k];
    if (c == '=') {
      if (k - body < 2) return bad(k, c);
      ++padding;
      continue;
    }
    // Padding is consecutive here, so going back by its count finds the first "=". In "YQ=a" the a
    // stands at 3 after one "=", and offset 2 is named.
    if (padding > 0) return bad(k - padding, '=');
    if (value(c) < 0) return bad(k, c);
    symbols.push_back(value(c));
  }
  // A single symbol brings six bits, short of a byte: "YWJjZ" is refused with length 4 + 1 = 5.
  // Empty text has no symbols either but must pass, hence the test of n.
  if (n > 0 && symbols.size() < 2) return std::unexpected("Invalid input length: " + std::to_string(body + symbols.size()));
  // This comes before the check of unused bits, so "YR" is refused for its padding and not for its
  // last symbol.
  if ((padding + symbols.size()) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  std::uint32_t bits = 0;
  for (int v : symbols) bits = bits << 6 | static_cast<std::uint32_t>(v);
  // Two symbols carry 12 bits: one byte and 4 unused. Three carry 18: two bytes and 2 unused. Four
  // make three bytes with none unused, and the mask below is then zero.
  const std::size_t tail = symbols.size() * 6 / 8;
  const std::size_t unused = symbols.size() * 6 - tail * 8;
  if ((bits & ((1u << unused) - 1)) != 0) {
    return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[body + symbols.size() - 1])) +
                           ", offset " + std::to_string(body + symbols.size() - 1) + ".");
  }
  bits >>= unused;
  for (std::size_t k = tail; k-- > 0;) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  return out;
}

TEST(Base64, AnswersAsThePlainDecoderDoes) {
  // Encodings of every length of bytes up to 20, and around the size past
  // which the decode is no longer made on the stack; then each with its
  // padding cut, its last symbol's unused bits set, and a bad byte put at
  // each place in turn.
  std::vector<std::string> texts;
  std::vector<std::uint8_t> bytes;
  for (std::size_t len = 0; len <= 520; ++len) {
    // Lengths 21 to 499 add no texts but still grow the buffer, so bytes.size() equals len at the
    // top of every pass.
    if (len > 20 && len < 500) {
      bytes.push_back(static_cast<std::uint8_t>(len * 37 + 11));
      continue;
    }
    const std::string text = base64_encode(bytes);
    texts.push_back(text);
    std::string cut = text;
    while (!cut.empty() && cut.back() == '=') cut.pop_back();
    if (cut != text) texts.push_back(cut);
    for (std::size_t drop = 1; drop <= 3 && drop <= text.size(); ++drop) texts.push_back(text.substr(0, text.size() - drop));
    if (const std::size_t last = cut.size(); last != 0) {
      // These symbols have the odd values 1, 15, 31, 17 and 63, so the lowest bit is set in each.
      // In a padded text that bit is unused and the text must be refused; when len is a multiple
      // of three it is data, and the text still decodes.
      for (const char c : {'B', 'P', 'f', 'R', '/'}) {
        std::string t = text;
        t[last - 1] = c;
        texts.push_back(t);
      }
    }
    if (len <= 20 || len >= 510) {
      for (std::size_t at = 0; at < text.size(); ++at) {
        for (const char c : {'-', '\n', '=', '\x80', '\0', '_'}) {
          std::string t = text;
          t[at] = c;
          texts.push_back(t);
        }
      }
      texts.push_back(text + "=");
      texts.push_back(text + "\n");
      texts.push_back(text + "A");
    }
    bytes.push_back(static_cast<std::uint8_t>(len * 37 + 11));
  }
  for (const std::string& text : texts) {
    const auto expected = plain_base64_decode(text);
    const auto decoded = base64_decode(text);
    // A mismatch has to end the test here, because the expected side alone decides below whether
    // the value or the error of both is read.
    ASSERT_EQ(decoded.has_value(), expected.has_value()) << text.size() << " " << text;
    if (expected) {
      EXPECT_EQ(*decoded, *expected) << text;
    } else {
      EXPECT_EQ(decoded.error(), expected.error()) << text;
    }
  }
}

TEST(IntegerRangeScan, Tokens) {
  // The scan does not check syntax: [007] and unclosed strings pass. A fraction or exponent takes
  // a number out of the range check whatever its size, and an escaped quote does not close a
  // string.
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
  // The reader keeps both entries of a repeated key, so it is normalize_dynamic that must drop the
  // earlier one: b becomes 2, and k becomes the object, whose own keys are sorted as well.
  auto v = parse(R"({"b":1,"a":[{"z":1,"y":{"q":1,"p":2}}],"b":2,"c":{"k":1,"k":{"y":0,"x":0}}})");
  ASSERT_TRUE(v.has_value());
  normalize_dynamic(*v);
  std::string out;
  // With sort_keys off, the order seen in the text comes from normalize_dynamic alone.
  write_value(out, *v, /*sort_keys=*/false);
  EXPECT_EQ(out, R"({"a":[{"y":{"p":2,"q":1},"z":1}],"b":2,"c":{"k":{"x":0,"y":0}}})");

  Value scalar(std::uint64_t{3});
  normalize_dynamic(scalar);
  EXPECT_EQ(scalar, Value(std::uint64_t{3}));
}

}  // namespace
}  // namespace velmor::json
