// Registries of table objects in flight: counting by guard, release at the
// guard's end, key order of the readers' copies, a poisoned registry, and
// sweeps and writers shutting each other out of a name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/lifecycle/background/inflight_table_objects.h"

namespace velmor::storage {
namespace {

using Names = std::vector<std::string>;

// The guards sit in unique_ptrs so that reset() can end each one at a chosen point. A guard's end
// lowers the count of each name it registered, and a name leaves the registry when its count
// reaches zero.
TEST(InflightTableObjects, ANameStaysUntilEveryGuardThatRegisteredItHasEnded) {
  auto registry = new_inflight_table_objects();
  auto flush = std::make_unique<InflightGuard>(registry);
  auto rewrite = std::make_unique<InflightGuard>(registry);
  retain_inflight_table_object(*flush, "tables/b/l0000/t2");
  retain_inflight_table_object(*rewrite, "tables/b/l0000/t2");
  retain_inflight_table_object(*rewrite, "tables/b/l0001/t9");
  EXPECT_EQ(registry->counts.at("tables/b/l0000/t2"), 2u);

  flush.reset();
  EXPECT_EQ(registry->counts.at("tables/b/l0000/t2"), 1u) << "the first end lowers the count";
  EXPECT_EQ(tracked_object_names_snapshot(*registry), (Names{"tables/b/l0000/t2", "tables/b/l0001/t9"}));
  // This guard held both names, each now at a count of 1, so its end removes both.
  rewrite.reset();
  EXPECT_TRUE(tracked_object_names_snapshot(*registry).empty()) << "the second end removes it";
}

TEST(InflightTableObjects, OneGuardCountsARepeatedNameTwiceAndReleasesBoth) {
  auto registry = new_inflight_table_objects();
  InflightGuard other(registry);
  retain_inflight_table_object(other, "x");
  {
    InflightGuard guard(registry);
    guard.retain("x");
    guard.retain("x");
    // One from the other guard and two from this one.
    EXPECT_EQ(registry->counts.at("x"), 3u);
    EXPECT_EQ(guard.names(), (Names{"x", "x"}));
    // Takes both of this guard's counts away, 3 - 2 = 1, and empties its list. The destructor at
    // the end of the block then finds no names; if the list were kept, it would lower the other
    // guard's count too.
    release_inflight_guard(guard);
    EXPECT_EQ(registry->counts.at("x"), 1u);
    EXPECT_TRUE(guard.names().empty());
  }
  EXPECT_EQ(registry->counts.at("x"), 1u) << "a released guard's end releases nothing more";
}

// A sweep moving an object and a writer publishing an output under the same
// name must never both go ahead: the writer would take over an object the
// sweep is moving away.
TEST(InflightTableObjects, SweepsAndWritersShutEachOtherOutOfAName) {
  auto registry = new_inflight_table_objects();
  {
    // A guard built without a role acts as a writer; a sweep has to say so.
    InflightGuard sweep(registry, InflightGuard::Role::Sweep);
    ASSERT_TRUE(sweep.retain("moving"));
    InflightGuard writer(registry);
    EXPECT_FALSE(writer.retain("moving")) << "a writer waits for the sweep to end";
    // A refused retain leaves the name off the guard's list, so the guard's end cannot release a
    // hold it never got.
    EXPECT_TRUE(writer.names().empty());
    EXPECT_TRUE(writer.retain("other"));
    InflightGuard second_sweep(registry, InflightGuard::Role::Sweep);
    EXPECT_FALSE(second_sweep.retain("moving")) << "one sweep at a time holds a name";
    EXPECT_FALSE(second_sweep.retain("other")) << "a sweep leaves a writer's output alone";
    EXPECT_EQ(tracked_object_names_snapshot(*registry), (Names{"moving", "other"}));
    // Of the three guards that tried this name only the first sweep got it, so the refusals added
    // nothing to the count.
    EXPECT_EQ(registry->counts.at("moving"), 1u);
  }
  EXPECT_TRUE(tracked_object_names_snapshot(*registry).empty());
  InflightGuard writer(registry);
  EXPECT_TRUE(writer.retain("moving")) << "free again once the sweep has ended";
  // Writers may hold a name more than once. The count is now 2, and the sweep is refused until the
  // release below drops both.
  EXPECT_TRUE(writer.retain("moving"));
  InflightGuard sweep(registry, InflightGuard::Role::Sweep);
  EXPECT_FALSE(sweep.retain("moving"));
  release_inflight_guard(writer);
  EXPECT_TRUE(sweep.retain("moving")) << "and to a sweep once every writer has let it go";
}

TEST(InflightTableObjects, ReadersSeeNamesInByteOrder) {
  auto registry = new_inflight_table_objects();
  InflightGuard guard(registry);
  // "\xff" must come last, which holds only if bytes compare as unsigned; "a" comes before "ab" as
  // its prefix.
  for (const char* n : {"b", "ab", "\xff", "a", "z"}) guard.retain(n);
  EXPECT_EQ(tracked_object_names_snapshot(*registry), (Names{"a", "ab", "b", "z", "\xff"}));
}

TEST(InflightTableObjects, APoisonedRegistrySkipsCountsAndReadsEmpty) {
  auto registry = new_inflight_table_objects();
  InflightGuard guard(registry);
  guard.retain("kept");
  // Set by hand between the two retains, so that one name is counted and the other is not. From
  // here the snapshot reads empty although the map still holds "kept".
  registry->poisoned = true;
  guard.retain("skipped");
  EXPECT_TRUE(tracked_object_names_snapshot(*registry).empty());
  EXPECT_EQ(registry->counts.count("skipped"), 0u);
  EXPECT_EQ(guard.names(), (Names{"kept", "skipped"})) << "the guard's own list is not poisoned";
  release_inflight_guard(guard);
  EXPECT_EQ(registry->counts.at("kept"), 1u) << "a poisoned registry is not touched at the guard's end";
}

}  // namespace
}  // namespace velmor::storage
