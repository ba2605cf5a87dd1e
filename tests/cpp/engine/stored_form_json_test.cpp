// Stored-form JSON text: what is recognised as already written the way the
// document records write it, and the text readers and writer of document
// records built on it, checked against the tree-building ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text/utf8.h"
#include "engine/codec/canonical_json.h"
#include "engine/data/json/json_records.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/payload_limits.h"
#include "record_test_support.h"

namespace velmor::engine {
namespace {

using testing::stored;

std::string written(std::string_view text) {
  std::string out;
  json::write_value(out, json::parse(text).value(), /*sort_keys=*/true);
  return out;
}

std::string nested(int containers) {
  std::string v = "0";
  for (int i = 0; i < containers; ++i) v = "[" + v + "]";
  return v;
}

bool stored_form(std::string_view text) {
  std::string scratch;
  return is_stored_form_json(text, scratch);
}

TEST(StoredFormJson, AcceptsOnlyTextTheWriterWritesBackUnchanged) {
  std::vector<std::string> accepted = {
      "{}", "[]", "null", "true", "false", "0", "-5", R"("")", "\"h\xC3\xA9llo\"",
      R"({"a":1,"b":[1,2.5,"x",{}],"c":null})", "18446744073709551615",
      "-9223372036854775808", R"({"":0,"A":0,"a":0,"b":0})", nested(100)};
  for (const double d : {0.1, 1e20, 1e-7, -0.0, 123456.789, 5e-324, 1.7976931348623157e308, 2.5, 1e16}) {
    std::string text;
    json::write_f64(text, d);
    accepted.push_back(text);
  }
  for (const auto& text : accepted) {
    EXPECT_TRUE(stored_form(text)) << text;
    EXPECT_EQ(written(text), text);
  }

  const std::vector<std::string> refused = {
      "",          "{ }",       "[1, 2]",     R"({"b":1,"a":2})", R"("a\n")", R"("a\"b")", "-0",
      "1.50",      "1E5",       "1.0e5",      "18446744073709551616", "-9223372036854775809", "00",
      "[1]x",      "nul",       R"({"a":})",  "[1,]",       "[1",         R"({"a":1,})", "\"a\x01\"",
      nested(101), " 1",        "1 ",         "+1",         ".5",         "1.",         "1e"};
  for (const auto& text : refused) EXPECT_FALSE(stored_form(text)) << text;
  // A repeated name is refused: stored records read back with the last one kept.
  for (const std::string text : {R"({"a":1,"a":2})", R"([{"b":0,"c":1,"c":1}])", R"({"":1,"":2})"}) {
    EXPECT_FALSE(stored_form(text)) << text;
  }
}

// Strings are passed over eight bytes at a time; whatever the position of a
// byte inside the run, the writer's form holds only plain text and
// well-formed UTF-8, and the string ends at its first quote.
TEST(StoredFormJson, StringsHoldOnlyWellFormedUtf8WithoutEscapesAtAnyPosition) {
  const std::vector<std::pair<std::string, bool>> inserts = {
      {"\xC3\xA9", true},           {"\xE2\x82\xAC", true},     {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   {"\x7F", true},               {"\xFF", false},
      {"\xC3", false},               {"\xC0\x80", false},          {"\xE0\x80\x80", false},
      {"\xED\xA0\x80", false},       {"\xF4\x90\x80\x80", false}, {"\x80", false},
      {"\\n", false},                 {"\x1F", false},               {std::string(1, '\0'), false},
      {"\"x\"", false}};
  for (std::size_t before = 0; before < 41; ++before) {
    for (std::size_t after = 0; after < 11; after += 5) {
      for (const auto& [insert, accepted] : inserts) {
        const std::string text = "[\"" + std::string(before, 'a') + insert + std::string(after, 'b') + "\",0]";
        EXPECT_EQ(stored_form(text), accepted) << before << " " << after << " " << insert;
      }
    }
  }
  // A text cut inside a string is never accepted, wherever the cut falls.
  const std::string whole = R"({"abcdefghijklmnop":"qrstuvwxyz0123456789\u","z":1})";
  const std::string plain = R"({"abcdefghijklmnop":"qrstuvwxyz0123456789","z":1})";
  ASSERT_TRUE(stored_form(plain));
  EXPECT_FALSE(stored_form(whole));
  for (std::size_t cut = 0; cut < plain.size(); ++cut) EXPECT_FALSE(stored_form(plain.substr(0, cut))) << cut;
  // Refused valid JSON reads into a tree the writer writes in another form.
  for (const std::string text : {"{ }", "[1, 2]", R"({"b":1,"a":2})", "-0", "1.50", "1E5"}) {
    EXPECT_NE(written(text), text);
  }
}

// Numbers written as digits, a point and digits are decided without a
// conversion where the digits allow it; every decision must agree with
// writing the number back.
TEST(StoredFormJson, PlainDecimalsAreRecognisedExactlyWhenTheyWriteBackUnchanged) {
  std::vector<std::string> texts = {
      "0.0", "-0.0", "0.00", "0.5", "0.50", "0.0001", "0.00001", "0.000001", "0.000012345678901234",
      "100.0", "100.00", "1234567890123456.0", "123456789012345.0", "12345678901234567.0", "9999999999999999.0",
      "1.5", "-2.25", "0.1", "0.3", "123456789.12345", "123456789.123456", "1.0000000000000002",
      "0.30000000000000004", "1000000000000000.0", "10000000000000000.0", "3.14159265358979"};
  // Pseudo-random decimals of every digit count and point position.
  std::uint64_t state = 42;
  auto next = [&] { return state = state * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(next() % 18);
    std::string all;
    for (int d = 0; d < digits; ++d) all.push_back(static_cast<char>('0' + (next() >> 33) % 10));
    const int point = static_cast<int>(next() % (digits + 1));
    std::string integer = all.substr(0, point), fraction = all.substr(point);
    integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
    if (integer.empty()) integer = "0";
    if (fraction.empty()) fraction = "0";
    texts.push_back((next() % 2 ? "-" : "") + integer + "." + fraction);
  }
  for (double d = 1e-7; d < 1e18; d *= 1.37) {
    std::string text;
    json::write_f64(text, d);
    texts.push_back(text);
  }
  for (const auto& text : texts) EXPECT_EQ(stored_form(text), written(text) == text) << text;
}

bool repeats_a_name(const json::Value& value) {
  if (value.is_array()) return std::ranges::any_of(value.as_array(), repeats_a_name);
  if (!value.is_object()) return false;
  std::vector<std::string_view> names;
  for (const auto& member : value.as_object()) {
    if (repeats_a_name(member.second)) return true;
    names.push_back(member.first);
  }
  std::ranges::sort(names);
  return std::ranges::adjacent_find(names) != names.end();
}

// What the check must answer, found the long way: the text parses, its tree
// is within the document limits, names no member twice in one object and
// writes back as the same text, which is well-formed UTF-8 and holds no
// escape (the check refuses every escape, even one the writer would write
// the same).
bool writes_back_unchanged(std::string_view text) {
  auto tree = json::parse(text, 1000);
  if (!tree || !validate_json_document_limits(*tree) || repeats_a_name(*tree)) return false;
  std::string out;
  json::write_value(out, *tree, /*sort_keys=*/true);
  return out == text && is_valid_utf8(text) && text.find('\\') == std::string_view::npos;
}

// Documents built from tricky pieces (escapes, multi-byte and broken UTF-8,
// big and odd numbers, nesting, repeated and unordered names, whitespace),
// and the same documents with a byte dropped, doubled or replaced: the check
// answers for each exactly as writing the parsed tree back does. Strings of
// every length put each piece at every place of the sixteen-byte runs.
// A literal's bytes with its terminating NUL.
template <std::size_t N>
std::string with_nul(const char (&bytes)[N]) {
  return std::string(bytes, N);
}

// Random documents of scalars, names and nested containers, half of them
// then mutated at one byte; `each` sees every text. Both answers are well
// represented, so the count of accepted texts is checked by the caller.
struct DocumentCorpus {
  std::vector<std::string> scalars;
  std::vector<std::string> names;
  std::uint64_t seed = 1;
  // A plain string of up to this many bytes stands in for a scalar, one time in `plain_string_odds`.
  std::uint64_t plain_string_bytes = 40;
  std::uint64_t plain_string_odds = 4;
  // The plain string then ends with a scalar's first byte (a digit, a sign, a quote...).
  bool plain_string_scalar_tail = false;
  std::uint64_t max_members = 5;
  // Keys are sorted unless one time in `unsorted_odds`.
  std::uint64_t unsorted_odds = 3;
  int max_depth = 4;
  // Separators are sometimes written with a space after them.
  bool spaced_separators = false;
  // The bytes a mutation writes over one of the text's (NUL among them).
  std::string mutation_bytes;

  template <class Each>
  void generate(int count, Each&& each) const {
    std::uint64_t state = seed;
    auto next = [&](std::uint64_t bound) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return (state >> 33) % bound;
    };
    // A value of at most `depth` more containers.
    auto value = [&](auto& self, int depth) -> std::string {
      const std::uint64_t kind = depth > 0 ? next(6) : 0;
      if (kind <= 2) {
        if (next(plain_string_odds) == 0) {
          std::string plain = "\"" + std::string(next(plain_string_bytes), 'x');
          if (plain_string_scalar_tail) plain += scalars[next(scalars.size())].substr(0, 1);
          return plain + "\"";
        }
        return scalars[next(scalars.size())];
      }
      const bool object = kind <= 4;
      std::string out(1, object ? '{' : '[');
      const std::uint64_t members = next(max_members + 1);
      std::vector<std::string> keys;
      for (std::uint64_t i = 0; i < members; ++i) keys.push_back(names[next(names.size())]);
      if (next(unsorted_odds) != 0) std::ranges::sort(keys);
      for (std::uint64_t i = 0; i < members; ++i) {
        if (i > 0) out += spaced_separators && next(30) == 0 ? ", " : ",";
        if (object) out += "\"" + keys[i] + "\":";
        out += self(self, depth - 1);
      }
      return out + (object ? '}' : ']');
    };
    for (int i = 0; i < count; ++i) {
      std::string text = value(value, 1 + static_cast<int>(next(static_cast<std::uint64_t>(max_depth))));
      if (i % 2 == 1 && !text.empty()) {
        const std::size_t at = next(text.size());
        switch (next(3)) {
          case 0: text.erase(at, 1); break;
          case 1: text.insert(at, 1, text[at]); break;
          default: text[at] = mutation_bytes[next(mutation_bytes.size())]; break;
        }
      }
      each(text);
    }
  }
};

TEST(StoredFormJson, AgreesWithWritingTheTreeBackOverVariedDocuments) {
  DocumentCorpus corpus;
  corpus.scalars = {
      "0", "-0", "7", "-12", "0.5", "-0.0", "1.50", "1e5", "1E-7", "1.5e+300", "123456789012345.6",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "0.30000000000000004", "5e-324", "1.7976931348623157e308", "1e400", "00", "01", "true", "false", "null",
      "tru", "nul", R"("")", R"("a\"b")", R"("a\\b")", R"("\u00e9")", "\"\xC3\xA9\"", "\"\xE2\x82\xAC x\"",
      "\"\xF0\x9F\x98\x80\"", "\"\xED\xA0\x80\"", "\"\xC3\"", "\"\xFF\"", "\"\x7F\"", "\"a\tb\"", "\"\x1F\""};
  corpus.names = {"", "a", "b", "ab", "B", "\xC3\xA9", "a\\n", "zz", "a b"};
  corpus.seed = 7;
  corpus.plain_string_scalar_tail = true;
  corpus.max_members = 4;
  corpus.spaced_separators = true;
  corpus.mutation_bytes = with_nul("{}[]\",:0.-e\\ \xC3");
  int accepted = 0;
  corpus.generate(20000, [&](const std::string& text) {
    const bool expected = writes_back_unchanged(text);
    accepted += expected ? 1 : 0;
    EXPECT_EQ(stored_form(text), expected) << text;
  });
  // Both answers are well represented.
  EXPECT_GT(accepted, 2000);
  EXPECT_LT(accepted, 18000);
  // Nesting at and past the depth limit, in objects and arrays.
  for (const int containers : {99, 100, 101}) {
    std::string text = "1";
    for (int c = 0; c < containers; ++c) text = c % 2 ? "[" + text + "]" : "{\"k\":" + text + "}";
    EXPECT_EQ(stored_form(text), writes_back_unchanged(text)) << containers;
  }
}

// The check runs on a block index of the text's quotes (each byte
// classifier this CPU has), the text copied to the stack or, when long, to
// the heap; every way answers as a plain reference walk does. The awkward
// places are where the blocks meet, the text's end (the check reads ahead
// into padding), the size where the copy moves to the heap, names alike in
// their first eight bytes and bytes of every class at every place.
std::vector<StoredFormBytes> classifiers() {
  std::vector<StoredFormBytes> kinds;
  for (const auto kind : {StoredFormBytes::Portable, StoredFormBytes::Sse2, StoredFormBytes::Avx2}) {
    if (stored_form_bytes_supported(kind)) kinds.push_back(kind);
  }
  return kinds;
}

// The reference: a recursive walk a byte at a time, bounds checked at every
// step, each number token judged by reading it and writing it back.
class ReferenceWalk {
 public:
  explicit ReferenceWalk(std::string_view text) : text_(text) {}

  bool whole() { return text_.size() <= kMaxPayloadEncodedBytes && value(0) && at_ == text_.size(); }

 private:
  bool value(std::size_t depth) {
    if (at_ == text_.size()) return false;
    const char c = text_[at_];
    if (c == '{' || c == '[') return container(depth, c == '{');
    if (c == '"') return string(nullptr);
    for (const std::string_view word : {"true", "false", "null"}) {
      if (c == word.front()) {
        if (!text_.substr(at_).starts_with(word)) return false;
        at_ += word.size();
        return true;
      }
    }
    return number();
  }

  bool container(std::size_t depth, bool object) {
    if (depth >= kMaxJsonDocumentDepth) return false;
    const char close = object ? '}' : ']';
    if (++at_ < text_.size() && text_[at_] == close) {
      ++at_;
      return true;
    }
    std::optional<std::string_view> last_name;
    for (std::size_t elements = 1;; ++elements) {
      if (object) {
        std::string_view name;
        if (!string(&name) || (last_name && !(*last_name < name))) return false;
        last_name = name;
        if (at_ == text_.size() || text_[at_++] != ':') return false;
      } else if (elements > kMaxJsonArrayLength) {
        return false;
      }
      if (!value(depth + 1) || at_ == text_.size()) return false;
      const char next = text_[at_++];
      if (next == close) return true;
      if (next != ',') return false;
    }
  }

  // Plain ASCII and well-formed multi-byte characters up to the first quote.
  bool string(std::string_view* content) {
    if (at_ == text_.size() || text_[at_] != '"') return false;
    const std::size_t start = ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        if (content != nullptr) *content = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++at_;
        continue;
      }
      const std::size_t width = utf8_sequence_length(text_.substr(at_));
      if (width == 0) return false;
      at_ += width;
    }
    return false;
  }

  // JSON's number grammar, then the writer's form of what the token reads as.
  bool number() {
    const std::size_t start = at_;
    const auto digit = [&] { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; };
    const auto digits = [&] {
      if (!digit()) return false;
      while (digit()) ++at_;
      return true;
    };
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    const std::string_view token = text_.substr(start, at_ - start);
    auto tree = json::parse(token);
    if (!tree) return false;
    std::string out;
    json::write_value(out, *tree, /*sort_keys=*/true);
    return out == token;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool reference_stored_form(std::string_view text) { return ReferenceWalk(text).whole(); }

void expect_every_way_agrees(const std::string& text) {
  std::string scratch;
  const bool expected = reference_stored_form(text);
  EXPECT_EQ(is_stored_form_json(text, scratch), expected) << text;
  for (const StoredFormBytes kind : classifiers()) {
    EXPECT_EQ(is_stored_form_json_with(kind, text, scratch), expected) << static_cast<int>(kind) << " " << text;
  }
}

TEST(StoredFormJson, EveryByteClassifierAnswersAsTheReferenceWalk) {
  ASSERT_TRUE(stored_form_bytes_supported(StoredFormBytes::Portable));
  std::vector<std::pair<std::string, bool>> cases = {
      {"", false}, {"t", false}, {"tru", false}, {"true", true}, {"fals", false}, {"null", true}, {"nul", false},
      {"-", false}, {"1", true}, {"1.", false}, {"1e", false}, {"1e+", false}, {"\"", false}, {"\"a", false},
      {"{", false}, {"[", false}, {"[\"", false}, {R"({"a")", false}, {R"({"a":)", false}, {"{}", true},
      {"[]", true}, {"[{}]", true}, {"{]", false}, {"[}", false}, {"\"\"", true}, {std::string("1\0", 2), false},
      {"1 ", false}, {"[1,]", false}, {"[,1]", false}, {R"({"a":1,})", false}, {R"({,"a":1})", false},
      {R"({"a"1})", false}, {R"({"a"::1})", false}, {R"("a""b")", false}, {R"(["a""b"])", false},
      // Names ordered by their bytes, unsigned, alike in their first eight.
      {R"({"abcdefgh":0,"abcdefgh":1})", false}, {R"({"abcdefgh":0,"abcdefghi":1})", true},
      {R"({"abcdefghi":0,"abcdefgh":1})", false}, {R"({"abcdefghij":0,"abcdefghik":1})", true},
      {R"({"abcdefghik":0,"abcdefghij":1})", false}, {R"({"abcdefghi":0,"abcdefghj":1})", true},
      {R"({"abcdefghj":0,"abcdefghi":1})", false}, {R"({"abcdefg":0,"abcdefgh":1})", true},
      {R"({"abcdefgz":0,"abcdefgha":1})", false}, {R"({"":0,"a":1})", true}, {R"({"a":0,"":1})", false},
      {"{\"z\":0,\"\xC3\xA9\":1}", true}, {"{\"\xC3\xA9\":0,\"z\":1}", false},
      {R"({"a":{"b":0},"b":{"a":0}})", true}, {R"({"a":[{"z":0},{"a":0}],"b":0})", true},
      // Bytes stored form never holds, in and out of strings.
      {"[\"a\\\"b\"]", false}, {"[\"a\x1F\"]", false}, {"[\"a\x7F\"]", true}, {"[\"\xC3\xA9\"]", true},
      {"[\"\xC3\"]", false}, {"[\xC3\xA9]", false}, {"[\"\xE2\x82\xAC\",\"\xED\xA0\x80\"]", false},
      {"\xEF\xBB\xBF" "1", false}, {"[1]\\", false}, {"[1]\"", false}};
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(reference_stored_form(text), accepted) << text;
    expect_every_way_agrees(text);
  }

  // A quote, a backslash, a control byte, a multi-byte character (whole or
  // cut) and the end of the text at every place around the block edges:
  // strings reaching across one or more blocks.
  const std::vector<std::string> inserts = {"", "\"", "\\", "\x01", "\xC3\xA9", "\xE2\x82", "\xF0\x9F\x98\x80", ":"};
  for (std::size_t before = 0; before < 140; ++before) {
    for (const auto& insert : inserts) {
      const std::string text = "{\"k\":\"" + std::string(before, 'a') + insert + "b\",\"l\":[0]}";
      expect_every_way_agrees(text);
      expect_every_way_agrees(text.substr(0, text.size() - 1));
      expect_every_way_agrees("[" + std::string(before % 70, '1') + "," + "\"" + insert + "\"]");
    }
  }
  // Around the size past which the copy goes to the heap, and far past it:
  // long strings, many members, block edges at the end, a cut text, a bad
  // byte near the end, an array at its length limit and the size limit.
  for (std::size_t size = 4080; size < 4112; ++size) {
    const std::string text = "[\"" + std::string(size - 4, 'x') + "\"]";
    ASSERT_EQ(text.size(), size);
    std::string scratch;
    EXPECT_TRUE(is_stored_form_json(text, scratch));
    expect_every_way_agrees(text);
    expect_every_way_agrees(text.substr(0, size - 1));
    std::string broken = text;
    broken[size - 3] = '\x1F';
    expect_every_way_agrees(broken);
  }
  for (const std::size_t size : {std::size_t{8191}, std::size_t{65536}, std::size_t{1} << 20}) {
    for (std::size_t edge = size; edge < size + 66; edge += 13) {
      const std::string text = "[\"" + std::string(edge - 4, 'x') + "\"]";
      expect_every_way_agrees(text);
      expect_every_way_agrees(text.substr(0, edge - 1));
      expect_every_way_agrees(text.substr(0, edge / 2));
    }
    std::string members = "{";
    for (std::size_t i = 0; members.size() < size; ++i) {
      members += (i == 0 ? "\"" : ",\"") + std::to_string(100000 + i) + "\":[" + std::to_string(i) + ".5,\"\xC3\xA9\"]";
    }
    members += "}";
    expect_every_way_agrees(members);
    for (const char bad : {'\x01', '\\', ' ', '0'}) {
      std::string broken = members;
      broken[broken.rfind(".5") + 1] = bad;
      expect_every_way_agrees(broken);
    }
    std::string unsorted = members;
    std::swap(unsorted[unsorted.size() - 20], unsorted[unsorted.size() - 21]);
    expect_every_way_agrees(unsorted);
  }
  for (const std::size_t elements : {kMaxJsonArrayLength, kMaxJsonArrayLength + 1}) {
    std::string text = "[0";
    for (std::size_t i = 1; i < elements; ++i) text += ",0";
    text += "]";
    std::string scratch;
    EXPECT_EQ(is_stored_form_json(text, scratch), elements == kMaxJsonArrayLength);
    expect_every_way_agrees(text);
  }
  for (const std::size_t size : {kMaxPayloadEncodedBytes, kMaxPayloadEncodedBytes + 1}) {
    const std::string text = "\"" + std::string(size - 2, 'x') + "\"";
    std::string scratch;
    EXPECT_EQ(is_stored_form_json(text, scratch), size == kMaxPayloadEncodedBytes);
    expect_every_way_agrees(text);
  }
}

// Documents of many sizes built from pieces that stress the walk (numbers
// of every kind, literals, names alike in their first bytes, deep nesting),
// then mutated by a dropped, doubled or replaced byte.
TEST(StoredFormJson, EveryByteClassifierAgreesOverMutatedDocuments) {
  DocumentCorpus corpus;
  corpus.scalars = {
      "0", "-0", "7", "-12", "0.5", "-0.0", "1.50", "1e5", "1.5e+300", "123456789012345.6", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "0.30000000000000004", "5e-324", "1e400", "01", "true",
      "false", "null", R"("")", R"("a\"b")", "\"\xC3\xA9\"", "\"\xF0\x9F\x98\x80\"", "\"\xED\xA0\x80\"",
      "\"\xC3\"", "\"\x7F\"", "\"\x1F\"", "[]", "{}"};
  corpus.names = {"", "a", "b", "abcdefgh", "abcdefghi", "abcdefgi", "abcdefghij",
                  "B", "\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x", "zz"};
  corpus.seed = 11;
  corpus.plain_string_bytes = 150;
  corpus.plain_string_odds = 3;
  corpus.max_depth = 5;
  corpus.unsorted_odds = 4;
  corpus.mutation_bytes = with_nul("{}[]\",:0.-e\\ \xC3\x01tn");
  int accepted = 0;
  corpus.generate(20000, [&](const std::string& text) {
    accepted += reference_stored_form(text) ? 1 : 0;
    expect_every_way_agrees(text);
  });
  EXPECT_GT(accepted, 2000);
  EXPECT_LT(accepted, 18000);
  // Nesting at and past the depth limit, with empty containers at the limit.
  for (const int containers : {99, 100, 101}) {
    for (const std::string inner : {"1", "[]", "{}"}) {
      std::string text = inner;
      for (int c = 0; c < containers; ++c) text = c % 2 ? "[" + text + "]" : "{\"k\":" + text + "}";
      expect_every_way_agrees(text);
    }
  }
}

// StoredFormCheck keeps the layout of the last text it accepted and lets a
// text that fits it pass without the full walk: the texts here share
// layouts (each slot filled with a scalar, a container or a piece that is
// no stored form at all: an odd number, an escape, a broken character, a
// quote that ends the string early), and some are then cut, doubled or
// overwritten at one byte. One check sees them all in turn, so each text
// meets the layout of one before it; it answers for each as the reference
// walk does. The layouts include a name past the sixteen bytes compared
// at once, a literal too long to keep, more pieces than are kept, and texts
// around the size past which the check always walks in full.
TEST(StoredFormJson, CheckKeepingLayoutsAnswersAsTheReferenceWalk) {
  const std::string long_name(300, 'n');
  std::string many_members = "{";
  for (int i = 0; i < 70; ++i) many_members += (i == 0 ? "\"m" : ",\"m") + std::to_string(100 + i) + "\":#";
  many_members += "}";
  const std::vector<std::string> layouts = {
      "#", "[#]", "[#,#]", R"({"n":#,"name":#,"score":#,"tags":[#,#]})", R"({"a":#,"b":{"c":#,"d":[#]},"e":#})",
      R"({"abcdefghijklmnopqrstu":#,"abcdefghijklmnopqrstv":#})", "{\"" + long_name + "\":#}", many_members,
      R"([true,#,null,#,false])", R"({"k":[[#],{"x":#}]})", R"({"a":")" + std::string(4020, 'w') + R"(","b":#})"};
  // Stored-form numbers and strings, which a layout's holes take, and
  // every kind of piece, which may break it.
  const std::vector<std::string> numbers = {"0",       "7",        "-12",      "123456789012345678", "0.5",
                                            "12345.5", "-12345.5", "0.00001",  "123456789012345.6",  "0.0",
                                            "1.0",     "10.0",     "5e-324",   "18446744073709551615"};
  const std::vector<std::string> strings = {R"("")", R"("x")", R"("name 12345")", "\"\xC3\xA9\"",
                                            "\"" + std::string(70, 's') + "\""};
  const std::vector<std::string> pieces = {
      "1234567890123456789", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1234567890123456.5", "1.50", "-0.0", "-0", "00", "01", "1.", "-", "1e5", "1E5", "1.5e+300", "1e400",
      "0.30000000000000004", "0.000001", "true", "false", "null", "tru", R"("a\"b")", "\"a\x1F\"", "\"\xC3\"",
      "\"\xED\xA0\x80\"", R"("a","b")", R"("a":"b")", R"("x)", "[]", "{}", "[1]", R"({"a":1})", "", " 1", "1 "};
  std::uint64_t state = 5;
  auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  std::size_t accepted = 0;
  std::size_t texts = 0;
  for (int round = 0; round < 30; ++round) {
    for (const std::string& layout : layouts) {
      // A run of texts whose slots hold numbers or strings as `kinds`
      // says, then and again one whose slots hold anything, or one cut,
      // doubled or overwritten at a byte.
      std::vector<bool> kinds;
      for (int slot = 0; slot < 80; ++slot) kinds.push_back(next(3) != 0);
      StoredFormCheck check;
      for (int i = 0; i < 60; ++i) {
        std::string text;
        std::size_t slot = 0;
        for (const char c : layout) {
          if (c != '#') {
            text += c;
          } else if (i % 4 == 3 && next(3) == 0) {
            text += pieces[next(pieces.size())];
          } else {
            text += kinds[slot++] ? numbers[next(numbers.size())] : strings[next(strings.size())];
          }
        }
        if (i % 8 == 7 && !text.empty()) {
          const std::size_t at = next(text.size());
          const std::string bytes = with_nul("{}[]\",:0.-e\\ \xC3\x01tn");
          switch (next(3)) {
            case 0: text.erase(at, 1); break;
            case 1: text.insert(at, 1, text[at]); break;
            default: text[at] = bytes[next(bytes.size())]; break;
          }
        }
        const bool expected = reference_stored_form(text);
        accepted += expected ? 1 : 0;
        ++texts;
        EXPECT_EQ(check.accepts(text), expected) << text;
      }
    }
  }
  // Both answers are well represented.
  EXPECT_GT(accepted, texts / 2);
  EXPECT_LT(accepted, texts * 9 / 10);
  // A kept layout and a text that fits it but for its end or its length.
  for (const auto& [first, then] : std::vector<std::pair<std::string, std::string>>{
           {R"({"a":1})", R"({"a":1}})"}, {R"({"a":1})", R"({"a":1)"}, {R"({"a":"x"})", R"({"a":"x"}1)"},
           {R"([1,2])", R"([1,2]])"}, {R"("x")", R"("x""y")"}, {"1", "12 "}, {R"({"b":0,"c":0})", R"({"b":0,"b":0})"},
           {R"({"abcdefghijklmnopqrstu":0,"abcdefghijklmnopqrstv":0})",
            R"({"abcdefghijklmnopqrstu":0,"abcdefghijklmnopqrsta":0})"}}) {
    StoredFormCheck fresh;
    EXPECT_TRUE(fresh.accepts(first)) << first;
    EXPECT_EQ(fresh.accepts(then), reference_stored_form(then)) << then;
  }
  // Literals of one word, of two words and a byte, and of more: after the
  // layout is kept, a text with any one byte of a literal changed answers as
  // the walk does.
  for (const std::string first : {R"({"abcdef":0})", R"({"abcdefghijklm":0})", R"({"abcdefghijklmnopqrstu":0})",
                                  R"([1,{"abcdefghijklmnopqrstuvwxyz":"v"}])"}) {
    for (std::size_t at = 0; at < first.size(); ++at) {
      for (const char to : {'"', ':', '\x01'}) {
        std::string then = first;
        then[at] = to;
        StoredFormCheck fresh;
        ASSERT_TRUE(fresh.accepts(first)) << first;
        EXPECT_EQ(fresh.accepts(then), reference_stored_form(then)) << then;
      }
    }
  }
}

TEST(StoredFormJson, WriterOutputIsRecognised) {
  for (const std::string text : {R"({"z":[1,-2,3.25,{"y":null,"x":true}],"a":"text"})", R"([[[]],{},"",0.5])",
                                 R"({"n":12345678901234567890,"m":-1e-300})"}) {
    EXPECT_TRUE(stored_form(written(text))) << written(text);
  }
}

TEST(StoredFormJson, DocumentTextReaderMatchesTheFullReader) {
  const std::string head = R"({"id":"d","document_version":7,"updated_at_micros":2,"value":)";
  struct Case {
    storage::Bytes value;
    std::string row_id;
  };
  const std::vector<Case> cases = {
      {stored(head + R"({"a":[1,2.5]}})"), "d"},
      {stored(head + R"({"a":[1,2.50]}})"), "d"},             // the kept layout, a number in another form
      {stored(head + R"({"b":1,"a":{"d":0,"c":0}}})"), "d"},  // members out of order
      {stored(head + R"({"a":"xy"}})"), "d"},
      {stored(head + R"({"a":"x\ny"}})"), "d"},              // the kept layout, an escape
      {stored(head + R"({"a":1} })"), "d"},                  // trailing whitespace
      {stored(R"({"id":"d","extra":1,"document_version":7,"updated_at_micros":2,"value":3})"), "d"},
      {stored(R"({"id":"d","document_version":07,"updated_at_micros":2,"value":3})"), "d"},
      {stored(head + nested(100) + "}"), "d"},
      {stored(head + nested(101) + "}"), "d"},  // past the depth limit
      {stored(head + "1}"), "e"},               // another row's id
      {stored(R"({"id":"","document_version":1,"updated_at_micros":2,"value":1})"), ""},
      {stored(R"({"id":"a\"b","document_version":1,"updated_at_micros":2,"value":1})"), "a\"b"},  // an escaped id
      {stored(head + "1}", 0x02), "d"},
      {stored(head + "{}"), "d"},
      {stored(head + R"({"a":1,"a":2}})"), "d"},                     // a repeated member name
      {stored(head + R"({"a":{"b":1,"b":[]}}})"), "d"},
      {stored(head + "{\"a\":\"abc\"}}"), "d"},
      {stored(head + "{\"a\":\"ab\xFF\"}}"), "d"},                // damaged bytes inside a string
      {stored(head + "{\"abcdefgh\xC3\":1}}"), "d"},                // a cut character in a member name
      {stored(head + "{\"a\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}}"), "d"},
      {stored(R"({"id":"d","document_version":18446744073709551616,"updated_at_micros":2,"value":3})"), "d"},
  };
  // Each record read alone, and all in a row through one space as a scan
  // reads them, each meeting the layout the check kept from those before.
  DocumentTextSpace kept;
  for (const Case& c : cases) {
    auto full = decode_stored_json_document_row(c.row_id, c.value);
    // A scan has held its row ids to the id rule already and reads through
    // the checked-id reader: for every such id it answers as the full reader.
    const bool id_checked = json_document_id_rule(c.row_id).has_value();
    for (const auto& [checked, shared] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
      if (checked && !id_checked) continue;
      DocumentTextSpace alone;
      DocumentTextSpace& space = shared ? kept : alone;
      auto text = checked ? decode_checked_id_json_document_text(c.row_id, c.value, space)
                          : decode_stored_json_document_text(c.row_id, c.value, space);
      ASSERT_EQ(text.has_value(), full.has_value())
          << std::string(c.value.begin(), c.value.end()) << checked << shared;
      if (full) {
        std::string expected;
        json::write_value(expected, full->value, /*sort_keys=*/true);
        EXPECT_EQ(text->value, expected);
        EXPECT_EQ(text->document_version, full->document_version);
      } else {
        EXPECT_EQ(text.error().code(), full.error().code());
        EXPECT_EQ(text.error().message(), full.error().message());
      }
    }
  }
}

TEST(StoredFormJson, DocumentTextReaderComparesEveryByteOfTheIdAndTheHead) {
  // The record's id against the row's, and the literals around the counters,
  // are compared a word at a time: one byte changed anywhere in either (or in
  // the value, against the layout the check keeps), ids of each length around
  // a word, and the plain-id reader a scan uses answers as the full reader
  // does.
  for (const std::size_t size : {1u, 7u, 8u, 9u, 12u, 16u, 17u, 24u, 31u}) {
    std::string id(size, 'k');
    for (std::size_t i = 0; i < size; ++i) id[i] = static_cast<char>('a' + i % 26);
    const std::string record =
        R"({"id":")" + id + R"(","document_version":7,"updated_at_micros":1766000000000001,"value":{"a":[1,2.5]}})";
    std::vector<storage::Bytes> values = {stored(record)};
    for (std::size_t at = 0; at < record.size(); ++at) {
      std::string changed = record;
      changed[at] = changed[at] == 'x' ? 'y' : 'x';
      values.push_back(stored(changed));
    }
    // One space for all, as a scan keeps it: each changed record meets the
    // layout the unchanged one left.
    DocumentTextSpace space;
    for (const storage::Bytes& value : values) {
      auto full = decode_stored_json_document_row(id, value);
      ASSERT_TRUE(plain_json_document_id(id));
      auto text = decode_plain_id_json_document_text(id, value, space);
      ASSERT_EQ(text.has_value(), full.has_value()) << std::string(value.begin(), value.end());
      if (!full) {
        EXPECT_EQ(text.error().message(), full.error().message());
        continue;
      }
      std::string expected;
      json::write_value(expected, full->value, /*sort_keys=*/true);
      EXPECT_EQ(text->value, expected);
      EXPECT_EQ(text->document_version, full->document_version);
    }
  }
}

TEST(StoredFormJson, TextWriterWritesTheTreeWritersBytes) {
  // Counters of every width: the text writer sizes its record before it writes it.
  const std::pair<std::uint64_t, std::uint64_t> counters[] = {
      {4, 1700000000000000}, {0, 0}, {9, 10}, {10, 9}, {UINT64_MAX, UINT64_MAX}};
  for (const std::string id : {"d", "doc\n1", "a\"b", "", "\x01\\é"}) {
    for (const std::string text : {"{}", R"({"a":[1,2.5,"\u0001"],"b":null})", "3"}) {
      for (const auto& [version, micros] : counters) {
        const StoredJsonDocument document{id, version, micros, json::parse(text).value()};
        std::string value;
        json::write_value(value, document.value, /*sort_keys=*/true);
        const storage::Bytes encoded = encode_stored_json_document_text(id, version, micros, value);
        EXPECT_EQ(encoded, encode_stored_json_document(document).value());
        EXPECT_EQ(encoded.size(), stored_json_document_text_size(id, version, micros, value.size()));
      }
    }
  }
}

// Ids of the common lengths are judged plain a word or two at a time: a
// byte that needs an escape at any place of an id of any length is written
// as the tree writer writes it, and bytes close to one (0x20, 0x7F, the
// same low bits with the high bit set) are not escaped.
TEST(StoredFormJson, TextWriterEscapesIdBytesAtEveryPlace) {
  const json::Value value = json::parse(R"({"a":1})").value();
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char c : {'"', '\\', '\x01', '\x1F', '\n', ' ', '\x7F', 'b'}) {
        std::string id(size, 'a');
        id[at] = c;
        const StoredJsonDocument document{id, 3, 1700000000000000, value};
        const storage::Bytes encoded = encode_stored_json_document_text(id, 3, 1700000000000000, R"({"a":1})");
        EXPECT_EQ(encoded, encode_stored_json_document(document).value()) << size << " " << at << " " << int(c);
        EXPECT_EQ(encoded.size(), stored_json_document_text_size(id, 3, 1700000000000000, 7));
      }
    }
  }
}

}  // namespace
}  // namespace velmor::engine
