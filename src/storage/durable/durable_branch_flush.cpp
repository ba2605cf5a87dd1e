#include "storage/durable/durable_branch_flush.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "core/saturating.h"
#include "storage/keys/byte_order.h"
#include "storage/lifecycle/background/inflight_table_objects.h"
#include "storage/table/memory_arena.h"

#include "storage/branch/materialization_task.h"
#include "storage/branch/compaction_plan.h"
#include "storage/durable/durable_compaction.h"
#include "storage/cache/cache_compaction.h"
#include "storage/flush/durable_flush.h"
#include "storage/durable/flush_watermark.h"
#include "core/log.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/maintenance/pass_completion.h"
#include "storage/cache/task_queueing.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

}  // namespace

bool branch_flushes_durably(const CacheRuntime& core, const BranchId& branch_id) {
  const BranchRegistryEntry* entry = find_registry_entry(core.registry, branch_id);
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) return false;
  return !entry->descriptor.fork_source || core.durable_forks.contains(branch_id);
}

namespace {

bool branch_checked_out(const CacheRuntime& core, const BranchId& branch_id) {
  const auto& out = core.registry.checked_out;
  return std::find(out.begin(), out.end(), branch_id) != out.end();
}

BranchState* live_branch_state(CacheRuntime& core, const BranchId& branch_id) {
  BranchRegistryEntry* entry = find_registry_entry(core.registry, branch_id);
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) return nullptr;
  return entry->state.get();
}

DurableFlushSettings flush_settings(const DurableRuntime& durable, const CacheRuntime& core) {
  return DurableFlushSettings{durable.backend, core.block_cache, core.ledger.get(), core.facts.config.data_block_bytes,
                              false};
}

// The background form: outputs written without a sync, which the staging of
// their manifest does.
DurableFlushSettings background_flush_settings(const DurableRuntime& durable, const CacheRuntime& core) {
  DurableFlushSettings settings = flush_settings(durable, core);
  settings.defer_object_sync = true;
  return settings;
}

// An oldest frozen table without rows leaves the list as if flushed.
FlushPassReport drop_empty_oldest(BranchState& state) {
  const std::uint64_t bytes = state.frozen.back().facts.byte_total;
  state.frozen.pop_back();
  state.frozen_byte_total = state.frozen_byte_total >= bytes ? state.frozen_byte_total - bytes : 0;
  FlushPassReport done;
  done.status = FlushPassStatus::Completed;
  done.state_changes = 1;
  return done;
}

// Installs a built table in place of its frozen table, records the outputs'
// identities and stages the branch's table manifest, or, with `deferred`,
// leaves the staging to the staging step (`stage_due_table_manifests`): a
// commit held back for the frozen table's memory may go on at once.
FlushPassReport install_built_table(DurableRuntime& durable, CacheRuntime& core, BranchState& state,
                                    FlushTableResult built, bool& manifest_staged, bool deferred = false) {
  std::vector<std::pair<Bytes, std::uint64_t>> charges;
  std::vector<std::string> unsynced;
  for (const FlushOutput& o : built.outputs) {
    charges.emplace_back(o.table.identity, o.reader_charge_bytes);
    if (!o.published.synced) unsynced.push_back(o.published.object_name);
  }
  const FlushInstallReport installed = install_flush_result(state, std::move(built));
  FlushPassReport pass = flush_outcome(installed);
  if (!installed.installed) return pass;
  for (auto& [identity, charge] : charges) core.flushed_table_bytes.set(identity, charge);
  // The outputs are durable objects from here on, whatever the staging
  // below does: their identities stay recorded.
  for (const OutputSummary& o : installed.outputs) {
    if (!o.object_name) continue;
    auto recorded = record_durable_table_identity(
        durable.table_catalog, o.identity, *o.object_name,
        DurableTableFacts{o.byte_count, o.row_count, o.commit_min, o.commit_max, o.data_block_count},
        TableProvenance{TableProvenanceKind::Flush, {}, 0});
    if (!recorded) return flush_manifest_needs_recovery(std::move(pass), recorded.error());
  }
  for (const std::string& object : unsynced) note_unsynced_table_object(durable.table_catalog, state.branch_id, object);
  if (deferred) {
    durable.flush.staging_due(state.branch_id);
    if (durable.memory_released) durable.memory_released();
    return pass;
  }
  if (auto staged = stage_table_manifest(state, *durable.backend, durable.table_catalog, core.ledger.get()); !staged) {
    if (is_publish_slot_busy(staged.error())) {
      defer_table_manifest_staging(durable.flush, state.branch_id);
      return pass;
    }
    return flush_manifest_needs_recovery(std::move(pass), staged.error());
  }
  manifest_staged = true;
  return pass;
}

// After a drain: the branch's view is published again and, when a manifest
// was staged, the flush watermark may advance. A watermark failure loses
// nothing (the log still holds every commit above the old one).
void finish_durable_flush(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch_id,
                          bool manifest_staged) {
  cache_branch_state(core, branch_id);
  refresh_held_mutable_bytes(core);
  if (!manifest_staged) return;
  if (auto advanced = advance_flush_watermark(durable, core); !advanced) {
    log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable", "flush watermark was not recorded",
              {{"reason", advanced.error().message()}});
  }
}

}  // namespace

std::expected<FlushDrainTotals, LifecycleError> flush_durable_branch(DurableRuntime& durable, CacheRuntime& core,
                                                                     const BranchId& branch_id,
                                                                     const std::optional<FlushDrainRequest>& identity) {
  BranchState* found = live_branch_state(core, branch_id);
  if (found == nullptr) return std::unexpected(L{L::BranchNotFound{branch_id}});
  BranchState& state = *found;
  auto request = identity ? std::expected<FlushDrainRequest, LifecycleError>(*identity) : flush_table_identity(branch_id);
  if (!request) return std::unexpected(request.error());
  const DurableFlushSettings settings = flush_settings(durable, core);
  const std::uint64_t visible = core.visible_version.value;
  bool manifest_staged = false;

  auto step = [&](const FlushTableRequest& table) -> std::expected<std::optional<FlushPassReport>, LifecycleError> {
    const FrozenTable& oldest = state.frozen.back();
    if (oldest.facts.row_count == 0) return std::optional<FlushPassReport>(drop_empty_oldest(state));
    if (oldest.facts.commit_max.value_or(0) > visible) return std::optional<FlushPassReport>{};
    auto flushed = flush_frozen_table(state, settings, table);
    if (!flushed) return std::unexpected(flushed.error());
    if (!*flushed) return std::optional<FlushPassReport>{};
    return std::optional<FlushPassReport>(install_built_table(durable, core, state, std::move(**flushed), manifest_staged));
  };
  auto totals = run_flush_drain(state, *request, step);
  if (!manifest_staged && (durable.flush.staging_due_for(branch_id) ||
                           branch_has_unsynced_tables(durable.table_catalog, branch_id))) {
    // Tables a background flush installed wait for their manifest: a
    // synchronous flush (close, an explicit request) publishes it now.
    if (auto staged = stage_table_manifest(state, *durable.backend, durable.table_catalog, core.ledger.get()); staged) {
      manifest_staged = true;
    } else if (is_publish_slot_busy(staged.error())) {
      defer_table_manifest_staging(durable.flush, branch_id);
    } else {
      log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable", "table manifest was not staged",
                {{"reason", staged.error().message()}});
    }
  }
  if (manifest_staged) durable.flush.staged(branch_id);
  finish_durable_flush(durable, core, branch_id, manifest_staged);
  return totals;
}

std::expected<FlushDrainTotals, LifecycleError> flush_durable_branch_unlocked(DurableRuntime& durable,
                                                                              CacheRuntime& core,
                                                                              const BranchId& branch_id,
                                                                              const MutexRelease& release,
                                                                              const std::function<bool()>& stop) {
  BranchState* state = live_branch_state(core, branch_id);
  if (state == nullptr) return std::unexpected(L{L::BranchNotFound{branch_id}});
  auto request = flush_table_identity(branch_id);
  if (!request) return std::unexpected(request.error());
  FlushDrainTotals totals;
  if (!durable.flush.try_begin_flushing(branch_id)) {
    // Another flush is writing this branch's oldest table: it drains the rest.
    totals.deferred = 1;
    totals.remaining_frozen = state->frozen.size();
    return totals;
  }
  // Released with the mutex held: the function returns holding it.
  struct FlushingScope {
    FlushState& flush;
    BranchId branch;
    ~FlushingScope() { flush.end_flushing(branch); }
  } flushing{durable.flush, branch_id};
  if (state->frozen.empty()) {
    totals.no_frozen_state = 1;
    return totals;
  }
  bool manifest_staged = false;
  // Only the tables frozen when the drain began: later rotations get a
  // flush task of their own.
  const std::uint64_t limit = state->frozen.size();
  for (std::uint64_t i = 0; i < limit; ++i) {
    if (state == nullptr || state->frozen.empty() || (stop && stop())) break;
    const FlushTableRequest table = drain_table_identity(*request, i);
    if (auto ok = validate_flush_component("table identity seed", table.identity_seed); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = validate_flush_component("table object id", table.object_id); !ok) return std::unexpected(ok.error());
    const FrozenTable& oldest = state->frozen.back();
    if (oldest.facts.row_count == 0) {
      if (!accumulate_flush_outcome(totals, drop_empty_oldest(*state))) break;
      continue;
    }
    if (oldest.facts.commit_max.value_or(0) > core.visible_version.value) break;
    // The table's rows are written from a copy of its entry: the frozen
    // table itself never changes, and commits go on while it is written.
    BranchState one = flush_view_of_oldest(*state);
    // The output's name is registered before it is written and stays so
    // until the state lists it: a sweep meanwhile spares it.
    InflightGuard output(durable.reclaim.inflight);
    DurableFlushSettings settings = background_flush_settings(durable, core);
    settings.inflight = &output;
    // Held again on every way out, a throw included: the caller's
    // completion runs under the mutex.
    std::optional<decltype(flush_frozen_table(one, settings, table))> written;
    release([&] { written.emplace(flush_frozen_table(one, settings, table)); });
    auto& built = *written;
    state = live_branch_state(core, branch_id);
    // A write group applying rows holds the state for a moment: the built
    // table waits for it rather than be dropped (and its frozen table kept).
    for (int wait = 0; state == nullptr && built && *built && branch_checked_out(core, branch_id) && wait < 100;
         ++wait) {
      release([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
      state = live_branch_state(core, branch_id);
    }
    if (!built) {
      if (error_is_sweep_race(built.error())) {
        totals.deferred = saturating_add(totals.deferred, 1);
      } else {
        totals.failed = saturating_add(totals.failed, 1);
        totals.publication_uncertain = true;
      }
      if (!totals.first_error) totals.first_error = std::move(built.error());
      break;
    }
    if (!*built) break;
    // A branch deleted meanwhile leaves its object to the sweep.
    if (state == nullptr) break;
    const bool counted =
        accumulate_flush_outcome(totals, install_built_table(durable, core, *state, std::move(**built), manifest_staged, true));
    state = live_branch_state(core, branch_id);
    if (!counted) break;
  }
  totals.remaining_frozen = state == nullptr ? 0 : state->frozen.size();
  if (totals.remaining_frozen != 0 && totals.failed == 0) totals.deferred = saturating_add(totals.deferred, 1);
  if (state != nullptr) finish_durable_flush(durable, core, branch_id, manifest_staged);
  return totals;
}

void defer_table_manifest_staging(FlushState& flush, const BranchId& branch_id) { flush.staging_due(branch_id); }

bool table_manifest_staging_due(const FlushState& flush) { return flush.staging_ready(); }

bool stage_due_table_manifests(DurableRuntime& durable, CacheRuntime& core, const MutexRelease* release) {
  // The branches due now; one a flush makes due meanwhile waits for the
  // next step, so a step ends even while flushes keep coming.
  std::optional<std::set<BranchId>> begun = durable.flush.try_begin_staging();
  if (!begun) return false;
  struct StagingScope {
    FlushState& flush;
    ~StagingScope() { flush.end_staging(); }
  } running{durable.flush};
  const std::set<BranchId> due = std::move(*begun);
  bool staged = false;
  std::size_t busy = 0;
  for (const BranchId& branch_id : due) {
    BranchState* state = live_branch_state(core, branch_id);
    if (state == nullptr || !branch_flushes_durably(core, branch_id)) continue;
    std::optional<LifecycleError> failure;
    if (release != nullptr) {
      auto done =
          stage_table_manifest_released(*state, *durable.backend, durable.table_catalog, core.ledger.get(), *release);
      if (!done) failure = std::move(done.error());
    } else if (auto done = stage_table_manifest(*state, *durable.backend, durable.table_catalog, core.ledger.get());
               !done) {
      failure = std::move(done.error());
    }
    if (failure && is_publish_slot_busy(*failure)) {
      // Another publication of the branch is writing: tried again by a
      // later step, whose manifest then lists these tables too.
      defer_table_manifest_staging(durable.flush, branch_id);
      ++busy;
      continue;
    }
    if (failure) {
      // The tables stay installed and their rows stay in the log: the
      // next staging of the branch lists them.
      log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable", "table manifest was not staged",
                {{"reason", failure->message()}});
      observe_start_recovery_health(
          core.health, PassResult(maintenance_report_of(flush_manifest_needs_recovery(FlushPassReport{}, *failure))));
      continue;
    }
    staged = true;
  }
  if (staged) {
    if (auto advanced = advance_flush_watermark(durable, core, nullptr, release); !advanced) {
      log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable", "flush watermark was not recorded",
                {{"reason", advanced.error().message()}});
    }
  }
  // Nothing but busy slots: the step made no progress, so the pass that
  // ran it does not spin on it; the holder's own pass or the next wake
  // runs it again.
  return busy == 0 || busy < due.size();
}

std::expected<MaintenancePassReport, LifecycleError> flush_branch_for_runtime(DurableRuntime& durable,
                                                                             CacheRuntime& core,
                                                                             const BranchId& branch_id) {
  if (!branch_flushes_durably(core, branch_id)) {
    const std::string name = "durable-memory-flush-" + branch_id.to_string() + "-v" +
                             std::to_string(core.stamps.last_allocated.value);
    auto flushed = flush_cache_branch(core, CacheFlushRequest{branch_id, name, name});
    if (flushed) compact_cache_after_flush(core, branch_id);
    return flushed;
  }
  if (auto ok = admit_open_operation(core.lifecycle); !ok) return std::unexpected(ok.error());
  auto totals = flush_durable_branch(durable, core, branch_id);
  if (!totals) return std::unexpected(totals.error());
  // Level 0 is merged into deeper levels before its tables pile up.
  compact_after_flush(durable, core, branch_id);
  return maintenance_report_of(flush_drain_outcome(*totals));
}

std::expected<std::vector<BranchDescriptor>, LifecycleError> flush_target_branches(const BranchRegistry& registry,
                                                                                 const MaintenanceScope& scope) {
  std::vector<BranchDescriptor> targets;
  switch (scope.tag) {
    case MaintenanceScope::Tag::Global:
      // A branch whose state another operation holds checked out is not
      // drained by a global flush: that operation installs it again.
      for (const auto& [id, entry] : registry.entries) {
        if (!entry.descriptor.deleted && entry.state) targets.push_back(entry.descriptor);
      }
      return targets;
    case MaintenanceScope::Tag::Branch: {
      const BranchRegistryEntry* entry = find_registry_entry(registry, scope.branch);
      if (entry == nullptr) return std::unexpected(L{L::BranchNotFound{scope.branch}});
      targets.push_back(entry->descriptor);
      return targets;
    }
    default: break;
  }
  return std::unexpected(L{L::MaintenanceTaskFailed{"flush task must target a branch or global scope"}});
}

std::expected<FlushDrainRequest, LifecycleError> validate_flush_drain_task(const MaintenanceTaskRequest& task,
                                                                          const BranchId& branch_id) {
  if (task.kind != MaintenanceTaskKind::Flush) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"maintenance task kind is not flush"}});
  }
  switch (task.scope.tag) {
    case MaintenanceScope::Tag::Global: break;
    case MaintenanceScope::Tag::Branch:
      if (task.scope.branch != branch_id) {
        return std::unexpected(L{L::MaintenanceTaskFailed{"flush drain branch id must match task scope"}});
      }
      break;
    default: return std::unexpected(L{L::MaintenanceTaskFailed{"flush drain task must target a branch or global scope"}});
  }
  return flush_table_identity(branch_id);
}

MaintenancePassReport run_durable_flush_task(DurableRuntime& durable, CacheRuntime& core,
                                             const MaintenanceTaskRequest& task, LockedRuntime* lock,
                                             const std::function<bool()>& stop) {
  auto targets = flush_target_branches(core.registry, task.scope);
  if (!targets) return failed_pass_report(targets.error());
  std::vector<FlushDrainTotals> all;
  for (const BranchDescriptor& target : *targets) {
    const BranchId branch = target.branch_id;
    // Every target is checked before it is drained; the first refusal ends
    // the task, and branches drained before it keep their tables.
    auto identity = validate_flush_drain_task(task, branch);
    if (!identity) return failed_pass_report(identity.error());
    if (!branch_flushes_durably(core, branch)) {
      auto flushed = flush_branch_for_runtime(durable, core, branch);
      if (!flushed) return failed_pass_report(flushed.error());
      continue;
    }
    auto totals = lock != nullptr ? flush_durable_branch_unlocked(durable, core, branch, lock->mutex_release(), stop)
                                  : flush_durable_branch(durable, core, branch, *identity);
    // The flushed table's rows and its output buffer go back to the system;
    // not while maintenance shuts down: the trim takes up to a tenth of a
    // second that the close waits for, and the runtime's memory goes
    // with it anyway.
    if (lock != nullptr && !(stop && stop())) lock->unlocked([] { return_free_heap(); });
    if (!totals) return failed_pass_report(totals.error());
    all.push_back(std::move(*totals));
    // Level 0 is merged into deeper levels by a task of its own, so the
    // flush lane is free again for the next frozen table.
    if (const BranchState* state = live_branch_state(core, branch); state != nullptr && strongest_level_candidate(*state)) {
      (void)enqueue_maintenance_task(core, new_compaction_task(branch, 0));
    } else {
      queue_overlap_debt_compaction(core, branch);
    }
  }
  if (all.empty()) {
    FlushDrainTotals nothing;
    nothing.no_frozen_state = 1;
    all.push_back(nothing);
  }
  return maintenance_report_of(merge_flush_drain_outcomes(all));
}

}  // namespace velmor::storage
