/*
 * Tells a compaction that yielded to flushing from other passes by its outcome, missing error and
 * exact note text.
 */
#include "storage/lifecycle/compaction_preemption.h"

namespace velmor::storage {

bool is_flush_preempted_compaction(const MaintenancePassReport& report) {
  return report.outcome == MaintenanceOutcome::Deferred && !report.error && report.deferral &&
         report.deferral->view() == kFlushPressurePreemptedCompaction;
}

}  // namespace velmor::storage
