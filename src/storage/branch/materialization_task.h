#pragma once
// The materialization maintenance task of both runtimes: it resolves which
// inherited layer of the task's branch to materialize (the scope's layer
// index, or the nearest readable layer), materializes it and reports the
// outcome as a pass report:
//   - no inherited layer left: nothing, "materialization has no inherited layer";
//   - the layer needed no rows or was materialized before: nothing;
//   - tables installed (or the layer dropped): reclaimed, naming the tables.
// Both runners are called under the runtime mutex by the maintenance
// dispatch (the queued-task step, or run_maintenance).

#include <expected>
#include <optional>
#include <string>

#include "core/branch_id.h"
#include "storage/branch/materialization.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/lifecycle/unlocked_section.h"

namespace velmor::storage {

struct CacheRuntime;
struct DurableRuntime;

// "maintenance-materialization-<branch>-source-<source>-fork-<fork version>",
// branch ids as 32 lower-case hexadecimal digits.
std::string materialization_output_prefix(const BranchId& branch, const BranchId& source, std::uint64_t fork_version);

// A task of another kind, or one whose scope is not an inherited layer, is
// refused before any branch is looked at.
std::expected<void, LifecycleError> check_materialization_task(const MaintenanceTaskRequest& task);

// The request of a task: its branch, the layer it targets and a handle that
// keeps naming that layer. Fails on a task of another kind or scope.
std::expected<MaterializationRequest, LifecycleError> materialization_task_target(const BranchState& state,
                                                                                  const MaintenanceTaskRequest& task);

// With `release`, a layer's tables are built with the runtime mutex let go
// (held again on return) and installed only when the branch is still the one
// they were built from; otherwise the task ends deferred with
// "background maintenance candidate became stale before publish".
std::expected<MaintenancePassReport, LifecycleError> run_cache_materialization_task(
    CacheRuntime& runtime, const MaintenanceTaskRequest& task, const MutexRelease* release = nullptr);
// The durable runtime's form: a fork's layer becomes table objects listed in
// the fork's table manifest; any other layer is materialized in memory.
std::expected<MaintenancePassReport, LifecycleError> run_materialization_task(DurableRuntime& durable,
                                                                             CacheRuntime& core,
                                                                             const MaintenanceTaskRequest& task);

// What the durable maintenance dispatch runs for a materialization task:
// the task's target is checked first (a task of another kind or scope runs
// nothing), then the task is run and its outcome is the report. Failures
// come back unchanged.
std::expected<MaintenancePassReport, LifecycleError> run_durable_materialization(DurableRuntime& durable,
                                                                                CacheRuntime& core,
                                                                                const MaintenanceTaskRequest& task);

// Starts the queued materialization task `task_id` of the durable runtime,
// runs it and completes it; none when it is not queued (or already running).
std::expected<std::optional<MaintenancePassReport>, LifecycleError> run_queued_durable_materialization(
    DurableRuntime& durable, CacheRuntime& core, std::uint64_t task_id);

}  // namespace velmor::storage
