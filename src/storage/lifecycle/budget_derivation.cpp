/*
 * Resolves the open options into checked lifecycle facts in a fixed order: mode, base
 * configuration, budget total, split into pools, WAL growth, block size, facts. The total comes
 * from the explicit option first, then from host memory if asked for, and otherwise the fixed
 * default budget is taken unsplit. Each stage writes into one configuration, which is validated
 * again after the changes, and the first failure ends the derivation as a StorageApiError. The
 * facts also record where the budget came from.
 */
#include "storage/lifecycle/budget_derivation.h"

#include <string>

#include "core/log.h"
#include "core/panic.h"
#include "storage/errors/api_conversions.h"

namespace velmor::storage {
namespace {

constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::uint64_t kMaxHostDerivedTotal = 8589934592;  // 8 GiB

// t * num / den in 128-bit arithmetic, rounded down.
std::uint64_t share(std::uint64_t t, std::uint64_t num, std::uint64_t den) {
  // The product can exceed 64 bits for a large t, so it is formed in 128 bits. Callers pass num
  // below den, so the result never exceeds t and fits the cast back.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t) * num / den);
}

StorageMode facts_mode_of(OpenMode mode) {
  switch (mode) {
    case OpenMode::Cache: return StorageMode::Cache;
    case OpenMode::DurableLocalStandard: return StorageMode::DurableLocalStandard;
    case OpenMode::DurableLocalAlways: return StorageMode::DurableLocalAlways;
    default: break;
  }
  // Reached only if a mode slips past validation, so it is treated as a broken invariant and not
  // as an error for the caller.
  velmor::panic("internal error: entered unreachable code: unsupported modes are rejected during validation");
}

}  // namespace

std::uint64_t host_derived_budget_total(std::uint64_t usable) {
  // The threshold is the last value whose quarter still rounds down to 1 MiB: 4194307 / 4 is
  // 1048576, and 4194308 / 4 is 1048577. The total therefore never falls below 1 MiB, even for 0
  // usable bytes. The cap takes hold above 32 GiB: 64 GiB would give 16 GiB and is cut to 8.
  std::uint64_t total = usable > 4194307 ? usable / 4 : kMebibyte;
  return total > kMaxHostDerivedTotal ? kMaxHostDerivedTotal : total;
}

std::expected<StorageBudget, LifecycleError> split_storage_budget(std::uint64_t t, StorageMode mode) {
  StorageBudget b;
  b.total_bytes = t;
  // The cache shares add up to 98% of the total: 1000 bytes split into 20, 180, 400, 160, 20, 180
  // and 20, which is 980. As each share rounds down, the pools together cannot exceed the total.
  if (mode == StorageMode::Cache) {
    b.block_cache_bytes = t / 50;
    b.table_reader_bytes = share(t, 18, 100);
    b.active_mutable_bytes = share(t, 40, 100);
    b.frozen_mutable_bytes = share(t, 16, 100);
    b.maintenance_queue_bytes = t / 50;
    b.generated_artifact_bytes = share(t, 18, 100);
    b.manifest_catalog_bytes = t / 50;
  } else {
    // The durable shares add up to 497/512 of the total: 512 bytes give 240, 32, 64, 80, 1, 64 and
    // 16. Anyone raising one share has to keep the sum within the total.
    b.block_cache_bytes = share(t, 15, 32);
    b.table_reader_bytes = t / 16;
    b.active_mutable_bytes = t / 8;
    b.frozen_mutable_bytes = share(t, 5, 32);
    b.maintenance_queue_bytes = t / 512;
    b.generated_artifact_bytes = t / 8;
    b.manifest_catalog_bytes = t / 32;
  }
  b.max_open_readers = 65536;
  b.max_frozen_tables = 1024;
  b.max_pending_maintenance_tasks = 1024;
  // A very small total can round a pool down to 0, so the split goes through the budget's own
  // checks and may come back as an error.
  return build_storage_budget(b);
}

std::expected<LifecycleFacts, StorageApiError> derive_storage_budget(const OpenOptions& options) {
  return derive_storage_budget(options, HostMemorySources{});
}

std::expected<LifecycleFacts, StorageApiError> derive_storage_budget(const OpenOptions& options,
                                                                     const HostMemorySources& host_sources) {
  // Lifecycle errors leave this function through here, converted to the API's error type.
  auto fail = [](LifecycleError e) { return std::unexpected(storage_api_error_from_lifecycle(std::move(e))); };

  const StorageMode mode = facts_mode_of(options.mode);

  LifecycleConfig config;
  if (options.strict_recovery) {
    config = default_lifecycle_config();
  } else {
    const LifecycleConfig defaults = default_lifecycle_config();
    // Keeps the default queue depth and fault limit and changes only the last argument, so the two
    // recovery modes differ in nothing else here.
    auto lossy = new_lifecycle_config(defaults.max_maintenance_queue_depth, defaults.max_recovery_faults, true);
    if (!lossy) return fail(lossy.error());
    config = *lossy;
  }

  BudgetSource source = BudgetSource::FixedDefault;
  std::uint64_t usable_host = 0;
  std::optional<std::uint64_t> total;
  // An explicit budget wins even when a host-derived one was also asked for, and host memory is
  // then not read at all.
  if (options.memory_budget) {
    total = *options.memory_budget;
    source = BudgetSource::Explicit;
  } else if (options.derive_budget_from_host) {
    HostMemory host = detect_host_memory(host_sources);
    std::optional<std::uint64_t> usable;
    if (host.available_bytes && host.limit_bytes) {
      // The tighter figure counts: 6 GiB available under a 2 GiB limit gives 2 GiB usable and a
      // total of 512 MiB. If only one figure is known it is used alone; if neither is, total stays
      // empty and the fixed default applies.
      usable = std::min(*host.available_bytes, *host.limit_bytes);
    } else if (host.available_bytes) {
      usable = host.available_bytes;
    } else {
      usable = host.limit_bytes;
    }
    if (usable) {
      usable_host = *usable;
      total = host_derived_budget_total(usable_host);
      source = BudgetSource::DerivedFromHost;
      const std::string total_text = std::to_string(*total);
      const std::string usable_text = std::to_string(usable_host);
      log_event(LogLevel::Debug, "velmor_storage::api::runtime::open_close",
                "storage memory budget derived from host memory",
                {{"total_bytes", total_text}, {"usable_host_bytes", usable_text}});
    }
  }

  StorageBudget budget = default_storage_budget();
  if (total) {
    auto split = split_storage_budget(*total, mode);
    if (!split) return fail(split.error());
    budget = *split;
  }
  // Covers the default budget too, which has not been through split_storage_budget.
  if (auto ok = validate_storage_budget(budget); !ok) return fail(ok.error());
  config.storage_budget = budget;
  if (auto ok = validate_lifecycle_config(config); !ok) return fail(ok.error());

  // WAL growth policy; the total WAL byte limit is the same in every case.
  config.wal_growth = WalGrowthPolicyConfig{};
  // The policy starts from its defaults, so each case sets only the fields it changes.
  switch (options.wal_growth.kind) {
    case WalGrowthOverride::Kind::Default: break;
    case WalGrowthOverride::Kind::Disabled: config.wal_growth.enabled = false; break;
    case WalGrowthOverride::Kind::Explicit: {
      const auto& l = options.wal_growth.limits;
      constexpr StaticText kWal = "must be nonzero when WAL growth policy is enabled";
      // The limits are checked one by one so that the error names the offending field; if several
      // are zero, the first in this order is reported.
      if (l.max_retained_wal_bytes == 0) return fail(LifecycleError{LifecycleError::InvalidConfig{"max_retained_wal_bytes", kWal}});
      if (l.max_retained_wal_segments == 0) return fail(LifecycleError{LifecycleError::InvalidConfig{"max_retained_wal_segments", kWal}});
      if (l.max_commits_since_checkpoint == 0) return fail(LifecycleError{LifecycleError::InvalidConfig{"max_commits_since_checkpoint", kWal}});
      config.wal_growth.enabled = true;
      config.wal_growth.max_retained_wal_bytes = l.max_retained_wal_bytes;
      config.wal_growth.max_retained_wal_segments = l.max_retained_wal_segments;
      config.wal_growth.max_commits_since_checkpoint = l.max_commits_since_checkpoint;
      break;
    }
  }
  if (auto ok = validate_lifecycle_config(config); !ok) return fail(ok.error());

  if (options.data_block_bytes) {
    // Left untouched when the option is absent, so the configuration's own block size stays in
    // force.
    config.data_block_bytes = options.data_block_bytes;
    if (auto ok = validate_lifecycle_config(config); !ok) return fail(ok.error());
  }

  config.retained_history_window = options.retained_history_window;
  // Follows the same option as the configuration chosen at the top, so the fallback and the
  // configuration agree.
  const RecoveryFallback fallback = options.strict_recovery ? RecoveryFallback::None : RecoveryFallback::Lossy;
  auto facts = build_lifecycle_facts(mode, config, fallback, kLifecycleCodecId);
  if (!facts) return fail(facts.error());
  // The origin of the budget is added after the build. The total is read from the budget itself,
  // so it is also right for the fixed default, while the usable host bytes stay 0 unless the
  // budget was derived from the host.
  facts->budget_source = source;
  facts->budget_total_bytes = budget.total_bytes;
  facts->usable_host_bytes = usable_host;
  return std::move(*facts);
}

}  // namespace velmor::storage
