#pragma once
// OpenOptions: what the engine passes when it opens storage. They are
// validated first, before any file is touched or any memory reserved.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "storage/errors/storage_api_error.h"
#include "storage/lifecycle/durability.h"

namespace velmor::storage {

enum class OpenMode : std::uint8_t {
  DurableLocalStandard = 0,
  DurableLocalAlways = 1,
  Cache = 2,
};

// The mode of a local database opened with `durability`: Standard or Always;
// nothing for a durability no database is opened with.
std::optional<OpenMode> durable_local_mode(Durability durability);

struct WalGrowthLimits {
  std::uint64_t max_retained_wal_bytes = 0;
  std::uint64_t max_retained_wal_segments = 0;
  std::uint64_t max_commits_since_checkpoint = 0;

  friend bool operator==(const WalGrowthLimits&, const WalGrowthLimits&) = default;
};

// The WAL growth policy the caller asks for: the storage default, disabled,
// or explicit limits (which enable the policy).
struct WalGrowthOverride {
  enum class Kind : std::uint8_t { Default = 0, Disabled = 1, Explicit = 2 };
  Kind kind = Kind::Default;
  WalGrowthLimits limits;  // Explicit only

  static WalGrowthOverride disabled() { return {Kind::Disabled, {}}; }
  static WalGrowthOverride explicit_limits(WalGrowthLimits l) { return {Kind::Explicit, l}; }
};

struct OpenOptions {
  // An explicit memory budget in bytes; else derived from the host when
  // `derive_budget_from_host` is set; else the fixed 512 MiB default.
  std::optional<std::uint64_t> memory_budget;
  bool derive_budget_from_host = false;
  std::optional<std::uint64_t> wal_segment_size;
  WalGrowthOverride wal_growth;
  std::optional<std::uint32_t> data_block_bytes;
  std::uint64_t background_worker_count = 4;
  std::uint64_t background_scheduler_queue_depth = 4096;
  std::uint64_t background_max_tasks_per_wake = 32;
  std::chrono::nanoseconds background_max_runtime_per_wake = std::chrono::milliseconds(250);
  bool strict_recovery = true;
  // Runs background maintenance inline on calling threads, without workers.
  bool background_inline = false;
  OpenMode mode = OpenMode::Cache;
  // How many commit versions of history behind a branch's newest one stay
  // readable; older versions may be dropped by compaction. None (the
  // engine's setting): every version is kept.
  std::optional<std::uint64_t> retained_history_window;
};

// The checks of the open options, in the order the open entry points need
// them; the first fault is returned and nothing is opened.
std::expected<void, StorageApiError> validate_storage_config(const OpenOptions& options);

}  // namespace velmor::storage
