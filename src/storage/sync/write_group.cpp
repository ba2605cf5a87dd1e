#include "storage/sync/write_group.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <variant>

#include "storage/sync/deferred_sync.h"
#include "storage/sync/group_apply.h"
#include "storage/sync/write_group_execution.h"

namespace velmor::storage {

namespace {

using namespace std::chrono_literals;
using L = LifecycleError;

constexpr std::size_t kMaxFollowers = 15;
constexpr auto kFollowerPoll = 100ms;
constexpr auto kCollectorPoll = 20ms;
constexpr auto kInFlightPause = 250us;

}  // namespace

// One waiting committer. The state moves Pending -> Taken -> Done (possibly
// through Deferred -> Taken once), or Pending -> Promoted -> Taken.
class CommitSlot {
 public:
  struct Pending {
    QueuedCommit commit;
  };
  struct Taken {};
  struct Promoted {
    QueuedCommit commit;
  };
  struct Deferred {
    ApplyJob job;
    std::shared_ptr<ApplyCollector> collector;
  };
  struct Done {
    MemberResult result;
  };
  using State = std::variant<Pending, Taken, Promoted, Deferred, Done>;

  explicit CommitSlot(QueuedCommit commit) : state(Pending{std::move(commit)}) {}

  std::mutex mutex;
  std::condition_variable cv;
  State state;

  // Takes the state out, leaving Taken.
  State take() { return std::exchange(state, Taken{}); }
};

namespace {

// The commit path counts its waits for the runtime lock.
std::unique_lock<std::mutex> lock_runtime(WriteGroupRuntime& rt) {
  rt.runtime_lock_waiters.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(rt.runtime_lock);
  rt.runtime_lock_waiters.fetch_sub(1, std::memory_order_relaxed);
  return lock;
}

MemberResult failed_member(StaticText reason) {
  MemberResult result{std::unexpected(L{L::InvalidLifecycleState{reason}}), {}, {}, 0, 0, false};
  return result;
}

// A leader alone on a "standard" runtime commits its own request as it is:
// `requests` and `estimates` stay empty (no allocation for a group of one)
// and `own` and `own_estimate` hold it.
struct WriteGroup {
  std::vector<std::shared_ptr<CommitSlot>> followers;
  std::vector<BranchId> follower_branches;
  std::vector<QueuedCommit> requests;  // followers in queue order, the leader's last
  std::vector<std::uint64_t> estimates;
  std::optional<QueuedCommit> own;
  std::uint64_t own_estimate = 0;
};

std::uint64_t throttle_estimate(WriteGroupRuntime& rt, const CommitRequest& request) {
  return write_throttle_engaged(rt.throttle) ? rt.services.throttle_charge(request) : 0;
}

// Stores the queue's slot count after a change, under its mutex.
void note_queue_size(WriteGroupQueue& queue) { queue.queued.store(queue.slots.size(), std::memory_order_release); }

WriteGroup collect_write_group(WriteGroupRuntime& rt, QueuedCommit own) {
  WriteGroup group;
  if (rt.queue.queued.load(std::memory_order_acquire) != 0) {
    std::lock_guard queue_lock(rt.queue.mutex);
    while (group.followers.size() < kMaxFollowers && !rt.queue.slots.empty()) {
      std::shared_ptr<CommitSlot> slot = std::move(rt.queue.slots.front());
      rt.queue.slots.pop_front();
      std::lock_guard slot_lock(slot->mutex);
      if (!std::holds_alternative<CommitSlot::Pending>(slot->state)) continue;
      QueuedCommit commit = std::move(std::get<CommitSlot::Pending>(slot->take()).commit);
      group.follower_branches.push_back(commit.request->branch);
      group.requests.push_back(std::move(commit));
      group.followers.push_back(std::move(slot));
    }
    note_queue_size(rt.queue);
  }
  if (group.followers.empty() && rt.durability != Durability::Always) {
    group.own_estimate = throttle_estimate(rt, *own.request);
    group.own = std::move(own);
    return group;
  }
  for (const QueuedCommit& commit : group.requests) group.estimates.push_back(throttle_estimate(rt, *commit.request));
  group.estimates.push_back(throttle_estimate(rt, *own.request));
  group.requests.push_back(std::move(own));
  return group;
}

// Hands the deferred rows to waiting followers of the same branch, applies
// the rest, and waits for every follower's report: no branch state is left
// checked out. True when the group is incomplete (rows were rejected or a
// state could not be checked in).
bool settle_write_group(WriteGroupRuntime& rt, WriteGroupExecution& ex, const WriteGroup& group) {
  std::vector<ApplyJob> jobs = prepare_apply_jobs(rt, ex);
  if (jobs.empty()) return false;
  auto collector = std::make_shared<ApplyCollector>();
  std::vector<ApplyJob> kept;
  std::size_t deferred = 0;
  for (ApplyJob& job : jobs) {
    bool handed = false;
    for (std::size_t i = 0; i < group.follower_branches.size() && !handed; ++i) {
      if (group.follower_branches[i] != job.branch) continue;
      CommitSlot& slot = *group.followers[i];
      {
        std::lock_guard slot_lock(slot.mutex);
        if (std::holds_alternative<CommitSlot::Taken>(slot.state)) {
          slot.state = CommitSlot::Deferred{std::move(job), collector};
          handed = true;
        }
      }
      if (handed) slot.cv.notify_one();
      break;  // only the first follower of the branch is asked
    }
    if (handed) {
      ++deferred;
    } else {
      kept.push_back(std::move(job));
    }
  }
  std::vector<ApplyReport> own_reports;
  for (ApplyJob& job : kept) own_reports.push_back(apply_durable_commit_rows(std::move(job)));

  std::vector<ApplyReport> reports;
  if (deferred > 0) {
    std::unique_lock collector_lock(collector->mutex);
    while (collector->reports.size() < deferred) collector->cv.wait_for(collector_lock, kCollectorPoll);
    reports = std::move(collector->reports);
    collector->reports.clear();
  }
  for (ApplyReport& report : own_reports) reports.push_back(std::move(report));
  return check_in_applied_branches(rt, std::move(reports), ex.stamp);
}

// One covering sync for the group ("always" runtime), outside the runtime
// lock. A fresh capture, taken after a short pause when another group is in
// flight, also covers records later groups appended meanwhile; their leaders
// then find their position already durable.
CoveringSyncOutcome covering_sync(WriteGroupRuntime& rt, const WriteGroupExecution& ex) {
  std::atomic<std::uint64_t>& durable = rt.wal.durable_position();
  if (!ex.sync_target || durable.load(std::memory_order_acquire) >= ex.sync_target->position) return {};
  std::lock_guard sync_lock(rt.sync_lock);
  if (durable.load(std::memory_order_acquire) >= ex.sync_target->position) return {};
  if (ex.in_flight > 1) std::this_thread::sleep_for(kInFlightPause);
  std::expected<WalSyncTarget, WalServiceError> fresh = [&] {
    auto lock = lock_runtime(rt);
    return rt.wal.flush_wal_appends();
  }();
  if (!fresh) return {CoveringSyncKind::SyncFailed, std::move(fresh.error())};
  if (auto synced = rt.wal.sync_wal_target(*fresh); !synced) {
    // A checkpoint may seal and truncate the segment between the capture and
    // this sync; the seal synced these records first and said so.
    if (durable.load(std::memory_order_acquire) >= fresh->position) return {CoveringSyncKind::Synced, std::nullopt};
    return {CoveringSyncKind::SyncFailed, std::move(synced.error())};
  }
  raise_durable_position(durable, fresh->position);
  return {CoveringSyncKind::Synced, std::nullopt};
}

std::optional<RecoveryHealth> health_copy(const WriteGroupRuntime& rt) {
  if (rt.recovery_health.kind == RecoveryHealth::Kind::Healthy) return std::nullopt;
  return rt.recovery_health;
}

MemberResult deliver_write_group_results(WriteGroupRuntime& rt, std::vector<MemberOutcome> outcomes,
                                         const WriteGroup& group) {
  const MaintenanceSignals signals = rt.services.maintenance_after_group();
  const std::optional<RecoveryHealth> health = health_copy(rt);
  std::vector<MemberResult> results;
  results.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const std::uint64_t estimate = i < group.estimates.size() ? group.estimates[i] : 0;
    const std::uint64_t delay = write_throttle_delay(rt.throttle, estimate, outcomes[i].pressure);
    results.push_back(MemberResult{std::move(outcomes[i].result), outcomes[i].pressure, health, signals.queued_tasks,
                                   delay, signals.wake, signals.settle_wal_growth});
  }
  MemberResult own = failed_member("write group returned no result for its leader");
  if (!results.empty()) {
    own = std::move(results.back());
    results.pop_back();
  }
  for (std::size_t i = 0; i < group.followers.size(); ++i) {
    CommitSlot& slot = *group.followers[i];
    {
      std::lock_guard slot_lock(slot.mutex);
      slot.state = CommitSlot::Done{i < results.size() ? std::move(results[i])
                                                       : failed_member("write group returned no result for this member")};
    }
    slot.cv.notify_one();
  }
  return own;
}

std::vector<QueuedCommit> take_requests(WriteGroup& group) { return std::move(group.requests); }

// Whether every member of an "always" group waits for its covering sync
// itself, after it returns.
bool every_member_defers_sync(const WriteGroup& group) {
  return std::all_of(group.requests.begin(), group.requests.end(),
                     [](const QueuedCommit& commit) { return commit.defer_sync; });
}

// A follower's wait on its own slot until it is given work, its result or
// the leadership.
MemberResult wait_on_slot(WriteGroupRuntime& rt, const std::shared_ptr<CommitSlot>& slot) {
  std::unique_lock slot_lock(slot->mutex);
  while (true) {
    if (std::holds_alternative<CommitSlot::Pending>(slot->state) ||
        std::holds_alternative<CommitSlot::Taken>(slot->state)) {
      const bool notified = slot->cv.wait_for(slot_lock, kFollowerPoll) == std::cv_status::no_timeout;
      if (notified || !std::holds_alternative<CommitSlot::Pending>(slot->state)) continue;
      // Still queued after a quiet period: lead ourselves if no one does.
      slot_lock.unlock();
      {
        std::lock_guard queue_lock(rt.queue.mutex);
        if (rt.queue.leader_active) {
          slot_lock.lock();
          continue;
        }
        rt.queue.leader_active = true;
      }
      slot_lock.lock();
      CommitSlot::State state = slot->take();
      slot_lock.unlock();
      if (auto* pending = std::get_if<CommitSlot::Pending>(&state)) return run_write_group(rt, std::move(pending->commit));
      wake_next_group_leader(rt.queue);
      if (auto* done = std::get_if<CommitSlot::Done>(&state)) return std::move(done->result);
      return failed_member("write group leader did not complete this commit; durability is uncertain");
    }
    CommitSlot::State state = slot->take();
    if (auto* promoted = std::get_if<CommitSlot::Promoted>(&state)) {
      slot_lock.unlock();
      return run_write_group(rt, std::move(promoted->commit));
    }
    if (auto* deferred = std::get_if<CommitSlot::Deferred>(&state)) {
      slot_lock.unlock();
      rt.services.follower_applying(deferred->job.branch);
      ApplyReport report = apply_durable_commit_rows(std::move(deferred->job));
      {
        std::lock_guard collector_lock(deferred->collector->mutex);
        deferred->collector->reports.push_back(std::move(report));
      }
      deferred->collector->cv.notify_all();
      slot_lock.lock();
      continue;
    }
    if (auto* done = std::get_if<CommitSlot::Done>(&state)) return std::move(done->result);
    return failed_member("write group leader did not complete this commit; durability is uncertain");
  }
}

}  // namespace

void wake_next_group_leader(WriteGroupQueue& queue) {
  std::shared_ptr<CommitSlot> next;
  {
    std::lock_guard queue_lock(queue.mutex);
    while (!queue.slots.empty()) {
      std::shared_ptr<CommitSlot> slot = std::move(queue.slots.front());
      queue.slots.pop_front();
      std::lock_guard slot_lock(slot->mutex);
      if (!std::holds_alternative<CommitSlot::Pending>(slot->state)) continue;
      slot->state = CommitSlot::Promoted{std::move(std::get<CommitSlot::Pending>(slot->take()).commit)};
      next = std::move(slot);
      break;
    }
    note_queue_size(queue);
    if (!next) queue.leader_active = false;
  }
  if (next) next->cv.notify_one();
}

MemberResult run_write_group(WriteGroupRuntime& rt, QueuedCommit own) {
  auto runtime_lock = lock_runtime(rt);
  WriteGroup group = collect_write_group(rt, std::move(own));

  if (rt.durability == Durability::Always) {
    const bool deferred = every_member_defers_sync(group);
    WriteGroupExecution ex = execute_write_group(rt, take_requests(group));
    const bool incomplete = settle_write_group(rt, ex, group);
    if (deferred) {
      // Every member syncs before it answers (sync_wal_through): the group's
      // commits are published now, with the position that sync must reach
      // raised before the visible version moves. Holding the runtime lock
      // through an fsync here would keep the next commits from appending.
      if (ex.sync_target) raise_durable_position(rt.visible_unsynced, ex.sync_target->position);
      std::vector<MemberOutcome> outcomes = finish_write_group_sync(rt, ex, CoveringSyncOutcome{}, incomplete);
      MemberResult result = deliver_write_group_results(rt, std::move(outcomes), group);
      runtime_lock.unlock();
      wake_next_group_leader(rt.queue);
      return result;
    }
    runtime_lock.unlock();
    wake_next_group_leader(rt.queue);
    const CoveringSyncOutcome sync = covering_sync(rt, ex);
    runtime_lock = lock_runtime(rt);
    std::vector<MemberOutcome> outcomes = finish_write_group_sync(rt, ex, sync, incomplete);
    return deliver_write_group_results(rt, std::move(outcomes), group);
  }

  MemberResult result;
  if (!group.followers.empty()) {
    WriteGroupExecution ex = execute_write_group(rt, take_requests(group));
    const bool incomplete = settle_write_group(rt, ex, group);
    std::vector<MemberOutcome> outcomes = finish_write_group_sync(rt, ex, CoveringSyncOutcome{}, incomplete);
    result = deliver_write_group_results(rt, std::move(outcomes), group);
  } else if (!group.own) {
    result = failed_member("write group formed without its leader's request");
  } else {
    const QueuedCommit single = *group.own;
    const std::uint64_t estimate = group.own_estimate;
    MemberCommitResult committed = commit_single_member(rt, *single.request, single.expected_generation);
    const MaintenanceSignals signals = rt.services.maintenance_after_group();
    result = MemberResult{std::move(committed),
                          rt.pressure,
                          health_copy(rt),
                          signals.queued_tasks,
                          write_throttle_delay(rt.throttle, estimate, rt.pressure),
                          signals.wake,
                          signals.settle_wal_growth};
  }
  runtime_lock.unlock();
  wake_next_group_leader(rt.queue);
  return result;
}

// One caller of sync_wal_through waiting for a sync that covers `position`,
// shared between the caller and the lead that answers it.
struct DurabilityWaiter {
  enum State : std::uint32_t { kWaiting, kCovered, kLead, kFailed };
  std::uint64_t position = 0;
  std::atomic<std::uint32_t> state{kWaiting};
  std::optional<WalServiceError> failure;  // written before the state turns kFailed
};

namespace {

// A waiter's turn usually ends within a sync's time, so it first looks for
// its answer this long before it sleeps: the next lead then starts its sync
// without a thread wake-up in between.
constexpr auto kDurabilitySpin = 50us;

std::uint32_t wait_for_answer(DurabilityWaiter& self) {
  const auto spin_until = std::chrono::steady_clock::now() + kDurabilitySpin;
  for (unsigned round = 1;; ++round) {
    const std::uint32_t state = self.state.load(std::memory_order_acquire);
    if (state != DurabilityWaiter::kWaiting) return state;
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= spin_until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  while (true) {
    self.state.wait(DurabilityWaiter::kWaiting, std::memory_order_acquire);
    const std::uint32_t state = self.state.load(std::memory_order_acquire);
    if (state != DurabilityWaiter::kWaiting) return state;
  }
}

// What one sync of the lead reached: the position it made durable, or the
// failure and the position it was to cover.
struct LeadSync {
  std::expected<std::uint64_t, WalServiceError> reached;
  std::uint64_t meant = 0;
  std::optional<WalSyncTarget> settle;  // a synced target whose counters are still to lower
};

// The capture and the sync, under the sync lock (a group's own covering
// sync takes it too). The capture covers every record appended so far, not
// only `position`: the callers waiting behind then find theirs durable.
LeadSync sync_for_waiters(WriteGroupRuntime& rt, std::uint64_t position) {
  std::atomic<std::uint64_t>& durable = rt.wal.durable_position();
  std::lock_guard sync_lock(rt.sync_lock);
  if (const std::uint64_t now = durable.load(std::memory_order_acquire); now >= position) return {now, position, {}};
  std::expected<WalSyncTarget, WalServiceError> fresh = [&] {
    auto lock = lock_runtime(rt);
    return rt.wal.flush_wal_appends();
  }();
  if (!fresh) {
    rt.wal.mark_halted();
    return {std::unexpected(std::move(fresh.error())), position, {}};
  }
  if (auto synced = rt.wal.sync_wal_target(*fresh); !synced) {
    // A checkpoint may seal and truncate the segment between the capture and
    // this sync; the seal synced these records first and said so.
    if (const std::uint64_t now = durable.load(std::memory_order_acquire); now >= fresh->position) {
      return {now, fresh->position, {}};
    }
    rt.wal.mark_halted();
    return {std::unexpected(std::move(synced.error())), std::max(position, fresh->position), {}};
  }
  raise_durable_position(durable, fresh->position);
  return {durable.load(std::memory_order_acquire), fresh->position, *fresh};
}

// The lead's own sync; once it ends the lead answers the waiters that sync
// covered (or, when it failed, those it was to cover), hands the lead to the
// first waiter left, and then returns its own result.
std::expected<void, WalServiceError> lead_durability_sync(WriteGroupRuntime& rt, std::uint64_t position) {
  DurabilityWaiters& waiters = rt.durability_waiters;
  LeadSync sync = sync_for_waiters(rt, position);
  std::vector<std::pair<std::shared_ptr<DurabilityWaiter>, std::uint32_t>> answered;
  std::shared_ptr<DurabilityWaiter> next;
  {
    std::lock_guard lock(waiters.mutex);
    const std::uint64_t durable = rt.wal.durable_position().load(std::memory_order_acquire);
    std::erase_if(waiters.waiting, [&](std::shared_ptr<DurabilityWaiter>& waiter) {
      if (waiter->position <= durable) {
        answered.emplace_back(std::move(waiter), DurabilityWaiter::kCovered);
      } else if (!sync.reached && waiter->position <= sync.meant) {
        waiter->failure = sync.reached.error();
        answered.emplace_back(std::move(waiter), DurabilityWaiter::kFailed);
      } else {
        return false;
      }
      return true;
    });
    if (waiters.waiting.empty()) {
      waiters.leading = false;
    } else {
      next = std::move(waiters.waiting.front());
      waiters.waiting.erase(waiters.waiting.begin());
    }
  }
  // The next sync first: its lead may be spinning and start at once.
  if (next) {
    next->state.store(DurabilityWaiter::kLead, std::memory_order_release);
    next->state.notify_one();
  }
  for (auto& [waiter, answer] : answered) {
    waiter->state.store(answer, std::memory_order_release);
    waiter->state.notify_one();
  }
  if (sync.settle) {
    auto lock = lock_runtime(rt);
    rt.wal.settle_synced_target(*sync.settle);
  }
  if (!sync.reached) {
    if (rt.wal.durable_position().load(std::memory_order_acquire) >= position) return {};
    return std::unexpected(std::move(sync.reached.error()));
  }
  return {};
}

}  // namespace

std::expected<void, WalServiceError> sync_wal_through(WriteGroupRuntime& rt, std::uint64_t position) {
  std::atomic<std::uint64_t>& durable = rt.wal.durable_position();
  if (durable.load(std::memory_order_acquire) >= position) return {};
  DurabilityWaiters& waiters = rt.durability_waiters;
  // Shared with the lead that answers it, which may still notify it after
  // this caller has seen its answer and returned.
  auto self = std::make_shared<DurabilityWaiter>();
  self->position = position;
  bool lead = false;
  {
    std::lock_guard lock(waiters.mutex);
    if (durable.load(std::memory_order_acquire) >= position) return {};
    lead = !waiters.leading;
    if (lead) {
      waiters.leading = true;
    } else {
      waiters.waiting.push_back(self);
    }
  }
  if (!lead) {
    const std::uint32_t answer = wait_for_answer(*self);
    if (answer == DurabilityWaiter::kCovered) return {};
    if (answer == DurabilityWaiter::kFailed) return std::unexpected(std::move(*self->failure));
  }
  return lead_durability_sync(rt, position);
}

MemberResult commit_through_write_group(WriteGroupRuntime& rt, CommitRequest& request,
                                        std::uint64_t expected_generation) {
  const QueuedCommit commit{&request, expected_generation, DeferredSyncScope::active()};
  std::shared_ptr<CommitSlot> slot;
  {
    std::lock_guard queue_lock(rt.queue.mutex);
    if (!rt.queue.leader_active) {
      rt.queue.leader_active = true;
    } else {
      slot = std::make_shared<CommitSlot>(commit);
      rt.queue.slots.push_back(slot);
      note_queue_size(rt.queue);
    }
  }
  if (!slot) return run_write_group(rt, commit);
  return wait_on_slot(rt, slot);
}

}  // namespace velmor::storage
