#pragma once
// The one place a runtime queues maintenance: admission of a request on the
// runtime's queue with its lifecycle, budget and registry, the WAL growth
// sequence, and the follow-ups that passes queue after they end. Follow-ups
// are best effort: a refusal is dropped and never changes the report of the
// pass that asked for it. Everything here runs under the runtime's mutex.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "storage/errors/storage_api_error.h"
#include "storage/cache/cache_runtime.h"
#include "storage/maintenance/branch_candidates.h"
#include "storage/lifecycle/maintenance_queue.h"

namespace velmor::storage {

// Admission on the runtime's queue (any kind; the cache runtime's own entry
// narrows the kinds it takes): "operation is not admitted in current
// lifecycle state", "maintenance queue is full", "maintenance queue would
// exceed storage budget", the materialization binding's refusals. While the
// runtime is closing, the close-time admission ("close-time enqueue admits
// only drain-before-close tasks", no budget charge).
std::expected<EnqueueOutcome, LifecycleError> enqueue_maintenance_task(CacheRuntime& runtime,
                                                                       const MaintenanceTaskRequest& request);

// The WAL growth policy's four tasks, in order, stopping at the first
// refusal (the tasks queued before it stay): a flush of the seeded branch, a
// checkpoint with no snapshot id that truncates the WAL and is exempt from
// the budget test, a flush watermark with `candidate` (nonzero), a WAL
// truncation. Answers the last queue outcome.
std::expected<EnqueueOutcome, LifecycleError> enqueue_wal_growth_maintenance(CacheRuntime& runtime,
                                                                             std::uint64_t candidate);

// After a compaction gave way to flush pressure: a flush of the branch, then
// the compaction of `level` again (queued even when the flush was refused).
void queue_flush_and_compaction_follow_ups(CacheRuntime& runtime, const BranchId& branch, std::uint8_t level);

// At most one rewrite for the strongest rewrite pressure over every live
// branch; nothing when no branch has any.
void queue_rewrite_pressure_follow_up(CacheRuntime& runtime, const RewritePressureOf& pressure_of);

// After a flush: with a published version mark above 0 and the seeded branch
// the only live branch, a flush watermark with that mark, then a WAL truncation.
void queue_wal_reclaim_follow_ups(CacheRuntime& runtime, std::uint64_t published_version_mark);

// run_maintenance's quarantine, purge and repair tasks as queue requests, for
// a request that passed the scope check. A purge or branch repair of the
// all-zero branch is refused ("branch_id", "branch id must not be all zero");
// a purge's branch must be known (`lookup`'s refusal is returned unchanged).
enum class ApiMaintenanceTask : std::uint8_t { Quarantine, Purge, Repair };
using BranchLookup = std::function<std::expected<void, StorageApiError>(const BranchId&)>;
std::expected<MaintenanceTaskRequest, StorageApiError> task_request_from_api(ApiMaintenanceTask task,
                                                                             const std::optional<BranchId>& branch,
                                                                             const BranchLookup& lookup);

}  // namespace velmor::storage
