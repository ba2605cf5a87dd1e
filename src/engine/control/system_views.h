#pragma once
// The system views behind the commands ping, info, health, metrics, storage,
// describe and config_get, and the configuration key lookup. Each takes the
// database's SystemView (database.h: the view itself fails once the database
// is closed) and only reads. A view that takes a branch uses the named branch
// or, when none is named, the database's default branch.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error/engine_error.h"
#include "engine/control/open_facts.h"
#include "engine/control/scopes.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// Component states, serialised "healthy", "missing", "corrupt", "unavailable".
enum class ComponentStatus : std::uint8_t { Healthy = 0, Missing = 1, Corrupt = 2, Unavailable = 3 };
// "healthy", "degraded", "unhealthy".
enum class HealthStatus : std::uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2 };

std::string_view component_status_name(ComponentStatus status);
std::string_view health_status_name(HealthStatus status);

struct DatabaseInfo {
  std::string version;
  DatabaseTarget target = DatabaseTarget::Cache;
  bool created = false;
  bool durable = false;
  std::string default_branch;
  std::uint64_t branch_count = 0;  // active branches
  std::uint64_t space_count = 0;   // spaces of the named branch
  MemoryBudgetReport memory_budget;
  bool open = true;
};

// The control plane's facts for the health report.
struct ControlPlaneHealth {
  struct BranchCheck {
    std::string name;
    ComponentStatus state = ComponentStatus::Healthy;
    std::optional<std::uint64_t> space_count;  // when healthy
  };
  std::optional<BranchCheck> branch_check;  // absent when no branch was named
  std::string default_branch;
  std::uint64_t active_branches = 0;
  ComponentStatus identity = ComponentStatus::Healthy;
  ComponentStatus registry = ComponentStatus::Healthy;
  ComponentStatus branch_catalog = ComponentStatus::Healthy;
};

struct HealthReport {
  HealthStatus status = HealthStatus::Healthy;
  ComponentStatus identity = ComponentStatus::Healthy;
  ComponentStatus registry = ComponentStatus::Healthy;
  ComponentStatus branch_catalog = ComponentStatus::Healthy;
  std::optional<ComponentStatus> space_catalog;  // absent when no branch was named
  std::string default_branch;
  std::uint64_t branch_count = 0;
};

struct MetricsReport {
  DatabaseTarget target = DatabaseTarget::Cache;
  bool durable = false;
  bool open = true;
  std::uint64_t branch_count = 0;
  std::uint64_t space_count = 0;
  HealthStatus control_status = HealthStatus::Healthy;
};

struct DatabaseConfig {
  DatabaseTarget target = DatabaseTarget::Cache;
  bool created = false;
  bool durable = false;
  std::string default_branch;
};

// The durable figures and reclamation summary as storage reports them,
// copied unchanged, with the audit flag the command asked for and the total.
struct StorageReport : DurableFootprintFigures {
  bool audit = false;
  std::optional<std::uint64_t> total_bytes;
};

// The sum of the known figures, saturating at 2^64 - 1; absent unless the
// unreferenced, quarantined, snapshot and timeline-segment bytes are known
// and a WAL figure is (reclaimable plus tail when both are known, else the
// retained bytes). Superseded figures are not part of it.
std::optional<std::uint64_t> storage_report_total_bytes(const StorageReport& report);

enum class VectorMetricKind : std::uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

struct VectorCollectionCensus {
  std::string name;
  std::uint64_t dimension = 0;
  VectorMetricKind metric = VectorMetricKind::Cosine;
  std::uint64_t count = 0;
};

struct GraphCensus {
  std::string name;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
};

// How describe counts the primitives of one branch and space, at the branch
// head. Each primitive's service supplies its own count.
class PrimitiveCensus {
 public:
  virtual ~PrimitiveCensus() = default;
  virtual std::expected<std::uint64_t, EngineError> kv_count(const DataScope& scope) const = 0;
  virtual std::expected<std::uint64_t, EngineError> json_count(const DataScope& scope) const = 0;
  virtual std::expected<std::uint64_t, EngineError> event_count(const DataScope& scope) const = 0;
  virtual std::expected<std::vector<VectorCollectionCensus>, EngineError> vector_collections(
      const DataScope& scope) const = 0;
  // Graphs whose metadata row is absent are left out.
  virtual std::expected<std::vector<GraphCensus>, EngineError> graphs(const DataScope& scope) const = 0;
};

struct DescribeCapabilities {
  bool kv = true;
  bool json = true;
  bool event = true;
  bool vector = true;
  bool vector_index = true;
  bool graph_core = true;
  bool arrow = false;      // set by the executor's output
  bool inference = false;  // set by the executor's output
};

struct DatabaseDescription {
  std::string version;
  DatabaseTarget target = DatabaseTarget::Cache;
  std::string default_branch;
  std::string branch;
  std::vector<std::string> branches;  // active branches, name order
  std::vector<std::string> spaces;    // the branch's spaces, index order
  std::uint64_t kv_count = 0;
  std::uint64_t json_count = 0;
  std::uint64_t event_count = 0;
  std::vector<VectorCollectionCensus> vector_collections;
  std::vector<GraphCensus> graphs;
  DatabaseConfig config;
  DescribeCapabilities capabilities;
};

// The views themselves are static members of Database (database.h):
// Database::ping, info, health, metrics, storage_report, describe, config.

// Trims Unicode white space, lower-cases ASCII letters, and answers
// "default_branch", "target", "created" and "durable"; other keys have no
// value. An empty key is "invalid_argument.engine.config_key".
std::expected<std::optional<std::string>, EngineError> config_get_value(const SystemView& view, std::string_view key);

// The control plane's facts for the health report.
ControlPlaneHealth control_plane_health(const SystemView& view, std::optional<std::string_view> branch);

}  // namespace velmor::engine
