// The retained figures a durable WAL publishes for the commit groups' growth
// check, read without the WAL mutex, against the inventory they stand for.

#include <gtest/gtest.h>

#include <string>

#include "durable_test_support.h"
#include "storage/durable/durable_runtime.h"
#include "storage/wal/wal_truncation.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

class WalRetainedFigures : public DurableDirectoryTest {};

// After every commit, whatever it did to the log (a few bytes into the
// active segment, a rotation into a new one, a checkpoint and truncation
// the growth policy queued), the published figures are there and are what
// the inventory answers: segments and bytes both, the active segment's
// bytes included.
TEST_F(WalRetainedFigures, EveryCommitLeavesTheInventorysFiguresPublished) {
  // Every append synced: no timer thread prepares segments or syncs beside
  // the commits, so nothing publishes between the two reads below.
  OpenOptions o = durable_options(64ull << 20, OpenMode::DurableLocalAlways);
  o.wal_segment_size = 4096;
  o.wal_growth = WalGrowthOverride::explicit_limits(WalGrowthLimits{24 * 1024, 1u << 20, 1ull << 40});
  OpenedRuntime rt = open_durable(o);
  ASSERT_TRUE(rt.runtime);
  const std::shared_ptr<const RuntimeShell> shell = rt.runtime->shell();
  std::uint64_t segments_seen = 0;
  std::uint64_t published = 0;
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    // Values from a few bytes to most of a segment.
    put(*rt.runtime, main_branch(), numbered_key(i % 50), std::string(static_cast<std::size_t>(i * 37 % 3900), 'v'));
    LockedRuntime lock = shell->runtime->lock();
    DurableRuntime& durable = *lock.durable();
    const auto figures = durable.wal->retained_figures();
    const auto facts = durable.wal->with_service([](WalService& s) { return wal_inventory_facts(s); });
    ASSERT_TRUE(facts.has_value()) << facts.error().message();
    // None only while the log has no inventory (after a truncation): the
    // inventory just taken is published as the mutex is let go.
    if (figures) {
      ++published;
      EXPECT_EQ(figures->segments, facts->retained_segments);
      EXPECT_EQ(figures->bytes, facts->retained_bytes);
    }
    const auto after = durable.wal->retained_figures();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->segments, facts->retained_segments);
    EXPECT_EQ(after->bytes, facts->retained_bytes);
    segments_seen = std::max(segments_seen, after->segments);
  }
  // Nearly every commit found them published.
  EXPECT_GT(published, 250u);
  // The log rotated, and was truncated back below its byte limit.
  EXPECT_GT(segments_seen, 2u);
  close_durable(rt);
}

}  // namespace
}  // namespace velmor::storage
