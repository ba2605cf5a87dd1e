// The name and key rules and the payload limits: each rule's order of checks,
// its exact codes and messages, and the details of its size-limit errors.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "engine/validation/chain_verification.h"
#include "engine/validation/link_type_definition.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/payload_limits.h"

namespace velmor::engine {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// A rule under test, seen as text in, verdict out.
using Rule = std::function<std::expected<void, EngineError>(const std::string&)>;

// Validators differ in what they give back on success: a string, a view or a binding target. The
// wrapper drops that value and keeps the verdict, so that one table can hold them all. The
// callable is captured by copy and outlives the call. The local result is not const, so its error
// can be moved out instead of copied.
template <class F>
Rule rule_of(F validate) {
  return [validate](const std::string& text) -> std::expected<void, EngineError> {
    auto result = validate(text);
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  };
}

// One row of the table. The rule text must match a key of rules() exactly, since the test looks it
// up with at(). An accepted row leaves both code and message empty; a refused row gives both in
// full.
struct Case {
  const char* rule;
  std::string input;
  std::string code;  // empty: accepted
  std::string message;
};

// Parentheses matter here: with braces, std::string would prefer its character-list constructor,
// and the count would be taken as a character instead of a length.
std::string repeat(std::size_t n, char c = 'x') { return std::string(n, c); }

// The map is a function-local static, built on the first call and kept until the program ends, so
// the returned reference stays valid. Owned and borrowed forms of a rule get separate entries,
// because they are separate functions that could drift apart.
const std::map<std::string, Rule>& rules() {
  static const std::map<std::string, Rule> table = {
      {"json document id", rule_of([](const std::string& s) { return validate_json_document_id(s); })},
      {"json index name", rule_of([](const std::string& s) { return validate_json_index_name(s); })},
      {"json index name (borrowed)", rule_of([](const std::string& s) { return validate_json_index_name_str(s); })},
      {"json path key", rule_of([](const std::string& s) { return validate_json_path_key(s); })},
      {"graph name", rule_of([](const std::string& s) { return validate_graph_name(s); })},
      {"graph name (borrowed)", rule_of([](const std::string& s) { return validate_graph_name_str(s); })},
      {"node id", rule_of([](const std::string& s) { return validate_node_id(s); })},
      {"edge type", rule_of([](const std::string& s) { return validate_graph_edge_type(s); })},
      {"type name", rule_of([](const std::string& s) { return validate_type_name(s); })},
      {"property name", rule_of([](const std::string& s) { return validate_graph_property_name(s); })},
      {"cardinality", rule_of([](const std::string& s) { return validate_link_cardinality_hint(s); })},
      {"binding key", rule_of([](const std::string& s) {
         // The other three arguments stay fixed, so the verdict depends on the key text alone. The
         // accepted 1024-byte row shows that these fixed values pass on their own.
         return validate_graph_binding_key(PrimitiveKind::Json, std::nullopt, "default", s);
       })},
      {"collection", rule_of([](const std::string& s) { return validate_vector_collection_name(s); })},
      {"vector key", rule_of([](const std::string& s) { return validate_vector_key(s); })},
      {"metadata field", rule_of([](const std::string& s) { return validate_metadata_field_name(s); })},
      {"embedding model", rule_of([](const std::string& s) { return validate_embedding_model(s); })},
      {"event type", rule_of([](const std::string& s) { return validate_event_type(s); })},
      {"event type (borrowed)", rule_of([](const std::string& s) { return validate_event_type_str(s); })},
      {"artifact", rule_of([](const std::string& s) { return validate_artifact_identity_component(s); })},
  };
  return table;
}

// Used for each refused document id row, not just for empty text: control bytes and excess length
// give the same code, and the message tells them apart. These strings must stay above kCases,
// because objects at namespace scope in one file are initialised from top to bottom and the table
// copies their text while it is built.
const std::string kEmptyDoc = "invalid_argument.engine.json_document_id";
const std::string kIndex = "invalid_argument.engine.json_index_name";
const std::string kGraph = "invalid_argument.engine.graph_name";
const std::string kNode = "invalid_argument.engine.graph_node_id";
const std::string kEdge = "invalid_argument.engine.graph_edge_type";
const std::string kType = "invalid_argument.engine.graph_type_name";
const std::string kCollection = "invalid_argument.engine.vector_collection";
const std::string kEventType = "invalid_argument.engine.event_type";
const std::string kModel = "invalid_argument.engine.embedding_model";
// Expected for a hint that has text but is not one of the four spellings. Case, a leading space
// and underscores all count as differences. An empty hint has a message of its own.
const std::string kOneOf = "graph link cardinality must be one of one-to-one, one-to-many, many-to-one, many-to-many";
const std::string kArtifactMessage = "artifact source id is not a valid vector artifact identity component";

// Inputs with a NUL need the s suffix: as a plain literal, "a\0b" would be cut to "a" and
// accepted. Rows that break two rules at once pin the order of the checks. For a graph name, 300
// tabs are whitespace and so count as empty, although they are also too long; 300 bytes of \x01
// are not whitespace, so the length is reported before the control byte. The name "_a/b" breaks
// the reserved rule and the slash rule, and is reported as reserved.
const Case kCases[] = {
    // Identifier rule (JSON ids, index names, path keys): whitespace is a name.
    {"json document id", "   ", "", ""},
    {"json document id", "a\tb\rc\x7f", "", ""},
    {"json document id", "", kEmptyDoc, "JSON document id must not be empty"},
    {"json document id", "a\nb", kEmptyDoc, "JSON document id contains an unsupported control byte"},
    {"json document id", "a\0b"s, kEmptyDoc, "JSON document id contains an unsupported control byte"},
    {"json document id", repeat(65535), "", ""},
    {"json document id", repeat(65536), kEmptyDoc, "JSON document id is too long (65536 bytes; the limit is 65535)"},
    {"json index name", "_age", "invalid_argument.engine.json_index_name_reserved",
     "JSON index name is reserved for engine internals"},
    // Its length check comes before the reserved check.
    {"json index name", "_" + repeat(300), kIndex, "JSON index name is too long (301 bytes; the limit is 256)"},
    {"json index name (borrowed)", "a\nb", kIndex, "JSON index name contains an unsupported control byte"},
    {"json index name (borrowed)", repeat(256), "", ""},
    {"json path key", "", "invalid_argument.engine.json_path", "JSON path key must not be empty"},
    {"json path key", " ", "", ""},

    // Graph name rule: whitespace-only is empty; C0, DEL and C1 refused.
    {"graph name", " \t ", kGraph, "graph name must not be empty"},
    {"graph name", "\u3000\u3000", kGraph, "graph name must not be empty"},
    {"graph name", "a\u0085b", kGraph, "graph name contains an unsupported control byte"},
    {"graph name", "a\x7f", kGraph, "graph name contains an unsupported control byte"},
    {"graph name", "a/b", kGraph, "graph name must not contain `/`"},
    {"graph name", "_a/b", "invalid_argument.engine.graph_name_reserved", "graph name is reserved for engine internals"},
    {"graph name", repeat(257), kGraph, "graph name exceeds the maximum length (257 bytes; the limit is 256)"},
    // Empty before length before control characters.
    {"graph name", repeat(300, '\t'), kGraph, "graph name must not be empty"},
    {"graph name", repeat(300, '\x01'), kGraph, "graph name exceeds the maximum length (300 bytes; the limit is 256)"},
    {"graph name (borrowed)", " padded ", "", ""},
    {"graph name (borrowed)", "\u00e9t\u00e9", "", ""},
    {"node id", repeat(1024), "", ""},
    {"node id", repeat(1025), kNode, "graph node id exceeds the maximum length (1025 bytes; the limit is 1024)"},
    {"node id", "_a/b", "", ""},
    {"node id", "\n", kNode, "graph node id must not be empty"},
    // Printable ASCII is told in one pass: spaces alone are still empty, the
    // ends of the printable range pass, and the bytes just outside take the
    // full rules.
    {"node id", "    ", kNode, "graph node id must not be empty"},
    {"node id", " ~ ", "", ""},
    {"node id", "a\x1f", kNode, "graph node id contains an unsupported control byte"},
    {"node id", "~\x7f", kNode, "graph node id contains an unsupported control byte"},
    {"edge type", "a/b", "", ""},
    {"edge type", "_x", "invalid_argument.engine.graph_edge_type_reserved",
     "graph edge type is reserved for engine internals"},
    {"edge type", "", kEdge, "graph edge type must not be empty"},
    {"type name", "_Person", "invalid_argument.engine.graph_type_name_reserved",
     "graph type name is reserved for engine internals"},
    {"type name", "a\x1f", kType, "graph type name contains an unsupported control byte"},
    {"type name", "Person/Role", "", ""},
    {"property name", " ", "invalid_argument.engine.graph_property_name", "graph property name must not be empty"},
    {"property name", "_internal", "", ""},
    {"binding key", repeat(1024), "", ""},
    {"binding key", repeat(1025), "invalid_argument.engine.graph_binding",
     "graph binding key exceeds the maximum length (1025 bytes; the limit is 1024)"},
    {"binding key", "", "invalid_argument.engine.graph_binding", "graph binding key must not be empty"},
    {"cardinality", "one-to-one", "", ""},
    {"cardinality", "one-to-many", "", ""},
    {"cardinality", "many-to-one", "", ""},
    {"cardinality", "many-to-many", "", ""},
    {"cardinality", "One-to-one", "invalid_argument.engine.graph_type_hint", kOneOf},
    {"cardinality", " one-to-one", "invalid_argument.engine.graph_type_hint", kOneOf},
    {"cardinality", "one_to_one", "invalid_argument.engine.graph_type_hint", kOneOf},
    {"cardinality", "", "invalid_argument.engine.graph_type_hint", "graph link cardinality hint must not be empty"},

    // Bounded text rule: only NUL is refused.
    {"collection", "", kCollection, "vector collection name must not be empty"},
    {"collection", "a\nb", "", ""},
    {"collection", "   ", "", ""},
    {"collection", "a\0b"s, kCollection, "vector collection name contains an unsupported control byte"},
    {"collection", "_docs", "invalid_argument.engine.vector_collection_reserved",
     "vector collection name is reserved for engine internals"},
    {"collection", "_a/b", "invalid_argument.engine.vector_collection_reserved",
     "vector collection name is reserved for engine internals"},
    {"collection", "a/b", kCollection, "vector collection name must not contain `/`"},
    {"collection", repeat(257), kCollection, "vector collection name is too long (257 bytes; the limit is 256)"},
    {"vector key", "", "", ""},
    {"vector key", repeat(1024), "", ""},
    {"vector key", repeat(1025), "invalid_argument.engine.vector_key",
     "vector key is too long (1025 bytes; the limit is 1024)"},
    {"vector key", "\0"s, "invalid_argument.engine.vector_key", "vector key contains an unsupported control byte"},
    {"metadata field", "a.b", "invalid_argument.engine.vector_metadata_field",
     "vector metadata field must be a top-level field name"},
    {"metadata field", "a/b", "invalid_argument.engine.vector_metadata_field",
     "vector metadata field must be a top-level field name"},
    {"metadata field", "", "invalid_argument.engine.vector_metadata_field", "vector metadata field must not be empty"},
    {"metadata field", "score", "", ""},

    // Embedding model: identifier-like, fixed messages.
    {"embedding model", " ", "", ""},
    {"embedding model", "", kModel, "embedding model must not be empty"},
    {"embedding model", "a\nb", kModel, "embedding model contains an unsupported control byte"},
    {"embedding model", repeat(257), kModel, "embedding model is too long (257 bytes; the limit is 256)"},
    {"embedding model", repeat(150) + "\0"s + repeat(149), kModel,
     "embedding model is too long (300 bytes; the limit is 256)"},

    // Event type: whitespace-only is empty, only NUL is a refused byte.
    {"event type", "   ", kEventType, "event type must not be empty"},
    {"event type", "\n\n", kEventType, "event type must not be empty"},
    {"event type", "a\nb", "", ""},
    {"event type", "order", "", ""},
    {"event type", repeat(257), kEventType, "event type exceeds the maximum length (257 bytes; the limit is 256)"},
    {"event type (borrowed)", "a\0"s, kEventType, "event type contains an unsupported control byte"},

    // Artifact source ids: one message for every refusal.
    {"artifact", "", "invalid_argument.engine.vector_artifact", kArtifactMessage},
    {"artifact", repeat(1025), "invalid_argument.engine.vector_artifact", kArtifactMessage},
    {"artifact", "a\0"s, "invalid_argument.engine.vector_artifact", kArtifactMessage},
    {"artifact", repeat(1024), "", ""},
};

// Runs each row through its rule and compares the whole error, not just the code, because several
// refusals of one rule share a code and differ in their message alone.
TEST(NameRules, EveryKindChecksInOrderWithExactTexts) {
  for (const auto& c : kCases) {
    // A misspelt rule name throws from at() and so fails the test; the row cannot be skipped
    // unnoticed.
    const auto& rule = rules().at(c.rule);
    auto result = rule(c.input);
    // The input is named by its size and not printed, since many inputs are hundreds of bytes long
    // or hold control bytes. Accepted rows have no message, so the rule and the size must identify
    // them.
    const std::string label = std::string(c.rule) + " / " + c.message + " / " + std::to_string(c.input.size());
    if (c.code.empty()) {
      EXPECT_TRUE(result.has_value()) << label << ": " << (result ? "" : result.error().message());
      // Accepted rows stop here: the checks below read result.error(), which must not be touched
      // when the result holds a value.
      continue;
    }
    // A fatal assertion, because reading the error of a successful result is undefined. One
    // wrongly accepted row therefore ends the test, while a wrong code or message lets the loop go
    // on to the next row.
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error().code(), c.code) << label;
    EXPECT_EQ(result.error().message(), c.message) << label;
    EXPECT_EQ(result.error().error_class(), ErrorClass::InvalidArgument) << label;
    // Only the size-limit errors carry details.
    if (c.message.find(" bytes; the limit is ") != std::string::npos) {
      // The count is asserted before the two entries are indexed. Just the keys are compared here;
      // the numbers inside the details are checked for one event type in the next test and for the
      // payload limits further down.
      ASSERT_EQ(result.error().details().size(), 2u) << label;
      EXPECT_EQ(result.error().details()[0].key, "actual_bytes");
      EXPECT_EQ(result.error().details()[1].key, "limit_bytes");
    } else {
      EXPECT_TRUE(result.error().details().empty()) << label;
    }
    EXPECT_TRUE(result.error().hints().empty()) << label;
  }
}

// The table above discards accepted values, so this test covers them: nothing is trimmed,
// re-encoded or shortened on the way through.
TEST(NameRules, AcceptedValuesComeBackUnchanged) {
  EXPECT_EQ(validate_graph_name(" g ").value(), " g ");
  EXPECT_EQ(validate_event_type_str("a\nb").value(), "a\nb");
  // KV keys are raw bytes, so a single zero byte is a valid key, whereas the vector key rule
  // refuses the same byte.
  EXPECT_EQ(validate_kv_key(storage::Bytes{0x00}).value(), storage::Bytes{0x00});
  EXPECT_EQ(validate_kv_key_copy(storage::Bytes{0xFF, 0x00}).value(), (storage::Bytes{0xFF, 0x00}));
  // Both forms must refuse an empty key alike. They can share one braced list because they return
  // the same type, which the loop needs to deduce its element type.
  for (auto empty_key : {validate_kv_key(storage::Bytes{}), validate_kv_key_copy(storage::Bytes{})}) {
    ASSERT_FALSE(empty_key.has_value());
    EXPECT_EQ(empty_key.error().code(), "invalid_argument.engine.kv_key");
    EXPECT_EQ(empty_key.error().message(), "KV key must not be empty");
  }
  const auto target = validate_graph_binding_key_str(PrimitiveKind::Event, "main"sv, "s", "k").value();
  // The four parts must land in the order kind, space, source, key. The extra parentheses keep the
  // commas inside the braces from being read as separators of macro arguments.
  EXPECT_EQ(target, (GraphBindingTarget{PrimitiveKind::Event, "main", "s", "k"}));
  // A 300-byte name is 44 over the limit of 256, and the details must give both numbers as decimal
  // text: 300 and 256.
  auto event_type = validate_event_type(repeat(300));
  EXPECT_EQ(event_type.error().details(),
            (std::vector<ErrorDetail>{{"actual_bytes", "300"}, {"limit_bytes", "256"}}));
}

// Encoded, the value takes length + 8 bytes: six for {"a":" and two for "}. The letter x needs no
// escape, so the length can be chosen to hit a limit to the byte.
json::Value object_with_string(std::size_t length) {
  return json::Value(json::Object{{"a", json::Value(std::string(length, 'x'))}});
}

// Levels count the containers, the innermost empty array included: 1 gives [] and 3 gives [[[]]].
// The loop starts at 1 because the first array already exists.
json::Value nested_arrays(std::size_t levels) {
  json::Value v(json::Array{});
  for (std::size_t i = 1; i < levels; ++i) v = json::Value(json::Array{std::move(v)});
  return v;
}

// Event payloads, graph properties and vector metadata go through the same checks and differ in
// codes and wording. The table runs one script over the three of them, so a change to one
// validator that the others do not share shows up here.
TEST(PayloadLimits, ObjectPayloadsTheirThreeChecks) {
  // Each entry pairs a validator with its texts. The code field serves two refusals, a value that
  // is not an object and one that cannot be encoded; excess size has its own code.
  struct PayloadRule {
    std::function<std::expected<json::Value, EngineError>(json::Value)> validate;
    std::string code, too_large_code, not_object, cannot_encode, too_large;
  };
  // The wording is not uniform: metadata says "serialized" where the others say "encoded", and
  // properties take the plural "exceed". The texts are therefore written out in full and not built
  // from a name.
  const PayloadRule payloads[] = {
      {validate_event_payload, "invalid_argument.engine.event_payload",
       "invalid_argument.engine.event_payload_too_large", "event payload must be a JSON object",
       "event payload cannot be encoded: ", "event payload exceeds the maximum encoded size"},
      {validate_graph_properties, "invalid_argument.engine.graph_properties",
       "invalid_argument.engine.graph_properties_too_large", "graph properties must be a JSON object",
       "graph properties cannot be encoded: ", "graph properties exceed the maximum encoded size"},
      {validate_vector_metadata, "invalid_argument.engine.vector_metadata",
       "invalid_argument.engine.vector_metadata_too_large", "vector metadata must be a JSON object",
       "vector metadata cannot be serialized: ", "vector metadata exceeds the maximum encoded size"},
  };
  for (const auto& p : payloads) {
    // An array, a string, a null and a number stand for the values that are not objects. The loop
    // variable is a copy because the elements of a braced list are const; moving straight from
    // them would quietly copy instead.
    for (json::Value not_object : {json::Value(json::Array{}), json::Value("x"), json::Value(), json::Value(1.5)}) {
      auto r = p.validate(std::move(not_object));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), p.code);
      EXPECT_EQ(r.error().message(), p.not_object);
    }
    // {"a":"..."} has 8 bytes around the text: exactly 16 MiB passes, one more byte fails.
    EXPECT_TRUE(p.validate(object_with_string(16777216 - 8)).has_value()) << p.code;
    // One more byte of text than the accepted value above: 16777209 + 8 = 16777217, which is one
    // over the limit.
    auto too_large = p.validate(object_with_string(16777216 - 7));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().code(), p.too_large_code);
    EXPECT_EQ(too_large.error().message(), p.too_large + " (16777217 bytes; the limit is 16777216)");
    EXPECT_EQ(too_large.error().details(),
              (std::vector<ErrorDetail>{{"actual_bytes", "16777217"}, {"limit_bytes", "16777216"}}));

    // The NaN sits inside an object so that the object check passes and the encoder is what
    // refuses it.
    auto non_finite = p.validate(json::Value(json::Object{{"w", json::Value(std::nan(""))}}));
    ASSERT_FALSE(non_finite.has_value());
    EXPECT_EQ(non_finite.error().code(), p.code);
    EXPECT_EQ(non_finite.error().message(), p.cannot_encode + "a NaN or infinite number has no JSON form");

    // Passed by copy, so ok is still intact as the expected side of the comparison. A null member
    // must survive as well; it is a value, not an absent key.
    const json::Value ok(json::Object{{"b", json::Value(std::uint64_t{1})}, {"a", json::Value()}});
    EXPECT_EQ(p.validate(ok).value(), ok);
  }
}

// Unlike the payloads above, a document may have a scalar or an array at its root. Four limits are
// tried here: nesting depth, encoded size, array length and finite numbers.
TEST(PayloadLimits, JsonDocumentDepthSizeAndArrays) {
  // The root container is level 1, so 100 nested arrays are the deepest accepted value and 101 are
  // refused below.
  EXPECT_TRUE(validate_json_document_limits(nested_arrays(100)).has_value());
  EXPECT_TRUE(validate_json_document_limits(json::Value("scalar")).has_value());
  auto too_deep = validate_json_document_limits(nested_arrays(101));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().code(), "invalid_argument.engine.json_document_too_deep");
  EXPECT_EQ(too_deep.error().message(), "JSON document exceeds the maximum nesting depth");

  // An object is a container like an array; a scalar may sit at depth 100.
  json::Value deep_object(json::Object{{"leaf", json::Value(std::uint64_t{1})}});
  // The starting object is the first container and the loop adds 99 more, which makes 100. The
  // leaf number inside the innermost one does not count as a level.
  for (int i = 1; i < 100; ++i) deep_object = json::Value(json::Object{{"k", std::move(deep_object)}});
  EXPECT_TRUE(validate_json_document_limits(deep_object).has_value());
  // One array around the objects brings the count to 101. Arrays and objects thus draw on one
  // shared depth.
  deep_object = json::Value(json::Array{std::move(deep_object)});
  EXPECT_FALSE(validate_json_document_limits(deep_object).has_value());

  // A string at the root encodes to its length plus two quotes: 16777215 + 2 = 16777217 is one
  // byte too many, while the 16777214 tried below encodes to exactly 16777216.
  auto too_large = validate_json_document_limits(json::Value(std::string(16777215, 'x')));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().code(), "invalid_argument.engine.json_document_too_large");
  EXPECT_EQ(too_large.error().message(),
            "JSON document exceeds the maximum encoded size (16777217 bytes; the limit is 16777216)");
  EXPECT_TRUE(validate_json_document_limits(json::Value(std::string(16777214, 'x'))).has_value());

  // The elements are single digits to stay far below the size limit: 1000000 digits, 999999 commas
  // and two brackets make 2000001 bytes. A refusal of the longer array below therefore comes from
  // its element count.
  json::Array million(1000000, json::Value(std::uint64_t{0}));
  // The array is copied in, because million is extended and used again below. Two objects around
  // it make sure that the length check reaches nested arrays and not just the root.
  json::Value holder(json::Object{{"outer", json::Value(json::Object{{"list", json::Value(million)}})}});
  EXPECT_TRUE(validate_json_document_limits(holder).has_value());
  // Element 1000001 is the first one over the limit.
  million.emplace_back(std::uint64_t{0});
  json::Value oversized(json::Object{{"outer", json::Value(json::Object{{"list", json::Value(std::move(million))}})}});
  auto too_long = validate_json_document_limits(oversized);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code(), "invalid_argument.engine.json_array_too_large");
  EXPECT_EQ(too_long.error().message(), "JSON document contains an oversized array");

  // This refusal has a code of its own, json_value, whereas the payload rules report a number that
  // cannot be encoded under their general code.
  auto non_finite = validate_json_document_limits(json::Value(json::Array{json::Value(INFINITY)}));
  ASSERT_FALSE(non_finite.has_value());
  EXPECT_EQ(non_finite.error().code(), "invalid_argument.engine.json_value");
  EXPECT_EQ(non_finite.error().message(), "JSON value cannot be serialized: a NaN or infinite number has no JSON form");
}

// The size is counted without writing the text; it must be the length of
// the text the writer gives, or a payload at the limit would be judged
// wrongly.
TEST(PayloadLimits, CompactSizeIsTheLengthOfTheWrittenText) {
  using json::Value;
  // The values are picked where counting and writing could part: both ends of the integer ranges,
  // negative zero, the smallest positive double, characters that need escapes, a two-byte UTF-8
  // letter, empty containers and an empty key. The spaces after \x07 and \x7f also end those hex
  // escapes; a following d or e would be read as another hex digit.
  const std::vector<Value> values = {
      Value(),
      Value(true),
      Value(false),
      Value(std::uint64_t{0}),
      Value(std::numeric_limits<std::uint64_t>::max()),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(std::int64_t{-7}),
      Value(0.1),
      Value(-0.0),
      Value(1e300),
      Value(5e-324),
      Value(123.5),
      Value(""),
      Value("plain text \xc3\xa9"),
      Value("quote \" backslash \\ newline \n tab \t nul "s + '\0' + " bell \x07 del \x7f end"),
      Value(json::Array{}),
      Value(json::Object{}),
      Value(json::Array{Value(std::uint64_t{1}), Value("a\"b"), Value(json::Array{Value(), Value(json::Object{})})}),
      // Members in the order they are held, not sorted; a key that needs escapes.
      Value(json::Object{{"z", Value(1.5)}, {"a\nb", Value(json::Array{Value(false)})}, {"m", Value(json::Object{{"", Value()}})}}),
  };
  for (const auto& value : values) {
    std::string text;
    // The text is new for each value, so its size is that of this value alone. Members are written
    // in held order, matching the values as they were built.
    json::write_value(text, value, /*sort_keys=*/false);
    EXPECT_EQ(compact_json_size(value).value(), text.size()) << text;
  }
  // The infinity sits two containers down, so the failure has to travel up through the object and
  // the array. The error here compares as bare text without a code; the payload validators put
  // their own prefix before the same words.
  auto non_finite = compact_json_size(Value(json::Array{Value(json::Object{{"x", Value(-INFINITY)}})}));
  ASSERT_FALSE(non_finite.has_value());
  EXPECT_EQ(non_finite.error(), "a NaN or infinite number has no JSON form");
}

// A minimal segment type for this test. The path check is generic and learns about keys through
// the function passed beside the segments, so the test needs no real path type.
struct Segment {
  std::optional<std::string> key;  // none: an index segment
};

TEST(PayloadLimits, JsonPathSegmentsAndKeys) {
  // Returns a pointer to the key inside the segment, or null for an index segment. The parameter
  // has to be a reference: a pointer into a by-value copy would dangle as soon as the lambda
  // returned.
  const auto key_of = [](const Segment& s) { return s.key ? &*s.key : nullptr; };
  EXPECT_TRUE(validate_json_path_limits(std::vector<Segment>{}, key_of).has_value());
  EXPECT_TRUE(validate_json_path_limits(std::vector<Segment>(256, Segment{"k"}), key_of).has_value());
  // 256 segments pass and 257 fail. The keys themselves are valid, so the count alone causes the
  // refusal, and its message carries no numbers, unlike the byte limits.
  auto too_long = validate_json_path_limits(std::vector<Segment>(257, Segment{"k"}), key_of);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code(), "invalid_argument.engine.json_path_too_long");
  EXPECT_EQ(too_long.error().message(), "JSON path has too many segments");

  // The bad key stands after an index segment, which shows that a segment without a key is skipped
  // and does not end the walk. Keys follow the same rule as the JSON path key rows in the table
  // above.
  auto empty_key = validate_json_path_limits(std::vector<Segment>{{"a"}, {std::nullopt}, {""}}, key_of);
  ASSERT_FALSE(empty_key.has_value());
  EXPECT_EQ(empty_key.error().code(), "invalid_argument.engine.json_path");
  EXPECT_EQ(empty_key.error().message(), "JSON path key must not be empty");
  // The accepted path comes back with its index segment still in it, hence two segments and not
  // one.
  EXPECT_EQ(validate_json_path_limits(std::vector<Segment>{{"a"}, {std::nullopt}}, key_of).value().size(), 2u);
}

TEST(PayloadLimits, FiniteNumbers) {
  for (double ok : {0.0, -1.5, std::numeric_limits<double>::max()}) {
    // On success the weight comes back paired with the properties, and first is the weight.
    auto r = validate_graph_edge_weight(ok, json::Value(json::Object{}));
    ASSERT_TRUE(r.has_value()) << ok;
    EXPECT_EQ(r->first, ok);
  }
  // INFINITY is a float constant. The casts give the list a single element type, double, without
  // which the loop could not deduce one.
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    auto r = validate_graph_edge_weight(bad, json::Value(json::Object{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "invalid_argument.engine.graph_edge_weight");
    EXPECT_EQ(r.error().message(), "graph edge weight must be finite");
  }

  const std::string dimension = "vector embedding dimension is outside the supported range";
  const std::string non_finite = "vector embedding contains a non-finite value";
  // An embedding must have from 1 to 32768 elements. The empty one and the one with 32769 get the
  // same message, which does not tell which end was crossed.
  EXPECT_EQ(validate_vector_embedding({}).error().message(), dimension);
  EXPECT_EQ(validate_vector_embedding(std::vector<float>(32769, 1.0f)).error().message(), dimension);
  EXPECT_TRUE(validate_vector_embedding(std::vector<float>(32768, 1.0f)).has_value());
  // The NaN is in the middle, between two ordinary numbers, so a check of the first or last
  // element alone would miss it.
  EXPECT_EQ(validate_vector_embedding({1.0f, NAN, 2.0f}).error().message(), non_finite);
  EXPECT_EQ(validate_vector_embedding({-INFINITY}).error().code(), "invalid_argument.engine.vector_embedding");
  // The dimension is checked first.
  std::vector<float> long_and_bad(32769, NAN);
  // This vector breaks both rules, being one element too long and full of NaN, and the dimension
  // message is the one reported.
  EXPECT_EQ(validate_vector_embedding(long_and_bad).error().message(), dimension);
}

TEST(LinkTypeDefinition, CardinalityThenPropertyNames) {
  using Props = std::vector<std::pair<std::string, int>>;
  // The property definition type is a template parameter. Plain int serves here, and its numbers
  // show which of the two "since" entries survived.
  auto ok = validate_link_type_definition<int>("knows", "Person", "Person", "many-to-many",
                                               Props{{"since", 1}, {"weight", 2}, {"since", 3}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->name, "knows");
  // Ordered by name; a repeated name keeps its later definition.
  EXPECT_EQ(ok->properties, (std::map<std::string, int>{{"since", 3}, {"weight", 2}}));

  // The reserved-looking name and the two empty type names are accepted: this function checks the
  // cardinality and the property names and leaves the link and type names to its callers. A
  // missing cardinality is accepted too.
  EXPECT_TRUE(validate_link_type_definition<int>("_x", "", "", std::nullopt, Props{}).has_value());
  // Both the hint "one" and the blank property name are wrong. The hint is reported, so it is
  // checked before the properties.
  auto bad_hint = validate_link_type_definition<int>("l", "A", "B", "one", Props{{" ", 1}});
  ASSERT_FALSE(bad_hint.has_value());
  EXPECT_EQ(bad_hint.error().code(), "invalid_argument.engine.graph_type_hint");
  // The first property is valid, so the loop has to go on to the second. A tab within a name is a
  // control byte, whereas a name of nothing but whitespace would be reported as empty.
  auto bad_property = validate_link_type_definition<int>("l", "A", "B", std::nullopt, Props{{"ok", 1}, {"a\tb", 2}});
  ASSERT_FALSE(bad_property.has_value());
  EXPECT_EQ(bad_property.error().code(), "invalid_argument.engine.graph_property_name");
  EXPECT_EQ(bad_property.error().message(), "graph property name contains an unsupported control byte");
}

// The two counts have the same kind of type and would be easy to swap, so they are given different
// values, 10 and 4. A default-built record counts as valid; failure has to be set explicitly.
TEST(ChainVerification, FailureRecord) {
  const ChainVerification failed = chain_verification_failure(10, 4, "hash mismatch");
  EXPECT_EQ(failed, (ChainVerification{false, 10, 4, "hash mismatch"}));
  EXPECT_EQ(ChainVerification{}.valid, true);
}

}  // namespace
}  // namespace velmor::engine
