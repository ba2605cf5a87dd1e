#include <chrono>
#include <utility>

#include "engine/persistence/storage_access.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/api/storage_runtime.h"
#include "storage/lifecycle/lifecycle_facts.h"
#include "storage/lifecycle/open_options.h"

namespace velmor::engine {

namespace {

using storage::StorageApiError;

storage::OpenOptions engine_open_options(std::optional<std::uint64_t> memory_budget, storage::OpenMode mode) {
  storage::OpenOptions options;
  options.memory_budget = memory_budget;
  options.derive_budget_from_host = !memory_budget.has_value();
  options.mode = mode;
  options.strict_recovery = true;
  options.background_worker_count = 4;
  options.background_scheduler_queue_depth = 4096;
  options.background_max_tasks_per_wake = 32;
  options.background_max_runtime_per_wake = std::chrono::milliseconds(250);
  return options;
}

StorageBudgetFacts budget_facts(const storage::RuntimeDescriptor& descriptor) {
  StorageBudgetFacts facts;
  facts.total_bytes = descriptor.budget_total_bytes;
  switch (descriptor.budget_source) {
    case storage::BudgetSource::Explicit:
      facts.source = StorageBudgetSource::Explicit;
      break;
    case storage::BudgetSource::DerivedFromHost:
      facts.source = StorageBudgetSource::DerivedFromHost;
      facts.usable_host_bytes = descriptor.host.host_memory_bytes;
      break;
    default:
      facts.source = StorageBudgetSource::FixedDefault;
      break;
  }
  return facts;
}

void delete_runtime(storage::StorageRuntime* runtime) { delete runtime; }

}  // namespace

std::expected<void, EngineError> check_memory_budget(std::optional<std::uint64_t> memory_budget) {
  if (memory_budget && *memory_budget < kMinimumMemoryBudgetBytes) {
    return std::unexpected(EngineError::from_storage(StorageApiError{StorageApiError::InvalidArgument{
        "memory_budget", "storage memory budget is below the minimum supported size"}}));
  }
  return {};
}

std::expected<OpenedEngineStorage, EngineError> open_cache_storage(std::optional<std::uint64_t> memory_budget) {
  if (auto budget = check_memory_budget(memory_budget); !budget) return std::unexpected(std::move(budget.error()));
  auto opened = storage::open_cache_runtime(engine_open_options(memory_budget, storage::OpenMode::Cache));
  if (!opened) return std::unexpected(EngineError::from_storage(std::move(opened.error())));
  OpenedEngineStorage result;
  result.budget = budget_facts(opened->first);
  result.storage =
      std::make_unique<EngineStorage>(EngineStorage::RuntimePtr(opened->second.release(), &delete_runtime));
  return result;
}

std::expected<bool, EngineError> flush_storage(EngineStorage& storage) {
  storage::MaintenanceRequest request;
  request.kind = storage::MaintenanceRequestKind::Flush;
  auto report = storage::run_maintenance(storage.runtime(), request);
  if (!report) return std::unexpected(EngineError::from_storage(std::move(report.error())));
  return report->outcome != storage::MaintenanceOutcome::Deferred;
}

std::expected<StorageCloseFacts, EngineError> close_storage(EngineStorage& storage) {
  auto report = storage::close_runtime(storage.runtime());
  if (!report) return std::unexpected(EngineError::from_storage(std::move(report.error())));
  StorageCloseFacts facts;
  facts.synced = (report->close_steps & 0x04) != 0 && report->outcome_state == 1;
  facts.already_closed = report->already_closed;
  return facts;
}

std::expected<StorageFootprintFacts, EngineError> read_storage_footprint(EngineStorage& storage, bool audit) {
  storage::StorageFootprintRequest request;
  request.audit = audit;
  auto footprint = storage::storage_footprint(storage.runtime(), request);
  if (!footprint) return std::unexpected(EngineError::from_storage(std::move(footprint.error())));
  return StorageFootprintFacts{footprint->durable_figures.has_value()};
}

}  // namespace velmor::engine
