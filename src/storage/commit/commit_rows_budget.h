#pragma once
// The memory admission test of a commit's rows: before any row is applied,
// estimate what the rows add to the branch's active table, predict whether
// inserting them rotates the active table into the frozen set, and test the
// outcome against the active_mutable or the frozen_mutable pool. It only
// reads: nothing is charged to the budget, so an admitted commit reserves
// nothing and the next one is tested against the tables as they are then.
// All limits are inclusive; every addition is checked.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "storage/branch/branch_state.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/commit_byte_estimate.h"
#include "storage/lifecycle/storage_budget.h"
#include "storage/keys/storage_row.h"

namespace velmor::storage {

// What the test reads of the committing branch and of the budget.
struct CommitRowsBudgetFigures {
  std::uint64_t active_bytes = 0;                 // byte total of the active table now
  std::span<const std::uint64_t> frozen_bytes;    // byte total of each frozen table, list order
  std::uint64_t active_rotation_bytes = 0;        // the branch's rotation size
  std::uint64_t branch_max_frozen_tables = 0;     // the branch's own frozen limit
  std::uint64_t active_mutable_bytes = 0;         // budget: active pool bytes
  std::uint64_t frozen_mutable_bytes = 0;         // budget: frozen pool bytes
  std::uint32_t budget_max_frozen_tables = 0;     // budget: frozen pool count
  // A durable runtime takes a commit larger than its frozen pool once the
  // branch has no frozen table left: the table it rotates into is written
  // out at once, and refusing it would refuse a valid command for good. The
  // in-memory runtime has nowhere to write it and refuses.
  bool admit_lone_oversized_table = false;
};

// Calls `use` with the sizes `size_of` gives each of `items`. A commit of a
// few rows (nearly every one) keeps its sizes on the stack: the budget tests
// run on every commit and need no allocation of their own.
template <class Items, class SizeOf, class Use>
decltype(auto) with_commit_row_sizes(const Items& items, SizeOf&& size_of, Use&& use) {
  constexpr std::size_t kInline = 8;
  if (items.size() <= kInline) {
    std::array<CommitRowSize, kInline> sizes{};
    std::size_t n = 0;
    for (const auto& item : items) sizes[n++] = size_of(item);
    return use(std::span<const CommitRowSize>(sizes.data(), n));
  }
  std::vector<CommitRowSize> sizes;
  sizes.reserve(items.size());
  for (const auto& item : items) sizes.push_back(size_of(item));
  return use(std::span<const CommitRowSize>(sizes));
}

// The refusal is the StorageBudgetExceeded lifecycle error itself.
std::expected<void, LifecycleError> check_rows_against_budget(std::span<const CommitRowSize> rows,
                                                              const CommitRowsBudgetFigures& figures);

// The commit path's form: a refusal becomes LowerLayer {StorageBudget,
// "storage budget rejected commit rows"} with the lifecycle error as source.
std::expected<void, CommitRuntimeError> check_commit_rows_budget(std::span<const CommitRowSize> rows,
                                                                 const CommitRowsBudgetFigures& figures);

// The rows' sizes against a branch state's tables and the runtime's budget.
std::expected<void, LifecycleError> check_row_sizes_for_branch(const BranchState& state,
                                                               std::span<const CommitRowSize> sizes,
                                                               const StorageBudget& budget,
                                                               bool admit_lone_oversized_table = false);

// Over a branch state and the runtime's budget; fits the cache commit
// executor's budget-check slot.
std::expected<void, CommitRuntimeError> check_commit_rows_budget(const BranchState& state,
                                                                 std::span<const StorageRow> rows,
                                                                 const StorageBudget& budget,
                                                                 bool admit_lone_oversized_table = false);

}  // namespace velmor::storage
