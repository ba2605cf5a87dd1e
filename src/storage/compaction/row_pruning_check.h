#pragma once
// The version-pruning proof that guards a compaction which drops rows: the
// fingerprint that tells whether a branch state changed since a proof was
// taken, the three steps that build a proof, the elision scan of the rows a
// compaction would drop, and the whole proof check run before a pruning
// rewrite. Every check is a pure function of its inputs; nothing in storage
// is changed.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/branch/branch_state.h"
#include "storage/branch/compaction_plan.h"
#include "storage/branch/version_pruning_proof.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/errors/table_runtime_error.h"
#include "storage/table/scan_range.h"

namespace velmor::storage {

// 64-bit FNV-1a over the branch id, every active and frozen row, the level
// tables' descriptor facts and the inherited layers; never 0 (0 stands for
// "no fingerprint"). Equal states give equal values.
std::uint64_t branch_state_fingerprint(const BranchState& state);

// The three construction steps of a proof, applied in this order by the
// pass that prepares a pruning compaction: the inherited layers are known,
// the shared-table safety is known, the recovery health is confirmed (or
// not). Each sets its flag and runs the proof's own checks, returning the
// proof or InvalidCompaction with the reason of the first that fails.
std::expected<VersionPruningProof, BranchRuntimeError> mark_inherited_layers_known(VersionPruningProof proof);
std::expected<VersionPruningProof, BranchRuntimeError> mark_shared_table_safety_known(VersionPruningProof proof);
std::expected<VersionPruningProof, BranchRuntimeError> set_recovery_health_confirmed(VersionPruningProof proof,
                                                                                   bool confirmed);

// The elisions `mode` would make in the candidate: none for KeepAll; else
// the mode's own preconditions (TombstoneElisionMissing,
// TombstoneElisionNotBottommost, TtlElisionMissing, TtlElisionNotBottommost),
// then one merged pass over the candidate's input and overlap tables (only
// their rows within `range` when given), refusing a reference to a level or
// table the state lacks (CandidateMissingLevel, CandidateMissingTable), a
// row of another branch (ProofBranchMismatch), a row newer than the proof's
// visible version, which the proof did not see (ProofVisibleVersionBelowState),
// and under ElideTombstones a tombstone whose drop would let an older value
// reappear (TombstoneResurrectionRisk). A table that cannot be read is a
// table error.
using RowPruningVerdict = std::optional<RowPruningError::Kind>;
std::expected<RowPruningVerdict, TableRuntimeError> check_pruning_elisions(
    const TableLevels& levels, std::uint64_t configured_level_count, const CompactionCandidate& candidate,
    RowPruningMode mode, const VersionPruningProof& proof, const std::optional<PhysicalKeyRange>& range = std::nullopt);

// The proof's own checks, then (for any mode but KeepAll) its checks
// against `state` and the elision scan of the candidate. A refusal is
// InvalidCompaction with its reason; a table read failure is TableRuntime.
std::expected<void, BranchRuntimeError> check_pruning_proof(const VersionPruningProof& proof, const BranchState& state,
                                                            const CompactionCandidate& candidate, RowPruningMode mode,
                                                            const std::optional<PhysicalKeyRange>& range = std::nullopt);

// The proof a compaction of `state` may carry to drop the versions more
// than `window` commit versions behind the branch's newest one, built by
// the three steps: none when recovery is not healthy, another branch shares
// its tables, it inherits layers, its newest version does not exceed the
// window, its timeline cannot date the floor, or a step refuses it. The
// floor is the branch's newest commit at or below (newest - window), with
// that commit's timestamp as timestamp floor.
std::optional<VersionPruningProof> build_version_pruning_proof(const BranchState& state, std::uint64_t window,
                                                               bool recovery_healthy, bool tables_unshared);

// A compaction refused because its pruning proof does not hold.
inline std::unexpected<BranchRuntimeError> pruning_refusal(RowPruningError::Kind kind) {
  return std::unexpected(BranchRuntimeError{BranchRuntimeError::InvalidCompaction{RowPruningError(kind)}});
}

}  // namespace velmor::storage
