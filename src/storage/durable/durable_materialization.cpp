// The materialization task of the durable runtime. A fork's single layer
// (the one its catalog entry's fork origin names) becomes table objects of
// the fork: the layer's rows, and the fork's own in-memory copy of the rows
// its parent had not flushed at the fork, are cut into tables that each fit
// the generated-artifact pool (as a compaction cuts its outputs), published
// under tables/<fork>/l0000/ as every rewrite output is (admitted by the
// budget, stored or found byte-identical, read back), installed in place of
// the layer (checked against it again), recorded in the table catalog, and
// listed in the fork's table manifest. The open then restores them from that
// manifest instead of copying the parent's rows again, and a checkpoint
// leaves their rows out of the snapshot. Every row of the manifest lies at
// or below the fork version, below every commit the fork made itself.
//
// Order: objects first (a failure once some are stored names those as
// orphans, left unreferenced for the sweep, and the branch is as it was),
// then a copy of the table catalog records them and the branch installs
// them, the copy replacing the live catalog only once the install succeeded
// (a failure of either names the stored objects as orphans and changes
// nothing), then the manifest (a failure there marks the rewrite's result,
// and so its report, as needing manifest recovery; the rows stay readable
// and the next checkpoint carries them, as it carries any fork's in-memory
// rows).
// Other layers, and branches that are not forks, are materialized in memory.

#include <algorithm>

#include "storage/maintenance/lane_runner.h"
#include "storage/branch/materialization_task.h"
#include "storage/compaction/rewrite_publication.h"
#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/flush/durable_flush.h"
#include "storage/lifecycle/background/inflight_table_objects.h"
#include "storage/names/object_layout.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/table/immutable_table.h"
#include "storage/table/table_builder.h"

namespace velmor::storage {
namespace {

constexpr std::uint32_t kMaterializedDataBlockBytes = 16384;

// Installed outputs whose manifest was not staged: the report says so and
// the runtime's recovery health shows it until a later staging lists them.
// A slot held by another publication of the branch is no failure of the
// manifest: that report names the busy slot and leaves the health alone.
MaintenancePassReport manifest_needs_recovery(CacheRuntime& core, MaintenancePassReport report,
                                              TableRewriteResult result, LifecycleError error) {
  if (is_publish_slot_busy(error)) return table_manifest_needs_recovery(std::move(report), std::move(error));
  report = rewrite_recovery_report(std::move(report),
                                   rewrite_publication_needs_recovery(std::move(result), std::move(error)));
  escalate_recovery_health(core.health, report.observed_health);
  return report;
}

std::expected<PublishedRewriteTable, LifecycleError> publish_rows(DurableRuntime& durable, CacheRuntime& core,
                                                          const BranchId& branch, const Bytes& identity,
                                                          std::vector<KeyedRow> rows,
                                                          const MaterializedProvenance& provenance,
                                                          InflightGuard& inflight) {
  const std::string name(identity.begin(), identity.end());
  // Registered before it is written: a sweep running beside the task spares
  // it until the catalog and the manifest list it.
  if (auto ok = retain_rewrite_output_name(inflight, branch, 0, name); !ok) return std::unexpected(std::move(ok.error()));
  TableBuilderOptions options;
  options.filter_bits_per_key = 10;
  options.rows_per_block = 256;
  options.target_data_block_size = core.facts.config.data_block_bytes.value_or(kMaterializedDataBlockBytes);
  if (options.target_data_block_size == 0) {
    return std::unexpected(
        LifecycleError{LifecycleError::InvalidConfig{"data_block_bytes", "table builder rejected the configured block byte target"}});
  }
  auto artifact = build_table_artifact(options, name, std::move(rows));
  if (!artifact) return std::unexpected(lifecycle_error_from_table_runtime_error(std::move(artifact.error())));
  // Published as every rewrite output is: admitted by the budget (its reader
  // too, as the open will admit it), stored or found byte-identical, read
  // back, reopened and cached.
  auto published = publish_rewrite_artifact(branch, 0, RewriteTableSource{durable.backend, core.block_cache}, *artifact,
                                            RewriteProvenance{provenance.source_branch, provenance.fork_version},
                                            core.ledger.get());
  if (!published) return std::unexpected(published.error());
  published->table.materialized = provenance;
  return published;
}

// The output size a compaction under the same budget aims at: half the
// generated-artifact pool, each output built whole in memory before it is
// stored.
std::uint64_t output_target_bytes(const CacheRuntime& core) {
  const std::uint64_t pool = core.ledger ? core.ledger->budget().generated_artifact_bytes : 0;
  return pool == 0 ? kDefaultTargetOutputBytes : std::max<std::uint64_t>(pool / 2, 1);
}

// `rows` (in InternalKey order) in the ranges [begin, end) of the output
// tables they are cut into.
std::vector<std::pair<std::size_t, std::size_t>> cut_rows(const std::vector<KeyedRow>& rows, std::uint64_t target) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  MaterializationOutputCut cut(kMaterializationRowsPerTable, target);
  std::size_t start = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const std::size_t close = cut.admit(rows[i], i - start); close > 0) {
      ranges.emplace_back(start, start + close);
      start += close;
    }
  }
  if (start < rows.size()) ranges.emplace_back(start, rows.size());
  return ranges;
}

std::vector<KeyedRow> table_rows(const TableDescriptor& table, std::optional<TableRuntimeError>& error) {
  std::vector<KeyedRow> rows;
  auto cursor = open_table_cursor(*table.source, std::nullopt);
  if (auto r = cursor->rewind(); !r) {
    error = r.error();
    return rows;
  }
  while (cursor->valid()) {
    rows.push_back(*cursor->row());
    if (auto r = cursor->advance(); !r) {
      error = r.error();
      return rows;
    }
  }
  return rows;
}

bool durable_identity(const TableManifestCatalog& catalog, const TableDescriptor& table) {
  return catalog.identities.contains(std::string(table.identity.begin(), table.identity.end()));
}

}  // namespace

std::expected<MaintenancePassReport, LifecycleError> run_materialization_task(DurableRuntime& durable,
                                                                             CacheRuntime& core,
                                                                             const MaintenanceTaskRequest& task) {
  if (auto ok = admit_open_operation(core.lifecycle); !ok) return std::unexpected(ok.error());
  const BranchId branch = task.scope.branch;
  BranchRegistryEntry* entry = find_registry_entry(core.registry, branch);
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) return run_cache_materialization_task(core, task);
  BranchState& state = *entry->state;
  const std::optional<ForkSource> fork = entry->descriptor.fork_source;
  auto request = materialization_task_target(state, task);
  if (!request) return std::unexpected(request.error());
  const bool fork_layer = fork && request->handle && request->layer_index == 0 && state.inherited.size() == 1 &&
                          state.inherited[0].source_branch == fork->source_branch_id &&
                          state.inherited[0].fork_version == fork->fork_version && fork->fork_version != 0 &&
                          inherited_layer_readable(state.inherited[0].status);
  if (!fork_layer) return run_cache_materialization_task(core, task);
  const MaterializedProvenance provenance{fork->source_branch_id, fork->fork_version};

  // Cut to the generated-artifact pool: each output is built whole in
  // memory and admitted by the pool before it is stored.
  request->output_target_bytes = output_target_bytes(core);
  auto planned = plan_materialization(state, *request);
  if (!planned) return std::unexpected(lifecycle_error_from_branch_runtime_error(std::move(planned.error())));
  if (!*planned) return run_cache_materialization_task(core, task);
  const PreparedMaterialization& prepared = **planned;

  // Every output stored so far, in order: the layer's, then the copies. A
  // failure once some are stored names them as orphans; nothing refers to
  // them, the branch keeps reading through its layer, and the sweep takes
  // them once the guard lets them go.
  InflightGuard inflight(durable.reclaim.inflight);
  std::vector<PublishedRewriteTable> stored;
  auto orphaned = [&](LifecycleError failure) {
    return std::unexpected(orphaned_rewrite_error(stored, std::move(failure)));
  };
  for (const MaterializationOutputTable& output : prepared.outputs) {
    auto published = publish_rows(durable, core, branch, output.identity, output.rows, provenance, inflight);
    if (!published) return orphaned(std::move(published.error()));
    stored.push_back(std::move(*published));
  }
  const std::size_t layer_outputs = stored.size();
  // The fork's own tables below the fork version (the parent's unflushed
  // rows at the fork), so that the manifest holds every such row: each is
  // copied into as many tables as the pool needs, which take its place.
  struct Copy {
    std::size_t index = 0;  // in the fork's level 0
    std::size_t first = 0;  // in `stored`
    std::size_t count = 0;
  };
  std::vector<Copy> copies;
  std::size_t copied_tables = 0;
  for (std::size_t i = 0; !state.levels.empty() && i < state.levels[0].size(); ++i) {
    const TableDescriptor& table = state.levels[0][i];
    if (table.row_count == 0 || table.commit_max > fork->fork_version || durable_identity(durable.table_catalog, table)) {
      continue;
    }
    std::optional<TableRuntimeError> error;
    std::vector<KeyedRow> rows = table_rows(table, error);
    if (error) return orphaned(lifecycle_error_from_table_runtime_error(std::move(*error)));
    Copy copy{i, stored.size(), 0};
    for (const auto& [begin, end] : cut_rows(rows, request->output_target_bytes)) {
      // Named after the fork: two forks of one parent at one version hold
      // equal in-memory slices, and table identities are database-wide.
      const Bytes identity = bytes_of(request->output_identity_prefix + "-slice-" + std::to_string(copied_tables++));
      std::vector<KeyedRow> part(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(begin)),
                                 std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
      auto published = publish_rows(durable, core, branch, identity, std::move(part), provenance, inflight);
      if (!published) return orphaned(std::move(published.error()));
      stored.push_back(std::move(*published));
      ++copy.count;
    }
    if (copy.count > 0) copies.push_back(copy);
  }

  // The stored outputs must still be there, and they enter a copy of the
  // catalog before the branch reads them: the live catalog and the branch
  // change together, or neither does.
  std::vector<MaterializationPublishedTable> tables;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    tables.push_back(MaterializationPublishedTable{stored[i], i < layer_outputs});
  }
  auto published =
      publish_materialization_output(state, durable.table_catalog, *request, prepared, std::move(tables), *durable.backend);
  if (!published) return std::unexpected(published.error());
  if (published->status != RewriteStatus::Installed) {
    // Nothing was installed: what the task wrote is left to the sweep. A
    // layer that needed no rows may have been dropped, which the manifest
    // must still say.
    if (!published->materialized || published->materialized->kind != MaterializationOutcome::Kind::LayerDropped) {
      return pass_report(MaintenanceOutcome::Nothing);
    }
    stored.clear();
    copies.clear();
  }
  // The layer is gone: an uncataloged slice it read needs no guard of its own.
  durable.reclaim.uncataloged_fork_slices.erase(branch);
  // The copies hold the same rows as the tables they replace, in place
  // (from the last, so that the earlier positions hold).
  for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
    core.flushed_table_bytes.erase(state.levels[0][copy->index].identity);
    auto& level = state.levels.edit()[0];
    level[copy->index] = stored[copy->first].table;
    for (std::size_t k = 1; k < copy->count; ++k) {
      level.insert(level.begin() + static_cast<std::ptrdiff_t>(copy->index + k), stored[copy->first + k].table);
    }
  }

  MaintenancePassReport report = pass_report(MaintenanceOutcome::Reclaimed);
  report.state_changes = 1;
  report.objects_affected = stored.size();
  for (const PublishedRewriteTable& o : stored) {
    report.objects.push_back(o.published.object_name);
    core.flushed_table_bytes.set(o.table.identity, o.reader_charge_bytes);
  }
  cache_branch_state(core, branch);
  refresh_branch_held_bytes(core, branch);

  // The manifest lists the durable tables only; the fork's other tables stay
  // in memory, carried by the checkpoint.
  BranchState listed = clone_branch_state(state);
  for (auto& level : listed.levels.edit()) {
    std::erase_if(level, [&](const TableDescriptor& t) { return !durable_identity(durable.table_catalog, t); });
  }
  auto staged = stage_table_manifest(listed, *durable.backend, durable.table_catalog, core.ledger.get());
  if (!staged) return manifest_needs_recovery(core, std::move(report), std::move(*published), staged.error());
  return report;
}

std::expected<MaintenancePassReport, LifecycleError> run_durable_materialization(DurableRuntime& durable,
                                                                                CacheRuntime& core,
                                                                                const MaintenanceTaskRequest& task) {
  if (auto ok = check_materialization_task(task); !ok) return std::unexpected(ok.error());
  return run_materialization_task(durable, core, task);
}

std::expected<std::optional<MaintenancePassReport>, LifecycleError> run_queued_durable_materialization(
    DurableRuntime& durable, CacheRuntime& core, std::uint64_t task_id) {
  const PendingMaintenanceTask* queued = core.queue.find(task_id);
  if (queued == nullptr || queued->running || queued->request.kind != MaintenanceTaskKind::Materialization) {
    return std::optional<MaintenancePassReport>{};
  }
  // The lane runner completes the task and frees its lane even when the
  // body throws.
  return lane_run(core.queue, core.lifecycle, select_task_of_kind(task_id, MaintenanceTaskKind::Materialization),
                  [&](const PendingMaintenanceTask& task) -> std::expected<MaintenancePassReport, LifecycleError> {
                    auto ran = run_durable_materialization(durable, core, task.request);
                    return ran ? std::move(*ran) : failed_pass_report(ran.error());
                  });
}

}  // namespace velmor::storage
