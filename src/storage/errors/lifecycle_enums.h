#pragma once
// The one-byte enumerations that lifecycle errors carry and that the budget,
// pressure, close and open logic share. Debug names are the enumerator names;
// display names are the words lifecycle texts print.

#include <cstdint>
#include <string_view>

namespace velmor::storage {

enum class StorageMode : std::uint8_t {
  Cache = 0,
  DurableLocalStandard = 1,
  DurableLocalAlways = 2,
};
std::string_view debug_name(StorageMode mode);
// "cache", "durable-local-standard", "durable-local-always"
std::string_view display_name(StorageMode mode);

// The write admission level that storage pressure imposes.
enum class WriteAdmission : std::uint8_t {
  None = 0,
  Background = 1,
  Urgent = 2,
  BlockMutatingAdmission = 3,
};
std::string_view debug_name(WriteAdmission admission);
// "healthy", "background", "urgent", "blocking"
std::string_view display_name(WriteAdmission admission);

// How hard a pressure presses, in WriteAdmission's numbering; ordered, so a
// greater severity compares greater.
enum class PressureSeverity : std::uint8_t { None = 0, Background = 1, Urgent = 2, Blocking = 3 };

enum class PressureReason : std::uint8_t {
  None = 0,
  ActiveMutableBytes = 1,
  FrozenBacklog = 2,
  LevelZeroTableBacklog = 3,
  NonZeroLevelTableBacklog = 4,
  InheritedLayerBacklog = 5,
  MaintenanceQueueBacklog = 6,
};
std::string_view debug_name(PressureReason reason);
// "no backlog", "active mutable byte pressure", "frozen table backlog", ...
std::string_view display_name(PressureReason reason);

enum class BudgetPool : std::uint8_t {
  BlockCache = 0,
  TableReader = 1,
  ActiveMutable = 2,
  FrozenMutable = 3,
  MaintenanceQueue = 4,
  GeneratedArtifact = 5,
  ManifestCatalog = 6,
};
inline constexpr int kBudgetPoolCount = 7;
std::string_view debug_name(BudgetPool pool);
// "block_cache", "table_reader", "active_mutable", "frozen_mutable",
// "maintenance_queue", "generated_artifact", "manifest_catalog"
std::string_view display_name(BudgetPool pool);

enum class ClosePhase : std::uint8_t {
  QuiesceCommits = 0,
  StopMaintenance = 1,
  DrainMaintenance = 2,
  SyncDurableState = 3,
  ReleaseGuards = 4,
  Closed = 5,
};
// Debug and display names are the same: "QuiesceCommits", ...
std::string_view debug_name(ClosePhase phase);
std::string_view display_name(ClosePhase phase);

// The layer whose error is the source of a lifecycle LowerLayer error.
enum class LowerLayerKind : std::uint8_t {
  Backend = 0,
  Layout = 1,
  Format = 2,
  Service = 3,
  TableRuntime = 4,
  BranchRuntime = 5,
  CommitRuntime = 6,
};
using LifecycleLayer = LowerLayerKind;
std::string_view debug_name(LowerLayerKind kind);
// "backend", "layout", "format", "service", "table-runtime", "branch-runtime", "commit-runtime"
std::string_view display_name(LowerLayerKind kind);

}  // namespace velmor::storage
