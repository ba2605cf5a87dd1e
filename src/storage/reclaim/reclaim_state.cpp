/*
 * Folds each finished reclamation pass into the state kept between passes: its slot, the running
 * totals, and the pair of sweep flag and backlog that decides whether another sweep follows. Other
 * functions raise that pair, copy the statistics into a report and pick the timestamp for
 * quarantine records. Counters saturate rather than wrap. Nothing here locks, so the caller must
 * hold the runtime mutex.
 */
#include "storage/reclaim/reclaim_state.h"

namespace velmor::storage {
namespace {

// Unsigned addition wraps, so a sum smaller than one operand shows an overflow.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

ReclaimPass pass_of(const MaintenancePassReport& report) {
  ReclaimPass pass;
  pass.outcome = report.outcome;
  if (report.outcome == MaintenanceOutcome::Deferred) pass.deferral = 1;
  pass.bytes_reclaimed = report.bytes_reclaimed;
  pass.objects_affected = report.objects_affected;
  pass.state_changes = report.state_changes;
  return pass;
}

}  // namespace

void mark_sweep_due(ReclaimState& state, std::uint64_t objects) {
  state.sweep_due = true;
  // An unknown count passed as 0 still adds 1, so the backlog shows that something waits.
  state.reclaim_backlog = sat_add(state.reclaim_backlog, objects == 0 ? 1 : objects);
}

void record_reclaim_pass(ReclaimState& state, ReclaimSlot slot, const MaintenancePassReport& report,
                         std::uint64_t remaining) {
  const ReclaimPass pass = pass_of(report);
  switch (slot) {
    case ReclaimSlot::Mark: state.last_mark = pass; break;
    case ReclaimSlot::Sweep:
      state.last_sweep = pass;
      state.last_sweep_deferral = report.outcome == MaintenanceOutcome::Deferred ? report.deferral : std::nullopt;
      break;
    case ReclaimSlot::Purge: state.last_purge = pass; break;
    case ReclaimSlot::SnapshotPrune: state.last_snapshot_prune = pass; break;
    case ReclaimSlot::WalTruncation: state.last_wal_truncation = pass; break;
  }
  state.total_passes = sat_add(state.total_passes, 1);
  // Bytes reported by a mark or sweep stay out of this total: a swept object only moves to
  // quarantine, and its purge frees the space.
  if (slot == ReclaimSlot::Purge || slot == ReclaimSlot::SnapshotPrune || slot == ReclaimSlot::WalTruncation) {
    state.total_bytes_reclaimed = sat_add(state.total_bytes_reclaimed, report.bytes_reclaimed);
  }
  if (report.outcome == MaintenanceOutcome::Reclaimed) state.reclaimed_passes = sat_add(state.reclaimed_passes, 1);
  if (report.outcome == MaintenanceOutcome::Deferred) state.deferred_passes = sat_add(state.deferred_passes, 1);
  switch (slot) {
    case ReclaimSlot::Mark: state.sweep_due = true; break;
    case ReclaimSlot::Sweep:
      // A deferred sweep, or one that left 3 objects beyond its batch, keeps the flag set so that
      // another sweep follows.
      if (report.outcome == MaintenanceOutcome::Nothing && remaining == 0) {
        state.sweep_due = false;
        state.reclaim_backlog = 0;
      } else {
        state.sweep_due = true;
      }
      break;
    case ReclaimSlot::Purge:
      if (report.outcome == MaintenanceOutcome::Reclaimed) {
        // Stops at 0: a purge of 5 objects against a backlog of 2 leaves 0 instead of a wrapped,
        // huge count.
        state.reclaim_backlog =
            state.reclaim_backlog > report.objects_affected ? state.reclaim_backlog - report.objects_affected : 0;
      }
      break;
    default: break;
  }
}

void copy_reclaim_statistics(const ReclaimState& state, ReclaimReport& report) {
  report.last_mark = state.last_mark;
  report.last_sweep = state.last_sweep;
  report.last_purge = state.last_purge;
  report.last_snapshot_prune = state.last_snapshot_prune;
  report.last_wal_truncation = state.last_wal_truncation;
  report.total_passes = state.total_passes;
  report.total_bytes_reclaimed = state.total_bytes_reclaimed;
  report.reclaimed_passes = state.reclaimed_passes;
  report.deferred_passes = state.deferred_passes;
}

std::uint64_t quarantine_timestamp(const ReclaimState& state) {
  // A stored 0 counts as unset: second 0 and first 40 give 40.
  if (state.quarantine_time_second && *state.quarantine_time_second != 0) return *state.quarantine_time_second;
  if (state.quarantine_time_first && *state.quarantine_time_first != 0) return *state.quarantine_time_first;
  return 1;
}

}  // namespace velmor::storage
