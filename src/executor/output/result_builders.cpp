/*
 * Converts engine branch and commit values into output records field by field. Both branch
 * overloads end in the one taking engine::BranchInfo, so a field added there reaches callers
 * holding either form. The inputs are only read, and the records returned are built fresh.
 */
#include "executor/output/result_builders.h"

#include "core/branch_id.h"

namespace velmor::executor {

namespace {

// Active maps to Active and every other engine status to Deleted, so a status added to the engine
// would be reported as Deleted until it gets a case here.
BranchStatus output_status(engine::BranchStatus status) {
  return status == engine::BranchStatus::Active ? BranchStatus::Active : BranchStatus::Deleted;
}

}  // namespace

BranchInfo branch_info_from_record(const engine::BranchInfo& info) {
  BranchInfo out;
  out.name = info.name;
  out.branch_id = branch_id_to_string(info.branch_id);
  out.generation = info.generation;
  out.status = output_status(info.status);
  // A branch with no fork parent leaves out.parent as BranchInfo initialises it; merge_parent
  // below is handled the same way and independently, so a branch can carry both, one or neither.
  if (info.parent) {
    out.parent = BranchForkParent{.name = info.parent->name,
                                  .branch_id = branch_id_to_string(info.parent->branch_id),
                                  .generation = info.parent->generation,
                                  .fork_version = info.parent->fork_version,
                                  .fork_timestamp = info.parent->fork_timestamp};
  }
  if (info.merge_parent) {
    out.merge_parent = BranchMergeParent{.source_name = info.merge_parent->source_name,
                                         .source_branch_id = branch_id_to_string(info.merge_parent->source_branch_id),
                                         .source_generation = info.merge_parent->source_generation,
                                         .merged_at = info.merge_parent->merged_at,
                                         .merged_timestamp = info.merge_parent->merged_timestamp};
  }
  out.created_at = info.created_at;
  out.deleted_at = info.deleted_at;
  out.state_revision = info.state_revision;
  return out;
}

// The engine:: qualifier picks the engine's own conversion, whose result then selects the overload
// above.
BranchInfo branch_info_from_record(const engine::BranchRecord& record) {
  return branch_info_from_record(engine::branch_info_from_record(record));
}

// The counts are passed in by the caller, since only the version, times and durability are taken
// from the point.
CommitInfo commit_info_from_point(const engine::CommitPoint& point, std::uint64_t put_count,
                                  std::uint64_t delete_count) {
  return CommitInfo{.version = point.version,
                    .timestamp = point.timestamp,
                    .committed_at = point.committed_at,
                    .durability = point.durability,
                    .put_count = put_count,
                    .delete_count = delete_count};
}

CommitInfo commit_info_from_receipt(const engine::CommitReceipt& receipt) {
  return CommitInfo{.version = receipt.version,
                    .timestamp = receipt.timestamp,
                    .committed_at = receipt.committed_at,
                    .durability = receipt.durability,
                    .put_count = receipt.put_count,
                    .delete_count = receipt.delete_count};
}

}  // namespace velmor::executor
