// A kept analytics snapshot carried through graph writes: after any mix of
// bulk inserts, batches, single writes and removals of nodes and edges, the
// snapshot kept at the new head is exactly the one a fresh load reads, and
// reads as of earlier timestamps still see their own state.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/control/database.h"
#include "graph_analytics_test_support.h"
#include "engine/data/graph/analytics/snapshot_loader.h"
#include "engine/data/graph/graph_rows.h"
#include "engine/data/graph/graph_service.h"
#include "engine/codec/graph_records.h"
#include "engine/data/data_commit.h"
#include "engine/data/kv/kv_service.h"

namespace velmor::engine {
namespace {

void expect_rows_equal(const AdjacencyRows& a, const AdjacencyRows& b, const char* side) {
  EXPECT_EQ(a.offsets, b.offsets) << side;
  EXPECT_EQ(a.neighbors, b.neighbors) << side;
  EXPECT_EQ(a.edge_types, b.edge_types) << side;
  ASSERT_EQ(a.weights.size(), b.weights.size()) << side;
  for (std::size_t i = 0; i < a.weights.size(); ++i) {
    // Bit for bit: -0.0 and 0.0 are answered differently.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.weights[i]), std::bit_cast<std::uint64_t>(b.weights[i]))
        << side << " weight " << i;
  }
}

void expect_same_snapshot(const AnalyticsSnapshot& kept, const AnalyticsSnapshot& fresh) {
  EXPECT_EQ(kept.graph(), fresh.graph());
  EXPECT_EQ(kept.node_ids(), fresh.node_ids());
  EXPECT_EQ(kept.edge_types(), fresh.edge_types());
  EXPECT_EQ(kept.edge_count(), fresh.edge_count());
  EXPECT_EQ(kept.has_negative_weight(), fresh.has_negative_weight());
  EXPECT_EQ(kept.negative_edge_types(), fresh.negative_edge_types());
  expect_rows_equal(kept.out_rows(), fresh.out_rows(), "out");
  expect_rows_equal(kept.in_rows(), fresh.in_rows(), "in");
  for (std::size_t i = 0; i < fresh.node_count(); ++i) {
    EXPECT_EQ(kept.node_index(fresh.node_ids()[i]), std::optional<NodeIndex>(static_cast<NodeIndex>(i)));
  }
}

class FollowedSnapshotTest : public testing::GraphDatabaseTest {
 protected:

  // The snapshot the cache holds for the graph at the branch head, with the
  // changes carried beside it applied; none when nothing is kept there.
  SharedAnalyticsSnapshot kept_at_head() {
    const DataScope s = scope();
    auto branch = resolve_graph_branch(s);
    EXPECT_TRUE(branch);
    auto head = read_branch_head_version(s.database.storage(), branch->storage_branch_id);
    EXPECT_TRUE(head);
    AnalyticsSnapshotCache::Key key{branch->storage_branch_id, branch->generation, s.space, "g"};
    key.point = head->value_or(0);
    return s.database.analytics_snapshots().lookup(key);
  }

};

// Ids of mixed lengths and cases (byte order is not length order), and types
// that first appear in the middle of a run.
const std::vector<std::string> kIds = {"a", "B", "ab", "b", "n10", "n9", "zz", "Zed", "m", "mm", "q", "r"};
const std::vector<std::string> kTypes = {"x", "y", "knows", "a-late-type", "W"};
const std::vector<double> kWeights = {1.0, 0.5, -1.0, 0.0, -0.0, 2.25, 1e-7};

TEST_F(FollowedSnapshotTest, EveryGraphWriteKeepsTheSnapshotAFreshLoadWouldRead) {
  std::mt19937 random(20261215);
  auto pick = [&](const auto& list) { return list[random() % list.size()]; };
  // Types beyond the first two appear only as the run goes on.
  std::size_t types_open = 2;
  auto type = [&] { return kTypes[random() % types_open]; };

  // The graph as it stands, to pick edges whose endpoints exist.
  auto live_nodes = [&] {
    auto fresh = load_analytics_snapshot_now(scope(), "g", {});
    EXPECT_TRUE(fresh);
    return fresh ? fresh->node_ids() : std::vector<std::string>{};
  };

  std::vector<std::uint64_t> past;  // timestamps read at, as the run goes on
  int carried = 0;

  for (int step = 0; step < 120; ++step) {
    if (step % 20 == 19 && types_open < kTypes.size()) ++types_open;
    const std::vector<std::string> nodes = live_nodes();
    const int choice = static_cast<int>(random() % 9);
    bool graph_write = true;
    if (choice <= 2) {
      // A bulk insert of new and existing nodes and of edges among them,
      // in small chunks so that it spans several commits.
      std::vector<GraphBulkNode> bulk_nodes;
      std::vector<std::string> endpoints = nodes;
      for (int i = 0, count = static_cast<int>(random() % 4); i < count; ++i) {
        bulk_nodes.push_back({pick(kIds), {}});
        endpoints.push_back(bulk_nodes.back().node_id);
      }
      std::vector<GraphBulkEdge> bulk_edges;
      if (!endpoints.empty()) {
        for (int i = 0, count = static_cast<int>(random() % 7); i < count; ++i) {
          bulk_edges.push_back({pick(endpoints), type(), pick(endpoints), GraphEdgeData{pick(kWeights), {}}});
        }
      }
      // Now and then an edge to a node that is nowhere: the whole insert is
      // refused before anything is written.
      const bool dangling = random() % 6 == 0 && !endpoints.empty();
      if (dangling) bulk_edges.push_back({pick(endpoints), type(), "nowhere", GraphEdgeData{}});
      auto inserted = bulk_insert_graph(scope(), "g", bulk_nodes, bulk_edges, 1 + random() % 3);
      if (dangling) {
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error().code(), "invalid_argument.engine.graph_edge_endpoint");
      } else {
        ASSERT_TRUE(inserted) << inserted.error().display();
      }
    } else if (choice == 3) {
      // A batch: upserts and deletions of nodes and edges, each seeing the
      // ones before it.
      std::vector<GraphBatchOp> ops;
      std::vector<std::string> endpoints = nodes;
      for (int i = 0, count = 1 + static_cast<int>(random() % 5); i < count; ++i) {
        GraphBatchOp op;
        const int kind = static_cast<int>(random() % 4);
        if (kind == 0 || endpoints.empty()) {
          op.kind = GraphBatchOp::Kind::UpsertNode;
          op.node_id = pick(kIds);
          endpoints.push_back(op.node_id);
        } else if (kind == 1) {
          op.kind = GraphBatchOp::Kind::DeleteNode;
          op.node_id = pick(endpoints);
        } else {
          op.kind = kind == 2 ? GraphBatchOp::Kind::UpsertEdge : GraphBatchOp::Kind::DeleteEdge;
          op.src = pick(endpoints);
          op.edge_type = type();
          op.dst = pick(endpoints);
          op.edge = GraphEdgeData{pick(kWeights), {}};
        }
        ops.push_back(std::move(op));
      }
      // A batch may refuse (an edge to a node an earlier op deleted); it
      // then writes nothing, and the snapshot must still match.
      (void)apply_graph_batch(scope(), "g", std::move(ops));
    } else if (choice == 4 && !nodes.empty()) {
      ASSERT_TRUE(remove_graph_node(scope(), "g", pick(nodes)));
    } else if (choice == 5 && !nodes.empty()) {
      auto fresh = load_analytics_snapshot_now(scope(), "g", {});
      ASSERT_TRUE(fresh);
      if (fresh->edge_count() > 0) {
        // An existing edge: the first entry of some node with one.
        for (NodeIndex i = 0; i < fresh->node_count(); ++i) {
          const AdjacencyRow row = fresh->out_edges(i);
          if (row.size() == 0) continue;
          ASSERT_TRUE(remove_graph_edge(scope(), "g", fresh->node_ids()[i], fresh->edge_types()[row.edge_types[0]],
                                        fresh->node_ids()[row.neighbors[0]]));
          break;
        }
      } else {
        graph_write = false;
      }
    } else if (choice == 6) {
      // A node written again as it is, or a new one.
      ASSERT_TRUE(add_graph_node(scope(), "g", pick(kIds), {}));
    } else if (choice == 7 && !nodes.empty()) {
      // An edge added or overwritten with another weight (or the same).
      ASSERT_TRUE(add_graph_edge(scope(), "g", pick(nodes), type(), pick(nodes), GraphEdgeData{pick(kWeights), {}}));
    } else {
      // A commit that is not a graph write: the kept snapshot no longer
      // matches the head and the next read loads afresh.
      ASSERT_TRUE(kv_put(scope(), storage::Bytes{'k'}, storage::Bytes{static_cast<std::uint8_t>(step)}));
      graph_write = false;
    }

    auto fresh = load_analytics_snapshot_now(scope(), "g", {});
    ASSERT_TRUE(fresh) << fresh.error().display();
    // The writes counted what they created from the rows they found live.
    auto meta = get_graph_meta(scope(), "g", AsOfPoint::latest());
    ASSERT_TRUE(meta && *meta);
    EXPECT_EQ((*meta)->node_count, fresh->node_count()) << "step " << step;
    EXPECT_EQ((*meta)->edge_count, fresh->edge_count()) << "step " << step;
    if (graph_write) {
      // The snapshot kept before the write followed it.
      SharedAnalyticsSnapshot followed = kept_at_head();
      ASSERT_NE(followed, nullptr) << "step " << step;
      ++carried;
      expect_same_snapshot(*followed, *fresh);
    }
    auto kept = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::latest());
    ASSERT_TRUE(kept) << kept.error().display();
    expect_same_snapshot(**kept, *fresh);
    if (HasFailure()) FAIL() << "differs after step " << step << " (choice " << choice << ")";

    if (step % 15 == 0) {
      const std::uint64_t now = commit_timestamp_floor(scope().database.storage());
      auto then = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::at_timestamp(now));
      ASSERT_TRUE(then) << then.error().display();
      past.push_back(now);
    }
  }
  EXPECT_GT(carried, 60);
  EXPECT_GT(types_open, 4u);

  // Reads as of earlier timestamps see the graph as it was then, through the
  // kept snapshots too.
  ASSERT_TRUE(kv_put(scope(), storage::Bytes{'e'}, storage::Bytes{'1'}));
  for (const std::uint64_t timestamp : past) {
    auto fresh = load_analytics_snapshot_at(scope(), "g", {}, timestamp);
    ASSERT_TRUE(fresh) << fresh.error().display();
    for (int twice = 0; twice < 2; ++twice) {
      auto kept = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::at_timestamp(timestamp));
      ASSERT_TRUE(kept) << kept.error().display();
      expect_same_snapshot(**kept, *fresh);
    }
  }
}

// A load carried forward from the graph's creation: the first analytics
// after it reads nothing back from storage, and a later budget still applies.
TEST_F(FollowedSnapshotTest, ALoadAfterCreationIsCarriedAndTheBudgetStillApplies) {
  std::vector<GraphBulkNode> nodes;
  for (int i = 0; i < 300; ++i) nodes.push_back({"n" + std::to_string(i), {}});
  std::vector<GraphBulkEdge> edges;
  for (int i = 0; i < 900; ++i) {
    // 900 distinct edges: three targets for every source.
    edges.push_back({"n" + std::to_string(i % 300), i % 7 == 3 ? "late" : "t",
                     "n" + std::to_string((i % 300 + 1 + i / 300) % 300), GraphEdgeData{(i % 5) - 1.5, {}}});
  }
  auto inserted = bulk_insert_graph(scope(), "g", nodes, edges, 64);
  ASSERT_TRUE(inserted) << inserted.error().display();
  ASSERT_GT(inserted->commits, 10u);

  SharedAnalyticsSnapshot followed = kept_at_head();
  ASSERT_NE(followed, nullptr);
  auto fresh = load_analytics_snapshot_now(scope(), "g", {});
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->edge_count(), 900u);
  expect_same_snapshot(*followed, *fresh);

  auto small = load_kept_analytics_snapshot(scope(), "g", {300, 899}, AsOfPoint::latest());
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(),
            "graph exceeds the analytics budget of 899 edges; retry with a larger GraphAnalyticsBudget");

  // The graph deleted (in several commits) and created again under its name:
  // the snapshot carried through all of it holds the new, empty graph.
  ASSERT_TRUE(delete_graph(scope(), "g", true));
  EXPECT_FALSE(load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::latest()));
  ASSERT_TRUE(create_graph(scope(), "g"));
  ASSERT_TRUE(add_graph_node(scope(), "g", "n7", {}));
  auto again = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::latest());
  ASSERT_TRUE(again) << again.error().display();
  auto fresh_again = load_analytics_snapshot_now(scope(), "g", {});
  ASSERT_TRUE(fresh_again);
  ASSERT_EQ(fresh_again->node_count(), 1u);
  expect_same_snapshot(**again, *fresh_again);
}

// Commits that write no row of the graph keep the very snapshot kept before
// them; the first change of the graph after them is applied to it, so the
// next read is what a fresh load reads.
TEST_F(FollowedSnapshotTest, CommitsOfOtherRowsKeepTheSnapshotItself) {
  ASSERT_TRUE(bulk_insert_graph(scope(), "g", {{"a", {}}, {"b", {}}, {"c", {}}},
                                {{"a", "x", "b", GraphEdgeData{1.0, {}}}, {"b", "x", "c", GraphEdgeData{2.0, {}}}}, 8));
  auto first = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::latest());
  ASSERT_TRUE(first) << first.error().display();

  ASSERT_TRUE(kv_put(scope(), storage::Bytes{'k'}, storage::Bytes{'1'}));
  ASSERT_TRUE(create_graph(scope(), "other"));
  ASSERT_TRUE(add_graph_node(scope(), "other", "a", {}));
  ASSERT_TRUE(kv_put(scope(), storage::Bytes{'k'}, storage::Bytes{'2'}));
  auto after = load_kept_analytics_snapshot(scope(), "g", {}, AsOfPoint::latest());
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(*after, *first);  // the same object: nothing was read again

  // A kv commit, then a change of the graph: the change follows the
  // snapshot that the kv commit left behind the head.
  ASSERT_TRUE(kv_put(scope(), storage::Bytes{'k'}, storage::Bytes{'3'}));
  ASSERT_TRUE(add_graph_edge(scope(), "g", "c", "y", "a", GraphEdgeData{0.5, {}}));
  SharedAnalyticsSnapshot followed = kept_at_head();
  ASSERT_NE(followed, nullptr);
  auto fresh = load_analytics_snapshot_now(scope(), "g", {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->edge_count(), 3u);
  expect_same_snapshot(*followed, *fresh);

  // Graph rows committed by a writer that does not report them here (as a
  // merge or an import could), after a kv commit: the snapshot left behind
  // is not carried over them.
  const DataScope s = scope();
  auto branch = resolve_graph_branch(s);
  ASSERT_TRUE(branch);
  auto warm = load_kept_analytics_snapshot(s, "g", {}, AsOfPoint::latest());
  ASSERT_TRUE(warm);
  ASSERT_TRUE(kv_put(s, storage::Bytes{'k'}, storage::Bytes{'4'}));
  std::vector<RowMutation> rows;
  rows.push_back(RowMutation::put(node_storage_row(s, *branch, "g", "unreported"),
                                  encode_stored_graph_node("g", "unreported", GraphNodeData{})));
  ASSERT_TRUE(commit_counted_mutations(s, *branch, std::move(rows), 1, 0));
  auto read = load_kept_analytics_snapshot(s, "g", {}, AsOfPoint::latest());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE((*read)->node_index("unreported").has_value());
  auto fresh_after = load_analytics_snapshot_now(s, "g", {});
  ASSERT_TRUE(fresh_after);
  expect_same_snapshot(**read, *fresh_after);
}

}  // namespace
}  // namespace velmor::engine
