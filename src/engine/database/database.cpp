/*
 * Brings a database up, holds its parts together and shuts it down. The open path starts storage
 * first, creates or loads the control plane over it, and builds a Database only when both have
 * succeeded, so a handle never exists with half its parts. The cache and durable variants only
 * fill in a target before taking that same path. Closing goes through storage first; the handle is
 * marked closed and its caches emptied only after that succeeds, and the kept summary answers
 * later calls.
 */
#include "engine/control/database.h"

#include <filesystem>
#include <utility>

#include "engine/database/control_plane_setup.h"
#include "engine/control/storage_bring_up.h"
#include "engine/data/graph/analytics/snapshot_cache.h"
#include "engine/data/json/json_index_definition_cache.h"
#include "engine/data/vector/vector_artifact_store.h"

namespace velmor::engine {

namespace {

// Kept analytics snapshots may take a quarter of the database's memory budget.
std::uint64_t snapshot_cache_capacity(const MemoryBudgetReport& budget) {
  // A total of zero selects the default capacity. Otherwise the division rounds down, so a budget
  // of 1003 bytes gives 250.
  return budget.total_bytes == 0 ? kDefaultSnapshotCacheCapacityBytes : budget.total_bytes / 4;
}

}  // namespace

// The facts are copied rather than moved, so the budget can still be read from the parameter when
// the snapshot cache is sized.
Database::Database(std::unique_ptr<EngineStorage> storage, OpenFacts facts,
                   std::unique_ptr<ControlPlane> control_plane,
                   std::unique_ptr<VectorArtifactStore> vector_artifacts)
    : storage_(std::move(storage)),
      facts_(facts),
      control_plane_(std::move(control_plane)),
      vector_artifacts_(std::move(vector_artifacts)),
      analytics_snapshots_(std::make_unique<AnalyticsSnapshotCache>(snapshot_cache_capacity(facts.memory_budget))),
      json_index_definitions_(std::make_unique<JsonIndexDefinitionCache>()) {}

// The special members are defined here, where the cache and artifact store headers are included,
// because destroying a unique_ptr needs the complete type it points to.
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

std::expected<Database, EngineError> Database::open(const OpenTarget& target,
                                                    std::optional<std::string> default_branch,
                                                    std::optional<std::uint64_t> memory_budget) {
  const bool durable_target = target.kind == OpenTarget::Kind::Durable;
  // For a durable path "/data/db" the store is rooted at "/data/db/engine-artifacts/vector"; a
  // cache target gets a store with no path.
  auto vector_artifacts =
      durable_target ? std::make_unique<VectorArtifactStore>(std::filesystem::path(target.path) / "engine-artifacts" /
                                                             "vector")
                     : std::make_unique<VectorArtifactStore>();

  auto opened = open_storage_runtime(target, memory_budget);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Moving the owning pointer into the Database at the end does not move the storage object, so
  // this reference stays valid throughout.
  EngineStorage& storage = *opened->storage;

  // Only one arm runs, so moving the requested name into the create path cannot empty it for the
  // load path.
  auto control_plane = opened->created ? create_control_plane(storage, std::move(default_branch))
                                       : load_control_plane(storage, default_branch);
  if (!control_plane) return std::unexpected(std::move(control_plane.error()));
  if (opened->created) {
    // Durability is confirmed only after the control rows of a new database are committed. A
    // failure here fails the open, although those rows have been written.
    if (auto durable = confirm_creation_durability(storage, opened->durable); !durable) {
      return std::unexpected(std::move(durable.error()));
    }
  }
  if (durable_target) write_database_readme(target.path);

  OpenFacts facts;
  facts.memory_budget = opened->memory_budget;
  facts.target = durable_target ? DatabaseTarget::DurableLocal : DatabaseTarget::Cache;
  facts.created = opened->created;
  facts.durable = opened->durable;
  return Database(std::move(opened->storage), facts, std::make_unique<ControlPlane>(std::move(*control_plane)),
                  std::move(vector_artifacts));
}

std::expected<Database, EngineError> Database::open_cache(std::optional<std::uint64_t> memory_budget,
                                                          std::optional<std::string> default_branch,
                                                          std::optional<std::uint64_t> retained_history_window) {
  OpenTarget target = OpenTarget::cache();
  target.retained_history_window = retained_history_window;
  return open(target, std::move(default_branch), memory_budget);
}

std::expected<Database, EngineError> Database::open_durable(const std::string& path, Durability durability,
                                                            std::optional<std::uint64_t> memory_budget,
                                                            std::optional<std::uint64_t> retained_history_window) {
  // No branch name can be passed here, so a newly created durable database gets the name
  // "default".
  OpenTarget target = OpenTarget::durable(path, durability);
  target.retained_history_window = retained_history_window;
  return open(target, std::nullopt, memory_budget);
}

std::expected<CloseSummary, EngineError> Database::close() {
  // A repeated close does not touch storage again: it returns the figures of the first successful
  // close with the last field, already closed, set to true.
  if (closed_) return CloseSummary{closed_->durable, closed_->durable_state_synced, true};
  auto report = close_storage(*storage_);
  // A failed close leaves the database open, so close can be tried again.
  if (!report) return std::unexpected(std::move(report.error()));
  // From here on the guards refuse new scopes and views.
  open_ = false;
  analytics_snapshots_->clear();
  json_index_definitions_->clear();
  closed_ = CloseSummary{facts_.durable, report->synced, report->already_closed};
  return *closed_;
}

void Database::set_next_commit_timestamp(std::uint64_t timestamp) {
  storage_->timestamp_slots().set_next_commit_timestamp(timestamp);
}

}  // namespace velmor::engine
