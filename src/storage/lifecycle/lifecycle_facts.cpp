/*
 * Turns the inputs for a runtime into a checked LifecycleFacts value, or the first error found.
 * The build function, the re-check of existing facts and the cache-specific check all go through
 * one shared check, so they agree on what is valid. The cache check adds its mode test last.
 * Nothing here keeps state between calls.
 */
#include "storage/lifecycle/lifecycle_facts.h"

namespace velmor::storage {
namespace {

std::unexpected<LifecycleError> facts_plan_error(StaticText reason) {
  return std::unexpected(LifecycleError{LifecycleError::InvalidOpenPlan{reason}});
}

std::expected<void, LifecycleError> check_facts(StorageMode mode, const LifecycleConfig& config,
                                                RecoveryFallback fallback, std::string_view codec_id) {
  // Order decides which error is reported: the config, then the codec id, then the fallback rules.
  // Cache mode with Lossy gets the cache message even when the config also leaves lossy recovery
  // disabled.
  if (auto ok = validate_lifecycle_config(config); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_codec_id(codec_id); !ok) return std::unexpected(ok.error());
  if (mode == StorageMode::Cache && fallback == RecoveryFallback::Lossy) {
    return facts_plan_error("cache mode cannot request durable recovery fallback");
  }
  if (fallback == RecoveryFallback::Lossy && !config.lossy_recovery_enabled) {
    return facts_plan_error("lossy recovery must be enabled explicitly");
  }
  return {};
}

}  // namespace

std::expected<std::string, LifecycleError> validate_codec_id(std::string_view codec_id) {
  if (codec_id.empty()) return facts_plan_error("codec id must not be empty");
  // The limit counts bytes and is inclusive: 128 passes and 129 is refused before the content is
  // scanned.
  if (codec_id.size() > 128) return facts_plan_error("codec id is too long");
  if (codec_id.find('\0') != std::string_view::npos) return facts_plan_error("codec id must not contain null bytes");
  return std::string(codec_id);
}

std::expected<LifecycleFacts, LifecycleError> build_lifecycle_facts(StorageMode storage_mode,
                                                                    const LifecycleConfig& config,
                                                                    RecoveryFallback recovery_fallback,
                                                                    std::string_view codec_id) {
  if (auto ok = check_facts(storage_mode, config, recovery_fallback, codec_id); !ok) {
    return std::unexpected(ok.error());
  }
  // The budget fields are not filled in here; they keep FixedDefault and zero totals until a
  // caller sets them.
  LifecycleFacts facts;
  facts.config = config;
  facts.codec_id = std::string(codec_id);
  facts.recovery_fallback = recovery_fallback;
  facts.storage_mode = storage_mode;
  return facts;
}

std::expected<void, LifecycleError> check_lifecycle_facts(const LifecycleFacts& facts) {
  return check_facts(facts.storage_mode, facts.config, facts.recovery_fallback, facts.codec_id);
}

std::expected<void, LifecycleError> validate_cache_lifecycle_facts(const LifecycleFacts& facts) {
  if (auto ok = check_lifecycle_facts(facts); !ok) return ok;
  if (facts.storage_mode != StorageMode::Cache) {
    return facts_plan_error("cache lifecycle runtime requires cache storage mode");
  }
  return {};
}

}  // namespace velmor::storage
