// JSON paths: the text grammar, canonical text, limits, and reading, setting
// and removing values in documents.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/data/json/document_limits.h"
#include "engine/data/json/json_path.h"
#include "engine/data/json/json_path_ops.h"
#include "engine/validation/payload_limits.h"
#include "json_test_support.h"

namespace velmor::engine {
namespace {

using testing::jv;
using testing::path;
using testing::text_of;

// Checks JSON paths from text to effect. JsonPath::parse turns text into key and index segments,
// and fmt writes them back in one canonical form. find_at_path, set_at_path and remove_at_path
// then walk those segments through a document, and they differ in how they treat a step that does
// not fit: reading finds nothing, while setting and removing can return an error. The last tests
// cover the limits on depth and array length that apply to a document as a whole. This code is the
// one expected for malformed path text and for keys that are too long.
constexpr std::string_view kPath = "invalid_argument.engine.json_path";

TEST(JsonPathParse, AcceptedTextsAndTheirCanonicalForm) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  // The canonical form drops the root sign and uses dot form wherever the key allows it: a quoted
  // plain loses its brackets, but my.key keeps them, because unquoted it would read as two
  // segments. Indexes lose a plus sign and leading zeros, so [+007] becomes [7]. The largest index
  // taken is 18446744073709551615, the top of an unsigned 64-bit integer.
  const std::vector<Case> cases = {
      {"", "$"},
      {"$", "$"},
      {"$.", "$"},
      {"a", "a"},
      {"$.a.b", "a.b"},
      {"$abc", "abc"},
      {"$[0]", "[0]"},
      {"a[0].b", "a[0].b"},
      {"a[0]b", "a[0].b"},    // a key may follow a bracket directly
      {"a.[1]", "a[1]"},      // a dot before a bracket means nothing
      {"[2][0]", "[2][0]"},
      {"[+007]", "[7]"},
      {"[18446744073709551615]", "[18446744073709551615]"},
      {"a.0", "a.0"},         // digits in dot form stay a key
      {"_x-y.Z9", "_x-y.Z9"},
      {"caf\xC3\xA9.\xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9.\xE6\x97\xA5\xE6\x9C\xAC"},  // letters of any script
      {"n\xD9\xA3", "n\xD9\xA3"},                                                      // Arabic-Indic digit three
      {"[\"my.key\"]", "[\"my.key\"]"},
      {"['my key']", "[\"my key\"]"},
      {"['it\\'s']", "[\"it's\"]"},
      {"[\"a\\\"b\\\\c.d\"]", "[\"a\\\"b\\\\c.d\"]"},
      {"[\"back\\slash\"]", "[\"back\\\\slash\"]"},  // a lone backslash stays in the key
      {"[\"plain\"]", "plain"},
      {"a[\"b\"]c", "a.b.c"},
      {"[\"tab\there\"]", "[\"tab\there\"]"},
  };
  for (const Case& c : cases) {
    auto parsed = JsonPath::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().display();
    EXPECT_EQ(parsed->fmt(), c.canonical) << c.text;
    // The canonical text reads back to the same path.
    EXPECT_EQ(JsonPath::parse(parsed->fmt()).value(), *parsed) << c.text;
  }
}

TEST(JsonPathParse, QuotedKeyKeepsEscapedCharacters) {
  // The raw string holds the escapes as the parser sees them: backslash-quote yields a quote and a
  // double backslash yields one, so the key is a.b"c\d. The dot inside the quotes does not split
  // it.
  const JsonPath p = path(R"(["a.b\"c\\d"][3])");
  ASSERT_EQ(p.segments().size(), 2u);
  EXPECT_EQ(p.segments()[0], JsonPathSegment::make_key("a.b\"c\\d"));
  EXPECT_EQ(p.segments()[1], JsonPathSegment::make_index(3));
}

TEST(JsonPathParse, RefusedTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Several rows fix which message wins. An empty quoted key is reported as empty only when its
  // bracket is closed; without the closing bracket the unclosed bracket is reported. Any character
  // other than a closing bracket after the end quote also counts as an unclosed bracket. A leading
  // dot is refused as recursive descent, but two dots after a key are an empty key. The index
  // 18446744073709551616 is one more than 64 bits can hold.
  const std::vector<Case> cases = {
      {".a", "recursive descent is not supported in JSON path"},
      {"$..a", "recursive descent is not supported in JSON path"},
      {"a.", "empty key in JSON path"},
      {"a..b", "empty key in JSON path"},
      {"[\"\"]", "empty key in JSON path"},
      {"a[", "unclosed bracket in JSON path"},
      {"a[1", "unclosed bracket in JSON path"},
      {"[\"a\"x]", "unclosed bracket in JSON path"},
      {"[\"a\"", "unclosed bracket in JSON path"},
      {"[\"\"", "unclosed bracket in JSON path"},
      {"[\"abc", "unclosed quoted key in JSON path"},
      {"['ab\\", "unclosed quoted key in JSON path"},
      {"[]", "empty array index in JSON path"},
      {"[-1]", "invalid array index in JSON path"},
      {"[+]", "invalid array index in JSON path"},
      {"[ 1]", "invalid array index in JSON path"},
      {"[1.5]", "invalid array index in JSON path"},
      {"[18446744073709551616]", "invalid array index in JSON path"},
      {"a b", std::string(kJsonPathUnsupportedCharacter)},
      {"a.$", std::string(kJsonPathUnsupportedCharacter)},
      {"*", std::string(kJsonPathUnsupportedCharacter)},
      {"a]", std::string(kJsonPathUnsupportedCharacter)},
  };
  for (const Case& c : cases) {
    auto parsed = JsonPath::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().code(), kPath) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    EXPECT_TRUE(parsed.error().details().empty()) << c.text;
  }
  // The table compares against the constant itself, so a change to its wording would pass there;
  // the length check is what notices it.
  EXPECT_EQ(kJsonPathUnsupportedCharacter.size(), 151u);
}

TEST(JsonPathParse, SegmentCountAndKeyLimits) {
  std::string long_path = "a";
  // One a plus 255 repeats of .a makes 256 segments, the most a path may have; the [0] added below
  // is the 257th.
  for (int i = 1; i < 256; ++i) long_path += ".a";
  EXPECT_EQ(JsonPath::parse(long_path).value().segments().size(), 256u);
  auto too_long = JsonPath::parse(long_path + "[0]");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code(), "invalid_argument.engine.json_path_too_long");
  EXPECT_EQ(too_long.error().message(), "JSON path has too many segments");

  // The count is checked before any key.
  auto both = JsonPath::parse(long_path + ".a[\"x\ny\"]");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().code(), "invalid_argument.engine.json_path_too_long");

  // The limit applies to the key's bytes without brackets and quotes: 65535 pass, and one more k
  // gives the 65536 named in the message.
  const std::string max_key(65535, 'k');
  EXPECT_TRUE(JsonPath::parse("[\"" + max_key + "\"]").has_value());
  auto key_too_long = JsonPath::parse("[\"" + max_key + "k\"]");
  ASSERT_FALSE(key_too_long.has_value());
  EXPECT_EQ(key_too_long.error().code(), kPath);
  EXPECT_EQ(key_too_long.error().message(), "JSON path key is too long (65536 bytes; the limit is 65535)");
  ASSERT_EQ(key_too_long.error().details().size(), 2u);

  auto line_feed = JsonPath::parse("[\"a\nb\"]");
  ASSERT_FALSE(line_feed.has_value());
  EXPECT_EQ(line_feed.error().message(), "JSON path key contains an unsupported control byte");
  // Of the control bytes tried here, the line feed is refused while the carriage return is taken,
  // as is the tab in the table of accepted texts.
  EXPECT_TRUE(JsonPath::parse("[\"a\rb\"]").has_value());
}

TEST(JsonPathRead, FindsValuesAndNothingElse) {
  const json::Value doc = jv(R"({"a":{"b":[10,{"c":"x"}]},"n":null,"s":"str"})");
  auto at = [&](const char* p) {
    const json::Value* found = find_at_path(doc, path(p));
    // The marker is not valid JSON, so it cannot be mistaken for the text of a found value.
    return found != nullptr ? text_of(*found) : std::string("<nothing>");
  };
  EXPECT_EQ(at("$"), text_of(doc));
  EXPECT_EQ(at("a.b[1].c"), R"("x")");
  EXPECT_EQ(at("a.b[0]"), "10");
  // These cover an absent key, an index past the end, steps into a string or null, an index on an
  // object and a key on an array. Reading answers all of them with a null pointer, where setting
  // and removing return an error for some.
  for (const char* missing : {"a.z", "a.b[2]", "s.x", "s[0]", "n.x", "n[0]", "a[0]", "a.b.c"}) {
    EXPECT_EQ(find_at_path(doc, path(missing)), nullptr) << missing;
  }
}

TEST(JsonPathSet, CreatesObjectsAndRefusesWrongSteps) {
  struct Case {
    std::string before;
    std::string at;
    std::string value;
    std::string after;  // or the error message
    std::string code;   // empty on success
  };
  // Key steps create what is missing and turn null into an object, so setting k in null gives
  // {"k":1}. Index steps create nothing: they need an existing array and an existing element, so
  // l[2] on [1,2] is not an append but a not-found error. A string or an array in the way of a key
  // step is a type error and is not replaced.
  const std::vector<Case> cases = {
      {"{}", "a.b.c", "1", R"({"a":{"b":{"c":1}}})", ""},
      {R"({"z":1})", "a", "2", R"({"a":2,"z":1})", ""},  // inserted in key order
      {R"({"a":{"x":1}})", "a.x", "[1]", R"({"a":{"x":[1]}})", ""},
      {R"({"a":null})", "a.b", "true", R"({"a":{"b":true}})", ""},
      {"null", "k", "1", R"({"k":1})", ""},
      {R"({"l":[1,2,3]})", "l[1]", R"({"q":0})", R"({"l":[1,{"q":0},3]})", ""},
      {R"({"l":[[0]]})", "l[0][0]", "5", R"({"l":[[5]]})", ""},
      {"{}", "$", "[1,2]", "[1,2]", ""},
      {R"({"a":null})", "a[0]", "1", "JSON path expected array", "invalid_argument.engine.json_path_type"},
      {"{}", "[0]", "1", "JSON path expected array", "invalid_argument.engine.json_path_type"},
      {R"({"l":[1,2]})", "l[2]", "1", "JSON path not found", "invalid_argument.engine.json_path_not_found"},
      {R"({"l":[1,2]})", "l[5].x", "1", "JSON path not found", "invalid_argument.engine.json_path_not_found"},
      {R"({"s":"t"})", "s.x", "1", "JSON path expected object", "invalid_argument.engine.json_path_type"},
      {R"({"l":[1]})", "l.x", "1", "JSON path expected object", "invalid_argument.engine.json_path_type"},
  };
  for (const Case& c : cases) {
    // Each case parses its own document, because set_at_path changes the document in place.
    json::Value doc = jv(c.before);
    const JsonPath p = path(c.at);
    auto result = set_at_path(doc, p.segments(), jv(c.value));
    if (c.code.empty()) {
      ASSERT_TRUE(result.has_value()) << c.at << ": " << result.error().display();
      EXPECT_EQ(text_of(doc), c.after) << c.at;
    } else {
      ASSERT_FALSE(result.has_value()) << c.at;
      EXPECT_EQ(result.error().code(), c.code) << c.at;
      EXPECT_EQ(result.error().message(), c.after) << c.at;
    }
  }
}

TEST(JsonPathSet, FailedSetKeepsWhatItCreatedOnTheWay) {
  json::Value doc = jv(R"({"a":null})");
  // The null at a becomes an object, then b and c are created as objects, and only then does [0]
  // find an object where it needs an array. A caller that must keep the document unchanged on
  // failure has to work on a copy.
  ASSERT_FALSE(set_at_path(doc, path("a.b.c[0]").segments(), jv("1")).has_value());
  EXPECT_EQ(text_of(doc), R"({"a":{"b":{"c":{}}}})");
}

TEST(JsonPathSet, StoredValueIsNormalised) {
  json::Value doc = jv("{}");
  // Parsed directly instead of through jv, which would normalise the value before set_at_path sees
  // it. The repeated b must collapse to its last value, 3.
  auto unsorted = json::parse(R"({"b":1,"a":2,"b":3})").value();
  ASSERT_TRUE(set_at_path(doc, path("x").segments(), unsorted).has_value());
  EXPECT_EQ(text_of(doc), R"({"x":{"a":2,"b":3}})");
  // text_of asks the writer to sort members, so the stored tree is checked itself: two members
  // means the duplicate is really gone.
  ASSERT_EQ(doc.as_object()[0].second.as_object().size(), 2u);
}

TEST(JsonPathRemove, RemovesMembersAndElements) {
  struct Case {
    std::string at;
    bool removed;
    std::string after;
  };
  const std::string before = R"({"a":{"b":1,"c":2},"l":[1,2,3]})";
  // A target that is not there is a success that returns false and leaves the document as it was,
  // even when a parent is missing, as in z.q. The root cannot be removed and also gives false.
  // Removing l[0] shifts the rest down, so [1,2,3] becomes [2,3].
  const std::vector<Case> cases = {
      {"a.b", true, R"({"a":{"c":2},"l":[1,2,3]})"},
      {"l[0]", true, R"({"a":{"b":1,"c":2},"l":[2,3]})"},
      {"l[3]", false, before},
      {"a.z", false, before},
      {"z.q", false, before},
      {"l[9].x", false, before},
      {"$", false, before},
  };
  for (const Case& c : cases) {
    json::Value doc = jv(before);
    auto removed = remove_at_path(doc, path(c.at));
    ASSERT_TRUE(removed.has_value()) << c.at << ": " << removed.error().display();
    EXPECT_EQ(*removed, c.removed) << c.at;
    EXPECT_EQ(text_of(doc), c.after) << c.at;
  }
  json::Value doc = jv(before);
  // Here a.b exists but is the number 1, so a key step into it is an error, unlike the missing
  // parent of z.q above.
  auto through_number = remove_at_path(doc, path("a.b.x"));
  ASSERT_FALSE(through_number.has_value());
  EXPECT_EQ(through_number.error().message(), "JSON path expected object");
  auto index_on_object = remove_at_path(doc, path("a[0]"));
  ASSERT_FALSE(index_on_object.has_value());
  EXPECT_EQ(index_on_object.error().message(), "JSON path expected array");
  // The assignment runs first and yields doc itself, so the call works on the new document.
  // Removing does not treat null as an empty object the way setting does.
  auto key_on_null = remove_at_path(doc = jv(R"({"n":null})"), path("n.x"));
  ASSERT_FALSE(key_on_null.has_value());
  EXPECT_EQ(key_on_null.error().code(), "invalid_argument.engine.json_path_type");
}

TEST(JsonPathSet, BatchEntryChecksTheWholeDocument) {
  json::Value doc = jv("{}");
  std::string deep = "1";
  for (int i = 0; i < 99; ++i) deep = "[" + deep + "]";
  // 99 arrays under the member: the innermost container sits at depth 99.
  ASSERT_TRUE(apply_json_set_entry(doc, path("a"), jv(deep)).has_value());
  // One more pair of brackets puts the innermost array at depth 100, counting the root object as
  // depth 0, and that is one too many.
  auto too_deep = apply_json_set_entry(doc, path("a"), jv("[" + deep + "]"));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().code(), "invalid_argument.engine.json_document_too_deep");

  json::Value replaced = jv(R"({"x":1})");
  // Setting at the root replaces the whole document, and the new root need not be an object.
  ASSERT_TRUE(apply_json_set_entry(replaced, path("$"), jv("7")).has_value());
  EXPECT_EQ(text_of(replaced), "7");
}

TEST(JsonDocumentLimits, LargestArrayAnywhereAndTheValueHandedBack) {
  EXPECT_EQ(max_array_length(jv("1")), 0u);
  // The longest array is the inner [1,2,3,4]; the array around it has only two elements, so the
  // search must go into nested arrays as well as objects.
  EXPECT_EQ(max_array_length(jv(R"({"a":[1,2],"b":{"c":[[1,2,3,4],5]}})")), 4u);
  auto kept = check_json_document_limits(jv(R"({"a":[1]})"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(text_of(*kept), R"({"a":[1]})");

  json::Array big(1000000, json::Value(std::uint64_t{0}));
  json::Value at_limit(json::Object{{"a", json::Value(big)}});
  EXPECT_TRUE(check_json_document_limits(at_limit).has_value());
  big.push_back(json::Value(std::uint64_t{0}));
  // The array now has 1000001 elements and sits inside a one-element array, so the check has to
  // look below the outer array to refuse it.
  auto over = check_json_document_limits(json::Value(json::Object{{"a", json::Value(json::Array{json::Value(big)})}}));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code(), "invalid_argument.engine.json_array_too_large");
  EXPECT_EQ(over.error().message(), "JSON document contains an oversized array");
}

}  // namespace
}  // namespace velmor::engine
