#include "storage/lifecycle/open_options.h"

namespace velmor::storage {
namespace {

std::unexpected<StorageApiError> unsupported(StaticText capability, StaticText reason) {
  return std::unexpected(StorageApiError{StorageApiError::UnsupportedCapability{capability, reason}});
}

}  // namespace

std::expected<void, StorageApiError> validate_storage_config(const OpenOptions& o) {
  if (o.data_block_bytes && (*o.data_block_bytes < 4096 || *o.data_block_bytes > 1048576)) {
    return invalid_api_argument("data_block_bytes", "data block byte target must be within 4 KiB..=1 MiB");
  }
  if (o.wal_growth.kind == WalGrowthOverride::Kind::Explicit) {
    const auto& l = o.wal_growth.limits;
    if (l.max_retained_wal_bytes == 0) {
      return invalid_api_argument("max_retained_wal_bytes", "WAL growth byte limit must be greater than zero");
    }
    if (l.max_retained_wal_segments == 0) {
      return invalid_api_argument("max_retained_wal_segments", "WAL growth segment limit must be greater than zero");
    }
    if (l.max_commits_since_checkpoint == 0) {
      return invalid_api_argument("max_commits_since_checkpoint", "WAL growth commit limit must be greater than zero");
    }
  }
  if (o.background_worker_count == 0) {
    return invalid_api_argument("background_worker_count", "background maintenance worker count must be greater than zero");
  }
  if (o.background_scheduler_queue_depth == 0) {
    return invalid_api_argument("background_scheduler_queue_depth",
                    "background maintenance scheduler queue depth must be greater than zero");
  }
  if (o.background_max_tasks_per_wake == 0) {
    return invalid_api_argument("background_max_tasks_per_wake",
                    "background maintenance max tasks per wake must be greater than zero");
  }
  if (o.background_max_runtime_per_wake <= std::chrono::nanoseconds::zero()) {
    return invalid_api_argument("background_max_runtime_per_wake",
                    "background maintenance max runtime per wake must be greater than zero");
  }
  if (o.wal_segment_size && *o.wal_segment_size < 1024) {
    return invalid_api_argument("wal_segment_size", "test WAL segment size is invalid");
  }
  if (o.retained_history_window && *o.retained_history_window == 0) {
    return invalid_api_argument("retained_history_window", "retained history window must be greater than zero");
  }
  switch (o.mode) {
    case OpenMode::Cache:
      if (!o.strict_recovery) {
        return invalid_api_argument("strict_recovery", "cache mode cannot request lossy durable recovery fallback");
      }
      return {};
    case OpenMode::DurableLocalStandard:
    case OpenMode::DurableLocalAlways:
      return {};
  }
  // A value outside the three modes cannot be opened by anything.
  return unsupported("mode", "open mode is not supported");
}

std::optional<OpenMode> durable_local_mode(Durability durability) {
  switch (durability) {
    case Durability::Standard: return OpenMode::DurableLocalStandard;
    case Durability::Always: return OpenMode::DurableLocalAlways;
    case Durability::NotDurable:
    case Durability::Uncertain: break;
  }
  return std::nullopt;
}

}  // namespace velmor::storage
