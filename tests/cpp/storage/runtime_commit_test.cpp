// The commit entry on a cache runtime: versions, timestamps, durability,
// argument checks, TTL expiry and the prior version a one-row commit reports
// (on a durable runtime too).

#include "durable_test_support.h"
#include "runtime_fixture.h"
#include "storage/api/maintenance_requests.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Puts the code in front of the message, so one string comparison pins both; a success reads
// "<ok>".
std::string commit_error(const std::expected<CommitReceipt, StorageApiError>& r) {
  return r ? std::string("<ok>") : std::string(r.error().code()) + " " + r.error().message();
}

TEST(RuntimeCommit, VersionsAndTimestampsRiseByOneAcrossBranches) {
  auto rt = open_cache();
  const BranchId other = branch_of(0x22);
  ASSERT_TRUE(create_branch(*rt.runtime, other));
  // One counter serves both branches: over three rounds main gets versions 1, 3 and 5 and the
  // other branch 2, 4 and 6. Creating the branch uses up no version, since the first put still
  // gets 1.
  std::uint64_t expected = 1;
  for (int i = 0; i < 3; ++i) {
    for (const BranchId& branch : {main_branch(), other}) {
      CommitReceipt r = put(*rt.runtime, branch, "k" + std::to_string(i), "v");
      EXPECT_EQ(r.commit_version.value, expected);
      EXPECT_EQ(r.timestamp.value, expected);
      EXPECT_EQ(r.durability, Durability::NotDurable);
      ++expected;
    }
  }
}

TEST(RuntimeCommit, ExplicitTimestampsRespectTheFloor) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  auto one = [&](std::uint64_t ts) {
    return commit_batch_at(h, batch(main_branch(), {CommitMutation::put(space(), b("k"), b("v"))}), ts);
  };
  ASSERT_TRUE(one(200));
  // The floor is the highest timestamp handed out so far, 200 at this point, so 100 is refused.
  auto refused = one(100);
  EXPECT_EQ(commit_error(refused),
            "invalid_argument.storage_api.argument invalid storage API argument commit: explicit commit timestamp is "
            "before the monotonic floor");
  EXPECT_EQ(refused ? 0 : static_cast<int>(refused.error().error_class()), 0);
  // A timestamp equal to the floor is allowed. Two commits can therefore share a timestamp, and
  // only the version tells them apart.
  auto same = one(200);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->timestamp.value, 200u);
  // Raises the floor to 500, so the runtime's own next choice is 501. Versions so far: 200 is 1,
  // the second 200 is 2, 500 is 3; the two puts below take 4 and 5.
  ASSERT_TRUE(one(500));
  // The next runtime-chosen timestamp is above everything handed out.
  EXPECT_EQ(put(h, main_branch(), "k", "w").timestamp.value, 501u);
  // The refused commit consumed no version.
  EXPECT_EQ(put(h, main_branch(), "k", "x").commit_version.value, 5u);
}

TEST(RuntimeCommit, TtlBecomesAnAbsoluteExpiry) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  auto with_ttl = [&](std::string_view key, CommitTtl ttl, std::uint64_t ts) {
    return commit_batch_at(h, batch(main_branch(), {CommitMutation::put(space(), b(key), b("v"), ttl)}), ts);
  };
  // A whole unit in the first TTL field adds 1,000,000 to the commit timestamp: 1000 + 1,000,000 =
  // 1,001,000.
  ASSERT_TRUE(with_ttl("a", {1, 0}, 1000));
  // The second field's 999 is too small to add even one timestamp tick and is rounded down, so the
  // row expires at its own commit timestamp, 1001. The read below still returns it.
  ASSERT_TRUE(with_ttl("b", {0, 999}, 1001));
  auto a = get(h, main_branch(), "a");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->expiry, Timestamp{1001000});
  auto b_row = get(h, main_branch(), "b");
  ASSERT_TRUE(b_row && *b_row);
  EXPECT_EQ((*b_row)->expiry, Timestamp{1001});

  // Two separate limits, and neither may wrap around to a small expiry. Here the duration alone
  // does not fit in 64 bits once scaled; in the next case the duration is a mere 1,000,000 but
  // added to a timestamp of UINT64_MAX it overflows.
  EXPECT_EQ(commit_error(with_ttl("c", {UINT64_MAX, 0}, 2000)),
            "invalid_argument.storage_api.argument invalid storage API argument ttl: ttl duration is too large");
  EXPECT_EQ(commit_error(with_ttl("c", {1, 0}, UINT64_MAX)),
            "invalid_argument.storage_api.argument invalid storage API argument ttl: ttl expiration overflows timestamp");
}

TEST(RuntimeCommit, ArgumentChecksRefuseBeforeAnythingIsWritten) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  // The first put is valid and only the second one's space varies, so a refusal shows that one bad
  // row turns down the whole batch.
  auto two_puts = [](Bytes second_space) {
    return std::vector<CommitMutation>{CommitMutation::put(space(), b("a"), b("1")),
                                       CommitMutation::put(std::move(second_space), b("b"), b("2"))};
  };
  EXPECT_EQ(commit_error(commit_batch(h, batch(main_branch(), two_puts(Bytes{0x1F})))),
            "invalid_argument.storage_api.argument invalid storage API argument storage_space: storage space must use "
            "an engine-owned id");
  EXPECT_EQ(commit_error(commit_batch(h, batch(main_branch(), two_puts(Bytes{0x20, 0x20})))),
            "invalid_argument.storage_api.argument invalid storage API argument storage_space: storage space must be a "
            "single engine-owned byte");
  // Key "a" came first and was valid in both refused batches. Its absence shows that every row is
  // checked before the first one is written.
  EXPECT_EQ(value_at(h, main_branch(), "a"), "<none>");

  CommitBatch zero_generation = batch(main_branch(), {CommitMutation::put(space(), b("a"), b("1"))});
  zero_generation.branch_generation = 0;
  EXPECT_EQ(commit_error(commit_batch(h, zero_generation)),
            "invalid_argument.storage_api.argument invalid storage API argument branch_generation: expected branch "
            "generation must be nonzero");

  // The branch is at generation 1. Being nonzero, 7 passes the argument check and fails later as a
  // precondition, hence the different error code.
  CommitBatch stale = batch(main_branch(), {CommitMutation::put(space(), b("a"), b("1"))});
  stale.branch_generation = 7;
  auto refused = commit_batch(h, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "failed_precondition.storage_api.branch_generation");
  EXPECT_EQ(value_at(h, main_branch(), "a"), "<none>");

  // A closed handle is reported before the generation is examined.
  ASSERT_TRUE(close_runtime(*rt.runtime));
  EXPECT_EQ(commit_error(commit_batch(h, zero_generation)),
            "failed_precondition.storage_api.state invalid storage runtime state: commit requires an open runtime");
}

TEST(RuntimeCommit, DurabilityMatrixOfTheCacheRuntime) {
  auto rt = open_cache();
  struct Case {
    CommitDurability requested;
    const char* expected;
  };
  // A request for more durability than the runtime has is refused, never quietly weakened. The two
  // accepted settings still report NotDurable in the receipt, so a caller can see what it got.
  const Case cases[] = {
      {CommitDurability::RuntimeDefault, "<ok>"},
      {CommitDurability::CacheOnly, "<ok>"},
      {CommitDurability::Standard,
       "unsupported.storage_api.capability unsupported storage capability commit_durability: cache runtime cannot "
       "satisfy durable commit requests"},
      {CommitDurability::Always,
       "unsupported.storage_api.capability unsupported storage capability commit_durability: cache runtime cannot "
       "satisfy durable commit requests"},
  };
  for (const auto& c : cases) {
    CommitBatchHeader header;
    // The header stores the setting as a raw byte, so the enum has to be converted explicitly.
    header.commit_durability = static_cast<std::uint8_t>(c.requested);
    auto r = commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b("k"), b("v"))}, header));
    EXPECT_EQ(commit_error(r), c.expected);
    if (r) {
      EXPECT_EQ(r->durability, Durability::NotDurable);
    }
  }
}

TEST(RuntimeCommit, CompareFactsAreCheckedAgainstTheBranch) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  const CommitReceipt first = put(h, main_branch(), "k", "v1");
  CommitBatch cas = batch(main_branch(), {CommitMutation::put(space(), b("k"), b("v2"))});
  // The fact states that "k" is still at the version the first put produced; the commit goes
  // through only while that holds.
  cas.cas_facts.push_back(CasFact{ObservedVersion::at(first.commit_version), space(), b("k")});
  ASSERT_TRUE(commit_batch(h, cas)) << "the observed version matches";
  // The same batch again: its own first run moved "k" from version 1 to version 2, but the fact
  // still names 1, so it now conflicts.
  auto conflict = commit_batch(h, cas);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code(), "conflict.storage_api.conflict");
  EXPECT_EQ(value_at(h, main_branch(), "k"), "v2");
}

TEST(RuntimeCommit, UnknownBranchIsRefused) {
  // This id was never created. A commit does not create its branch on the way.
  auto rt = open_cache();
  auto r = commit_batch(*rt.runtime, batch(branch_of(0x33), {CommitMutation::put(space(), b("k"), b("v"))}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "not_found.storage_api.branch");
}

// What a one-row commit reports of its key's prior version is what a head
// read just before the commit answers, wherever the key's versions live:
// the active table alone, a level table after a flush, a fork's parent.
void expect_reported_prior_versions_match_head_reads(const StorageRuntime& h) {
  const BranchId child = branch_of(0x51);
  // The message is streamed only when the check fails, so error() is not touched on a result that
  // holds a value. A failed read also returns NotLive, but the failed expectation has already
  // marked the test.
  auto head_read = [&](const BranchId& branch, std::string_view key) {
    auto live = read_head_holds_live_row(h, PointReadRequest{ReadTarget::latest(), space(), b(key), branch});
    EXPECT_TRUE(live) << live.error().message();
    return live && *live ? PriorVersion::Live : PriorVersion::NotLive;
  };
  // The report must be asked for in the batch. A failed commit returns Unreported, which matches
  // neither Live nor NotLive, so the step fails as well.
  auto reported = [&](const BranchId& branch, CommitMutation mutation) {
    CommitBatch one = batch(branch, {std::move(mutation)});
    one.report_prior = true;
    auto r = commit_batch(h, std::move(one));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->outcome.prior : PriorVersion::Unreported;
  };
  // One commit and the answer expected for the state just before it. With del set the step commits
  // a delete and ttl is ignored; what is only the label shown on failure.
  struct Step {
    const char* what;
    BranchId branch;
    std::string key;
    bool del;
    std::optional<CommitTtl> ttl;
    PriorVersion expected;
  };
  using P = PriorVersion;
  // The head read must come before the commit, which changes the state being asked about. Steps
  // build on the rows left by earlier ones, so moving or inserting a step can change the expected
  // answers after it.
  auto run = [&](const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      EXPECT_EQ(head_read(s.branch, s.key), s.expected);
      EXPECT_EQ(reported(s.branch, s.del ? CommitMutation::del(space(), b(s.key))
                                         : CommitMutation::put(space(), b(s.key), b("v"), s.ttl)),
                s.expected);
    }
  };
  const BranchId main = main_branch();
  // Leaves behind what the later phases need: "a" live, "d" deleted after a write, "gone" with
  // nothing but a delete, and "t" live, since its last put carries no TTL.
  run({
      {"new key", main, "a", false, {}, P::NotLive},
      {"written again", main, "a", false, {}, P::Live},
      {"a delete sees the live row", main, "a", true, {}, P::Live},
      {"written after its delete", main, "a", false, {}, P::NotLive},
      {"a delete of a missing key", main, "gone", true, {}, P::NotLive},
      {"key to be deleted", main, "d", false, {}, P::NotLive},
      {"its delete", main, "d", true, {}, P::Live},
      // A head read does not apply expiry; neither does the report.
      {"a row that expires at its own commit", main, "t", false, CommitTtl{0, 1}, P::NotLive},
      {"written over its expired row", main, "t", false, {}, P::Live},
  });

  // Every row so far moves into a level table.
  auto flushed = run_maintenance(h, MaintenanceRequest{main, MaintenanceRequestKind::Flush});
  ASSERT_TRUE(flushed) << flushed.error().message();
  // The outcome matters: if nothing had been moved, the next steps would find their keys in the
  // active table again and pass without ever reaching a level table.
  ASSERT_EQ(flushed->outcome, MaintenanceOutcome::Reclaimed);
  // The first step finds "a" only in the level table and writes a newer row to the active one, so
  // the second has it in both. For "d" the flushed delete has to hide the older put.
  run({
      {"only in a level table", main, "a", false, {}, P::Live},
      {"then in both", main, "a", false, {}, P::Live},
      {"deleted in a level table", main, "d", false, {}, P::NotLive},
      {"never written", main, "b", false, {}, P::NotLive},
      {"a delete of a level row", main, "t", true, {}, P::Live},
  });

  // Forked only now, so that the child inherits both kinds of delete: the one of "gone", flushed
  // to a level table, and the one of "t", committed after the flush.
  ASSERT_TRUE(fork_from_head(h, main, child));
  // The child has no rows of its own yet, so its first lookup of each key has to be answered
  // through the parent. The last step checks the other direction: "c", just written on the child,
  // is still unknown to main.
  run({
      {"inherited from the parent", child, "a", false, {}, P::Live},
      {"deleted before the fork", child, "t", false, {}, P::NotLive},
      {"a deletion marker in the parent's level table", child, "gone", false, {}, P::NotLive},
      {"new on the child", child, "c", false, {}, P::NotLive},
      {"the parent does not see the child's row", main, "c", false, {}, P::NotLive},
  });

  // Only one-row commits report.
  CommitBatch two = batch(main, {CommitMutation::put(space(), b("x"), b("1")), CommitMutation::put(space(), b("y"), b("2"))});
  // The flag is set but the batch has two rows, and a single answer could not speak for both, so
  // the commit succeeds and reports nothing.
  two.report_prior = true;
  auto r = commit_batch(h, std::move(two));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->outcome.prior, P::Unreported);
  // "x" is live by now, so a report would say Live; the fixture's plain put is expected to come
  // back without one.
  EXPECT_EQ(put(h, main, "x", "3").outcome.prior, P::Unreported);
}

// The steps live in a function that needs nothing but a StorageRuntime, so the durable test below
// runs the same sequence against the same expected answers.
TEST(RuntimeCommit, ReportedPriorVersionMatchesAHeadReadBeforeTheCommit) {
  auto rt = open_cache();
  expect_reported_prior_versions_match_head_reads(*rt.runtime);
}

// A durable one-row commit reads its key outside the active table before it
// joins its write group, and writes the row's key once for its WAL record
// and its table: the answers are the cache runtime's, and the rows read back
// after a reopen that replays them from the log.
class DurableRuntimeCommit : public DurableDirectoryTest {};

TEST_F(DurableRuntimeCommit, ReportedPriorVersionMatchesAHeadReadBeforeTheCommit) {
  auto rt = open_durable(durable_options(64ull << 20));
  expect_reported_prior_versions_match_head_reads(*rt.runtime);
  // The explicit length keeps the zero byte inside the key; built from the literal alone the
  // string would end at it and be just "z". Such a key has to survive both the log record and the
  // replay.
  put(*rt.runtime, main_branch(), std::string("z\0z", 3), "escaped");
  // The first runtime must be gone before the directory is opened again, so it is dropped in a
  // statement of its own.
  rt = OpenedRuntime{};  // dropped without a close: no checkpoint
  auto again = open_durable(durable_options(64ull << 20));
  EXPECT_EQ(value_at(*again.runtime, main_branch(), "a"), "v");
  EXPECT_EQ(value_at(*again.runtime, main_branch(), std::string("z\0z", 3)), "escaped");
  // The child branch was created during the first run as well, so this read shows that the reopen
  // restores the fork and its own rows, not just the main branch.
  EXPECT_EQ(value_at(*again.runtime, branch_of(0x51), "c"), "v");
  close_durable(again);
}

}  // namespace
}  // namespace velmor::storage
