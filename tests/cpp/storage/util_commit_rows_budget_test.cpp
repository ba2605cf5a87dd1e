/*
 * Checks whether a commit's rows fit the memory budget, first on plain figures and then on a real
 * branch state. The figure tests start from one shared set of numbers, change a field or two, and
 * read the refusal to see which pool or overflow decided. Limits are tried at the exact value and
 * one past it, since a total equal to its limit is accepted. The last test follows a refusal
 * through the commit error up to the API error code.
 */
#include <gtest/gtest.h>

#include <vector>

#include "branch_test_support.h"
#include "storage/branch/apply_rows.h"
#include "storage/errors/api_conversions.h"
#include "storage/commit/commit_rows_budget.h"

namespace velmor::storage {
namespace {

// Figures of the examples: active 900 bytes, rotation at 1000, active pool 950.
CommitRowsBudgetFigures figures(std::span<const std::uint64_t> frozen) {
  // The result holds a span over the caller's list, so the vector passed in must outlive the
  // figures.
  return CommitRowsBudgetFigures{.active_bytes = 900,
                                 .frozen_bytes = frozen,
                                 .active_rotation_bytes = 1000,
                                 .branch_max_frozen_tables = 4,
                                 .active_mutable_bytes = 950,
                                 .frozen_mutable_bytes = 1500,
                                 .budget_max_frozen_tables = 3};
}

// One row whose estimate is `total` (a row adds key + value + 177, so at least 177).
std::vector<CommitRowSize> rows_estimating(std::uint64_t total) { return {CommitRowSize{total - 177, 0}}; }

// Valid only for a refused result of this kind: both dereferences are unchecked. The reference
// leads into `result`, so with a temporary argument it must be used within the same statement.
const LifecycleError::StorageBudgetExceeded& refusal_of(const std::expected<void, LifecycleError>& result) {
  return *result.error().get_if<LifecycleError::StorageBudgetExceeded>();
}

TEST(CommitRowsBudget, RowEstimatesAreKeyPlusValuePlusOverhead) {
  std::vector<std::uint64_t> none;
  auto f = figures(none);
  f.active_bytes = 0;
  // The put estimates 40 + 10 + 177 = 227 bytes, exactly the limit.
  f.active_mutable_bytes = 227;
  const std::vector<CommitRowSize> put = {{40, 10}};
  EXPECT_TRUE(check_rows_against_budget(put, f).has_value());
  f.active_mutable_bytes = 216;
  EXPECT_EQ(refusal_of(check_rows_against_budget(put, f)).requested_bytes, 227u);
  // A row without a value still pays the overhead: 40 + 0 + 177 = 217, one byte above the limit of
  // 216.
  const std::vector<CommitRowSize> del = {{40, 0}};
  EXPECT_EQ(refusal_of(check_rows_against_budget(del, f)).requested_bytes, 217u);
  EXPECT_TRUE(check_rows_against_budget({}, figures(none)).has_value());  // no rows estimate 0
}

TEST(CommitRowsBudget, WithoutRotationTheActivePoolDecidesInclusively) {
  std::vector<std::uint64_t> none;
  auto f = figures(none);
  f.active_bytes = 700;
  EXPECT_TRUE(check_rows_against_budget(rows_estimating(250), f).has_value());  // projected 950
  auto refused = check_rows_against_budget(rows_estimating(251), f);
  ASSERT_FALSE(refused.has_value());
  const auto& r = refusal_of(refused);
  EXPECT_EQ(r.pool, BudgetPool::ActiveMutable);
  EXPECT_EQ(r.requested_bytes, 251u);
  EXPECT_EQ(r.used_bytes, 700u);
  EXPECT_EQ(r.limit_bytes, 950u);
  // A refusal by the active pool is about bytes alone, so it carries no table count and no count
  // limit.
  EXPECT_EQ(r.requested_count, 0u);
  EXPECT_FALSE(r.limit_count.has_value());
  EXPECT_EQ(r.reason.view(), "commit would exceed active mutable storage budget");
}

TEST(CommitRowsBudget, ADueRotationIsTestedAgainstTheFrozenPool) {
  const std::vector<std::uint64_t> two = {300, 400};
  // Projected 1100 is a due rotation; 700 + 1100 is above 1500.
  auto refused = check_rows_against_budget(rows_estimating(200), figures(two));
  ASSERT_FALSE(refused.has_value());
  const auto& r = refusal_of(refused);
  EXPECT_EQ(r.pool, BudgetPool::FrozenMutable);
  // The request is the whole table that would be frozen, 900 + 200 bytes, and not just the 200
  // bytes of the new rows.
  EXPECT_EQ(r.requested_bytes, 1100u);
  EXPECT_EQ(r.requested_count, 1u);
  EXPECT_EQ(r.used_bytes, 700u);
  EXPECT_EQ(r.used_count, 2u);
  EXPECT_EQ(r.limit_bytes, 1500u);
  EXPECT_EQ(r.limit_count, 3u);
  EXPECT_EQ(r.reason.view(), "rotation after commit would exceed frozen mutable storage budget");

  // With room in the frozen pool it is admitted although 1100 exceeds the active pool.
  auto roomy = figures(two);
  // 700 frozen bytes plus the 1100 of the rotated table reach exactly 1800, which still fits.
  roomy.frozen_mutable_bytes = 1800;
  EXPECT_TRUE(check_rows_against_budget(rows_estimating(200), roomy).has_value());

  // Projected exactly at the rotation size is a due rotation too.
  auto exact = figures(two);
  // 800 + 200 = 1000 meets the rotation size; the frozen pool then needs 700 + 1000 = 1700 bytes,
  // so 1699 below is one too few.
  exact.active_bytes = 800;
  exact.frozen_mutable_bytes = 1700;
  exact.active_mutable_bytes = 0;  // the active pool is not looked at
  EXPECT_TRUE(check_rows_against_budget(rows_estimating(200), exact).has_value());
  exact.frozen_mutable_bytes = 1699;
  EXPECT_EQ(refusal_of(check_rows_against_budget(rows_estimating(200), exact)).pool, BudgetPool::FrozenMutable);

  // Three frozen tables already: 3 + 1 is above the count limit 3.
  const std::vector<std::uint64_t> three = {200, 200, 300};
  auto counted = figures(three);
  // With this much room in bytes, the table count is the one limit left to refuse the commit.
  counted.frozen_mutable_bytes = 10000;
  EXPECT_EQ(refusal_of(check_rows_against_budget(rows_estimating(200), counted)).reason.view(),
            "rotation after commit would exceed frozen mutable storage budget");

  // At the branch's own frozen limit no rotation is due: the active pool decides.
  const std::vector<std::uint64_t> four = {1, 1, 1, 1};
  // Four frozen tables equal the branch limit of 4, so the projected 1100 bytes are held against
  // the active pool's 950 and refused.
  auto full = figures(four);
  EXPECT_EQ(refusal_of(check_rows_against_budget(rows_estimating(200), full)).pool, BudgetPool::ActiveMutable);
}

// A durable runtime takes one commit larger than the frozen pool once the
// branch holds no frozen table (it is written out at once); while frozen
// tables wait it is refused, and the commit entry waits for their flush.
TEST(CommitRowsBudget, ALoneOversizedTableIsAdmittedOnlyWhenAsked) {
  const std::vector<std::uint64_t> none;
  auto lone = figures(none);
  // 900 + 5000 = 5900 bytes are above the frozen pool's 1500 even with no other frozen table.
  EXPECT_EQ(refusal_of(check_rows_against_budget(rows_estimating(5000), lone)).pool, BudgetPool::FrozenMutable);
  lone.admit_lone_oversized_table = true;
  EXPECT_TRUE(check_rows_against_budget(rows_estimating(5000), lone).has_value());
  const std::vector<std::uint64_t> one = {10};
  // One waiting table of 10 bytes is enough to withdraw the exception.
  auto waiting = figures(one);
  waiting.admit_lone_oversized_table = true;
  EXPECT_EQ(refusal_of(check_rows_against_budget(rows_estimating(5000), waiting)).pool, BudgetPool::FrozenMutable);
}

TEST(CommitRowsBudget, OverflowsAreRefusalsNotWrapArounds) {
  const std::vector<std::uint64_t> none;
  const std::uint64_t max = ~std::uint64_t{0};
  // Each row alone still fits, at max - 200 + 177 = max - 23; adding the second one overflows the
  // sum.
  const std::vector<CommitRowSize> huge = {{max - 200, 0}, {max - 200, 0}};
  auto sum = check_rows_against_budget(huge, figures(none));
  EXPECT_EQ(refusal_of(sum).reason.view(), "commit byte estimate overflowed");
  EXPECT_EQ(refusal_of(sum).limit_bytes, max);

  auto active = figures(none);
  // Here the row estimate of 200 is fine, and adding it to the active bytes overflows.
  active.active_bytes = max - 10;
  EXPECT_EQ(refusal_of(check_rows_against_budget(rows_estimating(200), active)).reason.view(),
            "active mutable byte accounting overflowed");

  // The frozen tables overflow among themselves, before the rotated table is added: max - 1 + 5.
  const std::vector<std::uint64_t> giant = {max - 1, 5};
  auto frozen = figures(giant);
  EXPECT_EQ(refusal_of(check_rows_against_budget(rows_estimating(200), frozen)).reason.view(),
            "frozen byte accounting overflowed");

  // A single frozen table sums without overflow; adding the rotated 1100 bytes to max - 1000 is
  // what goes past the end, hence a different reason text.
  const std::vector<std::uint64_t> nearly = {max - 1000};
  EXPECT_EQ(refusal_of(check_rows_against_budget(rows_estimating(200), figures(nearly))).reason.view(),
            "budget byte accounting overflow");
}

TEST(CommitRowsBudget, BranchStateFormReservesNothingAndWrapsTheRefusal) {
  BranchRuntimeConfig config;
  // One MiB is far above these two small rows, so no rotation is due and the active pool decides.
  config.active_rotation_bytes = 1 << 20;
  BranchState state = new_branch_state(testing::branch(1), config);
  std::vector<StorageRow> first;
  first.push_back(StorageRow{testing::pkey(testing::branch(1), "k1"), bytes_of("v1"), 1, 1, 0, false});
  ASSERT_TRUE(apply_committed_rows(state, first).has_value());
  const std::uint64_t active = table_source_facts(state.active).byte_total;
  ASSERT_GT(active, 0u);

  std::vector<StorageRow> next;
  next.push_back(StorageRow{testing::pkey(testing::branch(1), "k2"), bytes_of("value"), 2, 2, 0, false});
  // The key part is the encoded internal key, which is not the two characters of "k2"; 5 is the
  // length of "value".
  const std::uint64_t estimate = row_internal_key(next[0]).size() + 5 + 177;

  StorageBudget budget;
  // The budget is set to the exact sum, so had the first check reserved anything, the second
  // identical one would be refused.
  budget.active_mutable_bytes = active + estimate;
  budget.frozen_mutable_bytes = 1 << 30;
  budget.max_frozen_tables = 8;
  EXPECT_TRUE(check_commit_rows_budget(state, next, budget).has_value());
  EXPECT_TRUE(check_commit_rows_budget(state, next, budget).has_value());  // nothing was reserved

  budget.active_mutable_bytes = active + estimate - 1;
  auto refused = check_commit_rows_budget(state, next, budget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "commit lower layer storage budget failed: storage budget rejected commit rows");
  // The commit error wraps the lifecycle refusal as its source, and the figures are read from
  // there.
  const auto* source = error_as<LifecycleError>(refused.error().source());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->get_if<LifecycleError::StorageBudgetExceeded>()->used_bytes, active);
  // At the API it surfaces as the memory budget error.
  EXPECT_EQ(storage_api_error_from_commit(refused.error()).code(), "resource_exhausted.storage_api.memory_budget");
}

}  // namespace
}  // namespace velmor::storage
