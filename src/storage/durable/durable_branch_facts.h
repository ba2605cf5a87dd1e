#pragma once
// Branch facts and the write throttle's adaptation to the compaction backlog.
//
// Every branch's facts (its table lists and counters) are published as a
// shared immutable snapshot for readers outside the write path. After every
// change of the branch set and after maintenance passes, the durable runtime
// refreshes them all and, with the write throttle enabled, recomputes the
// compaction debt of its worst branch and the rate the throttle refills at:
// full speed below 20 level-0 tables, falling quadratically to the minimum
// rate at 34. A writer that outruns compaction is thus slowed before level 0
// piles up far enough to block its commits.
//
// Everything here runs under the runtime mutex and never fails.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/branch_registry.h"
#include "storage/cache/cache_runtime.h"

namespace velmor::storage {

struct DurableRuntime;

// The throttle's refill rate for a worst branch with `level_zero_tables`
// tables in level 0, R the maximum rate and r = min(R, minimum rate):
// z < 20 gives R; 20 <= z <= 33 gives r + (R - r) * (34 - z)^2 / 196
// (128-bit, rounding down, the addition saturating); z >= 34 gives r.
std::uint64_t write_throttle_rate_for(std::uint64_t level_zero_tables, std::uint64_t max_rate,
                                      std::uint64_t min_rate);

// One branch's compaction debt: the bytes of level 0 plus how far the deeper
// levels' excess over their targets passes an eighth of the memory budget.
// `level_bytes` is level 0 first; `targets` the levels' targets.
std::uint64_t branch_compaction_debt(std::span<const std::uint64_t> level_bytes,
                                     std::span<const std::uint64_t> targets, std::uint64_t budget_total);

// The branch that sets the throttle: the greatest debt, ties to the larger
// level-0 table count, then to the first branch visited (registry order).
// `visited` is false when no live branch could be read.
struct ThrottleFacts {
  std::uint64_t debt = 0;
  std::uint64_t level_zero_tables = 0;
  bool visited = false;
  std::optional<BranchId> branch;
};
ThrottleFacts worst_branch_throttle_facts(const BranchRegistry& registry, std::uint64_t budget_total);

// Refreshes one branch's facts snapshot; an unknown, deleted or checked-out
// branch is skipped.
void publish_branch_facts(CacheRuntime& core, const BranchId& branch);

// Refreshes every live branch's facts and, with the throttle enabled, the
// throttle's compaction debt and refill rate from the worst branch.
void refresh_all_branch_facts(DurableRuntime& durable, CacheRuntime& core);

// After a change to one branch only (created, forked, cleared, deleted): that
// branch's facts, then the throttle as above. The other branches' facts did
// not move, and republishing each of them would make a branch operation cost
// more the more branches the database holds.
void refresh_branch_facts_after_change(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch);

// A branch's table lists as its read view sees them, and its row totals;
// `missing` for an unknown, deleted or checked-out branch.
struct BranchTableSummary {
  std::vector<std::uint64_t> level_tables;      // tables per own level, level 0 first
  std::vector<std::uint64_t> inherited_tables;  // tables per inherited layer, nearest first
  std::uint64_t rows_with_value = 0;
  std::uint64_t tombstones = 0;
  bool missing = true;
};
BranchTableSummary branch_table_summary(const BranchRegistry& registry, const BranchId& branch);

}  // namespace velmor::storage
