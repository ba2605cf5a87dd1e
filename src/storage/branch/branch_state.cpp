/*
 * Checks the limits of a branch configuration and builds, copies and counts the tables of a
 * BranchState. new_branch_state stores the config as given, so validation has to happen before it.
 */
#include "storage/branch/branch_state.h"

namespace velmor::storage {

// Fields are checked in a fixed order and the first bad one is reported. A zero level count must
// not pass: compaction_task_plan takes max_level_count - 1 as the last level, which would wrap.
std::expected<void, BranchRuntimeError> validate_branch_runtime_config(const BranchRuntimeConfig& config) {
  using E = BranchRuntimeError;
  if (config.max_level_count == 0) return std::unexpected(E{E::InvalidConfig{"max_level_count", "must be nonzero"}});
  if (config.max_level_count > kMaxBranchLevels) {
    return std::unexpected(E{E::InvalidConfig{"max_level_count", "must fit in BranchLevel"}});
  }
  if (config.max_inherited_layers == 0) {
    return std::unexpected(E{E::InvalidConfig{"max_inherited_layers", "must be nonzero"}});
  }
  if (config.max_frozen_tables == 0) return std::unexpected(E{E::InvalidConfig{"max_frozen_tables", "must be nonzero"}});
  if (config.active_rotation_bytes == 0) {
    return std::unexpected(E{E::InvalidConfig{"active_rotation_bytes", "must be nonzero"}});
  }
  return {};
}

BranchState new_branch_state(const BranchId& branch_id, const BranchRuntimeConfig& config) {
  BranchState state;
  state.branch_id = branch_id;
  state.config = config;
  state.active = new_mutable_table();
  state.timeline = std::make_shared<TimelineIndex>();
  return state;
}

BranchState clone_branch_state(const BranchState& state) { return state; }

std::uint64_t owned_table_count(const BranchState& state) { return level_table_count(state.levels); }

}  // namespace velmor::storage
