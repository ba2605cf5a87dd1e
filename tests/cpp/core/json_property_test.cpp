// Properties over many generated inputs: base64 accepts exactly the canonical
// texts, written values read back equal, and damaged texts fail cleanly with
// a position inside the text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/json/base64.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace velmor::json {
namespace {

// A, Q, g and w stand for 0, 16, 32 and 48, whose low four bits are zero, so they can end a padded
// group: "AQ==" is the single byte 1. The value of 'a' is 26, which leaves unused bits set there,
// and '-' and the newline are outside the alphabet.
TEST(JsonProperties, Base64AcceptsExactlyCanonicalText) {
  std::mt19937 rng(7);
  const std::string alphabet = "AQgw/+=a-\n";
  for (int i = 0; i < 200000; ++i) {
    std::string text(rng() % 10, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    auto decoded = base64_decode(text);
    if (decoded) {
      // Encoding gives one text per byte string, so equality here shows that no second spelling of
      // the same bytes was accepted.
      EXPECT_EQ(base64_encode(*decoded), text);
    } else {
      const std::string& why = decoded.error();
      EXPECT_TRUE(why.starts_with("Invalid symbol ") || why.starts_with("Invalid input length: ") ||
                  why == "Invalid padding" || why.starts_with("Invalid last symbol "))
          << why;
    }
  }
}

class ValueGenerator {
 public:
  explicit ValueGenerator(std::uint32_t seed) : rng_(seed) {}

  Value make(int depth) {
    // From depth 4 on only the six scalar cases can be drawn, which ends the recursion.
    switch (rng_() % (depth < 4 ? 8 : 6)) {
      case 0: return Value();
      case 1: return Value(rng_() % 2 == 0);
      case 2: return Value(static_cast<std::uint64_t>(rng_()) << (rng_() % 33));
      // The shift is at most 30, so the subtracted number stays below 2^62: the result is always
      // negative and cannot overflow.
      case 3: return Value(-1 - static_cast<std::int64_t>(static_cast<std::uint64_t>(rng_()) << (rng_() % 31)));
      case 4: return Value(make_double());
      case 5: return Value(make_text());
      case 6: {
        Array items(rng_() % 4);
        for (auto& item : items) item = make(depth + 1);
        return Value(std::move(items));
      }
      default: {
        Object members(rng_() % 4);
        // Keys are drawn independently, so a key may be empty or occur twice in one object.
        for (auto& [key, value] : members) {
          key = make_text();
          value = make(depth + 1);
        }
        return Value(std::move(members));
      }
    }
  }

 private:
  double make_double() {
    const double mantissa = static_cast<double>(rng_()) / 4294967296.0 + (rng_() % 7);
    // The cast comes before the subtraction because the remainder is unsigned and would wrap below
    // 40. Exponents run from -40 to 39 and the mantissa stays below 7, so the result is always
    // finite, as JSON numbers must be.
    double v = mantissa * std::pow(10.0, static_cast<int>(rng_() % 80) - 40);
    return rng_() % 2 == 0 ? v : -v;
  }

  std::string make_text() {
    // Multibyte characters are whole pieces, so any joining stays valid UTF-8. The last piece is a
    // backslash and a u, plain text that reads as an escape if the backslash is written bare.
    static const char* const kPieces[] = {"a", "Z", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                          "\u00e9", "\u4e2d", "\U0001F600", " ", "u", "\\u"};
    std::string out;
    for (std::size_t n = rng_() % 6; n > 0; --n) out += kPieces[rng_() % std::size(kPieces)];
    return out;
  }

  std::mt19937 rng_;
};

TEST(JsonProperties, WrittenValuesReadBackEqual) {
  ValueGenerator gen(11);
  for (int i = 0; i < 5000; ++i) {
    const Value v = gen.make(0);
    std::string text;
    write_value(text, v, /*sort_keys=*/false);
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
    EXPECT_EQ(*back, v) << text;
  }
}

// "... at line L column C" with L and C inside the text.
void expect_position_inside(std::string_view text, const std::string& message) {
  const auto at = message.rfind(" at line ");
  ASSERT_NE(at, std::string::npos) << message;
  const auto col = message.find(" column ", at);
  ASSERT_NE(col, std::string::npos) << message;
  const std::size_t line = std::stoul(message.substr(at + 9, col - at - 9));
  const std::size_t column = std::stoul(message.substr(col + 8));
  std::size_t lines = 1;
  std::size_t start = 0;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The end of the text closes the last line as a newline would: "ab\nc" gives lengths 2 and 1.
    if (i == text.size() || text[i] == '\n') {
      lengths.push_back(i - start);
      start = i + 1;
      if (i < text.size()) ++lines;
    }
  }
  // These two must stop the function, since line - 1 is an index below.
  ASSERT_GE(line, 1u) << message;
  ASSERT_LE(line, lines) << message;
  EXPECT_LE(column, lengths[line - 1]) << message;
}

TEST(JsonProperties, DamagedTextsFailWithAPositionInsideTheText) {
  const std::string seed =
      "{\n \"a\": [1, -2, 3.5e-3, true, false, null],\n \"b\": {\"c\": \"d\\n\\u00e9\\ud83d\\ude00\"},\n"
      " \"e\": \"\u00e9\", \"f\": -0, \"g\": 18446744073709551615\n}";
  ASSERT_TRUE(parse(seed).has_value());
  const std::string noise = "{}[]:,\"\\ \nu0e-+.x\x01";
  std::mt19937 rng(3);
  for (int i = 0; i < 50000; ++i) {
    std::string text = seed;
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = noise[rng() % noise.size()]; break;
        case 1: text.erase(at, 1 + rng() % 3); break;
        default: text.resize(at); break;
      }
      // The next edit takes a remainder by the size, which must not be zero; the empty text is
      // still parsed.
      if (text.empty()) break;
    }
    auto v = parse(text);
    // Some edits leave valid JSON, so success is accepted and only failures are checked.
    if (!v) expect_position_inside(text, v.error().message);
  }
}

}  // namespace
}  // namespace velmor::json
