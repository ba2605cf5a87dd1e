#pragma once
// The version-pruning proof a maintenance pass builds before a compaction
// may drop old versions: the facts it was taken with (epochs, fingerprint,
// floors, coverage) and three flags set one by one as it is built. Each
// construction step re-runs the proof's own checks; the full check also
// holds the proof against the branch state it is about to prune and scans
// the rows the compaction would read.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/branch_id.h"
#include "storage/branch/branch_state.h"
#include "storage/errors/branch_runtime_error.h"

namespace velmor::storage {

struct VersionPruningProof {
  BranchId branch_id;
  bool epoch_valid = false;
  bool recovery_health_safe = false;
  std::uint64_t fingerprint = 0;  // branch_state_fingerprint when taken; nonzero
  std::uint64_t retained_floor = 0;   // the oldest commit version that must stay readable
  std::uint64_t visible_version = 0;  // the newest visible commit version when taken
  std::optional<std::uint64_t> pinned_view_version;
  std::uint64_t table_manifest_coverage = 0;
  std::optional<std::uint64_t> retained_timestamp_floor;  // microseconds
  std::optional<std::uint64_t> ttl_cutoff;                // microseconds
  bool inherited_layers_known = false;
  bool shared_table_safety_known = false;
  bool recovery_health_confirmed = false;
  friend bool operator==(const VersionPruningProof&, const VersionPruningProof&) = default;
};

// The construction steps, in the order a pass applies them; each sets its
// flag and returns the proof, or InvalidCompaction with the reason of the
// first of the proof's own checks that fails.
std::expected<VersionPruningProof, BranchRuntimeError> mark_inherited_layers_known(VersionPruningProof proof);
std::expected<VersionPruningProof, BranchRuntimeError> mark_shared_table_safety_known(VersionPruningProof proof);
std::expected<VersionPruningProof, BranchRuntimeError> confirm_recovery_health(VersionPruningProof proof,
                                                                              bool confirmed);

// The proof's own checks; with `full` also its checks against `state` and
// the elision scan of `sources` (the state's level tables the compaction
// reads). A refusal is InvalidCompaction with its reason; a table that
// cannot be read is TableRuntime.
std::expected<void, BranchRuntimeError> check_pruning_proof(const VersionPruningProof& proof, const BranchState& state,
                                                            std::span<const TableDescriptor> sources, bool full);

// One merged pass over `sources`: a row of another branch means the tables
// are not the proof's branch's alone (ProofBranchMismatch), and a row newer
// than the proof's visible version means the proof did not see it
// (ProofVisibleVersionBelowState).
std::expected<void, BranchRuntimeError> check_pruning_elisions(std::span<const TableDescriptor> sources,
                                                               const VersionPruningProof& proof, bool full);

}  // namespace velmor::storage
