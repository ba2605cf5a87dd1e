// Stored graph records: the exact bytes written, both metadata forms read,
// and every way a damaged or foreign value is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "core/panic.h"
#include "engine/codec/canonical_json.h"
#include "engine/codec/graph_ontology_record.h"
#include "engine/codec/graph_records.h"
#include "engine/data/graph/analytics/edge_row_parts.h"
#include "json_test_support.h"
#include "record_test_support.h"

namespace velmor::engine {
namespace {

using testing::jv;

using testing::body_of;
using testing::stored;

// Builds the key-value target that the binding tests share, with the branch left open by default.
// The tests hold each encoder to literal JSON text behind a leading format byte, then hand the
// decoders bodies written by hand, wrapped by stored. A decoder takes the names from the row key
// as well as the value, and refuses a value that names another row. Refusals are matched on code
// and message, so the order of checks inside a decoder is part of what is tested. The quicker
// paths (decode_plain_graph_node, written_edge_weight and the value writers) are compared with the
// full encoders and decoders, which act as their reference.
GraphBindingTarget kv_target(std::optional<std::string> branch = std::nullopt) {
  return GraphBindingTarget{PrimitiveKind::Kv, std::move(branch), "default", "k"};
}

TEST(GraphMetadataRecord, WriterLeavesOutAbsentMembersAndFalseFlags) {
  StoredGraphMetadata bare{"g", std::nullopt, std::nullopt, false, false};
  auto bytes = encode_stored_graph_metadata(bare);
  ASSERT_EQ(bytes.front(), 0x01);
  EXPECT_EQ(body_of(bytes), R"({"graph":"g"})");

  // Counts of zero are still counts: {0,0} is written out, while an absent counts member leaves no
  // trace in the text.
  StoredGraphMetadata deleting{"g", std::nullopt, StoredGraphCounts{0, 0}, true, false};
  EXPECT_EQ(body_of(encode_stored_graph_metadata(deleting)), R"({"graph":"g","counts":{"nodes":0,"edges":0},"deleting":true})");

  StoredGraphMetadata full{"g", StoredCommitPoint{3, 4}, StoredGraphCounts{5, 6}, true, true};
  EXPECT_EQ(body_of(encode_stored_graph_metadata(full)),
            R"({"graph":"g","created":{"version":3,"timestamp":4},"counts":{"nodes":5,"edges":6},"deleting":true,"importing":true})");
  EXPECT_EQ(decode_stored_graph_metadata("g", encode_stored_graph_metadata(full)).value(), full);
}

TEST(GraphMetadataRecord, ReaderAcceptsNullsAndFalseFlags) {
  // Null members and false flags, as an older writer put them.
  auto read = decode_stored_graph_metadata(
      "g", stored(R"({"graph":"g","created":null,"counts":null,"deleting":false,"importing":null})"));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (StoredGraphMetadata{"g", std::nullopt, std::nullopt, false, false}));
  // The array form is read by position: graph, created as [version, timestamp], counts, deleting,
  // importing. A nested member may still be an object, as the counts are here.
  auto array = decode_stored_graph_metadata("g", stored(R"(["g",[1,2],{"nodes":3,"edges":4},false,true])"));
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(*array, (StoredGraphMetadata{"g", StoredCommitPoint{1, 2}, StoredGraphCounts{3, 4}, false, true}));
}

TEST(GraphMetadataRecord, ReaderRefusals) {
  // Both "_g" and "a/b" also differ from the key's "g", yet the message is about the name, so the
  // name is validated before it is compared with the key. Only a valid but different name, "h",
  // reaches the identity check.
  const std::vector<std::pair<storage::Bytes, std::string>> cases = {
      {storage::Bytes{}, "stored graph metadata has an unknown format version"},
      {stored(R"({"graph":"g"})", 0x02), "stored graph metadata has an unknown format version"},
      {stored(R"({"graph":"_g"})"), "stored graph name is invalid"},
      {stored(R"({"graph":"a/b"})"), "stored graph name is invalid"},
      {stored(R"({"graph":"h"})"), "stored graph metadata identity does not match its row key"},
  };
  for (const auto& [value, message] : cases) {
    auto read = decode_stored_graph_metadata("g", value);
    ASSERT_FALSE(read) << message;
    EXPECT_EQ(read.error().code(), "data_loss.engine.graph_metadata");
    EXPECT_EQ(read.error().message(), message);
  }
  // A negative count fails while the JSON is being decoded, before the name checks, so the message
  // carries decoder detail after a fixed prefix and only that prefix is compared.
  auto bad = decode_stored_graph_metadata("g", stored(R"({"graph":"g","counts":{"nodes":-1,"edges":0}})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("stored graph metadata cannot be decoded: ")) << bad.error().message();
  EXPECT_EQ(graph_metadata_counts_error("edges").message(), "stored graph metadata counts fewer edges than this commit removes");
}

TEST(GraphNodeRecord, BytesAndRoundTrip) {
  StoredGraphNode bare{"g", "n", {}};
  // Unlike the metadata record, a node record writes absent properties and an absent binding as
  // null. Only object_type is left out when it is not set.
  EXPECT_EQ(body_of(encode_stored_graph_node(bare)), R"({"graph":"g","node_id":"n","properties":null,"binding":null})");
  StoredGraphNode full{"g", "n", GraphNodeData{jv(R"({"z":1,"a":2})"), GraphEntityBinding{kv_target()}, "Person"}};
  const auto bytes = encode_stored_graph_node(full);
  // The properties went in as z then a and come out as a then z: members are written in name
  // order, so equal trees give equal bytes. The target's unset branch is written as null.
  EXPECT_EQ(body_of(bytes),
            R"({"graph":"g","node_id":"n","properties":{"a":2,"z":1},"binding":{"target":{"primitive":"kv","branch":null,"space":"default","key":"k"}},"object_type":"Person"})");
  auto read = decode_stored_graph_node("g", "n", bytes);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->data.object_type, "Person");
  EXPECT_EQ(read->data.binding, full.data.binding);

  // The binding row carries neither properties nor the object type.
  EXPECT_EQ(body_of(encode_stored_graph_binding("g", "n", GraphEntityBinding{kv_target("main")})),
            R"({"graph":"g","node_id":"n","properties":null,"binding":{"target":{"primitive":"kv","branch":"main","space":"default","key":"k"}}})");
}

TEST(GraphNodeRecord, ReaderRefusals) {
  // Each body has one fault for the message to name. Members the fault does not need are left out,
  // which also shows that the reader takes a missing properties, binding or object_type as absent:
  // the "_T" body has neither properties nor binding and still gets as far as the type check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"graph":"_g","node_id":"n"})", "stored graph node record graph name is invalid"},
      {R"({"graph":"g","node_id":" "})", "stored graph node record node id is invalid"},
      {R"({"graph":"g","node_id":"m"})", "stored graph node identity does not match its row key"},
      {R"({"graph":"g","node_id":"n","properties":[1]})", "stored graph node properties violate engine limits"},
      {R"({"graph":"g","node_id":"n","binding":{"target":{"primitive":"kv","space":"_x","key":"k"}}})",
       "stored graph node binding is invalid"},
      {R"({"graph":"g","node_id":"n","object_type":"_T"})", "stored graph node object type is invalid"},
  };
  for (const auto& [body, message] : cases) {
    auto read = decode_stored_graph_node("g", "n", stored(body));
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().code(), "data_loss.engine.graph_node_record");
    EXPECT_EQ(read.error().message(), message);
  }
  // The body lacks every required member too, but the format byte is looked at first, so the
  // version is what gets reported.
  EXPECT_EQ(decode_stored_graph_node("g", "n", stored("{}", 2)).error().message(),
            "stored graph node record has an unknown format version");
  // An unsuitable primitive stops the decoding itself, so it gives the "cannot be decoded" message
  // and not the "binding is invalid" one that a bad space gives.
  auto primitive = decode_stored_graph_node(
      "g", "n", stored(R"({"graph":"g","node_id":"n","binding":{"target":{"primitive":"table","space":"s","key":"k"}}})"));
  ASSERT_FALSE(primitive);
  EXPECT_TRUE(primitive.error().message().starts_with("stored graph node record cannot be decoded: "));
  // Unknown members are skipped; trailing whitespace is fine, other text is not.
  EXPECT_TRUE(decode_stored_graph_node("g", "n", stored(R"({"x":[1],"graph":"g","node_id":"n"} )")));
  EXPECT_FALSE(decode_stored_graph_node("g", "n", stored(R"({"graph":"g","node_id":"n"}x)")));
  // A repeated member is refused even when both copies agree.
  EXPECT_FALSE(decode_stored_graph_node("g", "n", stored(R"({"graph":"g","graph":"g","node_id":"n"})")));
}

TEST(GraphNodeRecord, PlainReaderAgreesWithTheFullReader) {
  // The plain reader takes a value only in the writer's form of a node with
  // neither binding nor type; whatever it takes, it reads as the full reader
  // does, and whatever the full reader refuses, it leaves to it.
  struct Case {
    std::string graph;
    std::string node_id;
    std::string body;
    // False covers two outcomes: the full reader refuses the value, or it reads it but the text is
    // not in the plain form.
    bool taken;
  };
  // Every byte outside the properties must match this frame exactly, while the properties between
  // head and tail can be any JSON object or null.
  const std::string head = R"({"graph":"g","node_id":"n","properties":)";
  const std::string tail = R"(,"binding":null})";
  // Inside the properties, unsorted members, repeated members and extra spaces are all taken,
  // although the writer would not produce them. Outside, one trailing space or a swapped member
  // order is enough to be passed over. The body ending in "x":{} begins with head and ends with
  // tail, but what lies between is more than one value, so matching the two ends alone would
  // wrongly take it.
  const std::vector<Case> cases = {
      {"g", "n", head + "null" + tail, true},
      {"g", "n", head + R"({"a":2,"z":{"b":[1,"x",null,true]}})" + tail, true},
      {"g", "n", head + R"({"z":1,"a":2})" + tail, true},
      {"g", "n", head + R"({"a":1,"a":2})" + tail, true},
      {"g", "n", head + R"( { "a" : [1, 2.5e3, -0.0, -7, 18446744073709551616] } )" + tail, true},
      {"g", "n", head + R"({"s":"\u00e9\ud83d\ude00\n"})" + tail, true},
      {"g", "n", head + "{}" + tail, true},
      // An id the writer escapes, and one longer than a short string (the
      // names are ones the key's decoder lets through).
      {"g", "caf\xc3\xa9 \"q\" \\", R"({"graph":"g","node_id":"caf)" "\xc3\xa9" R"( \"q\" \\","properties":{"a":1})" + tail, true},
      {"g", "a long node id that does not fit a short string",
       R"({"graph":"g","node_id":"a long node id that does not fit a short string","properties":null)" + tail, true},
      // Refused by the full reader.
      {"g", "n", head + "[1]" + tail, false},
      {"g", "n", head + "3" + tail, false},
      {"g", "n", head + R"({"a":})" + tail, false},
      {"g", "n", head + "{\"s\":\"\xff\"}" + tail, false},
      {"g", "m", head + "null" + tail, false},
      {"g", "n", head + R"({"a":1},"binding":null,"x":{})" + tail, false},
      // Other forms, read in full.
      {"g", "n", head + "null" + R"(,"binding":{"target":{"primitive":"kv","space":"default","key":"k"}}})", false},
      {"g", "n", head + "null" + R"(,"binding":null,"object_type":"Person"})", false},
      {"g", "n", head + "null" + tail + " ", false},
      {"g", "n", R"({"node_id":"n","graph":"g","properties":null})" + tail, false},
  };
  for (const Case& c : cases) {
    const auto value = stored(c.body);
    const auto plain = decode_plain_graph_node(c.graph, c.node_id, value);
    const auto full = decode_stored_graph_node(c.graph, c.node_id, value);
    EXPECT_EQ(plain.has_value(), c.taken) << c.body;
    if (plain) {
      // The agreement runs one way: a node from the plain reader must also be read, and read
      // equal, by the full reader. A value the plain reader passes over says nothing about the
      // full one.
      ASSERT_TRUE(full) << c.body << ": " << full.error().display();
      EXPECT_EQ(*plain, *full) << c.body;
    }
  }
  EXPECT_FALSE(decode_plain_graph_node("g", "n", stored(head + "null" + tail, 2)));

  // Nesting on both sides of the reader's depth limit: taken exactly when
  // the full reader reads it.
  for (int levels = 120; levels <= 130; ++levels) {
    // For two levels this gives {"a":{"a":1}}. The record's own object adds one more level around
    // it, so a plain reader that counted depth from the properties alone would part from the full
    // reader at the limit.
    std::string properties;
    for (int i = 0; i < levels; ++i) properties += R"({"a":)";
    properties += "1";
    properties.append(levels, '}');
    const auto value = stored(head + properties + tail);
    const auto plain = decode_plain_graph_node("g", "n", value);
    const auto full = decode_stored_graph_node("g", "n", value);
    // This equality holds both ways, unlike the cases above: if the plain reader refused a depth
    // the full one accepts, that would fail here too.
    EXPECT_EQ(plain.has_value(), full.has_value()) << levels;
    if (plain && full) {
      EXPECT_EQ(*plain, *full) << levels;
    }
  }
}

TEST(GraphEdgeRecord, BothRowsHoldOneValue) {
  StoredGraphEdge edge{"g", "a", "knows", "b", 2.0, std::nullopt};
  const auto bytes = encode_stored_graph_edge(edge);
  // A whole weight keeps its fraction in the text, 2.0 and not 2. Reading is looser: the bodies
  // below give the weight as 1 and still reach the later checks.
  EXPECT_EQ(body_of(bytes), R"({"graph":"g","src":"a","edge_type":"knows","dst":"b","weight":2.0,"properties":null})");
  EXPECT_EQ(decode_stored_graph_edge("g", "a", "knows", "b", bytes).value(), edge);

  // The identity case swaps the endpoints, so both ids occur in the key but in the wrong places; a
  // check that ignored direction would let it through. Leaving properties out is accepted, but a
  // number in their place is not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"graph":"_g","src":"a","edge_type":"t","dst":"b","weight":1})", "stored graph edge record graph name is invalid"},
      {R"({"graph":"g","src":"","edge_type":"t","dst":"b","weight":1})", "stored graph edge record source id is invalid"},
      {R"({"graph":"g","src":"a","edge_type":"_t","dst":"b","weight":1})", "stored graph edge record type is invalid"},
      {R"({"graph":"g","src":"a","edge_type":"t","dst":"\t","weight":1})", "stored graph edge record destination id is invalid"},
      {R"({"graph":"g","src":"b","edge_type":"t","dst":"a","weight":1})", "stored graph edge identity does not match its row key"},
      {R"({"graph":"g","src":"a","edge_type":"t","dst":"b","weight":1,"properties":3})",
       "stored graph edge properties violate engine limits"},
  };
  for (const auto& [body, message] : cases) {
    auto read = decode_stored_graph_edge("g", "a", "t", "b", stored(body));
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().code(), "data_loss.engine.graph_edge_record");
    EXPECT_EQ(read.error().message(), message);
  }
}

TEST(GraphEdgeRecord, ValueWriterGivesTheRecordsBytes) {
  // Texts that need escapes or are not ASCII, and weights whose shortest
  // text takes each form, through one writer in turn (its buffer is reused).
  const std::vector<StoredGraphEdge> edges = {
      {"g", "a", "knows", "b", 2.0, std::nullopt},
      {"g\"\\", "caf\xc3\xa9\n\x01\x7f", "t\"", "\xf0\x9f\x98\x80", -0.0, std::nullopt},
      // Weights repeated and changed (zero after its negative, equal as
      // numbers), as a run of edges gives them.
      {"g\"\\", "a", "t", "b", 0.0, std::nullopt},
      {"g\"\\", "a", "t", "c", 0.0, std::nullopt},
      {"g\"\\", "a", "t", "b", -0.0, std::nullopt},
      {"g\"\\", "a", "t", "b", 0.1, std::nullopt},
      {"g\"\\", "a", "t", "c", 0.1, std::nullopt},
      {"g\"\\", "a long node id that does not fit a short string", "t", "b", 1e300, std::nullopt},
      {"g\"\\", "a", "t", "b", 5e-324, std::nullopt},
      {"g\"\\", "a", "t", "b", -123456789.25, std::nullopt},
  };
  // The graph name is fixed when the writer is made and the other names come with each call, so
  // one writer serves the edges of a single graph.
  GraphEdgeValueWriter plain("g");
  EXPECT_EQ(plain.encode("a", "knows", "b", 2.0), encode_stored_graph_edge(edges[0]));
  GraphEdgeValueWriter escaped("g\"\\");
  // Starts at 1 because edges[0] belongs to graph "g", which the other writer has covered.
  for (std::size_t i = 1; i < edges.size(); ++i) {
    const StoredGraphEdge& edge = edges[i];
    // The order of the list matters. -0.0 == 0.0 is true, but their texts differ, so a writer that
    // reused the last weight's text after comparing with == would write "-0.0" for the second edge
    // of this loop.
    EXPECT_EQ(escaped.encode(edge.src, edge.edge_type, edge.dst, edge.weight), encode_stored_graph_edge(edge)) << i;
  }
  // JSON has no text for NaN, so the writer panics instead of storing a value that could not be
  // read back.
  EXPECT_THROW(escaped.encode("a", "t", "b", std::nan("")), velmor::PanicError);
}

// The weight is taken straight from a value only when the value is the
// writer's own bytes for the row's names; any other value, however close,
// is left to the full decoder.
TEST(GraphEdgeRecord, WrittenWeightOnlyFromTheWritersExactBytes) {
  const auto text_of = [](const storage::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  const auto bytes_of = [](const std::string& text) { return storage::Bytes(text.begin(), text.end()); };
  // Each weight after another and again after itself.
  for (const double weight : {2.0, -0.0, 0.0, 0.0, -0.0, 0.1, 0.1, 1e300, 5e-324, -123456789.25, 2.0, 2.0}) {
    const StoredGraphEdge edge{"g", "caf\xc3\xa9", "knows", "b", weight, std::nullopt};
    // The names passed here are those of the row key, and the value must spell out the same ones
    // before its weight is taken.
    const auto read = written_edge_weight(encode_stored_graph_edge(edge), "g", {"caf\xc3\xa9", "knows", "b"});
    ASSERT_TRUE(read.has_value()) << weight;
    // Compares bits because == would let 0.0 pass for -0.0, losing the sign that the stored text
    // carries.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*read), std::bit_cast<std::uint64_t>(weight));
  }
  // Names the writer escapes: their stored text is not the raw name.
  for (const std::string& name : std::vector<std::string>{"a\nb", "a\"b", "a\\b", std::string("a\x01", 2)}) {
    const StoredGraphEdge edge{"g", name, "t", "b", 1.0, std::nullopt};
    // An empty result is no error here; it only means that the value has to go through the full
    // decoder, which can undo the escapes.
    EXPECT_FALSE(written_edge_weight(encode_stored_graph_edge(edge), "g", {name, "t", "b"})) << name;
  }
  const std::string good = text_of(encode_stored_graph_edge(StoredGraphEdge{"g", "a", "t", "b", 2.0, std::nullopt}));
  // Makes sure the unchanged text is taken, so that each refusal below comes from its one change.
  ASSERT_TRUE(written_edge_weight(bytes_of(good), "g", {"a", "t", "b"}));
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    // Changes the first occurrence only. The text searched for must be present: with no match,
    // find gives npos and replace throws.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Some of these are valid records that the full decoder can read, such as the weight written as
  // 2 or with properties {"w":1}. They are passed over because the bytes differ from the writer's,
  // not because they are damaged. 1e999 is beyond the range of a double.
  const std::vector<std::string> others = {
      replaced("2.0", "2.00"),                            // the same weight, not the writer's text
      replaced("2.0", "2"),
      replaced("null}", "{\"w\":1}}"),                   // properties
      good + " ",                                         // a byte after the end
      good.substr(0, good.size() - 1),                    // the end missing
      replaced("\"src\":\"a\"", "\"src\":\"b\""),        // another row's names
      replaced("\"weight\":2.0", "\"weight\":1e999"),    // no finite weight
  };
  for (const std::string& text : others) {
    EXPECT_FALSE(written_edge_weight(bytes_of(text), "g", {"a", "t", "b"})) << text;
  }
  // A control byte written raw where the writer escapes it: not its bytes.
  const std::string raw_name("a\x01", 2);
  // Here the stored bytes equal the raw name, so a plain comparison of names would succeed. The
  // value must still be passed over, since a raw control byte inside a string is not valid JSON
  // and the writer would have escaped it.
  EXPECT_FALSE(written_edge_weight(bytes_of(replaced("\"src\":\"a\"", "\"src\":\"" + raw_name + "\"")), "g",
                                   {raw_name, "t", "b"}));
}

TEST(GraphNodeRecord, ValueWriterGivesTheRecordsBytes) {
  // Names that need escapes or are not ASCII, and properties absent, empty,
  // with members out of order, nested and holding every kind of value, through
  // one writer in turn (its buffer is reused, short values after long ones).
  const std::vector<std::pair<std::string, std::optional<json::Value>>> nodes = {
      {"a long node id that does not fit a short string",
       jv(R"({"z":{"y":[1,-2.5,"s",null,true],"b":{}},"a":"caf\u00e9\n","m":1e300,"k":-0.0})")},
      {"n", std::nullopt},
      {"caf\xc3\xa9\n\x01\x7f\"", jv("{}")},
      {"\xf0\x9f\x98\x80", jv(R"({"b":2,"a":1})")},
  };
  // The second graph name has a quote, a backslash and bytes above 0x7f, so the part of the value
  // that stays the same for a whole writer needs escaping too.
  for (const std::string graph : {"g", "g\"\\\xc3\xa9"}) {
    GraphNodeValueWriter writer(graph);
    for (const auto& [node_id, properties] : nodes) {
      const std::string_view written = writer.write(node_id, properties);
      const storage::Bytes expected = encode_stored_graph_node(graph, node_id, GraphNodeData{properties, std::nullopt,
                                                                                            std::nullopt});
      // The view is copied and compared before the next write, because that call reuses the
      // buffer. The comparison covers the whole stored value, format byte included.
      EXPECT_EQ(storage::Bytes(written.begin(), written.end()), expected) << node_id;
    }
  }
  GraphNodeValueWriter writer("g");
  // The NaN sits inside the properties, so the check has to reach nested values and not just the
  // record's own members.
  EXPECT_THROW(writer.write("n", json::Value(json::Object{{"x", json::Value(std::nan(""))}})), velmor::PanicError);
  // Properties given as their stored text give the bytes of their tree.
  for (const std::string text : {R"({})", "{\"a\":\"caf\xc3\xa9\",\"b\":[1,-2.5,null,true],\"c\":{\"d\":0.5}}",
                                 R"({"k":-0.0,"z":18446744073709551615})"}) {
    std::string scratch;
    // write_text must give what encoding the parsed tree would give, so the text has to be in
    // stored form beforehand. {"b":1,"a":2} would not do: the encoder writes a before b.
    ASSERT_TRUE(is_stored_form_json(text, scratch)) << text;
    // Ids that need escapes and ids that need none, short and long.
    for (const std::string id :
         {"caf\xc3\xa9\"", "n", "caf\xc3\xa9", "a long node id that does not fit a short string"}) {
      // The id still goes through escaping here; only the properties arrive as finished text.
      const std::string_view written = writer.write_text(id, text);
      const storage::Bytes expected =
          encode_stored_graph_node("g", id, GraphNodeData{jv(text), std::nullopt, std::nullopt});
      EXPECT_EQ(storage::Bytes(written.begin(), written.end()), expected) << id << " " << text;
    }
  }
}

TEST(GraphTypeIndexRecord, BytesAndRefusals) {
  const StoredGraphTypeIndex index{"g", "T", "n"};
  const auto bytes = encode_stored_graph_type_index(index);
  EXPECT_EQ(body_of(bytes), R"({"graph":"g","object_type":"T","node_id":"n"})");
  EXPECT_EQ(decode_stored_graph_type_index("g", "T", "n", bytes).value(), index);
  // As with the other records, the version comes first, then each name's validity, then the match
  // with the key. "U" is a valid type, so only the identity check can refuse it.
  const std::vector<std::pair<storage::Bytes, std::string>> cases = {
      {storage::Bytes{}, "stored graph type index record has an unknown format version"},
      {stored(R"({"graph":"_g","object_type":"T","node_id":"n"})"), "stored graph type index record contains an invalid graph name"},
      {stored(R"({"graph":"g","object_type":"_T","node_id":"n"})"), "stored graph type index record contains an invalid object type"},
      {stored(R"({"graph":"g","object_type":"T","node_id":""})"), "stored graph type index record contains an invalid node id"},
      {stored(R"({"graph":"g","object_type":"U","node_id":"n"})"), "stored graph type index record identity does not match its row key"},
  };
  for (const auto& [value, message] : cases) {
    auto read = decode_stored_graph_type_index("g", "T", "n", value);
    ASSERT_FALSE(read) << message;
    EXPECT_EQ(read.error().code(), "data_loss.engine.graph_type_index_record");
    EXPECT_EQ(read.error().message(), message);
  }
}

TEST(GraphBindingRecord, ReaderRefusals) {
  auto good = decode_stored_graph_binding("g", "n", encode_stored_graph_binding("g", "n", GraphEntityBinding{kv_target()}));
  ASSERT_TRUE(good) << good.error().display();
  // Decoding a binding row gives the target alone, without the node data around it.
  EXPECT_EQ(*good, kv_target());
  // A null binding is normal in a node record but refused here, since the binding is the reason
  // for the row. The "m" body has a null binding as well and reports the identity, which is
  // therefore checked earlier. Branch, space and key each have their own message, where the node
  // record reports a bad space only as an invalid binding.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"graph":"_g","node_id":"n","binding":null})", "stored graph binding graph name is invalid"},
      {R"({"graph":"g","node_id":"","binding":null})", "stored graph binding node id is invalid"},
      {R"({"graph":"g","node_id":"m","binding":null})", "stored graph binding identity does not match its row key"},
      {R"({"graph":"g","node_id":"n","binding":null})", "stored graph binding record is missing binding data"},
      {R"({"graph":"g","node_id":"n","binding":{"target":{"primitive":"kv","branch":"_b","space":"s","key":"k"}}})",
       "stored graph binding branch is invalid"},
      {R"({"graph":"g","node_id":"n","binding":{"target":{"primitive":"kv","space":"_s","key":"k"}}})",
       "stored graph binding space is invalid"},
      {R"({"graph":"g","node_id":"n","binding":{"target":{"primitive":"kv","space":"s","key":" "}}})",
       "stored graph binding target is invalid"},
  };
  for (const auto& [body, message] : cases) {
    auto read = decode_stored_graph_binding("g", "n", stored(body));
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().code(), "data_loss.engine.graph_binding_record");
    EXPECT_EQ(read.error().message(), message);
  }
}

TEST(GraphOntologyRecord, BytesInNameOrderAndRoundTrip) {
  GraphOntology empty{"g", GraphOntologyStatus::Draft, {}, {}};
  EXPECT_EQ(body_of(encode_stored_graph_ontology(empty)), R"({"graph":"g","status":"draft","object_types":{},"link_types":{}})");
  EXPECT_EQ(decode_stored_graph_ontology("g", encode_stored_graph_ontology(empty)).value(), empty);

  GraphOntology ontology{"g", GraphOntologyStatus::Frozen, {}, {}};
  // "b" is added before "A" so that the expected text shows name order, 0x41 before 0x62, and not
  // the order of insertion.
  ontology.object_types.emplace("b", OntologyObjectType{"b", {{"p", GraphPropertyDef{"string", true}}}});
  ontology.object_types.emplace("A", OntologyObjectType{"A", {}});
  ontology.link_types.emplace("l", OntologyLinkType{"l", "A", "b", std::nullopt, {}});
  const auto bytes = encode_stored_graph_ontology(ontology);
  // A type's name is written only as its member name, not again inside its body, so the reader has
  // to fill the name field back in for the round trip below to compare equal. An unset cardinality
  // is written as null.
  EXPECT_EQ(body_of(bytes),
            R"({"graph":"g","status":"frozen","object_types":{"A":{"properties":{}},"b":{"properties":{"p":{"value_type":"string","required":true}}}},"link_types":{"l":{"source":"A","target":"b","cardinality":null,"properties":{}}}})");
  EXPECT_EQ(decode_stored_graph_ontology("g", bytes).value(), ontology);
}

TEST(GraphOntologyRecord, ReaderRefusals) {
  // Completes the bodies whose fault lies in the graph name or status, so that no missing member
  // is reported in its place.
  const std::string types = R"("object_types":{},"link_types":{})";
  // Status and cardinality are matched with case: "Frozen" and "One-to-one" are refused. An empty
  // property name counts against the object type that holds it, while a blank value_type counts
  // against the property definition. The empty-name body also leaves value_type out without
  // causing a decoding error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"graph":"_g","status":"draft",)" + types + "}", "contains an invalid graph name"},
      {R"({"graph":"h","status":"draft",)" + types + "}", "identity does not match its row key"},
      {R"({"graph":"g","status":"Frozen",)" + types + "}", "contains an unknown status"},
      {R"({"graph":"g","status":"draft","object_types":{"_T":{"properties":{}}},"link_types":{}})",
       "contains an invalid type name"},
      {R"({"graph":"g","status":"draft","object_types":{"T":{"properties":{"p":{"value_type":" ","required":true}}}},"link_types":{}})",
       "contains an invalid property definition"},
      {R"({"graph":"g","status":"draft","object_types":{"T":{"properties":{"":{"required":true}}}},"link_types":{}})",
       "contains an invalid object type"},
      {R"({"graph":"g","status":"draft","object_types":{},"link_types":{"L":{"source":"_A","target":"B","properties":{}}}})",
       "contains an invalid link source"},
      {R"({"graph":"g","status":"draft","object_types":{},"link_types":{"L":{"source":"A","target":"_B","properties":{}}}})",
       "contains an invalid link target"},
      {R"({"graph":"g","status":"draft","object_types":{},"link_types":{"L":{"source":"A","target":"B","cardinality":"One-to-one","properties":{}}}})",
       "contains an invalid link type"},
  };
  for (const auto& [body, detail] : cases) {
    auto read = decode_stored_graph_ontology("g", stored(body));
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().code(), "data_loss.engine.graph_ontology_record");
    EXPECT_EQ(read.error().message(), "stored graph ontology " + detail);
  }
  // An unknown status is reported before an invalid type name.
  EXPECT_EQ(decode_stored_graph_ontology(
                "g", stored(R"({"graph":"g","status":"x","object_types":{"_T":{"properties":{}}},"link_types":{}})"))
                .error()
                .message(),
            "stored graph ontology contains an unknown status");
  // Unlike a missing cardinality, a missing link_types map is not read as empty. The writer puts
  // {} even when there are no types, so its absence means a damaged value.
  auto missing = decode_stored_graph_ontology("g", stored(R"({"graph":"g","status":"draft","object_types":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("stored graph ontology cannot be decoded: "));
}

}  // namespace
}  // namespace velmor::engine
