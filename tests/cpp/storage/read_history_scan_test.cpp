/*
 * Checks the key-history and scan reads of a branch against exact expected lists. Tests commit
 * rows to a TestStore, take a ReadView and read through it, so the order of steps matters: the
 * n-th commit after seeding carries version n, and a view is taken after the commits it must show.
 * Two helpers flatten results to versions or to key strings, so one comparison checks both content
 * and order.
 */
#include <gtest/gtest.h>

#include "branch_test_support.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

std::vector<std::uint64_t> versions(const std::vector<HistoryEntry>& h) {
  std::vector<std::uint64_t> out;
  for (const auto& e : h) out.push_back(e.row.commit_version);
  return out;
}

TEST(KeyHistory, NewestFirstWithTombstonesOnRequest) {
  TestStore s;
  const BranchId b = s.seeded();
  // The key gets puts at versions 3 and 9 and a deletion marker at 6.
  s.must_commit(b, {put("x", "1")});
  // Writes to the other keys only move the version counter on, leaving gaps between the versions
  // of k. A history that picked up a row of x or y would show a version other than 3, 6 or 9.
  s.must_commit(b, {put("y", "1")});
  s.must_commit(b, {put("k", "3")});
  s.must_commit(b, {put("x", "2")});
  s.must_commit(b, {put("y", "2")});
  s.must_commit(b, {del("k")});
  s.must_commit(b, {put("x", "3")});
  s.must_commit(b, {put("y", "3")});
  s.must_commit(b, {put("k", "9")});
  ReadView v = s.view(b);
  struct Case {
    KeyHistoryOptions options;
    std::vector<std::uint64_t> expect;
  };
  // In each options triple the first value is an exclusive upper version, the second the limit,
  // the third whether deletion markers are listed. With 9 as the bound the put at 9 itself drops
  // out, leaving 6 and 3, or just 3 when markers are hidden. A limit of 0 succeeds with an empty
  // list.
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, false}, {9, 3}},
      {{std::nullopt, std::nullopt, true}, {9, 6, 3}},
      {{9, std::nullopt, false}, {3}},
      {{9, std::nullopt, true}, {6, 3}},
      {{std::nullopt, 1, true}, {9}},
      {{std::nullopt, 0, true}, {}},
  };
  for (const auto& c : cases) {
    auto h = read_view_key_history(v, lkey(b, "k"), c.options, v.facts.max_commit_version);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(versions(*h), c.expect);
  }
  // Limit 1 with a newest deletion marker and tombstones hidden gives the newest put.
  s.must_commit(b, {del("k")});
  ReadView v2 = s.view(b);
  // The marker now at version 10 is skipped without using up the limit; if it counted, the list
  // would be empty.
  EXPECT_EQ(versions(*read_view_key_history(v2, lkey(b, "k"), {std::nullopt, 1, false}, std::nullopt)),
            (std::vector<std::uint64_t>{9}));
  // A limit of 0 still checks the branch first.
  EXPECT_FALSE(read_view_key_history(v2, lkey(branch(77), "k"), {std::nullopt, 0, false}, std::nullopt));
}

// A deletion marker gets a trailing "-", so a single list of strings shows order, membership and
// which rows are markers. This stays unambiguous as long as no test key ends in "-".
std::vector<std::string> keys_of(const std::vector<ScanRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(text(r.row.key.user_key) + (r.row.is_tombstone ? "-" : ""));
  return out;
}

TEST(Scan, KeyOrderBoundsLimitsAndTombstones) {
  BranchRuntimeConfig config;
  config.active_rotation_bytes = 600;  // spread the rows over frozen tables too
  TestStore s(config);
  const BranchId b = s.seeded();
  s.must_commit(b, {put("d", "1"), put("a", "1")});
  s.must_commit(b, {put("c", "1"), put("b", "1"), put("ab", "1")});
  // The explicit length 3 keeps the embedded NUL; built from the literal alone, the string would
  // end after "a".
  s.must_commit(b, {del("b"), put("e", "1"), put(std::string("a\0z", 3), "1")});
  s.must_commit(b, {put("c", "2")});
  ReadView v = s.view(b);
  // Guards the setup: if nothing had rotated, the scans below would not have to merge frozen
  // tables with the active one.
  ASSERT_FALSE(v.frozen.empty());

  auto all = read_view_scan(v, *prefix_scan_range(b, kSpaceName, kSpace, {}), ReadTarget::latest(), std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(keys_of(*all), (std::vector<std::string>{"a", std::string("a\0z", 3), "ab", "b-", "c", "d", "e"}));

  // A limit counts live rows only: a, a\0z, ab, b (tombstone), c.
  auto limited = read_view_scan(v, *prefix_scan_range(b, kSpaceName, kSpace, {}), ReadTarget::latest(), 4);
  EXPECT_EQ(keys_of(*limited), (std::vector<std::string>{"a", std::string("a\0z", 3), "ab", "b-", "c"}));
  EXPECT_TRUE(read_view_scan(v, *prefix_scan_range(b, kSpaceName, kSpace, {}), ReadTarget::latest(), 0)->empty());

  auto prefix = read_view_scan(v, *prefix_scan_range(b, kSpaceName, kSpace, view_of("a")), ReadTarget::latest(), {});
  EXPECT_EQ(keys_of(*prefix), (std::vector<std::string>{"a", std::string("a\0z", 3), "ab"}));

  struct Case {
    UserKeyBound lower, upper;
    std::vector<std::string> expect;
  };
  using K = ScanBound::Kind;
  // The marker for b shows which bound applies: including b yields "b-", excluding it starts at c.
  // The third case ends before ab yet keeps a\0z, because a zero byte sorts below 'b'.
  const std::vector<Case> cases = {
      {{K::Included, bytes_of("b")}, {K::Excluded, bytes_of("d")}, {"b-", "c"}},
      {{K::Excluded, bytes_of("b")}, {K::Included, bytes_of("d")}, {"c", "d"}},
      {{K::Unbounded, {}}, {K::Excluded, bytes_of("ab")}, {"a", std::string("a\0z", 3)}},
      {{K::Included, bytes_of("e")}, {K::Unbounded, {}}, {"e"}},
  };
  for (const auto& c : cases) {
    auto range = user_key_scan_range(b, kSpaceName, kSpace, c.lower, c.upper);
    EXPECT_EQ(keys_of(*read_view_scan(v, *range, ReadTarget::latest(), {})), c.expect);
  }

  // As of version 3: "c" has its first value and "b" is not yet deleted.
  auto old = read_view_scan_as_of(v, *prefix_scan_range(b, kSpaceName, kSpace, {}), ReadTarget::at_version(2), {}, {}, {});
  // The third commit deletes b and adds e and a\0z, and the fourth rewrites c, so at version 2
  // none of that shows: b is still a live row and c holds its first value.
  EXPECT_EQ(keys_of(*old), (std::vector<std::string>{"a", "ab", "b", "c", "d"}));
  for (const auto& r : *old) {
    if (text(r.row.key.user_key) == "c") {
      EXPECT_EQ(text(r.row.value), "1");
    }
  }
}

TEST(Scan, ExpiredNewestVersionHidesTheKeyAtATimestamp) {
  TestStore s;
  const BranchId b = s.seeded();
  s.must_commit(b, {put("k", "old")}, 100);
  s.must_commit(b, {Op{"k", "new", 50}}, 200);  // expires at 250
  s.must_commit(b, {Op{"j", "live", 5000}}, 300);
  ReadView v = s.view(b);
  auto range = *prefix_scan_range(b, kSpaceName, kSpace, {});
  // At 240 the newest k, written at 200, has not expired, and j, written at 300, does not exist
  // yet. At 300 that k has expired, and the older value from 100 must not come back in its place.
  EXPECT_EQ(keys_of(*read_view_scan_all(v, range, ReadTarget::at_timestamp(240))), (std::vector<std::string>{"k"}));
  EXPECT_EQ(keys_of(*read_view_scan_all(v, range, ReadTarget::at_timestamp(300))), (std::vector<std::string>{"j"}));
  // Without a timestamp target the expired row is returned but not live at live_at.
  auto plain = branch_scan(v, range.range, ReadTarget::latest(), std::nullopt, 2, 260);
  // Rows come in key order, so index 1 below is k, whose expiry at 250 lies before 260.
  EXPECT_EQ(keys_of(*plain), (std::vector<std::string>{"j", "k"}));
  EXPECT_FALSE(scan_row_live((*plain)[1].row, 260));
}

TEST(Scan, RangeOfAnotherBranchIsRefused) {
  TestStore s;
  ReadView v = s.view(s.seeded());
  // The range is well formed for branch 5; the scan must fail because the view belongs to another
  // branch, not return an empty list.
  auto r = read_view_scan(v, *prefix_scan_range(branch(5), kSpaceName, kSpace, {}), ReadTarget::latest(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().get_if<BranchRuntimeError::InvalidBranchRow>());
}

}  // namespace
}  // namespace velmor::storage
