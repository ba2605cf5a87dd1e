#pragma once
// The commit runtime's starting state at open: what recovery found about
// commits (visibility facts, identity texts, recovery health) and the runtime
// settings the commit path reads. An in-memory runtime starts empty and
// healthy; it can never carry durable recovery facts.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/branch_id.h"
#include "storage/commit/commit_progress.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/errors/lifecycle_enums.h"

namespace velmor::storage {

struct RecoveryFaultEntry {
  std::string text;
  std::optional<std::array<std::uint8_t, 16>> detail;
  std::uint8_t kind = 0;
  friend bool operator==(const RecoveryFaultEntry&, const RecoveryFaultEntry&) = default;
};

// Healthy (0), degraded (1) with its faults and level byte, failed (2) with one fault.
struct CommitRecoveryHealth {
  std::uint8_t kind = 0;
  std::uint8_t level = 0;
  std::vector<RecoveryFaultEntry> faults;
  friend bool operator==(const CommitRecoveryHealth&, const CommitRecoveryHealth&) = default;
};

// What recovery found of the last commit.
struct RecoveredCommitFacts {
  CommitProgress progress;
  std::optional<BranchId> branch;
  std::optional<Timestamp> timestamp;
  std::optional<std::string> database_identity;
  std::optional<std::string> codec_identity;
};

struct CommitRuntimeState {
  StorageMode storage_mode = StorageMode::Cache;
  std::uint8_t runtime_setting = 0;
  bool admission = true;          // healthy, or degraded at level 2
  std::optional<CommitVersion> recovered_visible;
  std::optional<RecoveredCommitFacts> recovered;
  // The last commit recovery replayed, as its receipt.
  std::optional<CommitOutcomeRecord> recovered_commit;
  CommitRecoveryHealth health;
};

std::expected<CommitRuntimeState, CommitRuntimeError> new_commit_runtime_state(
    StorageMode storage_mode, std::uint8_t runtime_setting, bool visibility_marker, CommitVersion visible,
    CommitRecoveryHealth health, bool admission);
// Replaces everything the state holds from recovery (the commit record, the
// visibility and identity facts, the health) by copies of what recovery found.
void install_recovery_commit_state(CommitRuntimeState& state, const std::optional<CommitOutcomeRecord>& commit,
                                   const RecoveredCommitFacts& facts, const CommitRecoveryHealth& health);
void install_recovery_commit_state(CommitRuntimeState& state, const RecoveredCommitFacts& facts,
                                   const CommitRecoveryHealth& health);

}  // namespace velmor::storage
