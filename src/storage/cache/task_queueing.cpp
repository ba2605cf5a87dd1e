/*
 * Turns the needs of finished passes, WAL growth and API calls into maintenance requests and puts
 * them on the runtime's queue. Each request queued here goes through enqueue_maintenance_task,
 * which picks the admission path from the lifecycle state, so the sequences and follow-ups need no
 * closing check of their own. The WAL growth sequence hands a refusal back to its caller, while
 * the follow-ups discard it. task_request_from_api only validates and builds a request; queueing
 * it is left to its caller.
 */
#include "storage/cache/task_queueing.h"

#include "storage/maintenance/task_binding.h"

namespace velmor::storage {

std::expected<EnqueueOutcome, LifecycleError> enqueue_maintenance_task(CacheRuntime& runtime,
                                                                       const MaintenanceTaskRequest& request) {
  // The close-time passes queue through here too; closing admits only the
  // tasks the close drain will run.
  if (runtime.lifecycle.state == LifecycleState::Closing) {
    return runtime.queue.enqueue_task_coalescing(request, runtime.lifecycle);
  }
  // Outside closing, admission also weighs the ledger's budget and gets a binder over this
  // runtime's registry.
  return runtime.queue.admit(request, runtime.lifecycle, runtime.ledger->budget(),
                             registry_materialization_binder(runtime.registry));
}

std::expected<EnqueueOutcome, LifecycleError> enqueue_wal_growth_maintenance(CacheRuntime& runtime,
                                                                             std::uint64_t candidate) {
  const MaintenanceTaskRequest steps[] = {
      new_flush_task(runtime.seeded_branch),
      new_checkpoint_task(CheckpointOptions{std::nullopt, true, true}),
      new_flush_watermark_task(candidate),
      new_wal_truncation_task(),
  };
  std::expected<EnqueueOutcome, LifecycleError> last = EnqueueOutcome{};
  for (const auto& step : steps) {
    last = enqueue_maintenance_task(runtime, step);
    // If the checkpoint is refused, for example, the flush stays queued, the watermark and
    // truncation are not tried, and the caller gets the checkpoint's error.
    if (!last) break;
  }
  return last;
}

void queue_flush_and_compaction_follow_ups(CacheRuntime& runtime, const BranchId& branch, std::uint8_t level) {
  (void)enqueue_maintenance_task(runtime, new_flush_task(branch));
  (void)enqueue_maintenance_task(runtime, new_compaction_task(branch, level));
}

void queue_rewrite_pressure_follow_up(CacheRuntime& runtime, const RewritePressureOf& pressure_of) {
  if (auto strongest = strongest_rewrite_candidate(runtime.registry, pressure_of)) {
    (void)enqueue_maintenance_task(runtime, strongest->request);
  }
}

void queue_wal_reclaim_follow_ups(CacheRuntime& runtime, std::uint64_t published_version_mark) {
  if (published_version_mark == 0) return;
  for (const auto& [id, entry] : runtime.registry.entries) {
    // Deleted entries do not count, but a single live branch besides the seeded one ends the whole
    // follow-up.
    if (!entry.descriptor.deleted && id != runtime.seeded_branch) return;
  }
  // Unlike the flush and compaction pair, the second task depends on the first: without a queued
  // watermark no truncation is asked for.
  if (auto queued = enqueue_maintenance_task(runtime, new_flush_watermark_task(published_version_mark)); !queued) {
    return;
  }
  (void)enqueue_maintenance_task(runtime, new_wal_truncation_task());
}

std::expected<MaintenanceTaskRequest, StorageApiError> task_request_from_api(ApiMaintenanceTask task,
                                                                             const std::optional<BranchId>& branch,
                                                                             const BranchLookup& lookup) {
  auto zero_branch = [] {
    return std::unexpected(StorageApiError{StorageApiError::InvalidArgument{"branch_id", "branch id must not be all zero"}});
  };
  switch (task) {
    case ApiMaintenanceTask::Quarantine: return new_quarantine_task();
    case ApiMaintenanceTask::Purge: {
      // A purge has no global form, whereas a repair without a branch becomes the global repair.
      if (!branch) {
        return std::unexpected(StorageApiError{
            StorageApiError::InvalidArgument{"scope", "maintenance task does not support the requested scope"}});
      }
      // Tested before the lookup, so the lookup is never asked about the all-zero id.
      if (branch->is_nil()) return zero_branch();
      // An empty lookup skips the test that the branch is known.
      if (lookup) {
        if (auto found = lookup(*branch); !found) return std::unexpected(found.error());
      }
      return new_purge_task(*branch);
    }
    case ApiMaintenanceTask::Repair:
      if (!branch) return new_global_repair_task();
      if (branch->is_nil()) return zero_branch();
      return new_repair_task(*branch);
  }
  // Reached only by a value outside the three enumerators.
  return new_global_repair_task();
}

}  // namespace velmor::storage
