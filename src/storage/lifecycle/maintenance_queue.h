#pragma once
// A runtime's maintenance queue: pending and running tasks with their ids,
// the ten queue and outcome counters, and the ring of the four most recently
// deferred passes. It lives inside the runtime and is used only under the
// runtime's mutex.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/lifecycle/budget_ledger.h"
#include "storage/lifecycle/lifecycle_state.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/maintenance_task.h"

namespace velmor::storage {

struct PendingMaintenanceTask {
  std::uint64_t task_id = 0;
  MaintenanceTaskRequest request;
  std::uint64_t sequence = 0;
  bool running = false;
};

// Saturating counters, in the order the status reports them.
struct MaintenanceCounters {
  std::uint64_t enqueued = 0;
  std::uint64_t coalesced = 0;
  std::uint64_t peak_queue_depth = 0;
  std::uint64_t started = 0;
  std::uint64_t reclaimed = 0;
  std::uint64_t nothing = 0;
  std::uint64_t deferred = 0;
  std::uint64_t failed = 0;
  std::uint64_t flagged = 0;
  std::uint64_t rejected_full = 0;

  friend bool operator==(const MaintenanceCounters&, const MaintenanceCounters&) = default;
};

struct RecentDeferral {
  std::string_view message;                   // static text
  std::optional<std::string_view> error_code;  // storage API code of the pass's failure
  std::uint8_t kind = kNoTaskKind;             // 0xff: empty slot
};

class MaintenanceQueue {
 public:
  explicit MaintenanceQueue(std::uint64_t capacity) : capacity_(capacity) {}

  // Lifecycle admission (Open only), the request's own validation, an
  // identical pending task absorbing a coalescing request, the queue depth
  // ("maintenance queue is full") and the queue pool of the budget
  // ("maintenance queue would exceed storage budget").
  std::expected<std::uint64_t, LifecycleError> enqueue(const MaintenanceTaskRequest& request,
                                                       const RuntimeLifecycle& lifecycle,
                                                       const StorageBudgetLedger& ledger);

  // Marks a pending task running; none when it is not pending.
  const PendingMaintenanceTask* start(std::uint64_t task_id);
  // Completes a running task: the task leaves the queue, its outcome is
  // counted and a deferred pass enters the ring.
  std::expected<void, LifecycleError> complete(std::uint64_t task_id, const MaintenancePassReport& report,
                                               bool flagged = false);

  const PendingMaintenanceTask* find(std::uint64_t task_id) const;
  // The pending task of `kind` with the smallest (priority, sequence) whose
  // scope satisfies `match`; none when there is none.
  template <class Match>
  const PendingMaintenanceTask* next_pending(MaintenanceTaskKind kind, Match match) const {
    const PendingMaintenanceTask* best = nullptr;
    for (const auto& t : tasks_) {
      if (t.running || t.request.kind != kind || !match(t.request)) continue;
      if (!best || std::pair(t.request.priority, t.sequence) < std::pair(best->request.priority, best->sequence)) {
        best = &t;
      }
    }
    return best;
  }

  std::optional<std::uint64_t> running_task() const;
  std::uint64_t queued_count() const;
  bool any_running() const { return running_task().has_value(); }
  const std::vector<PendingMaintenanceTask>& tasks() const { return tasks_; }

  // Removes every task not marked drain-before-close; returns how many.
  std::uint64_t discard_non_drain_tasks();

  const MaintenanceCounters& counters() const { return counters_; }
  std::uint64_t canceled_at_close() const { return canceled_; }
  // Moves each time a pass completes; commit retries wait on it.
  std::uint64_t progress() const { return progress_; }
  // The ring, oldest to newest.
  std::array<RecentDeferral, 4> recent_deferrals() const;

 private:
  std::uint64_t capacity_;
  std::vector<PendingMaintenanceTask> tasks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_sequence_ = 0;
  MaintenanceCounters counters_;
  std::array<RecentDeferral, 4> ring_{};
  std::uint64_t ring_writes_ = 0;
  std::uint64_t canceled_ = 0;
  std::uint64_t progress_ = 0;
};

}  // namespace velmor::storage
