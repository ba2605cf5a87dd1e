#pragma once
// A flush or compaction task names its branch when it is queued; the branch
// may be deleted before a worker reaches the task. Such a task has nothing
// left to do and is canceled, not failed: a failure would be recorded as a
// maintenance fault in the runtime's recovery health, for what is only the
// user's own deletion.

#include <optional>
#include <string_view>

#include "storage/branch/branch_registry.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/maintenance_task.h"

namespace velmor::storage {

inline constexpr std::string_view kTargetBranchDeleted = "maintenance target branch was deleted after enqueue";

// The canceled report of a flush or compaction task whose branch the
// registry holds as deleted; none for every other task (a branch missing
// from the registry is left to the task's own lookup).
std::optional<MaintenancePassReport> canceled_for_deleted_target(const BranchRegistry& registry,
                                                                 const MaintenanceTaskRequest& task);

}  // namespace velmor::storage
