#pragma once
// How far a commit got (allocated, durable, applied, visible, timeline), the
// record of a commit whose outcome could not be settled, and the checked
// receipt of a successful or replayed commit.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/prior_version.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/ids/commit_version.h"
#include "storage/ids/timestamp.h"
#include "storage/lifecycle/durability.h"

namespace velmor::storage {

struct CommitProgress {
  std::optional<CommitVersion> allocated;
  std::optional<CommitVersion> durable;
  std::optional<CommitVersion> applied;
  std::optional<CommitVersion> visible;
  std::optional<CommitVersion> timeline;

  friend bool operator==(const CommitProgress&, const CommitProgress&) = default;
};
inline bool version_facts_eq(const CommitProgress& a, const CommitProgress& b) { return a == b; }

enum class UnresolvedKind : std::uint8_t { DurableNotApplied = 0, AppliedNotVisible = 1 };

struct UnresolvedCommitRecord {
  CommitProgress progress;
  StaticText reason;
  BranchId branch;
  CommitVersion range_start;
  CommitVersion range_end;
  Timestamp timestamp;
  UnresolvedKind kind = UnresolvedKind::AppliedNotVisible;
  Durability durability = Durability::NotDurable;

  // The same commit: every field equal, the reason text included.
  friend bool operator==(const UnresolvedCommitRecord&, const UnresolvedCommitRecord&) = default;
};

struct CommitFacts {
  std::optional<std::uint64_t> committed_at;
  BranchId branch;
  CommitVersion commit_version;
  Timestamp timestamp;
};

enum class CommitOutcomeKind : std::uint8_t { Visible = 1, Replay = 4 };
inline constexpr std::uint8_t kVisiblePhase = 4;
inline constexpr std::uint8_t kReplayPhase = 5;

struct CommitRowCounts {
  std::uint64_t puts = 0;
  std::uint64_t deletes = 0;
  std::uint64_t other = 0;
};

// The commit receipt.
struct CommitOutcomeRecord {
  std::optional<CommitVersion> commit_version;
  std::optional<Timestamp> timestamp;
  std::optional<std::uint64_t> committed_at;
  CommitProgress progress;
  BranchId branch;
  CommitRowCounts row_counts;
  Durability durability = Durability::NotDurable;
  CommitOutcomeKind kind = CommitOutcomeKind::Visible;
  std::uint8_t phase = kVisiblePhase;
  // Set only for a one-row commit whose request asked for it.
  PriorVersion prior = PriorVersion::Unreported;
};

// The order rule: durable <= allocated, applied <= allocated, visible <=
// applied, a visible commit has timeline <= applied and visible <= timeline.
std::expected<void, CommitRuntimeError> check_commit_counters(const CommitProgress& progress);
std::expected<void, CommitRuntimeError> validate_commit_progress(const UnresolvedCommitRecord& record);
std::expected<UnresolvedCommitRecord, CommitRuntimeError> unresolved_applied_not_visible(const CommitFacts& facts,
                                                                                        Durability durability,
                                                                                        StaticText reason);
std::expected<UnresolvedCommitRecord, CommitRuntimeError> unresolved_durable_not_applied(const CommitFacts& facts,
                                                                                        Durability durability,
                                                                                        StaticText reason);
std::expected<CommitOutcomeRecord, CommitRuntimeError> build_commit_outcome(
    const BranchId& branch, CommitOutcomeKind kind, std::uint8_t phase, Durability durability,
    const std::optional<CommitFacts>& facts, CommitRowCounts row_counts, const CommitProgress& progress,
    bool has_read_snapshot);

// The visible version either moves forward or stays.
struct VersionProgress {
  bool advanced = false;
  CommitVersion previous;
  CommitVersion current;
};
std::expected<VersionProgress, CommitRuntimeError> check_version_progress(CommitVersion& visible_version,
                                                                          const CommitProgress& progress);

// A WAL commit payload holds 1 to 4096 rows; any other count is refused
// with a format error naming "row_count".
inline constexpr std::uint64_t kMaxWalCommitRows = 4096;
std::expected<void, StorageFormatError> check_wal_commit_row_count(std::uint64_t rows);

}  // namespace velmor::storage
