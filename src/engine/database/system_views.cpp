/*
 * Answers the read-only questions about an open database: info, health, metrics, storage
 * footprint, description and configuration. The functions take a SystemView, which brings the open
 * facts, the database and the control plane together. An absent branch argument means the default
 * branch, except in the health functions, where it means that no branch is checked. Health turns
 * problems into component states, while info, metrics, storage reports and descriptions return an
 * error when a branch or catalog read fails.
 */
#include "engine/control/system_views.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/saturating.h"
#include "engine/control/database.h"
#include "engine/space/space_catalog.h"
#include "engine/validation/names.h"
#include "engine/validation/utf8_text.h"

namespace velmor::engine {

namespace {

// Health rank of a component: healthy 0, unavailable 1, missing and corrupt 2.
HealthStatus severity(ComponentStatus status) {
  switch (status) {
    case ComponentStatus::Healthy:
      return HealthStatus::Healthy;
    case ComponentStatus::Unavailable:
      return HealthStatus::Degraded;
    case ComponentStatus::Missing:
    case ComponentStatus::Corrupt:
      return HealthStatus::Unhealthy;
  }
  // Reached only by a value outside the enum, which is rated as the worst case.
  return HealthStatus::Unhealthy;
}

// The result is a view, not a copy, so the text behind it must outlive its use.
std::string_view branch_or_default(const SystemView& view, std::optional<std::string_view> branch) {
  return branch ? *branch : std::string_view(view.control_plane.default_branch());
}

// The branch check of the views: present and active.
std::expected<BranchRecord, EngineError> checked_branch(const SystemView& view, std::string_view branch) {
  return view.control_plane.require_active(branch);
}

// The count comes from a scan of the branch's space catalog at each call; nothing is cached here.
std::expected<std::uint64_t, EngineError> branch_space_count(const SystemView& view, std::string_view branch) {
  auto record = checked_branch(view, branch);
  if (!record) return std::unexpected(std::move(record.error()));
  auto spaces = scan_space_catalog(view.database.storage(), *record);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  return static_cast<std::uint64_t>(spaces->size());
}


// The report of a footprint, or none when storage holds no durable objects
// (a cache runtime's footprint never carries the durable figures).
std::optional<StorageReport> report_from_footprint(const StorageFootprintFacts& footprint) {
  if (!footprint.durable) return std::nullopt;
  StorageReport report;
  // Only the base part of the report is assigned. The audit flag and the total are not part of the
  // footprint figures and are filled in by storage_report.
  static_cast<DurableFootprintFigures&>(report) = *footprint.durable;
  return report;
}

}  // namespace

std::string_view component_status_name(ComponentStatus status) {
  switch (status) {
    case ComponentStatus::Healthy:
      return "healthy";
    case ComponentStatus::Missing:
      return "missing";
    case ComponentStatus::Corrupt:
      return "corrupt";
    case ComponentStatus::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

std::string_view health_status_name(HealthStatus status) {
  switch (status) {
    case HealthStatus::Healthy:
      return "healthy";
    case HealthStatus::Degraded:
      return "degraded";
    case HealthStatus::Unhealthy:
      return "unhealthy";
  }
  return "unhealthy";
}

// An unset figure means unknown, not zero, so the total is withheld rather than understated when a
// needed part is absent.
std::optional<std::uint64_t> storage_report_total_bytes(const StorageReport& report) {
  if (!report.unreferenced_bytes || !report.quarantined_bytes || !report.snapshot_bytes ||
      !report.timeline_segment_bytes) {
    return std::nullopt;
  }
  std::uint64_t wal = 0;
  // The two WAL parts take precedence over the retained figure. With 300 reclaimable, 200 tail and
  // 450 retained bytes, the WAL share is 500; the 450 counts only when one of the parts is unset.
  if (report.wal_reclaimable_bytes && report.wal_tail_bytes) {
    wal = saturating_add(*report.wal_reclaimable_bytes, *report.wal_tail_bytes);
  } else if (report.wal_retained_bytes) {
    wal = *report.wal_retained_bytes;
  } else {
    return std::nullopt;
  }
  // The sum saturates instead of wrapping, so an overflow stays at the largest value. Live tables
  // of 1000, other parts of 10, 20, 30 and 40, and a WAL share of 500 give 1600.
  std::uint64_t total = report.live_table_bytes;
  for (std::uint64_t part :
       {*report.unreferenced_bytes, *report.quarantined_bytes, *report.snapshot_bytes, *report.timeline_segment_bytes,
        wal}) {
    total = saturating_add(total, part);
  }
  return total;
}

// Returns a plain report, not an expected value, because a broken catalog is itself the finding
// here.
ControlPlaneHealth control_plane_health(const SystemView& view, std::optional<std::string_view> branch) {
  const ControlPlane& control = view.control_plane;
  ControlPlaneHealth health;
  health.default_branch = control.default_branch();
  health.active_branches = control.active_branch_count();
  if (control.has_failure()) {
    // With a latched failure nothing about the catalog can be vouched for, so all three components
    // become unavailable and a requested branch is not looked up or scanned.
    health.identity = health.registry = health.branch_catalog = ComponentStatus::Unavailable;
    if (branch) health.branch_check = ControlPlaneHealth::BranchCheck{std::string(*branch), ComponentStatus::Unavailable, {}};
    return health;
  }
  if (branch) {
    // The check starts as missing, and stays so when the lookup finds no active record under that
    // name.
    ControlPlaneHealth::BranchCheck check{std::string(*branch), ComponentStatus::Missing, {}};
    if (const BranchRecord* record = control.find_active(*branch)) {
      auto verified = verify_space_catalog(view.database.storage(), *record);
      if (verified) {
        check.state = ComponentStatus::Healthy;
        check.space_count = *verified;
      } else {
        // Only an error of the corruption kind proves damage. Other failures, such as a read that
        // could not be completed, mean that the state is unknown.
        check.state = verified.error().kind() == EngineErrorKind::Corruption ? ComponentStatus::Corrupt
                                                                             : ComponentStatus::Unavailable;
      }
    }
    health.branch_check = std::move(check);
  }
  return health;
}

std::string Database::ping(const SystemView&) { return kEngineVersion; }

std::expected<DatabaseInfo, EngineError> Database::info(const SystemView& view,
                                                        std::optional<std::string_view> branch) {
  // The branch is resolved and its catalog scanned first, so a bad branch name fails the call
  // before any field is filled.
  auto spaces = branch_space_count(view, branch_or_default(view, branch));
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  DatabaseInfo info;
  info.version = kEngineVersion;
  info.target = view.facts.target;
  info.created = view.facts.created;
  info.durable = view.facts.durable;
  info.default_branch = view.control_plane.default_branch();
  info.branch_count = view.control_plane.active_branch_count();
  info.space_count = *spaces;
  info.memory_budget = view.facts.memory_budget;
  info.open = view.open;
  return info;
}

HealthReport Database::health(const SystemView& view, std::optional<std::string_view> branch) {
  const ControlPlaneHealth facts = control_plane_health(view, branch);
  HealthReport report;
  report.identity = facts.identity;
  report.registry = facts.registry;
  report.branch_catalog = facts.branch_catalog;
  // Without a requested branch the space catalog state stays unset, which tells the reader that it
  // was not checked.
  if (facts.branch_check) report.space_catalog = facts.branch_check->state;
  report.default_branch = facts.default_branch;
  report.branch_count = facts.active_branches;
  // The overall status is the worst of the components, which relies on HealthStatus being declared
  // from healthy to unhealthy. An unavailable registry with a corrupt space catalog gives
  // unhealthy. An unchecked space catalog counts as healthy, so it cannot lower the result.
  report.status = std::max({severity(report.identity), severity(report.registry), severity(report.branch_catalog),
                            severity(report.space_catalog.value_or(ComponentStatus::Healthy))});
  return report;
}

std::expected<MetricsReport, EngineError> Database::metrics(const SystemView& view,
                                                            std::optional<std::string_view> branch) {
  const std::string_view name = branch_or_default(view, branch);
  MetricsReport report;
  // The resolved name is passed on, so the default branch's space catalog is checked even when the
  // caller named no branch. Calling health without a branch would skip that check.
  report.control_status = health(view, name).status;
  report.branch_count = view.control_plane.active_branch_count();
  // A missing branch is only a status to health, but it fails here, so metrics returns an error
  // and not a report with an unhealthy status.
  auto spaces = branch_space_count(view, name);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  report.space_count = *spaces;
  report.target = view.facts.target;
  report.durable = view.facts.durable;
  report.open = view.open;
  return report;
}

std::expected<StorageReport, EngineError> Database::storage_report(const SystemView& view,
                                                                   std::optional<std::string_view> branch, bool audit) {
  // The report covers the whole database; the branch only has to exist.
  if (auto record = checked_branch(view, branch_or_default(view, branch)); !record) {
    return std::unexpected(std::move(record.error()));
  }
  // The audit flag is handed to storage and later copied into the report, so a reader can tell
  // which kind of reading produced the figures.
  auto footprint = read_storage_footprint(view.database.storage(), audit);
  if (!footprint) return std::unexpected(std::move(footprint.error()));
  std::optional<StorageReport> report;
  // Both the open facts and the footprint must speak for durable storage; if either does not, the
  // call ends in the same unsupported error below.
  if (view.facts.durable) report = report_from_footprint(*footprint);
  if (!report) {
    return std::unexpected(EngineError::new_error(
        "unsupported.engine.persistence_capability",
        "the storage footprint needs a durable database; a cache database holds no durable objects"));
  }
  report->audit = audit;
  // The total is computed last, from the figures already copied into the report.
  report->total_bytes = storage_report_total_bytes(*report);
  return std::move(*report);
}

std::expected<DatabaseDescription, EngineError> Database::describe(const SystemView& view,
                                                                   std::optional<std::string_view> branch,
                                                                   std::optional<std::string_view> space,
                                                                   const PrimitiveCensus& census) {
  // The latched failure is checked first because the catalog walked below cannot be relied on once
  // it is set.
  if (auto failure = view.control_plane.failure()) return std::unexpected(std::move(*failure));
  DatabaseDescription description;
  description.branch = std::string(branch_or_default(view, branch));
  const std::string space_name(space.value_or(kDefaultSpace));
  // Inactive records stay in the catalog, so they are filtered out here; the names keep the
  // catalog's own order.
  for (const auto& [name, record] : view.control_plane.catalog()) {
    if (record.is_active()) description.branches.push_back(name);
  }
  auto record = checked_branch(view, description.branch);
  if (!record) return std::unexpected(std::move(record.error()));
  auto spaces = scan_space_catalog(view.database.storage(), *record);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  description.spaces = std::move(*spaces);

  // The scope is built directly, not through Database::data_scope, after the branch check above.
  // The same scope serves all five census calls.
  const DataScope scope{description.branch, space_name, view.database, view.control_plane};
  // Each census result is held until the last one has succeeded; the first failure drops the
  // description.
  auto kv = census.kv_count(scope);
  if (!kv) return std::unexpected(std::move(kv.error()));
  auto json = census.json_count(scope);
  if (!json) return std::unexpected(std::move(json.error()));
  auto events = census.event_count(scope);
  if (!events) return std::unexpected(std::move(events.error()));
  auto collections = census.vector_collections(scope);
  if (!collections) return std::unexpected(std::move(collections.error()));
  auto graphs = census.graphs(scope);
  if (!graphs) return std::unexpected(std::move(graphs.error()));
  description.kv_count = *kv;
  description.json_count = *json;
  description.event_count = *events;
  description.vector_collections = std::move(*collections);
  description.graphs = std::move(*graphs);

  description.version = kEngineVersion;
  description.target = view.facts.target;
  description.default_branch = view.control_plane.default_branch();
  description.config = config(view);
  return description;
}

DatabaseConfig Database::config(const SystemView& view) {
  return DatabaseConfig{view.facts.target, view.facts.created, view.facts.durable,
                        view.control_plane.default_branch()};
}

// Keys are matched without regard to surrounding white space or ASCII case. An empty key is an
// error, an unknown key gives an empty optional, and booleans come back as the text "true" or
// "false".
std::expected<std::optional<std::string>, EngineError> config_get_value(const SystemView& view,
                                                                        std::string_view key) {
  // Trim Unicode White_Space at both ends.
  std::size_t begin = key.size();
  std::size_t end = 0;
  // next_code_point moves pos past one character, so start and pos bracket it. For "  Target "
  // begin becomes 2 and end 8, and the cut is "Target". White space between other characters is
  // kept.
  for (std::size_t pos = 0; pos < key.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(key, pos);
    if (!is_unicode_white_space(c)) {
      begin = std::min(begin, start);
      end = pos;
    }
  }
  // A key of white space only leaves begin at the key's length and end at 0. An empty key leaves
  // both at 0, which is why equality counts as empty too.
  if (begin >= end) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.config_key", "config key must not be empty"));
  }
  std::string normalized(key.substr(begin, end - begin));
  // Only A to Z are folded, which leaves the bytes of multi-byte UTF-8 characters untouched.
  for (char& c : normalized) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (normalized == "default_branch") return std::optional<std::string>(view.control_plane.default_branch());
  if (normalized == "target") return std::optional<std::string>(std::string(target_name(view.facts.target)));
  if (normalized == "created") return std::optional<std::string>(view.facts.created ? "true" : "false");
  if (normalized == "durable") return std::optional<std::string>(view.facts.durable ? "true" : "false");
  return std::optional<std::string>{};
}

}  // namespace velmor::engine
