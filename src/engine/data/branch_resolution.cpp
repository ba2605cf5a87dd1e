#include "engine/data/branch_resolution.h"

#include <utility>

#include "engine/control/control_plane.h"

namespace velmor::engine {

std::expected<const BranchRecord*, EngineError> find_branch(const DataScope& scope) {
  const ControlPlane& plane = scope.control_plane;
  // A latch moves the revision on, so a kept record never outlives one.
  if (scope.record != nullptr && scope.revision == plane.revision() && !plane.has_failure()) return scope.record;
  return plane.lend_active_unless_latched(scope.branch);
}

std::expected<BranchRecord, EngineError> resolve_branch(const DataScope& scope) {
  auto found = find_branch(scope);
  if (!found) return std::unexpected(std::move(found.error()));
  return **found;
}

}  // namespace velmor::engine
