#pragma once
// BranchState: everything storage holds for one branch: the active mutable
// table, the frozen tables awaiting flush (newest first), the branch's own
// level tables, the layers it inherits from the branch it was forked from,
// its derived facts and its commit timeline index.
//
// A state is owned by the branch registry and changed only by the holder of
// the runtime's exclusive access (or by a write group that checked it out).
// Copying a state shares its tables and its timeline index.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/read/read_view.h"
#include "storage/branch/rewrite_pressure.h"
#include "storage/read/timeline_index.h"
#include "storage/table/mutable_table.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

struct BranchRuntimeConfig {
  std::uint64_t max_level_count = 8;
  std::uint64_t max_inherited_layers = 64;
  std::uint64_t max_frozen_tables = 32;
  std::uint64_t active_rotation_bytes = 64ull << 20;
  // The database's retained-history window (none: every version is kept).
  // Compactions prune to it; the picker scores the versions it lets go.
  std::optional<std::uint64_t> retained_history_window;
};

// InvalidConfig {field, reason}: zero limits ("must be nonzero"), more than
// 256 levels ("must fit in BranchLevel").
std::expected<void, BranchRuntimeError> validate_branch_runtime_config(const BranchRuntimeConfig& config);

struct BranchState {
  BranchId branch_id;
  BranchRuntimeConfig config;
  MutableTable active;
  std::vector<FrozenTable> frozen;  // newest first
  std::uint64_t frozen_byte_total = 0;
  BranchLevels levels;
  std::vector<InheritedLayer> inherited;  // nearest first
  std::optional<std::uint64_t> max_commit_version;
  std::optional<std::uint64_t> timestamp_min;
  std::optional<std::uint64_t> timestamp_max;
  std::array<std::uint64_t, 2> row_counters{};  // [0] rows with a value, [1] tombstones
  std::optional<std::uint64_t> retained_floor;
  TimestampFloor timeline_coverage;  // flag 0 unknown, 1 complete, 2 pruned at a timestamp
  std::shared_ptr<TimelineIndex> timeline;
  // Counter for naming tables the branch builds for itself.
  std::uint64_t next_table_ordinal = 0;
  // Per level, the last physical key a level compaction pushed down (absent:
  // start at the level's first table), so levels are compacted round-robin.
  std::vector<std::optional<Bytes>> compaction_cursors;
  // The level rewrite pressure the admission last graded (see
  // graded_rewrite_pressure); it carries its inputs, so a copy stays right.
  mutable LevelPressureMemo level_pressure_memo;
};

// An empty state: new active table, no tables, no facts, a new (incomplete)
// timeline index.
BranchState new_branch_state(const BranchId& branch_id, const BranchRuntimeConfig& config);
BranchState clone_branch_state(const BranchState& state);
std::uint64_t owned_table_count(const BranchState& state);

}  // namespace velmor::storage
