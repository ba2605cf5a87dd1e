/*
 * Builds and checks lifecycle configurations. Both constructors start from the struct's defaults
 * and go through validate_lifecycle_config, which stops at the first offending key, so a
 * configuration with several mistakes reports them one at a time. The WAL growth and write
 * throttle limits are checked only while their policy is enabled.
 */
#include "storage/lifecycle/lifecycle_config.h"

#include "core/panic.h"

namespace velmor::storage {
namespace {

std::unexpected<LifecycleError> config_error(StaticText field, StaticText reason) {
  return std::unexpected(LifecycleError{LifecycleError::InvalidConfig{field, reason}});
}

}  // namespace

LifecycleConfig default_lifecycle_config() {
  LifecycleConfig config;
  // Invalid defaults can come only from the program itself, not from a caller's input, hence a
  // panic where new_lifecycle_config returns an error.
  if (!validate_lifecycle_config(config)) velmor::panic("default lifecycle configuration is valid");
  return config;
}

std::expected<void, LifecycleError> validate_lifecycle_config(const LifecycleConfig& c) {
  if (c.quiescence_debounce_millis == 0) return config_error("quiescence_debounce_millis", "must be nonzero");
  if (c.low_tier_debt_threshold_objects == 0) {
    return config_error("low_tier_debt_threshold_objects", "must be nonzero");
  }
  if (c.max_maintenance_queue_depth == 0) return config_error("max_maintenance_queue_depth", "must be nonzero");
  if (c.max_recovery_faults == 0) return config_error("max_recovery_faults", "must be nonzero");

  // The budget's own error is passed on unchanged, so it need not be an InvalidConfig like the
  // other refusals here.
  if (auto ok = validate_storage_budget(c.storage_budget); !ok) return std::unexpected(ok.error());

  // A disabled policy may hold zeros. Code that switches it on later must validate again.
  if (c.wal_growth.enabled) {
    constexpr StaticText kWal = "must be nonzero when WAL growth policy is enabled";
    if (c.wal_growth.max_retained_wal_bytes == 0) return config_error("max_retained_wal_bytes", kWal);
    if (c.wal_growth.max_retained_wal_segments == 0) return config_error("max_retained_wal_segments", kWal);
    // An absent commit limit is accepted, but a present one of 0 is refused. The compaction limit
    // below follows the same rule.
    if (c.wal_growth.max_commits_since_checkpoint && *c.wal_growth.max_commits_since_checkpoint == 0) {
      return config_error("max_commits_since_checkpoint", kWal);
    }
    if (c.wal_growth.max_total_wal_bytes == 0) return config_error("max_total_wal_bytes", kWal);
  }

  if (c.compaction_max_bytes_per_task && *c.compaction_max_bytes_per_task == 0) {
    return config_error("compaction_io_policy.max_bytes_per_task", "must be nonzero");
  }

  const auto& t = c.write_throttle;
  if (t.enabled) {
    constexpr StaticText kThrottle = "must be nonzero when the write throttle is enabled";
    // The ratio is in thousandths and must stay below the whole: the default 700 is 70 percent,
    // 999 is the highest accepted value and 1000 is refused.
    if (t.soft_ratio_permille < 1 || t.soft_ratio_permille > 999) {
      return config_error("write_throttle_soft_ratio_permille", "must be in 1..1000 when the write throttle is enabled");
    }
    if (t.max_delay_millis == 0) return config_error("write_throttle_max_delay_millis", kThrottle);
    // Equal bounds are allowed. Since min is nonzero and no larger than max, max needs no zero
    // check of its own.
    if (t.min_rate == 0 || t.min_rate > t.max_rate) {
      return config_error("write_throttle_rate_bounds", "min rate must be nonzero and not exceed max rate");
    }
    if (t.max_graded_delay_millis == 0) return config_error("write_throttle_max_graded_delay_millis", kThrottle);
  }
  return {};
}

std::expected<LifecycleConfig, LifecycleError> new_lifecycle_config(std::uint64_t max_maintenance_queue_depth,
                                                                    std::uint64_t max_recovery_faults,
                                                                    bool lossy_recovery_enabled) {
  // Fields without a parameter keep their defaults, so a refusal here normally concerns the queue
  // depth or the fault limit, where 0 is rejected.
  LifecycleConfig config;
  config.max_maintenance_queue_depth = max_maintenance_queue_depth;
  config.max_recovery_faults = max_recovery_faults;
  config.lossy_recovery_enabled = lossy_recovery_enabled;
  if (auto ok = validate_lifecycle_config(config); !ok) return std::unexpected(ok.error());
  return config;
}

}  // namespace velmor::storage
