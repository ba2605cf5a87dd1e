/*
 * Takes one commit read back from the WAL through checks, classification, row application, stamp
 * and visibility updates, and gate clearing, in that order. The early checks look at the record
 * alone, so a malformed one is refused before the branch state, stamps or visible version in the
 * context are changed. The rows are then compared with what the branch already holds, and that
 * decides whether they are applied or just acknowledged. The unresolved gate is read before
 * anything is applied and cleared only after visibility has succeeded, so a failure in between
 * still leaves it holding the commit.
 */
#include "storage/commit/durable_replay.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "storage/branch/apply_rows.h"
#include "storage/branch/branch_facts.h"
#include "storage/commit/cache_commit_executor.h"
#include "storage/commit/durable_timeline_rows.h"
#include "storage/read/point_read.h"
#include "storage/read/timeline_index.h"

namespace velmor::storage {

namespace {

using C = CommitRuntimeError;

std::unexpected<C> replay_state_error(StaticText reason) { return std::unexpected(C{C::InvalidCommitState{reason}}); }

// Replay only accepts limits a runtime could have been opened with.
std::expected<void, C> check_replay_limits(const CommitLimits& limits) { return validate_commit_limits(limits); }

// The rows of the record, split: timeline rows and user rows.
struct RowScan {
  // Points into the record's own rows, so the scan must be used before those rows are moved into
  // the branch state.
  std::vector<const StorageRow*> timeline;
  std::size_t user_rows = 0;
};

// One pass does three jobs: it proves that the rows share the record's branch, refuses storage
// spaces from 2 up to the first engine space, and separates timeline rows from the rest. Later
// checks rely on the branch proof.
std::expected<RowScan, C> scan_rows(const ReplayCommitRecord& record) {
  RowScan scan;
  for (const StorageRow& row : record.rows) {
    if (row.key.branch_id != record.branch) return std::unexpected(C{C::BranchMismatch{record.branch, row.key.branch_id}});
    const std::uint8_t space = row.key.storage_space;
    // Tested before the reserved range, so a timeline row is never refused as a mutation of a
    // storage-owned space.
    if (space == kTimelineStorageSpace) {
      scan.timeline.push_back(&row);
    } else if (space >= 2 && space < StorageSpaceId::kFirstEngineSpace) {
      return std::unexpected(C{C::StorageOwnedMutationSpace{StorageSpaceId{space}}});
    } else {
      ++scan.user_rows;
    }
  }
  return scan;
}

// Two rows are duplicates when space, storage space, user key and version all agree; value and
// tombstone flag do not count. A put and a delete of one key at one version are therefore refused,
// since nothing would say which of them wins.
std::expected<void, C> check_duplicate_rows(const ReplayCommitRecord& record) {
  using Identity = std::tuple<const std::string&, std::uint8_t, const Bytes&, std::uint64_t>;
  // The tuples hold references to the rows' keys, so nothing is copied, and the rows must stay in
  // place while the set lives.
  std::set<Identity> seen;
  for (const StorageRow& row : record.rows) {
    // Every row carries the record's branch (checked before).
    if (!seen.emplace(row.key.space, row.key.storage_space, row.key.user_key, row.commit_version).second) {
      return replay_state_error("replay payload contains duplicate internal rows");
    }
  }
  return {};
}

// Accepts either no timeline rows or exactly one of each kind, with both naming the record's own
// branch, version and timestamp.
std::expected<void, C> check_timeline_pair(const ReplayCommitRecord& record, const RowScan& scan) {
  bool version_row = false;
  bool timestamp_row = false;
  for (const StorageRow* row : scan.timeline) {
    auto fact = validate_timeline_row(*row);
    if (!fact) return std::unexpected(fact.error());
    if (fact->branch != record.branch || fact->commit_version != record.commit_version ||
        fact->timestamp != record.timestamp) {
      return std::unexpected(C{C::TimelineConflict{"replay timeline row does not match WAL commit facts"}});
    }
    bool& seen = fact->kind == TimelineFact::Kind::VersionRow ? version_row : timestamp_row;
    if (seen) {
      return std::unexpected(C{C::TimelineConflict{fact->kind == TimelineFact::Kind::VersionRow
                                                       ? StaticText{"replay contains duplicate version timeline row"}
                                                       : StaticText{"replay contains duplicate timestamp timeline row"}}});
    }
    seen = true;
  }
  // The flags differ only when one half is there without the other. A record with just a version
  // row gives true and false and is refused; one with neither gives false twice and passes.
  if (version_row != timestamp_row) {
    return std::unexpected(C{C::InvalidTimelineFact{"replay payload has a partial commit timeline row pair"}});
  }
  return {};
}

// Only the end of the held range is compared. With 5 to 8 held, version 8 matches if branch,
// timestamp and durability agree too, while version 6 never does.
bool same_commit(const UnresolvedCommitRecord& held, const ReplayCommitRecord& record) {
  return held.branch == record.branch && held.range_end == record.commit_version &&
         held.timestamp == record.timestamp && held.durability == record.durability;
}

// AppliedNow for rows still to apply.
std::expected<ReplayInstallation, C> classify_rows(const BranchState& state, const ReplayCommitRecord& record) {
  // One view serves the whole loop, so all rows are judged against the same state of the branch.
  auto view = capture_branch_view(state);
  if (!view) {
    return std::unexpected(C{C::LowerLayer{CommitLowerLayer::BranchRuntime,
                                           "branch read view failed during replay duplicate classification",
                                           share_error(std::move(view.error()))}});
  }
  std::size_t identical = 0;
  std::size_t absent = 0;
  for (const StorageRow& row : record.rows) {
    auto presence = read_view_row_presence(*view, row);
    if (!presence) {
      return std::unexpected(C{C::LowerLayer{CommitLowerLayer::BranchRuntime,
                                             "branch read view failed during replay duplicate classification",
                                             share_error(std::move(presence.error()))}});
    }
    switch (presence->presence) {
      case RowPresence::Divergent: return replay_state_error("replay row conflicts with installed row facts");
      case RowPresence::Identical: ++identical; break;
      case RowPresence::Absent: ++absent; break;
    }
  }
  // A commit is installed whole or not at all. Of three rows, three identical means already
  // installed and three absent means still to apply, but two identical and one absent is an error,
  // because applying or skipping would both be wrong for some row.
  if (identical > 0 && absent > 0) return replay_state_error("replay rows are only partially installed");
  return identical > 0 ? ReplayInstallation::AlreadyInstalled : ReplayInstallation::AppliedNow;
}

CommitRowCounts count_replay_rows(const ReplayCommitRecord& record) {
  CommitRowCounts counts;
  for (const StorageRow& row : record.rows) (row.is_tombstone ? counts.deletes : counts.puts) += 1;
  return counts;
}

// Consumes the record's rows, but its other fields stay readable for the error path and the
// caller. The timeline index gets an entry only after the rows went in, and only when the record
// carries a commit time.
std::expected<void, C> apply_replay_rows(BranchState& state, UnresolvedDurableGate& gate, ReplayCommitRecord& record,
                                         bool gate_match) {
  auto applied = apply_committed_rows(state, std::move(record.rows));
  if (applied) {
    if (record.committed_at) timeline_index_record(*state.timeline, record.commit_version.value, *record.committed_at);
    return {};
  }
  constexpr StaticText reason = "branch state rejected replay rows";
  SharedError cause = share_error(C{C::LowerLayer{CommitLowerLayer::BranchRuntime, "branch state rejected commit rows",
                                                  share_error(std::move(applied.error()))}});
  // With a match the gate already holds this commit, so it is recorded only without one. If
  // recording fails, that error is returned in place of the uncertain durability.
  if (!gate_match) {
    auto held = unresolved_durable_not_applied(
        CommitFacts{record.committed_at, record.branch, record.commit_version, record.timestamp}, record.durability,
        reason);
    if (!held) return std::unexpected(held.error());
    if (auto ok = record_unresolved_durable_commit(gate, *held); !ok) return std::unexpected(ok.error());
  }
  return std::unexpected(C{C::DurabilityUncertain{record.branch, record.commit_version, reason, std::move(cause)}});
}

}  // namespace

// With a creation version of 10, a record at 10 is skipped and one at 11 is kept. Without a
// creation version every record belongs. replay_wal_commits does not ask this itself, so its
// caller has to ask first.
bool replay_record_belongs_to_branch(CommitVersion record_version, std::optional<std::uint64_t> branch_created_at) {
  return !branch_created_at || record_version.value > *branch_created_at;
}

std::expected<ReplayedCommit, CommitRuntimeError> replay_wal_commits(ReplayContext& ctx, ReplayCommitRecord record) {
  if (auto ok = check_replay_limits(ctx.limits); !ok) return std::unexpected(ok.error());
  if (!is_durable(record.durability)) return replay_state_error("replay requires a durable WAL record");
  if (record.commit_version.value == 0) return replay_state_error("commit version must be nonzero");
  auto scan = scan_rows(record);
  if (!scan) return std::unexpected(scan.error());
  // At least one user row is required, which also means classification never sees an empty record.
  if (scan->user_rows == 0) return replay_state_error("replay payload is missing user mutation rows");
  if (auto ok = check_duplicate_rows(record); !ok) return std::unexpected(ok.error());
  if (auto ok = check_timeline_pair(record, *scan); !ok) return std::unexpected(ok.error());
  if (ctx.branch_state.branch_id != record.branch) {
    return std::unexpected(C{C::BranchMismatch{record.branch, ctx.branch_state.branch_id}});
  }

  auto held = unresolved_durable_commit(ctx.gate);
  if (!held) return std::unexpected(held.error());
  std::optional<UnresolvedCommitRecord> gate_match;
  if (*held) {
    const UnresolvedCommitRecord& h = **held;
    if (same_commit(h, record)) {
      gate_match = h;
    } else if (record.commit_version < h.range_start || record.commit_version > h.range_end) {
      return std::unexpected(C{C::UnresolvedDurableCommit{h.branch, h.range_end, "different unresolved durable commit blocks replay"}});
    }
  }

  auto installation = classify_rows(ctx.branch_state, record);
  if (!installation) return std::unexpected(installation.error());
  // Both counts are taken now because applying moves the rows out of the record.
  const CommitRowCounts counts = count_replay_rows(record);
  const std::uint64_t row_count = record.rows.size();

  const CommitProgress progress = visible_commit_progress(record.commit_version, true);
  const CommitFacts facts{record.committed_at, record.branch, record.commit_version, record.timestamp};
  const BranchId branch = record.branch;
  const CommitVersion version = record.commit_version;
  const Durability durability = record.durability;

  if (*installation == ReplayInstallation::AppliedNow) {
    if (auto ok = apply_replay_rows(ctx.branch_state, ctx.gate, record, gate_match.has_value()); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Runs for commits already installed as well, since the stamp state must cover them too. Taking
  // the maximum keeps an older record from lowering it: with 9 allocated, replaying 7 leaves 9.
  // The timestamp floor likewise only rises.
  ctx.stamps.last_allocated = std::max(ctx.stamps.last_allocated, version);
  if (!ctx.stamps.timestamp_floor || *ctx.stamps.timestamp_floor < facts.timestamp) {
    ctx.stamps.timestamp_floor = facts.timestamp;
  }
  if (auto published = check_version_progress(ctx.visible_version, progress); !published) {
    // The rows are in the branch by now, so the gate is told of this commit before the error goes
    // back. A failure of the gate itself takes precedence over the visibility error.
    if (auto ok = replace_unresolved_after_replay(ctx.gate, gate_match, facts, durability); !ok) {
      return std::unexpected(ok.error());
    }
    return std::unexpected(C{C::DurableButNotVisible{branch, version, "visible publication failed after replay apply",
                                                     share_error(std::move(published.error()))}});
  }
  bool cleared = false;
  // Cleared only once visibility has succeeded; clearing earlier would lose the record of a commit
  // that could still fail to become visible.
  if (gate_match) {
    if (auto ok = clear_unresolved_durable_commit(ctx.gate, *gate_match); !ok) return std::unexpected(ok.error());
    cleared = true;
  }
  auto outcome = build_commit_outcome(branch, CommitOutcomeKind::Replay, kReplayPhase, durability, facts, counts,
                                      progress, false);
  if (!outcome) return std::unexpected(outcome.error());
  const bool applied_now = *installation == ReplayInstallation::AppliedNow;
  // For a record of four rows the row count is 4 either way, while the applied count is 4 when
  // they went in now and 0 when they were already there.
  return ReplayedCommit{std::move(*outcome), row_count, applied_now ? row_count : 0, *installation, cleared};
}

}  // namespace velmor::storage
