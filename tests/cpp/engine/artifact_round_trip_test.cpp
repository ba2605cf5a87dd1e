// A branch exported to artifact sections and replayed into a new database
// comes back row for row, each row at its own commit timestamp.
#include <gtest/gtest.h>

#include "engine/artifact/artifact_import.h"
#include "engine/artifact/branch_export.h"
#include "engine/branch/branch_operations.h"
#include "engine/control/database.h"
#include "engine/data/event/event_service.h"
#include "engine/data/json/json_service.h"
#include "engine/data/graph/graph_service.h"
#include "engine/data/kv/kv_service.h"
#include "engine/data/vector/vector_service.h"
#include "engine/space/product_spaces.h"
#include "storage/base/bytes.h"

namespace velmor::engine {
namespace {

// Fills a source database with rows of several kinds on two branches, exports both branches,
// imports the bundle into an empty target and compares what the two databases return. SetUp writes
// the source through the ordinary services, export_all turns it into artifacts, and rows_of reads
// a space back in a comparable form. The later tests build sections by hand with
// ArtifactSectionWriter, to fix which damage is refused and with what message. An import needs a
// target branch without content, so those tests open a new database for each import.
Database open_db() {
  auto db = Database::open_cache(std::nullopt, std::nullopt);
  EXPECT_TRUE(db) << db.error().display();
  return std::move(*db);
}

// Unwraps a result and, when the call failed, records the error's text as a test failure. EXPECT
// is used because gtest's ASSERT macros return void and cannot stand in a function that returns a
// value.
template <class T>
T expect_value(std::expected<T, EngineError> r) {
  EXPECT_TRUE(r) << r.error().display();
  return std::move(*r);
}

// The text must be valid JSON, as the parse result is dereferenced directly.
json::Value json_of(std::string_view text) { return *json::parse(text); }

struct SpaceRows {
  std::vector<KvRow> kv;
  std::vector<JsonDocumentEntry> documents;
  std::vector<StoredEventRecord> events;
  // Runs parallel to events, index for index: when the row was committed, as against the time held
  // inside the event itself.
  std::vector<std::uint64_t> event_commit_timestamps;
};

// Every current row of a space, with the facts that must survive: key,
// value, timestamp (versions are renumbered by the import).
SpaceRows rows_of(Database& db, const std::string& branch, const std::string& space) {
  SpaceRows out;
  auto scope = expect_value(db.data_scope(branch, space));
  for (auto& row : expect_value(kv_scan_rows(scope, std::nullopt, std::nullopt, std::nullopt))) {
    // Zeroing the version lets whole rows be compared with ==, which then covers what must survive
    // the import.
    row.version = 0;
    out.kv.push_back(std::move(row));
  }
  for (auto& doc : expect_value(json_scan(scope, std::nullopt, std::nullopt))) {
    doc.version = 0;
    out.documents.push_back(std::move(doc));
  }
  for (auto& e : expect_value(event_range(scope, 0, std::nullopt, std::nullopt, false, std::nullopt)).events) {
    out.events.push_back(e.event);
    out.event_commit_timestamps.push_back(e.timestamp);
  }
  return out;
}

// Both databases are opened by the member initialisers, before SetUp runs; the source is filled
// for each test and the target stays empty until a test imports into it.
class ArtifactRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = source_.default_branch_name();
    // Spaces b, a and ab on the default branch; a second branch of its own.
    auto b_scope = expect_value(source_.data_scope(main_, "b"));
    std::vector<KvEntry> batch;
    // The batch holds k0000 to k1022; indexes divisible by 7 get an empty value, so rows without
    // value bytes are exported too.
    for (int i = 0; i < 1023; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "k%04d", i);
      batch.push_back(KvEntry{storage::bytes_of(key), storage::bytes_of(i % 7 == 0 ? "" : "value")});
    }
    expect_value(kv_batch_put(b_scope, std::move(batch)));
    // A key and the same key followed by a zero byte, across the page boundary.
    expect_value(kv_put(b_scope, storage::bytes_of("k9999"), storage::bytes_of("x")));
    storage::Bytes zero_key = storage::bytes_of("k9999");
    // Keys must travel with their length: k9999 and k9999 plus a zero byte have to stay two rows,
    // which a zero-terminated copy would merge.
    zero_key.push_back(0);
    expect_value(kv_put(b_scope, zero_key, storage::bytes_of("y")));
    // A deleted key, which the export must leave out; the record count in the first test depends
    // on it.
    expect_value(kv_delete(b_scope, storage::bytes_of("k0001")));

    auto a_scope = expect_value(source_.data_scope(main_, "a"));
    expect_value(json_set_document(a_scope, "doc-1", JsonPath(), json_of(R"({"n":1,"tags":["x"]})")));
    expect_value(json_set_document(a_scope, "doc-2", JsonPath(), json_of(R"({"n":2})")));
    // Rewriting doc-1 makes it the newest document, so order by commit time differs from order by
    // key.
    expect_value(json_set_document(a_scope, "doc-1", JsonPath(), json_of(R"({"n":3})")));

    auto ab_scope = expect_value(source_.data_scope(main_, "ab"));
    for (int i = 0; i < 3; ++i) expect_value(event_append(ab_scope, "tick", json_of(R"({"i":)" + std::to_string(i) + "}")));

    // Vectors in space "a": one collection with vectors, one empty.
    auto vectors = expect_value(source_.vector_scope(main_, "a"));
    VectorCollectionConfig config = expect_value(check_collection_dimension(3, VectorMetric::Euclidean));
    // The import does not bring this model back; the first test checks that it is absent.
    expect_value(create_vector_collection(vectors, "points", with_embedding_model(config, "openai:text-embedding-3-small")));
    expect_value(create_vector_collection(vectors, "empty", expect_value(check_collection_dimension(2, VectorMetric::DotProduct))));
    expect_value(upsert_vector(vectors, "points", "p1", {1.0f, 2.0f, 3.0f}, json_of(R"({"tag":"x"})")));
    expect_value(upsert_vector(vectors, "points", "p2", {0.5f, -1.0f, 0.0f}, std::nullopt));

    // A frozen ontology, typed and bound nodes, a weighted edge, and a graph
    // with nothing in it.
    auto graphs = expect_value(source_.data_scope(main_, "a"));
    expect_value(create_graph(graphs, "net"));
    expect_value(define_graph_object_type(graphs, "net", OntologyObjectType{"Person", {{"name", GraphPropertyDef{"string", true}}}}));
    expect_value(define_graph_link_type(graphs, "net", OntologyLinkType{"knows", "Person", "Person", "many-to-many", {}}));
    expect_value(add_graph_node(graphs, "net", "alice",
                      GraphNodeData{json_of(R"({"name":"A"})"), std::nullopt, std::string("Person")}));
    // The binding points from space a to a live key in space b, so the node refers to a row
    // outside its own space.
    expect_value(add_graph_node(graphs, "net", "bob",
                      GraphNodeData{json_of(R"({"name":"B"})"),
                                    GraphEntityBinding{GraphBindingTarget{PrimitiveKind::Kv, std::nullopt, "b", "k0002"}},
                                    std::string("Person")}));
    expect_value(add_graph_edge(graphs, "net", "alice", "knows", "bob", GraphEdgeData{2.5, json_of(R"({"since":2020})")}));
    expect_value(add_graph_edge(graphs, "net", "bob", "knows", "alice", GraphEdgeData{1.0, std::nullopt}));
    // The freeze is committed after the nodes and edges, but the artifact carries the ontology in
    // the graph's header record, which is replayed ahead of them, so the import cannot simply
    // repeat the order of these calls.
    expect_value(freeze_graph_ontology(graphs, "net"));
    expect_value(create_graph(graphs, "void"));

    auto ops = expect_value(source_.branch_ops());
    expect_value(create_branch(ops, "side"));
    auto side = expect_value(source_.data_scope("side", "default"));
    expect_value(kv_put(side, storage::bytes_of("only-here"), storage::bytes_of("1")));
    // Interleave: the default branch writes again after the side branch.
    expect_value(kv_put(b_scope, storage::bytes_of("late"), storage::bytes_of("2")));
  }

  void TearDown() override {
    (void)source_.close();
    (void)target_.close();
  }

  // The default branch comes first, so bundle[0] is its artifact and bundle[1] is that of side.
  std::vector<BranchArtifact> export_all() {
    return {expect_value(export_branch_artifact(source_, main_)), expect_value(export_branch_artifact(source_, "side"))};
  }

  Database source_ = open_db();
  Database target_ = open_db();
  std::string main_;
};

TEST_F(ArtifactRoundTrip, EveryRowReturnsAtItsOwnTimestamp) {
  const auto bundle = export_all();
  // The space default is listed although no section follows for it; a space is part of the
  // artifact even with no rows.
  EXPECT_EQ(bundle[0].spaces, (std::vector<std::string>{"a", "ab", "b", "default"}));
  // b's kv rows: 1024 live keys, ordered, the zero-suffixed key included.
  std::vector<std::string> walked;
  for (const auto& s : bundle[0].sections) walked.push_back(s.space + "/" + std::string(artifact_model_text(s.model)));
  // Sections go by space name, then JSON, vector and graph within space a, and by collection or
  // graph name within a kind: empty before points, net before void.
  EXPECT_EQ(walked, (std::vector<std::string>{"a/json", "a/vector", "a/vector", "a/graph", "a/graph", "ab/event",
                                              "b/kv"}));
  EXPECT_EQ(bundle[0].sections[1].qualifier, "empty");
  EXPECT_EQ(bundle[0].sections[1].record_count, 1u);
  EXPECT_EQ(bundle[0].sections[2].qualifier, "points");
  EXPECT_EQ(bundle[0].sections[2].record_count, 3u);
  EXPECT_EQ(bundle[0].sections[3].qualifier, "net");
  EXPECT_EQ(bundle[0].sections[3].record_count, 5u);  // header, two nodes, two edges
  EXPECT_EQ(bundle[0].sections[4].record_count, 1u);  // "void": its header alone
  // 1023 from the batch, plus the two k9999 keys, less the deleted k0001, plus late, written last:
  // 1025.
  EXPECT_EQ(bundle[0].sections[6].record_count, 1025u);

  auto summary = expect_value(import_artifact_bundle(target_, bundle));
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0].section_count, 7u);

  // Graphs come back with their frozen ontology, node data, edges and
  // timestamps; the empty graph exists.
  auto before_graphs = expect_value(source_.data_scope(main_, "a"));
  auto after_graphs = expect_value(target_.data_scope(main_, "a"));
  for (const char* id : {"alice", "bob"}) {
    auto before = expect_value(get_graph_node(before_graphs, "net", id, AsOfPoint::latest()));
    auto after = expect_value(get_graph_node(after_graphs, "net", id, AsOfPoint::latest()));
    ASSERT_TRUE(before && after) << id;
    EXPECT_EQ(before->data, after->data) << id;
    EXPECT_EQ(before->timestamp, after->timestamp) << id;
  }
  auto edge = expect_value(get_graph_edge(after_graphs, "net", "alice", "knows", "bob", AsOfPoint::latest()));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->weight, 2.5);
  EXPECT_EQ(edge->properties, json_of(R"({"since":2020})"));
  // Timestamps are compared with the source and not with constants, since the engine assigned them
  // during SetUp.
  EXPECT_EQ(edge->timestamp,
            expect_value(get_graph_edge(before_graphs, "net", "alice", "knows", "bob", AsOfPoint::latest()))->timestamp);
  auto ontology = expect_value(load_graph_ontology(after_graphs, "net", AsOfPoint::latest()));
  auto source_ontology = expect_value(load_graph_ontology(before_graphs, "net", AsOfPoint::latest()));
  ASSERT_TRUE(ontology && source_ontology);
  EXPECT_EQ(ontology->status, GraphOntologyStatus::Frozen);
  EXPECT_EQ(ontology->object_types, source_ontology->object_types);
  EXPECT_EQ(ontology->link_types, source_ontology->link_types);
  auto meta = expect_value(get_graph_meta(after_graphs, "net", AsOfPoint::latest()));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->node_count, 2u);
  EXPECT_EQ(meta->edge_count, 2u);
  EXPECT_TRUE(expect_value(get_graph_meta(after_graphs, "void", AsOfPoint::latest())).has_value());

  // Vectors come back with their embeddings, metadata and timestamps; a
  // collection keeps its dimension and metric, not its embedding model.
  auto before_vectors = expect_value(source_.vector_scope(main_, "a"));
  auto after_vectors = expect_value(target_.vector_scope(main_, "a"));
  for (const char* key : {"p1", "p2"}) {
    auto before = expect_value(get_vector(before_vectors, "points", key, AsOfPoint::latest()));
    auto after = expect_value(get_vector(after_vectors, "points", key, AsOfPoint::latest()));
    ASSERT_TRUE(before && after) << key;
    EXPECT_EQ(before->embedding, after->embedding);
    EXPECT_EQ(before->metadata, after->metadata);
    EXPECT_EQ(before->timestamp, after->timestamp);
  }
  auto collections = expect_value(list_vector_collections(after_vectors));
  ASSERT_EQ(collections.size(), 2u);
  // The list is in name order: empty is 0 and points is 1.
  EXPECT_EQ(collections[1].name, "points");
  EXPECT_EQ(collections[1].config.dimension, 3u);
  EXPECT_EQ(collections[1].config.metric, VectorMetric::Euclidean);
  EXPECT_FALSE(collections[1].config.embedding_model.has_value());
  EXPECT_EQ(collections[0].count, 0u);

  // The pairs of branch and space where SetUp wrote key-value rows, documents or events. Space a
  // also holds graphs and vectors, which rows_of does not read and which were compared above.
  for (const auto& [branch, space] : std::vector<std::pair<std::string, std::string>>{
           {main_, "a"}, {main_, "ab"}, {main_, "b"}, {"side", "default"}}) {
    SpaceRows before = rows_of(source_, branch, space);
    SpaceRows after = rows_of(target_, branch, space);
    EXPECT_EQ(before.kv, after.kv) << branch << "/" << space;
    ASSERT_EQ(before.documents.size(), after.documents.size());
    for (std::size_t i = 0; i < before.documents.size(); ++i) {
      EXPECT_EQ(before.documents[i].key, after.documents[i].key);
      EXPECT_EQ(before.documents[i].value, after.documents[i].value);
      EXPECT_EQ(before.documents[i].timestamp, after.documents[i].timestamp);
    }
    ASSERT_EQ(before.events.size(), after.events.size());
    for (std::size_t i = 0; i < before.events.size(); ++i) {
      EXPECT_EQ(before.events[i].event_type, after.events[i].event_type);
      EXPECT_EQ(before.events[i].payload, after.events[i].payload);
      // Sequences are compared as they are, unlike versions: the import must give an event the
      // number it had.
      EXPECT_EQ(before.events[i].sequence, after.events[i].sequence);
      EXPECT_EQ(before.events[i].timestamp, after.events[i].timestamp);
    }
    // An event is committed at its own timestamp.
    for (std::size_t i = 0; i < after.events.size(); ++i) {
      // Compares the two times of one event within the target: the commit time the import gave the
      // row, and the time stored in the event.
      EXPECT_EQ(after.event_commit_timestamps[i], after.events[i].timestamp);
    }
  }
  // The links between events are verified as stored in the target, over the three ticks appended
  // to ab.
  auto chain = expect_value(event_verify_chain(expect_value(target_.data_scope(main_, "ab"))));
  EXPECT_TRUE(chain.valid);
  EXPECT_EQ(chain.length, 3u);

  // A second import into branches that now hold content is refused.
  auto again = import_artifact_bundle(target_, bundle);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "conflict.engine.artifact_import");
  EXPECT_EQ(again.error().message(), "import target branch already holds content");
}

TEST_F(ArtifactRoundTrip, ATargetHoldingOnlyAGraphOrAnEmptyCollectionIsRefused) {
  const auto bundle = export_all();
  auto graph_db = open_db();
  // The graph lies in space default, where the default branch's artifact has no section. The
  // refusal thus comes from the branch holding something, not from two rows with the same name.
  expect_value(create_graph(expect_value(graph_db.data_scope(graph_db.default_branch_name(), "default")), "g"));
  auto refused = import_artifact_bundle(graph_db, bundle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "conflict.engine.artifact_import");
  (void)graph_db.close();

  auto vector_db = open_db();
  expect_value(create_vector_collection(expect_value(vector_db.vector_scope(vector_db.default_branch_name(), "default")), "c",
                              expect_value(check_collection_dimension(2, VectorMetric::Cosine))));
  EXPECT_FALSE(import_artifact_bundle(vector_db, bundle));
  (void)vector_db.close();
}

TEST_F(ArtifactRoundTrip, ReplayErrorsNameTheirRecord) {
  // Builds a section with one event record; the field order, sequence, type, payload, time, is
  // what the decoder reads, so it must not change.
  auto event_section = [](std::uint64_t sequence, std::string payload) {
    ArtifactSectionWriter w;
    w.append_u64(sequence);
    w.append_text("tick");
    w.append_text(payload);
    w.append_u64(1'000'000);
    EXPECT_TRUE(w.finish_record());
    return ArtifactSection{"default", ArtifactModel::Event, std::nullopt, 1, w.take_payload()};
  };
  // Opens a new database per call, since a branch that has been imported into is refused the next
  // time. The error is flattened to code and message.
  auto import_one = [&](ArtifactSection section) {
    auto db = open_db();
    auto r = import_artifact_bundle(db, {BranchArtifact{"main", {"default"}, {std::move(section)}, std::nullopt}});
    (void)db.close();
    return r ? std::string("ok") : r.error().code() + ": " + r.error().message();
  };
  EXPECT_EQ(import_one(event_section(0, R"({"a":1})")), "ok");
  // An empty branch expects its first event at sequence 0; a later start is a gap and is not
  // renumbered.
  EXPECT_EQ(import_one(event_section(5, R"({"a":1})")),
            "corruption.engine.artifact_payload: event sequence gap: expected 0, artifact carries 5");
  // The first value ends at column 7, so the second brace pair starts at column 9, after the
  // space.
  EXPECT_EQ(import_one(event_section(0, R"({"a":1} {})")),
            "corruption.engine.artifact_payload: artifact payload section is malformed: payload JSON decode failed: "
            "trailing characters at line 1 column 9");
  auto collection_section = [](std::string config) {
    ArtifactSectionWriter w;
    w.append_text(config);
    w.append_u64(1'000'000);
    EXPECT_TRUE(w.finish_record());
    return ArtifactSection{"default", ArtifactModel::Vector, "c", 1, w.take_payload()};
  };
  EXPECT_EQ(import_one(collection_section(R"({"dimension":3})")), "ok");
  // A missing dimension fails the range check with the engine's argument code, not as a corrupt
  // payload.
  EXPECT_EQ(import_one(collection_section(R"({"metric":"cosine"})")),
            "invalid_argument.engine.vector_dimension: vector collection dimension is outside the supported range");
  // An unrecognised metric, by contrast, is reported as a corrupt payload.
  EXPECT_EQ(import_one(collection_section(R"({"dimension":3,"metric":"Cosine"})")),
            "corruption.engine.artifact_payload: artifact payload section is malformed: unknown vector metric `Cosine`");
  // A header, the nodes a and b, and an edge of type t between them: four records. The tag says
  // what a record after the header is, 0 for a node and 1 for an edge.
  auto graph_section = [](std::optional<std::string> ontology, std::string edge_data) {
    ArtifactSectionWriter w;
    w.write_optional_field(ontology);
    EXPECT_TRUE(w.finish_record());
    for (const char* id : {"a", "b"}) {
      w.append_tag(0);
      w.append_text(id);
      w.append_text("{}");
      w.append_u64(1'000'000);
      EXPECT_TRUE(w.finish_record());
    }
    w.append_tag(1);
    w.append_text("a");
    w.append_text("t");
    w.append_text("b");
    w.append_text(edge_data);
    // One later than the nodes, so that sorting by time replays the edge after both of its ends
    // exist.
    w.append_u64(1'000'001);
    EXPECT_TRUE(w.finish_record());
    return ArtifactSection{"default", ArtifactModel::Graph, "g", 4, w.take_payload()};
  };
  EXPECT_EQ(import_one(graph_section(std::nullopt, "{}")), "ok");
  EXPECT_EQ(import_one(graph_section(R"({"status":"frozen"})", R"({"weight":2})")), "ok");
  // 48 characters are exactly the length of the code, so the message after it is not compared.
  EXPECT_EQ(import_one(graph_section(R"({"status":"Frozen"})", "{}")).substr(0, 48),
            "failed_precondition.engine.graph_ontology_freeze");
  // An explicit null is refused for an edge's properties, whereas a node's data may carry null
  // there, as the cases of the next test show.
  EXPECT_EQ(import_one(graph_section(std::nullopt, R"({"properties":null})")),
            "corruption.engine.artifact_payload: artifact payload section is malformed: payload JSON decode failed: "
            "invalid_argument.engine.graph_properties: graph properties must be a JSON object");
  // The byte passes the framing, which does not check this field for UTF-8, and fails when the
  // payload is parsed as JSON.
  EXPECT_EQ(import_one(event_section(0, "{\"a\":\"\xff\"}")),
            "corruption.engine.artifact_payload: artifact payload section is malformed: payload JSON decode failed: "
            "invalid unicode code point");
}

// A node record's data is a GraphNodeData record: unknown members are read
// over, a repeated member is refused, the array form holds the fields by
// position, and damage is reported as a malformed payload.
TEST_F(ArtifactRoundTrip, NodeDataIsReadAsANodeDataRecord) {
  struct Case {
    std::string data;
    std::string outcome;  // "ok" or the import's error
    // What the node must hold once imported; read only when the import succeeds, so failing cases
    // leave it empty.
    GraphNodeData stored;
  };
  const std::string malformed =
      "corruption.engine.artifact_payload: artifact payload section is malformed: payload JSON decode failed: ";
  const GraphEntityBinding kv_binding{GraphBindingTarget{PrimitiveKind::Kv, std::nullopt, "b", "k1"}};
  // For a name or value read in full, the column is that of its last byte, counted from 1: the
  // repeated object_type name spans columns 20 to 32, hence 32. A missing field is reported at the
  // brace that closes its object, column 50 for space. In the array forms position stands for the
  // name: properties, binding, object type for the data, and primitive, branch, space, key for a
  // target.
  const std::vector<Case> cases = {
      {R"({"properties":{"a":1},"later":[{"x":[]}],"object_type":"P"})", "ok",
       GraphNodeData{json_of(R"({"a":1})"), std::nullopt, std::string("P")}},
      {R"({"properties":null,"binding":null})", "ok", GraphNodeData{}},
      {R"([{"a":1},{"target":{"primitive":"kv","space":"b","key":"k1"}},"P"])", "ok",
       GraphNodeData{json_of(R"({"a":1})"), kv_binding, std::string("P")}},
      {"[null,null,null]\n", "ok", GraphNodeData{}},
      {R"({"binding":{"target":["json","main","b","k1"]}})", "ok",
       GraphNodeData{std::nullopt, GraphEntityBinding{GraphBindingTarget{PrimitiveKind::Json, "main", "b", "k1"}},
                     std::nullopt}},
      {R"({"object_type":"P","object_type":"Q"})", malformed + "duplicate field `object_type` at line 1 column 32",
       {}},
      {R"([null,null])", malformed + "invalid length 2, expected struct GraphNodeData with 3 elements at line 1 column 11",
       {}},
      {R"([null,null,null,1])", malformed + "trailing characters at line 1 column 17", {}},
      {R"("node")", malformed + "invalid type: string \"node\", expected struct GraphNodeData at line 1 column 6", {}},
      {R"({"object_type":5})", malformed + "invalid type: integer `5`, expected a string at line 1 column 16", {}},
      {R"({"binding":{"target":{"primitive":"Kv","space":"b","key":"k1"}}})",
       malformed + "unknown variant `Kv`, expected one of `kv`, `json`, `vector`, `event`, `graph` at line 1 column 38",
       {}},
      {R"({"binding":{"target":{"primitive":"kv","key":"k1"}}})",
       malformed + "missing field `space` at line 1 column 50", {}},
      {R"({} {})", malformed + "trailing characters at line 1 column 4", {}},
      {"{\"object_type\":\"\xff\"}", malformed + "invalid unicode code point at line 1 column 17", {}},
      // Values from outside the database are held to their rules while read;
      // the rule's code and message come back as the reading error.
      {R"({"binding":{"target":{"primitive":"kv","space":"","key":"k1"}}})",
       malformed + "invalid_argument.engine.product_space: product space must not be empty at line 1 column 49", {}},
      {R"({"binding":{"target":{"primitive":"kv","space":"_system_","key":"k1"}}})",
       malformed + "invalid_argument.engine.product_space_reserved: product space is reserved for engine control data "
                   "at line 1 column 57",
       {}},
      {R"({"binding":{"target":{"primitive":"kv","branch":"_b","space":"b","key":"k1"}}})",
       malformed + "invalid_argument.engine.branch_name_reserved: branch name is reserved for engine control data "
                   "at line 1 column 52", {}},
      {R"({"binding":{"target":{"primitive":"kv","space":"b","key":""}}})", malformed + "invalid_argument.engine.graph_binding: graph binding key must not be empty at line 1 column 60", {}},
      {R"({"object_type":"_T"})", malformed + "invalid_argument.engine.graph_type_name_reserved: graph type name is reserved for engine internals "
                   "at line 1 column 19", {}},
      {R"({"properties":[1,2]})",
       malformed + "invalid_argument.engine.graph_properties: graph properties must be a JSON object at line 1 column 19",
       {}},
  };
  for (const Case& c : cases) {
    ArtifactSectionWriter w;
    // There is no ontology, so an object type such as P is stored without being declared.
    w.write_optional_field(std::optional<std::string>());
    EXPECT_TRUE(w.finish_record());
    w.append_tag(0);
    w.append_text("n");
    w.append_text(c.data);
    w.append_u64(1'000'000);
    EXPECT_TRUE(w.finish_record());
    auto db = open_db();
    auto r = import_artifact_bundle(
        db, {BranchArtifact{"main", {"default"}, {ArtifactSection{"default", ArtifactModel::Graph, "g", 2,
                                                                  w.take_payload()}},
                            std::nullopt}});
    EXPECT_EQ(r ? std::string("ok") : r.error().code() + ": " + r.error().message(), c.outcome) << c.data;
    // Reading the node back shows what the accepted forms turn into: a null member, an absent
    // member and a null array element are all stored as an empty field.
    if (r) {
      auto node = expect_value(get_graph_node(expect_value(db.data_scope("main", "default")), "g", "n", AsOfPoint::latest()));
      ASSERT_TRUE(node.has_value()) << c.data;
      EXPECT_EQ(node->data, c.stored) << c.data;
    }
    (void)db.close();
  }
}

}  // namespace
}  // namespace velmor::engine
