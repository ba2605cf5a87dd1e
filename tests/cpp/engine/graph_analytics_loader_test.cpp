// Loading a stored graph into an analytics snapshot: only visible rows count
// (toward the budget too), ids are numbered in byte order rather than stored
// key order, a missing graph fails before anything is read, and a load as of
// an earlier commit sees that commit's rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/control/database.h"
#include "engine/data/graph/analytics/snapshot_loader.h"
#include "engine/data/graph/graph_service.h"

namespace velmor::engine {
namespace {

class AnalyticsLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open_cache(std::nullopt, std::nullopt);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(create_graph(scope(), "g"));
  }
  void TearDown() override {
    if (db_) (void)db_->close();
  }

  DataScope scope() {
    auto made = db_->data_scope(db_->default_branch_name(), "default");
    if (!made) ADD_FAILURE() << made.error().display();
    return *made;
  }
  std::uint64_t node(const char* id) {
    auto written = add_graph_node(scope(), "g", id, {});
    EXPECT_TRUE(written) << (written ? "" : written.error().display());
    return written ? written->receipt.timestamp : 0;
  }
  void edge(const char* src, const char* type, const char* dst, double weight = 1.0) {
    auto written = add_graph_edge(scope(), "g", src, type, dst, GraphEdgeData{weight, std::nullopt});
    EXPECT_TRUE(written) << (written ? "" : written.error().display());
  }

  std::optional<Database> db_;
};

TEST_F(AnalyticsLoaderTest, VisibleRowsInByteOrderAndTheBudgetCountsOnlyThem) {
  for (const char* id : {"b", "B", "ab", "a", "gone"}) node(id);
  edge("ab", "y", "b");
  edge("ab", "x", "b", -2);
  edge("gone", "x", "a");
  ASSERT_TRUE(remove_graph_node(scope(), "g", "gone"));

  auto snapshot = load_analytics_snapshot_now(scope(), "g", {4, 2});
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->node_ids(), (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(snapshot->edge_types(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(snapshot->edge_count(), 2u);
  EXPECT_EQ(snapshot->negative_edge_types(), (std::vector<bool>{true, false}));
  ASSERT_EQ(snapshot->out_edges(2).size(), 2u);
  EXPECT_EQ(snapshot->out_edges(2).edge_types[0], 0u);

  auto nodes = load_analytics_snapshot_now(scope(), "g", {3, 2});
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message(),
            "graph exceeds the analytics budget of 3 nodes; retry with a larger GraphAnalyticsBudget");
  auto edges = load_analytics_snapshot_now(scope(), "g", {4, 1});
  ASSERT_FALSE(edges);
  EXPECT_EQ(edges.error().message(),
            "graph exceeds the analytics budget of 1 edges; retry with a larger GraphAnalyticsBudget");
}

TEST_F(AnalyticsLoaderTest, MissingGraphFailsAndEarlierCommitsAreReadAsTheyWere) {
  auto missing = load_analytics_snapshot_now(scope(), "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "not_found.engine.graph");

  node("a");
  node("b");
  edge("a", "x", "b");
  const std::uint64_t then = node("c");
  node("d");
  ASSERT_TRUE(remove_graph_edge(scope(), "g", "a", "x", "b"));

  auto past = load_analytics_snapshot_at(scope(), "g", {}, then);
  ASSERT_TRUE(past) << past.error().display();
  EXPECT_EQ(past->node_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(past->edge_count(), 1u);
  auto now = load_analytics_snapshot_now(scope(), "g", {});
  ASSERT_TRUE(now);
  EXPECT_EQ(now->node_count(), 4u);
  EXPECT_EQ(now->edge_count(), 0u);
}

}  // namespace
}  // namespace velmor::engine
