#pragma once
// Folds over a branch's tables and over the maintenance queue: the window of
// tables compaction merges, the newest table version at or below a bound,
// and the next task of the retention lane.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "storage/format/table_manifest.h"
#include "storage/lifecycle/maintenance_queue.h"

namespace velmor::storage {

// What the window fold reads of a table.
struct WindowTable {
  std::uint64_t byte_count = 0;
  std::uint64_t row_count = 0;
};

struct CompactionWindow {
  std::size_t start = 0;
  std::size_t length = 0;
  std::uint64_t tables_saved = 0;
  std::uint64_t bytes = 0;
  std::uint64_t rows = 0;
  bool operator==(const CompactionWindow&) const = default;
};

// Among windows of 2 to 4 consecutive tables whose output (bytes / target,
// rounded up, at least 1) is smaller than the window, the one saving the most
// tables; ties to larger bytes, larger rows, longer window, earlier start.
// `target_bytes` is never 0 (level targets are at least 1 MiB).
std::optional<CompactionWindow> select_compaction_window(std::span<const WindowTable> tables,
                                                         std::uint64_t target_bytes);

// Starting at `first_layer`, over every layer whose state byte is below 2:
// the layer's version bound (lowered to `bound` when given) caps each table
// whose lowest version is at or below it; the result is the largest of
// `initial` and every capped highest version. Layers carry `fork_version`,
// `status` and `levels`; tables carry `commit_min` and `commit_max`.
template <class Layers>
std::uint64_t newest_table_version_at_or_below(const Layers& layers, std::size_t first_layer,
                                               std::optional<std::uint64_t> bound, std::uint64_t initial) {
  std::uint64_t newest = initial;
  for (std::size_t i = first_layer; i < layers.size(); ++i) {
    const auto& layer = layers[i];
    if (layer.status == InheritedLayerStatus::Inactive || layer.status == InheritedLayerStatus::Unavailable) {
      continue;
    }
    const std::uint64_t cap = bound ? std::min<std::uint64_t>(layer.fork_version, *bound) : layer.fork_version;
    for (const auto& level : layer.levels) {
      for (const auto& table : level) {
        if (table.commit_min <= cap) newest = std::max(newest, std::min(cap, table.commit_max));
      }
    }
  }
  return newest;
}

// The retention lane's pick: a pending task of kind snapshot_pruning or
// retention with a strictly smaller (priority, sequence) than the current
// choice, which starts as `initial`; while any task of the lane (lane 4) is
// running, `initial` stands.
struct RetentionLaneChoice {
  std::uint8_t priority = 0;
  std::uint64_t sequence = 0;
  std::size_t position = 0;
  const PendingMaintenanceTask* task = nullptr;
};
std::optional<RetentionLaneChoice> select_retention_lane_task(std::span<const PendingMaintenanceTask> pending,
                                                              std::span<const PendingMaintenanceTask> running,
                                                              std::optional<RetentionLaneChoice> initial);
// The same over one list holding both, told apart by their running flag.
std::optional<RetentionLaneChoice> select_retention_lane_task(std::span<const PendingMaintenanceTask> queue,
                                                              std::optional<RetentionLaneChoice> initial);

}  // namespace velmor::storage
