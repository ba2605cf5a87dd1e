#pragma once
// Questions about a branch's commit history, answered from a branch view
// captured under the runtime mutex (held only for the capture): the
// wall-clock instants of commit versions, the timeline summary, the commit
// visible at a wall-clock instant, the head version, and the two
// retained-history checks that guard forks.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "storage/read/branch_view.h"
#include "storage/api/storage_runtime.h"
#include "storage/branch/timeline.h"
#include "storage/read/timeline_index.h"

namespace velmor::storage {

// A branch's timeline figures are the ones its index answers.
using BranchTimelineSummary = TimelineIndexSummary;

struct WallClockResolution {
  Timestamp instant;
  CommitVersion commit_version;
};

std::expected<BranchView, StorageApiError> branch_view(const StorageRuntime& runtime, const BranchId& branch_id);
// One answer per requested version, in request order (absent: undated, unknown
// or no such commit).
std::expected<std::vector<std::optional<Timestamp>>, StorageApiError> commit_timestamps(
    const StorageRuntime& runtime, const std::vector<CommitVersion>& versions, const BranchId& branch_id);
std::expected<BranchTimelineSummary, StorageApiError> branch_timeline(const StorageRuntime& runtime,
                                                                      const BranchId& branch_id);
// The same for status reports; every failure gives absent.
std::optional<BranchTimelineSummary> branch_timeline_summary(const StorageRuntime& runtime, const BranchId& branch_id);
std::expected<BranchTimeline, StorageApiError> load_full_branch_timeline(const StorageRuntime& runtime,
                                                                         const BranchId& branch_id);
std::expected<WallClockResolution, StorageApiError> resolve_wall_clock(const StorageRuntime& runtime,
                                                                       const BranchId& branch_id, Timestamp instant);
std::expected<CommitVersion, StorageApiError> branch_head_version(const StorageRuntime& runtime,
                                                                  const BranchId& branch_id);
std::expected<void, StorageApiError> check_version_in_retained_history(const StorageRuntime& runtime,
                                                                       const BranchId& branch_id,
                                                                       CommitVersion version);
std::expected<void, StorageApiError> check_fork_version_floor(const StorageRuntime& runtime,
                                                              const BranchId& source_branch_id,
                                                              CommitVersion version);

}  // namespace velmor::storage
