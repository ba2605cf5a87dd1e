// What the cache runtime's memory holds, for the footprint report and the
// commit budget check.

#include "core/panic.h"
#include "storage/cache/cache_runtime.h"

namespace velmor::storage {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

void refresh_held_mutable_bytes(CacheRuntime& runtime) {
  std::uint64_t held = 0;
  for (const auto& entry : runtime.registry.entries) {
    if (entry.descriptor.deleted || !entry.state) continue;
    held = saturating_add(held, table_source_byte_total(entry.state->active));
    held = saturating_add(held, entry.state->frozen_byte_total);
  }
  for (const auto& [identity, bytes] : runtime.flushed_table_bytes) held = saturating_add(held, bytes);
  runtime.held_mutable_bytes = held;
  runtime.ledger->set_external_charged_bytes(held);
}

std::vector<PoolBytes> cache_memory_usage(CacheRuntime& runtime) {
  refresh_held_mutable_bytes(runtime);
  auto seeded = registry_branch_entry(runtime.registry, runtime.seeded_branch);
  if (!seeded) velmor::panic("seeded branch is always present in the catalog");
  const BranchState& state = *seeded->state;
  std::uint64_t frozen = 0;
  for (const auto& t : state.frozen) {
    if (__builtin_add_overflow(frozen, t.facts.byte_total, &frozen)) {
      velmor::panic("frozen byte accounting overflowed");
    }
  }
  std::uint64_t flushed = 0;
  for (const auto& [identity, bytes] : runtime.flushed_table_bytes) flushed = saturating_add(flushed, bytes);
  return {
      PoolBytes{BudgetPool::ActiveMutable, table_source_byte_total(state.active)},
      PoolBytes{BudgetPool::FrozenMutable, frozen},
      PoolBytes{BudgetPool::GeneratedArtifact, flushed},
      PoolBytes{BudgetPool::MaintenanceQueue, runtime.queue.tasks().size() * 256},
  };
}

}  // namespace velmor::storage
