#pragma once
// Community detection by synchronous label propagation over an analytics
// snapshot. Every node starts with its own index as label; each iteration
// gives every node the most frequent label among its entries in the chosen
// direction (the smallest label on ties), all computed from the previous
// iteration's labels. It stops when nothing changed or after max_iterations;
// some graphs (a path) alternate until the limit stops them. A pending
// interrupt (see core/interrupt.h) stops it between iterations.

#include <cstdint>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "engine/data/graph/graph_service.h"

namespace velmor::engine {

struct CdlpOptions {
  std::uint64_t max_iterations = 10;
  GraphDirection direction = GraphDirection::Both;
};

// One label (a node index) per node.
std::vector<NodeIndex> run_cdlp(const AnalyticsSnapshot& snapshot, const CdlpOptions& options);

}  // namespace velmor::engine
