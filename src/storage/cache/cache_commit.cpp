// The cache runtime's commit: the pre-checks of a volatile commit, the cache
// commit executor, and the publication of the branch's new view.

#include "core/saturating.h"
#include "storage/read/branch_state_map.h"
#include "storage/branch/apply_rows.h"
#include "storage/cache/cache_bulk_commit.h"
#include "storage/branch/branch_facts.h"
#include "storage/cache/cache_compaction.h"
#include "storage/cache/cache_runtime.h"
#include "storage/errors/api_conversions.h"
#include "storage/keys/physical_key.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/lifecycle/commit_byte_estimate.h"
#include "storage/read/point_read.h"
#include "storage/commit/commit_rows_budget.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {

// After a commit that froze its active table: the branch's frozen tables
// become level-0 tables before the commit returns, unless a worker may take
// them.
void flush_frozen_tables_inline(CacheRuntime& runtime, const BranchId& branch) {
  auto entry = registry_branch_entry(runtime.registry, branch);
  if (!entry || entry->state->frozen.empty()) return;
  // With workers running and room in the budget and the frozen pool, a
  // queued flush builds the table without the runtime mutex; the commit
  // does not wait.
  if (cache_flush_may_wait_for_workers(runtime, *entry->state) &&
      enqueue_cache_runtime_task(runtime, new_flush_task(branch))) {
    return;
  }
  // One table at a time, each named after the frozen tables still waiting,
  // so the tables one commit's flushes make have names of their own. A
  // failed flush ends the loop and leaves the commit successful; its error
  // is dropped.
  for (;;) {
    auto current = registry_branch_entry(runtime.registry, branch);
    if (!current || current->state->frozen.empty()) break;
    const std::string name = "cache-inline-flush-" + branch.to_string() + "-v" +
                             std::to_string(runtime.stamps.last_allocated.value) + "-f" +
                             std::to_string(current->state->frozen.size());
    if (!flush_one_cache_frozen_table(runtime, CacheFlushRequest{branch, name, name})) break;
  }
  // Level 0 is merged into deeper levels before its tables pile up.
  compact_cache_after_flush(runtime, branch);
}

namespace {

// The newest version of `key` a branch holds outside its active table, read
// before the commit changes anything: the branch's published view at the
// visible version, what any reader sees, or a fresh capture of its state
// when that view does not stand for the state (its last publication failed).
// The commit's insert searches the active table itself.
// `published` is the branch's view in the runtime's map, or none.
std::expected<std::optional<OlderVersion>, LifecycleError> read_version_outside_active(CacheRuntime& runtime,
                                                                                       const BranchState& state,
                                                                                       const ReadViewPtr& published,
                                                                                       const PhysicalKey& key) {
  ReadViewPtr view;
  if (runtime.failed_view_publications.empty() || !runtime.failed_view_publications.contains(state.branch_id)) {
    view = published;
  }
  if (!view || view->active.memory != state.active.memory) {
    auto captured = capture_branch_view(state);
    if (!captured) return std::unexpected(lifecycle_error_from_branch_runtime_error(std::move(captured.error())));
    view = std::make_shared<const ReadView>(std::move(*captured));
  }
  auto found = branch_point_lookup(*view, key, ReadTarget::at_version(runtime.visible_version.value), false, false);
  if (!found) return std::unexpected(lifecycle_error_from_branch_runtime_error(std::move(found.error())));
  if (!*found) return std::optional<OlderVersion>{};
  return std::optional<OlderVersion>{OlderVersion{(*found)->row.commit_version, (*found)->row.is_tombstone}};
}

}  // namespace

std::optional<Timestamp> last_commit_timestamp(const CacheRuntime& runtime) { return runtime.stamps.timestamp_floor; }

std::expected<void, LifecycleError> check_cache_commit_budget(const CacheRuntime& runtime,
                                                              const CommitRequest& request) {
  auto estimate = with_commit_row_sizes(
      request.mutations,
      [](const StampedMutation& m) {
        return CommitRowSize{encoded_physical_key_size(m.key) + 8,
                             m.kind == StampedMutation::Kind::Put ? m.value.size() : 0};
      },
      [](std::span<const CommitRowSize> sizes) { return estimate_commit_bytes(sizes); });
  if (!estimate) return std::unexpected(estimate.error());
  const std::uint64_t charged = storage_budget_charged_bytes(*runtime.ledger);
  const std::uint64_t total = runtime.ledger->budget().total_bytes;
  if (saturating_add(charged, *estimate) > total) {
    return std::unexpected(LifecycleError{LifecycleError::StorageBudgetExceeded{
        .pool = BudgetPool::ActiveMutable,
        .requested_bytes = *estimate,
        .used_bytes = charged,
        .limit_bytes = total,
        .requested_count = 0,
        .used_count = 0,
        .limit_count = std::nullopt,
        .reason = "commit would exceed the database memory budget",
    }});
  }
  return {};
}

std::expected<CommitOutcomeRecord, LifecycleError> commit_cache_runtime(CacheRuntime& runtime, CommitRequest& request,
                                                                        std::uint64_t expected_generation) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  const BranchId branch = request.branch;

  // A deleted branch is gone for writers as it is for readers.
  const BranchRegistryEntry* found = find_registry_entry(runtime.registry, branch);
  if (found == nullptr || found->descriptor.deleted) {
    return std::unexpected(wrap_commit_runtime_error(CommitRuntimeError{CommitRuntimeError::BranchNotFound{branch}}));
  }
  if (expected_generation != 0 && found->descriptor.generation != expected_generation) {
    return std::unexpected(LifecycleError{LifecycleError::BranchGenerationMismatch{
        .branch_id = branch, .expected = found->descriptor.generation, .actual = expected_generation}});
  }
  if (!request.read_only && request.durability_mode != Durability::NotDurable) {
    return std::unexpected(wrap_commit_runtime_error(CommitRuntimeError{
        CommitRuntimeError::DurabilityUnavailable{"cache commit executor requires cache durability mode"}}));
  }

  auto entry = commit_branch_entry(runtime.registry, branch, found->descriptor.generation);
  if (!entry) return std::unexpected(entry.error());
  if (auto ok = require_no_unresolved_durable_commit(runtime.gate); !ok) return std::unexpected(wrap_commit_runtime_error(ok.error()));
  if (auto ok = check_branch_commit_guard_free(*runtime.guards, branch); !ok) {
    return std::unexpected(wrap_commit_runtime_error(ok.error()));
  }
  auto pressure = cache_branch_pressure_for_admission(runtime, branch);
  if (!pressure) return std::unexpected(std::move(pressure.error()));
  if (auto admitted = mutating_admission_error(pressure->assessment, runtime.blocked_branches); !admitted) {
    return std::unexpected(admitted.error());
  }
  // Every other branch was measured after its own last change.
  refresh_branch_held_bytes(runtime, branch);
  if (auto ok = check_cache_commit_budget(runtime, request); !ok) return std::unexpected(ok.error());

  // A one-row commit settles its key's prior version in the insert's own
  // search of the active table. The branch's other sources, if it has any,
  // are read here, before the commit, so a failed read refuses the commit
  // instead of following it.
  // The branch's published view is looked up once per commit: it answers
  // that read and lends its level lists to the view the commit publishes.
  // Each lookup costs several atomic reference-count operations on lines
  // the readers share.
  ReadViewPtr published = lookup_branch_state(*runtime.branch_views.current(), branch);
  request.prior_elsewhere_read = false;
  if (request.report_prior && request.mutations.size() == 1 && !branch_rows_only_in_active_table(*entry->state)) {
    auto read = read_version_outside_active(runtime, *entry->state, published, request.mutations.front().key);
    if (!read) return std::unexpected(read.error());
    request.prior_elsewhere = *read;
    request.prior_elsewhere_read = true;
  }

  const std::size_t frozen_before = entry->state->frozen.size();
  const StorageBudget budget = runtime.ledger->budget();
  CacheCommitContext context{
      .limits = runtime.commit_limits,
      .commit_branches = runtime.registry.commit_descriptors,
      .guards = runtime.guards,
      .stamps = runtime.stamps,
      .branch_state = *entry->state,
      .visible_version = runtime.visible_version,
      .gate = runtime.gate,
      .budget_check =
          // By reference: a capture this small stays inside the function
          // object, so the check costs no allocation; `budget` outlives it.
          [&budget](const BranchState& state, std::span<const StorageRow> rows) {
            return check_commit_rows_budget(state, rows, budget);
          },
  };
  auto outcome = execute_cache_commit(context, std::move(request), expected_generation);
  if (!outcome) return std::unexpected(wrap_commit_runtime_error(outcome.error()));

  // Readers see the new rows once the view is published; the visible version
  // follows it, so a reader that sees the new version also finds its rows.
  publish_cache_branch_view(runtime, *entry->state, published.get());
  // The view just replaced is let go before any flush below, which counts
  // the retired views readers still hold.
  published.reset();
  runtime.visible_cell->store(runtime.visible_version.value, std::memory_order_release);

  if (entry->state->frozen.size() != frozen_before) flush_frozen_tables_inline(runtime, branch);
  refresh_branch_held_bytes(runtime, branch);
  runtime.commit_counter = runtime.stamps.last_allocated.value;
  return std::move(*outcome);
}

}  // namespace velmor::storage
