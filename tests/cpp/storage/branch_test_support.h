/*
 * Builds branch ids, keys and commit requests for tests and runs them through the storage commit
 * and read functions, holding the state they share in one object. A list of put and delete
 * operations becomes a request, which is committed with the store's mutex held. For a read, a view
 * is captured under the same mutex and the lookup then runs on that view with the mutex released.
 * One seeded branch is registered at construction; the registry is handed out by reference for
 * tests that need to work on it directly.
 */
#pragma once
// A miniature in-memory store over the commit and read path, for tests: one
// registry, guard state, stamp state, gate and visible version behind one
// mutex, as the cache runtime holds them.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "storage/branch/branch_facts.h"
#include "storage/branch/branch_lifecycle.h"
#include "storage/branch/timeline.h"
#include "storage/commit/cache_commit_executor.h"
#include "storage/read/branch_scan.h"
#include "storage/read/key_history.h"
#include "storage/read/point_read.h"
#include "test_values.h"

namespace velmor::storage::testing {

// Ids made here differ only in the last byte, so equal arguments give equal ids. The fixed first
// byte keeps branch(0) from being all zeros.
inline BranchId branch(std::uint8_t n) {
  BranchId::Bytes b{};
  b[0] = 0x10;
  b[15] = n;
  return BranchId(b);
}

inline const char* const kSpaceName = "api";

struct Op {
  std::string key;
  std::optional<std::string> value;  // none: delete
  std::optional<std::uint64_t> ttl_micros;
};
inline Op put(std::string k, std::string v) { return Op{std::move(k), std::move(v), std::nullopt}; }
inline Op del(std::string k) { return Op{std::move(k), std::nullopt, std::nullopt}; }

inline PhysicalKey pkey(const BranchId& b, std::string_view k) {
  return *new_physical_key(b, kSpaceName, kSpace, view_of(k));
}
inline LogicalKey lkey(const BranchId& b, std::string_view k) {
  return LogicalKey{b, kSpaceName, kSpace, bytes_of(k)};
}

// Keeps the operations in the order given, one mutation each, so a key listed twice yields two
// mutations. An operation without a value becomes a delete, while a put of an empty string stays a
// put because the optional is still set.
inline CommitRequest request(const BranchId& b, const std::vector<Op>& ops, std::uint64_t ts) {
  CommitRequest r;
  r.branch = b;
  for (const auto& op : ops) {
    StampedMutation m;
    m.kind = op.value ? StampedMutation::Kind::Put : StampedMutation::Kind::Delete;
    m.key = pkey(b, op.key);
    if (op.value) m.value = bytes_of(*op.value);
    m.ttl_micros = op.ttl_micros;
    r.mutations.push_back(std::move(m));
  }
  r.skip_fact_validation = true;
  r.timestamp_policy = TimestampPolicy{TimestampPolicy::Kind::ExplicitAtLeastFloor, ts};
  return r;
}

class TestStore {
 public:
  explicit TestStore(BranchRuntimeConfig config = {}, BranchId seeded = branch(1)) : seeded_(seeded) {
    BranchState state = new_branch_state(seeded, config);
    mark_empty_timeline_index_complete(state);
    registry_ = *create_seeded_branch(state, 1, std::nullopt);
  }

  std::expected<CommitOutcomeRecord, CommitRuntimeError> commit(CommitRequest r, std::uint64_t expected_gen = 0) {
    std::lock_guard g(mutex_);
    // Looks the branch up by its current generation, so the caller's expectation is not tested
    // here; expected_gen goes on to the executor.
    auto entry = commit_branch_entry(registry_, r.branch, generation_of(r.branch));
    if (!entry) return std::unexpected(CommitRuntimeError{CommitRuntimeError::BranchNotFound{r.branch}});
    CacheCommitContext ctx{limits_, registry_.commit_descriptors, guards_, stamps_, *entry->state, visible_, gate_, {}};
    return execute_cache_commit(ctx, std::move(r), expected_gen);
  }
  std::expected<CommitOutcomeRecord, CommitRuntimeError> commit(const BranchId& b, const std::vector<Op>& ops,
                                                                std::uint64_t ts = 0) {
    return commit(request(b, ops, ts));
  }
  CommitOutcomeRecord must_commit(const BranchId& b, const std::vector<Op>& ops, std::uint64_t ts = 0) {
    auto r = commit(b, ops, ts);
    // A failed commit marks the test as failed but lets it run on with an empty record.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : CommitOutcomeRecord{};
  }

  ReadView view(const BranchId& b) {
    std::lock_guard g(mutex_);
    auto entry = registry_branch_entry(registry_, b);
    EXPECT_TRUE(entry.has_value());
    auto v = capture_branch_view(*entry->state);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
    return std::move(*v);
  }

  // An empty result stands for a failed read as well as for a key that is not found; only the
  // failed read also fails the test.
  std::optional<std::string> get(const BranchId& b, std::string_view k, ReadTarget t = {}) {
    ReadView v = view(b);
    auto r = read_view_get(v, lkey(b, k), t);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r || !*r) return std::nullopt;
    return text((*r)->row.value);
  }

  // Takes no lock, because commit calls it with mutex_ held and a std::mutex must not be locked
  // twice by one thread. Code that runs beside commits must hold mutex() around it.
  std::uint64_t generation_of(const BranchId& b) {
    auto d = branch_descriptor(registry_, b);
    return d ? d->generation : 0;
  }

  BranchRegistry& registry() { return registry_; }
  CommitVersion visible() const { return visible_; }
  std::mutex& mutex() { return mutex_; }
  UnresolvedDurableGate& gate() { return gate_; }
  const CommitGuardStatePtr& guards() { return guards_; }
  CommitStampState& stamps() { return stamps_; }
  const BranchId& seeded() const { return seeded_; }
  CommitLimits& limits() { return limits_; }

 private:
  BranchId seeded_;
  std::mutex mutex_;
  BranchRegistry registry_;
  CommitLimits limits_;
  CommitGuardStatePtr guards_ = new_commit_guard_state();
  CommitStampState stamps_;
  CommitVersion visible_;
  UnresolvedDurableGate gate_;
};

}  // namespace velmor::storage::testing
