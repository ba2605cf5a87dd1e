// Interim open and close: the catalog is built in memory with the default
// branch only, without a storage runtime. Replaced by the storage-backed open
// as soon as the storage runtime handle is available.

#include "engine/control/database.h"

#include <utility>

namespace velmor::engine {

Database::Database(std::unique_ptr<EngineStorage> storage, OpenFacts facts,
                   std::unique_ptr<ControlPlane> control_plane,
                   std::unique_ptr<VectorArtifactStore> vector_artifacts)
    : storage_(std::move(storage)),
      facts_(facts),
      control_plane_(std::move(control_plane)),
      vector_artifacts_(std::move(vector_artifacts)) {}

// Defaulted here and not in the header, which only declares some of the pointed-to stores:
// unique_ptr needs the complete type to delete one.
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

std::expected<Database, EngineError> Database::open(const OpenTarget& target,
                                                    std::optional<std::string> default_branch,
                                                    std::optional<std::uint64_t> memory_budget) {
  // Refused before anything is built, so the path and the durability of the target are not looked
  // at.
  if (target.kind == OpenTarget::Kind::Durable) {
    return std::unexpected(EngineError::make("unsupported.engine.persistence_capability",
                                             "durable databases are not available in this build"));
  }
  std::string name = default_branch.value_or("default");
  BranchCatalog catalog;
  // The name is copied into the key and the record because it is still needed below, where it
  // moves into the control plane.
  catalog.emplace(name, new_branch_record(name, 1));
  OpenFacts facts;
  facts.memory_budget.total_bytes = memory_budget.value_or(0);
  // The source tells a missing budget from a budget of zero: both report 0 total bytes, but the
  // first is FixedDefault and the second Explicit.
  facts.memory_budget.source = memory_budget ? MemoryBudgetSource::Explicit : MemoryBudgetSource::FixedDefault;
  facts.target = kTargetCache;
  facts.created = true;
  facts.durable = false;
  // The storage object wraps a null runtime pointer, so the branch exists only in the catalog
  // handed to the control plane.
  return Database(std::make_unique<EngineStorage>(EngineStorage::RuntimePtr(nullptr, nullptr)), facts,
                  std::make_unique<ControlPlane>(std::move(name), std::move(catalog)),
                  std::make_unique<VectorArtifactStore>());
}

std::expected<Database, EngineError> Database::open_cache(std::optional<std::uint64_t> memory_budget,
                                                          std::optional<std::string> default_branch) {
  // The two optional arguments change places here: open takes the branch name before the budget.
  return open(OpenTarget::cache(), std::move(default_branch), memory_budget);
}

std::expected<Database, EngineError> Database::open_durable(const std::string& path, Durability durability,
                                                            std::optional<std::uint64_t> memory_budget) {
  // Passes no default branch name. The durable target makes open answer with its unsupported
  // error.
  return open(OpenTarget::durable(path, durability), std::nullopt, memory_budget);
}

std::expected<CloseSummary, EngineError> Database::close() {
  if (close_state_ != 2) return CloseSummary{close_state_, close_flags_[0], 1};
  open_ = false;
  close_state_ = facts_.durable ? 1 : 0;
  return CloseSummary{close_state_, 0, 0};
}

void Database::set_next_commit_timestamp(std::uint64_t timestamp) {
  // The slots belong to the storage object, so this needs a Database that has not been moved from.
  storage_->timestamp_slots().set_next_commit_timestamp(timestamp);
}

}  // namespace velmor::engine
