// Branch operations through the handle: create, describe, list, forks,
// clear and delete, and what reads and writes see afterwards.

#include <chrono>

#include "runtime_fixture.h"
#include "storage/api/branch_timeline_api.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// A success becomes "<ok>", so comparing with an expected message fails readably when an operation
// that should be refused goes through.
std::string op_error(const std::expected<BranchOperationOutcome, StorageApiError>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// Sets only the kind and the target. Generation, source branch, version and timestamp keep their
// defaults, and a test that needs one sets it on the returned request.
BranchOperationRequest request(BranchOperationKind kind, const BranchId& id) {
  BranchOperationRequest r;
  r.kind = kind;
  r.branch_id = id;
  return r;
}

TEST(RuntimeBranches, CreateDescribeAndList) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  const BranchId dev = branch_of(0x10);
  auto created = create_branch(h, dev);
  ASSERT_TRUE(created) << op_error(created);
  EXPECT_EQ(created->outcome, BranchOperationResult::Created);
  // An id used for the first time starts at generation 1 and has no previous generation;
  // re-creating a deleted branch, tested further down, reports one.
  EXPECT_EQ(created->generation, 1u);
  EXPECT_FALSE(created->previous_generation.has_value());
  EXPECT_EQ(op_error(create_branch(h, dev)), "branch 10101010-1010-1010-1010-101010101010 already exists");

  auto described = branch_operation(h, request(BranchOperationKind::Describe, dev));
  ASSERT_TRUE(described);
  EXPECT_EQ(described->outcome, BranchOperationResult::Described);
  EXPECT_EQ(described->descriptors.at(0).branch_id, dev);

  // List names no branch, so it is accepted with the all-zero id that Describe refuses below. The
  // two descriptors are the main branch, present since the runtime was opened, and dev.
  auto listed = branch_operation(h, request(BranchOperationKind::List, BranchId{}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->outcome, BranchOperationResult::Listed);
  EXPECT_EQ(listed->descriptors.size(), 2u);

  EXPECT_EQ(op_error(branch_operation(h, request(BranchOperationKind::Describe, BranchId{}))),
            "invalid storage API argument branch_id: branch id must not be all zero");
  // An explicit zero is an argument error, unlike a generation left unset, which the other
  // requests here get through with.
  auto zero_generation = request(BranchOperationKind::Create, branch_of(0x11));
  zero_generation.generation = 0;
  EXPECT_EQ(op_error(branch_operation(h, zero_generation)),
            "invalid storage API argument branch_generation: branch generation must be nonzero");
  // A well-formed id that was never created passes the argument checks and fails as not found, a
  // different error code from a malformed request.
  auto missing = branch_operation(h, request(BranchOperationKind::Describe, branch_of(0x12)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "not_found.storage_api.branch");
}

TEST(RuntimeBranches, ForkSeesTheParentUpToTheForkPointOnly) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  // Three commits, the delete included, take versions 1 to 3, which is why the fork point below is
  // 3.
  put(h, main_branch(), "shared", "before");
  put(h, main_branch(), "gone", "x");
  del(h, main_branch(), "gone");
  const BranchId child = branch_of(0x20);
  auto forked = fork_from_head(h, main_branch(), child);
  ASSERT_TRUE(forked) << op_error(forked);
  EXPECT_TRUE(forked->forked);
  EXPECT_EQ(forked->fork_version, CommitVersion{3});

  // These commits come after the fork point: the child must go on reading the parent as of version
  // 3, and its own write must not reach the parent.
  put(h, main_branch(), "shared", "after");
  put(h, main_branch(), "parent-only", "p");
  put(h, child, "child-only", "c");

  EXPECT_EQ(value_at(h, child, "shared"), "before");
  EXPECT_EQ(value_at(h, child, "parent-only"), "<none>");
  // Only the deleted value is ruled out here; the check does not depend on how value_at renders a
  // key whose newest version is a delete.
  EXPECT_NE(value_at(h, child, "gone"), "x");
  EXPECT_EQ(value_at(h, child, "child-only"), "c");
  EXPECT_EQ(value_at(h, main_branch(), "shared"), "after");
  EXPECT_EQ(value_at(h, main_branch(), "child-only"), "<none>");
}

TEST(RuntimeBranches, ForksAtVersionAndTimestamp) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  // Each commit stores its own timestamp as the value, so versions 1, 2 and 3 hold "100", "200"
  // and "300" and a single read on a fork tells which commit it was cut at.
  for (std::uint64_t ts : {100, 200, 300}) {
    ASSERT_TRUE(commit_batch_at(
        h, batch(main_branch(), {CommitMutation::put(space(), b("k"), b(std::to_string(ts)))}), ts));
  }
  auto at_version = request(BranchOperationKind::ForkAtVersion, branch_of(0x30));
  at_version.source_branch_id = main_branch();
  at_version.version = CommitVersion{2};
  auto v = branch_operation(h, at_version);
  ASSERT_TRUE(v) << op_error(v);
  EXPECT_EQ(value_at(h, branch_of(0x30), "k"), "200");

  // Version 0 lies before the first commit and is refused as an explicit fork point, although
  // forking from the head of a branch without commits does report fork version 0.
  at_version.branch_id = branch_of(0x31);
  at_version.version = CommitVersion{0};
  EXPECT_EQ(op_error(branch_operation(h, at_version)),
            "branch 01010101-0101-0101-0101-010101010101 retained history unavailable: commit version is outside "
            "retained branch history");

  // The newest timestamp itself is still inside the history: 300 resolves to version 3, while 301
  // below is refused rather than rounded down to it.
  auto at_time = request(BranchOperationKind::ForkAtTimestamp, branch_of(0x32));
  at_time.source_branch_id = main_branch();
  at_time.timestamp = Timestamp{300};
  auto t = branch_operation(h, at_time);
  ASSERT_TRUE(t) << op_error(t);
  EXPECT_EQ(t->fork_version, CommitVersion{3});
  EXPECT_EQ(t->fork_timestamp, Timestamp{300});
  at_time.branch_id = branch_of(0x33);
  at_time.timestamp = Timestamp{301};
  EXPECT_EQ(op_error(branch_operation(h, at_time)),
            "branch 01010101-0101-0101-0101-010101010101 timestamp history unavailable: timestamp is newer than "
            "retained timeline history");
  // One below the first commit at 100, so there is no commit to fall back to. The target id stays
  // 0x33 through both refusals, and the fork at 250 can still use it, so a refused fork leaves no
  // branch behind.
  at_time.timestamp = Timestamp{99};
  EXPECT_EQ(op_error(branch_operation(h, at_time)),
            "branch 01010101-0101-0101-0101-010101010101 timestamp history unavailable: timestamp is outside "
            "retained timeline history");
  // Between two commits the earlier one wins: 250 falls between 200 and 300, so the fork is cut at
  // version 2 and reads "200".
  at_time.timestamp = Timestamp{250};
  auto mid = branch_operation(h, at_time);
  ASSERT_TRUE(mid);
  EXPECT_EQ(value_at(h, branch_of(0x33), "k"), "200");
}

TEST(RuntimeBranches, ForkOfABranchWithoutCommitsIsEmpty) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  auto forked = fork_from_head(h, main_branch(), branch_of(0x40));
  ASSERT_TRUE(forked) << op_error(forked);
  // A parent without commits is no error for a fork; the fork point is simply 0. Asking the child
  // for its head version does fail, so callers must not expect a 0 from there.
  EXPECT_EQ(forked->fork_version, CommitVersion{0});
  auto head = branch_head_version(h, branch_of(0x40));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message(),
            "branch 40404040-4040-4040-4040-404040404040 retained history unavailable: branch has no retained commit "
            "history");
}

TEST(RuntimeBranches, DeletedBranchRefusesReadsAndWrites) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  // Main is the only branch at this point, so its deletion is refused. The rest of the test needs
  // a second branch to delete.
  EXPECT_EQ(op_error(branch_operation(h, request(BranchOperationKind::Delete, main_branch()))),
            "invalid storage runtime state: delete would remove the last active branch");

  const BranchId dev = branch_of(0x50);
  ASSERT_TRUE(create_branch(h, dev));
  put(h, dev, "k", "v");
  auto deleted = branch_operation(h, request(BranchOperationKind::Delete, dev));
  ASSERT_TRUE(deleted) << op_error(deleted);
  EXPECT_EQ(deleted->outcome, BranchOperationResult::Deleted);
  EXPECT_TRUE(deleted->release_counts.has_value());
  EXPECT_TRUE(deleted->descriptors.at(0).deleted);

  // Point reads, scans and commits each have their own entry, so each is checked; all three answer
  // with the same code an unknown branch gets.
  auto read = get(h, dev, "k");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), "not_found.storage_api.branch");
  auto scan = scan_prefix(h, PrefixScanRequest{{}, {}, {}, space(), b(""), dev});
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().code(), "not_found.storage_api.branch");
  auto write = commit_batch(h, batch(dev, {CommitMutation::put(space(), b("k"), b("w"))}));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code(), "not_found.storage_api.branch");

  // A deleted branch is still described, and deleting it again is left to
  // the runtime, which refuses it.
  auto described = branch_operation(h, request(BranchOperationKind::Describe, dev));
  ASSERT_TRUE(described);
  EXPECT_TRUE(described->descriptors.at(0).deleted);
  EXPECT_FALSE(branch_operation(h, request(BranchOperationKind::Delete, dev)));

  // Re-creating it reports the deleted generation as the previous one.
  auto again = request(BranchOperationKind::Create, dev);
  // The first life of dev was generation 1, so the new one is created explicitly as generation 2.
  again.generation = 2;
  auto recreated = branch_operation(h, again);
  ASSERT_TRUE(recreated) << op_error(recreated);
  EXPECT_EQ(recreated->previous_generation, 1u);
  // The row written in generation 1 must not show through in generation 2, although the branch id
  // is the same.
  EXPECT_EQ(value_at(h, dev, "k"), "<none>");
}

TEST(RuntimeBranches, ClearEmptiesTheBranchAndChecksTheGeneration) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  put(h, main_branch(), "k", "v");
  auto stale = request(BranchOperationKind::Clear, main_branch());
  // The branch is at generation 1, so 9 does not match. The refusal comes before anything is
  // cleared, which the read of "v" afterwards confirms.
  stale.generation = 9;
  auto refused = branch_operation(h, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "failed_precondition.storage_api.branch_generation");
  EXPECT_EQ(value_at(h, main_branch(), "k"), "v");

  // Without a generation in the request the clear is not tied to one and goes through; it reports
  // generation 1 as the one it replaced.
  auto cleared = branch_operation(h, request(BranchOperationKind::Clear, main_branch()));
  ASSERT_TRUE(cleared) << op_error(cleared);
  EXPECT_EQ(cleared->outcome, BranchOperationResult::Cleared);
  EXPECT_EQ(cleared->previous_generation, 1u);
  EXPECT_EQ(value_at(h, main_branch(), "k"), "<none>");
  // Versions go on after a clear.
  EXPECT_EQ(put(h, main_branch(), "k", "w").commit_version.value, 2u);
}

TEST(RuntimeBranches, WallClockInstantsResolveToCommits) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  // The instant travels in the batch header and is separate from the commit timestamp, which the
  // runtime still picks itself: these commits get timestamps 1, 2 and 3 beside instants 1000, 2000
  // and 3000.
  for (std::uint64_t instant : {1000, 2000, 3000}) {
    CommitBatchHeader header;
    header.instant = instant;
    ASSERT_TRUE(commit_batch(h, batch(main_branch(), {CommitMutation::put(space(), b("k"), b("v"))}, header)));
  }
  // Resolves to the newest commit at or before the instant: 2500 gives version 2, and the result
  // carries that commit's instant, 2000, not the one asked for.
  auto resolved = resolve_wall_clock(h, main_branch(), Timestamp{2500});
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->commit_version, CommitVersion{2});
  EXPECT_EQ(resolved->instant, Timestamp{2000});
  EXPECT_TRUE(resolve_wall_clock(h, main_branch(), Timestamp{3000}));
  // An instant that has passed, later than every commit, sees the newest one;
  // an instant still to come is refused.
  auto passed = resolve_wall_clock(h, main_branch(), Timestamp{3001});
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_EQ(passed->commit_version, CommitVersion{3});
  // Whether an instant is still to come depends on the system clock, so this one is computed from
  // it, in microseconds since the epoch. The hour of margin keeps it in the future however slowly
  // the test runs.
  const auto hour_ahead = std::chrono::duration_cast<std::chrono::microseconds>(
      (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch());
  auto after = resolve_wall_clock(h, main_branch(), Timestamp{static_cast<std::uint64_t>(hour_ahead.count())});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(),
            "branch 01010101-0101-0101-0101-010101010101 timestamp history unavailable: wall-clock instant is after "
            "the latest dated commit");
  // One below the first instant, 1000: with no earlier commit to fall back to, the lookup fails
  // instead of choosing the first commit.
  auto before = resolve_wall_clock(h, main_branch(), Timestamp{999});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(),
            "branch 01010101-0101-0101-0101-010101010101 timestamp history unavailable: wall-clock instant is before "
            "the first dated commit");

  // The answer has one entry per version asked for, in the same order. Version 9 does not exist
  // and becomes nullopt without failing the call, and the values are the instants, not the commit
  // timestamps.
  auto stamps = commit_timestamps(h, {CommitVersion{1}, CommitVersion{3}, CommitVersion{9}}, main_branch());
  ASSERT_TRUE(stamps);
  EXPECT_EQ(*stamps, (std::vector<std::optional<Timestamp>>{Timestamp{1000}, Timestamp{3000}, std::nullopt}));
  auto summary = branch_timeline(h, main_branch());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->first_version, 1u);
  EXPECT_EQ(summary->last_version, 3u);
  // The summary reports commit timestamps, so the range is 1 to 3 and not 1000 to 3000.
  EXPECT_EQ(summary->earliest_timestamp, 1u);
  EXPECT_EQ(summary->latest_timestamp, 3u);
  // Both ends of the range are inclusive: versions 1 to 3 are retained, so 0 and 4 fall just
  // outside.
  EXPECT_FALSE(check_version_in_retained_history(h, main_branch(), CommitVersion{0}));
  EXPECT_TRUE(check_version_in_retained_history(h, main_branch(), CommitVersion{3}));
  EXPECT_FALSE(check_version_in_retained_history(h, main_branch(), CommitVersion{4}));
}

}  // namespace
}  // namespace velmor::storage
