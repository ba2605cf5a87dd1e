/*
 * Checks how far a commit got and builds the records that state it. check_commit_counters is the
 * base rule: validate_commit_progress, build_commit_outcome and check_version_progress each run it
 * and add stricter demands of their own. The two unresolved builders fill a record from
 * CommitFacts and pass it through validate_commit_progress, so a durability that does not fit the
 * kind comes back as an error instead of a record. No state is kept here; the one value changed in
 * place is the caller's visible_version.
 */
#include "storage/commit/commit_progress.h"

namespace velmor::storage {

namespace {

using C = CommitRuntimeError;

std::unexpected<CommitRuntimeError> visibility(StaticText reason) {
  return std::unexpected(C{C::InvalidVisibilityFacts{reason}});
}
std::unexpected<CommitRuntimeError> state(StaticText reason) { return std::unexpected(C{C::InvalidCommitState{reason}}); }

}  // namespace

// An empty counter means that stage was not reached, so a later counter without the one it depends
// on is refused too. Durable and applied are compared with allocated but not with each other.
// Example: allocated 9, durable 7, applied 9, timeline 9, visible 8 passes; with timeline 8 and
// visible 9 the last visible test refuses it.
std::expected<void, CommitRuntimeError> check_commit_counters(const CommitProgress& p) {
  if (p.durable && (!p.allocated || *p.durable > *p.allocated)) {
    return visibility("durable version must not exceed allocated version");
  }
  if (p.applied && (!p.allocated || *p.applied > *p.allocated)) {
    return visibility("applied version must not exceed allocated version");
  }
  if (p.visible) {
    if (!p.applied || *p.visible > *p.applied) return visibility("visible version must not exceed applied version");
    // Applied can be read without a test here because the line above returned if it was empty; the
    // branch without a visible version has to test for it again.
    if (p.timeline && *p.timeline > *p.applied) return visibility("timeline version must not exceed applied version");
    if (!p.timeline || *p.visible > *p.timeline) return visibility("visible version must not exceed timeline version");
  } else if (p.timeline && (!p.applied || *p.timeline > *p.applied)) {
    return visibility("timeline version must not exceed applied version");
  }
  return {};
}

std::expected<void, CommitRuntimeError> validate_commit_progress(const UnresolvedCommitRecord& r) {
  if (auto c = check_commit_counters(r.progress); !c) return c;
  const auto& p = r.progress;
  if (r.range_start > r.range_end) return state("unresolved durable range must not start after its end");
  // Allocated is known to be present after this test, and the comparisons below read it without
  // checking again.
  if (!p.allocated || *p.allocated != r.range_end) {
    return visibility("unresolved durable commit must preserve allocated version");
  }
  // Applied-not-visible means everything but visibility happened: applied and timeline equal
  // allocated, and visible is empty. Durable follows the durability claim, empty for NotDurable
  // and equal to allocated for a durable one.
  if (r.kind == UnresolvedKind::AppliedNotVisible) {
    if (r.durability == Durability::Uncertain) return state("applied-not-visible unresolved commit cannot have uncertain durability");
    if (r.durability == Durability::NotDurable && p.durable) {
      return visibility("not-durable applied-not-visible commit must not claim durable progress");
    }
    if (is_durable(r.durability) && (!p.durable || *p.durable != *p.allocated)) {
      return visibility("unresolved durable commit must preserve durable version");
    }
    if (!p.applied || *p.applied != *p.allocated) {
      return visibility("applied-not-visible unresolved commit must preserve applied version");
    }
    if (!p.timeline || *p.timeline != *p.allocated) {
      return visibility("applied-not-visible unresolved commit must preserve timeline version");
    }
    if (p.visible) return visibility("applied-not-visible unresolved commit must not claim visibility");
    return {};
  }
  // From here the kind is DurableNotApplied: the durable version is the only progress allowed
  // beyond allocation.
  if (!is_durable(r.durability)) {
    return state("durable-not-applied unresolved commit must claim durable WAL success");
  }
  if (!p.durable || *p.durable != *p.allocated) return visibility("unresolved durable commit must preserve durable version");
  if (p.applied || p.timeline || p.visible) {
    return visibility("durable-not-applied unresolved commit must not claim applied or visible progress");
  }
  return {};
}

// Describes a single commit, so the range starts and ends at its version. Example: version 12
// gives allocated, applied and timeline 12 and range 12 to 12, with visible left empty.
std::expected<UnresolvedCommitRecord, CommitRuntimeError> unresolved_applied_not_visible(const CommitFacts& facts,
                                                                                        Durability durability,
                                                                                        StaticText reason) {
  UnresolvedCommitRecord r;
  const CommitVersion v = facts.commit_version;
  r.progress.allocated = v;
  r.progress.applied = v;
  r.progress.timeline = v;
  // The validator refuses a durable version under NotDurable and requires one under a durable
  // claim. Uncertain also gets one here, but validation then refuses the record.
  if (durability != Durability::NotDurable) r.progress.durable = v;
  r.reason = reason;
  r.branch = facts.branch;
  r.range_start = v;
  r.range_end = v;
  r.timestamp = facts.timestamp;
  r.kind = UnresolvedKind::AppliedNotVisible;
  r.durability = durability;
  if (auto c = validate_commit_progress(r); !c) return std::unexpected(c.error());
  return r;
}

// Durable is set whatever the durability argument says; the validation at the end refuses a
// durability that is not a durable one.
std::expected<UnresolvedCommitRecord, CommitRuntimeError> unresolved_durable_not_applied(const CommitFacts& facts,
                                                                                        Durability durability,
                                                                                        StaticText reason) {
  UnresolvedCommitRecord r;
  const CommitVersion v = facts.commit_version;
  r.progress.allocated = v;
  r.progress.durable = v;
  r.reason = reason;
  r.branch = facts.branch;
  r.range_start = v;
  r.range_end = v;
  r.timestamp = facts.timestamp;
  r.kind = UnresolvedKind::DurableNotApplied;
  r.durability = durability;
  if (auto c = validate_commit_progress(r); !c) return std::unexpected(c.error());
  return r;
}

std::expected<CommitOutcomeRecord, CommitRuntimeError> build_commit_outcome(
    const BranchId& branch, CommitOutcomeKind kind, std::uint8_t phase, Durability durability,
    const std::optional<CommitFacts>& facts, CommitRowCounts row_counts, const CommitProgress& progress,
    bool has_read_snapshot) {
  if (facts && facts->branch != branch) return std::unexpected(C{C::BranchMismatch{branch, facts->branch}});
  if (auto c = check_commit_counters(progress); !c) return std::unexpected(c.error());
  // A commit version of 0 counts as no facts at all. Both branches below return when this is true,
  // so the later reads through facts rely on it.
  const bool missing = !facts || facts->commit_version.value == 0;
  if (kind == CommitOutcomeKind::Visible) {
    if (missing) return state("visible outcome must carry commit facts");
    if (phase != kVisiblePhase) return std::unexpected(C{C::InvalidCommitPhase{"visible outcome must use visible phase"}});
  } else {
    if (missing) return state("replay outcome must carry commit facts");
    if (phase != kReplayPhase) return std::unexpected(C{C::InvalidCommitPhase{"replay outcome must use replay phase"}});
  }
  if (durability == Durability::Uncertain) return state("outcome must not claim uncertain durability");
  if (durability == Durability::NotDurable && progress.durable) return visibility("non-durable outcome must not preserve durable version");
  // The durable version must equal this commit's version, not merely reach it: version 11 with
  // durable 12 is refused.
  if (is_durable(durability) && (!progress.durable || *progress.durable != facts->commit_version)) {
    return visibility("durable outcome must preserve durable version");
  }
  if (kind == CommitOutcomeKind::Replay) {
    if (has_read_snapshot) return state("replay outcome must not carry a read snapshot");
  } else {
    if (has_read_snapshot) return state("mutating outcome must not carry a read snapshot");
    // Only a Visible outcome has to show its own version as the visible one; a replay may carry a
    // different visible version or none.
    if (!progress.visible || *progress.visible != facts->commit_version) {
      return visibility("visible outcome must publish its commit version");
    }
  }
  // The prior field keeps its default, Unreported, because no argument here supplies it.
  CommitOutcomeRecord out;
  out.commit_version = facts->commit_version;
  out.timestamp = facts->timestamp;
  out.committed_at = facts->committed_at;
  out.progress = progress;
  out.branch = branch;
  out.row_counts = row_counts;
  out.durability = durability;
  out.kind = kind;
  out.phase = phase;
  return out;
}

// The caller's visible_version is written only when it moves forward; every refusal leaves it as
// it was. From 5, progress 7 stores 7 and returns {true, 5, 7}, progress 5 returns {false, 5, 5},
// and progress 4 is refused. No lock is taken between the comparison and the write, so the caller
// must keep other writers out.
std::expected<VersionProgress, CommitRuntimeError> check_version_progress(CommitVersion& visible_version,
                                                                          const CommitProgress& progress) {
  if (!progress.visible) return visibility("visibility facts must include visible version");
  if (auto c = check_commit_counters(progress); !c) return std::unexpected(c.error());
  if (*progress.visible < visible_version) return visibility("visible version cannot regress");
  if (*progress.visible == visible_version) return VersionProgress{false, visible_version, visible_version};
  const CommitVersion previous = visible_version;
  visible_version = *progress.visible;
  return VersionProgress{true, previous, visible_version};
}

// The upper bound itself passes: 4096 rows are accepted, 4097 and 0 are not.
std::expected<void, StorageFormatError> check_wal_commit_row_count(std::uint64_t rows) {
  if (rows == 0 || rows > kMaxWalCommitRows) return std::unexpected(StorageFormatError::InvalidLength{"row_count"});
  return {};
}

}  // namespace velmor::storage
