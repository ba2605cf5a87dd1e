#pragma once
// The decision shared by the maintenance runners on what follows a
// compaction that gave way to its branch's flush backlog.

#include <string_view>

#include "storage/lifecycle/maintenance_pass_report.h"

namespace velmor::storage {

// The reason a compaction reports when it gave way to flush pressure.
inline constexpr std::string_view kFlushPressurePreemptedCompaction = "flush pressure preempted compaction";

// True exactly when a compaction pass was deferred with the note "flush
// pressure preempted compaction" and carries no error: the preempting flush
// must run next, then the compaction again. A preemption is never a failure,
// so a failed pass with the same note is not one.
bool is_flush_preempted_compaction(const MaintenancePassReport& report);

}  // namespace velmor::storage
