#pragma once
// Single steps shared by the maintenance queue and the cache compaction runner.

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/lifecycle/maintenance_pass_report.h"

namespace velmor::storage {

// The reason a compaction reports when it gave way to flush pressure.
inline constexpr std::string_view kFlushPressurePreemptedCompaction = "flush pressure preempted compaction";

// True exactly when the compaction completed (flag byte 1), gave the flush
// pressure reason, and carried no error: the preempting flush must run next.
bool compaction_preempted_by_flush(std::uint8_t completed, std::optional<std::string_view> reason, bool has_error);

// True exactly when a pass failed with the note "flush pressure preempted
// compaction" and carries no error of its own.
bool is_flush_preemption_outcome(const MaintenancePassReport& report);

}  // namespace velmor::storage
