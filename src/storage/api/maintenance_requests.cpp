/*
 * Carries out one maintenance request on the caller's thread and answers with a report. The open
 * state, the scope and the branch are checked first; then the request goes either to a durable
 * runner, to a fixed "not supported" answer on a cache runtime, or to a pass that both kinds of
 * runtime may have. Several passes are queued as a task and then run at once by its id. A step
 * that cannot run becomes an API error, while a pass that ran and went badly is still a report
 * with its outcome and error code. Afterwards the workers are woken if work remains.
 */
#include "storage/api/maintenance_requests.h"

#include <chrono>
#include <thread>

#include "storage/api/maintenance_status.h"
#include "storage/branch/materialization_task.h"
#include "storage/durable/durable_compaction.h"
#include "storage/cache/cache_compaction.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/durable/durable_branch_facts.h"
#include "storage/durable/durable_runtime.h"
#include "storage/runtime/wal_growth_policy.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/reclaim/reclaim_runners.h"
#include "storage/checkpoint/retention.h"
#include "storage/errors/api_conversions.h"

namespace velmor::storage {
namespace {

using RequestKind = MaintenanceRequestKind;

// Whether a request must, must not or may name a branch. For the optional kinds, leaving the
// branch out means the whole database.
enum class Scope { Required, Forbidden, Optional };

// Required is what allows the code for those kinds to dereference `request.branch` without testing
// it again. Moving a kind to Optional means adding such a test wherever its branch is read.
Scope scope_rule(RequestKind kind) {
  switch (kind) {
    case RequestKind::Checkpoint:
    case RequestKind::Repair: return Scope::Optional;
    case RequestKind::Flush:
    case RequestKind::Compaction:
    case RequestKind::Materialization:
    case RequestKind::Reclaim:
    case RequestKind::Purge: return Scope::Required;
    case RequestKind::Retention:
    case RequestKind::SnapshotPruning:
    case RequestKind::Quarantine:
    case RequestKind::WalGrowthPolicy: return Scope::Forbidden;
  }
  // Reached only by a value outside the listed kinds; the switch has no default, so a compiler can
  // warn when a new kind is left out.
  return Scope::Optional;
}

// The cache runtime's answer to a kind only durable storage has.
std::optional<std::string_view> cache_unsupported_text(RequestKind kind) {
  switch (kind) {
    case RequestKind::Checkpoint: return "cache runtime does not support durable checkpoint maintenance";
    case RequestKind::Retention: return "cache runtime does not support durable retention maintenance";
    case RequestKind::SnapshotPruning: return "cache runtime does not support durable snapshot pruning maintenance";
    case RequestKind::Reclaim: return "cache runtime does not support durable reclaim maintenance";
    case RequestKind::Quarantine: return "cache runtime does not support durable quarantine maintenance";
    case RequestKind::Purge: return "cache runtime does not support durable purge maintenance";
    case RequestKind::Repair: return "cache runtime does not support quarantine repair maintenance";
    // Flush, compaction, materialization and the WAL growth policy get no text, which lets a cache
    // runtime go on to the shared switch. The texts above also keep a cache runtime away from the
    // quarantine, purge and repair cases, which dereference the durable runtime unchecked.
    default: return std::nullopt;
  }
}

// The answer when no pass ran: outcome Nothing and a message saying why. The checkpoint report
// also starts from it and then replaces the outcome.
MaintenanceReport fixed_report(const MaintenanceRequest& request, std::string_view message) {
  MaintenanceReport r;
  r.message = message;
  r.branch = request.branch;
  r.outcome = MaintenanceOutcome::Nothing;
  r.kind = request.kind;
  return r;
}

// The message starts as the text for the outcome kind and is kept for everything except a
// published checkpoint, whose report carries no message. Outcome kinds not named in the switch
// count as Failed, so a new harmless kind needs a case of its own.
MaintenanceReport checkpoint_maintenance_report(const MaintenanceRequest& request, const CheckpointReport& ran) {
  MaintenanceReport r = fixed_report(request, checkpoint_outcome_message(ran.kind));
  switch (ran.kind) {
    case CheckpointOutcomeKind::Published: r.outcome = MaintenanceOutcome::Reclaimed; r.message.reset(); break;
    case CheckpointOutcomeKind::NoVisibleRows:
    case CheckpointOutcomeKind::DeferredInheritedLayers:
    case CheckpointOutcomeKind::DeferredDeltaCap: r.outcome = MaintenanceOutcome::Deferred; break;
    default: r.outcome = MaintenanceOutcome::Failed; break;
  }
  // Listed whenever the run names a snapshot object, whatever the outcome; only `state_changes`
  // and `checkpoint_published` depend on publication.
  if (ran.snapshot_object) {
    r.objects_affected = 1;
    r.objects.push_back(ran.snapshot_object->text());
  }
  r.state_changes = ran.kind == CheckpointOutcomeKind::Published ? 1 : 0;
  r.checkpoint_published = ran.kind == CheckpointOutcomeKind::Published;
  if (ran.checkpoint_version) {
    // The order is snapshot id, checkpoint version, row count. A run with version 40 and 12 rows
    // but no snapshot id gives {0, 40, 12}, so a 0 in the first place can mean that there was no
    // id.
    r.checkpoint = std::array<std::uint64_t, 3>{ran.snapshot_id.value_or(0), *ran.checkpoint_version, ran.row_count};
  }
  if (ran.error) {
    // An error without an API code leaves both fields at their defaults; the outcome set above
    // still shows how the run ended.
    if (auto code = storage_api_error_code(&*ran.error)) {
      r.error_code = code->first;
      r.error_class = static_cast<std::uint8_t>(code->second);
    }
  }
  return r;
}

std::unexpected<StorageApiError> converted(LifecycleError e) {
  return std::unexpected(storage_api_error_from_lifecycle(std::move(e)));
}

// Rotates the branch's active table, flushes the branch, and then may run one compaction of its
// level 0 before answering. The caller must have checked that the request names a branch.
std::expected<MaintenanceReport, StorageApiError> flush(const StorageRuntime& runtime, const RuntimeShell& shell,
                                                        const MaintenanceRequest& request) {
  const BranchId branch = *request.branch;
  const std::string name = "storage-boundary-flush-" + branch.to_string();
  auto flushed = with_runtime_parts(shell, [&](DurableRuntime* durable,
                                               CacheRuntime& r) -> std::expected<MaintenancePassReport, LifecycleError> {
    // Rotation comes before the flush on either kind of runtime, so that the flush can take the
    // rows the active table held. If it fails, nothing is flushed.
    if (auto ok = rotate_cache_active_table(r, branch); !ok) return std::unexpected(ok.error());
    if (durable != nullptr) return flush_branch_for_runtime(*durable, r, branch);
    return flush_cache_branch(r, CacheFlushRequest{branch, name, name});
  });
  if (!flushed) return converted(std::move(flushed.error()));

  // Follow-up compaction of level 0 when the seeded branch's pressure asks for
  // it on the flushed branch; the cache runtime's pressure proposes none.
  auto follow_up = with_cache_runtime(shell, [&](CacheRuntime& r) -> std::optional<MaintenanceTaskRequest> {
    // Pressure is read for the seeded branch, not for the flushed one. The task it proposes is
    // used only if it is a level 0 compaction scoped to the flushed branch, so a flush of any
    // other branch normally ends without a follow-up.
    auto pressure = cache_pressure_branch_state(r, r.seeded_branch);
    if (!pressure) return std::nullopt;  // no assessment, no follow-up: the flush itself stands
    return pressure->task;
  });
  if (follow_up && follow_up->kind == MaintenanceTaskKind::Compaction &&
      follow_up->scope.tag == MaintenanceScope::Tag::TableLevel && follow_up->scope.level == 0 &&
      follow_up->scope.branch == branch) {
    auto ran = with_cache_runtime(shell, [&](CacheRuntime& r) -> std::expected<std::optional<MaintenancePassReport>, LifecycleError> {
      // A new task is built from the branch and level 0 instead of passing on the proposed one.
      // Running it by its id gives this request the result of that task.
      auto id = enqueue_cache_runtime_task(r, new_compaction_task(branch, 0));
      if (!id) return std::unexpected(id.error());
      return run_queued_cache_task(r, *id);
    });
    if (!ran) return converted(std::move(ran.error()));
    // The flush has already run by now, so an error from here on does not mean that the branch was
    // left unflushed.
    if (!*ran) {
      return std::unexpected(StorageApiError{StorageApiError::InvalidRuntimeState{"flush follow-up compaction task was not runnable"}});
    }
    // Depends on the numeric order of MaintenanceOutcome: values 0 and 1 are accepted, 2 and above
    // turn the request into an error. Reordering that enum changes which follow-ups pass.
    if (static_cast<std::uint8_t>((*ran)->outcome) >= 2) {
      return std::unexpected(StorageApiError{StorageApiError::InvalidRuntimeState{"flush follow-up compaction did not complete"}});
    }
  }
  (void)runtime;
  // Only the flush is reported; objects and bytes handled by the follow-up compaction are not
  // added in.
  return build_maintenance_report(request, *flushed);
}

// The WAL growth policy: evaluated on a durable runtime (which may queue a
// WAL-truncating checkpoint and wake the workers for it); a cache runtime
// has no WAL, so the policy does not apply there.
std::expected<MaintenanceReport, StorageApiError> wal_growth_policy_report(const RuntimeShell& shell,
                                                                           const MaintenanceRequest& request) {
  MaintenanceReport r;
  WalGrowthReport growth;
  auto evaluated = with_runtime_parts(shell, [&](DurableRuntime* durable, CacheRuntime& core)
                                                 -> std::expected<std::optional<CheckpointPolicyEvaluation>, LifecycleError> {
    // An empty optional inside a successful result marks a cache runtime, which keeps "does not
    // apply" apart from an evaluation that failed.
    if (durable == nullptr) return std::optional<CheckpointPolicyEvaluation>{};
    auto done = evaluate_checkpoint_policy(*durable, core);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::optional<CheckpointPolicyEvaluation>{std::move(*done)};
  });
  if (!evaluated) return converted(std::move(evaluated.error()));
  if (*evaluated) {
    const CheckpointPolicyEvaluation& e = **evaluated;
    growth.decision = e.decision;
    growth.trigger = e.trigger;
    growth.figures = e.figures;
    // A failure recorded within the evaluation does not fail the request. Its code goes into the
    // growth record and also into the report's general error fields, for callers that read only
    // those.
    if (e.failure) {
      growth.failure_present = true;
      if (auto code = storage_api_error_code(&*e.failure)) {
        growth.error_code = code->first;
        growth.error_class = code->second;
        r.error_code = code->first;
        r.error_class = static_cast<std::uint8_t>(code->second);
      }
    }
    if (e.decision == WalGrowthDecision::QueuedNew || e.decision == WalGrowthDecision::QueuedCoalesced) {
      wake_background_worker(shell, kWakeAfterRequest);
    }
    // Every decision except Deferred is reported as Reclaimed, as is the cache runtime's answer
    // below. Here that outcome says that the policy was evaluated, not that log space was freed:
    // `bytes_reclaimed` is not set.
    const bool deferred = e.decision == WalGrowthDecision::Deferred;
    r.outcome = deferred ? MaintenanceOutcome::Nothing : MaintenanceOutcome::Reclaimed;
    if (deferred && e.deferred_step && e.deferred_step->deferral) r.message = e.deferred_step->deferral->view();
    // Runs after the deferral text is set, so the reason of an invalid lifecycle state replaces
    // that text when both are present.
    if (deferred && e.failure) {
      if (const auto* state = e.failure->get_if<LifecycleError::InvalidLifecycleState>()) r.message = state->reason.view();
    }
  } else {
    r.outcome = MaintenanceOutcome::Reclaimed;
  }
  // Attached on a cache runtime too, where the growth record still holds its default values.
  r.wal_growth = growth;
  r.branch = request.branch;
  r.kind = request.kind;
  return r;
}

}  // namespace

// Turns the figures of a finished pass into the public report. The pass decides the outcome
// itself: an error adds its code and class but does not change the outcome, and a message appears
// only when the pass gave a deferral.
MaintenanceReport build_maintenance_report(const MaintenanceRequest& request, const MaintenancePassReport& pass) {
  MaintenanceReport r;
  r.objects = pass.objects;
  if (pass.deferral) r.message = pass.deferral->view();
  r.objects_affected = pass.objects_affected;
  r.bytes_reclaimed = pass.bytes_reclaimed;
  r.state_changes = pass.state_changes;
  r.outcome = pass.outcome;
  if (pass.error) {
    if (auto code = storage_api_error_code(&*pass.error)) {
      r.error_code = code->first;
      r.error_class = static_cast<std::uint8_t>(code->second);
    }
  }
  r.branch = request.branch;
  r.kind = request.kind;
  return r;
}

// All checks come before any work, in the order open state, scope, nil branch id, branch lookup. A
// request refused by one of them has changed nothing.
std::expected<MaintenanceReport, StorageApiError> run_maintenance(const StorageRuntime& runtime,
                                                                  const MaintenanceRequest& request) {
  auto shell = open_check(runtime, kMaintenanceNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  const Scope rule = scope_rule(request.kind);
  // For example, a flush without a branch is refused, and so is retention with one; a checkpoint
  // passes either way.
  if ((rule == Scope::Required && !request.branch) || (rule == Scope::Forbidden && request.branch)) {
    return invalid_api_argument("scope", "maintenance task does not support the requested scope");
  }
  // Repair is left out on purpose of the lookup: its branch id must not be nil, but the runtime
  // need not know the branch. The kinds missing from both tests can no longer carry a branch here.
  const bool looked_up = request.kind == RequestKind::Checkpoint || request.kind == RequestKind::Flush || request.kind == RequestKind::Compaction ||
                         request.kind == RequestKind::Materialization || request.kind == RequestKind::Reclaim || request.kind == RequestKind::Purge;
  if (request.branch && (looked_up || request.kind == RequestKind::Repair)) {
    if (request.branch->is_nil()) return invalid_api_argument("branch_id", "branch id must not be all zero");
    if (looked_up) {
      if (auto found = find_runtime_branch(runtime, *request.branch); !found) return std::unexpected(found.error());
    }
  }

  // Starts as an error, so that a kind handled by no path below cannot be answered as a success.
  // Each path that runs replaces it.
  std::expected<MaintenanceReport, StorageApiError> report = std::unexpected(StorageApiError{StorageApiError::WriterLockHeld{}});
  // The paths below that dereference the durable runtime without a null test rely on this flag,
  // directly or through the cache texts.
  const bool durable_kind = (*shell)->runtime->durability() != Durability::NotDurable;
  if (durable_kind && request.kind == RequestKind::Checkpoint) {
    // The database checkpoint (also the creation proof): the snapshot of
    // every branch, published with manifest/current pointing at it. Asked
    // for for the whole database, the WAL segments it covers go at once, as
    // a checkpoint asked for by name is expected to shrink the log; asked
    // for on behalf of a branch, the log is left to its own truncation.
    // A background checkpoint still writing its snapshot, or a background
    // snapshot pruning still deleting, finishes first.
    std::optional<std::expected<CheckpointReport, LifecycleError>> done;
    // Remembers whether this request is registered as waiting, so that begin and end are called
    // once each. If publication is held on three tries and free on the fourth, the first try
    // begins the wait, the next two change nothing, and the fourth ends it and runs the
    // checkpoint.
    bool waiting = false;
    while (!done) {
      done = with_runtime_parts(**shell, [&](DurableRuntime* durable, CacheRuntime& core) {
        const bool held = durable->checkpoint.publication_held();
        if (held != waiting) {
          waiting = held;
          held ? durable->checkpoint.begin_waiting() : durable->checkpoint.end_waiting();
        }
        return held ? std::nullopt
                    : std::optional(run_checkpoint_request(*durable, core, request.branch, !request.branch.has_value()));
      });
      // The pause lies outside the call into the runtime, so this thread is not inside it while
      // the other publication finishes.
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto& ran = *done;
    // Only a checkpoint that could not be run is an error here; one that ran and was deferred or
    // failed is answered as a report.
    if (!ran) return converted(std::move(ran.error()));
    report = checkpoint_maintenance_report(request, *ran);
  } else if (durable_kind && (request.kind == RequestKind::Retention || request.kind == RequestKind::SnapshotPruning ||
                              request.kind == RequestKind::Reclaim)) {
    // Under a retention proof: snapshots superseded (all but the newest),
    // with the WAL and the quarantine left to their own passes; or, for a
    // reclaim, the mark step over the table objects, whose quarantine pass
    // it queues.
    const ReclaimScope scope = request.kind == RequestKind::Retention ? ReclaimScope{ReclaimScope::Tag::Global, BranchId{}}
                               : request.kind == RequestKind::Reclaim
                                   ? ReclaimScope{ReclaimScope::Tag::TableObjects, *request.branch}
                                   : ReclaimScope{ReclaimScope::Tag::SnapshotObjects, BranchId{}};
    const RetentionRequest retention{1, scope, 0, true};
    auto ran = with_runtime_parts(**shell, [&](DurableRuntime* durable, CacheRuntime& core)
                                               -> std::expected<MaintenancePassReport, LifecycleError> {
      if (request.kind != RequestKind::SnapshotPruning) return run_retention_request(*durable, core, retention);
      // The retention request checks the lifecycle itself; the pruning
      // step is also run by a checkpoint that is closing the database.
      if (auto open = admit_open_operation(core.lifecycle); !open) return std::unexpected(std::move(open.error()));
      return run_snapshot_pruning_request(*durable, core, retention);
    });
    if (!ran) return converted(std::move(ran.error()));
    report = build_maintenance_report(request, *ran);
  } else if (auto text = durable_kind ? std::nullopt : cache_unsupported_text(request.kind)) {
    // An unsupported kind is a successful call with outcome Nothing, so callers must read the
    // message to tell it from a pass that found no work.
    report = fixed_report(request, *text);
  } else {
    // Checkpoint, retention, snapshot pruning and reclaim never arrive here: a durable runtime
    // handled them above and a cache runtime answered with its text.
    switch (request.kind) {
      case RequestKind::Flush: report = flush(runtime, **shell, request); break;
      case RequestKind::Compaction: {
        const BranchId branch = *request.branch;
        const std::string identity = "storage-boundary-compaction-" + branch.to_string();
        auto drained = with_runtime_parts(**shell, [&](DurableRuntime* durable, CacheRuntime& r) {
          // The durable drain is given a pass limit and may therefore stop with compaction work
          // left; the wake at the end covers tasks still queued.
          if (durable != nullptr) {
            return compact_durable_branch(*durable, r, branch, CompactionRunMode::Drain, identity,
                                          kCompactionDrainPassLimit);
          }
          return run_cache_compaction_drain_now(r, branch, identity);
        });
        if (!drained) return converted(std::move(drained.error()));
        report = build_maintenance_report(request, *drained);
        break;
      }
      case RequestKind::Materialization: {
        auto ran = with_runtime_parts(**shell, [&](DurableRuntime* durable, CacheRuntime& r) -> std::expected<std::optional<MaintenancePassReport>, LifecycleError> {
          // Queued first and then run by id, so the request answers for its own task and not for
          // whichever one is next. An empty result means that the task did not run, which is
          // reported as deferred.
          auto id = enqueue_cache_runtime_task(r, new_materialization_task(*request.branch, std::nullopt));
          if (!id) return std::unexpected(id.error());
          if (durable != nullptr) return run_queued_durable_materialization(*durable, r, *id);
          return run_queued_cache_task(r, *id);
        });
        if (!ran) return converted(std::move(ran.error()));
        report = *ran ? build_maintenance_report(request, **ran)
                      : fixed_report(request, "materialization maintenance was deferred");
        break;
      }
      case RequestKind::Quarantine:
      case RequestKind::Purge:
      case RequestKind::Repair: {
        // Queued like the idle passes' tasks and run at once; a quarantine
        // pass leaves its purge task queued for the next one.
        MaintenanceTaskRequest task = request.kind == RequestKind::Quarantine ? new_quarantine_task()
                                      : request.kind == RequestKind::Purge    ? new_purge_task(*request.branch)
                                                                    : request.branch ? new_repair_task(*request.branch)
                                                                    : new_global_repair_task();
        auto ran = with_runtime_parts(**shell, [&](DurableRuntime* durable, CacheRuntime& core) -> std::expected<std::optional<MaintenancePassReport>, LifecycleError> {
          // Goes straight to the core's queue, with the lifecycle and the ledger passed in; a
          // refusal to queue ends the request before any pass runs.
          auto id = core.queue.enqueue(task, core.lifecycle, *core.ledger);
          if (!id) return std::unexpected(id.error());
          return run_queued_reclaim_task(*durable, core, *id);
        });
        if (!ran) return converted(std::move(ran.error()));
        report = *ran ? build_maintenance_report(request, **ran)
                      : fixed_report(request, request.kind == RequestKind::Quarantine ? "quarantine maintenance was deferred"
                                              : request.kind == RequestKind::Purge    ? "purge maintenance was deferred"
                                                                            : "repair maintenance was deferred");
        // The failure text only fills an empty message: a deferral reason already taken from the
        // pass is kept.
        if (*ran && (*ran)->failure_message && !report->message) report->message = (*ran)->failure_message->view();
        break;
      }
      case RequestKind::WalGrowthPolicy: {
        auto evaluated = wal_growth_policy_report(**shell, request);
        if (!evaluated) return std::unexpected(std::move(evaluated.error()));
        report = std::move(*evaluated);
        break;
      }
      default: break;
    }
  }
  // Only an error stops here. A report whose outcome is Failed goes on, since its pass may still
  // have changed tables before it failed.
  if (!report) return report;
  // A pass may have changed the tables: the branch facts and the write
  // throttle follow at once.
  if (durable_kind) {
    with_runtime_parts(**shell, [](DurableRuntime* durable, CacheRuntime& core) {
      if (durable != nullptr) refresh_all_branch_facts(*durable, core);
    });
  }

  // Read after the pass and the refresh, so the count covers tasks they left behind. If the status
  // cannot be read, its error is returned in place of the finished report, although the pass has
  // run.
  auto status = maintenance_status(runtime);
  if (!status) return std::unexpected(status.error());
  // A due sweep is work for the workers too, though no task of it is queued
  // yet: a compaction run here leaves its inputs for one, and without this
  // wake they would wait for the next commit. Inline, a pass run here would
  // sweep on the caller's thread before the caller saw the request's own
  // effects; the caller's next request or commit runs it instead.
  const bool workers = (*shell)->maintenance && !(*shell)->maintenance->inline_mode;
  const bool sweep_due = durable_kind && workers && with_runtime_parts(**shell, [](DurableRuntime*, CacheRuntime& core) {
    return core.queue.sweep_due();
  });
  // Queued tasks cause a wake in either scheduler mode, a due sweep only with real workers. With
  // no task queued and a sweep due, background workers are woken, while an inline runtime returns
  // without a wake.
  if (status->queued_tasks > 0 || sweep_due) wake_background_worker(**shell, kWakeAfterRequest);
  return report;
}

}  // namespace velmor::storage
