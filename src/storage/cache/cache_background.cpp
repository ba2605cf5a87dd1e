// The hand-off of the cache runtime's background work: the preparing steps,
// the runner that builds outputs without the runtime mutex, the publication
// and the wake step that strings them together.

#include "storage/cache/cache_background.h"

#include <algorithm>
#include <tuple>

#include "storage/branch/maintenance_target.h"
#include "storage/cache/cache_compaction.h"
#include "storage/maintenance/lane_runner.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

// The not-yet-running pending tasks `match` accepts, by smallest class, then
// oldest: the ids only, since running one changes the queue.
std::vector<std::uint64_t> pending_in_order(const MaintenanceQueue& queue,
                                            const std::function<bool(const PendingMaintenanceTask&)>& match) {
  // The pointers serve the sort alone and are dropped on return. A caller keeps the ids and looks
  // each one up again, because taking or completing a task may change what the queue holds.
  std::vector<const PendingMaintenanceTask*> pending;
  for (const auto& t : queue.pending()) {
    if (!t.running && match(t)) pending.push_back(&t);
  }
  // Tuples compare the priority first and fall back to the sequence on a tie. Tasks given as
  // (priority, sequence) of (2, 3), (1, 9) and (1, 4) come out as (1, 4), (1, 9), (2, 3).
  std::sort(pending.begin(), pending.end(), [](const auto* a, const auto* b) {
    return std::tuple(a->request.priority, a->sequence) < std::tuple(b->request.priority, b->sequence);
  });
  std::vector<std::uint64_t> ids;
  ids.reserve(pending.size());
  for (const auto* t : pending) ids.push_back(t->task_id);
  return ids;
}

// Takes the pending task `task_id` into its lane; none when it cannot start
// now (its lane is full, or it left the queue).
std::expected<std::optional<PendingMaintenanceTask>, LifecycleError> take_startable(MaintenanceQueue& queue,
                                                                                   std::uint64_t task_id) {
  // The position is used at once, with no queue change in between, since a change could leave it
  // pointing at another task.
  const std::optional<std::size_t> position = queue.next_startable(select_task(task_id));
  // An empty optional inside a successful result means "not now", and the callers go on to their
  // next id. An error from the take below ends their step instead.
  if (!position) return std::optional<PendingMaintenanceTask>{};
  auto task = queue.take_into_lane(*position);
  if (!task) return std::unexpected(task.error());
  return std::optional<PendingMaintenanceTask>(std::move(*task));
}

std::expected<CacheDrainStep, LifecycleError> completed_step(CacheRuntime& runtime, std::uint64_t task_id,
                                                             MaintenancePassReport report) {
  // The step carries the report that the completion hands back, not the one passed in, which has
  // been moved away by then.
  auto done = runtime.queue.complete_task(task_id, std::move(report));
  if (!done) return std::unexpected(done.error());
  return CacheDrainStep::ran(std::move(*done));
}

// The flush drain of one admitted flush task: ended at once, or prepared.
std::expected<CacheDrainStep, LifecycleError> prepare_flush_step(CacheRuntime& runtime,
                                                                 const PendingMaintenanceTask& task,
                                                                 const std::function<bool()>& stop) {
  const BranchId branch = task.request.scope.branch;
  std::optional<MaintenancePassReport> finished;
  // A canceled target is settled before anything is prepared. Of the four ways through this block,
  // three fill `finished` and meet at the completion below; the fourth returns with the prepared
  // work.
  if (auto canceled = canceled_for_deleted_target(runtime.registry, task.request)) {
    finished = std::move(*canceled);
  } else {
    // The task id keeps the names of two drains of one branch apart: task 7 on a branch printed as
    // B gives "cache-drain-flush-B-t7". The same string serves as both identity seed and object
    // id.
    std::string name = "cache-drain-flush-" + branch.to_string() + "-t" + std::to_string(task.task_id);
    const CacheFlushTarget target{branch, name, name};
    auto prepared = prepare_cache_flush_work(runtime, task, target, stop);
    if (!prepared) {
      // A failed preparation still completes the task, with a failed report, so the caller sees a
      // step that ran and not an error. The compaction step below returns its error instead.
      finished = failed_pass_report(std::move(prepared.error()));
    } else if (auto* report = std::get_if<MaintenancePassReport>(&*prepared)) {
      finished = std::move(*report);
    } else {
      // This return skips the completion on purpose: the task stays active in the flush lane until
      // its output is published or its run is recorded as failed.
      return CacheDrainStep::prepared(PreparedCacheTask{std::get<PreparedFlushWork>(std::move(*prepared))});
    }
  }
  auto step = completed_step(runtime, task.task_id, std::move(*finished));
  // Every level-0 table a flush adds is one more table each point read
  // probes.
  queue_level_compaction_if_due(runtime, branch);
  // The compaction check has run by now whether or not the completion succeeded; a completion
  // error still reaches the caller through `step`.
  return step;
}

// A materialization task: its layer prepared for building, or its outcome
// decided at once. A preparation that fails leaves the lane with the
// failure counted; none is returned so the step may try the next task.
std::expected<std::optional<CacheDrainStep>, LifecycleError> prepare_materialization_step(
    CacheRuntime& runtime, const PendingMaintenanceTask& task) {
  auto prepared = prepare_cache_materialization_work(runtime, task);
  if (!prepared) {
    // The failure is counted first and the lane freed second. This path does not go through
    // complete_task, so without the release the task would stay active. `task` is the caller's own
    // copy and remains readable after both calls.
    runtime.queue.account_failure(task, prepared.error());
    runtime.queue.release_active(task.task_id);
    return std::optional<CacheDrainStep>{};
  }
  if (auto* work = std::get_if<PreparedMaterializationWork>(&*prepared)) {
    return std::optional<CacheDrainStep>(CacheDrainStep::prepared(PreparedCacheTask{std::move(*work)}));
  }
  MaintenancePassReport report = std::get<MaintenancePassReport>(std::move(*prepared));
  // Read before the report is moved into the completion on the next line; afterwards its contents
  // could no longer be relied on.
  const bool changed = rewrite_changed_tables(report);
  auto step = completed_step(runtime, task.task_id, std::move(report));
  if (!step) return std::unexpected(step.error());
  // Follow-ups are scheduled once the completion has succeeded; when it fails, the function has
  // already returned the error without scheduling any.
  if (changed) schedule_cache_branch_followups(runtime);
  return std::optional<CacheDrainStep>(std::move(*step));
}

// The end of a compaction task: completed, with the branch's pressure
// looked at again after a run that changed tables or went stale.
std::expected<MaintenancePassReport, LifecycleError> complete_compaction(CacheRuntime& runtime, std::uint64_t task_id,
                                                                         MaintenancePassReport report) {
  // The answer must be taken from the report before complete_task consumes it. It decides below
  // whether any branch follow-up is scheduled at all.
  const bool changed = rewrite_changed_tables(report);
  auto done = runtime.queue.complete_task(task_id, std::move(report));
  if (!done) return std::unexpected(done.error());
  if (changed) schedule_cache_branch_followups(runtime);
  return done;
}

// A compaction task: its first step prepared, or its end.
std::expected<CacheDrainStep, LifecycleError> prepare_compaction_step(CacheRuntime& runtime,
                                                                      const PendingMaintenanceTask& task,
                                                                      const MutexRelease* release,
                                                                      const std::function<bool()>& stop) {
  auto prepared = prepare_cache_compaction_work(runtime, task, release, stop);
  if (!prepared) {
    // The same two steps as for a failed materialization, but the error is then returned, which
    // ends the rewrite step and makes the wake step answer false, where a materialization lets the
    // next queued task be tried.
    runtime.queue.account_failure(task, prepared.error());
    runtime.queue.release_active(task.task_id);
    return std::unexpected(prepared.error());
  }
  if (auto* work = std::get_if<PreparedCompactionWork>(&*prepared)) {
    return CacheDrainStep::prepared(PreparedCacheTask{std::move(*work)});
  }
  auto done = complete_compaction(runtime, task.task_id, std::get<MaintenancePassReport>(std::move(*prepared)));
  if (!done) return std::unexpected(done.error());
  return CacheDrainStep::ran(std::move(*done));
}

}  // namespace

// The reference points into the variant, so it is valid while this object lives and its work is
// not moved out. Code that needs the task after handing the work to the runner must copy it first.
const PendingMaintenanceTask& PreparedCacheTask::task() const {
  return std::visit([](const auto& w) -> const PendingMaintenanceTask& { return w.task; }, work);
}

const BranchId& PreparedCacheTask::branch() const {
  return std::visit(
      [](const auto& w) -> const BranchId& {
        // Flush work has no branch member of its own; its branch sits in the target. The other two
        // alternatives hold theirs directly. The test is made at compile time because `w.branch`
        // would not compile for flush work.
        if constexpr (std::is_same_v<std::decay_t<decltype(w)>, PreparedFlushWork>) {
          return w.target.branch;
        } else {
          return w.branch;
        }
      },
      work);
}

CacheDrainStep CacheDrainStep::ran(MaintenancePassReport report) {
  CacheDrainStep step;
  // The kind tells which pointer may be followed: here `report` is set and `candidate` stays null.
  step.kind = Kind::StepRan;
  step.report = std::make_unique<MaintenancePassReport>(std::move(report));
  return step;
}

CacheDrainStep CacheDrainStep::prepared(PreparedCacheTask candidate) {
  CacheDrainStep step;
  step.kind = Kind::StepCandidate;
  // The mirror case: `candidate` is set and `report` stays null until the work has been run and
  // published.
  step.candidate = std::make_unique<BackgroundCandidate>(std::move(candidate));
  return step;
}

MaintenancePassReport stale_candidate_report(std::optional<LifecycleError> error) {
  MaintenancePassReport report =
      pass_report(MaintenanceOutcome::Deferred, StaticText::from_static(kCacheCandidateStale));
  report.note_kind = 0;
  report.incomplete = true;
  // Applied last, so the error is added to a report already marked incomplete. Without an error
  // the plain deferral is returned.
  if (error) report = replace_pass_report(std::move(report), std::move(*error));
  return report;
}

PreparedCacheTaskOutput run_prepared_cache_task(PreparedCacheTask prepared) {
  if (auto* flush = std::get_if<PreparedFlushWork>(&prepared.work)) {
    auto built = build_cache_flush_work(std::move(*flush));
    // The error becomes a Failed result, which has no task in it. The caller then completes the
    // task from its own copy.
    if (!built) return PreparedCacheTaskOutput{PreparedCacheTaskOutput::Failed{std::move(built.error())}};
    return PreparedCacheTaskOutput{std::move(*built)};
  }
  if (auto* compaction = std::get_if<PreparedCompactionWork>(&prepared.work)) {
    // There is no Failed branch here: a failed build travels inside the output's `built` member
    // together with its run, so it reaches the compaction install like a good one.
    return PreparedCacheTaskOutput{build_cache_compaction_work(std::move(*compaction))};
  }
  // With the other two alternatives ruled out above, this std::get cannot miss. A fourth kind of
  // work added to the variant would need its own branch before this line, or the call would throw.
  auto built = build_cache_materialization_work(std::get<PreparedMaterializationWork>(std::move(prepared.work)));
  if (!built) return PreparedCacheTaskOutput{PreparedCacheTaskOutput::Failed{std::move(built.error())}};
  return PreparedCacheTaskOutput{std::move(*built)};
}

std::expected<CacheDrainStep, LifecycleError> run_cache_flush_drain(CacheRuntime& runtime,
                                                                    const std::function<bool()>& stop) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  const auto ids = pending_in_order(runtime.queue, [](const PendingMaintenanceTask& t) {
    return t.request.kind == MaintenanceTaskKind::Flush;
  });
  // The loop moves on past tasks that cannot start. The first one that can start ends it, so a
  // step handles at most one flush task.
  for (std::uint64_t id : ids) {
    auto task = take_startable(runtime.queue, id);
    if (!task) return std::unexpected(task.error());
    if (!*task) continue;
    return prepare_flush_step(runtime, **task, stop);
  }
  return CacheDrainStep::idle();
}

std::expected<CacheDrainStep, LifecycleError> run_cache_rewrite_task(CacheRuntime& runtime,
                                                                     const MutexRelease* release,
                                                                     const std::function<bool()>& stop) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  const auto ids = pending_in_order(runtime.queue, [](const PendingMaintenanceTask& t) {
    return t.request.kind != MaintenanceTaskKind::Flush;
  });
  for (std::uint64_t id : ids) {
    // The ids were collected before the loop, and an earlier round may have run or released tasks,
    // so each id is looked up afresh and skipped when it is gone.
    const PendingMaintenanceTask* queued = runtime.queue.find(id);
    if (queued == nullptr) continue;
    if (queued->request.kind == MaintenanceTaskKind::Materialization) {
      // `queued` must not be read after this call, because taking the task changes the queue it
      // points into. From here on the step uses the copy in `task`.
      auto task = take_startable(runtime.queue, id);
      if (!task) return std::unexpected(task.error());
      if (!*task) continue;
      auto step = prepare_materialization_step(runtime, **task);
      if (!step) return std::unexpected(step.error());
      // An empty step means the preparation failed and was already accounted for, so the loop
      // tries the next id.
      if (*step) return std::move(**step);
      continue;
    }
    if (queued->request.kind == MaintenanceTaskKind::Compaction) {
      auto task = take_startable(runtime.queue, id);
      if (!task) return std::unexpected(task.error());
      if (!*task) continue;
      return prepare_compaction_step(runtime, **task, release, stop);
    }
    // The other kinds run on the spot.
    auto ran = run_queued_cache_task(runtime, id, release, stop);
    // An error and an empty result are both passed over here, and the loop goes on with the next
    // id; a report ends the step.
    if (ran && ran->has_value()) return CacheDrainStep::ran(std::move(**ran));
  }
  return CacheDrainStep::idle();
}

std::expected<MaintenancePassReport, LifecycleError> complete_failed_cache_task(CacheRuntime& runtime,
                                                                                const PendingMaintenanceTask& task,
                                                                                LifecycleError error) {
  MaintenancePassReport report = failed_pass_report(std::move(error));
  // The failed report is built from the error alone, so the kind has to be filled in from the task
  // before completion.
  report.kind = task.request.kind;
  return runtime.queue.complete_task(task.task_id, std::move(report));
}

std::expected<MaintenancePassReport, LifecycleError> run_cache_background_candidate(CacheRuntime& runtime,
                                                                                   PreparedCacheTaskOutput output,
                                                                                   const MutexRelease* release) {
  if (auto* flush = std::get_if<FlushWorkOutput>(&output.result)) {
    // The id and the branch are copied out first, because the install consumes the output and both
    // are needed after it.
    const std::uint64_t task_id = flush->task.task_id;
    const BranchId branch = flush->target.branch;
    MaintenancePassReport report = install_cache_flush_work(runtime, std::move(*flush));
    auto done = runtime.queue.complete_task(task_id, std::move(report));
    if (!done) return std::unexpected(done.error());
    queue_level_compaction_if_due(runtime, branch);
    return done;
  }
  if (auto* compaction = std::get_if<CompactionWorkOutput>(&output.result)) {
    const std::uint64_t task_id = compaction->task.task_id;
    // Each install yields one of three things: another prepared step, the final report, or an
    // error. The loop runs while it is a step. A task of three steps is installed three times,
    // twice here inside the loop, and completed once.
    auto piece = install_cache_compaction_work(runtime, std::move(*compaction), release);
    // Each further step is built like the first, with the mutex let go.
    while (piece && std::holds_alternative<PreparedCompactionWork>(*piece)) {
      std::optional<CompactionWorkOutput> next;
      // The callable returns nothing, so the output leaves through `next`. It moves the step out
      // of `piece`, which is then assigned again by the install below before the loop condition
      // reads it.
      auto build = [&] { next.emplace(build_cache_compaction_work(std::get<PreparedCompactionWork>(std::move(*piece)))); };
      if (release != nullptr) {
        (*release)(build);
      } else {
        build();
      }
      piece = install_cache_compaction_work(runtime, std::move(*next), release);
    }
    if (!piece) return std::unexpected(piece.error());
    return complete_compaction(runtime, task_id, std::get<MaintenancePassReport>(std::move(*piece)));
  }
  if (auto* built = std::get_if<MaterializationWorkOutput>(&output.result)) {
    // The output is passed by const reference here, not moved, so `built->task` can still name the
    // task to complete afterwards.
    auto installed = install_cache_materialization_work(runtime, *built, release);
    // An install error is turned into a failed report, so the task is completed on this path too
    // and does not stay active.
    MaintenancePassReport report = installed ? std::move(*installed) : failed_pass_report(std::move(installed.error()));
    const bool changed = rewrite_changed_tables(report);
    auto done = runtime.queue.complete_task(built->task.task_id, std::move(report));
    if (!done) return std::unexpected(done.error());
    if (changed) schedule_cache_branch_followups(runtime);
    return done;
  }
  // Reached when the result is Failed. Nothing has been completed at this point;
  // finish_cache_background_candidate avoids this path by handling Failed itself.
  return std::unexpected(L{L::MaintenanceTaskFailed{"failed background run has no output to publish"}});
}

std::expected<MaintenancePassReport, LifecycleError> finish_cache_background_candidate(
    CacheRuntime& runtime, BackgroundCandidate candidate, const MutexRelease* release) {
  // The wake keeps its own copy of the task: a failed run carries only its
  // error.
  const PendingMaintenanceTask task = candidate.task();
  // Optional because the output is filled in from inside the callable, which has no other way to
  // hand back a result.
  std::optional<PreparedCacheTaskOutput> output;
  auto run = [&] { output.emplace(run_prepared_cache_task(std::move(candidate))); };
  if (release != nullptr) {
    (*release)(run);
  } else {
    // Without a release the build runs inline, under whatever lock the caller holds.
    run();
  }
  // Failed is sorted out before publication, using the task copy taken above, since `candidate`
  // has been moved into the runner.
  if (auto* failed = std::get_if<PreparedCacheTaskOutput::Failed>(&output->result)) {
    return complete_failed_cache_task(runtime, task, std::move(failed->error));
  }
  return run_cache_background_candidate(runtime, std::move(*output), release);
}

bool cache_maintenance_wake_step(CacheRuntime& runtime, const MutexRelease* release,
                                 const std::function<bool()>& stop) {
  // True asks for another step, false ends the wake. A runtime that no longer admits operations
  // ends it before the queue is touched.
  if (!admit_open_operation(runtime.lifecycle)) return false;
  // Flushes first, then the other kinds; each by smallest class, then oldest.
  auto step = run_cache_flush_drain(runtime, stop);
  // Other kinds get a turn when no flush could start; an error from the flush drain skips them and
  // ends the wake below.
  if (step && step->kind == CacheDrainStep::Kind::StepIdle) step = run_cache_rewrite_task(runtime, release, stop);
  if (!step) return false;
  switch (step->kind) {
    case CacheDrainStep::Kind::StepIdle: return false;
    case CacheDrainStep::Kind::StepRan: return true;
    // The candidate goes on to the run and publication below. A run that fails but whose task is
    // completed as failed still yields a report, so the wake continues after it.
    case CacheDrainStep::Kind::StepCandidate: break;
  }
  // The work runs with the mutex released; a publication that cannot
  // complete its task stops the wake.
  return finish_cache_background_candidate(runtime, std::move(*step->candidate), release).has_value();
}

}  // namespace velmor::storage
