#include "storage/cache/cache_compaction.h"

#include <algorithm>
#include <set>

#include "storage/names/object_layout.h"
#include "storage/branch/maintenance_target.h"
#include "storage/compaction/row_pruning_check.h"
#include "storage/cache/cache_background.h"
#include "storage/cache/cache_table_objects.h"
#include "storage/errors/api_conversions.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/flush/durable_flush.h"
#include "storage/table/artifact_budget.h"
#include "storage/table/compact_memory_table.h"
#include "storage/table/immutable_table.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

bool levels_reference(const TableLevels& levels, const Bytes& identity) {
  for (const auto& level : levels) {
    for (const TableDescriptor& t : level) {
      if (t.identity == identity) return true;
    }
  }
  return false;
}

// The rows of a stored table packed into a compact in-memory table: none
// when they do not suit the packed form (the table object then stays).
std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError> pack_stored_table(
    const TableSource& stored) {
  std::optional<TableRuntimeError> failed;
  // Each walk reads the table through once; the builder walks it twice (to
  // size the packed buffer exactly, then to fill it).
  auto walk = [&](FunctionRef<bool(const CompactRowInput&)> visit) {
    TableRowCursorPtr cursor = stored.open_pass_cursor(std::nullopt);
    if (auto ok = cursor->rewind(); !ok) {
      failed = std::move(ok.error());
      return false;
    }
    for (CursorRow row; cursor->current(row);) {
      const CompactRowInput input{.internal_key = row.internal_key, .timestamp = row.timestamp, .expiry = row.expiry,
                                  .tombstone = row.tombstone, .value = row.value};
      if (!visit(input)) return false;
      if (auto ok = cursor->advance(); !ok) {
        failed = std::move(ok.error());
        return false;
      }
    }
    return true;
  };
  auto packed = build_compact_memory_table_from_walk(walk);
  if (failed) return std::unexpected(std::move(*failed));
  return packed;
}

// An output of a cache database's compaction, packed in memory as its
// level-0 tables are (the in-memory branches of a durable database keep
// table objects): a table object repeats every key's branch and space
// and keeps a block index and framing besides, about 24 bytes a row more
// (measured at 3M keys of 16-byte keys and 100-byte values, where compacted
// rows are two thirds of all). The output is built as a table object, read
// through once into the packed table and let go; it is never listed by the
// runtime. None when the rows do not suit the packed form.
std::expected<std::optional<PublishedRewriteTable>, LifecycleError> pack_cache_output(
    CacheRuntime& runtime, const BranchId& branch, const TableArtifact& artifact, BranchLevel level,
    const std::string& identity, const ObjectName& object, const std::shared_ptr<const ImmutableTableSource>& stored) {
  auto packed = pack_stored_table(*stored);
  if (!packed || !*packed) {
    if (!packed) {
      (void)runtime.backend->delete_object(object);
      return std::unexpected(L{L::RewritePublicationFailed{"table rewrite output packing failed",
                                                           share_error(lifecycle_error_from_table_runtime_error(
                                                               std::move(packed.error())))}});
    }
    return std::optional<PublishedRewriteTable>{};
  }
  // The stored object goes now: the packed table holds every row, and a
  // reader of the object is only the one opened here.
  (void)runtime.backend->delete_object(object);
  const std::shared_ptr<const CompactMemoryTable>& table = **packed;
  PublishedRewriteTable out;
  out.table = level_table_from_artifact(artifact, level, bytes_of(identity), branch,
                                        std::make_shared<CompactTableSource>(
                                            table, CompactTableSource::PackedFrom{stored->key_facts(),
                                                                                  artifact.facts.byte_count}));
  // The name the output was built under (no longer stored), and the memory
  // the packed table holds, which the runtime charges for it.
  out.published = PublishedTableObject{object.text(), table->resident_bytes(), artifact.facts.row_count,
                                       artifact.facts.commit_min, artifact.facts.commit_max, 0, false};
  return std::optional<PublishedRewriteTable>(std::move(out));
}

// Whether the output is held in the backend as a table object (a packed
// output's object went once it was packed).
bool stored_output(const PublishedRewriteTable& output) {
  return dynamic_cast<const CompactTableSource*>(output.table.source.get()) == nullptr;
}

// An output kept in the runtime's in-memory backend, read in place. The
// backend takes the artifact's bytes as the object itself: an output is
// never held twice while the rest of its compaction is built. A cache
// database then packs it in memory (pack_cache_output).
std::expected<PublishedRewriteTable, LifecycleError> store_cache_output(CacheRuntime& runtime, const BranchId& branch,
                                                                       TableArtifact& artifact, BranchLevel level) {
  const std::string identity(artifact.facts.object.text());
  if (auto fits = reserve_artifact_budget(*runtime.ledger, artifact, "table rewrite artifact exceeds generated artifact budget");
      !fits) {
    return std::unexpected(fits.error());
  }
  auto object = table_data_object_name(branch.to_string(), level, identity);
  if (!object) {
    return std::unexpected(L{L::RewritePublicationFailed{"table rewrite object layout failed", share_error(object.error())}});
  }
  const std::uint64_t byte_count = artifact.bytes.size();
  if (auto written = runtime.backend->write_object_owned(*object, std::move(artifact.bytes)); !written) {
    return std::unexpected(L{L::RewritePublicationFailed{"table rewrite output publish failed before visibility",
                                                         share_error(written.error())}});
  }
  auto reader = read_table_source_range(object_range_source(TableObjectSource{runtime.backend, *object, byte_count}),
                                        identity, false, true);
  if (reader && runtime.facts.storage_mode == StorageMode::Cache && !runtime.durable_core) {
    auto stored = std::make_shared<const ImmutableTableSource>(std::make_shared<const ImmutableTableReader>(std::move(*reader)));
    auto packed = pack_cache_output(runtime, branch, artifact, level, identity, *object, stored);
    if (!packed) return std::unexpected(std::move(packed.error()));
    if (*packed) return std::move(**packed);
    reader = stored->reader();
  }
  if (reader) reader = attach_table_block_cache(std::move(*reader), runtime.block_cache);
  if (!reader) {
    (void)runtime.backend->delete_object(*object);
    return std::unexpected(L{L::RewritePublicationFailed{"table rewrite published output before lazy reader reopen failed",
                                                         share_error(reader.error())}});
  }
  // The inputs stay when the output's reader would not fit its pool.
  if (auto fits = admit_table_reader(*runtime.ledger, table_reader_resident_bytes(*reader), artifact_holds_one_key(artifact),
                                     "table rewrite reader exceeds storage budget");
      !fits) {
    (void)runtime.backend->delete_object(*object);
    return std::unexpected(fits.error());
  }
  warm_block_cache_from_stored(*runtime.backend, *object, *reader, artifact.bytes);
  PublishedRewriteTable out;
  out.table = level_table_from_artifact(artifact, level, bytes_of(identity), branch,
                                        std::make_shared<ImmutableTableSource>(
                                            std::make_shared<const ImmutableTableReader>(std::move(*reader))));
  out.published = PublishedTableObject{object->text(), byte_count, artifact.facts.row_count, artifact.facts.commit_min,
                                       artifact.facts.commit_max, artifact.facts.data_block_count, false};
  out.reader_charge_bytes = artifact.reader_charge_bytes;
  return out;
}

}  // namespace

std::optional<TableReferenceRegistry> cache_table_references(const CacheRuntime& runtime) {
  std::vector<TableReferenceSnapshot> snapshots;
  for (const auto& [id, entry] : runtime.registry.entries) {
    if (!entry.state) continue;
    auto refs = branch_table_references(*entry.state);
    if (!refs) return std::nullopt;
    snapshots.push_back(std::move(*refs));
  }
  auto registry = register_table_reference_snapshot(snapshots);
  if (!registry) return std::nullopt;
  return std::move(*registry);
}

bool table_still_referenced(const std::optional<TableReferenceRegistry>& references, const Bytes& identity) {
  if (!references) return true;
  auto found = references->counts.find(identity);
  return found != references->counts.end() && found->second > 0;
}

namespace {

// True when no other branch lists any table of `branch`'s own levels
// (a fork's inherited layer over them, most of all).
bool branch_tables_unshared(const CacheRuntime& runtime, const BranchState& state) {
  for (const auto& [id, entry] : runtime.registry.entries) {
    if (!entry.state || id == state.branch_id) continue;
    for (const auto& level : state.levels) {
      for (const TableDescriptor& t : level) {
        if (levels_reference(entry.state->levels, t.identity)) return false;
        for (const InheritedLayer& layer : entry.state->inherited) {
          if (levels_reference(layer.levels, t.identity)) return false;
        }
      }
    }
  }
  return true;
}

// Whether a durable runtime may drop old versions of `branch`: its floor
// and pruned tables must survive a reopen together, which only a branch
// with table manifests of its own gets (a fork lives in memory and is
// rebuilt at open); and no live fork of it may remain, as an open rebuilds
// a fork's rows from its source as of the fork version, even once the fork
// no longer lists any of the source's tables.
bool durable_branch_prunable(const CacheRuntime& runtime, const BranchId& branch) {
  for (const auto& [id, entry] : runtime.registry.entries) {
    if (entry.descriptor.deleted || !entry.descriptor.fork_source) continue;
    if (id == branch || entry.descriptor.fork_source->source_branch_id == branch) return false;
  }
  return true;
}

}  // namespace

void set_retained_history_proof(CompactionRunHooks& hooks, const CacheRuntime& runtime) {
  const auto window = runtime.facts.config.retained_history_window;
  if (!window) return;
  hooks.pruning_allowed = [&runtime](const BranchState& state) {
    return runtime.health.kind == RecoveryHealth::Kind::Healthy && state.inherited.empty() &&
           branch_tables_unshared(runtime, state) &&
           (!runtime.durable_core || durable_branch_prunable(runtime, state.branch_id));
  };
  hooks.pruning_proof = [allowed = hooks.pruning_allowed, window = *window](const BranchState& state) {
    if (!allowed(state)) return std::optional<VersionPruningProof>();
    return build_version_pruning_proof(state, window, true, true);
  };
}

namespace {

// Right after a step's install: the tables it replaced go once no branch
// lists them, and the branch's view is published again, so that a run of
// several steps holds at most one step's inputs beside its outputs (the
// inputs of earlier steps are not kept to the run's end). A reader still
// open keeps the bytes it reads. The step is whole in the state by then: a
// later step that fails leaves it, and the view, as installed.
void release_replaced_tables(CacheRuntime& runtime, const BranchState& state, const std::vector<Bytes>& removed) {
  std::vector<Bytes> released;
  const std::optional<TableReferenceRegistry> references = cache_table_references(runtime);
  for (const Bytes& identity : removed) {
    if (table_still_referenced(references, identity)) continue;
    runtime.flushed_table_bytes.erase(identity);
    released.push_back(identity);
  }
  publish_cache_branch_view(runtime, state);
  release_cache_table_objects(runtime, released);
}

CompactionRunHooks cache_compaction_hooks(CacheRuntime& runtime, const BranchId& branch) {
  CompactionRunHooks hooks;
  set_retained_history_proof(hooks, runtime);
  const std::uint64_t limit = runtime.ledger->budget().generated_artifact_bytes;
  if (limit != 0) hooks.artifact_limit = limit;
  hooks.io_byte_budget = runtime.facts.config.compaction_max_bytes_per_task;
  hooks.publish = [&runtime, branch](TableArtifact& artifact, BranchLevel level) {
    return store_cache_output(runtime, branch, artifact, level);
  };
  hooks.install = [&runtime](BranchState& s,
                             PreparedCompactionOutputs prepared) -> std::expected<TableRewriteResult, LifecycleError> {
    TableRewriteResult result;
    result.elapsed = prepared.elapsed;
    result.bytes_read = prepared.bytes_read;
    result.bytes_written = prepared.bytes_written;
    result.promoted_bytes = prepared.promoted_bytes;
    std::vector<TableDescriptor> tables;
    std::vector<PublishedRewriteTable> outputs = prepared.outputs.value_or(std::vector<PublishedRewriteTable>{});
    for (const auto& o : outputs) tables.push_back(o.table);
    auto applied = install_compaction_output(s, prepared.request, prepared.plan, std::move(tables), prepared.rows_pruned);
    if (!applied) {
      for (const auto& o : outputs) {
        if (stored_output(o)) (void)runtime.backend->delete_object(ObjectName::from_trusted(o.published.object_name));
      }
      return std::unexpected(lifecycle_lower_layer(LowerLayerKind::BranchRuntime, "branch runtime failed",
                                                   std::move(applied.error())));
    }
    for (const auto& o : outputs) {
      runtime.flushed_table_bytes.set(o.table.identity, o.published.byte_count + o.reader_charge_bytes);
      if (stored_output(o)) {
        runtime.flushed_table_objects.insert_or_assign(o.table.identity, ObjectName::from_trusted(o.published.object_name));
        result.output_objects.push_back(o.published.object_name);
      } else {
        // A packed output is named by its identity, as the report lists
        // every output table.
        result.output_objects.emplace_back(o.table.identity.begin(), o.table.identity.end());
      }
    }
    release_replaced_tables(runtime, s, applied->removed);
    result.applied = std::move(*applied);
    result.status = RewriteStatus::Installed;
    return result;
  };
  return hooks;
}

}  // namespace

namespace {

// The outputs a failed step had already stored: no branch lists them, and
// the in-memory backend has no sweep that would ever take them away, so
// they go now (never an object a branch's table is read from).
void delete_orphaned_outputs(CacheRuntime& runtime, const LifecycleError& failure) {
  const auto* orphaned = failure.get_if<LifecycleError::RewritePublicationOrphaned>();
  if (orphaned == nullptr) return;
  std::set<std::string> tracked;
  for (const auto& [identity, object] : runtime.flushed_table_objects) tracked.insert(object.text());
  for (const ObjectName& object : orphaned->objects) {
    if (!tracked.contains(object.text())) (void)runtime.backend->delete_object(object);
  }
}

}  // namespace

// After a run: replaced tables go once no branch lists them (a reader still
// open keeps its bytes); the branch's view is republished.
std::expected<MaintenancePassReport, LifecycleError> finish_cache_compaction(
    CacheRuntime& runtime, const BranchId& branch, std::expected<CompactionRunTotals, LifecycleError> totals) {
  if (totals) {
    std::vector<Bytes> released;
    const std::optional<TableReferenceRegistry> references = cache_table_references(runtime);
    for (const Bytes& identity : totals->removed) {
      if (table_still_referenced(references, identity)) continue;
      runtime.flushed_table_bytes.erase(identity);
      released.push_back(identity);
    }
    release_cache_table_objects(runtime, released);
  }
  if (!totals) delete_orphaned_outputs(runtime, totals.error());
  cache_branch_state(runtime, branch);
  refresh_held_mutable_bytes(runtime);
  if (!totals) return std::unexpected(totals.error());
  return compaction_run_report(*totals);
}

SplitCompactionHooks cache_split_compaction_hooks(CacheRuntime& runtime, const BranchId& branch,
                                                  std::uint64_t generation, std::function<bool()> still_in_memory) {
  SplitCompactionHooks hooks;
  hooks.run = cache_compaction_hooks(runtime, branch);
  hooks.state_checked_out = [&runtime, branch] {
    const auto& out = runtime.registry.checked_out;
    return std::find(out.begin(), out.end(), branch) != out.end();
  };
  hooks.live_state = [&runtime, branch, generation, still_in_memory = std::move(still_in_memory)]() -> BranchState* {
    if (runtime.lifecycle.state != LifecycleState::Open || (still_in_memory && !still_in_memory())) return nullptr;
    return live_compaction_state(runtime.registry, branch, generation);
  };
  hooks.discard = [&runtime](const std::vector<PublishedRewriteTable>& outputs) {
    for (const auto& o : outputs) {
      if (stored_output(o)) (void)runtime.backend->delete_object(ObjectName::from_trusted(o.published.object_name));
    }
  };
  hooks.stale_deferral = StaticText::from_static(kCacheCandidateStale);
  return hooks;
}

namespace {

// The run itself, once the caller admitted it (open, or the close's drain).
std::expected<MaintenancePassReport, LifecycleError> run_admitted_cache_compaction(CacheRuntime& runtime,
                                                                                  const BranchId& branch,
                                                                                  CompactionRunMode mode,
                                                                                  const std::string& seed,
                                                                                  std::uint64_t max_steps) {
  auto entry = registry_branch_entry(runtime.registry, branch);
  if (!entry) return std::unexpected(entry.error());
  auto state = registry_branch_entry_for_generation(runtime.registry, branch, entry->descriptor->generation);
  if (!state) return std::unexpected(state.error());
  const CompactionRunHooks hooks = cache_compaction_hooks(runtime, branch);
  // A drain names its branch: the state it was handed must be that branch's.
  auto totals = mode == CompactionRunMode::Drain
                    ? run_compaction_drain(**state, CompactionDrainRequest{seed, branch, max_steps}, hooks)
                    : run_compaction_steps(**state, mode, seed, hooks, max_steps);
  return finish_cache_compaction(runtime, branch, std::move(totals));
}

}  // namespace

std::expected<MaintenancePassReport, LifecycleError> run_cache_compaction(CacheRuntime& runtime, const BranchId& branch,
                                                                         CompactionRunMode mode,
                                                                         const std::string& seed,
                                                                         std::uint64_t max_steps) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  return run_admitted_cache_compaction(runtime, branch, mode, seed, max_steps);
}

MaintenancePassReport run_cache_compaction_at_close(CacheRuntime& runtime, const MaintenanceTaskRequest& task) {
  if (auto ok = admit_closing_step(runtime.lifecycle); !ok) return failed_pass_report(ok.error());
  if (task.kind != MaintenanceTaskKind::Compaction || task.scope.tag != MaintenanceScope::Tag::TableLevel) {
    return failed_pass_report(L{L::MaintenanceTaskFailed{"compaction task must target a table level"}});
  }
  if (auto canceled = canceled_for_deleted_target(runtime.registry, task)) return std::move(*canceled);
  const std::string seed = "close-drain-compaction-" + branch_id_plain_hex(task.scope.branch);
  auto ran = run_admitted_cache_compaction(runtime, task.scope.branch, CompactionRunMode::Pressure, seed, 1);
  return ran ? std::move(*ran) : failed_pass_report(std::move(ran.error()));
}

std::expected<MaintenancePassReport, LifecycleError> run_cache_compaction_unlocked(
    CacheRuntime& runtime, const BranchId& branch, std::uint64_t max_steps, const MutexRelease& release,
    const std::function<bool()>& stop, const std::function<bool()>& still_in_memory) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  auto entry = registry_branch_entry(runtime.registry, branch);
  if (!entry) return std::unexpected(entry.error());
  const std::uint64_t generation = entry->descriptor->generation;
  auto marked = mark_compacting_branch(runtime.compacting_branches, branch);
  if (!marked) return pass_report(MaintenanceOutcome::Nothing);
  const SplitCompactionHooks hooks = cache_split_compaction_hooks(runtime, branch, generation, still_in_memory);
  return finish_cache_compaction(runtime, branch, run_compaction_steps_unlocked(release, hooks, max_steps, stop));
}

MaintenancePassReport run_cache_compaction_task(CacheRuntime& runtime, const MaintenanceTaskRequest& task,
                                                const MutexRelease* release, const std::function<bool()>& stop) {
  if (task.kind != MaintenanceTaskKind::Compaction || task.scope.tag != MaintenanceScope::Tag::TableLevel) {
    return failed_pass_report(L{L::MaintenanceTaskFailed{"compaction task must target a table level"}});
  }
  if (auto canceled = canceled_for_deleted_target(runtime.registry, task)) return std::move(*canceled);
  const std::string seed = "maintenance-compaction-" + branch_id_plain_hex(task.scope.branch);
  auto ran = release != nullptr
                 ? run_cache_compaction_unlocked(runtime, task.scope.branch, kCompactionStepsPerRun, *release, stop, {})
                 : run_cache_compaction(runtime, task.scope.branch, CompactionRunMode::Pressure, seed,
                                        kCompactionStepsPerRun);
  return ran ? std::move(*ran) : failed_pass_report(std::move(ran.error()));
}

namespace {

// The end of a compaction task's run: the branch is free for the next run,
// and the run's report is made (a failure of the run as a failed report).
MaintenancePassReport end_cache_compaction_run(CacheRuntime& runtime, const BranchId& branch,
                                               std::expected<CompactionRunTotals, LifecycleError> totals) {
  runtime.compacting_branches.end(branch);
  auto report = finish_cache_compaction(runtime, branch, std::move(totals));
  return report ? std::move(*report) : failed_pass_report(std::move(report.error()));
}

// The next step of a run, planned on the branch's live state, or the run's
// report when it ends here.
std::variant<MaintenancePassReport, PreparedCompactionWork> next_cache_compaction_step(
    CacheRuntime& runtime, const PendingMaintenanceTask& task, const BranchId& branch, std::uint64_t generation,
    std::unique_ptr<CacheCompactionRun> run, const MutexRelease* release) {
  CompactionRunTotals& totals = run->totals;
  if (totals.operations_started < run->max_steps && !totals.manifest_needs_recovery && !(run->stop && run->stop())) {
    BranchState* state = release != nullptr ? wait_for_live_state(run->hooks, *release) : run->hooks.live_state();
    if (state != nullptr) {
      auto step = plan_split_compaction_step(*state, run->hooks.run, totals);
      if (!step) {
        return end_cache_compaction_run(runtime, branch,
                                        split_compaction_failure(std::move(totals), std::move(step.error())));
      }
      if (*step) {
        return PreparedCompactionWork{task, branch, generation, std::move(**step), std::move(run),
                                      CacheTaskClock::now()};
      }
    }
  }
  return end_cache_compaction_run(runtime, branch, std::move(totals));
}

}  // namespace

std::expected<std::variant<MaintenancePassReport, PreparedCompactionWork>, LifecycleError>
prepare_cache_compaction_work(CacheRuntime& runtime, const PendingMaintenanceTask& task, const MutexRelease* release,
                              const std::function<bool()>& stop) {
  using Prepared = std::variant<MaintenancePassReport, PreparedCompactionWork>;
  const MaintenanceTaskRequest& request = task.request;
  if (request.kind != MaintenanceTaskKind::Compaction || request.scope.tag != MaintenanceScope::Tag::TableLevel) {
    return Prepared(failed_pass_report(L{L::MaintenanceTaskFailed{"compaction task must target a table level"}}));
  }
  if (auto canceled = canceled_for_deleted_target(runtime.registry, request)) return Prepared(std::move(*canceled));
  const BranchId branch = request.scope.branch;
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return Prepared(failed_pass_report(ok.error()));
  auto entry = registry_branch_entry(runtime.registry, branch);
  if (!entry) return Prepared(failed_pass_report(std::move(entry.error())));
  const std::uint64_t generation = entry->descriptor->generation;
  // A run already building outputs of the branch makes this one do nothing.
  if (!runtime.compacting_branches.try_begin(branch)) return Prepared(pass_report(MaintenanceOutcome::Nothing));
  auto run = std::make_unique<CacheCompactionRun>();
  run->hooks = cache_split_compaction_hooks(runtime, branch, generation, {});
  run->max_steps = kCompactionStepsPerRun;
  run->stop = stop;
  return next_cache_compaction_step(runtime, task, branch, generation, std::move(run), release);
}

CompactionWorkOutput build_cache_compaction_work(PreparedCompactionWork work) {
  CompactionWorkOutput out{std::move(work.task), work.branch, work.generation,
                           build_split_compaction_step(work.step, work.run->hooks.run), std::move(work.run), {}};
  out.elapsed = CacheTaskClock::now() - work.prepared_at;
  return out;
}

std::expected<std::variant<MaintenancePassReport, PreparedCompactionWork>, LifecycleError>
install_cache_compaction_work(CacheRuntime& runtime, CompactionWorkOutput output, const MutexRelease* release) {
  using Installed = std::variant<MaintenancePassReport, PreparedCompactionWork>;
  CompactionRunTotals& totals = output.run->totals;
  const SplitCompactionHooks& hooks = output.run->hooks;
  if (!output.built) {
    return Installed(end_cache_compaction_run(runtime, output.branch,
                                              split_compaction_failure(std::move(totals), std::move(output.built.error()))));
  }
  if (!output.built->plan.candidate) return Installed(end_cache_compaction_run(runtime, output.branch, std::move(totals)));
  BranchState* state = release != nullptr ? wait_for_live_state(hooks, *release) : hooks.live_state();
  auto installed = install_split_compaction_step(state, std::move(*output.built), hooks, totals);
  if (!installed) {
    return Installed(end_cache_compaction_run(runtime, output.branch,
                                              split_compaction_failure(std::move(totals), std::move(installed.error()))));
  }
  if (!*installed) return Installed(end_cache_compaction_run(runtime, output.branch, std::move(totals)));
  return next_cache_compaction_step(runtime, output.task, output.branch, output.generation, std::move(output.run),
                                    release);
}

}  // namespace velmor::storage
