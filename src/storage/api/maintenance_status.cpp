/*
 * Gathers figures from the live runtime into the two reports. read_status fills the queue part for
 * both entry points, so the footprint's maintenance section has the same form as the standalone
 * status. maintenance_status refuses a handle that is not open, while storage_footprint answers it
 * from what the handle itself still knows. On an open handle the footprint is collected in
 * separate steps (branch list, commit counter, timeline, cache figures, reclaim audit), so a
 * commit between two steps can show in one group and not in another.
 */
#include "storage/api/maintenance_status.h"

#include "storage/reclaim/reclaim_audit.h"

#include "storage/durable/durable_runtime.h"

#include <algorithm>

namespace velmor::storage {
namespace {

MaintenanceStatus read_status(const RuntimeShell& shell, CacheRuntime& r) {
  MaintenanceStatus s;
  s.running_task = r.queue.running_task();
  s.queued_tasks = r.queue.queued_count();
  s.counters = r.queue.counters();
  // Without a maintenance object the scheduler figures stay at four zeros.
  if (shell.maintenance) {
    const BackgroundSchedulerStats st = shell.maintenance->scheduler->stats();
    s.scheduler_stats = {st.workers, st.queued, st.running, st.completed};
  }
  const auto recent = r.queue.recent_maintenance_tasks();
  // Stops at the shorter of the two lists: two recent tasks fill slots 0 and 1 and leave the other
  // two absent.
  for (std::size_t i = 0; i < recent.size() && i < s.recent_deferrals.size(); ++i) {
    s.recent_deferrals[i] = RecentDeferralEntry{task_kind_name(*recent[i].kind),
                                                recent[i].message.value_or(std::string_view{}), recent[i].error_code};
  }
  return s;
}

LevelsSummary levels_summary(CacheRuntime& r, const BranchId& branch) {
  LevelsSummary l;
  auto entry = registry_branch_entry(r.registry, branch);
  // A branch missing from the registry gives an empty summary, not an error.
  if (!entry) return l;
  const BranchState& state = *entry->state;
  for (const auto& level : state.levels) l.own_tables_per_level.push_back(level.size());
  for (const auto& layer : state.inherited) {
    // Layers may differ in depth, so the list grows to the deepest one: layers with {2, 3} and {1,
    // 0, 4} tables give {3, 3, 4}.
    if (l.inherited_tables_per_level.size() < layer.levels.size()) l.inherited_tables_per_level.resize(layer.levels.size());
    for (std::size_t i = 0; i < layer.levels.size(); ++i) {
      auto& slot = l.inherited_tables_per_level[i];
      // An unsigned sum smaller than one of its parts has wrapped, so the slot is pinned at the
      // maximum.
      slot = slot + layer.levels[i].size() < slot ? UINT64_MAX : slot + layer.levels[i].size();
    }
  }
  l.frozen_tables = state.frozen.size();
  l.active_rows = table_source_row_count(state.active);
  return l;
}

}  // namespace

std::uint8_t budget_pressure_level(std::uint64_t charged, std::uint64_t total) {
  return static_cast<std::uint8_t>(budget_pressure_grade(charged, total));
}

std::expected<MaintenanceStatus, StorageApiError> maintenance_status(const StorageRuntime& runtime) {
  auto shell = open_check(runtime, kStatusNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  return with_cache_runtime(**shell, [&](CacheRuntime& r) { return read_status(**shell, r); });
}

std::expected<StorageFootprint, StorageApiError> storage_footprint(const StorageRuntime& runtime,
                                                                   const StorageFootprintRequest& request) {
  StorageFootprint f;
  f.request_branch = request.branch;
  auto shell = runtime.shell();
  if (!shell || runtime.kind() == RuntimeKind::Closed) {
    f.recovery_health = recovery_health_status(runtime.recovery_health());
    if (runtime.descriptor().described) f.open_mode = runtime.descriptor().open_mode;
    f.closed = {1, 1};
    return f;
  }
  const RuntimeOperation operation(shell);
  // The default branch serves the timeline, levels and pressure below; request_branch keeps the
  // caller's choice, absent or not.
  const BranchId branch = request.branch.value_or(seeded_branch_id());

  auto branches = list_runtime_branches(runtime, true);
  if (!branches) return std::unexpected(branches.error());
  const std::uint64_t counter = with_cache_runtime(*shell, [](CacheRuntime& r) { return r.stamps.last_allocated.value; });
  // A counter still at zero is reported as absent.
  if (counter != 0) f.commit_counter = counter;
  f.timeline = branch_timeline_summary(runtime, branch);

  with_cache_runtime(*shell, [&](CacheRuntime& r) {
    f.open_mode = runtime.descriptor().open_mode;
    f.recovery_health = recovery_health_status(r.health);
    f.maintenance = read_status(*shell, r);
    f.memory_pools = cache_memory_usage(r);
    std::uint64_t in_use = 0;
    for (const auto& p : f.memory_pools) in_use = in_use + p.bytes < in_use ? UINT64_MAX : in_use + p.bytes;
    f.memory_in_use = in_use;
    const std::uint64_t charged = storage_budget_charged_bytes(*r.ledger);
    f.budget_charged = charged;
    f.budget_pressure = budget_pressure_level(charged, r.ledger->budget().total_bytes);
    f.levels = levels_summary(r, branch);
    // An unregistered branch leaves the pressure at its defaults, just as it leaves the levels
    // empty.
    if (registry_branch_entry(r.registry, branch)) {
      if (auto pressure = cache_pressure_branch_state(r, branch)) f.pressure = pressure->snapshot;
    }
    f.settings = LifecycleSettings{{}, r.ledger->budget().total_bytes, r.facts.config.max_maintenance_queue_depth,
                                   r.facts.storage_mode};
  });

  // This lock is taken after the cache block has ended, not inside it.
  if (shell->runtime->durability() != Durability::NotDurable) {
    LockedRuntime locked = shell->runtime->lock();
    f.reclaim = collect_reclaim_audit(*locked.durable(), locked.core(), request.audit);
    f.audit_filled = true;
    f.manifest_status = FootprintManifest::Read;
    if (f.reclaim->audit.wal_retained_segments) f.wal_segments = f.reclaim->audit.wal_retained_segments;
    if (f.reclaim->audit.wal_retained_bytes) f.wal_bytes = f.reclaim->audit.wal_retained_bytes;
  }

  for (const auto& d : *branches) {
    // Deleted branches stay out of the range: live generations 3 and 7 with a deleted 9 give
    // lowest 3, highest 7, counted 2, flagged 1.
    if (d.deleted) {
      ++f.branches.flagged;
      continue;
    }
    ++f.branches.counted;
    f.branches.lowest = f.branches.lowest ? std::min(*f.branches.lowest, d.generation) : d.generation;
    f.branches.highest = f.branches.highest ? std::max(*f.branches.highest, d.generation) : d.generation;
  }
  return f;
}

}  // namespace velmor::storage
