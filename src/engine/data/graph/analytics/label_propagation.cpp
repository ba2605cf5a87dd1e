#include "engine/data/graph/analytics/label_propagation.h"

#include "core/interrupt.h"

namespace velmor::engine {

std::vector<NodeIndex> run_cdlp(const AnalyticsSnapshot& snapshot, const CdlpOptions& options) {
  const std::size_t n = snapshot.node_count();
  std::vector<NodeIndex> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<NodeIndex>(i);
  if (options.max_iterations == 0) return labels;

  const bool use_out = options.direction != GraphDirection::Incoming;
  const bool use_in = options.direction != GraphDirection::Outgoing;
  const AdjacencyRows& out = snapshot.out_rows();
  const AdjacencyRows& in = snapshot.in_rows();
  std::vector<NodeIndex> next(n);
  // One count per label, shared by all nodes: each node bumps the counts of
  // its neighbours' labels and resets exactly those afterwards.
  std::vector<std::uint64_t> count(n, 0);

  std::uint64_t performed = 0;
  bool changed = true;
  while (changed && performed < options.max_iterations && !interrupt_pending()) {
    changed = false;
    for (std::size_t j = 0; j < n; ++j) {
      std::uint64_t best_count = 0;
      NodeIndex best = labels[j];
      auto tally = [&](const AdjacencyRows& rows) {
        for (std::uint64_t e = rows.offsets[j]; e < rows.offsets[j + 1]; ++e) {
          const NodeIndex label = labels[rows.neighbors[e]];
          const std::uint64_t c = ++count[label];
          // The label that first reaches the final top count, or a smaller
          // one reaching it later, ends as the winner: most frequent, then
          // smallest.
          if (c > best_count || (c == best_count && label < best)) {
            best_count = c;
            best = label;
          }
        }
      };
      auto reset = [&](const AdjacencyRows& rows) {
        for (std::uint64_t e = rows.offsets[j]; e < rows.offsets[j + 1]; ++e) count[labels[rows.neighbors[e]]] = 0;
      };
      if (use_out) tally(out);
      if (use_in) tally(in);
      if (use_out) reset(out);
      if (use_in) reset(in);
      next[j] = best;
      if (best != labels[j]) changed = true;
    }
    labels.swap(next);
    ++performed;
  }
  return labels;
}

}  // namespace velmor::engine
