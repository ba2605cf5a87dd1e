/*
 * Defines the default storage budget, maps each pool to its limits, validates a budget and tests
 * whether a reservation fits. The two limit lookups are where a pool turns into a budget field;
 * validation sums through the byte lookup, while the fit test and the refusal it returns read
 * both. Usage comes in by const reference and stays as it was, so a successful test reserves
 * nothing.
 */
#include "storage/lifecycle/storage_budget.h"

namespace velmor::storage {
namespace {

LifecycleError budget_config_error(StaticText field, StaticText reason) {
  return LifecycleError{LifecycleError::InvalidConfig{field, reason}};
}

// Carries the request and the usage before it as separate figures, not their sum, so the error
// stays meaningful even when adding the two would overflow.
LifecycleError budget_exceeded(const StorageBudget& budget, const BudgetUsage& usage, BudgetPool pool,
                               std::uint64_t bytes, std::uint64_t count, StaticText reason) {
  auto i = static_cast<std::size_t>(pool);
  return LifecycleError{LifecycleError::StorageBudgetExceeded{
      .pool = pool,
      .requested_bytes = bytes,
      .used_bytes = usage.used_bytes[i],
      .limit_bytes = pool_byte_limit(budget, pool),
      .requested_count = count,
      .used_count = usage.used_count[i],
      .limit_count = pool_count_limit(budget, pool),
      .reason = reason,
  }};
}

}  // namespace

// In MiB the pools are 240 + 32 + 64 + 80 + 1 + 64 + 16 = 497, which leaves 15 of the 512 assigned
// to no pool. Validation accepts such a gap.
StorageBudget default_storage_budget() {
  return StorageBudget{
      .total_bytes = kDefaultBudgetTotalBytes,
      .block_cache_bytes = 251658240,
      .table_reader_bytes = 33554432,
      .active_mutable_bytes = 67108864,
      .frozen_mutable_bytes = 83886080,
      .maintenance_queue_bytes = 1048576,
      .generated_artifact_bytes = 67108864,
      .manifest_catalog_bytes = 16777216,
      .max_open_readers = 65536,
      .max_frozen_tables = 1024,
      .max_pending_maintenance_tasks = 1024,
  };
}

std::uint64_t pool_byte_limit(const StorageBudget& b, BudgetPool pool) {
  switch (pool) {
    case BudgetPool::BlockCache: return b.block_cache_bytes;
    case BudgetPool::TableReader: return b.table_reader_bytes;
    case BudgetPool::ActiveMutable: return b.active_mutable_bytes;
    case BudgetPool::FrozenMutable: return b.frozen_mutable_bytes;
    case BudgetPool::MaintenanceQueue: return b.maintenance_queue_bytes;
    case BudgetPool::GeneratedArtifact: return b.generated_artifact_bytes;
    case BudgetPool::ManifestCatalog: return b.manifest_catalog_bytes;
  }
  // The switch has no default label, so compilers can warn when a new pool lacks a case. Without
  // its case such a pool would get a limit of 0 and drop out of the validated sum.
  return 0;
}

// An empty result means the count is not limited, which differs from a limit of zero.
std::optional<std::uint64_t> pool_count_limit(const StorageBudget& b, BudgetPool pool) {
  switch (pool) {
    case BudgetPool::TableReader: return b.max_open_readers;
    case BudgetPool::FrozenMutable: return b.max_frozen_tables;
    case BudgetPool::MaintenanceQueue: return b.max_pending_maintenance_tasks;
    default: return std::nullopt;
  }
}

std::expected<void, LifecycleError> validate_storage_budget(const StorageBudget& b) {
  if (b.total_bytes == 0) return std::unexpected(budget_config_error("storage_budget.total_bytes", "must be nonzero"));
  struct Check {
    StaticText field;
    std::uint64_t value;
  };
  // The block cache pool may be zero; every other limit must not.
  const Check checks[] = {
      {"storage_budget.table_reader_bytes", b.table_reader_bytes},
      {"storage_budget.active_mutable_bytes", b.active_mutable_bytes},
      {"storage_budget.frozen_mutable_bytes", b.frozen_mutable_bytes},
      {"storage_budget.maintenance_queue_bytes", b.maintenance_queue_bytes},
      {"storage_budget.generated_artifact_bytes", b.generated_artifact_bytes},
      {"storage_budget.manifest_catalog_bytes", b.manifest_catalog_bytes},
      {"storage_budget.max_open_readers", b.max_open_readers},
      {"storage_budget.max_frozen_tables", b.max_frozen_tables},
      {"storage_budget.max_pending_maintenance_tasks", b.max_pending_maintenance_tasks},
  };
  for (const auto& c : checks) {
    if (c.value == 0) return std::unexpected(budget_config_error(c.field, "must be nonzero"));
  }
  // Going through the pool numbers rather than the list above also brings in the block cache,
  // which that list leaves out.
  std::uint64_t sum = 0;
  for (int p = 0; p < kBudgetPoolCount; ++p) {
    std::uint64_t v = pool_byte_limit(b, static_cast<BudgetPool>(p));
    // A wrapped sum could look small and pass the comparison below: two pools of 2^63 bytes would
    // add up to 0.
    if (__builtin_add_overflow(sum, v, &sum)) {
      return std::unexpected(budget_config_error("storage_budget.total_bytes", "pool byte sum overflowed"));
    }
  }
  if (sum > b.total_bytes) {
    return std::unexpected(budget_config_error("storage_budget.total_bytes", "pool byte sum exceeds total"));
  }
  return {};
}

std::expected<StorageBudget, LifecycleError> build_storage_budget(const StorageBudget& values) {
  if (auto ok = validate_storage_budget(values); !ok) return std::unexpected(ok.error());
  return values;
}

// `reason` is used only when a limit is exceeded; the two overflow refusals carry their own text.
std::expected<void, LifecycleError> add_budget_usage(const StorageBudget& budget, const BudgetUsage& usage,
                                                     BudgetPool pool, std::uint64_t bytes, std::uint64_t count,
                                                     StaticText reason) {
  auto i = static_cast<std::size_t>(pool);
  std::uint64_t new_bytes = 0;
  std::uint64_t new_count = 0;
  if (__builtin_add_overflow(usage.used_bytes[i], bytes, &new_bytes)) {
    return std::unexpected(budget_exceeded(budget, usage, pool, bytes, count, "budget byte accounting overflow"));
  }
  if (__builtin_add_overflow(usage.used_count[i], count, &new_count)) {
    return std::unexpected(budget_exceeded(budget, usage, pool, bytes, count, "budget count accounting overflow"));
  }
  auto count_limit = pool_count_limit(budget, pool);
  // Both limits are inclusive and must hold together. With 1023 tasks recorded against a count
  // limit of 1024, one more fits and two are refused, even if the bytes would fit.
  if (new_bytes <= pool_byte_limit(budget, pool) && (!count_limit || new_count <= *count_limit)) return {};
  return std::unexpected(budget_exceeded(budget, usage, pool, bytes, count, reason));
}

}  // namespace velmor::storage
