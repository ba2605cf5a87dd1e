// Driver of bench/vector_index.py: builds our HNSW graph over rows already
// loaded in memory (build_hnsw_graph, as the index cache does) and answers
// the queries at each ef, one thread, timing both. Not a Google Benchmark
// suite: the Python side sweeps ef and compares with the peers.
//
// Input file (little-endian): u32 rows, u32 queries, u32 dimension,
// u8 metric (0 cosine, 1 euclidean, 2 dot_product), then rows x dimension
// and queries x dimension f32 values.
// Arguments: <input> <m> <ef_construction> <seed> <k> <ef,ef,...>
// Output: JSON {"build_seconds": s, "searches": [{"ef": e, "seconds": s,
// "ids": [[...], ...]}, ...]} on stdout.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/data/vector_index/hnsw_graph.h"
#include "engine/data/vector_index/vector_index_files.h"

using velmor::engine::HnswVectorArtifact;
using velmor::engine::VectorEntry;
using velmor::engine::VectorMetric;

namespace {

template <class T>
T read_value(std::ifstream& in) {
  T value{};
  in.read(reinterpret_cast<char*>(&value), sizeof value);
  return value;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: vector_index_bench <input> <m> <ef_construction> <seed> <k> <ef,ef,...>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const auto rows = read_value<std::uint32_t>(in);
  const auto queries = read_value<std::uint32_t>(in);
  const auto dimension = read_value<std::uint32_t>(in);
  const auto metric = static_cast<VectorMetric>(read_value<std::uint8_t>(in));

  HnswVectorArtifact artifact;
  artifact.identity.vector_dimension = dimension;
  artifact.identity.metric = metric;
  artifact.config.m = static_cast<std::uint16_t>(std::atoi(argv[2]));
  artifact.config.ef_construction = static_cast<std::uint16_t>(std::atoi(argv[3]));
  artifact.config.seed = std::strtoull(argv[4], nullptr, 10);
  artifact.config.ef_search = 1;
  artifact.rows.resize(rows);
  for (std::uint32_t i = 0; i < rows; ++i) {
    artifact.rows[i].key = std::to_string(i);
    artifact.rows[i].embedding.resize(dimension);
    in.read(reinterpret_cast<char*>(artifact.rows[i].embedding.data()), std::streamsize(dimension) * 4);
  }
  std::vector<std::vector<float>> query_vectors(queries, std::vector<float>(dimension));
  for (auto& q : query_vectors) in.read(reinterpret_cast<char*>(q.data()), std::streamsize(dimension) * 4);
  if (!in) {
    std::cerr << "input file is short\n";
    return 1;
  }
  const std::size_t k = std::strtoull(argv[5], nullptr, 10);

  const auto build_start = std::chrono::steady_clock::now();
  const velmor::engine::HnswGraph graph = velmor::engine::build_hnsw_graph(artifact);
  const double build_seconds = seconds_since(build_start);

  std::ostringstream out;
  out << "{\"build_seconds\":" << build_seconds << ",\"searches\":[";
  std::stringstream efs(argv[6]);
  std::string ef_text;
  bool first = true;
  while (std::getline(efs, ef_text, ',')) {
    const std::size_t ef = std::strtoull(ef_text.c_str(), nullptr, 10);
    std::vector<std::vector<velmor::engine::HnswNeighbor>> answers(queries);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t q = 0; q < queries; ++q) answers[q] = graph.search(query_vectors[q], k, ef);
    const double seconds = seconds_since(start);
    out << (first ? "" : ",") << "{\"ef\":" << ef << ",\"seconds\":" << seconds << ",\"ids\":[";
    first = false;
    for (std::uint32_t q = 0; q < queries; ++q) {
      out << (q ? ",[" : "[");
      for (std::size_t i = 0; i < answers[q].size(); ++i) out << (i ? "," : "") << answers[q][i].node;
      out << "]";
    }
    out << "]}";
  }
  out << "]}";
  std::cout << out.str() << "\n";
  return 0;
}
