// The analytics outputs: maps keyed by node id in byte order whatever order
// they were filled in, floats in their JSON form (1.0, null for non-finite),
// and node numbers turned back into ids.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "executor/output/graph_analytics_outputs.h"

namespace velmor::executor {
namespace {

// Works for any record whose write appends to a string and reports success. A failed write is
// recorded as a test failure, yet the partial text is still returned so that the caller's
// comparison shows how far it got.
template <class R>
std::string text_of(const R& record) {
  std::string out;
  EXPECT_TRUE(record.write(out));
  return out;
}

// Builds a snapshot with nodes and no edges. Nodes are added first and then sealed, and finish
// consumes the builder, hence the move.
engine::AnalyticsSnapshot snapshot_of(std::initializer_list<const char*> ids) {
  engine::AnalyticsSnapshotBuilder builder("g", {});
  for (const char* id : ids) EXPECT_TRUE(builder.add_node(id));
  builder.seal_nodes();
  return std::move(builder).finish();
}

TEST(GraphAnalyticsOutputs, MapsAreWrittenInByteOrderWithFloatForms) {
  GraphLccResult result{"g", {{{"b", 0.0}, {"ab", 1.0}, {"a", std::numeric_limits<double>::infinity()},
                               {"B", 1e-7}, {"c", std::numeric_limits<double>::quiet_NaN()}}}};
  // Byte order puts B (0x42) before a (0x61), and a before ab because a prefix sorts first.
  // Infinity and NaN both become null, while whole values keep their .0.
  EXPECT_EQ(text_of(result), R"({"graph":"g","coefficients":{"B":1e-7,"a":null,"ab":1.0,"b":0.0,"c":null}})");
  EXPECT_EQ(text_of(GraphWccResult{"g", {}, 0}), R"({"graph":"g","components":{},"component_count":0})");
}

TEST(GraphAnalyticsOutputs, NodeNumbersBecomeIdsAndOutOfRangeFollowsItsRule) {
  const auto s = snapshot_of({"b", "a", "c"});  // a 0, b 1, c 2
  // The entries are component numbers by node: a has 0 and becomes "a", c has 1 and becomes "b".
  // The 9 given to b is outside the three nodes, so b falls back to its own id.
  engine::ComponentAssignment assignment{{0, 9, 1}, 2};
  EXPECT_EQ(text_of(graph_wcc_output(s, assignment)),
            R"({"graph":"g","components":{"a":"a","b":"b","c":"b"},"component_count":2})");

  // The source is node 2, which is c. Node a has no distance and is left out of the map, and
  // kNoPredecessor likewise drops a and c from the predecessors, leaving b reached from c.
  engine::ShortestPathTree tree{2, {std::nullopt, 1.5, 0.0}, {engine::kNoPredecessor, 2, engine::kNoPredecessor}};
  EXPECT_EQ(text_of(graph_sssp_output(s, GraphDirection::Incoming, tree)),
            R"({"graph":"g","source":"c","direction":"incoming","distances":{"b":1.5,"c":0.0},)"
            R"("predecessors":{"b":"c"}})");

  // Visited keeps the traversal order, c before a, while depths are sorted by id and skip b, which
  // has kNoDepth. Edge type 7 names nothing in a snapshot built without edges, so it is written as
  // an empty string.
  engine::BfsOutcome bfs{{2, 0}, {1, engine::kNoDepth, 0}, {{2, 0, 7, 2.0}}, true};
  EXPECT_EQ(text_of(graph_bfs_output(std::make_shared<const engine::AnalyticsSnapshot>(s), "c", bfs)),
            R"({"graph":"g","start":"c","visited":["c","a"],"depths":{"a":1,"c":0},)"
            R"("edges":[{"src":"c","dst":"a","edge_type":"","weight":2.0}],"truncated":true})");

  EXPECT_EQ(text_of(graph_pagerank_output(s, {{0.25, 0.5, 0.25}, 3}, true)),
            R"({"graph":"g","ranks":{"a":0.25,"b":0.5,"c":0.25},"iterations":3,"personalized":true})");
}

// Answers over names with nothing to escape are written straight through;
// they must be byte for byte what the general writer gives, and names that
// need escaping must still be escaped.
TEST(GraphAnalyticsOutputs, NamesCopiedAsTheyAreGiveTheGeneralWritersBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The plain flag is both the expected names_plain of the snapshot and the choice of edge type
  // below.
  struct Case {
    std::vector<std::string> ids;
    bool plain;
    const char* escaped;  // a text the answer must hold
  };
  const Case cases[] = {
      {{"b", "a", "c", "an-identifier-longer-than-sixteen-bytes"}, true, R"("an-identifier-longer-than-sixteen-bytes")"},
      {{"q\"uote", "back\\slash", "ctl\x01", "a"}, false, R"("q\"uote")"},
  };
  for (const Case& c : cases) {
    engine::AnalyticsSnapshotBuilder builder("g", {});
    for (const std::string& id : c.ids) ASSERT_TRUE(builder.add_node(id));
    builder.seal_nodes();
    // In the second case the edge type needs escaping too, so types are covered along with node
    // ids.
    ASSERT_TRUE(builder.add_edge(c.ids[0], c.plain ? "t" : "t\"x", c.ids[1], -0.0));
    const auto s = std::make_shared<const engine::AnalyticsSnapshot>(std::move(builder).finish());
    ASSERT_EQ(s->names_plain(), c.plain);

    // The outcome is made by hand and need not match the one real edge. It mixes negative zero,
    // NaN and a very large weight, and type 9 lies beyond the single type the snapshot knows.
    engine::BfsOutcome bfs{{0, 1, 2, 3}, {0, 1, 1, 2}, {{0, 1, 0, -0.0}, {0, 2, 0, nan}, {2, 3, 9, 1e300}}, false};
    GraphBfsResult fast = graph_bfs_output(s, s->node_ids()[0], bfs);
    GraphBfsResult general = graph_bfs_output(s, s->node_ids()[0], bfs);
    // Both results come from the same input. Clearing the flags on one sends equal data through
    // the general writer, so a difference in the texts comes from the writers alone.
    general.names_plain = false;
    general.depths.plain_in_order = false;
    const std::string text = text_of(fast);
    EXPECT_EQ(text, text_of(general));
    EXPECT_NE(text.find(c.escaped), std::string::npos) << text;
    EXPECT_NE(text.find(R"("weight":-0.0)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("weight":null)"), std::string::npos) << text;

    GraphPagerankResult ranks = graph_pagerank_output(*s, {{0.1, -0.0, nan, 1e-7}, 4}, false);
    // The text is taken before the flag is cleared, because the same object is written a second
    // time. The two results below follow the same order.
    const std::string ranks_text = text_of(ranks);
    ranks.ranks.plain_in_order = false;
    EXPECT_EQ(ranks_text, text_of(ranks));

    GraphWccResult components = graph_wcc_output(*s, {{0, 0, 2, 2}, 2});
    const std::string components_text = text_of(components);
    components.components.plain_in_order = false;
    EXPECT_EQ(components_text, text_of(components));

    // Node 2 has no distance and its predecessor 9 is outside the four nodes. The comparison asks
    // that both writers treat these alike and does not spell out the form.
    engine::ShortestPathTree tree{0, {0.0, 2.5, std::nullopt, 1e-300}, {engine::kNoPredecessor, 0, 9, 1}};
    GraphSsspResult paths = graph_sssp_output(*s, GraphDirection::Outgoing, tree);
    const std::string paths_text = text_of(paths);
    paths.distances.plain_in_order = false;
    paths.predecessors.plain_in_order = false;
    EXPECT_EQ(paths_text, text_of(paths));
  }
}

}  // namespace
}  // namespace velmor::executor
