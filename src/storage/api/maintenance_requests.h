#pragma once
// On-demand maintenance: the caller names an action and, for some actions, a
// branch; the runtime checks the pair, runs the action at once on the calling
// thread (never waiting for background workers) and returns a report. Queued
// actions that cannot start yet stay queued and are answered "was deferred".
// A kind the runtime cannot run is answered with a report, not refused.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/api/storage_runtime.h"

namespace velmor::storage {

enum class MaintenanceRequestKind : std::uint8_t {
  Checkpoint = 0,
  Flush = 1,
  Compaction = 2,
  Materialization = 3,
  Retention = 4,
  SnapshotPruning = 5,
  Reclaim = 6,
  Quarantine = 7,
  Purge = 8,
  Repair = 9,
  WalGrowthPolicy = 10,
};

struct MaintenanceRequest {
  std::optional<BranchId> branch;
  MaintenanceRequestKind kind = MaintenanceRequestKind::Checkpoint;
};

struct WalGrowthReport {
  std::optional<WalGrowthDecision> decision;  // absent where no policy applies (a cache runtime)
  WalGrowthTrigger trigger = WalGrowthTrigger::None;
  bool failure_present = false;
  std::optional<std::string_view> error_code;
  std::optional<StorageErrorClass> error_class;
  std::array<std::uint64_t, 3> figures{};
};

struct MaintenanceReport {
  std::optional<std::array<std::uint64_t, 3>> checkpoint;
  std::vector<std::string> objects;
  std::optional<WalGrowthReport> wal_growth;
  std::optional<std::string_view> message;
  std::uint64_t objects_affected = 0;
  std::uint64_t bytes_reclaimed = 0;
  std::uint64_t state_changes = 0;
  std::uint64_t checkpoint_extra = 0;
  std::optional<std::string_view> error_code;
  std::uint8_t error_class = kNoStorageErrorClass;
  std::optional<BranchId> branch;
  bool checkpoint_published = false;
  MaintenanceOutcome outcome = MaintenanceOutcome::Nothing;
  MaintenanceRequestKind kind = MaintenanceRequestKind::Checkpoint;
};

// A new report from a finished pass.
MaintenanceReport build_maintenance_report(const MaintenanceRequest& request, const MaintenancePassReport& pass);

std::expected<MaintenanceReport, StorageApiError> run_maintenance(const StorageRuntime& runtime,
                                                                  const MaintenanceRequest& request);

}  // namespace velmor::storage
