#include "engine/data/branch_resolution.h"

#include <utility>

#include "engine/control/control_plane.h"

namespace velmor::engine {

std::expected<BranchRecord, EngineError> resolve_branch(const DataScope& scope) {
  if (auto failure = scope.control_plane.failure()) return std::unexpected(std::move(*failure));
  return scope.control_plane.require_active(scope.branch);
}

}  // namespace velmor::engine
