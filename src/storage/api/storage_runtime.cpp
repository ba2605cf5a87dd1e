#include "storage/api/storage_runtime.h"

#include <algorithm>

#include "core/panic.h"
#include "storage/backend/memory_backend.h"
#include "storage/durable/durable_runtime.h"
#include "storage/reclaim/reclaim_runners.h"
#include "storage/runtime/durable_maintenance.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/durable/durable_compaction.h"
#include "storage/errors/api_conversions.h"
#include "storage/lifecycle/background/wake_pass.h"
#include "storage/lifecycle/budget_derivation.h"

namespace velmor::storage {
namespace {

std::unexpected<StorageApiError> runtime_state(StaticText reason) {
  return std::unexpected(StorageApiError{StorageApiError::InvalidRuntimeState{reason}});
}

}  // namespace

RuntimeDescriptor describe_runtime_open(const OpenOptions& options, const LifecycleFacts& facts) {
  RuntimeDescriptor d;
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

namespace {

// The cache runtime's wake pass over its one-task maintenance step: the pick
// runs its next queued task under the runtime mutex, and a flush or a
// compaction builds its tables with the mutex released. The pass holds the
// mutex as a plain lock; each member reaches the runtime through it.
class CacheSteppedWakeRuntime final : public CacheWakeRuntime {
 public:
  CacheSteppedWakeRuntime(std::shared_ptr<RuntimeCell> cell, std::shared_ptr<std::atomic<bool>> stop)
      : cell_(std::move(cell)), stop_(std::move(stop)) {}
  std::unique_lock<std::mutex> lock() override { return cell_->lock().release(); }
  std::uint64_t queue_length(const std::unique_lock<std::mutex>& held) override {
    return cell_->core(held).queue.queued_count();
  }
  std::uint64_t completed_tasks(const std::unique_lock<std::mutex>& held) override {
    return cell_->core(held).queue.progress();
  }
  std::optional<std::uint64_t>& pressure_marker() override { return pressure_marker_; }
  PressureScheduling schedule_pressure_maintenance(const std::unique_lock<std::mutex>&) override {
    return PressureScheduling::SwitchedOff;
  }
  WakePick next_cache_task(const std::unique_lock<std::mutex>& held) override {
    if (!cache_maintenance_task_waiting(cell_->core(held))) return std::optional<StartedWakeTask>{};
    StartedWakeTask task;
    task.variant = StartedWakeTask::Variant::Rewrite;
    task.complete = [cell = cell_, stop = stop_](std::unique_lock<std::mutex>& lock) {
      const std::function<bool()> stopping = [&stop]() { return stop->load(std::memory_order_acquire); };
      LockedRuntime locked = cell->adopt(std::move(lock));
      const MutexRelease release = [&locked](const std::function<void()>& work) { locked.unlocked(work); };
      const bool ran = cache_maintenance_wake_step(locked.core(), &release, stopping);
      lock = std::move(locked).release();
      return ran ? WakeCompletion::Counted : WakeCompletion::Failed;
    };
    return std::optional<StartedWakeTask>{std::move(task)};
  }

 private:
  std::shared_ptr<RuntimeCell> cell_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::uint64_t> pressure_marker_;
};

// A durable task's body in progress on a worker thread, counted under the
// mutex: a body returns, a throw included, holding it again.
class BodyCount {
 public:
  explicit BodyCount(CacheRuntime& core) : core_(core) { ++core_.maintenance_bodies_running; }
  ~BodyCount() { --core_.maintenance_bodies_running; }
  BodyCount(const BodyCount&) = delete;
  BodyCount& operator=(const BodyCount&) = delete;

 private:
  CacheRuntime& core_;
};

constexpr bool is_reclaim_kind(MaintenanceTaskKind k) {
  return k == MaintenanceTaskKind::Quarantine || k == MaintenanceTaskKind::Purge ||
         k == MaintenanceTaskKind::Repair || k == MaintenanceTaskKind::CachePreheat;
}

// The durable runtime as the durable wake pass sees it. The main pick only
// says a task is startable; the started task then runs the durable step with
// the pass's lock, which a flush, a compaction, a sweep or a purge releases
// while it writes or moves table objects. The idle pick tries purge, the
// table-object sweep, repair and cache preheat in that order; their moves
// and deletes also run with the mutex released.
//
// Rules the pass's own order does not give, each found under sustained load:
// - a flush goes first, ahead of idle-time work too: commits may wait for
//   the memory it frees;
// - the last free worker thread starts nothing but a flush (see
//   CacheRuntime::background_workers); the others pick the rest up as they
//   finish;
// - a reclaim step already running keeps the reclaim lane: a second worker
//   takes main work instead;
// - with nothing queued for the main pick, idle time goes to reclamation at
//   once, without waiting for an idle wake.
class DurableSteppedWakeRuntime final : public DurableWakeRuntime {
 public:
  DurableSteppedWakeRuntime(std::shared_ptr<RuntimeCell> cell, std::shared_ptr<std::atomic<bool>> stop,
                            std::shared_ptr<IdleArmSlot> slot)
      : cell_(std::move(cell)), stop_(std::move(stop)), slot_(std::move(slot)) {}
  std::unique_lock<std::mutex> lock() override { return cell_->lock().release(); }
  std::uint64_t queue_length(const std::unique_lock<std::mutex>& held) override {
    return cell_->core(held).queue.queued_count();
  }
  std::uint64_t completed_tasks(const std::unique_lock<std::mutex>& held) override {
    return cell_->core(held).queue.progress();
  }
  std::optional<std::uint64_t>& pressure_marker() override { return pressure_marker_; }
  PressureScheduling schedule_pressure_maintenance(const std::unique_lock<std::mutex>& held) override {
    CacheRuntime& core = cell_->core(held);
    DurableRuntime* durable = cell_->durable(held);
    if (durable == nullptr || core.lifecycle.state != LifecycleState::Open) return PressureScheduling::SwitchedOff;
    // The pass measures every branch afresh; commits keep the figures up to
    // date branch by branch in between.
    refresh_held_mutable_bytes(core);
    const PressureScheduleReport report =
        velmor::storage::schedule_pressure_maintenance(*durable, core, core.seeded_branch);
    switch (report.outcome) {
      case PressureScheduleOutcome::QueuedNew: return PressureScheduling::Queued;
      case PressureScheduleOutcome::QueuedCoalesced: return PressureScheduling::Absorbed;
      case PressureScheduleOutcome::EnqueueFailed: return PressureScheduling::QueueFailed;
      case PressureScheduleOutcome::NothingQueued: break;
    }
    return PressureScheduling::NothingQueued;
  }

  // The members below keep the pass's lock for the helpers they call (the
  // idle pick's starters among them), which reach the runtime through it.
  MaintenanceWakeStats& wake_statistics(const std::unique_lock<std::mutex>& held) override {
    return hold(held).queue.wake_stats;
  }
  std::uint64_t commit_position(const std::unique_lock<std::mutex>& held) override {
    return hold(held).visible_version.value;
  }
  void set_idle_wake_active(const std::unique_lock<std::mutex>& held, bool active) override {
    hold(held).queue.idle_wake_active = active;
  }
  void enqueue_quarantine_task(const std::unique_lock<std::mutex>& held) override {
    hold(held);
    if (!open()) return;
    (void)velmor::storage::enqueue_quarantine_task(*durable(), core());
  }
  void queue_quiet_work(const std::unique_lock<std::mutex>& held) override {
    hold(held);
    if (open()) settle_overlap_debt_when_quiet(core());
  }
  // Buffered WAL appends are written out by the WAL's own timer.
  bool flush_due_wal_append_buffer(const std::unique_lock<std::mutex>&) override { return false; }
  IdleGateFacts idle_gate_facts(const std::unique_lock<std::mutex>& held) override {
    CacheRuntime& c = hold(held);
    IdleGateFacts facts;
    facts.reclaim_backlog = c.queue.reclaim_backlog();
    facts.low_tier_debt_threshold_objects = c.facts.config.low_tier_debt_threshold_objects;
    // The preheat chunks are the quiet timer's: a pass only runs a queued
    // preheat task, which the queue length already counts. A requested
    // preheat counted here would re-wake every pass that made progress.
    //
    // A due sweep is idle-time work even before its task is queued: the idle
    // pick queues it.
    facts.idle_kind_queued =
        c.queue.sweep_due() || std::any_of(c.queue.pending().begin(), c.queue.pending().end(),
                                           [](const PendingMaintenanceTask& t) { return is_idle_time_kind(t.request.kind); });
    return facts;
  }
  WakePick next_main_task(const std::unique_lock<std::mutex>& held, bool) override {
    hold(held);
    if (!open()) return std::optional<StartedWakeTask>{};
    CacheRuntime& c = core();
    const PendingMaintenanceTask* next = next_durable_maintenance_task(c);
    const bool queued = next != nullptr || table_manifest_staging_due(durable()->flush);
    if (last_free_worker() && !flush_next()) return std::optional<StartedWakeTask>{};
    // Nothing queued: idle time goes to reclamation, one bounded step.
    if (!queued) return reclaim_pick(false);
    return std::optional<StartedWakeTask>{durable_step()};
  }
  WakePick next_idle_task(const std::unique_lock<std::mutex>& held) override {
    hold(held);
    if (!open() || flush_next() || reclaiming() || last_free_worker()) return std::optional<StartedWakeTask>{};
    const bool queued = next_durable_maintenance_task(core()) != nullptr || table_manifest_staging_due(durable()->flush);
    return reclaim_pick(queued);
  }
  DurableWakeEndFacts end_of_pass_facts(const std::unique_lock<std::mutex>& held) override {
    CacheRuntime& c = hold(held);
    DurableWakeEndFacts end;
    // A manifest the pass recorded last (a compaction's, staged by the
    // workers) may have dropped references after the pass's last pick: the
    // sweep it makes due is then followed by another pass, not left until
    // some later call wakes the workers.
    DurableRuntime* d = durable();
    end.sweep_due = d != nullptr && !d->closed ? mark_sweep_due_for_dropped_references(*d, c) : c.queue.sweep_due();
    const std::optional<ReclaimPass>& last = c.queue.reclaim_stats().last_sweep;
    end.last_sweep_waited_for_reader = last && last->outcome == MaintenanceOutcome::Deferred &&
                                       last->deferral == DeferralReason::ReaderPinned;
    end.live_retired_read_views = c.branch_views.prune_retired();
    end.idle_wake_active = c.queue.idle_wake_active;
    end.waits_for_quiet = d != nullptr && !d->closed && watch_for_quiet_overlap_debt(c);
    return end;
  }
  IdleArmSlot* idle_arm_slot() override { return slot_.get(); }
  std::uint64_t quiescence_debounce_millis(const std::unique_lock<std::mutex>& held) override {
    return hold(held).facts.config.quiescence_debounce_millis;
  }

 private:
  CacheRuntime& hold(const std::unique_lock<std::mutex>& held) {
    held_ = &held;
    return cell_->core(held);
  }
  CacheRuntime& core() { return cell_->core(*held_); }
  DurableRuntime* durable() { return cell_->durable(*held_); }
  bool open() { return durable() != nullptr && !durable()->closed && admit_open_operation(core().lifecycle); }
  bool flush_next() {
    const PendingMaintenanceTask* next = next_durable_maintenance_task(core());
    return next != nullptr && next->request.kind == MaintenanceTaskKind::Flush;
  }
  bool reclaiming() {
    const auto& active = core().queue.active();
    return std::any_of(active.begin(), active.end(), [](const auto& t) { return is_reclaim_kind(t.request.kind); });
  }
  bool last_free_worker() {
    const CacheRuntime& c = core();
    return c.background_workers >= 2 && c.maintenance_bodies_running + 1 >= c.background_workers;
  }

  StartedWakeTask durable_step() {
    StartedWakeTask task;
    task.variant = StartedWakeTask::Variant::Rewrite;
    task.complete = [cell = cell_, stop = stop_](std::unique_lock<std::mutex>& lock) {
      const std::function<bool()> stopping = [&stop]() { return stop->load(std::memory_order_acquire); };
      LockedRuntime locked = cell->adopt(std::move(lock));
      const BodyCount counted(locked.core());
      const bool ran = durable_maintenance_wake_step(*locked.durable(), locked.core(), locked, stopping);
      lock = std::move(locked).release();
      return ran ? WakeCompletion::Counted : WakeCompletion::Failed;
    };
    return task;
  }

  // A reclaim step from `kind` on. A sweep that found nothing to reclaim ends
  // the pass unless a queued task runs in its place: a pass that ends with
  // nothing run is not repeated, so a checkpoint queued in quiet time would
  // wait for the next commit to wake the workers.
  StartedWakeTask reclaim_step(MaintenanceTaskKind kind, bool queued) {
    StartedWakeTask task;
    task.variant = kind == MaintenanceTaskKind::Purge          ? StartedWakeTask::Variant::Purge
                   : kind == MaintenanceTaskKind::CachePreheat ? StartedWakeTask::Variant::CachePreheat
                                                               : StartedWakeTask::Variant::QuarantineSweep;
    task.complete = [cell = cell_, stop = stop_, kind, queued](std::unique_lock<std::mutex>& lock) {
      LockedRuntime locked = cell->adopt(std::move(lock));
      const BodyCount counted(locked.core());
      const MutexRelease release = [&locked](const std::function<void()>& work) { locked.unlocked(work); };
      bool ran = reclaim_idle_run(*locked.durable(), locked.core(), kind, &release);
      if (!ran && queued) {
        const std::function<bool()> stopping = [&stop]() { return stop->load(std::memory_order_acquire); };
        ran = durable_maintenance_wake_step(*locked.durable(), locked.core(), locked, stopping);
      }
      lock = std::move(locked).release();
      return ran ? WakeCompletion::Counted : WakeCompletion::Failed;
    };
    return task;
  }

  // The idle pick over the runtime's reclaim kinds. Retention and snapshot
  // pruning run as queued tasks of the main pick: they are not tried here.
  WakePick reclaim_pick(bool queued) {
    const std::optional<bool> rested = open_reclaim_idle_pick(*durable(), core());
    if (!rested) return std::optional<StartedWakeTask>{};
    auto starter = [this, rested = *rested, queued](MaintenanceTaskKind kind) {
      return [this, kind, rested, queued]() -> WakePick {
        if (!reclaim_idle_waiting(core(), kind, rested)) return std::optional<StartedWakeTask>{};
        return std::optional<StartedWakeTask>{reclaim_step(kind, queued)};
      };
    };
    const IdlePickStarters starters{
        .start_next_retention_task = {},
        .start_next_purge_task = starter(MaintenanceTaskKind::Purge),
        .run_table_object_sweep = starter(MaintenanceTaskKind::Quarantine),
        .start_next_repair_task = starter(MaintenanceTaskKind::Repair),
        .start_cache_preheat = starter(MaintenanceTaskKind::CachePreheat),
    };
    return next_idle_maintenance_task(starters);
  }

  std::shared_ptr<RuntimeCell> cell_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<IdleArmSlot> slot_;
  const std::unique_lock<std::mutex>* held_ = nullptr;
  std::optional<std::uint64_t> pressure_marker_;
};

}  // namespace

std::expected<void, StorageApiError> start_runtime_scheduler(RuntimeShell& shell, const OpenOptions& options) {
  BackgroundSchedulerOptions scheduler_options{
      .background_worker_count = options.background_worker_count,
      .background_scheduler_queue_depth = options.background_scheduler_queue_depth,
      .background_max_tasks_per_wake = options.background_max_tasks_per_wake,
      .background_max_runtime_per_wake = options.background_max_runtime_per_wake,
  };
  auto started = start_background_scheduler(scheduler_options, options.background_inline);
  if (!started) return std::unexpected(storage_api_error_from_lifecycle(std::move(started.error())));
  shell.maintenance = std::move(*started);
  bool durable_runtime = false;
  if (shell.runtime) {
    LockedRuntime locked = shell.runtime->lock();
    durable_runtime = locked.durable() != nullptr;
    locked.core().workers_attached = true;
    locked.core().background_workers = options.background_inline ? 0 : options.background_worker_count;
    if (DurableRuntime* durable = locked.durable()) {
      std::weak_ptr<BackgroundScheduler> scheduler = shell.maintenance->scheduler;
      durable->memory_released = [scheduler] {
        if (auto running = scheduler.lock()) running->signal_progress();
      };
    }
  }
  shell.maintenance_stop = std::make_shared<std::atomic<bool>>(false);
  // The pass holds the cell, not the handle, so it never outlives what it
  // touches; a pass that finds the runtime gone does nothing.
  std::weak_ptr<RuntimeCell> cell = shell.runtime;
  std::shared_ptr<std::atomic<bool>> stop = shell.maintenance_stop;
  if (durable_runtime) {
    std::shared_ptr<IdleArmSlot> slot = std::make_shared<IdleArmSlot>();
    shell.idle_arm = slot;
    shell.wake_callback = std::make_shared<MaintenanceWakeCallback>(
        [cell, stop, slot](const WakeLimits& limits, WakeReason reason) -> WakePassReport {
          auto runtime = cell.lock();
          if (!runtime) return WakePassReport{};
          DurableSteppedWakeRuntime stepped(std::move(runtime), stop, slot);
          return durable_maintenance_wake(stepped, *stop, limits, reason);
        });
  } else {
    shell.wake_callback = std::make_shared<MaintenanceWakeCallback>(
        [cell, stop](const WakeLimits& limits, WakeReason) -> WakePassReport {
          auto runtime = cell.lock();
          if (!runtime) return WakePassReport{};
          CacheSteppedWakeRuntime stepped(std::move(runtime), stop);
          return cache_maintenance_wake(stepped, *stop, limits);
        });
  }
  std::weak_ptr<MaintenanceWakeCallback> weak_callback = shell.wake_callback;
  BackgroundMaintenance handle = *shell.maintenance;
  if (shell.idle_arm) {
    LockedRuntime locked = shell.runtime->lock();
    install_idle_arm_hook(*shell.idle_arm,
                          IdleArmHook{.callback = weak_callback,
                                      .handle = handle,
                                      .delay = duration_from_millis(locked.core().facts.config.quiescence_debounce_millis)});
    // The reader of the last retired view that a sweep waited for ends an
    // operation too: its view goes without another call into the runtime.
    RetiredViewSignal& retired = *locked.core().branch_views.signal();
    retired.install_callback([slot = std::weak_ptr<IdleArmSlot>(shell.idle_arm)] {
      if (auto armed = slot.lock()) arm_when_quiet(*armed);
    });
    retired.set_notify(true);
  }
  shell.wake_slot->callback = [handle, weak_callback]() {
    if (auto callback = weak_callback.lock()) {
      wake_background_worker(handle, kWakeAfterRequest, WakeReason::Requested, std::move(callback));
    }
  };
  return {};
}

// Tells a running pass to stop before its next task, then shuts the
// scheduler down: queued wakes get `timeout`, running ones are waited for.
static std::expected<BackgroundShutdown, LifecycleError> stop_background_maintenance(const RuntimeShell& shell,
                                                                                     MaintenanceDuration timeout) {
  if (shell.maintenance_stop) shell.maintenance_stop->store(true, std::memory_order_release);
  // No idle wake may be armed once shutdown has begun.
  if (shell.idle_arm) clear_callback_slot(*shell.idle_arm);
  return shutdown_background_for_close(*shell.maintenance, timeout);
}

StorageRuntime::~StorageRuntime() {
  // A handle dropped without close still stops its workers before the
  // runtime goes away.
  if (auto shell = this->shell(); shell && shell->maintenance) {
    (void)stop_background_maintenance(*shell, std::chrono::milliseconds(250));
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
  shell->runtime = std::make_shared<RuntimeCell>(std::move(cache));
  shell->wake_slot = std::make_shared<WakeCallbackSlot>();
  if (start_scheduler) {
    if (auto ok = start_runtime_scheduler(*shell, options); !ok) return std::unexpected(ok.error());
  }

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
                                                                        std::optional<std::chrono::nanoseconds> close_budget,
                                                                        std::chrono::nanoseconds shutdown) {
  std::lock_guard close_lock(runtime.close_mutex_);
  std::shared_ptr<const RuntimeShell> shell = runtime.shell();
  if (runtime.kind() == RuntimeKind::Closed || !shell) {
    CloseReport report = runtime.close_record().value_or(CloseReport{});
    report.already_closed = true;
    return report;
  }

  std::array<std::uint64_t, 4> background{};
  if (shell->maintenance) {
    auto stopped = stop_background_maintenance(*shell, shutdown);
    if (!stopped) return std::unexpected(storage_api_error_from_lifecycle(std::move(stopped.error())));
    const BackgroundSchedulerStats& stats = stopped->stats;
    background = {stats.queued, stats.running, stats.completed, stats.panicked};
  }

  RecoveryHealth health;
  std::optional<DurableCloseReport> durable_report;
  std::optional<LifecycleError> wal_failure;
  std::expected<CloseOutcome, LifecycleError> outcome = std::unexpected(LifecycleError{LifecycleError::WriterLockHeld{}});
  {
    LockedRuntime locked = shell->runtime->lock();
    if (DurableRuntime* durable = locked.durable()) {
      auto closed = close_durable_runtime(*durable, locked.core(), close_budget);
      if (closed) {
        outcome = closed->outcome;
        durable_report = closed->report;
        wal_failure = std::move(closed->wal_failure);
      } else {
        outcome = std::unexpected(std::move(closed.error()));
      }
    } else {
      outcome = close_cache_runtime(locked.core());
    }
    // Taken after the close: a fault the close raised (a failed close-time
    // flush or snapshot prune) is part of the health the runtime ends with.
    health = locked.core().health;
  }
  if (!outcome) return std::unexpected(storage_api_error_from_lifecycle(outcome.error()));

  CloseReport report;
  report.background = background;
  report.close_steps = outcome->steps;
  report.already_closed = outcome->kind == CloseKind::AlreadyClosed;
  if (durable_report) {
    report.maintenance_tasks_run = durable_report->tasks_run;
    report.maintenance_canceled = durable_report->canceled;
    report.checkpoint_status = durable_report->checkpoint_status;
    report.checkpoint_detail = durable_report->checkpoint_detail;
    report.completed_phases = durable_report->completed_phases;
  }
  report.recovery_health = recovery_health_status(health);
  runtime.shell_.store(nullptr, std::memory_order_release);
  runtime.kind_.store(RuntimeKind::Closed, std::memory_order_release);
  {
    std::lock_guard lock(runtime.record_mutex_);
    runtime.health_ = std::move(health);
    runtime.close_record_ = report;
  }
  // Closed, but not to a synced end: the caller hears why rather than a
  // success that would hide acknowledged commits the log may have lost.
  if (wal_failure) return std::unexpected(storage_api_error_from_lifecycle(std::move(*wal_failure)));
  return report;
}

std::expected<RuntimeOperation, StorageApiError> open_check(const StorageRuntime& runtime, StaticText reason) {
  auto shell = runtime.shell();
  if (!shell || runtime.kind() == RuntimeKind::Closed) return runtime_state(reason);
  return RuntimeOperation(std::move(shell));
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

std::optional<std::uint64_t> current_commit_version(const StorageRuntime& runtime) {
  auto shell = runtime.shell();
  if (!shell) return std::nullopt;
  const std::uint64_t v = with_cache_runtime(*shell, [](CacheRuntime& r) { return r.stamps.last_allocated.value; });
  if (v == 0) return std::nullopt;
  return v;
}

bool wal_growth_over_limit(const StorageRuntime& runtime) {
  // Only a durable runtime has a WAL; the cache answers without locking.
  auto shell = runtime.shell();
  if (!shell || shell->runtime->durability() == Durability::NotDurable) return false;
  return with_runtime_parts(*shell, [](DurableRuntime* durable, CacheRuntime& core) {
    if (durable == nullptr) return false;
    auto facts = wal_growth_facts(*durable, core);
    return facts && *facts && (*facts)->retained_bytes > core.facts.config.wal_growth.max_retained_wal_bytes;
  });
}

std::optional<WalGrowthFacts> read_wal_growth_facts(const StorageRuntime& runtime) {
  auto shell = runtime.shell();
  if (!shell || shell->runtime->durability() == Durability::NotDurable) return std::nullopt;
  return with_runtime_parts(*shell, [](DurableRuntime* durable, CacheRuntime& core) -> std::optional<WalGrowthFacts> {
    if (durable == nullptr) return std::nullopt;
    auto facts = wal_growth_facts(*durable, core);
    if (!facts || !*facts) return std::nullopt;
    return **facts;
  });
}

BranchPressureSnapshot branch_pressure_snapshot(const StorageRuntime& runtime, const BranchId& branch_id) {
  auto shell = runtime.shell();
  if (!shell) return BranchPressureSnapshot{};
  return with_cache_runtime(*shell, [&](CacheRuntime& r) {
    if (!registry_branch_entry(r.registry, branch_id)) return BranchPressureSnapshot{};
    auto pressure = cache_pressure_branch_state(r, branch_id);
    return pressure ? pressure->snapshot : BranchPressureSnapshot{};
  });
}

std::optional<MaintenanceBacklog> maintenance_backlog(const StorageRuntime& runtime) {
  auto shell = runtime.shell();
  if (!shell) return std::nullopt;
  return with_cache_runtime(*shell, [](CacheRuntime& r) {
    // A failed pass is no progress: a flush that keeps failing must not
    // keep a held-back commit retrying.
    return MaintenanceBacklog{r.queue.queued_count(), r.queue.any_running(), r.queue.counters().completed};
  });
}

void wake_background_worker(const RuntimeShell& shell, std::uint8_t priority, WakeReason reason) {
  if (shell.maintenance) {
    wake_background_worker(*shell.maintenance, priority, reason, shell.wake_callback);
  }
}

}  // namespace velmor::storage
