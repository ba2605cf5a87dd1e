// The checkpoint of a durable runtime and its install at open.
//
// Every table of this runtime lives in memory (flushed tables go to the
// core's memory object store), so the snapshot carries every row of every
// live branch at the checkpoint version, inherited rows included (rewritten
// to the branch, as a fork copies them): nothing in the snapshot depends on a
// parent's tables, and no inherited layer needs to be materialized first.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <span>
#include <thread>

#include "core/log.h"
#include "core/saturating.h"
#include "core/panic.h"

#include "storage/names/object_layout.h"
#include "storage/branch/apply_rows.h"
#include "storage/branch/branch_lifecycle.h"
#include "storage/table/immutable_table.h"
#include "storage/flush/durable_flush.h"
#include "storage/branch/snapshot_install.h"
#include "storage/cache/cache_runtime.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/checkpoint/checkpoint_recovery.h"
#include "storage/checkpoint/checkpoint_rows.h"
#include "storage/commit/durable_timeline_rows.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/format/snapshot_rows.h"
#include "storage/read/timeline_index.h"
#include "storage/table/memory_arena.h"
#include "storage/table/mutable_table.h"
#include "storage/maintenance/lane_runner.h"
#include "storage/checkpoint/retention.h"
#include "storage/base/outside_heap.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

struct CollectedBranch {
  BranchId branch_id;
  // What the snapshot writes of the branch's timeline: the segments earlier
  // checkpoints sealed are named again, and only the runs of commits since
  // (and the open tail) are copied. None when the timeline is incomplete.
  std::shared_ptr<TimelineIndex> index;
  std::optional<TimelineCheckpointDelta> timeline;
};

// The index keeps a published segment's reference as its version range and
// entry count, with the rest of the stored reference in `detail`: the
// sealing snapshot id, the ordinal and the segment CRC, little-endian.
TimelineSegmentRef index_ref_of(const StoredTimelineSegmentRef& stored) {
  TimelineSegmentRef ref{stored.first_commit_version, stored.last_commit_version, stored.entry_count, {}};
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) ref.detail.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(stored.sealing_snapshot_id, 8);
  put(stored.ordinal, 4);
  put(stored.segment_crc, 4);
  return ref;
}

// None for a reference the index did not get from index_ref_of.
std::optional<StoredTimelineSegmentRef> stored_ref_of(const TimelineSegmentRef& ref) {
  if (ref.detail.size() != 16 || ref.entry_count > UINT32_MAX) return std::nullopt;
  auto get = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{ref.detail[at + static_cast<std::size_t>(i)]} << (8 * i);
    return v;
  };
  StoredTimelineSegmentRef stored;
  stored.sealing_snapshot_id = get(0, 8);
  stored.ordinal = static_cast<std::uint32_t>(get(8, 4));
  stored.segment_crc = static_cast<std::uint32_t>(get(12, 4));
  stored.entry_count = static_cast<std::uint32_t>(ref.entry_count);
  stored.first_commit_version = ref.first_version;
  stored.last_commit_version = ref.last_version;
  return stored;
}

// A run of the timeline as a segment stores it; `entries` is emptied.
std::vector<TimelineSegmentEntry> segment_entries_of(std::vector<TimelineEntry>& entries) {
  std::vector<TimelineSegmentEntry> out;
  reserve_outside_heap(out, entries.size());
  for (const TimelineEntry& e : entries) out.push_back(TimelineSegmentEntry{e.commit_version, e.timestamp, e.instant});
  std::vector<TimelineEntry>().swap(entries);
  return out;
}

// Whether the segment `ref` names holds exactly `entries`: the same count
// and version range, and the CRC of the segment they would be sealed as.
bool segment_holds(const StoredTimelineSegmentRef& ref, std::vector<TimelineEntry> entries) {
  if (entries.empty() || ref.entry_count != entries.size() ||
      ref.first_commit_version != entries.front().commit_version ||
      ref.last_commit_version != entries.back().commit_version) {
    return false;
  }
  auto bytes = encode_timeline_segment(segment_entries_of(entries));
  if (!bytes) return false;
  auto checked = check_timeline_segment_bytes(*bytes);
  return checked && checked->segment_crc == ref.segment_crc;
}

// At open, a branch's index was just built from the live snapshot's
// segments (and perhaps older inline sections): the leading full runs, and
// the tail, whose entries are those of the segment named at their place are
// adopted as sealed, so the first checkpoint after the open names them again
// instead of rewriting the whole timeline. They stay as safe as any reused
// segment: the live snapshot names them until a newer one does. Matching
// stops at the first segment that differs.
//
// `loaded_as_is` says the index holds exactly the entries of `refs`' segments,
// in their order and nothing else (they went whole into an empty index, and
// each segment's CRC was checked against its reference as it loaded): every
// segment then holds its place by construction, and re-encoding a long
// timeline only to compare CRCs would cost an open most of its time.
void adopt_snapshot_segments(TimelineIndex& index, const std::vector<StoredTimelineSegmentRef>& refs,
                             bool loaded_as_is) {
  const std::uint64_t generation = index.generation();
  const std::size_t size = index.size();
  std::vector<TimelineSegmentRef> full;
  std::optional<TimelineSegmentRef> tail;
  std::size_t at = 0;
  for (const StoredTimelineSegmentRef& ref : refs) {
    if (at + ref.entry_count > size) break;
    if (!loaded_as_is) {
      auto entries = timeline_index_positions(index, at, at + ref.entry_count);
      if (!entries || !segment_holds(ref, std::move(*entries))) break;
    }
    if (ref.entry_count == kTimelineChunkEntries) {
      full.push_back(index_ref_of(ref));
      at += ref.entry_count;
      continue;
    }
    if (at + ref.entry_count == size) tail = index_ref_of(ref);
    break;
  }
  if (full.empty() && !tail) return;
  timeline_adopt_published_segments(index, generation, std::move(full), std::move(tail));
}

// One branch's segments as the published snapshot names them, for its index
// to adopt: the full runs, then the open tail.
struct SealedTimeline {
  std::shared_ptr<TimelineIndex> index;
  std::uint64_t generation = 0;
  std::vector<TimelineSegmentRef> full;
  std::optional<TimelineSegmentRef> tail;
};

struct CollectedDelta {
  std::vector<StorageRow> rows;
  std::set<BranchId> flushed;  // branches owning durable tables
  std::vector<CollectedBranch> branches;
};

// A table is durable when its object is in its own branch's published
// reachable set: a table whose manifest staging failed is not, and its rows
// stay in the snapshot (and in the WAL) until a manifest lists it.
bool own_table_is_durable(const TableManifestCatalog& catalog, const BranchId& branch, const TableDescriptor& table) {
  auto found = catalog.identities.find(std::string(table.identity.begin(), table.identity.end()));
  if (found == catalog.identities.end()) return false;
  return table_object_of_known_branch(catalog, branch, found->second.table_object);
}

// What one branch's rows are read from, taken under the mutex: a copy of
// its state (tables are immutable, and the active table is captured at its
// current rows) and the identities of its tables already in table objects.
struct BranchRowSource {
  BranchId branch_id;
  BranchState state;
  std::set<std::string> durable_tables;
};

struct DeltaPlan {
  std::vector<BranchRowSource> sources;  // one per branch of `delta`, in its order
  CollectedDelta delta;                  // its flushed branches and timelines; rows come later
};

// Under the mutex and the commit quiesce: the branches, the sources of their
// rows and their timeline entries up to `version`.
std::expected<DeltaPlan, LifecycleError> plan_delta(DurableRuntime& durable, CacheRuntime& core, std::uint64_t version) {
  DeltaPlan plan;
  for (const BranchDescriptor& descriptor : list_branch_descriptors(core.registry, false)) {
    const BranchRegistryEntry* entry = find_registry_entry(core.registry, descriptor.branch_id);
    if (entry == nullptr || !entry->state) {
      return std::unexpected(L{L::CheckpointPublicationFailed{"branch state unavailable during checkpoint"}});
    }
    const BranchState& live = *entry->state;
    BranchRowSource source{descriptor.branch_id, clone_branch_state(live), {}};
    source.state.active = capture_mutable_table(live.active);
    source.state.timeline.reset();
    for (const auto& level : live.levels) {
      for (const TableDescriptor& table : level) {
        if (!own_table_is_durable(durable.table_catalog, descriptor.branch_id, table)) continue;
        source.durable_tables.emplace(table.identity.begin(), table.identity.end());
        plan.delta.flushed.insert(descriptor.branch_id);
      }
    }
    // A fork whose published manifest lists its inherited layers has its
    // rows before the fork in table objects: the snapshot leaves them out.
    if (core.durable_forks.contains(descriptor.branch_id) &&
        std::all_of(live.inherited.begin(), live.inherited.end(), [&](const InheritedLayer& layer) {
          for (const auto& level : layer.levels) {
            for (const TableDescriptor& table : level) {
              if (!own_table_is_durable(durable.table_catalog, descriptor.branch_id, table)) return false;
            }
          }
          return true;
        })) {
      source.state.inherited.clear();
    }
    CollectedBranch branch{descriptor.branch_id, live.timeline, std::nullopt};
    if (live.timeline) branch.timeline = timeline_checkpoint_delta(*live.timeline, version);
    plan.delta.branches.push_back(std::move(branch));
    plan.sources.push_back(std::move(source));
  }
  return plan;
}

// The payload sizes of the sections that follow the rows, known before a row
// is read: a timeline reference and a branch id are of fixed width.
std::vector<std::uint64_t> trailing_section_payloads(const CollectedDelta& delta) {
  std::vector<std::uint64_t> out;
  std::uint64_t timeline_bytes = 4;
  bool any_group = false;
  for (const CollectedBranch& branch : delta.branches) {
    if (!branch.timeline) continue;
    const TimelineCheckpointDelta& timeline = *branch.timeline;
    const std::uint64_t refs = timeline.reusable.size() + timeline.new_chunks.size() + (timeline.tail ? 1 : 0);
    if (refs == 0) continue;
    any_group = true;
    timeline_bytes = saturating_add(timeline_bytes, saturating_add(20, saturating_mul(refs, 40)));
  }
  if (any_group) out.push_back(timeline_bytes);
  if (!delta.flushed.empty()) out.push_back(4 + 16 * static_cast<std::uint64_t>(delta.flushed.size()));
  return out;
}

std::uint64_t payload_sum(std::span<const std::uint64_t> payloads) {
  std::uint64_t total = 0;
  for (const std::uint64_t bytes : payloads) total = saturating_add(total, bytes);
  return total;
}

// What the read of the rows found: `complete` when every row is in
// `delta.rows`; otherwise the read stopped once the rows' payload passed its
// limit, and `rows_payload_bytes` is the payload of the rows read until then.
struct DeltaRead {
  bool complete = true;
  std::uint64_t rows_payload_bytes = 0;
};

// The rows at or below `version` of every planned branch, outside the tables
// already in table objects.
// Needs no mutex: it reads only the plan's copies. Stops, with the rows
// dropped, once their payload in the snapshot passes `rows_limit`: the
// snapshot would pass its cap too, and a compaction's outputs not yet in a
// published manifest can hold far more rows than a snapshot may.
std::expected<DeltaRead, LifecycleError> read_delta(DeltaPlan& plan, std::uint64_t version, std::uint64_t rows_limit) {
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < plan.sources.size(); ++i) {
    const BranchRowSource& source = plan.sources[i];
    auto within = fork_snapshot_of_branch_within(
        source.state, version, source.branch_id,
        [&](const TableDescriptor& table) {
          return source.durable_tables.contains(std::string(table.identity.begin(), table.identity.end()));
        },
        rows_limit - kept, snapshot_row_payload_bytes);
    if (!within) {
      return std::unexpected(
          lifecycle_lower_layer(LowerLayerKind::BranchRuntime, "branch runtime failed", within.error()));
    }
    kept = saturating_add(kept, within->counted_bytes);
    if (!within->rows) {
      plan.delta.rows.clear();
      plan.sources.clear();
      return DeltaRead{false, kept};
    }
    std::vector<KeyedRow>* const rows = &*within->rows;
    // Two rows of one branch with one internal key would make the snapshot
    // say two things about one version of one key.
    if (auto sorted = check_rows_sorted_by_internal_key(*rows); !sorted) {
      return std::unexpected(
          lifecycle_lower_layer(LowerLayerKind::BranchRuntime, "branch runtime failed", sorted.error()));
    }
    // The row list lives as long as the encode; outside the heaps.
    reserve_outside_heap(plan.delta.rows, plan.delta.rows.size() + rows->size());
    for (KeyedRow& row : *rows) plan.delta.rows.push_back(std::move(row.row));
  }
  plan.sources.clear();
  return DeltaRead{true, kept};
}

}  // namespace

// Rotates the active table of every branch whose tables go to the
// directory and flushes its frozen tables, so their rows leave the snapshot
// for table objects. Failures are left to the checkpoint: rows a flush did
// not make durable stay in the snapshot.
std::expected<std::uint64_t, LifecycleError> plan_next_snapshot_id_at_open(DurableRuntime& durable) {
  // An earlier run may have left a snapshot the manifest never named: the
  // new id goes above every one in the directory.
  auto listed = list_snapshot_ids(*durable.backend);
  if (!listed) {
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "snapshot service failed", std::move(listed.error())));
  }
  std::uint64_t highest = durable.manifest.snapshot_id.value_or(0);
  if (!listed->empty()) highest = std::max(highest, listed->back());
  if (highest == UINT64_MAX) return std::unexpected(L{L::CheckpointPublicationFailed{"checkpoint snapshot id overflow"}});
  durable.checkpoint.set_next_snapshot_id(highest + 1);
  return highest + 1;
}

void flush_branches_for_checkpoint(DurableRuntime& durable, CacheRuntime& core, const MutexRelease* release) {
  for (const BranchDescriptor& descriptor : list_branch_descriptors(core.registry, false)) {
    if (!branch_flushes_durably(core, descriptor.branch_id)) continue;
    BranchRegistryEntry* entry = find_registry_entry(core.registry, descriptor.branch_id);
    if (entry == nullptr || !entry->state) continue;
    if (!table_source_is_empty(entry->state->active)) {
      rotate_active_table(*entry->state);
      if (release != nullptr) cache_branch_state(core, descriptor.branch_id);
    }
    if (entry->state->frozen.empty()) continue;
    if (release == nullptr) {
      (void)flush_durable_branch(durable, core, descriptor.branch_id);
      continue;
    }
    // A background flush's drain: each table written with the mutex
    // released, its manifest left to the staging below.
    (void)flush_durable_branch_unlocked(durable, core, descriptor.branch_id, *release, {});
    (*release)([] { return_free_heap(); });
  }
  // Tables no published manifest lists still count as memory, and their
  // rows would go to the snapshot: staged now, with the mutex released, as
  // is the flush watermark's proof that follows.
  if (release != nullptr && table_manifest_staging_due(durable.flush)) {
    (void)stage_due_table_manifests(durable, core, release);
  }
}

namespace {

std::expected<std::uint64_t, LifecycleError> next_snapshot_id(DurableRuntime& durable) {
  if (durable.checkpoint.next_snapshot_id() == 0) {
    auto planned = plan_next_snapshot_id_at_open(durable);
    if (!planned) return planned;
  }
  return durable.checkpoint.next_snapshot_id();
}

// Deletes the sealed WAL segments the published snapshot covers. With a
// release, the segments are read and deleted with neither the runtime nor
// the WAL mutex held: they are sealed, so commits (which append to the
// active segment) never touch them, and a truncation running beside this
// one only finds some of them gone already, which counts as deleted.
std::expected<WalTruncationReport, LifecycleError> truncate_covered_wal(DurableRuntime& durable, std::uint64_t proof,
                                                                       const MutexRelease* release) {
  if (release == nullptr) {
    return durable.wal->with_service(
        [&](WalService& service) { return truncate_wal_to_retention_proof(service, proof); });
  }
  const WalSealedSegments sealed = durable.wal->with_service([](WalService& service) { return sealed_wal_segments(service); });
  std::optional<std::expected<WalTruncationReport, LifecycleError>> truncated;
  (*release)([&] { truncated.emplace(truncate_sealed_wal_to_retention_proof(sealed, proof)); });
  // Listed again on the next inventory.
  durable.wal->with_service([&](WalService& service) {
    service.inventory_cache.reset();
    if (*truncated) forget_truncated_wal_segments(service, **truncated);
  });
  return std::move(*truncated);
}

// The truncation the published snapshot proves, recorded in its report.
void truncate_after_publication(DurableRuntime& durable, CheckpointReport& report, const MutexRelease* release) {
  auto truncated = truncate_covered_wal(durable, report.checkpoint_version.value_or(0), release);
  if (!truncated) {
    report.failures.emplace_back("checkpoint WAL truncation failed");
  } else {
    if (!truncated->failed.empty()) report.failures.emplace_back("WAL truncation failed for one or more segments");
    report.wal_truncation = std::move(*truncated);
  }
}

}  // namespace


std::expected<void, LifecycleError> check_checkpoint_artifact_budget(const StorageBudgetLedger& ledger,
                                                                    std::span<const std::uint64_t> section_payload_bytes) {
  // Each section is its payload and its kind byte.
  std::uint64_t total = 0;
  for (const std::uint64_t payload : section_payload_bytes) {
    if (payload >= UINT64_MAX - total) {
      return std::unexpected(L{L::CheckpointPublicationFailed{"checkpoint artifact size overflowed"}});
    }
    total += payload + 1;
  }
  if (total == UINT64_MAX) return std::unexpected(L{L::CheckpointPublicationFailed{"checkpoint artifact size overflowed"}});
  return reserve_storage_budget(ledger, BudgetPool::GeneratedArtifact, total, 0,
                                "checkpoint artifact exceeds storage budget");
}

std::optional<std::uint64_t> durable_checkpoint_watermark(const DurableRuntime& durable) {
  // The flush watermark does not count: the rows at or below it are in
  // table objects, but the log above the snapshot still carries their
  // commits' timeline entries, so only a checkpoint lets that log go.
  return durable.manifest.snapshot_id ? durable.manifest.snapshot_watermark : std::nullopt;
}

std::expected<CheckpointReport, LifecycleError> run_durable_checkpoint(DurableRuntime& durable, CacheRuntime& core,
                                                                       const DurableCheckpointOptions& options,
                                                                       bool quiesce_held) {
  if (options.delta_cap_bytes == 0 || options.delta_cap_bytes > kCheckpointDeltaCapBytes) {
    return std::unexpected(L{L::InvalidConfig{"checkpoint_delta_cap_bytes",
                                              "must be nonzero and at most the snapshot payload ceiling"}});
  }
  // The log's next segment is made ready first, as the sync timer does,
  // with the mutex released: the switch to it below runs with commits
  // quiesced, and a segment not prepared by then would cost two durable
  // publications there (the timer may lag behind on a busy machine).
  const auto preparation_due = [&durable] {
    return durable.wal->with_service([](WalService& service) { return wal_preparation_due(service).has_value(); });
  };
  if (options.release != nullptr && !quiesce_held && !durable.wal->halted() && preparation_due()) {
    DurableWalAdapter& wal = *durable.wal;
    (*options.release)([&wal] { (void)wal.prepare_next_segment(); });
  }
  // A background snapshot pruning judged the timeline segments against the
  // live snapshot: a new one must not appear until it is done. Waited for
  // before the snapshot id is taken, since another checkpoint may publish
  // meanwhile.
  if (options.release != nullptr && !quiesce_held && durable.checkpoint.pruning()) {
    durable.checkpoint.begin_waiting();
    while (durable.checkpoint.pruning()) {
      (*options.release)([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    }
    durable.checkpoint.end_waiting();
  }
  auto snapshot_id = options.snapshot_id ? std::expected<std::uint64_t, LifecycleError>(*options.snapshot_id)
                                         : next_snapshot_id(durable);
  if (!snapshot_id) return std::unexpected(std::move(snapshot_id.error()));
  if (*snapshot_id == 0) {
    return std::unexpected(L{L::InvalidConfig{"checkpoint_snapshot_id", "checkpoint snapshot id must be nonzero"}});
  }
  if (durable.manifest.snapshot_id && *snapshot_id <= *durable.manifest.snapshot_id) {
    return std::unexpected(L{L::CheckpointPublicationFailed{"checkpoint snapshot id must advance"}});
  }

  CheckpointReport report;
  const std::uint64_t version = core.visible_version.value;
  if (version == 0) return report;  // NoVisibleRows

  // The sources of the rows, the timelines and the WAL's switch to a fresh
  // segment are taken with no commit in flight; rows are read and objects
  // written after the quiesce ends.
  std::optional<CommitQuiesceGuard> quiesce;
  if (!quiesce_held) {
    auto guard = begin_commit_quiesce(core.guards);
    if (!guard) return std::unexpected(lifecycle_error_from_commit_error(guard.error()));
    quiesce.emplace(std::move(*guard));
  }
  // The rows themselves are read later, from copies of the branch states:
  // a background checkpoint reads them with the mutex released.
  auto planned = plan_delta(durable, core, version);
  if (!planned) return std::unexpected(std::move(planned.error()));
  CollectedDelta* const delta = &planned->delta;
  auto rotated =
      durable.wal->with_service([version](WalService& service) -> std::expected<std::uint64_t, WalServiceError> {
        if (auto ok = seal_active_segment_if_covered(service, version); !ok) return std::unexpected(ok.error());
        return service.active_segment_id;
      });
  quiesce.reset();
  if (!rotated) return std::unexpected(lifecycle_error_from_wal_service_error(std::move(rotated.error())));

  // A background checkpoint reads, encodes and publishes its rows with the
  // runtime mutex released: the copies and writes take a while, and commits
  // go on meanwhile. Its snapshot id is taken now, and the flag
  // keeps a second checkpoint and snapshot pruning out until it is done.
  const bool release_body = options.release != nullptr && !quiesce_held;
  struct Publishing {
    CheckpointState* state = nullptr;
    void end() {
      if (state != nullptr) state->end_publishing();
      state = nullptr;
    }
    ~Publishing() { end(); }
  } publishing;
  if (release_body) {
    durable.checkpoint.snapshot_id_taken(*snapshot_id);
    // Background checkpoints run one at a time, and the pruning was waited
    // for above under this same hold of the mutex.
    if (!durable.checkpoint.try_begin_publishing()) {
      velmor::panic("a background checkpoint began to publish while another publishes or a pruning runs");
    }
    publishing.state = &durable.checkpoint;
  }
  auto outside_mutex = [&](const std::function<void()>& work) {
    if (release_body) {
      (*options.release)(work);
    } else {
      work();
    }
  };

  // The snapshot's payload is the rows section and the sections after it,
  // whose sizes are known now; the rows may take what the cap leaves them.
  const std::vector<std::uint64_t> trailing = trailing_section_payloads(*delta);
  const std::uint64_t fixed_payload = saturating_add(kSnapshotRowsHeaderBytes, payload_sum(trailing));
  const std::uint64_t rows_limit = options.delta_cap_bytes > fixed_payload ? options.delta_cap_bytes - fixed_payload : 0;
  std::optional<std::expected<EncodedSnapshotRows, StorageFormatError>> encoded;
  std::optional<LifecycleError> read_failure;
  bool over_cap = false;
  std::uint64_t read_payload = 0;
  outside_mutex([&] {
    auto read = read_delta(*planned, version, rows_limit);
    if (!read) {
      read_failure = std::move(read.error());
      return;
    }
    if (!read->complete) {
      over_cap = true;
      read_payload = read->rows_payload_bytes;
      return;
    }
    std::sort(delta->rows.begin(), delta->rows.end(), [](const StorageRow& a, const StorageRow& b) {
      return a.commit_version < b.commit_version;
    });
    encoded.emplace(encode_snapshot_rows(delta->rows));
    // The payload holds them now; the copies go before the snapshot is
    // built around it.
    report.row_count = delta->rows.size();
    std::vector<StorageRow>().swap(delta->rows);
  });
  if (read_failure) return std::unexpected(std::move(*read_failure));
  report.checkpoint_version = version;
  std::vector<SnapshotSection> sections;
  if (!over_cap && !*encoded) {
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Format, "format failed", encoded->error()));
  }
  // Flushing first moves the rows of durable branches into table objects;
  // the checkpoint then tries once more. A caller holding the quiesce (the
  // close) keeps it through both. Otherwise commits go on: a background
  // checkpoint flushes as a background flush does, with the mutex released
  // for the writes and the proof's reads (its publishing flag still keeps
  // other checkpoints and pruning out), and the second try takes a quiesce
  // of its own for its plan and the log's switch alone. Commits that land
  // between the flush and that plan are just part of its delta; if that
  // passes the cap again, it is deferred, never flushed a second time. The
  // log is truncated here, once the quiesce is over.
  const auto flush_and_retry = [&]() -> std::expected<CheckpointReport, LifecycleError> {
    DurableCheckpointOptions again = options;
    again.flushed_first = true;
    again.truncate_wal = false;
    // The first try's payload is not published: gone before the flush.
    encoded.reset();
    std::vector<SnapshotSection>().swap(sections);
    flush_branches_for_checkpoint(durable, core, release_body ? options.release : nullptr);
    publishing.end();
    auto ran = run_durable_checkpoint(durable, core, again, quiesce_held);
    if (ran && ran->kind == CheckpointOutcomeKind::Published && options.truncate_wal) {
      truncate_after_publication(durable, *ran, quiesce_held ? nullptr : options.release);
    }
    return ran;
  };
  // A read stopped at the cap reports the payload of what it read, which
  // passes the cap already: reading on to learn the whole figure would walk
  // every row left, however many more there are.
  const std::uint64_t total_payload =
      over_cap ? saturating_add(fixed_payload, read_payload)
               : saturating_add((*encoded)->payload.size(), payload_sum(trailing));
  if (total_payload > options.delta_cap_bytes) {
    if (!options.flushed_first) return flush_and_retry();
    publishing.end();
    report.kind = CheckpointOutcomeKind::DeferredDeltaCap;
    report.payload_bytes = total_payload;
    return report;
  }
  auto& rows = *encoded;
  sections.push_back(SnapshotSection{rows->kind, std::move(rows->payload)});

  // The whole snapshot must fit the generated-artifact pool, checked before
  // any object is written.
  if (!options.bypass_budget_check && core.ledger) {
    std::vector<std::uint64_t> section_bytes{sections.front().payload.size()};
    section_bytes.insert(section_bytes.end(), trailing.begin(), trailing.end());
    if (auto fits = check_checkpoint_artifact_budget(*core.ledger, section_bytes); !fits) {
      if (fits.error().get_if<L::StorageBudgetExceeded>() == nullptr) {
        publishing.end();
        return std::unexpected(std::move(fits.error()));
      }
      // Rows that go to table objects leave the snapshot: the durable
      // branches are flushed and the checkpoint tries once more.
      if (!options.flushed_first) return flush_and_retry();
      // What is still in the snapshot then has nowhere else to go (a fork's
      // rows, a branch whose manifest could not be staged), and its payload
      // is in memory already: within the container's payload ceiling, which
      // an open admits whatever its budget, it is published all the same,
      // or the log behind it could never be truncated.
      std::uint64_t total = 0;
      for (const std::uint64_t bytes : section_bytes) total = saturating_add(total, saturating_add(bytes, 1));
      if (total > kMaxSnapshotPayload) {
        publishing.end();
        return std::unexpected(std::move(fits.error()));
      }
    }
  }

  CheckpointPublicationRequest request;
  request.database_id = durable.database_id;
  request.codec_id = durable.manifest.codec_id;
  request.active_wal_segment = *rotated;
  request.snapshot_id = *snapshot_id;
  request.snapshot_watermark = version;
  std::optional<LifecycleError> body_error;
  std::optional<std::expected<CheckpointPublication, CheckpointPublicationFailure>> outcome;
  std::vector<SealedTimeline> sealed;
  outside_mutex([&] {
    // Each branch's timeline in segments of at most 65,536 entries: those
    // sealed by an earlier snapshot (which the live snapshot names, so no
    // pruning removes them) are named again, the rest sealed by this one.
    std::vector<TimelineSegmentGroup> groups;
    std::uint64_t ordinal = 0;
    // Takes the entries' buffer: once converted it is not needed.
    auto seal = [&](std::vector<TimelineEntry>& entries) -> std::optional<StoredTimelineSegmentRef> {
      auto ref = publish_timeline_segment(*durable.backend, *snapshot_id, ordinal, segment_entries_of(entries));
      if (!ref) {
        body_error = std::move(ref.error());
        return std::nullopt;
      }
      ++ordinal;
      report.segments_written += 1;
      return *ref;
    };
    for (CollectedBranch& branch : delta->branches) {
      if (!branch.timeline) continue;
      TimelineCheckpointDelta& timeline = *branch.timeline;
      TimelineSegmentGroup group{branch.branch_id, {}};
      SealedTimeline kept{branch.index, timeline.generation, {}, std::nullopt};
      for (const TimelineSegmentRef& ref : timeline.reusable) {
        auto stored = stored_ref_of(ref);
        if (!stored) {
          body_error = L{L::CheckpointPublicationFailed{"timeline segment reference has an invalid name"}};
          return;
        }
        group.refs.push_back(*stored);
        kept.full.push_back(ref);
      }
      for (std::vector<TimelineEntry>& chunk : timeline.new_chunks) {
        auto stored = seal(chunk);
        if (!stored) return;
        group.refs.push_back(*stored);
        kept.full.push_back(index_ref_of(*stored));
      }
      if (timeline.tail) {
        if (const auto* ref = std::get_if<TimelineSegmentRef>(&*timeline.tail)) {
          auto stored = stored_ref_of(*ref);
          if (!stored) {
            body_error = L{L::CheckpointPublicationFailed{"timeline segment reference has an invalid name"}};
            return;
          }
          group.refs.push_back(*stored);
          kept.tail = *ref;
        } else {
          auto stored = seal(std::get<std::vector<TimelineEntry>>(*timeline.tail));
          if (!stored) return;
          group.refs.push_back(*stored);
          kept.tail = index_ref_of(*stored);
        }
      }
      if (group.refs.empty()) continue;
      groups.push_back(std::move(group));
      sealed.push_back(std::move(kept));
    }
    if (!groups.empty()) {
      auto section = encode_timeline_segments_section(groups);
      if (!section) {
        body_error = lifecycle_lower_layer(LowerLayerKind::Format, "format failed", section.error());
        return;
      }
      sections.push_back(std::move(*section));
    }
    if (!delta->flushed.empty()) {
      auto section = encode_flushed_branches_section(std::vector<BranchId>(delta->flushed.begin(), delta->flushed.end()));
      if (!section) {
        body_error = lifecycle_lower_layer(LowerLayerKind::Format, "format failed", section.error());
        return;
      }
      sections.push_back(std::move(*section));
    }
    request.sections = std::move(sections);
    outcome.emplace(publish_checkpoint_snapshot(*durable.manifest_writer, std::move(request)));
  });
  // Published or not, the snapshot is settled: the WAL truncation below
  // copes with other checkpoints as before.
  publishing.end();
  if (body_error) return std::unexpected(std::move(*body_error));
  auto& published = *outcome;
  if (!published) {
    const CheckpointPublicationFailure& failure = published.error();
    using Stage = CheckpointPublicationStage;
    if (failure.stage >= Stage::SnapshotPublish) durable.checkpoint.snapshot_id_taken(*snapshot_id);
    if (failure.stage == Stage::FinalManifestFailed || failure.stage == Stage::FinalManifestUncertain) {
      report.kind = failure.stage == Stage::FinalManifestFailed ? CheckpointOutcomeKind::SnapshotOrphaned
                                                                : CheckpointOutcomeKind::ManifestUncertain;
      const StaticText text = failure.stage == Stage::FinalManifestFailed
                                  ? StaticText{"checkpoint snapshot published before manifest update failed"}
                                  : StaticText{"checkpoint final manifest visibility is uncertain"};
      report.snapshot_object = failure.snapshot_object;
      report.snapshot_id = *snapshot_id;
      report.failures.emplace_back(text);
      report.error = L{L::CheckpointSnapshotOrphaned{failure.snapshot_object, text}};
      if (failure.stage == Stage::FinalManifestUncertain) {
        // A later read decides; the cached copy follows the directory.
        if (auto reread = load_current_database_manifest(*durable.backend)) durable.manifest = *reread;
      }
      return report;
    }
    if (failure.stage >= Stage::PreManifest) {
      if (auto reread = load_current_database_manifest(*durable.backend)) durable.manifest = *reread;
    }
    // The service below failed to publish: its error, not the checkpoint's.
    return std::unexpected(L{L::LowerLayer{LowerLayerKind::Service, "checkpoint service failed", nullptr}});
  }

  // What others recorded while the mutex was released (a flush watermark,
  // the WAL's later segments) is kept: those fields only move forward.
  const DatabaseManifest before = durable.manifest;
  durable.manifest = published->manifest;
  durable.manifest.active_wal_segment = std::max(durable.manifest.active_wal_segment, before.active_wal_segment);
  if (before.flushed_through_commit_id) {
    durable.manifest.flushed_through_commit_id =
        std::max(durable.manifest.flushed_through_commit_id.value_or(0), *before.flushed_through_commit_id);
  }
  durable.checkpoint.snapshot_id_taken(*snapshot_id);
  // The next checkpoint names these segments again rather than write them
  // anew; an index that changed meanwhile keeps what it had.
  for (SealedTimeline& timeline : sealed) {
    timeline_adopt_published_segments(*timeline.index, timeline.generation, std::move(timeline.full),
                                      std::move(timeline.tail));
  }
  report.kind = CheckpointOutcomeKind::Published;
  report.snapshot_id = *snapshot_id;
  report.snapshot_object = published->snapshot_object;

  if (options.truncate_wal) {
    // A caller that holds the commit quiesce keeps the mutex: commits let in
    // now would only be refused.
    truncate_after_publication(durable, report, quiesce_held ? nullptr : options.release);
  }
  return report;
}

std::expected<CheckpointReport, LifecycleError> run_durable_checkpoint(DurableRuntime& durable, CacheRuntime& core,
                                                                       const DurableCheckpointOptions& options) {
  return run_durable_checkpoint(durable, core, options, false);
}

namespace {
StaticText checkpoint_outcome_text(CheckpointOutcomeKind kind) {
  switch (kind) {
    case CheckpointOutcomeKind::NoVisibleRows: return "checkpoint has no visible rows to publish";
    case CheckpointOutcomeKind::DeferredInheritedLayers:
      return "checkpoint deferred: branch holds unmaterialized inherited layers";
    case CheckpointOutcomeKind::DeferredDeltaCap:
      return "checkpoint deferred: delta exceeds the snapshot payload cap; flushing first";
    case CheckpointOutcomeKind::SnapshotOrphaned: return "checkpoint snapshot published before manifest update failed";
    case CheckpointOutcomeKind::ManifestUncertain: return "checkpoint final manifest visibility is uncertain";
    case CheckpointOutcomeKind::FlushWatermarkFailed: return "checkpoint flush watermark persistence failed";
    case CheckpointOutcomeKind::Published: break;
  }
  return "";
}
}  // namespace

std::string_view checkpoint_outcome_message(CheckpointOutcomeKind kind) { return checkpoint_outcome_text(kind).view(); }

MaintenancePassReport checkpoint_outcome(const CheckpointReport& ran) {
  MaintenancePassReport report;
  switch (ran.kind) {
    case CheckpointOutcomeKind::Published: report.outcome = MaintenanceOutcome::Reclaimed; break;
    case CheckpointOutcomeKind::NoVisibleRows:
    case CheckpointOutcomeKind::DeferredInheritedLayers:
    case CheckpointOutcomeKind::DeferredDeltaCap:
      report.outcome = MaintenanceOutcome::Deferred;
      report.deferral = checkpoint_outcome_text(ran.kind);
      report.note_kind = kNoteDeferral;
      break;
    default:
      report.outcome = MaintenanceOutcome::Failed;
      report.failure_message = checkpoint_outcome_text(ran.kind);
      report.note_kind = kNoteFailure;
      break;
  }
  report.kind = MaintenanceTaskKind::Checkpoint;
  if (ran.snapshot_object) {
    report.objects_affected = 1;
    report.objects.push_back(ran.snapshot_object->text());
  }
  report.state_changes = ran.kind == CheckpointOutcomeKind::Published ? 1 : 0;
  report.error = ran.error;
  return report;
}

namespace {
RetentionRequest pruning_after_checkpoint() {
  // Every snapshot older than the live one, and the segments only they
  // referenced.
  return RetentionRequest{1, ReclaimScope{ReclaimScope::Tag::SnapshotObjects, BranchId{}}, 1, true};
}

void after_checkpoint(CacheRuntime& core, const CheckpointReport& ran, const CheckpointOptions& retry,
                      DurableRuntime& durable) {
  if (ran.kind == CheckpointOutcomeKind::Published) {
    queue_snapshot_pruning(core, 1, 1);
  } else if (ran.kind == CheckpointOutcomeKind::DeferredDeltaCap) {
    queue_checkpoint_followup(durable.checkpoint, core, core.visible_version.value, retry);
  }
}
}  // namespace

void follow_checkpoint(DurableRuntime& durable, CacheRuntime& core, const CheckpointReport& ran,
                       const CheckpointOptions& retry) {
  after_checkpoint(core, ran, retry, durable);
}

bool prune_snapshots_at_close(DurableRuntime& durable, CacheRuntime& core) {
  auto pruned = run_snapshot_pruning_request(durable, core, pruning_after_checkpoint());
  // A pass that could not delete what it set out to is a failed prune too.
  const bool failed = !pruned || pruned->outcome == MaintenanceOutcome::Failed || pruned->error.has_value() ||
                      (pruned->outcome != MaintenanceOutcome::Deferred && pruned->failure_message.has_value());
  if (failed) {
    // The close goes on: the old snapshots stay (a later pass takes them),
    // and the runtime says that it could not remove them.
    log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable", kCloseSnapshotPruneFailed.view(),
              {{"reason", !pruned ? pruned.error().message()
                                  : pruned->error ? pruned->error->message()
                                                  : std::string(pruned->failure_message ? pruned->failure_message->view()
                                                                                        : "maintenance task failed")}});
    escalate_recovery_health(core.health,
                             RecoveryHealth::degraded(2, {RecoveryFault{kCloseSnapshotPruneFailed, {}, 0,
                                                                        kMaintenanceFaultKind}}));
    return false;
  }
  if (pruned->outcome == MaintenanceOutcome::Deferred) {
    log_event(LogLevel::Debug, "velmor_storage::lifecycle::durable", "snapshot pruning at close was deferred",
              {{"reason", std::string(pruned->deferral ? pruned->deferral->view() : "")}});
  }
  escalate_recovery_health(core.health, pruned->observed_health);
  return true;
}

void queue_checkpoint_followup(CheckpointState& state, CacheRuntime& core, std::uint64_t commit_version,
                               const CheckpointOptions& options) {
  if (state.followup_queued_at(commit_version)) return;
  for (const BranchDescriptor& descriptor : list_branch_descriptors(core.registry, false)) {
    (void)core.queue.enqueue(new_flush_task(descriptor.branch_id), core.lifecycle, *core.ledger);
  }
  if (core.queue.enqueue(new_checkpoint_task(options), core.lifecycle, *core.ledger)) {
    state.followup_queued(commit_version);
  }
}

std::expected<CheckpointReport, LifecycleError> run_checkpoint_request(DurableRuntime& durable, CacheRuntime& core,
                                                                       std::optional<BranchId> branch,
                                                                       bool truncate_wal) {
  (void)branch;  // the checkpoint covers every live branch whichever asked
  if (auto ok = admit_open_operation(core.lifecycle); !ok) return std::unexpected(ok.error());
  auto ran = run_durable_checkpoint(durable, core, DurableCheckpointOptions{truncate_wal, kCheckpointDeltaCapBytes});
  if (!ran) return ran;
  after_checkpoint(core, *ran, CheckpointOptions{std::nullopt, truncate_wal, false}, durable);
  return ran;
}

bool start_next_checkpoint_task(DurableRuntime& durable, CacheRuntime& core) {
  if (!admit_open_operation(core.lifecycle)) return false;
  // The checkpoint lane holds one task: a queued checkpoint waits while
  // another runs.
  auto ran = lane_run(
      core.queue, core.lifecycle,
      [](const PendingMaintenanceTask& t) { return t.request.kind == MaintenanceTaskKind::Checkpoint; },
      [&](const PendingMaintenanceTask& task) -> std::expected<MaintenancePassReport, LifecycleError> {
        const MaintenanceTaskRequest& request = task.request;
        if (request.scope.tag != MaintenanceScope::Tag::Global &&
            request.scope.tag != MaintenanceScope::Tag::Checkpoint) {
          return failed_pass_report(L{L::MaintenanceTaskFailed{"checkpoint task must target checkpoint scope"}});
        }
        const CheckpointOptions options = request.checkpoint_options.value_or(CheckpointOptions{});
        DurableCheckpointOptions run{options.truncate_wal, kCheckpointDeltaCapBytes};
        run.snapshot_id = options.checkpoint_snapshot_id;
        run.bypass_budget_check = options.budget_exempt;
        auto checkpoint = run_durable_checkpoint(durable, core, run);
        if (!checkpoint) return failed_pass_report(std::move(checkpoint.error()));
        after_checkpoint(core, *checkpoint, options, durable);
        return checkpoint_outcome(*checkpoint);
      });
  return !ran || ran->has_value();
}

// --- install at open ---------------------------------------------------------------

namespace {

// The table identity seed of the tables an open builds from checkpoint rows.
constexpr std::string_view kCheckpointInstallSeed = "lifecycle-checkpoint";
// Rows per table an open builds from checkpoint rows; the tables are cut by
// their bytes first (a branch's rotation size, the size its flushes give).
constexpr std::uint64_t kCheckpointRowsPerTable = 1u << 20;

bool branch_state_is_empty(const BranchState& state) {
  return table_source_row_count(state.active) == 0 && state.frozen.empty() && owned_table_count(state) == 0 &&
         state.inherited.empty();
}

// A branch that had no tables of its own when the checkpoint was taken (its
// state holds nothing a table manifest installed) takes its checkpoint rows
// whole: they are built into tables named from the checkpoint's identity
// seed. A branch that flushes durably has each table written as a table
// object and read back from there (the open holds one table's object at a
// time beside the snapshot's rows), records them as durable and publishes
// its table manifest, as a flush would; a branch that keeps its tables in
// memory (a fork) holds them as sorted rows. `rows` are strictly ascending
// by internal key.
std::expected<void, LifecycleError> install_checkpoint_rows_fresh(DurableRuntime& durable, CacheRuntime& core,
                                                                  BranchState& state, std::vector<StorageRow> rows) {
  const BranchId branch_id = state.branch_id;
  const bool durable_tables = branch_flushes_durably(core, branch_id);
  // The timeline runs of the rows, by version, as applying them would
  // record them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  runs.reserve(rows.size());
  for (const StorageRow& row : rows) runs.emplace_back(row.commit_version, row.timestamp);
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());

  SnapshotInstallRequest request;
  request.create_missing_branches = true;
  request.branch_config = state.config;
  request.table_options.filter_bits_per_key = 10;
  request.table_options.rows_per_block = 256;
  request.table_options.target_data_block_size = core.facts.config.data_block_bytes.value_or(16384);
  request.table_identity_prefix = std::string(kCheckpointInstallSeed);
  request.max_rows_per_output_table = kCheckpointRowsPerTable;
  request.max_bytes_per_output_table = std::max<std::uint64_t>(state.config.active_rotation_bytes, 1);
  request.table_form = durable_tables ? SnapshotTableForm::Object : SnapshotTableForm::InMemory;
  struct Stored {
    std::string identity;
    PublishedTableObject published;
    std::uint64_t charge = 0;
  };
  std::vector<Stored> stored;
  std::optional<LifecycleError> store_error;
  if (durable_tables) {
    request.store_table = [&](const std::string& identity,
                              const TableArtifact& artifact) -> std::expected<TableSourcePtr, BranchRuntimeError> {
      auto fail = [&](LifecycleError e) {
        store_error = std::move(e);
        return std::unexpected(BranchRuntimeError{
            BranchRuntimeError::InvalidSnapshotInstall{"snapshot install table could not be stored"}});
      };
      auto published = publish_table_object(*durable.backend, branch_id, 0, identity, artifact.bytes, artifact.facts);
      if (!published) return fail(std::move(published.error()));
      auto reader = open_stored_table_reader(durable.backend, core.block_cache, identity, *published);
      if (!reader) return fail(std::move(reader.error()));
      const std::uint64_t charge = table_reader_resident_bytes(*reader);
      stored.push_back(Stored{identity, std::move(*published), charge});
      return std::make_shared<ImmutableTableSource>(std::make_shared<const ImmutableTableReader>(std::move(*reader)));
    };
  }
  request.groups.push_back(SnapshotBranchGroup{branch_id, std::move(rows)});
  BranchStateSet built;
  auto installed = install_snapshot_branch_states(built, std::move(request));
  if (!installed) {
    if (store_error) return std::unexpected(std::move(*store_error));
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::BranchRuntime, "checkpoint install failed", std::move(installed.error())));
  }
  if (built.size() != 1) velmor::panic("checkpoint install must yield exactly the branch's state");
  // The state keeps what the open gave it (configuration, timeline, floors)
  // and takes the built tables and their facts: it was empty.
  BranchState& from = built.front();
  state.levels = std::move(from.levels);
  state.max_commit_version = from.max_commit_version;
  state.timestamp_min = from.timestamp_min;
  state.timestamp_max = from.timestamp_max;
  state.row_counters = from.row_counters;
  for (const auto& [version, timestamp] : runs) timeline_index_append(*state.timeline, version, timestamp);
  if (!durable_tables) return {};

  for (const Stored& s : stored) {
    core.flushed_table_bytes.set(bytes_of(s.identity), s.charge);
    const PublishedTableObject& p = s.published;
    auto recorded = record_durable_table_identity(
        durable.table_catalog, s.identity, p.object_name,
        DurableTableFacts{p.byte_count, p.row_count, p.commit_min, p.commit_max, p.data_block_count},
        TableProvenance{TableProvenanceKind::Flush, {}, 0});
    if (!recorded) return std::unexpected(std::move(recorded.error()));
  }
  auto staged = stage_table_manifest(state, *durable.backend, durable.table_catalog, core.ledger.get());
  if (!staged) return std::unexpected(std::move(staged.error()));
  durable.flush.staged(branch_id);
  cache_branch_state(core, branch_id);
  return {};
}

}  // namespace

std::expected<std::uint64_t, LifecycleError> install_durable_checkpoint(
    DurableRuntime& durable, CacheRuntime& core, const std::map<BranchId, std::uint64_t>& flushed_through,
    std::vector<BranchId>& with_rows, TableManifestFaults& faults, std::uint64_t max_sections) {
  const DatabaseManifest& manifest = durable.manifest;
  // The manifest decoder already refuses a half pair (and reads 0 as
  // absent); a manifest built in memory is held to the same rule.
  if (manifest.snapshot_watermark && *manifest.snapshot_watermark == 0) {
    return std::unexpected(L{L::RecoveryFailed{"manifest snapshot watermark must be nonzero"}});
  }
  if (manifest.snapshot_id.has_value() != manifest.snapshot_watermark.has_value()) {
    return std::unexpected(L{L::RecoveryFailed{"manifest snapshot id and watermark must be present together"}});
  }
  if (manifest.snapshot_id && *manifest.snapshot_id == 0) {
    return std::unexpected(L{L::RecoveryFailed{"manifest snapshot id must be nonzero"}});
  }
  if (!manifest.snapshot_id) return 0;
  const std::uint64_t id = *manifest.snapshot_id;
  auto container = load_snapshot_for_recovery(*durable.backend, id, durable.database_id, manifest.codec_id);
  if (!container) {
    if (container.error().is<SnapshotStoreError::Missing>() && faults.lossy) {
      // A lossy open goes on from the tables and the log alone; what only
      // the snapshot held is lost, and the fault says so.
      if (auto recorded = record_recovery_fault(faults, kSnapshotObjectMissingFaultKind, kSnapshotMissingFault);
          !recorded) {
        return std::unexpected(std::move(recorded.error()));
      }
      return 0;
    }
    return std::unexpected(snapshot_recovery_error(std::move(container.error())));
  }
  const std::uint64_t watermark = container->snapshot_watermark;
  if (watermark != *manifest.snapshot_watermark) {
    return std::unexpected(L{L::RecoveryFailed{"snapshot watermark does not match database manifest"}});
  }
  if (auto ok = check_snapshot_section_count(container->sections.size(), max_sections); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Before any section is decoded: known kinds, no repeated singular
  // section, and a decode the generated-artifact budget can hold.
  if (auto checked = check_snapshot_sections(container->sections); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto fits = reserve_recovery_decode_budget(*core.ledger, container->sections); !fits) {
    return std::unexpected(std::move(fits.error()));
  }

  // A branch takes the snapshot's rows only when it is the branch that was
  // checkpointed: alive, created at or before the watermark, and (unless it
  // is a fork, whose copied history predates its creation) only rows above
  // its creation version.
  auto installable = [&](const BranchId& branch_id) -> BranchRegistryEntry* {
    BranchRegistryEntry* entry = find_registry_entry(core.registry, branch_id);
    if (entry == nullptr || entry->descriptor.deleted || !entry->state) return nullptr;
    if (entry->descriptor.created_at && *entry->descriptor.created_at > watermark) return nullptr;
    return entry;
  };

  // Every commit the snapshot holds is committed: its tables may be flushed
  // as they are rebuilt.
  if (core.visible_version.value < watermark) core.visible_version = CommitVersion{watermark};

  std::map<BranchId, std::vector<StorageRow>> rows_by_branch;
  for (const SnapshotSection& section : container->sections) {
    if (section.kind != static_cast<std::uint8_t>(SnapshotSectionKind::Rows)) continue;
    auto rows = decode_snapshot_rows(section.payload);
    if (!rows) return std::unexpected(L{L::RecoveryCorruption{kSnapshotSectionDecodeFailed, share_error(std::move(rows.error()))}});
    for (StorageRow& row : *rows) {
      if (row.commit_version > watermark) {
        return std::unexpected(L{L::RecoveryFailed{"checkpoint row commit version exceeds snapshot watermark"}});
      }
      rows_by_branch[row.key.branch_id].push_back(std::move(row));
    }
  }
  // Timelines: the inline timeline sections, then the sealed segments.
  auto inline_groups = collect_timeline_sections(container->sections, watermark);
  if (!inline_groups) return std::unexpected(std::move(inline_groups.error()));
  auto segment_groups = recover_snapshot_timeline_segments(*durable.backend, faults, container->sections, watermark);
  if (!segment_groups) return std::unexpected(std::move(segment_groups.error()));
  // A branch's timeline group is its history up to the watermark. A plain
  // branch had no commits at or below its creation (entries there are an
  // earlier branch's of the same id) and takes only those above it. A fork's
  // group holds the history it copied from its source, taken whole, but only
  // from a snapshot taken after the fork was made; otherwise the source's
  // timeline completes it after the rows are back.
  auto timeline_taker = [&](const BranchId& branch_id) -> BranchRegistryEntry* {
    BranchRegistryEntry* entry = installable(branch_id);
    if (entry == nullptr || !entry->state->timeline) return nullptr;
    const BranchDescriptor& d = entry->descriptor;
    if (d.fork_source && d.created_at && *d.created_at >= watermark) return nullptr;
    return entry;
  };
  // Branches whose index is, after the merges, exactly their segments' entries.
  std::set<BranchId> loaded_as_is;
  for (auto* groups : {&*inline_groups, &*segment_groups}) {
    const bool segments = groups == &*segment_groups;
    for (RecoveredTimelineGroup& group : *groups) {
      BranchRegistryEntry* entry = timeline_taker(group.branch_id);
      if (entry == nullptr) continue;
      const BranchDescriptor& d = entry->descriptor;
      const std::size_t stored = group.entries.size();
      if (!d.fork_source && d.created_at) group.entries.keep_above(*d.created_at);
      if (group.entries.empty()) continue;
      TimelineIndex& index = *entry->state->timeline;
      const bool was_empty = index.size() == 0;
      timeline_index_merge(index, std::move(group.entries));
      if (segments && was_empty && index.size() == stored) loaded_as_is.insert(group.branch_id);
    }
  }
  if (!segment_groups->empty()) {
    for (const SnapshotSection& section : container->sections) {
      if (section.kind != static_cast<std::uint8_t>(SnapshotSectionKind::TimelineSegments)) continue;
      auto groups = decode_timeline_segments_section(section.payload);
      if (!groups) break;  // already read once above: cannot fail here
      for (const TimelineSegmentGroup& group : *groups) {
        BranchRegistryEntry* entry = timeline_taker(group.branch_id);
        if (entry == nullptr) continue;
        adopt_snapshot_segments(*entry->state->timeline, group.refs, loaded_as_is.contains(group.branch_id));
      }
    }
  }

  // A branch the snapshot stores as a delta over its flushed tables needs
  // those tables back: without them its rows up to the flush are gone. A
  // strict open refuses; a lossy one names the branch in a fault (outside
  // the fault limit: the loss is already certain) and installs none of its
  // snapshot rows, which would only be a partial, misleading state.
  auto flushed_list = decode_flushed_branches_section(container->sections);
  if (!flushed_list) return std::unexpected(std::move(flushed_list.error()));
  if (*flushed_list) {
    for (const BranchId& branch_id : **flushed_list) {
      const BranchRegistryEntry* entry = find_registry_entry(core.registry, branch_id);
      if (entry == nullptr || entry->descriptor.deleted || !entry->state) continue;
      if (entry->descriptor.created_at && *entry->descriptor.created_at >= watermark) continue;
      if (flushed_through.contains(branch_id)) continue;
      if (!faults.lossy) return std::unexpected(L{L::RecoveryFailed{"strict recovery cannot return degraded health"}});
      if (branch_id == core.seeded_branch) {
        faults.faults.push_back(RecoveryFault{kSeededDeltaBaseMissingFault, {}, 0, kDeltaBaseMissingFaultKind});
      } else {
        faults.faults.push_back(RecoveryFault{kDeltaBaseMissingFault, branch_id.to_string(), 1, kDeltaBaseMissingFaultKind});
      }
      faults.without_manifest.insert(branch_id);
      rows_by_branch.erase(branch_id);
    }
  }

  for (auto& [branch_id, rows] : rows_by_branch) {
    const BranchRegistryEntry* known = find_registry_entry(core.registry, branch_id);
    if (known == nullptr) return std::unexpected(L{L::RecoveryFailed{"checkpoint references an unknown branch"}});
    if (known->descriptor.deleted) {
      // Rows up to the deletion are history of the deleted branch; a row
      // after it (or a deletion of unknown version) contradicts the catalog.
      const std::optional<std::uint64_t> deleted_at = known->descriptor.deleted_at;
      for (const StorageRow& row : rows) {
        if (!deleted_at || row.commit_version > *deleted_at) {
          return std::unexpected(L{L::RecoveryFailed{"checkpoint references a deleted branch"}});
        }
      }
      continue;
    }
    BranchRegistryEntry* entry = installable(branch_id);
    if (entry == nullptr) continue;
    // Stored timeline rows the snapshot carries must agree with each other
    // before any of the branch's rows is trusted. They are among the rows
    // already decoded here, so the check reads nothing more.
    if (auto facts = validate_timeline_facts(branch_id, rows); !facts) {
      return std::unexpected(lifecycle_error_from_commit_error(std::move(facts.error())));
    }
    // Nothing installed from a table manifest: the rows are the branch's
    // whole content up to the checkpoint. Otherwise they are a delta over
    // the manifest's tables.
    const bool fresh = branch_state_is_empty(*entry->state);
    if (branch_id == core.seeded_branch) {
      if (auto verified = verify_checkpoint_rows_against_manifest_tables(*entry->state, rows); !verified) {
        return std::unexpected(std::move(verified.error()));
      }
    }
    if (auto checked = discard_checkpoint_rows_held_by_tables(*entry->state, rows); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    std::uint64_t below = 0;  // rows at or below it are not this branch's to apply
    if (!entry->descriptor.fork_source && entry->descriptor.created_at) below = *entry->descriptor.created_at;
    if (auto through = flushed_through.find(branch_id); through != flushed_through.end()) {
      below = std::max(below, through->second);
    }
    std::erase_if(rows, [&](const StorageRow& row) { return row.commit_version <= below; });
    if (rows.empty()) continue;
    if (fresh) {
      if (auto done = install_checkpoint_rows_fresh(durable, core, *entry->state, std::move(rows)); !done) {
        return std::unexpected(std::move(done.error()));
      }
      with_rows.push_back(branch_id);
      continue;
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const StorageRow& a, const StorageRow& b) { return a.commit_version < b.commit_version; });
    // In batches of about one active table each, every frozen table flushed
    // before the next batch, as replay does: a large snapshot never piles up
    // in memory nor builds one oversized table.
    const std::uint64_t batch_bytes = std::max<std::uint64_t>(entry->state->config.active_rotation_bytes, 1);
    std::size_t at = 0;
    while (at < rows.size()) {
      std::vector<StorageRow> batch;
      std::uint64_t bytes = 0;
      while (at < rows.size() && (batch.empty() || bytes < batch_bytes)) {
        bytes += rows[at].key.user_key.size() + rows[at].value.size() + kRowChargeOverhead;
        batch.push_back(std::move(rows[at]));
        ++at;
      }
      auto applied = apply_committed_rows(*entry->state, std::move(batch));
      if (!applied) {
        return std::unexpected(
            lifecycle_lower_layer(LowerLayerKind::BranchRuntime, "checkpoint install failed", std::move(applied.error())));
      }
      if (entry->state->frozen.empty()) continue;
      if (branch_flushes_durably(core, branch_id)) {
        auto flushed = flush_durable_branch(durable, core, branch_id);
        if (!flushed) return std::unexpected(std::move(flushed.error()));
        if (flushed->failed > 0 && flushed->first_error) return std::unexpected(std::move(*flushed->first_error));
      } else {
        const std::string flush_name =
            "checkpoint-flush-" + branch_id.to_string() + "-s" + std::to_string(id) + "-" + std::to_string(at);
        auto flushed = flush_cache_branch(core, CacheFlushRequest{branch_id, flush_name, flush_name});
        if (!flushed) return std::unexpected(std::move(flushed.error()));
      }
      entry = find_registry_entry(core.registry, branch_id);
    }
    with_rows.push_back(branch_id);
  }
  durable.checkpoint.forget_next_snapshot_id();
  return watermark;
}

}  // namespace velmor::storage
