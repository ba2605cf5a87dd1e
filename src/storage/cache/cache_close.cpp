// Close of the cache runtime: drain the tasks that must run before close,
// discard the rest, and retain the report for repeated closes.

#include "core/saturating.h"
#include "storage/cache/cache_runtime.h"
#include "storage/errors/api_conversions.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {
namespace {

// Steps a cache close performs: commits quiesced, maintenance stopped and
// drained, guards released. There is no durable state to sync.
constexpr CloseSteps kCacheCloseSteps{
    .commits_quiesced = true, .maintenance_stopped = true, .durable_state_synced = false, .guards_released = true};

std::unexpected<LifecycleError> state_error(StaticText reason) {
  return std::unexpected(LifecycleError{LifecycleError::InvalidLifecycleState{reason}});
}

}  // namespace

std::expected<CloseOutcome, LifecycleError> close_cache_runtime(CacheRuntime& runtime, CloseDrain drain) {
  using S = LifecycleState;
  switch (runtime.lifecycle.state) {
    case S::Created:
    case S::Opening:
    case S::Recovering:
      return state_error("cache runtime is not open for close");
    case S::Failed:
      if (!runtime.lifecycle.failed_in_state(S::Closing)) {
        return state_error("Failed admits Close only when the prior failure was raised during close");
      }
      break;
    case S::Closed: {
      if (auto t = apply_lifecycle_event(runtime.lifecycle, LifecycleEvent::of(LifecycleEventKind::ResumeClose)); !t) {
        return std::unexpected(t.error());
      }
      // The retained report answers; nothing is closed again.
      return CloseOutcome{kCacheCloseSteps, CloseKind::AlreadyClosed};
    }
    case S::Open:
    case S::Closing:
      break;
  }
  const auto event = runtime.lifecycle.state == S::Closing ? LifecycleEventKind::ResumeClose : LifecycleEventKind::BeginClose;
  if (auto t = apply_lifecycle_event(runtime.lifecycle, LifecycleEvent::of(event)); !t) return std::unexpected(t.error());

  // Drain: every task marked drain-before-close runs now, one after another.
  if (!registry_branch_entry(runtime.registry, runtime.seeded_branch)) {
    return std::unexpected(
        wrap_commit_runtime_error(CommitRuntimeError{CommitRuntimeError::BranchNotFound{runtime.seeded_branch}}));
  }
  std::uint64_t drained = 0;
  while (true) {
    if (auto ok = admit_closing_step(runtime.lifecycle); !ok) return std::unexpected(ok.error());
    const PendingMaintenanceTask* next = nullptr;
    for (const auto& t : runtime.queue.pending()) {
      if (t.request.drain_before_close) {
        next = &t;
        break;
      }
    }
    if (next == nullptr) break;
    const std::uint64_t id = next->task_id;
    const MaintenanceTaskRequest request = next->request;
    runtime.queue.start(id);
    // A task's failure is in its report; the close goes on with the next.
    MaintenancePassReport report = drain == CloseDrain::RunTasks ? run_cache_drain_task(runtime, request)
                                                                 : pass_report(MaintenanceOutcome::Nothing);
    report.task_id = id;
    if (auto done = runtime.queue.complete(id, report); !done) return std::unexpected(done.error());
    drained = saturating_add(drained, 1);
  }

  if (auto ok = admit_closing_step(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  const std::uint64_t discarded = runtime.queue.discard_non_drain_tasks();
  if (auto t = apply_lifecycle_event(runtime.lifecycle, LifecycleEvent::of(LifecycleEventKind::FinishClose)); !t) {
    return std::unexpected(t.error());
  }
  runtime.close_report = CacheCloseReport{
      .task_count = saturating_add(drained, discarded),
      .state = S::Closed,
      .progress = CloseProgress::Finished,
      .already_closed = false,
  };
  return CloseOutcome{kCacheCloseSteps, CloseKind::Closed};
}

}  // namespace velmor::storage
