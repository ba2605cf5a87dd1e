#pragma once
// The reclaim section of a durable runtime's footprint: where the database's
// bytes lie (ReclaimAudit) and the maintenance queue's reclaim statistics with
// that audit around them (ReclaimReport). Plain figures; a figure that could
// not be established is absent.

#include <cstdint>
#include <optional>

#include "storage/lifecycle/maintenance_pass_report.h"

namespace velmor::storage {

// Where a durable database's bytes lie; a figure that could not be
// established is absent. The engine hands these up unchanged.
struct DurableByteFigures {
  std::uint64_t live_table_objects = 0;
  std::uint64_t live_table_bytes = 0;
  std::optional<std::uint64_t> wal_retained_bytes;
  std::optional<std::uint64_t> wal_active_bytes;
  std::optional<std::uint64_t> wal_retained_segments;
  std::optional<std::uint64_t> wal_retention_watermark;
  std::optional<std::uint64_t> unreferenced_objects;
  std::optional<std::uint64_t> unreferenced_bytes;
  std::optional<std::uint64_t> quarantined_objects;
  std::optional<std::uint64_t> quarantined_bytes;
  std::optional<std::uint64_t> snapshot_objects;
  std::optional<std::uint64_t> snapshot_bytes;
  std::optional<std::uint64_t> superseded_snapshots;
  std::optional<std::uint64_t> superseded_snapshot_bytes;
  std::optional<std::uint64_t> timeline_segment_objects;
  std::optional<std::uint64_t> timeline_segment_bytes;
  std::optional<std::uint64_t> superseded_timeline_segments;
  std::optional<std::uint64_t> superseded_timeline_segment_bytes;
  std::optional<std::uint64_t> wal_reclaimable_bytes;
  std::optional<std::uint64_t> wal_tail_bytes;
};

struct ReclaimAudit : DurableByteFigures {
  bool audit = false;  // the detailed audit was asked for
};

// The reclaim section of a durable runtime's footprint: the maintenance
// queue's reclaim statistics with the audit around them.
struct ReclaimReport : ReclaimStats {
  ReclaimAudit audit;
  std::optional<std::uint64_t> pending_reclaim_tasks;
  std::optional<std::uint64_t> quarantined_objects;
  std::optional<std::uint64_t> quarantined_bytes;
  bool incomplete = true;  // the detailed audit was not asked for or did not complete
};

}  // namespace velmor::storage
