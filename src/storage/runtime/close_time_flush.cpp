#include "storage/runtime/close_time_flush.h"

#include <vector>

#include "storage/branch/apply_rows.h"
#include "storage/durable/durable_runtime.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/lifecycle/recovery_health.h"
#include "storage/table/mutable_table.h"

namespace velmor::storage {

namespace {

// The fault names no branch: one fault stands for every flush the close
// could not do, whichever branches they were, since the checkpoint that
// follows carries their rows all the same.
void record_close_flush_failure(CacheRuntime& core) {
  escalate_recovery_health(core.health,
                           RecoveryHealth::degraded(2, {RecoveryFault{kCloseFlushFailed, {}, 0, kMaintenanceFaultKind}}));
}

// Freezes the active table so the flush takes it too; a frozen pool that
// cannot take it while frozen tables wait leaves it for the checkpoint.
bool freeze_active_table(CacheRuntime& core, const BranchId& branch) {
  BranchRegistryEntry* entry = find_registry_entry(core.registry, branch);
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) return false;
  if (table_source_row_count(entry->state->active) == 0) return true;
  auto decision = classify_rotation_budget(*core.ledger, branch_table_figures(*entry->state));
  if (!decision) return false;
  if (*decision == RotationDecision::RotateNow) (void)rotate_active_table(*entry->state);
  return true;
}

}  // namespace

std::uint64_t run_close_time_flush(DurableRuntime& durable, CacheRuntime& core, std::uint64_t threshold_bytes) {
  // The registry is ordered by branch id bytes.
  std::vector<BranchId> live;
  for (const auto& [id, entry] : core.registry.entries) {
    if (!entry.descriptor.deleted) live.push_back(id);
  }
  std::uint64_t flushed = 0;
  for (const BranchId& branch : live) {
    const BranchRegistryEntry* entry = find_registry_entry(core.registry, branch);
    if (entry == nullptr || entry->descriptor.deleted || !entry->state) continue;
    // A fork whose rows before the fork are not all in table objects (a
    // copied fork, one a database of an older build holds) keeps its rows in
    // memory: the log and the checkpoint keep them.
    if (!branch_flushes_durably(core, branch)) continue;
    if (branch_bytes(entry) < threshold_bytes) continue;
    if (!freeze_active_table(core, branch)) {
      record_close_flush_failure(core);
      continue;
    }
    // The close's outputs carry names of their own, never a worker's.
    auto identity = close_flush_table_identity(branch);
    if (!identity) {
      record_close_flush_failure(core);
      continue;
    }
    auto totals = flush_durable_branch(durable, core, branch, *identity);
    if (!totals) {
      record_close_flush_failure(core);
      continue;
    }
    const MaintenancePassReport report = maintenance_report_of(flush_drain_outcome(*totals));
    if (report.outcome == MaintenanceOutcome::Failed || report.error) {
      record_close_flush_failure(core);
      continue;
    }
    ++flushed;
  }
  return flushed;
}

}  // namespace velmor::storage
