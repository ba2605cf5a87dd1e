// Paging and order of the vector and graph exports over sources that record
// what they were asked.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <arrow/api.h>

#include "executor/io/arrow_input.h"
#include "executor/io/store_exports.h"
#include "io_test_support.h"

namespace velmor::executor::io {
namespace {

using testing::ScratchDir;

// Entries after the cursor, at most `limit`; the cursor of a page that has
// more is its last entry's name.
template <class Item, class Name>
ListingPage<Item> page_after(const std::vector<Item>& all, const std::optional<std::string>& cursor, std::uint64_t limit,
                             Name name) {
  ListingPage<Item> page;
  auto it = all.begin();
  // The first name greater than the cursor starts the page, so the cursor itself is not repeated.
  // This needs `all` in ascending name order once a second page is asked for; a cursor at or past
  // the last name gives an empty page.
  if (cursor) it = std::find_if(all.begin(), all.end(), [&](const Item& item) { return name(item) > *cursor; });
  for (; it != all.end() && page.items.size() < limit; ++it) page.items.push_back(*it);
  // With `limit` 0 the iterator stays at the start, so entries remain but none were taken. The
  // second test then reports no more, which keeps `back()` off an empty vector.
  page.has_more = it != all.end() && !page.items.empty();
  if (page.has_more) page.cursor = name(page.items.back());
  return page;
}

class FakeVectors final : public VectorExportSource {
 public:
  explicit FakeVectors(int count) {
    // Counting from 100000 keeps the keys at six digits, so their string order is also their
    // numeric order, as `page_after` needs.
    for (int i = 0; i < count; ++i) keys.push_back("k" + std::to_string(100000 + i));
  }
  std::expected<std::vector<VectorRecordRow>, ExecutorError> scan(const std::optional<std::string>& after,
                                                                  std::uint64_t limit) override {
    asked.push_back(limit);
    std::vector<VectorRecordRow> out;
    // Only the items are passed on. `has_more` and the cursor are dropped, so a caller can tell
    // the end only from a page shorter than it asked for.
    for (const auto& key : page_after(keys, after, limit, [](const std::string& k) { return k; }).items) {
      out.push_back(VectorRecordRow{key, {1.0f, 2.0f}, std::nullopt, 1, 2, 3});
    }
    return out;
  }
  std::vector<std::string> keys;
  std::vector<std::uint64_t> asked;
};

TEST(VectorExportPaging, ScanPagesWithinTheLimit) {
  FakeVectors source(10000);
  auto batch = export_vector_rows(source, 2, 9000);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ((*batch)->num_rows(), 9000);
  // 4096 + 4096 + 808 = 9000: the last request shrinks to what the limit still allows, though the
  // source holds 1000 more keys.
  EXPECT_EQ(source.asked, (std::vector<std::uint64_t>{4096, 4096, 808}));
  auto column = std::static_pointer_cast<arrow::StringArray>((*batch)->column(0));
  EXPECT_EQ(column->GetString(4096), "k104096");  // the page after the first starts right after its last key
  EXPECT_EQ(column->GetString(8999), "k108999");

  FakeVectors exact(4097);
  EXPECT_EQ((*export_vector_rows(exact, 2, std::nullopt))->num_rows(), 4097);
  // Without a limit both requests are for a full 4096. The second brings back one key, and that
  // short page ends the scan without a third request.
  EXPECT_EQ(exact.asked, (std::vector<std::uint64_t>{4096, 4096}));

  FakeVectors none(10);
  auto empty = export_vector_rows(none, 2, 0);
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->num_columns(), 6);
  // A limit of 0 is answered without touching the source, yet the batch still has its six columns.
  EXPECT_TRUE(none.asked.empty());
}

// Nodes and edges come back in the order they were added, not sorted. A test that needs more than
// one page of nodes must therefore add them in ascending id order.
class FakeGraph final : public GraphExportSource {
 public:
  std::expected<ListingPage<GraphNodeEntry>, ExecutorError> list_nodes(const std::optional<std::string>& prefix,
                                                                        const std::optional<std::string>& cursor,
                                                                        std::uint64_t limit) override {
    node_asks.push_back(limit);
    std::vector<GraphNodeEntry> matching;
    for (const auto& node : nodes) {
      // The prefix is applied before paging, so the limit counts matching nodes only and the
      // cursor is the id of a matching node.
      if (!prefix || node.node_id.starts_with(*prefix)) matching.push_back(node);
    }
    return page_after(matching, cursor, limit, [](const GraphNodeEntry& n) { return n.node_id; });
  }
  std::expected<void, ExecutorError> visit_edges(FunctionRef<void(const engine::GraphEdgeRowView&)> visit) override {
    ++edge_scans;
    for (const auto& edge : edges) {
      // The view points at the properties inside `edges`, so that vector must not change while a
      // visitor uses it.
      visit(engine::GraphEdgeRowView{edge.graph, edge.src, edge.edge_type, edge.dst, edge.weight, &edge.properties,
                                     edge.version, edge.timestamp});
    }
    return {};
  }
  void node(std::string id) {
    nodes.push_back(GraphNodeEntry{"g", std::move(id), std::nullopt, std::nullopt, 1, 2, std::nullopt});
  }
  void edge(std::string src, std::string dst, std::string type = "t") {
    edges.push_back(GraphEdgeView{"g", std::move(src), std::move(type), std::move(dst), 1.0, std::nullopt, 1, 2});
  }
  std::vector<GraphNodeEntry> nodes;
  std::vector<GraphEdgeView> edges;
  std::vector<std::uint64_t> node_asks;
  int edge_scans = 0;
};

std::string padded(int i) {
  std::string text = std::to_string(i);
  // Zero padding makes string order equal numeric order: 42 becomes "00042". `i` must stay within
  // 0 to 99999, because a sixth digit would wrap the unsigned subtraction into a huge length.
  return std::string(5 - text.size(), '0') + text;
}

TEST(GraphExportPaging, EdgesInNeighbourOrderWithinTheLimit) {
  FakeGraph graph;
  // Added out of order, and with one id a prefix of another, so the sorted result a, aa, b cannot
  // come from insertion order.
  for (const char* id : {"b", "a", "aa"}) graph.node(id);
  // Scanned in no particular order; "zz" is no listed node.
  for (int i = 1199; i >= 0; --i) graph.edge("b", "n" + padded(i), i % 2 ? "likes" : "knows");
  graph.edge("zz", "a");
  graph.edge("aa", "b");
  for (int i = 0; i < 500; ++i) graph.edge("a", "n" + padded(i));
  auto batch = export_graph_edge_rows(graph, 1500);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ((*batch)->num_rows(), 1500);
  // One pass over the edges serves all three source nodes; there is no scan per node.
  EXPECT_EQ(graph.edge_scans, 1);
  auto src = std::static_pointer_cast<arrow::StringArray>((*batch)->column(1));
  auto type = std::static_pointer_cast<arrow::StringArray>((*batch)->column(2));
  auto dst = std::static_pointer_cast<arrow::StringArray>((*batch)->column(3));
  auto row = [&](int i) { return src->GetString(i) + " " + type->GetString(i) + " " + dst->GetString(i); };
  EXPECT_EQ(row(0), "a t n00000");
  EXPECT_EQ(row(499), "a t n00499");
  EXPECT_EQ(row(500), "aa t b");
  EXPECT_EQ(row(501), "b knows n00000");
  // Rows 501 to 1100 are the 600 even-numbered "knows" edges, the last being 2 * 599 = 1198.
  // "likes" then starts at 1, and row 1499 lies 398 places further: 2 * 398 + 1 = 797.
  EXPECT_EQ(row(1100), "b knows n01198");
  EXPECT_EQ(row(1101), "b likes n00001");
  EXPECT_EQ(row(1499), "b likes n00797");
  // 500 from "a", 1 from "aa" and 1200 from "b"; the edge from "zz" is left out.
  EXPECT_EQ((*export_graph_edge_rows(graph, std::nullopt))->num_rows(), 1701);
}

TEST(GraphExportPaging, LimitZeroListsNodeIdsButNoEdgesAndRepeatsAreSkipped) {
  FakeGraph graph;
  graph.node("a");
  graph.node("b");
  graph.edge("a", "b");
  graph.edge("b", "a");
  graph.edge("a", "b");  // the same identity again, not next to the first
  EXPECT_EQ((*export_graph_node_rows(graph, std::nullopt, 0))->num_rows(), 0);
  EXPECT_TRUE(graph.node_asks.empty());
  EXPECT_EQ((*export_graph_edge_rows(graph, 0))->num_rows(), 0);
  // This single request comes from the edges export, which lists the nodes even when no edge row
  // is wanted. The nodes export above asked for nothing.
  EXPECT_EQ(graph.node_asks, (std::vector<std::uint64_t>{1000}));
  EXPECT_EQ(graph.edge_scans, 0);
  // Three edges were added but two are distinct. The repeat is dropped although another edge was
  // scanned in between.
  EXPECT_EQ((*export_graph_edge_rows(graph, std::nullopt))->num_rows(), 2);
  auto prefixed = export_graph_node_rows(graph, std::string("a"), std::nullopt);
  EXPECT_EQ((*prefixed)->num_rows(), 1);
}

// A nodes batch that listed the whole graph lends its ids to the edges
// batch; a prefix, or a limit that cut the listing short, leaves the edges
// batch to list every node itself. The edges written are the same either way.
TEST(GraphExportFiles, NodesAreListedOnceOnlyWhenTheNodesBatchSawThemAll) {
  ScratchDir dir;
  struct Case {
    std::optional<std::string> prefix;
    std::optional<std::uint64_t> limit;
    // Requests of the nodes batch and the edges batch together, in the order they were made.
    std::vector<std::uint64_t> node_asks;
    std::int64_t edge_rows;
  };
  // Where the listing is repeated, the requests add up: a limit of 2000 takes two pages for the
  // nodes and three more for the edges. A limit of 2500 stops exactly at the last node, which
  // still counts as a complete listing.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {1000, 1000, 1000}, 2501},  // 2,500 nodes in pages of 1000, 1000, 500
      {std::nullopt, 3000, {1000, 1000, 1000}, 2501},          // a limit the graph does not reach
      {std::nullopt, 2500, {1000, 1000, 500}, 2500},           // the last page ends the graph and the limit
      {std::nullopt, 2000, {1000, 1000, 1000, 1000, 1000}, 2000},  // the limit cuts the listing: listed again
      {std::nullopt, 0, {1000, 1000, 1000}, 0},                // no node rows, ids listed for the edges
      {std::string("n00"), std::nullopt, {1000, 1000, 1000, 1000}, 2501},  // 100 under the prefix, then all
  };
  for (const Case& c : cases) {
    FakeGraph graph;
    for (int i = 0; i < 2500; ++i) graph.node("n" + padded(i));
    // A ring: each node has one outgoing edge, and the modulo leads the last node back to n00000.
    // With the "u" edge below that makes 2501 rows.
    for (int i = 0; i < 2500; ++i) graph.edge("n" + padded(i), "n" + padded((i + 1) % 2500));
    graph.edge("n00007", "n00000", "u");
    graph.edge("gone", "n00000");  // its source is no listed node
    auto files = export_graph_files(graph, dir.file("g.parquet"), ArrowFormat::Parquet, c.prefix, c.limit);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(graph.node_asks, c.node_asks) << c.prefix.value_or("-") << " " << c.limit.value_or(99);
    auto edges = open_arrow_reader(dir.file("g_edges.parquet"), ArrowFormat::Parquet);
    ASSERT_TRUE(edges);
    std::int64_t rows = 0;
    // The reader may split the file into several batches, so their rows are summed.
    for (const auto& batch : edges->batches) rows += batch->num_rows();
    EXPECT_EQ(rows, c.edge_rows);
  }
}

TEST(GraphExportFiles, BothFilesAreWrittenOrAnUnfitEdgesDestinationRefusesBoth) {
  ScratchDir dir;
  FakeGraph graph;
  graph.node("a");
  graph.node("b");
  graph.edge("a", "b");
  auto files = export_graph_files(graph, dir.file("g.csv"), ArrowFormat::Csv, std::nullopt, std::nullopt);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->paths, (std::vector<std::string>{dir.file("g_nodes.csv"), dir.file("g_edges.csv")}));
  // Two node rows and one edge row.
  EXPECT_EQ(files->row_count, 3u);
  EXPECT_EQ(files->size_bytes, std::filesystem::file_size(dir.file("g_nodes.csv")) +
                                   std::filesystem::file_size(dir.file("g_edges.csv")));

  // Both destinations are checked before either file is written.
  std::filesystem::create_directories(dir.file("h_edges.jsonl") + "/occupied");
  auto failed = export_graph_files(graph, dir.file("h.jsonl"), ArrowFormat::Jsonl, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "unavailable.executor.arrow_io");
  EXPECT_EQ(failed.error().message(), "failed to create file '" + dir.file("h_edges.jsonl") +
                                          "': the destination exists and is a directory, not a regular file; it "
                                          "was left unchanged");
  // The nodes destination was free, yet nothing was written there, since the edges destination had
  // already failed the check.
  EXPECT_FALSE(std::filesystem::exists(dir.file("h_nodes.jsonl")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("h_edges.jsonl") + "/occupied"));
}

}  // namespace
}  // namespace velmor::executor::io
