// Reads through the handle: latest and as-of point reads, scans with bounds
// and limits, key history, and the retained-history checks.

#include "runtime_fixture.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Commits a small fixed timeline to a cache runtime and compares what point reads, scans and key
// histories return with hand-worked answers. The fixture's SetUp makes versions 1 to 5 at chosen
// timestamps; tests that need more rows commit them next, so those versions start at 6 and depend
// on the commit order. Small lambdas turn rows and errors into short strings, so one comparison
// covers key, value, deletion and order together.
std::vector<std::string> keys_of(const std::vector<ReadRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(text(r.key) + (r.deleted ? "(deleted)" : "=" + text(r.value)));
  return out;
}

// gtest builds a new fixture object for each test, so rows committed in one test body do not reach
// another.
class RuntimeReads : public ::testing::Test {
 protected:
  // v1 a=1, v2 b=2, v3 a=3, v4 delete b, v5 c=5; timestamps 10, 20, 30, 40, 50.
  void SetUp() override {
    rt_ = open_cache();
    auto at = [&](std::vector<CommitMutation> m, std::uint64_t ts) {
      // ASSERT_TRUE returns from this lambda, not from SetUp, so the later commits still run after
      // a failed one; the fatal failure then keeps gtest from running the test body.
      ASSERT_TRUE(commit_batch_at(h(), batch(main_branch(), std::move(m)), ts));
    };
    at({CommitMutation::put(space(), b("a"), b("1"))}, 10);
    at({CommitMutation::put(space(), b("b"), b("2"))}, 20);
    at({CommitMutation::put(space(), b("a"), b("3"))}, 30);
    at({CommitMutation::del(space(), b("b"))}, 40);
    at({CommitMutation::put(space(), b("c"), b("5"))}, 50);
  }
  const StorageRuntime& h() const { return *rt_.runtime; }
  OpenedRuntime rt_;
};

TEST_F(RuntimeReads, PointReadsAtHeadVersionAndTimestamp) {
  struct Case {
    const char* key;
    ReadTarget target;
    const char* expected;
  };
  // A read takes the newest version at or below its target. Timestamp 29 lies between v2 (20) and
  // v3 (30), so "a" is still v1's "1"; timestamp 30 includes v3 and gives "3". A deleted key and a
  // key not yet written stay distinct: "b" at version 4 is deleted, "c" at version 4 is absent.
  const Case cases[] = {
      {"a", ReadTarget::latest(), "3"},
      {"b", ReadTarget::latest(), "<deleted>"},
      {"zz", ReadTarget::latest(), "<none>"},
      {"a", ReadTarget::at_version(1), "1"},
      {"a", ReadTarget::at_version(2), "1"},
      {"a", ReadTarget::at_version(3), "3"},
      {"b", ReadTarget::at_version(3), "2"},
      {"b", ReadTarget::at_version(4), "<deleted>"},  // the deletion, through the history
      {"b", ReadTarget::at_version(5), "<deleted>"},
      {"c", ReadTarget::at_version(4), "<none>"},
      {"a", ReadTarget::at_timestamp(10), "1"},
      {"a", ReadTarget::at_timestamp(29), "1"},
      {"a", ReadTarget::at_timestamp(30), "3"},
      {"b", ReadTarget::at_timestamp(45), "<deleted>"},
      {"zz", ReadTarget::at_version(5), "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_at(h(), main_branch(), c.key, c.target), c.expected)
        << c.key << " kind " << static_cast<int>(c.target.kind) << " at " << c.target.value;
  }
  // The row found at version 5 carries its own commit, v4 at timestamp 40, and not the version
  // that was asked for.
  auto deletion = get(h(), main_branch(), "b", ReadTarget::at_version(5));
  ASSERT_TRUE(deletion && *deletion);
  EXPECT_EQ((*deletion)->commit_version.value, 4u);
  EXPECT_EQ((*deletion)->commit_timestamp.value, 40u);
  EXPECT_FALSE((*deletion)->value.has_value());
}

// The timeline runs from timestamp 10 to 50, both ends readable. One step outside on either side
// is an error, not an empty result or the nearest version.
TEST_F(RuntimeReads, TargetsOutsideTheTimelineAreRefused) {
  auto message = [&](ReadTarget t) {
    auto r = get(h(), main_branch(), "a", t);
    return r ? std::string("<ok>") : r.error().message();
  };
  EXPECT_EQ(message(ReadTarget::at_timestamp(9)),
            "branch 01010101-0101-0101-0101-010101010101 timestamp history unavailable: timestamp is before retained "
            "timeline history");
  EXPECT_EQ(message(ReadTarget::at_timestamp(50)), "<ok>");
  EXPECT_EQ(message(ReadTarget::at_timestamp(51)),
            "branch 01010101-0101-0101-0101-010101010101 timestamp history unavailable: timestamp is after latest "
            "retained timeline history");
  EXPECT_EQ(message(ReadTarget::at_version(99)),
            "branch 01010101-0101-0101-0101-010101010101 retained history unavailable: commit version is outside "
            "retained timeline history");
}

TEST_F(RuntimeReads, ScansAreInKeyOrderWithBoundsAndLimits) {
  // Both rows share one commit, version 6, and "d" is put before "ab", so the sorted results below
  // cannot come from write order.
  ASSERT_TRUE(commit_batch(h(), batch(main_branch(), {CommitMutation::put(space(), b("d"), b("6")),
                                                       CommitMutation::put(space(), b("ab"), b("7"))})));
  auto range = [&](std::optional<std::string> start, std::optional<std::string> end, std::optional<std::uint64_t> limit,
                   ReadTarget target = ReadTarget::latest()) {
    RangeScanRequest req{limit, target, space(), {}, {}, main_branch()};
    if (start) req.start = b(*start);
    if (end) req.end = b(*end);
    auto r = scan_range(h(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? keys_of(*r) : std::vector<std::string>{};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(range({}, {}, {}), (V{"a=3", "ab=7", "b(deleted)", "c=5", "d=6"}));
  // The start is included and the end is not: "ab" is returned, "c" is left out.
  EXPECT_EQ(range("ab", "c", {}), (V{"ab=7", "b(deleted)"}));
  // Equal bounds make a valid, empty range; the reversed bounds further down are an error.
  EXPECT_EQ(range("b", "b", {}), V{});
  EXPECT_EQ(range({}, {}, 2), (V{"a=3", "ab=7"}));
  // A limit of 0 means no rows, unlike an absent limit, which means no cut.
  EXPECT_EQ(range({}, {}, 0), V{});
  // At version 3 the deletion of "b" (v4) and the first write of "c" (v5) have not happened yet.
  EXPECT_EQ(range({}, {}, {}, ReadTarget::at_version(3)), (V{"a=3", "b=2"}));
  EXPECT_EQ(range({}, {}, {}, ReadTarget::at_timestamp(20)), (V{"a=1", "b=2"}));

  auto bad = scan_range(h(), RangeScanRequest{{}, {}, space(), b("c"), b("a"), main_branch()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "internal.storage_api.branch");

  auto prefix = [&](std::string p, std::optional<std::uint64_t> above = {}) {
    PrefixScanRequest req{{}, {}, ReadTarget::latest(), space(), b(p), main_branch()};
    if (above) req.above_version = CommitVersion{*above};
    auto r = scan_prefix(h(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? keys_of(*r) : V{};
  };
  EXPECT_EQ(prefix("a"), (V{"a=3", "ab=7"}));
  EXPECT_EQ(prefix(""), (V{"a=3", "ab=7", "b(deleted)", "c=5", "d=6"}));
  // Only sources holding versions above 5 are read: the newest commit's rows.
  EXPECT_EQ(prefix("", 5), (V{"ab=7", "d=6"}));
}

TEST_F(RuntimeReads, HistoryIsNewestFirstWithDeletionsOnRequest) {
  // The before bound is exclusive: "a" has versions 3 and 1, so before 3 leaves 1, and before 1
  // leaves nothing.
  auto history = [&](std::string key, bool deleted, std::optional<std::uint64_t> before = {},
                     std::optional<std::uint64_t> limit = {}) {
    KeyHistoryRequest req{{}, limit, space(), b(key), main_branch(), deleted};
    if (before) req.before_version = CommitVersion{*before};
    auto r = read_key_history(h(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : *r) {
        out.push_back(std::to_string(row.commit_version.value) + (row.deleted ? ":deleted" : ":" + text(row.value)));
      }
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(history("a", false), (V{"3:3", "1:1"}));
  EXPECT_EQ(history("b", true), (V{"4:deleted", "2:2"}));
  // Leaving deletions out hides the v4 row alone; the older value it deleted is still listed.
  EXPECT_EQ(history("b", false), (V{"2:2"}));
  EXPECT_EQ(history("a", false, 3), (V{"1:1"}));
  EXPECT_EQ(history("a", false, {}, 1), (V{"3:3"}));
  EXPECT_EQ(history("a", false, {}, 0), V{});
  EXPECT_EQ(history("a", false, 1), V{});
  // A key that was never written has an empty history and is not an error.
  EXPECT_EQ(history("zz", true), V{});
}

TEST_F(RuntimeReads, AsOfReadsDropRowsExpiredAtTheirInstant) {
  // This becomes version 6 at timestamp 60; the ttl puts the expiry 5 later, at 65.
  ASSERT_TRUE(commit_batch_at(
      h(), batch(main_branch(), {CommitMutation::put(space(), b("t"), b("ttl"), CommitTtl{0, 5000})}), 60));
  // Version 7 at timestamp 70 gives the timeline a point past the expiry. Without it, timestamp 70
  // would lie after the latest history and be refused.
  ASSERT_TRUE(commit_batch_at(h(), batch(main_branch(), {CommitMutation::put(space(), b("x"), b("x"))}), 70));
  // Expiry 65: a latest read still returns it, with its expiry.
  auto latest = get(h(), main_branch(), "t");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->expiry, Timestamp{65});
  // Version 6 is read as of its own timestamp, 60, which is before 65, so the row is still there;
  // version 7 is read as of 70 and the row is gone.
  EXPECT_EQ(value_at(h(), main_branch(), "t", ReadTarget::at_version(6)), "ttl");
  EXPECT_EQ(value_at(h(), main_branch(), "t", ReadTarget::at_version(7)), "<none>");
  EXPECT_EQ(value_at(h(), main_branch(), "t", ReadTarget::at_timestamp(70)), "<none>");
  auto scan = scan_prefix(h(), PrefixScanRequest{{}, {}, ReadTarget::at_version(7), space(), b("t"), main_branch()});
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->empty());
}

// A branch without any state is an error, whereas a missing key on a known branch reads as none.
TEST_F(RuntimeReads, UnknownBranchIsNotFound) {
  auto r = get(h(), branch_of(0x44), "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "not_found.storage_api.branch");
}

}  // namespace
}  // namespace velmor::storage
