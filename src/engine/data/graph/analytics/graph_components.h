#pragma once
// Weakly connected components and local clustering coefficients over an
// analytics snapshot. Both see the graph as undirected and ignore edge types
// and weights; neither can fail.

#include <cstdint>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"

namespace velmor::engine {

struct ComponentAssignment {
  // Per node, the smallest node index of its component (the id that sorts
  // first in byte order).
  std::vector<NodeIndex> components;
  std::uint64_t component_count = 0;
};

ComponentAssignment run_wcc(const AnalyticsSnapshot& snapshot);

// Per node: the share of pairs of its distinct neighbours (itself excluded,
// either direction) that are neighbours themselves; 0 below two neighbours.
std::vector<double> run_lcc(const AnalyticsSnapshot& snapshot);

}  // namespace velmor::engine
