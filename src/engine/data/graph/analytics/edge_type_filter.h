#pragma once
// The edge-type filter of BFS and shortest paths: absent follows every edge;
// present follows only the edges whose type the snapshot knows under one of
// the listed names, so an empty list, or one naming no loaded type, follows
// nothing at all.

#include <optional>
#include <string>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"

namespace velmor::engine {

class EdgeTypeFilter {
 public:
  EdgeTypeFilter(const AnalyticsSnapshot& snapshot, const std::optional<std::vector<std::string>>& names);

  bool allows(TypeRank rank) const { return all_ || allowed_[rank]; }
  bool follows_all() const { return all_; }
  // Some rank of the filter marks a type that has a negative weight.
  bool selects_negative_weight(const AnalyticsSnapshot& snapshot) const;

 private:
  bool all_ = true;
  // One flag per type rank; sized by the snapshot's types, not by the list.
  std::vector<char> allowed_;
};

}  // namespace velmor::engine
