#include "storage/branch/materialization_task.h"
#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"

namespace velmor::storage {

std::expected<MaintenancePassReport, LifecycleError> run_materialization_task(DurableRuntime& durable,
                                                                             CacheRuntime& core,
                                                                             const MaintenanceTaskRequest& task) {
  (void)durable;
  return run_cache_materialization_task(core, task);
}

}  // namespace velmor::storage
