// The graph service's row layer: the ordered mutation map, incident edges,
// the merge row builders and the whole-graph iteration.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/control/database.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "engine/data/graph/graph_merge_rows.h"
#include "engine/data/graph/graph_node_texts.h"
#include "engine/data/graph/graph_rows.h"
#include "engine/data/graph/graph_service.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {
namespace {

// Gives each test a freshly opened database with an empty graph "g" and drives the graph functions
// through one data scope. Tests build nodes and edges with the small helpers, or commit raw rows
// when they need stored forms the normal writers would not give, then compare what different
// readers return for the same rows.
class GraphServiceTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the scope is made from the open database, and the graph is
  // created through the scope. A failed ASSERT here leaves the later members empty, and gtest then
  // skips the test body.
  void SetUp() override {
    auto opened = Database::open_cache(std::nullopt, std::nullopt);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
    auto made = db_->data_scope(db_->default_branch_name(), "default");
    ASSERT_TRUE(made.has_value()) << made.error().display();
    scope_.emplace(*made);
    ASSERT_TRUE(create_graph(scope(), "g").has_value());
  }
  // gtest runs this even when SetUp failed, so db_ may still be empty. The scope is dropped first
  // because it was made from the database and leads back to it.
  void TearDown() override {
    scope_.reset();
    if (db_) (void)db_->close();
  }

  // Valid only between a successful SetUp and TearDown, since it dereferences the optional without
  // a check.
  const DataScope& scope() { return *scope_; }

  // Default data means a node with no object type and no properties. The ASSERT ends just this
  // helper on failure, not the test that called it.
  void node(std::string_view id) { ASSERT_TRUE(add_graph_node(scope(), "g", id, GraphNodeData{}).has_value()); }
  // Arguments run source, type, target, the order of the stored key, while the for_each_graph_edge
  // callback receives source, target, type.
  void edge(std::string_view src, std::string_view type, std::string_view dst, double weight = 1.0) {
    auto written = add_graph_edge(scope(), "g", src, type, dst, GraphEdgeData{weight, std::nullopt});
    ASSERT_TRUE(written.has_value()) << written.error().display();
  }

  // Both members are optional because they are filled in SetUp rather than in a constructor. The
  // scope is declared second so that it is also destroyed before the database.
  std::optional<Database> db_;
  std::optional<DataScope> scope_;
};

// Seven calls touch five distinct rows: metadata "a" is put twice, and node "n" is put and then
// deleted. The puts arrive out of order on purpose, so a map that kept arrival order would fail
// the comparison.
TEST(GraphMutationMap, OrdersBySpaceThenKeyAndKeepsTheLastWrite) {
  GraphMutationMap map;
  const BranchId branch{};
  // The branch is the same for every row, so just the space and the key can decide the order.
  auto row = [&](EngineStorageSpace space, std::string_view key) {
    return StorageRowKey{storage::bytes_of(key), branch, space};
  };
  map.put(row(EngineStorageSpace::GraphTypeIndexRows, "a"), storage::bytes_of("1"));
  // Key "z" here must still come out ahead of key "a" in the type index space, which shows that
  // the space outranks the key.
  map.put(row(EngineStorageSpace::GraphOntologyRows, "z"), storage::bytes_of("2"));
  map.put(row(EngineStorageSpace::GraphMetadataRows, "b"), storage::bytes_of("3"));
  map.put(row(EngineStorageSpace::GraphMetadataRows, "a"), storage::bytes_of("4"));
  map.put(row(EngineStorageSpace::GraphMetadataRows, "a"), storage::bytes_of("5"));
  map.put(row(EngineStorageSpace::GraphNodeRows, "n"), storage::bytes_of("6"));
  // The delete replaces the pending put instead of cancelling it: the row must remain in the list
  // as a Delete, so the map still counts it.
  map.del(row(EngineStorageSpace::GraphNodeRows, "n"));
  ASSERT_EQ(map.size(), 5u);
  // Taking the list hands over the mutations in order and leaves the map empty, as the next check
  // confirms.
  auto list = map.take();
  EXPECT_TRUE(map.empty());
  std::vector<std::tuple<EngineStorageSpace, std::string, RowMutation::Kind>> seen;
  for (const RowMutation& mutation : list) {
    seen.emplace_back(mutation.row.space, std::string(mutation.row.key.begin(), mutation.row.key.end()), mutation.kind);
  }
  using K = RowMutation::Kind;
  const std::vector<std::tuple<EngineStorageSpace, std::string, RowMutation::Kind>> expected = {
      {EngineStorageSpace::GraphMetadataRows, "a", K::Put},  {EngineStorageSpace::GraphMetadataRows, "b", K::Put},
      {EngineStorageSpace::GraphNodeRows, "n", K::Delete},   {EngineStorageSpace::GraphOntologyRows, "z", K::Put},
      {EngineStorageSpace::GraphTypeIndexRows, "a", K::Put},
  };
  EXPECT_EQ(seen, expected);
  // The tuples above leave out the values, so this is the check that the second put of metadata
  // "a" ("5") displaced the first ("4").
  EXPECT_EQ(list[0].value, storage::bytes_of("5"));
}

TEST(GraphMergeRows, RebuildsTheKeyOfEachFamily) {
  const BranchId branch{};
  const storage::Bytes suffix = storage::bytes_of("\x00\x01g");
  // An empty view is still a value and yields a put of zero bytes. A delete is asked for with
  // nullopt, as in the second call below, so the two must not be merged into one "empty" case.
  auto put = graph_merge_row_mutation(RowFamily::GraphNode, branch, "s", suffix, storage::BytesView{});
  EXPECT_EQ(put.kind, RowMutation::Kind::Put);
  EXPECT_TRUE(put.value.empty());
  EXPECT_EQ(put.row.space, EngineStorageSpace::GraphNodeRows);
  EXPECT_EQ(put.row.key, build_row_key(RowFamily::GraphNode, "s", suffix));
  auto del = graph_merge_row_mutation(RowFamily::GraphOntology, branch, "s", suffix, std::nullopt);
  EXPECT_EQ(del.kind, RowMutation::Kind::Delete);
  EXPECT_EQ(del.row.space, EngineStorageSpace::GraphOntologyRows);
  // Only the tag byte differs between the families' keys.
  auto other = graph_merge_row_mutation(RowFamily::GraphMetadata, branch, "s", suffix, storage::bytes_of("v"));
  // This has to be a fatal check: the three-iterator std::equal below walks the second key for the
  // length of the first and would read past its end if that key were shorter.
  ASSERT_EQ(other.row.key.size(), put.row.key.size());
  // The tag sits at index 1, which is why the comparison of the remaining bytes starts at index 2.
  EXPECT_EQ(other.row.key[1], 'g');
  EXPECT_TRUE(std::equal(other.row.key.begin() + 2, other.row.key.end(), put.row.key.begin() + 2));
  EXPECT_EQ(other.value, storage::bytes_of("v"));
}

// Node "a" is the source of a>b, the target of c>a and both ends of a>a. The result must list the
// self edge once and keep c>a as (c, t, a) rather than turning it round to start at "a".
TEST_F(GraphServiceTest, IncidentEdgesHoldEachEdgeOnceInItsOwnOrientation) {
  for (auto id : {"a", "b", "c"}) node(id);
  edge("a", "t", "b");
  edge("c", "t", "a");
  edge("a", "t", "a");
  edge("a", "u", "b");
  // Adds the case of a removed edge: a>b of type "u" must be gone while a>b of type "t" stays, so
  // the type has to count as part of an edge's identity.
  ASSERT_TRUE(remove_graph_edge(scope(), "g", "a", "u", "b").has_value());
  auto branch = resolve_graph_branch(scope());
  ASSERT_TRUE(branch.has_value());
  auto incident = collect_incident_edges(scope(), *branch, "g", "a");
  ASSERT_TRUE(incident.has_value()) << incident.error().display();
  std::vector<std::tuple<std::string, std::string, std::string>> keys;
  for (const auto& [key, stored] : *incident) keys.push_back(key);
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"a", "t", "a"}, {"a", "t", "b"}, {"c", "t", "a"}};
  EXPECT_EQ(keys, expected);
  // An id with no edges gives an empty collection, not an error, even though no node "zz" was ever
  // added.
  auto none = collect_incident_edges(scope(), *branch, "g", "zz");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(GraphServiceTest, IterationSeesEveryLiveNodeAndEdgeAtItsReadPoint) {
  node("a");
  ASSERT_TRUE(add_graph_node(scope(), "g", "b", GraphNodeData{std::nullopt, std::nullopt, "T"}).has_value());
  edge("a", "t", "b", 2.5);
  auto before = get_graph_meta(scope(), "g", AsOfPoint::latest());
  // Two separate conditions: the read itself succeeded, and it found metadata for the graph.
  ASSERT_TRUE(before.has_value() && *before);
  // The graph's last update at this moment becomes the read point. Node "c" and its edge are
  // written afterwards, so a walk at this timestamp must show "a" and "b" alone.
  const std::uint64_t then = (*before)->updated_timestamp;
  node("c");
  edge("c", "t", "a");

  std::vector<std::pair<std::string, std::optional<std::string>>> nodes;
  auto walked = for_each_graph_node(scope(), "g", AsOfPoint::at_timestamp(then),
                                    [&](std::string_view id, const std::optional<std::string>& type)
                                        -> std::expected<void, EngineError> {
                                      nodes.emplace_back(std::string(id), type);
                                      return {};
                                    });
  ASSERT_TRUE(walked.has_value()) << walked.error().display();
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected_nodes = {{"a", std::nullopt},
                                                                                          {"b", "T"}};
  EXPECT_EQ(nodes, expected_nodes);

  std::vector<std::tuple<std::string, std::string, std::string, double>> edges;
  // Reads at the latest point, unlike the node walk above, so the edge written after the timestamp
  // counts too: a>b and c>a make two.
  auto edges_walked = for_each_graph_edge(scope(), "g", AsOfPoint::latest(),
                                          [&](std::string_view src, std::string_view dst, std::string_view type,
                                              double weight) -> std::expected<void, EngineError> {
                                            edges.emplace_back(std::string(src), std::string(dst), std::string(type),
                                                               weight);
                                            return {};
                                          });
  ASSERT_TRUE(edges_walked.has_value());
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0], std::make_tuple(std::string("a"), std::string("b"), std::string("t"), 2.5));

  // A callback's error stops the walk and comes back unchanged.
  int calls = 0;
  auto stopped = for_each_graph_node(scope(), "g", AsOfPoint::latest(),
                                     [&](std::string_view, const std::optional<std::string>&)
                                         -> std::expected<void, EngineError> {
                                       // Three nodes are live at the latest point, so a count of
                                       // one proves that the walk ended at the first error.
                                       ++calls;
                                       return std::unexpected(EngineError::new_error("internal.engine.test", "stop"));
                                     });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stop");
  EXPECT_EQ(calls, 1);
  // An unknown graph is an error with its own code, not a walk over zero edges.
  auto missing = for_each_graph_edge(scope(), "nope", AsOfPoint::latest(),
                                     [](std::string_view, std::string_view, std::string_view, double)
                                         -> std::expected<void, EngineError> { return {}; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "not_found.engine.graph");
}

// The export's node listing copies stored properties as they stand when they
// are already in written-out form and reads the rest in full: either way each
// page must be the node listing's page with its properties written out.
TEST_F(GraphServiceTest, NodeTextListingIsTheNodeListingWrittenOut) {
  // Builds 110 objects nested inside each other around the number 1, to take both listings through
  // deep nesting.
  std::string deep;
  for (int i = 0; i < 110; ++i) deep += "{\"d\":";
  deep += "1";
  for (int i = 0; i < 110; ++i) deep += "}";
  // Each case strains one part of the written form: absent against empty properties, the largest
  // unsigned and smallest signed 64-bit integers, negative zero, members out of order or repeated,
  // escapes, nesting, and decimals whose spelling may change. The final loop counts rely on the
  // size of this table.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a-none", std::nullopt},
      {"b-empty", "{}"},
      {"c-plain", R"({"z":[1.5,-0.0,1e300,"\u00e9",true,null],"a":{"y":18446744073709551615,"x":-9223372036854775808}})"},
      {"d-unsorted-repeat", R"({"b":1,"a":2,"b":3})"},
      {"e-escapes", R"({"q":"say \"hi\"\n\u0001"})"},
      {"f-deep", deep},
      {"g-decimals", R"({"f":[0.1,2.50,100.0,1e-7,123456789012345678901234567890]})"},
  };
  for (const auto& [id, properties] : cases) {
    GraphNodeData data;
    // Without this test "a-none" would get some value. Leaving the field unset keeps "no
    // properties" distinct from "{}", and the listings must preserve that difference.
    if (properties) {
      auto parsed = json::parse(*properties);
      ASSERT_TRUE(parsed.has_value()) << id;
      data.properties = std::move(*parsed);
    }
    auto added = add_graph_node(scope(), "g", id, std::move(data));
    ASSERT_TRUE(added.has_value()) << id << ": " << added.error().display();
  }
  GraphNodeData bound;
  bound.properties = *json::parse(R"({"k":"v"})");
  bound.binding = GraphEntityBinding{GraphBindingTarget{PrimitiveKind::Kv, std::nullopt, "default", "key-1"}};
  ASSERT_TRUE(add_graph_node(scope(), "g", "h-bound", std::move(bound)).has_value());
  GraphNodeData typed;
  typed.object_type = "person";
  ASSERT_TRUE(add_graph_node(scope(), "g", "i-typed", std::move(typed)).has_value());
  // A plain row whose properties the full reader accepts but would write
  // back otherwise (members out of order, a number in another spelling):
  // they cannot be copied as they stand.
  auto branch = resolve_graph_branch(scope());
  ASSERT_TRUE(branch.has_value());
  // Committing the row directly keeps its bytes exactly as given. Going through add_graph_node
  // would parse the properties first and lose the odd spelling.
  std::vector<RowMutation> raw;
  // Sorted output has to begin with member "a", so the stored text, which begins with "b", would
  // be wrong if it were copied.
  raw.push_back(RowMutation::put(
      node_storage_row(scope(), *branch, "g", "j-respelled"),
      storage::bytes_of("\x01{\"graph\":\"g\",\"node_id\":\"j-respelled\",\"properties\":{\"b\":1,\"a\":2.50},"
                        "\"binding\":null}")));
  ASSERT_TRUE(commit_graph_rows(scope(), *branch, std::move(raw), 0).has_value());

  // The one-scan listing of the whole graph hands over what the pages list,
  // in their order (the ids differ in length, so key order is not theirs).
  std::vector<GraphNodeTextEntry> scanned;
  // The view comes in two shapes: with a full entry, or with just the graph, id, version and
  // timestamp. The callback turns both into one owned entry so that they can be compared with the
  // pages later.
  auto whole = visit_graph_node_texts(scope(), "g", AsOfPoint::latest(), [&](const GraphNodeTextView& view) {
    GraphNodeTextEntry entry;
    // When no entry is supplied, the node data is left at its defaults. The comparison with the
    // pages therefore also proves that such a node has no type or binding to report.
    entry.node = view.entry != nullptr ? *view.entry
                                       : GraphNodeEntry{std::string(view.graph), std::string(view.node_id), {},
                                                        view.version, view.timestamp};
    if (view.properties_text) entry.properties_text.emplace(*view.properties_text);
    scanned.push_back(std::move(entry));
  });
  // The inner flag matters as much as success: true means the scan delivered the graph, while
  // false means it declined, as the damaged row shows at the end of this test.
  ASSERT_TRUE(whole.has_value() && *whole);
  std::size_t scanned_at = 0;

  using Prefix = std::optional<std::string_view>;
  // The first pass walks all ten nodes in pages of 3, 3, 3 and 1. The second, with prefix "c",
  // must find "c-plain" alone.
  for (const Prefix prefix : {Prefix(), Prefix("c")}) {
    std::optional<std::string> cursor;
    std::size_t listed = 0;
    while (true) {
      // Both listings get the same cursor and limit, so any difference in page borders shows up at
      // once in the size, has_more or next_cursor checks.
      auto expected = list_graph_nodes(scope(), "g", prefix, cursor, 3, AsOfPoint::latest());
      auto texts = list_graph_node_texts(scope(), "g", prefix, cursor, 3, AsOfPoint::latest());
      ASSERT_TRUE(expected.has_value() && texts.has_value());
      ASSERT_EQ(texts->nodes.size(), expected->nodes.size());
      EXPECT_EQ(texts->has_more, expected->has_more);
      EXPECT_EQ(texts->next_cursor, expected->next_cursor);
      // The scan covers the whole graph, so it is matched on the pass without a prefix only. The
      // index scanned_at carries on from page to page instead of restarting with i.
      for (std::size_t i = 0; !prefix && i < texts->nodes.size(); ++i, ++scanned_at) {
        ASSERT_LT(scanned_at, scanned.size());
        EXPECT_EQ(scanned[scanned_at].node, texts->nodes[i].node);
        EXPECT_EQ(scanned[scanned_at].properties_text, texts->nodes[i].properties_text) << texts->nodes[i].node.node_id;
      }
      for (std::size_t i = 0; i < expected->nodes.size(); ++i) {
        // Works on a copy, because the properties are written out and then removed before the
        // nodes are compared.
        GraphNodeEntry node = expected->nodes[i];
        std::optional<std::string> written;
        if (node.data.properties) {
          written.emplace();
          json::write_value(*written, *node.data.properties, /*sort_keys=*/true);
        }
        // The text listing carries properties as text beside the node, not inside it, so the
        // parsed ones must go or the two nodes would differ.
        node.data.properties.reset();
        EXPECT_EQ(texts->nodes[i].properties_text, written) << node.node_id;
        EXPECT_EQ(texts->nodes[i].node, node) << node.node_id;
      }
      listed += expected->nodes.size();
      if (!expected->has_more) break;
      cursor = expected->next_cursor;
    }
    // Seven table cases plus "h-bound", "i-typed" and "j-respelled" make ten. Adding another node
    // above means raising the 3.
    EXPECT_EQ(listed, prefix ? 1u : cases.size() + 3);
    if (!prefix) {
      // Catches surplus entries: the loop above would not notice nodes that the scan delivered
      // beyond the last page.
      EXPECT_EQ(scanned_at, scanned.size());
    }
  }

  // A damaged node row fails both listings with the same error.
  std::vector<RowMutation> rows;
  // This must come after the successful listings, since a full listing fails once the row exists.
  // The limit of 100 below puts all eleven rows within one page, so the damaged one is reached.
  rows.push_back(RowMutation::put(node_storage_row(scope(), *branch, "g", "k-damaged"), storage::bytes_of("\x01{no")));
  ASSERT_TRUE(commit_graph_rows(scope(), *branch, std::move(rows), 0).has_value());
  auto expected = list_graph_nodes(scope(), "g", std::nullopt, std::nullopt, 100, AsOfPoint::latest());
  auto texts = list_graph_node_texts(scope(), "g", std::nullopt, std::nullopt, 100, AsOfPoint::latest());
  ASSERT_FALSE(expected.has_value());
  ASSERT_FALSE(texts.has_value());
  EXPECT_EQ(texts.error().code(), expected.error().code());
  EXPECT_EQ(texts.error().message(), expected.error().message());
  // The one-scan listing leaves the error to the pages, having handed over
  // nothing.
  bool handed = false;
  auto declined = visit_graph_node_texts(scope(), "g", AsOfPoint::latest(), [&](const GraphNodeTextView&) { handed = true; });
  // Declining is a successful result holding false, not an error, so a caller has to test both
  // levels.
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(*declined);
  EXPECT_FALSE(handed);
}

// The export's edge visit reads rows in the writer's own form from their
// views and decodes every other row in full: each edge it hands over must be
// the stored edge as the full decoder reads it, and a row the decoder
// refuses must fail the visit with the decoder's error.
TEST_F(GraphServiceTest, EdgeRowVisitHandsOverEachEdgeAsDecodedInFull) {
  // The ids differ in length so that ordering by length can be told apart from plain alphabetical
  // order.
  for (const char* id : {"a", "bb", "c-long-node-id", "d"}) node(id);
  edge("a", "t", "bb", 2.5);
  // Negative zero compares equal to zero, so the entry comparison below cannot notice a lost sign.
  // The printed weight "-0.000000" in the order check does.
  edge("a", "t", "c-long-node-id", -0.0);
  edge("a", "u", "a", 0.125);
  edge("bb", "t", "a");
  ASSERT_TRUE(add_graph_edge(scope(), "g", "c-long-node-id", "t", "d",
                             GraphEdgeData{0.5, *json::parse(R"({"w":[1,"x"],"a":null})")})
                  .has_value());
  auto branch = resolve_graph_branch(scope());
  ASSERT_TRUE(branch.has_value());
  // Rows the writer would not give: a weight in another spelling, members
  // in another order. Both read back in full.
  std::vector<RowMutation> raw;
  // Writing the outgoing row alone is enough for the visit to report the edge. The names inside
  // the value must agree with those in the key, as a mismatch is one of the damaged cases further
  // down.
  raw.push_back(RowMutation::put(
      out_edge_storage_row(scope(), *branch, "g", "d", "t", "a"),
      storage::bytes_of("\x01{\"graph\":\"g\",\"src\":\"d\",\"edge_type\":\"t\",\"dst\":\"a\",\"weight\":2.50,"
                        "\"properties\":null}")));
  raw.push_back(RowMutation::put(
      out_edge_storage_row(scope(), *branch, "g", "d", "t", "bb"),
      storage::bytes_of("\x01{\"src\":\"d\",\"graph\":\"g\",\"edge_type\":\"t\",\"dst\":\"bb\",\"weight\":3,"
                        "\"properties\":null}")));
  ASSERT_TRUE(commit_graph_rows(scope(), *branch, std::move(raw), 0).has_value());

  // Copies every field of the view into an owned entry, so the edges can still be compared after
  // the visit has ended.
  const auto visit_all = [&](std::vector<GraphEdgeEntry>& seen) {
    return visit_graph_edge_rows(scope(), "g", AsOfPoint::latest(),
                                 [&](const GraphEdgeRowView& e) -> std::expected<void, EngineError> {
                                   seen.push_back(GraphEdgeEntry{std::string(e.graph), std::string(e.src),
                                                                 std::string(e.edge_type), std::string(e.dst),
                                                                 *e.properties, e.weight, e.version, e.timestamp});
                                   return {};
                                 });
  };
  std::vector<GraphEdgeEntry> seen;
  auto visited = visit_all(seen);
  ASSERT_TRUE(visited.has_value()) << visited.error().display();
  // Five edges from the normal writer plus the two raw rows.
  ASSERT_EQ(seen.size(), 7u);
  for (const GraphEdgeEntry& edge : seen) {
    // Looks up the same row by its key and runs the full decoder on it, giving a reference that
    // does not pass through the visit.
    auto row = read_point_row(scope().database.storage(),
                              out_edge_storage_row(scope(), *branch, "g", edge.src, edge.edge_type, edge.dst),
                              AsOfPoint::latest());
    ASSERT_TRUE(row.has_value() && *row);
    auto decoded = decode_graph_edge_row(scope(), **row);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(edge, build_graph_edge_entry(std::move(*decoded), **row)) << edge.src << " " << edge.dst;
  }
  // Stored key order: ids by length, then bytes.
  std::vector<std::string> order;
  // Source, target and weight are enough to name each edge here. std::to_string prints six
  // decimals, hence 2.500000 for both 2.5 and the stored 2.50.
  for (const GraphEdgeEntry& edge : seen) order.push_back(edge.src + ">" + edge.dst + "=" + std::to_string(edge.weight));
  // Source "d" precedes "bb" because it is shorter. Within source "a" the type ranks above the
  // target, so a>a of type "u" follows both edges of type "t".
  const std::vector<std::string> expected_order = {"a>bb=2.500000", "a>c-long-node-id=-0.000000", "a>a=0.125000",
                                                   "d>a=2.500000",  "d>bb=3.000000",  "bb>a=1.000000",
                                                   "c-long-node-id>d=0.500000"};
  EXPECT_EQ(order, expected_order);

  // A callback's error stops the visit and comes back unchanged.
  int calls = 0;
  auto stopped = visit_graph_edge_rows(scope(), "g", AsOfPoint::latest(),
                                       [&](const GraphEdgeRowView&) -> std::expected<void, EngineError> {
                                         ++calls;
                                         return std::unexpected(EngineError::new_error("internal.engine.test", "stop"));
                                       });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stop");
  EXPECT_EQ(calls, 1);

  // A row in the writer's form whose key names an id the rules refuse, and
  // a value that does not read: each fails the visit as the decoder fails.
  GraphEdgeValueWriter writer("g");
  // Beyond the first two cases, the third has a key naming target "a" while its value says "bb",
  // and the fourth lacks the closing brace of the outer object, so its text looks regular until
  // the very end.
  const std::vector<std::pair<StorageRowKey, storage::Bytes>> damaged = {
      {out_edge_storage_row(scope(), *branch, "g", "e", "t", "bad\x01id"), writer.encode("e", "t", "bad\x01id", 1.0)},
      {out_edge_storage_row(scope(), *branch, "g", "f", "t", "a"), storage::bytes_of("\x01{no")},
      {out_edge_storage_row(scope(), *branch, "g", "e", "t", "a"), writer.encode("e", "t", "bb", 1.0)},
      {out_edge_storage_row(scope(), *branch, "g", "e", "t", "a"),
       storage::bytes_of("\x01{\"graph\":\"g\",\"src\":\"e\",\"edge_type\":\"t\",\"dst\":\"a\",\"weight\":1.0,"
                         "\"properties\":{\"w\":1}")},
  };
  for (const auto& [key, value] : damaged) {
    std::vector<RowMutation> put;
    put.push_back(RowMutation::put(key, value));
    ASSERT_TRUE(commit_graph_rows(scope(), *branch, std::move(put), 0).has_value());
    // The plain edge walk supplies the expected error. Comparing code and message with it avoids
    // fixing the decoder's wording in this test.
    auto expected = for_each_graph_edge(scope(), "g", AsOfPoint::latest(),
                                        [](std::string_view, std::string_view, std::string_view, double)
                                            -> std::expected<void, EngineError> { return {}; });
    // Good edges may be handed over before the damaged row is reached, so the collected entries
    // are not checked.
    std::vector<GraphEdgeEntry> ignored;
    auto refused = visit_all(ignored);
    ASSERT_FALSE(expected.has_value());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), expected.error().code());
    EXPECT_EQ(refused.error().message(), expected.error().message());
    // Each damaged row is deleted before the next is written, so every round meets its own error
    // and not one left over. The last two cases also share a key.
    std::vector<RowMutation> undo;
    undo.push_back(RowMutation::del(key));
    ASSERT_TRUE(commit_graph_rows(scope(), *branch, std::move(undo), 0).has_value());
  }
  std::vector<GraphEdgeEntry> missing_graph;
  auto missing = visit_graph_edge_rows(scope(), "nope", AsOfPoint::latest(),
                                       [](const GraphEdgeRowView&) -> std::expected<void, EngineError> { return {}; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "not_found.engine.graph");
}

// The new graph counts no nodes, so a change of -1 would take the count below zero. The update
// must return an error instead of wrapping round or stopping at zero.
TEST_F(GraphServiceTest, CountUpdatesRefuseToGoBelowZero) {
  auto branch = resolve_graph_branch(scope());
  ASSERT_TRUE(branch.has_value());
  auto counts = update_graph_counts(scope(), *branch, "g", -1, 0);
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().message(), "stored graph metadata counts fewer nodes than this commit removes");
  // With no size given the chunk is 512. A given size is held between 1 and 800, so 0 becomes 1
  // and 100000 becomes 800.
  EXPECT_EQ(effective_bulk_chunk(std::nullopt), 512u);
  EXPECT_EQ(effective_bulk_chunk(0), 1u);
  EXPECT_EQ(effective_bulk_chunk(100000), 800u);
}

}  // namespace
}  // namespace velmor::engine
