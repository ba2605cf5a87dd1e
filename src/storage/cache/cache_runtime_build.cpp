/*
 * Assembles a CacheRuntime on the heap, either a volatile one that is open on return or the core
 * of a durable one. Both public functions forward to a single builder, which switches on CoreUse
 * for the lifecycle events, the durable flag and the final publish. The parts that can fail are
 * built as locals and checked first, and the first error ends the build. The caller therefore
 * receives a complete runtime or an error, since the unique_ptr frees a half-built one.
 */
#include <array>

#include "storage/branch/branch_facts.h"
#include "storage/cache/cache_runtime.h"
#include "storage/errors/api_conversions.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/lifecycle/storage_plan.h"

namespace velmor::storage {

// Yields the same id on every call, each byte 0x01, so it can be recomputed wherever the seeded
// branch is needed.
BranchId seeded_branch_id() {
  BranchId::Bytes bytes;
  bytes.fill(0x01);
  return BranchId(bytes);
}

namespace {

// A volatile runtime is open once it is assembled; the core of a durable one
// stays Recovering until recovery has rebuilt it from the directory.
enum class CoreUse { Volatile, DurableRecovery };

std::expected<std::unique_ptr<CacheRuntime>, LifecycleError> build_cache_runtime(
    const LifecycleFacts& facts, BackendHandle backend, const BranchRuntimeLimits& branch_limits,
    const CommitLimits& commit_limits, std::uint64_t counter_start, CoreUse use) {
  if (auto ok = validate_cache_lifecycle_facts(facts); !ok) return std::unexpected(ok.error());

  auto runtime = std::make_unique<CacheRuntime>();
  runtime->lifecycle = use == CoreUse::Volatile ? new_volatile_lifecycle() : new_durable_lifecycle();
  const LifecycleEventKind begin =
      use == CoreUse::Volatile ? LifecycleEventKind::BeginOpen : LifecycleEventKind::BeginRecovery;
  if (auto t = apply_lifecycle_event(runtime->lifecycle, LifecycleEvent::of(begin)); !t) {
    return std::unexpected(t.error());
  }

  // Only the plan's success matters here; its value is dropped. The check has to come before
  // `backend` is moved into the runtime below.
  if (auto plan = plan_storage_for_backend(facts, backend->capabilities()); !plan) {
    return std::unexpected(plan.error());
  }

  auto ledger = new_storage_budget_ledger(facts.config.storage_budget);
  if (!ledger) return std::unexpected(ledger.error());
  runtime->block_cache = new_table_block_cache(facts.config.storage_budget.block_cache_bytes);
  auto limits = cache_branch_runtime_limits(branch_limits, facts.config.storage_budget);
  if (!limits) return std::unexpected(limits.error());
  // Set before the validation, so that the check sees the limits exactly as the branch state will
  // receive them.
  limits->retained_history_window = facts.config.retained_history_window;
  if (auto ok = validate_branch_runtime_config(*limits); !ok) {
    return std::unexpected(lifecycle_error_from_branch_runtime_error(ok.error()));
  }

  const BranchId seeded = seeded_branch_id();
  BranchState state = new_branch_state(seeded, *limits);
  // The new state has no history yet, so its empty index already covers everything. Marked before
  // the state goes to the registry.
  mark_empty_timeline_index_complete(state);
  auto registry = create_seeded_branch(state, 1, std::nullopt);
  if (!registry) return std::unexpected(registry.error());

  if (auto ok = validate_commit_limits(commit_limits); !ok) {
    return std::unexpected(wrap_commit_runtime_error(ok.error()));
  }

  runtime->facts = facts;
  runtime->backend = std::move(backend);
  runtime->registry = std::move(*registry);
  // Marker and counter must start equal: a counter_start of 7 puts 7 in both.
  runtime->registry.runtime_marker = counter_start;
  runtime->runtime_counter = counter_start;
  runtime->seeded_branch = seeded;
  runtime->ledger = std::move(*ledger);
  runtime->commit_limits = commit_limits;
  // Shared ownership keeps the cell alive for any holder that outlasts the runtime.
  runtime->visible_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  runtime->guards = new_commit_guard_state();
  runtime->queue = MaintenanceQueue(facts.config.max_maintenance_queue_depth);
  // A durable core leaves before FinishOpen and before the publish, so neither has happened when
  // the caller gets it.
  if (use == CoreUse::DurableRecovery) {
    runtime->durable_core = true;
    return runtime;
  }
  if (auto t = apply_lifecycle_event(runtime->lifecycle, LifecycleEvent::of(LifecycleEventKind::FinishOpen)); !t) {
    return std::unexpected(t.error());
  }
  // Comes last, once the registry and the visible cell are in place and the lifecycle has accepted
  // FinishOpen; a refused transition publishes nothing.
  publish_all_live_branches(*runtime);
  return runtime;
}

}  // namespace

std::expected<std::unique_ptr<CacheRuntime>, LifecycleError> new_cache_runtime(
    const LifecycleFacts& facts, BackendHandle backend, const BranchRuntimeLimits& branch_limits,
    const CommitLimits& commit_limits, std::uint64_t counter_start) {
  return build_cache_runtime(facts, std::move(backend), branch_limits, commit_limits, counter_start,
                             CoreUse::Volatile);
}

std::expected<std::unique_ptr<CacheRuntime>, LifecycleError> new_recovering_durable_core(
    const LifecycleFacts& facts, BackendHandle backend, const BranchRuntimeLimits& branch_limits,
    const CommitLimits& commit_limits, std::uint64_t counter_start) {
  return build_cache_runtime(facts, std::move(backend), branch_limits, commit_limits, counter_start,
                             CoreUse::DurableRecovery);
}

}  // namespace velmor::storage
