#pragma once
// The durable runtime's flush of a branch: its frozen tables, oldest first,
// become table objects in the directory, each followed by the publication
// of the branch's table manifest, so the rows they hold no longer count
// against the memory budget. Only tables whose commits are all visible are
// flushed: a table object never holds a commit the log might still refuse.
//
// A fork flushes the same way once the rows it reads at or below the fork
// version are in table objects (`CacheRuntime::durable_forks`): its table
// manifest then lists its inherited layer beside its own tables. Other
// forks keep their frozen tables in the core's memory store and get their
// rows before the fork back from their parent at open.
//
// Runs under the runtime mutex.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>

#include "core/branch_id.h"
#include "storage/cache/runtime_cell.h"
#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/flush/flush_drain.h"
#include "storage/lifecycle/maintenance_task.h"

namespace velmor::storage {

// False for a branch that is unknown or deleted, and for a fork whose rows
// before the fork are not all in table objects.
bool branch_flushes_durably(const CacheRuntime& core, const BranchId& branch_id);

// The drain totals of one branch; the branch's new view is published. The
// outputs are named after `identity` (`flush_table_identity` when none).
std::expected<FlushDrainTotals, LifecycleError> flush_durable_branch(
    DurableRuntime& durable, CacheRuntime& core, const BranchId& branch_id,
    const std::optional<FlushDrainRequest>& identity = std::nullopt);

// The pass report of a flush request: a durable drain for branches that
// flush durably, the in-memory flush for the others.
std::expected<MaintenancePassReport, LifecycleError> flush_branch_for_runtime(DurableRuntime& durable,
                                                                             CacheRuntime& core,
                                                                             const BranchId& branch_id);

// The branches a flush of `scope` drains: the registered branch of a branch
// scope (BranchNotFound when there is none), or every live branch for a
// global scope. MaintenanceTaskFailed for another scope.
std::expected<std::vector<BranchDescriptor>, LifecycleError> flush_target_branches(const BranchRegistry& registry,
                                                                                 const MaintenanceScope& scope);

// The check of a flush task before one of its branches is drained: the task
// is a flush, and a branch scope names that branch. Gives the names of the
// branch's flush outputs.
std::expected<FlushDrainRequest, LifecycleError> validate_flush_drain_task(const MaintenanceTaskRequest& task,
                                                                          const BranchId& branch_id);

// A queued flush task run to its end: each targeted branch drained in
// turn (durably where it flushes durably), the totals merged. With `lock`
// (the guard holding the runtime mutex) the durable drains write their table
// objects with it released (`flush_durable_branch_unlocked`).
MaintenancePassReport run_durable_flush_task(DurableRuntime& durable, CacheRuntime& core,
                                             const MaintenanceTaskRequest& task,
                                             LockedRuntime* lock = nullptr,
                                             const std::function<bool()>& stop = {});

// The background form of `flush_durable_branch`: the caller holds the
// runtime mutex, and `release` runs each table object's build and write
// (without a sync) with it released, so commits go on meanwhile; the install
// runs under it again, and the manifest is left to
// `stage_due_table_manifests`. Drains the tables frozen when it began,
// oldest first, and stops early once `stop` says so.
std::expected<FlushDrainTotals, LifecycleError> flush_durable_branch_unlocked(DurableRuntime& durable,
                                                                              CacheRuntime& core,
                                                                              const BranchId& branch_id,
                                                                              const MutexRelease& release,
                                                                              const std::function<bool()>& stop);

// A staging that found the branch's publish slot busy (another publication
// of the branch is writing): the branch waits for the staging step, which
// tries again until the manifest is written. Its tables stay installed and
// their rows stay in the log meanwhile.
void defer_table_manifest_staging(FlushState& flush, const BranchId& branch_id);

// Whether the staging step has work and is not running already.
bool table_manifest_staging_due(const FlushState& flush);

// The staging step of background flushes: for each branch whose installed
// tables wait for their manifest, syncs them and writes the branch's table
// manifest (with the runtime mutex let go through `release`, when given),
// then lets the flush watermark advance (its proof's reads let it go too).
// A failure leaves the runtime
// "table manifest publication needs recovery" (Degraded level 2) and the
// rows in the log. A branch whose publish slot is busy stays due. False
// when nothing was due, or when every due branch found its slot busy.
bool stage_due_table_manifests(DurableRuntime& durable, CacheRuntime& core, const MutexRelease* release);

}  // namespace velmor::storage
