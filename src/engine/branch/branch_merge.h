#pragma once
// Merge preview and merge of a source branch into a target branch.
//
// Both compare the two branches against their branch point (branch_point.h).
// The preview writes nothing and reports the conflicts with the values as a
// reader sees them (document values as JSON text, the embedding and metadata
// of a vector record). The merge plans every write first (promotion_plan.h),
// refuses the plan when a conflict of kind incompatible_collection is in it,
// or under strict when any conflict is, and then commits the plan's rows in
// one commit on the target, bracketed by a pending entry of kind merge.
//
// A merge never reports failure once its commit landed: everything that can
// fail is computed before the commit. If recording the merge in the catalog
// fails afterwards, the control plane is latched (the next open records the
// landed merge from its pending entry) and the merge still reports success.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "engine/branch/merge_records.h"
#include "engine/codec/branch_record.h"
#include "engine/control/control_plane.h"
#include "engine/error/engine_error.h"
#include "engine/control/scopes.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

std::expected<MergePreview, EngineError> preview_merge(EngineStorage& storage, const ControlPlane& control_plane,
                                                       std::string_view source, std::string_view target,
                                                       MergeStrategy strategy);
std::expected<MergePreview, EngineError> preview_merge(const BranchOps& ops, std::string_view source,
                                                       std::string_view target, MergeStrategy strategy);

// "conflict.engine.promotion" "promotion of `<source>` into `<target>`
// refused: <n> conflict(s)" when the plan is refused; nothing is written then.
std::expected<MergeReport, EngineError> merge_branch(EngineStorage& storage, ControlPlane& control_plane,
                                                     std::string_view source, std::string_view target,
                                                     MergeStrategy strategy);
std::expected<MergeReport, EngineError> merge_branch(const BranchOps& ops, std::string_view source,
                                                     std::string_view target, MergeStrategy strategy);

// Where the merge commit landed, and whether the catalog now records it.
struct MergeCommit {
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  bool recorded = true;  // false: the catalog write failed and the control plane is latched
};

// Commits the merge's mutations on the target (expected generation = the
// target's) between a pending entry of kind merge and the catalog record that
// names the source as merge parent. A failure before or of the data commit is
// returned (the pending entry cleared); a failure after it latches and is
// reported through `recorded`.
std::expected<MergeCommit, EngineError> commit_merge(EngineStorage& storage, ControlPlane& control_plane,
                                                     const BranchRecord& source, const BranchRecord& target,
                                                     std::vector<RowMutation> mutations);

}  // namespace velmor::engine
