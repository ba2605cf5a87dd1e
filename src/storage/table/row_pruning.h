#pragma once
// The per-row keep-or-drop decision of a compaction that may prune: rows
// stream by in InternalKey order (each key's versions newest first) and each
// gets Keep or a drop with its reason. Rows at or above the retained floors,
// and rows of other branches, are always kept.

#include <cstdint>
#include <optional>

#include "storage/keys/storage_row.h"

namespace velmor::storage {

enum class PruningKind : std::uint8_t { None = 0, VersionPruning = 1, TombstoneElision = 2, TtlElision = 3 };
enum class RowDecision : std::uint8_t { Keep = 0, PrunedVersion = 1, ElidedTombstone = 2, ExpiredRow = 3 };

struct RowPruner {
  // The policy, fixed for one output run.
  BranchId branch_id;
  std::uint64_t retained_floor = 0;  // 0 disables pruning
  std::optional<std::uint64_t> retained_timestamp_floor;
  std::optional<std::uint64_t> ttl_cutoff;
  std::optional<std::uint64_t> min_retained_versions;
  PruningKind pruning_kind = PruningKind::None;
  // Progress, reset at each new physical key.
  std::optional<PhysicalKey> current_key;
  std::uint64_t kept_versions = 0;
  bool kept_below_floor = false;
};

RowDecision decide_row(RowPruner& pruner, const StorageRow& row);

}  // namespace velmor::storage
