// The shared reading rules of hub bodies, exercised through the ref, page and
// problem-details parsers.
#include <gtest/gtest.h>

#include "hub/protocol/dataset_summary.h"
#include "hub/protocol/problem_details.h"
#include "hub/protocol/refs.h"
#include "hub_test_support.h"

namespace velmor::hub::protocol {
namespace {

using testing::outcome;
using testing::position_of;

const std::string kWireHash = "blake3:" + std::string(64, 'a');

// The tail lands after a complete set of fields and must start with a comma. That makes it fit for
// unknown keys and for repeats of a known one.
std::string ref_body(const std::string& tail = "") {
  return R"({"dataset":"data","branch":"main","manifest_hash":")" + kWireHash +
         R"(","last_updated":"2025-01-31T10:00:00Z")" + tail + "}";
}

TEST(WireDecoding, BodyIsOneValueAndWhitespace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
      {ref_body() + "\r\n", "ok"},
      {ref_body() + " x", "trailing characters"},
      {ref_body() + ref_body(), "trailing characters"},
      {"\xEF\xBB\xBF" + ref_body(), "expected value"},
      {ref_body(R"(,"extra":{"deep":[1,{"x":null}]})"), "ok"},
      {ref_body(R"(,"dataset":"data")"), "duplicate field `dataset`"},
      {R"({"dataset":"data","branch":"main","manifest_hash":")" + kWireHash + "\"}", "missing field `last_updated`"},
      {R"({"last_updated":"2025-01-31T10:00:00Z"})", "missing field `dataset`"},
      {"null", "invalid type: null, expected struct Ref"},
      {"5", "invalid type: integer `5`, expected struct Ref"},
      {R"(["data","main",")" + kWireHash + R"(","2025-01-31T10:00:00Z"])", "ok"},
      {R"(["data","main",")" + kWireHash + "\"]", "invalid length 3, expected struct Ref with 4 elements"},
      {R"(["data","main",")" + kWireHash + R"(","2025-01-31T10:00:00Z",1])", "trailing characters"},
      {ref_body(R"(,"last_updated":null)"), "duplicate field `last_updated`"},
      {R"({"dataset":"data","branch":"main","manifest_hash":")" + kWireHash + R"(","last_updated":null})",
       "invalid type: null, expected an RFC 3339 date-time string"},
      {R"({"dataset":"-data"})", "dataset name must not start with `-`"},
      {R"({"branch":"feature//x"})", "branch name must not contain `//` (empty segment)"},
      {R"({"manifest_hash":""})", "hash is empty"},
      {R"({"manifest_hash":"sha256:00"})", "unsupported hash algorithm: `sha256` (V1 only supports `blake3`)"},
      {R"({"dataset":"da\u0074a","x":1,})", "trailing comma"},
      {R"({"dataset" "data"})", "expected `:`"},
      {R"({"dataset":"data")", "EOF while parsing an object"},
      {R"({"dataset":"d\ud800"})", "unexpected end of hex escape"},
      {"{\"dataset\":\"d\xff\"}", "invalid unicode code point"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(parse_ref(body)), expected) << body;
}

// Lines count from 1, and the column is the number of bytes read on that line, so an empty body
// stops at column 0.
TEST(WireDecoding, PositionsPointWhereReadingStopped) {
  EXPECT_EQ(position_of(parse_ref("").error().message), "at line 1 column 0");
  EXPECT_EQ(position_of(parse_ref("{}").error().message), "at line 1 column 2");
  // On the second line the quoted key takes 9 columns, the colon and the space make 11, and the 5
  // stands at column 12.
  EXPECT_EQ(position_of(parse_ref("{\n\"dataset\": 5}").error().message), "at line 2 column 12");
  EXPECT_EQ(position_of(parse_ref(ref_body() + "\nx").error().message), "at line 2 column 1");
  // Column 8 is the closing bracket, the point where the array turns out to be too short.
  EXPECT_EQ(position_of(parse_ref(R"(["data"])").error().message), "at line 1 column 8");
}

TEST(WireDecoding, NestingLimitAppliesToReadValuesOnly) {
  // 500 nested arrays under facets, a key the page does not know. The value is skipped instead of
  // read into a field, and its depth must not make the body fail.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  const std::string page_head = R"({"total":0,"offset":0,"limit":20,)";
  EXPECT_EQ(outcome(parse_dataset_page(page_head + R"("items":[],"facets":)" + deep + "}")), "ok");
}

TEST(WireDecoding, IntegerWidthsAndTypes) {
  // The value is pasted in raw and the other three fields are valid, so the outcome depends on the
  // status alone.
  auto status = [](const std::string& v) {
    return outcome(parse_problem_details(R"({"type":"t","title":"x","error_code":"c","status":)" + v + "}"));
  };
  EXPECT_EQ(status("0"), "ok");
  EXPECT_EQ(status("65535"), "ok");
  // An integer outside the field's range is an "invalid value", whereas a fraction or a string is
  // an "invalid type". 65535 is the last number that fits 16 bits.
  EXPECT_EQ(status("65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(status("70000"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(status("-1"), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(status("404.5"), "invalid type: floating point `404.5`, expected u16");
  EXPECT_EQ(status("\"404\""), "invalid type: string \"404\", expected u16");

  auto total = [](const std::string& v) {
    return outcome(parse_dataset_page(R"({"offset":0,"limit":0,"items":[],"total":)" + v + "}"));
  };
  EXPECT_EQ(total("18446744073709551615"), "ok");
  // One more than the largest u64 no longer fits an integer, so it is taken as floating point and
  // the message shows the rounded double.
  EXPECT_EQ(total("18446744073709551616"), "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(total("-1"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(total("1.0"), "invalid type: floating point `1.0`, expected u64");
  // An exponent or a decimal point makes a number floating point even when its value is whole, so
  // 1e3 is refused as 1000.0.
  EXPECT_EQ(total("1e3"), "invalid type: floating point `1000.0`, expected u64");
  // Negative zero is kept as floating point, since an integer could not hold its sign.
  EXPECT_EQ(total("-0"), "invalid type: floating point `-0.0`, expected u64");
  // 1e400 is beyond the largest double, about 1.8e308, so it fails as a number before its type is
  // compared with the field.
  EXPECT_EQ(total("1e400"), "number out of range");
}

// The overrides are added at the end and replace nothing: repeating a key that is already there,
// such as name, gives a duplicate error. badge is left out of the base text so that cases can add
// it.
std::string summary(const std::string& overrides) {
  return R"({"name":"data","description":"d","size_bytes":1,"downloads":2,"primitives":["kv"],"tasks":[],)"
         R"("tags":["a"],"license":"mit","default_branch":"main","last_updated":"2024-05-01T12:00:00+02:00")" +
         overrides + "}";
}

std::string page_of(const std::string& item) {
  return R"({"total":1,"offset":0,"limit":20,"items":[)" + item + "]}";
}

TEST(WireDecoding, EnumerationForms) {
  // badge is optional, so null is accepted. Otherwise it takes a name in lower case or an object
  // with exactly one name mapped to null. An empty object, a second key or a number fails as
  // "expected value", not as a type error.
  const std::pair<std::string, std::string> cases[] = {
      {R"(,"badge":"official")", "ok"},
      {R"(,"badge":null)", "ok"},
      {R"(,"badge":"Official")", "unknown variant `Official`, expected `official` or `community`"},
      {R"(,"badge":"gold")", "unknown variant `gold`, expected `official` or `community`"},
      {R"(,"badge":{"community":null})", "ok"},
      {R"(,"badge":{"community":true})", "invalid type: boolean `true`, expected unit"},
      {R"(,"badge":{"community":null,"official":null})", "expected value"},
      {R"(,"badge":{})", "expected value"},
      {R"(,"badge":1)", "expected value"},
  };
  for (const auto& [tail, expected] : cases) EXPECT_EQ(outcome(parse_dataset_page(page_of(summary(tail)))), expected) << tail;
  auto primitives = [](const std::string& list) {
    std::string body = summary("");
    // The 6 is the length of ["kv"] with its brackets and quotes, so the whole list is swapped. It
    // must change along with the text in summary().
    body.replace(body.find(R"(["kv"])"), 6, list);
    return outcome(parse_dataset_page(page_of(body)));
  };
  // Repeated primitives are accepted; the list is not treated as a set.
  EXPECT_EQ(primitives(R"(["kv","kv","graph"])"), "ok");
  EXPECT_EQ(primitives(R"([{"kv":null}])"), "ok");
  EXPECT_EQ(primitives(R"(["tables"])"),
            "unknown variant `tables`, expected one of `kv`, `json`, `vectors`, `events`, `branches`, `graph`");
  EXPECT_EQ(primitives("null"), "invalid type: null, expected a sequence");
}

TEST(DatasetSummaries, ReadValuesAndRules) {
  auto page = parse_dataset_page(page_of(summary(R"(,"badge":"official","unknown":{"a":[1]})")));
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->items.size(), 1u);
  const DatasetSummary& s = page->items[0];
  EXPECT_EQ(s.name, "data");
  EXPECT_EQ(s.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(s.primitives, std::vector<PrimitiveType>{PrimitiveType::Kv});
  // The time was written with +02:00, and 2 * 3600 = 7200 shows that the offset is kept as read
  // instead of being converted to UTC.
  EXPECT_EQ(s.last_updated.offset_seconds, 7200);
  EXPECT_EQ(s.badge, DatasetBadge::Official);

  const std::pair<std::string, std::string> cases[] = {
      {R"(,"name":"x")", "duplicate field `name`"},
      {R"(,"tags":[])", "duplicate field `tags`"},
  };
  for (const auto& [tail, expected] : cases) EXPECT_EQ(outcome(parse_dataset_page(page_of(summary(tail)))), expected);
  auto with_name = [](const std::string& name) {
    std::string body = summary("");
    // The 13 covers the key, the colon and the quoted value of "name":"data", so the name is
    // replaced in place and no duplicate key arises.
    body.replace(body.find(R"("name":"data")"), 13, R"("name":")" + name + "\"");
    return outcome(parse_dataset_page(page_of(body)));
  };
  EXPECT_EQ(with_name("My-Data"), "dataset name contains invalid character `M` at byte offset 0");
  EXPECT_EQ(with_name(""), "dataset name is empty");

  // Ten values for a record of eleven: the last one, badge, is optional and may be left off. The
  // nine-value form below also lacks last_updated, which is required, and is refused.
  const std::string array_form =
      R"(["data","d",1,2,["kv"],[],[],"mit","main","2024-05-01T12:00:00Z"])";
  EXPECT_EQ(outcome(parse_dataset_page(page_of(array_form))), "ok");
  EXPECT_EQ(outcome(parse_dataset_page(page_of(R"(["data","d",1,2,["kv"],[],[],"mit","main"])"))),
            "invalid length 9, expected struct DatasetSummary with 11 elements");
  EXPECT_EQ(outcome(parse_dataset_page(R"({"total":5,"limit":20,"items":[]})")), "missing field `offset`");
  // Both total and items are absent, and total is the one named.
  EXPECT_EQ(outcome(parse_dataset_page(R"({"offset":5,"limit":20})")), "missing field `total`");
  EXPECT_EQ(outcome(parse_dataset_page(R"([5,40,20])")),
            "invalid length 3, expected struct PaginationEnvelope with 4 elements");
}

TEST(ProblemDetails, FormsAndCodes) {
  // This keyed form is the reference for the array forms below. Its unknown extra key is skipped.
  auto keyed = parse_problem_details(
      R"({"type":"about:blank","title":"Dataset not found","status":404,"error_code":"VELMOR-API-RESOURCE-DATASET-NOT-FOUND","extra":[1,2]})");
  ASSERT_TRUE(keyed) << keyed.error().message;
  EXPECT_EQ(api_error_code_info(keyed->error_code), "VELMOR-API-RESOURCE-DATASET-NOT-FOUND");
  EXPECT_EQ(std::get<CatalogueCode>(keyed->error_code.value), CatalogueCode::ResourceDatasetNotFound);
  EXPECT_FALSE(keyed->detail.has_value());

  // Nulls fill the optional places, and the result must equal the keyed form, so null and absent
  // read the same.
  const std::string eight =
      R"(["about:blank","Dataset not found",404,null,null,"VELMOR-API-RESOURCE-DATASET-NOT-FOUND",null,null])";
  // Stops right after the error code, leaving off the two optional values at the end.
  const std::string six = R"(["about:blank","Dataset not found",404,null,null,"VELMOR-API-RESOURCE-DATASET-NOT-FOUND"])";
  EXPECT_EQ(*parse_problem_details(eight), *keyed);
  EXPECT_EQ(*parse_problem_details(six), *keyed);
  // Three, four and five values give the same message. The fourth and fifth are optional, so
  // reading passes over them when they are absent and fails at the sixth, the required error code,
  // with five places counted.
  for (const char* shorter : {R"(["t","x",404])", R"(["t","x",404,null])", R"(["t","x",404,null,null])"}) {
    EXPECT_EQ(outcome(parse_problem_details(shorter)), "invalid length 5, expected struct ProblemDetails with 8 elements");
  }
  // A ninth value is reported as trailing characters, not as a wrong length. The code "c" is in no
  // way an obstacle, as unknown codes are accepted.
  EXPECT_EQ(outcome(parse_problem_details(R"(["t","x",404,null,null,"c",null,null,null])")), "trailing characters");
  EXPECT_EQ(outcome(parse_problem_details(R"({"type":"t","title":"x","status":404})")), "missing field `error_code`");
  EXPECT_EQ(outcome(parse_problem_details(R"({"type":"t","title":"x","status":404,"error_code":null})")),
            "invalid type: null, expected a string");
  EXPECT_EQ(outcome(parse_problem_details("<html>bad gateway</html>")), "expected value");

  // Catalogue codes match exactly. Lower case, a leading space or an empty text falls back to the
  // string alternative, which keeps the text unchanged, so an unknown code can still be shown as
  // it was received.
  for (const char* text : {"velmor-api-resource-dataset-not-found", " VELMOR-API-SERVER-INTERNAL", ""}) {
    const ApiErrorCode code = parse_error_code(text);
    EXPECT_TRUE(std::holds_alternative<std::string>(code.value));
    EXPECT_EQ(api_error_code_info(code), text);
  }
  ASSERT_EQ(api_error_catalogue().size(), 25u);
  EXPECT_EQ(catalogue_entry(CatalogueCode::ServerObjectStoreUnavailable).http_status, 502);
  EXPECT_EQ(catalogue_entry(CatalogueCode::IntegrityManifestObjectMissing).http_status, 422);
  EXPECT_EQ(catalogue_entry(CatalogueCode::InputUriTooLong).http_status, 414);
  EXPECT_FALSE(catalogue_entry(CatalogueCode::InputInvalidParam).hint.has_value());
  // Parsing each entry's text must lead back to that same entry. Two entries sharing one text
  // would fail here, and a text the parser did not recognise would make std::get throw.
  for (const auto& entry : api_error_catalogue()) {
    EXPECT_EQ(std::get<CatalogueCode>(parse_error_code(entry.code_text).value), entry.code);
  }
}

}  // namespace
}  // namespace velmor::hub::protocol
