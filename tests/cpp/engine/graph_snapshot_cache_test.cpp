// The kept analytics snapshots: lookups by the full key, least recently used
// eviction within the capacity, and the budget test of a kept snapshot.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/codec/graph_records.h"
#include "engine/data/graph/analytics/snapshot_cache.h"
#include "engine/persistence/row_key.h"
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

// An outgoing-edge row put of graph "g" in "default", as a graph commit
// writes it.
RowMutation edge_put(const std::string& src, const std::string& dst) {
  RowKey key = graph_out_edge_prefix("default", "g");
  for (const std::string& part : {src, std::string("t"), dst}) {
    key.push_back(static_cast<std::uint8_t>(part.size() >> 8));
    key.push_back(static_cast<std::uint8_t>(part.size() & 0xff));
    key.insert(key.end(), part.begin(), part.end());
  }
  return RowMutation::put(StorageRowKey{key, BranchId{}, EngineStorageSpace::GraphOutEdgeRows},
                          encode_stored_graph_edge(StoredGraphEdge{"g", src, "t", dst, 0.5, std::nullopt}));
}

// A commit carries the snapshots kept at the head it starts from, with its
// changes charged beside them; changes beyond the capacity drop the entry,
// and a commit that fails (no new head) drops what it was to carry.
TEST(AnalyticsSnapshotCache, CommitsCarryHeadSnapshotsAndChargeTheirChanges) {
  const auto g = std::make_shared<const AnalyticsSnapshot>(
      build_snapshot({"node-with-a-long-identifier-0", "node-with-a-long-identifier-1"}, {}));
  const std::uint64_t charge = analytics_snapshot_charge(*g);
  AnalyticsSnapshotCache cache(2 * charge + 4096);
  cache.insert(key("g", 7), g);
  cache.insert(key("g", 6), g);  // stale: not at the head the commit starts from
  ASSERT_TRUE(cache.keeps_head_of(BranchId{}, 1));
  EXPECT_FALSE(cache.keeps_head_of(BranchId{}, 2));

  const std::vector<RowMutation> one = {edge_put("node-with-a-long-identifier-0", "node-with-a-long-identifier-1")};
  cache.record_commit(BranchId{}, 1, 7, one);
  EXPECT_GT(cache.used(), 2 * charge);
  cache.finish_commit(BranchId{}, 1, 7, 8);
  EXPECT_EQ(cache.lookup(key("g", 7)), nullptr);
  const SharedAnalyticsSnapshot carried = cache.lookup(key("g", 8));
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->edge_count(), 1u);
  EXPECT_NE(cache.lookup(key("g", 6)), nullptr);

  std::vector<RowMutation> many;
  for (int i = 0; i < 1000; ++i) many.push_back(edge_put("s" + std::to_string(i), "d" + std::to_string(i)));
  cache.record_commit(BranchId{}, 1, 8, many);
  cache.finish_commit(BranchId{}, 1, 8, 9);
  EXPECT_EQ(cache.lookup(key("g", 9)), nullptr);
  EXPECT_LE(cache.used(), cache.capacity());

  cache.insert(key("g", 9), g);
  cache.record_commit(BranchId{}, 1, 9, one);
  cache.finish_commit(BranchId{}, 1, 9, std::nullopt);
  EXPECT_EQ(cache.lookup(key("g", 9)), nullptr);
  EXPECT_EQ(cache.lookup(key("g", 10)), nullptr);
}

// A head entry follows the head while the count of graph row commits stands
// where it stood when the entry was last current; a moved count, an entry
// never stamped, or another entry of its graph at the head leaves it behind
// for good. Reads of the past, other branches and generations are not moved.
TEST(AnalyticsSnapshotCache, FollowsTheHeadOnlyWhileNoGraphRowChanged) {
  const auto g = shared_graph(2);
  const auto h = shared_graph(3);
  const auto other = shared_graph(4);
  AnalyticsSnapshotCache cache;
  cache.insert(key("g", 7), g, 5);
  cache.insert(key("h", 7), h);  // not stamped: only at its own head
  AnalyticsSnapshotCache::Key past = key("g", 3);
  past.as_of = true;
  cache.insert(past, other, 5);
  AnalyticsSnapshotCache::Key next_generation = key("g", 7);
  next_generation.generation = 2;
  cache.insert(next_generation, other, 5);

  cache.follow_head(BranchId{}, 1, 9, 5);
  EXPECT_EQ(cache.lookup(key("g", 9)), g);
  EXPECT_EQ(cache.lookup(key("g", 7)), nullptr);
  EXPECT_EQ(cache.lookup(key("h", 9)), nullptr);
  EXPECT_EQ(cache.lookup(key("h", 7)), nullptr);
  EXPECT_EQ(cache.lookup(past), other);
  EXPECT_EQ(cache.lookup(next_generation), other);
  EXPECT_EQ(cache.size(), 3u);

  // At the head, an entry takes the count it is found at and follows on.
  cache.follow_head(BranchId{}, 1, 9, 6);
  cache.follow_head(BranchId{}, 1, 10, 6);
  EXPECT_EQ(cache.lookup(key("g", 10)), g);
  // A graph row committed since: left behind and dropped.
  cache.follow_head(BranchId{}, 1, 11, 7);
  EXPECT_EQ(cache.lookup(key("g", 11)), nullptr);
  EXPECT_EQ(cache.size(), 2u);

  // An entry already at the head wins over one that would follow to it.
  cache.insert(key("g", 12), g, 8);
  cache.insert(key("g", 13), h);
  cache.follow_head(BranchId{}, 1, 13, 8);
  EXPECT_EQ(cache.lookup(key("g", 13)), h);
  EXPECT_EQ(cache.lookup(key("g", 12)), nullptr);

  // A graph commit stamps what it carries with the count after it.
  cache.finish_commit(BranchId{}, 1, 13, 14, 9);
  cache.follow_head(BranchId{}, 1, 15, 9);
  EXPECT_EQ(cache.lookup(key("g", 15)), h);
  cache.finish_commit(BranchId{}, 1, 15, 16, std::nullopt);
  cache.follow_head(BranchId{}, 1, 17, 9);
  EXPECT_EQ(cache.lookup(key("g", 17)), nullptr);
  EXPECT_EQ(cache.used(), analytics_snapshot_charge(*other) * 2);
}

}  // namespace
}  // namespace velmor::engine
