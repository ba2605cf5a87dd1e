#pragma once
// Write groups: commits that concurrent callers make against one durable
// runtime meet here. At most one committer leads at a time; it takes the
// runtime lock, collects up to 15 queued requests (the followers) and its own
// last, executes them in one pass (WAL appends included), lets each waiting
// follower apply its own rows while it applies the rest, hands the group's
// WAL bytes to the operating system with one write, syncs once for the whole
// group on an "always" runtime, gives every member its own result and passes
// the leadership on. Followers sleep on their own slot until the leader hands
// them work, their result, or the leadership.
//
// The leader waits for every follower it gave rows to apply: no branch state
// is ever left checked out when a group ends.
//
// The group reaches the durable runtime only through WriteGroupRuntime: a
// set of references and callbacks the runtime fills once at open and keeps
// alive while it commits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/branch/branch_registry.h"
#include "storage/commit/cache_commit_executor.h"
#include "storage/branch/commit_guard.h"
#include "storage/commit/commit_limits.h"
#include "storage/commit/commit_progress.h"
#include "storage/commit/commit_request.h"
#include "storage/commit/commit_stamp.h"
#include "storage/commit/durable_wal_port.h"
#include "storage/commit/unresolved_gate.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/pressure_admission.h"
#include "storage/lifecycle/recovery_health.h"
#include "storage/sync/write_throttle.h"

namespace velmor::storage {

// What a committer hands to the write group.
struct QueuedCommit {
  CommitRequest request;
  std::uint64_t expected_generation = 0;  // 0: no expectation
};

using MemberCommitResult = std::expected<CommitOutcomeRecord, LifecycleError>;

// What every member receives.
struct MemberResult {
  MemberCommitResult result;
  std::optional<PressureAssessment> pressure;
  std::optional<RecoveryHealth> recovery_health;  // when not healthy
  std::uint64_t queued_maintenance_tasks = 0;
  std::uint64_t throttle_delay_millis = 0;
  bool maintenance_wake = false;
  // The WAL is far past its growth limits: the committer waits for the
  // checkpoint maintenance before it returns.
  bool settle_wal_growth = false;
};

class CommitSlot;

// The committers waiting for a leader, first in first out.
struct WriteGroupQueue {
  std::mutex mutex;
  std::deque<std::shared_ptr<CommitSlot>> slots;
  bool leader_active = false;
};

struct MaintenanceSignals {
  std::uint64_t queued_tasks = 0;
  bool wake = false;
  bool settle_wal_growth = false;
};

// The durable runtime's services, as callbacks. Every callback is called
// with the runtime lock held, except `before_follower_apply`. Empty ones are
// skipped (admission callbacks then admit).
struct WriteGroupHooks {
  // The lifecycle must be Open.
  std::function<std::expected<void, LifecycleError>()> admit_lifecycle;
  // Pressure assessment and mutating admission of one commit on a branch;
  // answers the assessment it took.
  std::function<std::expected<std::optional<PressureAssessment>, LifecycleError>(const BranchId&)> admit_pressure;
  // The commit's byte estimate against the budget and the rotation it may cause.
  std::function<std::expected<void, LifecycleError>(const BranchId&, const CommitRequest&)> admit_budget;
  // The storage budget test of a commit's rows.
  CommitRowsBudgetCheck rows_budget_check;
  // The byte estimate the throttle charges (token-bucket mode only).
  std::function<std::expected<std::uint64_t, LifecycleError>(const CommitRequest&)> estimate_bytes;
  // A branch's rows changed (publish its read view) / its table set rotated
  // (publish its facts). Called before the visible version moves.
  std::function<void(const BranchId&)> publish_branch_view;
  std::function<void(const BranchId&)> publish_branch_facts;
  // Readers' copy of the visible version.
  std::function<void(CommitVersion)> publish_visible;
  // The runtime's commit counter after commits.
  std::function<void()> after_commit;
  std::function<void(const BranchId&)> schedule_pressure_maintenance;
  // Once per group, after its commits: the WAL growth check (which may
  // queue a checkpoint) and whether maintenance waits to be woken.
  std::function<MaintenanceSignals()> maintenance_signals;
  // Runs on a follower's thread before it applies its rows (no lock held).
  std::function<void(const BranchId&)> before_follower_apply;
  // Whether the branch's last view publication failed, so its published
  // view may not stand for its state.
  std::function<bool(const BranchId&)> view_publication_failed;
};

struct WriteGroupRuntime {
  std::mutex& runtime_lock;
  std::atomic<std::uint64_t>& runtime_lock_waiters;
  WriteGroupQueue& queue;
  std::mutex& sync_lock;
  Durability durability;  // Standard or Always
  // Guarded by the runtime lock:
  BranchRegistry& registry;
  const CommitGuardStatePtr& guards;
  CommitStampState& stamps;
  const CommitLimits& limits;
  CommitVersion& visible_version;
  CommitVersion& group_high_water;
  UnresolvedDurableGate& gate;
  DurableWalPort& wal;
  std::optional<PressureAssessment>& pressure;
  const RecoveryHealth& recovery_health;
  WriteThrottleRuntime& throttle;
  WriteGroupHooks hooks;
};

// The commit entry's hand-off for a durable runtime: enqueue or lead, wait,
// and return this commit's own result.
MemberResult commit_through_write_group(WriteGroupRuntime& runtime, QueuedCommit commit);

// Called by the committer that holds the leadership; returns its own result.
MemberResult run_write_group(WriteGroupRuntime& runtime, QueuedCommit own);

// Hands the leadership to the first still-pending committer, or clears
// `leader_active` when there is none.
void wake_next_group_leader(WriteGroupQueue& queue);

}  // namespace velmor::storage
