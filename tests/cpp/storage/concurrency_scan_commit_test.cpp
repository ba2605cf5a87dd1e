// A scan cursor held open does not hold back commits to the branch it reads.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "branch_test_support.h"
#include "storage/table/memory_range_cursor.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

TEST(ScanCommitProgress, CommitCompletesWhileAScanCursorIsOpenMidIteration) {
  BranchRuntimeConfig config;
  config.active_rotation_bytes = 2048;  // some rows frozen, some active
  config.max_frozen_tables = 1000;
  TestStore s(config);
  const BranchId b = s.seeded();
  for (int i = 0; i < 40; ++i) s.must_commit(b, {put("k" + std::to_string(100 + i), std::string(60, 'x'))});

  const ReadView view = s.view(b);
  ASSERT_FALSE(view.frozen.empty());
  std::vector<TableRowCursorPtr> cursors;
  cursors.push_back(open_mutable_table_cursor(view.active));
  for (const auto& f : view.frozen) cursors.push_back(open_frozen_table_cursor(f));
  std::size_t seen = 0;
  for (auto& c : cursors) {
    ASSERT_TRUE(c->rewind());
    if (c->valid()) {
      ++seen;
      ASSERT_TRUE(c->advance());
    }
  }

  // Every cursor stands mid-table. Another thread commits to the same branch,
  // into the very table the first cursor walks, and into a rotation.
  auto commits = std::async(std::launch::async, [&] {
    for (int i = 0; i < 40; ++i) {
      if (!s.commit(b, {put("k" + std::to_string(100 + i), "new"), put("n" + std::to_string(i), "y")})) return false;
    }
    return true;
  });
  const bool progressed = commits.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!progressed) cursors.clear();  // let a blocked commit finish so the test ends
  ASSERT_TRUE(progressed) << "a commit waited for an open cursor";
  EXPECT_TRUE(commits.get());

  // The open cursors still see exactly their view's rows.
  for (auto& c : cursors) {
    while (c->valid()) {
      EXPECT_NE(text(c->row()->row.value), "new");
      ++seen;
      ASSERT_TRUE(c->advance());
    }
  }
  EXPECT_EQ(seen, 40u);
  EXPECT_EQ(s.get(b, "k100"), "new");
  EXPECT_EQ(s.get(b, "n39"), "y");
}

}  // namespace
}  // namespace velmor::storage
