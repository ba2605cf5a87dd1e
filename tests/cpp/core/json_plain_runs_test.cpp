// Strings copied in plain runs (sixty-four, sixteen and eight bytes at a
// time, then the tail): a byte that needs care must be found wherever it sits relative to
// those steps, in reading, in writing and in member keys; base64 groups
// decoded through tables must refuse a bad symbol at every place.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/base64.h"
#include "core/json/plain_run.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace velmor::json {
namespace {

// The escaping rule written out byte by byte, as the reference.
std::string reference_json_string(std::string_view text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::size_t reference_plain_run(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

// Texts of every length up to 40 with one special piece at every position,
// over a filler that is plain but not only ASCII.
std::vector<std::string> texts_with_a_piece_everywhere() {
  const std::string pieces[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\u00e9", "\u20ac",
                                "\U0001F600", " "};
  const std::string filler = "abc\u00e9defghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  std::vector<std::string> out;
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string base = filler.substr(0, length);
    out.push_back(base);
    for (const std::string& piece : pieces) {
      for (std::size_t at = 0; at <= base.size(); ++at) out.push_back(base.substr(0, at) + piece + base.substr(at));
    }
  }
  // Two pieces that need escapes, one in each half of a sixteen-byte step.
  out.push_back("0123456\"89abcdef01234567\\9abcdef");
  out.push_back(std::string(33, 'x') + "\x01");
  return out;
}

TEST(JsonPlainRuns, RunEndsAtTheFirstByteThatNeedsCare) {
  for (const std::string& text : texts_with_a_piece_everywhere()) {
    EXPECT_EQ(plain_run(text), reference_plain_run(text)) << reference_json_string(text);
  }
}

TEST(JsonPlainRuns, WrittenStringsMatchTheRuleAndReadBackUnchanged) {
  for (const std::string& text : texts_with_a_piece_everywhere()) {
    const std::string expected = reference_json_string(text);
    // Into an empty buffer (it grows while writing) and behind other text.
    std::string fresh;
    write_string(fresh, text);
    EXPECT_EQ(fresh, expected);
    std::string behind = "[1,";
    write_string(behind, text);
    EXPECT_EQ(behind, "[1," + expected);

    auto back = parse(expected);
    ASSERT_TRUE(back.has_value()) << expected << ": " << back.error().message;
    EXPECT_EQ(back->as_string(), text) << expected;
  }
}

TEST(JsonPlainRuns, MemberKeysAreEscapedWhenTheyNeedIt) {
  for (const std::string& key : texts_with_a_piece_everywhere()) {
    std::string out;
    ObjectWriter object(out);
    write_bool(object.key("plain"), true);
    write_null(object.key(key));
    object.finish();
    EXPECT_EQ(out, "{\"plain\":true," + reference_json_string(key) + ":null}");
  }
}

TEST(JsonPlainRuns, ControlBytesAndUnfinishedStringsAreFoundAfterLongRuns) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string run(37, 'a');
  const Case cases[] = {
      {"\"" + run + "\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 39"},
      {"\"" + run, "EOF while parsing a string at line 1 column 38"},
      {"\"" + run + "\\q\"", "invalid escape at line 1 column 40"},
      {"\"" + run + "\\u00e9" + run + "\"", ""},
  };
  for (const Case& c : cases) {
    auto read = parse(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(read->as_string(), run + "\u00e9" + run);
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().message, c.message);
    }
  }
}

TEST(JsonPlainRuns, Base64RoundTripsEveryLengthAndRefusesABadSymbolAtEveryPlace) {
  std::vector<std::uint8_t> bytes;
  // Long enough for several sixteen-symbol blocks; the damaging bytes
  // include the neighbours of every alphabet range.
  for (int n = 0; n <= 61; ++n) {
    const std::string text = base64_encode(bytes);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes) << text;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (text[at] == '=') continue;
      for (const char bad : {'*', '-', '\x80', '\xff', '@', '[', '`', '{', '.', ',', ':', '\0'}) {
        std::string damaged = text;
        damaged[at] = bad;
        auto refused = base64_decode(damaged);
        ASSERT_FALSE(refused.has_value()) << damaged;
        EXPECT_EQ(refused.error(), "Invalid symbol " + std::to_string(static_cast<unsigned char>(bad)) +
                                       ", offset " + std::to_string(at) + ".");
      }
    }
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 201));
  }
}


// The wide steps (thirty-two and sixty-four bytes) start only on long texts:
// a stop at every place of texts a few steps long, as every kind of byte.
TEST(JsonPlainRuns, LongRunsEndAtTheFirstStopWhereverItSits) {
  for (std::size_t length = 0; length <= 160; ++length) {
    const std::string base(length, 'Q');
    EXPECT_EQ(plain_run(base), length);
    for (const char stop : {'"', '\\', '\x1f', '\0'}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text = base;
        text[at] = stop;
        // A plain byte from the upper half right after it must not hide it.
        if (at + 1 < length) text[at + 1] = '\xff';
        ASSERT_EQ(plain_run(text), at) << "length " << length << " stop " << int(stop) << " at " << at;
      }
    }
  }
}

// Every byte value at every place of texts long enough for the widest block
// decode (several blocks of 32 symbols, then the narrower steps and the
// tail): symbols of the alphabet decode as the table says, anything else is
// refused at its own offset.
TEST(JsonPlainRuns, Base64WideBlocksClassifyEveryByteValueAtEveryPlace) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 150; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 97 + 13));
  const std::string text = base64_encode(bytes);  // 200 symbols, no padding
  ASSERT_EQ(text.size(), 200u);
  const std::string_view alphabet(kAlphabet, 64);
  for (int value = 0; value < 256; ++value) {
    const char b = static_cast<char>(value);
    const std::size_t sextet = alphabet.find(b);
    // The last group is left out: its symbols are checked for padding and
    // unused bits as well.
    for (std::size_t at = 0; at + 4 < text.size(); ++at) {
      std::string damaged = text;
      damaged[at] = b;
      auto decoded = base64_decode(damaged);
      if (sextet == std::string_view::npos) {
        ASSERT_FALSE(decoded.has_value()) << value << " at " << at;
        ASSERT_EQ(decoded.error(), "Invalid symbol " + std::to_string(value) + ", offset " + std::to_string(at) + ".");
        continue;
      }
      ASSERT_TRUE(decoded.has_value()) << value << " at " << at << ": " << decoded.error();
      std::vector<std::uint8_t> expected = bytes;
      // The symbol's six bits land at bit offset 6 * at of the byte string.
      for (std::size_t bit = 0; bit < 6; ++bit) {
        const std::size_t pos = at * 6 + bit;
        const auto mask = static_cast<std::uint8_t>(0x80u >> (pos % 8));
        if ((sextet >> (5 - bit)) & 1) {
          expected[pos / 8] |= mask;
        } else {
          expected[pos / 8] &= static_cast<std::uint8_t>(~mask);
        }
      }
      ASSERT_EQ(*decoded, expected) << value << " at " << at;
    }
  }
}

}  // namespace
}  // namespace velmor::json
