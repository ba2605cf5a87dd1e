#pragma once
// A branch's commit timeline carried as stored rows in its storage-owned
// "timeline" space (storage space byte 1): a version row (version ->
// timestamp) and a timestamp row (timestamp, version -> version) per commit,
// every integer big-endian so both row kinds sort naturally. Checkpoint
// install rebuilds a branch's timeline from such rows; WAL replay checks the
// pair a commit record carries.

#include <cstdint>
#include <expected>
#include <span>

#include "core/branch_id.h"
#include "storage/branch/timeline.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/keys/storage_row.h"

namespace velmor::storage {

inline constexpr std::uint8_t kTimelineStorageSpace = 1;
inline constexpr char kTimelineSpaceName[] = "timeline";

struct TimelineFact {
  enum class Kind : std::uint8_t { TimestampRow = 0, VersionRow = 1 };
  BranchId branch;
  CommitVersion commit_version;
  Timestamp timestamp;
  Kind kind = Kind::TimestampRow;
  friend bool operator==(const TimelineFact&, const TimelineFact&) = default;
};

// The two rows of one commit.
StorageRow timeline_version_row(const BranchId& branch, CommitVersion version, Timestamp timestamp);
StorageRow timeline_timestamp_row(const BranchId& branch, CommitVersion version, Timestamp timestamp);

// InvalidTimelineFact with the first failed check's text.
std::expected<TimelineFact, CommitRuntimeError> validate_timeline_row(const StorageRow& row);
// Rows of any branch and space: only the branch's timeline rows count. Both
// kinds must agree for every version; identical duplicates count once.
std::expected<BranchTimeline, CommitRuntimeError> validate_timeline_facts(const BranchId& branch,
                                                                          std::span<const StorageRow> rows);

}  // namespace velmor::storage
