// What the cache runtime's memory holds, for the footprint report and the
// commit budget check.

#include <algorithm>

#include "core/panic.h"
#include "core/saturating.h"
#include "storage/cache/cache_runtime.h"

namespace velmor::storage {

// Measures what each branch holds in memory and charges the sum to the ledger. The byte count of a
// branch, its active table plus its frozen total, goes into branch_held; that map's total and the
// flushed table bytes then form the ledger's external charge. A full refresh rebuilds the map from
// the registry, a single-branch refresh sets one entry, and the usage report starts with a full
// refresh.
std::uint64_t branch_bytes(const BranchRegistryEntry* entry) {
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) return 0;
  return saturating_add(table_source_byte_total(entry->state->active), entry->state->frozen_byte_total);
}

void charge_held_bytes(CacheRuntime& runtime) {
  runtime.ledger->set_external_charged_bytes(saturating_add(runtime.branch_held.total(), runtime.flushed_table_bytes.total()));
}

void refresh_held_mutable_bytes(CacheRuntime& runtime) {
  // Clearing first drops branches that have left the registry, which the loop alone would go on
  // charging for.
  runtime.branch_held.clear();
  for (const auto& [id, entry] : runtime.registry.entries) runtime.branch_held.set(id, branch_bytes(&entry));
  charge_held_bytes(runtime);
}

void refresh_branch_held_bytes(CacheRuntime& runtime, const BranchId& branch_id) {
  refresh_branch_held_bytes(runtime, branch_id, find_registry_entry(runtime.registry, branch_id));
}

void refresh_branch_held_bytes(CacheRuntime& runtime, const BranchId& branch_id, const BranchRegistryEntry* entry) {
  // A missing, deleted or stateless branch comes out as 0 bytes here, so its old charge goes away.
  runtime.branch_held.set(branch_id, branch_bytes(entry));
  charge_held_bytes(runtime);
}

std::vector<PoolBytes> cache_memory_usage(CacheRuntime& runtime) {
  refresh_held_mutable_bytes(runtime);
  auto seeded = registry_branch_entry(runtime.registry, runtime.seeded_branch);
  if (!seeded) velmor::panic("seeded branch is always present in the catalog");
  const BranchState& state = *seeded->state;
  std::uint64_t frozen = 0;
  for (const auto& t : state.frozen) {
    // Unlike the saturating sums above, an overflow here panics instead of reporting a capped
    // figure.
    if (__builtin_add_overflow(frozen, t.facts.byte_total, &frozen)) {
      velmor::panic("frozen byte accounting overflowed");
    }
  }
  const std::uint64_t flushed = runtime.flushed_table_bytes.total();
  return {
      PoolBytes{BudgetPool::ActiveMutable, table_source_byte_total(state.active)},
      PoolBytes{BudgetPool::FrozenMutable, frozen},
      PoolBytes{BudgetPool::GeneratedArtifact, flushed},
      PoolBytes{BudgetPool::MaintenanceQueue, (runtime.queue.queued_count() + runtime.queue.active_count()) * kMaintenanceQueueEntryBytes},
  };
}

}  // namespace velmor::storage
