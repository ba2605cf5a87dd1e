/*
 * Puts the rows of logged commits into their branch states and decides whether a write group may
 * become visible. Branch states leave the registry inside jobs, are changed by whichever thread
 * runs the job, and come back inside reports; rows that never became a job are applied in place by
 * the finish. A refusal at either point leaves a durable-not-applied record and turns the group
 * towards reconciling. The finish must come after the reports are checked in, since it publishes
 * the branches they hold.
 */
#include "storage/sync/group_apply.h"

#include <algorithm>

#include "storage/branch/apply_rows.h"
#include "storage/errors/api_conversions.h"
#include "storage/read/timeline_index.h"

namespace velmor::storage {

namespace {

using C = CommitRuntimeError;

constexpr StaticText kRowsRejected = "branch state rejected durable commit rows after WAL append";

// The durable-not-applied record of a member whose rows the branch refused,
// over the group's range when it is known; recording errors are dropped.
void record_rows_rejected(WriteGroupRuntime& rt, const GroupStamp& stamp, const BranchId& branch,
                          CommitVersion version, Timestamp timestamp, Durability durability) {
  record_group_unresolved(
      rt, unresolved_durable_not_applied(CommitFacts{std::nullopt, branch, version, timestamp}, durability, kRowsRejected),
      stamp.first_version);
}

// Compares the frozen count with the one read before the apply: 2 before and 3 after means the
// branch rotated and its facts are stale. An unchanged count publishes nothing.
void publish_facts_if_rotated(WriteGroupRuntime& rt, const BranchId& branch, std::size_t frozen_before) {
  auto entry = registry_branch_entry(rt.registry, branch);
  if (entry && entry->state->frozen.size() != frozen_before) {
    rt.services.publish_branch_facts(branch);
  }
}

Durability group_durability(const WriteGroupRuntime& rt) { return rt.durability == Durability::Always ? Durability::Always : Durability::Standard; }

}  // namespace

// Works from the back of the pending list and stops at the first entry it cannot check out. With
// A, B and C pending and B unavailable, only C becomes a job; A and B stay for the finish.
std::vector<ApplyJob> prepare_apply_jobs(WriteGroupRuntime& rt, WriteGroupExecution& ex) {
  std::vector<ApplyJob> jobs;
  if (ex.aborted) return jobs;
  while (!ex.deferred.empty()) {
    DeferredApply& pending = ex.deferred.back();
    auto entry = registry_branch_entry(rt.registry, pending.branch);
    if (!entry) break;
    // Read while the registry entry still holds the state, because the check-out moves it into the
    // job.
    const std::size_t frozen_before = entry->state->frozen.size();
    auto state = check_out_branch_state(rt.registry, pending.branch, pending.generation);
    // Left pending: the finish applies it or reconciles the group.
    if (!state) break;
    jobs.push_back(ApplyJob{std::move(*state), pending.instant, pending.timestamp, pending.commit_version,
                            std::move(pending.rows), pending.branch, pending.generation, group_durability(rt),
                            frozen_before});
    ex.deferred.pop_back();
  }
  // Jobs were gathered last to first; this restores the order of the pending list.
  std::reverse(jobs.begin(), jobs.end());
  return jobs;
}

// Touches only what the job owns, which lets a follower run it without the runtime lock while the
// leader holds that lock.
ApplyReport apply_durable_commit_rows(ApplyJob job) {
  ApplyReport report{nullptr, job.commit_version, job.timestamp, job.durability, job.branch, job.frozen_before, {}};
  auto applied = apply_committed_rows(*job.state, std::move(job.rows));
  if (applied) {
    // Recorded only once the rows are accepted, so the timeline gets no entry for a refused
    // commit.
    if (job.instant) timeline_index_record(*job.state->timeline, job.commit_version.value, *job.instant);
  } else {
    report.failure = std::move(applied.error());
  }
  // The state goes back on failure as well, or the registry could not get its branch back.
  report.state = std::move(job.state);
  return report;
}

// Goes through every report even after a failure, so that each state is offered back to the
// registry. True makes the leader finish the group as incomplete.
bool check_in_applied_branches(WriteGroupRuntime& rt, std::vector<ApplyReport> reports, const GroupStamp& stamp) {
  bool flagged = false;
  for (ApplyReport& report : reports) {
    // Check-in comes before the look at the apply failure: a branch that refused its rows must
    // still return.
    if (auto ok = check_in_branch_state(rt.registry, std::move(report.state)); !ok) {
      flagged = true;
      continue;
    }
    if (report.failure) {
      record_rows_rejected(rt, stamp, report.branch, report.commit_version, report.timestamp, report.durability);
      flagged = true;
      continue;
    }
    publish_facts_if_rotated(rt, report.branch, report.frozen_before);
  }
  return flagged;
}

std::expected<void, LifecycleError> apply_deferred_commit_rows(WriteGroupRuntime& rt, const GroupStamp& stamp,
                                                               DeferredApply apply) {
  auto entry = registry_branch_entry(rt.registry, apply.branch);
  if (!entry) return std::unexpected(entry.error());
  // Must be read before the rows go in, as the apply may change the count.
  const std::size_t frozen_before = entry->state->frozen.size();
  auto state = registry_branch_entry_for_generation(rt.registry, apply.branch, apply.generation);
  if (!state) return std::unexpected(state.error());
  auto applied = apply_committed_rows(**state, std::move(apply.rows));
  if (applied) {
    if (apply.instant) timeline_index_record(*(*state)->timeline, apply.commit_version.value, *apply.instant);
    publish_facts_if_rotated(rt, apply.branch, frozen_before);
    return {};
  }
  record_rows_rejected(rt, stamp, apply.branch, apply.commit_version, apply.timestamp, group_durability(rt));
  return std::unexpected(wrap_commit_runtime_error(C{C::DurableButNotVisible{
      apply.branch, apply.commit_version, kRowsRejected, share_error(std::move(applied.error()))}}));
}

// Runs under the runtime lock. Until the gate is left, each step can only turn reconciling on,
// never off; after it the group is either published or its successes are rewritten as uncertain.
std::vector<MemberOutcome> finish_write_group_sync(WriteGroupRuntime& rt, WriteGroupExecution& ex,
                                                   const CoveringSyncOutcome& sync, bool incomplete) {
  if (!ex.executed()) return std::move(ex.outcomes);
  bool reconcile = incomplete || ex.aborted;
  if (!reconcile) {
    for (DeferredApply& apply : ex.deferred) {
      if (!apply_deferred_commit_rows(rt, ex.stamp, std::move(apply))) {
        reconcile = true;
        break;
      }
    }
  }
  // Also drops rows left unapplied by an earlier failure; replay has to bring those back.
  ex.deferred.clear();

  if (!reconcile && ex.sync_target) {
    const WalSyncTarget& target = *ex.sync_target;
    // The third kind, NotNeeded, changes no bookkeeping: the position was already durable, the
    // runtime is not an "always" one, or the members sync for themselves later.
    if (sync.kind == CoveringSyncKind::Synced) {
      rt.wal.settle_synced_target(target);
      raise_durable_position(rt.wal.durable_position(), target.position);
    } else if (sync.kind == CoveringSyncKind::SyncFailed) {
      if (sync.failure && wal_error_halts_writer(*sync.failure)) rt.wal.mark_halted();
      // A failed sync counts against the group only while its records are not durable. With a
      // target of 500 and a durable position of 520, another sync has covered them and the group
      // goes on.
      if (rt.wal.durable_position().load(std::memory_order_acquire) < target.position && ex.stamp.present()) {
        record_group_applied_not_visible(rt, ex.stamp, "write group covering fsync failed after members applied");
        reconcile = true;
      }
    }
  }

  if (!reconcile) {
    auto held = unresolved_durable_commit(rt.gate);
    if (!held) {
      reconcile = true;
    } else if (*held && ex.stamp.present() && (*held)->range_start <= ex.stamp.last_version) {
      // Publishing would raise the visible version over an unresolved commit: with a last version
      // of 12, a held range starting at 10 stops the group, one starting at 13 does not.
      reconcile = true;
    } else if (ex.stamp.present()) {
      // The group's rows are in its branches: publish their views, then
      // the version that makes them visible.
      for (const BranchId& branch : ex.touched) rt.services.publish_branch_view(branch);
      // A later group can finish while this one waits for its sync outside the lock. If it already
      // raised the version to 15, a group ending at 12 must not lower it.
      rt.visible_version = std::max(rt.visible_version, ex.stamp.last_version);
    }
  }

  ex.gate_entry.reset();

  if (!reconcile) {
    if (ex.stamp.present()) {
      rt.services.publish_visible(rt.visible_version);
      rt.services.count_commits();
      for (const BranchId& branch : ex.touched) rt.services.schedule_pressure_relief(branch, false);
    }
    return std::move(ex.outcomes);
  }
  // A failed covering sync, or a failed hand-over of the group's bytes
  // before it, is why: its error (the file and the operating system's
  // reason) stays the members' source.
  const SharedError cause = sync.kind == CoveringSyncKind::SyncFailed && sync.failure ? share_error(*sync.failure)
                            : ex.capture_failure                                    ? share_error(*ex.capture_failure)
                                                                                    : SharedError{};
  for (MemberOutcome& outcome : ex.outcomes) {
    // Members that had already failed keep their own error.
    if (!outcome.result) continue;
    const CommitVersion version = outcome.result->commit_version.value_or(CommitVersion{0});
    outcome.result = std::unexpected(wrap_commit_runtime_error(C{C::DurabilityUncertain{
        outcome.result->branch, version, "write group failed after this member's WAL append; replay must reconcile",
        cause}}));
  }
  return std::move(ex.outcomes);
}

}  // namespace velmor::storage
