#pragma once
// LifecycleFacts: the checked description of a runtime to build, the result
// of the budget derivation and the first part of a durable open plan.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "storage/errors/lifecycle_enums.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/lifecycle_config.h"

namespace velmor::storage {


enum class RecoveryFallback : std::uint8_t { None = 0, Lossy = 1 };

enum class BudgetSource : std::uint8_t { Explicit = 0, DerivedFromHost = 1, FixedDefault = 2 };

struct LifecycleFacts {
  LifecycleConfig config;
  std::string codec_id;
  RecoveryFallback recovery_fallback = RecoveryFallback::None;
  StorageMode storage_mode = StorageMode::Cache;
  // Where the budget came from, its total and the usable host memory used
  // (meaningful for DerivedFromHost only).
  BudgetSource budget_source = BudgetSource::FixedDefault;
  std::uint64_t budget_total_bytes = 0;
  std::uint64_t usable_host_bytes = 0;
};

inline constexpr std::string_view kLifecycleCodecId = "identity";

// 1 to 128 bytes without a zero byte; length is examined before content.
std::expected<std::string, LifecycleError> validate_codec_id(std::string_view codec_id);

std::expected<LifecycleFacts, LifecycleError> build_lifecycle_facts(StorageMode storage_mode,
                                                                    const LifecycleConfig& config,
                                                                    RecoveryFallback recovery_fallback,
                                                                    std::string_view codec_id);

// The facts checks again on already-built facts (assembly repeats them).
std::expected<void, LifecycleError> check_lifecycle_facts(const LifecycleFacts& facts);

// The facts checks, then: the storage mode must be cache.
std::expected<void, LifecycleError> validate_cache_lifecycle_facts(const LifecycleFacts& facts);

}  // namespace velmor::storage
