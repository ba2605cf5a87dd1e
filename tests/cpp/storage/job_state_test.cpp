// The state each maintenance job keeps between runs, on its own: the
// transitions that keep two runs of a job (or a checkpoint and a pruning)
// apart, and the bookkeeping the runtimes read back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/cache/branch_held_bytes.h"
#include "storage/compaction/compaction_runner.h"
#include "storage/durable/branch_catalog_state.h"
#include "storage/durable/checkpoint_state.h"
#include "storage/flush/flush_state.h"

namespace velmor::storage {
namespace {

// Ids filled with one byte order by that byte, so 0x0a comes before 0x0b in a set.
BranchId job_state_branch(std::uint8_t fill) {
  BranchId::Bytes bytes;
  bytes.fill(fill);
  return BranchId(bytes);
}

// Both kinds of run share one hold, so each of the four pairings must refuse the second begin. The
// refused run must not end anything; only the first one does.
TEST(CheckpointState, PublicationAndPruningShutEachOtherOutUntilEnded) {
  enum class Begin { Publishing, Pruning };
  struct Case {
    const char* name;
    Begin first;
    Begin second;
  };
  const Case cases[] = {
      {"a second publication", Begin::Publishing, Begin::Publishing},
      {"a pruning while publishing", Begin::Publishing, Begin::Pruning},
      {"a publication while pruning", Begin::Pruning, Begin::Publishing},
      {"a second pruning", Begin::Pruning, Begin::Pruning},
  };
  auto begin = [](CheckpointState& state, Begin which) {
    return which == Begin::Publishing ? state.try_begin_publishing() : state.try_begin_pruning();
  };
  auto end = [](CheckpointState& state, Begin which) {
    which == Begin::Publishing ? state.end_publishing() : state.end_pruning();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, since the second begin at the foot of the loop is left running.
    CheckpointState state;
    EXPECT_FALSE(state.publication_held());
    ASSERT_TRUE(begin(state, c.first));
    EXPECT_TRUE(state.publication_held());
    EXPECT_FALSE(begin(state, c.second)) << "refused while the first runs";
    EXPECT_EQ(state.publishing(), c.first == Begin::Publishing) << "a refusal changes nothing";
    EXPECT_EQ(state.pruning(), c.first == Begin::Pruning);
    end(state, c.first);
    EXPECT_FALSE(state.publication_held());
    EXPECT_TRUE(begin(state, c.second)) << "free again once the first ended";
  }
}

TEST(CheckpointState, SnapshotIdsFollowTheLastTakenAndAreListedAgainAfterTheLast) {
  CheckpointState state;
  // 0 is the answer for "no next id known", so a caller has to list the snapshots before it can
  // take one.
  EXPECT_EQ(state.next_snapshot_id(), 0u) << "not listed yet";
  state.set_next_snapshot_id(7);
  state.snapshot_id_taken(7);
  EXPECT_EQ(state.next_snapshot_id(), 8u);
  // There is no id after UINT64_MAX, so the state goes back to 0, the unknown answer, and does not
  // hand out an id already used.
  state.snapshot_id_taken(UINT64_MAX);
  EXPECT_EQ(state.next_snapshot_id(), 0u) << "past the last id the listing decides (and refuses)";
  state.set_next_snapshot_id(3);
  state.forget_next_snapshot_id();
  EXPECT_EQ(state.next_snapshot_id(), 0u);
}

TEST(CheckpointState, QuietTimeRestartsWhenTheVisibleVersionMoves) {
  using namespace std::chrono_literals;
  CheckpointState state;
  // Times are passed in, so the test steps the clock by hand and never sleeps.
  const auto t0 = CheckpointState::Clock::time_point{} + 1h;
  EXPECT_TRUE(state.observe_visible(5, t0)) << "a new version starts the quiet time";
  // Seeing the same version again returns false and must not restart the quiet time: otherwise
  // only 40ms would have passed at t0 + 50ms and the check below would fail.
  EXPECT_FALSE(state.observe_visible(5, t0 + 10ms));
  EXPECT_FALSE(state.quiet_for(5, t0 + 49ms, 50ms));
  // The bound is inclusive: exactly 50ms after the start counts as quiet for 50ms.
  EXPECT_TRUE(state.quiet_for(5, t0 + 50ms, 50ms));
  EXPECT_FALSE(state.quiet_for(6, t0 + 1s, 50ms)) << "a version not seen yet is not quiet";
  // The version is still 5, but the quiet time now counts from t0 + 1s, so 49ms later is too early
  // again.
  state.restart_quiet(t0 + 1s);
  EXPECT_FALSE(state.quiet_for(5, t0 + 1s + 49ms, 50ms));
  EXPECT_TRUE(state.observe_visible(6, t0 + 2s));
  EXPECT_FALSE(state.quiet_for(6, t0 + 2s + 10ms, 50ms));
}

TEST(FlushState, AStagingStepTakesTheBranchesDueWhenItBeginsAndRunsAlone) {
  const BranchId a = job_state_branch(0x0a);
  const BranchId b = job_state_branch(0x0b);
  FlushState state;
  EXPECT_FALSE(state.staging_ready());
  // With no branch due there is no step to begin, so the result is empty and end_staging is not
  // owed.
  EXPECT_FALSE(state.try_begin_staging());
  state.staging_due(a);
  EXPECT_TRUE(state.staging_due_for(a));
  ASSERT_TRUE(state.staging_ready());
  auto first = state.try_begin_staging();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::set<BranchId>{a});
  EXPECT_FALSE(state.staging_due_for(a)) << "taken by the step";

  // Comes due while the first step runs. It is not added to that step's set but waits for the next
  // begin.
  state.staging_due(b);  // a flush meanwhile
  EXPECT_FALSE(state.staging_ready()) << "one step at a time";
  EXPECT_FALSE(state.try_begin_staging());
  EXPECT_TRUE(state.staging_due_for(b)) << "a refused begin takes nothing";
  state.end_staging();
  auto second = state.try_begin_staging();
  ASSERT_TRUE(second);
  // Only b: the first step took a out of the due set, and ending the step does not put it back.
  EXPECT_EQ(*second, std::set<BranchId>{b});
  state.end_staging();

  state.staging_due(a);
  // Clears the due mark without a staging step, which leaves nothing to begin.
  state.staged(a);
  EXPECT_FALSE(state.staging_ready()) << "a flush that staged its own manifest is no longer due";
}

TEST(FlushState, OneFlushPerBranchAndTheWatermarkGapStaysAtItsBound) {
  const BranchId a = job_state_branch(0x0a);
  const BranchId b = job_state_branch(0x0b);
  FlushState state;
  // Flushing is tracked per branch: a second begin for a is refused until end_flushing(a),
  // whatever b does.
  ASSERT_TRUE(state.try_begin_flushing(a));
  EXPECT_TRUE(state.flushing(a));
  EXPECT_FALSE(state.try_begin_flushing(a));
  EXPECT_TRUE(state.try_begin_flushing(b)) << "other branches flush meanwhile";
  state.end_flushing(a);
  EXPECT_FALSE(state.flushing(a));
  EXPECT_TRUE(state.try_begin_flushing(a));

  EXPECT_FALSE(state.watermark_gap_known());
  EXPECT_FALSE(state.watermark_gap_at(0)) << "no gap is not a gap at 0";
  // The gap is remembered together with its bound, so it answers only for that exact number: 40
  // matches and 41 does not.
  state.note_watermark_gap(40);
  EXPECT_TRUE(state.watermark_gap_at(40));
  EXPECT_FALSE(state.watermark_gap_at(41)) << "a moved bound is walked again";
}

TEST(BranchCatalogState, TakenReleasesComeBackAheadOfTheRestInTheirOrder) {
  const BranchId a = job_state_branch(0x0a);
  const BranchId b = job_state_branch(0x0b);
  BranchCatalogState state;
  state.add_release(PendingRelease{a, {"t1"}});
  state.add_release(PendingRelease{b, {"t2"}});
  state.add_release(PendingRelease{a, {"t3"}});
  // Moves the matching releases out in the order they were added and leaves the others: t1 and t3
  // are taken, t2 stays.
  auto taken = state.take_releases([&](const PendingRelease& r) { return r.branch_id == a; });
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].table_identities, std::vector<std::string>{"t1"});
  EXPECT_EQ(taken[1].table_identities, std::vector<std::string>{"t3"});
  ASSERT_EQ(state.pending_releases().size(), 1u);
  state.add_release(PendingRelease{b, {"t4"}});  // a delete meanwhile
  // Puts the taken ones back at the front, so a release added in between does not overtake them:
  // t1, t3, then t2, t4.
  state.give_back(std::move(taken));
  std::vector<std::string> order;
  for (const PendingRelease& r : state.pending_releases()) order.push_back(r.table_identities.front());
  EXPECT_EQ(order, (std::vector<std::string>{"t1", "t3", "t2", "t4"}));
}

TEST(BranchCatalogState, EachPublicationTakesTheNextSequenceWithoutWrapping) {
  BranchCatalogState state;
  // A new state has used no sequence, so the first one taken is 1. The plain getter returns the
  // last one taken and does not advance it.
  EXPECT_EQ(state.take_catalog_sequence(), 1u);
  EXPECT_EQ(state.take_catalog_sequence(), 2u);
  EXPECT_EQ(state.catalog_sequence(), 2u);
  EXPECT_EQ(state.take_releases_sequence(), 1u) << "the two sequences are apart";
  state.catalog_loaded(UINT64_MAX);
  // Stays at the maximum, since wrapping to 0 would make a later publication look older than an
  // earlier one.
  EXPECT_EQ(state.take_catalog_sequence(), UINT64_MAX);
  // The loaded number counts as already used, so 9 gives 10 next.
  state.releases_loaded(9);
  EXPECT_EQ(state.take_releases_sequence(), 10u);
}

TEST(BranchHeldBytes, TheSumFollowsEachBranchsLastFigure) {
  const BranchId a = job_state_branch(0x0a);
  const BranchId b = job_state_branch(0x0b);
  BranchHeldBytes held;
  held.set(a, 100);
  held.set(b, 50);
  EXPECT_EQ(held.total(), 150u);
  held.set(a, 30);
  // 150 less the old 100 plus the new 30.
  EXPECT_EQ(held.total(), 80u) << "a new figure replaces the old one";
  held.set(b, 0);
  held.set(b, 0);
  EXPECT_EQ(held.total(), 30u) << "a branch holding nothing counts nothing, however often measured";
  // 30 + UINT64_MAX does not fit in 64 bits; a wrapped sum would read 29.
  held.set(b, UINT64_MAX);
  EXPECT_EQ(held.total(), UINT64_MAX) << "saturates";
  held.clear();
  EXPECT_EQ(held.total(), 0u);
  held.set(a, 5);
  EXPECT_EQ(held.total(), 5u);
}

// The mark owns the branch's entry and removes it when destroyed, so a run cannot leave its branch
// marked by returning early. A refused mark tests false.
TEST(CompactingBranches, AMarkHoldsItsBranchUntilItGoes) {
  const BranchId a = job_state_branch(0x0a);
  CompactingBranches branches;
  {
    auto mark = mark_compacting_branch(branches, a);
    ASSERT_TRUE(mark);
    EXPECT_TRUE(branches.contains(a));
    EXPECT_FALSE(mark_compacting_branch(branches, a)) << "a second run of the branch does nothing";
    auto moved = std::move(mark);
    // Ends the emptied mark at once, while the moved-to one still holds the branch until the block
    // closes.
    mark.reset();
    EXPECT_TRUE(branches.contains(a)) << "a moved-from mark ends nothing";
  }
  EXPECT_TRUE(branches.empty());
  EXPECT_TRUE(branches.try_begin(a));
}

// An exclusive run has its branch to itself. Shared runs may be two at a time, and they keep apart
// by claiming levels as a bit mask in which bit n is level n.
TEST(CompactingBranches, SharedRunsClaimLevelsApart) {
  const BranchId a = job_state_branch(0x0a);
  const BranchId b = job_state_branch(0x0b);
  CompactingBranches branches;
  ASSERT_TRUE(branches.try_begin(b));
  EXPECT_FALSE(branches.try_begin_shared(b)) << "an exclusive run stands alone";
  EXPECT_TRUE(branches.contains(b));
  ASSERT_TRUE(branches.try_begin_shared(a));
  EXPECT_FALSE(branches.try_begin(a));
  ASSERT_TRUE(branches.try_begin_shared(a));
  // Two shared runs are already on the branch, so a third is refused.
  EXPECT_FALSE(branches.try_begin_shared(a));
  EXPECT_TRUE(branches.claim_levels(a, 0b1100));
  // 0b0110 asks for levels 1 and 2, and 0b1100 above holds 2 and 3. One level in common refuses
  // the whole claim.
  EXPECT_FALSE(branches.claim_levels(a, 0b0110)) << "level 2 is claimed";
  // Succeeds only because the refused claim did not keep level 1.
  EXPECT_TRUE(branches.claim_levels(a, 0b0011));
  EXPECT_EQ(branches.claimed_levels(a), 0b1111u);
  EXPECT_EQ(branches.claimed_levels(b), 0u) << "claims are per branch";
  // Leaves 0b0011 claimed. The next claim fails on level 1 and must not keep level 2, or the claim
  // of 0b1100 after it would fail as well.
  branches.release_levels(a, 0b1100);
  EXPECT_FALSE(branches.claim_levels(a, 0b0110)) << "level 1 is still claimed";
  EXPECT_TRUE(branches.claim_levels(a, 0b1100));
  branches.release_levels(a, 0b1111);
  // Each end takes off one shared run, so the branch stays marked until the second end; only then
  // can an exclusive run begin.
  branches.end(a);
  EXPECT_TRUE(branches.contains(a)) << "one run of the branch is left";
  branches.end(a);
  EXPECT_FALSE(branches.contains(a));
  EXPECT_TRUE(branches.try_begin(a));
}

}  // namespace
}  // namespace velmor::storage
