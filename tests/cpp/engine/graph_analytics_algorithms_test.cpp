// The six analytics over small snapshots: the worked cases, the tie rules
// (smallest type name, outgoing before incoming, smaller index first), the
// limits and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/data/graph/analytics/graph_components.h"
#include "engine/data/graph/analytics/graph_traversal.h"
#include "engine/data/graph/analytics/label_propagation.h"
#include "engine/data/graph/analytics/pagerank.h"
#include "engine/data/graph/analytics/shortest_paths.h"
#include "graph_analytics_test_support.h"

namespace velmor::engine {
namespace {

using testing::build_snapshot;
using Nodes = std::vector<NodeIndex>;
using Names = std::vector<std::string>;

// A refused run is recorded as a failure without stopping the test, and the caller then goes on
// with an empty outcome. Tests that expect a refusal call run_bfs directly.
BfsOutcome bfs(const AnalyticsSnapshot& s, const char* start, BfsOptions options = {}) {
  auto outcome = run_bfs(s, start, options);
  EXPECT_TRUE(outcome);
  return outcome ? *outcome : BfsOutcome{};
}

TEST(GraphBfs, DepthLimitTruncatesOnlyWhenSomethingIsLeftUndiscovered) {
  const auto s = build_snapshot({"a", "b", "c"}, {{"a", "x", "b"}, {"b", "x", "c"}, {"c", "x", "a"}});
  struct Case {
    std::uint64_t max_depth;
    Nodes visited;
    bool truncated;
  };
  // The graph is the cycle a, b, c, a. At depth 1 the walk holds a and b, and c is still unseen,
  // so it is truncated. At depth 2 it stops at c, whose only edge leads back to a, so nothing is
  // lost and the flag stays false although the limit was reached.
  for (const Case& c : {Case{0, {0}, true}, Case{1, {0, 1}, true}, Case{2, {0, 1, 2}, false},
                        Case{std::numeric_limits<std::uint64_t>::max(), {0, 1, 2}, false}}) {
    const auto out = bfs(s, "a", {c.max_depth, std::nullopt, std::nullopt, GraphDirection::Outgoing});
    EXPECT_EQ(out.visited, c.visited) << c.max_depth;
    EXPECT_EQ(out.truncated, c.truncated) << c.max_depth;
    // The edges form a tree: each visited node except the start is entered by exactly one edge, so
    // the closing edge from c to a is not reported.
    EXPECT_EQ(out.edges.size(), c.visited.size() - 1);
    EXPECT_EQ(out.depths[0], 0u);
  }
  // A self-loop is no undiscovered neighbour.
  const auto loop = build_snapshot({"a"}, {{"a", "x", "a"}});
  EXPECT_FALSE(bfs(loop, "a", {0, std::nullopt, std::nullopt, GraphDirection::Outgoing}).truncated);
}

TEST(GraphBfs, NodeLimitStopsTheWalkAndDropsEdgesToUnvisitedNodes) {
  const auto s = build_snapshot({"a", "b", "c"}, {{"a", "x", "b"}, {"a", "x", "c"}});
  // A limit of 0 shuts out even the start node, which therefore has no depth, unlike the depth
  // limit of 0 above, which still visits it.
  auto zero = bfs(s, "a", {100, 0, std::nullopt, GraphDirection::Outgoing});
  EXPECT_TRUE(zero.visited.empty());
  EXPECT_TRUE(zero.edges.empty());
  EXPECT_TRUE(zero.truncated);
  EXPECT_EQ(zero.depths[0], kNoDepth);

  // The start uses up the limit of 1. Both b and c are neighbours that were not admitted, so their
  // edges must not appear and the result is truncated.
  auto one = bfs(s, "a", {100, 1, std::nullopt, GraphDirection::Outgoing});
  EXPECT_EQ(one.visited, Nodes{0});
  EXPECT_TRUE(one.edges.empty());
  EXPECT_TRUE(one.truncated);

  // The smaller index takes the last place: b (1) is visited, while c (2) gets neither an edge nor
  // a depth.
  auto two = bfs(s, "a", {100, 2, std::nullopt, GraphDirection::Outgoing});
  EXPECT_EQ(two.visited, (Nodes{0, 1}));
  ASSERT_EQ(two.edges.size(), 1u);
  EXPECT_EQ(two.edges[0].dst, 1u);
  EXPECT_EQ(two.depths[2], kNoDepth);

  // Reaching the limit exactly is not truncation when no neighbour is left over.
  const auto lone = build_snapshot({"a"}, {});
  EXPECT_FALSE(bfs(lone, "a", {100, 1, std::nullopt, GraphDirection::Outgoing}).truncated);
}

TEST(GraphBfs, TreeEdgeIsTheSmallestTypeAndOutgoingBeatsIncoming) {
  // The weights differ so that a check can tell which of the parallel edges was chosen: x carries
  // 3, although y is listed first.
  const auto s = build_snapshot({"a", "b"}, {{"a", "y", "b", 2}, {"a", "x", "b", 3}, {"b", "w", "a", 4}});
  // Types: w 0, x 1, y 2.
  auto out = bfs(s, "a");
  ASSERT_EQ(out.edges.size(), 1u);
  EXPECT_EQ(out.edges[0].edge_type, 1u);
  EXPECT_EQ(out.edges[0].weight, 3);

  // The incoming w has type 0 and would win on type alone, so this holds only if outgoing edges
  // are tried before incoming ones.
  auto both = bfs(s, "a", {100, std::nullopt, std::nullopt, GraphDirection::Both});
  ASSERT_EQ(both.edges.size(), 1u);
  EXPECT_EQ(both.edges[0].edge_type, 1u);  // outgoing x, not the incoming w

  auto incoming = bfs(s, "b", {100, std::nullopt, std::nullopt, GraphDirection::Incoming});
  ASSERT_EQ(incoming.edges.size(), 1u);
  EXPECT_EQ(incoming.edges[0].src, 1u);  // read in walk order: b, then a
  EXPECT_EQ(incoming.edges[0].dst, 0u);
}

TEST(GraphBfs, EdgeTypeFilterEmptyOrUnknownFollowsNothing) {
  const auto s = build_snapshot({"a", "b", "c"}, {{"a", "x", "b"}, {"b", "y", "c"}});
  // An empty filter is not the same as no filter: std::nullopt admits all types, an empty list
  // admits none. The edge to b is then ignored altogether, so leaving b out does not count as
  // truncation.
  for (const auto& filter : {Names{}, Names{"nope"}}) {
    auto out = bfs(s, "a", {100, std::nullopt, filter, GraphDirection::Outgoing});
    EXPECT_EQ(out.visited, Nodes{0});
    EXPECT_FALSE(out.truncated);
  }
  EXPECT_EQ(bfs(s, "a", {100, std::nullopt, Names{"x"}, GraphDirection::Outgoing}).visited, (Nodes{0, 1}));
  // The filter may be unsorted and hold duplicates; it acts as a set of names.
  EXPECT_EQ(bfs(s, "a", {100, std::nullopt, Names{"y", "x", "x"}, GraphDirection::Outgoing}).visited,
            (Nodes{0, 1, 2}));
}

TEST(GraphBfs, MissingStartIsNotFound) {
  for (const auto& s : {build_snapshot({}, {}), build_snapshot({"a"}, {})}) {
    auto out = run_bfs(s, "z", {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "not_found.engine.graph_node");
    EXPECT_EQ(out.error().message(), "graph node was not found in this snapshot");
  }
}

TEST(GraphWcc, ComponentsAreNamedByTheirSmallestIndex) {
  auto empty = run_wcc(build_snapshot({}, {}));
  EXPECT_TRUE(empty.components.empty());
  EXPECT_EQ(empty.component_count, 0u);

  auto isolated = run_wcc(build_snapshot({"a", "b", "c"}, {}));
  EXPECT_EQ(isolated.components, (Nodes{0, 1, 2}));
  EXPECT_EQ(isolated.component_count, 3u);

  // Direction plays no part: the edge runs from c to b, yet both take the smaller index 1, and a
  // stays alone as 0.
  auto one_edge = run_wcc(build_snapshot({"a", "b", "c"}, {{"c", "x", "b"}}));
  EXPECT_EQ(one_edge.components, (Nodes{0, 1, 1}));
  EXPECT_EQ(one_edge.component_count, 2u);

  // A chain whose unions come in the unlucky order still ends at index 0.
  auto chain = run_wcc(build_snapshot({"a", "b", "c", "d", "e"},
                                      {{"e", "x", "d"}, {"d", "x", "c"}, {"b", "x", "e"}, {"c", "x", "a"}}));
  // b (1) is linked to a (0) only through e, d and c, so the smallest index has to win across four
  // edges and not just between direct neighbours.
  EXPECT_EQ(chain.components, (Nodes{0, 0, 0, 0, 0}));
  EXPECT_EQ(chain.component_count, 1u);
}

TEST(GraphLcc, CountsDistinctUndirectedNeighbourPairs) {
  // The edges point in mixed directions, but each node still has two neighbours forming one pair,
  // and that pair is joined: 1 of 1.
  auto triangle = run_lcc(build_snapshot({"a", "b", "c"}, {{"a", "x", "b"}, {"c", "x", "b"}, {"a", "x", "c"}}));
  EXPECT_EQ(triangle, (std::vector<double>{1.0, 1.0, 1.0}));

  // b-c joined both ways counts once; a self-loop and parallel types add nothing.
  auto doubled = run_lcc(build_snapshot(
      {"a", "b", "c", "d"},
      {{"a", "x", "b"}, {"a", "y", "b"}, {"a", "x", "c"}, {"b", "x", "c"}, {"c", "x", "b"}, {"d", "x", "d"},
       {"a", "x", "a"}}));
  EXPECT_EQ(doubled, (std::vector<double>{1.0, 1.0, 1.0, 0.0}));

  // A star with one rim edge: the hub has 1 of 3 pairs.
  auto star = run_lcc(build_snapshot({"h", "p", "q", "r"}, {{"h", "x", "p"}, {"h", "x", "q"}, {"h", "x", "r"},
                                                             {"p", "x", "q"}}));
  EXPECT_DOUBLE_EQ(star[0], 1.0 / 3.0);
  // r has the hub as its only neighbour, so there is no pair to divide by and the result is 0, not
  // NaN.
  EXPECT_EQ(star[3], 0.0);
}

TEST(GraphSssp, DiamondPredecessorIsTheFirstSettled) {
  const auto s = build_snapshot({"a", "b", "c", "d"},
                                {{"a", "x", "b"}, {"a", "x", "c"}, {"c", "x", "d"}, {"b", "x", "d"}});
  // d is reached at 2.0 through both b and c. b has the smaller index and settles first, and the
  // equal distance offered later by c does not replace it, even though the edge from c is listed
  // first.
  auto tree = run_sssp(s, "a", {});
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->distances[3], 2.0);
  EXPECT_EQ(tree->predecessors[3], 1u);
  EXPECT_EQ(tree->predecessors[0], kNoPredecessor);

  // Walking incoming edges from b reaches a only. The edge from b to d leaves b, so d has no
  // distance.
  auto incoming = run_sssp(s, "b", {std::nullopt, GraphDirection::Incoming});
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->distances[0], 1.0);
  EXPECT_EQ(incoming->predecessors[0], 1u);
  EXPECT_FALSE(incoming->distances[3]);

  auto alone = run_sssp(s, "d", {});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->distances, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt, 0.0}));
}

TEST(GraphSssp, ZeroWeightCycleEndsWithFirstDistances) {
  const auto s = build_snapshot({"a", "b", "c"}, {{"a", "x", "b", 0}, {"b", "x", "c", 0}, {"c", "x", "a", 0}});
  // With both directions, a reaches b by its outgoing edge and c by the incoming one, all at 0.
  // Later offers of 0 around the cycle are no improvement, so the predecessors stay at a and the
  // source never gains one; replacing on ties could chase the cycle forever.
  auto tree = run_sssp(s, "a", {std::nullopt, GraphDirection::Both});
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->distances, (std::vector<std::optional<double>>{0.0, 0.0, 0.0}));
  EXPECT_EQ(tree->predecessors, (Nodes{kNoPredecessor, 0, 0}));
}

TEST(GraphSssp, NegativeWeightRefusedOnlyWhereTheSearchMayFollowIt) {
  const auto s = build_snapshot({"a", "b"}, {{"a", "x", "b", -1}, {"a", "y", "b", 1}});
  struct Case {
    std::optional<Names> filter;
    bool refused;
  };
  // Only x is negative. A filter that leaves x out makes the same graph acceptable, and an empty
  // filter follows no edge at all, so there is nothing to refuse.
  for (const Case& c : {Case{std::nullopt, true}, Case{Names{"x"}, true}, Case{Names{"y", "x"}, true},
                        Case{Names{"y"}, false}, Case{Names{}, false}}) {
    auto tree = run_sssp(s, "a", {c.filter, GraphDirection::Outgoing});
    EXPECT_EQ(!tree, c.refused);
    if (!tree) {
      EXPECT_EQ(tree.error().code(), "failed_precondition.engine.graph_negative_weight");
      EXPECT_EQ(tree.error().message(), "shortest-path distances require non-negative edge weights");
    }
  }
  // The source is checked first.
  EXPECT_EQ(run_sssp(s, "zz", {}).error().code(), "not_found.engine.graph_node");
}

TEST(GraphPageRank, OneIterationOnTwoNodes) {
  const auto s = build_snapshot({"a", "b"}, {{"a", "x", "b"}});
  // Both nodes start at 0.5. Each gets 0.15 / 2 = 0.075, plus 0.85 * 0.5 / 2 = 0.2125 as its share
  // of the rank of b, which has no outgoing edge: 0.2875 for a. b adds 0.85 * 0.5 = 0.425 from a.
  // The comparison is exact, so a change in the order of the floating-point operations can break
  // it.
  auto scores = run_pagerank(s, {0.85, 1, 1e-6});
  EXPECT_EQ(scores.iterations, 1u);
  EXPECT_EQ(scores.ranks[0], 0.2875);
  EXPECT_EQ(scores.ranks[1], 0.7124999999999999);
}

TEST(GraphPageRank, ZeroIterationsReturnTheStartAndZeroToleranceRunsEveryIteration) {
  const auto s = build_snapshot({"a", "b", "c"}, {{"a", "x", "b"}, {"b", "x", "c"}});
  auto none = run_pagerank(s, {0.85, 0, 1e-6});
  EXPECT_EQ(none.iterations, 0u);
  EXPECT_EQ(none.ranks, (std::vector<double>(3, 1.0 / 3.0)));

  auto all = run_pagerank(s, {0.85, 500, 0.0});
  EXPECT_EQ(all.iterations, 500u);
  double sum = 0;
  for (double r : all.ranks) sum += r;
  // c has no outgoing edge. If its rank were not handed back to the graph, the sum would shrink
  // with each iteration instead of staying at 1.
  EXPECT_NEAR(sum, 1.0, 1e-12);

  // The lone node gets back 0.15 + 0.85 = 1, so the first iteration changes nothing and the
  // tolerance ends the run there.
  auto single = run_pagerank(build_snapshot({"a"}, {}), {0.85, 20, 1e-6});
  EXPECT_EQ(single.iterations, 1u);
  EXPECT_EQ(single.ranks, std::vector<double>{1.0});

  EXPECT_EQ(run_pagerank(build_snapshot({}, {}), {}).iterations, 0u);
}

TEST(GraphPageRank, OptionChecks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double damping;
    double tolerance;
    const char* message;  // null: accepted
  };
  // NaN fails all ordered comparisons, so a check that only looks for values below 0 or above 1
  // would let it through. The row with NaN and -1 breaks both rules and shows that damping is
  // reported first. Both ends of the damping range are accepted, and -0.0 counts as zero.
  for (const Case& c : {Case{1.5, 1e-6, "pagerank damping must be within [0, 1]"},
                        Case{-0.1, 1e-6, "pagerank damping must be within [0, 1]"},
                        Case{nan, -1, "pagerank damping must be within [0, 1]"},
                        Case{0.85, -1, "pagerank tolerance must be non-negative and finite"},
                        Case{0.85, inf, "pagerank tolerance must be non-negative and finite"},
                        Case{0.85, nan, "pagerank tolerance must be non-negative and finite"},
                        Case{0.0, 0.0, nullptr}, Case{1.0, -0.0, nullptr}}) {
    auto checked = check_pagerank_options(c.damping, 0, c.tolerance);
    if (!c.message) {
      EXPECT_TRUE(checked) << c.damping << " " << c.tolerance;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), "invalid_argument.engine.graph_pagerank_options");
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

TEST(GraphPageRank, PersonalizationChecksAndStart) {
  const auto s = build_snapshot({"a", "b"}, {{"a", "x", "b"}});
  // With zero iterations the start vector is returned, which shows the weights scaled to sum to 1:
  // 2 of 4 each.
  auto even = run_personalized_pagerank(s, {0.85, 0, 1e-6}, {{"a", 2}, {"b", 2}});
  ASSERT_TRUE(even);
  EXPECT_EQ(even->ranks, (std::vector<double>{0.5, 0.5}));

  // zz is not in the graph, so its weight of 5 is left out of the total. The rank of b, which has
  // no outgoing edge, returns to a alone: a = 0.15 + 0.85 * b and b = 0.85 * a give a about 0.54.
  // Spread evenly over both nodes, it would leave a near 0.40, below the bound.
  auto only_a = run_personalized_pagerank(s, {0.85, 200, 0.0}, {{"a", 1}, {"zz", 5}});
  ASSERT_TRUE(only_a);
  EXPECT_NEAR(only_a->ranks[0] + only_a->ranks[1], 1.0, 1e-12);
  EXPECT_GT(only_a->ranks[0], 0.5);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Personalization map;
    const char* message;
  };
  // Weights are checked before names are looked up, so -1 on the unknown zz is refused as
  // negative. In the last row each weight is finite but their sum overflows to infinity, which is
  // refused with the same message as a total of zero.
  for (const Case& c : {Case{{}, "personalization is empty"},
                        Case{{{"zz", -1}}, "personalization contains a negative, NaN, or infinite weight"},
                        Case{{{"a", nan}}, "personalization contains a negative, NaN, or infinite weight"},
                        Case{{{"zz", 1}}, "personalization has no positive weight on any node in this graph"},
                        Case{{{"a", 0}}, "personalization has no positive weight on any node in this graph"},
                        Case{{{"a", 1e308}, {"b", 1e308}},
                             "personalization has no positive weight on any node in this graph"}}) {
    auto scores = run_personalized_pagerank(s, {}, c.map);
    ASSERT_FALSE(scores) << c.message;
    EXPECT_EQ(scores.error().code(), "invalid_argument.engine.graph_personalization");
    EXPECT_EQ(scores.error().message(), c.message);
  }
  // An empty graph gives an empty result, although the same kind of map, naming no node present,
  // is refused on a graph that has nodes.
  auto empty = run_personalized_pagerank(build_snapshot({}, {}), {}, {{"a", 1}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ranks.empty());
}

TEST(GraphCdlp, PathAlternatesUntilTheIterationLimit) {
  const auto s = build_snapshot({"a", "b", "c"}, {{"a", "x", "b"}, {"b", "x", "c"}});
  EXPECT_EQ(run_cdlp(s, {0, GraphDirection::Both}), (Nodes{0, 1, 2}));
  // All nodes update from the labels of the previous round. From 0, 1, 2, a and c hear 1, and b
  // hears 0 and 2 and takes the smaller. The next round gives 0, 1, 0, so odd and even limits
  // differ. Updating in place would give 1, 1, 1 instead.
  EXPECT_EQ(run_cdlp(s, {1, GraphDirection::Both}), (Nodes{1, 0, 1}));
  EXPECT_EQ(run_cdlp(s, {2, GraphDirection::Both}), (Nodes{0, 1, 0}));
  EXPECT_EQ(run_cdlp(s, {7, GraphDirection::Both}), (Nodes{1, 0, 1}));

  const auto one = build_snapshot({"a", "b"}, {{"a", "x", "b"}});
  // The direction says whom a node listens to. Outgoing, a hears b and takes 1; b hears nobody and
  // keeps its own label.
  EXPECT_EQ(run_cdlp(one, {10, GraphDirection::Outgoing}), (Nodes{1, 1}));
  EXPECT_EQ(run_cdlp(one, {10, GraphDirection::Incoming}), (Nodes{0, 0}));
}

TEST(GraphCdlp, MostFrequentLabelWinsAndTiesGoToTheSmallest) {
  // d hears b twice (two types) and c once; e hears c and b once each.
  const auto s = build_snapshot({"a", "b", "c", "d", "e"},
                                {{"b", "x", "d"}, {"b", "y", "d"}, {"c", "x", "d"}, {"c", "x", "e"}, {"b", "x", "e"}});
  auto labels = run_cdlp(s, {1, GraphDirection::Incoming});
  EXPECT_EQ(labels[3], 1u);
  EXPECT_EQ(labels[4], 1u);
  // A self-loop counts the node's own label.
  const auto loop = build_snapshot({"a", "b"}, {{"b", "x", "b"}, {"b", "y", "b"}, {"a", "x", "b"}});
  // b hears its own label 1 through two self-loops and a's label 0 once, so 1 wins by 2 to 1.
  // Counting the loops once would make a tie, which goes to 0.
  EXPECT_EQ(run_cdlp(loop, {1, GraphDirection::Incoming})[1], 1u);
}

}  // namespace
}  // namespace velmor::engine
