// The analytics snapshot: node numbering by byte order, type ranks, sorted
// rows, the budget as rows arrive, and the damaged-edge failure.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "graph_analytics_test_support.h"

namespace velmor::engine {
namespace {

using testing::build_snapshot;
using testing::Edge;

// Flattens a row's three parallel arrays into (neighbour, type rank, weight) tuples, so that one
// expectation can compare a whole row, order included. The tests of numbering and row contents
// pass literal lists to build_snapshot. The tests of budgets and refusals drive
// AnalyticsSnapshotBuilder by hand, because a refusal must be seen at the call that returns it.
// Both keep one order of calls: add nodes, seal them, add edges, then finish on an rvalue, which
// uses the builder up.
std::vector<std::tuple<NodeIndex, TypeRank, double>> entries(const AdjacencyRow& row) {
  std::vector<std::tuple<NodeIndex, TypeRank, double>> out;
  for (std::size_t i = 0; i < row.size(); ++i) out.emplace_back(row.neighbors[i], row.edge_types[i], row.weights[i]);
  return out;
}

TEST(AnalyticsSnapshot, EmptyGraphHasNoNodesTypesOrEdges) {
  const AnalyticsSnapshot s = build_snapshot({}, {});
  EXPECT_EQ(s.node_count(), 0u);
  EXPECT_TRUE(s.edge_types().empty());
  EXPECT_EQ(s.edge_count(), 0u);
  EXPECT_FALSE(s.has_negative_weight());
  EXPECT_FALSE(s.node_index(""));
  // For a name that is absent, position is where it would be inserted, so an empty type list gives
  // 0.
  EXPECT_EQ(s.find_edge_type_index("x").position, 0u);
}

TEST(AnalyticsSnapshot, NodesAreNumberedInByteOrderWhateverTheArrivalOrder) {
  const AnalyticsSnapshot s = build_snapshot({"b", "B", "ab", "a", "\xc3\xa9", "~"}, {});
  // The first bytes run 0x42, 0x61, 0x61, 0x62, 0x7e, 0xc3; "a" precedes "ab" because a prefix
  // sorts before the longer name.
  EXPECT_EQ(s.node_ids(), (std::vector<std::string>{"B", "a", "ab", "b", "~", "\xc3\xa9"}));
  EXPECT_EQ(s.node_index("B"), 0u);
  EXPECT_EQ(s.node_index("a"), 1u);
  EXPECT_EQ(s.node_index("ab"), 2u);
  EXPECT_EQ(s.node_index("b"), 3u);
  EXPECT_EQ(s.node_index("\xc3\xa9"), 5u);  // bytes compare unsigned: 0xc3 after '~'
  EXPECT_FALSE(s.node_index("c"));
}

TEST(AnalyticsSnapshot, TypesAreRankedByNameAndRowsSortedByTypeThenNeighbour) {
  // Arrival order differs from both orders on purpose.
  const AnalyticsSnapshot s = build_snapshot(
      {"a", "b", "c"},
      {{"a", "y", "b", 1}, {"a", "x", "c", 2}, {"a", "x", "b", 3}, {"c", "y", "a", 4}, {"b", "Z", "a", 5}});
  EXPECT_EQ(s.edge_types(), (std::vector<std::string>{"Z", "x", "y"}));
  EXPECT_EQ(s.edge_count(), 5u);
  using E = std::vector<std::tuple<NodeIndex, TypeRank, double>>;
  // The ranks are Z=0, x=1, y=2. Node a's edges therefore come as x to b, x to c, y to b: the type
  // decides first and the neighbour only breaks ties.
  EXPECT_EQ(entries(s.out_edges(0)), (E{{1, 1, 3}, {2, 1, 2}, {1, 2, 1}}));
  // In an incoming row the neighbour is the source: b reaches a by Z with weight 5, and c by y
  // with weight 4.
  EXPECT_EQ(entries(s.in_edges(0)), (E{{1, 0, 5}, {2, 2, 4}}));
  // Two edges between the same nodes stay separate entries when their types differ.
  EXPECT_EQ(entries(s.in_edges(1)), (E{{0, 1, 3}, {0, 2, 1}}));
  EXPECT_EQ(s.out_rows().neighbors.size(), s.edge_count());
  EXPECT_EQ(s.in_rows().neighbors.size(), s.edge_count());

  EXPECT_TRUE(s.find_edge_type_index("x").found);
  EXPECT_EQ(s.find_edge_type_index("x").position, 1u);
  EXPECT_FALSE(s.find_edge_type_index("xa").found);
  // "xa" would go after "x" at 1 and before "y", hence 2.
  EXPECT_EQ(s.find_edge_type_index("xa").position, 2u);
  EXPECT_EQ(s.find_edge_type_index("A").position, 0u);
}

TEST(AnalyticsSnapshot, SelfLoopSitsInBothRowsAndMarksItsNegativeType) {
  const AnalyticsSnapshot s = build_snapshot({"a", "b"}, {{"a", "x", "b", 1}, {"a", "neg", "a", -1}});
  EXPECT_TRUE(s.has_negative_weight());
  // The flags are indexed by type rank: "neg" sorts before "x", so it holds slot 0.
  EXPECT_EQ(s.negative_edge_types(), (std::vector<bool>{true, false}));
  using E = std::vector<std::tuple<NodeIndex, TypeRank, double>>;
  EXPECT_EQ(entries(s.out_edges(0)), (E{{0, 0, -1}, {1, 1, 1}}));
  EXPECT_EQ(entries(s.in_edges(0)), (E{{0, 0, -1}}));
}

TEST(AnalyticsSnapshot, ExactlyTheNodeBudgetLoadsAndOneMoreFails) {
  // The budget lists nodes first, then edges; no edges are allowed here.
  AnalyticsSnapshotBuilder fits("g", {3, 0});
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(fits.add_node(id));
  fits.seal_nodes();
  EXPECT_EQ(std::move(fits).finish().node_count(), 3u);

  AnalyticsSnapshotBuilder over("g", {3, 0});
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(over.add_node(id));
  auto refused = over.add_node("d");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "resource_exhausted.engine.graph_analytics_budget");
  EXPECT_EQ(refused.error().message(),
            "graph exceeds the analytics budget of 3 nodes; retry with a larger GraphAnalyticsBudget");

  AnalyticsSnapshotBuilder none("g", {0, 0});
  // A zero budget means none, not unlimited.
  EXPECT_FALSE(none.add_node("a"));
}

TEST(AnalyticsSnapshot, EdgeBudgetIsTestedBeforeTheEndpoints) {
  AnalyticsSnapshotBuilder builder("g", {10, 1});
  ASSERT_TRUE(builder.add_node("a"));
  builder.seal_nodes();
  ASSERT_TRUE(builder.add_edge("a", "x", "a", 1));
  // This edge breaks both rules, being over budget and naming an unknown source, so the message
  // shows which check runs first.
  auto refused = builder.add_edge("ghost", "x", "a", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "graph exceeds the analytics budget of 1 edges; retry with a larger GraphAnalyticsBudget");

  AnalyticsSnapshotBuilder zero("g", {10, 0});
  zero.seal_nodes();
  EXPECT_EQ(std::move(zero).finish().edge_count(), 0u);
}

TEST(AnalyticsSnapshot, LargestBudgetAllocatesNothingUpFront) {
  const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  // Reserving space for the whole budget would ask for 2^64-1 entries and fail here.
  AnalyticsSnapshotBuilder builder("g", {all, all});
  ASSERT_TRUE(builder.add_node("a"));
  builder.seal_nodes();
  ASSERT_TRUE(builder.add_edge("a", "x", "a", 1));
  EXPECT_EQ(std::move(builder).finish().edge_count(), 1u);
}

TEST(AnalyticsSnapshot, EdgeWithoutAVisibleEndpointIsDataLoss) {
  for (auto [src, dst] : {std::pair{"a", "ghost"}, std::pair{"ghost", "a"}}) {
    AnalyticsSnapshotBuilder builder("g", {});
    ASSERT_TRUE(builder.add_node("a"));
    builder.seal_nodes();
    auto refused = builder.add_edge(src, "x", dst, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "data_loss.engine.graph_index");
    EXPECT_EQ(refused.error().message(), "graph edge names a node with no visible row");
  }
}

}  // namespace
}  // namespace velmor::engine
