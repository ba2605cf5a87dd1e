// Listing document ids with prefixes and cursors, scanning documents from a
// start id, counting and sampling; deleted documents never show.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_test_support.h"

namespace velmor::engine {
namespace {

using testing::ok;
using testing::path;
using testing::text_of;
using Ids = std::vector<std::string>;

// Lists, scans, counts and samples document ids in a cache database that the fixture opens anew
// for each test. Documents are written through the inherited set helper; list and scan_ids then
// query the default scope and unwrap the result with ok, which aborts the process on an error.
// Paging works by handing next_cursor of one page to the next call until a page comes back without
// one.
class JsonListing : public testing::JsonDatabase {
 protected:
  JsonListPage list(std::optional<std::string_view> prefix, std::optional<std::string_view> cursor,
                    std::uint64_t limit) {
    return ok(json_list(scope(), prefix, cursor, limit));
  }
  Ids scan_ids(std::optional<std::string_view> start, std::optional<std::uint64_t> limit) {
    Ids ids;
    for (const JsonDocumentEntry& entry : ok(json_scan(scope(), start, limit))) ids.push_back(entry.key);
    return ids;
  }
};

TEST_F(JsonListing, PagesWithCursors) {
  for (const char* id : {"c", "a", "b"}) set(id, "$", "1");
  JsonListPage first = list(std::nullopt, std::nullopt, 2);
  // Written as c, a, b but listed in byte order. The cursor is the last id handed out, here b, not
  // the first id of the next page.
  EXPECT_EQ(first.ids, (Ids{"a", "b"}));
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.next_cursor, std::optional<std::string>("b"));

  JsonListPage second = list(std::nullopt, *first.next_cursor, 2);
  EXPECT_EQ(second.ids, (Ids{"c"}));
  EXPECT_FALSE(second.has_more);
  EXPECT_FALSE(second.next_cursor.has_value());

  // The limit equals the number of documents, so a full page alone must not set has_more.
  JsonListPage all = list(std::nullopt, std::nullopt, 3);
  EXPECT_EQ(all.ids, (Ids{"a", "b", "c"}));
  EXPECT_FALSE(all.has_more);
  EXPECT_FALSE(all.next_cursor.has_value());

  EXPECT_EQ(list(std::nullopt, std::nullopt, 0), JsonListPage{});
  EXPECT_EQ(list(std::nullopt, "0", 10).ids, (Ids{"a", "b", "c"}));  // before every id
  EXPECT_EQ(list(std::nullopt, "c", 10).ids, Ids{});                 // after them
  EXPECT_EQ(list(std::nullopt, "a", 10).ids, (Ids{"b", "c"}));       // the cursor itself is excluded
}

TEST_F(JsonListing, HugeLimitsListEverythingWithoutReservingThem) {
  for (const char* id : {"a", "b"}) set(id, "$", "1");
  // Looking one row past the page by computing limit + 1 would wrap to 0 at UINT64_MAX; the second
  // call sits just below that edge.
  EXPECT_EQ(list(std::nullopt, std::nullopt, UINT64_MAX).ids, (Ids{"a", "b"}));
  EXPECT_EQ(list(std::nullopt, std::nullopt, UINT64_MAX - 1).ids, (Ids{"a", "b"}));
}

TEST_F(JsonListing, PrefixesAreByteExact) {
  for (const char* id : {"ab", "abc", "aB", "b", "a"}) set(id, "$", "1");
  // B is 0x42 and b is 0x62, so aB neither matches the prefix ab nor sorts after it.
  EXPECT_EQ(list("ab", std::nullopt, 10).ids, (Ids{"ab", "abc"}));
  EXPECT_EQ(list("", std::nullopt, 10).ids, (Ids{"a", "aB", "ab", "abc", "b"}));
  EXPECT_EQ(list("ab", "a", 10).ids, (Ids{"ab", "abc"}));   // a cursor below the prefix starts at it
  EXPECT_EQ(list("ab", "ab", 10).ids, (Ids{"abc"}));
  EXPECT_EQ(list("ab", "b", 10).ids, Ids{});
  EXPECT_EQ(list("zz", std::nullopt, 10).ids, Ids{});
  EXPECT_EQ(ok(json_count(scope(), "ab")), 2u);
  EXPECT_EQ(ok(json_count(scope(), std::nullopt)), 5u);
}

TEST_F(JsonListing, ManyDocumentsAcrossStoragePagesAndDeletions) {
  // More ids than one storage page, every third one deleted.
  Ids expected;
  for (int i = 0; i < 2500; ++i) {
    char id[16];
    // Zero padding makes byte order equal number order, so expected, filled in loop order, is
    // already sorted as the listing will be.
    std::snprintf(id, sizeof id, "doc%05d", i);
    set(id, "$", "1");
    if (i % 3 == 0) {
      ok(json_delete(scope(), id, path("$")));
    } else {
      expected.push_back(id);
    }
  }
  Ids walked;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    JsonListPage page = list("doc", cursor, 700);
    walked.insert(walked.end(), page.ids.begin(), page.ids.end());
    EXPECT_EQ(page.has_more, page.next_cursor.has_value());
    cursor = page.next_cursor;
    ++pages;
  } while (cursor);
  EXPECT_EQ(walked, expected);
  // Of 2500 ids, 834 are multiples of three and deleted, leaving 1666: pages of 700, 700 and 266.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(ok(json_count(scope(), "doc")), expected.size());
  // The limit counts live documents only; deleted ones met on the way do not use it up.
  EXPECT_EQ(scan_ids(std::nullopt, 1500), Ids(expected.begin(), expected.begin() + 1500));
  // The start id is itself deleted, since 2400 is a multiple of three. From 2400 to 2499 there are
  // 100 ids, 34 of them deleted, which leaves 66.
  EXPECT_EQ(scan_ids("doc02400", std::nullopt).size(), 66u);
}

TEST_F(JsonListing, ScansIncludeTheStartAndCarryDocuments) {
  set("a", "$", R"({"n":1})");
  set("b", "$", R"({"n":2})");
  set("c", "$", R"({"n":3})");
  set("c", "n", "4");
  ok(json_delete(scope(), "b", path("$")));
  EXPECT_EQ(scan_ids("a", std::nullopt), (Ids{"a", "c"}));
  EXPECT_EQ(scan_ids("b", std::nullopt), (Ids{"c"}));
  EXPECT_EQ(scan_ids(std::nullopt, 1), (Ids{"a"}));
  EXPECT_EQ(scan_ids(std::nullopt, 0), Ids{});
  EXPECT_EQ(scan_ids("d", std::nullopt), Ids{});
  auto entries = ok(json_scan(scope(), "c", std::nullopt));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text_of(entries[0].value), R"({"n":4})");
  // c was set twice, once whole and once at n, and each write raised its document version by one.
  EXPECT_EQ(entries[0].document_version, 2u);
  EXPECT_GT(entries[0].version, 0u);
}

TEST_F(JsonListing, ListAndCountAsOfAnEarlierTimestamp) {
  const std::uint64_t t1 = set("a", "$", "1").receipt.timestamp;
  const std::uint64_t t2 = set("b", "$", "1").receipt.timestamp;
  ok(json_delete(scope(), "a", path("$")));
  // A read as of a timestamp includes the write made at that timestamp: t1 shows a, while t1 - 1
  // below shows nothing.
  EXPECT_EQ(ok(json_list_as_of(scope(), std::nullopt, std::nullopt, 10, t1)).ids, (Ids{"a"}));
  // The delete of a came after t2, so a is still listed here although the head no longer has it.
  EXPECT_EQ(ok(json_list_as_of(scope(), std::nullopt, std::nullopt, 10, t2)).ids, (Ids{"a", "b"}));
  EXPECT_EQ(list(std::nullopt, std::nullopt, 10).ids, (Ids{"b"}));
  EXPECT_EQ(ok(json_count_as_of(scope(), std::nullopt, t1 - 1)), 0u);
  EXPECT_EQ(ok(json_count_as_of(scope(), std::nullopt, t2)), 2u);
  EXPECT_EQ(ok(json_count(scope(), std::nullopt)), 1u);
}

TEST_F(JsonListing, SamplesSpreadEvenlyAndCountTheTotal) {
  for (int i = 0; i < 10; ++i) set("d" + std::to_string(i), "$", std::to_string(i));
  set("other", "$", "0");
  auto sample_ids = [&](std::uint64_t count) {
    JsonDocumentSample sample = ok(json_sample(scope(), "d", count));
    // The total counts every match of the prefix d, whatever the sample size, and leaves out the
    // document named other.
    EXPECT_EQ(sample.total, 10u);
    Ids ids;
    for (const auto& entry : sample.items) ids.push_back(entry.key);
    return ids;
  };
  // Three samples from ten matches lie 3 places apart, starting at the first: positions 0, 3 and
  // 6.
  EXPECT_EQ(sample_ids(3), (Ids{"d0", "d3", "d6"}));
  EXPECT_EQ(sample_ids(20).size(), 10u);
  EXPECT_EQ(sample_ids(0), Ids{});
  EXPECT_EQ(sample_ids(1), (Ids{"d0"}));
  JsonDocumentSample none = ok(json_sample(scope(), "zz", 5));
  EXPECT_EQ(none.total, 0u);
  EXPECT_TRUE(none.items.empty());
}

TEST_F(JsonListing, DeletingEverythingCountsZero) {
  for (const char* id : {"a", "b"}) set(id, "$", "1");
  const std::vector<std::string> ids = {"a", "b"};
  ok(delete_json_documents(scope(), ids));
  EXPECT_EQ(ok(json_count(scope(), std::nullopt)), 0u);
  EXPECT_EQ(list(std::nullopt, std::nullopt, 10).ids, Ids{});
  EXPECT_EQ(ok(json_sample(scope(), std::nullopt, 3)).total, 0u);
}

}  // namespace
}  // namespace velmor::engine
