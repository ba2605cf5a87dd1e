// The engine's storage wrappers: checks made before storage is reached,
// deletions as tombstones, history order, commit timestamps and storage
// branch lookups.

#include <gtest/gtest.h>

#include "database_test_support.h"
#include "engine/control/storage_bring_up.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {
namespace {

using namespace testing;

// Calls the storage wrappers directly, with no database handle or branch catalog in between. The
// fixture opens a fresh cache storage and makes one storage branch at generation 1, which must
// exist before its helpers commit to it. Tests write through commit, put and del, then read back
// through point, history, prefix and range reads. Imposed timestamps travel through slots on the
// storage object and not through the commit request, so a value set there affects commits that do
// not mention it.
class StorageAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_storage_runtime(OpenTarget::cache(), std::nullopt);
    ASSERT_TRUE(opened.has_value());
    storage_ = std::move(opened->storage);
    ASSERT_TRUE(ensure_storage_branch(*storage_, branch_, 1).has_value());
  }

  // The text is used as the raw key, without the row family encoding, so key order in these tests
  // is plain byte order.
  StorageRowKey row(std::string_view key) const {
    return StorageRowKey{storage::bytes_of(key), branch_, EngineStorageSpace::KvRows};
  }

  // A failed commit is recorded as a test failure and a default CommitPoint is returned, so the
  // caller keeps running. Tests that expect a refusal call commit_rows themselves.
  CommitPoint commit(std::vector<RowMutation> mutations, std::optional<std::uint64_t> generation = std::nullopt) {
    auto point = commit_rows(*storage_, RowCommitRequest{generation, std::move(mutations), branch_});
    EXPECT_TRUE(point.has_value()) << (point ? "" : point.error().display());
    return point.value_or(CommitPoint{});
  }

  // One commit for each call, here and in del. That is what builds up a history for a key, since a
  // single batch may not name the same key twice.
  void put(std::string_view key, std::string_view value) {
    std::vector<RowMutation> m;
    m.push_back(RowMutation::put(row(key), storage::bytes_of(value)));
    commit(std::move(m));
  }

  void del(std::string_view key) {
    std::vector<RowMutation> m;
    m.push_back(RowMutation::del(row(key)));
    commit(std::move(m));
  }

  std::unique_ptr<EngineStorage> storage_;
  const BranchId branch_{BranchId::Bytes{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
};

// The details are compared as a whole list, so an extra detail or a different order fails as well.
void expect_invalid(const EngineError& error, std::string_view field, std::string_view reason) {
  EXPECT_EQ(error.code(), "invalid_argument.engine.persistence");
  EXPECT_EQ(error.message(), "persistence request was invalid");
  EXPECT_EQ(error.details(), (std::vector<ErrorDetail>{{"field", std::string(field)}, {"reason", std::string(reason)}}));
}

TEST_F(StorageAccess, EmptyKeysPrefixesAndBoundsAreRefusedBeforeStorage) {
  const std::string_view empty = "component must not be empty";
  expect_invalid(read_point_row(*storage_, row(""), AsOfPoint::latest()).error(), "key", empty);
  expect_invalid(read_history_rows(*storage_, row(""), true).error(), "key", empty);
  expect_invalid(scan_prefix_rows(*storage_, branch_, EngineStorageSpace::KvRows, {}, AsOfPoint::latest(),
                                  std::nullopt, std::nullopt)
                     .error(),
                 "key", empty);
  // A limit of 0 answers before any check.
  EXPECT_TRUE(scan_prefix_rows(*storage_, branch_, EngineStorageSpace::KvRows, {}, AsOfPoint::latest(), 0,
                               std::nullopt)
                  ->empty());
  // A start that is present but empty is refused, while an absent start means no lower bound.
  // Callers that want the whole space must pass nullopt and not an empty key.
  expect_invalid(scan_range_rows(*storage_, branch_, EngineStorageSpace::KvRows, storage::Bytes{}, std::nullopt,
                                 AsOfPoint::latest(), std::nullopt)
                     .error(),
                 "key", empty);

  const std::string_view order = "range start must be less than range end";
  expect_invalid(scan_range_rows(*storage_, branch_, EngineStorageSpace::KvRows, storage::bytes_of("b"),
                                 storage::bytes_of("a"), AsOfPoint::latest(), std::nullopt)
                     .error(),
                 "range", order);
  // Equal bounds are an error too, not an empty result, so a caller with a range that may be empty
  // has to handle that case itself.
  expect_invalid(scan_range_rows(*storage_, branch_, EngineStorageSpace::KvRows, storage::bytes_of("a"),
                                 storage::bytes_of("a"), AsOfPoint::latest(), std::nullopt)
                     .error(),
                 "range", order);
  // "a" sorts before "ab" because a proper prefix comes first, so this is a valid range.
  EXPECT_TRUE(scan_range_rows(*storage_, branch_, EngineStorageSpace::KvRows, storage::bytes_of("a"),
                              storage::bytes_of("ab"), AsOfPoint::latest(), std::nullopt)
                  .has_value());

  // An empty mutation key leaves the one-shot timestamp in place.
  storage_->timestamp_slots().set_next_commit_timestamp(123);
  std::vector<RowMutation> bad;
  bad.push_back(RowMutation::put(row(""), storage::bytes_of("v")));
  auto refused = commit_rows(*storage_, RowCommitRequest{std::nullopt, std::move(bad), branch_});
  ASSERT_FALSE(refused.has_value());
  expect_invalid(refused.error(), "key", empty);
  // The value 123 is still there, so the key check ran before the commit took the timestamp. In
  // the opposite order a refused request would use up a stamp meant for the next good one.
  EXPECT_EQ(storage_->timestamp_slots().take_commit_timestamp(), std::optional<std::uint64_t>(123));
}

TEST_F(StorageAccess, DeletionsAndHistory) {
  put("k", "1");
  del("k");
  put("k", "2");
  del("k");

  // The outer layer says whether the read worked, the inner one whether a row was found. A deleted
  // key still yields a row, marked as a tombstone and without a value; read_point_value turns the
  // same state into nullopt.
  auto head = read_point_row(*storage_, row("k"), AsOfPoint::latest());
  ASSERT_TRUE(head.has_value());
  ASSERT_TRUE(head->has_value());
  EXPECT_TRUE((*head)->is_tombstone);
  EXPECT_FALSE((*head)->value.has_value());
  EXPECT_EQ(read_point_value(*storage_, row("k"), AsOfPoint::latest()).value(), std::nullopt);

  auto with = read_history_rows(*storage_, row("k"), true);
  ASSERT_TRUE(with.has_value());
  // History runs from newest to oldest: deletion, "2", deletion, "1". Leaving out the deletions
  // gives "2", "1".
  ASSERT_EQ(with->size(), 4u);
  EXPECT_TRUE((*with)[0].is_tombstone);
  EXPECT_EQ((*with)[1].value, std::optional(storage::bytes_of("2")));
  EXPECT_GT((*with)[0].commit_version, (*with)[1].commit_version);
  auto without = read_history_rows(*storage_, row("k"), false);
  ASSERT_EQ(without->size(), 2u);
  EXPECT_EQ((*without)[0].value, std::optional(storage::bytes_of("2")));

  // At the version of the second put the key reads as that value.
  auto at = read_point_value(*storage_, row("k"), AsOfPoint::at_version((*with)[1].commit_version));
  // A read at a version includes the commit of that version, and the later deletion is not seen.
  EXPECT_EQ(at.value(), std::optional(storage::bytes_of("2")));
}

TEST_F(StorageAccess, ScansAreInKeyOrderWithProperPrefixesFirst) {
  // Written out of order, so that the order checked below must come from the scan.
  put("ab", "1");
  put("a", "2");
  put("b", "3");
  del("b");
  auto rows = scan_prefix_rows(*storage_, branch_, EngineStorageSpace::KvRows, storage::bytes_of("a"),
                               AsOfPoint::latest(), std::nullopt, std::nullopt);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].key, storage::bytes_of("a"));
  EXPECT_EQ((*rows)[1].key, storage::bytes_of("ab"));

  // With both bounds absent the scan covers the whole space.
  auto range = scan_range_rows(*storage_, branch_, EngineStorageSpace::KvRows, std::nullopt, std::nullopt,
                               AsOfPoint::latest(), std::nullopt);
  ASSERT_TRUE(range.has_value());
  ASSERT_EQ(range->size(), 3u);
  // The deleted key "b" is the third row. Range scans hand deletions back, so a caller that wants
  // live rows must filter them out.
  EXPECT_TRUE((*range)[2].is_tombstone);
  // Other spaces hold nothing.
  EXPECT_TRUE(scan_range_rows(*storage_, branch_, EngineStorageSpace::JsonDocumentRows, std::nullopt, std::nullopt,
                              AsOfPoint::latest(), std::nullopt)
                  ->empty());
}

TEST_F(StorageAccess, ImportWindowStampsEveryCommitUntilCleared) {
  // Counted in microseconds since the epoch this is 4,000,000,000 seconds, a moment in 2096, so
  // the clock cannot produce it by chance.
  const std::uint64_t far = 4'000'000'000'000'000ULL;
  storage_->timestamp_slots().set_import_timestamp_window(far);
  std::vector<RowMutation> a;
  a.push_back(RowMutation::put(row("a"), storage::bytes_of("1")));
  const CommitPoint first = commit(std::move(a));
  EXPECT_EQ(first.timestamp, far);
  // As with the one-shot stamp, a commit with an imposed time carries no wall-clock date.
  EXPECT_FALSE(first.committed_at.has_value());
  // The window does not run out by itself. Passing nullopt ends it, and the next commit is dated
  // again.
  storage_->timestamp_slots().set_import_timestamp_window(std::nullopt);
  std::vector<RowMutation> b;
  b.push_back(RowMutation::put(row("b"), storage::bytes_of("1")));
  EXPECT_TRUE(commit(std::move(b)).committed_at.has_value());
}

TEST_F(StorageAccess, CommitChecks) {
  // Generation 0 is storage's refusal, an expected generation is enforced.
  std::vector<RowMutation> zero;
  zero.push_back(RowMutation::put(row("a"), storage::bytes_of("1")));
  // The 0 is a present value and not the same as nullopt, which would skip the generation check.
  // It is refused as an invalid argument.
  auto refused = commit_rows(*storage_, RowCommitRequest{0, std::move(zero), branch_});
  ASSERT_FALSE(refused.has_value());
  expect_invalid(refused.error(), "branch_generation", "expected branch generation must be nonzero");

  std::vector<RowMutation> stale;
  stale.push_back(RowMutation::put(row("a"), storage::bytes_of("1")));
  // The fixture made the branch with generation 1, so an expected 2 is well formed but does not
  // match. That is a conflict, unlike the invalid 0 above.
  auto mismatch = commit_rows(*storage_, RowCommitRequest{2, std::move(stale), branch_});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().code(), "conflict.engine.branch_generation");

  // A put and a delete of one key still count as duplicates: the key decides, not the kind of
  // mutation.
  std::vector<RowMutation> dup;
  dup.push_back(RowMutation::put(row("a"), storage::bytes_of("1")));
  dup.push_back(RowMutation::del(row("a")));
  auto duplicate = commit_rows(*storage_, RowCommitRequest{std::nullopt, std::move(dup), branch_});
  ASSERT_FALSE(duplicate.has_value());
  expect_invalid(duplicate.error(), "mutations", "commit batch must not contain duplicate keys");

  auto nothing = commit_rows(*storage_, RowCommitRequest{std::nullopt, {}, branch_});
  ASSERT_FALSE(nothing.has_value());
  expect_invalid(nothing.error(), "mutations", "commit batch must contain at least one mutation");
}

TEST_F(StorageAccess, CommitTimestampsAnswerPerVersion) {
  // Asking about no versions succeeds with an empty list.
  EXPECT_TRUE(read_commit_timestamps(*storage_, branch_, {}).value().empty());
  std::vector<RowMutation> m;
  m.push_back(RowMutation::put(row("a"), storage::bytes_of("1")));
  const CommitPoint point = commit(std::move(m));
  // The second version lies 1000 past the latest commit. The answer keeps one entry for each
  // version asked, in the same order, and an unknown version gives nullopt in its place and not an
  // error.
  auto stamps = read_commit_timestamps(*storage_, branch_, {point.version, point.version + 1000});
  ASSERT_TRUE(stamps.has_value()) << stamps.error().display();
  ASSERT_EQ(stamps->size(), 2u);
  EXPECT_EQ((*stamps)[1], std::nullopt);
}

TEST_F(StorageAccess, StorageBranchLookups) {
  const BranchId other{BranchId::Bytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
  // For lookup_storage_branch an absent branch is a plain false.
  EXPECT_FALSE(lookup_storage_branch(*storage_, other).value());
  ASSERT_TRUE(ensure_storage_branch(*storage_, other, 3).has_value());
  EXPECT_TRUE(lookup_storage_branch(*storage_, other).value());
  // Already present: nothing is created, the generation stays.
  ASSERT_TRUE(ensure_storage_branch(*storage_, other, 9).has_value());
  auto summary = describe_storage_branch(*storage_, other);
  ASSERT_TRUE(summary.has_value());
  // The second call passed 9 so that an overwritten generation would be visible here.
  EXPECT_EQ(summary->generation, 3u);
  EXPECT_FALSE(summary->deleted);

  // The last argument is 3, the generation the branch still holds after the second ensure call.
  auto deleted = run_storage_branch_operation(*storage_, other, StorageBranchOperation::del(), 3);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
  EXPECT_TRUE(deleted->summary.deleted);
  EXPECT_TRUE(deleted->release.has_value());
  // The summary reports the branch as deleted, and the lookup answers false as it did before the
  // branch was made.
  EXPECT_FALSE(lookup_storage_branch(*storage_, other).value());

  // Describing an id that was never created is an error, so code that only wants to know whether a
  // branch exists should use the lookup.
  auto missing = describe_storage_branch(*storage_, BranchId{BranchId::Bytes{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "not_found.engine.persistence");
}

}  // namespace
}  // namespace velmor::engine
