#pragma once
// WAL replay of one commit into its branch's state at open. The record is
// checked (limits, durability, rows, timeline pair, branch, unresolved gate);
// rows already installed before the crash are recognised and not installed
// again; the commit stamp state and the visible version are raised; a gate
// record of this very commit is cleared.
//
// A branch's records at or below its creation version belong to an earlier,
// deleted branch of the same id: the replay driver skips them
// (replay_record_belongs_to_branch) so a re-created name never gets deleted
// rows back.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/branch_state.h"
#include "storage/commit/commit_limits.h"
#include "storage/commit/commit_progress.h"
#include "storage/commit/commit_stamp.h"
#include "storage/commit/unresolved_gate.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/keys/storage_row.h"

namespace velmor::storage {

// One commit read back from the WAL.
struct ReplayCommitRecord {
  std::optional<std::uint64_t> committed_at;
  std::vector<StorageRow> rows;
  CommitVersion commit_version;
  BranchId branch;
  Timestamp timestamp;
  Durability durability = Durability::NotDurable;
};

struct ReplayContext {
  const CommitLimits& limits;
  CommitStampState& stamps;
  BranchState& branch_state;
  CommitVersion& visible_version;
  UnresolvedDurableGate& gate;
};

// Whether a replayed record's rows were applied by the replay, or were all
// found already installed.
enum class ReplayInstallation : std::uint8_t { AppliedNow, AlreadyInstalled };

struct ReplayedCommit {
  CommitOutcomeRecord outcome;
  std::uint64_t row_count = 0;
  std::uint64_t applied_rows = 0;
  ReplayInstallation installation = ReplayInstallation::AppliedNow;
  bool gate_cleared = false;
};

std::expected<ReplayedCommit, CommitRuntimeError> replay_wal_commits(ReplayContext& context,
                                                                    ReplayCommitRecord record);

// False for a record at or below the branch's creation version: it was
// written by an earlier branch of the same id that has since been deleted.
bool replay_record_belongs_to_branch(CommitVersion record_version, std::optional<std::uint64_t> branch_created_at);

}  // namespace velmor::storage
