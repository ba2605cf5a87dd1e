#include "storage/api/commit_entry.h"
#include "core/atomic_raise.h"
#include "core/saturating.h"
#include "storage/api/bulk_commit_entry.h"
#include "storage/checkpoint/checkpoint.h"

#include "core/panic.h"
#include "storage/api/runtime_reads.h"
#include "storage/runtime/durable_maintenance.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/api_conversions.h"
#include "storage/keys/physical_key.h"

namespace velmor::storage {
namespace {

TimestampPolicy choose_policy(const StorageRuntime& runtime, std::optional<std::uint64_t> timestamp) {
  if (timestamp) return TimestampPolicy{TimestampPolicy::Kind::ExplicitStrict, *timestamp};
  auto& high_water = runtime.timestamp_high_water();
  const std::uint64_t h = high_water.load(std::memory_order_acquire);
  if (h != 0) return TimestampPolicy{TimestampPolicy::Kind::ExplicitAtLeastFloor, saturating_inc(h)};
  // First commit through this handle: seed from the runtime's last commit.
  std::optional<Timestamp> last;
  if (auto shell = runtime.shell()) {
    last = with_cache_runtime(*shell, [](CacheRuntime& r) { return last_commit_timestamp(r); });
  }
  const std::uint64_t seed = last && last->value >= 1 ? last->value : 1;
  raise_to(high_water, seed);
  if (last && last->value != 0) {
    return TimestampPolicy{TimestampPolicy::Kind::ExplicitAtLeastFloor, saturating_inc(last->value)};
  }
  return TimestampPolicy{TimestampPolicy::Kind::ExplicitAtLeastFloor, 1};
}

std::expected<void, StorageApiError> check_cache_durability(std::uint8_t requested) {
  switch (static_cast<CommitDurability>(requested)) {
    case CommitDurability::RuntimeDefault:
    case CommitDurability::CacheOnly: return {};
    case CommitDurability::Standard:
    case CommitDurability::Always:
      return std::unexpected(StorageApiError{StorageApiError::UnsupportedCapability{
          "commit_durability", "cache runtime cannot satisfy durable commit requests"}});
  }
  return std::unexpected(StorageApiError{StorageApiError::UnsupportedCapability{
      "commit_durability", "commit durability is unsupported for this runtime mode"}});
}

std::expected<void, StorageApiError> check_durable_durability(std::uint8_t requested, bool always) {
  auto refuse = [](StaticText reason) {
    return std::unexpected(StorageApiError{StorageApiError::UnsupportedCapability{"commit_durability", reason}});
  };
  switch (static_cast<CommitDurability>(requested)) {
    case CommitDurability::RuntimeDefault: return {};
    case CommitDurability::CacheOnly: return refuse("durable runtime cannot accept cache-only commit requests");
    case CommitDurability::Standard:
      if (always) return refuse("standard commit durability cannot weaken an always-durable runtime");
      return {};
    case CommitDurability::Always:
      if (!always) return refuse("always commit durability requires an always-durable runtime");
      return {};
  }
  return refuse("commit durability is unsupported for this runtime mode");
}

std::expected<void, StorageApiError> check_requested_durability(std::uint8_t requested, Durability durability) {
  if (durability == Durability::NotDurable) return check_cache_durability(requested);
  return check_durable_durability(requested, durability == Durability::Always);
}

// The write-throttle delay a write group asked the committer to observe:
// maintenance is woken and given that long to make progress. The delay is
// the committer's debt to the throttle's bucket, so it is waited out whole
// even when the scheduler has nothing left to run: otherwise a writer that
// outruns compaction would not be slowed at all.
void observe_throttle_delay(const RuntimeShell& shell, std::uint64_t delay_millis) {
  if (delay_millis == 0 || !shell.maintenance) return;
  wake_background_worker(shell, kWakeAfterCommit);
  const BackgroundMaintenance& maintenance = *shell.maintenance;
  const MaintenanceDuration deadline = saturating_add(maintenance.clock->now(), duration_from_millis(delay_millis));
  (void)wait_for_background_progress(maintenance, UINT64_MAX, deadline);
  const MaintenanceDuration now = maintenance.clock->now();
  if (now < deadline) maintenance.clock->sleep(deadline - now);
}

PhysicalKey api_key(const BranchId& branch, std::uint8_t space, const Bytes& key) {
  auto k = new_physical_key(branch, kApiKeySpace, space, key);
  if (!k) velmor::panic("the api key space makes valid physical keys");
  return std::move(*k);
}

// The api key space is a valid space name, so the key needs no check.
PhysicalKey api_key(const BranchId& branch, std::uint8_t space, Bytes&& key) {
  return PhysicalKey{branch, std::string(kApiKeySpace), space, std::move(key)};
}

// One mutation as the executors take it: its key moved into the api key
// space, its TTL checked against the timestamp the commit will at least get.
std::expected<StampedMutation, StorageApiError> stamp_mutation(const BranchId& branch, CommitMutation& m,
                                                               const TimestampPolicy& policy) {
  auto space = storage_space_check(m.storage_space);
  if (!space) return std::unexpected(space.error());
  StampedMutation stamped;
  stamped.kind = m.kind == CommitMutation::Kind::Put ? StampedMutation::Kind::Put : StampedMutation::Kind::Delete;
  stamped.key = api_key(branch, *space, std::move(m.key));
  if (m.kind != CommitMutation::Kind::Put) return stamped;
  stamped.value = std::move(m.value);
  if (m.ttl) {
    if (m.ttl->is_zero()) return invalid_api_argument("ttl", "ttl duration must be greater than zero");
    std::uint64_t micros = 0;
    if (__builtin_mul_overflow(m.ttl->seconds, std::uint64_t{1000000}, &micros) ||
        __builtin_add_overflow(micros, std::uint64_t{m.ttl->nanos / 1000}, &micros)) {
      return invalid_api_argument("ttl", "ttl duration is too large");
    }
    std::uint64_t expiry = 0;
    if (__builtin_add_overflow(policy.value, micros, &expiry)) {
      return invalid_api_argument("ttl", "ttl expiration overflows timestamp");
    }
    stamped.ttl_micros = micros;
  }
  return stamped;
}

// The commit request of a batch, taking over its keys and values.
std::expected<CommitRequest, StorageApiError> build_commit_request(CommitBatch& batch, const TimestampPolicy& policy,
                                                                   Durability durability, bool report_prior) {
  CommitRequest request;
  request.branch = batch.branch_id;
  request.report_prior = report_prior;
  request.mutations.reserve(batch.mutations.size());
  for (CommitMutation& m : batch.mutations) {
    auto stamped = stamp_mutation(batch.branch_id, m, policy);
    if (!stamped) return std::unexpected(std::move(stamped.error()));
    request.mutations.push_back(std::move(*stamped));
  }
  for (const CasFact& f : batch.cas_facts) {
    auto space = storage_space_check(f.storage_space);
    if (!space) return std::unexpected(space.error());
    request.cas_facts.push_back(CommitFact{f.observed, api_key(batch.branch_id, *space, f.key)});
  }
  request.timestamp_policy = policy;
  request.instant = batch.instant;
  request.durability_mode = durability;
  request.read_only = false;
  request.skip_fact_validation = batch.cas_facts.empty() && batch.force_fact_validation == 0;
  return request;
}

// A one-row commit settles its key's prior version in the insert's own
// search of the active table. A cache commit reads the branch's other
// sources under its own exclusive access. A durable one reads them here,
// from the published view and without the runtime lock, before it joins its
// write group; the group reads them again under the lock only if the active
// table this read left out is no longer the branch's.
std::expected<std::optional<HeadReadOutsideActive>, StorageApiError> read_prior_before_group(
    const StorageRuntime& runtime, const CommitBatch& batch) {
  const CommitMutation& m = batch.mutations.front();
  auto read = read_head_outside_active(runtime, batch.branch_id, m.storage_space, m.key);
  if (!read) return std::unexpected(read.error());
  return std::move(*read);
}

void carry_prior_read(CommitRequest& request, std::optional<HeadReadOutsideActive> read) {
  if (!read) return;
  request.prior_elsewhere_read = true;
  request.prior_elsewhere = read->newest;
  request.prior_read_active = std::move(read->active);
}

// One attempt at the commit, and what its runtime asked the committer to do
// after a success.
struct CommitAttempt {
  std::expected<CommitOutcomeRecord, LifecycleError> outcome;
  bool settle_wal_growth = false;
  std::uint64_t throttle_delay_millis = 0;
};

// A durable runtime's commits enter its write groups, which take the
// runtime mutex themselves. The request is lent to the group: a refusal
// before its rows were taken (pressure, the budget) leaves it whole for the
// next attempt.
CommitAttempt attempt_grouped_commit(const RuntimeShell& shell, CommitRequest& request,
                                     std::uint64_t expected_generation) {
  MemberResult member = shell.runtime->commit_through_write_group(request, expected_generation);
  if (member.queued_maintenance_tasks > 0) {
    wake_background_worker(shell, kWakeAfterCommit);
  } else if (member.maintenance_wake) {
    wake_background_worker(shell, 0);
  }
  CommitAttempt attempt{std::move(member.result)};
  if (attempt.outcome) {
    attempt.settle_wal_growth = member.settle_wal_growth;
    attempt.throttle_delay_millis = member.throttle_delay_millis;
  }
  return attempt;
}

CommitAttempt attempt_cache_commit(const RuntimeShell& shell, CommitRequest& request,
                                   std::uint64_t expected_generation) {
  std::uint64_t queued = 0;
  CommitAttempt attempt{with_cache_runtime(shell, [&](CacheRuntime& r) {
    // Refusals before the executor runs (pressure among them) leave the
    // request whole for the next attempt.
    auto result = commit_cache_runtime(r, request, expected_generation);
    queued = r.queue.queued_count();
    return result;
  })};
  if (queued > 0) wake_background_worker(shell, kWakeAfterCommit);
  return attempt;
}

// A commit refused for storage pressure waits for maintenance to relieve
// it: a flush, compaction or materialization that installs its output, or
// tables that give memory back. A task that merely runs, or fails, is no
// progress. The wait is bounded: at most 30 s without progress, and no more
// than three failed relief passes in a row, after which the commit fails
// with the error that stopped maintenance (a full disk, a directory it may
// not write). Nothing was written for the refused commit, so failing it
// loses nothing acknowledged.
inline constexpr std::uint64_t kReliefFailuresBeforeGivingUp = 3;

struct PressureRetryWindow {
  bool open = false;
  MaintenanceDuration end{};  // on the maintenance clock
  std::uint64_t relief_failures_at_open = 0;

  // The end of the next wait step (at most 250 ms, within 30 s of the first
  // refusal or the last progress), or none once the window is spent.
  std::optional<MaintenanceDuration> next_step(MaintenanceDuration now, std::uint64_t relief_failures) {
    if (!open) {
      open = true;
      end = saturating_add(now, std::chrono::seconds(30));
      relief_failures_at_open = relief_failures;
    }
    if (now >= end) return std::nullopt;
    return std::min(saturating_add(now, std::chrono::milliseconds(250)), end);
  }
};

// The decision after a refusal: attempt the commit again, or stop with the
// refusal itself (`cause` empty) or with the error that kept maintenance from
// relieving it.
struct PressureRetry {
  bool again = false;
  std::optional<LifecycleError> cause;
};

struct ReliefFailureFacts {
  std::uint64_t total = 0;
  std::optional<LifecycleError> last;
};

ReliefFailureFacts relief_failure_facts(const RuntimeShell& shell) {
  return with_cache_runtime(shell, [](CacheRuntime& r) {
    const ReliefFailures& f = r.queue.relief_failures();
    return ReliefFailureFacts{f.total, f.last};
  });
}

PressureRetry pressure_retry(const StorageRuntime& runtime, const RuntimeShell& shell, const LifecycleError& error,
                             PressureRetryWindow& window) {
  const auto* pressure = error.get_if<LifecycleError::StoragePressureRejected>();
  if (pressure == nullptr || !pressure->retryable || !shell.maintenance) return {};
  if (runtime.kind() == RuntimeKind::Closed) return {};
  const BackgroundMaintenance& maintenance = *shell.maintenance;
  const auto failed_since_open = [&](const ReliefFailureFacts& facts) {
    return facts.total - std::min(facts.total, window.relief_failures_at_open);
  };
  ReliefFailureFacts failures = relief_failure_facts(shell);
  const auto step = window.next_step(maintenance.clock->now(), failures.total);
  if (!step) {
    // The window passed without progress: maintenance that failed in it is
    // what held the commit back.
    if (failed_since_open(failures) > 0 && failures.last) return PressureRetry{false, std::move(failures.last)};
    return {};
  }
  const MaintenanceDuration step_end = *step;
  const BranchId branch = pressure->branch_id;

  with_runtime_parts(shell, [&](DurableRuntime* durable, CacheRuntime& r) {
    if (durable != nullptr) {
      (void)schedule_pressure_maintenance(*durable, r, branch);
      if (r.queue.queued_count() == 0 && pressure->pressure_reason == PressureReason::FrozenBacklog) {
        (void)r.queue.enqueue(new_flush_task(branch), r.lifecycle, *r.ledger);
      }
      return;
    }
    (void)handle_cache_commit_pressure(r, branch);
    if (r.queue.queued_count() == 0 && pressure->pressure_reason == PressureReason::FrozenBacklog) {
      (void)enqueue_cache_runtime_task(r, new_flush_task(branch));
    }
  });
  const BranchPressureSnapshot before = branch_pressure_snapshot(runtime, branch);
  std::uint64_t seen = maintenance.completed_jobs();

  wake_background_worker(shell, kWakeAfterCommit);
  bool progressed = false;
  while (wait_for_background_progress(maintenance, seen, step_end)) {
    if (pressure_eased(before, branch_pressure_snapshot(runtime, branch))) {
      progressed = true;
      break;
    }
    failures = relief_failure_facts(shell);
    if (failed_since_open(failures) >= kReliefFailuresBeforeGivingUp) break;
    if (maintenance.clock->now() >= step_end) break;
    // No job completed: the scheduler is idle and nothing more is coming.
    const std::uint64_t completed = maintenance.completed_jobs();
    if (completed == seen) break;
    seen = completed;
  }
  if (!progressed && pressure_eased(before, branch_pressure_snapshot(runtime, branch))) progressed = true;
  if (progressed) {
    // Progress opens a fresh window (and a fresh count of failures) at the
    // next refusal.
    window.open = false;
    return PressureRetry{true, std::nullopt};
  }
  failures = relief_failure_facts(shell);
  if (failed_since_open(failures) >= kReliefFailuresBeforeGivingUp && failures.last) {
    return PressureRetry{false, std::move(failures.last)};
  }
  // The rest of the step is waited out, so an idle scheduler does not turn
  // the retries into a busy loop.
  maintenance.clock->sleep(saturating_sub(step_end, maintenance.clock->now()));
  return PressureRetry{true, std::nullopt};
}

// A cache commit refused for the memory budget while a flush or compaction is
// queued or building waits for that work as for pressure: a build holds its
// outputs and its inputs charged until it installs, and then gives memory
// back. With no maintenance in flight, or after a step in which none
// completed and nothing runs, the refusal stands.
bool budget_retry(const StorageRuntime& runtime, const RuntimeShell& shell, const LifecycleError& error,
                  PressureRetryWindow& window) {
  if (error.get_if<LifecycleError::StorageBudgetExceeded>() == nullptr || !shell.maintenance) return false;
  if (runtime.kind() == RuntimeKind::Closed) return false;
  const auto before = maintenance_backlog(runtime);
  if (!before || (before->queued == 0 && !before->running)) return false;
  const BackgroundMaintenance& maintenance = *shell.maintenance;
  const auto step = window.next_step(maintenance.clock->now(), 0);
  if (!step) return false;
  wake_background_worker(shell, kWakeAfterCommit);
  (void)wait_for_background_progress(maintenance, maintenance.completed_jobs(), *step);
  const auto after = maintenance_backlog(runtime);
  return after && (after->progress > before->progress || after->running);
}

// A log far past its growth limits (the workers cannot keep up) makes the
// committer wait: the write group checked the policy and queued the
// checkpoint already. The wait goes on in passes of at most 250 ms within 30
// seconds. A pass in which the growth figures shrank, or a task ran, starts
// the count of idle passes again; the settle ends once growth no longer
// blocks and the sealed log is within its byte limit, when nothing is queued
// or running, or after three passes with queued work that never started
// (unless the sealed log is still above its limit). It never changes the
// commit's result.
bool growth_shrank(const WalGrowthFacts& before, const WalGrowthFacts& after) {
  return after.retained_bytes < before.retained_bytes || after.retained_segments < before.retained_segments ||
         after.commits_since_checkpoint < before.commits_since_checkpoint || (before.blocking && !after.blocking);
}

std::uint64_t failed_passes(const RuntimeShell& shell) {
  return with_cache_runtime(shell, [](CacheRuntime& r) { return r.queue.counters().failed; });
}

void settle_wal_growth_after_commit(const StorageRuntime& runtime, const RuntimeShell& shell) {
  if (!shell.maintenance) return;
  const BackgroundMaintenance& maintenance = *shell.maintenance;
  const MaintenanceDuration window_end = saturating_add(maintenance.clock->now(), std::chrono::seconds(30));
  int idle_passes = 0;
  while (runtime.kind() != RuntimeKind::Closed) {
    const std::optional<WalGrowthFacts> baseline = read_wal_growth_facts(runtime);
    if (!baseline || (!baseline->blocking && !wal_growth_over_limit(runtime))) return;
    const MaintenanceDuration now = maintenance.clock->now();
    if (now >= window_end) return;
    const MaintenanceDuration pass_end = std::min(saturating_add(now, std::chrono::milliseconds(250)), window_end);
    with_runtime_parts(shell, [](DurableRuntime* durable, CacheRuntime& r) {
      if (durable != nullptr) (void)queue_wal_growth_checkpoint(*durable, r);
    });
    wake_background_worker(shell, kWakeAfterCommit);
    const auto backlog = maintenance_backlog(runtime);
    if (!backlog || (backlog->queued == 0 && !backlog->running)) return;
    const std::uint64_t failed_before = failed_passes(shell);
    const bool woken = wait_for_background_progress(maintenance, maintenance.completed_jobs(), pass_end);
    // A checkpoint that fails (a directory it may not write, a full disk)
    // would only fail again: the committer does not wait on it.
    if (failed_passes(shell) > failed_before) return;
    const std::optional<WalGrowthFacts> after = read_wal_growth_facts(runtime);
    if (!after || growth_shrank(*baseline, *after)) {
      idle_passes = 0;
      continue;
    }
    // Without progress the rest of the pass is waited out, so a scheduler
    // with nothing of its own to run does not turn the passes into a spin.
    maintenance.clock->sleep(saturating_sub(pass_end, maintenance.clock->now()));
    const auto now_backlog = maintenance_backlog(runtime);
    if (now_backlog && now_backlog->running) {
      idle_passes = 0;
      continue;
    }
    if (!woken) {
      if (!wal_growth_over_limit(runtime)) return;
      idle_passes = 0;
      continue;
    }
    if (now_backlog && now_backlog->queued > 0) {
      if (++idle_passes >= 3) {
        if (!wal_growth_over_limit(runtime)) return;
        idle_passes = 0;
      }
    }
  }
}

// After a refused attempt: empty to attempt again (maintenance made room),
// else the error the commit ends with.
std::optional<StorageApiError> settle_refusal(const StorageRuntime& runtime, const RuntimeShell& shell,
                                              const CommitRequest& request, LifecycleError error,
                                              PressureRetryWindow& window) {
  // A commit storage cannot encode is refused now, not after waiting for
  // memory it would never use.
  if (error.is<LifecycleError::StoragePressureRejected>()) {
    if (auto encodable = check_commit_encodable(request.mutations); !encodable) {
      return storage_api_error_from_commit(std::move(encodable.error()));
    }
  }
  PressureRetry retry = pressure_retry(runtime, shell, error, window);
  if (retry.again) return std::nullopt;
  if (retry.cause) return storage_api_error_from_stalled_maintenance(std::move(*retry.cause));
  if (budget_retry(runtime, shell, error, window)) return std::nullopt;
  return storage_api_error_from_lifecycle(std::move(error));
}

// What the committer owes after its commit (the WAL growth settle, the
// throttle's delay), then the receipt.
std::expected<CommitReceipt, StorageApiError> finish_commit(const StorageRuntime& runtime, const RuntimeShell& shell,
                                                            CommitAttempt attempt, bool report_prior) {
  if (attempt.settle_wal_growth) settle_wal_growth_after_commit(runtime, shell);
  observe_throttle_delay(shell, attempt.throttle_delay_millis);
  CommitOutcomeRecord& outcome = *attempt.outcome;
  if (outcome.timestamp) raise_to(runtime.timestamp_high_water(), outcome.timestamp->value);
  if (!outcome.commit_version) {
    return std::unexpected(StorageApiError{StorageApiError::InvalidRuntimeState{"commit did not allocate a commit version"}});
  }
  if (!outcome.timestamp) {
    return std::unexpected(
        StorageApiError{StorageApiError::InvalidRuntimeState{"commit did not allocate a commit timestamp"}});
  }
  CommitReceipt receipt = receipt_from_outcome(std::move(outcome));
  if (report_prior && receipt.outcome.prior == PriorVersion::Unreported) {
    velmor::panic("a one-row commit asked for its prior version and did not settle it");
  }
  return receipt;
}

}  // namespace

CommitReceipt receipt_from_outcome(CommitOutcomeRecord outcome) {
  CommitReceipt receipt;
  receipt.committed_at = outcome.committed_at;
  receipt.commit_version = *outcome.commit_version;
  receipt.timestamp = *outcome.timestamp;
  receipt.durability = outcome.durability;
  receipt.outcome = std::move(outcome);
  return receipt;
}

std::expected<CommitReceipt, StorageApiError> commit_batch(const StorageRuntime& runtime, const CommitBatch& batch) {
  CommitBatch copy = batch;
  return commit_with_policy(runtime, copy, std::nullopt);
}

std::expected<CommitReceipt, StorageApiError> commit_batch_at(const StorageRuntime& runtime, const CommitBatch& batch,
                                                              std::uint64_t timestamp) {
  CommitBatch copy = batch;
  return commit_with_policy(runtime, copy, timestamp);
}

// The caller's batch is worked on in place, not moved into one more.
std::expected<CommitReceipt, StorageApiError> commit_batch(const StorageRuntime& runtime, CommitBatch&& batch) {
  return commit_with_policy(runtime, batch, std::nullopt);
}

std::expected<CommitReceipt, StorageApiError> commit_batch_at(const StorageRuntime& runtime, CommitBatch&& batch,
                                                              std::uint64_t timestamp) {
  return commit_with_policy(runtime, batch, timestamp);
}

std::expected<CommitReceipt, StorageApiError> commit_with_policy(const StorageRuntime& runtime, CommitBatch& batch,
                                                                 std::optional<std::uint64_t> timestamp) {
  const TimestampPolicy policy = choose_policy(runtime, timestamp);
  auto shell = open_check(runtime, kCommitNeedsOpen);
  if (!shell) return std::unexpected(shell.error());
  const RuntimeShell& open = **shell;
  const Durability durability = open.runtime->durability();
  const bool grouped = durability != Durability::NotDurable;
  if (auto ok = check_requested_durability(batch.commit_durability, durability); !ok) {
    return std::unexpected(ok.error());
  }
  if (batch.branch_generation && *batch.branch_generation == 0) {
    return invalid_api_argument("branch_generation", "expected branch generation must be nonzero");
  }

  const bool report_prior = batch.report_prior && batch.mutations.size() == 1;
  std::optional<HeadReadOutsideActive> prior_read;
  if (report_prior && grouped) {
    auto read = read_prior_before_group(runtime, batch);
    if (!read) return std::unexpected(read.error());
    prior_read = std::move(*read);
  }
  auto request = build_commit_request(batch, policy, durability, report_prior);
  if (!request) return std::unexpected(std::move(request.error()));
  carry_prior_read(*request, std::move(prior_read));

  const std::uint64_t expected_generation = batch.branch_generation.value_or(0);
  PressureRetryWindow window;
  while (true) {
    if (runtime.kind() == RuntimeKind::Closed) {
      return std::unexpected(StorageApiError{StorageApiError::InvalidRuntimeState{kCommitNeedsOpen}});
    }
    CommitAttempt attempt = grouped ? attempt_grouped_commit(open, *request, expected_generation)
                                    : attempt_cache_commit(open, *request, expected_generation);
    if (attempt.outcome) return finish_commit(runtime, open, std::move(attempt), report_prior);
    if (auto stop = settle_refusal(runtime, open, *request, std::move(attempt.outcome.error()), window)) {
      return std::unexpected(std::move(*stop));
    }
  }
}

TimestampPolicy commit_timestamp_policy(const StorageRuntime& runtime) { return choose_policy(runtime, std::nullopt); }

}  // namespace velmor::storage
