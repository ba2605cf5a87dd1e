/*
 * Turns administrative results, such as health, storage and IPC reports, into keyed records
 * written to a caller's string, and gives enum values their fixed text names. A wire_name overload
 * uses the enum's numeric value as an index into a constant table, so the table must follow the
 * declaration order. A write method passes its members to RecordFields in output order and closes
 * the record with finish, whose result is dropped. The methods are const and work nothing out:
 * counts and totals go out as the struct holds them, so whoever fills the struct keeps them
 * consistent.
 */
#include "executor/output/admin_outputs.h"

#include <array>

#include "executor/output/optional_field.h"

namespace velmor::executor {

// The enum's number is the table index: value 0 gives "cache" and value 1 gives "durable_local".
// The lookup has no bounds check, so the argument must be a declared enumerator. The view points
// at a string literal and stays valid for the life of the program.
std::string_view wire_name(DatabaseTarget value) {
  static constexpr std::array<std::string_view, 2> kNames = {"cache", "durable_local"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view wire_name(MemoryBudgetSource value) {
  // The array size is written out by hand. More names than the size fail to compile, but a larger
  // size without a new name compiles and yields an empty view for the last value.
  static constexpr std::array<std::string_view, 3> kNames = {"explicit", "derived_from_host", "fixed_default"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view wire_name(HealthStatus value) {
  static constexpr std::array<std::string_view, 3> kNames = {"healthy", "degraded", "unhealthy"};
  return kNames[static_cast<std::size_t>(value)];
}

// Kept apart from the HealthStatus table although both start with "healthy": number 1 is "missing"
// here and "degraded" there, so a value cast from one enum to the other would get the wrong name.
std::string_view wire_name(ComponentState value) {
  static constexpr std::array<std::string_view, 4> kNames = {"healthy", "missing", "corrupt", "unavailable"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view wire_name(MaintenanceOutcome value) {
  // A new outcome belongs at the end of both the enum and this table; one put in the middle of the
  // enum alone would shift the names of those after it.
  static constexpr std::array<std::string_view, 5> kNames = {"reclaimed", "nothing", "deferred", "failed",
                                                              "canceled"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view wire_name(DeferralReason value) {
  // The names run on across the rows: the first row holds indexes 0 to 3, so value 4 is
  // "recovery_health" and value 6, the last, is "unsupported_scope".
  static constexpr std::array<std::string_view, 7> kNames = {
      "reader_pinned",   "referenced",          "incomplete_proof", "stale_proof",
      "recovery_health", "inventory_advanced", "unsupported_scope"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view wire_name(IpcAccess value) {
  static constexpr std::array<std::string_view, 2> kNames = {"read", "read_write"};
  return kNames[static_cast<std::size_t>(value)];
}

// The temporary RecordFields lives until the end of the full expression, so the whole chain
// through finish has to stay in one statement.
void Pong::write(std::string& out) const { (void)RecordFields(out).field("version", version).finish(); }

void MemoryBudgetInfo::write(std::string& out) const {
  // A named object is needed here because field_if_present is a free function that takes the
  // writer as an argument, which a single chain of member calls cannot include.
  RecordFields fields(out);
  fields.field("total_bytes", total_bytes).field("source", source);
  field_if_present(fields, "usable_host_bytes", usable_host_bytes);
  (void)fields.finish();
}

void DatabaseInfo::write(std::string& out) const {
  (void)RecordFields(out)
      .field("version", version)
      .field("target", target)
      .field("created", created)
      .field("durable", durable)
      .field("default_branch", default_branch)
      .field("branch_count", branch_count)
      .field("space_count", space_count)
      .field("memory_budget", memory_budget)
      .field("open", open)
      .finish();
}

void HealthReport::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("status", status).field("identity", identity).field("registry", registry).field("branch_catalog",
                                                                                               branch_catalog);
  // Sits between two chains so that space_catalog, when there is one, comes after branch_catalog
  // and before default_branch.
  field_if_present(fields, "space_catalog", space_catalog);
  fields.field("default_branch", default_branch).field("branch_count", branch_count);
  (void)fields.finish();
}

void MetricsReport::write(std::string& out) const {
  (void)RecordFields(out)
      .field("target", target)
      .field("durable", durable)
      .field("open", open)
      .field("branch_count", branch_count)
      .field("space_count", space_count)
      .field("control_status", control_status)
      .finish();
}

void ReclaimPass::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("outcome", outcome);
  // The optional reason is placed right after the outcome it qualifies. Nothing here ties the two
  // together: a deferral is written whatever the outcome says.
  field_if_present(fields, "deferral", deferral);
  fields.field("bytes_reclaimed", bytes_reclaimed)
      .field("objects_affected", objects_affected)
      .field("state_changes", state_changes);
  (void)fields.finish();
}

void ReclaimStats::write(std::string& out) const {
  RecordFields fields(out);
  // The five optional passes come first, so the record's first key varies: with only last_sweep
  // present it is last_sweep, and with none it is total_passes.
  field_if_present(fields, "last_mark", last_mark);
  field_if_present(fields, "last_sweep", last_sweep);
  field_if_present(fields, "last_purge", last_purge);
  field_if_present(fields, "last_snapshot_prune", last_snapshot_prune);
  field_if_present(fields, "last_wal_truncation", last_wal_truncation);
  fields.field("total_passes", total_passes)
      .field("total_bytes_reclaimed", total_bytes_reclaimed)
      .field("reclaimed_passes", reclaimed_passes)
      .field("deferred_passes", deferred_passes);
  field_if_present(fields, "pending_reclaim_tasks", pending_reclaim_tasks);
  (void)fields.finish();
}

void StorageReport::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("audit", audit).field("live_table_objects", live_table_objects).field("live_table_bytes",
                                                                                      live_table_bytes);
  // From here to total_bytes the measures are optional one by one, so a reader has to find them by
  // key and not by position.
  field_if_present(fields, "wal_retained_bytes", wal_retained_bytes);
  field_if_present(fields, "wal_active_bytes", wal_active_bytes);
  field_if_present(fields, "wal_retained_segments", wal_retained_segments);
  field_if_present(fields, "wal_retention_watermark", wal_retention_watermark);
  field_if_present(fields, "unreferenced_objects", unreferenced_objects);
  field_if_present(fields, "unreferenced_bytes", unreferenced_bytes);
  field_if_present(fields, "quarantined_objects", quarantined_objects);
  field_if_present(fields, "quarantined_bytes", quarantined_bytes);
  field_if_present(fields, "snapshot_objects", snapshot_objects);
  field_if_present(fields, "snapshot_bytes", snapshot_bytes);
  field_if_present(fields, "superseded_snapshots", superseded_snapshots);
  field_if_present(fields, "superseded_snapshot_bytes", superseded_snapshot_bytes);
  field_if_present(fields, "timeline_segment_objects", timeline_segment_objects);
  field_if_present(fields, "timeline_segment_bytes", timeline_segment_bytes);
  field_if_present(fields, "superseded_timeline_segments", superseded_timeline_segments);
  field_if_present(fields, "superseded_timeline_segment_bytes", superseded_timeline_segment_bytes);
  field_if_present(fields, "wal_reclaimable_bytes", wal_reclaimable_bytes);
  field_if_present(fields, "wal_tail_bytes", wal_tail_bytes);
  // Not a sum made here: total_bytes is written as stored, and can be present while some of the
  // measures above are absent.
  field_if_present(fields, "total_bytes", total_bytes);
  fields.field("reclaim", reclaim);
  (void)fields.finish();
}

void VectorCollectionSummary::write(std::string& out) const {
  (void)RecordFields(out)
      .field("name", name)
      .field("dimension", dimension)
      .field("metric", metric)
      .field("count", count)
      .finish();
}

void GraphSummary::write(std::string& out) const {
  (void)RecordFields(out).field("name", name).field("node_count", node_count).field("edge_count", edge_count).finish();
}

void PrimitiveSummary::write(std::string& out) const {
  (void)RecordFields(out)
      .field("kv_count", kv_count)
      .field("json_count", json_count)
      .field("event_count", event_count)
      .field("vector_collections", vector_collections)
      .field("graphs", graphs)
      .finish();
}

// These four keys also stand in DatabaseInfo, in the same order. The two lists are separate
// literals, so renaming a key in one leaves the other as it was.
void DatabaseConfig::write(std::string& out) const {
  (void)RecordFields(out)
      .field("target", target)
      .field("created", created)
      .field("durable", durable)
      .field("default_branch", default_branch)
      .finish();
}

// The keys are string literals, independent of the member names: renaming a member leaves the
// output unchanged, while editing a literal changes what readers see.
void DatabaseCapabilities::write(std::string& out) const {
  (void)RecordFields(out)
      .field("kv", kv)
      .field("json", json)
      .field("event", event)
      .field("vector", vector)
      .field("vector_index", vector_index)
      .field("graph_core", graph_core)
      .field("arrow", arrow)
      .field("inference", inference)
      .finish();
}

void DatabaseDescription::write(std::string& out) const {
  (void)RecordFields(out)
      .field("version", version)
      .field("target", target)
      .field("default_branch", default_branch)
      .field("branch", branch)
      .field("branches", branches)
      .field("spaces", spaces)
      .field("primitives", primitives)
      .field("config", config)
      .field("capabilities", capabilities)
      .finish();
}

void IpcClientInfo::write(std::string& out) const {
  RecordFields fields(out);
  // What identifies the client is optional, field by field; access and protocol are written for
  // any client.
  field_if_present(fields, "name", name);
  field_if_present(fields, "version", version);
  field_if_present(fields, "pid", pid);
  fields.field("access", access).field("protocol", protocol);
  (void)fields.finish();
}

void IpcStatus::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("is_owner", is_owner).field("hosting", hosting);
  field_if_present(fields, "socket_path", socket_path);
  field_if_present(fields, "owner_pid", owner_pid);
  fields.field("client_count", client_count);
  // With no clients the list is left out, but client_count above is still written, so readers
  // should take the number from there. The count is not compared with the list's length.
  field_if_not_empty(fields, "clients", clients);
  (void)fields.finish();
}

void IpcStopResult::write(std::string& out) const { (void)RecordFields(out).field("stopped", stopped).finish(); }

void FrontierEntryInfo::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("branch", branch).field("base", base);
  // Last in the record, so its absence leaves branch and base where they were.
  field_if_present(fields, "local_version", local_version);
  (void)fields.finish();
}

void RemoteOriginInfo::write(std::string& out) const {
  (void)RecordFields(out)
      .field("remote_url", remote_url)
      .field("dataset", dataset)
      .field("branch", branch)
      .field("manifest_hash", manifest_hash)
      .field("fetched_at_micros", fetched_at_micros)
      .field("base_frontier", base_frontier)
      .finish();
}

// Uses the plain field call, not field_if_present, so the origin key does not depend on a presence
// test here.
void RemoteOriginResult::write(std::string& out) const { (void)RecordFields(out).field("origin", origin).finish(); }

}  // namespace velmor::executor
