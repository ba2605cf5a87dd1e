/*
 * Checks how a read target, given as latest, a version or a timestamp, is turned into a commit
 * version, and which deletion marker a bounded point read reports. The tests commit through the
 * in-memory store at chosen timestamps, capture a view and resolve targets against it. A view's
 * latest version is fixed at capture but its timeline index is shared with the branch, so the
 * order of commit and capture decides what a test sees.
 */
#include <gtest/gtest.h>

#include "branch_test_support.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Commits 1..4 at timestamps 100, 200, 200, 300.
TestStore& seeded_store(TestStore& s) {
  const BranchId b = s.seeded();
  s.must_commit(b, {put("k", "1")}, 100);
  s.must_commit(b, {put("k", "2")}, 200);
  s.must_commit(b, {put("k", "3")}, 200);
  s.must_commit(b, {put("k", "4")}, 300);
  return s;
}

// Flattens a result to one string so that success and failure compare alike: "latest",
// version@timestamp such as 3@200, or the error code and message.
std::string resolve(const ReadView& v, ReadTarget t, std::optional<std::uint64_t> settled_through = std::nullopt) {
  auto r = resolve_read_version(v, t, settled_through);
  if (!r) return std::string(r.error().code()) + ": " + r.error().message();
  if (!r->commit_version) return "latest";
  return std::to_string(r->commit_version->value) + "@" + std::to_string(r->timestamp->value);
}

TEST(ReadVersionResolution, VersionAndTimestampRules) {
  TestStore s;
  seeded_store(s);
  ReadView v = s.view(s.seeded());
  EXPECT_EQ(resolve(v, ReadTarget::latest()), "latest");
  EXPECT_EQ(resolve(v, ReadTarget::at_version(2)), "2@200");
  // Versions 2 and 3 share timestamp 200, and the later one wins. A time between commits takes the
  // newest commit before it, so 250 also gives version 3.
  EXPECT_EQ(resolve(v, ReadTarget::at_timestamp(200)), "3@200");
  EXPECT_EQ(resolve(v, ReadTarget::at_timestamp(250)), "3@200");
  EXPECT_EQ(resolve(v, ReadTarget::at_timestamp(300)), "4@300");
  EXPECT_EQ(resolve(v, ReadTarget::at_timestamp(100)), "1@100");
  const std::string branch_text = s.seeded().to_string();
  EXPECT_EQ(resolve(v, ReadTarget::at_timestamp(301)),
            "history_unavailable.storage_api.timestamp: branch " + branch_text +
                " timestamp history unavailable: timestamp is after latest retained timeline history");
  // Once the runtime has issued later timestamps (other branches moved on),
  // the branch's newest state answers up to them, and not beyond.
  EXPECT_EQ(resolve(v, ReadTarget::at_timestamp(301), 310), "4@300");
  EXPECT_EQ(resolve(v, ReadTarget::at_timestamp(310), 310), "4@300");
  EXPECT_NE(resolve(v, ReadTarget::at_timestamp(311), 310).find("timestamp is after latest retained timeline history"),
            std::string::npos);
  EXPECT_NE(resolve(v, ReadTarget::at_timestamp(99)).find("timestamp is before retained timeline history"),
            std::string::npos);
  EXPECT_NE(resolve(v, ReadTarget::at_version(9)).find("commit version is outside retained timeline history"),
            std::string::npos);

  // The floor is inclusive, so version 2 still answers. Timestamp 150 leads to version 1,
  // committed at 100, which lies below the floor; it is refused although the timestamp itself is
  // inside the timeline.
  v.retained_version_floor = 2;
  EXPECT_EQ(resolve(v, ReadTarget::at_version(2)), "2@200");
  EXPECT_NE(resolve(v, ReadTarget::at_version(1)).find("pruned below the retained history floor"), std::string::npos);
  EXPECT_NE(resolve(v, ReadTarget::at_timestamp(150)).find("timestamp resolves to a version pruned"), std::string::npos);
}

TEST(ReadVersionResolution, EmptyBranchRefusesEveryAsOfRead) {
  TestStore s;
  ReadView v = s.view(s.seeded());
  EXPECT_NE(resolve(v, ReadTarget::at_version(1)).find("outside retained timeline history"), std::string::npos);
  EXPECT_NE(resolve(v, ReadTarget::at_timestamp(1)).find("before retained timeline history"), std::string::npos);
}

TEST(ReadVersionResolution, ViewIgnoresIndexEntriesAboveItsLatestVersion) {
  TestStore s;
  seeded_store(s);
  ReadView v = s.view(s.seeded());
  s.must_commit(s.seeded(), {put("k", "5")}, 400);  // in the shared index, above the view's version
  EXPECT_NE(resolve(v, ReadTarget::at_version(5)).find("outside retained timeline history"), std::string::npos);
  EXPECT_NE(resolve(v, ReadTarget::at_timestamp(400)).find("after latest"), std::string::npos);
  EXPECT_EQ(resolve(s.view(s.seeded()), ReadTarget::at_version(5)), "5@400");
}

TEST(ReadVersionResolution, IncompleteIndexFallsBackToRowsAndIsRebuilt) {
  TestStore s;
  seeded_store(s);
  ReadView v = s.view(s.seeded());
  timeline_index_append(*v.timeline, 1, 999);  // a conflicting pair: the index stops answering
  ASSERT_FALSE(v.timeline->complete());
  // Resolving does two jobs here: it finds the right answer without the index and leaves the index
  // complete again, so the two checks that follow depend on running after it.
  EXPECT_EQ(resolve(v, ReadTarget::at_timestamp(250)), "3@200");
  EXPECT_TRUE(v.timeline->complete());
  EXPECT_EQ(timeline_index_lookup(*v.timeline, 4, std::nullopt).kind, TimelineLookupKind::Found);

  auto loaded = load_branch_timeline(v);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->by_version.size(), 4u);
  EXPECT_EQ(loaded->earliest_timestamp, Timestamp{100});
  EXPECT_EQ(loaded->latest_version, CommitVersion{4});
  auto at = timeline_first_at_or_after(*loaded, Timestamp{200});
  // Of the two commits at 200 the entry found is version 3, the same choice that a timestamp read
  // makes.
  EXPECT_EQ(at.commit_version, CommitVersion{3});
}

TEST(ReadPointThroughHistory, ReportsTheDeletionMarkerInForceAtTheBound) {
  TestStore s;
  const BranchId b = s.seeded();
  for (int i = 1; i <= 6; ++i) s.must_commit(b, {put("other", std::to_string(i))}, i * 10);
  s.must_commit(b, {del("k")}, 70);       // version 7
  s.must_commit(b, {put("x", "8")}, 80);  // version 8
  s.must_commit(b, {put("k", "9")}, 90);  // version 9
  ReadView v = s.view(b);
  for (std::uint64_t bound : {7u, 8u}) {
    auto r = read_point_through_history(v, lkey(b, "k"), 1, bound);
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((*r)->tombstone);
    EXPECT_FALSE((*r)->value.has_value());
  }
  // At bound 9 the newer put hides the deletion, so the read succeeds but holds no marker.
  EXPECT_FALSE(*read_point_through_history(v, lkey(b, "k"), 1, 9));
  // The third argument picks the kind of bound: 1 compares versions, 2 compares timestamps. Time
  // 75 takes in the deletion at 70, while 60 comes before it. Read as a version, 75 would take in
  // the put at version 9 and report no marker.
  EXPECT_TRUE(*read_point_through_history(v, lkey(b, "k"), 2, 75));
  EXPECT_FALSE(*read_point_through_history(v, lkey(b, "k"), 2, 60));
}

}  // namespace
}  // namespace velmor::storage
