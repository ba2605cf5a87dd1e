#include "storage/lifecycle/compaction_preemption.h"

namespace velmor::storage {

bool compaction_preempted_by_flush(std::uint8_t completed, std::optional<std::string_view> reason, bool has_error) {
  return completed == 1 && reason.has_value() && *reason == kFlushPressurePreemptedCompaction && !has_error;
}

}  // namespace velmor::storage
