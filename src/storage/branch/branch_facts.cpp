/*
 * Summarises a branch state into facts and builds the read views taken from it. Both view captures
 * go through one fill routine, which captures the active table, derives the facts from that
 * capture, takes the level list from the previous view or from the state, checks the result and
 * then copies the remaining sources. Recovery validation starts from the same kind of capture but
 * runs the full source checks and drops the view. A separate step marks an empty branch's timeline
 * as complete.
 */
#include "storage/branch/branch_facts.h"

#include "core/panic.h"

namespace velmor::storage {

namespace {

using B = BranchRuntimeError;

// The row count is a parameter so that the facts can describe a captured table instead of the live
// one. Commit version and both timestamps must be present together or absent together: version 7
// with timestamps 100 to 120 passes, version 7 without timestamps is refused.
std::expected<BranchFacts, BranchRuntimeError> facts_with_active(const BranchState& state,
                                                                 std::uint64_t active_rows) {
  BranchFacts facts;
  facts.max_commit_version = state.max_commit_version;
  facts.timestamp_min = state.timestamp_min;
  facts.timestamp_max = state.timestamp_max;
  facts.branch_id = state.branch_id;
  facts.active_row_count = active_rows;
  facts.frozen_table_count = state.frozen.size();
  facts.owned_table_count = owned_table_count(state);
  facts.inherited_layer_count = state.inherited.size();
  auto fail = [](StaticText reason) { return std::unexpected(B{B::InvalidBranchState{reason}}); };
  if (facts.timestamp_min) {
    if (!facts.timestamp_max) return fail("timestamp_min and timestamp_max must both be present or absent");
    if (*facts.timestamp_max < *facts.timestamp_min) return fail("timestamp_min must not exceed timestamp_max");
    if (!facts.max_commit_version) return fail("max commit version and timestamp range must both be present or absent");
    // With no rows in any source there is nothing a version could come from. Inherited layers
    // count as a source here, so a fork that reads through one passes with no tables of its own.
    if (facts.active_row_count == 0 && facts.frozen_table_count == 0 && facts.owned_table_count == 0 &&
        facts.inherited_layer_count == 0) {
      return fail("empty branch facts cannot report a max commit version");
    }
  } else {
    if (facts.timestamp_max) return fail("timestamp_min and timestamp_max must both be present or absent");
    if (facts.max_commit_version) return fail("max commit version and timestamp range must both be present or absent");
  }
  return facts;
}

// Fills `view` in place with the state's sources and facts; on failure
// `view` is left partly filled and must not be used.
std::expected<void, BranchRuntimeError> fill_view(const BranchState& state, bool capture, const ReadView* previous,
                                                  ReadView& view) {
  view.active = capture ? capture_mutable_table(state.active) : state.active;
  // Counted from the view's own table, so the row count belongs to the rows the view will show.
  auto facts = facts_with_active(state, table_source_counts(view.active).row_count);
  if (!facts) return std::unexpected(facts.error());
  // Most commits leave the level tables as they were: the new view shares the
  // previous view's list instead of copying every descriptor. The revision
  // tells in O(1); a check build also compares the tables, since a change
  // made through a kept edit() reference would slip past the revision.
  const bool share = previous != nullptr && previous->levels.taken_from(state.levels);
#ifndef NDEBUG
  if (share && !same_table_levels(previous->levels, state.levels)) {
    velmor::panic("branch levels changed without a new revision");
  }
#endif
  if (share) {
    view.levels = previous->levels;
  } else {
    view.levels = ViewLevels(state.levels);
  }
  // Runs before the remaining fields are set, so a refusal returns with the active table and
  // levels already in `view`.
  if (auto ok = check_read_view_facts(state.branch_id, view.active, state.frozen.size(), view.levels,
                                      state.inherited.size(), *facts);
      !ok) {
    return ok;
  }
  view.branch = state.branch_id;
  view.facts = *facts;
  view.frozen = state.frozen;
  view.inherited = state.inherited;
  view.retained_version_floor = state.retained_floor;
  view.timestamp_floor = state.timeline_coverage;
  view.timeline = state.timeline;
  // The timeline handle is the state's own, so a captured view is flagged as bounded.
  view.timeline_bounded = capture;
  return {};
}

std::expected<ReadView, BranchRuntimeError> build_view(const BranchState& state, bool capture,
                                                      const ReadView* previous = nullptr) {
  ReadView view;
  if (auto ok = fill_view(state, capture, previous, view); !ok) return std::unexpected(ok.error());
  return view;
}

}  // namespace

std::expected<BranchFacts, BranchRuntimeError> branch_facts(const BranchState& state) {
  return facts_with_active(state, table_source_counts(state.active).row_count);
}

std::expected<ReadView, BranchRuntimeError> capture_branch_view(const BranchState& state, const ReadView* previous) {
  return build_view(state, true, previous);
}

std::expected<void, BranchRuntimeError> capture_branch_view_into(const BranchState& state, const ReadView* previous,
                                                                 ReadView& view) {
  return fill_view(state, true, previous, view);
}

std::expected<void, BranchRuntimeError> validate_branch_read_view(const BranchState& state) {
  MutableTable active = capture_mutable_table(state.active);
  auto facts = facts_with_active(state, table_source_counts(active).row_count);
  if (!facts) return std::unexpected(facts.error());
  // The facts had to be computed before this call because the captured table is moved into it. The
  // resulting view is discarded; the caller learns success or the error.
  auto view = validate_read_view_sources(state.branch_id, std::move(active), state.frozen, ViewLevels(state.levels),
                                         state.inherited, std::move(*facts));
  if (!view) return std::unexpected(view.error());
  return {};
}

std::expected<ReadView, CommitRuntimeError> capture_branch_read_view(const BranchState& state) {
  auto view = capture_branch_view(state);
  if (!view) {
    return std::unexpected(CommitRuntimeError{CommitRuntimeError::LowerLayer{
        CommitLowerLayer::BranchRuntime, "branch read view capture failed", share_error(std::move(view.error()))}});
  }
  return std::move(*view);
}

void mark_empty_timeline_index_complete(BranchState& state) {
  // The two belong together: the index's own mark, and the coverage that views copy as their
  // timestamp floor.
  mark_timeline_index_complete_if_empty(*state.timeline);
  state.timeline_coverage = TimestampFloor{1, 0};
}

}  // namespace velmor::storage
