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
// The group works on the state in WriteGroupRuntime and reaches the rest of
// the runtime only through WriteGroupServices, both filled once at open and
// kept alive while the runtime commits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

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

// What a committer hands to the write group: its request, lent for as long
// as the committer waits for its result. The group takes the request's rows
// only once the commit is admitted, so a refused commit (storage pressure,
// the memory budget) leaves it whole to be sent again.
struct QueuedCommit {
  CommitRequest* request = nullptr;
  std::uint64_t expected_generation = 0;  // 0: no expectation
  // The committer waits for the covering sync itself, after it returns
  // (storage/sync/deferred_sync.h); only an "always" runtime reads it.
  bool defer_sync = false;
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
  // The number of slots, stored under the mutex at every change: a leader
  // that reads zero has no follower to collect and skips the mutex. A
  // follower queued just after that read waits for the leader's hand-over
  // (wake_next_group_leader), which takes the mutex, as one queued just
  // after the collection would.
  std::atomic<std::size_t> queued{0};
};

struct MaintenanceSignals {
  std::uint64_t queued_tasks = 0;
  bool wake = false;
  bool settle_wal_growth = false;
};

// What a write group asks of the runtime it commits into, each named for
// its job where the group calls it. Every call is made with the runtime lock
// held, except `follower_applying`. The durable runtime implements it once
// at open; tests implement it with what they observe.
class WriteGroupServices {
 public:
  virtual ~WriteGroupServices() = default;

  // Admission of one member, in this order: the lifecycle must be Open; then
  // the branch's pressure, assessed once: `assessment` receives what the
  // throttle reads (also when the commit is refused), and the result admits
  // the commit's byte estimate against the memory pools and the rotation it
  // may cause.
  virtual std::expected<void, LifecycleError> admit_open() = 0;
  virtual std::expected<void, LifecycleError> admit_pressure(const BranchId& branch, const CommitRequest& request,
                                                             std::optional<PressureAssessment>& assessment) = 0;
  // The storage budget test of a member's stamped rows.
  virtual std::expected<void, CommitRuntimeError> check_rows_budget(const BranchState& state,
                                                                    std::span<const StorageRow> rows) = 0;
  // The bytes a commit pays the throttle's bucket (asked only while the
  // throttle is engaged).
  virtual std::uint64_t throttle_charge(const CommitRequest& request) = 0;
  // Whether the branch's last view publication failed, so its published
  // view may not stand for its state.
  virtual bool view_publication_failed(const BranchId& branch) = 0;

  // A branch's rows changed (publish its read view) / its table set rotated
  // (publish its facts). Called before the visible version moves.
  virtual void publish_branch_view(const BranchId& branch) = 0;
  virtual void publish_branch_facts(const BranchId& branch) = 0;
  // After the group's commits are visible: readers' copy of the visible
  // version, the runtime's commit counter, the relief a branch needs.
  virtual void publish_visible(CommitVersion version) = 0;
  virtual void count_commits() = 0;
  // `admitted_in_hold`: the branch's commit passed its pressure admission
  // under this same hold of the runtime lock, so a rewrite that would block
  // writers is ruled out unless frozen tables came first.
  virtual void schedule_pressure_relief(const BranchId& branch, bool admitted_in_hold) = 0;
  // Once per group, after its commits: the WAL growth check (which may
  // queue a checkpoint) and whether maintenance waits to be woken.
  virtual MaintenanceSignals maintenance_after_group() = 0;

  // On a follower's thread, before it applies rows the leader handed it (no
  // lock held).
  virtual void follower_applying(const BranchId& branch) = 0;
};

// The callers of sync_wal_through on one runtime. At most one of them leads:
// it runs one sync at a time for itself and everyone waiting, and when its
// sync ends it wakes the waiters that sync covered and hands the lead to one
// that it did not, which starts the next sync at once. A waiter sleeps on
// its own node (after a short spin), so a sync's end wakes only the threads
// it answers and the one that syncs next.
struct DurabilityWaiter;
struct DurabilityWaiters {
  std::mutex mutex;
  bool leading = false;
  std::vector<std::shared_ptr<DurabilityWaiter>> waiting;  // in arrival order; only while `leading`
};

// The state a write group works on, owned by the durable runtime. The
// references from `registry` to `throttle` are guarded by the runtime lock.
struct WriteGroupRuntime {
  std::mutex& runtime_lock;
  std::atomic<std::uint64_t>& runtime_lock_waiters;
  WriteGroupQueue& queue;
  std::mutex& sync_lock;
  Durability durability;  // Standard or Always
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
  WriteGroupServices& services;
  // "always" only: the highest WAL position of a commit made visible before
  // its sync (for a committer that waits for the sync itself). A caller that
  // saw anything of the runtime at or after it must see the log synced
  // through it before it answers. Raised before the visible version moves.
  std::atomic<std::uint64_t> visible_unsynced{0};
  DurabilityWaiters durability_waiters{};
};

// The commit entry's hand-off for a durable runtime: enqueue or lead, wait,
// and return this commit's own result. `request` stays the caller's; it is
// consumed only when the commit was admitted.
MemberResult commit_through_write_group(WriteGroupRuntime& runtime, CommitRequest& request,
                                        std::uint64_t expected_generation);

// Called by the committer that holds the leadership; returns its own result.
MemberResult run_write_group(WriteGroupRuntime& runtime, QueuedCommit own);

// Syncs the log through `position` (a WAL position a group published
// visible without its sync) unless a sync already covered it. Called without
// the runtime lock. The caller that leads (DurabilityWaiters) captures
// everything appended so far and syncs it; callers arriving meanwhile wait
// for that sync's end, when those it covered are answered and one of the
// rest leads the next sync, which covers them all. A failed sync halts the
// writer: the callers whose positions it was to cover get its error, and the
// visible commits after them can no longer be promised either (the next
// lead's capture fails), so every later append and wait fails until a
// reopen.
std::expected<void, WalServiceError> sync_wal_through(WriteGroupRuntime& runtime, std::uint64_t position);

// Hands the leadership to the first still-pending committer, or clears
// `leader_active` when there is none.
void wake_next_group_leader(WriteGroupQueue& queue);

}  // namespace velmor::storage
