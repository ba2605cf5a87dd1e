#pragma once
// The engine's handle on one opened database: the storage runtime (with the
// commit timestamp slots), the control plane, the vector artifact store, the
// kept graph analytics snapshots and the facts of the open.
//
// Opening either creates a new database (the control and default storage
// branches, the default branch's space catalog and the nine control rows in
// one commit) or loads and checks an existing one, settling interrupted
// branch operations first. A database is open from a successful open until a
// successful close; a failed close leaves it open so that close can be tried
// again.
//
// Every command reaches the database through a guard below, which checks in
// this order, the first failure winning: the database is open; the control
// plane has no latched failure; for data operations, the branch is active.
// The executor serialises all access to one Database.
//
// The class is declared here, below the data services that borrow it through
// their scopes, and defined in engine/database/, above them: opening builds
// the space catalogs and the data layer's per-database stores, which this
// header names only by declaration.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/control/control_plane.h"
#include "engine/error/engine_error.h"
#include "engine/control/open_facts.h"
#include "engine/control/remote_origin.h"
#include "engine/control/scopes.h"
#include "engine/control/system_views.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

class AnalyticsSnapshotCache;
class JsonIndexDefinitionCache;
class VectorArtifactStore;

inline constexpr const char* kEngineVersion = "1.2.7";

// What to open: a volatile database in memory, or a durable one in a
// directory (created there when absent).
struct OpenTarget {
  enum class Kind : std::uint8_t { Cache, Durable };
  Kind kind = Kind::Cache;
  std::string path;
  Durability durability = Durability::Standard;
  // How many commit versions of history behind a branch's newest one stay
  // readable; none keeps every version.
  std::optional<std::uint64_t> retained_history_window;

  static OpenTarget cache() { return {}; }
  static OpenTarget durable(std::string path, Durability durability) {
    return {Kind::Durable, std::move(path), durability, std::nullopt};
  }
};

// What a close reports: the durable byte, then whether the close brought the
// durable state to a synced end, then whether the database was already closed.
struct CloseSummary {
  bool durable = false;               // the database was a durable one
  bool durable_state_synced = false;  // durable state brought to a synced end
  bool already_closed = false;        // an earlier close had finished the work

  friend bool operator==(const CloseSummary&, const CloseSummary&) = default;
};

class Database {
 public:
  // Opens (and, when new, creates) the database. A requested default branch
  // applies to a new database; an existing database must already have it.
  static std::expected<Database, EngineError> open(const OpenTarget& target,
                                                   std::optional<std::string> default_branch,
                                                   std::optional<std::uint64_t> memory_budget);
  static std::expected<Database, EngineError> open_cache(
      std::optional<std::uint64_t> memory_budget, std::optional<std::string> default_branch,
      std::optional<std::uint64_t> retained_history_window = std::nullopt);
  static std::expected<Database, EngineError> open_durable(
      const std::string& path, Durability durability, std::optional<std::uint64_t> memory_budget,
      std::optional<std::uint64_t> retained_history_window = std::nullopt);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Closes the storage runtime. A second close returns the kept summary with
  // already_closed set and touches nothing.
  std::expected<CloseSummary, EngineError> close();

  bool is_open() const { return open_; }
  const std::string& default_branch_name() const { return control_plane_->default_branch(); }
  const OpenFacts& open_facts() const { return facts_; }
  bool durable() const { return facts_.durable; }

  // Parts for engine operations that hold a scope.
  EngineStorage& storage() { return *storage_; }
  ControlPlane& control_plane() { return *control_plane_; }
  const ControlPlane& control_plane() const { return *control_plane_; }
  VectorArtifactStore& vector_artifacts() { return *vector_artifacts_; }
  // The graph analytics snapshots kept between commands.
  AnalyticsSnapshotCache& analytics_snapshots() { return *analytics_snapshots_; }
  // The JSON index definitions document writes maintain, kept between commands.
  JsonIndexDefinitionCache& json_index_definitions() { return *json_index_definitions_; }

  // Guards. See the header comment for the order of checks.
  std::expected<void, EngineError> ensure_open() const;
  std::expected<SystemView, EngineError> system_view();
  std::expected<BranchOps, EngineError> branch_ops();
  std::expected<BranchScope, EngineError> branch_scope(std::string branch);
  std::expected<DataScope, EngineError> data_scope(std::string branch, std::string space);
  std::expected<VectorDataScope, EngineError> vector_scope(std::string branch, std::string space);

  // The commit version visible on the branch at a wall-clock instant
  // (microseconds since the Unix epoch).
  std::expected<std::uint64_t, EngineError> version_at_time(std::string_view branch, std::uint64_t instant);
  // The commit timestamp of that version: what reads "as of" a wall-clock
  // instant address, since every as-of read takes a commit timestamp.
  std::expected<std::uint64_t, EngineError> commit_timestamp_at_time(std::string_view branch, std::uint64_t instant);

  // The provenance of a cloned database, or none.
  std::expected<std::optional<RemoteOrigin>, EngineError> remote_origin();
  // Stores the provenance, replacing an earlier one.
  std::expected<void, EngineError> record_remote_origin(const RemoteOrigin& origin);

  // System views (system_views.h). A view that takes a branch uses the
  // default branch when none is named.
  // "1.2.7"; cannot fail.
  static std::string ping(const SystemView& view);
  // "not_found.engine.branch" when the branch is missing or deleted.
  static std::expected<DatabaseInfo, EngineError> info(const SystemView& view, std::optional<std::string_view> branch);
  // Never fails; a latched control plane makes every component unavailable.
  static HealthReport health(const SystemView& view, std::optional<std::string_view> branch);
  static std::expected<MetricsReport, EngineError> metrics(const SystemView& view,
                                                           std::optional<std::string_view> branch);
  // The branch must exist; a cache database (or one whose storage reports no
  // live-table figures) fails with "unsupported.engine.persistence_capability".
  static std::expected<StorageReport, EngineError> storage_report(const SystemView& view,
                                                                  std::optional<std::string_view> branch, bool audit);
  // Fails first with a latched control-plane failure, then with a missing
  // branch; the space defaults to "default".
  static std::expected<DatabaseDescription, EngineError> describe(const SystemView& view,
                                                                  std::optional<std::string_view> branch,
                                                                  std::optional<std::string_view> space,
                                                                  const PrimitiveCensus& census);
  static DatabaseConfig config(const SystemView& view);

  // The next engine commit is made at this timestamp (one-shot).
  void set_next_commit_timestamp(std::uint64_t timestamp);

 private:
  // The open check, the latched failure, then the active branch's record,
  // lent: the guard the data scopes and every wall-clock lookup start with.
  std::expected<const BranchRecord*, EngineError> guarded_active_branch(std::string_view branch) const;

  Database(std::unique_ptr<EngineStorage> storage, OpenFacts facts, std::unique_ptr<ControlPlane> control_plane,
           std::unique_ptr<VectorArtifactStore> vector_artifacts);

  // Held through pointers so that scopes keep valid references when the
  // Database value moves (into the executor).
  std::unique_ptr<EngineStorage> storage_;
  OpenFacts facts_;
  std::unique_ptr<ControlPlane> control_plane_;
  std::unique_ptr<VectorArtifactStore> vector_artifacts_;
  std::unique_ptr<AnalyticsSnapshotCache> analytics_snapshots_;
  std::unique_ptr<JsonIndexDefinitionCache> json_index_definitions_;
  bool open_ = true;
  // The summary of the close that finished, for a later close to repeat.
  std::optional<CloseSummary> closed_;
};

// "failed_precondition.engine.runtime_closed".
EngineError runtime_closed_error();

}  // namespace velmor::engine
