/*
 * Converts the engine's branch diff, merge plan and merge report into the executor's own output
 * records, so that the outputs do not expose engine types. The three public converters take the
 * engine report by value and move its names, identities and values out, while enums and numbers
 * are copied. Lists are converted by the helpers in the unnamed namespace, which keep order and
 * length and give an empty list for an empty one. The capability mapping is shared by nearly all
 * of them and is also open to other callers.
 */
#include "executor/output/merge_results.h"

#include <utility>

#include "core/panic.h"
#include "executor/command/records/enums.h"

namespace velmor::executor {

namespace {

// Tests for Strict alone; whatever else the engine holds comes out as SourceWins. An added
// strategy therefore needs a case of its own here and in engine_merge_strategy, which maps the
// other way.
MergeStrategy output_strategy(engine::MergeStrategy strategy) {
  return strategy == engine::MergeStrategy::Strict ? MergeStrategy::Strict : MergeStrategy::SourceWins;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind.
ConflictKind conflict_kind(engine::ConflictKind kind) {
  switch (kind) {
    case engine::ConflictKind::ValueDivergence:
      return ConflictKind::ValueDivergence;
    case engine::ConflictKind::ModifyDeleteDivergence:
      return ConflictKind::ModifyDeleteDivergence;
    case engine::ConflictKind::IncompatibleCollection:
      return ConflictKind::IncompatibleCollection;
  }
  // Reached only by a value outside the listed kinds. It stops instead of reporting a conflict
  // under a wrong name.
  panic("merge conflict kind out of range");
}

// Refused is the one result singled out; the rest are reported as settled in favour of the source.
ConflictResolution conflict_resolution(engine::StrategyResult result) {
  return result == engine::StrategyResult::Refused ? ConflictResolution::Refused : ConflictResolution::SourceWins;
}

// Falls to the cautious side: a state is reported as Current only if the engine says exactly that,
// and otherwise as needing a rebuild.
DerivedStateDisposition disposition(engine::DerivedDisposition value) {
  return value == engine::DerivedDisposition::Current ? DerivedStateDisposition::Current
                                                      : DerivedStateDisposition::RebuildRequired;
}

// Takes the vector by value so that the identities can be moved instead of copied. Callers pass it
// with std::move and must not use the list afterwards.
std::vector<DiffEntry> diff_entries(std::vector<engine::DiffEntry> entries) {
  std::vector<DiffEntry> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(DiffEntry{.identity = std::move(entry.identity), .version = entry.version});
  return out;
}

// Both sides' values are carried over along with the kind and the outcome, so a conflict can be
// shown without another read of either branch. Two conflicts in the engine's list give two here,
// in the same order; nothing is merged or dropped.
std::vector<MergeConflict> conflicts(std::vector<engine::MergeConflict> engine_conflicts) {
  std::vector<MergeConflict> out;
  out.reserve(engine_conflicts.size());
  for (auto& conflict : engine_conflicts) {
    out.push_back(MergeConflict{.capability = primitive_capability_from_engine(conflict.capability),
                                .space = std::move(conflict.space),
                                .identity = std::move(conflict.identity),
                                .source_value = std::move(conflict.source_value),
                                .target_value = std::move(conflict.target_value),
                                .kind = conflict_kind(conflict.kind),
                                .strategy_result = conflict_resolution(conflict.strategy_result)});
  }
  return out;
}

// Serves both the applied and the deleted list of a merge report. The record carries no mark of
// which it came from, so the two results must stay in their own members.
std::vector<MergeChange> changes(std::vector<engine::MergeWrite> writes) {
  std::vector<MergeChange> out;
  out.reserve(writes.size());
  for (auto& write : writes) {
    out.push_back(MergeChange{.capability = primitive_capability_from_engine(write.capability),
                              .space = std::move(write.space),
                              .identity = std::move(write.identity),
                              .value = std::move(write.value)});
  }
  return out;
}

// Reads by const reference, as enums gain nothing from a move. Duplicates are kept, since this
// maps one element at a time and builds no set.
std::vector<PrimitiveCapability> capabilities(const std::vector<engine::BranchCapability>& engine_capabilities) {
  std::vector<PrimitiveCapability> out;
  out.reserve(engine_capabilities.size());
  for (auto capability : engine_capabilities) out.push_back(primitive_capability_from_engine(capability));
  return out;
}

// Pairs a capability with the state of its derived data; the entries hold two enums, so nothing is
// taken from the source.
std::vector<DerivedStateEntry> derived_state(const std::vector<engine::DerivedState>& states) {
  std::vector<DerivedStateEntry> out;
  out.reserve(states.size());
  for (const auto& state : states) {
    out.push_back(DerivedStateEntry{.capability = primitive_capability_from_engine(state.capability),
                                    .disposition = disposition(state.disposition)});
  }
  return out;
}

}  // namespace

// The one place where engine capabilities get their output names; diffs, conflicts, changes and
// derived state all pass through it. A new engine capability must be added to the switch before a
// report can contain it.
PrimitiveCapability primitive_capability_from_engine(engine::BranchCapability capability) {
  switch (capability) {
    case engine::BranchCapability::Kv:
      return PrimitiveCapability::Kv;
    case engine::BranchCapability::Json:
      return PrimitiveCapability::Json;
    case engine::BranchCapability::Vector:
      return PrimitiveCapability::Vector;
    case engine::BranchCapability::VectorCollection:
      return PrimitiveCapability::VectorCollection;
    case engine::BranchCapability::Event:
      return PrimitiveCapability::Event;
    case engine::BranchCapability::GraphMetadata:
      return PrimitiveCapability::GraphMetadata;
    case engine::BranchCapability::GraphNode:
      return PrimitiveCapability::GraphNode;
    case engine::BranchCapability::GraphEdge:
      return PrimitiveCapability::GraphEdge;
    case engine::BranchCapability::GraphOntology:
      return PrimitiveCapability::GraphOntology;
  }
  // Without this stop, a value that matches no case would run off the end of a function that has
  // to return a value.
  panic("branch capability out of range");
}

// The inverse of output_strategy for the two strategies: Strict stays Strict in both directions,
// and SourceWins stays SourceWins.
engine::MergeStrategy engine_merge_strategy(MergeStrategy strategy) {
  return strategy == MergeStrategy::Strict ? engine::MergeStrategy::Strict : engine::MergeStrategy::SourceWins;
}

// Gives one SpaceDiff per engine row, which is a space together with a capability, so a space name
// can occur in more than one row. A row with two added entries and one removed gives lists of
// lengths 2, 1 and 0; the empty list stays in the record.
BranchComparison branch_comparison_from_diff(engine::BranchDiffReport diff) {
  BranchComparison out{.branch_a = std::move(diff.branch_a), .branch_b = std::move(diff.branch_b), .spaces = {}};
  out.spaces.reserve(diff.spaces.size());
  // The loop variable is a non-const reference because the moves below take the row apart; the
  // diff belongs to this function, so no caller sees the emptied rows.
  for (auto& space : diff.spaces) {
    out.spaces.push_back(SpaceDiff{.space = std::move(space.space),
                                   .capability = primitive_capability_from_engine(space.capability),
                                   .added = diff_entries(std::move(space.added)),
                                   .removed = diff_entries(std::move(space.removed)),
                                   .modified = diff_entries(std::move(space.modified))});
  }
  return out;
}

// Describes what a merge would do, so it has conflicts and coverage but no target version and no
// lists of changes. The initializers move from separate members of the plan, so none reads a
// member that another has emptied.
MergePreview merge_preview_from_plan(engine::MergePreview plan) {
  return MergePreview{.source = std::move(plan.source),
                      .target = std::move(plan.target),
                      .branch_point = plan.branch_point,
                      .strategy = output_strategy(plan.strategy),
                      .conflicts = conflicts(std::move(plan.conflicts)),
                      .spaces_covered = std::move(plan.spaces_covered),
                      .capabilities_covered = capabilities(plan.capabilities_covered),
                      .capabilities_unsupported = capabilities(plan.capabilities_unsupported),
                      .derived_state = derived_state(plan.derived_state)};
}

// Shares its conflict, coverage and derived-state conversion with the preview, so both show the
// same engine data in the same form. On top of that it carries the target's version and timestamp
// and the applied and deleted changes. Designated initializers must stay in the order in which
// MergeReport declares its members.
MergeReport merge_report_from_merge(engine::MergeReport merge) {
  return MergeReport{.source = std::move(merge.source),
                     .target = std::move(merge.target),
                     .branch_point = merge.branch_point,
                     .strategy = output_strategy(merge.strategy),
                     .target_version = merge.target_version,
                     .target_timestamp = merge.target_timestamp,
                     .applied = changes(std::move(merge.applied)),
                     .deleted = changes(std::move(merge.deleted)),
                     .conflicts = conflicts(std::move(merge.conflicts)),
                     .spaces_covered = std::move(merge.spaces_covered),
                     .capabilities_covered = capabilities(merge.capabilities_covered),
                     .capabilities_unsupported = capabilities(merge.capabilities_unsupported),
                     .derived_state = derived_state(merge.derived_state)};
}

}  // namespace velmor::executor
