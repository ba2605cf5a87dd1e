/*
 * Flushes a branch's frozen tables into table objects and runs queued maintenance tasks. A wake
 * step picks a pending task and runs it in a lane; a flush task is resolved to branches, and each
 * takes either the durable path or the cache path. On the durable path a drain is given a step
 * that handles the oldest frozen table: write it, install the result, record the output
 * identities, then stage the manifest. The flush watermark is advanced only after a manifest was
 * staged during the drain.
 */
#include "storage/flush/durable_branch_flush.h"

#include "storage/branch/state/compaction/durable_compaction.h"
#include "storage/reclaim/reclaim_runners.h"
#include "storage/flush/durable_flush.h"
#include "storage/flush/flush_watermark.h"
#include "core/log.h"
#include "storage/flush/table_manifest_catalog.h"
#include "storage/lifecycle/maintenance/lane_runner.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

// The provenance kind of a table a flush wrote.
constexpr std::uint8_t kFlushProvenance = 0;

}  // namespace

// A live branch with a fork_source is excluded, and an unknown branch yields false as well, so
// false does not tell the caller that the branch exists.
bool branch_flushes_durably(const CacheRuntime& core, const BranchId& branch_id) {
  const BranchRegistryEntry* entry = find_registry_entry(core.registry, branch_id);
  return entry != nullptr && !entry->descriptor.deleted && entry->state && !entry->descriptor.fork_source;
}

std::expected<FlushDrainTotals, LifecycleError> flush_durable_branch(DurableRuntime& durable, CacheRuntime& core,
                                                                     const BranchId& branch_id) {
  BranchRegistryEntry* entry = find_registry_entry(core.registry, branch_id);
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) {
    return std::unexpected(L{L::BranchNotFound{branch_id}});
  }
  BranchState& state = *entry->state;
  auto request = flush_table_identity(branch_id);
  if (!request) return std::unexpected(request.error());
  const DurableFlushSettings settings{durable.backend, core.block_cache, core.ledger.get(),
                                      core.facts.config.data_block_bytes, false};
  const std::uint64_t visible = core.visible_version.value;
  bool manifest_staged = false;

  auto step = [&](const FlushTableRequest& table) -> std::expected<std::optional<FlushPassReport>, LifecycleError> {
    // Taken from the back, so tables leave the list oldest first. This is a reference into the
    // list and must not be used once the table is removed.
    const FrozenTable& oldest = state.frozen.back();
    if (oldest.facts.row_count == 0) {
      // Nothing to write: the table leaves the list as if flushed.
      const std::uint64_t bytes = oldest.facts.byte_total;
      // The byte count is copied before this call because pop_back destroys the table that oldest
      // refers to.
      state.frozen.pop_back();
      // Clamped at zero because the subtraction is unsigned: 100 less 40 leaves 60, but 30 less 40
      // would wrap to a huge number.
      state.frozen_byte_total = state.frozen_byte_total >= bytes ? state.frozen_byte_total - bytes : 0;
      FlushPassReport done;
      done.status = FlushPassStatus::Completed;
      done.state_changes = 1;
      return std::optional<FlushPassReport>(std::move(done));
    }
    // A table holding a commit above the visible version stays in place: with visible at 10, a
    // commit_max of 12 gives no report, while 10 goes on. A missing commit_max counts as 0 and
    // never holds the table back.
    if (oldest.facts.commit_max.value_or(0) > visible) return std::optional<FlushPassReport>{};
    auto flushed = flush_frozen_table(state, settings, table);
    if (!flushed) return std::unexpected(flushed.error());
    if (!*flushed) return std::optional<FlushPassReport>{};
    // Gathered before the flush result is moved into install_flush_result, since its outputs
    // cannot be relied on afterwards.
    std::vector<std::pair<Bytes, std::uint64_t>> charges;
    for (const FlushOutput& o : (*flushed)->outputs) charges.emplace_back(o.table.identity, o.reader_charge_bytes);
    const FlushInstallReport installed = install_flush_result(state, std::move(**flushed));
    FlushPassReport pass = flush_outcome(installed);
    if (!installed.installed) return std::optional<FlushPassReport>(std::move(pass));
    for (auto& [identity, charge] : charges) core.flushed_table_bytes[identity] = charge;
    // The outputs are durable objects from here on, whatever the staging
    // below does: their identities stay recorded.
    for (const OutputSummary& o : installed.outputs) {
      if (!o.object_name) continue;
      auto recorded = record_durable_table_identity(
          durable.table_catalog, o.identity, *o.object_name,
          DurableTableFacts{o.byte_count, o.row_count, o.commit_min, o.commit_max, o.data_block_count},
          TableProvenance{kFlushProvenance, {}, 0});
      // The install has already happened, so a failure here is returned as a pass that went
      // through flush_manifest_needs_recovery, not as an error. Staging below follows the same
      // rule.
      if (!recorded) return std::optional<FlushPassReport>(flush_manifest_needs_recovery(std::move(pass), recorded.error()));
    }
    auto staged = stage_table_manifest(state, *durable.backend, durable.table_catalog, core.ledger.get());
    if (!staged) return std::optional<FlushPassReport>(flush_manifest_needs_recovery(std::move(pass), staged.error()));
    manifest_staged = true;
    return std::optional<FlushPassReport>(std::move(pass));
  };
  auto totals = run_flush_drain(state, *request, step);
  // This and the refresh below run even when the drain ended in an error, because earlier passes
  // may already have changed the branch.
  cache_branch_state(core, branch_id);
  refresh_held_mutable_bytes(core);
  if (manifest_staged) {
    // The flushed rows may now let the flush watermark advance. A failure
    // loses nothing (the log still holds every commit above the old one).
    if (auto advanced = advance_flush_watermark(durable, core); !advanced) {
      log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable", "flush watermark was not recorded",
                {{"reason", advanced.error().message()}});
    }
  }
  return totals;
}

// Chooses the flush path for one branch. The durable path is admitted against the lifecycle here,
// because flush_durable_branch makes no such check itself.
std::expected<MaintenancePassReport, LifecycleError> flush_branch_for_runtime(DurableRuntime& durable,
                                                                             CacheRuntime& core,
                                                                             const BranchId& branch_id) {
  if (!branch_flushes_durably(core, branch_id)) {
    // The same text fills both name fields of the request; with last_allocated at 7 it ends in
    // "-v7".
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

std::expected<std::vector<BranchId>, LifecycleError> validate_flush_drain_task(const MaintenanceTaskRequest& task,
                                                                              const CacheRuntime& core) {
  if (task.kind != MaintenanceTaskKind::Flush) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"maintenance task kind is not flush"}});
  }
  std::vector<BranchId> branches;
  switch (task.scope.tag) {
    case MaintenanceScope::Tag::Global:
      for (const auto& [id, entry] : core.registry.entries) {
        if (!entry.descriptor.deleted && entry.state) branches.push_back(id);
      }
      return branches;
    case MaintenanceScope::Tag::Branch:
      // A named branch is passed on unchecked, unlike in the global case, so a deleted or unknown
      // one is only noticed when it is flushed.
      branches.push_back(task.scope.branch);
      return branches;
    default:
      return std::unexpected(L{L::MaintenanceTaskFailed{"flush drain task must target a branch or global scope"}});
  }
}

// Branches are flushed one after another and the first failure ends the task. Branches done before
// it stay flushed, but the failed report is built from the error alone and does not carry their
// totals.
MaintenancePassReport run_durable_flush_task(DurableRuntime& durable, CacheRuntime& core,
                                             const MaintenanceTaskRequest& task) {
  auto branches = validate_flush_drain_task(task, core);
  if (!branches) return failed_pass_report(branches.error());
  std::vector<FlushDrainTotals> all;
  for (const BranchId& branch : *branches) {
    if (!branch_flushes_durably(core, branch)) {
      auto flushed = flush_branch_for_runtime(durable, core, branch);
      if (!flushed) return failed_pass_report(flushed.error());
      continue;
    }
    auto totals = flush_durable_branch(durable, core, branch);
    if (!totals) return failed_pass_report(totals.error());
    all.push_back(std::move(*totals));
  }
  // Branches on the cache path add no totals, so this list can be empty even when branches were
  // flushed. The single entry keeps the merge from receiving an empty list.
  if (all.empty()) {
    FlushDrainTotals nothing;
    nothing.no_frozen_state = 1;
    all.push_back(nothing);
  }
  return maintenance_report_of(merge_flush_drain_outcomes(all));
}

// Runs at most one queued flush or compaction task per call, and returns false at once when the
// lifecycle does not admit it. Any pending flush goes before compaction, whatever their
// priorities.
bool durable_maintenance_wake_step(DurableRuntime& durable, CacheRuntime& core) {
  if (!admit_open_operation(core.lifecycle)) return false;
  const PendingMaintenanceTask* next = nullptr;
  for (const PendingMaintenanceTask& t : core.queue.pending()) {
    if (t.request.kind != MaintenanceTaskKind::Flush) continue;
    // The lowest priority value wins, then the lowest sequence: (1, 9) beats (2, 3), and (2, 3)
    // beats (2, 5).
    if (next == nullptr ||
        std::pair(t.request.priority, t.sequence) < std::pair(next->request.priority, next->sequence)) {
      next = &t;
    }
  }
  if (next == nullptr) {
    // Compaction tasks are run by the durable runner, which publishes the
    // outputs as table objects; the other kinds as the core runs them.
    next = core.queue.next_pending(MaintenanceTaskKind::Compaction);
  }
  // Idle reclaim is tried only when the core's own step returned false.
  if (next == nullptr) return cache_maintenance_wake_step(core) || reclaim_idle_step(durable, core);
  // The lane runner frees the task's lane even when its body throws.
  auto ran = lane_run(core.queue, core.lifecycle, select_task(next->task_id),
                      [&](const PendingMaintenanceTask& task) -> std::expected<MaintenancePassReport, LifecycleError> {
                        if (task.request.kind == MaintenanceTaskKind::Compaction) {
                          return run_compaction_task(durable, core, task.request);
                        }
                        return run_durable_flush_task(durable, core, task.request);
                      });
  // The flush body turns its errors into a report, so a failed flush still hands the lane runner a
  // value; true does not prove that the flush succeeded.
  return ran && ran->has_value();
}

}  // namespace velmor::storage
