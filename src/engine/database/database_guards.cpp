// The guards through which every command reaches the database. Order of the
// checks, first failure winning: open, latched control-plane failure, branch
// active. Names are not validated here; callers validate them first.

#include <utility>

#include "engine/control/database.h"

namespace velmor::engine {

EngineError runtime_closed_error() {
  return EngineError::new_error("failed_precondition.engine.runtime_closed",
                                "database handle is closed and cannot accept operations");
}

std::expected<void, EngineError> Database::ensure_open() const {
  if (open_) return {};
  return std::unexpected(runtime_closed_error());
}

std::expected<SystemView, EngineError> Database::system_view() {
  if (!open_) return std::unexpected(runtime_closed_error());
  return SystemView{facts_, *this, *control_plane_, *vector_artifacts_, true};
}

std::expected<BranchOps, EngineError> Database::branch_ops() {
  if (!open_) return std::unexpected(runtime_closed_error());
  if (auto failure = control_plane_->failure()) return std::unexpected(std::move(*failure));
  return BranchOps{*this, *control_plane_};
}

std::expected<BranchScope, EngineError> Database::branch_scope(std::string branch) {
  if (!open_) return std::unexpected(runtime_closed_error());
  if (auto failure = control_plane_->failure()) return std::unexpected(std::move(*failure));
  return BranchScope{std::move(branch), *this, *control_plane_};
}

std::expected<DataScope, EngineError> Database::data_scope(std::string branch, std::string space) {
  if (!open_) return std::unexpected(runtime_closed_error());
  if (auto failure = control_plane_->failure()) return std::unexpected(std::move(*failure));
  const BranchRecord* record = control_plane_->find_active(branch);
  if (record == nullptr) return std::unexpected(branch_not_found_error(branch));
  return DataScope{std::move(branch), std::move(space), *this, *control_plane_, record, control_plane_->revision()};
}

std::expected<VectorDataScope, EngineError> Database::vector_scope(std::string branch, std::string space) {
  if (!open_) return std::unexpected(runtime_closed_error());
  if (auto failure = control_plane_->failure()) return std::unexpected(std::move(*failure));
  if (auto exists = ensure_branch_exists(branch); !exists) return std::unexpected(std::move(exists.error()));
  return VectorDataScope{std::move(branch), std::move(space), *this, *control_plane_, *vector_artifacts_};
}

std::expected<void, EngineError> Database::ensure_branch_exists(std::string_view branch) const {
  if (control_plane_->find_active(branch) != nullptr) return {};
  return std::unexpected(branch_not_found_error(branch));
}

}  // namespace velmor::engine
