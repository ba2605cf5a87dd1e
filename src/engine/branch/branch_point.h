#pragma once
// The common ancestor state of two branches that a merge compares against,
// and the resolution of the two branches a comparison names.

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/branch_id.h"
#include "engine/codec/branch_record.h"
#include "engine/control/control_plane.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

struct BranchPoint {
  AsOfPoint at;               // a version, or the fork timestamp; never latest
  BranchId storage_branch;    // the ancestor side's storage branch
  std::uint64_t version = 0;  // reported as the merge's branch_point

  friend bool operator==(const BranchPoint&, const BranchPoint&) = default;
};

// Tried in order, the first that holds wins:
//  1. merge-back: the target's merge source is the source (same identity and
//     generation) and records the source version it took;
//  2. the target was forked from the source (same identity and generation);
//  3. the source was forked from the target.
// Otherwise "invalid_argument.engine.branch_point" "no branch point: the two
// branches are not in a direct fork lineage" (siblings, grandparents, a
// branch and itself, a branch recreated since the fork).
std::expected<BranchPoint, EngineError> find_branch_point(const BranchRecord& source, const BranchRecord& target);

struct BranchPair {
  BranchRecord first;
  BranchRecord second;
};

// The latched failure, else copies of both active records; the first name is
// looked up first ("not_found.engine.branch" names it when both are missing).
std::expected<BranchPair, EngineError> resolve_branch_pair(const ControlPlane& control_plane, std::string_view first,
                                                           std::string_view second);

}  // namespace velmor::engine
