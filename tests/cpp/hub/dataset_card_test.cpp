// Dataset cards and their blocks: the two-stage read of the flattened summary,
// the blocks' own rules, and writing the preview back.
#include <gtest/gtest.h>

#include "hub/protocol/dataset_card.h"
#include "hub_test_support.h"

namespace velmor::hub::protocol {
namespace {

using testing::outcome;

// A fragment without braces or outer commas: the summary's keys sit directly in the card beside
// its own keys. Tests cut and replace pieces of this text literally, so changing the spacing or
// the order here can break them.
const std::string kSummaryKeys =
    R"("name":"data","description":"d","size_bytes":1,"downloads":2,"primitives":["kv"],"tasks":[],"tags":[],)"
    R"("license":"mit","default_branch":"main","last_updated":"2024-05-01T12:00:00Z")";
// The required keys that belong to the card itself, kept apart from the summary's because the two
// groups are checked in different stages.
const std::string kOwnKeys =
    R"("owner":"o","summary_excerpt":"s","created":"2024-05-01T12:00:00+02:00","manifest_hash":"blake3:)" +
    std::string(64, '0') +
    R"(","engine_version_required":">=1","format_version":"1","capability_registry_version":3,)"
    R"("clone_command":"c","readme":"r")";

// Joins the fragments into one object. The comma before `own` is added only when something
// precedes it, while `extra` must bring its own leading comma. Tests replace one fragment at a
// time to break a single group.
std::string card(const std::string& own = kOwnKeys, const std::string& summary = kSummaryKeys,
                 const std::string& extra = "") {
  std::string body = "{" + summary;
  if (!own.empty()) body += (body.size() > 1 ? "," : "") + own;
  body += extra + "}";
  return body;
}

// Removes the first literal match, so the caller must include the comma that would otherwise be
// left over. If nothing matches, the failure is recorded and erase then throws std::out_of_range,
// which stops the test instead of letting it run on an unchanged card.
std::string without_key(std::string body, const std::string& key_and_value) {
  const auto at = body.find(key_and_value);
  EXPECT_NE(at, std::string::npos) << key_and_value;
  body.erase(at, key_and_value.size());
  return body;
}

TEST(DatasetCard, KeyOrderDoesNotMatter) {
  auto first = parse_dataset_card(card());
  ASSERT_TRUE(first) << first.error().message;
  // Building the text by hand puts the card's own keys first, the reverse of what card() does.
  auto own_first = parse_dataset_card("{" + kOwnKeys + "," + kSummaryKeys + "}");
  ASSERT_TRUE(own_first) << own_first.error().message;
  EXPECT_EQ(*first, *own_first);
  EXPECT_EQ(first->summary.name, "data");
  // The written offset is kept and not converted to UTC: +02:00 is 2 * 3600 = 7200 seconds.
  EXPECT_EQ(first->created.offset_seconds, 7200);
  EXPECT_EQ(first->capability_registry_version, 3u);
  // These keys are left out of the basic card; a missing map reads as empty and a missing citation
  // as no value.
  EXPECT_TRUE(first->quick_start_snippets.empty());
  EXPECT_FALSE(first->citation.has_value());
}

TEST(DatasetCard, FailuresInStageOrder) {
  const std::string no_name = without_key(kSummaryKeys, R"("name":"data",)");
  // The replacement name goes to the front of the summary, so a reader that judged the name on
  // sight would report it before any later fault.
  const std::string bad_name = R"("name":"My-Data",)" + without_key(kSummaryKeys, R"("name":"data",)");
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `owner`"},
      {"[]", "invalid type: sequence, expected struct DatasetCard"},
      {"null", "invalid type: null, expected struct DatasetCard"},
      {card(kOwnKeys, no_name), "missing field `name`"},
      {card(without_key(kOwnKeys, R"("owner":"o",)"), no_name), "missing field `owner`"},
      {card(R"("owner":5,)" + without_key(kOwnKeys, R"("owner":"o",)"), no_name),
       "invalid type: integer `5`, expected a string"},
      {card(without_key(kOwnKeys, R"(,"readme":"r")"), bad_name), "missing field `readme`"},
      {card(kOwnKeys, bad_name), "dataset name contains invalid character `M` at byte offset 0"},
      {card(kOwnKeys, kSummaryKeys, R"(,"owner":"x")"), "duplicate field `owner`"},
      {card(kOwnKeys, kSummaryKeys, R"(,"tags":[])"), "duplicate field `tags`"},
      {card(kOwnKeys, R"("summary":{)" + kSummaryKeys + "}"), "missing field `name`"},
      {card(kOwnKeys, kSummaryKeys, R"(,"homepage":{"x":[1,2]})"), "ok"},
      {card(kOwnKeys, kSummaryKeys, R"(,"homepage":1e400)"), "number out of range"},
      {card(kOwnKeys, kSummaryKeys, R"(,"homepage":)" + std::string(126, '[') + std::string(126, ']')), "ok"},
      {card(kOwnKeys, kSummaryKeys, R"(,"homepage":)" + std::string(127, '[') + std::string(127, ']')),
       "recursion limit exceeded"},
      {card(kOwnKeys, kSummaryKeys, R"(,"citation":null)"), "ok"},
      {card(kOwnKeys, kSummaryKeys, R"(,"citation":3)"), "invalid type: integer `3`, expected a string"},
      {card(kOwnKeys, kSummaryKeys, R"(,"quick_start_snippets":null)"), "invalid type: null, expected a map"},
      {card(kOwnKeys, kSummaryKeys, R"(,"quick_start_snippets":{"python":1})"),
       "invalid type: integer `1`, expected a string"},
      {card(kOwnKeys, kSummaryKeys, R"(,"capability_registry_version":1)"), "duplicate field `capability_registry_version`"},
      {card(R"("capability_registry_version":4294967296,)" + kOwnKeys), "invalid value: integer `4294967296`, expected u32"},
      {card(R"("format_version":1,)" + kOwnKeys), "invalid type: integer `1`, expected a string"},
      {card(R"("manifest_hash":"blake3:)" + std::string(63, '0') + R"(",)" + kOwnKeys),
       "hash digest length is 63 hex chars; expected 64"},
      {card(kOwnKeys, kSummaryKeys, R"(,"badge":{"official":{}})"), "ok"},
      {card(kOwnKeys, kSummaryKeys, R"(,"badge":{"official":null,"community":null})"),
       "invalid value: map, expected map with a single key"},
      {card(kOwnKeys, kSummaryKeys, R"(,"badge":1)"), "invalid type: integer `1`, expected string or map"},
      {card(kOwnKeys, R"("primitives":["kv",null],)" + without_key(kSummaryKeys, R"("primitives":["kv"],)")),
       "invalid type: null, expected string or map"},
      {card(kOwnKeys, kSummaryKeys) + "\n", "ok"},
      {card(kOwnKeys, kSummaryKeys) + "x", "trailing characters"},
      {card(kOwnKeys, kSummaryKeys, R"(,"Owner":"x")"), "ok"},
      {card(R"("own\u0065r":"o",)" + without_key(kOwnKeys, R"("owner":"o",)")), "ok"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(parse_dataset_card(body)), expected) << body;
}

TEST(DatasetCard, StageTwoFailuresPointAtTheEndOfTheCard) {
  // The bad name sits at the very start of the card, which sets its own position well apart from
  // the one that is reported.
  const std::string body = card(kOwnKeys, R"("name":"My-Data",)" + without_key(kSummaryKeys, R"("name":"data",)"));
  auto r = parse_dataset_card(body);
  ASSERT_FALSE(r);
  // The summary is checked once the closing brace has been read, so the error carries that
  // position. The body is a single line, which makes its length the column.
  EXPECT_EQ(testing::position_of(r.error().message), "at line 1 column " + std::to_string(body.size()));
}

// Inside a map a repeated key is allowed and the last value wins, unlike a repeated field of the
// card, which is refused.
TEST(DatasetCard, MapsAreOrderedWithTheLastDuplicateKept) {
  auto r = parse_dataset_card(card(kOwnKeys, kSummaryKeys,
                                   R"(,"quick_start_snippets":{"python":"a","python":"b"},)"
                                   R"("frontmatter_extras":{"b":[1,2],"a":{"k":null}})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->quick_start_snippets.size(), 1u);
  EXPECT_EQ(r->quick_start_snippets.at("python"), "b");
  ASSERT_EQ(r->frontmatter_extras.size(), 2u);
  // Iteration follows key order and not the order in the text, where "b" comes first.
  EXPECT_EQ(r->frontmatter_extras.begin()->first, "a");
}

// Adds one optional block to an otherwise valid card, so the outcome depends on that block alone.
std::string with_block(const std::string& key, const std::string& value) {
  return card(kOwnKeys, kSummaryKeys, ",\"" + key + "\":" + value);
}

TEST(CardBlocks, FeaturesProvenanceAndSchema) {
  // Blocks may be objects or arrays. An array may omit trailing optional fields, so three elements
  // suffice for `velmor_features`, yet the message for a short one still names the full count of
  // 4. An array with too many elements ends in "trailing characters", not in a length message as
  // for commands. For `event_shape`, null is a value: the field may be null but may not be
  // missing. Faults deep inside a block, such as a dimension of 2^32 in a collection, refuse the
  // whole card.
  const std::pair<std::string, std::string> cases[] = {
      {with_block("velmor_features", R"({"branches":[],"time_travel_highlights":[],"multi_primitive_demos":[]})"), "ok"},
      {with_block("velmor_features", "{}"), "missing field `branches`"},
      {with_block("velmor_features", R"({"branches":[]})"), "missing field `time_travel_highlights`"},
      {with_block("velmor_features", R"({"branches":[{"name":"main/","is_default":true}]})"),
       "branch name must not end with `/`"},
      {with_block("velmor_features", R"({"branches":[{"name":"main","is_default":1}]})"),
       "invalid type: integer `1`, expected a boolean"},
      {with_block("velmor_features", R"({"branches":[null]})"), "invalid type: null, expected struct BranchHighlight"},
      {with_block("velmor_features", "[[],[],[]]"), "ok"},
      {with_block("velmor_features", "[]"), "invalid length 0, expected struct VelmorFeatures with 4 elements"},
      {with_block("provenance", R"(["",""])"), "ok"},
      {with_block("provenance", R"(["a"])"), "invalid length 1, expected struct Provenance with 3 elements"},
      {with_block("provenance", R"({"source":"a","source":"a"})"), "duplicate field `source`"},
      {with_block("schema", "{}"), "ok"},
      {with_block("schema", R"({"kv":null,"json":null,"vectors":null,"events":null,"graph":1})"), "ok"},
      {with_block("schema", "[[[]],null,null,null,null]"), "trailing characters"},
      {with_block("schema", R"({"kv":{}})"), "missing field `namespaces`"},
      {with_block("schema", R"({"kv":null,"kv":null})"), "duplicate field `kv`"},
      {with_block("schema", R"({"kv":{"namespaces":[{"prefix":"p","value_type":"t","entry_count":-1}]}})"),
       "invalid value: integer `-1`, expected u64"},
      {with_block("schema", R"({"vectors":{"collections":[["c",4294967296,1,"l2"]]}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_block("schema", R"({"vectors":{"collections":[["c",3,1,"euclidean"]]}})"),
       "unknown variant `euclidean`, expected one of `cosine`, `l2`, `dot`"},
      {with_block("schema", R"({"vectors":{"collections":[["c",3]]}})"),
       "invalid length 2, expected struct VectorCollection with 4 elements"},
      {with_block("schema", R"({"vectors":{"collections":[5]}})"),
       "invalid type: integer `5`, expected struct VectorCollection"},
      {with_block("schema", R"({"json":{"fields":[]}})"), "invalid type: sequence, expected a map"},
      {with_block("schema", R"({"events":{"streams":[{"name":"s"}]}})"), "missing field `event_shape`"},
      {with_block("schema", R"({"events":{"streams":[{"name":"s","event_shape":null}]}})"), "ok"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(parse_dataset_card(body)), expected) << body;
}

TEST(CardBlocks, SamplePreviewReadAndWrittenBack) {
  // Returns either the preview as written back or the error without its position, so accepted and
  // refused inputs can be compared as plain text in the same way.
  auto written = [](const std::string& preview) -> std::string {
    auto r = parse_dataset_card(with_block("sample_preview", preview));
    if (!r) return testing::without_position(r.error().message);
    std::string out;
    write_sample_preview(out, *r->sample_preview);
    return out;
  };
  EXPECT_EQ(written("{}"), "{}");
  // An empty list is present and is written back, while null means absent and its key is dropped
  // in the next case.
  EXPECT_EQ(written(R"({"kv":[]})"), R"({"kv":[]})");
  EXPECT_EQ(written(R"({"kv":null})"), "{}");
  EXPECT_EQ(written(R"({"events":[],"kv":null})"), R"({"events":[]})");
  // The null already counts as the first `kv`, so the second is a duplicate even though it is the
  // only one with a value.
  EXPECT_EQ(written(R"({"kv":null,"kv":[]})"), "duplicate field `kv`");
  // The key differs in case and is therefore unknown; its content is not checked as sample entries
  // and disappears from the output.
  EXPECT_EQ(written(R"({"KV":[1]})"), "{}");
  // Reading accepts the array form, but writing uses the object form, so the text does not always
  // come back as it went in.
  EXPECT_EQ(written(R"([[],null])"), R"({"kv":[]})");
  EXPECT_EQ(written("[null,null,null,null,null,null]"), "trailing characters");
  EXPECT_EQ(written(R"({"kv":[null]})"), "invalid type: null, expected struct KvSampleEntry");
  EXPECT_EQ(written(R"({"kv":[["k"]]})"), "invalid length 1, expected struct KvSampleEntry with 2 elements");
  EXPECT_EQ(written(R"({"kv":[["k","v"]]})"), R"({"kv":[{"key":"k","value_summary":"v"}]})");
  // The same rule as in the other blocks: a field without a default must be present.
  EXPECT_EQ(written(R"({"json":[{"path":"$"}]})"), "missing field `example_value`");
  EXPECT_EQ(written(R"({"vectors":[{"collection":"c","dimension":3,"example_metadata":null,"vector_preview":[]}]})"),
            "invalid type: null, expected a map");
  // Metadata comes back in key order with the last duplicate kept: "a" is 3 and precedes "b".
  // Preview numbers are held as doubles, so 1 is written as 1.0, while metadata numbers keep their
  // integer form. The dimension is not compared with the preview's length: 0 goes with three
  // numbers.
  EXPECT_EQ(written(R"({"vectors":[{"collection":"c","dimension":0,"example_metadata":{"b":1,"a":2,"a":3},)"
                    R"("vector_preview":[1,2.5,-3]}]})"),
            R"({"vectors":[{"collection":"c","dimension":0,"example_metadata":{"a":3,"b":1},)"
            R"("vector_preview":[1.0,2.5,-3.0]}]})");
  // A whole number written with a fraction part is still a floating point number, so 3.0 does not
  // pass as a dimension.
  EXPECT_EQ(written(R"({"vectors":[{"collection":"c","dimension":3.0,"example_metadata":{},"vector_preview":[]}]})"),
            "invalid type: floating point `3.0`, expected u32");
  EXPECT_EQ(written(R"({"vectors":[{"collection":"c","dimension":1,"example_metadata":{},"vector_preview":[1,null]}]})"),
            "invalid type: null, expected f64");
  // The timestamp must survive unchanged, with its half second and its +02:00 offset, so writing
  // may not convert it to UTC or pad the fraction.
  EXPECT_EQ(written(R"({"branches":[{"name":"a/b","created":"2025-01-31T10:00:00.5+02:00","is_default":true}]})"),
            R"({"branches":[{"name":"a/b","created":"2025-01-31T10:00:00.5+02:00","is_default":true}]})");
  // A date alone is not enough: the parser fails at the separator that should introduce the time.
  EXPECT_EQ(written(R"({"branches":[{"name":"a","created":"2025-01-31","is_default":true}]})"),
            "the 'separator' component could not be parsed");
  // Text is not converted to a boolean, even when it spells one.
  EXPECT_EQ(written(R"({"branches":[{"name":"a","created":"2025-01-31T10:00:00Z","is_default":"true"}]})"),
            "invalid type: string \"true\", expected a boolean");
}

}  // namespace
}  // namespace velmor::hub::protocol
