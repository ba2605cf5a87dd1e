/*
 * Turns the engine's system views into the output payloads of admin_outputs.h. Private helpers
 * translate one enumeration value or one reclamation pass at a time, and the public converters
 * assemble whole payloads from them. Nothing is kept between calls, so each result depends only on
 * its argument. A state outside the known enumerators ends in a panic instead of being reported
 * under a wrong word. Most converters read through a const reference and copy, while the
 * description is taken by value so that its texts and lists can be moved.
 */
#include "executor/output/admin_results.h"

#include <utility>

#include "core/panic.h"

namespace velmor::executor {

namespace {

// The switch has no default on purpose of coverage: compilers that check switches over
// enumerations can then point at a newly added state that is not handled here. Keep it that way
// when adding cases.
ComponentState component_state(engine::ComponentStatus status) {
  switch (status) {
    case engine::ComponentStatus::Healthy:
      return ComponentState::Healthy;
    case engine::ComponentStatus::Missing:
      return ComponentState::Missing;
    case engine::ComponentStatus::Corrupt:
      return ComponentState::Corrupt;
    case engine::ComponentStatus::Unavailable:
      return ComponentState::Unavailable;
  }
  // Reached only when the value matches no enumerator, for instance after a cast from a bad
  // integer. The function has no return after it, so this relies on panic not returning.
  panic("component status out of range");
}

// Serves both the health and the metrics report, so a new engine status has to be mapped only here
// to reach both.
HealthStatus health_status(engine::HealthStatus status) {
  switch (status) {
    case engine::HealthStatus::Healthy:
      return HealthStatus::Healthy;
    case engine::HealthStatus::Degraded:
      return HealthStatus::Degraded;
    case engine::HealthStatus::Unhealthy:
      return HealthStatus::Unhealthy;
  }
  panic("health status out of range");
}

// memory_budget_from_view tests the value returned here to decide whether the host figure is kept,
// so a wrong mapping would also drop or expose that figure.
MemoryBudgetSource budget_source(engine::MemoryBudgetSource source) {
  switch (source) {
    case engine::MemoryBudgetSource::Explicit:
      return MemoryBudgetSource::Explicit;
    case engine::MemoryBudgetSource::DerivedFromHost:
      return MemoryBudgetSource::DerivedFromHost;
    case engine::MemoryBudgetSource::FixedDefault:
      return MemoryBudgetSource::FixedDefault;
  }
  panic("memory budget source out of range");
}

// The engine's type has a different name, VectorMetricKind, but the enumerators pair up one to
// one.
VectorMetric vector_metric(engine::VectorMetricKind metric) {
  switch (metric) {
    case engine::VectorMetricKind::Cosine:
      return VectorMetric::Cosine;
    case engine::VectorMetricKind::Euclidean:
      return VectorMetric::Euclidean;
    case engine::VectorMetricKind::DotProduct:
      return VectorMetric::DotProduct;
  }
  panic("vector metric out of range");
}

// Reclamation enumerations come from the storage namespace, not from engine, although the pass
// report that carries them is an engine type.
MaintenanceOutcome maintenance_outcome(storage::MaintenanceOutcome outcome) {
  switch (outcome) {
    case storage::MaintenanceOutcome::Reclaimed:
      return MaintenanceOutcome::Reclaimed;
    case storage::MaintenanceOutcome::Nothing:
      return MaintenanceOutcome::Nothing;
    case storage::MaintenanceOutcome::Deferred:
      return MaintenanceOutcome::Deferred;
    case storage::MaintenanceOutcome::Failed:
      return MaintenanceOutcome::Failed;
    case storage::MaintenanceOutcome::Canceled:
      return MaintenanceOutcome::Canceled;
  }
  panic("reclamation pass outcome out of range");
}

// Expects a real reason; the caller checks that one is present before it dereferences the
// optional.
DeferralReason deferral_reason(storage::DeferralReason reason) {
  switch (reason) {
    case storage::DeferralReason::ReaderPinned:
      return DeferralReason::ReaderPinned;
    case storage::DeferralReason::Referenced:
      return DeferralReason::Referenced;
    case storage::DeferralReason::IncompleteProof:
      return DeferralReason::IncompleteProof;
    case storage::DeferralReason::StaleProof:
      return DeferralReason::StaleProof;
    case storage::DeferralReason::RecoveryHealth:
      return DeferralReason::RecoveryHealth;
    case storage::DeferralReason::InventoryAdvanced:
      return DeferralReason::InventoryAdvanced;
    case storage::DeferralReason::UnsupportedScope:
      return DeferralReason::UnsupportedScope;
  }
  panic("reclamation deferral reason out of range");
}

// Converts a pass that did run. The figures are copied whatever the outcome, so a failed or
// deferred pass keeps the bytes and objects it reports.
ReclaimPass reclaim_pass(const engine::ReclaimPassReport& pass) {
  // Designated initializers must follow the declaration order of the struct, so reordering members
  // in admin_outputs.h means reordering them here and in the other converters.
  ReclaimPass out{.outcome = maintenance_outcome(pass.outcome),
                  .deferral = std::nullopt,
                  .bytes_reclaimed = pass.bytes_reclaimed,
                  .objects_affected = pass.objects_affected,
                  .state_changes = pass.state_changes};
  // The reason depends only on its own presence, not on the outcome: a Deferred pass without a
  // reason stays Deferred with an empty deferral.
  if (pass.deferral) out.deferral = deferral_reason(*pass.deferral);
  return out;
}

// Lifts the conversion over an optional, so that storage_report_from_view can treat the five
// passes alike.
std::optional<ReclaimPass> reclaim_pass(const std::optional<engine::ReclaimPassReport>& pass) {
  // A pass that never ran must stay empty. Returning a default ReclaimPass would report it as a
  // pass with the outcome Nothing.
  if (!pass) return std::nullopt;
  // The dereferenced value is a ReclaimPassReport, which binds directly to the overload above.
  // Passing the optional itself would call this function again without end.
  return reclaim_pass(*pass);
}

}  // namespace

// Public, unlike the other enumeration helpers, and also used by the info, metrics, config and
// description converters below.
DatabaseTarget database_target_from_view(engine::DatabaseTarget target) {
  switch (target) {
    case engine::DatabaseTarget::Cache:
      return DatabaseTarget::Cache;
    case engine::DatabaseTarget::DurableLocal:
      return DatabaseTarget::DurableLocal;
  }
  panic("database target out of range");
}

// For example, 1000 total bytes with source Explicit and 4000 usable host bytes give 1000,
// Explicit and no host figure. With source DerivedFromHost the 4000 is kept.
MemoryBudgetInfo memory_budget_from_view(const engine::MemoryBudgetReport& report) {
  MemoryBudgetInfo info{.total_bytes = report.total_bytes,
                        .source = budget_source(report.source),
                        .usable_host_bytes = std::nullopt};
  // The host's usable memory explains only a budget derived from it.
  if (info.source == MemoryBudgetSource::DerivedFromHost) info.usable_host_bytes = report.usable_host_bytes;
  return info;
}

// The view is only read, so the caller can go on using it; the texts in the result are copies of
// their own.
DatabaseInfo database_info_from_view(const engine::DatabaseInfo& info) {
  return DatabaseInfo{.version = info.version,
                      .target = database_target_from_view(info.target),
                      .created = info.created,
                      .durable = info.durable,
                      .default_branch = info.default_branch,
                      .branch_count = info.branch_count,
                      .space_count = info.space_count,
                      .memory_budget = memory_budget_from_view(info.memory_budget),
                      .open = info.open};
}

HealthReport health_report_from_view(const engine::HealthReport& report) {
  // space_catalog starts empty because component_state takes a plain status and cannot express a
  // missing one.
  HealthReport out{.status = health_status(report.status),
                   .identity = component_state(report.identity),
                   .registry = component_state(report.registry),
                   .branch_catalog = component_state(report.branch_catalog),
                   .space_catalog = std::nullopt,
                   .default_branch = report.default_branch,
                   .branch_count = report.branch_count};
  // Dereferencing an empty optional is undefined, so the test must come first. An unchecked
  // catalog stays absent and is not presented as Healthy.
  if (report.space_catalog) out.space_catalog = component_state(*report.space_catalog);
  return out;
}

MetricsReport metrics_report_from_view(const engine::MetricsReport& report) {
  return MetricsReport{.target = database_target_from_view(report.target),
                       .durable = report.durable,
                       .open = report.open,
                       .branch_count = report.branch_count,
                       .space_count = report.space_count,
                       .control_status = health_status(report.control_status)};
}

StorageReport storage_report_from_view(const engine::StorageReport& report) {
  // Optional figures are assigned as optionals, so absence passes through without a test. A member
  // omitted from this list would still compile and silently keep its default, so a new figure in
  // StorageReport has to be added here too.
  return StorageReport{
      .audit = report.audit,
      .live_table_objects = report.live_table_objects,
      .live_table_bytes = report.live_table_bytes,
      .wal_retained_bytes = report.wal_retained_bytes,
      .wal_active_bytes = report.wal_active_bytes,
      .wal_retained_segments = report.wal_retained_segments,
      .wal_retention_watermark = report.wal_retention_watermark,
      .unreferenced_objects = report.unreferenced_objects,
      .unreferenced_bytes = report.unreferenced_bytes,
      .quarantined_objects = report.quarantined_objects,
      .quarantined_bytes = report.quarantined_bytes,
      .snapshot_objects = report.snapshot_objects,
      .snapshot_bytes = report.snapshot_bytes,
      .superseded_snapshots = report.superseded_snapshots,
      .superseded_snapshot_bytes = report.superseded_snapshot_bytes,
      .timeline_segment_objects = report.timeline_segment_objects,
      .timeline_segment_bytes = report.timeline_segment_bytes,
      .superseded_timeline_segments = report.superseded_timeline_segments,
      .superseded_timeline_segment_bytes = report.superseded_timeline_segment_bytes,
      .wal_reclaimable_bytes = report.wal_reclaimable_bytes,
      .wal_tail_bytes = report.wal_tail_bytes,
      .total_bytes = report.total_bytes,
      .reclaim = ReclaimStats{.last_mark = reclaim_pass(report.reclaim.last_mark),
                              .last_sweep = reclaim_pass(report.reclaim.last_sweep),
                              .last_purge = reclaim_pass(report.reclaim.last_purge),
                              .last_snapshot_prune = reclaim_pass(report.reclaim.last_snapshot_prune),
                              .last_wal_truncation = reclaim_pass(report.reclaim.last_wal_truncation),
                              .total_passes = report.reclaim.total_passes,
                              .total_bytes_reclaimed = report.reclaim.total_bytes_reclaimed,
                              .reclaimed_passes = report.reclaim.reclaimed_passes,
                              .deferred_passes = report.reclaim.deferred_passes,
                              .pending_reclaim_tasks = report.reclaim.pending_reclaim_tasks}};
}

// Used for the config output and again for the config member of a description, which keeps the two
// alike.
DatabaseConfig database_config_from_view(const engine::DatabaseConfig& config) {
  return DatabaseConfig{.target = database_target_from_view(config.target),
                        .created = config.created,
                        .durable = config.durable,
                        .default_branch = config.default_branch};
}

// Taking the view by value lets the body move out of its own copy. A caller that is done with its
// view should pass it with std::move, or the texts and lists are copied on the way in.
DatabaseDescription database_description_from_view(engine::DatabaseDescription description) {
  // The moved members of description must not be read after this statement. The code below touches
  // only its collections, graphs and capabilities, which are still intact. The config goes through
  // a const reference, so its default branch is copied and does not depend on the moved one.
  DatabaseDescription out{.version = std::move(description.version),
                          .target = database_target_from_view(description.target),
                          .default_branch = std::move(description.default_branch),
                          .branch = std::move(description.branch),
                          .branches = std::move(description.branches),
                          .spaces = std::move(description.spaces),
                          .primitives = PrimitiveSummary{.kv_count = description.kv_count,
                                                         .json_count = description.json_count,
                                                         .event_count = description.event_count,
                                                         .vector_collections = {},
                                                         .graphs = {}},
                          .config = database_config_from_view(description.config),
                          .capabilities = {}};
  // The reference is not const because each name is moved out. Entries keep the engine's order,
  // and an empty list leaves the empty one set above.
  for (auto& collection : description.vector_collections) {
    out.primitives.vector_collections.push_back(VectorCollectionSummary{.name = std::move(collection.name),
                                                                        .dimension = collection.dimension,
                                                                        .metric = vector_metric(collection.metric),
                                                                        .count = collection.count});
  }
  // Same scheme as for the collections, but with no enumeration to translate.
  for (auto& graph : description.graphs) {
    out.primitives.graphs.push_back(
        GraphSummary{.name = std::move(graph.name), .node_count = graph.node_count, .edge_count = graph.edge_count});
  }
  // Refers into the parameter, which lives until the function returns, so nothing is copied.
  const engine::DescribeCapabilities& engine_caps = description.capabilities;
  // Import/export and inference live in the executor, which always has them.
  out.capabilities = DatabaseCapabilities{.kv = engine_caps.kv,
                                          .json = engine_caps.json,
                                          .event = engine_caps.event,
                                          .vector = engine_caps.vector,
                                          .vector_index = engine_caps.vector_index,
                                          .graph_core = engine_caps.graph_core,
                                          .arrow = true,
                                          .inference = true};
  return out;
}

}  // namespace velmor::executor
