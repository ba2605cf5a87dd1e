/*
 * Value types that hold the answers of the system and administration commands, each able to write
 * itself as a record into a string the caller passes in. The converters in admin_results.cpp fill
 * those that come from the engine, and the larger payloads nest the smaller ones as members.
 * Enumerations reach the output as words through the wire_name overloads. Defaults give a payload
 * a definite value before it is filled, with an empty optional standing for a figure or part that
 * was not reported.
 */
#pragma once
// Payloads of the system and administration outputs: pong, database_info,
// health, metrics, storage, described, config, config_value (an optional
// text, scalar_payloads.h), ipc_status, ipc_stop and remote_origin_result.
//
// Members are written in declaration order. Optional members marked "left
// out" do not appear at all when absent; no null is written for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/output/payload_writer.h"
#include "executor/output/vector_metric.h"

namespace velmor::executor {

// These output enumerations are kept apart from the engine's and storage's own. The converters
// match the two sides by enumerator, so the numeric values need not agree.
enum class DatabaseTarget : std::uint8_t { Cache, DurableLocal };
enum class MemoryBudgetSource : std::uint8_t { Explicit, DerivedFromHost, FixedDefault };
enum class HealthStatus : std::uint8_t { Healthy, Degraded, Unhealthy };
enum class ComponentState : std::uint8_t { Healthy, Missing, Corrupt, Unavailable };
enum class MaintenanceOutcome : std::uint8_t { Reclaimed, Nothing, Deferred, Failed, Canceled };
// Why a pass put work off. ReclaimPass carries it beside the outcome, not inside it, so the type
// itself does not tie a reason to Deferred.
enum class DeferralReason : std::uint8_t {
  ReaderPinned,
  Referenced,
  IncompleteProof,
  StaleProof,
  RecoveryHealth,
  InventoryAdvanced,
  UnsupportedScope,
};
enum class IpcAccess : std::uint8_t { Read, ReadWrite };

// The argument's type picks the overload. The enumerations are scoped, so a plain integer does not
// convert to one by accident, and a new enumeration needs its own overload here.
std::string_view wire_name(DatabaseTarget value);
std::string_view wire_name(MemoryBudgetSource value);
std::string_view wire_name(HealthStatus value);
std::string_view wire_name(ComponentState value);
std::string_view wire_name(MaintenanceOutcome value);
std::string_view wire_name(DeferralReason value);
std::string_view wire_name(IpcAccess value);

// "pong"
struct Pong {
  std::string version{};
  void write(std::string& out) const;
};

struct MemoryBudgetInfo {
  std::uint64_t total_bytes = 0;
  // The default agrees with the empty usable_host_bytes below, since only a derived budget carries
  // the host's figure.
  MemoryBudgetSource source = MemoryBudgetSource::FixedDefault;
  std::optional<std::uint64_t> usable_host_bytes{};  // left out; only for derived_from_host
  void write(std::string& out) const;
};

// "database_info"
struct DatabaseInfo {
  std::string version{};
  DatabaseTarget target = DatabaseTarget::Cache;
  bool created = false;
  bool durable = false;
  std::string default_branch{};
  std::uint64_t branch_count = 0;
  std::uint64_t space_count = 0;
  // Nested as an object of its own, so the source and the host figure stay next to the total they
  // explain.
  MemoryBudgetInfo memory_budget{};
  bool open = false;
  void write(std::string& out) const;
};

// "health"
struct HealthReport {
  // The overall status is taken from the engine's report as it stands. It is not worked out from
  // the component states below, so code that changes one by hand must keep the other in step.
  HealthStatus status = HealthStatus::Healthy;
  ComponentState identity = ComponentState::Healthy;
  ComponentState registry = ComponentState::Healthy;
  ComponentState branch_catalog = ComponentState::Healthy;
  std::optional<ComponentState> space_catalog{};  // left out when no branch was checked
  std::string default_branch{};
  std::uint64_t branch_count = 0;
  void write(std::string& out) const;
};

// "metrics"
struct MetricsReport {
  DatabaseTarget target = DatabaseTarget::Cache;
  bool durable = false;
  bool open = false;
  std::uint64_t branch_count = 0;
  std::uint64_t space_count = 0;
  // Uses the same enumeration as HealthReport::status, so both outputs draw on one set of words.
  HealthStatus control_status = HealthStatus::Healthy;
  void write(std::string& out) const;
};

// The result of one reclamation pass. A default value reads as a pass that ran and found nothing,
// which differs from a pass that never ran; the optionals in ReclaimStats express the latter.
struct ReclaimPass {
  MaintenanceOutcome outcome = MaintenanceOutcome::Nothing;
  std::optional<DeferralReason> deferral{};  // left out
  std::uint64_t bytes_reclaimed = 0;
  std::uint64_t objects_affected = 0;
  std::uint64_t state_changes = 0;
  void write(std::string& out) const;
};

struct ReclaimStats {
  // Each pass is left out when it never ran.
  std::optional<ReclaimPass> last_mark{};
  std::optional<ReclaimPass> last_sweep{};
  std::optional<ReclaimPass> last_purge{};
  std::optional<ReclaimPass> last_snapshot_prune{};
  std::optional<ReclaimPass> last_wal_truncation{};
  // The counters are separate figures that this type does not check against each other. Passes can
  // also end as Nothing, Failed or Canceled, so do not compute the total as reclaimed plus
  // deferred.
  std::uint64_t total_passes = 0;
  std::uint64_t total_bytes_reclaimed = 0;
  std::uint64_t reclaimed_passes = 0;
  std::uint64_t deferred_passes = 0;
  // An empty value means no figure was given, while 0 says that no tasks are pending.
  std::optional<std::uint64_t> pending_reclaim_tasks{};  // left out
  void write(std::string& out) const;
};

// "storage". Every optional figure is left out when storage reported none.
struct StorageReport {
  bool audit = false;
  std::uint64_t live_table_objects = 0;
  std::uint64_t live_table_bytes = 0;
  // From here to total_bytes, keep an empty optional distinct from 0. Filling a gap with
  // value_or(0) would turn "not reported" into a reported zero.
  std::optional<std::uint64_t> wal_retained_bytes{};
  std::optional<std::uint64_t> wal_active_bytes{};
  std::optional<std::uint64_t> wal_retained_segments{};
  std::optional<std::uint64_t> wal_retention_watermark{};
  std::optional<std::uint64_t> unreferenced_objects{};
  std::optional<std::uint64_t> unreferenced_bytes{};
  std::optional<std::uint64_t> quarantined_objects{};
  std::optional<std::uint64_t> quarantined_bytes{};
  std::optional<std::uint64_t> snapshot_objects{};
  std::optional<std::uint64_t> snapshot_bytes{};
  std::optional<std::uint64_t> superseded_snapshots{};
  std::optional<std::uint64_t> superseded_snapshot_bytes{};
  std::optional<std::uint64_t> timeline_segment_objects{};
  std::optional<std::uint64_t> timeline_segment_bytes{};
  std::optional<std::uint64_t> superseded_timeline_segments{};
  std::optional<std::uint64_t> superseded_timeline_segment_bytes{};
  std::optional<std::uint64_t> wal_reclaimable_bytes{};
  std::optional<std::uint64_t> wal_tail_bytes{};
  // Copied from the engine's report, not summed from the figures above, some of which may be
  // absent.
  std::optional<std::uint64_t> total_bytes{};
  // Not optional, unlike the passes inside it: before any pass has run it is still present, with
  // zero counters and five empty passes.
  ReclaimStats reclaim{};
  void write(std::string& out) const;
};

struct VectorCollectionSummary {
  std::string name{};
  std::uint64_t dimension = 0;
  VectorMetric metric = VectorMetric::Cosine;
  std::uint64_t count = 0;
  void write(std::string& out) const;
};

struct GraphSummary {
  std::string name{};
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  void write(std::string& out) const;
};

// Gathers figures that the engine's description holds side by side at its top level. The events,
// JSON and key-value parts are plain counts, while vector collections and graphs get one entry
// each.
struct PrimitiveSummary {
  std::uint64_t kv_count = 0;
  std::uint64_t json_count = 0;
  std::uint64_t event_count = 0;
  std::vector<VectorCollectionSummary> vector_collections{};
  std::vector<GraphSummary> graphs{};
  void write(std::string& out) const;
};

// "config", and the config member of "described".
struct DatabaseConfig {
  // Target and default branch also appear directly in DatabaseDescription. There the two copies
  // come from separate engine members, and nothing here compares them.
  DatabaseTarget target = DatabaseTarget::Cache;
  bool created = false;
  bool durable = false;
  std::string default_branch{};
  void write(std::string& out) const;
};

// Everything starts as false, so a flag that a converter forgets shows as a missing capability
// instead of a claimed one.
struct DatabaseCapabilities {
  bool kv = false;
  bool json = false;
  bool event = false;
  bool vector = false;
  bool vector_index = false;
  bool graph_core = false;
  bool arrow = false;
  bool inference = false;
  void write(std::string& out) const;
};

// "described"
struct DatabaseDescription {
  std::string version{};
  DatabaseTarget target = DatabaseTarget::Cache;
  std::string default_branch{};
  std::string branch{};
  std::vector<std::string> branches{};
  std::vector<std::string> spaces{};
  PrimitiveSummary primitives{};
  DatabaseConfig config{};
  DatabaseCapabilities capabilities{};
  void write(std::string& out) const;
};

struct IpcClientInfo {
  std::optional<std::string> name{};     // left out
  std::optional<std::string> version{};  // left out
  std::optional<std::uint64_t> pid{};    // left out
  // Starts at the narrower access, so a client is shown as a writer only when that was set
  // explicitly.
  IpcAccess access = IpcAccess::Read;
  std::uint32_t protocol = 0;
  void write(std::string& out) const;
};

// "ipc_status"
struct IpcStatus {
  bool is_owner = false;
  bool hosting = false;
  std::optional<std::string> socket_path{};  // left out
  std::optional<std::uint64_t> owner_pid{};  // left out
  // Held apart from the list, so a reader still gets a count when clients is left out.
  std::uint64_t client_count = 0;
  std::vector<IpcClientInfo> clients{};  // left out when empty
  void write(std::string& out) const;
};

// "ipc_stop"
struct IpcStopResult {
  bool stopped = false;
  void write(std::string& out) const;
};

struct FrontierEntryInfo {
  std::string branch{};
  std::string base{};
  // Empty means there is no local version to give, which is not the same as version 0.
  std::optional<std::uint64_t> local_version{};  // left out
  void write(std::string& out) const;
};

struct RemoteOriginInfo {
  std::string remote_url{};
  std::string dataset{};
  std::string branch{};
  std::string manifest_hash{};
  // Counted in microseconds; scale it before comparing with times held in seconds or milliseconds.
  std::uint64_t fetched_at_micros = 0;
  std::vector<FrontierEntryInfo> base_frontier{};
  void write(std::string& out) const;
};

// "remote_origin_result": origin is always written, null for a database that
// was never cloned.
struct RemoteOriginResult {
  std::optional<RemoteOriginInfo> origin{};
  void write(std::string& out) const;
};

}  // namespace velmor::executor
