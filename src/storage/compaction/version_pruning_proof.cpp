/*
 * Refuses a version-pruning proof that contradicts itself, disagrees with the branch state, or
 * does not cover the rows a compaction would read. Each construction step takes the proof by
 * value, sets one flag and re-runs the proof's own checks, so a bad proof stops at the step that
 * finds it. The full check repeats those checks, then compares the proof's claims with the state,
 * and reads table rows last.
 */
#include "storage/compaction/version_pruning_proof.h"

#include "storage/compaction/row_pruning_check.h"
#include "storage/table/compaction/compaction_merge.h"

namespace velmor::storage {
namespace {

using RefusalKind = RowPruningError::Kind;
using B = BranchRuntimeError;

// The first failing test decides the reason, so the order matters when several fail. The three
// construction flags are not tested here, which lets a partly built proof pass between steps.
// Equal bounds pass: with a floor of 40 and a visible version of 50, a pinned view at 40 is
// accepted and one at 39 gives PinnedViewBelowFloor.
std::optional<RefusalKind> intrinsic_refusal(const VersionPruningProof& p) {
  if (!p.epoch_valid) return RefusalKind::ProofEpochInvalid;
  if (!p.recovery_health_safe) return RefusalKind::ProofUnsafeRecoveryHealth;
  if (p.fingerprint == 0) return RefusalKind::ProofFingerprintInvalid;
  if (p.retained_floor > p.visible_version) return RefusalKind::RetainedFloorAboveVisible;
  if (p.pinned_view_version && *p.pinned_view_version < p.retained_floor) return RefusalKind::PinnedViewBelowFloor;
  if (p.table_manifest_coverage > p.retained_floor) return RefusalKind::TableManifestCoverageBeyondFloor;
  // Compared only when both values are set; a cutoff without a timestamp floor is not refused
  // here.
  if (p.retained_timestamp_floor && p.ttl_cutoff && *p.ttl_cutoff > *p.retained_timestamp_floor) {
    return RefusalKind::TtlCutoffExceedsTimestampFloor;
  }
  return std::nullopt;
}

std::expected<VersionPruningProof, BranchRuntimeError> checked(VersionPruningProof proof) {
  if (auto refusal = intrinsic_refusal(proof)) return pruning_refusal(*refusal);
  return proof;
}

}  // namespace

std::expected<VersionPruningProof, BranchRuntimeError> mark_inherited_layers_known(VersionPruningProof proof) {
  proof.inherited_layers_known = true;
  return checked(std::move(proof));
}

std::expected<VersionPruningProof, BranchRuntimeError> mark_shared_table_safety_known(VersionPruningProof proof) {
  proof.shared_table_safety_known = true;
  return checked(std::move(proof));
}

// A false value is recorded, not refused: it reaches the state claims through the full check.
std::expected<VersionPruningProof, BranchRuntimeError> confirm_recovery_health(VersionPruningProof proof,
                                                                              bool confirmed) {
  proof.recovery_health_confirmed = confirmed;
  return checked(std::move(proof));
}

std::expected<void, BranchRuntimeError> check_pruning_proof(const VersionPruningProof& proof, const BranchState& state,
                                                            std::span<const TableDescriptor> sources, bool full) {
  if (auto refusal = intrinsic_refusal(proof)) return pruning_refusal(*refusal);
  // Without full, neither the state nor the sources are looked at.
  if (!full) return {};
  const PruningStateClaims claims{proof.branch_id,
                                  proof.fingerprint,
                                  proof.visible_version,
                                  proof.retained_timestamp_floor,
                                  proof.inherited_layers_known,
                                  proof.shared_table_safety_known,
                                  proof.recovery_health_confirmed};
  if (auto ok = check_pruning_claims(claims, state); !ok) return ok;
  return check_pruning_elisions(sources, proof, full);
}

std::expected<void, BranchRuntimeError> check_pruning_elisions(std::span<const TableDescriptor> sources,
                                                               const VersionPruningProof& proof, bool) {
  std::vector<CompactionSource> merged;
  for (const TableDescriptor& t : sources) {
    // Every source is tested before the merge opens, so a missing table is reported ahead of any
    // read error.
    if (!t.source) return pruning_refusal(RefusalKind::CandidateMissingTable);
    merged.push_back(CompactionSource{std::string(t.identity.begin(), t.identity.end()), t.source});
  }
  auto merge = SourceMerge::open(merged, std::nullopt);
  if (!merge) return std::unexpected(B{B::TableRuntime{merge.error()}});
  for (const KeyedRow* kr = merge->current(); kr != nullptr; kr = merge->current()) {
    if (kr->row.key.branch_id != proof.branch_id) return pruning_refusal(RefusalKind::ProofBranchMismatch);
    // With a visible version of 50, a row at 50 passes and one at 51 is refused.
    if (kr->row.commit_version > proof.visible_version) return pruning_refusal(RefusalKind::ProofVisibleVersionBelowState);
    if (auto ok = merge->advance(); !ok) return std::unexpected(B{B::TableRuntime{ok.error()}});
  }
  return {};
}

}  // namespace velmor::storage
