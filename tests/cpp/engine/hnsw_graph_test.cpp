// Our HNSW graph: deterministic builds, node numbers that address rows, the
// distances of each metric, and recall against exact search on clustered data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "engine/data/vector_index/hnsw_graph.h"
#include "engine/data/vector_index/vector_index_files.h"

namespace velmor::engine {
namespace {

// Points around `clusters` Gaussian centres: the shape of real embeddings,
// where nearest neighbours are meaningful.
std::vector<std::vector<float>> clustered(std::size_t count, std::size_t dimension, std::size_t clusters,
                                          std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> centre(0.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.15f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dimension));
  for (auto& c : centres) {
    for (float& x : c) x = centre(random);
  }
  std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
  std::vector<std::vector<float>> points(count, std::vector<float>(dimension));
  for (auto& p : points) {
    const auto& c = centres[pick(random)];
    for (std::size_t i = 0; i < dimension; ++i) p[i] = c[i] + spread(random);
  }
  return points;
}

float exact_distance(const std::vector<float>& a, const std::vector<float>& b, VectorMetric metric) {
  double dot = 0, na = 0, nb = 0, l2 = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
    l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  }
  switch (metric) {
    case VectorMetric::Euclidean: return float(l2);
    case VectorMetric::DotProduct: return float(1 - dot);
    case VectorMetric::Cosine: return na == 0 || nb == 0 ? 1.0f : float(1 - dot / std::sqrt(na * nb));
  }
  return 0;
}

HnswGraph build(const std::vector<std::vector<float>>& points, VectorMetric metric, std::uint32_t m,
                std::uint32_t ef_construction, std::uint64_t seed) {
  HnswBuildConfig config;
  config.m = m;
  config.ef_construction = ef_construction;
  config.capacity = points.size();
  config.seed = seed;
  HnswGraph graph(metric, points.front().size(), config);
  for (const auto& p : points) graph.insert(p);
  return graph;
}

double recall_at_10(const HnswGraph& graph, const std::vector<std::vector<float>>& points,
                    const std::vector<std::vector<float>>& queries, VectorMetric metric, std::size_t ef) {
  std::size_t found = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<float, std::uint32_t>> truth;
    for (std::uint32_t i = 0; i < points.size(); ++i) truth.emplace_back(exact_distance(q, points[i], metric), i);
    std::partial_sort(truth.begin(), truth.begin() + 10, truth.end());
    std::set<std::uint32_t> best;
    for (int i = 0; i < 10; ++i) best.insert(truth[i].second);
    for (const HnswNeighbor& hit : graph.search(q, 10, ef)) found += best.count(hit.node);
  }
  return double(found) / double(queries.size() * 10);
}

TEST(HnswGraph, RecallAgainstExactSearchOnClusteredData) {
  // Queries are drawn around the same centres as the points.
  auto points = clustered(6200, 48, 60, 5);
  const std::vector<std::vector<float>> queries(points.end() - 200, points.end());
  points.resize(6000);
  for (VectorMetric metric : {VectorMetric::Euclidean, VectorMetric::Cosine}) {
    SCOPED_TRACE(vector_metric_name(metric));
    const HnswGraph graph = build(points, metric, 16, 200, 99);
    EXPECT_EQ(graph.size(), points.size());
    EXPECT_GE(recall_at_10(graph, points, queries, metric, 64), 0.95);
  }
}

// Many small clusters far apart: the graph needs its few long links between
// clusters, which filling neighbour lists with near duplicates crowds out.
TEST(HnswGraph, SpreadClustersKeepRecallAtASmallCandidateList) {
  auto points = clustered(8300, 32, 800, 17);
  const std::vector<std::vector<float>> queries(points.end() - 300, points.end());
  points.resize(8000);
  const HnswGraph graph = build(points, VectorMetric::Euclidean, 16, 200, 5);
  // 0.968 with these settings; choosing again by the heuristic when a list
  // overflows (not what the index files' graphs are built with) gives 0.985.
  EXPECT_GE(recall_at_10(graph, points, queries, VectorMetric::Euclidean, 10), 0.95);
}

// On a line: 0, -11, then 10, 9, 8 and 7 each link to their nearest point
// and to 0 (the heuristic keeps 0, the other side of them). The fifth link
// overflows the list of 0 (2 x m = 4 places), which then keeps its four
// closest, 7 to 10 (nodes 2 to 5); choosing again by the heuristic would
// keep -11 instead of 10, and dropping the new link would lose 7.
TEST(HnswGraph, AFullListKeepsItsClosestNeighbours) {
  const std::vector<std::vector<float>> points = {{0.0f}, {-11.0f}, {10.0f}, {9.0f}, {8.0f}, {7.0f}};
  const HnswGraph graph = build(points, VectorMetric::Euclidean, 2, 10, 3);
  std::vector<std::uint32_t> links = graph.neighbors(0, 0);
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  // The newest point's own list: its nearest (8) and 0; the pruned 9 and 10
  // do not fit in m = 2 places.
  links = graph.neighbors(5, 0);
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::uint32_t>{0, 4}));
}

TEST(HnswGraph, TheSameFileGivesTheSameGraph) {
  HnswVectorArtifact artifact;
  artifact.identity.vector_dimension = 16;
  artifact.identity.metric = VectorMetric::Cosine;
  artifact.config = HnswArtifactConfig{12345, 6, 20, 4};
  const auto points = clustered(1500, 16, 12, 3);
  for (std::size_t i = 0; i < points.size(); ++i) {
    VectorEntry row;
    row.key = std::to_string(i);
    row.embedding = points[i];
    artifact.rows.push_back(std::move(row));
  }
  const HnswGraph first = build_hnsw_graph(artifact);
  const HnswGraph second = build_hnsw_graph(artifact);
  EXPECT_EQ(first.max_level(), second.max_level());
  const auto queries = clustered(100, 16, 12, 3);
  for (const auto& q : queries) {
    const auto a = first.search(q, 10, 20);
    const auto b = second.search(q, 10, 20);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].node, b[i].node);
      EXPECT_EQ(a[i].distance, b[i].distance);
    }
  }
  for (std::uint32_t node = 0; node < 50; ++node) EXPECT_EQ(first.neighbors(node, 0), second.neighbors(node, 0));
  // Another seed draws other levels.
  artifact.config.seed = 1;
  const HnswGraph reseeded = build_hnsw_graph(artifact);
  bool differs = reseeded.max_level() != first.max_level();
  for (std::uint32_t node = 0; node < 200 && !differs; ++node) {
    differs = reseeded.neighbors(node, 1) != first.neighbors(node, 1);
  }
  EXPECT_TRUE(differs);
}

TEST(HnswGraph, NodesAreRowsAndDistancesFollowTheMetric) {
  HnswBuildConfig config;
  config.m = 2;
  config.ef_construction = 2;
  const HnswGraph empty(VectorMetric::Euclidean, 2, config);
  EXPECT_TRUE(empty.search(std::vector<float>{1, 2}, 5, 5).empty());

  HnswGraph dot(VectorMetric::DotProduct, 2, config);
  dot.insert(std::vector<float>{1, 0});
  dot.insert(std::vector<float>{0.5f, 0.5f});
  dot.insert(std::vector<float>{-1, 0});
  auto hits = dot.search(std::vector<float>{1, 0}, 3, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].node, 0u);  // dot product 1: distance 0
  EXPECT_EQ(hits[0].distance, 0.0f);
  EXPECT_EQ(hits[2].node, 2u);
  EXPECT_EQ(hits[2].distance, 2.0f);

  HnswGraph cosine(VectorMetric::Cosine, 2, config);
  cosine.insert(std::vector<float>{0, 0});
  cosine.insert(std::vector<float>{3, 4});
  for (const auto& hit : cosine.search(std::vector<float>{0, 0}, 2, 2)) EXPECT_EQ(hit.distance, 1.0f);
  auto zero = cosine.search(std::vector<float>{6, 8}, 2, 2);
  EXPECT_EQ(zero[0].node, 1u);
  EXPECT_NEAR(zero[0].distance, 0.0f, 1e-6);
  EXPECT_EQ(zero[1].distance, 1.0f);
  // More wanted than held: every node, once.
  EXPECT_EQ(cosine.search(std::vector<float>{1, 1}, 10, 1).size(), 2u);
}

}  // namespace
}  // namespace velmor::engine
