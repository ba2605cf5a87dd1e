#pragma once
// The reclamation passes of a durable runtime, each run under the runtime
// mutex by the maintenance dispatch (`run_maintenance`, the wake's idle
// pick, the close drain):
// - quarantine (the table-object sweep): at most 32 unreachable table
//   objects move into the seeded branch's quarantine; deferred while a
//   reader still holds a retired view; follow-ups: a purge task when
//   anything was quarantined, another quarantine task when more remain;
// - purge: deletes what an inventory lists, under a fresh proof;
// - repair: reconciles the quarantine family with its inventories;
// - cache preheat: warms the block cache with the live tables' blocks, a
//   bounded chunk at a time.
// Each returns its pass report (deferred and failed passes included) or an
// error met before the task was taken up; the caller completes the task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/cache/runtime_cell.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/durable/reclaim_state.h"
#include "storage/table/table_source.h"

namespace velmor::storage {

struct CacheRuntime;
struct DurableRuntime;

// Whether idle-time reclamation (whose object moves and deletes each sync a
// directory under the runtime mutex) may run now: once commits have been
// quiet for `kReclaimQuietInterval` as the WAL timer saw them (always when
// no timer watches them), and while they stream only after the replaced
// objects reached the low-tier debt threshold. A commit held back for a
// flush within that interval means commits are not quiet.
inline constexpr std::chrono::milliseconds kReclaimQuietInterval{50};
bool durable_reclaim_may_run(const DurableRuntime& durable, const CacheRuntime& core,
                             std::chrono::steady_clock::time_point now);
// Whether commits have been quiet for `kReclaimQuietInterval` (always when
// no timer watches them): the first half of `durable_reclaim_may_run`.
bool durable_commits_quiet(const DurableRuntime& durable, const CacheRuntime& core,
                           std::chrono::steady_clock::time_point now);

// Objects one sweep pass takes; they are listed in the inventory by one publication.
inline constexpr std::size_t kSweepBatchLimit = 128;
// A pass stops copying once it has moved this many bytes (the rest of its
// batch waits for the next pass), so commits never wait long behind it.
inline constexpr std::uint64_t kSweepBatchBytes = 64ull << 20;
inline constexpr std::uint64_t kPreheatChunkBytes = 134'217'728;

// What a quarantine pass did beside its report.
struct QuarantinePassCounts {
  std::uint64_t quarantined = 0;  // outcomes moved, already quarantined, resumed, source absent
  std::uint64_t failed = 0;
  std::uint64_t remaining = 0;  // unreachable objects beyond the batch
  bool reader_pinned = false;
};

std::expected<MaintenancePassReport, LifecycleError> run_quarantine_task(DurableRuntime& durable, CacheRuntime& core,
                                                                         const MaintenanceTaskRequest& task,
                                                                         QuarantinePassCounts* counts = nullptr,
                                                                         const MutexRelease* release = nullptr);
std::expected<MaintenancePassReport, LifecycleError> run_purge_task(DurableRuntime& durable, CacheRuntime& core,
                                                                    const MaintenanceTaskRequest& task,
                                                                    const MutexRelease* release = nullptr);
std::expected<MaintenancePassReport, LifecycleError> run_repair_task(DurableRuntime& durable, CacheRuntime& core,
                                                                     const MaintenanceTaskRequest& task);
std::expected<MaintenancePassReport, LifecycleError> run_cache_preheat_task(DurableRuntime& durable,
                                                                            CacheRuntime& core,
                                                                            const MaintenanceTaskRequest& task);

// Runs a queued task of one of the four kinds by id: starts it, runs its
// runner, completes it with the report, records the reclaim pass and queues
// the follow-ups. None when the task is not pending. With a release, a
// quarantine pass lists the store before it judges and moves its batch, and
// a purge deletes, with the runtime mutex released; the task holds the reclaim lane meanwhile, so no other
// quarantine, purge or repair touches the quarantine.
std::optional<MaintenancePassReport> run_queued_reclaim_task(DurableRuntime& durable, CacheRuntime& core,
                                                             std::uint64_t task_id,
                                                             const MutexRelease* release = nullptr);

// Marks a sweep due when a manifest recorded since the last sweep started
// dropped references; true when a sweep is due.
bool mark_sweep_due_for_dropped_references(DurableRuntime& durable, CacheRuntime& core);

// Queues a quarantine task while a sweep is due; true when one is pending.
bool enqueue_quarantine_task(DurableRuntime& durable, CacheRuntime& core);

// One step of idle-time reclamation: queues the quarantine task a due
// sweep needs, then runs the first pending task of purge, quarantine,
// repair, in that order. True when a task ran.
bool reclaim_idle_step(DurableRuntime& durable, CacheRuntime& core);
// The step in two: the pick (the gates and the sweep's queuing; none when
// nothing would run) and the run from the picked kind on, which a worker
// hands its release.
std::optional<MaintenanceTaskKind> reclaim_idle_pick(DurableRuntime& durable, CacheRuntime& core);
// The pick's gates, for a caller that tries the kinds itself: none while
// reclamation may not run; else whether a sweep rested long enough to run
// again (its task is then queued when one is due).
std::optional<bool> open_reclaim_idle_pick(DurableRuntime& durable, CacheRuntime& core);
// Whether a pending task of `kind` (purge, quarantine, repair, cache
// preheat) waits for idle time; a sweep that has not rested does not.
bool reclaim_idle_waiting(CacheRuntime& core, MaintenanceTaskKind kind, bool sweep_rested);
bool reclaim_idle_run(DurableRuntime& durable, CacheRuntime& core, MaintenanceTaskKind from,
                      const MutexRelease* release);

// Cache preheat in three steps: under the runtime mutex the job takes the
// live tables and the resume position; the chunk warms at most 128 MiB of
// blocks without the mutex; its end is recorded under the mutex again.
struct CachePreheatJob {
  struct Table {
    BranchId branch;
    std::string identity;
    TableSourcePtr source;
  };
  std::vector<Table> tables;
  std::optional<PreheatCursor> cursor;
  std::uint64_t allowance = kPreheatChunkBytes;
};
struct CachePreheatChunk {
  std::optional<PreheatCursor> cursor;  // none: every table visited
  bool saturated = false;
  std::uint64_t inserted = 0;
  std::uint64_t bytes_read = 0;
  std::optional<LifecycleError> error;
};
// None when nothing is requested, or when memory use (four fifths of the
// budget outside the cache) or a flush in progress holds preheat back.
std::optional<CachePreheatJob> start_cache_preheat_chunk(ReclaimState& state, CacheRuntime& core);
CachePreheatChunk run_cache_preheat_chunk(const CachePreheatJob& job);
MaintenancePassReport finish_cache_preheat_chunk(ReclaimState& state, CachePreheatChunk chunk);

// The quiet-time step of the durable runtime's timer: a reclamation step
// under the mutex when it is free, else nothing; then, with nothing else to
// do, one preheat chunk outside it.
void reclaim_quiet_step(RuntimeCell& cell);

// Table objects changed (flush, compaction, a sweep that moved objects).
void request_cache_preheat(ReclaimState& state);

}  // namespace velmor::storage
