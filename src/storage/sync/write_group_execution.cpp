#include "storage/sync/write_group_execution.h"

#include <algorithm>

#include "storage/branch/branch_facts.h"
#include "storage/errors/api_conversions.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/read/point_read.h"
#include "storage/sync/group_apply.h"

namespace velmor::storage {

namespace {

using C = CommitRuntimeError;
using L = LifecycleError;

// Commit failures inside a group map as they do on the cache runtime.

bool admits_mutations(const RecoveryHealth& health) {
  return health.kind == RecoveryHealth::Kind::Healthy ||
         (health.kind == RecoveryHealth::Kind::Degraded && health.level == 2);
}

// The branch's state stays in its registry slot through its own commit (it is
// checked out only under this lock, by the group itself), so the frozen
// count before and after is read from the state the commit entry found.
void refresh_branch_facts_if_rotated(WriteGroupRuntime& rt, const BranchState& state, std::size_t frozen_before) {
  if (state.frozen.size() != frozen_before) rt.services.publish_branch_facts(state.branch_id);
}

DurableCommitContext commit_context(WriteGroupRuntime& rt, BranchState& state) {
  return DurableCommitContext{
      .limits = rt.limits,
      .commit_branches = rt.registry.commit_descriptors,
      .guards = rt.guards,
      .stamps = rt.stamps,
      .branch_state = state,
      .visible_version = rt.visible_version,
      .wal = rt.wal,
      .gate = rt.gate,
      // A capture this small stays inside the function object: no
      // allocation per commit.
      .budget_check =
          [&services = rt.services](const BranchState& state, std::span<const StorageRow> rows) {
            return services.check_rows_budget(state, rows);
          },
  };
}

void finish_single_commit(WriteGroupRuntime& rt, const BranchId& branch) {
  rt.services.publish_visible(rt.visible_version);
  rt.services.count_commits();
  rt.services.schedule_pressure_relief(branch, /*admitted_in_hold=*/true);
}

// The group's WAL bytes go to the operating system in one write; on an
// "always" runtime the capture is the covering sync's target. A group whose
// members sync themselves afterwards (`sync_deferred`) leaves its bytes in
// the append buffer: the member that syncs writes everything buffered in one
// write right before its sync, so the log never holds more than that one
// write no sync covered, and a torn tail is only ever that last write. Its
// target is only the position that sync must reach.
void capture_group_wal(WriteGroupRuntime& rt, WriteGroupExecution& ex, bool sync_deferred) {
  if (sync_deferred) {
    if (const std::optional<std::uint64_t> appended = rt.wal.appended_position()) {
      WalSyncTarget target;
      target.position = *appended;
      ex.sync_target = target;
      return;
    }
  }
  auto flushed = rt.wal.flush_wal_appends();
  if (flushed) {
    if (rt.wal.sync_each_append()) ex.sync_target = *flushed;
    return;
  }
  if (wal_error_halts_writer(flushed.error())) rt.wal.mark_halted();
  record_group_applied_not_visible(rt, ex.stamp, "write group sync capture failed to flush the WAL append buffer");
  ex.aborted = true;
  ex.capture_failure = std::move(flushed.error());
}

// A one-row commit that asks for its key's prior version read its branch
// outside the active table before it joined its group (the insert's own
// search, or a search of the active table under this lock, supplies the
// rest). That read stands while the branch's active table is still the one
// it left out and the view it read was the branch's current one. Otherwise
// (a rotation in between, a failed view publication, or no read at all) the
// branch state is read again here, under the runtime lock.
std::expected<void, LifecycleError> settle_prior_outside_active(WriteGroupRuntime& rt, const BranchState& state,
                                                                CommitRequest& request) {
  if (!request.report_prior || request.mutations.size() != 1) return {};
  const bool stands = request.prior_elsewhere_read && request.prior_read_active.get() == state.active.memory.get() &&
                      !rt.services.view_publication_failed(state.branch_id);
  if (stands) return {};
  auto view = capture_branch_view(state);
  if (!view) return std::unexpected(lifecycle_error_from_branch_runtime_error(std::move(view.error())));
  auto found = branch_point_lookup(*view, request.mutations.front().key, ReadTarget::latest(), false,
                                   /*search_active=*/false);
  if (!found) return std::unexpected(lifecycle_error_from_branch_runtime_error(std::move(found.error())));
  request.prior_elsewhere.reset();
  if (*found) request.prior_elsewhere = OlderVersion{(*found)->row.commit_version, (*found)->row.is_tombstone};
  request.prior_elsewhere_read = true;
  request.prior_read_active = state.active.memory;
  return {};
}

}  // namespace

bool record_group_unresolved(WriteGroupRuntime& rt, std::expected<UnresolvedCommitRecord, CommitRuntimeError> record,
                             const std::optional<CommitVersion>& group_first) {
  if (!record) return false;
  if (group_first && *group_first <= record->range_end) record->range_start = *group_first;
  if (!validate_commit_progress(*record)) return false;
  return record_unresolved_durable_commit(rt.gate, *record).has_value();
}

bool record_group_applied_not_visible(WriteGroupRuntime& rt, const GroupStamp& stamp, StaticText reason) {
  if (!stamp.present()) return false;
  const GroupMemberStamp& last = *stamp.last;
  return record_group_unresolved(
      rt,
      unresolved_applied_not_visible(CommitFacts{std::nullopt, last.branch, last.commit_version, last.timestamp},
                                     stamp.durability, reason),
      stamp.first_version);
}

bool record_uncertain_append(WriteGroupRuntime& rt, const CommitRuntimeError& error,
                             const std::optional<CommitVersion>& group_first) {
  const auto* uncertain = error.get_if<C::DurabilityUncertain>();
  if (uncertain == nullptr) return false;
  // The stamp just allocated set the floor to this commit's timestamp.
  const Timestamp timestamp = rt.stamps.timestamp_floor.value_or(Timestamp{0});
  const Durability durability = rt.durability == Durability::Always ? Durability::Always : Durability::Standard;
  return record_group_unresolved(
      rt,
      unresolved_durable_not_applied(CommitFacts{std::nullopt, uncertain->branch_id, uncertain->commit_version, timestamp},
                                     durability, "WAL append durability is uncertain"),
      group_first);
}

std::expected<std::uint64_t, LifecycleError> admit_group_member(WriteGroupRuntime& rt, const CommitRequest& req,
                                                                std::uint64_t expected_generation,
                                                                std::optional<UnresolvedGateEntry>* gate_entry) {
  rt.pressure.reset();
  if (auto ok = rt.services.admit_open(); !ok) return std::unexpected(ok.error());
  const BranchRegistryEntry* found = find_registry_entry(rt.registry, req.branch);
  // A deleted branch is gone for writers as it is for readers.
  if (found == nullptr || found->descriptor.deleted) {
    return std::unexpected(wrap_commit_runtime_error(C{C::BranchNotFound{req.branch}}));
  }
  const std::uint64_t generation = found->descriptor.generation;
  if (expected_generation != 0 && expected_generation != generation) {
    return std::unexpected(L{L::BranchGenerationMismatch{req.branch, generation, expected_generation}});
  }
  if (req.read_only) return generation;
  if (req.durability_mode == Durability::NotDurable) {
    return std::unexpected(wrap_commit_runtime_error(C{C::DurabilityUnavailable{"durable commit executor requires durable mode"}}));
  }
  // Entering the gate refuses exactly what the check refuses (a poisoned
  // gate, an unresolved commit), in the same place of the order: a caller
  // that commits alone enters it here once instead of checking it now and
  // entering it again in the executor.
  if (gate_entry != nullptr) {
    auto entered = enter_unresolved_durable_gate(rt.gate);
    if (!entered) return std::unexpected(wrap_commit_runtime_error(entered.error()));
    gate_entry->emplace(std::move(*entered));
  } else if (auto ok = require_no_unresolved_durable_commit(rt.gate); !ok) {
    return std::unexpected(wrap_commit_runtime_error(ok.error()));
  }
  if (auto ok = check_branch_commit_guard_free(*rt.guards, req.branch); !ok) {
    return std::unexpected(wrap_commit_runtime_error(ok.error()));
  }
  if (!admits_mutations(rt.recovery_health)) {
    return std::unexpected(L{L::StoragePressureRejected{req.branch, WriteAdmission::BlockMutatingAdmission,
                                                        PressureReason::None, false,
                                                        "durable recovery health blocks mutating commit admission"}});
  }
  if (auto ok = rt.services.admit_pressure(req.branch, req, rt.pressure); !ok) return std::unexpected(ok.error());
  return generation;
}

WriteGroupExecution execute_write_group(WriteGroupRuntime& rt, std::vector<QueuedCommit> requests) {
  WriteGroupExecution ex;
  const bool sync_deferred = rt.durability == Durability::Always && !requests.empty() &&
                             std::all_of(requests.begin(), requests.end(),
                                         [](const QueuedCommit& commit) { return commit.defer_sync; });
  ex.outcomes.reserve(requests.size());
  auto entered = enter_unresolved_durable_gate(rt.gate);
  if (!entered) {
    auto refusal = [&]() -> LifecycleError {
      if (auto ok = require_no_unresolved_durable_commit(rt.gate); !ok) return wrap_commit_runtime_error(ok.error());
      return wrap_commit_runtime_error(C{C::InvalidCommitState{"write group admission unavailable"}});
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
      ex.outcomes.push_back(MemberOutcome{std::unexpected(refusal()), rt.pressure});
    }
    return ex;
  }
  ex.gate_entry.emplace(std::move(*entered));
  ex.stamp.last_version = std::max(rt.visible_version, rt.group_high_water);
  std::vector<BranchId> applied_in_group;

  for (QueuedCommit& queued : requests) {
    auto record = [&](MemberCommitResult result) {
      ex.outcomes.push_back(MemberOutcome{std::move(result), rt.pressure});
    };
    if (ex.aborted) {
      record(std::unexpected(wrap_commit_runtime_error(C{C::DurabilityUnavailable{"write group aborted before this member's WAL append"}})));
      continue;
    }
    CommitRequest& request = *queued.request;
    const BranchId branch = request.branch;
    auto pending = std::find_if(ex.deferred.begin(), ex.deferred.end(),
                                [&](const DeferredApply& d) { return d.branch == branch; });
    if (pending != ex.deferred.end()) {
      DeferredApply apply = std::move(*pending);
      ex.deferred.erase(pending);
      if (auto ok = apply_deferred_commit_rows(rt, ex.stamp, std::move(apply)); !ok) {
        record(std::unexpected(ok.error()));
        ex.aborted = true;
        continue;
      }
      applied_in_group.push_back(branch);
    }

    auto member = [&]() -> MemberCommitResult {
      auto generation = admit_group_member(rt, request, queued.expected_generation);
      if (!generation) return std::unexpected(generation.error());
      auto entry = commit_branch_entry(rt.registry, branch, *generation);
      if (!entry) return std::unexpected(entry.error());
      const std::size_t frozen_before = entry->state->frozen.size();
      const bool apply_now = std::find(applied_in_group.begin(), applied_in_group.end(), branch) != applied_in_group.end();
      const std::optional<std::uint64_t> instant = request.instant;
      if (auto ok = settle_prior_outside_active(rt, *entry->state, request); !ok) {
        return std::unexpected(ok.error());
      }
      DurableCommitContext context = commit_context(rt, *entry->state);
      std::vector<StorageRow> rows;
      auto outcome = execute_durable_commit(context, std::move(request), queued.expected_generation, &ex.stamp,
                                            std::nullopt, apply_now ? nullptr : &rows);
      if (!outcome) {
        record_uncertain_append(rt, outcome.error(), ex.stamp.first_version);
        return std::unexpected(wrap_commit_runtime_error(std::move(outcome.error())));
      }
      if (!apply_now) {
        if (rows.empty()) {
          return std::unexpected(L{L::InvalidLifecycleState{"deferred group member produced no rows to apply"}});
        }
        if (!ex.stamp.present()) {
          return std::unexpected(L{L::InvalidLifecycleState{"deferred group member recorded no stamp"}});
        }
        const GroupMemberStamp& stamp = *ex.stamp.last;
        ex.deferred.push_back(
            DeferredApply{std::move(rows), stamp.commit_version, stamp.timestamp, instant, branch, *generation});
      }
      refresh_branch_facts_if_rotated(rt, *entry->state, frozen_before);
      return std::move(*outcome);
    };
    MemberCommitResult result = member();
    if (!result) {
      auto held = unresolved_durable_commit(rt.gate);
      if (!held || held->has_value()) ex.aborted = true;
    } else if (std::find(ex.touched.begin(), ex.touched.end(), branch) == ex.touched.end()) {
      ex.touched.push_back(branch);
    }
    record(std::move(result));
  }

  if (!ex.aborted && ex.stamp.present()) {
    rt.group_high_water = std::max(rt.group_high_water, ex.stamp.last->commit_version);
    capture_group_wal(rt, ex, sync_deferred);
  }
  ex.in_flight = unresolved_gate_in_flight(rt.gate);
  return ex;
}

MemberCommitResult commit_single_member(WriteGroupRuntime& rt, CommitRequest& request,
                                        std::uint64_t expected_generation) {
  // Held from admission through the executor, which would otherwise enter
  // the gate a second time; left as the executor returns, as before.
  std::optional<UnresolvedGateEntry> gate_entry;
  auto generation = admit_group_member(rt, request, expected_generation, &gate_entry);
  if (!generation) return std::unexpected(generation.error());
  const BranchId branch = request.branch;
  auto entry = commit_branch_entry(rt.registry, branch, *generation);
  if (!entry) return std::unexpected(entry.error());
  const std::size_t frozen_before = entry->state->frozen.size();
  if (auto ok = settle_prior_outside_active(rt, *entry->state, request); !ok) return std::unexpected(ok.error());
  DurableCommitContext context = commit_context(rt, *entry->state);
  context.gate_entered = gate_entry.has_value();
  auto outcome = execute_durable_commit(context, std::move(request), expected_generation, nullptr, std::nullopt, nullptr);
  gate_entry.reset();
  if (!outcome) {
    record_uncertain_append(rt, outcome.error(), std::nullopt);
    return std::unexpected(wrap_commit_runtime_error(std::move(outcome.error())));
  }
  refresh_branch_facts_if_rotated(rt, *entry->state, frozen_before);
  rt.services.publish_branch_view(branch);
  finish_single_commit(rt, branch);
  return std::move(*outcome);
}

}  // namespace velmor::storage
