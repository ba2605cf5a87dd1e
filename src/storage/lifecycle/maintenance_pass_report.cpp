/*
 * Builds the reports of maintenance passes and derives their status, note and reclaim outcome. A
 * runner creates a report in one of the starting shapes, and completion then stamps it with its
 * task and fills in what a failed report lacks. Status is computed from the outcome on each call
 * rather than stored, so the two cannot disagree.
 */
#include "storage/lifecycle/maintenance_pass_report.h"

namespace velmor::storage {

std::string_view deferral_reason_name(DeferralReason reason) {
  switch (reason) {
    case DeferralReason::ReaderPinned: return "reader_pinned";
    case DeferralReason::Referenced: return "referenced";
    case DeferralReason::IncompleteProof: return "incomplete_proof";
    case DeferralReason::StaleProof: return "stale_proof";
    case DeferralReason::RecoveryHealth: return "recovery_health";
    case DeferralReason::InventoryAdvanced: return "inventory_advanced";
    case DeferralReason::UnsupportedScope: return "unsupported_scope";
  }
  return "unknown";
}

MaintenancePassReport pass_report(MaintenanceOutcome outcome, std::optional<StaticText> deferral) {
  MaintenancePassReport r;
  r.outcome = outcome;
  r.deferral = deferral;
  return r;
}

MaintenancePassReport failed_pass_report(LifecycleError error) {
  MaintenancePassReport r;
  r.outcome = MaintenanceOutcome::Failed;
  r.failure_message = StaticText("maintenance task failed");
  // The note kind is set together with the message, so a reader can tell a failure note from a
  // deferral note.
  r.note_kind = kNoteFailure;
  r.error = std::move(error);
  return r;
}

MaintenancePassStatus pass_status(const MaintenancePassReport& report) {
  switch (report.outcome) {
    case MaintenanceOutcome::Reclaimed:
    case MaintenanceOutcome::Nothing: return MaintenancePassStatus::Completed;
    case MaintenanceOutcome::Deferred: return MaintenancePassStatus::Deferred;
    case MaintenanceOutcome::Failed: return MaintenancePassStatus::Failed;
    case MaintenanceOutcome::Canceled: return MaintenancePassStatus::Canceled;
  }
  // Reached only by a value outside the enum, which counts as a failure rather than as completed
  // work.
  return MaintenancePassStatus::Failed;
}

std::optional<std::string_view> pass_note(const MaintenancePassReport& report) {
  // The failure message wins when both notes are present.
  if (report.failure_message) return report.failure_message->view();
  if (report.deferral) return report.deferral->view();
  return std::nullopt;
}

MaintenanceOutcome reclaim_outcome(const MaintenancePassReport& report) {
  switch (pass_status(report)) {
    case MaintenancePassStatus::Completed:
      // The counts decide, not the stored word: a report marked Reclaimed with zero bytes and zero
      // state changes becomes Nothing, while one marked Nothing with 2 state changes becomes
      // Reclaimed. The number of affected objects plays no part.
      return report.bytes_reclaimed == 0 && report.state_changes == 0 ? MaintenanceOutcome::Nothing
                                                                      : MaintenanceOutcome::Reclaimed;
    case MaintenancePassStatus::Deferred: return MaintenanceOutcome::Deferred;
    case MaintenancePassStatus::Failed: return MaintenanceOutcome::Failed;
    case MaintenancePassStatus::Canceled: return MaintenanceOutcome::Canceled;
  }
  return MaintenanceOutcome::Failed;
}

MaintenancePassReport replace_pass_report(MaintenancePassReport report, LifecycleError error) {
  // Only the error changes. The outcome stays, so a completed report does not become a failed one
  // through this call.
  report.error = std::move(error);
  return report;
}

MaintenancePassReport defer_wal_growth_maintenance(std::uint64_t task_id) {
  MaintenancePassReport r = pass_report(MaintenanceOutcome::Deferred, StaticText("WAL growth maintenance deferred"));
  r.note_kind = kNoteDeferral;
  r.task_id = task_id;
  return r;
}

void mark_task_failed(MaintenancePassReport& report, std::uint64_t task_id, const MaintenanceTaskRequest& task) {
  // These fields are stamped before the status test because reports of every status need them; the
  // reclaim statistics choose their slot by kind and scope.
  report.task_id = task_id;
  report.kind = task.kind;
  report.scope = task.scope;
  if (pass_status(report) != MaintenancePassStatus::Failed) return;
  // A failed report that carries just a deferral note counts as having a note, so it keeps that
  // text and gets no failure message.
  if (!pass_note(report)) {
    report.failure_message = StaticText("maintenance task failed");
    report.note_kind = kNoteFailure;
  }
  if (!report.observed_health) report.observed_health = maintenance_failure_observation();
}

}  // namespace velmor::storage
