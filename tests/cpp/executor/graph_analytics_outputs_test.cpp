// The analytics outputs: maps keyed by node id in byte order whatever order
// they were filled in, floats in their JSON form (1.0, null for non-finite),
// and node numbers turned back into ids.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "executor/output/graph_analytics_outputs.h"

namespace velmor::executor {
namespace {

template <class R>
std::string text_of(const R& record) {
  std::string out;
  EXPECT_TRUE(record.write(out));
  return out;
}

engine::AnalyticsSnapshot snapshot_of(std::initializer_list<const char*> ids) {
  engine::AnalyticsSnapshotBuilder builder("g", {});
  for (const char* id : ids) EXPECT_TRUE(builder.add_node(id));
  builder.seal_nodes();
  return std::move(builder).finish();
}

TEST(GraphAnalyticsOutputs, MapsAreWrittenInByteOrderWithFloatForms) {
  GraphLccResult result{"g", {{{"b", 0.0}, {"ab", 1.0}, {"a", std::numeric_limits<double>::infinity()},
                               {"B", 1e-7}, {"c", std::numeric_limits<double>::quiet_NaN()}}}};
  EXPECT_EQ(text_of(result), R"({"graph":"g","coefficients":{"B":1e-7,"a":null,"ab":1.0,"b":0.0,"c":null}})");
  EXPECT_EQ(text_of(GraphWccResult{"g", {}, 0}), R"({"graph":"g","components":{},"component_count":0})");
}

TEST(GraphAnalyticsOutputs, NodeNumbersBecomeIdsAndOutOfRangeFollowsItsRule) {
  const auto s = snapshot_of({"b", "a", "c"});  // a 0, b 1, c 2
  engine::ComponentAssignment assignment{{0, 9, 1}, 2};
  EXPECT_EQ(text_of(graph_wcc_output(s, assignment)),
            R"({"graph":"g","components":{"a":"a","b":"b","c":"b"},"component_count":2})");

  engine::ShortestPathTree tree{2, {std::nullopt, 1.5, 0.0}, {engine::kNoPredecessor, 2, engine::kNoPredecessor}};
  EXPECT_EQ(text_of(graph_sssp_output(s, GraphDirection::Incoming, tree)),
            R"({"graph":"g","source":"c","direction":"incoming","distances":{"b":1.5,"c":0.0},)"
            R"("predecessors":{"b":"c"}})");

  engine::BfsOutcome bfs{{2, 0}, {1, engine::kNoDepth, 0}, {{2, 0, 7, 2.0}}, true};
  EXPECT_EQ(text_of(graph_bfs_output(std::make_shared<const engine::AnalyticsSnapshot>(s), "c", bfs)),
            R"({"graph":"g","start":"c","visited":["c","a"],"depths":{"a":1,"c":0},)"
            R"("edges":[{"src":"c","dst":"a","edge_type":"","weight":2.0}],"truncated":true})");

  EXPECT_EQ(text_of(graph_pagerank_output(s, {{0.25, 0.5, 0.25}, 3}, true)),
            R"({"graph":"g","ranks":{"a":0.25,"b":0.5,"c":0.25},"iterations":3,"personalized":true})");
}

}  // namespace
}  // namespace velmor::executor
