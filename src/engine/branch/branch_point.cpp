/*
 * Derives the ancestor state of two branches from the parent and merge entries in their records
 * alone, without reading storage. The result pairs a storage branch with a point on it, and a
 * reader has to use both together. A separate lookup turns two branch names into the active
 * records this works on.
 */
#include "engine/branch/branch_point.h"

#include <utility>

namespace velmor::engine {
namespace {

// A recreated name keeps its identity, so a parent entry of generation 1 must not match a record
// now at generation 2.
bool names_branch(const BranchId& id, std::uint64_t generation, const BranchRecord& record) {
  return id == record.branch_id && generation == record.generation;
}

AsOfPoint fork_point(const BranchParent& parent) {
  if (parent.fork_timestamp) return AsOfPoint::at_timestamp(*parent.fork_timestamp);
  return AsOfPoint::at_version(parent.fork_version);
}

}  // namespace

std::expected<BranchPoint, EngineError> find_branch_point(const BranchRecord& source, const BranchRecord& target) {
  // Comes before the fork cases: for a target forked at version 10 that last took source version
  // 25, the base is 25, so changes already merged do not count again.
  if (const auto& merged = target.merge_parent;
      merged && merged->source_merged_version &&
      names_branch(merged->source_branch_id, merged->source_generation, source)) {
    const std::uint64_t version = *merged->source_merged_version;
    return BranchPoint{AsOfPoint::at_version(version), source.storage_branch_id, version};
  }
  if (const auto& parent = target.parent; parent && names_branch(parent->branch_id, parent->generation, source)) {
    return BranchPoint{fork_point(*parent), source.storage_branch_id, parent->fork_version};
  }
  // The target is the ancestor here, so the base is read from its storage branch.
  if (const auto& parent = source.parent; parent && names_branch(parent->branch_id, parent->generation, target)) {
    return BranchPoint{fork_point(*parent), target.storage_branch_id, parent->fork_version};
  }
  return std::unexpected(EngineError::new_error("invalid_argument.engine.branch_point",
                                                "no branch point: the two branches are not in a direct fork lineage"));
}

std::expected<BranchPair, EngineError> resolve_branch_pair(const ControlPlane& control_plane, std::string_view first,
                                                           std::string_view second) {
  if (auto failure = control_plane.failure()) return std::unexpected(std::move(*failure));
  auto first_record = control_plane.require_active(first);
  if (!first_record) return std::unexpected(std::move(first_record.error()));
  auto second_record = control_plane.require_active(second);
  if (!second_record) return std::unexpected(std::move(second_record.error()));
  return BranchPair{std::move(*first_record), std::move(*second_record)};
}

}  // namespace velmor::engine
