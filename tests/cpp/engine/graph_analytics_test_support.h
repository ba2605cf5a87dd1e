#pragma once
// Builds analytics snapshots from literal node and edge lists, and gives
// tests a cache database holding one empty graph "g".

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/control/database.h"
#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "engine/data/graph/graph_service.h"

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

// A cache database with the empty graph "g" on the default branch and space.
class GraphDatabaseTest : public ::testing::Test {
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

  std::optional<Database> db_;
};

}  // namespace velmor::engine::testing
