/*
 * Lets a test run real write-group commits in memory and steer them at chosen points. DurableStore
 * owns the shared state and builds a WriteGroupRuntime over it; a commit goes from durable_request
 * through commit_through_write_group to FakeWal for the log and StoreGroupServices for admission
 * and publication. Tests set flags or hooks on those two, commit, and then inspect counters,
 * written records or rows. replay_record_of turns a written record into replay input.
 */
#pragma once
// A durable commit path over a fault-injecting WAL: the write-group runtime
// (registry, guards, stamps, gate, visible version) wired to FakeWal, which
// keeps appended records in an append buffer until a flush "hands them to the
// operating system" (moves them to `written`), and counts writes and syncs.
// Faults: refuse an append before it stores anything, store it and then fail
// (the record may exist), fail a flush, fail a sync; a hook runs inside
// every append.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "branch_test_support.h"
#include "storage/commit/durable_commit_executor.h"
#include "storage/commit/durable_replay.h"
#include "storage/sync/write_group.h"

namespace velmor::storage::testing {

// The operation is part of the error, so a test can tell whether the append, the flush or the sync
// was refused.
inline WalServiceError injected(WalOperation op) {
  return WalServiceError{WalServiceError::Backend{op, *ObjectName::from_text("wal/00000000000000000001"),
                                                  BackendError(BackendErrorKind::Unavailable, "injected")}};
}

class FakeWal final : public DurableWalPort {
 public:
  explicit FakeWal(bool always) : always_(always) {}

  std::uint64_t segment_size() const override { return segment_size_; }
  bool sync_each_append() const override { return always_; }

  std::expected<WalAppendFacts, WalServiceError> append_commit_record(const WalCommitPayload& payload,
                                                                     bool defer_sync) override {
    // Runs before mutex_ is taken, so a hook may call the WAL's locking accessors or block without
    // stalling other threads. It also sees appends that are refused below, and a failure flag it
    // sets applies to this same append.
    if (on_append) on_append(payload);
    std::lock_guard g(mutex_);
    if (halted) return std::unexpected(WalServiceError{WalServiceError::ActiveObjectLost{1}});
    if (fail_append_before) return std::unexpected(injected(WalOperation::Append));
    // The record and its sequence number are stored before the late failure is checked. A failed
    // append therefore leaves a record that the next flush writes out, though `appends` does not
    // count it.
    buffer_.push_back(payload);
    ++sequence_;
    if (fail_append_after) {
      return std::unexpected(WalServiceError{WalServiceError::UnexpectedAppendLength{
          *ObjectName::from_text("wal/00000000000000000001"), 10, 5}});
    }
    ++appends;
    // A synced append also writes whatever earlier deferred appends left in the buffer. With two
    // records waiting, the third makes one write of 3 and raises the durable position to 3.
    // fail_flush and fail_sync are consulted only by the separate flush and sync calls.
    if (!defer_sync && always_) {
      flush_locked();
      ++syncs;
      raise_durable_position(durable_, sequence_);
      return WalAppendFacts{1, true};
    }
    return WalAppendFacts{1, false};
  }

  std::expected<WalSyncTarget, WalServiceError> flush_wal_appends() override {
    std::lock_guard g(mutex_);
    // A refused flush leaves the buffer as it was, so the records are still there for a later
    // flush.
    if (fail_flush) return std::unexpected(injected(WalOperation::Flush));
    flush_locked();
    return WalSyncTarget{1, 0, 0, sequence_};
  }

  // The target is ignored. Success only counts the sync and leaves durable_ alone;
  // durable_position() hands out the atomic itself, so a caller can raise it.
  std::expected<void, WalServiceError> sync_wal_target(const WalSyncTarget&) override {
    std::lock_guard g(mutex_);
    if (fail_sync) {
      // A checkpoint that sealed (and synced) the segment before this sync
      // found it truncated.
      if (sealed_under_sync) raise_durable_position(durable_, sequence_);
      return std::unexpected(injected(WalOperation::Sync));
    }
    ++syncs;
    return {};
  }
  void settle_synced_target(const WalSyncTarget&) override {}
  void mark_halted() override {
    std::lock_guard g(mutex_);
    halted = true;
  }
  std::uint64_t active_segment_id() const override { return 1; }
  std::atomic<std::uint64_t>& durable_position() override { return durable_; }

  std::vector<WalCommitPayload> written_records() {
    std::lock_guard g(mutex_);
    return written_;
  }
  std::vector<std::size_t> write_sizes() {
    std::lock_guard g(mutex_);
    return write_sizes_;
  }
  std::size_t buffered() {
    std::lock_guard g(mutex_);
    return buffer_.size();
  }

  // The hook and the flags are plain fields that a test sets without mutex_, so set them before
  // other threads use the WAL. The counters are read the same way, once those threads are done.
  std::function<void(const WalCommitPayload&)> on_append;
  bool fail_append_before = false;
  bool fail_append_after = false;
  bool fail_flush = false;
  bool fail_sync = false;
  bool sealed_under_sync = false;
  bool halted = false;
  std::size_t appends = 0;
  std::size_t syncs = 0;
  std::uint64_t segment_size_ = 64ull << 20;

 private:
  // The caller must hold mutex_. An empty buffer adds no entry to write_sizes_, so its length is
  // the number of real writes; three appends followed by one flush give a single entry of 3.
  void flush_locked() {
    if (buffer_.empty()) return;
    write_sizes_.push_back(buffer_.size());
    for (auto& p : buffer_) written_.push_back(std::move(p));
    buffer_.clear();
  }

  bool always_;
  std::mutex mutex_;
  std::vector<WalCommitPayload> buffer_;
  std::vector<WalCommitPayload> written_;
  std::vector<std::size_t> write_sizes_;  // records per write call
  // Counts records that entered the buffer, not successful appends. A refusal before storing
  // leaves it unchanged.
  std::uint64_t sequence_ = 0;
  std::atomic<std::uint64_t> durable_{0};
};

// The runtime services as a test sees them: every admission admits, the
// rows budget is not checked, publications are counted, and three seams
// a test may set: the visible version readers see, a follower about to
// apply its rows, a failed view publication, and a retryable pressure
// refusal of a branch's commits.
class StoreGroupServices final : public WriteGroupServices {
 public:
  std::expected<void, LifecycleError> admit_open() override { return {}; }
  std::expected<void, LifecycleError> admit_pressure(const BranchId& b, const CommitRequest&,
                                                     std::optional<PressureAssessment>& assessment) override {
    // Cleared on every admission, so no earlier assessment carries over. An unset hook admits.
    assessment.reset();
    if (refuse_commit_bytes && refuse_commit_bytes(b)) {
      return std::unexpected(LifecycleError{LifecycleError::StoragePressureRejected{
          b, WriteAdmission::BlockMutatingAdmission, PressureReason::FrozenBacklog, true, "held back by the test"}});
    }
    return {};
  }
  std::expected<void, CommitRuntimeError> check_rows_budget(const BranchState&, std::span<const StorageRow>) override {
    return {};
  }
  std::uint64_t throttle_charge(const CommitRequest&) override { return 0; }
  bool view_publication_failed(const BranchId& b) override {
    return publication_failed && publication_failed(b);
  }
  void publish_branch_view(const BranchId&) override {}
  void publish_branch_facts(const BranchId&) override {}
  // Atomic, so a test thread can watch the visible version while another thread commits.
  void publish_visible(CommitVersion v) override { published.store(v.value); }
  void count_commits() override {}
  void schedule_pressure_relief(const BranchId&, bool) override {}
  MaintenanceSignals maintenance_after_group() override { return {}; }
  void follower_applying(const BranchId& b) override {
    if (before_follower_apply) before_follower_apply(b);
  }

  std::function<void(const BranchId&)> before_follower_apply;
  std::function<bool(const BranchId&)> publication_failed;
  std::function<bool(const BranchId&)> refuse_commit_bytes;
  std::atomic<std::uint64_t> published{0};
};

class DurableStore {
 public:
  // The same mode configures the WAL and the runtime, so sync_each_append agrees with the
  // durability the runtime expects.
  explicit DurableStore(Durability mode, BranchRuntimeConfig config = {})
      : mode_(mode),
        wal(mode == Durability::Always),
        runtime{runtime_lock, waiters, queue, sync_lock, mode, registry, guards, stamps, limits, visible, high_water,
                gate, wal, pressure, health, throttle, services} {
    BranchState state = new_branch_state(branch(1), config);
    mark_empty_timeline_index_complete(state);
    // The runtime was built on `registry` before this body runs, so the seeded branch is assigned
    // into that object in place. The config applies to this branch alone.
    registry = *create_seeded_branch(state, 1, std::nullopt);
  }

  void add_branch(const BranchId& b) {
    std::lock_guard g(runtime_lock);
    // ASSERT_TRUE returns from this helper only, so after a failure the calling test carries on.
    ASSERT_TRUE(create_branch(registry, b, 1, std::nullopt));
  }

  CommitRequest durable_request(const BranchId& b, const std::vector<Op>& ops, std::uint64_t ts = 0) {
    CommitRequest r = request(b, ops, ts);
    // Stamps the store's own mode on the request, so requests made here match the runtime they are
    // sent to.
    r.durability_mode = mode_;
    return r;
  }

  MemberResult commit(const BranchId& b, const std::vector<Op>& ops, std::uint64_t ts = 0) {
    CommitRequest request = durable_request(b, ops, ts);
    return commit_through_write_group(runtime, request, 0);
  }

  std::optional<std::string> get(const BranchId& b, std::string_view k, ReadTarget t = {}) {
    // runtime_lock is not recursive, so a caller must not hold it already. It protects the
    // registry and branch state against commits on other threads.
    std::lock_guard g(runtime_lock);
    auto entry = registry_branch_entry(registry, b);
    // An unknown branch fails the test as well as returning nullopt, which keeps it apart from a
    // missing key.
    EXPECT_TRUE(entry.has_value());
    if (!entry) return std::nullopt;
    auto v = capture_branch_view(*entry->state);
    auto r = read_view_get(*v, lkey(b, k), t);
    if (!r || !*r) return std::nullopt;
    return text((*r)->row.value);
  }

  std::size_t queued() {
    // Uses the queue's own mutex, not runtime_lock, so a test can count waiting commits while the
    // runtime is held.
    std::lock_guard g(queue.mutex);
    return queue.slots.size();
  }

  Durability mode_;
  std::mutex runtime_lock;
  std::atomic<std::uint64_t> waiters{0};
  WriteGroupQueue queue;
  std::mutex sync_lock;
  BranchRegistry registry;
  CommitGuardStatePtr guards = new_commit_guard_state();
  CommitStampState stamps;
  CommitLimits limits;
  CommitVersion visible;
  CommitVersion high_water;
  UnresolvedDurableGate gate;
  FakeWal wal;
  std::optional<PressureAssessment> pressure;
  RecoveryHealth health;
  WriteThrottleRuntime throttle;
  StoreGroupServices services;
  // Declared after everything it is built from, because members are constructed in declaration
  // order whatever the initializer list says. Keep new dependencies above it.
  WriteGroupRuntime runtime;
  std::atomic<std::uint64_t>& published = services.published;
};

// Durability is a separate argument, so a test can present one record as durable, uncertain or not
// durable. The rows are copied, so changing the result leaves the payload reusable.
inline ReplayCommitRecord replay_record_of(const WalCommitPayload& p, Durability durability) {
  return ReplayCommitRecord{p.committed_at, p.rows, p.commit_version, p.branch, p.timestamp, durability};
}

}  // namespace velmor::storage::testing
