#include "storage/durable/durable_compaction.h"

#include "storage/compaction/streamed_rewrite_output.h"

#include <algorithm>

#include "core/log.h"
#include "core/saturating.h"
#include "storage/cache/cache_compaction.h"
#include "storage/cache/task_queueing.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/names/object_layout.h"
#include "storage/lifecycle/background/inflight_table_objects.h"
#include "storage/table/memory_arena.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

std::string task_seed(const BranchId& branch) { return "maintenance-compaction-" + branch_id_plain_hex(branch); }

void log_failure(const BranchId& branch, const MaintenancePassReport& report) {
  if (!report.error) return;
  log_event(LogLevel::Warn, "velmor_storage::lifecycle::compaction", "compaction did not complete",
            {{"branch", branch.to_string()}, {"reason", report.error->message()}});
}

bool has_scored_candidate(const CacheRuntime& core, const BranchId& branch) {
  const BranchRegistryEntry* entry = find_registry_entry(core.registry, branch);
  return entry != nullptr && !entry->descriptor.deleted && entry->state && strongest_level_candidate(*entry->state);
}


// How a durable branch's compaction outputs become tables and are
// installed. `guard` (optional) registers each output object before it is
// written, so a sweep running meanwhile spares it.
CompactionRunHooks durable_compaction_hooks(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch,
                                            InflightGuard* guard) {
  CompactionRunHooks hooks;
  set_retained_history_proof(hooks, core);
  const std::uint64_t limit = core.ledger->budget().generated_artifact_bytes;
  if (limit != 0) hooks.artifact_limit = limit;
  hooks.io_byte_budget = core.facts.config.compaction_max_bytes_per_task;
  const RewriteTableSource source{durable.backend, core.block_cache};
  const StorageBudgetLedger* budget = core.ledger.get();
  hooks.publish = [source, budget, branch, guard](const TableArtifact& artifact,
                                                  BranchLevel level) -> std::expected<PublishedRewriteTable, LifecycleError> {
    // Never over an object a sweep is moving (see the flush).
    if (guard != nullptr) {
      if (auto ok = retain_rewrite_output_name(*guard, branch, level, artifact.facts.object.text()); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    return publish_rewrite_artifact(branch, level, source, artifact, std::nullopt, budget);
  };
  // Outputs below level 0 go to their objects as they are built, so they
  // can be larger than the generated-artifact pool; the object is
  // registered before it is created, so a sweep spares it while it is
  // written.
  hooks.open_output = [backend = durable.backend, branch, guard](
                          const std::string& identity,
                          BranchLevel level) -> std::expected<std::shared_ptr<RewriteOutputStream>, LifecycleError> {
    auto name = table_data_object_name(branch.to_string(), level, identity);
    if (!name) return std::shared_ptr<RewriteOutputStream>{};
    if (guard != nullptr && !retain_inflight_table_object(*guard, std::string(name->text()))) {
      return std::unexpected(LifecycleError{LifecycleError::RewriteOutputRacedSweep{std::move(*name)}});
    }
    return open_streamed_table_object(backend, *name);
  };
  hooks.install = [&durable, &core](BranchState& s,
                                    PreparedCompactionOutputs prepared) -> std::expected<TableRewriteResult, LifecycleError> {
    std::vector<std::pair<Bytes, std::uint64_t>> charges;
    if (prepared.outputs) {
      for (const auto& o : prepared.outputs.value()) charges.emplace_back(o.table.identity, o.reader_charge_bytes);
    }
    auto result = publish_compaction_outputs(s, durable.table_catalog, std::move(prepared), *durable.backend);
    if (!result) return result;
    for (auto& [identity, charge] : charges) core.flushed_table_bytes.set(identity, charge);
    return result;
  };
  return hooks;
}

// What a run adds to the reclaim backlog, which counts replaced objects and
// calls a sweep under load once it is high. Streamed outputs are much larger
// than those built in memory, so each replaced object may be many of the
// latter's bytes: the bytes read count as well, in units of an in-memory
// output (half the generated-artifact pool), so the bytes waiting for a sweep
// stay as bounded as they were.
std::uint64_t reclaim_backlog_units(const CacheRuntime& core, std::uint64_t objects, std::uint64_t bytes_read) {
  const std::uint64_t unit = core.ledger->budget().generated_artifact_bytes / 2;
  if (unit == 0) return objects;
  return std::max(objects, bytes_read / unit);
}

// After a run, under the mutex: the replaced tables' charges go, the branch
// table manifest lists the outputs instead of the inputs (the input objects
// stay until the reclaim sweep finds them unreferenced), the view is
// republished. With `release`, the manifest is written with the mutex let
// go; the view is published first, so readers and commits see the outputs
// meanwhile.
//
// `outputs_listed` says a staging after the run's last step already listed
// its outputs: nothing is left to write. `backlog_noted` is what the run's
// steps already added to the reclaim backlog.
std::expected<MaintenancePassReport, LifecycleError> finish_durable_compaction(
    DurableRuntime& durable, CacheRuntime& core, const BranchId& branch,
    std::expected<CompactionRunTotals, LifecycleError> totals, const MutexRelease* release = nullptr,
    bool outputs_listed = false, std::uint64_t backlog_noted = 0) {
  if (totals) {
    const std::optional<TableReferenceRegistry> references = cache_table_references(core);
    for (const Bytes& identity : totals->removed) {
      if (!table_still_referenced(references, identity)) core.flushed_table_bytes.erase(identity);
    }
  }
  std::optional<LifecycleError> staging_error;
  const bool stage = totals && totals->operations_completed > 0;
  const bool write_manifest = stage && !outputs_listed;
  if (release != nullptr) {
    cache_branch_state(core, branch);
    refresh_held_mutable_bytes(core);
  }
  // A close that went ahead while outputs were being built has published
  // its own manifests; nothing is written after it.
  if (stage && !durable.closed) {
    if (BranchRegistryEntry* entry = find_registry_entry(core.registry, branch);
        write_manifest && entry != nullptr && !entry->descriptor.deleted && entry->state) {
      if (release != nullptr) {
        auto staged = stage_table_manifest_released(*entry->state, *durable.backend, durable.table_catalog,
                                                    core.ledger.get(), *release);
        if (!staged) staging_error = std::move(staged.error());
      } else if (auto staged =
                     stage_table_manifest(*entry->state, *durable.backend, durable.table_catalog, core.ledger.get());
                 !staged) {
        staging_error = std::move(staged.error());
      }
      // Another publication of the branch holds its slot: the staging step
      // writes the manifest listing the outputs once it is free.
      if (staging_error && is_publish_slot_busy(*staging_error)) {
        defer_table_manifest_staging(durable.flush, branch);
        staging_error.reset();
      }
    }
    const std::uint64_t units = reclaim_backlog_units(core, totals->removed.size(), totals->bytes_read);
    core.queue.note_reclaim_backlog(units > backlog_noted ? units - backlog_noted : 0);
  }
  if (release == nullptr) {
    cache_branch_state(core, branch);
    refresh_held_mutable_bytes(core);
  }
  if (!totals) return std::unexpected(totals.error());
  MaintenancePassReport report = compaction_run_report(*totals);
  if (staging_error) {
    report = rewrite_manifest_needs_recovery(std::move(report), std::move(*staging_error));
    escalate_recovery_health(core.health, report.observed_health);
  }
  return report;
}

}  // namespace

std::expected<MaintenancePassReport, LifecycleError> compact_durable_branch(DurableRuntime& durable, CacheRuntime& core,
                                                                           const BranchId& branch,
                                                                           CompactionRunMode mode,
                                                                           const std::string& seed,
                                                                           std::uint64_t max_steps) {
  if (!branch_flushes_durably(core, branch)) return run_cache_compaction(core, branch, mode, seed, max_steps);
  if (auto ok = admit_open_operation(core.lifecycle); !ok) return std::unexpected(ok.error());
  auto entry = registry_branch_entry(core.registry, branch);
  if (!entry) return std::unexpected(entry.error());
  auto state = registry_branch_entry_for_generation(core.registry, branch, entry->descriptor->generation);
  if (!state) return std::unexpected(state.error());
  const CompactionRunHooks hooks = durable_compaction_hooks(durable, core, branch, nullptr);
  // A drain names its branch: the state it was handed must be that branch's.
  auto totals = mode == CompactionRunMode::Drain
                    ? run_compaction_drain(**state, CompactionDrainRequest{seed, branch, max_steps}, hooks)
                    : run_compaction_steps(**state, mode, seed, hooks, max_steps);
  return finish_durable_compaction(durable, core, branch, std::move(totals));
}

std::expected<MaintenancePassReport, LifecycleError> compact_durable_branch_unlocked(
    DurableRuntime& durable, CacheRuntime& core, const BranchId& branch, std::uint64_t max_steps,
    const MutexRelease& release, const std::function<bool()>& stop) {
  if (!branch_flushes_durably(core, branch)) {
    return run_cache_compaction_unlocked(core, branch, max_steps, release, stop,
                                         [&core, branch] { return !branch_flushes_durably(core, branch); });
  }
  if (auto ok = admit_open_operation(core.lifecycle); !ok) return std::unexpected(ok.error());
  auto entry = registry_branch_entry(core.registry, branch);
  if (!entry) return std::unexpected(entry.error());
  const std::uint64_t generation = entry->descriptor->generation;
  // A second run may go on beside one already building, over other levels:
  // level 0 keeps draining while a deeper step takes seconds.
  auto marked = mark_shared_compacting_branch(core.compacting_branches, branch);
  if (!marked) return pass_report(MaintenanceOutcome::Nothing);
  // Outputs stay registered until the manifest staged after the run lists
  // them (or, discarded, until the sweep may take them).
  InflightGuard outputs(durable.reclaim.inflight);
  SplitCompactionHooks hooks;
  hooks.level_claims = &core.compacting_branches;
  // Background workers settle what no pressure asks for (keys one level
  // shares with a deeper one keep a count from the tables' facts), and only
  // while no flush waits or runs and no other run compacts the branch:
  // writers wait for flushes and for level 0, never for this. Run inline, on
  // a committing thread, a run does only what pressure asks.
  if (core.background_workers > 0) {
    hooks.overlap_debt_pace = [&core, branch]() -> std::optional<OverlapDebtPace> {
      auto flush = [](const auto& t) { return t.request.kind == MaintenanceTaskKind::Flush; };
      const auto& pending = core.queue.pending();
      const auto& active = core.queue.active();
      if (std::any_of(pending.begin(), pending.end(), flush) || std::any_of(active.begin(), active.end(), flush) ||
          core.compacting_branches.run_count(branch) > 1) {
        return std::nullopt;
      }
      return overlap_debt_pace(core);
    };
  }
  hooks.run = durable_compaction_hooks(durable, core, branch, &outputs);
  hooks.state_checked_out = [&core, branch] {
    const auto& out = core.registry.checked_out;
    return std::find(out.begin(), out.end(), branch) != out.end();
  };
  hooks.live_state = [&durable, &core, branch, generation]() -> BranchState* {
    if (durable.closed || !branch_flushes_durably(core, branch)) return nullptr;
    return live_compaction_state(core.registry, branch, generation);
  };
  hooks.discard = [](const std::vector<PublishedRewriteTable>&) {
    // Never in the catalog nor in a manifest: once the guard lets them go,
    // the sweep finds them unreferenced.
  };
  // A close stops a step being built rather than wait for it: the workers'
  // shutdown has a quarter of a second, and a step over large tables takes
  // seconds. Only the stop is asked off the mutex (an atomic flag), never
  // the runtime's queue.
  hooks.run.stop_build = stop;
  // What an abandoned step published is named by no state, catalog or
  // manifest, and the guard keeps sweeps off it: it goes now, one batch with
  // one directory sync, rather than wait for the next session's first idle
  // sweep while it holds the disk. What a failed removal leaves (or a crash
  // before it) is an unreferenced object for that sweep.
  hooks.remove_abandoned = [backend = durable.backend](const std::vector<PublishedRewriteTable>& outputs) {
    std::vector<ObjectName> names;
    for (const PublishedRewriteTable& o : outputs) {
      if (!o.reused && !o.published.reused) names.push_back(ObjectName::from_trusted(o.published.object_name));
    }
    if (!names.empty()) (void)backend->delete_objects(names);
  };
  // Each step's outputs are listed by the branch manifest before the next
  // step is built, rather than once after the run: until a published
  // manifest lists them, a checkpoint copies every row they hold into its
  // snapshot, and the inputs they replace stay in the directory. A staging
  // that fails, or finds the publish slot busy, leaves the outputs to the
  // staging after the run.
  bool outputs_listed = false;
  // What the steps installed since the last listing replaced: once a
  // manifest lists their outputs, nothing references those inputs and a
  // sweep is due at once, rather than after the whole run.
  std::uint64_t replaced_objects = 0;
  std::uint64_t replaced_bytes = 0;
  std::uint64_t backlog_noted = 0;
  hooks.run.install = [&replaced_objects, &replaced_bytes, install = std::move(hooks.run.install)](
                          BranchState& s, PreparedCompactionOutputs prepared) {
    auto result = install(s, std::move(prepared));
    if (result && result->applied) {
      replaced_objects = saturating_add(replaced_objects, result->applied->removed.size());
      replaced_bytes = saturating_add(replaced_bytes, result->bytes_read);
    }
    return result;
  };
  hooks.after_install = [&]() -> bool {
    outputs_listed = false;
    if (durable.closed) return false;
    BranchRegistryEntry* entry = find_registry_entry(core.registry, branch);
    if (entry == nullptr || entry->descriptor.deleted || !entry->state) return false;
    // Readers see the outputs while the manifest is written.
    cache_branch_state(core, branch);
    refresh_held_mutable_bytes(core);
    auto staged =
        stage_table_manifest_released(*entry->state, *durable.backend, durable.table_catalog, core.ledger.get(), release);
    if (!staged) return is_publish_slot_busy(staged.error());
    outputs_listed = true;
    if (replaced_objects > 0) {
      const std::uint64_t units = reclaim_backlog_units(core, replaced_objects, replaced_bytes);
      core.queue.note_reclaim_backlog(units);
      backlog_noted = saturating_add(backlog_noted, units);
      replaced_objects = 0;
      replaced_bytes = 0;
    }
    return true;
  };
  // The outputs stay registered (`outputs`) until the manifest written
  // without the mutex is recorded.
  // A run beside another starts a step only while no other task runs: the
  // workers left stay free for a flush that commits may be waiting for,
  // rather than all of them building long steps, a checkpoint and a sweep.
  const bool beside_another = core.compacting_branches.run_count(branch) > 1;
  const std::function<bool()> yield = [&] {
    return (stop && stop()) || (beside_another && core.queue.active_count() > 2);
  };
  auto totals = run_compaction_steps_unlocked(release, hooks, max_steps, yield);
  if (totals && totals->deferral && totals->deferral->view() == kCompactionStopped) {
    log_event(LogLevel::Info, "velmor_storage::lifecycle::compaction", kCompactionStopped,
              {{"branch", branch.to_string()}});
  }
  // The run's output buffers go back to the system, not to this thread's
  // heap; not while maintenance shuts down (the database is closing): the
  // trim takes up to a tenth of a second that the close waits for, and the
  // runtime's memory goes with it anyway.
  if (!(stop && stop())) release([] { return_free_heap(); });
  return finish_durable_compaction(durable, core, branch, std::move(totals), &release, outputs_listed, backlog_noted);
}

std::expected<MaintenancePassReport, LifecycleError> run_compaction_task(DurableRuntime& durable, CacheRuntime& core,
                                                                        const MaintenanceTaskRequest& task,
                                                                        const MutexRelease* release,
                                                                        const std::function<bool()>& stop) {
  if (task.kind != MaintenanceTaskKind::Compaction) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"maintenance task is not a compaction task"}});
  }
  if (task.scope.tag != MaintenanceScope::Tag::TableLevel) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"compaction task must target a table level"}});
  }
  const BranchRegistryEntry* entry = find_registry_entry(core.registry, task.scope.branch);
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) {
    return std::unexpected(L{L::BranchNotFound{task.scope.branch}});
  }
  if (release != nullptr) {
    return compact_durable_branch_unlocked(durable, core, task.scope.branch, kCompactionStepsPerRun, *release, stop);
  }
  return compact_durable_branch(durable, core, task.scope.branch, CompactionRunMode::Pressure,
                                task_seed(task.scope.branch), kCompactionStepsPerRun);
}

void compact_after_flush(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch) {
  if (!has_scored_candidate(core, branch)) return;
  auto ran = compact_durable_branch(durable, core, branch, CompactionRunMode::Pressure, task_seed(branch),
                                    kCompactionStepsPerRun);
  if (!ran) {
    log_event(LogLevel::Warn, "velmor_storage::lifecycle::compaction", "compaction did not complete",
              {{"branch", branch.to_string()}, {"reason", ran.error().message()}});
    return;
  }
  log_failure(branch, *ran);
}

void queue_prunable_version_compactions(CacheRuntime& core) {
  for (const auto& [id, entry] : core.registry.entries) {
    if (entry.descriptor.deleted || !entry.state || !prunable_version_candidate(*entry.state)) continue;
    (void)enqueue_maintenance_task(core, new_compaction_task(id, 0));
  }
}

namespace {

// The branch's state when its tables are flushed durably, else null.
const BranchState* durable_branch_state(const CacheRuntime& core, const BranchId& branch) {
  const BranchRegistryEntry* entry = find_registry_entry(core.registry, branch);
  if (entry == nullptr || entry->descriptor.deleted || !entry->state || !branch_flushes_durably(core, branch)) {
    return nullptr;
  }
  return entry->state.get();
}

}  // namespace

void queue_overlap_debt_compaction(CacheRuntime& core, const BranchId& branch) {
  const BranchState* state = durable_branch_state(core, branch);
  if (state != nullptr && overlap_debt_candidate(*state, 0, overlap_debt_pace(core))) {
    (void)enqueue_maintenance_task(core, new_compaction_task(branch, 0));
  }
}

OverlapDebtPace overlap_debt_pace(const CacheRuntime& core) {
  return core.quiet_since == core.visible_version.value ? OverlapDebtPace::Quiet : OverlapDebtPace::Paced;
}

bool watch_for_quiet_overlap_debt(CacheRuntime& core) {
  const std::uint64_t now = core.visible_version.value;
  // Quiet already: the compactions queue their own follow-ups, and a pass
  // that changed nothing asks for nothing more until the next commit.
  if (core.quiet_since == now || core.background_workers == 0) return false;
  for (const auto& [id, entry] : core.registry.entries) {
    const BranchState* state = durable_branch_state(core, id);
    if (state != nullptr && overlap_debt_candidate(*state, 0, OverlapDebtPace::Quiet)) {
      core.quiet_watch = now;
      return true;
    }
  }
  core.quiet_watch.reset();
  return false;
}

void settle_overlap_debt_when_quiet(CacheRuntime& core) {
  const std::uint64_t now = core.visible_version.value;
  if (core.quiet_watch != now || core.quiet_since == now) return;
  core.quiet_since = now;
  for (const auto& [id, entry] : core.registry.entries) queue_overlap_debt_compaction(core, id);
}

void compact_cache_after_flush(CacheRuntime& runtime, const BranchId& branch) {
  if (!has_scored_candidate(runtime, branch)) return;
  // A queued task works the backlog off on a worker, building its outputs
  // without the runtime mutex, so the commit that flushed does not wait for
  // a merge of whole levels. The flushing thread compacts itself only once
  // level 0 has piled up well past its trigger: no worker keeps up, or none
  // runs, or the memory budget is nearly charged.
  const BranchRegistryEntry* entry = find_registry_entry(runtime.registry, branch);
  const std::size_t level_zero = entry->state->levels.empty() ? 0 : entry->state->levels[0].size();
  if (cache_work_may_wait_for_workers(runtime) && level_zero < kInlineCompactionLevelZeroTables &&
      enqueue_cache_runtime_task(runtime, new_compaction_task(branch, 0)).has_value()) {
    return;
  }
  auto ran = run_cache_compaction(runtime, branch, CompactionRunMode::Pressure, task_seed(branch), kCompactionStepsPerRun);
  if (!ran) {
    log_event(LogLevel::Warn, "velmor_storage::lifecycle::compaction", "compaction did not complete",
              {{"branch", branch.to_string()}, {"reason", ran.error().message()}});
    return;
  }
  log_failure(branch, *ran);
}

}  // namespace velmor::storage
