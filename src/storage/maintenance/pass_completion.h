#pragma once
// Applying what completed passes observed to the runtime's recorded recovery
// health, and the completion of a purge pass that ran outside the lane
// runner. All of it runs under the runtime's mutex.

#include <expected>

#include "storage/lifecycle/maintenance_queue.h"
#include "storage/lifecycle/recovery_health.h"

namespace velmor::storage {

using PassResult = std::expected<MaintenancePassReport, LifecycleError>;

// A completion result's observation raises `recorded`; an error does nothing.
void observe_start_recovery_health(RecoveryHealth& recorded, const PassResult& result);

// Completes the active purge task `task_id` with the purge's result: an
// error becomes a failed purge report carrying it; the completed report's
// observation raises `recorded`. A completion error is returned instead.
PassResult complete_purge_pass(MaintenanceQueue& queue, RecoveryHealth& recorded, std::uint64_t task_id,
                               PassResult purge);

}  // namespace velmor::storage
