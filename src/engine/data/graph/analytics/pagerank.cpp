/*
 * Computes PageRank by repeated passes over the snapshot's rows. The plain and the personalised
 * run each build a teleport vector that sums to 1, start the ranks from a copy of it, and hand
 * both to pagerank_iterate. Neither run checks damping or tolerance itself; options from outside
 * go through check_pagerank_options first. Personalised weights are validated and normalised
 * before the iteration sees them.
 */
#include "engine/data/graph/analytics/pagerank.h"

#include <cmath>

#include "core/interrupt.h"

namespace velmor::engine {

namespace {

EngineError options_error(std::string message) {
  return EngineError::new_error("invalid_argument.engine.graph_pagerank_options", std::move(message));
}

EngineError personalization_error(std::string message) {
  return EngineError::new_error("invalid_argument.engine.graph_personalization", std::move(message));
}

}  // namespace

std::expected<PageRankOptions, EngineError> check_pagerank_options(double damping, std::uint64_t max_iterations,
                                                                   double tolerance) {
  // NaN compares false with everything, so the range tests alone would let it through; isfinite
  // also stops infinities.
  if (!std::isfinite(damping) || damping < 0.0 || damping > 1.0) {
    return std::unexpected(options_error("pagerank damping must be within [0, 1]"));
  }
  if (!std::isfinite(tolerance) || tolerance < 0.0) {
    return std::unexpected(options_error("pagerank tolerance must be non-negative and finite"));
  }
  return PageRankOptions{damping, max_iterations, tolerance};
}

PageRankScores run_pagerank(const AnalyticsSnapshot& snapshot, const PageRankOptions& options) {
  const std::size_t n = snapshot.node_count();
  if (n == 0) return {};
  std::vector<double> teleport(n, 1.0 / static_cast<double>(n));
  std::vector<double> initial = teleport;
  return pagerank_iterate(snapshot, options, teleport, std::move(initial), false);
}

std::expected<PageRankScores, EngineError> run_personalized_pagerank(const AnalyticsSnapshot& snapshot,
                                                                     const PageRankOptions& options,
                                                                     const Personalization& personalization) {
  if (personalization.empty()) return std::unexpected(personalization_error("personalization is empty"));
  for (const auto& [_, weight] : personalization) {
    if (!std::isfinite(weight) || weight < 0.0) {
      return std::unexpected(personalization_error("personalization contains a negative, NaN, or infinite weight"));
    }
  }
  const std::size_t n = snapshot.node_count();
  // An empty graph succeeds with no ranks, but malformed weights have already been refused by
  // then.
  if (n == 0) return PageRankScores{};
  std::vector<double> teleport(n, 0.0);
  for (const auto& [node_id, weight] : personalization) {
    // Assigns rather than adds: when an id occurs twice, its last weight counts.
    if (auto index = snapshot.node_index(node_id)) teleport[*index] = weight;
  }
  // Summed over the vector, not the input, so overwritten weights and ids without a node do not
  // distort the normalisation.
  double sum = 0.0;
  for (const double weight : teleport) sum += weight;
  // Weights that are finite one by one can still add up to infinity, and dividing by that would
  // wipe out the distribution.
  if (!std::isfinite(sum) || !(sum > 0.0)) {
    return std::unexpected(personalization_error("personalization has no positive weight on any node in this graph"));
  }
  // Matched weights 3 and 1 become 0.75 and 0.25.
  for (double& weight : teleport) weight /= sum;
  std::vector<double> initial = teleport;
  return pagerank_iterate(snapshot, options, teleport, std::move(initial), true);
}

PageRankScores pagerank_iterate(const AnalyticsSnapshot& snapshot, const PageRankOptions& options,
                                const std::vector<double>& teleport, std::vector<double> initial,
                                bool personalized) {
  const std::size_t n = snapshot.node_count();
  const double d = options.damping;
  const double restart = 1.0 - d;
  const double uniform = n == 0 ? 0.0 : 1.0 / static_cast<double>(n);
  const AdjacencyRows& out = snapshot.out_rows();
  const AdjacencyRows& in = snapshot.in_rows();

  std::vector<double> rank = std::move(initial);
  std::vector<double> next(n);
  // rank[m] / out-degree(m), computed once per node and iteration: the same
  // quotient every incoming entry of m would compute.
  std::vector<double> share(n);
  std::vector<double> out_degree(n);
  for (std::size_t m = 0; m < n; ++m) out_degree[m] = static_cast<double>(out.offsets[m + 1] - out.offsets[m]);

  PageRankScores scores;
  // A tolerance of 0 with a huge iteration count runs until interrupted; the
  // caller reports an interrupted run as an error, never its partial ranks.
  while (scores.iterations < options.max_iterations && !interrupt_pending()) {
    double dangling = 0.0;
    for (std::size_t m = 0; m < n; ++m) {
      if (out_degree[m] == 0.0) {
        // Such a node has no edge to pass its rank along; it is pooled here and handed out again
        // below, which also avoids dividing by zero.
        dangling += rank[m];
        share[m] = 0.0;
      } else {
        share[m] = rank[m] / out_degree[m];
      }
    }
    const double spread = d * dangling;
    double diff = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::uint64_t e = in.offsets[j]; e < in.offsets[j + 1]; ++e) s += share[in.neighbors[e]];
      const double t = personalized ? teleport[j] : uniform;
      // Example with damping 0.85, two nodes, one edge 0 to 1 and ranks 0.5 each: node 1 is
      // dangling, so spread is 0.425. Node 0 gets 0 + 0.2125 + 0.075 = 0.2875, node 1 gets 0.425
      // more, 0.7125, and the sum stays 1.
      next[j] = (s * d) + ((t * spread) + (teleport[j] * restart));
      diff += std::abs(next[j] - rank[j]);
    }
    // The old ranks become the scratch buffer, which the next pass overwrites completely.
    rank.swap(next);
    ++scores.iterations;
    // Strictly greater, so a diff of exactly 0 does not satisfy a tolerance of 0. The step that
    // met the tolerance is already counted and its ranks are returned.
    if (options.tolerance > diff) break;
  }
  scores.ranks = std::move(rank);
  return scores;
}

}  // namespace velmor::engine
