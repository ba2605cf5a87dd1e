// The executor's Hub records read from JSON values, and the conversion of the
// hub's wire records through their JSON form, with the schema-mismatch error
// when a wire record does not fit.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/json/normalize.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "executor/output/hub_conversion.h"
#include "executor/output/hub_readers.h"
#include "hub/protocol/dataset_card.h"
#include "hub/protocol/refs.h"
#include "hub/protocol/yanked_list.h"

namespace velmor::executor {
namespace {

namespace proto = velmor::hub::protocol;

// A JSON value in the form the readers are given: objects ordered by key.
json::Value value_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  // The EXPECT above has already recorded the failure. Returning a default value avoids
  // dereferencing a failed parse and lets the remaining rows of a table run.
  if (!parsed) return json::Value();
  // Key order decides which of several bad members a reader meets first, so the expected messages
  // depend on this step.
  json::normalize_dynamic(*parsed);
  return std::move(*parsed);
}

std::string text_of(const json::Value& v) {
  std::string out;
  json::write_value(out, v, true);
  return out;
}

// "" when the read succeeds, else its message.
template <class Record>
std::string fault_of(const HubReadResult<Record>& read) {
  return read ? std::string() : read.error();
}

using Reader = std::function<std::string(json::Value)>;
// Wraps a typed reader in one that returns only the fault text, so that readers of different
// record types fit into the same table. The record itself is dropped; tests that look at fields
// call the reader directly. The lambda captures a plain function pointer by value and can outlive
// this call.
template <class Record>
Reader reader(HubReadResult<Record> (*read)(json::Value)) {
  return [read](json::Value v) { return fault_of(read(std::move(v))); };
}

// One table row. It carries its own reader, so a single table can mix several record types.
struct ReadCase {
  const char* name;
  Reader read;
  std::string input;
  std::string fault;  // "" for success
};

// The hash prefix followed by 64 digits, for input that goes through the wire parsers. The readers
// under test also accept a plain "h", as they look only at the JSON type.
const std::string kHash = "blake3:" + std::string(64, 'a');
// Members without the enclosing braces, so that object() can join them with others and without()
// can cut one out. without() matches exact text, so any change to the spelling here must be
// repeated in the rows that remove a member.
const std::string kInfo =
    R"("protocol_version":"1","server_implementation":"s","server_version":"2","hash_algorithm":"blake3",)"
    R"("max_object_size_bytes":1,"max_manifest_size_bytes":2,"max_dataset_size_bytes":3,)"
    R"("supported_object_content_types":["a"],"telemetry_endpoint_enabled":false)";
// Ten members; the optional badge is left out so that rows can add it.
const std::string kSummary =
    R"("name":"data","description":"d","size_bytes":1,"downloads":2,"primitives":["kv"],"tasks":[],"tags":[],)"
    R"("license":"mit","default_branch":"main","last_updated":"2024-05-01T12:00:00Z")";
// The members a card has in addition to the summary's. Both sets sit side by side in one flat
// object.
const std::string kOwn =
    R"("owner":"o","summary_excerpt":"s","created":"2024-05-01T12:00:00Z","manifest_hash":"h",)"
    R"("engine_version_required":"^1","format_version":"1","capability_registry_version":3,)"
    R"("clone_command":"c","readme":"r")";
// The values of kSummary by position, without brackets, so that rows can append a badge or surplus
// elements.
const std::string kSummaryArray =
    R"("data","d",1,2,["kv"],[],[],"mit","main","2024-05-01T12:00:00Z")";

// Joins member lists into one JSON object. Empty parts are skipped, so card() without an extra
// leaves no stray comma. A length above 1 means that something already follows the brace: parts
// `"a":1`, an empty string and `"b":2` give `{"a":1,"b":2}`.
std::string object(std::initializer_list<std::string> parts) {
  std::string out = "{";
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (out.size() > 1) out += ",";
    out += p;
  }
  return out + "}";
}

// Cuts the first occurrence of the exact member text, together with one comma. From
// `{"a":1,"b":2}`, removing `"a":1` leaves `{"b":2}`, and removing `"b":2` leaves `{"a":1}`. Text
// that brings its own trailing comma, such as `"name":"data",`, fits only the first member, where
// a brace and no comma stands before it.
std::string without(std::string body, const std::string& member) {
  const auto at = body.find(member);
  // Text that no longer matches would quietly leave the input valid, so it is recorded as a
  // failure here and the body is returned unchanged.
  EXPECT_NE(at, std::string::npos) << member;
  if (at == std::string::npos) return body;
  body.erase(at, member.size());
  // Drop the comma the member leaves behind.
  if (at < body.size() && body[at] == ',') {
    // A first or middle member: the comma after it goes, and any comma before it still separates
    // the neighbours.
    body.erase(at, 1);
  } else if (at > 0 && body[at - 1] == ',') {
    // The last member: nothing follows it but the brace or the end, so the comma before it goes
    // instead.
    body.erase(at - 1, 1);
  }
  return body;
}

std::string card(const std::string& extra = "") { return object({kSummary, kOwn, extra}); }

// For objects, a bad value is reported before a missing key: `{"branch":5,"last_updated":"t"}`
// also lacks manifest_hash, yet the integer is what gets named. Bad values surface in key order,
// so hash_algorithm comes before server_version. Missing keys surface in the record's own order:
// `{}` read as a yanked entry names `dataset`, although `branch` sorts before it.
TEST(HubOutputRecords, ReadersAcceptTheirFormsAndReportTheFirstFault) {
  // A null telemetry flag is a type error and is not read as false. Unknown keys are ignored in
  // the object form, but a surplus element in the array form is refused.
  const Reader info = reader(hub_info_from_value);
  // The badge is optional and comes last. An object may omit it or hold null, and an array may
  // have 10 or 11 elements; 9 is too short and 12 too long, even though the short-length message
  // speaks of 11 elements.
  const Reader summary = reader(hub_dataset_summary_from_value);
  // A fault inside an item comes up as the item's own message, with no index or path: an empty
  // item gives only "missing field `name`".
  const Reader page = reader(hub_dataset_page_from_value);
  // Array elements are read before the length is judged, so `[1]` reports the integer and not a
  // length of 1.
  const Reader ref = reader(hub_ref_entry_from_value);
  const Reader refs = reader(hub_ref_list_from_value);
  const Reader yanked = reader(hub_yanked_list_from_value);
  const Reader yanked_entry = reader(hub_yanked_entry_from_value);
  const std::string ref_ok = R"({"branch":"main","manifest_hash":"h","last_updated":"t"})";
  // Rows that replace a member first cut it with without() and then use insert(1, ...) to put the
  // new form right after the opening brace, with its own trailing comma. The position does not
  // matter, because value_of() sorts the keys. For u64 members the edges are -1, refused as a
  // value and not as a type, and 18446744073709551615, which is accepted. 3.0 is refused although
  // it is a whole number.
  const ReadCase cases[] = {
      {"info with further keys", info, object({kInfo, R"("zz":{"a":[1]},"aa":[null])"}), ""},
      {"info array form", info, R"(["1","s","2","blake3",1,2,3,["a"],true])", ""},
      {"two bad keys, smallest first", info,
       object({without(without(kInfo, R"("server_version":"2")"), R"("hash_algorithm":"blake3")"),
               R"("server_version":2,"hash_algorithm":1)"}),
       "invalid type: integer `1`, expected a string"},
      {"telemetry null", info, without(object({kInfo}), R"("telemetry_endpoint_enabled":false)").insert(1,
       R"("telemetry_endpoint_enabled":null,)"), "invalid type: null, expected a boolean"},
      {"telemetry text", info, without(object({kInfo}), R"("telemetry_endpoint_enabled":false)").insert(1,
       R"("telemetry_endpoint_enabled":"true",)"), "invalid type: string \"true\", expected a boolean"},
      {"content types not a list", info, without(object({kInfo}), R"("supported_object_content_types":["a"])").insert(1,
       R"("supported_object_content_types":"a",)"), "invalid type: string \"a\", expected a sequence"},
      {"info missing a size", info, without(object({kInfo}), R"("max_manifest_size_bytes":2)"),
       "missing field `max_manifest_size_bytes`"},
      {"info as null", info, "null", "invalid type: null, expected struct HubInfo"},
      {"info array too long", info, R"(["1","s","2","blake3",1,2,3,["a"],true,0])",
       "invalid length 10, expected fewer elements in array"},
      {"info array too short", info, R"(["1","s"])", "invalid length 2, expected struct HubInfo with 9 elements"},
      {"summary without badge", summary, object({kSummary}), ""},
      {"summary badge null", summary, object({kSummary, R"("badge":null)"}), ""},
      {"summary badge number", summary, object({kSummary, R"("badge":7)"}),
       "invalid type: integer `7`, expected a string"},
      {"size -1", summary, without(object({kSummary}), R"("size_bytes":1)").insert(1, R"("size_bytes":-1,)"),
       "invalid value: integer `-1`, expected u64"},
      {"size max", summary,
       without(object({kSummary}), R"("size_bytes":1)").insert(1, R"("size_bytes":18446744073709551615,)"), ""},
      {"downloads float", summary, without(object({kSummary}), R"("downloads":2)").insert(1, R"("downloads":3.0,)"),
       "invalid type: floating point `3.0`, expected u64"},
      {"downloads text", summary, without(object({kSummary}), R"("downloads":2)").insert(1, R"("downloads":"2",)"),
       "invalid type: string \"2\", expected u64"},
      {"primitive not text", summary,
       without(object({kSummary}), R"("primitives":["kv"])").insert(1, R"("primitives":["kv",1],)"),
       "invalid type: integer `1`, expected a string"},
      {"summary array of 10", summary, "[" + kSummaryArray + "]", ""},
      {"summary array of 11", summary, "[" + kSummaryArray + R"(,"official"])", ""},
      {"summary array of 12", summary, "[" + kSummaryArray + R"(,null,1])",
       "invalid length 12, expected fewer elements in array"},
      {"summary array of 9", summary, R"(["data","d",1,2,["kv"],[],[],"mit","main"])",
       "invalid length 9, expected struct HubDatasetSummary with 11 elements"},
      {"ref only branch and last_updated", ref, R"({"branch":"b","last_updated":"t"})",
       "missing field `manifest_hash`"},
      {"ref without branch or hash", ref, R"({"last_updated":"t"})", "missing field `branch`"},
      {"value fault before missing key", ref, R"({"branch":5,"last_updated":"t"})",
       "invalid type: integer `5`, expected a string"},
      {"ref array of 3", ref, R"(["b","h","t"])", ""},
      {"ref array of 4", ref, R"(["b","h","t","x"])", "invalid length 4, expected fewer elements in array"},
      {"ref array of 2", ref, R"(["b","h"])", "invalid length 2, expected struct HubRefEntry with 3 elements"},
      {"ref array bad element first", ref, R"([1])", "invalid type: integer `1`, expected a string"},
      {"ref empty array", ref, "[]", "invalid length 0, expected struct HubRefEntry with 3 elements"},
      {"page with no items", page, R"({"total":3,"offset":0,"limit":20,"items":[]})", ""},
      {"page items null", page, R"({"total":3,"offset":0,"limit":20,"items":null})",
       "invalid type: null, expected a sequence"},
      {"page without items", page, R"({"total":3,"offset":0,"limit":20})", "missing field `items`"},
      {"page item fault reads as alone", page, R"({"total":3,"offset":0,"limit":20,"items":[{}]})",
       "missing field `name`"},
      {"second ref a string", refs, R"({"dataset":"d","default_branch":"main","refs":[)" + ref_ok + R"(,"x"]})",
       "invalid type: string \"x\", expected struct HubRefEntry"},
      {"ref list", refs, R"({"dataset":"d","default_branch":"main","refs":[)" + ref_ok + "]}", ""},
      {"yanked list a string", yanked, R"("all")", "invalid type: string \"all\", expected struct HubYankedList"},
      {"yanked total negative", yanked, R"({"generated_at":"t","total":-2,"items":[]})",
       "invalid value: integer `-2`, expected u64"},
      {"yanked entry map", yanked_entry, R"({"dataset":"d","branch":"b","manifest_hash":"h","yanked_at":"t"})",
       "missing field `reason`"},
      {"yanked entry array", yanked_entry, R"(["d","b","h","t","dmca"])", ""},
      {"yanked entry as map value", yanked_entry, "{}", "missing field `dataset`"},
      {"yanked entry as bool", yanked_entry, "true", "invalid type: boolean `true`, expected struct HubYankedEntry"},
  };
  // Each row gets a freshly parsed value, because the reader takes its argument by value and may
  // consume it. The name and input in the message identify the failing row.
  for (const ReadCase& c : cases) EXPECT_EQ(c.read(value_of(c.input)), c.fault) << c.name << ": " << c.input;
}

TEST(HubOutputRecords, ReadValuesLandInTheirFields) {
  auto info = hub_info_from_value(value_of(object({kInfo, R"("extra":{"x":1})"})));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->hash_algorithm, "blake3");
  EXPECT_EQ(info->max_dataset_size_bytes, 3u);
  EXPECT_EQ(info->supported_object_content_types, std::vector<std::string>{"a"});
  // The eleventh array element has to land in badge, behind the ten values of kSummaryArray.
  auto summary = hub_dataset_summary_from_value(value_of("[" + kSummaryArray + R"(,"community"])"));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->badge, "community");
  EXPECT_EQ(summary->last_updated, "2024-05-01T12:00:00Z");
  auto big = hub_dataset_summary_from_value(
      value_of(without(object({kSummary}), R"("size_bytes":1)").insert(1, R"("size_bytes":18446744073709551615,)")));
  ASSERT_TRUE(big.has_value());
  // The largest u64 must arrive exactly. A detour through a double would round it to
  // 18446744073709551616, and a signed 64-bit integer cannot hold it.
  EXPECT_EQ(big->size_bytes, 18446744073709551615u);
  EXPECT_FALSE(big->badge.has_value());
  // One list mixes both forms of a ref. The object form has its members out of order, which shows
  // that they are matched by name and not by position.
  auto refs = hub_ref_list_from_value(value_of(R"({"refs":[["b","h","t"],{"last_updated":"u","manifest_hash":"g",)"
                                               R"("branch":"c"}],"default_branch":"main","dataset":"d"})"));
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->refs.size(), 2u);
  EXPECT_EQ(refs->refs[1].branch, "c");
  EXPECT_EQ(refs->refs[1].manifest_hash, "g");
}

// The rows with two faults fix the order. A missing owner is reported ahead of a size_bytes of
// "big", so the card's own keys are complete before any summary value is read. A bad owner
// together with a bad capability_registry_version reports the latter, as it sorts first. Unlike
// the other records here, a card has no array form, so `[]` is a type error and not a length
// error.
TEST(HubDatasetCardRecord, ReaderChecksInOrderKindOwnValuesOwnKeysSummary) {
  const Reader read = reader(hub_dataset_card_from_value);
  // Null means absent for citation and provenance, but quick_start_snippets is a map that may be
  // left out and not be null. The registry version is a u32: 4294967295 passes and 4294967296 is
  // refused as a value. In array form a trailing optional element may be missing, so
  // velmor_features takes 3 of its 4 elements and provenance 2 of its 3, while one fewer in either
  // is an error.
  const ReadCase cases[] = {
      {"minimal", read, card(), ""},
      {"snippets null", read, card(R"("quick_start_snippets":null)"), "invalid type: null, expected a map"},
      {"snippet a number", read, card(R"("quick_start_snippets":{"a":"x","b":3})"),
       "invalid type: integer `3`, expected a string"},
      {"extras not a map", read, card(R"("frontmatter_extras":[])"), "invalid type: sequence, expected a map"},
      {"citation null", read, card(R"("citation":null)"), ""},
      {"citation a number", read, card(R"("citation":7)"), "invalid type: integer `7`, expected a string"},
      {"registry u32 max", read,
       without(card(), R"("capability_registry_version":3)").insert(1, R"("capability_registry_version":4294967295,)"),
       ""},
      {"registry past u32", read,
       without(card(), R"("capability_registry_version":3)").insert(1, R"("capability_registry_version":4294967296,)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"registry negative", read,
       without(card(), R"("capability_registry_version":3)").insert(1, R"("capability_registry_version":-1,)"),
       "invalid value: integer `-1`, expected u32"},
      {"registry fraction", read,
       without(card(), R"("capability_registry_version":3)").insert(1, R"("capability_registry_version":1.5,)"),
       "invalid type: floating point `1.5`, expected u32"},
      {"no owner, no readme", read, without(without(card(), R"("owner":"o")"), R"("readme":"r")"),
       "missing field `owner`"},
      {"own keys before summary values", read,
       without(without(card(), R"("owner":"o")"), R"("size_bytes":1)").insert(1, R"("size_bytes":"big",)"),
       "missing field `owner`"},
      {"smallest own key fails first", read,
       without(without(card(), R"("owner":"o")"), R"("capability_registry_version":3)")
           .insert(1, R"("owner":5,"capability_registry_version":"x",)"),
       "invalid type: string \"x\", expected u32"},
      {"summary name missing", read, without(card(), R"("name":"data",)"), "missing field `name`"},
      {"summary value", read, without(card(), R"("tags":[])").insert(1, R"("tags":{},)"),
       "invalid type: map, expected a sequence"},
      {"badge absent", read, card(), ""},
      {"unknown keys anywhere", read,
       card(R"("zzz":{"a":1},"velmor_features":{"branches":[{"name":"m","is_default":true,"x":[1]}],)"
            R"("time_travel_highlights":[],"multi_primitive_demos":[],"q":null},)"
            R"("provenance":{"source":"s","curator":"c","y":2})"),
       ""},
      {"features empty", read,
       card(R"("velmor_features":{"branches":[],"time_travel_highlights":[],"multi_primitive_demos":[]})"), ""},
      {"features without demos", read, card(R"("velmor_features":{"branches":[],"time_travel_highlights":[]})"),
       "missing field `multi_primitive_demos`"},
      {"features a string", read, card(R"("velmor_features":"x")"),
       "invalid type: string \"x\", expected struct HubVelmorFeatures"},
      {"features array of 3", read, card(R"("velmor_features":[[],["t"],["m"]])"), ""},
      {"features array of 2", read, card(R"("velmor_features":[[],[]])"),
       "invalid length 2, expected struct HubVelmorFeatures with 4 elements"},
      {"highlight without is_default", read,
       card(R"("velmor_features":{"branches":[{"name":"m"}],"time_travel_highlights":[],"multi_primitive_demos":[]})"),
       "missing field `is_default`"},
      {"is_default a string", read,
       card(R"("velmor_features":{"branches":[{"name":"m","is_default":"yes"}],"time_travel_highlights":[],)"
            R"("multi_primitive_demos":[]})"),
       "invalid type: string \"yes\", expected a boolean"},
      {"branch element a number", read,
       card(R"("velmor_features":{"branches":[5],"time_travel_highlights":[],"multi_primitive_demos":[]})"),
       "invalid type: integer `5`, expected struct HubBranchHighlight"},
      {"branch element array", read,
       card(R"("velmor_features":{"branches":[["m",true]],"time_travel_highlights":[],"multi_primitive_demos":[]})"),
       ""},
      {"branch element empty array", read,
       card(R"("velmor_features":{"branches":[[]],"time_travel_highlights":[],"multi_primitive_demos":[]})"),
       "invalid length 0, expected struct HubBranchHighlight with 2 elements"},
      {"branches not a list", read,
       card(R"("velmor_features":{"branches":{},"time_travel_highlights":[],"multi_primitive_demos":[]})"),
       "invalid type: map, expected a sequence"},
      {"provenance a string", read, card(R"("provenance":"s")"),
       "invalid type: string \"s\", expected struct HubProvenance"},
      {"provenance array of 2", read, card(R"("provenance":["s","c"])"), ""},
      {"provenance array of 1", read, card(R"("provenance":["s"])"),
       "invalid length 1, expected struct HubProvenance with 3 elements"},
      {"provenance array of 4", read, card(R"("provenance":["s","c","u","v"])"),
       "invalid length 4, expected fewer elements in array"},
      {"provenance null", read, card(R"("provenance":null)"), ""},
      {"card as array", read, "[]", "invalid type: sequence, expected struct HubDatasetCard"},
      {"card as null", read, "null", "invalid type: null, expected struct HubDatasetCard"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(c.read(value_of(c.input)), c.fault) << c.name << ": " << c.input;
}

TEST(HubDatasetCardRecord, FieldsHoldWhatTheValueCarried) {
  auto minimal = hub_dataset_card_from_value(value_of(card()));
  ASSERT_TRUE(minimal.has_value());
  // Maps that are absent from the input become empty, whereas the optional blocks checked below
  // stay unset.
  EXPECT_TRUE(minimal->quick_start_snippets.empty());
  EXPECT_TRUE(minimal->frontmatter_extras.empty());
  EXPECT_FALSE(minimal->sample_preview || minimal->schema || minimal->velmor_features || minimal->citation ||
               minimal->provenance);
  EXPECT_FALSE(minimal->summary.badge.has_value());
  EXPECT_EQ(minimal->summary.name, "data");
  EXPECT_EQ(minimal->capability_registry_version, 3u);

  // Uses the array form for provenance and for the branch highlight, and puts the badge at the
  // very end of the flat object, to show that nesting and position do not change where a value
  // lands.
  auto full = hub_dataset_card_from_value(value_of(card(
      R"("frontmatter_extras":{"b":{"z":null,"y":[1]},"a":null},"sample_preview":[1,"x"],"schema":7,)"
      R"("provenance":["s","c"],"velmor_features":{"branches":[["m",true]],"time_travel_highlights":["t"],)"
      R"("multi_primitive_demos":[],"example_notebook":null},"badge":"official")")));
  ASSERT_TRUE(full.has_value());
  // The null under "a" counts as an entry; it is kept and not treated as absent.
  ASSERT_EQ(full->frontmatter_extras.size(), 2u);
  EXPECT_EQ(full->frontmatter_extras.begin()->first, "a");
  // The input has "z" before "y". The sorted output comes from the normalised value, and the
  // nested null survives.
  EXPECT_EQ(text_of(full->frontmatter_extras.at("b")), R"({"y":[1],"z":null})");
  // The reader keeps sample_preview and schema as raw JSON without checking their shape, so even
  // an array and a bare number pass through unchanged.
  EXPECT_EQ(text_of(*full->sample_preview), R"([1,"x"])");
  EXPECT_EQ(text_of(*full->schema), "7");
  EXPECT_EQ(full->provenance->curator, "c");
  // The array held only source and curator, so the trailing optional URL stays unset.
  EXPECT_FALSE(full->provenance->license_text_url.has_value());
  ASSERT_EQ(full->velmor_features->branches.size(), 1u);
  EXPECT_TRUE(full->velmor_features->branches[0].is_default);
  EXPECT_FALSE(full->velmor_features->example_notebook.has_value());
  // The badge stands among the card's own members in the input but belongs to the nested summary
  // record.
  EXPECT_EQ(full->summary.badge, "official");
}

// The hub's own key order, a fraction and offsets, and every optional block.
const std::string kWireCard = object(
    {kSummary, R"("badge":"community")",
     R"("owner":"o","summary_excerpt":"s","created":"2024-05-01T12:00:00.500+00:00","manifest_hash":")" + kHash +
         R"(","engine_version_required":"^1","format_version":"1","capability_registry_version":3,)"
         R"("clone_command":"c","readme":"r","quick_start_snippets":{},"frontmatter_extras":{"k":{"b":1,"a":2}},)"
         R"("sample_preview":{"vectors":[{"collection":"c","dimension":2,"example_metadata":{},)"
         R"("vector_preview":[0.5,1.0]}],"kv":[{"key":"k","value_summary":"v"}],)"
         R"("json":[{"path":"p","example_value":{"y":1,"x":2}}],)"
         R"("events":[{"stream":"s","timestamp":"2024-05-01T14:00:00.000+02:00","event_summary":"e"}],)"
         R"("branches":[{"name":"main","created":"2024-05-01T12:00:00Z","is_default":true}]},)"
         R"("schema":{"vectors":{"collections":[{"name":"c","dimension":2,"count":5,"metric":"l2"}]},)"
         R"("kv":{"namespaces":[{"prefix":"p","value_type":"t","entry_count":1}]},"json":{"fields":{"f":"t"}},)"
         R"("events":{"streams":[{"name":"s","event_shape":{"b":[],"a":{}}}]}},)"
         R"("velmor_features":{"branches":[{"name":"main","is_default":true}],"time_travel_highlights":[],)"
         R"("multi_primitive_demos":["d"]},"citation":"cite",)"
         R"("provenance":{"source":"s","curator":"c","license_text_url":"u"})"});

TEST(HubResponseConversion, CardIsWrittenInWireFormAndReadBack) {
  // The wire parser sees the text as written, without the key sorting of value_of(), so any
  // ordering found later was produced by the conversion.
  auto wire = proto::parse_dataset_card(kWireCard);
  ASSERT_TRUE(wire.has_value()) << wire.error().message;
  // The intermediate JSON form is checked by itself before the full conversion, so a failure shows
  // which of the two steps went wrong.
  auto value = dataset_card_to_value(*wire);
  ASSERT_TRUE(value.has_value());
  const std::string written = text_of(*value);
  // Keys in byte order at every depth, timestamps in normal form, hub enums by their wire names.
  EXPECT_NE(written.find(R"("sample_preview":{"branches":[{"created":"2024-05-01T12:00:00Z","is_default":true,)"
                         R"("name":"main"}],"events":[{"event_summary":"e","stream":"s",)"
                         R"("timestamp":"2024-05-01T14:00:00+02:00"}],"json":[{"example_value":{"x":2,"y":1},)"
                         R"("path":"p"}],"kv":[{"key":"k","value_summary":"v"}],"vectors":[{"collection":"c",)"
                         R"("dimension":2,"example_metadata":{},"vector_preview":[0.5,1.0]}]})"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("collections":[{"count":5,"dimension":2,"metric":"l2","name":"c"}])"), std::string::npos);
  // The input was 12:00:00.500+00:00: trailing zeros of the fraction are dropped and a zero offset
  // is written as Z.
  EXPECT_NE(written.find(R"("created":"2024-05-01T12:00:00.5Z")"), std::string::npos);
  // An empty map is still written as a key, unlike an optional block that is not set.
  EXPECT_NE(written.find(R"("quick_start_snippets":{})"), std::string::npos);
  EXPECT_NE(written.find(R"("badge":"community")"), std::string::npos);

  // The converted record must show the same rewritten forms as the JSON above, so the created time
  // below is the normalised text and not the hub's own.
  auto card = convert_dataset_card(*wire);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->created, "2024-05-01T12:00:00.5Z");
  EXPECT_EQ(card->manifest_hash, kHash);
  EXPECT_EQ(card->summary.badge, "community");
  EXPECT_EQ(card->summary.primitives, std::vector<std::string>{"kv"});
  // Free-form extras are sorted as well: the wire card had "b" before "a" here.
  EXPECT_EQ(text_of(card->frontmatter_extras.at("k")), R"({"a":2,"b":1})");
  // The schema has events, json, kv and vectors. Only the first 12 characters are compared, enough
  // to show that events now comes first although the input began with vectors.
  EXPECT_EQ(text_of(*card->schema).substr(0, 12), R"({"events":{")");
  EXPECT_EQ(card->provenance->license_text_url, "u");
  EXPECT_EQ(card->citation, "cite");

  // Without the optional blocks, none of their keys is written.
  auto bare = proto::parse_dataset_card(object({kSummary, without(kOwn, R"("manifest_hash":"h")"),
                                                R"("manifest_hash":")" + kHash + "\""}));
  // The bare card has a full hash in place of kOwn's "h". The message is printed because a refused
  // input would otherwise say nothing about the conversion.
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  auto bare_value = dataset_card_to_value(*bare);
  ASSERT_TRUE(bare_value.has_value());
  for (const char* key : {"badge", "sample_preview", "schema", "velmor_features", "citation", "provenance"}) {
    // A null pointer from find means that the key is missing altogether, which is stricter than a
    // key holding null.
    EXPECT_EQ(bare_value->find(key), nullptr) << key;
  }
  // The input never mentioned this map, yet it is written as an empty object and so stays apart
  // from the optional blocks.
  EXPECT_EQ(text_of(*bare_value->find("frontmatter_extras")), "{}");
}

TEST(HubResponseConversion, ListsKeepOrderAndRenderTimestampsAnew) {
  auto refs = proto::parse_ref_list(R"({"dataset":"d","default_branch":"main","refs":[)"
                                    R"({"branch":"b","manifest_hash":")" + kHash +
                                    R"(","last_updated":"2024-05-01T12:00:00.120-05:30"},)"
                                    R"({"branch":"a","manifest_hash":")" + kHash +
                                    R"(","last_updated":"2024-05-01T12:00:00.000Z"}]})");
  ASSERT_TRUE(refs.has_value()) << refs.error().message;
  auto converted = convert_ref_list(*refs);
  ASSERT_TRUE(converted.has_value());
  ASSERT_EQ(converted->refs.size(), 2u);
  // "b" stays ahead of "a": sorting applies to object keys and not to list elements.
  EXPECT_EQ(converted->refs[0].branch, "b");
  // The fraction .120 loses its zero, but the offset of -05:30 is kept and the time is not shifted
  // to UTC.
  EXPECT_EQ(converted->refs[0].last_updated, "2024-05-01T12:00:00.12-05:30");
  // A fraction of only zeros disappears together with its point.
  EXPECT_EQ(converted->refs[1].last_updated, "2024-05-01T12:00:00Z");

  auto yanked = proto::parse_yanked_list(R"({"generated_at":"2024-05-01T12:00:00+00:00","total":9,"items":[)"
                                         R"({"dataset":"d","branch":"b","manifest_hash":")" + kHash +
                                         R"(","yanked_at":"2024-05-01T12:00:00Z","reason":"policy_violation"}]})");
  ASSERT_TRUE(yanked.has_value()) << yanked.error().message;
  auto list = convert_yanked_list(*yanked);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->generated_at, "2024-05-01T12:00:00Z");
  // The total is carried over from the hub and not counted from the items: it is 9 while the list
  // holds one.
  EXPECT_EQ(list->total, 9u);
  EXPECT_EQ(list->items.at(0).reason, "policy_violation");

  // The three numbers are all different, so that a mix-up between total, offset and limit would
  // show.
  proto::PaginationEnvelope<proto::DatasetSummary> empty{4, 2, 1, {}};
  auto page = convert_dataset_page(empty);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->total, 4u);
  EXPECT_EQ(page->offset, 2u);
  EXPECT_EQ(page->limit, 1u);
  EXPECT_TRUE(page->items.empty());

  proto::InfoResponse info;
  info.protocol_version = "1";
  auto hub_info = convert_hub_info(info);
  ASSERT_TRUE(hub_info.has_value());
  // The test sets only the protocol version, so this value has to come from a default and not from
  // input.
  EXPECT_EQ(hub_info->hash_algorithm, "blake3");
}

TEST(HubResponseConversion, AWireRecordThatCannotBeWrittenIsASchemaMismatch) {
  // Shared start of each mismatch message; the particular cause is appended directly after the
  // final colon and space.
  const std::string prefix =
      "the hub response does not match this build's schema (a newer hub protocol revision?) \u2014 upgrade velmor: ";
  // The record is built in memory and not parsed, so that it can hold a timestamp the conversion
  // cannot write. The hash and the time start out as their defaults.
  proto::RefList refs{"d", "main", {proto::RefEntry{"b", {}, {}}}};
  // One past the last year that fits the four digits of an RFC 3339 date.
  refs.refs[0].last_updated.year = 10000;
  auto far = convert_ref_list(refs);
  ASSERT_FALSE(far.has_value());
  // The mismatch shares the code for hub transport failures and counts as retryable, so it is the
  // message that tells a caller about the schema.
  EXPECT_EQ(far.error().code(), "unavailable.executor.hub_transport");
  EXPECT_EQ(far.error().message(), prefix + "timestamp year 10000 is outside the RFC 3339 range 0000..9999");
  EXPECT_TRUE(far.error().retryable());
  // The trace id, details and hints stay empty: the cause is carried by the message alone.
  EXPECT_FALSE(far.error().trace_id().has_value());
  EXPECT_TRUE(far.error().details().empty());
  EXPECT_TRUE(far.error().hints().empty());

  proto::YankedList yanked;
  // One hour and 30 seconds. RFC 3339 offsets have only hours and minutes, so the odd 30 seconds
  // cannot be expressed, although the offset itself is small.
  yanked.generated_at.offset_seconds = 3600 + 30;
  auto odd = convert_yanked_list(yanked);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), prefix + "timestamp offset of 3630 seconds cannot be written as an RFC 3339 offset");

  // A reader's message is appended unchanged, without position or path.
  const ExecutorError mismatch = hub_schema_mismatch("missing field `manifest_hash`");
  // Calling the helper directly must give the same code and prefix as the failed conversions
  // above, so both kinds of failure look alike to a caller.
  EXPECT_EQ(mismatch.code(), "unavailable.executor.hub_transport");
  EXPECT_EQ(mismatch.message(), prefix + "missing field `manifest_hash`");
  EXPECT_EQ(mismatch.suggested_fix(), "Check connectivity and the hub URL, then retry.");
}

}  // namespace
}  // namespace velmor::executor
