/*
 * Builds the commit runtime's state at open and lets recovery overwrite its recovered part.
 * Construction refuses durable facts in cache mode; the install functions make no such check and
 * store what they are given.
 */
#include "storage/commit/commit_runtime_state.h"

namespace velmor::storage {

std::expected<CommitRuntimeState, CommitRuntimeError> new_commit_runtime_state(
    StorageMode storage_mode, std::uint8_t runtime_setting, bool visibility_marker, CommitVersion visible,
    CommitRecoveryHealth health, bool admission) {
  using C = CommitRuntimeError;
  const bool durable = storage_mode != StorageMode::Cache;
  if (!durable && visibility_marker) {
    return std::unexpected(C{C::InvalidVisibilityFacts{"cache mode cannot report recovered durable visibility"}});
  }
  if (!durable && health.kind != 0) {
    return std::unexpected(C{C::InvalidVisibilityFacts{"cache mode cannot report durable recovery degradation"}});
  }
  CommitRuntimeState state;
  state.storage_mode = storage_mode;
  state.runtime_setting = runtime_setting;
  state.admission = admission;
  // Without the marker the visible argument is ignored and the field stays empty, which keeps
  // "nothing recovered" distinct from a recovered version 0.
  if (visibility_marker) state.recovered_visible = visible;
  state.health = std::move(health);
  return state;
}

void install_recovery_commit_state(CommitRuntimeState& state, const std::optional<CommitOutcomeRecord>& commit,
                                   const RecoveredCommitFacts& facts, const CommitRecoveryHealth& health) {
  state.recovered_commit = commit;
  state.recovered = facts;
  state.health = health;
}

void install_recovery_commit_state(CommitRuntimeState& state, const RecoveredCommitFacts& facts,
                                   const CommitRecoveryHealth& health) {
  // Passes the state's own commit record back in, so that record stays as it was and only the
  // facts and the health change.
  install_recovery_commit_state(state, state.recovered_commit, facts, health);
}

}  // namespace velmor::storage
