#pragma once
// The storage memory budget: a total split into seven pools plus three count
// limits, and the pure fit test that every reservation and rotation check
// runs against recorded usage. Checks never record usage themselves.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "storage/errors/lifecycle_enums.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/base/static_text.h"

namespace velmor::storage {

struct StorageBudget {
  std::uint64_t total_bytes = 0;
  std::uint64_t block_cache_bytes = 0;
  std::uint64_t table_reader_bytes = 0;
  std::uint64_t active_mutable_bytes = 0;
  std::uint64_t frozen_mutable_bytes = 0;
  std::uint64_t maintenance_queue_bytes = 0;
  std::uint64_t generated_artifact_bytes = 0;
  std::uint64_t manifest_catalog_bytes = 0;
  std::uint32_t max_open_readers = 0;
  std::uint32_t max_frozen_tables = 0;
  std::uint32_t max_pending_maintenance_tasks = 0;

  friend bool operator==(const StorageBudget&, const StorageBudget&) = default;
};

inline constexpr std::uint64_t kDefaultBudgetTotalBytes = 536870912;  // 512 MiB

// The fixed default budget (512 MiB); its pools sum to 497 MiB.
StorageBudget default_storage_budget();

// Byte limit of a pool, and its count limit (TableReader, FrozenMutable and
// MaintenanceQueue have one; the others none).
std::uint64_t pool_byte_limit(const StorageBudget& budget, BudgetPool pool);
std::optional<std::uint64_t> pool_count_limit(const StorageBudget& budget, BudgetPool pool);

std::expected<void, LifecycleError> validate_storage_budget(const StorageBudget& budget);
std::expected<StorageBudget, LifecycleError> build_storage_budget(const StorageBudget& values);

// Recorded usage of every pool, in pool order.
struct BudgetUsage {
  std::array<std::uint64_t, kBudgetPoolCount> used_bytes{};
  std::array<std::uint64_t, kBudgetPoolCount> used_count{};
};

// Whether `bytes` and `count` more fit `pool` on top of `usage`.
std::expected<void, LifecycleError> add_budget_usage(const StorageBudget& budget, const BudgetUsage& usage,
                                                     BudgetPool pool, std::uint64_t bytes, std::uint64_t count,
                                                     StaticText reason);

}  // namespace velmor::storage
