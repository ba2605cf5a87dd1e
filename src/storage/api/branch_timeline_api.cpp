/*
 * Answers questions about a branch's commit history: its head, its range, the instants of commits,
 * and which commit a wall-clock time refers to. Each query starts from branch_view, which captures
 * the branch's state once, and then works on that capture. Some answers come from the in-memory
 * timeline index, others from the full timeline loaded through the view. Two queries in a row may
 * see different captures, so a caller that combines them must allow for commits made in between.
 */
#include "storage/api/branch_timeline_api.h"

#include <chrono>

#include "storage/errors/api_conversions.h"

namespace velmor::storage {
namespace {

// Callers match on this error type: a fork from head takes it to mean a source without commits, so
// it must not be used for unrelated failures.
std::unexpected<StorageApiError> retained(const BranchId& branch, StaticText reason) {
  return std::unexpected(StorageApiError{StorageApiError::RetainedHistoryUnavailable{branch, reason}});
}

std::unexpected<StorageApiError> timestamp_history(const BranchId& branch, StaticText reason) {
  return std::unexpected(StorageApiError{StorageApiError::TimestampHistoryUnavailable{branch, reason}});
}

// The bound of index lookups: the head version in mode 0 (none at all without
// one), unlimited in mode 1.
struct LookupBound {
  bool none = false;
  std::optional<std::uint64_t> bound;
};

// Keeps "nothing to look up" apart from "no limit", since both leave bound empty. A bounded view
// with head 7 gives bound 7, a bounded view without a head sets none, and other modes give no
// limit.
LookupBound lookup_bound(const BranchView& view) {
  if (view.timeline_mode == TimelineIndexMode::BoundedToHead) {
    if (!view.head_version) return LookupBound{true, std::nullopt};
    return LookupBound{false, view.head_version};
  }
  return LookupBound{false, std::nullopt};
}

}  // namespace

// Checks that the runtime is open, captures the view through with_cache_runtime and turns a
// lifecycle error into an API error. The capture is returned by value, so callers work on it after
// the runtime access has ended.
std::expected<BranchView, StorageApiError> branch_view(const StorageRuntime& runtime, const BranchId& branch_id) {
  auto shell = open_check(runtime, kReadNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  auto view = with_cache_runtime(**shell, [&](CacheRuntime& r) { return capture_cache_branch_view(r, branch_id); });
  if (!view) return std::unexpected(storage_api_error_from_lifecycle(std::move(view.error())));
  return std::move(*view);
}

std::expected<std::vector<std::optional<Timestamp>>, StorageApiError> commit_timestamps(
    const StorageRuntime& runtime, const std::vector<CommitVersion>& versions, const BranchId& branch_id) {
  auto view = branch_view(runtime, branch_id);
  if (!view) return std::unexpected(view.error());
  // One slot per requested version, in the same order, each starting out absent. A missing index
  // or head returns these absent slots as a success; only a failure to get the view is an error.
  std::vector<std::optional<Timestamp>> answers(versions.size());
  if (view->timeline_mode == TimelineIndexMode::NotInMemory || !view->timeline) return answers;
  const LookupBound bound = lookup_bound(*view);
  if (bound.none) return answers;
  std::vector<std::uint64_t> raw;
  raw.reserve(versions.size());
  for (auto v : versions) raw.push_back(v.value);
  auto instants = timeline_commit_instants(*view->timeline, raw, bound.bound);
  if (!instants) return answers;
  // Both sizes are checked, so a shorter reply leaves the remaining slots absent. For versions 3
  // and 9 with instants 50 and none, the answer is 50 and absent.
  for (std::size_t i = 0; i < answers.size() && i < instants->size(); ++i) {
    if ((*instants)[i]) answers[i] = Timestamp{*(*instants)[i]};
  }
  return answers;
}

std::expected<BranchTimeline, StorageApiError> load_full_branch_timeline(const StorageRuntime& runtime,
                                                                         const BranchId& branch_id) {
  auto view = branch_view(runtime, branch_id);
  if (!view) return std::unexpected(view.error());
  return load_branch_timeline(*view->view);
}

std::expected<BranchTimelineSummary, StorageApiError> branch_timeline(const StorageRuntime& runtime,
                                                                      const BranchId& branch_id) {
  auto view = branch_view(runtime, branch_id);
  if (!view) return std::unexpected(view.error());
  // The index answers the four figures from its ends: a status read taken
  // every few seconds must not copy and sort every commit the branch made.
  if (const ReadView& read = *view->view; read.timeline) {
    // The index may hold commits beyond what this view covers, so a bounded view limits it to its
    // own highest commit, or to 0 if it has none.
    const std::optional<std::uint64_t> bound =
        read.timeline_bounded ? std::optional<std::uint64_t>{read.facts.max_commit_version.value_or(0)} : std::nullopt;
    // A first version of 0 counts as no answer from the index, and the full timeline below is
    // loaded instead.
    if (auto summary = timeline_index_summary(*read.timeline, bound); summary && summary->first_version != 0) {
      return *summary;
    }
  }
  auto timeline = load_branch_timeline(*view->view);
  if (!timeline) return std::unexpected(timeline.error());
  // Ends that the timeline lacks keep the summary's initial values, so a branch without commits
  // still yields a result and not an error.
  BranchTimelineSummary s;
  if (timeline->earliest_timestamp) s.earliest_timestamp = timeline->earliest_timestamp->value;
  if (timeline->latest_timestamp) s.latest_timestamp = timeline->latest_timestamp->value;
  if (timeline->earliest_version) s.first_version = timeline->earliest_version->value;
  if (timeline->latest_version) s.last_version = timeline->latest_version->value;
  return s;
}

// Drops the reason for a failure: a closed runtime and an unknown branch both come back as an
// empty optional.
std::optional<BranchTimelineSummary> branch_timeline_summary(const StorageRuntime& runtime, const BranchId& branch_id) {
  auto s = branch_timeline(runtime, branch_id);
  if (!s) return std::nullopt;
  return *s;
}

std::expected<WallClockResolution, StorageApiError> resolve_wall_clock(const StorageRuntime& runtime,
                                                                       const BranchId& branch_id, Timestamp instant) {
  // Read before the view: a commit dated at or before this clock reading was
  // published by the time the view is taken.
  const auto clock = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The sign is tested first because a clock before the epoch would turn into a huge unsigned
  // number and make every instant look passed. The comparison is in microseconds.
  const bool instant_passed = clock.count() >= 0 && instant.value <= static_cast<std::uint64_t>(clock.count());
  auto view = branch_view(runtime, branch_id);
  if (!view) return std::unexpected(view.error());
  const BranchId branch = view->branch_id;
  if (view->timeline_mode == TimelineIndexMode::NotInMemory || !view->timeline) {
    return timestamp_history(branch, "wall-clock history is unavailable on this branch");
  }
  const LookupBound bound = lookup_bound(*view);
  if (bound.none) return timestamp_history(branch, "branch has no commits carrying a wall-clock instant");
  auto suffix = timeline_dated_suffix(*view->timeline, instant.value, bound.bound);
  if (!suffix) return timestamp_history(branch, "wall-clock history is unavailable on this branch");
  switch (suffix->position) {
    case DatedSuffixPosition::NoDatedCommits:
      return timestamp_history(branch, "branch has no commits carrying a wall-clock instant");
    case DatedSuffixPosition::MixedDating:
      return timestamp_history(branch, "branch timeline mixes dated and undated commits inconsistently");
    case DatedSuffixPosition::AfterLatestDated:
      // An instant that has passed sees the newest commit; only the future
      // is refused.
      if (!instant_passed) return timestamp_history(branch, "wall-clock instant is after the latest dated commit");
      break;
    case DatedSuffixPosition::BeforeFirstDatedUndatedEarlier:
      return timestamp_history(branch, "wall-clock instant is before the first dated commit; earlier history is undated");
    case DatedSuffixPosition::BeforeFirstDated:
      return timestamp_history(branch, "wall-clock instant is before the first dated commit");
    case DatedSuffixPosition::Found:
      break;
  }
  // Both cases that leave the switch normally, Found and a passed instant after the latest commit,
  // depend on the entry, so it is checked once here before it is dereferenced.
  if (!suffix->entry || !suffix->entry->instant) {
    return timestamp_history(branch, "wall-clock history is unavailable on this branch");
  }
  // Returns the commit's own instant, which can differ from the one asked for.
  return WallClockResolution{Timestamp{*suffix->entry->instant}, CommitVersion{suffix->entry->commit_version}};
}

std::expected<CommitVersion, StorageApiError> branch_head_version(const StorageRuntime& runtime,
                                                                  const BranchId& branch_id) {
  auto view = branch_view(runtime, branch_id);
  if (!view) return std::unexpected(view.error());
  if (!view->head_version) return retained(branch_id, "branch has no retained commit history");
  return CommitVersion{*view->head_version};
}

std::expected<void, StorageApiError> check_version_in_retained_history(const StorageRuntime& runtime,
                                                                       const BranchId& branch_id,
                                                                       CommitVersion version) {
  // Version 0 stands for no commit, so it is refused before any view is captured.
  if (version.value == 0) return retained(branch_id, "commit version is outside retained branch history");
  auto timeline = load_full_branch_timeline(runtime, branch_id);
  if (!timeline) return std::unexpected(timeline.error());
  if (!timeline->earliest_version || !timeline->latest_version) {
    return retained(branch_id, "branch has no retained commit history");
  }
  // Both ends are inclusive: with retained versions 3 to 9, versions 3 and 9 pass while 2 and 10
  // are refused. A version inside the range is not checked for being a commit of this branch.
  if (version < *timeline->earliest_version || version > *timeline->latest_version) {
    return retained(branch_id, "commit version is outside retained branch history");
  }
  return {};
}

std::expected<void, StorageApiError> check_fork_version_floor(const StorageRuntime& runtime,
                                                              const BranchId& source_branch_id,
                                                              CommitVersion version) {
  auto view = branch_view(runtime, source_branch_id);
  if (!view) return std::unexpected(view.error());
  // Without a floor any version passes. With floor 5, version 5 is accepted and 4 is refused.
  if (view->retained_floor && version.value < *view->retained_floor) {
    return retained(source_branch_id, "fork version is below the retained history floor");
  }
  return {};
}

}  // namespace velmor::storage
