#pragma once
// Builds analytics snapshots from literal node and edge lists.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"

namespace velmor::engine::testing {

struct Edge {
  std::string src;
  std::string type;
  std::string dst;
  double weight = 1.0;
};

inline AnalyticsSnapshot build_snapshot(const std::vector<std::string>& nodes, const std::vector<Edge>& edges) {
  AnalyticsSnapshotBuilder builder("g", {});
  for (const auto& id : nodes) {
    auto added = builder.add_node(id);
    EXPECT_TRUE(added) << id;
  }
  builder.seal_nodes();
  for (const auto& e : edges) {
    auto added = builder.add_edge(e.src, e.type, e.dst, e.weight);
    EXPECT_TRUE(added) << e.src << " " << e.type << " " << e.dst;
  }
  return std::move(builder).finish();
}

}  // namespace velmor::engine::testing
