#pragma once
// The per-branch limits of the branch runtime, derived from the storage
// budget at open: among them the size at which a branch's active table is
// frozen, which never exceeds the active pool and, in the cache runtime,
// leaves room for two frozen tables in the frozen pool.

#include <cstdint>
#include <expected>

#include "storage/branch/branch_state.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/storage_budget.h"

namespace velmor::storage {

// The branch runtime's own configuration record carries the limits.
using BranchRuntimeLimits = BranchRuntimeConfig;

// The values both opens pass (8 levels, 64 inherited layers, 32 frozen
// tables, 64 MiB rotation).
BranchRuntimeLimits default_branch_runtime_limits();

// Both runtimes take these limits: the durable one too, since its frozen
// pool (5/32 of the budget) beside an active pool of 1/8 would hold a single
// table rotated at the active pool's size, and every commit that rotates
// while a flush runs would wait for it; at half the frozen pool two fit.
std::expected<BranchRuntimeLimits, LifecycleError> cache_branch_runtime_limits(const BranchRuntimeLimits& limits,
                                                                               const StorageBudget& budget);

}  // namespace velmor::storage
