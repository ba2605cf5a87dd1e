#include "engine/control/storage_bring_up.h"

#include <fstream>
#include <system_error>
#include <utility>

#include "engine/control/database.h"
#include "storage/api/maintenance_requests.h"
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

MemoryBudgetReport budget_report(const storage::RuntimeDescriptor& descriptor) {
  MemoryBudgetReport report;
  report.total_bytes = descriptor.budget_total_bytes;
  switch (descriptor.budget_source) {
    case storage::BudgetSource::Explicit:
      report.source = MemoryBudgetSource::Explicit;
      break;
    case storage::BudgetSource::DerivedFromHost:
      report.source = MemoryBudgetSource::DerivedFromHost;
      report.usable_host_bytes = descriptor.host.host_memory_bytes;
      break;
    default:
      report.source = MemoryBudgetSource::FixedDefault;
      break;
  }
  return report;
}

void delete_runtime(storage::StorageRuntime* runtime) { delete runtime; }

}  // namespace

std::expected<OpenedStorage, EngineError> open_storage_runtime(const OpenTarget& target,
                                                               std::optional<std::uint64_t> memory_budget) {
  if (memory_budget && *memory_budget < kMinimumMemoryBudgetBytes) {
    return std::unexpected(EngineError::from_storage(StorageApiError{StorageApiError::InvalidArgument{
        "memory_budget", "storage memory budget is below the minimum supported size"}}));
  }
  if (target.kind == OpenTarget::Kind::Durable) {
    // The durable runtime is not part of this build.
    return std::unexpected(EngineError::new_error("unsupported.engine.persistence_capability",
                                                  "durable databases are not available in this build"));
  }
  auto opened = storage::open_cache_runtime(engine_open_options(memory_budget, storage::OpenMode::Cache));
  if (!opened) return std::unexpected(EngineError::from_storage(std::move(opened.error())));
  OpenedStorage result;
  result.memory_budget = budget_report(opened->first);
  result.storage = std::make_unique<EngineStorage>(
      EngineStorage::RuntimePtr(opened->second.release(), &delete_runtime));
  // A cache runtime never holds earlier state.
  result.created = true;
  result.durable = false;
  return result;
}

std::expected<void, EngineError> confirm_creation_durability(EngineStorage& storage, bool durable) {
  if (!durable) return {};
  storage::MaintenanceRequest request;
  request.kind = storage::MaintenanceRequestKind::Flush;
  auto report = storage::run_maintenance(storage.runtime(), request);
  if (!report) return std::unexpected(EngineError::from_storage(std::move(report.error())));
  if (report->outcome == storage::MaintenanceOutcome::Deferred) {
    return std::unexpected(EngineError::new_error(
        "data_loss.engine.control_plane_missing",
        "creation durability checkpoint did not complete; the new database's control plane is not yet durable"));
  }
  return {};
}

const std::string& database_readme_text() {
  static const std::string text =
      "# VelmorDB database\n"
      "\n"
      "This directory is a VelmorDB database \xE2\x80\x94 an embedded, branchable store\n"
      "(git-like semantics: branches, time travel) holding KV, JSON, events,\n"
      "vectors, and graphs in one place.\n"
      "\n"
      "**Do not read or modify the files in this directory directly.** Rows are\n"
      "spread across the write-ahead log, snapshots, and tables under MVCC with\n"
      "branches and tombstones \xE2\x80\x94 reading the files yields incomplete or wrong\n"
      "data, and writing to them can corrupt the database. A `velmor.sock` here\n"
      "means a live process is serving this database right now.\n"
      "\n"
      "Use the `velmor` CLI instead (https://velmor.dev/install):\n"
      "\n"
      "    velmor . describe     # what's inside: branches, spaces, counts\n"
      "    velmor . kv list      # keys \xE2\x80\x94 also: json list, event types,\n"
      "                          #   vector collection list, graph list\n"
      "    velmor .              # interactive session\n"
      "\n"
      "For AI agents:\n"
      "\n"
      "    velmor . mcp serve    # MCP server over this database\n"
      "    velmor agents guide   # the full surface, written for agents\n"
      "\n"
      "Docs: https://velmor.dev/docs \xC2\xB7 Python: pip install velmordb\n";
  return text;
}

void write_database_readme(const std::filesystem::path& directory) {
  const std::filesystem::path file = directory / "README.md";
  std::error_code ec;
  // Anything under that name (a file or not) is left alone; a failed check
  // writes nothing.
  const auto status = std::filesystem::symlink_status(file, ec);
  // A missing file reads as not_found (the error code may still be set);
  // anything else, a failed check included, writes nothing.
  if (status.type() != std::filesystem::file_type::not_found) return;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << database_readme_text();
}

}  // namespace velmor::engine
