#pragma once
// What a commit costs the in-memory pools before it is admitted, and whether
// the rotation of the active table that may follow it fits the frozen pool.
// Every check here is pure: it reads table figures and the ledger and
// changes nothing. Overflow anywhere is an error, never a wrap-around.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/budget_ledger.h"

namespace velmor::storage {

// The per-row overhead mutable tables charge on top of key and value.
inline constexpr std::uint64_t kRowOverheadBytes = 177;
// The fixed part of a non-empty commit's estimate.
inline constexpr std::uint64_t kCommitBaseEstimate = 1024;

// InternalKey length + value length + 177, saturating.
std::uint64_t row_byte_estimate(std::uint64_t internal_key_len, std::uint64_t value_len);

std::expected<std::uint64_t, LifecycleError> add_row_byte_estimate(std::uint64_t estimate,
                                                                   std::uint64_t internal_key_len,
                                                                   std::uint64_t value_len);

struct CommitRowSize {
  std::uint64_t internal_key_len = 0;
  std::uint64_t value_len = 0;  // 0 for a deletion marker
};

// 0 for no rows; otherwise 1024 plus every row's estimate.
std::expected<std::uint64_t, LifecycleError> estimate_commit_bytes(std::span<const CommitRowSize> rows);

// The table figures of one branch that the rotation checks read.
struct BranchTableFigures {
  std::uint64_t active_rows = 0;
  std::uint64_t active_bytes = 0;
  std::vector<std::uint64_t> frozen_bytes;  // one entry per frozen table
  std::uint64_t max_frozen_tables = 0;
  std::uint64_t active_rotation_bytes = 0;
};

// True when the rotation that would follow a commit of `estimate` bytes
// overflows the frozen pool.
std::expected<bool, LifecycleError> check_commit_and_rotation_budget(const StorageBudgetLedger& ledger,
                                                                     std::uint64_t estimate,
                                                                     const BranchTableFigures& tables);

// Whether freezing the active table now fits the frozen pool.
std::expected<void, LifecycleError> check_rotation_budget(const StorageBudgetLedger& ledger,
                                                          const BranchTableFigures& tables);

enum class RotationDecision : std::uint8_t { RotateNow = 0, FlushFrozenFirst = 1 };

std::expected<RotationDecision, LifecycleError> classify_rotation_budget(const StorageBudgetLedger& ledger,
                                                                         const BranchTableFigures& tables);

}  // namespace velmor::storage
