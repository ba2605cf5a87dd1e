/*
 * Decides whether the rows of one commit still fit in memory before they are inserted. Row sizes
 * are summed into an estimate, the estimate is added to the active table's bytes, and that
 * projected total is tested against one of two pools, depending on whether the insert would
 * trigger a rotation. The forms that take a branch state gather the sizes and table figures
 * themselves and end in the same test as the forms that take ready figures. A refusal carries the
 * pool, the amounts requested and in use, the limits and a reason.
 */
#include "storage/commit/commit_rows_budget.h"

#include <limits>
#include <vector>

#include "core/saturating.h"
#include "storage/table/mutable_table.h"

namespace velmor::storage {
namespace {

// Refusals of the active pool, and the one raised while the existing frozen tables are summed,
// pass zero counts and no count limit, because the number of tables plays no part in them.
LifecycleError refusal(BudgetPool pool, std::uint64_t requested_bytes, std::uint64_t used_bytes,
                       std::uint64_t limit_bytes, std::uint64_t requested_count, std::uint64_t used_count,
                       std::optional<std::uint64_t> limit_count, StaticText reason) {
  return LifecycleError::StorageBudgetExceeded{pool,           requested_bytes, used_bytes,  limit_bytes,
                                               requested_count, used_count,     limit_count, reason};
}

}  // namespace

std::expected<void, LifecycleError> check_rows_against_budget(std::span<const CommitRowSize> rows,
                                                              const CommitRowsBudgetFigures& f) {
  // 1. The rows' estimate.
  std::uint64_t estimate = 0;
  // With no rows the estimate stays 0 and the tables are judged as they stand: an active table
  // already at its rotation size still takes the rotation path.
  for (const auto& row : rows) {
    auto next = add_row_byte_estimate(estimate, row.internal_key_len, row.value_len);
    if (!next) return std::unexpected(std::move(next.error()));
    estimate = *next;
  }

  // 2. The active table after the commit.
  std::uint64_t projected = 0;
  if (add_overflows(f.active_bytes, estimate, projected)) {
    return std::unexpected(refusal(BudgetPool::ActiveMutable, estimate, f.active_bytes, f.active_mutable_bytes, 0, 0,
                                   std::nullopt, "active mutable byte accounting overflowed"));
  }

  // 3. The rotation that inserting the rows would trigger.
  const std::uint64_t frozen_count = f.frozen_bytes.size();
  // Reaching the rotation size is enough. With a rotation size of 100 and 90 active bytes, an
  // estimate of 10 rotates and an estimate of 9 does not. A branch whose frozen list is at its own
  // limit does not rotate, however large projected is, so the active pool judges the commit
  // instead.
  const bool rotation_due = projected >= f.active_rotation_bytes && frozen_count < f.branch_max_frozen_tables;

  // 4. No rotation: the active pool alone decides.
  if (!rotation_due) {
    // A commit that rotates never comes here: its projected size may exceed the active pool's
    // limit and is held against the frozen pool alone.
    if (projected <= f.active_mutable_bytes) return {};
    return std::unexpected(refusal(BudgetPool::ActiveMutable, estimate, f.active_bytes, f.active_mutable_bytes, 0, 0,
                                   std::nullopt, "commit would exceed active mutable storage budget"));
  }

  // 5. Rotation: the whole projected table moves into the frozen set.
  std::uint64_t frozen_sum = 0;
  for (const std::uint64_t bytes : f.frozen_bytes) {
    std::uint64_t next = 0;
    // An overflow here comes from tables that are already frozen, before the commit is added. The
    // refusal therefore names the table being summed as the request and the largest 64-bit value
    // as the limit, not the pool's own.
    if (add_overflows(frozen_sum, bytes, next)) {
      return std::unexpected(refusal(BudgetPool::FrozenMutable, bytes, frozen_sum, UINT64_MAX, 0, 0, std::nullopt,
                                     "frozen byte accounting overflowed"));
    }
    frozen_sum = next;
  }
  const std::optional<std::uint64_t> count_limit = f.budget_max_frozen_tables;
  std::uint64_t frozen_after = 0;
  if (add_overflows(frozen_sum, projected, frozen_after)) {
    return std::unexpected(refusal(BudgetPool::FrozenMutable, projected, frozen_sum, f.frozen_mutable_bytes, 1,
                                   frozen_count, count_limit, "budget byte accounting overflow"));
  }
  std::uint64_t count_after = 0;
  if (add_overflows(frozen_count, 1, count_after)) {
    return std::unexpected(refusal(BudgetPool::FrozenMutable, projected, frozen_sum, f.frozen_mutable_bytes, 1,
                                   frozen_count, count_limit, "budget count accounting overflow"));
  }
  // Waives the byte limit only, and only while no table is frozen. With a frozen pool of 300 bytes
  // and a projected 400, the flag lets the commit through, but a budget of 0 frozen tables still
  // refuses it because count_after is 1. With one frozen table of 50 bytes, a projected 260 makes
  // 310 and is refused whatever the flag says.
  const bool lone = f.admit_lone_oversized_table && frozen_count == 0;
  if ((frozen_after > f.frozen_mutable_bytes && !lone) || count_after > f.budget_max_frozen_tables) {
    return std::unexpected(refusal(BudgetPool::FrozenMutable, projected, frozen_sum, f.frozen_mutable_bytes, 1,
                                   frozen_count, count_limit,
                                   "rotation after commit would exceed frozen mutable storage budget"));
  }
  return {};
}

std::expected<void, CommitRuntimeError> check_commit_rows_budget(std::span<const CommitRowSize> rows,
                                                                 const CommitRowsBudgetFigures& figures) {
  auto checked = check_rows_against_budget(rows, figures);
  if (checked) return {};
  return std::unexpected(CommitRuntimeError::LowerLayer{CommitLowerLayer::StorageBudget,
                                                        "storage budget rejected commit rows",
                                                        share_error(std::move(checked.error()))});
}

std::expected<void, LifecycleError> check_row_sizes_for_branch(const BranchState& state,
                                                               std::span<const CommitRowSize> sizes,
                                                               const StorageBudget& budget,
                                                               bool admit_lone_oversized_table) {
  // A branch has few frozen tables (none between rotations).
  constexpr std::size_t kInline = 8;
  std::array<std::uint64_t, kInline> inline_bytes{};
  std::vector<std::uint64_t> heap_bytes;
  std::span<const std::uint64_t> frozen_bytes;
  // The span only views one of the two local buffers, so both are declared outside the branches
  // and live until the check has returned. It covers just the filled slots: the unused zero slots
  // would otherwise count as frozen tables and could suppress a rotation.
  if (state.frozen.size() <= kInline) {
    for (std::size_t i = 0; i < state.frozen.size(); ++i) inline_bytes[i] = state.frozen[i].facts.byte_total;
    frozen_bytes = std::span<const std::uint64_t>(inline_bytes.data(), state.frozen.size());
  } else {
    heap_bytes.reserve(state.frozen.size());
    for (const auto& table : state.frozen) heap_bytes.push_back(table.facts.byte_total);
    frozen_bytes = heap_bytes;
  }
  const CommitRowsBudgetFigures figures{
      .active_bytes = table_source_counts(state.active).byte_total,
      .frozen_bytes = frozen_bytes,
      .active_rotation_bytes = state.config.active_rotation_bytes,
      .branch_max_frozen_tables = state.config.max_frozen_tables,
      .active_mutable_bytes = budget.active_mutable_bytes,
      .frozen_mutable_bytes = budget.frozen_mutable_bytes,
      .budget_max_frozen_tables = budget.max_frozen_tables,
      .admit_lone_oversized_table = admit_lone_oversized_table,
  };
  return check_rows_against_budget(sizes, figures);
}

std::expected<void, CommitRuntimeError> check_commit_rows_budget(const BranchState& state,
                                                                 std::span<const StorageRow> rows,
                                                                 const StorageBudget& budget,
                                                                 bool admit_lone_oversized_table) {
  // The internal key's length is what the table charges: the physical key and its version suffix.
  auto checked = with_commit_row_sizes(
      rows, [](const StorageRow& row) { return CommitRowSize{encoded_physical_key_size(row.key) + 8, row.value.size()}; },
      [&](std::span<const CommitRowSize> sizes) {
        // The sizes may sit on the helper's stack, so the test runs inside the callback and only
        // its result leaves. A row with a 20-byte physical key and a 100-byte value arrives here
        // as 28 and 100.
        return check_row_sizes_for_branch(state, sizes, budget, admit_lone_oversized_table);
      });
  if (checked) return {};
  return std::unexpected(CommitRuntimeError::LowerLayer{CommitLowerLayer::StorageBudget,
                                                        "storage budget rejected commit rows",
                                                        share_error(std::move(checked.error()))});
}

}  // namespace velmor::storage
