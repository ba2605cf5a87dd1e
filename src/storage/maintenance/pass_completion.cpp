/*
 * Completes a purge that ran outside the lane runner, turning its error into a failed report
 * first, and raises the recorded recovery health by what the completed report observed.
 */
#include "storage/maintenance/pass_completion.h"

namespace velmor::storage {

void observe_start_recovery_health(RecoveryHealth& recorded, const PassResult& result) {
  if (result) escalate_recovery_health(recorded, result->observed_health);
}

PassResult complete_purge_pass(MaintenanceQueue& queue, RecoveryHealth& recorded, std::uint64_t task_id,
                               PassResult purge) {
  MaintenancePassReport report;
  if (purge) {
    report = std::move(*purge);
  } else {
    report.outcome = MaintenanceOutcome::Failed;
    report.kind = MaintenanceTaskKind::Purge;
    report.error = std::move(purge.error());
  }
  // Failed purges go through here too, so their task is also completed.
  auto completed = queue.complete_task(task_id, std::move(report));
  observe_start_recovery_health(recorded, completed);
  return completed;
}

}  // namespace velmor::storage
