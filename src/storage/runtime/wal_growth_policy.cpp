/*
 * Measures how far the retained log has outgrown its last checkpoint and, past a limit, puts a
 * checkpoint task in the maintenance queue. The measuring step reads the policy from the core and
 * the inventory from the WAL service; the evaluation turns those figures into a trigger, then asks
 * the lifecycle and the commit guards whether a checkpoint may be queued now. Nothing here runs
 * the checkpoint itself.
 */
#include "storage/runtime/wal_growth_policy.h"

#include "core/saturating.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/keys/byte_order.h"
#include "storage/cache/task_queueing.h"
#include "storage/wal/wal_truncation.h"

namespace velmor::storage {

namespace {

// The checkpoint the policy queues: the whole database, truncating the log.
MaintenanceTaskRequest policy_checkpoint_task() {
  MaintenanceTaskRequest r;
  r.kind = MaintenanceTaskKind::Checkpoint;
  r.scope.tag = MaintenanceScope::Tag::Checkpoint;
  r.priority = 1;
  r.coalescing = true;  // a second request joins the checkpoint already queued
  return r;
}

}  // namespace

std::expected<std::optional<WalGrowthFacts>, LifecycleError> wal_growth_facts(DurableRuntime& durable,
                                                                              CacheRuntime& core) {
  const WalGrowthPolicyConfig& policy = core.facts.config.wal_growth;
  if (!policy.enabled) return std::optional<WalGrowthFacts>{};
  auto inventory = durable.wal->with_service([](WalService& service) { return wal_inventory_facts(service); });
  if (!inventory) return std::unexpected(lifecycle_error_from_wal_service_error(std::move(inventory.error())));
  const std::uint64_t last = core.visible_version.value;
  // Without a watermark the mark is 0, so the whole visible version counts as commits since a
  // checkpoint.
  const std::uint64_t mark = durable_checkpoint_watermark(durable).value_or(0);
  WalGrowthFacts facts;
  facts.retained_bytes = inventory->retained_bytes;
  facts.retained_segments = inventory->retained_segments;
  // The subtraction is unsigned, so a mark at or past the visible version must give 0 rather than
  // wrap: 120 against 100 gives 20, 100 against 120 gives 0.
  facts.commits_since_checkpoint = last > mark ? last - mark : 0;
  // Twice each limit, compared strictly: with a limit of 4 segments, 8 do not block and 9 do.
  // Saturation keeps a huge limit from wrapping to a small threshold. The commit count has no part
  // in blocking.
  facts.blocking =
      facts.retained_bytes > saturating_add(policy.max_retained_wal_bytes, policy.max_retained_wal_bytes) ||
      facts.retained_segments > saturating_add(policy.max_retained_wal_segments, policy.max_retained_wal_segments);
  return std::optional<WalGrowthFacts>{facts};
}

std::expected<CheckpointPolicyEvaluation, LifecycleError> evaluate_checkpoint_policy(DurableRuntime& durable,
                                                                                     CacheRuntime& core) {
  CheckpointPolicyEvaluation out;
  auto read = wal_growth_facts(durable, core);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return out;  // a disabled policy has no limit to pass
  const WalGrowthFacts& facts = **read;
  // Filled before the trigger is tested, so an evaluation within the limits still reports its
  // figures.
  out.figures = {facts.retained_bytes, facts.retained_segments, facts.commits_since_checkpoint};
  WalInventoryFacts inventory;
  inventory.retained_bytes = facts.retained_bytes;
  inventory.retained_segments = facts.retained_segments;
  const WalGrowthTrigger trigger =
      wal_growth_trigger(core.facts.config.wal_growth, inventory, facts.commits_since_checkpoint);
  out.trigger = trigger;
  if (trigger == WalGrowthTrigger::None) return out;

  // A deferral is returned as a value, not as an error: the trigger and figures set above stay in
  // it beside the reason.
  auto defer = [&out](LifecycleError why) {
    out.decision = WalGrowthDecision::Deferred;
    out.failure = std::move(why);
    out.deferred_step = defer_wal_growth_maintenance();
    return out;
  };
  // The lifecycle is asked first, so its refusal is the reason reported even if a quiesce or a
  // branch guard is active too.
  if (auto open = admit_open_operation(core.lifecycle); !open) return defer(std::move(open.error()));
  if (auto quiesced = commit_quiesce_active(*core.guards); quiesced && *quiesced) {
    return defer(LifecycleError{LifecycleError::InvalidLifecycleState{kPolicyDeferredByQuiesce}});
  }
  if (auto guards = active_branch_guard_count(*core.guards); guards && *guards > 0) {
    return defer(LifecycleError{LifecycleError::InvalidLifecycleState{kPolicyDeferredByGuard}});
  }
  auto queued = enqueue_maintenance_task(core, policy_checkpoint_task());
  if (!queued) return defer(std::move(queued.error()));
  out.decision = queued->coalesced ? WalGrowthDecision::QueuedCoalesced : WalGrowthDecision::QueuedNew;
  return out;
}

}  // namespace velmor::storage
