#include "storage/lifecycle/compaction_preemption.h"

namespace velmor::storage {

bool compaction_preempted_by_flush(std::uint8_t completed, std::optional<std::string_view> reason, bool has_error) {
  return completed == 1 && reason.has_value() && *reason == kFlushPressurePreemptedCompaction && !has_error;
}

bool is_flush_preemption_outcome(const MaintenancePassReport& report) {
  return report.outcome == MaintenanceOutcome::Failed && report.failure_message &&
         report.failure_message->view() == kFlushPressurePreemptedCompaction && !report.error;
}

}  // namespace velmor::storage
