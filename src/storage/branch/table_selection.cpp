/*
 * Picks one winner from a list in two independent, stateless folds: the run of adjacent tables
 * whose merge saves the most tables, and the next retention lane task. Both scan their candidates
 * and replace the current best only with a strictly better one, so the first met wins a tie.
 */
#include "storage/branch/table_selection.h"

#include <tuple>

#include "core/saturating.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {

// With a target of 100 and tables of 30, 40 and 90 bytes, the first two make 70 bytes and one
// output, saving 1. The last two make 130 bytes and two outputs, saving none. All three make 160
// bytes and two outputs, also saving 1, and win on bytes.
std::optional<CompactionWindow> select_compaction_window(std::span<const WindowTable> tables,
                                                         std::uint64_t target_bytes) {
  if (tables.size() < 2 || target_bytes == 0) return std::nullopt;
  std::optional<CompactionWindow> best;
  const std::size_t longest = std::min<std::size_t>(tables.size(), 4);
  for (std::size_t length = 2; length <= longest; ++length) {
    for (std::size_t start = 0; start + length <= tables.size(); ++start) {
      std::uint64_t bytes = 0;
      std::uint64_t rows = 0;
      for (std::size_t i = start; i < start + length; ++i) {
        bytes = saturating_add(bytes, tables[i].byte_count);
        rows = saturating_add(rows, tables[i].row_count);
      }
      if (bytes == 0) continue;
      // Rounds up by quotient and remainder, because adding target_bytes - 1 first could overflow
      // when the byte sum has saturated.
      std::uint64_t outputs = bytes / target_bytes + (bytes % target_bytes != 0 ? 1 : 0);
      outputs = std::max<std::uint64_t>(outputs, 1);
      // Also keeps the unsigned `length - outputs` below from wrapping.
      if (outputs >= length) continue;
      const CompactionWindow candidate{start, length, length - outputs, bytes, rows};
      // Larger saving, then bytes, rows, length; an earlier start wins ties
      // because it is met first and only a strictly better window replaces it.
      const auto rank = [](const CompactionWindow& w) { return std::tuple(w.tables_saved, w.bytes, w.rows, w.length); };
      if (!best || rank(candidate) > rank(*best)) best = candidate;
    }
  }
  return best;
}

std::optional<RetentionLaneChoice> select_retention_lane_task(std::span<const PendingMaintenanceTask> queue,
                                                              std::optional<RetentionLaneChoice> initial) {
  return select_retention_lane_task(queue, queue, initial);
}

std::optional<RetentionLaneChoice> select_retention_lane_task(std::span<const PendingMaintenanceTask> pending,
                                                              std::span<const PendingMaintenanceTask> running,
                                                              std::optional<RetentionLaneChoice> initial) {
  for (const auto& task : running) {
    // The flag is tested as well as the lane, so this list may also hold waiting tasks, as it does
    // when one queue is passed for both.
    if (task.running && maintenance_lane(task.request.kind) == kRetentionLane) return initial;
  }
  std::optional<RetentionLaneChoice> choice = initial;
  for (std::size_t position = 0; position < pending.size(); ++position) {
    const auto& task = pending[position];
    if (task.running) continue;
    if (task.request.kind != MaintenanceTaskKind::SnapshotPruning && task.request.kind != MaintenanceTaskKind::Retention) {
      continue;
    }
    // Pairs compare priority first: (1, 9) beats (2, 3), and sequence only settles equal
    // priorities.
    const auto key = std::pair(task.request.priority, task.sequence);
    if (!choice || key < std::pair(choice->priority, choice->sequence)) {
      // `position` and `task` refer into `pending`, so they go stale once that storage changes.
      choice = RetentionLaneChoice{task.request.priority, task.sequence, position, &task};
    }
  }
  return choice;
}

}  // namespace velmor::storage
