#include "engine/data/graph/analytics/graph_components.h"

#include <algorithm>

namespace velmor::engine {

ComponentAssignment run_wcc(const AnalyticsSnapshot& snapshot) {
  const std::size_t n = snapshot.node_count();
  std::vector<NodeIndex> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<NodeIndex>(i);
  // Path halving.
  auto find = [&](NodeIndex x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  // Every edge sits in exactly one outgoing row, so reading those unites each
  // edge once. The larger root always hangs under the smaller, so a root is
  // its set's smallest index.
  const AdjacencyRows& out = snapshot.out_rows();
  for (std::size_t j = 0; j < n; ++j) {
    for (std::uint64_t e = out.offsets[j]; e < out.offsets[j + 1]; ++e) {
      const NodeIndex a = find(static_cast<NodeIndex>(j));
      const NodeIndex b = find(out.neighbors[e]);
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  ComponentAssignment result;
  result.components.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const NodeIndex root = find(static_cast<NodeIndex>(i));
    result.components[i] = root;
    // A root is its own smallest member, so it is met as itself first.
    if (root == i) ++result.component_count;
  }
  return result;
}

namespace {

// The undirected simple graph: per node its distinct neighbours other than
// itself, ascending.
AdjacencyRows undirected_simple_rows(const AnalyticsSnapshot& snapshot) {
  const std::size_t n = snapshot.node_count();
  const AdjacencyRows& out = snapshot.out_rows();
  const AdjacencyRows& in = snapshot.in_rows();
  AdjacencyRows rows;
  rows.offsets.assign(n + 1, 0);
  rows.neighbors.reserve(out.neighbors.size() + in.neighbors.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t begin = rows.neighbors.size();
    for (std::uint64_t e = out.offsets[i]; e < out.offsets[i + 1]; ++e) rows.neighbors.push_back(out.neighbors[e]);
    for (std::uint64_t e = in.offsets[i]; e < in.offsets[i + 1]; ++e) rows.neighbors.push_back(in.neighbors[e]);
    auto first = rows.neighbors.begin() + static_cast<std::ptrdiff_t>(begin);
    std::sort(first, rows.neighbors.end());
    rows.neighbors.erase(std::unique(first, rows.neighbors.end()), rows.neighbors.end());
    if (auto self = std::lower_bound(first, rows.neighbors.end(), static_cast<NodeIndex>(i));
        self != rows.neighbors.end() && *self == i) {
      rows.neighbors.erase(self);
    }
    rows.offsets[i + 1] = rows.neighbors.size();
  }
  return rows;
}

}  // namespace

std::vector<double> run_lcc(const AnalyticsSnapshot& snapshot) {
  const std::size_t n = snapshot.node_count();
  const AdjacencyRows simple = undirected_simple_rows(snapshot);
  auto degree = [&](std::size_t i) { return simple.offsets[i + 1] - simple.offsets[i]; };
  // Each triangle is found once from its lowest-ordered corner, ordering the
  // nodes by (degree, index): a corner only looks at neighbours ordered after
  // it, which keeps the work near m^1.5 even around high-degree hubs.
  auto before = [&](NodeIndex a, NodeIndex b) {
    const auto da = degree(a), db = degree(b);
    return da < db || (da == db && a < b);
  };
  std::vector<std::uint64_t> triangles(n, 0);
  std::vector<NodeIndex> mark(n, static_cast<NodeIndex>(-1));
  std::vector<NodeIndex> later;
  for (std::size_t ui = 0; ui < n; ++ui) {
    const auto u = static_cast<NodeIndex>(ui);
    later.clear();
    for (std::uint64_t e = simple.offsets[u]; e < simple.offsets[u + 1]; ++e) {
      const NodeIndex v = simple.neighbors[e];
      if (before(u, v)) {
        later.push_back(v);
        mark[v] = u;
      }
    }
    for (const NodeIndex v : later) {
      for (std::uint64_t e = simple.offsets[v]; e < simple.offsets[v + 1]; ++e) {
        const NodeIndex w = simple.neighbors[e];
        if (mark[w] == u && before(v, w)) {
          ++triangles[u];
          ++triangles[v];
          ++triangles[w];
        }
      }
    }
  }
  std::vector<double> coefficients(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = degree(i);
    if (k < 2) continue;
    const std::uint64_t pairs = k * (k - 1) / 2;
    coefficients[i] = static_cast<double>(triangles[i]) / static_cast<double>(pairs);
  }
  return coefficients;
}

}  // namespace velmor::engine
