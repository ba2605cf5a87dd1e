/*
 * Validates the configured limits against the storage budget, then derives the size at which an
 * active table is rotated. The active_rotation_bytes passed in is neither checked nor kept:
 * cache_branch_runtime_limits overwrites it with the smallest of three bounds.
 */
#include "storage/branch/branch_runtime_limits.h"

#include <algorithm>

#include "storage/errors/branch_runtime_error.h"
#include "storage/errors/lifecycle_conversions.h"

namespace velmor::storage {
namespace {

constexpr std::uint64_t kMaxRotationBytes = 67108864;

std::expected<void, LifecycleError> check_limits(const BranchRuntimeLimits& l, const StorageBudget& budget) {
  auto refuse = [](StaticText field, StaticText reason) {
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::BranchRuntime,
                                                 "branch configuration rejected active mutable budget",
                                                 BranchRuntimeError{BranchRuntimeError::InvalidConfig{field, reason}}));
  };
  if (l.max_level_count == 0) return refuse("max_level_count", "must be nonzero");
  // 256 itself passes: counted from 0, its last level is 255.
  if (l.max_level_count > 256) return refuse("max_level_count", "must fit in BranchLevel");
  if (l.max_inherited_layers == 0) return refuse("max_inherited_layers", "must be nonzero");
  if (l.max_frozen_tables == 0) return refuse("max_frozen_tables", "must be nonzero");
  if (budget.active_mutable_bytes == 0) return refuse("active_rotation_bytes", "must be nonzero");
  return {};
}

}  // namespace

BranchRuntimeLimits default_branch_runtime_limits() { return BranchRuntimeLimits{}; }

std::expected<BranchRuntimeLimits, LifecycleError> cache_branch_runtime_limits(const BranchRuntimeLimits& limits,
                                                                               const StorageBudget& budget) {
  if (auto ok = check_limits(limits, budget); !ok) return std::unexpected(ok.error());
  // Half the frozen pool, but at least 65536: a pool of 131074 gives 65537, one of 131073 or less
  // gives 65536, so even an empty pool does not yield a zero size.
  const std::uint64_t half_frozen =
      budget.frozen_mutable_bytes > 131073 ? budget.frozen_mutable_bytes / 2 : 65536;
  BranchRuntimeLimits out = limits;
  // With 32 MiB active and 40 MiB frozen, the bounds are 32, 20 and 64 MiB, and 20 MiB wins.
  out.active_rotation_bytes = std::min({budget.active_mutable_bytes, half_frozen, kMaxRotationBytes});
  return out;
}

}  // namespace velmor::storage
