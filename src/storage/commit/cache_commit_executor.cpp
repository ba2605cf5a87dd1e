/*
 * Carries one in-memory commit from request to published version, and holds the steps a second
 * executor reuses. A request is prepared and checked, passes the gate and the branch guard, and is
 * then stamped, turned into rows, applied and published, strictly in that order. Checks that can
 * refuse without cost come before the stamp, because a stamped version is never handed back. The
 * branch state, the stamp state, the visible version and the gate are shared through the context,
 * so the caller must keep other commits out for the whole call.
 */
#include "storage/commit/cache_commit_executor.h"

#include "core/saturating.h"
#include "storage/branch/apply_rows.h"
#include "storage/branch/branch_facts.h"
#include "storage/commit/fact_conflicts.h"
#include "storage/read/timeline_index.h"

namespace velmor::storage {

namespace {

using C = CommitRuntimeError;

}  // namespace

// Without `durable` the durable stage keeps its default while the other four carry the version:
// version 8 in memory gives allocated, applied, visible and timeline 8.
CommitProgress visible_commit_progress(CommitVersion version, bool durable) {
  CommitProgress progress;
  progress.allocated = version;
  if (durable) progress.durable = version;
  progress.applied = version;
  progress.visible = version;
  progress.timeline = version;
  return progress;
}

StaticText commit_publication_reason(const CommitRuntimeError& e, StaticText fallback) {
  if (auto* v = e.get_if<C::InvalidCommitState>()) return v->reason;
  if (auto* v = e.get_if<C::InvalidVisibilityFacts>()) return v->reason;
  return fallback;
}

std::expected<void, CommitRuntimeError> check_commit_facts_as_of(const BranchState& state, const CommitRequest& req,
                                                                 CommitVersion g) {
  // Leaving here also spares the capture of a read view, which serves the fact checks alone.
  if (req.read_only || req.skip_fact_validation || (req.read_facts.empty() && req.cas_facts.empty())) return {};
  auto view = capture_branch_read_view(state);
  if (!view) return std::unexpected(view.error());
  if (auto r = check_commit_read_facts(req, *view, g.value); !r) return std::unexpected(r.error());
  return {};
}

std::expected<StampedCommitRows, CommitRuntimeError> stamp_commit_rows(const BranchState& state, CommitRequest& req,
                                                                       CommitVersion g, CommitStampState& stamps,
                                                                       const CommitLimits& limits,
                                                                       const CommitRowsBudgetCheck& budget_check,
                                                                       StaticText no_allocation) {
  // Equality passes and so does a branch without rows: with g at 10, a branch maximum of 10 goes
  // on and 11 is refused. Tested before the stamp, so the refusal consumes no version.
  if (state.max_commit_version && *state.max_commit_version > g.value) {
    return std::unexpected(C{C::InvalidCommitState{"branch has applied rows above current visible version"}});
  }
  // Must precede the stamp: a conflicting read or CAS fact then fails the commit without leaving a
  // gap in the versions.
  if (auto r = check_commit_facts_as_of(state, req, g); !r) return std::unexpected(r.error());
  auto stamp = allocate_commit_stamp(stamps, StampRequest{req.branch, req.read_only, req.instant,
                                                          req.timestamp_policy});
  if (!stamp) return std::unexpected(stamp.error());
  if (!stamp->allocated) return std::unexpected(C{C::InvalidCommitState{no_allocation}});
  // From here on the commit version is consumed, even when the commit fails.
  if (stamp->commit_version <= g) {
    return std::unexpected(C{C::InvalidCommitState{"allocated commit version must be greater than current visible version"}});
  }
  // Takes keys and values out of `req`, so the request cannot be stamped a second time after this
  // call, whatever follows.
  auto counted = count_commit_rows(req, *stamp, limits);
  if (!counted) return std::unexpected(counted.error());
  // An empty std::function tests false here; calling it would throw. The budget sees the finished
  // rows before any is applied, so a refusal leaves the branch as it was, though the version is
  // spent.
  if (budget_check) {
    if (auto r = budget_check(state, counted->rows); !r) return std::unexpected(r.error());
  }
  return StampedCommitRows{*stamp, std::move(*counted)};
}

std::expected<void, CommitRuntimeError> classify_commit_admission(std::uint64_t total, std::uint64_t puts,
                                                                  std::uint64_t deletes) {
  // Compares by subtraction because the sum could wrap: puts of UINT64_MAX and one delete would
  // add up to 0 and match a total of 0.
  if (puts > UINT64_MAX - deletes) return std::unexpected(C{C::InvalidCommitState{"commit admission mutation count overflow"}});
  if (total != puts + deletes) {
    return std::unexpected(C{C::InvalidCommitState{"commit admission mutation counts do not add up"}});
  }
  return {};
}

// Tallies the mutations by kind, treating whatever is not a put as a delete. The counters saturate
// instead of wrapping, so a count at its maximum still trips the overflow test below when the
// other is nonzero.
std::expected<void, CommitRuntimeError> count_commit_admission(const std::vector<StampedMutation>& mutations) {
  std::uint64_t puts = 0;
  std::uint64_t deletes = 0;
  for (const auto& m : mutations) {
    auto& n = m.kind == StampedMutation::Kind::Put ? puts : deletes;
    n = saturating_add(n, 1);
  }
  if (puts > UINT64_MAX - deletes) return std::unexpected(C{C::InvalidCommitState{"commit admission mutation count overflow"}});
  return classify_commit_admission(puts + deletes, puts, deletes);
}

std::expected<CountedCommitRows, CommitRuntimeError> count_commit_rows(CommitRequest& request,
                                                                       const CommitStamp& stamp,
                                                                       const CommitLimits& limits) {
  CountedCommitRows out;
  if (!request.read_only) {
    for (const auto& m : request.mutations) {
      if (m.kind == StampedMutation::Kind::Put) {
        if (out.counts.puts == UINT64_MAX) return std::unexpected(C{C::InvalidCommitState{"put count overflow"}});
        ++out.counts.puts;
      } else {
        if (out.counts.deletes == UINT64_MAX) return std::unexpected(C{C::InvalidCommitState{"delete count overflow"}});
        ++out.counts.deletes;
      }
    }
  }
  // Runs after the counting loop, since it takes over the contents of the mutations the loop
  // reads.
  auto rows = build_commit_rows(request, stamp);
  if (!rows) return std::unexpected(rows.error());
  if (auto r = validate_commit_limits(limits); !r) return std::unexpected(r.error());
  if (out.counts.puts > UINT64_MAX - out.counts.deletes) {
    return std::unexpected(C{C::InvalidCommitState{"mutation count overflow"}});
  }
  const std::uint64_t total = out.counts.puts + out.counts.deletes;
  // The limits are inclusive: with a limit of 100, 60 puts and 40 deletes pass, and one more
  // delete is refused. On the stamping path this comes after the allocation, so an oversized batch
  // costs a version.
  if (total > limits.max_mutations_per_batch) {
    return std::unexpected(C{C::InvalidBatch{"mutation count exceeds configured limit"}});
  }
  if (total > limits.max_commit_rows_per_batch) {
    return std::unexpected(C{C::InvalidBatch{"commit row count exceeds configured limit"}});
  }
  out.rows = std::move(*rows);
  return out;
}

std::expected<CommitOutcomeRecord, CommitRuntimeError> execute_cache_commit(CacheCommitContext& ctx,
                                                                            CommitRequest request,
                                                                            std::uint64_t expected_generation) {
  auto prepared = prepare_commit_request(ctx.limits, std::move(request));
  if (!prepared) return std::unexpected(prepared.error());
  CommitRequest& req = *prepared;
  if (req.read_only) return std::unexpected(C{C::InvalidBatch{"cache commit executor requires mutating batch"}});
  if (req.durability_mode != Durability::NotDurable) {
    return std::unexpected(C{C::DurabilityUnavailable{"cache commit executor requires cache durability mode"}});
  }
  if (req.branch != ctx.branch_state.branch_id) {
    return std::unexpected(C{C::BranchMismatch{req.branch, ctx.branch_state.branch_id}});
  }
  if (auto r = count_commit_admission(req.mutations); !r) return std::unexpected(r.error());

  // Released in reverse order of declaration: the branch guard, then the gate entry.
  auto entry = enter_unresolved_durable_gate(ctx.gate);
  if (!entry) return std::unexpected(entry.error());
  // Both guards are locals held until return, so stamping, applying and publishing happen under
  // one admission.
  auto guard = admit_mutating_branch(ctx.commit_branches, ctx.guards, req.branch, req.read_only, expected_generation);
  if (!guard) return std::unexpected(guard.error());

  const CommitVersion g = ctx.visible_version;
  BranchState& state = ctx.branch_state;
  auto stamped = stamp_commit_rows(state, req, g, ctx.stamps, ctx.limits, ctx.budget_check,
                                   "cache commit executor expected mutating allocation");
  if (!stamped) return std::unexpected(stamped.error());
  const CommitStamp* stamp = &stamped->stamp;
  const CommitVersion version = stamp->commit_version;
  const CommitRowCounts counts = stamped->counted.counts;
  std::vector<StorageRow>& rows = stamped->counted.rows;
  // A single row takes the commit's instant into the timeline with it.
  const bool single = rows.size() == 1;
  // `single` is fixed beforehand because the batch path moves `rows` away. Only the single-row
  // path is given the prior-value options; a null pointer there says that no prior was read
  // elsewhere.
  auto applied = single ? apply_commit_row_to_branch(state, rows.front(), req.report_prior,
                                                     req.prior_elsewhere_read ? &req.prior_elsewhere : nullptr,
                                                     req.instant)
                        : apply_commit_rows_to_branch(state, std::move(rows));
  if (!applied) return std::unexpected(applied.error());
  // The single-row path has already been handed the instant, so recording it here too would enter
  // it twice.
  if (req.instant && !single) timeline_index_record(*state.timeline, version.value, *req.instant);

  const CommitProgress progress = visible_commit_progress(version, false);
  // The rows are in the branch by now and are not taken back. If publishing version 8 over 7
  // fails, the gate must hold the record before the error is returned, or later commits would be
  // admitted on top of rows nobody can see.
  if (auto published = check_version_progress(ctx.visible_version, progress); !published) {
    const CommitFacts facts{req.instant, req.branch, version, stamp->timestamp};
    auto record = unresolved_applied_not_visible(
        facts, Durability::NotDurable, commit_publication_reason(published.error(), "visible publication failed after branch apply"));
    if (!record) return std::unexpected(record.error());
    if (auto r = record_unresolved_durable_commit(ctx.gate, *record); !r) return std::unexpected(r.error());
    return std::unexpected(C{C::AppliedButNotVisible{req.branch, version, record->reason}});
  }
  auto outcome = build_commit_outcome(req.branch, CommitOutcomeKind::Visible, kVisiblePhase, Durability::NotDurable,
                                      CommitFacts{req.instant, req.branch, version, stamp->timestamp}, counts,
                                      progress, false);
  // Guarded because an expected that holds an error has no outcome to write into.
  if (outcome) outcome->prior = applied->prior;
  return outcome;
}

}  // namespace velmor::storage
