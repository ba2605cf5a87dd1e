/*
 * Builds and searches a layered nearest-neighbour graph held in flat arrays of 32-bit words. An
 * insert stores the vector, draws a level, walks greedily down to that level, then on each layer
 * from there runs a bounded best-first search, picks neighbours from its result and links both
 * ways. A search takes the same path with a query, ending on layer 0 with a sorted result. Both
 * measure through State's distance function, which hides the metric and the CPU-specific kernel.
 * Searches leave State unchanged and keep scratch per thread; an insert rewrites link lists and
 * may move the arrays, so it must not overlap a search.
 */
#include "engine/data/vector_index/hnsw_graph.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include "core/panic.h"
#include "engine/data/vector_index/vector_index_files.h"

namespace velmor::engine {
namespace {

// ---- f32 kernels ------------------------------------------------------------
// One kernel per instruction set, chosen once per graph. Each sums in its own
// fixed lane order, so a graph built on one machine is the same every time.

using DotFn = float (*)(const float*, const float*, std::size_t);

// Stored vectors live inside the node blocks of layer 0 (32-bit words that
// also hold the links), so kernels read single values through memcpy and
// whole lanes through the unaligned vector loads, which may alias anything.
inline float load(const float* p) {
  float value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Eight partial sums stand in for a vector register and are added in index order before the tail.
// With n = 19 the lanes take elements 0 to 15, and the last loop adds 16, 17 and 18 one by one.
float dot_scalar(const float* a, const float* b, std::size_t n) {
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) lanes[j] += load(a + i + j) * load(b + i + j);
  }
  float sum = 0;
  for (float lane : lanes) sum += lane;
  for (; i < n; ++i) sum += load(a + i) * load(b + i);
  return sum;
}

// The squared distance: leaving out the root does not change which of two nodes is closer. (0, 0)
// to (3, 4) gives 25.
float l2_scalar(const float* a, const float* b, std::size_t n) {
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      const float d = load(a + i + j) - load(b + i + j);
      lanes[j] += d * d;
    }
  }
  float sum = 0;
  for (float lane : lanes) sum += lane;
  for (; i < n; ++i) {
    const float d = load(a + i) - load(b + i);
    sum += d * d;
  }
  return sum;
}

// Folds the upper half onto the lower, then folds twice more. Lanes v0 to v7 are added as
// ((v0+v4)+(v2+v6)) + ((v1+v5)+(v3+v7)). Float addition is not associative, so another order could
// change the last bits of a distance, and with them a link.
__attribute__((target("avx2,fma"))) float horizontal_sum256(__m256 v) {
  const __m128 low = _mm256_castps256_ps128(v);
  const __m128 high = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(low, high);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Two accumulators keep neighbouring fused multiply-adds independent, so one need not wait for the
// other's result. With n = 45 the first loop covers 32 values, the second 8 more and the scalar
// tail the last 5.
__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  float sum = horizontal_sum256(_mm256_add_ps(acc0, acc1));
  for (; i < n; ++i) sum += load(a + i) * load(b + i);
  return sum;
}

// Same strides as dot_avx2. The difference is formed first, then squared and added with a single
// rounding.
__attribute__((target("avx2,fma"))) float l2_avx2(const float* a, const float* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc0 = _mm256_fmadd_ps(d, d, acc0);
  }
  float sum = horizontal_sum256(_mm256_add_ps(acc0, acc1));
  for (; i < n; ++i) {
    const float d = load(a + i) - load(b + i);
    sum += d * d;
  }
  return sum;
}

// GCC 12's _mm512_reduce_add_ps starts from an undefined register it then
// fully overwrites; its uninitialised-use warning is a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

__attribute__((target("avx512f"))) float dot_avx512(const float* a, const float* b, std::size_t n) {
  __m512 acc0 = _mm512_set1_ps(0.0f);
  __m512 acc1 = _mm512_set1_ps(0.0f);
  std::size_t i = 0;
  // With n = 60 this loop takes 32 values, the next 16, and the tail 12 singly; there is no 8-wide
  // step, so the tail can reach 15 values.
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
  }
  for (; i + 16 <= n; i += 16) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
  float sum = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
  for (; i < n; ++i) sum += load(a + i) * load(b + i);
  return sum;
}

__attribute__((target("avx512f"))) float l2_avx512(const float* a, const float* b, std::size_t n) {
  __m512 acc0 = _mm512_set1_ps(0.0f);
  __m512 acc1 = _mm512_set1_ps(0.0f);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
    acc0 = _mm512_fmadd_ps(d0, d0, acc0);
    acc1 = _mm512_fmadd_ps(d1, d1, acc1);
  }
  for (; i + 16 <= n; i += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    acc0 = _mm512_fmadd_ps(d, d, acc0);
  }
  float sum = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
  for (; i < n; ++i) {
    const float d = load(a + i) - load(b + i);
    sum += d * d;
  }
  return sum;
}

#pragma GCC diagnostic pop

}  // namespace

// The distance kernels a graph uses, picked once for the CPU it runs on. Not
// file-local: the graph's state holds them.
struct HnswKernels {
  DotFn dot;
  DotFn l2;
};

namespace {

// Tries the widest set first. The AVX2 kernels are compiled for FMA too, so both features are
// tested: running them on a CPU that lacks either would raise an illegal instruction.
HnswKernels pick_kernels() {
  // Needed before the feature tests if this runs ahead of static constructors; harmless otherwise.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {dot_avx512, l2_avx512};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return {dot_avx2, l2_avx2};
  return {dot_scalar, l2_scalar};
}

// (distance, node), ordered by distance then node so every tie resolves the
// same way.
using Scored = std::pair<float, std::uint32_t>;

// The scratch of one thread's searches: visited marks (a node is visited in
// the current search when its mark equals the epoch) and the candidate heap.
struct VisitedMarks {
  std::vector<std::uint32_t> marks;
  std::uint32_t epoch = 0;
  std::vector<Scored> candidates;

  // Starts a search without clearing the array: raising the epoch makes the old marks stale at
  // once. Marks left by a search of another graph on this thread are stale in the same way, and
  // added slots start at 0, which is never a current epoch.
  void begin(std::size_t nodes) {
    if (marks.size() < nodes) marks.resize(nodes, 0);
    // After 2^32 searches the epoch wraps to 0 and old marks could match again, so they are wiped
    // and counting restarts at 1.
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
  }
  // Marks the node and returns true on its first visit in this search. The node must be below the
  // count given to begin.
  bool visit(std::uint32_t node) {
    if (marks[node] == epoch) return false;
    marks[node] = epoch;
    return true;
  }
};

// One scratch per thread, shared by its searches over every graph, so a search must finish before
// the next one on that thread begins.
VisitedMarks& thread_marks() {
  thread_local VisitedMarks marks;
  return marks;
}

// The standard heap functions put the largest element on top, so plain less-than leaves the
// farthest node there.
struct FartherFirst {
  bool operator()(const Scored& a, const Scored& b) const { return a < b; }
};
// The reversed comparison leaves the closest node on top.
struct CloserFirst {
  bool operator()(const Scored& a, const Scored& b) const { return b < a; }
};

}  // namespace

// Node n's block starts at word n * block. With m0 = 32 and dimension 128 a block is 1 + 32 + 128
// = 161 words, so node 2 has its link count at word 322, its links from 323 and its vector from
// 355.
struct HnswGraph::State {
  VectorMetric metric;
  std::size_t dimension;
  std::uint32_t m;
  std::uint32_t m0;
  std::uint32_t ef_construction;
  double level_multiplier;
  // Drawn from once per insert, so the order of inserts decides which node gets which level.
  std::mt19937_64 generator;
  HnswKernels kernels;

  std::size_t count = 0;
  std::vector<float> norms;  // cosine: the length of each vector
  // Per node one block: the layer-0 link count, m0 link slots, then the
  // vector, so a node's links and its vector share cache lines.
  std::vector<std::uint32_t> layer0;
  std::size_t block = 0;  // words per node block
  // One byte is enough because draw_level caps the level at 250.
  std::vector<std::uint8_t> levels;
  std::vector<std::vector<std::uint32_t>> upper;  // per node: (1 + m) slots per layer above 0
  // A node whose own level equals top_level, so it has a link list on every layer a descent
  // visits.
  std::uint32_t entry = 0;
  // -1 while the graph is empty; the first insert replaces it.
  int top_level = -1;

  // The pointer goes stale when layer0 grows, that is, at the next insert.
  const float* vector_of(std::uint32_t node) const {
    return reinterpret_cast<const float*>(layer0.data() + std::size_t{node} * block + 1 + m0);
  }

  // Points at the count word; the links follow it. Layer 1 is at offset 0 of the node's upper
  // lists, so with m = 16 layer 2 starts at slot 17. The layer must not exceed the node's level,
  // or the offset runs past its lists.
  std::uint32_t* list(std::uint32_t node, int layer) {
    if (layer == 0) return layer0.data() + std::size_t{node} * block;
    return upper[node].data() + std::size_t(layer - 1) * (1 + m);
  }
  const std::uint32_t* list(std::uint32_t node, int layer) const {
    if (layer == 0) return layer0.data() + std::size_t{node} * block;
    return upper[node].data() + std::size_t(layer - 1) * (1 + m);
  }

  // The distance from a query (of length `query_norm` for cosine) to a node.
  float distance(const float* query, float query_norm, std::uint32_t node) const {
    const float* v = vector_of(node);
    switch (metric) {
      case VectorMetric::Euclidean: return kernels.l2(query, v, dimension);
      case VectorMetric::DotProduct: return 1.0f - kernels.dot(query, v, dimension);
      case VectorMetric::Cosine: {
        const float norm = norms[node];
        // A zero vector has no direction; answering 1 here also avoids dividing by zero.
        if (query_norm == 0.0f || norm == 0.0f) return 1.0f;
        // Rounding can push the quotient just past 1 or -1; the clamp keeps the distance within 0
        // to 2.
        const float c = std::clamp(kernels.dot(query, v, dimension) / (query_norm * norm), -1.0f, 1.0f);
        return 1.0f - c;
      }
    }
    return 0.0f;
  }

  // Other metrics ignore the norm, so they skip the extra dot product.
  float norm_of(const float* v) const {
    return metric == VectorMetric::Cosine ? std::sqrt(kernels.dot(v, v, dimension)) : 0.0f;
  }

  int draw_level() {
    // u in (0, 1] from the top 53 bits.
    const double u = static_cast<double>((generator() >> 11) + 1) * 0x1.0p-53;
    // A level of at least L has probability m^-L. With m = 16 the multiplier is about 0.361: u =
    // 0.5 gives 0.25, hence level 0, and u = 0.05 gives 1.08, hence level 1. As u is never 0, the
    // logarithm stays finite.
    const double level = std::floor(-std::log(u) * level_multiplier);
    return static_cast<int>(std::min(level, 250.0));
  }

  // Greedy walk on one layer towards the query from `from`.
  Scored greedy(const float* query, float query_norm, Scored from, int layer) const {
    bool moved = true;
    while (moved) {
      moved = false;
      const std::uint32_t* links = list(from.second, layer);
      const std::uint32_t n = links[0];
      for (std::uint32_t i = 1; i <= n; ++i) {
        const float d = distance(query, query_norm, links[i]);
        // Each move strictly lowers the (distance, node) pair, so the walk cannot cycle, even
        // among equal distances. The scan finishes the old node's list before the next round reads
        // the list of the best node found.
        if (d < from.first || (d == from.first && links[i] < from.second)) {
          from = {d, links[i]};
          moved = true;
        }
      }
    }
    return from;
  }

  // From the entry point down to layer `bottom` + 1, greedily.
  std::vector<Scored> descend(const float* query, float query_norm, int bottom) const {
    Scored at{distance(query, query_norm, entry), entry};
    // With top_level 3 and bottom 1 this walks layers 3 and 2. When bottom is at or above the top,
    // the entry point itself is returned.
    for (int layer = top_level; layer > bottom; --layer) at = greedy(query, query_norm, at, layer);
    return {at};
  }

  // The ef nearest nodes found on one layer from `from`, as a max-heap.
  std::vector<Scored> search_layer(const float* query, float query_norm, Scored from, std::size_t ef,
                                   int layer) const {
    return search_layer_from(query, query_norm, std::span<const Scored>(&from, 1), ef, layer);
  }

  // The ef nearest nodes found on one layer from several entry points.
  std::vector<Scored> search_layer_from(const float* query, float query_norm, std::span<const Scored> entries,
                                        std::size_t ef, int layer) const {
    VisitedMarks& visited = thread_marks();
    visited.begin(count);
    std::vector<Scored>& candidates = visited.candidates;  // closest on top
    candidates.clear();
    std::vector<Scored> results;  // farthest on top
    results.reserve(ef + 1 + entries.size());
    for (const Scored& from : entries) {
      if (!visited.visit(from.second)) continue;
      candidates.push_back(from);
      std::push_heap(candidates.begin(), candidates.end(), CloserFirst{});
      results.push_back(from);
      std::push_heap(results.begin(), results.end(), FartherFirst{});
      if (results.size() > ef) {
        std::pop_heap(results.begin(), results.end(), FartherFirst{});
        results.pop_back();
      }
    }
    // The farthest distance kept so far. Reading it needs at least one entry point, which both
    // callers supply.
    float bound = results.front().first;
    while (!candidates.empty()) {
      const Scored current = candidates.front();
      // Candidates come out closest first, so once the list is full and the nearest one is beyond
      // the bound, the rest are too.
      if (current.first > bound && results.size() >= ef) break;
      std::pop_heap(candidates.begin(), candidates.end(), CloserFirst{});
      candidates.pop_back();
      const std::uint32_t* links = list(current.second, layer);
      const std::uint32_t n = links[0];
      // Starts loading the next vector while the current one is being measured.
      if (n != 0) __builtin_prefetch(vector_of(links[1]));
      for (std::uint32_t i = 1; i <= n; ++i) {
        const std::uint32_t node = links[i];
        if (i < n) __builtin_prefetch(vector_of(links[i + 1]));
        if (!visited.visit(node)) continue;
        const float d = distance(query, query_norm, node);
        // While the list is short, any node is accepted, however far. Once it is full, a node must
        // beat the bound, and one exactly at the bound is dropped.
        if (results.size() < ef || d < bound) {
          candidates.emplace_back(d, node);
          std::push_heap(candidates.begin(), candidates.end(), CloserFirst{});
          results.emplace_back(d, node);
          std::push_heap(results.begin(), results.end(), FartherFirst{});
          if (results.size() > ef) {
            std::pop_heap(results.begin(), results.end(), FartherFirst{});
            results.pop_back();
          }
          bound = results.front().first;
        }
      }
    }
    // Returned in heap order, so callers sort before relying on positions.
    return results;
  }

  // Up to `limit` neighbours of the candidates (sorted closest first): a
  // candidate is taken when it is closer to the new node than to every one
  // taken before it. Candidates passed over then fill the places left, closest
  // first, so a node keeps a full list whenever it has enough candidates.
  std::vector<Scored> select_neighbors(const std::vector<Scored>& sorted, std::size_t limit) const {
    // With no more candidates than places, nothing has to be dropped and the diversity test is
    // skipped.
    if (sorted.size() <= limit) return sorted;
    std::vector<Scored> chosen;
    std::vector<Scored> passed;
    chosen.reserve(limit);
    for (const Scored& candidate : sorted) {
      if (chosen.size() >= limit) break;
      const float* v = vector_of(candidate.second);
      const float v_norm = metric == VectorMetric::Cosine ? norms[candidate.second] : 0.0f;
      bool diverse = true;
      for (const Scored& taken : chosen) {
        // On a line, take a new node at 0, candidates at 1, 1.5 and -2, and a limit of 2. Squared
        // distances are 1, 2.25 and 4. 1 is taken; 1.5 is passed over, being 0.25 from 1; -2 is 9
        // from 1 and is taken. The links thus reach both sides.
        if (distance(v, v_norm, taken.second) < candidate.first) {
          diverse = false;
          break;
        }
      }
      if (diverse) {
        chosen.push_back(candidate);
      } else {
        passed.push_back(candidate);
      }
    }
    for (const Scored& candidate : passed) {
      if (chosen.size() >= limit) break;
      chosen.push_back(candidate);
    }
    return chosen;
  }

  // Adds `node` to the list of `neighbor` on a layer; a full list keeps its
  // `limit` closest among its neighbours and the new node.
  void link_back(std::uint32_t neighbor, std::uint32_t node, float node_distance, int layer) {
    std::uint32_t* links = list(neighbor, layer);
    const std::uint32_t limit = layer == 0 ? m0 : m;
    // The count is raised first and then used as the index, because slot 0 holds the count itself.
    if (links[0] < limit) {
      links[++links[0]] = node;
      return;
    }
    const float* v = vector_of(neighbor);
    const float v_norm = metric == VectorMetric::Cosine ? norms[neighbor] : 0.0f;
    std::vector<Scored> candidates;
    candidates.reserve(links[0] + 1);
    candidates.emplace_back(node_distance, node);
    for (std::uint32_t i = 1; i <= links[0]; ++i) candidates.emplace_back(distance(v, v_norm, links[i]), links[i]);
    // There are limit + 1 candidates here, so exactly one falls out: the farthest, or the higher
    // node number on a tie. That may be the new node. The dropped node's own list is not touched,
    // so links can be one-way.
    std::partial_sort(candidates.begin(), candidates.begin() + limit, candidates.end());
    links[0] = limit;
    for (std::uint32_t i = 0; i < limit; ++i) links[1 + i] = candidates[i].second;
  }

  void insert(std::span<const float> vector) {
    if (vector.size() != dimension) panic("HNSW graph insert of a vector of another dimension");
    // Nodes are numbered in 32 bits; the highest number given out is 2^32 - 2.
    if (count >= std::numeric_limits<std::uint32_t>::max()) panic("HNSW graph node count overflow");
    const auto node = static_cast<std::uint32_t>(count);
    // Growing may move the array, so the pointer into it is taken only afterwards. The zero fill
    // also gives the new node a link count of 0.
    layer0.resize(layer0.size() + block, 0);
    std::memcpy(layer0.data() + std::size_t{node} * block + 1 + m0, vector.data(), dimension * sizeof(float));
    const float* v = vector_of(node);
    const float v_norm = norm_of(v);
    if (metric == VectorMetric::Cosine) norms.push_back(v_norm);
    const int level = draw_level();
    levels.push_back(static_cast<std::uint8_t>(level));
    upper.emplace_back();
    if (level > 0) upper.back().assign(std::size_t(level) * (1 + m), 0);
    ++count;

    // The first node has nothing to link to and becomes the entry at whatever level it drew.
    if (top_level < 0) {
      entry = node;
      top_level = level;
      return;
    }
    std::vector<Scored> from = descend(v, v_norm, level);
    // Layers above the old top hold no other node, so the new node's lists there stay empty.
    for (int layer = std::min(level, top_level); layer >= 0; --layer) {
      std::vector<Scored> found = search_layer_from(v, v_norm, from, ef_construction, layer);
      std::sort(found.begin(), found.end());
      // The closest node found starts the search one layer down, where it also has a list.
      from.assign(1, found.front());
      // Layer 0 also picks only m; with the default m0 of 2 x m, half its slots are left for links
      // back from later nodes.
      const std::vector<Scored> chosen = select_neighbors(found, m);
      std::uint32_t* links = list(node, layer);
      links[0] = static_cast<std::uint32_t>(chosen.size());
      for (std::size_t i = 0; i < chosen.size(); ++i) links[1 + i] = chosen[i].second;
      // Distance is the same in both directions, so the value already found is passed on rather
      // than measured again.
      for (const Scored& neighbor : chosen) link_back(neighbor.second, node, neighbor.first, layer);
    }
    // The entry changes last, since the descent above had to start from a node that was already
    // linked. Only a strictly higher level replaces it.
    if (level > top_level) {
      entry = node;
      top_level = level;
    }
  }
};

HnswGraph::HnswGraph(VectorMetric metric, std::size_t dimension, const HnswBuildConfig& config)
    : state_(std::make_unique<State>()) {
  // The multiplier below divides by log(m), which is 0 for m = 1.
  if (config.m < 2) panic("HNSW graph m below 2");
  State& s = *state_;
  s.metric = metric;
  s.dimension = dimension;
  s.m = config.m;
  s.m0 = config.layer0_limit != 0 ? config.layer0_limit : 2 * config.m;
  // A candidate list shorter than m could not supply m neighbours.
  s.ef_construction = std::max(config.ef_construction, config.m);
  s.level_multiplier = 1.0 / std::log(static_cast<double>(config.m));
  s.generator.seed(config.seed);
  s.kernels = pick_kernels();
  s.block = 1 + s.m0 + dimension;
  if (metric == VectorMetric::Cosine) s.norms.reserve(config.capacity);
  s.layer0.reserve(config.capacity * s.block);
  s.levels.reserve(config.capacity);
  s.upper.reserve(config.capacity);
}

// Defaulted here because destroying the pointer needs the complete State. A moved-from graph holds
// no state, so its other methods must not be called until it is assigned again.
HnswGraph::HnswGraph(HnswGraph&&) noexcept = default;
HnswGraph& HnswGraph::operator=(HnswGraph&&) noexcept = default;
HnswGraph::~HnswGraph() = default;

void HnswGraph::insert(std::span<const float> vector) { state_->insert(vector); }

std::vector<HnswNeighbor> HnswGraph::search(std::span<const float> query, std::size_t k, std::size_t ef) const {
  const State& s = *state_;
  std::vector<HnswNeighbor> out;
  // An empty graph has no entry point to start from. This test comes first, so an empty graph or k
  // = 0 gives an empty result for a query of any length.
  if (s.count == 0 || k == 0) return out;
  if (query.size() != s.dimension) panic("HNSW graph search with a query of another dimension");
  const float* q = query.data();
  const float q_norm = s.norm_of(q);
  const std::vector<Scored> from = s.descend(q, q_norm, 0);
  std::vector<Scored> found = s.search_layer_from(q, q_norm, from, std::max(ef, k), 0);
  std::sort(found.begin(), found.end());
  // The search can find fewer than k nodes, as with k = 10 on a graph of 3.
  const std::size_t keep = std::min(k, found.size());
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(HnswNeighbor{found[i].second, found[i].first});
  return out;
}

std::size_t HnswGraph::size() const { return state_->count; }
std::size_t HnswGraph::dimension() const { return state_->dimension; }
VectorMetric HnswGraph::metric() const { return state_->metric; }
int HnswGraph::max_level() const { return state_->top_level; }

std::vector<std::uint32_t> HnswGraph::neighbors(std::uint32_t node, std::uint32_t layer) const {
  const State& s = *state_;
  // The node is checked first because it indexes levels.
  if (node >= s.count || int(layer) > s.levels[node]) return {};
  const std::uint32_t* links = s.list(node, static_cast<int>(layer));
  return std::vector<std::uint32_t>(links + 1, links + 1 + links[0]);
}

HnswGraph build_hnsw_graph(const HnswVectorArtifact& artifact) {
  HnswBuildConfig config;
  config.m = artifact.config.m;
  config.ef_construction = artifact.config.ef_construction;
  // Reserving for all rows keeps the node arrays from being moved during the build. layer0_limit
  // stays 0, so layer 0 gets 2 x m slots.
  config.capacity = artifact.rows.size();
  config.seed = artifact.config.seed;
  HnswGraph graph(artifact.identity.metric, artifact.identity.vector_dimension, config);
  // Each embedding must have the identity's dimension, or insert panics.
  for (const VectorEntry& row : artifact.rows) graph.insert(row.embedding);
  return graph;
}

}  // namespace velmor::engine
