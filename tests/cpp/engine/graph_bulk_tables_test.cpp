// The tables a bulk insert builds over its request: the commit order of a
// run of edges' rows must be exactly the order of their row keys, keeping
// the last of each key; the text positions must stay dense and stable as the
// table grows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/data/graph/edge_row_order.h"
#include "engine/data/graph/text_positions.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {
namespace {

std::vector<RowKey> row_keys(const std::vector<GraphBulkEdge>& edges, bool reverse) {
  std::vector<RowKey> keys;
  for (const GraphBulkEdge& e : edges) {
    keys.push_back(reverse ? graph_reverse_edge_row_key("space", "graph", e.dst, e.edge_type, e.src)
                           : graph_out_edge_row_key("space", "graph", e.src, e.edge_type, e.dst));
  }
  return keys;
}

// Positions stably sorted by the key bytes the rows are stored under.
std::vector<std::uint32_t> positions_by_keys(const std::vector<RowKey>& keys) {
  std::vector<std::uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  return order;
}

// What the order must be: positions in key order, then the last of each run
// of one key.
std::vector<std::uint32_t> order_by_keys(const std::vector<GraphBulkEdge>& edges, bool reverse) {
  const std::vector<RowKey> keys = row_keys(edges, reverse);
  std::vector<std::uint32_t> kept;
  for (std::uint32_t i : positions_by_keys(keys)) {
    if (!kept.empty() && keys[kept.back()] == keys[i]) {
      kept.back() = i;
    } else {
      kept.push_back(i);
    }
  }
  return kept;
}

TEST(GraphBulkTables, EdgeRowOrderIsTheOrderOfTheRowKeys) {
  // Names whose key order differs from their text order (length first),
  // that share their first six or fourteen bytes or end inside them, and
  // that hold bytes above 0x7f; few enough that runs of one key are common.
  const std::vector<std::string> names = {"a",       "B",       "ab",      "b",        "zz",      "\xc3\xa9t\xc3\xa9",
                                          "\xff",    "abcdef1", "abcdef2", "abcdef10", "abcdefg", "abcdef",
                                          "n9",      "n10",     "",        "\x01",
                                          // Sharing their first six bytes, or fourteen, parted after.
                                          "n-00000001", "n-00000002", "n-0000\xff" "001", "n-00000010", "n-0000000",
                                          "abcdefghijklmn1", "abcdefghijklmn2", "abcdefghijklmo1", "abcdefghijklmn"};
  const std::vector<std::string> types = {"t", "knows", "T", "tt"};
  std::mt19937 random(5);
  for (int round = 0; round < 400; ++round) {
    const std::size_t count = random() % 50;
    std::vector<GraphBulkEdge> edges(count);
    for (GraphBulkEdge& e : edges) {
      e.src = names[random() % names.size()];
      e.edge_type = types[random() % types.size()];
      e.dst = names[random() % names.size()];
    }
    for (bool reverse : {false, true}) {
      ASSERT_EQ(edge_row_order(edges, reverse), order_by_keys(edges, reverse))
          << "round " << round << (reverse ? " reverse" : " outgoing");
    }
    // The same edges given in one direction's key order, repeated keys
    // side by side (as an export lists them, and as a second import of a
    // file brings them): that direction needs no sort, the other still does.
    for (bool given : {false, true}) {
      std::vector<GraphBulkEdge> in_order;
      for (std::uint32_t i : positions_by_keys(row_keys(edges, given))) in_order.push_back(edges[i]);
      for (bool reverse : {false, true}) {
        ASSERT_EQ(edge_row_order(in_order, reverse), order_by_keys(in_order, reverse))
            << "round " << round << " given in " << (given ? "reverse" : "outgoing") << " order, asked "
            << (reverse ? "reverse" : "outgoing");
      }
    }
  }
}

TEST(GraphBulkTables, TextPositionsAreDenseAndStableAcrossGrowth) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("id" + std::to_string(i * 7919 % 1733));
  texts.push_back("");
  for (std::size_t expected : {std::size_t{0}, std::size_t{3}, std::size_t{10000}}) {
    TextPositions positions(expected);
    std::vector<std::string> first_seen;
    for (const std::string& text : texts) {
      const auto [position, added] = positions.insert(text);
      const auto known = std::find(first_seen.begin(), first_seen.end(), text);
      ASSERT_EQ(added, known == first_seen.end()) << text;
      if (added) first_seen.push_back(text);
      ASSERT_EQ(position, static_cast<std::uint32_t>(std::find(first_seen.begin(), first_seen.end(), text) -
                                                    first_seen.begin()));
    }
    ASSERT_EQ(positions.size(), first_seen.size());
    for (std::uint32_t p = 0; p < first_seen.size(); ++p) {
      EXPECT_EQ(positions.text(p), first_seen[p]);
      EXPECT_EQ(positions.find(first_seen[p]), p);
    }
    EXPECT_EQ(positions.find("id-absent"), std::nullopt);
  }
}

}  // namespace
}  // namespace velmor::engine
