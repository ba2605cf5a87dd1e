/*
 * Opens a storage runtime for the engine, and later checkpoints, measures and closes it. Both
 * opens check the memory budget, build one shared option set, open the runtime and wrap it with
 * its budget facts in an EngineStorage. The durable open also settles mode, options and the state
 * of the directory before it changes the file system. Checkpoint, close and footprint each take
 * that EngineStorage, make one storage call and reduce its report to the few facts the engine
 * keeps. No state is held here between calls, and storage failures come back as EngineError
 * values.
 */
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/persistence/storage_access.h"
#include "storage/api/durable_open.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/api/storage_runtime.h"
#include "storage/backend/directory_backend.h"
#include "storage/lifecycle/lifecycle_facts.h"
#include "storage/lifecycle/open_options.h"

namespace velmor::engine {

namespace {

using storage::StorageApiError;

// Shared by both opens, so a cache and a durable runtime differ only in the mode and in the two
// values the caller passes.
storage::OpenOptions engine_open_options(std::optional<std::uint64_t> memory_budget, storage::OpenMode mode,
                                         std::optional<std::uint64_t> retained_history_window) {
  storage::OpenOptions options;
  options.retained_history_window = retained_history_window;
  options.memory_budget = memory_budget;
  // Derivation is on exactly when no budget was given: 8388608 passed in turns it off, nullopt
  // turns it on. budget_facts later reports the source storage settled on.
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
      // Set in this case alone; for the other sources the optional stays empty, so a reader must
      // test it first.
      facts.usable_host_bytes = descriptor.host.host_memory_bytes;
      break;
    // A source without a case of its own is reported as FixedDefault, so an enumerator added in
    // storage needs a case here to be told apart.
    default:
      facts.source = StorageBudgetSource::FixedDefault;
      break;
  }
  return facts;
}

// RuntimePtr takes a function pointer as its deleter. The function lives in this source because
// delete needs the complete StorageRuntime, which the header only forward-declares.
void delete_runtime(storage::StorageRuntime* runtime) { delete runtime; }

// An absent pass stays absent instead of turning into a report of zeros. The report is filled by
// position, and its last three members are all u64, so a swapped pair would still compile.
std::optional<ReclaimPassReport> reclaim_pass(const std::optional<storage::ReclaimPass>& pass) {
  if (!pass) return std::nullopt;
  return ReclaimPassReport{pass->outcome, pass->deferral, pass->bytes_reclaimed,
                           pass->objects_affected, pass->state_changes};
}

using OpenedRuntime = std::pair<storage::RuntimeDescriptor, std::unique_ptr<storage::StorageRuntime>>;

OpenedEngineStorage engine_storage(OpenedRuntime opened) {
  OpenedEngineStorage result;
  result.budget = budget_facts(opened.first);
  result.created = opened.first.created;
  // The runtime arrives with the default deleter, which does not convert to a function pointer,
  // hence the release into a new owner. The RuntimePtr exists before make_unique allocates, so a
  // throwing allocation still frees the runtime.
  result.storage =
      std::make_unique<EngineStorage>(EngineStorage::RuntimePtr(opened.second.release(), &delete_runtime));
  return result;
}

}  // namespace

// No budget passes, and so does exactly 1048576; 1048575 is refused. An explicit 0 is refused too,
// not read as "none given".
std::expected<void, EngineError> check_memory_budget(std::optional<std::uint64_t> memory_budget) {
  if (memory_budget && *memory_budget < kMinimumMemoryBudgetBytes) {
    constexpr storage::StaticText kReason = "storage memory budget is below the minimum supported size";
    // Built by hand rather than through from_storage so that the details can carry minimum_bytes.
    // The attached storage error uses the same reason constant, which keeps both texts equal.
    return std::unexpected(EngineError::with_storage_source(
        "invalid_argument.engine.persistence", "persistence request was invalid",
        {{"field", "memory_budget"},
         {"reason", std::string(kReason.view())},
         {"minimum_bytes", std::to_string(kMinimumMemoryBudgetBytes)}},
        {}, StorageApiError{StorageApiError::InvalidArgument{"memory_budget", kReason}}));
  }
  return {};
}

namespace {

// The open of a database runs alone: a budget refusal there comes back for
// every try of the same open, so it is an argument this database cannot be
// opened with (never retryable), not a passing shortage. It keeps the figures
// of the pool that refused.
EngineError durable_open_failure(StorageApiError error) {
  const auto* exhausted = error.get_if<StorageApiError::ResourceExhausted>();
  if (exhausted == nullptr) return EngineError::from_storage(std::move(error));
  // These strings and numbers are copied out while `exhausted` is still usable: it points into
  // `error`, which is moved away in the return below.
  std::vector<ErrorDetail> details{
      {"field", "memory_budget"},
      {"reason", "memory budget is too small to open this database"},
      {"resource", std::string(exhausted->resource.view())},
      {"requested_bytes", std::to_string(exhausted->requested_bytes)},
      {"used_bytes", std::to_string(exhausted->used_bytes)},
      {"limit_bytes", std::to_string(exhausted->limit_bytes)},
      {"budget_reason", std::string(exhausted->reason.view())}};
  return EngineError::with_storage_source("invalid_argument.engine.persistence", "persistence request was invalid",
                                          std::move(details), {"Open the database with a larger memory_budget."},
                                          std::move(error));
}

}  // namespace

std::expected<OpenedEngineStorage, EngineError> open_cache_storage(std::optional<std::uint64_t> memory_budget,
                                                                   std::optional<std::uint64_t> retained_history_window) {
  if (auto budget = check_memory_budget(memory_budget); !budget) return std::unexpected(std::move(budget.error()));
  auto opened = storage::open_cache_runtime(
      engine_open_options(memory_budget, storage::OpenMode::Cache, retained_history_window));
  // Unlike the durable open, an exhausted resource gets storage's ordinary mapping here, not the
  // memory_budget argument error.
  if (!opened) return std::unexpected(EngineError::from_storage(std::move(opened.error())));
  auto result = engine_storage(std::move(*opened));
  // A cache runtime never holds earlier state.
  result.created = true;
  return result;
}

// The order of steps matters. Up to the directory state check a refusal comes before this function
// creates anything; once create_directory has run, a failed open can leave the new directory
// behind.
std::expected<OpenedEngineStorage, EngineError> open_durable_storage(const std::string& path, Durability durability,
                                                                     std::optional<std::uint64_t> memory_budget,
                                                                     std::optional<std::uint64_t> retained_history_window) {
  if (auto budget = check_memory_budget(memory_budget); !budget) return std::unexpected(std::move(budget.error()));
  // The operating system reads a path only up to its first NUL: the rest
  // would be cut off silently and another directory opened.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(EngineError::with_details("invalid_argument.engine.persistence",
                                                     "invalid path: the path holds a NUL byte",
                                                     {{"field", "path"}, {"reason", "path holds a NUL byte"}}, {},
                                                     nullptr));
  }
  const std::optional<storage::OpenMode> open_mode = storage::durable_local_mode(durability);
  if (!open_mode) {
    return std::unexpected(EngineError::from_storage(StorageApiError{
        StorageApiError::InvalidArgument{"mode", "durable local open requires a durable-local mode"}}));
  }
  const storage::OpenOptions options = engine_open_options(memory_budget, *open_mode, retained_history_window);
  // Runs before the path is resolved, so options that storage refuses are reported whatever the
  // directory holds.
  if (auto valid = storage::validate_storage_config(options); !valid) {
    return std::unexpected(EngineError::from_storage(std::move(valid.error())));
  }
  // The state check, both layout checks, the creation and the backend must all use this one
  // resolved path; otherwise one directory would be checked and another opened.
  const std::filesystem::path root = storage::resolve_database_root(path);
  // A database is created only in a directory that is missing or empty (or
  // holds nothing but a cut-short creation): an open of any other directory
  // is refused before anything is created, locked or removed in it.
  if (auto state = storage::database_directory_state(root);
      state && *state == storage::DatabaseDirectoryState::Foreign) {
    // Tried first because an older layout has its own error, which tells the caller more than the
    // general message about other files.
    if (auto legacy = storage::reject_legacy_layout(root); !legacy) {
      return std::unexpected(EngineError::from_storage(std::move(legacy.error())));
    }
    // The same code as the open's other refusals of its path (a file there,
    // a missing parent): the caller has to name another directory.
    return std::unexpected(EngineError::with_details(
        "invalid_argument.engine.persistence",
        "directory " + root.string() + " holds other files and no database; a new database needs an empty or missing directory",
        {{"field", "path"}, {"path", root.string()}},
        {"Open the directory of an existing database, or an empty or missing directory to create one."}, nullptr));
  }
  // Only the database directory itself is created: a missing parent means a
  // mistyped path, which the backend reports when the open first touches the
  // directory rather than silently starting a new database somewhere else.
  std::error_code ignored;
  // An existing directory is no error for this call. The error_code overload also keeps file
  // system failures from being thrown past the std::expected result.
  std::filesystem::create_directory(root, ignored);
  // The earlier layout check runs only for a foreign directory; this one covers the rest before a
  // backend is made over them.
  if (auto legacy = storage::reject_legacy_layout(root); !legacy) {
    return std::unexpected(EngineError::from_storage(std::move(legacy.error())));
  }
  auto backend = storage::new_object_backend(storage::BackendChoice::LocalDirectory, root);
  auto opened = storage::open_durable_runtime(options, std::move(backend));
  if (!opened) return std::unexpected(durable_open_failure(std::move(opened.error())));
  return engine_storage(std::move(*opened));
}

// An error means storage could not answer the request; false means it answered, but with an
// outcome that left the checkpoint undone.
std::expected<bool, EngineError> checkpoint_storage(EngineStorage& storage) {
  storage::MaintenanceRequest request;
  request.kind = storage::MaintenanceRequestKind::Checkpoint;  // no branch: the whole database
  auto report = storage::run_maintenance(storage.runtime(), request);
  if (!report) return std::unexpected(EngineError::from_storage(std::move(report.error())));
  switch (report->outcome) {
    case storage::MaintenanceOutcome::Deferred:
    case storage::MaintenanceOutcome::Failed:
    case storage::MaintenanceOutcome::Canceled:
      return false;
    // The outcome Nothing lands here as well, so a checkpoint that found no work counts as run.
    default:
      return true;
  }
}

// Closing does not free the runtime: the EngineStorage still owns it and deletes it when
// destroyed. A close that returns with `synced` false is still a success value, so the caller has
// to look at the flag.
std::expected<StorageCloseFacts, EngineError> close_storage(EngineStorage& storage) {
  auto report = storage::close_runtime(storage.runtime());
  if (!report) return std::unexpected(EngineError::from_storage(std::move(report.error())));
  StorageCloseFacts facts;
  facts.synced = report->close_steps.durable_state_synced;
  facts.already_closed = report->already_closed;
  return facts;
}

std::expected<StorageFootprintFacts, EngineError> read_storage_footprint(EngineStorage& storage, bool audit) {
  storage::StorageFootprintRequest request;
  request.audit = audit;
  auto footprint = storage::storage_footprint(storage.runtime(), request);
  if (!footprint) return std::unexpected(EngineError::from_storage(std::move(footprint.error())));
  StorageFootprintFacts facts;
  // Only a durable runtime's footprint carries the reclaim section.
  if (!footprint->reclaim) return facts;
  const storage::ReclaimReport& reclaim = *footprint->reclaim;
  const storage::ReclaimAudit& a = reclaim.audit;
  DurableFootprintFigures f;
  // Assigns only the base part, all byte figures at once, and leaves `reclaim` alone. A figure
  // added to DurableByteFigures is carried along, while a new summary field needs its own line
  // below.
  static_cast<storage::DurableByteFigures&>(f) = a;
  f.reclaim.last_mark = reclaim_pass(reclaim.last_mark);
  f.reclaim.last_sweep = reclaim_pass(reclaim.last_sweep);
  f.reclaim.last_purge = reclaim_pass(reclaim.last_purge);
  f.reclaim.last_snapshot_prune = reclaim_pass(reclaim.last_snapshot_prune);
  f.reclaim.last_wal_truncation = reclaim_pass(reclaim.last_wal_truncation);
  f.reclaim.total_passes = reclaim.total_passes;
  f.reclaim.total_bytes_reclaimed = reclaim.total_bytes_reclaimed;
  f.reclaim.reclaimed_passes = reclaim.reclaimed_passes;
  f.reclaim.deferred_passes = reclaim.deferred_passes;
  f.reclaim.pending_reclaim_tasks = reclaim.pending_reclaim_tasks;
  facts.durable = std::move(f);
  return facts;
}

}  // namespace velmor::engine
