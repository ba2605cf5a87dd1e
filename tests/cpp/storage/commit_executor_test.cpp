/*
 * Follows cache commits from the request through fact validation and stamping to the visible
 * version and the timeline. The tests mostly commit through TestStore and inspect the outcome or
 * error; one calls execute_cache_commit directly to make a commit fail late. Together they fix
 * where a version number is consumed: refusals before the stamp leave none missing, while a
 * failure after it leaves a gap. The last test covers key fingerprints on their own.
 */
#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "storage/commit/fact_conflicts.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

TEST(CacheCommit, VersionsRiseByOneAcrossBranchesAndTheVisibleVersionFollows) {
  TestStore s;
  {
    // The registry is changed under the store's mutex, and the block releases it before the
    // commits begin.
    std::lock_guard g(s.mutex());
    ASSERT_TRUE(create_branch(s.registry(), branch(2), 1, std::nullopt));
  }
  std::uint64_t expected = 1;
  std::uint64_t last_ts = 0;
  for (int i = 0; i < 6; ++i) {
    const BranchId b = i % 2 ? branch(2) : s.seeded();
    auto out = s.commit(b, {put("k" + std::to_string(i), "v")}, i == 3 ? 5 : 100 + i);  // one timestamp from the past
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->commit_version, CommitVersion{expected++});
    // At i = 3 the request offers 5 although i = 2 offered 102. The commit is still accepted, and
    // its stamped timestamp must not fall below the previous one, even though the two commits are
    // on different branches.
    EXPECT_GE(out->timestamp->value, last_ts);
    last_ts = out->timestamp->value;
    EXPECT_EQ(out->durability, Durability::NotDurable);
    EXPECT_EQ(out->progress.visible, out->commit_version);
    EXPECT_FALSE(out->progress.durable.has_value());
    EXPECT_EQ(s.visible(), *out->commit_version);
  }
}

TEST(CacheCommit, RefusalsBeforeTheStampConsumeNoVersion) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("k", "1")});  // version 1

  CommitRequest durable = request(b, {put("x", "1")}, 0);
  durable.durability_mode = Durability::Standard;
  EXPECT_EQ(s.commit(durable).error().get_if<CommitRuntimeError::DurabilityUnavailable>()->reason.view(),
            "cache commit executor requires cache durability mode");

  CommitRequest stale = request(b, {put("x", "1")}, 0);
  // Facts are compared only when this flag is false. The fact claims that k is missing while k
  // stands at version 1, so the conflict reports present(1) as the actual state.
  stale.skip_fact_validation = false;
  stale.cas_facts = {CommitFact{ObservedVersion::missing(), pkey(b, "k")}};
  auto conflict = s.commit(stale);
  ASSERT_FALSE(conflict.has_value());
  const auto* c = conflict.error().get_if<CommitRuntimeError::CommitConflict>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->conflict.kind, CommitConflictKind::Cas);
  EXPECT_EQ(c->conflict.actual, ObservedVersion::at(CommitVersion{1}));
  EXPECT_EQ(c->conflict.user_key_len, 1u);
  EXPECT_EQ(conflict.error().message().find("commit Cas conflict for branch "), 0u);
  EXPECT_NE(conflict.error().message().find("expected missing, actual present(1)"), std::string::npos);

  EXPECT_TRUE(s.commit(request(b, {put("x", "1")}, 0), 5).error().get_if<CommitRuntimeError::BranchGenerationMismatch>());

  CommitRequest holds = request(b, {put("k", "2")}, 0);
  holds.skip_fact_validation = false;
  holds.cas_facts = {CommitFact{ObservedVersion::at(CommitVersion{1}), pkey(b, "k")}};
  auto ok = s.commit(holds);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->commit_version, CommitVersion{2});  // no gap from the refusals
}

TEST(CacheCommit, ReadFactsAreCheckedBeforeCasFactsAndTombstonesReadAsMissing) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("r", "1"), put("c", "1")});
  s.must_commit(b, {del("r")});
  // Both facts are stale: r was seen at version 1 but has since been deleted, and c is claimed
  // missing though it exists. Since either could refuse the commit, the reported kind shows which
  // list is checked first.
  CommitRequest r = request(b, {put("z", "1")}, 0);
  r.skip_fact_validation = false;
  r.read_facts = {CommitFact{ObservedVersion::at(CommitVersion{1}), pkey(b, "r")}};
  r.cas_facts = {CommitFact{ObservedVersion::missing(), pkey(b, "c")}};
  auto out = s.commit(r);
  const auto& conflict = out.error().get_if<CommitRuntimeError::CommitConflict>()->conflict;
  EXPECT_EQ(conflict.kind, CommitConflictKind::ReadSet);
  EXPECT_EQ(conflict.actual, ObservedVersion::missing());

  // With validation skipped the same stale facts are not looked at.
  r.skip_fact_validation = true;
  EXPECT_TRUE(s.commit(r).has_value());
}

TEST(CacheCommit, FailuresAfterTheStampLeaveAGap) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("k", "1")});
  {
    std::lock_guard g(s.mutex());
    auto entry = commit_branch_entry(s.registry(), b, 1);
    // The context gets this local copy, so the check after the call shows whether the failed
    // commit moved the visible version. The callback refuses with a memory budget error at a point
    // where version 2 has already been handed out, which is why the next commit gets 3.
    CommitVersion visible = s.visible();
    CacheCommitContext ctx{s.limits(), s.registry().commit_descriptors, s.guards(), s.stamps(), *entry->state,
                           visible, s.gate(), [](const BranchState&, std::span<const StorageRow>) {
                             return std::expected<void, CommitRuntimeError>(std::unexpected(CommitRuntimeError{
                                 CommitRuntimeError::InvalidCommitState{"commit would exceed the database memory budget"}}));
                           }};
    auto refused = execute_cache_commit(ctx, request(b, {put("k", "2")}, 0), 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(visible, CommitVersion{1});
  }
  // The row of version 1 is still the only one; the next commit is version 3.
  EXPECT_EQ(s.must_commit(b, {put("k", "3")}).commit_version, CommitVersion{3});
  // Version 2 was stamped but left no row, so a read at that version falls back to the value of
  // version 1.
  EXPECT_EQ(s.get(b, "k", ReadTarget::at_version(2)), "1");
  EXPECT_FALSE(unresolved_durable_commit(s.gate())->has_value());
}

TEST(CacheCommit, InstantIsRecordedInTheTimelineIndex) {
  TestStore s;
  const BranchId b = s.seeded();
  CommitRequest dated = request(b, {put("k", "1")}, 77);
  // The instant is separate from the timestamp 77: the outcome's committed_at and the timeline
  // both carry 1234.
  dated.instant = 1234;
  auto out = s.commit(dated);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->committed_at, 1234u);
  ReadView v = s.view(b);
  auto suffix = timeline_dated_suffix(*v.timeline, 1234, std::nullopt);
  ASSERT_TRUE(suffix.has_value());
  EXPECT_EQ(suffix->position, DatedSuffixPosition::Found);
  EXPECT_EQ(suffix->entry->commit_version, 1u);
  s.must_commit(b, {put("k", "2")});  // an undated commit adds no instant
  EXPECT_EQ(timeline_commit_instants(*v.timeline, std::vector<std::uint64_t>{1, 2}, std::nullopt)->at(1), std::nullopt);
}

TEST(FactConflicts, FingerprintCoversEveryByteAndItsPlace) {
  // Space name and user key join to abxyz in both a and b, so hashing the plain concatenation
  // would give equal fingerprints. The boundary between the fields has to count, as do the storage
  // space and the branch, which c and d change one at a time.
  PhysicalKey a = pkey(branch(1), "xyz");
  a.space = "ab";
  PhysicalKey b = a;
  b.space = "a";
  b.user_key = bytes_of("bxyz");  // the same bytes moved from the space name into the user key
  EXPECT_NE(physical_key_fingerprint(a), physical_key_fingerprint(b));
  PhysicalKey c = a;
  c.storage_space = 0x21;
  EXPECT_NE(physical_key_fingerprint(a), physical_key_fingerprint(c));
  PhysicalKey d = a;
  d.branch_id = branch(2);
  EXPECT_NE(physical_key_fingerprint(a), physical_key_fingerprint(d));
}

}  // namespace
}  // namespace velmor::storage
