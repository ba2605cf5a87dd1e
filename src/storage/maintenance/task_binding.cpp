/*
 * Gives a materialization request the handle of its inherited layer, looked up in the branch
 * registry. Kind, scope, branch and layer index are tested in that order, and the caller's request
 * is never changed: the handle goes into a copy.
 */
#include "storage/maintenance/task_binding.h"

#include "storage/errors/api_conversions.h"
#include "storage/errors/commit_runtime_error.h"

namespace velmor::storage {

std::expected<MaintenanceTaskRequest, LifecycleError> bind_materialization_task(const BranchRegistry& registry,
                                                                                const MaintenanceTaskRequest& task) {
  if (task.kind != MaintenanceTaskKind::Materialization || task.materialization_handle) return task;
  if (task.scope.tag != MaintenanceScope::Tag::InheritedLayer) {
    return std::unexpected(
        LifecycleError{LifecycleError::MaintenanceTaskFailed{"materialization task must target an inherited layer"}});
  }
  auto entry = registry_branch_entry(registry, task.scope.branch);
  if (!entry) {
    return std::unexpected(
        wrap_commit_runtime_error(CommitRuntimeError{CommitRuntimeError::BranchNotFound{task.scope.branch}}));
  }
  // Tested after scope and branch, so a request without a layer index can still fail on either of
  // those.
  if (!task.scope.layer) return task;
  const std::uint64_t index = *task.scope.layer;
  // With 2 inherited layers, indexes 0 and 1 pass and 2 is refused, which keeps the access below
  // in range.
  if (index >= entry->state->inherited.size()) {
    return std::unexpected(
        LifecycleError{LifecycleError::MaintenanceTaskFailed{"materialization task must target an inherited layer"}});
  }
  const InheritedLayer& layer = entry->state->inherited[index];
  MaintenanceTaskRequest bound = task;
  bound.materialization_handle = MaterializationHandle{task.scope.branch, layer.source_branch, layer.fork_version, index};
  if (auto ok = validate_maintenance_task_request(bound); !ok) return std::unexpected(ok.error());
  return bound;
}

MaterializationBinder registry_materialization_binder(const BranchRegistry& registry) {
  // The registry is held by reference: it must outlive the binder, and each call sees its state at
  // that moment.
  return [&registry](const MaintenanceTaskRequest& task) { return bind_materialization_task(registry, task); };
}

}  // namespace velmor::storage
