/*
 * Exercises the in-memory bookkeeping behind a commit: version and timestamp stamps, branch guards
 * and quiesce, branch descriptors, the gate for unresolved durable commits, and the checks on
 * progress and outcomes. The tests use plain state objects with no backend, so a refusal can be
 * compared with the state it left behind. Steps within a test share one state and build on each
 * other, so reordering them changes the expected numbers. Guards, quiesces and gate entries last
 * as long as the value returned for them, which is why scopes and temporaries matter here.
 */
#include <gtest/gtest.h>

#include "branch_test_support.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;
using PolicyKind = TimestampPolicy::Kind;

StampRequest stamp_req(PolicyKind kind, std::uint64_t value, bool read_only = false) {
  return StampRequest{branch(1), read_only, std::nullopt, TimestampPolicy{kind, value}};
}

// One state runs through the whole test. The first stamp takes version 1 and sets the floor to
// 100; the three accepted table rows then take versions 2 to 4, and the refused one takes none. No
// accepted row asks for more than 100, so the floor is the same for every row.
TEST(CommitStamps, VersionsRiseByOneAndTimestampsNeverGoBack) {
  CommitStampState st;
  EXPECT_EQ(allocate_commit_stamp(st, stamp_req(PolicyKind::ExplicitAtLeastFloor, 100))->commit_version, CommitVersion{1});
  struct Case {
    PolicyKind kind;
    std::uint64_t value;
    bool ok;
    // `ts` and `source` go unread in a row with `ok` false, because the loop continues before
    // comparing them.
    std::uint64_t ts;
    TimestampSource source;
  };
  using Src = TimestampSource;
  // Floor is 100 after the first stamp.
  for (const Case& c : {Case{PolicyKind::ExplicitAtLeastFloor, 90, true, 100, Src::RaisedToFloor},
                        Case{PolicyKind::ExplicitAtLeastFloor, 100, true, 100, Src::AsRequested},
                        Case{PolicyKind::ExplicitStrict, 99, false, 0, Src::AsRequested},
                        Case{PolicyKind::ExplicitStrict, 100, true, 100, Src::Strict}}) {
    // Taken anew for each row, so the check is "one more than before" on success and "unchanged"
    // on refusal. A refused request must not leave a gap in the versions.
    const CommitVersion before = st.last_allocated;
    auto s = allocate_commit_stamp(st, stamp_req(c.kind, c.value));
    ASSERT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.last_allocated, before);
      EXPECT_TRUE(s.error().get_if<CommitRuntimeError::InvalidTimestampPolicy>());
      continue;
    }
    EXPECT_EQ(s->commit_version.value, before.value + 1);
    EXPECT_EQ(s->timestamp, Timestamp{c.ts});
    EXPECT_EQ(s->timestamp_source, c.source);
  }
  // The counter is put behind the floor on purpose. The stamp gets max(50, 100) = 100, yet the
  // counter moves from 50 to 51: it steps from its own value and does not jump to the floor.
  st.next_counter_timestamp = 50;
  auto counter = allocate_commit_stamp(st, stamp_req(PolicyKind::RuntimeCounter, 0));
  EXPECT_EQ(counter->timestamp, Timestamp{100});
  EXPECT_EQ(st.next_counter_timestamp, 51u);

  // A read-only request takes no stamp, so its 5000 must not raise the floor; otherwise later
  // commits would be pushed up to a timestamp that nothing was committed at.
  auto read_only = allocate_commit_stamp(st, stamp_req(PolicyKind::ExplicitAtLeastFloor, 5000, true));
  EXPECT_FALSE(read_only->allocated);
  EXPECT_EQ(st.timestamp_floor, Timestamp{100});

  // Set by hand to reach the end of the range: the next version, UINT64_MAX, is still handed out,
  // and the one after it is an error instead of a wrap to 0.
  st.last_allocated = CommitVersion{UINT64_MAX - 1};
  EXPECT_EQ(allocate_commit_stamp(st, stamp_req(PolicyKind::ExplicitAtLeastFloor, 0))->commit_version, CommitVersion::max());
  EXPECT_TRUE(allocate_commit_stamp(st, stamp_req(PolicyKind::ExplicitAtLeastFloor, 0))
                  .error()
                  .get_if<CommitRuntimeError::VersionAllocatorOverflow>());
}

// Branch 1 is registered at generation 3 and branch 2 at 1. Guards of different branches coexist,
// while a quiesce needs all of them released and then blocks new ones.
TEST(CommitGuards, QuiesceAndBranchGuardsExcludeEachOther) {
  CommitBranchList reg;
  ASSERT_TRUE(register_branch_descriptor(reg, branch(1), 3));
  ASSERT_TRUE(register_branch_descriptor(reg, branch(2), 1));
  auto guards = new_commit_guard_state();
  // A commit's admission checks its branch's guard before it takes it; the
  // check answers as the taking would in every state below.
  const auto check_refusal = [&](int b) -> std::string {
    // An empty string means the guard is free. Otherwise the reason text is returned, so one
    // comparison covers both the kind of refusal and its wording.
    auto free = check_branch_commit_guard_free(*guards, branch(b));
    if (free) return "";
    if (const auto* e = free.error().get_if<CommitRuntimeError::BranchGuardUnavailable>()) return std::string(e->reason.view());
    if (const auto* e = free.error().get_if<CommitRuntimeError::CommitQuiesceUnavailable>()) return std::string(e->reason.view());
    if (const auto* e = free.error().get_if<CommitRuntimeError::InvalidCommitState>()) return std::string(e->reason.view());
    return "unexpected error";
  };
  EXPECT_EQ(check_refusal(1), "");
  {
    // Generation 0 is admitted although the branch is at 3, so it states no expectation; a nonzero
    // value must match, as the refusal of 4 further down shows. `g1` stays held to the end of this
    // block.
    auto g1 = admit_mutating_branch(reg, guards, branch(1), false, 0);
    ASSERT_TRUE(g1.has_value());
    EXPECT_EQ(check_refusal(1), "branch commit guard is already active");
    EXPECT_EQ(check_refusal(2), "") << "another branch's guard does not refuse this one";
    EXPECT_EQ(g1->generation(), 3u);
    // The generation matches here, so only the active guard can be the cause of the refusal.
    auto again = admit_mutating_branch(reg, guards, branch(1), false, 3);
    EXPECT_EQ(again.error().get_if<CommitRuntimeError::BranchGuardUnavailable>()->reason.view(),
              "branch commit guard is already active");
    // This guard is a temporary and is released at the end of the statement. The quiesce below is
    // therefore refused because of `g1` alone.
    EXPECT_TRUE(admit_mutating_branch(reg, guards, branch(2), false, 0).has_value());
    auto q = begin_commit_quiesce(guards);
    EXPECT_EQ(q.error().get_if<CommitRuntimeError::CommitQuiesceUnavailable>()->reason.view(),
              "commit quiesce cannot start while branch guards are active");
  }
  {
    EXPECT_EQ(check_refusal(1), "") << "every guard was released";
    // `q` keeps the quiesce active until the block closes. Both a second quiesce and an admission
    // are refused while it lives.
    auto q = begin_commit_quiesce(guards);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(check_refusal(1), "commit quiesce is active");
    EXPECT_EQ(begin_commit_quiesce(guards).error().get_if<CommitRuntimeError::CommitQuiesceUnavailable>()->reason.view(),
              "commit quiesce is already active");
    EXPECT_EQ(admit_mutating_branch(reg, guards, branch(1), false, 0)
                  .error()
                  .get_if<CommitRuntimeError::CommitQuiesceUnavailable>()
                  ->reason.view(),
              "commit quiesce is active");
  }
  EXPECT_EQ(check_refusal(1), "") << "the quiesce ended";
  EXPECT_TRUE(admit_mutating_branch(reg, guards, branch(1), false, 0).has_value());
  // The guard taken in the statement before is already released, so the request gets as far as the
  // generation check: 4 against the registered 3.
  auto gen = admit_mutating_branch(reg, guards, branch(1), false, 4);
  EXPECT_EQ(gen.error().get_if<CommitRuntimeError::BranchGenerationMismatch>()->expected, 3u);
  EXPECT_TRUE(admit_mutating_branch(reg, guards, branch(9), false, 0).error().get_if<CommitRuntimeError::BranchNotFound>());

  // A poisoned state refuses everything but still releases guards.
  auto held = admit_mutating_branch(reg, guards, branch(2), false, 0);
  // `held` is still alive here and is destroyed at the end of the test, before `guards`, so its
  // release runs on a poisoned state.
  guards->poison();
  EXPECT_EQ(check_refusal(1), "commit branch guard state lock is poisoned");
  EXPECT_EQ(active_branch_guard_count(*guards).error().get_if<CommitRuntimeError::InvalidCommitState>()->reason.view(),
            "commit branch guard state lock is poisoned");
}

// Branch 2 is registered first, yet the active ids come back in id order. A descriptor that exists
// blocks a new registration whatever generation is offered, and reactivation works only once the
// branch is marked deleted.
TEST(CommitBranchDescriptors, ReactivationNeedsAHigherGeneration) {
  CommitBranchList reg;
  ASSERT_TRUE(register_branch_descriptor(reg, branch(2), 5));
  ASSERT_TRUE(register_branch_descriptor(reg, branch(1), 1));
  EXPECT_TRUE(register_branch_descriptor(reg, branch(1), 9).error().get_if<CommitRuntimeError::BranchAlreadyExists>());
  EXPECT_EQ(active_branch_ids(reg), (std::vector<BranchId>{branch(1), branch(2)}));
  EXPECT_TRUE(reactivate_branch_descriptor(reg, branch(2), 6).error().get_if<CommitRuntimeError::BranchAlreadyExists>());
  ASSERT_TRUE(mark_branch_deleted(reg, branch(2)));
  // The deleted branch was at 5, so the lowest generation accepted is 5 + 1 = 6. Reusing 5 would
  // make the new branch indistinguishable from the deleted one to a caller that checks
  // generations.
  auto same = reactivate_branch_descriptor(reg, branch(2), 5);
  EXPECT_EQ(same.error().get_if<CommitRuntimeError::BranchGenerationMismatch>()->expected, 6u);
  EXPECT_EQ(reactivate_branch_descriptor(reg, branch(2), 6)->status, CommitBranchDescriptor::Active);
  ASSERT_TRUE(mark_branch_deleting(reg, branch(1)));
  // The guard state is fresh, so no guard can be in the way and the refusal comes from the
  // branch's status.
  EXPECT_EQ(admit_mutating_branch(reg, new_commit_guard_state(), branch(1), false, 0)
                .error()
                .get_if<CommitRuntimeError::BranchNotWritable>()
                ->reason.view(),
            "branch is deleting");
  // At the maximum there is no higher generation left to ask for. The request for 1 is then
  // reported as exhaustion, not as a mismatch with an expected value that cannot exist.
  reg.find(branch(1))->generation = UINT64_MAX;
  ASSERT_TRUE(mark_branch_deleted(reg, branch(1)));
  EXPECT_TRUE(reactivate_branch_descriptor(reg, branch(1), 1).error().get_if<CommitRuntimeError::BranchGenerationExhausted>());
}

CommitFacts facts(std::uint64_t v) { return CommitFacts{std::nullopt, branch(1), CommitVersion{v}, Timestamp{10}}; }

TEST(UnresolvedGate, HeldRecordRefusesEveryCommitUntilCleared) {
  UnresolvedDurableGate gate;
  {
    auto entry = enter_unresolved_durable_gate(gate);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(unresolved_gate_in_flight(gate), 1u);
  }
  EXPECT_EQ(unresolved_gate_in_flight(gate), 0u);
  // Leaving with nothing in flight keeps the count at 0; an unsigned count that went below zero
  // would wrap to a huge number.
  leave_unresolved_durable_gate(gate);
  EXPECT_EQ(unresolved_gate_in_flight(gate), 0u);

  auto record = *unresolved_applied_not_visible(facts(7), Durability::NotDurable, "visible publication failed after branch apply");
  ASSERT_TRUE(record_unresolved_durable_commit(gate, record));
  // Recording is idempotent for an equal record, so a repeated report of one failure is no error.
  ASSERT_TRUE(record_unresolved_durable_commit(gate, record));  // the same commit again
  auto refused = enter_unresolved_durable_gate(gate);
  ASSERT_FALSE(refused.has_value());
  auto* u = refused.error().get_if<CommitRuntimeError::UnresolvedDurableCommit>();
  EXPECT_EQ(u->commit_version, CommitVersion{7});
  EXPECT_EQ(u->reason.view(), "durable commit must be replayed or reconciled first");
  // The refused entry was not counted, so there is nothing to leave after a refusal.
  EXPECT_EQ(unresolved_gate_in_flight(gate), 0u);
  EXPECT_FALSE(require_no_unresolved_durable_commit(gate).has_value());

  // Same version 7, different reason: records are compared by more than their version. Such a
  // record can neither replace the held one nor clear it.
  auto other_reason = record;
  other_reason.reason = "some other reason";
  EXPECT_FALSE(record_unresolved_durable_commit(gate, other_reason).has_value());
  EXPECT_EQ(clear_unresolved_durable_commit(gate, other_reason).error().message(),
            "commit state is invalid: cannot clear different unresolved durable commit");
  ASSERT_TRUE(clear_unresolved_durable_commit(gate, record));
  EXPECT_TRUE(enter_unresolved_durable_gate(gate).has_value());

  auto bad = record;
  bad.range_start = CommitVersion{8};  // after its end: refused before the gate is looked at
  EXPECT_TRUE(record_unresolved_durable_commit(gate, bad).error().get_if<CommitRuntimeError::InvalidCommitState>());
  gate.poison();
  EXPECT_EQ(unresolved_durable_commit(gate).error().message(), "commit state is invalid: unresolved durable gate lock poisoned");
}

TEST(CommitProgressRules, OrderAndOutcomeChecks) {
  auto counters = [](CommitProgress p) {
    auto r = check_commit_counters(p);
    return r ? std::string("ok") : r.error().message();
  };
  const CommitVersion v{5};
  EXPECT_EQ(counters({}), "ok");
  // Differs from `visible` further down only in its empty last field. A missing timeline version
  // does not satisfy the limit on the visible one.
  EXPECT_EQ(counters({v, std::nullopt, v, v, std::nullopt}),
            "commit visibility facts are invalid: visible version must not exceed timeline version");
  EXPECT_EQ(counters({v, CommitVersion{6}, std::nullopt, std::nullopt, std::nullopt}),
            "commit visibility facts are invalid: durable version must not exceed allocated version");

  auto durable_claim = *unresolved_applied_not_visible(facts(5), Durability::NotDurable, "r");
  // The record says NotDurable while its progress now claims version 5 as durable; the
  // contradiction is refused.
  durable_claim.progress.durable = v;
  EXPECT_FALSE(validate_commit_progress(durable_claim).has_value());

  CommitProgress visible{v, std::nullopt, v, v, v};
  auto outcome = build_commit_outcome(branch(1), CommitOutcomeKind::Visible, kVisiblePhase, Durability::NotDurable, facts(5), {}, visible, false);
  ASSERT_TRUE(outcome.has_value());
  // The facts name version 6 but the progress made only 5 visible.
  auto off_by_one = build_commit_outcome(branch(1), CommitOutcomeKind::Visible, kVisiblePhase, Durability::NotDurable, facts(6), {}, visible, false);
  EXPECT_NE(off_by_one.error().message().find("visible outcome must publish its commit version"), std::string::npos);
  // A replay outcome is accepted with empty progress, where a visible one has to show its version
  // as published. The next call fails because `facts` belongs to branch 1.
  EXPECT_TRUE(build_commit_outcome(branch(1), CommitOutcomeKind::Replay, kReplayPhase, Durability::NotDurable, facts(5), {}, {}, false));
  EXPECT_TRUE(build_commit_outcome(branch(2), CommitOutcomeKind::Replay, kReplayPhase, Durability::NotDurable, facts(5), {}, {}, false)
                  .error()
                  .get_if<CommitRuntimeError::BranchMismatch>());

  // `visible` stands at 5. Starting from 5 succeeds without advancing, 4 is moved up to 5 in
  // place, and 6 is an error because progress may not fall behind a version already reached.
  CommitVersion current{5};
  EXPECT_FALSE(check_version_progress(current, visible)->advanced);
  CommitVersion older{4};
  EXPECT_TRUE(check_version_progress(older, visible)->advanced);
  EXPECT_EQ(older, v);
  CommitVersion newer{6};
  EXPECT_FALSE(check_version_progress(newer, visible).has_value());
}

}  // namespace
}  // namespace velmor::storage
