#pragma once
// Branch facts and the read views a branch state hands out.
//
// capture_branch_view recomputes the active table's facts and binds the view
// to the rows present now (later commits are invisible through it); its
// timeline handle only answers for versions up to the view's latest one.

#include <expected>

#include "storage/branch/branch_state.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/read/read_view.h"

namespace velmor::storage {

std::expected<BranchFacts, BranchRuntimeError> branch_facts(const BranchState& state);
// `previous`, a view of the same branch taken earlier, lends its level list
// when the state's levels have not changed since.
std::expected<ReadView, BranchRuntimeError> capture_branch_view(const BranchState& state,
                                                                const ReadView* previous = nullptr);
// The same, written into `view` where it already lives (a view being
// published is built inside its holder, not moved there). On failure `view`
// is partly filled and must not be read.
std::expected<void, BranchRuntimeError> capture_branch_view_into(const BranchState& state, const ReadView* previous,
                                                                 ReadView& view);
// The recovery check that a rebuilt state can be read (full source checks).
std::expected<void, BranchRuntimeError> validate_branch_read_view(const BranchState& state);
// capture_branch_view for the commit path: a failure becomes the commit
// error LowerLayer{branch runtime} "branch read view capture failed".
std::expected<ReadView, CommitRuntimeError> capture_branch_read_view(const BranchState& state);
// Marks an empty timeline index complete and the coverage Complete.
void mark_empty_timeline_index_complete(BranchState& state);

}  // namespace velmor::storage
