// The six graph analytics over one in-memory snapshot, and the snapshot
// build itself (ids and edges handed to the builder, as a load does after
// reading the rows).
//
// The graph: VELMOR_GRAPH_EDGES names a file of lines "src<TAB>type<TAB>dst<TAB>weight"
// (nodes are the ids named by the edges plus lines "node<TAB>id"), so that
// bench/graph_analytics.py times the algorithms over the very graph it loads
// through execute. Without it a generated graph of 100,000 nodes and
// 1,000,000 distinct edges of two types is used (VELMOR_GRAPH_NODES and
// VELMOR_GRAPH_EDGE_COUNT change the size).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "engine/data/graph/analytics/graph_components.h"
#include "engine/data/graph/analytics/graph_traversal.h"
#include "engine/data/graph/analytics/label_propagation.h"
#include "engine/data/graph/analytics/pagerank.h"
#include "engine/data/graph/analytics/shortest_paths.h"

namespace {

using namespace velmor::engine;

// Times building an analytics snapshot and running six algorithms over it. The input is read from
// a file or generated from a fixed seed, once per process, and kept in a function-local static.
// The algorithm benchmarks share one snapshot built from that input, also on first use, and fetch
// it before their timed loops so its construction is not measured. Only the build benchmark
// constructs a new snapshot on each pass. BFS and SSSP also need the input's start node.
struct GraphInput {
  std::vector<std::string> nodes;
  struct Edge {
    std::string src, type, dst;
    double weight;
  };
  std::vector<Edge> edges;
  std::string start;
};

// Advances the caller's state by a fixed step and returns a mixed copy of it. The same seed
// therefore gives the same sequence, which keeps the generated graph identical between runs of
// equal size.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The fallback applies only when the variable is unset; a set one is parsed as decimal.
std::uint64_t env_size(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

GraphInput generated_graph() {
  const std::uint64_t n = env_size("VELMOR_GRAPH_NODES", 100'000);
  const std::uint64_t m = env_size("VELMOR_GRAPH_EDGE_COUNT", 1'000'000);
  GraphInput input;
  for (std::uint64_t i = 0; i < n; ++i) input.nodes.push_back("n" + std::to_string(i));
  std::uint64_t state = 42;
  std::unordered_set<std::uint64_t> seen;
  const char* types[] = {"knows", "likes"};
  // Repeated draws add nothing and are tried again, so the loop ends only if m distinct edges
  // exist: m may be at most 2 * n * n, which is 8 for two nodes.
  while (input.edges.size() < m) {
    const std::uint64_t s = splitmix(state) % n;
    const std::uint64_t d = splitmix(state) % n;
    const std::uint64_t t = splitmix(state) % 2;
    // Packs source, target and type into one unique number, as d is below n and t is 0 or 1. With
    // n = 100,000, s = 3, d = 7 and t = 1 it is 300,007 * 2 + 1 = 600,015.
    if (!seen.insert((s * n + d) * 2 + t).second) continue;
    // The weight runs from 0.001 to 1.0 in steps of 0.001 and is never zero: a remainder of 499
    // gives 0.5.
    input.edges.push_back({input.nodes[s], types[t], input.nodes[d],
                           static_cast<double>(splitmix(state) % 1000 + 1) / 1000.0});
  }
  // A load reads the edges grouped by source, as they are stored.
  std::stable_sort(input.edges.begin(), input.edges.end(),
                   [](const GraphInput::Edge& a, const GraphInput::Edge& b) { return a.src < b.src; });
  input.start = input.nodes[0];
  return input;
}

// The first field decides the kind of line, so an edge whose source id is "node" or "start" cannot
// be expressed. Edge lines add nothing to the node list here.
GraphInput file_graph(const char* path) {
  GraphInput input;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string a, b, c, w;
    std::getline(fields, a, '\t');
    std::getline(fields, b, '\t');
    if (a == "node") {
      input.nodes.push_back(b);
      continue;
    }
    // Sets the source for BFS and SSSP. The last such line wins, and without one the start id
    // stays empty.
    if (a == "start") {
      input.start = b;
      continue;
    }
    std::getline(fields, c, '\t');
    std::getline(fields, w, '\t');
    // std::stod throws when the weight is missing or not a number, so an edge line needs all four
    // fields.
    input.edges.push_back({a, b, c, std::stod(w)});
  }
  return input;
}

const GraphInput& graph_input() {
  // The environment is read on the first call only; later changes to the variable have no effect.
  static const GraphInput input = [] {
    const char* path = std::getenv("VELMOR_GRAPH_EDGES");
    return path ? file_graph(path) : generated_graph();
  }();
  return input;
}

// Nodes go in first, are sealed, and only then do edges follow. A refused edge aborts the run,
// since timings over a partial graph would not be comparable. finish is called on an rvalue, so
// the builder is spent afterwards.
AnalyticsSnapshot build(const GraphInput& input) {
  AnalyticsSnapshotBuilder builder("bench", {});
  for (const auto& id : input.nodes) (void)builder.add_node(id);
  builder.seal_nodes();
  for (const auto& e : input.edges) {
    if (!builder.add_edge(e.src, e.type, e.dst, e.weight)) std::abort();
  }
  return std::move(builder).finish();
}

const AnalyticsSnapshot& snapshot() {
  static const AnalyticsSnapshot s = build(graph_input());
  return s;
}

// Reports the size of the shared snapshot beside the timing, building that snapshot if nothing has
// used it yet.
void count_edges(benchmark::State& state) {
  state.counters["edges"] = static_cast<double>(snapshot().edge_count());
  state.counters["nodes"] = static_cast<double>(snapshot().node_count());
}

void BM_SnapshotBuild(benchmark::State& state) {
  // Fetched ahead of the loop so that generating or parsing the graph stays out of the build time.
  const auto& input = graph_input();
  for (auto _ : state) benchmark::DoNotOptimize(build(input));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.edges.size()));
  count_edges(state);
}

void BM_PageRank20(benchmark::State& state) {
  const auto& s = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(run_pagerank(s, {0.85, 20, 0.0}));
  count_edges(state);
}

void BM_Wcc(benchmark::State& state) {
  const auto& s = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(run_wcc(s));
  count_edges(state);
}

void BM_BfsFull(benchmark::State& state) {
  const auto& s = snapshot();
  const BfsOptions options{std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt,
                           GraphDirection::Outgoing};
  std::size_t visited = 0;
  for (auto _ : state) {
    auto out = run_bfs(s, graph_input().start, options);
    // Each pass starts from the same node over the same snapshot, so the count kept from the last
    // pass stands for the run.
    visited = out->visited.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["visited"] = static_cast<double>(visited);
}

void BM_Lcc(benchmark::State& state) {
  const auto& s = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(run_lcc(s));
}

void BM_Sssp(benchmark::State& state) {
  const auto& s = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(run_sssp(s, graph_input().start, {}));
}

void BM_Cdlp10(benchmark::State& state) {
  const auto& s = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(run_cdlp(s, {10, GraphDirection::Both}));
}

// Benchmarks run in registration order, so in an unfiltered run the count_edges call at the end of
// this one leaves the shared snapshot ready for the rest.
BENCHMARK(BM_SnapshotBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageRank20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wcc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BfsFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lcc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sssp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cdlp10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
