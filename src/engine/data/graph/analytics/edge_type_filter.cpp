/*
 * Resolves type names to ranks once, by bisection, so that each later test of an edge is one array
 * read.
 */
#include "engine/data/graph/analytics/edge_type_filter.h"

namespace velmor::engine {

EdgeTypeFilter::EdgeTypeFilter(const AnalyticsSnapshot& snapshot,
                               const std::optional<std::vector<std::string>>& names) {
  if (!names) return;
  all_ = false;
  allowed_.assign(snapshot.edge_types().size(), 0);
  for (const auto& name : *names) {
    const NamePosition position = snapshot.find_edge_type_index(name);
    // With loaded types A and B, the names B, B, X leave the flags 0, 1.
    if (position.found) allowed_[position.position] = 1;
  }
}

bool EdgeTypeFilter::selects_negative_weight(const AnalyticsSnapshot& snapshot) const {
  if (all_) return snapshot.has_negative_weight();
  const auto& negative = snapshot.negative_edge_types();
  // Both arrays are indexed by rank, so this must be the constructor's snapshot.
  for (std::size_t rank = 0; rank < allowed_.size(); ++rank) {
    if (allowed_[rank] && negative[rank]) return true;
  }
  return false;
}

}  // namespace velmor::engine
