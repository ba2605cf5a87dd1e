// The kept analytics snapshots: lookups by the full key, least recently used
// eviction within the capacity, and the budget test of a kept snapshot.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/data/graph/analytics/snapshot_cache.h"
#include "graph_analytics_test_support.h"

namespace velmor::engine {
namespace {

using testing::build_snapshot;

SharedAnalyticsSnapshot shared_graph(int nodes) {
  std::vector<std::string> ids;
  for (int i = 0; i < nodes; ++i) ids.push_back("node-with-a-long-identifier-" + std::to_string(i));
  return std::make_shared<const AnalyticsSnapshot>(build_snapshot(ids, {{ids[0], "x", ids[1], 1.0}}));
}

AnalyticsSnapshotCache::Key key(std::string graph, std::uint64_t version) {
  return {BranchId{}, 1, "default", std::move(graph), false, version};
}

TEST(AnalyticsSnapshotCache, AnswersOnlyTheSameBranchSpaceGraphAndVersion) {
  AnalyticsSnapshotCache cache;
  const auto snapshot = shared_graph(4);
  cache.insert(key("g", 7), snapshot);
  EXPECT_EQ(cache.lookup(key("g", 7)), snapshot);
  EXPECT_EQ(cache.lookup(key("g", 8)), nullptr);
  EXPECT_EQ(cache.lookup(key("h", 7)), nullptr);
  AnalyticsSnapshotCache::Key other_space = key("g", 7);
  other_space.space = "other";
  EXPECT_EQ(cache.lookup(other_space), nullptr);
  AnalyticsSnapshotCache::Key other_branch = key("g", 7);
  other_branch.branch = BranchId(BranchId::Bytes{1});
  EXPECT_EQ(cache.lookup(other_branch), nullptr);
  AnalyticsSnapshotCache::Key recreated_branch = key("g", 7);
  recreated_branch.generation = 2;
  EXPECT_EQ(cache.lookup(recreated_branch), nullptr);
  AnalyticsSnapshotCache::Key past_read = key("g", 7);
  past_read.as_of = true;
  EXPECT_EQ(cache.lookup(past_read), nullptr);
  EXPECT_EQ(cache.used(), analytics_snapshot_charge(*snapshot));
}

TEST(AnalyticsSnapshotCache, EvictsLeastRecentlyUsedAndKeepsNothingLargerThanItself) {
  const auto a = shared_graph(100);
  const auto b = shared_graph(100);
  const auto c = shared_graph(100);
  const std::uint64_t charge = analytics_snapshot_charge(*a);
  ASSERT_GT(charge, 100u * 32u);  // the long ids are counted
  AnalyticsSnapshotCache cache(2 * charge);
  cache.insert(key("a", 1), a);
  cache.insert(key("b", 1), b);
  ASSERT_EQ(cache.lookup(key("a", 1)), a);  // b is now the least recently used
  cache.insert(key("c", 1), c);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.lookup(key("b", 1)), nullptr);
  EXPECT_EQ(cache.lookup(key("a", 1)), a);
  EXPECT_EQ(cache.lookup(key("c", 1)), c);
  EXPECT_EQ(cache.used(), 2 * charge);

  cache.insert(key("big", 1), shared_graph(1000));
  EXPECT_EQ(cache.lookup(key("big", 1)), nullptr);
  EXPECT_EQ(cache.size(), 2u);

  cache.insert(key("a", 1), a);  // the same key replaces, never doubles the charge
  EXPECT_EQ(cache.used(), 2 * charge);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.used(), 0u);
}

TEST(AnalyticsSnapshotCache, AKeptSnapshotFailsASmallerBudgetAsALoadWould) {
  const auto snapshot = shared_graph(3);
  EXPECT_TRUE(check_analytics_budget(*snapshot, {3, 1}));
  auto nodes = check_analytics_budget(*snapshot, {2, 0});
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message(),
            "graph exceeds the analytics budget of 2 nodes; retry with a larger GraphAnalyticsBudget");
  auto edges = check_analytics_budget(*snapshot, {3, 0});
  ASSERT_FALSE(edges);
  EXPECT_EQ(edges.error().code(), "resource_exhausted.engine.graph_analytics_budget");
  EXPECT_EQ(edges.error().message(),
            "graph exceeds the analytics budget of 0 edges; retry with a larger GraphAnalyticsBudget");
}

}  // namespace
}  // namespace velmor::engine
