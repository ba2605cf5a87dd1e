// kv lists, pages with cursors, range scans, counts, samples and batch reads:
// byte order of keys, exclusive page cursors, inclusive scan starts, and
// deletion markers never listed or counted.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <span>

#include "engine/data/kv/kv_service.h"
#include "kv_test_support.h"

namespace velmor::engine::testing {
namespace {

using KvListingTest = KvDatabaseTest;

// The largest limit a caller can pass. Arithmetic such as limit + 1, to look for one further row,
// would wrap to 0 here, so the cases that use it cover that edge.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Zero padding makes byte order agree with numeric order up to 99999: key00009 sorts before
// key00010, while an unpadded key9 would sort after key10. The tests rely on this when they
// compare the i-th result with numbered(i).
storage::Bytes numbered(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "key%05d", i);
  return b(text);
}

// Puts keys key00000 .. key<n-1> in batches.
void put_numbered(const DataScope& scope, int n) {
  for (int first = 0; first < n; first += 1000) {
    std::vector<KvEntry> entries;
    // The upper bound cuts the last batch short: n = 300 gives one batch of 300, n = 9000 gives
    // nine of 1000. Each batch is a commit of its own.
    for (int i = first; i < std::min(n, first + 1000); ++i) entries.push_back({numbered(i), b("v")});
    auto result = kv_batch_put(scope, std::move(entries));
    // A fatal assertion in a helper leaves only the helper, so the calling test runs on, already
    // marked as failed, with fewer keys than it asked for.
    ASSERT_TRUE(result.has_value()) << result.error().display();
  }
}

TEST_F(KvListingTest, KeysAreInUnsignedByteOrder) {
  // "a" followed by a zero byte has "a" as its prefix, so it belongs directly after "a" and before
  // "b". The zero has to be pushed by hand, because a literal turned into a string_view ends at
  // its first zero.
  storage::Bytes a_zero = b("a");
  a_zero.push_back(0x00);
  // 0xC3 is 195 as an unsigned byte but -61 as a signed one. A signed comparison would list this
  // key first instead of last.
  storage::Bytes high = {0xC3, 0xA9};
  // The entries are given out of order, so the sorted result cannot come from the order of
  // insertion.
  ASSERT_TRUE(kv_batch_put(scope(), {{b("b"), b("1")}, {high, b("1")}, {a_zero, b("1")}, {b("a"), b("1")}}));
  auto keys = kv_list(scope(), std::nullopt);
  ASSERT_TRUE(keys.has_value()) << keys.error().display();
  EXPECT_EQ(*keys, (std::vector<storage::Bytes>{b("a"), a_zero, b("b"), high}));
}

TEST_F(KvListingTest, ListAndCountSkipDeletedKeysAndKeepToThePrefix) {
  ASSERT_TRUE(kv_batch_put(scope(), {{b("user:1"), b("1")}, {b("user:2"), b("1")}, {b("user:3"), b("1")},
                                     {b("users"), b("1")}, {b("item:1"), b("1")}}));
  del("user:2");
  // A live key in another space that matches the prefix: it must show up neither in the list nor
  // in the counts below.
  put("user:9", "x", "elsewhere");

  auto listed = kv_list(scope(), b("user:"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, keys_of({"user:1", "user:3"}));

  struct Case {
    std::optional<std::string_view> prefix;
    std::uint64_t count;
  };
  // After the deletion four keys are live here. "user:" matches user:1 and user:3, "user" also
  // matches users because a prefix is plain bytes with no separator rule, and no prefix adds
  // item:1.
  for (const Case& c : {Case{"user:", 2}, Case{"user", 3}, Case{std::nullopt, 4}, Case{"nothing", 0}}) {
    std::optional<storage::Bytes> prefix;
    if (c.prefix) prefix = b(*c.prefix);
    // The view borrows the bytes of the local prefix, which therefore has to outlive the call.
    // Spelling out the optional type gives both branches of the conditional a common type.
    auto count = kv_count(scope(), prefix ? std::optional<storage::BytesView>(*prefix) : std::nullopt);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, c.count) << c.prefix.value_or("(none)");
  }
}

TEST_F(KvListingTest, PagesContinueAfterTheirCursor) {
  ASSERT_TRUE(kv_batch_put(scope(), {{b("a"), b("1")}, {b("b"), b("1")}, {b("c"), b("1")}}));

  auto first = kv_list_page(scope(), std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->keys, keys_of({"a", "b"}));
  EXPECT_TRUE(first->has_more);
  // The cursor is the last key handed out, not the first one still to come. Since a page starts
  // strictly after its cursor, passing it back neither repeats "b" nor skips "c".
  EXPECT_EQ(first->next_cursor, b("b"));

  auto second = kv_list_page(scope(), std::nullopt, *first->next_cursor, 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->keys, keys_of({"c"}));
  EXPECT_FALSE(second->has_more);
  // The last page has no cursor, which is what lets a caller loop until the cursor is empty.
  EXPECT_FALSE(second->next_cursor.has_value());

  // Exactly a full page left: no further page is announced.
  auto exact = kv_list_page(scope(), std::nullopt, b("a"), 2);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->keys, keys_of({"b", "c"}));
  EXPECT_FALSE(exact->has_more);

  // Three keys are stored, yet a limit of 0 gives a default page and not an error.
  auto none = kv_list_page(scope(), std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, KvKeyPage{});

  // The greatest limit together with a cursor: the page must still hold both remaining keys and
  // end there.
  auto rest = kv_list_page(scope(), std::nullopt, b("a"), kNoLimit);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->keys, keys_of({"b", "c"}));
  EXPECT_FALSE(rest->has_more);
}

TEST_F(KvListingTest, CursorsOutsideThePrefixStartOrEndThePage) {
  ASSERT_TRUE(kv_batch_put(scope(), {{b("a"), b("1")}, {b("p1"), b("1")}, {b("p2"), b("1")}, {b("z"), b("1")}}));
  struct Case {
    std::string_view cursor;
    std::vector<storage::Bytes> keys;
  };
  const Case cases[] = {
      {"a", keys_of({"p1", "p2"})},  // before the prefix: from its first key
      {"p1", keys_of({"p2"})},
      {"p", keys_of({"p1", "p2"})},  // between keys: after it
      {"q", {}},                     // after every key of the prefix
  };
  for (const Case& c : cases) {
    // A limit of 10 is well above the two keys that match, so has_more can be false only because
    // the prefix is exhausted. The keys "a" and "z" would appear if the page ran over either edge
    // of it.
    auto page = kv_list_page(scope(), b("p"), b(c.cursor), 10);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    EXPECT_EQ(page->keys, c.keys) << c.cursor;
    EXPECT_FALSE(page->has_more) << c.cursor;
  }
}

TEST_F(KvListingTest, PagesStepOverDeletedKeysAcrossManyScans) {
  put_numbered(scope(), 300);
  std::vector<storage::Bytes> dead;
  for (int i = 0; i < 300; ++i) {
    // Two of every three keys die, which leaves key00000, key00003 and so on up to key00297: 100
    // live keys with deletion markers between them.
    if (i % 3 != 0) dead.push_back(numbered(i));
  }
  ASSERT_TRUE(kv_batch_delete(scope(), dead).has_value());

  std::vector<storage::Bytes> seen;
  std::optional<storage::Bytes> cursor;
  int pages = 0;
  do {
    // Pages of 7 do not divide the 100 live keys evenly: 14 full pages and one of 2 make 15. Had
    // the limit counted deleted rows too, pages would come out short.
    auto page = kv_list_page(scope(), b("key"), cursor, 7);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    seen.insert(seen.end(), page->keys.begin(), page->keys.end());
    cursor = page->next_cursor;
    // The loop ends on the cursor alone, so has_more has to agree with it on each page.
    ASSERT_EQ(page->has_more, cursor.has_value());
    // Stops the test if a cursor fails to advance; otherwise the loop would never end.
    ASSERT_LT(++pages, 100);
  } while (cursor);
  ASSERT_EQ(seen.size(), 100u);
  // The i-th live key is number i * 3, so a key lost or repeated at a page boundary shifts the
  // rest and shows up here.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], numbered(i * 3));
}

TEST_F(KvListingTest, ScanStartsAtItsStartAndStopsAtItsLimit) {
  ASSERT_TRUE(kv_batch_put(scope(), {{b("a"), b("1")}, {b("b"), b("2")}, {b("c"), b("3")}}));
  del("b");

  // A scan includes its start, unlike a page cursor: starting at "c" returns "c".
  auto from_c = kv_scan(scope(), b("c"), std::nullopt);
  ASSERT_TRUE(from_c.has_value());
  ASSERT_EQ(from_c->size(), 1u);
  EXPECT_EQ((*from_c)[0].key, b("c"));
  EXPECT_EQ((*from_c)[0].value, b("3"));

  auto all = kv_scan(scope(), std::nullopt, std::nullopt);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].key, b("a"));
  EXPECT_EQ((*all)[1].key, b("c"));

  // A limit of 0 means no rows; it is not taken as "no limit", which is spelled nullopt.
  auto zero = kv_scan(scope(), std::nullopt, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());

  // Between "a" and "c" lie the live "a" and the deleted "b". A second row would mean that the end
  // was included or the deletion marker was returned.
  auto bounded = kv_scan_rows(scope(), b("a"), b("c"), std::nullopt);
  ASSERT_TRUE(bounded.has_value());
  ASSERT_EQ(bounded->size(), 1u) << "the end is exclusive";
  EXPECT_EQ((*bounded)[0].key, b("a"));

  // A start after the end is an empty range that succeeds, not an invalid argument.
  auto inverted = kv_scan_rows(scope(), b("c"), b("a"), 5);
  ASSERT_TRUE(inverted.has_value());
  EXPECT_TRUE(inverted->empty());
}

TEST_F(KvListingTest, ALargeScanIsReadInPagesUpToItsLimit) {
  put_numbered(scope(), 10000);
  // The limit lies above the 4096 rows past which the visiting test below expects more than one
  // page, and below the 10000 stored, so the scan has to stop by its limit and not at the end of
  // the data.
  auto rows = kv_scan(scope(), std::nullopt, 5000);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ((*rows)[i].key, numbered(i));

  // Starting at key09990, the start itself included, ten keys remain. The huge limit must neither
  // wrap nor make the scan fail.
  auto huge = kv_scan(scope(), numbered(9990), kNoLimit);
  ASSERT_TRUE(huge.has_value());
  ASSERT_EQ(huge->size(), 10u);
  EXPECT_EQ(huge->back().key, numbered(9999));
}

// The visiting scan hands over, page by page, exactly the pairs the copying
// scan returns: deletions left out, the end exclusive, the limit kept across
// page boundaries.
TEST_F(KvListingTest, VisitingScanSeesWhatTheCopyingScanReturns) {
  put_numbered(scope(), 9000);
  std::vector<storage::Bytes> dead;
  // Twenty deletions, key04090 to key04109, lie around position 4096, so a scan from the first key
  // meets them close to that row count.
  for (int i = 4090; i < 4110; ++i) dead.push_back(numbered(i));
  ASSERT_TRUE(kv_batch_delete(scope(), dead).has_value());
  put("other", "x", "elsewhere");
  struct Case {
    std::optional<storage::Bytes> start, end;
    std::uint64_t limit;
  };
  // In order the cases yield 8980 rows; 4100 rows, ending at key04119 because the 20 deleted keys
  // do not use up the limit; 4180 rows, as the end comes before the limit; 3 rows; none for a zero
  // limit; and none for an inverted range.
  const Case cases[] = {
      {std::nullopt, std::nullopt, kNoLimit}, {std::nullopt, std::nullopt, 4100}, {numbered(4000), numbered(8200), 5000},
      {numbered(10), numbered(20), 3},        {std::nullopt, std::nullopt, 0},    {numbered(20), numbered(10), 5},
  };
  for (const Case& c : cases) {
    // Keeps an absent bound absent and otherwise borrows the bytes of the case, which live as long
    // as the array.
    auto view = [](const std::optional<storage::Bytes>& key) -> std::optional<storage::BytesView> {
      if (!key) return std::nullopt;
      return storage::BytesView(*key);
    };
    auto copied = kv_scan_rows(scope(), view(c.start), view(c.end), c.limit);
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    std::vector<KvRow> visited;
    std::size_t pages = 0;
    auto count = kv_scan_visit(scope(), view(c.start), view(c.end), c.limit, [&](std::span<const KvRowView> page) {
      ++pages;
      // The visitor is not called for an empty result: the last two cases must finish with no call
      // at all.
      EXPECT_FALSE(page.empty());
      for (const KvRowView& row : page) {
        // The page holds views, so each row is copied into owned bytes while the callback runs.
        // That keeps the comparison after the scan independent of how long the page lives.
        visited.push_back(KvRow{storage::Bytes(row.key.begin(), row.key.end()),
                                storage::Bytes(row.value.begin(), row.value.end()), row.version, row.timestamp});
      }
      return true;
    });
    ASSERT_TRUE(count.has_value()) << count.error().display();
    EXPECT_EQ(*count, visited.size());
    EXPECT_EQ(visited, *copied) << "limit " << c.limit;
    // Only the first three cases get past 4096 rows. They have to arrive in several pages, which
    // proves that the comparison above covered a page boundary.
    if (visited.size() > 4096) {
      EXPECT_GT(pages, 1u);
    }
  }
}

TEST_F(KvListingTest, SampleSpreadsEvenlyFromTheFirstKey) {
  put_numbered(scope(), 10);
  // Outside the sampled prefix, so total_count has to stay at 10.
  put("other", "x");
  struct Case {
    std::uint64_t count;
    std::vector<int> picks;
  };
  // Three picks from ten keys take a whole step of 10 / 3 = 3 from index 0, giving 0, 3 and 6. A
  // count above the total returns each key once, without repeats.
  const Case cases[] = {
      {3, {0, 3, 6}},
      {0, {}},
      {20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {kNoLimit, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    auto sample = kv_sample(scope(), b("key"), c.count);
    ASSERT_TRUE(sample.has_value()) << sample.error().display();
    // The total covers the matching keys and not the picks, so it is 10 even when no row is asked
    // for.
    EXPECT_EQ(sample->total_count, 10u);
    ASSERT_EQ(sample->rows.size(), c.picks.size()) << c.count;
    for (std::size_t i = 0; i < c.picks.size(); ++i) EXPECT_EQ(sample->rows[i].key, numbered(c.picks[i]));
  }
}

TEST_F(KvListingTest, BatchReadsAnswerEveryPositionInOrder) {
  put("a", "1");
  put("gone", "1");
  del("gone");
  // Reads accept a repeated key and answer it twice, while the write batches refuse duplicates.
  // The result is matched by position, so it needs one slot for each key asked.
  auto values = kv_batch_get(scope(), keys_of({"a", "missing", "a", "gone"}));
  ASSERT_TRUE(values.has_value()) << values.error().display();
  ASSERT_EQ(values->size(), 4u);
  ASSERT_TRUE((*values)[0].has_value());
  EXPECT_EQ((*values)[0], (*values)[2]);
  EXPECT_FALSE((*values)[1].has_value());
  // A deleted key and one never written read alike: an empty slot, not an error.
  EXPECT_FALSE((*values)[3].has_value());

  auto exists = kv_batch_exists(scope(), keys_of({"a", "missing", "gone", "a"}));
  ASSERT_TRUE(exists.has_value());
  EXPECT_EQ(*exists, (std::vector<bool>{true, false, false, true}));
}

}  // namespace
}  // namespace velmor::engine::testing
