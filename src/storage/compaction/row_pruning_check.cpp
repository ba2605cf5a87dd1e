/*
 * Decides whether a compaction of a branch may drop old row versions, expired rows or tombstones.
 * A pruning proof is built from the branch state with a version floor, a timestamp floor and a
 * fingerprint of that state; later the proof is checked against the state as it then stands and
 * against the tables the compaction would merge. The checks run from cheap to costly: the proof's
 * own consistency, then its match with the state, then a merge over the candidate's rows. A proof
 * must be taken anew after any change to the fingerprinted state, since the fingerprint is
 * recomputed and compared.
 */
#include "storage/compaction/row_pruning_check.h"

#include <algorithm>

#include "core/hash_mix.h"
#include "storage/read/timeline_index.h"
#include "storage/table/compaction/compaction_merge.h"
#include "storage/table/mutable_table.h"

namespace velmor::storage {
namespace {

using RefusalKind = RowPruningError::Kind;
using B = BranchRuntimeError;


// Every variable-length field is fed as its length (u64, little-endian) and
// its bytes, every integer as eight little-endian bytes, so that the
// encoding of a state is unambiguous.
struct StateHash {
  std::uint64_t h = kFnv64Offset;
  void byte(std::uint8_t b) {
    h ^= b;
    h *= kFnv64Prime;
  }
  // Shifts the value out lowest byte first, so the hash does not depend on the host's byte order.
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // The length goes in first, so neighbouring fields cannot trade bytes: "ab" then "c" hashes
  // different input from "a" then "bc".
  void bytes(BytesView b) {
    u64(b.size());
    for (std::uint8_t c : b) byte(c);
  }
  void text(std::string_view t) { bytes(BytesView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())); }
  void branch(const BranchId& id) { bytes(BytesView(id.bytes().data(), id.bytes().size())); }
  void opt(const std::optional<std::uint64_t>& v) {
    byte(v ? 1 : 0);
    u64(v.value_or(0));
  }
  // The flag byte keeps an absent key apart from an empty one: absent feeds a single 0, empty
  // feeds 1 followed by a zero length.
  void opt_bytes(const std::optional<Bytes>& v) {
    byte(v ? 1 : 0);
    if (v) bytes(*v);
  }
  void row(const StorageRow& r) {
    branch(r.key.branch_id);
    text(r.key.space);
    byte(r.key.storage_space);
    bytes(r.key.user_key);
    u64(r.commit_version);
    u64(r.timestamp);
    u64(r.expiry);
    byte(r.is_tombstone ? 1 : 0);
    bytes(r.value);
  }
  // The order of the rows counts, as does their number, so a row moving from one run to the next
  // changes the hash even when the set of rows stays the same.
  void rows(const std::vector<KeyedRow>& rows) {
    u64(rows.size());
    for (const KeyedRow& r : rows) row(r.row);
  }
  // Stored tables enter by their descriptor alone; their rows are not read. A descriptor field
  // that matters to pruning has to be fed here, or a change to it would leave an old proof
  // matching.
  void table(const TableDescriptor& t) {
    bytes(t.identity);
    byte(t.materialized ? 1 : 0);
    if (t.materialized) {
      branch(t.materialized->source_branch);
      u64(t.materialized->fork_version);
    }
    u64(t.row_count);
    u64(table_size_bytes(t));
    u64(t.commit_min);
    u64(t.commit_max);
    opt_bytes(t.first_key);
    opt_bytes(t.last_key);
    byte(t.level);
    branch(t.source_branch);
    byte(t.timestamp_range ? 1 : 0);
    if (t.timestamp_range) {
      u64(t.timestamp_range->first);
      u64(t.timestamp_range->second);
    }
  }
  void levels(const TableLevels& levels) {
    u64(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
      u64(i);
      u64(levels[i].size());
      for (const TableDescriptor& t : levels[i]) table(t);
    }
  }
};

// Both comparisons are strict, so a row exactly at a floor is kept. With version floor 10 and
// timestamp floor 500, version 9 at timestamp 499 is below both, while version 9 at 500 is not.
// Without a timestamp floor the version alone decides.
bool below_floors(const StorageRow& row, const VersionPruningProof& proof) {
  return row.commit_version < proof.retained_version_floor &&
         (!proof.retained_timestamp_floor || row.timestamp < *proof.retained_timestamp_floor);
}

// The proof's own checks, in order: epoch valid, recovery health safe (its
// epoch), fingerprint, floor not above visible, pinned view not below the
// floor, manifest coverage not beyond the floor, TTL cutoff not above the
// timestamp floor.
std::optional<RefusalKind> intrinsic_refusal(const VersionPruningProof& p) {
  if (p.proof_epoch == 0) return RefusalKind::ProofEpochInvalid;
  if (p.recovery_health_epoch == 0) return RefusalKind::ProofUnsafeRecoveryHealth;
  if (p.branch_state_fingerprint == 0) return RefusalKind::ProofFingerprintInvalid;
  if (p.retained_version_floor > p.visible_version) return RefusalKind::RetainedFloorAboveVisible;
  // A view pinned at version 8 may need a row at version 7, which a floor of 10 would allow to be
  // dropped; a view pinned at exactly 10 passes.
  if (p.pinned_view_version && *p.pinned_view_version < p.retained_version_floor) return RefusalKind::PinnedViewBelowFloor;
  if (p.table_manifest_coverage > p.retained_version_floor) return RefusalKind::TableManifestCoverageBeyondFloor;
  // Compared only when both values are present; a cutoff equal to the timestamp floor is accepted.
  if (p.retained_timestamp_floor && p.ttl_cutoff && *p.ttl_cutoff > *p.retained_timestamp_floor) {
    return RefusalKind::TtlCutoffExceedsTimestampFloor;
  }
  return std::nullopt;
}

// Ends each step that changes a proof, so that one breaking its own rules is returned as a refusal
// instead of being passed on.
std::expected<VersionPruningProof, BranchRuntimeError> checked(VersionPruningProof proof) {
  if (auto refusal = intrinsic_refusal(proof)) return pruning_refusal(*refusal);
  return proof;
}

}  // namespace

// Covers the rows held in memory in full, the table descriptors by level, and the inherited layers
// with their status. The cost therefore grows with the rows in the active and frozen tables, and
// it is paid both when a proof is built and when it is checked.
std::uint64_t branch_state_fingerprint(const BranchState& state) {
  StateHash h;
  h.branch(state.branch_id);
  // An active table without memory hashes like one with no rows.
  h.rows(state.active.memory ? mutable_table_rows(state.active) : std::vector<KeyedRow>{});
  h.u64(state.frozen.size());
  for (const FrozenTable& f : state.frozen) h.rows(frozen_table_rows(f));
  h.levels(state.levels);
  h.u64(state.inherited.size());
  for (const InheritedLayer& layer : state.inherited) {
    h.branch(layer.source_branch);
    h.u64(layer.fork_version);
    h.byte(static_cast<std::uint8_t>(layer.status));
    h.levels(layer.levels);
  }
  // Zero is what the proof's own checks reject as an invalid fingerprint, so a hash that happens
  // to be zero is mapped to 1.
  return h.h == 0 ? 1 : h.h;
}

// Has three outcomes: an error when the merge cannot be opened or advanced, a verdict holding a
// refusal, and an empty verdict when the pruning may go ahead.
std::expected<RowPruningVerdict, TableRuntimeError> check_pruning_elisions(const TableLevels& levels,
                                                                            std::uint64_t configured_level_count,
                                                                            const CompactionCandidate& candidate,
                                                                            RowPruningMode mode,
                                                                            const VersionPruningProof& proof,
                                                                            const std::optional<PhysicalKeyRange>& range) {
  // With 7 configured levels only output level 6 is bottommost. A count of 0 makes no level
  // bottommost and keeps the subtraction from wrapping around.
  const bool bottommost = configured_level_count != 0 && candidate.output_level == configured_level_count - 1;
  switch (mode) {
    case RowPruningMode::KeepAll: return RowPruningVerdict{};
    // Version pruning needs neither a permission flag nor the bottommost level, but its rows still
    // go through the merge below for the branch and version checks.
    case RowPruningMode::PruneVersions: break;
    case RowPruningMode::ElideExpired:
      if (!proof.ttl_cutoff) return RowPruningVerdict{RefusalKind::TtlElisionMissing};
      if (!bottommost) return RowPruningVerdict{RefusalKind::TtlElisionNotBottommost};
      break;
    case RowPruningMode::ElideTombstones:
      if (!proof.tombstone_elision_allowed) return RowPruningVerdict{RefusalKind::TombstoneElisionMissing};
      if (!bottommost) return RowPruningVerdict{RefusalKind::TombstoneElisionNotBottommost};
      break;
  }
  std::vector<CompactionSource> sources;
  for (const auto* list : {&candidate.inputs, &candidate.overlaps}) {
    for (const CompactionTableRef& r : *list) {
      // The candidate names tables by position, so both indexes are checked before use; a position
      // that no longer exists becomes a refusal, not an out-of-range read.
      if (r.level >= levels.size()) return RowPruningVerdict{RefusalKind::CandidateMissingLevel};
      if (r.index >= levels[r.level].size()) return RowPruningVerdict{RefusalKind::CandidateMissingTable};
      const TableDescriptor& t = levels[r.level][r.index];
      if (!t.source) return RowPruningVerdict{RefusalKind::CandidateMissingTable};
      sources.push_back(CompactionSource{std::string(t.identity.begin(), t.identity.end()), t.source});
    }
  }
  auto merge = SourceMerge::open(sources, range);
  if (!merge) return std::unexpected(merge.error());
  const bool tombstones = mode == RowPruningMode::ElideTombstones;
  // Per physical key (versions newest first): whether a tombstone that the
  // compaction may drop has been met, and the highest such version. A live
  // value below it would be read again once the tombstone is gone.
  std::optional<PhysicalKey> key;
  bool marked = false;
  std::uint64_t tombstone_version = 0;
  for (const KeyedRow* kr = merge->current(); kr != nullptr; kr = merge->current()) {
    const StorageRow& row = kr->row;
    // The proof speaks for its branch's rows up to its visible version: a
    // row of another branch, or one committed after the proof was taken,
    // is one it never judged.
    if (row.key.branch_id != proof.branch_id) return RowPruningVerdict{RefusalKind::ProofBranchMismatch};
    if (row.commit_version > proof.visible_version) return RowPruningVerdict{RefusalKind::ProofVisibleVersionBelowState};
    if (tombstones) {
      // A new physical key resets the tracking, so a tombstone of one key never counts against the
      // values of the next.
      if (!key || !(*key == row.key)) {
        key = row.key;
        marked = false;
        tombstone_version = 0;
      }
      const bool droppable = below_floors(row, proof);
      if (row.is_tombstone) {
        // A tombstone that has to stay hides older values as before, so it is not tracked.
        if (droppable) {
          marked = true;
          tombstone_version = std::max(tombstone_version, row.commit_version);
        }
      } else {
        // A row counts as expired only if it is also below the floors and has a nonzero expiry; an
        // expiry equal to the cutoff is included.
        const bool expired = proof.ttl_cutoff && droppable && row.expiry != 0 && row.expiry <= *proof.ttl_cutoff;
        // With both rows below the floors, a tombstone at version 8 followed by a live value at
        // version 5 is refused. The same value with expiry 90 under a cutoff of 100 passes, and so
        // does a value newer than the tombstone.
        if (!expired && marked && row.commit_version < tombstone_version) {
          return RowPruningVerdict{RefusalKind::TombstoneResurrectionRisk};
        }
      }
    }
    if (auto ok = merge->advance(); !ok) return std::unexpected(ok.error());
  }
  return RowPruningVerdict{};
}

// Records the caller's word without looking at a branch state; only the proof's own rules are
// checked again.
std::expected<VersionPruningProof, BranchRuntimeError> mark_inherited_layers_known(VersionPruningProof proof) {
  proof.inherited_layers_known = true;
  return checked(std::move(proof));
}

std::expected<VersionPruningProof, BranchRuntimeError> mark_shared_table_safety_known(VersionPruningProof proof) {
  proof.shared_table_safety_known = true;
  return checked(std::move(proof));
}

std::expected<VersionPruningProof, BranchRuntimeError> set_recovery_health_confirmed(VersionPruningProof proof,
                                                                                   bool confirmed) {
  proof.recovery_health_confirmed = confirmed;
  return checked(std::move(proof));
}

// The order of the checks decides which refusal is reported when several apply. Even a compaction
// that keeps all rows is refused when the proof contradicts itself.
std::expected<void, BranchRuntimeError> check_pruning_proof(const VersionPruningProof& proof, const BranchState& state,
                                                            const CompactionCandidate& candidate, RowPruningMode mode,
                                                            const std::optional<PhysicalKeyRange>& range) {
  if (auto refusal = intrinsic_refusal(proof)) return pruning_refusal(*refusal);
  if (mode == RowPruningMode::KeepAll) return {};
  if (proof.branch_id != state.branch_id) return pruning_refusal(RefusalKind::ProofBranchMismatch);
  if (proof.branch_state_fingerprint != branch_state_fingerprint(state)) return pruning_refusal(RefusalKind::ProofStale);
  if (state.max_commit_version && *state.max_commit_version > proof.visible_version) {
    return pruning_refusal(RefusalKind::ProofVisibleVersionBelowState);
  }
  if (!proof.retained_timestamp_floor) return pruning_refusal(RefusalKind::RetainedTimestampFloorMissing);
  // The state's timestamp coverage: none (flag 0), all of the branch's
  // history (1), or history from a timestamp on (2).
  const TimestampFloor& coverage = state.timeline_coverage;
  // With coverage from timestamp 500 on, a floor of 600 passes and a floor of 400 is refused,
  // because the history between 400 and 500 is not covered.
  if (coverage.flag != 1 && !(coverage.flag == 2 && coverage.timestamp <= *proof.retained_timestamp_floor)) {
    return pruning_refusal(RefusalKind::TimestampFloorWithoutCoverage);
  }
  if (!proof.inherited_layers_known) return pruning_refusal(RefusalKind::InheritedLayerUnknown);
  // Knowing about the inherited layers is not enough: a branch that still has one cannot be
  // pruned.
  if (!state.inherited.empty()) return pruning_refusal(RefusalKind::InheritedLayerUnsafe);
  if (!proof.shared_table_safety_known) return pruning_refusal(RefusalKind::SharedTableSafetyUnknown);
  if (!proof.recovery_health_confirmed) return pruning_refusal(RefusalKind::ProofUnsafeRecoveryHealth);
  // Comes last because it opens the candidate's tables and walks their rows.
  auto elisions = check_pruning_elisions(state.levels, state.config.max_level_count, candidate, mode, proof, range);
  if (!elisions) return std::unexpected(B{B::TableRuntime{elisions.error()}});
  if (*elisions) return pruning_refusal(**elisions);
  return {};
}

// Returns nothing whenever a precondition is not met, and the caller then has no proof to prune
// with. The window is counted in commit versions, not in time.
std::optional<VersionPruningProof> build_version_pruning_proof(const BranchState& state, std::uint64_t window,
                                                               bool recovery_healthy, bool tables_unshared) {
  if (!recovery_healthy || !tables_unshared || !state.inherited.empty()) return std::nullopt;
  // The latest version must exceed the window, which also keeps the unsigned subtraction below
  // from wrapping.
  if (!state.max_commit_version || *state.max_commit_version <= window || !state.timeline) return std::nullopt;
  // The floor is the newest commit of the branch at or below (latest -
  // window): a version the timeline dates, so a timestamp floor can go with it.
  // Looked up in place: a copy of every entry up to it would be as long as
  // the history, taken at every compaction step.
  const std::uint64_t bound = *state.max_commit_version - window;
  // With latest version 100 and window 30 the bound is 70; if the newest dated commit at or below
  // it is 65, the floor becomes 65 with that commit's timestamp.
  const auto summary = timeline_index_summary(*state.timeline, bound);
  if (!summary || !summary->last_version) return std::nullopt;
  const TimelineLookup dated = timeline_index_lookup(*state.timeline, *summary->last_version, bound);
  if (dated.kind != TimelineLookupKind::Found) return std::nullopt;
  TimelineEntry floor;
  floor.commit_version = *summary->last_version;
  floor.timestamp = dated.timestamp;
  const TimestampFloor& coverage = state.timeline_coverage;
  if (coverage.flag == 0 || (coverage.flag == 2 && coverage.timestamp > floor.timestamp)) return std::nullopt;
  VersionPruningProof proof;
  proof.branch_id = state.branch_id;
  // The proof's own checks reject an epoch of zero, so both epochs are given a nonzero value.
  proof.proof_epoch = 1;
  proof.recovery_health_epoch = 1;
  proof.branch_state_fingerprint = branch_state_fingerprint(state);
  proof.retained_version_floor = floor.commit_version;
  proof.retained_timestamp_floor = floor.timestamp;
  proof.visible_version = *state.max_commit_version;
  // Equal to the floor, the highest coverage that the proof's own checks accept.
  proof.table_manifest_coverage = floor.commit_version;
  // The state holds no inherited layer and shares no table (checked above):
  // both are known, and the health is confirmed as the caller found it.
  auto built = mark_inherited_layers_known(std::move(proof));
  // Each step runs only if the one before succeeded; a refusal at any of them ends in no proof,
  // and its reason is dropped.
  if (built) built = mark_shared_table_safety_known(std::move(*built));
  if (built) built = set_recovery_health_confirmed(std::move(*built), recovery_healthy);
  if (!built) return std::nullopt;
  return std::move(*built);
}

}  // namespace velmor::storage
