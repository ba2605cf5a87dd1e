#pragma once
// The checks that guard a compaction which drops rows: the fingerprint that
// tells whether a branch state changed since a proof was taken, the row walk
// that refuses a tombstone elision which would let an older value reappear,
// and the whole proof check run before a pruning rewrite. Every check is a
// pure function of its inputs; nothing in storage is changed.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/branch/branch_state.h"
#include "storage/branch/compaction_plan.h"
#include "storage/branch/row_pruning_proof.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/errors/table_runtime_error.h"

namespace velmor::storage {

// 64-bit FNV-1a over the branch id, every active and frozen row, the level
// tables' descriptor facts and the inherited layers; never 0 (0 stands for
// "no fingerprint"). Equal states give equal values.
std::uint64_t branch_state_fingerprint(const BranchState& state);

// What a pruning proof (of rows or of versions) claims about the branch it
// was taken on. Both kinds check these against the state in one order:
// branch, fingerprint, visible version, timestamp floor and its coverage,
// inherited layers, shared tables, recovery health.
struct PruningStateClaims {
  BranchId branch_id;
  std::uint64_t fingerprint = 0;
  std::uint64_t visible_version = 0;
  std::optional<std::uint64_t> retained_timestamp_floor;
  bool inherited_layers_known = false;
  bool shared_tables_known = false;
  bool recovery_health_safe = false;
};
std::expected<void, BranchRuntimeError> check_pruning_claims(const PruningStateClaims& claims,
                                                             const BranchState& state);

// None: accepted; else the reason of the refusal (TombstoneElisionMissing,
// TombstoneElisionNotBottommost, TombstoneResurrectionRisk,
// TtlElisionMissing, TtlElisionNotBottommost, CandidateMissingLevel,
// CandidateMissingTable). Only tombstone elision reads rows: one merged
// pass over the candidate's input and overlap tables. A table that cannot
// be read is a table error.
using RowPruningVerdict = std::optional<RowPruningError::Kind>;
std::expected<RowPruningVerdict, TableRuntimeError> check_row_pruning_rows(const TableLevels& levels,
                                                                           std::uint64_t configured_level_count,
                                                                           const CompactionCandidate& candidate,
                                                                           RowPruningMode mode,
                                                                           const RowPruningProof& proof);

// The proof's own checks, then (for any mode but KeepAll) its checks
// against `state`, then the row check of `mode`. A refusal is
// InvalidCompaction with its reason; a table read failure is TableRuntime.
std::expected<void, BranchRuntimeError> check_row_pruning_proof(const RowPruningProof& proof, const BranchState& state,
                                                                const CompactionCandidate& candidate,
                                                                RowPruningMode mode);

// The proof a compaction of `state` may carry to drop the versions more
// than `window` commit versions behind the branch's newest one: none when
// recovery is not healthy, another branch shares its tables, it inherits
// layers, its newest version does not exceed the window, or its timeline
// cannot date the floor. The floor is the branch's newest commit at or
// below (newest - window), with that commit's timestamp as timestamp floor.
std::optional<RowPruningProof> build_row_pruning_proof(const BranchState& state, std::uint64_t window,
                                                       bool recovery_healthy, bool tables_unshared);

// A compaction refused because its pruning proof does not hold.
inline std::unexpected<BranchRuntimeError> pruning_refusal(RowPruningError::Kind kind) {
  return std::unexpected(BranchRuntimeError{BranchRuntimeError::InvalidCompaction{RowPruningError(kind)}});
}

}  // namespace velmor::storage
