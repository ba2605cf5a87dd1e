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

// Unlike the other guards, this one lets a latched control-plane failure through, so that the
// health views can still report it as unavailable.
std::expected<SystemView, EngineError> Database::system_view() {
  if (!open_) return std::unexpected(runtime_closed_error());
  return SystemView{facts_, *this, *control_plane_, *vector_artifacts_, true};
}

std::expected<BranchOps, EngineError> Database::branch_ops() {
  if (!open_) return std::unexpected(runtime_closed_error());
  if (auto failure = control_plane_->failure()) return std::unexpected(std::move(*failure));
  return BranchOps{*this, *control_plane_};
}

// The name is not looked up here, so a scope can be made for a branch that does not exist or is
// not active.
std::expected<BranchScope, EngineError> Database::branch_scope(std::string branch) {
  if (!open_) return std::unexpected(runtime_closed_error());
  if (auto failure = control_plane_->failure()) return std::unexpected(std::move(*failure));
  return BranchScope{std::move(branch), *this, *control_plane_};
}

// Opens the way to the data scopes and the time lookups. The record is lent by the control plane,
// not copied, so the caller owns nothing and must not free it.
std::expected<const BranchRecord*, EngineError> Database::guarded_active_branch(std::string_view branch) const {
  if (!open_) return std::unexpected(runtime_closed_error());
  return control_plane_->lend_active_unless_latched(branch);
}

// The guard has to run before the name is moved into the scope, because it reads the name through
// a view.
std::expected<DataScope, EngineError> Database::data_scope(std::string branch, std::string space) {
  auto record = guarded_active_branch(branch);
  if (!record) return std::unexpected(std::move(record.error()));
  // The scope carries the lent record together with the catalog revision read at the same moment,
  // which ties the record to the state of the catalog it came from.
  return DataScope{std::move(branch), std::move(space), *this, *control_plane_, *record, control_plane_->revision()};
}

// The record serves only as a check and is dropped; the vector scope carries the names and the
// artifact store instead.
std::expected<VectorDataScope, EngineError> Database::vector_scope(std::string branch, std::string space) {
  if (auto record = guarded_active_branch(branch); !record) return std::unexpected(std::move(record.error()));
  return VectorDataScope{std::move(branch), std::move(space), *this, *control_plane_, *vector_artifacts_};
}

}  // namespace velmor::engine
