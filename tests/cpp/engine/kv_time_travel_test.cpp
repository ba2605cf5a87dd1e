// Reading kv data back in time: a key written, overwritten and deleted reads
// at every earlier commit timestamp as it stood then, and its history lists
// every version newest first with the deletion as a tombstone.

#include <gtest/gtest.h>

#include "engine/data/kv/kv_service.h"
#include "kv_test_support.h"

namespace velmor::engine::testing {
namespace {

// Each test starts after four commits, in this order: "k" = v1, "other" = x, "k" = v2, "k"
// deleted. The receipts of the three commits on "k" supply the versions and timestamps that the
// tests read back at.
class KvTimeTravelTest : public KvDatabaseTest {
 protected:
  void SetUp() override {
    // The base opens the database that the puts below write to, so it has to run first.
    KvDatabaseTest::SetUp();
    first_ = put("k", "v1").receipt;
    // A commit on another key between the two versions of "k": it must not alter what "k" reads
    // as, yet it has to appear in later lists.
    put("other", "x");
    second_ = put("k", "v2").receipt;
    auto deleted = del("k");
    // The receipt is optional, since deleting a key that is not live commits nothing; it is
    // checked before it is dereferenced.
    ASSERT_TRUE(deleted.receipt.has_value());
    deleted_ = *deleted.receipt;
  }

  CommitReceipt first_;
  CommitReceipt second_;
  CommitReceipt deleted_;
};

TEST_F(KvTimeTravelTest, PointReadsSeeTheValueOfEachEarlierCommit) {
  struct Case {
    std::uint64_t as_of;
    std::optional<std::string_view> value;
    std::uint64_t written_by;  // version of the commit that wrote the value read
  };
  // One tick before the second put, "k" still reads as v1 with the version of the first commit,
  // not that of the "other" commit in between. The 0 in the last case is not compared, because the
  // loop moves on once the value is found absent.
  const Case cases[] = {
      {first_.timestamp, "v1", first_.version},
      {second_.timestamp - 1, "v1", first_.version},  // between commits: the newest one at or before
      {second_.timestamp, "v2", second_.version},
      {deleted_.timestamp, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto read = kv_get_as_of(scope(), b("k"), c.as_of);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    if (!c.value) {
      EXPECT_FALSE(read->has_value()) << c.as_of;
      continue;
    }
    ASSERT_TRUE(read->has_value()) << c.as_of;
    EXPECT_EQ((*read)->value, b(*c.value));
    EXPECT_EQ((*read)->version, c.written_by);
  }
  // A read without a timestamp agrees with the last case: the deletion is the newest state.
  auto head = kv_get(scope(), b("k"));
  ASSERT_TRUE(head.has_value());
  EXPECT_FALSE(head->has_value());
}

TEST_F(KvTimeTravelTest, ListsAndCountsSeeTheKeysOfEachEarlierCommit) {
  // "other" was committed later and must not leak into the earlier list.
  auto before_other = kv_list_as_of(scope(), std::nullopt, first_.timestamp);
  ASSERT_TRUE(before_other.has_value()) << before_other.error().display();
  EXPECT_EQ(*before_other, keys_of({"k"}));

  auto at_second = kv_list_as_of(scope(), std::nullopt, second_.timestamp);
  ASSERT_TRUE(at_second.has_value());
  EXPECT_EQ(*at_second, keys_of({"k", "other"}));

  auto at_delete = kv_list_as_of(scope(), std::nullopt, deleted_.timestamp);
  ASSERT_TRUE(at_delete.has_value());
  EXPECT_EQ(*at_delete, keys_of({"other"}));

  // The deletion that came later does not lower the earlier count: 2 keys then, 1 now.
  auto count_then = kv_count_as_of(scope(), std::nullopt, second_.timestamp);
  ASSERT_TRUE(count_then.has_value());
  EXPECT_EQ(*count_then, 2u);
  auto count_now = kv_count(scope(), std::nullopt);
  ASSERT_TRUE(count_now.has_value());
  EXPECT_EQ(*count_now, 1u);

  // With two keys live at that time, a limit of 1 leaves one more to come. Had the page looked at
  // the present state, it would hold only "other" and announce nothing further.
  auto page_then = kv_list_page_as_of(scope(), std::nullopt, std::nullopt, 1, second_.timestamp);
  ASSERT_TRUE(page_then.has_value());
  EXPECT_EQ(page_then->keys, keys_of({"k"}));
  EXPECT_TRUE(page_then->has_more);
  EXPECT_EQ(page_then->next_cursor, b("k"));
}

TEST_F(KvTimeTravelTest, HistoryListsEveryVersionNewestFirstWithTheTombstone) {
  auto history = kv_history(scope(), b("k"));
  ASSERT_TRUE(history.has_value()) << history.error().display();
  ASSERT_TRUE(history->has_value());
  // The outer layer is the call's success, the inner one whether the key has a history at all;
  // both were checked above.
  const auto& entries = **history;
  // Two puts and one deletion. The commit on "other" adds no entry.
  ASSERT_EQ(entries.size(), 3u);

  EXPECT_TRUE(entries[0].tombstone);
  EXPECT_FALSE(entries[0].value.has_value());
  EXPECT_EQ(entries[0].version, deleted_.version);
  EXPECT_EQ(entries[0].timestamp, deleted_.timestamp);

  EXPECT_FALSE(entries[1].tombstone);
  EXPECT_EQ(entries[1].value, b("v2"));
  EXPECT_EQ(entries[1].version, second_.version);

  EXPECT_EQ(entries[2].value, b("v1"));
  EXPECT_EQ(entries[2].version, first_.version);
  EXPECT_EQ(entries[2].timestamp, first_.timestamp);

  // Each entry carries the wall-clock instant storage dated its commit with.
  EXPECT_EQ(entries[0].committed_at, deleted_.committed_at);
  EXPECT_EQ(entries[2].committed_at, first_.committed_at);
}

TEST_F(KvTimeTravelTest, HistoryOfAKeyNeverWrittenIsAbsent) {
  auto history = kv_history(scope(), b("never"));
  ASSERT_TRUE(history.has_value());
  // No history is an empty optional inside a successful result, neither an error nor an empty
  // list.
  EXPECT_FALSE(history->has_value());
}

}  // namespace
}  // namespace velmor::engine::testing
