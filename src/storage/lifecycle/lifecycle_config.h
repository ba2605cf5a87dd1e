#pragma once
// LifecycleConfig: the runtime's own tuning record (WAL growth policy, write
// throttle, maintenance queue and fault limits, the storage budget). It
// always starts from the fixed default and is validated again wherever a
// runtime is assembled; every refusal names the offending key.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/storage_budget.h"

namespace velmor::storage {

struct WalGrowthPolicyConfig {
  bool enabled = true;
  std::uint64_t max_retained_wal_bytes = 268435456;  // 256 MiB
  std::uint64_t max_retained_wal_segments = 64;
  std::uint64_t max_total_wal_bytes = 1073741824;  // 1 GiB
  std::optional<std::uint64_t> max_commits_since_checkpoint;

  friend bool operator==(const WalGrowthPolicyConfig&, const WalGrowthPolicyConfig&) = default;
};

// The first WAL growth limit a log passed, if any.
enum class WalGrowthTrigger : std::uint8_t { RetainedBytes, RetainedSegments, CommitsSinceCheckpoint, None };

struct WriteThrottleConfig {
  bool enabled = true;
  std::uint64_t max_delay_millis = 20;
  std::uint64_t max_rate = 16777216;  // bytes per second
  std::uint64_t min_rate = 16384;
  std::uint64_t max_graded_delay_millis = 250;
  std::uint16_t soft_ratio_permille = 700;

  friend bool operator==(const WriteThrottleConfig&, const WriteThrottleConfig&) = default;
};

struct LifecycleConfig {
  WalGrowthPolicyConfig wal_growth;
  std::optional<std::uint64_t> compaction_max_bytes_per_task;
  std::optional<std::uint32_t> data_block_bytes;
  WriteThrottleConfig write_throttle;
  std::uint64_t max_maintenance_queue_depth = 1024;
  std::uint64_t max_recovery_faults = 64;
  StorageBudget storage_budget = default_storage_budget();
  std::uint64_t quiescence_debounce_millis = 1000;
  std::uint64_t low_tier_debt_threshold_objects = 16;
  bool lossy_recovery_enabled = false;
  // See OpenOptions::retained_history_window.
  std::optional<std::uint64_t> retained_history_window;

  friend bool operator==(const LifecycleConfig&, const LifecycleConfig&) = default;
};

// The defaults, validated; an invalid default is a defect.
LifecycleConfig default_lifecycle_config();

std::expected<void, LifecycleError> validate_lifecycle_config(const LifecycleConfig& config);

// The defaults with the given queue depth, fault limit and lossy recovery
// permission, validated.
std::expected<LifecycleConfig, LifecycleError> new_lifecycle_config(std::uint64_t max_maintenance_queue_depth,
                                                                    std::uint64_t max_recovery_faults,
                                                                    bool lossy_recovery_enabled);

}  // namespace velmor::storage
