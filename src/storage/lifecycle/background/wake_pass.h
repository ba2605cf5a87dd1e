#pragma once
// Wake passes: what one wake job runs. A pass picks due maintenance and
// runs it, one task after another, until a per-wake limit stops it, then
// reports whether work is left (the job wakes again) or an idle wake is
// wanted.
//
// The passes fix the order, the limits, the locking and the report; the
// runtime supplies its picks, runs and completions through the small
// interfaces below. Every pick and completion runs under the runtime's lock
// for a short section; the work of a started task runs without it, so
// commits proceed meanwhile. Failures inside a pass end its loop and are
// dropped: the report still says what was done.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/errors/storage_api_error.h"
#include "storage/lifecycle/background/idle_wake.h"
#include "storage/lifecycle/background/wake_types.h"
#include "storage/lifecycle/maintenance_queue.h"
#include "storage/lifecycle/maintenance_task.h"

namespace velmor::storage {

// What the completion of a started task made of it.
enum class WakeCompletion : std::uint8_t {
  Counted,            // the task ran: counted, progress made
  WatermarkDeferred,  // a flush watermark pass deferred: not counted, not retried this pass
  Failed,             // the completion failed: ends the loop, not counted
};

// A task a pick started. `Finished` ran inside the pick; the other variants
// carry their work (run without the runtime lock) and their completion (run
// with it: it may release and retake `lock` for a step that must run outside
// it, and returns with it held).
struct StartedWakeTask {
  enum class Variant : std::uint8_t {
    Finished = 0,
    Rewrite = 1,
    FlushWatermark = 2,
    QuarantineSweep = 3,
    Purge = 4,
    CachePreheat = 5,
  };
  Variant variant = Variant::Finished;
  std::move_only_function<void()> work;
  std::move_only_function<WakeCompletion(std::unique_lock<std::mutex>& lock)> complete;

  static StartedWakeTask finished() { return StartedWakeTask{}; }
};

// A pick: the started task, none when nothing is due, or the pick's error.
using WakePick = std::expected<std::optional<StartedWakeTask>, StorageApiError>;

// Outcome codes of the runtime's pressure scheduling.
enum class PressureScheduling : std::uint8_t {
  SwitchedOff = 0,     // pressure scheduling is off
  NothingQueued = 1,   // no pressure task of the branch was queued
  Queued = 2,          // the branch's pressure task was queued as a new task
  Absorbed = 3,        // an identical pending task absorbed it
  QueueFailed = 4,     // queuing failed; the error is dropped
};

// What both passes need of a runtime. Every member but lock() is called with
// the runtime's lock held; those that reach the runtime's state get the lock
// the pass holds (`held`, taken from lock()), so that the runtime can check
// it before it hands out its parts.
class WakeRuntime {
 public:
  virtual ~WakeRuntime() = default;
  virtual std::unique_lock<std::mutex> lock() = 0;
  virtual std::uint64_t queue_length(const std::unique_lock<std::mutex>& held) = 0;
  // Tasks completed with status completed (the maintenance counters).
  virtual std::uint64_t completed_tasks(const std::unique_lock<std::mutex>& held) = 0;
  // The completed count the pressure step last ran at.
  virtual std::optional<std::uint64_t>& pressure_marker() = 0;
  virtual PressureScheduling schedule_pressure_maintenance(const std::unique_lock<std::mutex>& held) = 0;
};

class CacheWakeRuntime : public WakeRuntime {
 public:
  // The cache runtime's next task: its flush drain, else (when the
  // lifecycle admits it) its next rewrite.
  virtual WakePick next_cache_task(const std::unique_lock<std::mutex>& held) = 0;
};

// The idle gate's facts, read under the runtime's lock.
struct IdleGateFacts {
  std::uint64_t reclaim_backlog = 0;
  std::uint64_t low_tier_debt_threshold_objects = 16;
  bool cache_preheat_requested = false;
  bool cache_preheat_in_progress = false;  // preheat progress present
  bool cache_preheat_stopped = false;
  bool idle_kind_queued = false;  // a pending task of a kind above materialization
};

// Whether idle-time work waits: a cache preheat is asked for or under way,
// or a task of an idle-time kind is queued.
bool idle_work_waiting(const IdleGateFacts& facts);
bool cache_preheat_pending(const IdleGateFacts& facts);
// Kinds above materialization (snapshot pruning onwards) are idle-time work.
bool is_idle_time_kind(MaintenanceTaskKind kind);

// The end-of-pass facts, read under the runtime's lock.
struct DurableWakeEndFacts {
  bool sweep_due = false;
  // The last table-object sweep or quarantine pass deferred because a
  // retired read view was still held.
  bool last_sweep_waited_for_reader = false;
  // Retired read views still alive (the dead ones are dropped first).
  std::uint64_t live_retired_read_views = 0;
  bool idle_wake_active = false;
  // Work is left that waits for the database to go quiet (no commit for the
  // quiescence debounce): an idle wake looks whether it has.
  bool waits_for_quiet = false;
};

class DurableWakeRuntime : public WakeRuntime {
 public:
  // Kept with the maintenance state; the pass counts its wakes there.
  virtual MaintenanceWakeStats& wake_statistics(const std::unique_lock<std::mutex>& held) = 0;
  virtual std::uint64_t commit_position(const std::unique_lock<std::mutex>& held) = 0;
  virtual void set_idle_wake_active(const std::unique_lock<std::mutex>& held, bool active) = 0;
  // Queues a quarantine task while a sweep is due; errors are dropped.
  virtual void enqueue_quarantine_task(const std::unique_lock<std::mutex>& held) = 0;
  // At an idle wake: queues the work that waits for quiet (waits_for_quiet)
  // when no commit came since the pass that asked for the wake.
  virtual void queue_quiet_work(const std::unique_lock<std::mutex>&) {}
  // Writes the WAL append buffer out when it holds bytes whose oldest
  // append is at least the buffer's delay old; true when it wrote them.
  virtual bool flush_due_wal_append_buffer(const std::unique_lock<std::mutex>& held) = 0;
  virtual IdleGateFacts idle_gate_facts(const std::unique_lock<std::mutex>& held) = 0;
  // The main pick: flush, checkpoint, flush watermark (unless deferred in
  // this pass), WAL truncation, then any other startable queued task.
  virtual WakePick next_main_task(const std::unique_lock<std::mutex>& held, bool watermark_deferred) = 0;
  // The idle pick: next_idle_maintenance_task over the runtime's starters.
  virtual WakePick next_idle_task(const std::unique_lock<std::mutex>& held) = 0;
  virtual DurableWakeEndFacts end_of_pass_facts(const std::unique_lock<std::mutex>& held) = 0;
  // The slot whose enabled flag each pass rewrites; none without one.
  virtual IdleArmSlot* idle_arm_slot() = 0;
  virtual std::uint64_t quiescence_debounce_millis(const std::unique_lock<std::mutex>& held) = 0;
};

// The cache runtime's pass: never asks for an idle wake.
WakePassReport cache_maintenance_wake(CacheWakeRuntime& runtime, const std::atomic<bool>& stop,
                                      const WakeLimits& limits);
// The durable runtime's pass.
WakePassReport durable_maintenance_wake(DurableWakeRuntime& runtime, const std::atomic<bool>& stop,
                                        const WakeLimits& limits, WakeReason reason);

// The idle pick's starters, tried in this order; the first that starts a
// task wins and an error is returned at once. A retention or repair task
// that started comes back Finished with its report already made.
struct IdlePickStarters {
  std::function<WakePick()> start_next_retention_task;
  std::function<WakePick()> start_next_purge_task;
  std::function<WakePick()> run_table_object_sweep;
  std::function<WakePick()> start_next_repair_task;
  std::function<WakePick()> start_cache_preheat;
};
WakePick next_idle_maintenance_task(const IdlePickStarters& starters);

// Wake callbacks over a runtime's pass. The callback holds the runtime and
// its stop flag (set when the runtime stops maintenance).
std::shared_ptr<MaintenanceWakeCallback> make_cache_wake_callback(std::shared_ptr<CacheWakeRuntime> runtime,
                                                                  std::shared_ptr<std::atomic<bool>> stop);

}  // namespace velmor::storage
