// Registries of table objects in flight: counting by guard, release at the
// guard's end, key order of the readers' copies, and a poisoned registry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/lifecycle/background/inflight_table_objects.h"

namespace velmor::storage {
namespace {

using Names = std::vector<std::string>;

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
    EXPECT_EQ(registry->counts.at("x"), 3u);
    EXPECT_EQ(guard.names(), (Names{"x", "x"}));
    release_inflight_guard(guard);
    EXPECT_EQ(registry->counts.at("x"), 1u);
    EXPECT_TRUE(guard.names().empty());
  }
  EXPECT_EQ(registry->counts.at("x"), 1u) << "a released guard's end releases nothing more";
}

TEST(InflightTableObjects, ReadersSeeNamesInByteOrder) {
  auto registry = new_inflight_table_objects();
  InflightGuard guard(registry);
  for (const char* n : {"b", "ab", "\xff", "a", "z"}) guard.retain(n);
  EXPECT_EQ(tracked_object_names_snapshot(*registry), (Names{"a", "ab", "b", "z", "\xff"}));
}

TEST(InflightTableObjects, APoisonedRegistrySkipsCountsAndReadsEmpty) {
  auto registry = new_inflight_table_objects();
  InflightGuard guard(registry);
  guard.retain("kept");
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
