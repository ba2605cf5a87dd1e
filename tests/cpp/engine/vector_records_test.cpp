// The stored vector record and collection config: what they write, and every
// way a stored value can fail to read back.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "branch_test_support.h"
#include "core/json/reader.h"
#include "engine/codec/canonical_json.h"
#include "engine/codec/vector_records.h"

namespace velmor::engine {
namespace {

using testing::stored_record;

// Copies by iterator range, so a zero byte inside the value does not cut the string short.
std::string text_of(const storage::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

storage::Bytes raw(std::initializer_list<std::uint8_t> bytes) { return storage::Bytes(bytes); }

// Whole values are compared byte for byte, so the leading 0x01, the member order and the absence
// of spaces are all pinned. In the expected literals the \x01 escape ends at the brace, since a
// brace is not a hex digit.
TEST(VectorRecordCodec, WritesTheDocumentedForms) {
  const float embedding[] = {0.5f, 1.0f, -2.0f};
  auto record = encode_stored_vector_record("docs", "a", 1, embedding, std::nullopt);
  ASSERT_OK(record);
  EXPECT_EQ(text_of(*record),
            "\x01{\"collection\":\"docs\",\"key\":\"a\",\"vector_revision\":1,\"embedding\":[0.5,1.0,-2.0],"
            "\"metadata\":null}");
  // The float 0.1f must be written as 0.1, not as the longer digits of its exact value widened to
  // double. The empty key is a legal key here.
  const float tenth[] = {0.1f};
  auto with_metadata = encode_stored_vector_record("docs", "", 7, tenth,
                                                   json::Value(json::Object{{"b", json::Value(std::uint64_t{1})}}));
  ASSERT_OK(with_metadata);
  EXPECT_EQ(text_of(*with_metadata),
            "\x01{\"collection\":\"docs\",\"key\":\"\",\"vector_revision\":7,\"embedding\":[0.1],\"metadata\":{\"b\":1}}");

  // A config without a model leaves the embedding_model member out altogether, whereas a record
  // without metadata writes an explicit null.
  auto config = encode_stored_collection_config("docs", VectorCollectionConfig{std::nullopt, 3, VectorMetric::Cosine});
  ASSERT_OK(config);
  EXPECT_EQ(text_of(*config), "\x01{\"collection\":\"docs\",\"dimension\":3,\"metric\":\"cosine\"}");
  auto with_model =
      encode_stored_collection_config("docs", VectorCollectionConfig{"m1", 3, VectorMetric::DotProduct});
  ASSERT_OK(with_model);
  EXPECT_EQ(text_of(*with_model),
            "\x01{\"collection\":\"docs\",\"dimension\":3,\"metric\":\"dot_product\",\"embedding_model\":\"m1\"}");
}

TEST(VectorRecordCodec, RoundTrips) {
  // The values are a fraction with no exact binary form, a negative zero and the largest finite
  // float.
  const float embedding[] = {0.1f, -0.0f, 3.4028235e38f};
  json::Value metadata(json::Object{{"a", json::Value(std::int64_t{-3})}, {"z", json::Value(1.5)}});
  // The revision is the largest 64-bit unsigned value; it would not come back exact if it passed
  // through a double, which holds only 53 significant bits.
  auto bytes = encode_stored_vector_record("docs", "k", 18446744073709551615ull, embedding, metadata);
  ASSERT_OK(bytes);
  auto decoded = decode_stored_vector_record_row("docs", "k", *bytes);
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->vector_revision, 18446744073709551615ull);
  EXPECT_EQ(decoded->embedding, std::vector<float>(std::begin(embedding), std::end(embedding)));
  // Negative zero compares equal to zero, so the vector comparison above cannot see a lost sign;
  // the sign bit has to be asked for.
  EXPECT_TRUE(std::signbit(decoded->embedding[1]));
  EXPECT_EQ(decoded->metadata, metadata);
}

// Records appended one after another into one buffer are each the bytes
// the single encoder writes; a record that cannot be written (a NaN has no
// JSON form) fails as the single encoder fails and leaves the buffer as it
// was.
TEST(VectorRecordCodec, AppendedRecordsMatchTheSingleEncoder) {
  // The last value, 1e-45f, rounds to the smallest subnormal float, so the text must keep even
  // that from turning into zero.
  const float first[] = {0.1f, -0.0f, 3.4028235e38f, 1e-45f};
  const float broken[] = {1.0f, std::numeric_limits<float>::quiet_NaN()};
  const float last[] = {-2.5f};
  const json::Value metadata(json::Object{{"z", json::Value(1.5)}, {"a", json::Value("x")}});
  // The buffer starts non-empty so that an append which cleared or overwrote earlier content would
  // show in the final comparison.
  std::string buffer = "held";
  ASSERT_OK(append_stored_vector_record(buffer, "docs", "k1", 3, first, metadata));
  // The failing append sits between two good ones, and its first element is a valid number. Any
  // text written before the NaN was met, and not rolled back, would remain between the two records
  // and break the comparison at the end.
  auto failed = append_stored_vector_record(buffer, "docs", "k2", 4, broken, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  auto single_failed = encode_stored_vector_record("docs", "k2", 4, broken, std::nullopt);
  ASSERT_FALSE(single_failed.has_value());
  EXPECT_EQ(failed.error().code(), single_failed.error().code());
  EXPECT_EQ(failed.error().message(), single_failed.error().message());
  ASSERT_OK(append_stored_vector_record(buffer, "docs", "", 5, last, std::nullopt));
  auto one = encode_stored_vector_record("docs", "k1", 3, first, metadata);
  auto two = encode_stored_vector_record("docs", "", 5, last, std::nullopt);
  ASSERT_OK(one);
  ASSERT_OK(two);
  EXPECT_EQ(buffer, "held" + text_of(*one) + text_of(*two));
}

// The appender writes each record itself; the single encoder goes through
// the record writer. Every shape of name, key, number and metadata must come
// out the same from both, and a value without a JSON form, however deep,
// must fail alike and leave the buffer untouched.
TEST(VectorRecordCodec, AppendedRecordsMatchTheSingleEncoderForEveryShape) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A case does not say whether it should encode. The test asks only that both encoders agree, so
  // a shape that both refuse passes as well.
  struct Case {
    std::string name;
    std::string collection;
    std::string key;
    std::vector<float> embedding;
    std::optional<json::Value> metadata;
  };
  // A spread of number forms: very small, very large, one that needs eight digits, and both zeros.
  const std::vector<float> plain = {0.25f, -1e-7f, 123456.79f, 1e20f, -0.0f, 0.0f};
  // The escaped key holds a quote, a backslash, a newline, a control byte and a two-byte UTF-8
  // character. A json::Value() is metadata that is present and null, which is a different input
  // from nullopt. The non-finite numbers sit once directly in an object and once inside an object
  // in an array in an object, so a check of the top level alone would miss the second.
  const std::vector<Case> cases = {
      {"escaped key", "docs", "q\"\\\n\x01\xc3\xa9", plain, std::nullopt},
      {"escaped collection", "d\"o", "k", plain, std::nullopt},
      {"null metadata value", "docs", "k", plain, json::Value()},
      {"nested metadata, members unsorted", "docs", "k", plain,
       json::Value(json::Object{{"z", json::Value(json::Array{json::Value(1.5), json::Value("s")})},
                                {"a", json::Value(json::Object{{"y", json::Value(true)}, {"b", json::Value()}})}})},
      {"array metadata", "docs", "k", plain, json::Value(json::Array{json::Value(2.0)})},
      {"infinite embedding value", "docs", "k", {1.0f, std::numeric_limits<float>::infinity()}, std::nullopt},
      {"NaN in flat metadata", "docs", "k", plain, json::Value(json::Object{{"n", json::Value(nan)}})},
      {"infinity deep in metadata", "docs", "k", plain,
       json::Value(json::Object{{"a", json::Value(json::Array{json::Value(json::Object{{"b", json::Value(-inf)}})})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = "held";
    auto appended = append_stored_vector_record(buffer, c.collection, c.key, 9, c.embedding, c.metadata);
    auto single = encode_stored_vector_record(c.collection, c.key, 9, c.embedding, c.metadata);
    // This must stop the test on a mismatch, because the branches below read the value or the
    // error of both results on the strength of one of them.
    ASSERT_EQ(appended.has_value(), single.has_value());
    if (single) {
      EXPECT_EQ(buffer, "held" + text_of(*single));
    } else {
      EXPECT_EQ(appended.error().code(), single.error().code());
      EXPECT_EQ(appended.error().message(), single.error().message());
      EXPECT_EQ(buffer, "held");
    }
  }
}

// Metadata handed over as text already in stored form goes into the record
// as it stands: the record must be the one the single encoder writes for the
// text's tree, and an embedding without a JSON form must fail alike.
TEST(VectorRecordCodec, StoredFormMetadataTextWritesTheRecordOfItsTree) {
  const std::vector<float> plain = {0.25f, -1e-7f, 123456.79f, -0.0f};
  const std::vector<float> infinite = {1.0f, std::numeric_limits<float>::infinity()};
  // The texts have no spaces and their members are in sorted order. They cover an empty object,
  // nesting, non-ASCII characters, a negative integer and 18446744073709551615, which fits neither
  // a signed 64-bit integer nor, exactly, a double.
  for (const std::string text : {R"({})", R"({"n":1})", R"({"a":{"b":[1,2.5,"x",true,null]},"z":"café"})",
                                 R"({"big":18446744073709551615,"neg":-3,"s":"é"})"}) {
    SCOPED_TRACE(text);
    std::string scratch;
    // The text is copied into the record without being rewritten, so being in stored form is a
    // precondition of the append below. A text that failed here would make the comparison
    // meaningless.
    ASSERT_TRUE(is_stored_form_json(text, scratch));
    const auto tree = json::parse(text);
    ASSERT_TRUE(tree.has_value());
    for (const auto* embedding : {&plain, &infinite}) {
      std::string buffer = "held";
      // The string_view argument hands the metadata over as text, while the single encoder below
      // is given the parsed tree of the same text.
      auto appended = append_stored_vector_record(buffer, "docs", "k", 9, *embedding, std::string_view(text));
      auto single = encode_stored_vector_record("docs", "k", 9, *embedding, *tree);
      ASSERT_EQ(appended.has_value(), single.has_value());
      if (single) {
        EXPECT_EQ(buffer, "held" + text_of(*single));
      } else {
        EXPECT_EQ(appended.error().message(), single.error().message());
        EXPECT_EQ(buffer, "held");
      }
    }
  }
}

// One stored value, the key of the row it is read from, and the expected outcome. The collection
// of the row is "docs" for every case.
struct RecordCase {
  storage::Bytes value;
  std::string row_key = "k";
  // Matched as a prefix, so a case can stop before the detail that follows "cannot be decoded: ".
  std::string message;  // empty: decodes
};

// Joins the pieces without escaping or checking, so embedding, metadata and revision can be any
// text, such as -1 for the revision. Empty metadata leaves the member out, which differs from
// passing "null". For example, body("k", "[1]", "") gives
// {"collection":"docs","key":"k","vector_revision":1,"embedding":[1]}.
std::string body(std::string_view key, std::string_view embedding, std::string_view metadata,
                 std::string_view collection = "docs", std::string_view revision = "1") {
  std::string out = "{\"collection\":\"" + std::string(collection) + "\",\"key\":\"" + std::string(key) +
                    "\",\"vector_revision\":" + std::string(revision) + ",\"embedding\":" + std::string(embedding);
  if (!metadata.empty()) out += ",\"metadata\":" + std::string(metadata);
  return out + "}";
}

TEST(VectorRecordCodec, RowDecoderRefusals) {
  // An array of 32769 ones, one element more than the largest dimension the collection config test
  // accepts.
  std::string big = "[";
  for (int i = 0; i < 32769; ++i) big += (i ? ",1" : "1");
  big += "]";
  // The cases also fix the order of checks. The name "_docs" differs from the row's collection,
  // yet the invalid name is what gets reported, so validity comes before identity. The
  // 1025-character key is used as the row key too, so only its length can be at fault. "Docs" is a
  // valid name that merely differs in case. Trailing whitespace is accepted where a trailing x is
  // not. 1e39 is valid JSON but beyond the float range, so it fails as a limit and not as a parse
  // error.
  const RecordCase cases[] = {
      {raw({}), "k", "stored vector record has an unknown format version"},
      {raw({0x02, '{', '}'}), "k", "stored vector record has an unknown format version"},
      {stored_record(body("k", "[1]", "")), "k", ""},
      {stored_record(body("k", "[1]", "null") + " \n"), "k", ""},
      {stored_record(body("k", "[1]", "{}")), "k", ""},
      {stored_record(body("", "[1]", "")), "", ""},
      {stored_record(body("k", "[1]", "") + "x"), "k", "stored vector record cannot be decoded: "},
      {stored_record(body("k", "[1]", "", "docs", "-1")), "k", "stored vector record cannot be decoded: "},
      {stored_record(body("k", "[1]", "", "docs", "1.5")), "k", "stored vector record cannot be decoded: "},
      {stored_record(body("k", "[\"1\"]", "")), "k", "stored vector record cannot be decoded: "},
      {stored_record(body("k", "[1]", "", "_docs")), "k", "stored vector record collection name is invalid"},
      {stored_record(body(std::string(1025, 'k'), "[1]", "")), std::string(1025, 'k'),
       "stored vector record key is invalid"},
      {stored_record(body("k", "[1]", "", "Docs")), "k", "stored vector record identity does not match its row key"},
      {stored_record(body("j", "[1]", "")), "k", "stored vector record identity does not match its row key"},
      {stored_record(body("k", "[]", "")), "k", "stored vector embedding violates engine limits"},
      {stored_record(body("k", big, "")), "k", "stored vector embedding violates engine limits"},
      {stored_record(body("k", "[1e39]", "")), "k", "stored vector embedding violates engine limits"},
      {stored_record(body("k", "[1]", "[1,2]")), "k", "stored vector metadata violates engine limits"},
  };
  for (const RecordCase& c : cases) {
    auto decoded = decode_stored_vector_record_row("docs", c.row_key, c.value);
    if (c.message.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a value that decoded.
      EXPECT_TRUE(decoded.has_value()) << text_of(c.value) << ": " << decoded.error().display();
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << text_of(c.value);
    EXPECT_EQ(decoded.error().code(), "data_loss.engine.vector_record");
    EXPECT_TRUE(decoded.error().message().starts_with(c.message)) << decoded.error().message();
  }
}

TEST(VectorRecordCodec, MergeContentIgnoresIdentityAndLimits) {
  // The two records differ in collection, key and revision, and one omits the metadata that the
  // other writes as null. The 2000-character key is longer than one the row decoder refuses, but
  // must not matter here.
  auto first = vector_record_merge_content(stored_record(body("k", "[0.1]", "", "x", "7")));
  auto second = vector_record_merge_content(stored_record(body(std::string(2000, 'j'), "[0.1]", "null", "y", "9")));
  ASSERT_OK(first);
  ASSERT_OK(second);
  // Merge content has no leading format byte, and its numbers are the float widened to double: 0.1
  // is read as the nearest float, which prints as 0.10000000149011612. The record encoder writes
  // the same float as 0.1, so the two texts are not interchangeable.
  EXPECT_EQ(text_of(*first), "{\"embedding\":[0.10000000149011612],\"metadata\":null}");
  EXPECT_EQ(*first, *second);
  auto with_metadata = vector_record_merge_content(stored_record(body("k", "[0.5]", "{\"b\":1,\"a\":2}")));
  ASSERT_OK(with_metadata);
  // Members come out sorted, so b before a in the stored record ends as a before b, and records
  // that differ only in member order compare equal.
  EXPECT_EQ(text_of(*with_metadata), "{\"embedding\":[0.5],\"metadata\":{\"a\":2,\"b\":1}}");
  // Identity and limits are ignored, but the format byte is still checked.
  auto bad = vector_record_merge_content(raw({0x00}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "stored vector record has an unknown format version");
}

TEST(VectorRecordCodec, CollectionConfigReader) {
  // Each pair is a JSON body and the start of the expected message, empty if it must decode.
  // Dimensions run from 1 to 32768, so 0 and 32769 are the nearest refusals. A metric may be a
  // plain string or an object with the metric as its one member and null as the value; its
  // spelling is case-sensitive. A null model is accepted but an empty one is refused. As with
  // records, an invalid name is reported before a mismatch with the row key.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"collection\":\"docs\",\"dimension\":32768,\"metric\":\"euclidean\"}", ""},
      {"{\"collection\":\"docs\",\"dimension\":3,\"metric\":\"cosine\",\"embedding_model\":null}", ""},
      {"{\"collection\":\"docs\",\"dimension\":3,\"metric\":{\"dot_product\":null}}", ""},
      {"{\"collection\":\"docs\",\"dimension\":0,\"metric\":\"cosine\"}",
       "stored vector collection config violates engine limits"},
      {"{\"collection\":\"docs\",\"dimension\":32769,\"metric\":\"cosine\"}",
       "stored vector collection config violates engine limits"},
      {"{\"collection\":\"docs\",\"dimension\":3,\"metric\":\"Cosine\"}",
       "stored vector collection config cannot be decoded: unknown variant `Cosine`"},
      {"{\"collection\":\"docs\",\"dimension\":3,\"metric\":\"cosine\",\"embedding_model\":\"\"}",
       "stored vector collection config cannot be decoded: invalid_argument.engine.embedding_model: embedding model "
       "must not be empty"},
      {"{\"collection\":\"_docs\",\"dimension\":3,\"metric\":\"cosine\"}", "stored vector collection name is invalid"},
      {"{\"collection\":\"other\",\"dimension\":3,\"metric\":\"cosine\"}",
       "stored vector collection name does not match its row key"},
  };
  for (const auto& [json_body, message] : cases) {
    auto decoded = decode_stored_collection_config("docs", stored_record(json_body));
    if (message.empty()) {
      EXPECT_TRUE(decoded.has_value()) << json_body << ": " << decoded.error().display();
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << json_body;
    EXPECT_EQ(decoded.error().code(), "data_loss.engine.vector_collection");
    EXPECT_TRUE(decoded.error().message().starts_with(message)) << decoded.error().message();
  }
  // The value is a lone format byte with no JSON after it, so the version message shows that the
  // byte is checked before the body is parsed.
  auto version = decode_stored_collection_config("docs", raw({0x02}));
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().message(), "stored vector collection config has an unknown format version");
  // The accepted cases above prove only that decoding succeeds; this one checks that the model
  // name is carried through.
  auto model = decode_stored_collection_config(
      "docs", stored_record("{\"collection\":\"docs\",\"dimension\":3,\"metric\":\"cosine\",\"embedding_model\":\"m\"}"));
  ASSERT_OK(model);
  EXPECT_EQ(model->embedding_model, std::optional<std::string>("m"));
}

TEST(VectorRecordCodec, EmbeddingNarrowing) {
  // The smallest float above zero is about 1.4e-45, so 1e-50 would round to zero and silently lose
  // its value.
  EXPECT_FALSE(check_embedding_f32_underflow(1e-50).has_value());
  EXPECT_EQ(check_embedding_f32_underflow(1e-50).error().message(), "vector embedding value underflows to zero in f32");
  // 1e-40 is below the normal float range but still has a non-zero subnormal form, so it passes. A
  // zero of either sign was zero before narrowing and is no underflow.
  for (double passes : {1e-40, 0.0, -0.0, 1.0}) EXPECT_TRUE(check_embedding_f32_underflow(passes).has_value());
  // Only underflow is refused here. NaN stays NaN and 1e300 becomes infinity, both returned as
  // successes, so a caller that needs finite values has to test for that itself.
  EXPECT_TRUE(std::isnan(*check_embedding_f32_underflow(std::nan(""))));
  EXPECT_TRUE(std::isinf(*check_embedding_f32_underflow(1e300)));
  EXPECT_TRUE(std::isinf(narrow_to_f32(-1e40)));
  // As a double this literal lies slightly above the largest float, but by less than half a step,
  // so it must round down to that maximum and not up to infinity.
  EXPECT_EQ(narrow_to_f32(3.4028235e38), std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace velmor::engine
