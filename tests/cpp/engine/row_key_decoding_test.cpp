// Decoding stored row keys: round trips of every keyed family, and the
// data_loss code and fixed message of each way a stored key can be damaged.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/persistence/control_keys.h"
#include "engine/persistence/key_components.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"
#include "key_test_support.h"

namespace velmor::engine {
namespace {

using storage::Bytes;
using testing::concat;
using testing::hex_bytes;
using namespace std::string_view_literals;

// Builds row keys, both correct and damaged ones, and checks what each decoder returns or which
// code and message it fails with. A row key here is a format byte, a family byte, a two-byte
// length with the space name, and then a suffix whose shape depends on the family. Text components
// in a suffix carry a two-byte length, high byte first, so key_of can append a raw tail to imitate
// a cut or overlong key. The prefix is checked before the suffix is read, so the fault tests keep
// the prefix right and damage one thing behind it. Where a key has two faults, the test pins which
// one is reported.
constexpr std::string_view kDefaultSpaceName = "default";

// A key of the family in kDefaultSpaceName whose suffix is the given components, each
// written as a text component.
Bytes key_of(RowFamily family, std::initializer_list<std::string_view> components, std::string_view tail = {}) {
  Bytes suffix;
  // Each component goes in as its length and then its text: "g" becomes 00 01 67. Nothing here
  // applies the naming rules that the decoders check, so empty, blank or non-UTF-8 components can
  // be stored.
  for (auto c : components) append_text_component(suffix, c, "test component");
  // The tail gets no length of its own. After complete components it is a run of trailing bytes; a
  // tail of 00 alone is half a length field.
  append_raw(suffix, tail);
  return build_row_key(family, kDefaultSpaceName, suffix);
}

template <class T>
void expect_data_loss(const std::expected<T, EngineError>& result, std::string_view code, std::string_view message,
                      const std::string& label = {}) {
  // ASSERT returns from this helper only, so the calling test goes on with its next check. The
  // label tells apart calls made in a loop.
  ASSERT_FALSE(result.has_value()) << label;
  EXPECT_EQ(result.error().code(), code) << label;
  EXPECT_EQ(result.error().message(), message) << label;
  EXPECT_EQ(result.error().error_class(), ErrorClass::DataLoss) << label;
  // The stored bytes are not handed out with the error: the code and the fixed message are all a
  // caller gets.
  EXPECT_TRUE(result.error().details().empty()) << label;
  EXPECT_TRUE(result.error().hints().empty()) << label;
}

TEST(RowKeyDecoding, RoundTripsOfEveryKeyedFamily) {
  // The KV key is raw bytes up to the end of the row key, with no length in front, and may hold a
  // zero byte. The sv suffix keeps that byte, where a plain literal taken as a C string would end
  // at it.
  EXPECT_EQ(decode_kv_row_key(kDefaultSpaceName, build_row_key(RowFamily::KvPair, kDefaultSpaceName, "\0k"sv)).value(),
            storage::bytes_of("\0k"sv));
  EXPECT_EQ(decode_json_row_key(kDefaultSpaceName, build_row_key(RowFamily::JsonDocument, kDefaultSpaceName, "doc 1")).value(), "doc 1");
  EXPECT_EQ(decode_json_index_definition_key(kDefaultSpaceName, json_index_key(RowFamily::JsonIndexDefinition, kDefaultSpaceName, "age"))
                .value(),
            "age");
  EXPECT_EQ(decode_vector_row_key(kDefaultSpaceName, vector_row_key(kDefaultSpaceName, "docs", "k/1")).value(),
            (VectorRowKeyParts{"docs", "k/1"}));
  // An empty vector key decodes, because the collection's length tells where the key starts even
  // when nothing follows.
  EXPECT_EQ(decode_vector_row_key(kDefaultSpaceName, vector_row_key(kDefaultSpaceName, "docs", "")).value(),
            (VectorRowKeyParts{"docs", ""}));
  EXPECT_EQ(decode_vector_collection_row_key(kDefaultSpaceName, vector_collection_row_key(kDefaultSpaceName, "docs")).value(), "docs");
  // All eight bytes of this number differ, so a decoder that read them in the wrong order would
  // give another value.
  EXPECT_EQ(decode_event_row_key(kDefaultSpaceName, build_row_key(RowFamily::Event, kDefaultSpaceName,
                                                       storage::BytesView(sequence_bytes(0x0102030405060708))))
                .value(),
            0x0102030405060708u);
  EXPECT_EQ(decode_graph_metadata_row_key(kDefaultSpaceName, graph_metadata_row_key(kDefaultSpaceName, "g")).value(), "g");
  EXPECT_EQ(decode_graph_ontology_row_key(kDefaultSpaceName, graph_ontology_row_key(kDefaultSpaceName, "g")).value(), "g");
  EXPECT_EQ(decode_graph_node_row_key(kDefaultSpaceName, graph_node_row_key(kDefaultSpaceName, "g", "n 1")).value(),
            (GraphNodeKeyParts{"g", "n 1"}));
  // The slash in the edge type survives because components are separated by their lengths and not
  // by a delimiter.
  EXPECT_EQ(decode_graph_edge_row_key(kDefaultSpaceName, graph_out_edge_row_key(kDefaultSpaceName, "g", "a", "x/y", "b"),
                                      RowFamily::GraphOutEdge, kGraphEdgeKeyCode, kGraphEdgeKeyNotValid)
                .value(),
            (GraphEdgeKeyParts{"g", "a", "x/y", "b"}));
  // The parts come back in the order in which the key holds them. The decoder does not turn a
  // reverse edge round, so b stays in front of a.
  EXPECT_EQ(decode_graph_edge_row_key(kDefaultSpaceName, graph_reverse_edge_row_key(kDefaultSpaceName, "g", "b", "x", "a"),
                                      RowFamily::GraphReverseEdge, kGraphReverseEdgeKeyCode,
                                      kGraphReverseEdgeKeyNotValid)
                .value(),
            (GraphEdgeKeyParts{"g", "b", "x", "a"}));
  EXPECT_EQ(decode_graph_type_index_row_key(kDefaultSpaceName, graph_type_index_row_key(kDefaultSpaceName, "g", "Person", "n")).value(),
            (GraphTypeIndexKeyParts{"g", "Person", "n"}));

  // The bound space, "other", belongs to the target and is independent of the space the row itself
  // lives in, which is the default one here.
  const GraphBindingTarget with_branch{PrimitiveKind::Vector, "feature-1", "other", "col/key"};
  EXPECT_EQ(decode_graph_binding_row_key(kDefaultSpaceName, graph_binding_row_key(kDefaultSpaceName, with_branch, "g", "n")).value(),
            (GraphBindingKeyParts{with_branch, "g", "n"}));
  // With no branch the target comes back as nullopt and not as an empty string. In the key this is
  // an empty branch component, as the fault test for bindings shows.
  const GraphBindingTarget without_branch{PrimitiveKind::Kv, std::nullopt, "default", "k1"};
  EXPECT_EQ(decode_graph_binding_row_key(kDefaultSpaceName, graph_binding_row_key(kDefaultSpaceName, without_branch, "g", "n")).value(),
            (GraphBindingKeyParts{without_branch, "g", "n"}));

  // This key has no selected space to be checked against: the decoder takes only the key and
  // returns the space it finds in it.
  EXPECT_EQ(decode_vector_index_manifest_key(vector_index_manifest_key("docs space", "docs")).value(),
            (VectorIndexManifestKeyParts{"docs space", "docs"}));
}

// Every decoder refuses keys of another space, family or shape with its one
// not-valid message.
TEST(RowKeyDecoding, PrefixCheckFailuresShareTheFamilyMessage) {
  // One row of the table: which family to build keys for, and the code and message its decoder
  // must give. The function type hides that the decoders return different value types.
  struct Decoder {
    RowFamily family;
    std::string_view code;
    std::string_view message;
    std::function<bool(std::string_view, const Bytes&, std::string_view*, std::string_view*)> fails;
  };
  // Turns a decoder into a function that returns true when decoding failed and passes out the code
  // and message.
  const auto wrap = [](auto decode) {
    return [decode](std::string_view space, const Bytes& key, std::string_view* code, std::string_view* message) {
      auto result = decode(space, key);
      if (result) return false;
      // The result is gone when this lambda returns, while the caller still looks at the views, so
      // the texts are kept in statics. They are overwritten by later calls, possibly also through
      // another decoder of the same type, so the views must be compared before the next call.
      static thread_local std::string code_text, message_text;
      code_text = result.error().code();
      message_text = result.error().message();
      *code = code_text;
      *message = message_text;
      return true;
    };
  };
  const Decoder decoders[] = {
      {RowFamily::KvPair, kKvKeyCode, "stored KV row key is not valid for the selected product space",
       wrap(decode_kv_row_key)},
      {RowFamily::JsonDocument, kJsonKeyCode, "stored JSON row key is not valid for the selected product space",
       wrap(decode_json_row_key)},
      {RowFamily::JsonIndexDefinition, kJsonIndexKeyCode,
       "stored JSON index metadata key is not valid for the selected product space",
       wrap(decode_json_index_definition_key)},
      {RowFamily::VectorRecord, kVectorKeyCode, "stored vector row key is not valid for the selected product space",
       wrap(decode_vector_row_key)},
      {RowFamily::VectorCollection, kVectorCollectionKeyCode,
       "stored vector collection row key is not valid for the selected product space",
       wrap(decode_vector_collection_row_key)},
      {RowFamily::Event, kEventKeyCode, "stored event row key is not valid for the selected product space",
       wrap(decode_event_row_key)},
      {RowFamily::GraphMetadata, kGraphKeyCode,
       "stored graph metadata row key is not valid for the selected product space",
       wrap(decode_graph_metadata_row_key)},
      {RowFamily::GraphOntology, kGraphKeyCode,
       "stored graph ontology row key is not valid for the selected product space",
       wrap(decode_graph_ontology_row_key)},
      {RowFamily::GraphNode, kGraphNodeKeyCode, "stored graph node row key is not valid for the selected product space",
       wrap(decode_graph_node_row_key)},
      {RowFamily::GraphOutEdge, kGraphEdgeKeyCode, kGraphEdgeKeyNotValid,
       wrap([](std::string_view s, const Bytes& k) {
         // The edge decoder serves two families and takes the family, code and message as
         // arguments; the lambda fixes them so that it fits the table's form.
         return decode_graph_edge_row_key(s, k, RowFamily::GraphOutEdge, kGraphEdgeKeyCode, kGraphEdgeKeyNotValid);
       })},
      {RowFamily::GraphReverseEdge, kGraphReverseEdgeKeyCode, kGraphReverseEdgeKeyNotValid,
       wrap([](std::string_view s, const Bytes& k) {
         return decode_graph_edge_row_key(s, k, RowFamily::GraphReverseEdge, kGraphReverseEdgeKeyCode,
                                          kGraphReverseEdgeKeyNotValid);
       })},
      {RowFamily::GraphTypeIndex, kGraphTypeIndexKeyCode,
       "stored graph type index row key is not valid for the selected product space",
       wrap(decode_graph_type_index_row_key)},
      {RowFamily::GraphBinding, kGraphBindingKeyCode,
       "stored graph binding row key is not valid for the selected product space",
       wrap(decode_graph_binding_row_key)},
  };
  for (const auto& d : decoders) {
    // One complete component, length 1 and the letter "a". The damaged keys below carry it so that
    // they do not fail merely for ending after the space name.
    const Bytes good_suffix = hex_bytes("00 01 61");
    // A key that ends right after the space name. It is well formed as a prefix, but each family
    // in the table refuses it with the same message as a wrong prefix.
    const Bytes family_prefix = build_row_key(d.family, kDefaultSpaceName);
    Bytes wrong_format = build_row_key(d.family, kDefaultSpaceName, good_suffix);
    // Byte 0 is the format, 0x01 in a correct key. Only this byte changes, so the failure can come
    // from nothing else.
    wrong_format[0] = 0x02;
    Bytes overrun = build_row_key(d.family, kDefaultSpaceName, good_suffix);
    // Index 3 is the low byte of the space's length, after the format, the family and the high
    // byte. Only 10 bytes follow it, 7 of the name and 3 of the suffix, so a decoder that trusted
    // the 64 would read past the end.
    overrun[3] = 0x40;  // claims a 64-byte space
    // Names one letter longer and one shorter than "default" make sure that the space is compared
    // as a whole and not just by its beginning. The other family is KV, except for KV itself,
    // which gets JSON.
    const std::pair<const char*, Bytes> bad_keys[] = {
        {"empty", Bytes{}},
        {"three bytes", Bytes{0x01, static_cast<std::uint8_t>(d.family), 0x00}},
        {"family prefix only", family_prefix},
        {"format byte", wrong_format},
        {"other family", build_row_key(d.family == RowFamily::KvPair ? RowFamily::JsonDocument : RowFamily::KvPair,
                                       kDefaultSpaceName, good_suffix)},
        {"space is a longer name", build_row_key(d.family, "defaults", good_suffix)},
        {"space is a shorter name", build_row_key(d.family, "defaul", good_suffix)},
        {"space length overruns the key", overrun},
    };
    for (const auto& [label, key] : bad_keys) {
      std::string_view code, message;
      // ASSERT stands in the test body itself, so one decoder that accepts a bad key ends the
      // whole test. It also guards the lines below, because the views are filled only on failure.
      ASSERT_TRUE(d.fails(kDefaultSpaceName, key, &code, &message)) << d.message << " / " << label;
      EXPECT_EQ(code, d.code) << label;
      EXPECT_EQ(message, d.message) << label;
    }
  }
}

TEST(RowKeyDecoding, EventSequenceMustBeEightBytes) {
  // The round brackets make n bytes of 0x01, not a list of two. Length 0 is left out because such
  // a key ends at the family prefix and gets the not-valid message instead.
  for (std::size_t n : {1u, 7u, 9u}) {
    expect_data_loss(decode_event_row_key(kDefaultSpaceName, build_row_key(RowFamily::Event, kDefaultSpaceName, Bytes(n, 0x01))),
                     kEventKeyCode, "stored event row key has an invalid sequence length", std::to_string(n));
  }
  // Eight bytes of 0xFF decode to the largest number, so no sequence value is set apart as
  // invalid.
  EXPECT_EQ(decode_event_row_key(kDefaultSpaceName, build_row_key(RowFamily::Event, kDefaultSpaceName, Bytes(8, 0xFF))).value(),
            UINT64_MAX);
}

TEST(RowKeyDecoding, GraphNodeKeyFaultsInReadingOrder) {
  const std::string_view code = kGraphNodeKeyCode;
  // A single zero byte is half of a length field. The sv suffix is needed here too, or the tail
  // would be empty and the prefix check would refuse the key first.
  expect_data_loss(decode_graph_node_row_key(kDefaultSpaceName, key_of(RowFamily::GraphNode, {}, "\x00"sv)), code,
                   "stored graph node row key is missing a graph name");
  // The length claims five bytes and only "gr" follows. A component that is cut short gets the
  // same message as one that is absent.
  expect_data_loss(decode_graph_node_row_key(kDefaultSpaceName, key_of(RowFamily::GraphNode, {}, "\x00\x05gr"sv)), code,
                   "stored graph node row key is missing a graph name");
  expect_data_loss(decode_graph_node_row_key(kDefaultSpaceName, key_of(RowFamily::GraphNode, {"g"})), code,
                   "stored graph node row key is missing a node id");
  // Both components are complete and fine, so the one extra byte is the only fault.
  expect_data_loss(decode_graph_node_row_key(kDefaultSpaceName, key_of(RowFamily::GraphNode, {"g", "n"}, "x")), code,
                   "stored graph node row key has trailing bytes");
  // Not UTF-8: one message for every family and component.
  expect_data_loss(decode_graph_node_row_key(kDefaultSpaceName, key_of(RowFamily::GraphNode, {"\xff\xfe", "n"})), code,
                   "stored vector row key field is not valid UTF-8");
  // An empty component reads fine and then fails its rule.
  expect_data_loss(decode_graph_node_row_key(kDefaultSpaceName, key_of(RowFamily::GraphNode, {"", "n"})), code,
                   "stored graph node row key contains an invalid graph name");
  // A single blank is a component of length 1, so it reads without trouble and only the rule for
  // node ids refuses it.
  expect_data_loss(decode_graph_node_row_key(kDefaultSpaceName, key_of(RowFamily::GraphNode, {"g", " "})), code,
                   "stored graph node row key contains an invalid node id");
  // Trailing bytes are reported before any rule runs.
  expect_data_loss(decode_graph_node_row_key(kDefaultSpaceName, key_of(RowFamily::GraphNode, {"_bad", "n"}, "x")), code,
                   "stored graph node row key has trailing bytes");
}

TEST(RowKeyDecoding, GraphEdgeAndTypeIndexFaults) {
  // Both lambdas call the same decoder with a different family and code, so the tests below can
  // show which texts the two families share.
  const auto out_edge = [](const Bytes& key) {
    return decode_graph_edge_row_key(kDefaultSpaceName, key, RowFamily::GraphOutEdge, kGraphEdgeKeyCode, kGraphEdgeKeyNotValid);
  };
  const auto reverse_edge = [](const Bytes& key) {
    return decode_graph_edge_row_key(kDefaultSpaceName, key, RowFamily::GraphReverseEdge, kGraphReverseEdgeKeyCode,
                                     kGraphReverseEdgeKeyNotValid);
  };
  const std::string_view code = kGraphEdgeKeyCode;
  expect_data_loss(out_edge(key_of(RowFamily::GraphOutEdge, {}, "\x00"sv)), code,
                   "stored graph edge row key is missing a graph");
  // The same message stands for either end of the edge. With only the graph present the first node
  // id is missing; with graph, node and type present it is the second.
  expect_data_loss(out_edge(key_of(RowFamily::GraphOutEdge, {"g"})), code,
                   "stored graph edge row key is missing a node id");
  expect_data_loss(out_edge(key_of(RowFamily::GraphOutEdge, {"g", "a"})), code,
                   "stored graph edge row key is missing an edge type");
  expect_data_loss(out_edge(key_of(RowFamily::GraphOutEdge, {"g", "a", "x"})), code,
                   "stored graph edge row key is missing a node id");
  expect_data_loss(out_edge(key_of(RowFamily::GraphOutEdge, {"g", "a", "x", "b"}, "z")), code,
                   "stored graph edge row key has trailing bytes");
  // A slash is refused in a graph name although the round trip above accepts one in an edge type,
  // so each component has its own rule. All four components are present here, so the failure comes
  // from the rule and not from reading.
  expect_data_loss(out_edge(key_of(RowFamily::GraphOutEdge, {"g/h", "a", "x", "b"})), code,
                   "stored graph edge key contains an invalid graph name");
  expect_data_loss(out_edge(key_of(RowFamily::GraphOutEdge, {"g", "", "x", "b"})), code,
                   "stored graph edge key contains an invalid node id");
  expect_data_loss(out_edge(key_of(RowFamily::GraphOutEdge, {"g", "a", "_x", "b"})), code,
                   "stored graph edge key contains an invalid edge type");
  // The second node id is held to the same rule as the first; a tab alone does not pass.
  expect_data_loss(out_edge(key_of(RowFamily::GraphOutEdge, {"g", "a", "x", "\t"})), code,
                   "stored graph edge key contains an invalid node id");
  // The reverse family carries its own code on every error, with the shared messages.
  expect_data_loss(reverse_edge(key_of(RowFamily::GraphReverseEdge, {"g", "a", "x", "b"}, "z")),
                   kGraphReverseEdgeKeyCode, "stored graph edge row key has trailing bytes");
  // The byte 0xC0 does not occur in valid UTF-8. The text is the shared one that speaks of a
  // vector key, but the code still tells the reverse family, so code and message have to be
  // compared together.
  expect_data_loss(reverse_edge(key_of(RowFamily::GraphReverseEdge, {"g", "a", "\xc0", "b"})),
                   kGraphReverseEdgeKeyCode, "stored vector row key field is not valid UTF-8");

  const std::string_view type_code = kGraphTypeIndexKeyCode;
  // The components are graph, object type and node id. Leaving them off from the end shows which
  // one the decoder names as missing.
  expect_data_loss(decode_graph_type_index_row_key(kDefaultSpaceName, key_of(RowFamily::GraphTypeIndex, {"g"})), type_code,
                   "stored graph type index row key is missing an object type");
  expect_data_loss(decode_graph_type_index_row_key(kDefaultSpaceName, key_of(RowFamily::GraphTypeIndex, {"g", "T"})),
                   type_code, "stored graph type index row key is missing a node id");
  expect_data_loss(decode_graph_type_index_row_key(kDefaultSpaceName, key_of(RowFamily::GraphTypeIndex, {"g", "_T", "n"})),
                   type_code, "stored graph type index row key contains an invalid object type");
  expect_data_loss(decode_graph_type_index_row_key(kDefaultSpaceName, key_of(RowFamily::GraphTypeIndex, {"g", "T", "n"}, "!")),
                   type_code, "stored graph type index row key has trailing bytes");

  // Metadata and ontology keys share one code and differ in the message, so only the text tells
  // which of the two decoders failed.
  expect_data_loss(decode_graph_metadata_row_key(kDefaultSpaceName, key_of(RowFamily::GraphMetadata, {"g"}, "!")),
                   kGraphKeyCode, "stored graph metadata row key has trailing bytes");
  expect_data_loss(decode_graph_ontology_row_key(kDefaultSpaceName, key_of(RowFamily::GraphOntology, {"_g"})), kGraphKeyCode,
                   "stored graph ontology row key contains an invalid graph name");
  expect_data_loss(decode_graph_ontology_row_key(kDefaultSpaceName, key_of(RowFamily::GraphOntology, {}, "\x00"sv)),
                   kGraphKeyCode, "stored graph ontology row key is missing a graph name");
}

TEST(RowKeyDecoding, GraphBindingKeyFaults) {
  const std::string_view code = kGraphBindingKeyCode;
  // The components are, in order, primitive kind, branch, bound space, bound key, graph name and
  // node id. Each case below ends early or spoils one of them.
  const auto decode = [](std::initializer_list<std::string_view> components, std::string_view tail = {}) {
    return decode_graph_binding_row_key(kDefaultSpaceName, key_of(RowFamily::GraphBinding, components, tail));
  };
  expect_data_loss(decode({}, "\x00"sv), code, "stored graph binding row key is missing primitive kind");
  // Kind names match with their case: "kv" is known and "KV" is not.
  expect_data_loss(decode({"KV", "", "default", "k", "g", "n"}), code,
                   "stored graph binding row key contains an unknown primitive kind");
  expect_data_loss(decode({"kv"}), code, "stored graph binding row key is missing branch");
  expect_data_loss(decode({"kv", "_main", "default", "k", "g", "n"}), code,
                   "stored graph binding row key contains an invalid branch");
  // An empty branch is valid and means no branch, so the decoder moves on and reports the bound
  // space as the missing part.
  expect_data_loss(decode({"kv", ""}), code, "stored graph binding row key is missing bound space");
  // A reserved-looking name such as _system_ is refused as a bound space even though the row's own
  // space is correct.
  expect_data_loss(decode({"kv", "", "_system_", "k", "g", "n"}), code,
                   "stored graph binding row key contains an invalid bound space");
  expect_data_loss(decode({"kv", "", "default"}), code, "stored graph binding row key is missing bound key");
  // A blank bound key fails as an invalid target, a message of its own that does not mention the
  // key.
  expect_data_loss(decode({"kv", "", "default", " ", "g", "n"}), code,
                   "stored graph binding row key contains an invalid target");
  expect_data_loss(decode({"kv", "", "default", "k"}), code, "stored graph binding row key is missing a graph name");
  expect_data_loss(decode({"kv", "", "default", "k", "g"}), code, "stored graph binding row key is missing a node id");
  expect_data_loss(decode({"kv", "", "default", "k", "g", "n"}, "x"), code,
                   "stored graph binding row key has trailing bytes");
  expect_data_loss(decode({"kv", "", "default", "k", "a/b", "n"}), code,
                   "stored graph binding row key contains an invalid graph name");
  expect_data_loss(decode({"kv", "", "default", "k", "g", ""}), code,
                   "stored graph binding row key contains an invalid node id");
  // Reads and rules interleave: a bad kind is reported even when later components are missing.
  expect_data_loss(decode({"Kv"}), code, "stored graph binding row key contains an unknown primitive kind");
}

TEST(RowKeyDecoding, VectorJsonAndIndexKeyFaults) {
  // Whatever follows the collection name is the vector key; there is no trailing check.
  EXPECT_EQ(decode_vector_row_key(kDefaultSpaceName, key_of(RowFamily::VectorRecord, {"docs"}, "\x01\x02z")).value(),
            (VectorRowKeyParts{"docs", "\x01\x02z"}));
  expect_data_loss(decode_vector_row_key(kDefaultSpaceName, key_of(RowFamily::VectorRecord, {}, "\x00"sv)), kVectorKeyCode,
                   "stored vector row key is missing a collection name");
  // The vector key's UTF-8 check comes before both rules.
  expect_data_loss(decode_vector_row_key(kDefaultSpaceName, key_of(RowFamily::VectorRecord, {"_docs"}, "\xff")),
                   kVectorKeyCode, "stored vector row key contains a non-UTF-8 vector key");
  expect_data_loss(decode_vector_row_key(kDefaultSpaceName, key_of(RowFamily::VectorRecord, {"_docs"}, "k")), kVectorKeyCode,
                   "stored vector row key contains an invalid collection name");
  // The key is plain letters, so its 1025 bytes are the only thing wrong with it. The temporary
  // string lives until the call is over, and key_of has copied it by then.
  expect_data_loss(decode_vector_row_key(kDefaultSpaceName, key_of(RowFamily::VectorRecord, {"docs"}, std::string(1025, 'k'))),
                   kVectorKeyCode, "stored vector row key contains an invalid vector key");

  // The same half length field is called truncated here, where the vector row decoder above speaks
  // of a missing collection name.
  expect_data_loss(decode_vector_collection_row_key(kDefaultSpaceName, key_of(RowFamily::VectorCollection, {}, "\x00"sv)),
                   kVectorCollectionKeyCode, "stored vector collection row key is truncated");
  expect_data_loss(decode_vector_collection_row_key(kDefaultSpaceName, key_of(RowFamily::VectorCollection, {"docs"}, "x")),
                   kVectorCollectionKeyCode, "stored vector collection row key has trailing bytes");
  expect_data_loss(decode_vector_collection_row_key(kDefaultSpaceName, key_of(RowFamily::VectorCollection, {"a/b"})),
                   kVectorCollectionKeyCode, "stored vector collection row key contains an invalid collection name");

  // The byte 0xC3 begins a two-byte UTF-8 character and nothing follows it. The line feed in the
  // next case is valid UTF-8, so that key fails the rule for document ids instead.
  expect_data_loss(decode_json_row_key(kDefaultSpaceName, build_row_key(RowFamily::JsonDocument, kDefaultSpaceName, "\xc3")), kJsonKeyCode,
                   "stored JSON row key is not valid UTF-8");
  expect_data_loss(decode_json_row_key(kDefaultSpaceName, build_row_key(RowFamily::JsonDocument, kDefaultSpaceName, "a\nb")), kJsonKeyCode,
                   "stored JSON row key is not a valid document id");

  const std::string_view index_code = kJsonIndexKeyCode;
  // Takes the suffix as raw bytes, so the length field is written out in each case and can
  // disagree with the text behind it.
  const auto index_key = [](std::string_view suffix) {
    return build_row_key(RowFamily::JsonIndexDefinition, kDefaultSpaceName, suffix);
  };
  expect_data_loss(decode_json_index_definition_key(kDefaultSpaceName, index_key("\x00"sv)), index_code,
                   "stored JSON index metadata key is truncated");
  // The literal is split because a hex escape runs on through hex digits: "\x09age" would take the
  // a into the escape. The length then claims nine bytes and three follow.
  expect_data_loss(decode_json_index_definition_key(kDefaultSpaceName, index_key("\x00\x09" "age"sv)), index_code,
                   "stored JSON index metadata key is truncated");
  // The length 3 covers "age" and leaves the x over, so the name itself is read without a fault.
  expect_data_loss(decode_json_index_definition_key(kDefaultSpaceName, index_key("\x00\x03" "agex"sv)), index_code,
                   "stored JSON index metadata key has trailing bytes");
  expect_data_loss(decode_json_index_definition_key(kDefaultSpaceName, index_key("\x00\x01\xff"sv)), index_code,
                   "stored JSON index metadata key is not valid UTF-8");
  expect_data_loss(decode_json_index_definition_key(kDefaultSpaceName, index_key("\x00\x02_a"sv)), index_code,
                   "stored JSON index metadata key is not a valid index name");

  // The KV key rule cannot fail after the prefix check, which already refuses an empty key.
  expect_data_loss(decode_kv_row_key(kDefaultSpaceName, build_row_key(RowFamily::KvPair, kDefaultSpaceName)), kKvKeyCode,
                   "stored KV row key is not valid for the selected product space");
}

TEST(RowKeyDecoding, VectorIndexManifestKeyFaults) {
  const std::string_view code = kVectorIndexManifestKeyCode;
  // Manifest keys have a fixed prefix of their own instead of the family and space header, so
  // key_of cannot build them.
  const auto key = [](std::initializer_list<std::string_view> components, std::string_view tail = {}) {
    Bytes out(kVectorIndexManifestKeyPrefix.begin(), kVectorIndexManifestKeyPrefix.end());
    for (auto c : components) append_text_component(out, c, "test component");
    append_raw(out, tail);
    return out;
  };
  expect_data_loss(decode_vector_index_manifest_key(storage::bytes_of("\x01vector:index-manifest"sv)), code,
                   "stored vector index manifest key has an invalid prefix");
  // A key of another kind, built by its own function, must be refused by the prefix and not be
  // read as a manifest with odd components.
  expect_data_loss(decode_vector_index_manifest_key(space_record_key("default")), code,
                   "stored vector index manifest key has an invalid prefix");
  // The bare prefix passes the prefix check, so the failure moves on to the first component. With
  // one component present it moves on to the collection name.
  expect_data_loss(decode_vector_index_manifest_key(key({})), code,
                   "stored vector index manifest key is missing a product space");
  expect_data_loss(decode_vector_index_manifest_key(key({"default"})), code,
                   "stored vector index manifest key is missing a collection name");
  expect_data_loss(decode_vector_index_manifest_key(key({"default", "docs"}, "x")), code,
                   "stored vector index manifest key has trailing bytes");
  // Both components are complete, so these two cases reach the rules. A leading underscore is
  // refused in either place, while the blank in "docs space" passed in the round trip.
  expect_data_loss(decode_vector_index_manifest_key(key({"_private", "docs"})), code,
                   "stored vector index manifest key contains an invalid product space");
  expect_data_loss(decode_vector_index_manifest_key(key({"default", "_docs"})), code,
                   "stored vector index manifest key contains an invalid collection name");
}

}  // namespace
}  // namespace velmor::engine
