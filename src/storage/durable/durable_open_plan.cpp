// The checks of a durable open plan, in the order the open needs them; the
// first failure is returned and nothing is opened.

#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/lifecycle/lifecycle_config.h"

namespace velmor::storage {
namespace {

// Returning std::unexpected rather than a full result lets a check return this directly, whatever
// value type its std::expected carries.
std::unexpected<LifecycleError> plan_error(StaticText reason) {
  return std::unexpected(LifecycleError{LifecycleError::InvalidOpenPlan{reason}});
}

// Builds the branch runtime's own error first and then converts it, so a bad limit takes the same
// mapping as other converted branch runtime errors and keeps the field name.
std::unexpected<LifecycleError> branch_limit(StaticText field, StaticText reason) {
  return std::unexpected(
      lifecycle_error_from_branch_runtime_error(BranchRuntimeError{BranchRuntimeError::InvalidConfig{field, reason}}));
}

std::unexpected<LifecycleError> wal_config(StaticText field) {
  return std::unexpected(lifecycle_error_from_wal_service_error(WalServiceError{WalServiceError::InvalidConfig{field}}));
}

}  // namespace

std::expected<void, LifecycleError> validate_durable_open_plan(const DurableOpenPlan& plan) {
  if (auto ok = validate_lifecycle_config(plan.facts.config); !ok) return ok;
  const std::string& codec = plan.codec_id;
  if (codec.empty()) return plan_error("codec id must not be empty");
  if (codec.size() > 128) return plan_error("codec id is too long");
  // A std::string can hold embedded nulls and size() counts them, so neither length check above
  // catches one.
  if (codec.find('\0') != std::string::npos) return plan_error("codec id must not contain null bytes");
  const StorageMode mode = plan.facts.storage_mode;
  // Must come before the general cache refusal below, which would otherwise hide this reason:
  // Cache with Lossy stops here, while Cache with None passes and is refused there.
  if (mode == StorageMode::Cache && plan.facts.recovery_fallback != RecoveryFallback::None) {
    return plan_error("cache mode cannot request durable recovery fallback");
  }
  // The test is one-way: the flag set without a Lossy fallback is accepted.
  if (plan.facts.recovery_fallback == RecoveryFallback::Lossy && !plan.lossy_recovery_enabled) {
    return plan_error("lossy recovery must be enabled explicitly");
  }
  if (mode == StorageMode::Cache) return plan_error("durable local assembly requires durable local storage mode");
  if (plan.codec_id != plan.wal_codec_id) return plan_error("durable open plan codec must match WAL codec");

  const BranchRuntimeLimits& b = plan.branch_limits;
  if (b.max_level_count == 0) return branch_limit("max_level_count", "must be nonzero");
  // The bound is inclusive: 256 passes and 257 is refused.
  if (b.max_level_count > 256) return branch_limit("max_level_count", "must fit in BranchLevel");
  if (b.max_inherited_layers == 0) return branch_limit("max_inherited_layers", "must be nonzero");
  if (b.max_frozen_tables == 0) return branch_limit("max_frozen_tables", "must be nonzero");
  if (b.active_rotation_bytes == 0) return branch_limit("active_rotation_bytes", "must be nonzero");

  if (auto ok = validate_commit_limits(plan.commit_limits); !ok) {
    return std::unexpected(lifecycle_error_from_commit_error(ok.error()));
  }
  if (plan.wal_segment_size < kMinWalSegmentSize) return wal_config("segment_size");
  // Together with the equality check above, this leaves kWalIdentityCodec as the one accepted
  // value for both ids. Two matching but different ids pass that check and fail here as a WAL
  // config error.
  if (plan.wal_codec_id != kWalIdentityCodec) return wal_config("codec_id");
  return {};
}

}  // namespace velmor::storage
