#pragma once
// The in-memory HNSW graph of an HNSW index file.
//
// A hierarchical navigable small-world graph over vectors numbered by
// insertion order: node n is the file's row n. Every node lives on layer 0
// and, with probability falling by a factor m per layer, on higher layers;
// the level of each node is drawn from a generator seeded with the file's
// seed, so the same rows, parameters and seed always give the same graph.
//
// Settings (the HnswBuildConfig of an index file): m neighbours per node on
// the layers above 0 and 2 x m on layer 0; a candidate list of
// ef_construction while inserting; up to m neighbours chosen by the
// heuristic that takes a candidate only when it is closer to the new node
// than to every neighbour already chosen, the candidates passed over then
// filling the places left, closest first; candidate lists are not extended by
// their neighbours; a neighbour whose list is full keeps its closest
// neighbours among them and the new node.
//
// A search walks the upper layers greedily down to layer 0 and then searches
// layer 0 with the candidate list.
//
// Distances are computed in f32, smaller is closer: cosine 1 - cos (1 when a
// vector is zero), euclidean the squared distance, dot product 1 - dot. They
// only steer the graph; search results are scored exactly by the caller.
//
// The graph is immutable after its build; searches may run from any thread
// at once (each thread keeps its own visited marks).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/codec/vector_records.h"

namespace velmor::engine {

struct HnswVectorArtifact;

struct HnswBuildConfig {
  std::uint32_t m = 16;                 // neighbour limit above layer 0
  std::uint32_t layer0_limit = 0;       // 0: the default of 2 x m
  std::uint32_t ef_construction = 200;  // candidate list while inserting
  std::size_t capacity = 0;             // nodes reserved up front
  std::uint64_t seed = 0;               // seed of the level generator
};

struct HnswNeighbor {
  std::uint32_t node = 0;
  float distance = 0;
};

class HnswGraph {
 public:
  HnswGraph(VectorMetric metric, std::size_t dimension, const HnswBuildConfig& config);
  HnswGraph(HnswGraph&&) noexcept;
  HnswGraph& operator=(HnswGraph&&) noexcept;
  ~HnswGraph();

  // Copies the vector in as the next node. Its length is the graph's dimension.
  void insert(std::span<const float> vector);

  // The min(k, size) nearest nodes, closest first (ties by node number), with
  // a candidate list of max(ef, k).
  std::vector<HnswNeighbor> search(std::span<const float> query, std::size_t k, std::size_t ef) const;

  std::size_t size() const;
  std::size_t dimension() const;
  VectorMetric metric() const;
  // The neighbours of a node on a layer (empty above its level), for tests.
  std::vector<std::uint32_t> neighbors(std::uint32_t node, std::uint32_t layer) const;
  int max_level() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The graph of an HNSW artifact's rows, in row order, with its metric, m,
// ef construction and seed. Never fails.
HnswGraph build_hnsw_graph(const HnswVectorArtifact& artifact);

}  // namespace velmor::engine
