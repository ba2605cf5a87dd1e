#pragma once
// The commit timeline of a branch view and read-version resolution: turns a
// read "as of" a commit version or a timestamp into the commit version the
// read path reads at. The branch's timeline index answers when it can;
// otherwise the timeline is collected from the rows of the view and merged
// back into the index, so the next lookup is answered there.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/storage_api_error.h"
#include "storage/ids/commit_version.h"
#include "storage/ids/timestamp.h"
#include "storage/read/key_history.h"
#include "storage/read/read_view.h"

namespace velmor::storage {

struct BranchTimelineEntry {
  BranchId branch;
  CommitVersion commit_version;
  Timestamp timestamp;
  friend bool operator==(const BranchTimelineEntry&, const BranchTimelineEntry&) = default;
};

struct BranchTimeline {
  std::optional<Timestamp> earliest_timestamp;
  std::optional<Timestamp> latest_timestamp;
  std::optional<CommitVersion> earliest_version;
  std::optional<CommitVersion> latest_version;
  std::vector<BranchTimelineEntry> by_timestamp;  // (timestamp, version) ascending
  std::vector<BranchTimelineEntry> by_version;    // version ascending
  BranchId branch;
};

// Both present for a resolved version or timestamp read; both absent for latest.
struct ResolvedRead {
  std::optional<Timestamp> timestamp;
  std::optional<CommitVersion> commit_version;
};

struct TimelineTimestampLookup {
  std::optional<CommitVersion> commit_version;
  std::optional<Timestamp> timestamp;
  Timestamp query;
  TimestampPosition position = TimestampPosition::Empty;
};

// A timestamp after the view's newest commit is refused unless it is at or
// below `settled_through`, the highest timestamp the runtime had issued before
// the view was taken: no commit can still take a timestamp at or below that
// point, so the branch's state there is its newest state and is final.
std::expected<ResolvedRead, StorageApiError> resolve_read_version(
    const ReadView& view, ReadTarget target, std::optional<std::uint64_t> settled_through = std::nullopt);
std::expected<BranchTimeline, StorageApiError> load_branch_timeline(const ReadView& view);
std::expected<BranchTimeline, StorageApiError> load_stored_timeline(const ReadView& view);
BranchTimeline build_branch_timeline(const BranchId& branch, std::vector<BranchTimelineEntry> entries);
TimelineTimestampLookup timeline_first_at_or_after(const BranchTimeline& timeline, Timestamp timestamp);
std::optional<Timestamp> timeline_version_lookup(const BranchTimeline& timeline, CommitVersion version);

// The row the runtime API returns.
struct StorageReadRow {
  std::optional<Timestamp> expiry;
  std::uint8_t storage_space = 0;
  Bytes key;
  std::optional<Bytes> value;  // absent for a tombstone
  CommitVersion commit_version;
  Timestamp timestamp;
  bool tombstone = false;
};
std::expected<StorageReadRow, StorageApiError> storage_read_row_from_history(HistoryEntry entry);
// Takes the row by value: callers done with it move it in, and its key and
// value are moved rather than copied.
std::expected<StorageReadRow, StorageApiError> storage_read_row_from_row(StorageRow row);

// When an as-of point read found no live row: the deletion marker that hides
// the key at the bound (mode 1 compares versions, mode 2 timestamps), if any.
std::expected<std::optional<StorageReadRow>, StorageApiError> read_point_through_history(const ReadView& view,
                                                                                         const LogicalKey& key,
                                                                                         std::uint8_t mode,
                                                                                         std::uint64_t bound);

}  // namespace velmor::storage
