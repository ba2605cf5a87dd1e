/*
 * Builds a storage usage report in two tiers. The entry point starts from a baseline report, adds
 * the queue's reclaim statistics and, on request, runs a detailed pass on a copy. That pass walks
 * table reachability, quarantine inventories, the database manifest, snapshots, timeline segments
 * and the WAL, in that order. The manifest step supplies the live snapshot id and the commit
 * watermark against which the later steps judge what is superseded or reclaimable. The copy
 * replaces the report only when the whole pass succeeds.
 */
#include "storage/keys/byte_order.h"
#include "core/saturating.h"
#include "storage/reclaim/reclaim_audit.h"

#include <algorithm>
#include <set>

#include "storage/names/object_layout.h"
#include "storage/cache/cache_runtime.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/checkpoint/retention.h"
#include "storage/durable/durable_runtime.h"
#include "storage/manifest/database_manifest_service.h"
#include "storage/reclaim/quarantine_store.h"
#include "storage/reclaim/table_reachability.h"
#include "storage/wal/wal_truncation.h"

namespace velmor::storage {
namespace {

// Takes the higher of the two commit bounds the manifest can carry. With a snapshot watermark of
// 40 and a flush through 55 the result is 55. A snapshot watermark counts only when a snapshot id
// accompanies it, and with neither bound the result is empty.
std::optional<std::uint64_t> retention_watermark(const DatabaseManifest& manifest) {
  std::optional<std::uint64_t> out;
  if (manifest.snapshot_id && manifest.snapshot_watermark) out = manifest.snapshot_watermark;
  if (manifest.flushed_through_commit_id) {
    out = out ? std::max(*out, *manifest.flushed_through_commit_id) : *manifest.flushed_through_commit_id;
  }
  return out;
}

// Object sizes by metadata; a failure abandons the detailed audit.
std::optional<std::uint64_t> size_of(const ObjectBackend& backend, const ObjectName& name) {
  auto metadata = backend.object_metadata(name);
  if (!metadata) return std::nullopt;
  return metadata->size_bytes;
}

// The detailed part; false when a step could not be established.
bool detailed_audit(DurableRuntime& durable, const CacheRuntime& core, ReclaimReport& report) {
  ReclaimAudit& audit = report.audit;
  ObjectBackend& backend = *durable.backend;
  auto reachability = collect_table_reachability(durable, core);
  if (!reachability) return false;
  // Totals gather in locals and reach the report only after the last step that can fail, so an
  // early return leaves it as it was passed in.
  std::uint64_t live_objects = 0, live_bytes = 0, unreferenced_objects = 0, unreferenced_bytes = 0;
  for (const auto& object : reachability->objects) {
    if (object.classification == ObjectDisposition::Unreachable) {
      unreferenced_objects += 1;
      unreferenced_bytes = saturating_add(unreferenced_bytes, object.size_bytes);
    } else {
      // Every disposition other than Unreachable counts as live.
      live_objects += 1;
      live_bytes = saturating_add(live_bytes, object.size_bytes);
    }
  }

  std::uint64_t quarantined_objects = 0, quarantined_bytes = 0;
  // The set keeps the seeded branch from being counted twice when the registry lists it as well.
  std::set<BranchId> branches{core.seeded_branch};
  for (const BranchDescriptor& d : list_branch_descriptors(core.registry, true)) branches.insert(d.branch_id);
  for (const BranchId& branch : branches) {
    auto loaded = load_quarantine_inventory(backend, branch, durable.database_id, durable.plan.codec_id);
    if (!loaded) return false;
    for (const auto& e : loaded->inventory.entries) {
      quarantined_objects += 1;
      quarantined_bytes = saturating_add(quarantined_bytes, e.byte_count);
    }
  }

  auto manifest = read_database_manifest(backend);
  if (!manifest) return false;
  std::optional<std::uint64_t> live_snapshot;
  std::optional<std::uint64_t> watermark;
  // A manifest that reads successfully but is absent is no failure: both values stay empty, so no
  // snapshot or segment counts as superseded and no WAL as reclaimable.
  if (*manifest) {
    live_snapshot = (*manifest)->snapshot_id;
    watermark = retention_watermark(**manifest);
  }

  auto snapshots = list_snapshot_ids(backend);
  if (!snapshots) return false;
  std::uint64_t snapshot_objects = 0, snapshot_bytes = 0, superseded = 0, superseded_bytes = 0;
  for (std::uint64_t id : *snapshots) {
    auto name = snapshot_object_name(id);
    if (!name) return false;
    auto size = size_of(backend, *name);
    if (!size) return false;
    snapshot_objects += 1;
    snapshot_bytes = saturating_add(snapshot_bytes, *size);
    // With snapshots 3, 5 and 7 and live snapshot 5, only 3 is superseded; 7 still adds to the
    // snapshot totals.
    if (live_snapshot && id < *live_snapshot) {
      superseded += 1;
      superseded_bytes = saturating_add(superseded_bytes, *size);
    }
  }

  // A checkpoint names again the segments earlier ones sealed: a segment is
  // superseded once the live snapshot no longer names it. With its
  // references unreadable, every segment an earlier snapshot sealed counts.
  std::optional<std::vector<TimelineSegmentKey>> live_refs;
  if (live_snapshot) {
    if (auto refs = live_timeline_segment_refs(backend, live_snapshot)) live_refs = std::move(*refs);
  }
  auto segments = list_timeline_segment_objects(backend);
  if (!segments) return false;
  std::uint64_t segment_objects = 0, segment_bytes = 0, superseded_segments = 0, superseded_segment_bytes = 0;
  for (const auto& segment : *segments) {
    auto size = size_of(backend, segment.object);
    if (!size) return false;
    segment_objects += 1;
    segment_bytes = saturating_add(segment_bytes, *size);
    // The binary search relies on the references being sorted in the key's own order.
    const bool named = live_refs && std::binary_search(live_refs->begin(), live_refs->end(),
                                                       TimelineSegmentKey{segment.sealing_snapshot_id, segment.ordinal});
    // With live snapshot 9, a segment sealed by snapshot 4 is superseded unless 9 still names it;
    // one sealed by 9 or later is not, named or not.
    if (live_snapshot && segment.sealing_snapshot_id < *live_snapshot && !named) {
      superseded_segments += 1;
      superseded_segment_bytes = saturating_add(superseded_segment_bytes, *size);
    }
  }

  auto wal = durable.wal->with_service([](WalService& service) { return collect_wal_audit_entries(service); });
  if (!wal) return false;
  std::uint64_t reclaimable = 0, tail = 0;
  for (std::size_t i = 0; i < wal->size(); ++i) {
    const WalAuditEntry& e = (*wal)[i];
    const bool sealed = i != 0;  // the active segment comes first
    // With a watermark of 100, a sealed segment whose highest commit is 100 is reclaimable, while
    // one reaching 101 belongs to the tail. The active segment and a segment with no recorded
    // maximum commit go to the tail too, so the two sums together cover every entry.
    if (sealed && watermark && e.max_commit_version && *e.max_commit_version <= *watermark) {
      reclaimable = saturating_add(reclaimable, e.size_bytes);
    } else {
      tail = saturating_add(tail, e.size_bytes);
    }
  }

  if (reachability->complete) {
    audit.live_table_objects = live_objects;
    audit.live_table_bytes = live_bytes;
    audit.unreferenced_objects = unreferenced_objects;
    audit.unreferenced_bytes = unreferenced_bytes;
  }
  // Without a complete proof (a write group held a branch's state while the
  // names were taken) nothing is judged unreferenced, and the live figures
  // stay those of the table catalog: counting every listed object as live
  // would report the sweep's whole backlog as referenced data.
  audit.quarantined_objects = quarantined_objects;
  audit.quarantined_bytes = quarantined_bytes;
  audit.snapshot_objects = snapshot_objects;
  audit.snapshot_bytes = snapshot_bytes;
  audit.superseded_snapshots = superseded;
  audit.superseded_snapshot_bytes = superseded_bytes;
  audit.timeline_segment_objects = segment_objects;
  audit.timeline_segment_bytes = segment_bytes;
  audit.superseded_timeline_segments = superseded_segments;
  audit.superseded_timeline_segment_bytes = superseded_segment_bytes;
  audit.wal_reclaimable_bytes = reclaimable;
  audit.wal_tail_bytes = tail;
  report.quarantined_objects = quarantined_objects;
  report.quarantined_bytes = quarantined_bytes;
  return true;
}

}  // namespace

ReclaimReport collect_reclaim_audit(DurableRuntime& durable, const CacheRuntime& core, bool detailed) {
  ReclaimReport report = collect_reclaim_audit(durable, false);
  report.audit.audit = detailed;
  // Assigns just the base-class part, leaving the members ReclaimReport itself declares as they
  // were.
  static_cast<ReclaimStats&>(report) = core.queue.reclaim_stats();
  report.pending_reclaim_tasks = core.queue.pending_reclaim_task_count();
  // Stays true when no detail was asked for as well as when the detailed pass fails.
  report.incomplete = true;
  if (detailed) {
    ReclaimReport attempt = report;
    if (detailed_audit(durable, core, attempt)) {
      attempt.incomplete = false;
      report = std::move(attempt);
    }
  }
  return report;
}

}  // namespace velmor::storage
