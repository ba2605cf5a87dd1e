#include "storage/lifecycle/background/wake_pass.h"

#include "core/saturating.h"

namespace velmor::storage {
namespace {

// The limits every pass checks before each task: the task count, the time
// since the pass began, and a stop request (which spares the first task, so
// a wake always attempts one).
class WakeLoopFrame {
 public:
  WakeLoopFrame(const WakeLimits& limits, const std::atomic<bool>& stop)
      : limits_(limits), stop_(stop), start_(now()) {}

  bool should_stop(std::uint64_t tasks_run) const {
    if (tasks_run >= limits_.max_tasks) return true;
    if (limits_.clock && saturating_sub(now(), start_) >= limits_.max_runtime) return true;
    if (tasks_run > 0 && stop_requested()) return true;
    return false;
  }

 private:
  MaintenanceDuration now() const { return limits_.clock ? limits_.clock->now() : MaintenanceDuration::zero(); }
  bool stop_requested() const {
    return stop_.load(std::memory_order_acquire) ||
           (limits_.shutdown && limits_.shutdown->load(std::memory_order_acquire));
  }

  const WakeLimits& limits_;
  const std::atomic<bool>& stop_;
  MaintenanceDuration start_;
};

// Runs the pressure scheduling at most once per value of the completed
// counter, so wakes during which nothing completed do not repeat it. True
// when it queued the branch's pressure task as a new task. Called with the
// runtime's lock held.
bool pressure_step(WakeRuntime& runtime, const std::unique_lock<std::mutex>& held) {
  const std::uint64_t completed = runtime.completed_tasks(held);
  std::optional<std::uint64_t>& marker = runtime.pressure_marker();
  if (marker && *marker == completed) return false;
  marker = completed;
  return runtime.schedule_pressure_maintenance(held) == PressureScheduling::Queued;
}

// Runs a started task's work without the lock and its completion with it.
WakeCompletion run_started(StartedWakeTask& task, std::unique_lock<std::mutex>& lock) {
  if (task.variant == StartedWakeTask::Variant::Finished) return WakeCompletion::Counted;
  if (task.work) {
    lock.unlock();
    task.work();
    lock.lock();
  }
  if (!task.complete) return WakeCompletion::Counted;
  const WakeCompletion completion = task.complete(lock);
  if (!lock.owns_lock()) lock.lock();
  return completion;
}

// The loop's answer when there is nothing to start: one pressure step per
// loop; true asks to loop again.
bool nothing_to_start(WakeRuntime& runtime, const std::unique_lock<std::mutex>& held, bool& pressure_ran,
                      bool& progressed) {
  if (pressure_ran) return false;
  pressure_ran = true;
  if (!pressure_step(runtime, held)) return false;
  progressed = true;
  return true;
}

enum class LoopStep { RunTask, PickAgain, EndLoop };

// What the loop does with a pick: a started task runs; nothing to start
// gets one pressure step per loop; a failed pick ends the loop, and is
// dropped, with progress still credited when the queue shrank.
LoopStep settle_pick(WakeRuntime& runtime, const std::unique_lock<std::mutex>& held, const WakePick& pick,
                     std::uint64_t queued_before, bool& pressure_ran,
                     bool& progressed) {
  if (!pick) {
    if (runtime.queue_length(held) < queued_before) progressed = true;
    return LoopStep::EndLoop;
  }
  if (!pick->has_value()) {
    return nothing_to_start(runtime, held, pressure_ran, progressed) ? LoopStep::PickAgain : LoopStep::EndLoop;
  }
  return LoopStep::RunTask;
}

// The end-of-pass pressure step: only after a pass that ran tasks and left
// nothing queued.
std::uint64_t final_pressure_step(WakeRuntime& runtime, std::uint64_t tasks_run, std::uint64_t queued,
                                  bool& progressed) {
  if (tasks_run == 0 || queued != 0) return queued;
  auto lock = runtime.lock();
  if (!pressure_step(runtime, lock)) return 0;
  progressed = true;
  return runtime.queue_length(lock);
}

}  // namespace

bool is_idle_time_kind(MaintenanceTaskKind kind) {
  return static_cast<std::uint8_t>(kind) > static_cast<std::uint8_t>(MaintenanceTaskKind::Materialization);
}

bool cache_preheat_pending(const IdleGateFacts& facts) {
  return facts.cache_preheat_requested || (facts.cache_preheat_in_progress && !facts.cache_preheat_stopped);
}

bool idle_work_waiting(const IdleGateFacts& facts) { return cache_preheat_pending(facts) || facts.idle_kind_queued; }

WakePassReport cache_maintenance_wake(CacheWakeRuntime& runtime, const std::atomic<bool>& stop,
                                      const WakeLimits& limits) {
  const WakeLoopFrame frame(limits, stop);
  std::uint64_t tasks_run = 0;
  bool progressed = false;
  bool pressure_ran = false;
  while (!frame.should_stop(tasks_run)) {
    auto lock = runtime.lock();
    const std::uint64_t before = runtime.queue_length(lock);
    WakePick pick = runtime.next_cache_task(lock);
    const LoopStep step = settle_pick(runtime, lock, pick, before, pressure_ran, progressed);
    if (step == LoopStep::PickAgain) continue;
    if (step == LoopStep::EndLoop) break;
    StartedWakeTask task = std::move(**pick);
    if (run_started(task, lock) != WakeCompletion::Counted) break;
    ++tasks_run;
    progressed = true;
  }
  std::uint64_t queued = 0;
  {
    auto lock = runtime.lock();
    queued = runtime.queue_length(lock);
  }
  queued = final_pressure_step(runtime, tasks_run, queued, progressed);
  return WakePassReport{
      .idle_delay = MaintenanceDuration::zero(),
      .tasks_run = tasks_run,
      .queued_tasks = queued,
      .progressed = progressed,
      .idle_wake_requested = false,
  };
}

WakePassReport durable_maintenance_wake(DurableWakeRuntime& runtime, const std::atomic<bool>& stop,
                                        const WakeLimits& limits, WakeReason reason) {
  const WakeLoopFrame frame(limits, stop);
  bool progressed = false;
  {
    auto lock = runtime.lock();
    MaintenanceWakeStats& stats = runtime.wake_statistics(lock);
    if (reason == WakeReason::Opened) {
      stats.opened_wakes = saturating_inc(stats.opened_wakes);
      stats.last_opened_wake = runtime.commit_position(lock);
    } else if (reason == WakeReason::Idle) {
      stats.idle_wakes = saturating_inc(stats.idle_wakes);
      stats.last_idle_wake = runtime.commit_position(lock);
    }
    runtime.set_idle_wake_active(lock, reason == WakeReason::Idle);
    if (reason == WakeReason::Idle) {
      runtime.enqueue_quarantine_task(lock);
      runtime.queue_quiet_work(lock);
    }
    if (runtime.flush_due_wal_append_buffer(lock)) progressed = true;
  }

  std::uint64_t tasks_run = 0;
  std::uint64_t consecutive_main = 0;
  bool watermark_deferred = false;
  bool pressure_ran = false;
  while (!frame.should_stop(tasks_run)) {
    auto lock = runtime.lock();
    const std::uint64_t before = runtime.queue_length(lock);
    const IdleGateFacts facts = runtime.idle_gate_facts(lock);
    // After four main-pick tasks in a row, or while the reclaim backlog is
    // high, idle-time work that waits goes first so it is not starved.
    const bool main_first =
        consecutive_main <= 3 && facts.reclaim_backlog < facts.low_tier_debt_threshold_objects;
    bool from_idle = false;
    WakePick pick = std::optional<StartedWakeTask>{};
    if (!main_first && idle_work_waiting(facts)) {
      pick = runtime.next_idle_task(lock);
      from_idle = pick.has_value() && pick->has_value();
      if (pick && !pick->has_value()) pick = runtime.next_main_task(lock, watermark_deferred);
    } else {
      pick = runtime.next_main_task(lock, watermark_deferred);
    }
    const LoopStep step = settle_pick(runtime, lock, pick, before, pressure_ran, progressed);
    if (step == LoopStep::PickAgain) continue;
    if (step == LoopStep::EndLoop) break;
    StartedWakeTask task = std::move(**pick);
    const StartedWakeTask::Variant variant = task.variant;
    const WakeCompletion completion = run_started(task, lock);
    if (completion == WakeCompletion::Failed) break;
    if (completion == WakeCompletion::WatermarkDeferred) {
      // Later main picks of this pass skip the flush watermark; a pick that
      // offers it again anyway would loop without end.
      if (watermark_deferred) break;
      watermark_deferred = true;
      continue;
    }
    ++tasks_run;
    progressed = true;
    const bool always_main =
        variant == StartedWakeTask::Variant::Rewrite || variant == StartedWakeTask::Variant::FlushWatermark;
    consecutive_main = from_idle && !always_main ? 0 : saturating_inc(consecutive_main);
  }

  DurableWakeEndFacts end;
  bool idle_arming = false;
  std::uint64_t queued = 0;
  MaintenanceDuration idle_delay{};
  {
    auto lock = runtime.lock();
    end = runtime.end_of_pass_facts(lock);
    // Arm on the runtime's next quiet moment only while a sweep waits for a
    // retired read view to go.
    idle_arming = end.sweep_due && end.last_sweep_waited_for_reader;
    if (IdleArmSlot* slot = runtime.idle_arm_slot()) set_idle_arm_enabled(*slot, idle_arming);
    const std::uint64_t preheat_pending = cache_preheat_pending(runtime.idle_gate_facts(lock)) ? 1 : 0;
    // A due sweep waits like a queued task, though its task is queued only
    // when a pick takes it: a pass that made progress and stopped on its
    // limits, or whose sweep left more behind, is then followed by another
    // instead of leaving the sweep to the next commit.
    const std::uint64_t sweep_pending = end.sweep_due ? 1 : 0;
    queued = saturating_add(saturating_add(runtime.queue_length(lock), preheat_pending), sweep_pending);
    idle_delay = duration_from_millis(runtime.quiescence_debounce_millis(lock));
  }
  queued = final_pressure_step(runtime, tasks_run, queued, progressed);
  return WakePassReport{
      .idle_delay = idle_delay,
      .tasks_run = tasks_run,
      .queued_tasks = queued,
      .progressed = progressed,
      .idle_wake_requested = (end.sweep_due && !end.idle_wake_active) ||
                             (idle_arming && end.live_retired_read_views == 0) || end.waits_for_quiet,
  };
}

WakePick next_idle_maintenance_task(const IdlePickStarters& starters) {
  for (const std::function<WakePick()>* starter :
       {&starters.start_next_retention_task, &starters.start_next_purge_task, &starters.run_table_object_sweep,
        &starters.start_next_repair_task, &starters.start_cache_preheat}) {
    if (!*starter) continue;
    WakePick pick = (*starter)();
    if (!pick || pick->has_value()) return pick;
  }
  return std::optional<StartedWakeTask>{};
}

std::shared_ptr<MaintenanceWakeCallback> make_cache_wake_callback(std::shared_ptr<CacheWakeRuntime> runtime,
                                                                  std::shared_ptr<std::atomic<bool>> stop) {
  return std::make_shared<MaintenanceWakeCallback>(
      [runtime = std::move(runtime), stop = std::move(stop)](const WakeLimits& limits, WakeReason) {
        return cache_maintenance_wake(*runtime, *stop, limits);
      });
}

}  // namespace velmor::storage
