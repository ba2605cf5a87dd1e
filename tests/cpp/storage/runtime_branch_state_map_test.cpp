// The published branch views: lock-free lookups, replacement and removal,
// and the retired-view signal.

#include <gtest/gtest.h>

#include "storage/read/branch_state_map.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

// The version number doubles as the view's label: the tests tell one publication from another by
// max_commit_version alone, read back through version_of. Only the branch and that number are set
// here.
ReadViewPtr view_at(const BranchId& branch, std::uint64_t version) {
  auto v = std::make_shared<ReadView>();
  v->branch = branch;
  v->facts.max_commit_version = version;
  return v;
}

// A null view gives nullopt, so a lookup that finds nothing shows up as a mismatch with the
// expected number instead of a null dereference.
std::optional<std::uint64_t> version_of(const ReadViewPtr& v) { return v ? v->facts.max_commit_version : std::nullopt; }

TEST(BranchStateMapTest, ReaderKeepsItsViewAcrossAPublication) {
  BranchStateMap map;
  const BranchId a = id_of(1);
  map.publish_branch_state(a, view_at(a, 1));
  EXPECT_EQ(map.signal()->retired_views(), 0u) << "a first publication retires nothing";

  // This strong reference is what makes version 1 a retired view after the next publication;
  // without it the view would be gone at once and the count would stay 0.
  ReadViewPtr held = lookup_branch_state(*map.current(), a);
  map.publish_branch_state(a, view_at(a, 2));
  EXPECT_EQ(version_of(held), 1u);
  EXPECT_EQ(version_of(lookup_branch_state(*map.current(), a)), 2u);
  EXPECT_EQ(map.signal()->retired_views(), 1u) << "the held view is retired and still alive";

  int calls = 0;
  // Installed only after version 1 was retired, so the counter sees nothing but the release below,
  // which takes the retired count from 1 to 0.
  map.signal()->install_callback([&] { ++calls; });
  map.signal()->set_notify(true);
  held.reset();
  EXPECT_EQ(map.signal()->retired_views(), 0u);
  EXPECT_EQ(calls, 1) << "the last retired view's release runs the callback once";
}

// A commit publishes its view by value or fills it in place, held inline
// beside its token; it must live, retire and be released exactly as a shared
// one does, also when the forms alternate.
TEST(BranchStateMapTest, ViewsPublishedByValueLiveAndRetireLikeSharedOnes) {
  BranchStateMap map;
  const BranchId a = id_of(1);
  // The view is moved into the map, so the caller keeps no reference; it outlives its replacement
  // only if a reader looked it up first. The table is set so that its lifetime can be checked
  // later.
  auto by_value = [&](std::uint64_t version) {
    ReadView v;
    v.branch = a;
    v.facts.max_commit_version = version;
    v.active = new_mutable_table();
    map.publish_branch_state(a, std::move(v));
  };
  // A commit's own path: the view is filled inside its holder, then swapped
  // into the branch's cell.
  auto in_place = [&](std::uint64_t version) {
    // The holder is filled completely before it goes into the cell, because lookups take no lock
    // and can see it as soon as it is published.
    std::shared_ptr<PublishedView> fresh = map.new_published_view();
    fresh->owned->branch = a;
    fresh->owned->facts.max_commit_version = version;
    fresh->owned->active = new_mutable_table();
    BranchStateMap::EntryCell* cell = map.find_cell(a);
    // This path replaces a state in an existing cell, so the branch must have been published
    // before. A fatal assertion leaves only the lambda; the version checks further down would then
    // fail too.
    ASSERT_NE(cell, nullptr);
    map.publish_into_cell(*cell, std::move(fresh));
  };
  // The forms alternate so that each replaces a different one: shared 2 replaces by-value 1,
  // in-place 3 replaces shared 2, by-value 4 replaces in-place 3. Versions 1 to 3 are held and
  // count as retired; 4 is current and does not.
  by_value(1);
  ReadViewPtr first = lookup_branch_state(*map.current(), a);
  map.publish_branch_state(a, view_at(a, 2));
  ReadViewPtr second = lookup_branch_state(*map.current(), a);
  in_place(3);
  ReadViewPtr third = lookup_branch_state(*map.current(), a);
  by_value(4);
  EXPECT_EQ(version_of(first), 1u);
  EXPECT_EQ(version_of(second), 2u);
  EXPECT_EQ(version_of(third), 3u);
  EXPECT_EQ(version_of(lookup_branch_state(*map.current(), a)), 4u);
  ASSERT_NE(first->active.memory, nullptr) << "the inline view keeps its table while a reader holds it";
  ASSERT_NE(third->active.memory, nullptr);
  EXPECT_EQ(table_source_row_count(first->active), 0u);
  EXPECT_EQ(map.signal()->retired_views(), 3u);
  first.reset();
  EXPECT_EQ(map.signal()->retired_views(), 2u);
  second.reset();
  third.reset();
  EXPECT_EQ(map.signal()->retired_views(), 0u);
  // Version 4 was looked up only through a temporary, so nobody holds it when 5 replaces it, and
  // nothing is left to prune.
  in_place(5);
  EXPECT_EQ(version_of(lookup_branch_state(*map.current(), a)), 5u);
  EXPECT_EQ(map.prune_retired(), 0u) << "an unheld inline view goes at once";
}

TEST(BranchStateMapTest, UnheldViewsAreReleasedAtOnceAndPruned) {
  BranchStateMap map;
  const BranchId a = id_of(1);
  map.publish_branch_state(a, view_at(a, 1));
  // The lookup's strong reference is a temporary that ends with this statement. Keeping it in a
  // ReadViewPtr would hold the view alive and defeat the expiry check.
  std::weak_ptr<const ReadView> first = lookup_branch_state(*map.current(), a);
  map.publish_branch_state(a, view_at(a, 2));
  EXPECT_TRUE(first.expired()) << "a view nobody reads goes as it is replaced";
  EXPECT_EQ(map.signal()->retired_views(), 0u);
  EXPECT_EQ(map.retired_entries(), 0u) << "and is not even kept weakly";

  ReadViewPtr held = lookup_branch_state(*map.current(), a);
  map.publish_branch_state(a, view_at(a, 3));
  // Two different counts: retired_views follows the live views and drops with the last reader,
  // while retired_entries counts the map's weak references, which stay until a publication or a
  // prune sweeps them.
  EXPECT_EQ(map.retired_entries(), 1u);
  EXPECT_EQ(map.signal()->retired_views(), 1u);
  held.reset();
  EXPECT_EQ(map.signal()->retired_views(), 0u);
  map.publish_branch_state(a, view_at(a, 4));
  EXPECT_EQ(map.retired_entries(), 0u) << "the dead weak reference was pruned at the next publication";
  EXPECT_EQ(map.prune_retired(), 0u);
}

TEST(BranchStateMapTest, RemovalLeavesOlderMapVersionsIntact) {
  BranchStateMap map;
  const BranchId a = id_of(1);
  const BranchId b = id_of(2);
  map.publish_branch_state(a, view_at(a, 1));
  map.publish_branch_state(b, view_at(b, 5));
  // Pins the map version that holds both branches; the removal has to build a new version and
  // leave this one as it is.
  auto before = map.current()->load();
  map.remove_branch_state(b);
  EXPECT_EQ(lookup_branch_state(*map.current(), b), nullptr);
  ASSERT_TRUE(before->contains(b));
  EXPECT_EQ(version_of(before->at(b)->load()->view), 5u);

  auto unchanged = map.current()->load();
  map.remove_branch_state(id_of(9));
  // Compares the map pointers, not their contents: id 9 was never published, so the very same map
  // object must still be current.
  EXPECT_EQ(map.current()->load(), unchanged) << "removing an absent branch makes no copy";
  EXPECT_EQ(map.list_branch_states().size(), 1u);
  BranchStateMap empty;
  EXPECT_TRUE(empty.list_branch_states().empty());
}

TEST(BranchStateMapTest, ReplacingAStateIsSeenThroughOlderMapVersions) {
  BranchStateMap map;
  const BranchId a = id_of(1);
  map.publish_branch_state(a, view_at(a, 1));
  auto version = map.current()->load();
  map.publish_branch_state(a, view_at(a, 2));
  EXPECT_EQ(map.current()->load(), version) << "a commit swaps one cell, not the map";
  // Both map versions share the branch's cell, so the older one shows version 2 as well. Holding a
  // map version therefore does not pin a branch's state; a reader that needs a stable view must
  // hold the view itself.
  EXPECT_EQ(version_of(version->at(a)->load()->view), 2u);
}

}  // namespace
}  // namespace velmor::storage
