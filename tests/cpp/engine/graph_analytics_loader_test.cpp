// Loading a stored graph into an analytics snapshot: only visible rows count
// (toward the budget too), ids are numbered in byte order rather than stored
// key order, a missing graph fails before anything is read, and a load as of
// an earlier commit sees that commit's rows.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/control/database.h"
#include "graph_analytics_test_support.h"
#include "engine/data/graph/analytics/snapshot_loader.h"
#include "core/json/reader.h"
#include "engine/data/graph/graph_rows.h"
#include "engine/data/graph/graph_service.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {
namespace {

class AnalyticsLoaderTest : public testing::GraphDatabaseTest {
 protected:
  std::uint64_t node(const char* id) {
    auto written = add_graph_node(scope(), "g", id, {});
    EXPECT_TRUE(written) << (written ? "" : written.error().display());
    return written ? written->receipt.timestamp : 0;
  }
  void edge(const char* src, const char* type, const char* dst, double weight = 1.0) {
    auto written = add_graph_edge(scope(), "g", src, type, dst, GraphEdgeData{weight, std::nullopt});
    EXPECT_TRUE(written) << (written ? "" : written.error().display());
  }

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

void expect_same_rows(const AdjacencyRows& a, const AdjacencyRows& b) {
  EXPECT_EQ(a.offsets, b.offsets);
  EXPECT_EQ(a.neighbors, b.neighbors);
  EXPECT_EQ(a.edge_types, b.edge_types);
  ASSERT_EQ(a.weights.size(), b.weights.size());
  for (std::size_t i = 0; i < a.weights.size(); ++i) {
    EXPECT_EQ(std::signbit(a.weights[i]), std::signbit(b.weights[i]));
    EXPECT_EQ(a.weights[i], b.weights[i]);
  }
}

// The loader reads the stored rows without decoding them in full; whatever
// the ids (escaped in the stored value, non-ASCII, longer than 255 bytes) and
// the weights, the snapshot is the one the same nodes and edges give directly.
TEST_F(AnalyticsLoaderTest, StoredRowsGiveTheSnapshotOfTheirNodesAndEdges) {
  const std::string long_id(300, 'q');
  const std::vector<std::string> ids = {"a", "B", "quote\"d", "back\\slash", "\xc3\xa9t\xc3\xa9", long_id, "ab", "z"};
  for (const std::string& id : ids) node(id.c_str());
  const std::vector<testing::Edge> edges = {
      {"a", "x", "B", 0.1},           {"a", "y", "B", -0.0},        {"B", "x", "quote\"d", 1e-300},
      {"quote\"d", "x", "a", 12345.678}, {"back\\slash", "t\"y", long_id, -2.5}, {long_id, "x", "\xc3\xa9t\xc3\xa9", 3.0},
      {"\xc3\xa9t\xc3\xa9", "x", long_id, 1.0}, {"z", "x", "z", 0.30000000000000004}, {"ab", "y", "a", 7.0}};
  for (const auto& e : edges) edge(e.src.c_str(), e.type.c_str(), e.dst.c_str(), e.weight);
  // Properties holding a "weight" of their own do not change the edge's.
  auto with_properties = add_graph_edge(scope(), "g", "ab", "x", "z",
                                        GraphEdgeData{4.5, json::parse(R"({"weight": 99, "w": [1, {"x": "}"}]})").value()});
  ASSERT_TRUE(with_properties) << with_properties.error().display();
  std::vector<testing::Edge> all = edges;
  all.push_back({"ab", "x", "z", 4.5});

  auto loaded = load_analytics_snapshot_now(scope(), "g", {});
  ASSERT_TRUE(loaded) << loaded.error().display();
  const AnalyticsSnapshot expected = testing::build_snapshot(ids, all);
  EXPECT_EQ(loaded->node_ids(), expected.node_ids());
  EXPECT_EQ(loaded->edge_types(), expected.edge_types());
  EXPECT_EQ(loaded->negative_edge_types(), expected.negative_edge_types());
  EXPECT_EQ(loaded->has_negative_weight(), expected.has_negative_weight());
  expect_same_rows(loaded->out_rows(), expected.out_rows());
  expect_same_rows(loaded->in_rows(), expected.in_rows());
}

// Enough edges for many lookup batches and more than one scan page, with
// rows the short road leaves to the full decoder (escaped names, a type first
// met mid-batch) and deleted rows among them: still the snapshot the same
// nodes and edges give directly.
TEST_F(AnalyticsLoaderTest, ManyEdgesAcrossBatchesAndPagesGiveTheSameSnapshot) {
  std::vector<std::string> ids;
  std::vector<GraphBulkNode> nodes;
  for (int i = 0; i < 150; ++i) {
    ids.push_back(i % 37 == 5 ? "q\"" + std::to_string(i) : "n" + std::to_string(i));
    nodes.push_back({ids.back(), {}});
  }
  std::vector<GraphBulkEdge> bulk;
  std::vector<testing::Edge> kept;
  std::uint64_t state = 7;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int s = 0; s < 150; ++s) {
    for (int d = 0; d < 150; d += 2) {
      const std::string type = (s * 150 + d) == 5000 ? "late" : ((next() % 3 == 0) ? "t\\b" : "k");
      const double weight = static_cast<double>(next() % 2000) / 100.0 - 1.0;
      bulk.push_back({ids[s], type, ids[(d + s) % 150], GraphEdgeData{weight, std::nullopt}});
    }
  }
  auto loaded_rows = bulk_insert_graph(scope(), "g", std::move(nodes), bulk, 800);
  ASSERT_TRUE(loaded_rows) << loaded_rows.error().display();
  for (std::size_t i = 0; i < bulk.size(); ++i) {
    if (i % 11 == 3) {
      ASSERT_TRUE(remove_graph_edge(scope(), "g", bulk[i].src, bulk[i].edge_type, bulk[i].dst));
    } else {
      kept.push_back({bulk[i].src, bulk[i].edge_type, bulk[i].dst, bulk[i].data.weight});
    }
  }
  ASSERT_GT(kept.size(), 8192u);

  auto loaded = load_analytics_snapshot_now(scope(), "g", {});
  ASSERT_TRUE(loaded) << loaded.error().display();
  const AnalyticsSnapshot expected = testing::build_snapshot(ids, kept);
  EXPECT_EQ(loaded->node_ids(), expected.node_ids());
  EXPECT_EQ(loaded->edge_types(), expected.edge_types());
  EXPECT_EQ(loaded->negative_edge_types(), expected.negative_edge_types());
  EXPECT_EQ(loaded->edge_count(), kept.size());
  expect_same_rows(loaded->out_rows(), expected.out_rows());
  expect_same_rows(loaded->in_rows(), expected.in_rows());
}

// A stored edge whose value names another edge than its key fails the load
// with the record decoder's own error, as does a value that is not a record.
TEST_F(AnalyticsLoaderTest, ADamagedEdgeRowFailsTheLoad) {
  node("a");
  node("b");
  edge("a", "x", "b");
  const DataScope s = scope();
  auto branch = resolve_graph_branch(s);
  ASSERT_TRUE(branch);
  for (const storage::Bytes& value :
       {encode_stored_graph_edge(StoredGraphEdge{"g", "b", "x", "a", 1.0, std::nullopt}), storage::Bytes{0x01, '{'}}) {
    RowCommitRequest request;
    request.branch = branch->storage_branch_id;
    request.mutations.push_back(RowMutation::put(out_edge_storage_row(s, *branch, "g", "a", "x", "b"), value));
    ASSERT_TRUE(commit_rows(s.database.storage(), request));
    auto loaded = load_analytics_snapshot_now(scope(), "g", {});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code().substr(0, 10), "data_loss.") << loaded.error().display();
  }
}

// A kept snapshot is named by the state it was read from, not by the graph's
// metadata row: a commit that brings edge rows alone (as a merge of graph
// rows does when the counts agree) is seen by the next read, while a read as
// of a settled earlier timestamp still gets the snapshot kept for it.
TEST_F(AnalyticsLoaderTest, AKeptSnapshotFollowsEveryCommitOnTheBranch) {
  node("a");
  node("b");
  const std::uint64_t then = node("c");
  edge("a", "x", "b");
  auto first = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::latest());
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ((*first)->edge_count(), 1u);
  auto past = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::at_timestamp(then));
  ASSERT_TRUE(past) << past.error().display();
  ASSERT_EQ((*past)->edge_count(), 0u);

  const DataScope s = scope();
  auto branch = resolve_graph_branch(s);
  ASSERT_TRUE(branch);
  const StoredGraphEdge merged{"g", "b", "x", "c", 2.0, std::nullopt};
  RowCommitRequest request;
  request.branch = branch->storage_branch_id;
  for (const StorageRowKey& row : {out_edge_storage_row(s, *branch, "g", "b", "x", "c"),
                                   reverse_edge_storage_row(s, *branch, "g", "b", "x", "c")}) {
    request.mutations.push_back(RowMutation::put(row, encode_stored_graph_edge(merged)));
  }
  ASSERT_TRUE(commit_rows(s.database.storage(), request));

  auto second = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::latest());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(*second, *first);
  EXPECT_EQ((*second)->edge_count(), 2u);
  auto past_again = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::at_timestamp(then));
  ASSERT_TRUE(past_again);
  EXPECT_EQ(*past_again, *past);
}

// A read as of the newest timestamp is not settled: a later commit may be
// stamped with that same timestamp, and the read then sees it.
TEST_F(AnalyticsLoaderTest, AReadAsOfTheNewestTimestampSeesACommitStampedTheSame) {
  node("a");
  node("b");
  edge("a", "x", "b");
  const std::uint64_t newest = commit_timestamp_floor(scope().database.storage());
  auto first = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::at_timestamp(newest));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ((*first)->edge_count(), 1u);

  db_->set_next_commit_timestamp(newest);
  const auto written = add_graph_edge(scope(), "g", "b", "x", "a", GraphEdgeData{1.0, std::nullopt});
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(written->receipt.timestamp, newest);
  auto second = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::at_timestamp(newest));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ((*second)->edge_count(), 2u);
}

}  // namespace
}  // namespace velmor::engine
