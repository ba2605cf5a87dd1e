#pragma once
// The single place where committed rows enter a branch state: into the
// active mutable table, with full rollback on a refused row, feeding the
// branch facts and timeline index, and rotating the active table into the
// frozen list once it reaches the rotation size.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "storage/branch/branch_state.h"
#include "storage/branch/prior_version.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/table/row_rewrite.h"
#include "storage/keys/storage_row.h"

namespace velmor::storage {

struct RowApplyOutcome {
  std::optional<std::uint64_t> max_commit_version;
  BranchId branch_id;
  std::uint64_t applied_rows = 0;
  std::uint64_t active_rows = 0;
  std::uint64_t active_bytes = 0;
  // One-row applies that asked for it, on a branch whose rows all sit in its
  // active table; Unreported otherwise.
  PriorVersion prior = PriorVersion::Unreported;
};

struct RotationOutcome {
  bool rotated = false;
  std::uint64_t frozen_rows = 0;         // rotated
  std::uint64_t frozen_table_count = 0;  // rotated
  bool frozen_limit_reached = false;     // not rotated: false when the active table was empty
};

std::expected<RowApplyOutcome, BranchRuntimeError> apply_committed_rows(BranchState& state,
                                                                        std::vector<StorageRow> rows);
RotationOutcome rotate_active_table(BranchState& state);

// The commit path's wrapper: a refusal becomes LowerLayer{branch runtime}
// "branch state rejected commit rows".
std::expected<RowApplyOutcome, CommitRuntimeError> apply_commit_rows_to_branch(BranchState& state,
                                                                               std::vector<StorageRow> rows);
// The same for one row. With `report_prior` the outcome's `prior` comes from
// the insert's own search of the active table, on a branch whose rows all
// sit there, or, given `elsewhere` (the key's newest version in every other
// source, read before the commit), from the newer of the two; the active
// table wins a tie, as it does for readers.
// With `instant`, the commit's wall-clock instant goes into the branch's
// timeline with its version, as timeline_index_record would set it after.
// With `internal_key` (the row's physical key and version suffix, which a
// caller that wrote the key for its WAL record has at hand) the row goes into
// the table under those bytes instead of a fresh encoding of its key.
std::expected<RowApplyOutcome, CommitRuntimeError> apply_commit_row_to_branch(
    BranchState& state, StorageRow& row, bool report_prior,
    const std::optional<OlderVersion>* elsewhere = nullptr, std::optional<std::uint64_t> instant = std::nullopt,
    BytesView internal_key = {});
// True when the branch can hold rows nowhere but its active table: no frozen
// table, no level table and no readable inherited layer. The newest version
// of any key is then the one the active table holds.
bool branch_rows_only_in_active_table(const BranchState& state);

}  // namespace velmor::storage
