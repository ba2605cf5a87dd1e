// The storage budget, its ledger, the budget derivation at open, commit byte
// estimates, rotation checks and the branch runtime limits.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.h"
#include "storage/branch/branch_runtime_limits.h"
#include "storage/lifecycle/budget_derivation.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/lifecycle/commit_byte_estimate.h"

namespace velmor::storage {
namespace {

// Gives "field: reason" for a configuration error and the whole message for other kinds, so a
// wrong kind shows up in the failed comparison.
std::string config_field(const LifecycleError& e) {
  const auto* c = e.get_if<LifecycleError::InvalidConfig>();
  return c ? std::string(c->field.view()) + ": " + std::string(c->reason.view()) : e.message();
}

std::shared_ptr<StorageBudgetLedger> ledger_of(const StorageBudget& b) {
  auto l = new_storage_budget_ledger(b);
  EXPECT_TRUE(l.has_value());
  return *l;
}

TEST(StorageBudgetTest, ValidationRules) {
  StorageBudget b = default_storage_budget();
  EXPECT_TRUE(validate_storage_budget(b));
  std::uint64_t pools = 0;
  for (int p = 0; p < kBudgetPoolCount; ++p) pools += pool_byte_limit(b, static_cast<BudgetPool>(p));
  EXPECT_EQ(pools, 497u * 1048576);

  StorageBudget zero_cache = b;
  zero_cache.block_cache_bytes = 0;
  EXPECT_TRUE(validate_storage_budget(zero_cache));

  StorageBudget exact = b;
  exact.total_bytes = pools;
  EXPECT_TRUE(validate_storage_budget(exact));
  exact.block_cache_bytes += 1;
  EXPECT_EQ(config_field(validate_storage_budget(exact).error()), "storage_budget.total_bytes: pool byte sum exceeds total");

  StorageBudget readers = b;
  readers.max_open_readers = 0;
  EXPECT_EQ(config_field(validate_storage_budget(readers).error()), "storage_budget.max_open_readers: must be nonzero");

  StorageBudget overflow = b;
  // Wrapped arithmetic would turn this sum into one byte less than the other pools' total and let
  // it pass, so overflow has to be an error of its own.
  overflow.block_cache_bytes = UINT64_MAX;
  EXPECT_EQ(config_field(validate_storage_budget(overflow).error()), "storage_budget.total_bytes: pool byte sum overflowed");
}

TEST(BudgetLedgerTest, ReservationsAreFitTestsAndNeverRecord) {
  StorageBudget b = default_storage_budget();
  auto ledger = ledger_of(b);
  ledger->update_usage([&](BudgetUsage& u) {
    // Active bytes and the frozen table count are each filled to their limit, so the two refusals
    // below come from different limits, one on bytes and one on count.
    u.used_bytes[static_cast<int>(BudgetPool::ActiveMutable)] = b.active_mutable_bytes;
    u.used_count[static_cast<int>(BudgetPool::FrozenMutable)] = b.max_frozen_tables;
  });

  auto active = reserve_storage_budget(*ledger, BudgetPool::ActiveMutable, 1, 0, "test reason");
  ASSERT_FALSE(active);
  const auto* e = active.error().get_if<LifecycleError::StorageBudgetExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->limit_count, std::nullopt);
  EXPECT_EQ(e->used_bytes, b.active_mutable_bytes);

  auto frozen = reserve_storage_budget(*ledger, BudgetPool::FrozenMutable, 1, 1, "test reason");
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().get_if<LifecycleError::StorageBudgetExceeded>()->limit_count, b.max_frozen_tables);

  // A fitting reservation leaves the usage as it was for the next one.
  EXPECT_TRUE(reserve_storage_budget(*ledger, BudgetPool::TableReader, b.table_reader_bytes, 1, "r"));
  // Both calls ask for the whole pool, so the second can succeed only if the first left no charge.
  // Usage changes through update_usage, not through a reservation.
  EXPECT_TRUE(reserve_storage_budget(*ledger, BudgetPool::TableReader, b.table_reader_bytes, 1, "r"));

  EXPECT_EQ(storage_budget_charged_bytes(*ledger), b.active_mutable_bytes);
  ledger->set_external_charged_bytes(100);
  EXPECT_EQ(storage_budget_charged_bytes(*ledger), b.active_mutable_bytes + 100);
  ledger->set_external_charged_bytes(UINT64_MAX);
  // The external bytes join the pool bytes in a sum that stops at UINT64_MAX; a wrapped one would
  // come to one byte less than the active pool alone.
  EXPECT_EQ(storage_budget_charged_bytes(*ledger), UINT64_MAX);
}

TEST(BudgetLedgerTest, PoisonedUsageRefusesReservations) {
  auto ledger = ledger_of(default_storage_budget());
  // An exception leaving the callback poisons the ledger even though this callback changed
  // nothing.
  EXPECT_THROW(ledger->update_usage([](BudgetUsage&) { throw std::runtime_error("holder failed mid-update"); }),
               std::runtime_error);
  auto r = reserve_storage_budget(*ledger, BudgetPool::ManifestCatalog, 1, 0, "r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "maintenance failed: storage budget ledger lock is poisoned");
  // Reads still work on a poisoned ledger.
  EXPECT_EQ(storage_budget_charged_bytes(*ledger), 0u);
}

// The charged bytes are kept beside the usage rather than summed from a
// copy of it: after every update, a lowering one, one that saturates and
// one that fails part way, they are the snapshot's own sum.
TEST(BudgetLedgerTest, ChargedBytesFollowEveryUpdateAsTheSnapshotSumsThem) {
  auto ledger = ledger_of(default_storage_budget());
  const auto snapshot_sum = [&] {
    std::uint64_t total = 0;
    for (auto b : ledger->usage_snapshot().used_bytes) total = total > UINT64_MAX - b ? UINT64_MAX : total + b;
    return total;
  };
  const auto at = [](BudgetPool p) { return static_cast<std::size_t>(p); };
  ledger->update_usage([&](BudgetUsage& u) {
    u.used_bytes[at(BudgetPool::ActiveMutable)] = 700;
    u.used_bytes[at(BudgetPool::TableReader)] = 300;
  });
  EXPECT_EQ(storage_budget_charged_bytes(*ledger), 1000u);
  ledger->update_usage([&](BudgetUsage& u) { u.used_bytes[at(BudgetPool::ActiveMutable)] = 100; });
  EXPECT_EQ(storage_budget_charged_bytes(*ledger), 400u) << "a lowered pool lowers the charge";
  ledger->update_usage([&](BudgetUsage& u) { u.used_bytes[at(BudgetPool::BlockCache)] = UINT64_MAX - 10; });
  EXPECT_EQ(storage_budget_charged_bytes(*ledger), UINT64_MAX) << "the sum saturates";
  EXPECT_EQ(storage_budget_charged_bytes(*ledger), snapshot_sum());
  // The callback writes 5 and then throws; the write stays, so the charge must be 100 + 300 + 5 =
  // 405. It also comes down from saturation here: adjusting the old charge by the difference would
  // give UINT64_MAX - (UINT64_MAX - 10) + 5 = 15, so the sum has to be taken afresh.
  EXPECT_THROW(ledger->update_usage([&](BudgetUsage& u) {
    u.used_bytes[at(BudgetPool::BlockCache)] = 5;
    throw std::runtime_error("holder failed mid-update");
  }),
               std::runtime_error);
  EXPECT_EQ(storage_budget_charged_bytes(*ledger), snapshot_sum()) << "what the failed update left";
  EXPECT_EQ(storage_budget_charged_bytes(*ledger), 405u);
}

TEST(BudgetLedgerTest, SnapshotWithLiveFrozenAndQueueUsage) {
  StorageBudget b = default_storage_budget();
  auto ledger = ledger_of(b);
  const std::uint64_t frozen[] = {100, 200, 300};
  // The ledger itself is empty, so the figures come from the arguments: the three frozen sizes sum
  // to 600 bytes, and 2 + 1 gives a queue count of 3, charged at 256 bytes each, 768 in all.
  BudgetReport r = add_frozen_bytes(*ledger, frozen, 2, 1);
  ASSERT_EQ(r.entries.size(), 7u);
  const auto& f = r.entries[static_cast<int>(BudgetPool::FrozenMutable)];
  EXPECT_EQ(f.used_bytes, 600u);
  EXPECT_EQ(f.used_count, 3u);
  EXPECT_EQ(f.limit_count, b.max_frozen_tables);
  const auto& q = r.entries[static_cast<int>(BudgetPool::MaintenanceQueue)];
  EXPECT_EQ(q.used_count, 3u);
  EXPECT_EQ(q.used_bytes, 768u);
  EXPECT_EQ(r.entries[static_cast<int>(BudgetPool::BlockCache)].limit_count, std::nullopt);
  EXPECT_EQ(r.entries[static_cast<int>(BudgetPool::TableReader)].limit_count, 65536u);
}

TEST(BudgetLedgerTest, BlockCacheShards) {
  EXPECT_EQ(block_cache_shards(0, 8), std::nullopt);
  // A small cache stays in one shard even with 8 as the second argument; 100000 bytes would not
  // fill two shards of 65536.
  EXPECT_EQ(block_cache_shards(100000, 8), std::vector<std::uint64_t>{100000});
  EXPECT_EQ(block_cache_shards(10 * 1048576, 8), std::vector<std::uint64_t>(8, 1310720));
  EXPECT_EQ(block_cache_shards(64ull << 30, 128)->size(), 64u);
  EXPECT_EQ(block_cache_shards(1ull << 30, std::nullopt)->size(), 4u);
  // The 3 bytes left over from 262147 / 4 go one each to the first three shards, so the sizes add
  // up to the capacity exactly.
  auto uneven = *block_cache_shards(65536 * 4 + 3, 4);
  EXPECT_EQ(uneven, (std::vector<std::uint64_t>{65537, 65537, 65537, 65536}));
}

class BudgetDerivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds only the process id, so tests in one process reuse it and each
    // starts by wiping whatever is there.
    root_ = std::filesystem::temp_directory_path() / ("velmor-derivation-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "proc");
    std::filesystem::create_directories(root_ / "sys/fs/cgroup/memory");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& rel, const std::string& content) { std::ofstream(root_ / rel) << content; }
  HostMemorySources sources() const {
    // The values are positional, so their order must match the struct's fields: the two roots, no
    // override, and the process environment ignored.
    return HostMemorySources{(root_ / "proc").string(), (root_ / "sys").string(), std::nullopt, false};
  }
  std::filesystem::path root_;
};

TEST_F(BudgetDerivationTest, CacheSplitOfAnExplicitBudget) {
  OpenOptions o;
  o.memory_budget = 100000000;
  auto facts = derive_storage_budget(o, sources());
  ASSERT_TRUE(facts) << facts.error().message();
  const StorageBudget& b = facts->config.storage_budget;
  EXPECT_EQ(facts->budget_source, BudgetSource::Explicit);
  // The shares are 2, 18, 40, 16, 2, 18 and 2 percent, in the order checked, which makes 98
  // percent; the remaining 2000000 bytes belong to no pool.
  EXPECT_EQ(b.block_cache_bytes, 2000000u);
  EXPECT_EQ(b.table_reader_bytes, 18000000u);
  EXPECT_EQ(b.active_mutable_bytes, 40000000u);
  EXPECT_EQ(b.frozen_mutable_bytes, 16000000u);
  EXPECT_EQ(b.maintenance_queue_bytes, 2000000u);
  EXPECT_EQ(b.generated_artifact_bytes, 18000000u);
  EXPECT_EQ(b.manifest_catalog_bytes, 2000000u);
  EXPECT_EQ(facts->storage_mode, StorageMode::Cache);
  EXPECT_EQ(facts->codec_id, "identity");
}

TEST_F(BudgetDerivationTest, DurableSplitOf512MiBEqualsTheDefault) {
  auto split = split_storage_budget(kDefaultBudgetTotalBytes, StorageMode::DurableLocalStandard);
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, default_storage_budget());
}

TEST_F(BudgetDerivationTest, HostDerivedTotalsFromTheFixture) {
  // The total is a quarter of the usable bytes, rounded down: 4194307 / 4 gives 1048576 and one
  // byte more gives 1048577. A quarter of 64 GiB would be 16 GiB, so the 8 GiB result shows an
  // upper cap.
  EXPECT_EQ(host_derived_budget_total(4194307), 1048576u);
  EXPECT_EQ(host_derived_budget_total(4194308), 1048577u);
  EXPECT_EQ(host_derived_budget_total(64ull << 30), 8ull << 30);

  // The smaller of MemAvailable and the cgroup limit is usable.
  write("proc/meminfo", "MemAvailable:    8388608 kB\n");  // 8 GiB
  write("sys/fs/cgroup/memory.max", "4294967296\n");      // 4 GiB
  OpenOptions o;
  o.derive_budget_from_host = true;
  std::vector<LogEvent> events;
  // The sink must be in place before the derivation, which logs once. Declaring events first makes
  // it outlive the sink that writes to it.
  ScopedLogSink sink([&](const LogEvent& e) { events.push_back(e); });
  auto facts = derive_storage_budget(o, sources());
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(facts->budget_source, BudgetSource::DerivedFromHost);
  EXPECT_EQ(facts->usable_host_bytes, 4294967296u);
  EXPECT_EQ(facts->budget_total_bytes, 1073741824u);
  EXPECT_EQ(facts->config.storage_budget.active_mutable_bytes, 1073741824ull * 40 / 100);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "velmor_storage::api::runtime::open_close");
  EXPECT_EQ(events[0].message, "storage memory budget derived from host memory");
}

TEST_F(BudgetDerivationTest, NoHostSourceFallsBackToTheFixedDefault) {
  OpenOptions o;
  o.derive_budget_from_host = true;
  auto facts = derive_storage_budget(o, sources());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->budget_source, BudgetSource::FixedDefault);
  // The mode is cache, yet the fallback is the fixed default rather than a cache split of the same
  // total: a 16 percent frozen pool of 512 MiB would be about 82 MiB, against the default's 80
  // MiB.
  EXPECT_EQ(facts->config.storage_budget, default_storage_budget());
}

TEST_F(BudgetDerivationTest, WalGrowthOverrides) {
  OpenOptions o;
  o.mode = OpenMode::DurableLocalStandard;
  o.wal_growth = WalGrowthOverride::disabled();
  auto disabled = derive_storage_budget(o, sources());
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->config.wal_growth.enabled);

  o.wal_growth = WalGrowthOverride::explicit_limits({1000, 3, 7});
  auto explicit_limits = derive_storage_budget(o, sources());
  ASSERT_TRUE(explicit_limits);
  EXPECT_TRUE(explicit_limits->config.wal_growth.enabled);
  EXPECT_EQ(explicit_limits->config.wal_growth.max_retained_wal_bytes, 1000u);
  EXPECT_EQ(explicit_limits->config.wal_growth.max_commits_since_checkpoint, 7u);
  EXPECT_EQ(explicit_limits->config.wal_growth.max_total_wal_bytes, 1073741824u);
  EXPECT_EQ(explicit_limits->storage_mode, StorageMode::DurableLocalStandard);

  // Zero does not mean unlimited: a limit of 0 is refused, and the growth policy is turned off
  // through disabled() instead.
  o.wal_growth = WalGrowthOverride::explicit_limits({1000, 0, 7});
  auto refused = derive_storage_budget(o, sources());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_argument.storage_api.argument");
  EXPECT_EQ(refused.error().message(),
            "invalid storage API argument max_retained_wal_segments: must be nonzero when WAL growth policy is enabled");
}

TEST_F(BudgetDerivationTest, TooSmallABudgetIsRefusedAsConfiguration) {
  OpenOptions o;
  // Two percent of 10 bytes rounds down to 0. The block cache may be zero but the maintenance
  // queue may not, so the queue is the field named.
  o.memory_budget = 10;
  auto refused = derive_storage_budget(o, sources());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid storage API argument storage_budget.maintenance_queue_bytes: must be nonzero");
}

TEST(CommitByteEstimateTest, RowsAndOverflow) {
  const CommitRowSize one[] = {{40, 10}};
  // A row of this size costs 227 bytes, as the overflow case below shows, and the estimate here is
  // 1024 above that; with no rows at all it is 0.
  EXPECT_EQ(estimate_commit_bytes(one), 1251u);
  EXPECT_EQ(estimate_commit_bytes(std::span<const CommitRowSize>{}), 0u);
  EXPECT_EQ(row_byte_estimate(UINT64_MAX, 5), UINT64_MAX);

  // Only 10 bytes of room remain for a row of 227. Unlike row_byte_estimate, which stops at
  // UINT64_MAX, the running sum reports an error, and requested_bytes is the row's own cost rather
  // than the total.
  auto overflow = add_row_byte_estimate(UINT64_MAX - 10, 40, 10);
  ASSERT_FALSE(overflow);
  const auto* e = overflow.error().get_if<LifecycleError::StorageBudgetExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pool, BudgetPool::ActiveMutable);
  EXPECT_EQ(e->requested_bytes, 227u);
  EXPECT_EQ(e->limit_bytes, UINT64_MAX);
  EXPECT_EQ(e->reason, std::string_view("commit byte estimate overflowed"));
}

TEST(RotationBudgetTest, CommitAndRotationFitTheFrozenPool) {
  StorageBudget b = default_storage_budget();  // frozen pool 80 MiB
  auto ledger = ledger_of(b);
  constexpr std::uint64_t MiB = 1048576;
  // A result of true means the commit would lead to a rotation that does not fit the frozen pool.
  // The active table rotates at 64 MiB: 60 + 3 stays under it, while 60 + 5 passes it, and the 65
  // MiB must then fit beside the tables already frozen.
  BranchTableFigures t{.active_rows = 10, .active_bytes = 60 * MiB, .frozen_bytes = {}, .max_frozen_tables = 32,
                       .active_rotation_bytes = 64 * MiB};
  EXPECT_EQ(check_commit_and_rotation_budget(*ledger, 3 * MiB, t), false);  // no rotation follows
  EXPECT_EQ(check_commit_and_rotation_budget(*ledger, 5 * MiB, t), false);  // 65 MiB fits 80 MiB
  t.frozen_bytes = {20 * MiB};
  EXPECT_EQ(check_commit_and_rotation_budget(*ledger, 5 * MiB, t), true);  // 85 MiB does not
  t.frozen_bytes.assign(32, 1);
  EXPECT_EQ(check_commit_and_rotation_budget(*ledger, 5 * MiB, t), false);  // frozen limit: no rotation
  EXPECT_EQ(check_commit_and_rotation_budget(*ledger, 0, t), false);

  BranchTableFigures r{.active_rows = 1, .active_bytes = 70 * MiB, .frozen_bytes = {20 * MiB},
                       .max_frozen_tables = 32, .active_rotation_bytes = 64 * MiB};
  // 70 + 20 = 90 MiB exceeds the 80 MiB pool, but the 70 alone would fit, so flushing the frozen
  // table first makes room. With no frozen tables and 90 MiB active a flush cannot help, and the
  // classification is an error.
  auto refused = check_rotation_budget(*ledger, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get_if<LifecycleError::StorageBudgetExceeded>()->reason,
            std::string_view("rotation would exceed frozen mutable storage budget"));
  EXPECT_EQ(classify_rotation_budget(*ledger, r), RotationDecision::FlushFrozenFirst);
  r.frozen_bytes.clear();
  r.active_bytes = 90 * MiB;
  EXPECT_FALSE(classify_rotation_budget(*ledger, r).has_value());
  r.active_bytes = 10 * MiB;
  // 10 MiB is far below the rotation size, yet the answer is to rotate: this check asks whether
  // the table fits, not whether it is due.
  EXPECT_EQ(classify_rotation_budget(*ledger, r), RotationDecision::RotateNow);
  // An active table without rows passes whatever its bytes, since the row count decides whether
  // there is anything to move.
  r.active_rows = 0;
  r.active_bytes = 900 * MiB;
  EXPECT_TRUE(check_rotation_budget(*ledger, r));  // nothing to rotate
}

TEST(BranchRuntimeLimitsTest, RotationSizeFollowsTheBudget) {
  StorageBudget b = default_storage_budget();
  b.frozen_mutable_bytes = 16000000;
  b.active_mutable_bytes = 40000000;
  // 8000000 is half the frozen pool. With that pool cut to 100000 a half would be 50000, and the
  // result is held at 65536 instead.
  EXPECT_EQ(cache_branch_runtime_limits(default_branch_runtime_limits(), b)->active_rotation_bytes, 8000000u);
  b.frozen_mutable_bytes = 100000;
  EXPECT_EQ(cache_branch_runtime_limits(default_branch_runtime_limits(), b)->active_rotation_bytes, 65536u);

  BranchRuntimeLimits l = default_branch_runtime_limits();
  l.max_level_count = 256;
  EXPECT_TRUE(cache_branch_runtime_limits(l, b));
  l.max_level_count = 257;
  auto refused = cache_branch_runtime_limits(l, b);
  ASSERT_FALSE(refused);
  // The refusal is wrapped: the outer reason speaks of the active mutable budget, and the real
  // cause, a level count of 257 where 256 is the most accepted, is found through source().
  const auto* lower = refused.error().get_if<LifecycleError::LowerLayer>();
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(lower->reason, std::string_view("branch configuration rejected active mutable budget"));
  ASSERT_NE(refused.error().source(), nullptr);
  EXPECT_EQ(refused.error().source()->message(),
            "branch runtime configuration field max_level_count is invalid: must fit in BranchLevel");
}

}  // namespace
}  // namespace velmor::storage
