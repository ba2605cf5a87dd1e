#include "storage/lifecycle/maintenance_queue.h"

#include <algorithm>

#include "storage/errors/api_conversions.h"

namespace velmor::storage {
namespace {

void bump(std::uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}

constexpr std::uint64_t kQueueEntryBytes = 256;

}  // namespace

std::expected<std::uint64_t, LifecycleError> MaintenanceQueue::enqueue(const MaintenanceTaskRequest& request,
                                                                       const RuntimeLifecycle& lifecycle,
                                                                       const StorageBudgetLedger& ledger) {
  if (auto ok = admit_open_operation(lifecycle); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_task_request(request); !ok) return std::unexpected(ok.error());
  if (request.coalescing) {
    for (const auto& t : tasks_) {
      if (!t.running && t.request == request) {
        bump(counters_.coalesced);
        return t.task_id;
      }
    }
  }
  const std::uint64_t pending = queued_count();
  if (pending >= capacity_) {
    bump(counters_.rejected_full);
    return std::unexpected(LifecycleError{LifecycleError::MaintenanceQueueFull{"maintenance queue is full"}});
  }
  BudgetUsage usage;
  const auto q = static_cast<std::size_t>(BudgetPool::MaintenanceQueue);
  usage.used_count[q] = tasks_.size();
  usage.used_bytes[q] = tasks_.size() * kQueueEntryBytes;
  if (auto fits = add_budget_usage(ledger.budget(), usage, BudgetPool::MaintenanceQueue, kQueueEntryBytes, 1,
                                   "maintenance queue would exceed storage budget");
      !fits) {
    return std::unexpected(fits.error());
  }
  PendingMaintenanceTask task;
  task.task_id = next_id_++;
  task.request = request;
  task.sequence = next_sequence_++;
  tasks_.push_back(task);
  bump(counters_.enqueued);
  counters_.peak_queue_depth = std::max(counters_.peak_queue_depth, queued_count());
  return task.task_id;
}

const PendingMaintenanceTask* MaintenanceQueue::start(std::uint64_t task_id) {
  for (auto& t : tasks_) {
    if (t.task_id != task_id) continue;
    if (t.running) return nullptr;
    t.running = true;
    bump(counters_.started);
    return &t;
  }
  return nullptr;
}

std::expected<void, LifecycleError> MaintenanceQueue::complete(std::uint64_t task_id,
                                                               const MaintenancePassReport& report, bool flagged) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return t.running; });
  if (it == tasks_.end()) {
    return std::unexpected(LifecycleError{
        LifecycleError::MaintenanceTaskFailed{"maintenance task completion requires an active task"}});
  }
  it = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.running && t.task_id == task_id; });
  if (it == tasks_.end()) {
    return std::unexpected(
        LifecycleError{LifecycleError::MaintenanceTaskFailed{"maintenance task completion id must match"}});
  }
  const MaintenanceTaskKind kind = it->request.kind;
  tasks_.erase(it);
  switch (report.outcome) {
    case MaintenanceOutcome::Reclaimed: bump(counters_.reclaimed); break;
    case MaintenanceOutcome::Nothing: bump(counters_.nothing); break;
    case MaintenanceOutcome::Deferred: {
      bump(counters_.deferred);
      RecentDeferral entry;
      entry.message = report.deferral ? report.deferral->view() : std::string_view{};
      if (report.error) {
        if (auto code = storage_api_error_code(&*report.error)) entry.error_code = code->first;
      }
      entry.kind = static_cast<std::uint8_t>(kind);
      ring_[ring_writes_ % ring_.size()] = entry;
      ++ring_writes_;
      break;
    }
    case MaintenanceOutcome::Failed: bump(counters_.failed); break;
    case MaintenanceOutcome::Canceled: break;
  }
  if (flagged) bump(counters_.flagged);
  bump(progress_);
  return {};
}

const PendingMaintenanceTask* MaintenanceQueue::find(std::uint64_t task_id) const {
  for (const auto& t : tasks_) {
    if (t.task_id == task_id) return &t;
  }
  return nullptr;
}

std::optional<std::uint64_t> MaintenanceQueue::running_task() const {
  for (const auto& t : tasks_) {
    if (t.running) return t.task_id;
  }
  return std::nullopt;
}

std::uint64_t MaintenanceQueue::queued_count() const {
  return static_cast<std::uint64_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t.running; }));
}

std::uint64_t MaintenanceQueue::discard_non_drain_tasks() {
  const auto before = tasks_.size();
  std::erase_if(tasks_, [](const auto& t) { return !t.request.drain_before_close; });
  const std::uint64_t removed = before - tasks_.size();
  canceled_ = removed > UINT64_MAX - canceled_ ? UINT64_MAX : canceled_ + removed;
  return removed;
}

std::array<RecentDeferral, 4> MaintenanceQueue::recent_deferrals() const {
  std::array<RecentDeferral, 4> out{};
  const std::uint64_t n = std::min<std::uint64_t>(ring_writes_, ring_.size());
  const std::uint64_t first = ring_writes_ - n;
  for (std::uint64_t i = 0; i < n; ++i) out[i] = ring_[(first + i) % ring_.size()];
  return out;
}

}  // namespace velmor::storage
