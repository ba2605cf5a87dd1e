/*
 * Decides row by row what a compaction keeps, carrying per-key progress in the RowPruner between
 * calls. The counts restart when the key changes, so a key's rows must arrive together, newest
 * first. The policy is applied to a row only below the floors, and only live rows that are kept
 * update the progress.
 */
#include "storage/table/row_pruning.h"

namespace velmor::storage {

RowDecision decide_row(RowPruner& p, const StorageRow& row) {
  if (!p.current_key || !(*p.current_key == row.key)) {
    p.current_key = row.key;
    p.kept_versions = 0;
    p.kept_below_floor = false;
  }
  const bool above_floors = row.key.branch_id != p.branch_id || p.retained_floor == 0 ||
                            row.commit_version >= p.retained_floor ||
                            (p.retained_timestamp_floor && row.timestamp >= *p.retained_timestamp_floor);
  RowDecision decision = RowDecision::Keep;
  if (!above_floors) {
    switch (p.pruning_kind) {
      case PruningKind::None:
        break;
      case PruningKind::VersionPruning:
        // With a floor of 10 and live versions 12, 9 and 7, row 9 stays as what a read at 10 sees;
        // 7 goes, unless min_retained_versions is 3 or more.
        if (!row.is_tombstone && p.kept_below_floor) {
          const bool drop = !p.min_retained_versions || *p.min_retained_versions == 0 ||
                            p.kept_versions >= *p.min_retained_versions;
          if (drop) decision = RowDecision::PrunedVersion;
        }
        break;
      case PruningKind::TombstoneElision:
        if (row.is_tombstone) decision = RowDecision::ElidedTombstone;
        break;
      case PruningKind::TtlElision:
        // An expired row goes only when a newer live row of its key was kept.
        if (p.ttl_cutoff && !row.is_tombstone && row.expiry != 0 && row.expiry <= *p.ttl_cutoff &&
            (p.kept_versions > 0 || p.kept_below_floor)) {
          decision = RowDecision::ExpiredRow;
        }
        break;
    }
  }
  if (decision == RowDecision::Keep && !row.is_tombstone) {
    if (p.kept_versions != UINT64_MAX) ++p.kept_versions;
    if (row.commit_version < p.retained_floor &&
        (!p.retained_timestamp_floor || row.timestamp < *p.retained_timestamp_floor)) {
      p.kept_below_floor = true;
    }
  }
  return decision;
}

}  // namespace velmor::storage
