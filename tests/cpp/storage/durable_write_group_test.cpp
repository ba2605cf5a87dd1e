#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "durable_store_support.h"
#include "wait_until.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;
using namespace std::chrono_literals;

const CommitRuntimeError* commit_error(const MemberResult& r) {
  if (r.result) return nullptr;
  const auto* lower = r.result.error().get_if<LifecycleError::LowerLayer>();
  if (lower == nullptr) return nullptr;
  return dynamic_cast<const CommitRuntimeError*>(lower->source.get());
}

// The first append of a store: held until `followers` committers wait in
// the queue, so the next group is formed from all of them at once. Whoever
// commits after `wait_until_begun` returns cannot lead that first group.
class FirstAppendHold {
 public:
  FirstAppendHold(DurableStore& s, std::size_t followers, std::function<void(const WalCommitPayload&)> then = {}) {
    s.wal.on_append = [&s, followers, then = std::move(then), state = state_](const WalCommitPayload& p) {
      if (!state->begun.exchange(true)) {
        state->begun.notify_all();
        wait_until([&] { return s.queued() >= followers; });
      }
      if (then) then(p);
    };
  }
  void wait_until_begun() const { state_->begun.wait(false); }

 private:
  struct State {
    std::atomic<bool> begun{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(DurableWriteGroup, LoneStandardCommitsHandTheirBytesToTheSystemOneWriteEach) {
  DurableStore s(Durability::Standard);
  for (int i = 1; i <= 3; ++i) {
    MemberResult r = s.commit(branch(1), {put("k" + std::to_string(i), "v")});
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
    EXPECT_EQ(r.result->commit_version, CommitVersion{static_cast<std::uint64_t>(i)});
    EXPECT_EQ(r.result->durability, Durability::Standard);
    EXPECT_EQ(s.published.load(), static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(s.wal.write_sizes(), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(s.wal.buffered(), 0u);
  EXPECT_EQ(s.wal.syncs, 0u);  // the fsync is the WAL's timer's business
  EXPECT_EQ(s.get(branch(1), "k2"), "v");
}

TEST(DurableWriteGroup, AlwaysCommitsSyncOnceForTheGroup) {
  DurableStore s(Durability::Always);
  MemberResult r = s.commit(branch(1), {put("k", "v")});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
  EXPECT_EQ(r.result->durability, Durability::Always);
  EXPECT_EQ(s.wal.syncs, 1u);
  EXPECT_EQ(s.wal.durable_position().load(), 1u);
  EXPECT_EQ(s.visible, CommitVersion{1});
  EXPECT_EQ(s.get(branch(1), "k"), "v");
  EXPECT_EQ(unresolved_gate_in_flight(s.gate), 0u);
}

// Eight committers through one queue, two per branch, on both kinds of
// runtime: versions are gap-free and in WAL order, groups of several members
// form, every member gets its own result and every row is readable at it.
class DurableWriteGroupThreads : public ::testing::TestWithParam<Durability> {};

TEST_P(DurableWriteGroupThreads, EightCommittersGetGapFreeVersionsAndTheirOwnResults) {
  DurableStore s(GetParam());
  for (std::uint8_t b = 2; b <= 4; ++b) s.add_branch(branch(b));
  constexpr int kThreads = 8;
  constexpr int kCommits = 60;
  std::vector<std::vector<std::pair<std::string, CommitVersion>>> seen(kThreads);
  // The first committer's first append waits until every other committer,
  // started only once it began, queues behind it: the next group has several
  // members.
  FirstAppendHold hold(s, kThreads - 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    if (t == 1) hold.wait_until_begun();
    threads.emplace_back([&, t] {
      const BranchId b = branch(static_cast<std::uint8_t>(1 + t % 4));
      for (int i = 0; i < kCommits; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        MemberResult r = s.commit(b, {put(key, key)});
        ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
        ASSERT_EQ(r.result->branch, b);
        seen[t].emplace_back(key, *r.result->commit_version);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::uint64_t> versions;
  for (int t = 0; t < kThreads; ++t) {
    const BranchId b = branch(static_cast<std::uint8_t>(1 + t % 4));
    for (const auto& [key, version] : seen[t]) {
      versions.insert(version.value);
      EXPECT_EQ(s.get(b, key, ReadTarget::at_version(version.value)), key);
      EXPECT_EQ(s.get(b, key, ReadTarget::at_version(version.value - 1)), std::nullopt);
    }
  }
  const std::uint64_t total = kThreads * kCommits;
  ASSERT_EQ(versions.size(), total);
  EXPECT_EQ(*versions.begin(), 1u);
  EXPECT_EQ(*versions.rbegin(), total);
  EXPECT_EQ(s.visible, CommitVersion{total});
  EXPECT_EQ(s.published.load(), total);

  std::vector<WalCommitPayload> wal = s.wal.written_records();
  ASSERT_EQ(wal.size(), total);
  for (std::size_t i = 0; i < wal.size(); ++i) EXPECT_EQ(wal[i].commit_version, CommitVersion{i + 1});
  const std::vector<std::size_t> writes = s.wal.write_sizes();
  EXPECT_GT(*std::max_element(writes.begin(), writes.end()), 1u) << "no multi-member group formed";
  EXPECT_LT(writes.size(), total);
  EXPECT_TRUE(s.registry.checked_out.empty());
  // The slot count a leader reads without the queue's mutex ends with the
  // queue itself: empty.
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_EQ(s.queue.queued.load(), 0u);
  EXPECT_EQ(unresolved_gate_in_flight(s.gate), 0u);
  EXPECT_FALSE(unresolved_durable_commit(s.gate)->has_value());
  // Reopen: replaying the WAL into empty branch states brings every row back.
  std::map<BranchId, BranchState> reopened;
  CommitLimits limits;
  CommitStampState stamps;
  CommitVersion visible;
  UnresolvedDurableGate gate;
  for (std::uint8_t b = 1; b <= 4; ++b) reopened.emplace(branch(b), new_branch_state(branch(b), {}));
  for (const WalCommitPayload& p : wal) {
    ReplayContext ctx{limits, stamps, reopened.at(p.branch), visible, gate};
    auto replayed = replay_wal_commits(ctx, replay_record_of(p, GetParam()));
    ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  }
  EXPECT_EQ(visible, CommitVersion{total});
  EXPECT_EQ(stamps.last_allocated, CommitVersion{total});
  for (int t = 0; t < kThreads; ++t) {
    const BranchId b = branch(static_cast<std::uint8_t>(1 + t % 4));
    auto view = capture_branch_view(reopened.at(b));
    ASSERT_TRUE(view.has_value());
    for (const auto& [key, version] : seen[t]) {
      auto row = read_view_get(*view, lkey(b, key), ReadTarget::at_version(version.value));
      ASSERT_TRUE(row.has_value() && row->has_value()) << key;
      EXPECT_EQ(text((**row).row.value), key);
      EXPECT_EQ((**row).row.commit_version, version.value);
    }
  }

  if (GetParam() == Durability::Always) {
    EXPECT_EQ(s.wal.durable_position().load(), total);
    EXPECT_LE(s.wal.syncs, writes.size());
  } else {
    EXPECT_EQ(s.wal.syncs, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DurableWriteGroupThreads,
                         ::testing::Values(Durability::Always, Durability::Standard));

// A group of four on four branches: the followers apply their own rows; one
// of them is slow, far beyond the leader's old patience. The leader waits for
// it, every member succeeds and no branch state stays checked out.
TEST(DurableWriteGroup, LeaderWaitsForALateFollowerAndChecksEveryBranchBackIn) {
  DurableStore s(Durability::Always);
  for (std::uint8_t b = 2; b <= 5; ++b) s.add_branch(branch(b));
  std::atomic<int> follower_applies{0};
  s.services.before_follower_apply = [&](const BranchId&) {
    if (follower_applies++ == 0) std::this_thread::sleep_for(300ms);
  };
  FirstAppendHold hold(s, 4);
  std::vector<MemberResult> results(5);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { results[0] = s.commit(branch(1), {put("first", "1")}); });
  hold.wait_until_begun();
  for (int i = 1; i <= 4; ++i) {
    threads.emplace_back([&, i] { results[i] = s.commit(branch(static_cast<std::uint8_t>(1 + i)), {put("k", "v")}); });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
  EXPECT_EQ(follower_applies.load(), 3);  // every follower applied its own rows
  EXPECT_TRUE(s.registry.checked_out.empty());
  for (std::uint8_t b = 2; b <= 5; ++b) EXPECT_EQ(s.get(branch(b), "k"), "v");
  EXPECT_EQ(s.visible, CommitVersion{5});
}

// The group borrows each committer's request. A refusal the commit entry
// retries (storage pressure) must leave the request whole, alone or as a
// follower, so the retry commits the same rows; an admitted commit takes
// them.
TEST(DurableWriteGroup, ARefusedCommitKeepsItsRequestForTheRetry) {
  struct Case {
    Durability mode;
    bool as_follower;
  };
  // A lone "standard" commit takes the single-member road; "always" ones
  // always run as a group.
  for (const Case c : {Case{Durability::Standard, false}, Case{Durability::Always, false},
                       Case{Durability::Always, true}}) {
    const bool as_follower = c.as_follower;
    SCOPED_TRACE(std::string(c.mode == Durability::Always ? "always " : "standard ") +
                 (as_follower ? "follower" : "alone"));
    DurableStore s(c.mode);
    s.add_branch(branch(2));
    std::atomic<bool> refusing{true};
    s.services.refuse_commit_bytes = [&](const BranchId& b) { return refusing.load() && b == branch(2); };
    CommitRequest refused = s.durable_request(branch(2), {put("kept", "value"), del("gone")});
    MemberResult first;
    if (as_follower) {
      // The second group is led by the committer queued first, with the
      // refused one as its follower.
      FirstAppendHold hold(s, 2);
      std::thread first_group([&] { EXPECT_TRUE(s.commit(branch(1), {put("first", "1")}).result.has_value()); });
      hold.wait_until_begun();
      std::thread leader([&] { EXPECT_TRUE(s.commit(branch(1), {put("lead", "1")}).result.has_value()); });
      wait_until([&] { return s.queued() >= 1; });
      std::thread follower([&] { first = commit_through_write_group(s.runtime, refused, 0); });
      for (std::thread* t : {&follower, &leader, &first_group}) t->join();
    } else {
      first = commit_through_write_group(s.runtime, refused, 0);
    }
    ASSERT_FALSE(first.result.has_value());
    ASSERT_TRUE(first.result.error().is<LifecycleError::StoragePressureRejected>()) << first.result.error().message();
    ASSERT_EQ(refused.mutations.size(), 2u);
    EXPECT_EQ(text(refused.mutations[0].value), "value");

    refusing = false;
    MemberResult retried = commit_through_write_group(s.runtime, refused, 0);
    ASSERT_TRUE(retried.result.has_value()) << retried.result.error().message();
    EXPECT_EQ(s.get(branch(2), "kept"), "value");
    const std::vector<WalCommitPayload> wal = s.wal.written_records();
    ASSERT_FALSE(wal.empty());
    EXPECT_EQ(wal.back().branch, branch(2));
    EXPECT_EQ(wal.back().rows.size(), 2u);
  }
}

// A one-row request asking for its key's prior version as the commit entry
// sends it: with the branch already read outside its active table, and the
// active table that read left out.
CommitRequest prior_request(DurableStore& s, const BranchId& b, Op op, std::optional<OlderVersion> elsewhere,
                            std::shared_ptr<const TableMemory> active) {
  CommitRequest r = s.durable_request(b, {std::move(op)});
  r.report_prior = true;
  r.prior_elsewhere_read = true;
  r.prior_elsewhere = elsewhere;
  r.prior_read_active = std::move(active);
  return r;
}

std::shared_ptr<const TableMemory> active_table_of(DurableStore& s, const BranchId& b) {
  std::lock_guard g(s.runtime_lock);
  auto entry = registry_branch_entry(s.registry, b);
  EXPECT_TRUE(entry.has_value());
  return entry ? entry->state->active.memory : nullptr;
}

PriorVersion reported_prior(DurableStore& s, CommitRequest r) {
  MemberResult m = commit_through_write_group(s.runtime, r, 0);
  EXPECT_TRUE(m.result.has_value()) << m.result.error().message();
  return m.result ? m.result->prior : PriorVersion::Unreported;
}

// The read outside the active table is made before the commit joins its
// group. It is used as it is while the branch's active table is the one it
// left out; after a rotation, a failed view publication, or with no read at
// all, the branch is read again under the lock. Every commit here rotates,
// so each key's versions sit in frozen tables.
TEST(DurableWriteGroup, APriorReadMadeBeforeTheGroupIsMadeAgainWhenItNoLongerStands) {
  BranchRuntimeConfig config;
  config.active_rotation_bytes = 1;
  DurableStore s(Durability::Standard, config);
  const BranchId b = branch(1);
  ASSERT_TRUE(s.commit(b, {put("k", "1")}).result.has_value());
  ASSERT_TRUE(s.commit(b, {put("d", "1")}).result.has_value());
  ASSERT_TRUE(s.commit(b, {del("d")}).result.has_value());
  bool publication_failed = false;
  s.services.publication_failed = [&](const BranchId&) { return publication_failed; };
  using P = PriorVersion;
  const std::shared_ptr<const TableMemory> elsewhere_table = new_mutable_table().memory;

  // Given no version while the active table is still the one it left out,
  // the read is taken at its word: nothing reads the frozen tables again.
  EXPECT_EQ(reported_prior(s, prior_request(s, b, put("k", "2"), std::nullopt, active_table_of(s, b))), P::NotLive);
  // Its word is kept when it found a version.
  EXPECT_EQ(reported_prior(s, prior_request(s, b, put("n", "1"), OlderVersion{1, false}, active_table_of(s, b))),
            P::Live);
  // Made before another active table took over: read again.
  EXPECT_EQ(reported_prior(s, prior_request(s, b, put("k", "3"), std::nullopt, elsewhere_table)), P::Live);
  EXPECT_EQ(reported_prior(s, prior_request(s, b, put("d", "2"), OlderVersion{1, false}, elsewhere_table)),
            P::NotLive);
  EXPECT_EQ(reported_prior(s, prior_request(s, b, put("never", "1"), OlderVersion{1, false}, elsewhere_table)),
            P::NotLive);
  // The view it was read from may not stand for the state: read again.
  publication_failed = true;
  EXPECT_EQ(reported_prior(s, prior_request(s, b, put("k", "4"), std::nullopt, active_table_of(s, b))), P::Live);
  publication_failed = false;
  // No read at all: read under the lock.
  CommitRequest unread = prior_request(s, b, del("k"), std::nullopt, nullptr);
  unread.prior_elsewhere_read = false;
  EXPECT_EQ(reported_prior(s, std::move(unread)), P::Live);
  EXPECT_EQ(s.get(b, "k"), std::nullopt);
}

// Members of one group on one branch: the first one's rows wait for a later
// apply, so its answer comes from a search of the active table made before
// its version is taken; the next one's rows are placed by its own insert,
// after the first one's. Every answer is what the commits in version order
// imply, including two members writing the same key.
TEST(DurableWriteGroup, PriorVersionsOfMembersOfOneGroupFollowVersionOrder) {
  DurableStore s(Durability::Standard);
  const BranchId b = branch(1);
  ASSERT_TRUE(s.commit(b, {put("old", "1")}).result.has_value());
  ASSERT_TRUE(s.commit(b, {put("gone", "1")}).result.has_value());
  ASSERT_TRUE(s.commit(b, {del("gone")}).result.has_value());
  // Taken before the leader holds the lock; nothing here rotates it.
  const std::shared_ptr<const TableMemory> active = active_table_of(s, b);
  FirstAppendHold hold(s, 5);
  std::vector<std::pair<CommitVersion, PriorVersion>> twice(2);
  struct Member {
    Op op;
    PriorVersion expected;
  };
  using P = PriorVersion;
  const std::vector<Member> members = {
      {put("old", "2"), P::Live}, {put("gone", "2"), P::NotLive}, {put("new", "1"), P::NotLive},
  };
  std::vector<PriorVersion> seen(members.size(), P::Unreported);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { EXPECT_EQ(reported_prior(s, prior_request(s, b, put("first", "1"), std::nullopt,
                                                                       active)),
                                       P::NotLive); });
  hold.wait_until_begun();
  for (std::size_t i = 0; i < members.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = reported_prior(s, prior_request(s, b, members[i].op, std::nullopt, active));
    });
  }
  for (std::size_t i = 0; i < twice.size(); ++i) {
    threads.emplace_back([&, i] {
      CommitRequest r = prior_request(s, b, put("same", std::to_string(i)), std::nullopt, active);
      MemberResult m = commit_through_write_group(s.runtime, r, 0);
      ASSERT_TRUE(m.result.has_value()) << m.result.error().message();
      twice[i] = {*m.result->commit_version, m.result->prior};
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::size_t> writes = s.wal.write_sizes();
  EXPECT_GT(*std::max_element(writes.begin(), writes.end()), 1u) << "no multi-member group formed";
  for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(seen[i], members[i].expected) << i;
  std::sort(twice.begin(), twice.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(twice[0].second, P::NotLive);
  EXPECT_EQ(twice[1].second, P::Live);
  EXPECT_TRUE(s.registry.checked_out.empty());
}

TEST(DurableWriteGroup, AppendRefusedBeforeTheRecordExistsLeavesOnlyAGap) {
  DurableStore s(Durability::Standard);
  ASSERT_TRUE(s.commit(branch(1), {put("a", "1")}).result.has_value());
  s.wal.fail_append_before = true;
  MemberResult refused = s.commit(branch(1), {put("b", "1")});
  const CommitRuntimeError* e = commit_error(refused);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->get_if<CommitRuntimeError::LowerLayer>(), nullptr);
  EXPECT_EQ(e->get_if<CommitRuntimeError::LowerLayer>()->reason.view(), "WAL append failed before commit visibility");
  EXPECT_FALSE(unresolved_durable_commit(s.gate)->has_value());
  s.wal.fail_append_before = false;
  MemberResult next = s.commit(branch(1), {put("c", "1")});
  ASSERT_TRUE(next.result.has_value());
  EXPECT_EQ(next.result->commit_version, CommitVersion{3});  // version 2 was consumed
  EXPECT_EQ(s.get(branch(1), "b"), std::nullopt);
}

// The record may be in the WAL: the commit is unresolved in the gate and
// every later commit is refused until replay settles it.
TEST(DurableWriteGroup, UncertainAppendIsRecordedInTheGate) {
  for (Durability mode : {Durability::Standard, Durability::Always}) {
    DurableStore s(mode);
    s.wal.fail_append_after = true;
    MemberResult r = s.commit(branch(1), {put("a", "1")});
    const CommitRuntimeError* e = commit_error(r);
    ASSERT_NE(e, nullptr) << static_cast<int>(mode);
    EXPECT_TRUE(e->is<CommitRuntimeError::DurabilityUncertain>());
    auto held = unresolved_durable_commit(s.gate);
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ((*held)->kind, UnresolvedKind::DurableNotApplied);
    EXPECT_EQ((*held)->range_end, CommitVersion{1});
    s.wal.fail_append_after = false;
    MemberResult later = s.commit(branch(1), {put("b", "1")});
    const CommitRuntimeError* refused = commit_error(later);
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->is<CommitRuntimeError::UnresolvedDurableCommit>());
    EXPECT_EQ(s.visible, CommitVersion{0});
    EXPECT_EQ(unresolved_gate_in_flight(s.gate), 0u);
  }
}

// A lone "standard" commit enters the unresolved durable gate once, at its
// admission, and leaves it as its executor returns: one entry in flight while
// its record is appended, none after it, whether it commits or a later step of
// its admission refuses it.
TEST(DurableWriteGroup, ALoneCommitEntersTheGateOnceAndLeavesItOnEveryRoad) {
  DurableStore s(Durability::Standard);
  s.add_branch(branch(2));
  std::vector<std::uint64_t> in_flight_at_append;
  s.wal.on_append = [&](const WalCommitPayload&) { in_flight_at_append.push_back(unresolved_gate_in_flight(s.gate)); };
  ASSERT_TRUE(s.commit(branch(1), {put("a", "1")}).result.has_value());
  EXPECT_EQ(in_flight_at_append, std::vector<std::uint64_t>{1});
  EXPECT_EQ(unresolved_gate_in_flight(s.gate), 0u);

  {
    auto held = acquire_branch_commit_guard(s.guards, branch(2), 1);
    ASSERT_TRUE(held.has_value());
    const MemberResult guarded = s.commit(branch(2), {put("b", "1")});
    const CommitRuntimeError* e = commit_error(guarded);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->is<CommitRuntimeError::BranchGuardUnavailable>());
    EXPECT_EQ(unresolved_gate_in_flight(s.gate), 0u);
  }
  s.services.refuse_commit_bytes = [](const BranchId& b) { return b == branch(2); };
  MemberResult pressed = s.commit(branch(2), {put("b", "1")});
  ASSERT_FALSE(pressed.result.has_value());
  EXPECT_TRUE(pressed.result.error().is<LifecycleError::StoragePressureRejected>()) << pressed.result.error().message();
  EXPECT_EQ(unresolved_gate_in_flight(s.gate), 0u);

  s.services.refuse_commit_bytes = {};
  ASSERT_TRUE(s.commit(branch(2), {put("b", "1")}).result.has_value());
  EXPECT_EQ(in_flight_at_append, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(unresolved_gate_in_flight(s.gate), 0u);
  EXPECT_EQ(s.get(branch(2), "b"), "1");
}

TEST(DurableWriteGroup, FailedCoveringSyncReconcilesTheGroup) {
  DurableStore s(Durability::Always);
  ASSERT_TRUE(s.commit(branch(1), {put("a", "1")}).result.has_value());
  s.wal.fail_sync = true;
  MemberResult r = s.commit(branch(1), {put("b", "2")});
  const CommitRuntimeError* e = commit_error(r);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->is<CommitRuntimeError::DurabilityUncertain>());
  EXPECT_EQ(e->get_if<CommitRuntimeError::DurabilityUncertain>()->reason.view(),
            "write group failed after this member's WAL append; replay must reconcile");
  EXPECT_EQ(e->get_if<CommitRuntimeError::DurabilityUncertain>()->commit_version, CommitVersion{2});
  auto held = unresolved_durable_commit(s.gate);
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->kind, UnresolvedKind::AppliedNotVisible);
  EXPECT_EQ((*held)->reason.view(), "write group covering fsync failed after members applied");
  EXPECT_EQ(s.visible, CommitVersion{1});
  EXPECT_EQ(s.published.load(), 1u);
  EXPECT_EQ(unresolved_gate_in_flight(s.gate), 0u);
}

TEST(DurableWriteGroup, ASyncThatFindsItsSegmentSealedByACheckpointSucceeds) {
  DurableStore s(Durability::Always);
  ASSERT_TRUE(s.commit(branch(1), {put("a", "1")}).result.has_value());
  s.wal.fail_sync = true;
  s.wal.sealed_under_sync = true;
  MemberResult r = s.commit(branch(1), {put("b", "2")});
  ASSERT_TRUE(r.result.has_value()) << commit_error(r)->message();
  EXPECT_FALSE(unresolved_durable_commit(s.gate)->has_value());
  EXPECT_EQ(s.visible, CommitVersion{2});
}

TEST(DurableWriteGroup, FailedHandOffOfTheBytesLeavesThemUnresolved) {
  // A lone commit.
  {
    DurableStore s(Durability::Standard);
    s.wal.fail_flush = true;
    const MemberResult r = s.commit(branch(1), {put("z", "1")});
    const CommitRuntimeError* e = commit_error(r);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->is<CommitRuntimeError::DurabilityUncertain>());
    EXPECT_TRUE(unresolved_durable_commit(s.gate)->has_value());
    EXPECT_EQ(s.wal.buffered(), 1u);  // still in the append buffer, not dropped
  }
  // A group of two: the one write for the group fails, both members learn
  // that replay must reconcile their commits.
  DurableStore s(Durability::Standard);
  s.add_branch(branch(2));
  FirstAppendHold hold(s, 2, [&s](const WalCommitPayload& p) {
    if (p.commit_version == CommitVersion{2}) s.wal.fail_flush = true;
  });
  std::vector<MemberResult> results(3);
  std::thread lead([&] { results[0] = s.commit(branch(1), {put("first", "1")}); });
  hold.wait_until_begun();
  std::thread f1([&] { results[1] = s.commit(branch(1), {put("x", "1")}); });
  std::thread f2([&] { results[2] = s.commit(branch(2), {put("y", "1")}); });
  lead.join();
  f1.join();
  f2.join();
  ASSERT_TRUE(results[0].result.has_value()) << results[0].result.error().message();
  for (int i : {1, 2}) {
    const CommitRuntimeError* e = commit_error(results[i]);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_TRUE(e->is<CommitRuntimeError::DurabilityUncertain>()) << e->message();
  }
  auto held = unresolved_durable_commit(s.gate);
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->reason.view(), "write group sync capture failed to flush the WAL append buffer");
  EXPECT_EQ((*held)->range_start, CommitVersion{2});
  EXPECT_EQ((*held)->range_end, CommitVersion{3});
  EXPECT_EQ(s.visible, CommitVersion{1});
  EXPECT_TRUE(s.registry.checked_out.empty());
}

TEST(DurableWriteGroup, ModeMismatchAndOversizedRecordsAreRefusedBeforeAnyVersion) {
  DurableStore s(Durability::Standard);
  CommitRequest always = s.durable_request(branch(1), {put("a", "1")});
  always.durability_mode = Durability::Always;
  MemberResult r = commit_through_write_group(s.runtime, always, 0);
  const CommitRuntimeError* e = commit_error(r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->get_if<CommitRuntimeError::DurabilityUnavailable>()->reason.view(),
            "durable commit executor requires matching WAL durability policy");

  s.wal.segment_size_ = 1024;
  MemberResult big = s.commit(branch(1), {put("a", std::string(2000, 'x'))});
  e = commit_error(big);
  ASSERT_NE(e, nullptr);
  const auto* too_large = e->get_if<CommitRuntimeError::CommitRecordTooLarge>();
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->max_record_len, 988u);
  EXPECT_EQ(s.stamps.last_allocated, CommitVersion{0});
}

TEST(DurableWriteGroup, AppendFailuresAreClassifiedByWhetherTheRecordMayExist) {
  struct Case {
    WalServiceError error;
    bool uncertain;
    const char* text;
  };
  const ObjectName object = *ObjectName::from_text("wal/00000000000000000001");
  std::vector<Case> cases = {
      {injected(WalOperation::Sync), true, "WAL append durability is uncertain"},
      {injected(WalOperation::Flush), true, "WAL append durability is uncertain"},
      {WalServiceError{WalServiceError::UnexpectedAppendOffset{object, 1, 2}}, true, "WAL append durability is uncertain"},
      {injected(WalOperation::Append), false, "WAL append failed before commit visibility"},
      {WalServiceError{WalServiceError::RepairUncertain{1}}, false, "WAL writer is halted; reopen before appending"},
      {WalServiceError{WalServiceError::ActiveObjectLost{1}}, false, "WAL writer is halted; reopen before appending"},
  };
  for (auto& c : cases) {
    WalAppendFailure f = commit_error_from_wal_append(c.error);
    EXPECT_EQ(f.uncertain, c.uncertain) << c.text;
    EXPECT_NE(f.error.message().find(c.text), std::string::npos) << f.error.message();
  }
  // A lost segment halts the writer.
  DurableStore s(Durability::Standard);
  s.wal.halted = true;
  const MemberResult r = s.commit(branch(1), {put("a", "1")});
  const CommitRuntimeError* e = commit_error(r);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->is<CommitRuntimeError::DurabilityUnavailable>());
}

TEST(DurableWriteGroup, ThrottleBucketAndSoftRatio) {
  ThrottleBucket bucket{0, std::chrono::nanoseconds{0}};
  // One byte more than available at 16384 bytes/s waits 61035 ns: 1 ms.
  EXPECT_EQ(throttle_bucket_take(bucket, 1, 16384, std::chrono::nanoseconds{0}), std::chrono::milliseconds{1});
  // A full second refills the bucket to one second of bytes.
  EXPECT_EQ(throttle_bucket_take(bucket, 16384, 16384, std::chrono::seconds{1}), std::chrono::nanoseconds{0});
  EXPECT_EQ(bucket.tokens, 0u);

  WriteThrottleRuntime t;
  t.mode = ThrottleMode::TokenBucket;
  t.current_rate = 10000;
  t.now = [] { return std::chrono::nanoseconds{0}; };
  EXPECT_EQ(write_throttle_delay(t, 39, std::nullopt), 3u);      // 3.9 ms
  EXPECT_EQ(write_throttle_delay(t, 3000, std::nullopt), 250u);  // 300 ms, capped
  t.current_rate = t.config.max_rate;
  EXPECT_EQ(write_throttle_delay(t, 1u << 30, std::nullopt), 0u);

  WriteThrottleConfig config;
  PressureAssessment p;
  p.budget_use_permille = 850;
  EXPECT_EQ(soft_ratio_delay(config, p), 5u);
  p.budget_use_permille = 700;
  EXPECT_EQ(soft_ratio_delay(config, p), 0u);
  p.budget_use_permille = 1200;
  EXPECT_EQ(soft_ratio_delay(config, p), 20u);
  EXPECT_EQ(soft_ratio_delay(config, std::nullopt), 0u);
}

// VELMOR_ADMISSION turns the switch off only when it is exactly "legacy";
// the variable is put back as it was.
TEST(DurableWriteGroup, AdmissionSwitchIsOffOnlyForLegacy) {
  const char* before = std::getenv("VELMOR_ADMISSION");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    std::optional<const char*> value;
    AdmissionSwitch expected;
  };
  const Case cases[] = {
      {std::nullopt, AdmissionSwitch::On}, {"legacy", AdmissionSwitch::Off}, {"Legacy", AdmissionSwitch::On},
      {"LEGACY", AdmissionSwitch::On},     {" legacy", AdmissionSwitch::On}, {"legacy\n", AdmissionSwitch::On},
      {"", AdmissionSwitch::On},           {"off", AdmissionSwitch::On},     {"\xff\xfe", AdmissionSwitch::On},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : "(unset)");
    if (c.value) {
      ::setenv("VELMOR_ADMISSION", *c.value, 1);
    } else {
      ::unsetenv("VELMOR_ADMISSION");
    }
    EXPECT_EQ(read_admission_switch(), c.expected);
  }
  if (saved) {
    ::setenv("VELMOR_ADMISSION", saved->c_str(), 1);
  } else {
    ::unsetenv("VELMOR_ADMISSION");
  }
}

// With the switch off a lowered write rate slows nobody: only memory-budget
// use delays a commit, and no byte estimate is asked for. With it on the
// bucket decides while the rate is low.
TEST(DurableWriteGroup, AdmissionOffLeavesOnlyTheSoftRatioDelay) {
  PressureAssessment busy;
  busy.budget_use_permille = 850;  // 5 ms by the soft ratio
  struct Case {
    AdmissionSwitch admission;
    std::uint64_t rate;
    std::optional<PressureAssessment> pressure;
    bool engaged;
    std::uint64_t delay;
  };
  const Case cases[] = {
      {AdmissionSwitch::On, 10000, std::nullopt, true, 250},  // 3000 bytes at 10000 bytes/s: 300 ms, capped
      {AdmissionSwitch::On, 10000, busy, true, 250},
      {AdmissionSwitch::On, 16777216, busy, false, 5},
      {AdmissionSwitch::Off, 10000, std::nullopt, false, 0},
      {AdmissionSwitch::Off, 10000, busy, false, 5},
      {AdmissionSwitch::Off, 16777216, busy, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.admission == AdmissionSwitch::On ? "on" : "off") << " rate " << c.rate);
    WriteThrottleRuntime t;
    t.mode = throttle_mode_for(c.admission);
    t.current_rate = c.rate;
    t.now = [] { return std::chrono::nanoseconds{0}; };
    EXPECT_EQ(write_throttle_engaged(t), c.engaged);
    EXPECT_EQ(write_throttle_delay(t, 3000, c.pressure), c.delay);
  }
}

TEST(DurableWriteGroup, WalGrowthTriggers) {
  using T = WalGrowthTrigger;
  const WalGrowthLimits limits{256ull << 20, 64, 0};
  EXPECT_EQ(assess_wal_growth({10, (4ull << 30) + 1}, 0, std::nullopt, true, limits).trigger, T::RetainedBytes);
  EXPECT_EQ(assess_wal_growth({10, 4ull << 30}, 0, std::nullopt, true, limits).trigger, T::None);
  EXPECT_EQ(assess_wal_growth({513, 0}, 0, std::nullopt, true, limits).trigger, T::RetainedSegments);
  EXPECT_EQ(assess_wal_growth({513, 0}, 0, std::nullopt, false, limits).trigger, T::None);
  const auto commits = assess_wal_growth({0, 0}, 200, 30, true, WalGrowthLimits{1, 1, 10});
  EXPECT_EQ(commits.commits_since_checkpoint, 170u);
  EXPECT_EQ(commits.trigger, T::CommitsSinceCheckpoint);
}

}  // namespace
}  // namespace velmor::storage
