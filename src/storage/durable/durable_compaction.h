#pragma once
// Compaction of a durable runtime's branches. A branch that flushes durably
// gets its outputs published as table objects in the directory, entered
// into the durable table catalog, installed, and listed by the branch's next
// table manifest (staged once per run, like a flush's); replaced objects are
// left for the reclaim sweep. Branches kept in the in-memory store (live
// forks) are compacted there.
//
// Every call runs under the runtime mutex, which also keeps a branch's
// table manifest publications from overlapping. The queued task's form
// releases it while outputs are built (see `run_compaction_steps_unlocked`).

#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "core/branch_id.h"
#include "storage/compaction/compaction_runner.h"
#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/lifecycle/maintenance_task.h"

namespace velmor::storage {

std::expected<MaintenancePassReport, LifecycleError> compact_durable_branch(DurableRuntime& durable, CacheRuntime& core,
                                                                           const BranchId& branch,
                                                                           CompactionRunMode mode,
                                                                           const std::string& seed,
                                                                           std::uint64_t max_steps);

// The scored steps of `branch`, each built with the runtime mutex let go
// through `release`; it is held on return. A run already building outputs of the
// branch makes this one do nothing.
std::expected<MaintenancePassReport, LifecycleError> compact_durable_branch_unlocked(
    DurableRuntime& durable, CacheRuntime& core, const BranchId& branch, std::uint64_t max_steps,
    const MutexRelease& release, const std::function<bool()>& stop);

// The runner of a compaction task on the durable runtime: the scored steps
// of the task's branch, built with the mutex released when `release` is given.
std::expected<MaintenancePassReport, LifecycleError> run_compaction_task(DurableRuntime& durable, CacheRuntime& core,
                                                                        const MaintenanceTaskRequest& task,
                                                                        const MutexRelease* release = nullptr,
                                                                        const std::function<bool()>& stop = {});

// After a flush of `branch`: compaction steps while it has a scored
// candidate. Failures are logged; the flushed rows stay where they are.
void compact_after_flush(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch);
// At open: a compaction task for each branch whose tables hold versions its
// retained-history window lets go that no compaction has met yet (the last
// flushes before a close), so they go while the database is open, not at
// the next flush.
void queue_prunable_version_compactions(CacheRuntime& core);
// A compaction of the durably flushed `branch` queued while its levels hold
// overlap debt (`overlap_debt_candidate`): the workers work it off once no
// pressure calls for a step.
void queue_overlap_debt_compaction(CacheRuntime& core, const BranchId& branch);
// The pace overlap debt is worked off at now: Quiet while no commit came
// since an idle wake found the database idle (CacheRuntime::quiet_since).
OverlapDebtPace overlap_debt_pace(const CacheRuntime& core);
// At the end of a wake pass: whether some branch holds overlap debt that only
// the quiet pace works off, while the database is not yet known to be quiet.
// Then the visible version is noted, and an idle wake should look again.
bool watch_for_quiet_overlap_debt(CacheRuntime& core);
// At an idle wake: with no commit since the pass that asked for it, the
// database is quiet, and a compaction is queued for each branch holding
// overlap debt at that pace.
void settle_overlap_debt_when_quiet(CacheRuntime& core);
// The cache runtime's counterpart is `compact_cache_after_flush`
// (cache/cache_compaction.h), defined beside it.

}  // namespace velmor::storage
