#pragma once
// PageRank over an analytics snapshot, plain or personalised, by power
// iteration. Every edge counts as one unit: weights and types are ignored,
// parallel edges each count, a self-loop counts like any other edge.
//
// The rank held by nodes without outgoing edges is spread by the teleport
// distribution (uniform, or the normalised personalization), so the ranks keep
// summing to 1. The iteration stops when the L1 change of one step falls
// below the tolerance, else after max_iterations (0 returns the start), or
// as soon as an interrupt is pending (see core/interrupt.h).

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"

namespace velmor::engine {

struct PageRankOptions {
  double damping = 0.85;
  std::uint64_t max_iterations = 20;
  double tolerance = 1e-6;
};

struct PageRankScores {
  std::vector<double> ranks;  // one per node index
  std::uint64_t iterations = 0;
};

// Restart weight per node id; ids the snapshot lacks are ignored.
using Personalization = std::vector<std::pair<std::string, double>>;

// "invalid_argument.engine.graph_pagerank_options": damping outside [0, 1]
// or not finite, then tolerance below zero or not finite.
std::expected<PageRankOptions, EngineError> check_pagerank_options(double damping, std::uint64_t max_iterations,
                                                                   double tolerance);

PageRankScores run_pagerank(const AnalyticsSnapshot& snapshot, const PageRankOptions& options);

// "invalid_argument.engine.graph_personalization" for an empty map, a
// negative, NaN or infinite weight (checked before the snapshot is looked
// at), or matched weights that do not sum to a positive finite number.
std::expected<PageRankScores, EngineError> run_personalized_pagerank(const AnalyticsSnapshot& snapshot,
                                                                     const PageRankOptions& options,
                                                                     const Personalization& personalization);

// The power iteration both forms share. `teleport` and `initial` hold one
// value per node; a plain run (personalized false) spreads dangling rank
// uniformly.
PageRankScores pagerank_iterate(const AnalyticsSnapshot& snapshot, const PageRankOptions& options,
                                const std::vector<double>& teleport, std::vector<double> initial,
                                bool personalized);

}  // namespace velmor::engine
