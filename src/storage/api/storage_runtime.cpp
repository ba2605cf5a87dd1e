#include "storage/api/storage_runtime.h"

#include "core/panic.h"
#include "storage/backend/memory_backend.h"
#include "storage/durable/durable_runtime.h"
#include "storage/durable/durable_maintenance.h"
#include "storage/errors/api_conversions.h"
#include "storage/lifecycle/budget_derivation.h"

namespace velmor::storage {
namespace {

std::unexpected<StorageApiError> runtime_state(StaticText reason) {
  return std::unexpected(StorageApiError{StorageApiError::InvalidRuntimeState{reason}});
}

}  // namespace

RuntimeDescriptor describe_runtime_open(const OpenOptions& options, const LifecycleFacts& facts) {
  RuntimeDescriptor d;
  d.storage_policy = facts.storage_mode == FactsStorageMode::Cache ? 0 : 1;
  d.budget_total_bytes = facts.budget_total_bytes;
  d.host.derived_from_host = facts.budget_source == BudgetSource::DerivedFromHost;
  d.host.total_bytes = facts.budget_total_bytes;
  d.host.host_memory_bytes = facts.usable_host_bytes;
  d.budget_source = facts.budget_source;
  d.strict_recovery = options.strict_recovery;
  d.wal_growth = options.wal_growth.kind;
  d.derive_budget_from_host = options.derive_budget_from_host;
  d.recovery_fallback = facts.recovery_fallback;
  d.background_inline = options.background_inline;
  d.open_mode = options.mode;
  return d;
}

void start_runtime_scheduler(RuntimeShell& shell, const OpenOptions& options) {
  BackgroundSchedulerOptions scheduler_options{
      .worker_count = options.background_worker_count,
      .queue_depth = options.background_scheduler_queue_depth,
      .max_tasks_per_wake = options.background_max_tasks_per_wake,
      .max_runtime_per_wake = options.background_max_runtime_per_wake,
      .inline_mode = options.background_inline == 1,
  };
  // The wake runs one maintenance step under the runtime mutex; it holds the
  // cell, not the handle, so it never outlives what it touches. Once close
  // begins it stops at its next step: close waits for it and runs what it
  // left itself.
  shell.scheduler_control = std::make_shared<SchedulerControl>();
  shell.scheduler_shutdown = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<RuntimeCell> cell = shell.runtime;
  std::shared_ptr<std::atomic<bool>> stopping = shell.scheduler_shutdown;
  shell.scheduler = BackgroundScheduler::start(scheduler_options, [cell, stopping]() {
    if (stopping->load(std::memory_order_acquire)) return false;
    auto runtime = cell.lock();
    if (!runtime) return false;
    std::unique_lock lock(runtime->mutex);
    if (!runtime->cache) return false;
    if (runtime->durable) {
      const std::function<bool()> stop = [&stopping]() { return stopping->load(std::memory_order_acquire); };
      return durable_maintenance_wake_step(*runtime->durable, *runtime->cache, lock, stop);
    }
    return cache_maintenance_wake_step(*runtime->cache);
  });
  std::weak_ptr<BackgroundScheduler> weak_scheduler = shell.scheduler;
  shell.wake_slot->callback = [weak_scheduler]() {
    if (auto s = weak_scheduler.lock()) s->wake(kWakeAfterRequest);
  };
}

RuntimeCell::~RuntimeCell() {
  if (durable) stop_wal_sync_timer(*durable);
}

StorageRuntime::~StorageRuntime() {
  // A handle dropped without close still stops its workers before the
  // runtime goes away.
  if (auto shell = this->shell(); shell && shell->scheduler) {
    shell->scheduler_shutdown->store(true, std::memory_order_release);
    shell->scheduler->shutdown(std::chrono::milliseconds(250));
  }
}

RecoveryHealth StorageRuntime::recovery_health() const {
  std::lock_guard lock(record_mutex_);
  return health_;
}

std::optional<CloseReport> StorageRuntime::close_record() const {
  std::lock_guard lock(record_mutex_);
  return close_record_;
}

std::expected<std::pair<RuntimeDescriptor, std::unique_ptr<StorageRuntime>>, StorageApiError> open_cache_runtime(
    const OpenOptions& options) {
  if (auto ok = validate_storage_config(options); !ok) return std::unexpected(ok.error());
  switch (options.mode) {
    case OpenMode::Cache: break;
    case OpenMode::DurableLocalStandard:
    case OpenMode::DurableLocalAlways:
    case OpenMode::ObjectDurableCandidate:
      return std::unexpected(StorageApiError{StorageApiError::InvalidArgument{
          "backend", "durable local open requires an explicit storage backend handle"}});
    default:
      velmor::panic("internal error: entered unreachable code: unsupported modes are rejected during validation");
  }

  auto facts = derive_storage_budget(options);
  if (!facts) return std::unexpected(facts.error());
  if (auto ok = validate_cache_lifecycle_facts(*facts); !ok) {
    return std::unexpected(storage_api_error_from_lifecycle(ok.error()));
  }
  auto built = new_cache_runtime(*facts, new_memory_backend(), default_branch_runtime_limits(), CommitLimits{}, 1);
  if (!built) return std::unexpected(storage_api_error_from_lifecycle(built.error()));
  std::unique_ptr<CacheRuntime> cache = std::move(*built);

  auto handle = std::unique_ptr<StorageRuntime>(new StorageRuntime());
  handle->health_ = cache->health;

  auto shell = std::make_shared<RuntimeShell>();
  shell->visible_version = cache->visible_cell;
  shell->branch_snapshots = cache->branch_views.current();
  const bool start_scheduler = cache->lifecycle.state == LifecycleState::Open && cache->background_maintenance;
  shell->runtime = std::make_shared<RuntimeCell>();
  shell->runtime->cache = std::move(cache);
  shell->wake_slot = std::make_shared<WakeCallbackSlot>();
  if (start_scheduler) start_runtime_scheduler(*shell, options);

  RuntimeDescriptor descriptor = describe_runtime_open(options, *facts);
  handle->descriptor_ = descriptor;
  handle->shell_.store(std::move(shell), std::memory_order_release);
  handle->kind_.store(RuntimeKind::Cache, std::memory_order_release);
  return std::pair{descriptor, std::move(handle)};
}

std::expected<CloseReport, StorageApiError> close_runtime(StorageRuntime& runtime) {
  return close_runtime_with_timeouts(runtime, std::chrono::milliseconds(500), std::chrono::milliseconds(250));
}

std::expected<CloseReport, StorageApiError> close_runtime_with_timeouts(StorageRuntime& runtime,
                                                                        std::chrono::nanoseconds close_budget,
                                                                        std::chrono::nanoseconds shutdown) {
  std::lock_guard close_lock(runtime.close_mutex_);
  std::shared_ptr<const RuntimeShell> shell = runtime.shell();
  if (runtime.kind() == RuntimeKind::Closed || !shell) {
    CloseReport report = runtime.close_record().value_or(CloseReport{});
    report.already_closed = true;
    return report;
  }

  std::array<std::uint64_t, 4> background{};
  if (shell->scheduler) {
    {
      std::lock_guard control(shell->scheduler_control->mutex);
      shell->scheduler_control->admission = UINT64_MAX;
      shell->scheduler_control->idle_wake_deadline.reset();
    }
    const bool first = !shell->scheduler_shutdown->exchange(true, std::memory_order_acq_rel);
    if (first) shell->scheduler->shutdown(shutdown);
    const SchedulerStats stats = shell->scheduler->stats();
    background = {stats.queued_jobs, stats.running_jobs, stats.completed_jobs, stats.panicked_jobs};
    if (first && stats.panicked_jobs > 0) {
      return std::unexpected(storage_api_error_from_lifecycle(LifecycleError{
          LifecycleError::MaintenanceTaskFailed{"background maintenance task panicked during close shutdown"}}));
    }
  }

  RecoveryHealth health;
  std::optional<DurableCloseReport> durable_report;
  std::expected<CloseOutcome, LifecycleError> outcome = std::unexpected(LifecycleError{LifecycleError::WriterLockHeld{}});
  {
    std::lock_guard lock(shell->runtime->mutex);
    health = shell->runtime->cache->health;
    if (DurableRuntime* durable = shell->runtime->durable.get()) {
      auto closed = close_durable_runtime(*durable, *shell->runtime->cache, close_budget);
      if (closed) {
        outcome = closed->outcome;
        durable_report = closed->report;
      } else {
        outcome = std::unexpected(std::move(closed.error()));
      }
    } else {
      outcome = close_cache_runtime(*shell->runtime->cache);
    }
  }
  if (!outcome) return std::unexpected(storage_api_error_from_lifecycle(outcome.error()));

  CloseReport report;
  report.background = background;
  report.close_steps = outcome->steps.mask();
  // The runtime ends closed either way; close step bit 2 says whether its
  // durable state reached a synced end.
  report.outcome_state = 1;
  report.already_closed = outcome->kind == CloseKind::AlreadyClosed;
  if (durable_report) {
    report.maintenance_tasks_run = durable_report->tasks_run;
    report.maintenance_canceled = durable_report->canceled;
    report.checkpoint_status = durable_report->checkpoint_status;
  }
  runtime.shell_.store(nullptr, std::memory_order_release);
  runtime.kind_.store(RuntimeKind::Closed, std::memory_order_release);
  {
    std::lock_guard lock(runtime.record_mutex_);
    runtime.health_ = std::move(health);
    runtime.close_record_ = report;
  }
  return report;
}

std::expected<std::shared_ptr<const RuntimeShell>, StorageApiError> open_check(const StorageRuntime& runtime,
                                                                               StaticText reason) {
  auto shell = runtime.shell();
  if (!shell || runtime.kind() == RuntimeKind::Closed) return runtime_state(reason);
  return shell;
}

std::expected<std::uint8_t, StorageApiError> storage_space_check(BytesView storage_space) {
  if (storage_space.size() != 1) {
    return std::unexpected(StorageApiError{
        StorageApiError::InvalidArgument{"storage_space", "storage space must be a single engine-owned byte"}});
  }
  if (storage_space[0] < 0x20) {
    return std::unexpected(
        StorageApiError{StorageApiError::InvalidArgument{"storage_space", "storage space must use an engine-owned id"}});
  }
  return storage_space[0];
}

std::expected<BranchDescriptor, StorageApiError> find_runtime_branch(const StorageRuntime& runtime,
                                                                     const BranchId& branch_id) {
  auto shell = open_check(runtime, kBranchOpNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  auto found = with_cache_runtime(**shell, [&](CacheRuntime& r) { return find_cache_branch(r, branch_id); });
  if (!found) {
    return std::unexpected(storage_api_error_from_lifecycle(LifecycleError{LifecycleError::BranchNotFound{branch_id}}));
  }
  return *found;
}

std::expected<std::vector<BranchDescriptor>, StorageApiError> list_runtime_branches(const StorageRuntime& runtime,
                                                                                    bool include_deleted) {
  auto shell = open_check(runtime, kBranchOpNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  return with_cache_runtime(**shell,
                            [&](CacheRuntime& r) { return list_branch_descriptors(r.registry, include_deleted); });
}

std::optional<std::uint64_t> runtime_stamp(const StorageRuntime& runtime) {
  auto shell = runtime.shell();
  if (!shell) return std::nullopt;
  // The cache runtime keeps no wall-clock stamp for branch records; the
  // durable branch operations take the current commit version themselves.
  return std::nullopt;
}

bool wal_growth_over_limit(const StorageRuntime&) {
  // Only a durable runtime has a WAL; the cache answers without locking.
  return false;
}

BranchPressureSnapshot branch_pressure_snapshot(const StorageRuntime& runtime, const BranchId& branch_id) {
  auto shell = runtime.shell();
  if (!shell) return BranchPressureSnapshot{};
  return with_cache_runtime(*shell, [&](CacheRuntime& r) {
    if (!registry_branch_entry(r.registry, branch_id)) return BranchPressureSnapshot{};
    return cache_pressure_branch_state(r, branch_id).snapshot;
  });
}

std::optional<MaintenanceBacklog> maintenance_backlog(const StorageRuntime& runtime) {
  auto shell = runtime.shell();
  if (!shell) return std::nullopt;
  return with_cache_runtime(*shell, [](CacheRuntime& r) {
    return MaintenanceBacklog{r.queue.queued_count(), r.queue.any_running(), r.queue.progress()};
  });
}

void wake_background_worker(const RuntimeShell& shell, std::uint8_t reason) {
  if (shell.scheduler) shell.scheduler->wake(reason);
}

}  // namespace velmor::storage
