#pragma once
// The WAL growth policy of a durable runtime, read and evaluated on demand:
// how far the retained log and the commits since the last checkpoint have
// grown, and the decision to queue a checkpoint (which truncates the log
// behind it) once they pass their limits. Runs under the runtime mutex.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "storage/cache/cache_runtime.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/maintenance_pass_report.h"

namespace velmor::storage {

struct DurableRuntime;

// The growth figures: retained (sealed) WAL bytes, retained segments and
// commits since the last checkpoint, and whether growth is far enough past
// the limits (twice the retained ones) that committers should wait for
// the checkpoint.
struct WalGrowthFacts {
  std::uint64_t retained_bytes = 0;
  std::uint64_t retained_segments = 0;
  std::uint64_t commits_since_checkpoint = 0;
  bool blocking = false;

  friend bool operator==(const WalGrowthFacts&, const WalGrowthFacts&) = default;
};

// None when the policy is disabled; the WAL inventory's error when it
// cannot be read.
std::expected<std::optional<WalGrowthFacts>, LifecycleError> wal_growth_facts(DurableRuntime& durable,
                                                                              CacheRuntime& core);

// What an evaluation decided: within every limit, a checkpoint queued, the
// checkpoint joined to one already queued, or deferred (a commit quiesce or
// a branch commit guard is active, the lifecycle is not open, or the queue
// refused the task; the reason is in `failure`).
enum class WalGrowthDecision : std::uint8_t { WithinLimits, QueuedNew, QueuedCoalesced, Deferred };

struct CheckpointPolicyEvaluation {
  WalGrowthDecision decision = WalGrowthDecision::WithinLimits;
  WalGrowthTrigger trigger = WalGrowthTrigger::None;
  std::optional<LifecycleError> failure;
  std::array<std::uint64_t, 3> figures{};  // retained bytes, retained segments, commits since checkpoint
  // A limit passed but the checkpoint could not be queued now: the deferred
  // step's report ("WAL growth maintenance deferred").
  std::optional<MaintenancePassReport> deferred_step;
};

inline constexpr StaticText kPolicyDeferredByQuiesce = "checkpoint policy deferred while commit quiesce is active";
inline constexpr StaticText kPolicyDeferredByGuard = "checkpoint policy deferred while branch commit guard is active";

// Evaluates the policy and, when a limit is passed and nothing defers it,
// queues a WAL-truncating checkpoint. Fails only when the WAL inventory
// cannot be read.
std::expected<CheckpointPolicyEvaluation, LifecycleError> evaluate_checkpoint_policy(DurableRuntime& durable,
                                                                                     CacheRuntime& core);

}  // namespace velmor::storage
