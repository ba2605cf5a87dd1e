#pragma once
// Binding a queued materialization task to the inherited layer it works on,
// at queue admission, from the branch registry.

#include <expected>

#include "storage/branch/branch_registry.h"
#include "storage/lifecycle/maintenance_queue.h"

namespace velmor::storage {

// A task that is not a materialization, that already carries its handle, or
// that names no particular layer, is returned unchanged. Otherwise its scope
// must be an inherited layer ("materialization task must target an inherited
// layer"), its branch must be in the registry (a commit-layer
// branch-not-found) and the layer must exist; the bound request is validated
// again.
std::expected<MaintenanceTaskRequest, LifecycleError> bind_materialization_task(const BranchRegistry& registry,
                                                                                const MaintenanceTaskRequest& task);

// The binder queue admission uses for a runtime's registry.
MaterializationBinder registry_materialization_binder(const BranchRegistry& registry);

}  // namespace velmor::storage
