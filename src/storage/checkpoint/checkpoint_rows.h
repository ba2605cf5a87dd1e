#pragma once
// The rows a checkpoint takes out of a branch state, and the comparisons
// between checkpoint rows and the rows of tables restored from a branch's
// table manifest: the two sources of recovered data must never disagree
// silently.

#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/branch_state.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/keys/storage_row.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

// Appends a copy of `row` to `rows` when its commit version is at or below
// `bound`; a row of another branch is refused ("physical key branch id does
// not match branch").
std::expected<void, BranchRuntimeError> collect_checkpoint_row(const BranchId& branch, std::uint64_t bound,
                                                               const StorageRow& row, std::vector<StorageRow>& rows);
// Each row's internal key strictly above the previous one, else
// InvalidBranchState "checkpoint rows must be strictly sorted by internal key".
std::expected<void, BranchRuntimeError> check_rows_sorted_by_internal_key(const std::vector<StorageRow>& rows);
std::expected<void, BranchRuntimeError> check_rows_sorted_by_internal_key(const std::vector<KeyedRow>& rows);

// Checkpoint rows of one branch, keyed by their internal key bytes.
using CheckpointRowMap = std::map<InternalKey, StorageRow>;

// Compares every row of the restored state's level tables with the row of
// the same internal key in the checkpoint-installed state's level tables:
// a difference in any field is TableManifestCheckpointConflict. True when at
// least one row matched; false at once when the base has no level table.
std::expected<bool, LifecycleError> verify_manifest_rows_against_checkpoint(const BranchState& checkpoint_installed,
                                                                           const BranchState& manifest_restored);

// The seeded branch at open: its checkpoint rows that its manifest-restored
// tables could hold (those at or below the tables' newest commit) become
// the level table of the checkpoint-installed state, and
// verify_manifest_rows_against_checkpoint compares the restored tables with
// it. Nothing to compare without restored tables or such rows. Rows that
// repeat an internal key are left to discard_checkpoint_rows_held_by_tables,
// which refuses them.
std::expected<bool, LifecycleError> verify_checkpoint_rows_against_manifest_tables(
    const BranchState& manifest_restored, const std::vector<StorageRow>& rows);

// Removes from `rows` every checkpoint row the table holds too; one that
// differs from the table's row in any field is TableManifestCheckpointConflict;
// a table whose rows cannot be walked is RecoveryFailed "checkpoint delta
// cursor scan failed".
std::expected<void, LifecycleError> discard_checkpoint_rows_in_table(const TableDescriptor& table,
                                                                    CheckpointRowMap& rows);

// The snapshot rows of one branch at open: two under one internal key are
// damage (RecoveryFailed "non-seeded checkpoint rows carry a duplicate
// internal key"), whether or not the branch has tables. The rows the
// branch's restored tables hold already are then dropped, each compared
// with the table's row first (discard_checkpoint_rows_in_table); only tables
// whose commits reach the snapshot rows are read. `rows` is left in internal
// key order.
std::expected<void, LifecycleError> discard_checkpoint_rows_held_by_tables(const BranchState& state,
                                                                          std::vector<StorageRow>& rows);

}  // namespace velmor::storage
