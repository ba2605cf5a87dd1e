// kv puts, deletes and write batches: created and deleted flags, receipts,
// one commit per call, space registration and the refusals of a batch.

#include <gtest/gtest.h>

#include "engine/data/kv/kv_service.h"
#include "engine/space/product_spaces.h"
#include "engine/space/space_catalog.h"
#include "kv_test_support.h"

namespace velmor::engine::testing {
namespace {

using KvWritesTest = KvDatabaseTest;

TEST_F(KvWritesTest, PutReportsCreatedOnlyWhenTheKeyHadNoLiveValue) {
  // Besides the created flag, the receipt tells how many rows the commit put and deleted.
  const KvPutResult first = put("k", "v1");
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.receipt.put_count, 1u);
  EXPECT_EQ(first.receipt.delete_count, 0u);

  // The same value again is still a new version.
  const KvPutResult second = put("k", "v1");
  EXPECT_FALSE(second.created);
  // Puts are not compared with the stored value: writing v1 over v1 commits again and moves both
  // version and timestamp forward.
  EXPECT_GT(second.receipt.version, first.receipt.version);
  EXPECT_GT(second.receipt.timestamp, first.receipt.timestamp);

  // Leaves a deletion marker as the newest row. The key still has older rows, so created must
  // depend on the newest one and not on whether a row was ever written.
  del("k");
  EXPECT_TRUE(put("k", "v2").created) << "a key whose newest row is a deletion marker is created again";

  auto read = kv_get(scope(), b("k"));
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->value, b("v2"));
}

TEST_F(KvWritesTest, ReadBackCarriesTheVersionAndTimestampOfItsCommit) {
  const KvPutResult put_result = put("k", "v");
  auto read = kv_get(scope(), b("k"));
  ASSERT_TRUE(read.has_value() && read->has_value());
  // Version and timestamp belong to the commit, so the row read back has to carry the same pair as
  // the receipt of its put.
  EXPECT_EQ((*read)->version, put_result.receipt.version);
  EXPECT_EQ((*read)->timestamp, put_result.receipt.timestamp);
}

TEST_F(KvWritesTest, DeletingWhatIsNotLiveCommitsNothing) {
  put("gone", "v");
  del("gone");
  // Taken after the first deletion, which does commit; only the two deletions below must leave the
  // version as it is.
  const auto before = latest_version();
  ASSERT_TRUE(before.has_value());

  // Two ways of not being live: "never" has no row at all, "gone" has a deletion marker as its
  // newest row. A second marker for it would show up as a new version.
  for (std::string_view key : {"never", "gone"}) {
    const KvDeleteResult result = del(key);
    EXPECT_FALSE(result.deleted) << key;
    EXPECT_FALSE(result.receipt.has_value()) << key;
  }
  EXPECT_EQ(latest_version(), before);
}

TEST_F(KvWritesTest, DeletingALiveKeyCommitsOneDeletion) {
  put("k", "v");
  const KvDeleteResult result = del("k");
  EXPECT_TRUE(result.deleted);
  ASSERT_TRUE(result.receipt.has_value());
  EXPECT_EQ(result.receipt->put_count, 0u);
  EXPECT_EQ(result.receipt->delete_count, 1u);
  // The receipt carries the newest version of the branch, so no further commit followed the
  // deletion.
  EXPECT_EQ(latest_version(), result.receipt->version);

  auto exists = kv_exists(scope(), b("k"));
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
}

TEST_F(KvWritesTest, FirstWriteIntoASpaceRegistersItInTheSameCommit) {
  auto listed = space_exists(db().storage(), db().control_plane(), main_branch(), "fresh");
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  // The test has to start with the space unregistered, or the put below would have nothing to
  // register.
  ASSERT_FALSE(*listed);
  const auto before = latest_version();

  const KvPutResult result = put("k", "v", "fresh");
  EXPECT_TRUE(result.created);
  EXPECT_EQ(result.receipt.put_count, 1u) << "the catalog rows are not counted";
  EXPECT_EQ(result.receipt.delete_count, 0u);
  ASSERT_TRUE(before.has_value());
  // The newest version is the one of the put. Had registering the space been a later commit of its
  // own, the branch would stand past the receipt.
  EXPECT_EQ(latest_version(), result.receipt.version);

  // The space index was last written by the kv commit itself.
  auto record = db().control_plane().require_active(main_branch());
  ASSERT_TRUE(record.has_value());
  // The version check above would not notice a catalog commit made before the put. The history of
  // the space index row shows which commit wrote it last.
  auto index_history = read_history_rows(db().storage(), space_index_row(record->storage_branch_id), true);
  ASSERT_TRUE(index_history.has_value()) << index_history.error().display();
  ASSERT_FALSE(index_history->empty());
  // The front entry is taken as the newest, and its version has to be the one of the kv put.
  EXPECT_EQ(index_history->front().commit_version, result.receipt.version) << "catalog and kv rows share one commit";

  listed = space_exists(db().storage(), db().control_plane(), main_branch(), "fresh");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(*listed);

  // Spaces keep their rows apart.
  auto other = kv_get(scope(), b("k"));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
}

TEST_F(KvWritesTest, BatchPutIsOneCommitWithOneFlagPerEntry) {
  put("old", "1");
  put("dead", "1");
  del("dead");

  auto result = kv_batch_put(scope(), {{b("new"), b("a")}, {b("old"), b("b")}, {b("dead"), b("c")}});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Flags follow the order of the entries: "new" never existed, "old" was live and is overwritten,
  // "dead" ended in a deletion marker and so counts as created again.
  EXPECT_EQ(result->created, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(result->receipt.put_count, 3u);
  EXPECT_EQ(latest_version(), result->receipt.version);

  auto values = kv_batch_get(scope(), keys_of({"new", "old", "dead"}));
  ASSERT_TRUE(values.has_value());
  // One commit for the whole batch means that the three rows share its version and timestamp.
  for (const auto& value : *values) {
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->version, result->receipt.version);
    EXPECT_EQ(value->timestamp, result->receipt.timestamp);
  }
}

TEST_F(KvWritesTest, BatchDeleteDeletesTheLiveKeysInOneCommit) {
  put("a", "1");
  put("b", "1");
  auto result = kv_batch_delete(scope(), keys_of({"a", "missing", "b"}));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The flags answer by position, with false for the key that was not there. The receipt counts
  // only the two rows really deleted, not the three keys asked for.
  EXPECT_EQ(result->deleted, (std::vector<bool>{true, false, true}));
  ASSERT_TRUE(result->receipt.has_value());
  EXPECT_EQ(result->receipt->delete_count, 2u);
  EXPECT_EQ(result->receipt->put_count, 0u);

  const auto before = latest_version();
  // "a" was deleted just above and "missing" never existed. With nothing live the call succeeds
  // without a receipt, as a single delete does.
  auto nothing = kv_batch_delete(scope(), keys_of({"a", "missing"}));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->deleted, (std::vector<bool>{false, false}));
  EXPECT_FALSE(nothing->receipt.has_value());
  EXPECT_EQ(latest_version(), before);
}

TEST_F(KvWritesTest, ADuplicateKeyRefusesTheWholeBatch) {
  put("a", "old");
  const auto before = latest_version();

  // The two "a" entries are not neighbours, so comparing each entry with the one before it would
  // miss them. Neither value wins: the batch is refused and not reduced to the last one.
  auto puts = kv_batch_put(scope(), {{b("a"), b("new")}, {b("b"), b("new")}, {b("a"), b("again")}});
  ASSERT_FALSE(puts.has_value());
  EXPECT_EQ(puts.error().code(), "invalid_argument.engine.kv_batch_duplicate_key");
  EXPECT_EQ(puts.error().message(), "KV batch contains duplicate keys");

  // Deletes follow the same rule, even though deleting "a" twice would leave the same state as
  // deleting it once.
  auto deletes = kv_batch_delete(scope(), keys_of({"a", "a"}));
  ASSERT_FALSE(deletes.has_value());
  EXPECT_EQ(deletes.error().code(), "invalid_argument.engine.kv_batch_duplicate_key");

  // One check covers both refused batches: neither may leave a commit behind.
  EXPECT_EQ(latest_version(), before);
  auto values = kv_batch_get(scope(), keys_of({"a", "b"}));
  ASSERT_TRUE(values.has_value());
  ASSERT_TRUE((*values)[0].has_value());
  EXPECT_EQ((*values)[0]->value, b("old"));
  // "b" appeared only once in the refused batch and still must not have been written.
  EXPECT_FALSE((*values)[1].has_value());
}

TEST_F(KvWritesTest, KeysThatDifferOnlyByATrailingZeroByteAreDistinct) {
  // Comparing the keys as zero-terminated strings would find them equal and refuse the batch as a
  // duplicate. Keys are whole byte strings, so length counts.
  storage::Bytes with_zero = b("a");
  with_zero.push_back(0x00);
  auto result = kv_batch_put(scope(), {{b("a"), b("1")}, {with_zero, b("2")}});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->created, (std::vector<bool>{true, true}));
}

TEST_F(KvWritesTest, EmptyBatchesAreRefusedWithoutTouchingTheCatalog) {
  const auto before = latest_version();
  // The scope names a space with no writes so far, so a registration made before the batch is
  // checked would show in the catalog at the end.
  auto puts = kv_batch_put(scope("untouched"), {});
  ASSERT_FALSE(puts.has_value());
  EXPECT_EQ(puts.error().code(), "invalid_argument.engine.kv_batch");
  EXPECT_EQ(puts.error().message(), "KV batch must contain at least one mutation");

  auto deletes = kv_batch_delete(scope("untouched"), {});
  ASSERT_FALSE(deletes.has_value());
  EXPECT_EQ(deletes.error().code(), "invalid_argument.engine.kv_batch");

  auto record = db().control_plane().require_active(main_branch());
  ASSERT_TRUE(record.has_value());
  // The commit function refuses an empty list by itself and does not rely on the batch calls above
  // it. It takes an already resolved branch record, which is why the test looks one up first.
  auto commit = commit_kv_mutations(scope("untouched"), *record, {});
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().message(), "KV batch must contain at least one mutation");

  EXPECT_EQ(latest_version(), before);
  auto listed = space_exists(db().storage(), db().control_plane(), main_branch(), "untouched");
  ASSERT_TRUE(listed.has_value());
  // The space was named in three refused calls and is still not registered.
  EXPECT_FALSE(*listed);
}

TEST_F(KvWritesTest, OperationsOnAMissingBranchFailBeforeReading) {
  // Built by hand, because the fixture's scope() goes through data_scope with the default branch.
  // This one names a branch that does not exist, so each operation has to find that out itself.
  DataScope ghost{"ghost", "default", db(), db().control_plane()};
  auto put_result = kv_put(ghost, b("k"), b("v"));
  ASSERT_FALSE(put_result.has_value());
  EXPECT_EQ(put_result.error().code(), "not_found.engine.branch");
  EXPECT_EQ(put_result.error().message(), "branch `ghost` does not exist");

  auto get_result = kv_get(ghost, b("k"));
  ASSERT_FALSE(get_result.has_value());
  // Reads give the same code as writes; a missing branch is an error and is not reported as an
  // absent key.
  EXPECT_EQ(get_result.error().code(), "not_found.engine.branch");

  // The two zero-limit answers need no branch at all.
  auto page = kv_list_page(ghost, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, KvKeyPage{});
  // With any other limit this scan would need the branch. At 0 the answer is known to be empty
  // beforehand.
  auto scan = kv_scan(ghost, std::nullopt, 0);
  ASSERT_TRUE(scan.has_value());
  EXPECT_TRUE(scan->empty());
}

}  // namespace
}  // namespace velmor::engine::testing
