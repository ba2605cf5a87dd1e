#pragma once
// What allows a compaction to drop rows: the row pruning mode of the request
// and the version-pruning proof it carries (built in three steps and checked
// in storage/compaction/row_pruning_check.h). A proof is taken against one branch state (its
// fingerprint) and checked again against the state the compaction runs on,
// so rows are dropped only while the facts it records still hold.
//
// A row is below the floors when it belongs to the proof's branch, the
// retained version floor is nonzero, its commit version is below that floor
// and, when the proof carries a retained timestamp floor, its commit
// timestamp is below that too. Rows not below the floors are always kept.

#include <cstdint>
#include <optional>

#include "core/branch_id.h"

namespace velmor::storage {

// KeepAll drops nothing and carries no proof. PruneVersions drops the
// versions of a key below the floors once one of them is kept (never a
// tombstone); ElideTombstones drops tombstones below the floors;
// ElideExpired drops expired rows below the floors. Modes do not combine.
enum class RowPruningMode : std::uint8_t { KeepAll = 0, PruneVersions = 1, ElideTombstones = 2, ElideExpired = 3 };

struct VersionPruningProof {
  std::optional<std::uint64_t> retained_timestamp_floor;  // microseconds
  std::optional<std::uint64_t> pinned_view_version;        // the oldest version a pinned reader sees
  std::optional<std::uint64_t> ttl_cutoff;                 // microseconds
  std::optional<std::uint64_t> min_retained_versions;      // absent or 0: no minimum
  BranchId branch_id;
  std::uint64_t proof_epoch = 0;            // 0: the epoch is not valid
  std::uint64_t recovery_health_epoch = 0;  // 0: the recovery health was not safe
  std::uint64_t branch_state_fingerprint = 0;  // 0: none
  std::uint64_t retained_version_floor = 0;
  std::uint64_t visible_version = 0;
  std::uint64_t table_manifest_coverage = 0;
  bool tombstone_elision_allowed = false;
  // Each set by one construction step (row_pruning_check.h).
  bool inherited_layers_known = false;
  bool shared_table_safety_known = false;
  bool recovery_health_confirmed = false;
  friend bool operator==(const VersionPruningProof&, const VersionPruningProof&) = default;
};

}  // namespace velmor::storage
