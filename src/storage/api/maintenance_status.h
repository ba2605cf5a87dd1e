#pragma once
// Two read-only reports of the handle: the maintenance queue's status, and
// the storage footprint (memory and budget use, branch statistics, the
// timeline, levels and pressure of one branch, recovery health). Neither
// changes any state; both read under the runtime mutex.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/api/branch_timeline_api.h"
#include "storage/api/storage_runtime.h"
#include "storage/lifecycle/maintenance_queue.h"
#include "storage/lifecycle/recovery_health_status.h"
#include "storage/lifecycle/reclaim_report.h"

namespace velmor::storage {

struct RecentDeferralEntry {
  std::string_view kind_name;
  std::string_view message;
  std::optional<std::string_view> error_code;

  friend bool operator==(const RecentDeferralEntry&, const RecentDeferralEntry&) = default;
};

struct MaintenanceStatus {
  std::optional<std::uint64_t> running_task;
  std::uint64_t queued_tasks = 0;
  MaintenanceCounters counters;
  // The scheduler's seventh, first, second and third statistics words.
  std::array<std::uint64_t, 4> scheduler_stats{};
  std::array<std::optional<RecentDeferralEntry>, 4> recent_deferrals{};
};

std::expected<MaintenanceStatus, StorageApiError> maintenance_status(const StorageRuntime& runtime);

struct StorageFootprintRequest {
  std::optional<BranchId> branch;  // absent: the reserved all-0x01 branch
  bool audit = false;
};

// 0 below 80 % of the budget (or without charge or budget), 2 from 80 %, 4 above 100 %.
std::uint8_t budget_pressure_level(std::uint64_t charged, std::uint64_t total);

struct LifecycleSettings {
  std::array<std::uint8_t, 16> identity{};
  std::optional<std::uint64_t> budget_total;
  std::optional<std::uint64_t> queue_depth;
  StorageMode storage_mode = StorageMode::Cache;
};

struct BranchStatistics {
  std::optional<std::uint64_t> lowest;
  std::optional<std::uint64_t> highest;
  std::uint64_t counted = 0;
  std::uint64_t flagged = 0;  // deleted branches, not counted
};

struct LevelsSummary {
  std::vector<std::uint64_t> own_tables_per_level;
  std::vector<std::uint64_t> inherited_tables_per_level;
  std::uint64_t frozen_tables = 0;
  std::uint64_t active_rows = 0;
};


// Whether the footprint read the database manifest: only a durable runtime
// keeps one.
enum class FootprintManifest : std::uint8_t { Read, NotApplicable };

struct StorageFootprint {
  std::optional<std::uint64_t> commit_counter;
  std::optional<std::uint64_t> memory_in_use;
  std::optional<std::uint64_t> budget_charged;
  std::vector<PoolBytes> memory_pools;
  std::uint8_t budget_pressure = 0;
  // Durable-only groups: retention figures, audit head, database manifest.
  std::optional<std::array<std::uint64_t, 3>> durable_figures;
  std::optional<std::uint64_t> durable_extra;
  FootprintManifest manifest_status = FootprintManifest::NotApplicable;
  std::optional<LifecycleSettings> settings;
  std::optional<std::uint64_t> wal_segments;
  std::optional<std::uint64_t> wal_bytes;
  std::optional<std::string_view> recovery_error_code;
  std::optional<StorageErrorClass> recovery_error_class;
  BranchStatistics branches;
  std::optional<BranchTimelineSummary> timeline;
  bool audit_filled = false;  // the reclaim audit and statistics (durable only)
  std::optional<ReclaimReport> reclaim;  // durable only
  std::optional<MaintenanceStatus> maintenance;
  // In reported form: faults with their reported kinds, state and impact.
  ReportedRecoveryHealth recovery_health;
  LevelsSummary levels;
  BranchPressureSnapshot pressure;
  std::optional<BranchId> request_branch;
  std::optional<OpenMode> open_mode;  // absent for a handle no open described
  std::array<std::uint8_t, 2> closed{};
};

// Never fails on a closed handle (it answers with the closed footprint); on
// an open one only the branch listing's failure is returned.
std::expected<StorageFootprint, StorageApiError> storage_footprint(const StorageRuntime& runtime,
                                                                   const StorageFootprintRequest& request);

}  // namespace velmor::storage
