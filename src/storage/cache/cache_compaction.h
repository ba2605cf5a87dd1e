#pragma once
// Compaction in the cache runtime (and for the branches a durable runtime
// keeps in its in-memory store): a cache database packs each output into a
// compact in-memory table, as its level-0 tables are; the in-memory
// branches of a durable runtime keep outputs as table objects of the
// core's in-memory backend, read back through lazily opened readers.
// Replaced tables are released once no branch references them (a view
// still held keeps what it reads).

#include "storage/branch/table_references.h"
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "core/branch_id.h"
#include "storage/compaction/compaction_runner.h"
#include "storage/cache/cache_runtime.h"

namespace velmor::storage {

// Runs compaction steps on `branch` under the runtime's exclusive access and
// publishes its new view.
std::expected<MaintenancePassReport, LifecycleError> run_cache_compaction(CacheRuntime& runtime, const BranchId& branch,
                                                                         CompactionRunMode mode,
                                                                         const std::string& seed,
                                                                         std::uint64_t max_steps);

// The deferral of a run whose step, built with the mutex let go, found its
// branch gone, replaced or its input tables changed when it came back.
inline constexpr std::string_view kCacheCandidateStale = "background maintenance candidate became stale before publish";

// The scored steps of `branch`, each built with the runtime mutex let go
// through `release` (held again on return). `still_in_memory`, when given, must
// stay true for an output to be installed. A run already building outputs
// of the branch makes this one do nothing; a step that became stale ends the
// run deferred with kCacheCandidateStale.
std::expected<MaintenancePassReport, LifecycleError> run_cache_compaction_unlocked(
    CacheRuntime& runtime, const BranchId& branch, std::uint64_t max_steps, const MutexRelease& release,
    const std::function<bool()>& stop, const std::function<bool()>& still_in_memory);

// A queued or synchronous compaction task of the cache runtime: the scored
// steps of its branch, built with the mutex released when `release` is given.
MaintenancePassReport run_cache_compaction_task(CacheRuntime& runtime, const MaintenanceTaskRequest& task,
                                                const MutexRelease* release = nullptr,
                                                const std::function<bool()>& stop = {});

// A compaction task the cache close drains: one scored step of its level,
// run while the runtime closes (no flush pre-emption: nothing commits any
// more). A misdirected task fails its report.
MaintenancePassReport run_cache_compaction_at_close(CacheRuntime& runtime, const MaintenanceTaskRequest& task);

// How many references each table identity has over every branch that holds
// a state (own levels and the inherited layers it still reads), in
// ascending branch id order, counted by register_table_reference_snapshot.
// None when some state's references cannot be taken: every table then
// counts as referenced.
std::optional<TableReferenceRegistry> cache_table_references(const CacheRuntime& runtime);
// Whether `identity` is still referenced by the counts (none: always).
bool table_still_referenced(const std::optional<TableReferenceRegistry>& references, const Bytes& identity);

// With a retained history window configured: lets `hooks` drop the versions
// more than the window behind a branch's newest one, while recovery is
// healthy and no other branch lists any of the branch's own tables. In a
// durable runtime a fork, and a branch with a live fork, keep every version
// (an open rebuilds forks from their sources). Without a window, `hooks`
// keep every version.
void set_retained_history_proof(CompactionRunHooks& hooks, const CacheRuntime& runtime);

// After an inline flush of `branch` by the cache runtime: compaction steps
// while it has a scored candidate, or a queued compaction task instead while
// level 0 holds fewer than `kInlineCompactionLevelZeroTables` tables.
// Failures are logged; the flushed rows stay where they are. (Defined in
// durable/durable_compaction.cpp beside `compact_after_flush`, whose helpers
// it shares.)
inline constexpr std::size_t kInlineCompactionLevelZeroTables = 12;
void compact_cache_after_flush(CacheRuntime& runtime, const BranchId& branch);

// Steps a pressure-driven run takes at most.
inline constexpr std::uint64_t kCompactionStepsPerRun = 16;
// Passes a drain takes at most.
inline constexpr std::uint64_t kCompactionDrainPassLimit = 64;

}  // namespace velmor::storage
