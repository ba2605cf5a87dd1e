/*
 * Prices a commit in bytes, row by row, and tests whether freezing the active table would fit the
 * frozen pool. An estimate goes into check_commit_and_rotation_budget, which looks ahead to the
 * rotation the commit itself would bring on; check_rotation_budget tests the active table as it
 * stands, and classify_rotation_budget turns that answer into an action. Both checks sum the
 * frozen sizes passed in and take only the limits from the ledger, so the table figures must be
 * current when the decision is made.
 */
#include "storage/lifecycle/commit_byte_estimate.h"

#include "core/saturating.h"

namespace velmor::storage {
namespace {

std::unexpected<LifecycleError> exceeded(LifecycleError::StorageBudgetExceeded fields) {
  return std::unexpected(LifecycleError{std::move(fields)});
}

std::expected<std::uint64_t, LifecycleError> frozen_total(const BranchTableFigures& tables) {
  std::uint64_t f = 0;
  for (auto b : tables.frozen_bytes) {
    if (__builtin_add_overflow(f, b, &f)) {
      return exceeded({.pool = BudgetPool::FrozenMutable,
                       .requested_bytes = b,
                       .used_bytes = f,
                       .limit_bytes = UINT64_MAX,
                       .reason = "frozen byte accounting overflowed"});
    }
  }
  return f;
}

}  // namespace

std::uint64_t row_byte_estimate(std::uint64_t internal_key_len, std::uint64_t value_len) {
  return saturating_add(saturating_add(internal_key_len, value_len), kRowOverheadBytes);
}

std::expected<std::uint64_t, LifecycleError> add_row_byte_estimate(std::uint64_t estimate,
                                                                   std::uint64_t internal_key_len,
                                                                   std::uint64_t value_len) {
  // A row whose own figure saturated at UINT64_MAX still ends as an error here for any nonzero
  // estimate, because the sum below then overflows.
  const std::uint64_t r = row_byte_estimate(internal_key_len, value_len);
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(estimate, r, &sum)) {
    return exceeded({.pool = BudgetPool::ActiveMutable,
                     .requested_bytes = r,
                     .used_bytes = estimate,
                     .limit_bytes = UINT64_MAX,
                     .requested_count = 0,
                     .used_count = 0,
                     .limit_count = std::nullopt,
                     .reason = "commit byte estimate overflowed"});
  }
  return sum;
}

std::expected<std::uint64_t, LifecycleError> estimate_commit_bytes(std::span<const CommitRowSize> rows) {
  // No rows means no base charge either, and check_commit_and_rotation_budget takes an estimate of
  // 0 as a commit that brings on no rotation.
  if (rows.empty()) return 0;
  // One row with a 20-byte key and a 100-byte value costs 20 + 100 + 177 = 297, so the commit is
  // estimated at 1024 + 297 = 1321 bytes.
  std::uint64_t estimate = kCommitBaseEstimate;
  for (const auto& row : rows) {
    auto next = add_row_byte_estimate(estimate, row.internal_key_len, row.value_len);
    if (!next) return next;
    estimate = *next;
  }
  return estimate;
}

std::expected<bool, LifecycleError> check_commit_and_rotation_budget(const StorageBudgetLedger& ledger,
                                                                     std::uint64_t estimate,
                                                                     const BranchTableFigures& tables) {
  if (estimate == 0) return false;
  const StorageBudget& budget = ledger.budget();
  const std::uint64_t a = tables.active_bytes;
  std::uint64_t with_active = 0;
  if (__builtin_add_overflow(estimate, a, &with_active)) {
    return exceeded({.pool = BudgetPool::ActiveMutable,
                     .requested_bytes = estimate,
                     .used_bytes = a,
                     .limit_bytes = budget.active_mutable_bytes,
                     .reason = "active mutable byte accounting overflowed"});
  }
  // Reaching the threshold exactly counts: 900 active bytes plus an estimate of 100 meet a
  // threshold of 1000. With the frozen tables already at their maximum no rotation can follow, so
  // the frozen pool is not tested.
  const bool rotation_follows = with_active >= tables.active_rotation_bytes &&
                                tables.frozen_bytes.size() < tables.max_frozen_tables;
  if (!rotation_follows) return false;
  auto f = frozen_total(tables);
  if (!f) return std::unexpected(f.error());
  std::uint64_t after = 0;
  if (__builtin_add_overflow(*f, with_active, &after)) {
    return exceeded({.pool = BudgetPool::FrozenMutable,
                     .requested_bytes = with_active,
                     .used_bytes = *f,
                     .limit_bytes = budget.frozen_mutable_bytes,
                     .requested_count = 1,
                     .used_count = tables.frozen_bytes.size(),
                     .limit_count = budget.max_frozen_tables,
                     .reason = "rotation after commit would exceed frozen mutable storage budget"});
  }
  // The whole active table, this commit included, would move to the frozen pool. Filling the pool
  // exactly still fits: 300 frozen plus 1000 active is over a limit of 1200 but not over 1300.
  return after > budget.frozen_mutable_bytes;
}

std::expected<void, LifecycleError> check_rotation_budget(const StorageBudgetLedger& ledger,
                                                          const BranchTableFigures& tables) {
  // An active table without rows has nothing to freeze, so the check passes whatever the frozen
  // pool holds, and classify_rotation_budget answers RotateNow.
  if (tables.active_rows == 0) return {};
  auto f = frozen_total(tables);
  if (!f) return std::unexpected(f.error());
  // The usage is built from the branch's own tables, not from the ledger's recorded usage, and the
  // request is the active bytes plus one more table.
  BudgetUsage usage;
  usage.used_bytes[static_cast<std::size_t>(BudgetPool::FrozenMutable)] = *f;
  usage.used_count[static_cast<std::size_t>(BudgetPool::FrozenMutable)] = tables.frozen_bytes.size();
  return add_budget_usage(ledger.budget(), usage, BudgetPool::FrozenMutable, tables.active_bytes, 1,
                          "rotation would exceed frozen mutable storage budget");
}

std::expected<RotationDecision, LifecycleError> classify_rotation_budget(const StorageBudgetLedger& ledger,
                                                                         const BranchTableFigures& tables) {
  auto ok = check_rotation_budget(ledger, tables);
  if (ok) return RotationDecision::RotateNow;
  // Flushing can make room only when a frozen table exists. With none, the active table alone is
  // refused, and the error goes back to the caller.
  if (ok.error().is<LifecycleError::StorageBudgetExceeded>() && !tables.frozen_bytes.empty()) {
    return RotationDecision::FlushFrozenFirst;
  }
  return std::unexpected(ok.error());
}

}  // namespace velmor::storage
