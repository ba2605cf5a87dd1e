#include "storage/lifecycle/maintenance_pass_report.h"

namespace velmor::storage {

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
  r.error = std::move(error);
  return r;
}

}  // namespace velmor::storage
