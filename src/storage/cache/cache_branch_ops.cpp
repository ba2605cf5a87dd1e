// Branch creation, clearing, deletion and forking in the cache runtime. The
// registry does the work; this keeps the published views in step and holds
// the commit quiesce across the changes that need commits kept out.

#include <algorithm>

#include "storage/cache/cache_runtime.h"
#include "storage/cache/cache_table_objects.h"
#include "storage/errors/api_conversions.h"
#include "storage/errors/lifecycle_conversions.h"

namespace velmor::storage {
namespace {

std::expected<CommitQuiesceGuard, LifecycleError> begin_quiesce(CacheRuntime& runtime) {
  auto guard = begin_commit_quiesce(runtime.guards);
  if (!guard) return std::unexpected(wrap_commit_runtime_error(guard.error()));
  return std::move(*guard);
}

// 0 means "no expectation": the registry then checks against the branch's
// own generation.
std::uint64_t generation_to_check(const CacheRuntime& runtime, const BranchId& branch_id, std::uint64_t expected) {
  if (expected != 0) return expected;
  auto found = find_cache_branch(runtime, branch_id);
  return found ? found->generation : 0;
}

ReleaseCounts release_tables(CacheRuntime& runtime, const BranchId& branch_id, const ReleasePlan& plan) {
  return release_cache_branch_tables(runtime, branch_id, plan);
}

}  // namespace

ForkFlushHook fork_unsealed_slice_hook(const BranchId& source, const BranchId& child) {
  return [source, child](std::vector<KeyedRow> rows,
                         std::uint64_t fork_version) -> std::expected<std::vector<TableDescriptor>, LifecycleError> {
    auto table = build_fork_unsealed_slice_table(source, child, fork_version, std::move(rows));
    if (!table) return std::unexpected(table.error());
    std::vector<TableDescriptor> tables;
    if (*table) tables.push_back(std::move(**table));
    return tables;
  };
}

void queue_inherited_layer_materialization(CacheRuntime& runtime, const BranchId& branch_id) {
  BranchRegistryEntry* entry = find_registry_entry(runtime.registry, branch_id);
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) return;
  auto& layers = entry->state->inherited;
  auto target = std::find_if(layers.begin(), layers.end(),
                             [](const InheritedLayer& l) { return inherited_layer_readable(l.status); });
  if (target == layers.end()) return;
  // A refusal (budget, closing) leaves the layer as it is; the next commit
  // on the branch asks again.
  if (!enqueue_cache_runtime_task(runtime, new_materialization_task(branch_id, std::nullopt))) return;
  // The layer is now the target of a materialization: its tables are
  // referenced as such until it is gone. Reads treat both states alike.
  target->status = InheritedLayerStatus::Materializing;
}

ReleaseCounts release_cache_branch_tables(CacheRuntime& runtime, const BranchId& branch_id, const ReleasePlan& plan) {
  for (const Bytes& identity : plan.releasable_tables) runtime.flushed_table_bytes.erase(identity);
  release_cache_table_objects(runtime, plan.releasable_tables);
  refresh_branch_held_bytes(runtime, branch_id);
  return ReleaseCounts{.tables = plan.releasable_tables.size(), .objects = 0, .readers = 0};
}

std::optional<BranchDescriptor> find_cache_branch(const CacheRuntime& runtime, const BranchId& branch_id) {
  const BranchRegistryEntry* entry = find_registry_entry(runtime.registry, branch_id);
  if (entry == nullptr) return std::nullopt;
  return entry->descriptor;
}

std::expected<BranchDescriptor, LifecycleError> create_branch_cache(CacheRuntime& runtime, const BranchId& branch_id,
                                                                    std::uint64_t generation,
                                                                    std::optional<std::uint64_t> stamp) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  auto created = create_branch(runtime.registry, branch_id, generation, stamp);
  if (!created) return std::unexpected(created.error());
  // Only the new branch has a view to publish; the others did not change.
  cache_branch_state(runtime, branch_id);
  refresh_branch_held_bytes(runtime, branch_id);
  return created->descriptor;
}

std::expected<BranchChange, LifecycleError> clear_branch_cache(CacheRuntime& runtime, const BranchId& branch_id,
                                                               std::uint64_t expected_generation) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  auto quiesce = begin_quiesce(runtime);
  if (!quiesce) return std::unexpected(quiesce.error());
  auto cleared = clear_branch(runtime.registry, branch_id, generation_to_check(runtime, branch_id, expected_generation));
  if (!cleared) return std::unexpected(cleared.error());
  cache_branch_state(runtime, branch_id);
  return BranchChange{cleared->descriptor, release_tables(runtime, branch_id, cleared->release_plan)};
}

std::expected<void, LifecycleError> check_no_dependent_forks(const CacheRuntime& core, const BranchId& branch_id) {
  const BranchRegistryEntry* self = find_registry_entry(core.registry, branch_id);
  if (self == nullptr || self->descriptor.deleted || !self->state) return {};
  for (const auto& [id, entry] : core.registry.entries) {
    if (entry.descriptor.deleted || !entry.descriptor.fork_source ||
        entry.descriptor.fork_source->source_branch_id != branch_id) {
      continue;
    }
    auto rows = fork_snapshot_of_branch(*self->state, entry.descriptor.fork_source->fork_version, id);
    if (!rows) return std::unexpected(lifecycle_error_from_branch_lifecycle_error(std::move(rows.error())));
    if (!rows->empty()) return std::unexpected(LifecycleError{LifecycleError::BranchHasRecoveryDependentChildren{branch_id}});
  }
  return {};
}

std::expected<BranchChange, LifecycleError> delete_branch_cache(CacheRuntime& runtime, const BranchId& branch_id,
                                                                std::uint64_t expected_generation,
                                                                std::optional<std::uint64_t> stamp) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  auto quiesce = begin_quiesce(runtime);
  if (!quiesce) return std::unexpected(quiesce.error());
  // The same rule as the durable runtime's, so that a database answers a
  // delete the same way whether it is in memory or on disk.
  if (auto ok = check_no_dependent_forks(runtime, branch_id); !ok) return std::unexpected(ok.error());
  auto deleted =
      delete_branch(runtime.registry, branch_id, generation_to_check(runtime, branch_id, expected_generation), stamp);
  if (!deleted) return std::unexpected(deleted.error());
  runtime.branch_views.remove_branch_state(branch_id);
  runtime.blocked_branches.erase(branch_id);
  return BranchChange{deleted->descriptor, release_tables(runtime, branch_id, deleted->release_plan)};
}

std::expected<BranchDescriptor, LifecycleError> fork_branch_cache(CacheRuntime& runtime, const BranchId& source,
                                                                  const BranchId& child, std::uint64_t generation,
                                                                  std::uint64_t fork_version,
                                                                  std::uint64_t source_first_retained,
                                                                  std::optional<std::uint64_t> stamp) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  if (fork_version > runtime.visible_version.value) {
    return std::unexpected(LifecycleError{
        LifecycleError::BranchHistoryUnavailable{source, "fork version is newer than the source's visible version"}});
  }
  auto quiesce = begin_quiesce(runtime);
  if (!quiesce) return std::unexpected(quiesce.error());
  // Copied rows stay plain sorted tables: a cache database never stores them,
  // so the blocks, filter and content hash of a table object would be waste.
  auto forked = fork_branch(runtime.registry, source, child, generation, fork_version, source_first_retained, stamp,
                            fork_unsealed_slice_hook(source, child), SnapshotTableForm::InMemory);
  if (!forked) return std::unexpected(forked.error());
  // A fork reads its source without changing it: only the child is new.
  cache_branch_state(runtime, child);
  refresh_branch_held_bytes(runtime, child);
  queue_inherited_layer_materialization(runtime, child);
  return forked->descriptor;
}

}  // namespace velmor::storage
