// The changes carried beside a kept snapshot, asked about many edges or
// nodes at once: every answer must be what the single lookup and a plain model of
// the last change per row give, across batches, table growth, deletions,
// and names or types the changes never met.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/codec/graph_records.h"
#include "engine/data/graph/analytics/snapshot_delta.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {
namespace {

using Triple = std::tuple<std::string, std::string, std::string>;

RowMutation edge_change(const Triple& edge, bool put) {
  const auto& [src, type, dst] = edge;
  StorageRowKey row{graph_out_edge_row_key("default", "g", src, type, dst), BranchId{},
                    EngineStorageSpace::GraphOutEdgeRows};
  if (!put) return RowMutation::del(std::move(row));
  return RowMutation::put(std::move(row), encode_stored_graph_edge(StoredGraphEdge{"g", src, type, dst, 1.5, std::nullopt}));
}

TEST(SnapshotDelta, ManyLookupsAnswerAsOneAtATimeAndAsTheLastChange) {
  std::mt19937 random(39);
  const std::vector<std::string> types = {"t", "knows", "likes"};
  auto name = [&](int pool) { return "n" + std::to_string(random() % pool); };
  SnapshotDelta delta;
  std::map<Triple, bool> model;  // the last change of each row: live or deleted
  std::map<std::string, bool> nodes;
  // Commits of growing size, so that the name and edge tables grow between
  // them; names of the pool the queries add to are never met.
  for (int commit = 0; commit < 12; ++commit) {
    std::vector<RowMutation> mutations;
    for (int i = 0, count = 40 << (commit % 5); i < count; ++i) {
      Triple edge{name(150), types[random() % 2], name(150)};
      const bool put = random() % 5 != 0;
      mutations.push_back(edge_change(edge, put));
      model[edge] = put;
    }
    delta.record("default", "g", mutations);
    ASSERT_FALSE(delta.broken());

    // Half the rows asked about were changed, half are mostly not.
    std::vector<Triple> changed;
    for (const auto& [edge, live] : model) changed.push_back(edge);
    std::vector<Triple> asked;
    for (int i = 0; i < 700; ++i) {
      if (i % 2 == 0) {
        asked.push_back(changed[random() % changed.size()]);
      } else {
        asked.emplace_back(name(170), types[random() % 3], name(170));
      }
    }
    std::vector<SnapshotDelta::EdgeQuery> queries;
    for (const auto& [src, type, dst] : asked) queries.push_back({src, type, dst});
    const std::vector<std::optional<bool>> answers = delta.edge_rows(queries);
    ASSERT_EQ(answers.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const auto& [src, type, dst] = asked[i];
      const auto found = model.find(asked[i]);
      const std::optional<bool> expected = found == model.end() ? std::nullopt : std::optional<bool>(found->second);
      EXPECT_EQ(answers[i], expected) << src << " " << type << " " << dst;
      EXPECT_EQ(answers[i], delta.edge_row(src, type, dst)) << src << " " << type << " " << dst;
    }
    // Node rows: some written, some deleted, some only named by edges.
    std::vector<RowMutation> node_mutations;
    for (int i = 0; i < 30; ++i) {
      const std::string id = name(170);
      const bool put = random() % 3 != 0;
      StorageRowKey row{graph_node_row_key("default", "g", id), BranchId{}, EngineStorageSpace::GraphNodeRows};
      node_mutations.push_back(put ? RowMutation::put(std::move(row), encode_stored_graph_node(StoredGraphNode{"g", id, {}}))
                                   : RowMutation::del(std::move(row)));
      nodes[id] = put;
    }
    delta.record("default", "g", node_mutations);
    std::vector<std::string> ids;
    for (int i = 0; i < 600; ++i) ids.push_back(name(190));
    const std::vector<std::string_view> id_views(ids.begin(), ids.end());
    const std::vector<std::optional<bool>> node_answers = delta.node_rows(id_views);
    ASSERT_EQ(node_answers.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto found = nodes.find(ids[i]);
      const std::optional<bool> expected = found == nodes.end() ? std::nullopt : std::optional<bool>(found->second);
      EXPECT_EQ(node_answers[i], expected) << ids[i];
      EXPECT_EQ(node_answers[i], delta.node_row(ids[i])) << ids[i];
    }
    if (HasFailure()) FAIL() << "after commit " << commit;
  }
  EXPECT_TRUE(SnapshotDelta().edge_rows(std::vector<SnapshotDelta::EdgeQuery>(3, {"a", "t", "b"})) ==
              std::vector<std::optional<bool>>(3));
}

}  // namespace
}  // namespace velmor::engine
