/*
 * Works out what promoting a source branch into a target would clash on, and carries the promotion
 * out. Both entry points resolve the two names to records first and hand an error up as soon as it
 * occurs. The preview joins row changes since the branch point and vector collection differences
 * into one conflict list. The merge takes conflicts and mutations from the promotion plan, decides
 * on refusal, gathers the report's coverage, purges leftover rows and passes the mutations to
 * commit_merge. That step keeps a fixed order: timelines read, pending entry, row commit, catalog
 * record.
 */
#include "engine/branch/branch_merge.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/branch/branch_catalog_writes.h"
#include "engine/branch/branch_point.h"
#include "engine/branch/merge_changes.h"
#include "engine/branch/promotion_plan.h"
#include "engine/branch/stored_value_views.h"
#include "engine/branch/vector_collection_merge.h"
#include "engine/control/database.h"
#include "engine/space/space_catalog.h"
#include "engine/space/space_mutations.h"

namespace velmor::engine {
namespace {

// The value a preview shows for one side of a conflict.
std::expected<std::optional<storage::Bytes>, EngineError> preview_value(BranchCapability capability,
                                                                        const ChangeSide& side) {
  // A side without the row gives an empty optional inside a successful result, which keeps a
  // missing row distinct from a value that could not be converted.
  if (!side) return std::optional<storage::Bytes>();
  std::expected<storage::Bytes, EngineError> value = *side;
  // Json and Vector rows are converted from the stored bytes; a row of another capability is shown
  // byte for byte. A failed conversion lands in `value` and is returned below, which ends the
  // whole preview.
  if (capability == BranchCapability::Json) value = json_document_value_text(*side);
  if (capability == BranchCapability::Vector) value = vector_record_merge_content(*side);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<storage::Bytes>(std::move(*value));
}

EngineError promotion_refused(std::string_view source, std::string_view target, std::size_t conflicts) {
  std::string message = "promotion of `";
  message.append(source);
  message.append("` into `");
  message.append(target);
  message.append("` refused: ");
  message.append(std::to_string(conflicts));
  message.append(" conflict(s)");
  return EngineError::new_error("conflict.engine.promotion", std::move(message));
}

bool refuses(const std::vector<MergeConflict>& conflicts, MergeStrategy strategy) {
  // No strategy lifts an incompatible collection. A single ValueDivergence refuses under Strict
  // and passes otherwise; a single IncompatibleCollection refuses under each strategy; an empty
  // list refuses under none.
  if (std::any_of(conflicts.begin(), conflicts.end(),
                  [](const MergeConflict& c) { return c.kind == ConflictKind::IncompatibleCollection; })) {
    return true;
  }
  return strategy == MergeStrategy::Strict && !conflicts.empty();
}

// The capabilities of the written rows, each once, in order of first use.
std::vector<BranchCapability> written_capabilities(const PromotionPlan& plan) {
  std::vector<BranchCapability> capabilities;
  // Applied writes are walked before deleted ones: applied Json, Vector, Json and deleted Vector
  // give Json, Vector.
  for (const auto* writes : {&plan.applied, &plan.deleted}) {
    for (const MergeWrite& write : *writes) {
      if (std::find(capabilities.begin(), capabilities.end(), write.capability) == capabilities.end()) {
        capabilities.push_back(write.capability);
      }
    }
  }
  return capabilities;
}

// `merged_at` and `merged_timestamp` speak of the target, `source_latest` of the source.
// commit_merge builds this twice, first with provisional target values and then with the committed
// ones.
MergeParent merge_parent_of(const BranchRecord& source, std::uint64_t merged_at,
                            std::optional<std::uint64_t> merged_timestamp, std::uint64_t source_latest) {
  return MergeParent{source.name, source.branch_id, source.generation, merged_at, merged_timestamp, source_latest};
}

}  // namespace

std::expected<MergePreview, EngineError> preview_merge(EngineStorage& storage, const ControlPlane& control_plane,
                                                       std::string_view source_name, std::string_view target_name,
                                                       MergeStrategy strategy) {
  auto pair = resolve_branch_pair(control_plane, source_name, target_name);
  if (!pair) return std::unexpected(std::move(pair.error()));
  // Both records are references into `pair`, so `pair` has to stay alive and unmoved for the rest
  // of the function.
  const BranchRecord& source = pair->first;
  const BranchRecord& target = pair->second;
  auto collected = collect_merge_changes(storage, source, target);
  if (!collected) return std::unexpected(std::move(collected.error()));

  MergePreview preview;
  std::vector<BranchCapability> touched;
  for (const MergeChange& change : collected->changes) {
    // The source holds what the base holds, so there is nothing to carry over, even if the target
    // changed the row.
    if (change.source == change.base) continue;
    // Noted before the conflict tests, so changes that merge cleanly count towards coverage too. A
    // capability is added once per change and may repeat.
    touched.push_back(change.capability);
    // A conflict needs both sides to differ from the base and from each other. With base 1 and
    // source 2, a target of 1 is no conflict, while a target of 3 is reported.
    if (change.target == change.base || change.sides_agree) continue;
    auto source_value = preview_value(change.capability, change.source);
    if (!source_value) return std::unexpected(std::move(source_value.error()));
    auto target_value = preview_value(change.capability, change.target);
    if (!target_value) return std::unexpected(std::move(target_value.error()));
    // A row missing on one side was deleted there and changed on the other, which is reported as a
    // different kind from two differing values.
    const bool one_sided = !change.source || !change.target;
    // The strategy only fills in the result shown with each conflict. It does not shorten the
    // list, so conflicts appear here even under a strategy that would let the merge go ahead.
    preview.conflicts.push_back(MergeConflict{
        change.space, change.identity, std::move(*source_value), std::move(*target_value),
        strategy_result_of(strategy),
        one_sided ? ConflictKind::ModifyDeleteDivergence : ConflictKind::ValueDivergence, change.capability});
  }

  auto source_spaces = scan_space_catalog(storage, source);
  if (!source_spaces) return std::unexpected(std::move(source_spaces.error()));
  // Collections are compared apart from the rows, over the spaces in the source's catalog, and
  // their conflicts follow the row conflicts in the list.
  auto collections = merge_vector_collections(storage, source, target, *source_spaces, {}, strategy);
  if (!collections) return std::unexpected(std::move(collections.error()));
  preview.conflicts.insert(preview.conflicts.end(), std::make_move_iterator(collections->conflicts.begin()),
                           std::make_move_iterator(collections->conflicts.end()));

  auto coverage = collect_merge_spaces(storage, source, target, touched);
  if (!coverage) return std::unexpected(std::move(coverage.error()));
  preview.source = source.name;
  preview.target = target.name;
  preview.spaces_covered = std::move(coverage->spaces_covered);
  preview.capabilities_covered = std::move(coverage->capabilities_covered);
  preview.capabilities_unsupported = std::move(coverage->capabilities_unsupported);
  preview.derived_state = std::move(coverage->derived_state);
  preview.branch_point = collected->point.version;
  preview.strategy = strategy;
  return preview;
}

std::expected<MergeCommit, EngineError> commit_merge(EngineStorage& storage, ControlPlane& control_plane,
                                                     const BranchRecord& source, const BranchRecord& target,
                                                     std::vector<RowMutation> mutations) {
  auto target_timeline = read_branch_timeline(storage, target.storage_branch_id);
  if (!target_timeline) return std::unexpected(std::move(target_timeline.error()));
  auto source_timeline = read_branch_timeline(storage, source.storage_branch_id);
  if (!source_timeline) return std::unexpected(std::move(source_timeline.error()));
  // A branch with no version yet counts as version 0.
  const std::uint64_t target_latest = target_timeline->latest_version.value_or(0);
  const std::uint64_t source_latest = source_timeline->latest_version.value_or(0);

  // Written before the rows, so that a merge cut short after its commit can still be recognised.
  // The new version is not known yet, so the parent holds the target's version before the commit
  // and no timestamp.
  BranchRecord pending = target;
  pending.merge_parent = merge_parent_of(source, target_latest, std::nullopt, source_latest);
  if (auto recorded = record_pending_branch_operation(storage, pending, PendingBranchOperationKind::Merge);
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }

  RowCommitRequest request;
  // The generation of the target record the caller resolved, not one looked up again here.
  request.expected_generation = target.generation;
  request.branch = target.storage_branch_id;
  request.mutations = std::move(mutations);
  auto committed = commit_rows(storage, request);
  if (!committed) {
    // The commit's error goes through the cleanup call, and what that call returns is the error
    // the caller sees.
    return std::unexpected(
        clear_pending_branch_operation(storage, control_plane, target.name, std::move(committed.error())));
  }

  // Starts again from `target` and replaces the provisional parent. If the target stood at version
  // 40 and the commit landed at 41, `merged_at` goes from 40 to 41, while `source_latest` keeps
  // the value read before the commit.
  BranchRecord merged = target;
  merged.merge_parent = merge_parent_of(source, committed->version, committed->timestamp, source_latest);
  // The rows are in: a failed catalog write latches the control plane and the
  // next open records the merge from its pending entry, so the merge itself
  // still succeeded.
  const bool recorded = commit_branch_catalog_record(storage, control_plane, merged).has_value();
  return MergeCommit{committed->version, committed->timestamp, recorded};
}

std::expected<MergeReport, EngineError> merge_branch(EngineStorage& storage, ControlPlane& control_plane,
                                                     std::string_view source_name, std::string_view target_name,
                                                     MergeStrategy strategy) {
  auto pair = resolve_branch_pair(control_plane, source_name, target_name);
  if (!pair) return std::unexpected(std::move(pair.error()));
  const BranchRecord& source = pair->first;
  const BranchRecord& target = pair->second;
  auto plan = plan_branch_promotion(storage, source, target, strategy);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Has to stay ahead of the purge loop below, because a refused plan must leave the target
  // untouched.
  if (refuses(plan->conflicts, strategy)) {
    return std::unexpected(promotion_refused(source.name, target.name, plan->conflicts.size()));
  }

  // What the report says is read before anything is written: after the
  // commit nothing may fail any more.
  const std::vector<BranchCapability> capabilities = written_capabilities(*plan);
  auto spaces = union_space_names(storage, source, target);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  // The union still names spaces that the plan removes; they are dropped so that the report does
  // not list them as covered.
  std::erase_if(*spaces, [&](const std::string& space) {
    return std::find(plan->removed_spaces.begin(), plan->removed_spaces.end(), space) != plan->removed_spaces.end();
  });
  MergeCoverage coverage = merge_coverage(std::move(*spaces), capabilities);

  // Runs before the merge commit, so a failing scan or purge can still be returned as an error. It
  // does not depend on the plan's mutations and also runs when there are none.
  for (const std::string& space : plan->deleting_spaces) {
    auto leftovers = scan_space_rows(storage, target, space);
    if (!leftovers) return std::unexpected(std::move(leftovers.error()));
    auto purged = purge_space_rows(storage, target, space, std::move(*leftovers));
    if (!purged) return std::unexpected(std::move(purged.error()));
  }

  MergeReport report;
  // With no mutations there is no commit, no pending entry and no new merge parent. The target
  // version and timestamp in the report then keep their defaults, and the merge still succeeds.
  if (!plan->mutations.empty()) {
    auto committed = commit_merge(storage, control_plane, source, target, std::move(plan->mutations));
    if (!committed) return std::unexpected(std::move(committed.error()));
    report.target_version = committed->version;
    report.target_timestamp = committed->timestamp;
  }
  report.source = source.name;
  report.target = target.name;
  // The commit took only `plan->mutations`, and the capabilities were derived from these two lists
  // earlier, so both can be moved out now.
  report.applied = std::move(plan->applied);
  report.deleted = std::move(plan->deleted);
  report.conflicts = std::move(plan->conflicts);
  report.spaces_covered = std::move(coverage.spaces_covered);
  report.capabilities_covered = std::move(coverage.capabilities_covered);
  report.capabilities_unsupported = std::move(coverage.capabilities_unsupported);
  report.derived_state = std::move(coverage.derived_state);
  report.branch_point = plan->branch_point;
  report.strategy = strategy;
  return report;
}

// Forwards to the overload above with the storage and control plane that `ops` carries.
std::expected<MergePreview, EngineError> preview_merge(const BranchOps& ops, std::string_view source,
                                                       std::string_view target, MergeStrategy strategy) {
  return preview_merge(ops.database.storage(), ops.control_plane, source, target, strategy);
}

std::expected<MergeReport, EngineError> merge_branch(const BranchOps& ops, std::string_view source,
                                                     std::string_view target, MergeStrategy strategy) {
  return merge_branch(ops.database.storage(), ops.control_plane, source, target, strategy);
}

}  // namespace velmor::engine
