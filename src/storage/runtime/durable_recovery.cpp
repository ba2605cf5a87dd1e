// Recovery at open: the branch catalog, the pending releases and the WAL
// rebuild the in-memory core, in this order:
//   1. refuse what this build cannot install (a flush watermark);
//   2. apply the branch catalog over the seeded branch;
//   3. load the pending releases, then restore each live branch's tables
//      from its table manifest (every listed object opened and checked);
//   4. install the checkpoint snapshot the manifest names: timelines, and
//      the rows its branches' restored tables do not hold;
//   5. replay the WAL in commit order after the snapshot, feeding only the timeline with the
//      records a branch's restored tables already hold, and skipping a
//      branch's records at or below its creation version (they belong to a deleted branch of the
//      same id) and records of deleted branches written before the deletion;
//      an incomplete final envelope is cut, any other damage fails the open;
//   6. rebuild forked branches the snapshot did not hold from their parents
//      at the fork version, and merge the parents' timelines into them;
//   7. raise the commit stamps above every version the directory names and
//      publish every live branch.

#include <algorithm>
#include <map>
#include <set>

#include "storage/branch/branch_facts.h"
#include "storage/branch/apply_rows.h"
#include "storage/branch/table_references.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/checkpoint/checkpoint_recovery.h"
#include "storage/commit/durable_replay.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/flush/table_manifest_recovery.h"
#include "storage/cache/task_queueing.h"
#include "storage/manifest/branch_catalog_manifest.h"
#include "storage/manifest/database_manifest_service.h"
#include "storage/manifest/pending_releases_manifest.h"
#include "storage/manifest/table_manifest_objects.h"
#include "storage/read/timeline_index.h"
#include "storage/reclaim/quarantine_store.h"
#include "storage/runtime/recovery_request.h"
#include "storage/wal/wal_scan.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

std::unexpected<LifecycleError> recovery_failed(StaticText reason) {
  return std::unexpected(L{L::RecoveryFailed{reason}});
}

std::unexpected<LifecycleError> corruption(StaticText reason) {
  return std::unexpected(L{L::RecoveryCorruption{reason, {}}});
}

std::uint64_t max_of(std::uint64_t a, std::optional<std::uint64_t> b) { return b ? std::max(a, *b) : a; }

// --- catalog ------------------------------------------------------------------

std::expected<void, LifecycleError> apply_catalog_entry(CacheRuntime& core, const BranchCatalogEntry& entry) {
  if (entry.generation == 0) return recovery_failed("branch catalog manifest entry has invalid generation");
  BranchRegistry& registry = core.registry;
  std::optional<ForkSource> fork;
  if (entry.fork_origin) fork = ForkSource{entry.fork_origin->parent, entry.fork_origin->fork_version};

  if (entry.branch_id == core.seeded_branch) {
    BranchRegistryEntry* seeded = find_registry_entry(registry, entry.branch_id);
    if (seeded == nullptr) return std::unexpected(L{L::BranchNotFound{entry.branch_id}});
    seeded->descriptor.created_at = entry.created_at;
    if (fork) seeded->descriptor.fork_source = fork;
    if (entry.status == BranchCatalogStatus::Deleted) {
      auto deleted = delete_branch(registry, entry.branch_id, seeded->descriptor.generation, entry.deleted_at);
      if (!deleted) return std::unexpected(deleted.error());
    }
    if (BranchRegistryEntry* e = find_registry_entry(registry, entry.branch_id)) e->descriptor.epoch = entry.epoch;
    return {};
  }

  auto created = create_branch(registry, entry.branch_id, entry.generation, entry.created_at);
  if (!created) return std::unexpected(created.error());
  BranchRegistryEntry* e = find_registry_entry(registry, entry.branch_id);
  if (e == nullptr) return std::unexpected(L{L::BranchNotFound{entry.branch_id}});
  if (fork) {
    e->descriptor.fork_source = fork;
    // Its history before the fork lives in the parent: the timeline is
    // completed from the parent's once the rows are back. A fork at version
    // 0 took nothing and starts complete, as it did when it was made.
    if (e->state && fork->fork_version != 0) e->state->timeline = std::make_shared<TimelineIndex>();
  }
  if (entry.status == BranchCatalogStatus::Deleted) {
    auto deleted = delete_branch(registry, entry.branch_id, entry.generation, entry.deleted_at);
    if (!deleted) return std::unexpected(deleted.error());
  }
  if (BranchRegistryEntry* again = find_registry_entry(registry, entry.branch_id)) {
    again->descriptor.epoch = entry.epoch;
  }
  return {};
}

std::expected<void, LifecycleError> load_catalog(DurableRuntime& durable, CacheRuntime& core,
                                                 std::uint64_t& highest_named) {
  auto catalog = load_branch_catalog(*durable.backend);
  if (!catalog) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "branch catalog manifest service failed", catalog.error()));
  }
  if (!*catalog) return {};
  if ((*catalog)->database_id != durable.database_id) return corruption("branch catalog belongs to another database");
  durable.catalog.catalog_loaded((*catalog)->sequence);
  for (const BranchCatalogEntry& entry : (*catalog)->entries) {
    if (auto ok = apply_catalog_entry(core, entry); !ok) return ok;
    highest_named = max_of(highest_named, entry.created_at);
    highest_named = max_of(highest_named, entry.deleted_at);
    if (entry.fork_origin) highest_named = std::max(highest_named, entry.fork_origin->fork_version);
  }
  return {};
}

std::expected<void, LifecycleError> load_pending(DurableRuntime& durable) {
  auto pending = load_pending_releases(*durable.backend);
  if (!pending) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "pending releases manifest service failed", pending.error()));
  }
  if (!*pending) return {};
  if ((*pending)->database_id != durable.database_id) {
    return corruption("pending releases manifest belongs to another database");
  }
  durable.catalog.releases_loaded((*pending)->sequence);
  // Each recorded release becomes a release plan again, as the clear or
  // delete that recorded it made one: every table it names is releasable.
  for (const PendingReleaseEntry& entry : (*pending)->entries) {
    std::vector<Bytes> identities;
    identities.reserve(entry.released_tables.size());
    for (const std::string& table : entry.released_tables) identities.emplace_back(table.begin(), table.end());
    const ReleasePlan plan = release_plan_from_pending_release(entry.branch_id, std::move(identities));
    PendingRelease release{plan.branch_id, {}};
    release.table_identities.reserve(plan.releasable_tables.size());
    for (const Bytes& identity : plan.releasable_tables) release.table_identities.emplace_back(identity.begin(), identity.end());
    durable.catalog.add_release(std::move(release));
  }
  return {};
}

// --- quarantine inventory ---------------------------------------------------------

// The failures of the inventory loader that say the stored object is not a
// sound inventory of this branch (as opposed to the directory not answering).
bool names_damaged_inventory(const QuarantineError& error) {
  using Q = QuarantineError;
  return error.is<Q::Decode>() || error.is<Q::DatabaseMismatch>() || error.is<Q::BranchMismatch>() ||
         error.is<Q::CodecMismatch>() || error.is<Q::InvalidPublishMetadata>() || error.is<Q::BackendState>();
}

// The seeded branch's quarantine inventory must be readable before the open
// admits maintenance that moves objects through it. A lossy open goes on
// without it (the fault ranks as the mildest degradation: only objects
// already waiting for deletion are concerned); every other failure, and any
// failure in a strict open, refuses the open.
// The entries of the seeded branch's quarantine inventory (0 when a lossy
// open set a damaged one aside).
std::expected<std::uint64_t, LifecycleError> check_seeded_quarantine_inventory(const DurableRuntime& durable,
                                                                               const CacheRuntime& core,
                                                                               TableManifestFaults& faults) {
  auto loaded = load_quarantine_inventory(*durable.backend, core.seeded_branch, durable.database_id,
                                          durable.plan.codec_id);
  if (loaded) return static_cast<std::uint64_t>(loaded->inventory.entries.size());
  if (faults.lossy && names_damaged_inventory(loaded.error())) {
    auto recorded = record_recovery_fault(faults, kQuarantineFaultKind, "quarantine inventory mismatch",
                                          core.seeded_branch);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return std::uint64_t{0};
  }
  return std::unexpected(
      lifecycle_lower_layer(LowerLayerKind::Service, "quarantine inventory recovery failed", std::move(loaded.error())));
}

// --- table manifest facts --------------------------------------------------------

std::uint64_t highest_table_commit(const TableManifest& manifest, bool& any) {
  std::uint64_t highest = 0;
  auto fold = [&](const std::vector<TableManifestLevel>& levels) {
    for (const TableManifestLevel& level : levels) {
      for (const TableManifestEntry& t : level.tables) {
        any = true;
        highest = std::max(highest, t.commit_last);
      }
    }
  };
  fold(manifest.levels);
  for (const TableManifestInheritedLayer& layer : manifest.inherited_layers) fold(layer.levels);
  return highest;
}

std::uint64_t lowest_table_commit(const TableManifest& manifest) {
  std::uint64_t lowest = UINT64_MAX;
  auto fold = [&](const std::vector<TableManifestLevel>& levels) {
    for (const TableManifestLevel& level : levels) {
      for (const TableManifestEntry& t : level.tables) lowest = std::min(lowest, t.commit_first);
    }
  };
  fold(manifest.levels);
  for (const TableManifestInheritedLayer& layer : manifest.inherited_layers) fold(layer.levels);
  return lowest;
}

// --- table manifests -------------------------------------------------------------

// What the restored tables of each branch hold: replay skips the branch's
// records at or below it (their rows are in the tables) and only feeds its
// timeline with them.
struct RestoredTables {
  std::map<BranchId, std::uint64_t> flushed_through;
  std::uint64_t highest_commit = 0;
  std::uint64_t highest_timestamp = 0;
  // Forks whose rows at or below the fork version came back from their own
  // manifest (its inherited layer, or the tables that replaced it): not
  // copied from the parent again.
  std::set<BranchId> materialized_forks;
  // A lossy open: branches that go on without the tables of their manifest,
  // and the faults that record why.
  TableManifestFaults faults;
};

// A request checked against its plan: a lossy one comes with a lossy plan.
TableManifestFaults table_manifest_faults(const RecoveryRequest& request) {
  TableManifestFaults faults;
  faults.lossy = request.lossy;
  faults.max_faults = request.max_faults;
  return faults;
}

// The highest commit of the branch's own tables: replay finds the branch's
// records at or below it in them. A fork's inherited tables are its
// source's and say nothing of the fork's own records.
std::uint64_t highest_own_table_commit(const TableManifest& manifest) {
  std::uint64_t highest = 0;
  for (const TableManifestLevel& level : manifest.levels) {
    for (const TableManifestEntry& t : level.tables) highest = std::max(highest, t.commit_last);
  }
  return highest;
}

// A table of `source` that an already restored branch state holds, shared
// by a fork's layer instead of being opened again.
std::optional<TableDescriptor> restored_table_of(const CacheRuntime& core, const BranchId& source, BytesView identity) {
  const BranchRegistryEntry* entry = find_registry_entry(core.registry, source);
  if (entry == nullptr || !entry->state) return std::nullopt;
  for (const auto& level : entry->state->levels) {
    for (const TableDescriptor& t : level) {
      if (bytes_equal(t.identity, identity)) return t;
    }
  }
  return std::nullopt;
}

std::expected<void, LifecycleError> restore_one_manifest(DurableRuntime& durable, CacheRuntime& core,
                                                         RestoredTables& restored, const BranchId& branch_id,
                                                         const TableReaderServices& readers) {
  auto read = read_branch_table_manifest(*durable.backend, branch_id);
  if (!read) {
    // A lossy open goes on without a manifest it cannot read and names the
    // branch in a fault; a strict one refuses the open, the manifest's own
    // error kept under the enumeration's.
    LifecycleError error = lifecycle_error_from_table_manifest_error(read.error());
    if (restored.faults.lossy) {
      auto tolerated = tolerate_table_manifest_failure(restored.faults, branch_id, std::move(error));
      if (tolerated) return tolerated;
      error = std::move(tolerated.error());
    }
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "branch table manifest enumeration failed", std::move(error)));
  }
  if (!*read) return {};  // removed since the listing
  const TableManifest& manifest = **read;
  BranchRegistryEntry* entry = find_registry_entry(core.registry, manifest.branch_id);
  if (entry == nullptr) return recovery_failed("persisted table manifest references an unknown branch");
  if (entry->descriptor.deleted || !entry->state) return {};
  bool any = false;
  const std::uint64_t highest = highest_table_commit(manifest, any);
  const std::optional<ForkSource> fork = entry->descriptor.fork_source;
  // A fork's manifest without tables is that of a fork that took nothing.
  if (!any && !fork) return {};
  // A fork's manifest holds every row the fork reads at or below its fork
  // version (its inherited layer, or the tables that replaced it), beside
  // its own flushed rows; the manifest an earlier branch of the id left was
  // removed when the fork was made.
  if (!fork) {
    // A manifest whose tables all end at or below the branch's creation
    // belongs to an earlier branch of the same id (or to the branch before
    // a clear); one that mixes both was never written.
    const std::optional<std::uint64_t> created = entry->descriptor.created_at;
    if (created && highest <= *created) return {};
    if (created && lowest_table_commit(manifest) <= *created) {
      return recovery_failed("persisted table manifest mixes tables of an earlier branch");
    }
  }
  // A lossy open works on a copy of the catalog: a branch left without its
  // manifest leaves no identity of it behind. The state changes only when
  // the restore succeeds.
  std::optional<TableManifestCatalog> scratch;
  if (restored.faults.lossy) scratch = durable.table_catalog;
  TableManifestCatalog& catalog = scratch ? *scratch : durable.table_catalog;
  // The tables are restored beside the registry's state, for the
  // descriptor the branch has now, and take its place through the
  // registry only once every check has passed.
  const BranchDescriptor offered = entry->descriptor;
  auto rebuilt = std::make_unique<BranchState>(*entry->state);
  auto outcome = restore_branch_tables_from_manifest(
      *rebuilt, manifest, readers, catalog,
      [&core](const BranchId& source, BytesView identity) { return restored_table_of(core, source, identity); });
  if (!outcome) return tolerate_table_manifest_failure(restored.faults, manifest.branch_id, std::move(outcome.error()));
  if (auto installed = install_recovered_branch_state(core.registry, offered, std::move(rebuilt)); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  if (scratch) durable.table_catalog = std::move(*scratch);
  for (auto& [identity, charge] : outcome->reader_charges) core.flushed_table_bytes.set(identity, charge);
  const std::uint64_t own = highest_own_table_commit(manifest);
  if (own != 0) restored.flushed_through[manifest.branch_id] = own;
  if (fork) {
    restored.materialized_forks.insert(manifest.branch_id);
    core.durable_forks.insert(manifest.branch_id);
  }
  restored.highest_commit = std::max(restored.highest_commit, fork ? own : highest);
  if (outcome->summary.timestamp_max) {
    restored.highest_timestamp = std::max(restored.highest_timestamp, *outcome->summary.timestamp_max);
  }
  return {};
}

std::expected<void, LifecycleError> restore_table_manifests(DurableRuntime& durable, CacheRuntime& core,
                                                            RestoredTables& restored) {
  // Names only: each branch's manifest is read, and may fail, on its own.
  auto listed = list_table_object_names(*durable.backend);
  if (!listed) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "branch table manifest enumeration failed", listed.error()));
  }
  const TableReaderServices readers{durable.backend, core.block_cache, core.ledger.get()};
  // Branches that are not forks first, then forks: a fork's inherited layer
  // then shares the tables its source already opened (and charged to the
  // budget) instead of opening them a second time.
  std::vector<BranchId> plain;
  std::vector<BranchId> forks;
  for (const TableObjectListing& object : *listed) {
    if (object.ref.kind != TableObjectRef::Kind::BranchManifest) continue;
    auto branch_id = parse_branch_id(object.ref.branch);
    if (!branch_id) return recovery_failed("persisted table manifest references an unknown branch");
    const BranchRegistryEntry* entry = find_registry_entry(core.registry, *branch_id);
    (entry != nullptr && entry->descriptor.fork_source ? forks : plain).push_back(*branch_id);
  }
  for (const auto* list : {&plain, &forks}) {
    for (const BranchId& branch_id : *list) {
      if (auto ok = restore_one_manifest(durable, core, restored, branch_id, readers); !ok) return ok;
    }
  }
  return {};
}

// --- WAL replay -----------------------------------------------------------------

// Damage found by the scan (bytes that do not decode, a segment of another
// database, a hole in the segment ids, the active segment gone) is
// corruption; anything else is the log's storage failing to answer.
LifecycleError wal_scan_error(WalServiceError error) {
  if (error.is<WalServiceError::Format>() || error.is<WalServiceError::DatabaseMismatch>() ||
      error.is<WalServiceError::SegmentInventoryGap>() || error.is<WalServiceError::ActiveObjectLost>()) {
    return L{L::RecoveryCorruption{"WAL segment failed to decode during recovery", share_error(std::move(error))}};
  }
  return lifecycle_lower_layer(LowerLayerKind::Service, "WAL recovery read failed", std::move(error));
}

struct ReplayProgress {
  std::uint64_t checkpoint_watermark = 0;  // records at or below it are in the snapshot
  std::uint64_t flush_watermark = 0;       // records at or below it are in the restored tables
  std::uint64_t covered = 0;
  std::optional<std::uint64_t> last_replayed;
  std::uint64_t highest_seen = 0;
  std::uint64_t highest_timestamp = 0;
  std::uint64_t replayed = 0;
  std::uint64_t skipped = 0;
  std::optional<LifecycleError> error;
  const RestoredTables* restored = nullptr;
};

// False stops the scan with the error stored in `progress`.
bool replay_one(DurableRuntime& durable, CacheRuntime& core, ReplayProgress& progress, DecodedWalRecord& record) {
  const std::uint64_t c = record.commit_version;
  auto fail = [&](LifecycleError error) {
    progress.error = std::move(error);
    return false;
  };
  progress.highest_seen = std::max(progress.highest_seen, c);
  progress.highest_timestamp = std::max(progress.highest_timestamp, record.commit_timestamp);

  BranchRegistryEntry* entry = find_registry_entry(core.registry, record.branch_id);
  if (entry == nullptr) return fail(L{L::RecoveryFailed{"recovered WAL package references an unknown branch"}});
  if (entry->descriptor.deleted && !(entry->descriptor.deleted_at && *entry->descriptor.deleted_at >= c)) {
    return fail(L{L::RecoveryFailed{"recovered WAL package references a deleted branch"}});
  }
  if (progress.last_replayed && c <= *progress.last_replayed) {
    return fail(L{L::RecoveryFailed{"recovered WAL package must be strictly ordered"}});
  }
  progress.last_replayed = c;
  if (c <= progress.checkpoint_watermark || entry->descriptor.deleted || !entry->state ||
      !replay_record_belongs_to_branch(CommitVersion{c}, entry->descriptor.created_at)) {
    progress.skipped += 1;
    return true;
  }
  auto through = progress.restored->flushed_through.find(record.branch_id);
  const bool in_tables = through != progress.restored->flushed_through.end() && c <= through->second;
  const bool lost_tables = progress.restored->faults.without_manifest.contains(record.branch_id);
  if (c <= progress.flush_watermark && !lost_tables) {
    // The manifest attests that these rows are in table objects: a live
    // branch's record the restored tables do not hold means a table
    // manifest went missing, and the open must not read that as less data.
    // (A lossy open that gave up a branch's manifest takes back whatever
    // of it the log still holds.)
    if (!in_tables) {
      return fail(L{L::RecoveryFailed{"manifest flush watermark requires recovered flushed table state"}});
    }
    timeline_index_append(*entry->state->timeline, c, record.commit_timestamp);
    if (record.committed_at) timeline_index_record(*entry->state->timeline, c, *record.committed_at);
    progress.covered += 1;
    return true;
  }
  if (in_tables) {
    // The rows are in the branch's restored tables; the timeline still
    // needs the commit.
    timeline_index_append(*entry->state->timeline, c, record.commit_timestamp);
    if (record.committed_at) timeline_index_record(*entry->state->timeline, c, *record.committed_at);
    progress.replayed += 1;
    return true;
  }

  ReplayContext context{core.commit_limits, core.stamps, *entry->state, core.visible_version, core.gate};
  ReplayCommitRecord replay;
  replay.committed_at = record.committed_at;
  replay.rows = std::move(record.rows);
  replay.commit_version = CommitVersion{c};
  replay.branch = record.branch_id;
  replay.timestamp = Timestamp{record.commit_timestamp};
  replay.durability = durable.plan.always ? Durability::Always : Durability::Standard;
  auto replayed = replay_wal_commits(context, std::move(replay));
  if (!replayed) return fail(lifecycle_error_from_commit_error(std::move(replayed.error())));
  progress.replayed += 1;
  // A long log must not pile up frozen tables: they are flushed as the
  // commit path flushes them.
  if (!entry->state->frozen.empty()) {
    if (branch_flushes_durably(core, record.branch_id)) {
      auto flushed = flush_durable_branch(durable, core, record.branch_id);
      if (!flushed) return fail(std::move(flushed.error()));
      if (flushed->failed > 0) {
        // A failed drain always stops the replay: going on would leave the
        // branch's frozen tables to pile up behind a flush that cannot run.
        if (flushed->first_error) return fail(std::move(*flushed->first_error));
        return fail(L{L::MaintenanceTaskFailed{"replay flush failed without a typed source"}});
      }
    } else {
      const std::string name = "replay-flush-" + record.branch_id.to_string() + "-v" + std::to_string(c);
      auto flushed = flush_cache_branch(core, CacheFlushRequest{record.branch_id, name, name});
      if (!flushed) return fail(std::move(flushed.error()));
    }
  }
  return true;
}

std::expected<void, LifecycleError> replay_wal(DurableRuntime& durable, CacheRuntime& core, ReplayProgress& progress,
                                               TableManifestFaults& faults, std::uint64_t& highest_named) {
  // Without a checkpoint nothing may truncate the log: it must begin with
  // its first segment, or the commits of the missing ones are lost.
  auto listing = list_wal_segments(*durable.backend);
  if (!listing) return std::unexpected(lifecycle_error_from_wal_open_error(std::move(listing.error())));
  if (!durable.manifest.snapshot_id && !listing->empty() && listing->front().segment_id != 1) {
    return corruption("WAL segments before the first listed one are missing");
  }
  auto scanned = durable.wal->with_service([&](WalService& service) {
    return scan_wal_segments(service, 0, [&](DecodedWalRecord& record) -> std::expected<WalVisit, WalServiceError> {
      return replay_one(durable, core, progress, record) ? WalVisit::Continue : WalVisit::Stop;
    });
  });
  if (progress.error) return std::unexpected(std::move(*progress.error));
  if (!scanned) return std::unexpected(wal_scan_error(std::move(scanned.error())));
  // The watermark names the highest commit ever written to the log at a seal
  // or close: a log that ends below it lost segments or synced bytes. That is
  // decided before any repair, so a refused open leaves the files untouched.
  const std::optional<std::uint64_t> watermark =
      durable.wal->with_service([](WalService& service) { return service.last_watermark; });
  if (watermark && *watermark > progress.highest_seen) {
    if (!faults.lossy) return corruption("durable WAL commit watermark attests a commit no recovery source holds");
    if (auto recorded = record_recovery_fault(faults, kWalCommitsLostFaultKind,
                                              "durable WAL commit watermark attests unrecoverable commits");
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    // New commits go above the lost ones: a version the log once held is
    // never given to a different commit.
    highest_named = std::max(highest_named, *watermark);
  }
  if (*scanned) {
    const WalTornTail tail = **scanned;
    // Only a lossy open counts the cut bytes as a loss; a strict one cuts
    // the unacknowledged tail and stays healthy.
    if (faults.lossy) {
      if (auto recorded = record_recovery_fault(faults, kWalTailRepairedFaultKind,
                                                "partial WAL tail repaired with data loss");
          !recorded) {
        return std::unexpected(std::move(recorded.error()));
      }
    }
    auto repaired = durable.wal->with_service([&](WalService& service) {
      return tail.ends_log_early ? repair_wal_early_end(service, tail) : repair_wal_torn_tail(service, tail);
    });
    if (!repaired) {
      return std::unexpected(
          lifecycle_lower_layer(LowerLayerKind::Service, "WAL latest-tail repair failed", std::move(repaired.error())));
    }
    durable.found.torn_tail_bytes_cut = repaired->bytes_cut;
  }
  durable.found.replayed_commits = progress.replayed;
  durable.found.skipped_commits = progress.skipped;
  durable.found.watermark_covered_commits = progress.covered;
  return {};
}

// --- forks ------------------------------------------------------------------------

std::expected<void, LifecycleError> rebuild_child(BranchRegistryEntry& child, const BranchRegistryEntry& parent) {
  const ForkSource& fork = *child.descriptor.fork_source;
  auto rows = fork_snapshot_of_branch(*parent.state, fork.fork_version, child.descriptor.branch_id);
  if (!rows) return std::unexpected(lifecycle_error_from_branch_runtime_error(std::move(rows.error())));
  if (rows->empty()) return {};
  std::vector<StorageRow> storage_rows;
  storage_rows.reserve(rows->size());
  for (KeyedRow& row : *rows) storage_rows.push_back(std::move(row.row));
  auto applied = apply_committed_rows(*child.state, std::move(storage_rows));
  if (!applied) return std::unexpected(lifecycle_error_from_branch_runtime_error(std::move(applied.error())));
  return {};
}

// Rebuilds the live forks that came back without their rows below the fork
// (neither the snapshot nor their own table manifest held them) from their
// parents at the fork version, parents before children: a child whose parent
// is itself a live fork waits until that parent has its rows back, which
// gives what repeated passes over the forks would, in one pass per level of
// the fork tree. Fork origins that form a cycle are refused. Returns the forks
// in the order they were settled, for the timeline merge.
std::expected<std::vector<BranchId>, LifecycleError> rebuild_forked_branches_at_open(
    CacheRuntime& core, const std::vector<BranchId>& restored, const std::set<BranchId>& materialized) {
  std::vector<BranchId> pending;
  for (const auto& [id, entry] : core.registry.entries) {
    if (!entry.descriptor.deleted && entry.descriptor.fork_source) pending.push_back(id);
  }
  std::vector<BranchId> settled;
  std::set<BranchId> done;
  const std::size_t passes = pending.size();
  for (std::size_t pass = 0; pass <= passes && !pending.empty(); ++pass) {
    std::vector<BranchId> waiting;
    for (const BranchId& id : pending) {
      BranchRegistryEntry* child = find_registry_entry(core.registry, id);
      const BranchId parent_id = child->descriptor.fork_source->source_branch_id;
      const BranchRegistryEntry* parent = find_registry_entry(core.registry, parent_id);
      if (parent == nullptr) return std::unexpected(L{L::BranchNotFound{parent_id}});
      // A child with nothing to take from its parent is settled at once,
      // before the parent: the cycle check only counts forks that wait.
      const bool from_snapshot = std::find(restored.begin(), restored.end(), id) != restored.end();
      if (parent->descriptor.deleted || !parent->state || !child->state || from_snapshot) {
        done.insert(id);
        settled.push_back(id);
        continue;
      }
      // A fork at version 0 took nothing; one at or below the parent's
      // creation was made from an earlier branch of the parent's id, which
      // held no rows then (it could not have been deleted otherwise).
      const std::uint64_t fork_version = child->descriptor.fork_source->fork_version;
      if (fork_version == 0 || (parent->descriptor.created_at && fork_version <= *parent->descriptor.created_at)) {
        done.insert(id);
        settled.push_back(id);
        continue;
      }
      const bool parent_pending =
          parent->descriptor.fork_source && !done.contains(parent_id) &&
          std::find(pending.begin(), pending.end(), parent_id) != pending.end();
      if (parent_pending) {
        waiting.push_back(id);
        continue;
      }
      // A fork whose own manifest brought its rows below the fork back
      // takes none from the parent again.
      if (!materialized.contains(id)) {
        if (auto ok = rebuild_child(*child, *parent); !ok) return std::unexpected(std::move(ok.error()));
      }
      done.insert(id);
      settled.push_back(id);
    }
    pending = std::move(waiting);
  }
  if (!pending.empty()) return recovery_failed("branch catalog fork origins form a cycle");
  return settled;
}

// A fork's history before the fork lives in its parent: a fork whose
// timeline did not come back whole (from the snapshot) takes the parent's
// entries up to the fork version, parents before children so that a
// grandchild gets what its parent took from the grandparent. A parent
// without a timeline, a deleted one, a fork at version 0 (it took nothing)
// and one made from an earlier branch of the parent's id leave the child as
// it is.
void merge_recovered_timelines(CacheRuntime& core, const std::vector<BranchId>& settled) {
  for (const BranchId& id : settled) {
    BranchRegistryEntry* child = find_registry_entry(core.registry, id);
    if (child == nullptr || !child->state || !child->state->timeline || child->state->timeline->complete()) continue;
    const ForkSource& fork = *child->descriptor.fork_source;
    const BranchRegistryEntry* parent = find_registry_entry(core.registry, fork.source_branch_id);
    if (parent == nullptr || parent->descriptor.deleted || !parent->state || !parent->state->timeline) continue;
    if (fork.fork_version == 0 || (parent->descriptor.created_at && fork.fork_version <= *parent->descriptor.created_at)) {
      continue;
    }
    if (auto entries = timeline_index_entries_through(*parent->state->timeline, fork.fork_version)) {
      timeline_index_merge(*child->state->timeline, *entries);
    }
  }
}

// The start-up maintenance of an open database, in this order: a retention
// pass over the seeded branch's table objects (the releases a stop left
// pending), a snapshot pruning that keeps the snapshot the manifest names
// (so snapshots a checkpoint cut short left behind go now rather than at the
// next checkpoint), and, when the seeded branch's quarantine holds objects
// an earlier session moved there, a purge. A refused enqueue does not fail
// the open.
void queue_start_up_maintenance(CacheRuntime& core, std::uint64_t quarantined_entries) {
  (void)enqueue_maintenance_task(core, new_table_object_retention_task(core.seeded_branch));
  (void)enqueue_maintenance_task(core, new_snapshot_pruning_task(1));
  if (quarantined_entries != 0) (void)enqueue_maintenance_task(core, new_purge_task(core.seeded_branch));
}

// A healthy open has every commit of every branch back in its timeline
// (the snapshot's segments, then the log). A branch whose table manifest
// recorded no pruned history then has complete coverage, which a retained
// history window needs to date its floor; one whose manifest did keeps the
// timestamp it was pruned at. Reads refuse only below a pruned floor, so
// marking coverage complete changes nothing for a database without a window.
void complete_branch_timelines_at_open(CacheRuntime& core) {
  if (core.health.kind != RecoveryHealth::Kind::Healthy) return;
  for (auto& [id, entry] : core.registry.entries) {
    if (entry.descriptor.deleted || !entry.state || !entry.state->timeline) continue;
    if (entry.state->timeline_coverage.flag == 0) entry.state->timeline_coverage = TimestampFloor{1, 0};
  }
}

// Recovery health that has failed outright names a database this open must
// not serve, whatever else recovery rebuilt.
std::expected<void, LifecycleError> refuse_failed_recovery(const RecoveryHealth& health) {
  if (health.kind == RecoveryHealth::Kind::Failed) return recovery_failed("failed recovery package cannot be opened");
  return {};
}

std::expected<void, LifecycleError> run_recovery_bootstrap(DurableRuntime& durable, CacheRuntime& core) {
  if (auto admitted = admit_recovery_step(core.lifecycle); !admitted) return admitted;
  if (auto ok = refuse_failed_recovery(core.health); !ok) return ok;
  if (durable.plan.facts.storage_mode != StorageMode::DurableLocalStandard &&
      durable.plan.facts.storage_mode != StorageMode::DurableLocalAlways) {
    return std::unexpected(L{L::InvalidOpenPlan{"commit recovery bootstrap requires durable local storage mode"}});
  }
  const DatabaseManifest& manifest = durable.manifest;
  const RecoveryRequest request = recovery_request_for_plan(durable.plan);
  if (auto ok = check_recovery_request(request, durable.plan); !ok) return ok;
  std::uint64_t highest_named = 0;
  if (auto ok = load_catalog(durable, core, highest_named); !ok) return ok;
  if (auto ok = load_pending(durable); !ok) return ok;
  RestoredTables restored;
  restored.faults = table_manifest_faults(request);
  if (auto ok = restore_table_manifests(durable, core, restored); !ok) return ok;
  highest_named = std::max(highest_named, restored.highest_commit);

  // Rows of a fork present in the snapshot already hold its parent's history.
  std::vector<BranchId> from_snapshot;
  if (durable.found.wal_chain_missing) {
    if (auto recorded = record_recovery_fault(
            restored.faults, kWalCommitsLostFaultKind,
            "checkpoint-attested WAL chain missing at open; recovering from checkpoint alone");
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }
  auto installed = install_durable_checkpoint(durable, core, restored.flushed_through, from_snapshot, restored.faults,
                                              request.max_snapshot_sections);
  if (!installed) return std::unexpected(std::move(installed.error()));
  auto quarantined = check_seeded_quarantine_inventory(durable, core, restored.faults);
  if (!quarantined) return std::unexpected(std::move(quarantined.error()));
  const bool snapshot_lost = manifest.snapshot_id && *installed == 0;

  ReplayProgress progress;
  progress.restored = &restored;
  progress.highest_timestamp = restored.highest_timestamp;
  progress.checkpoint_watermark = *installed;
  progress.flush_watermark = manifest.flushed_through_commit_id.value_or(0);
  // Without the snapshot, a flush watermark the restored tables do not
  // reach cannot be trusted: it is dropped, and the fault says so.
  if (snapshot_lost && progress.flush_watermark > restored.highest_commit) {
    if (auto recorded = record_recovery_fault(restored.faults, kSnapshotObjectMissingFaultKind, kFlushWatermarkLostFault);
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    progress.flush_watermark = 0;
  }
  progress.highest_seen = *installed;
  for (const BranchId& id : from_snapshot) {
    const BranchRegistryEntry* entry = find_registry_entry(core.registry, id);
    if (entry && entry->state && entry->state->timestamp_max) {
      progress.highest_timestamp = std::max(progress.highest_timestamp, *entry->state->timestamp_max);
    }
  }
  if (auto ok = replay_wal(durable, core, progress, restored.faults, highest_named); !ok) return ok;
  auto settled = rebuild_forked_branches_at_open(core, from_snapshot, restored.materialized_forks);
  if (!settled) return std::unexpected(std::move(settled.error()));
  merge_recovered_timelines(core, *settled);
  // A manifest of an older version is rewritten in the current one.
  if (auto reconciled = reconcile_database_manifest_at_open(*durable.manifest_writer); !reconciled) {
    return std::unexpected(lifecycle_error_from_database_manifest_error(std::move(reconciled.error())));
  }

  // Versions named by the catalog were allocated even when no commit of
  // theirs reached the log: new commits go above them, so a branch never
  // takes a version at or below its own creation.
  const std::uint64_t highest = std::max(progress.highest_seen, highest_named);
  if (core.stamps.last_allocated.value < highest) core.stamps.last_allocated = CommitVersion{highest};
  if (progress.highest_timestamp != 0 &&
      (!core.stamps.timestamp_floor || core.stamps.timestamp_floor->value < progress.highest_timestamp)) {
    core.stamps.timestamp_floor = Timestamp{progress.highest_timestamp};
  }
  if (core.stamps.next_counter_timestamp <= progress.highest_timestamp) {
    core.stamps.next_counter_timestamp = progress.highest_timestamp + 1;
  }
  const std::uint64_t recovered = std::max(progress.highest_seen, restored.highest_commit);
  if (core.visible_version.value < recovered) {
    // Every logged or flushed commit is visible again once the log is replayed.
    core.visible_version = CommitVersion{recovered};
  }
  core.visible_cell->store(core.visible_version.value, std::memory_order_release);
  auto health = recovery_health_from_faults(restored.faults.lossy, restored.faults.faults);
  if (!health) return std::unexpected(std::move(health.error()));
  if (auto ok = check_recovered_health(*health); !ok) return ok;
  escalate_recovery_health(core.health, *health);
  if (auto ok = refuse_failed_recovery(core.health); !ok) return ok;
  complete_branch_timelines_at_open(core);
  // Everything the directory holds is back: from here on the runtime admits
  // operations, and the start-up maintenance below can be queued.
  if (auto opened = apply_lifecycle_event(core.lifecycle, LifecycleEvent::of(LifecycleEventKind::FinishRecovery));
      !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  publish_all_live_branches(core);
  refresh_held_mutable_bytes(core);
  // The id the first checkpoint publishes: above every snapshot in the
  // directory, named by the manifest or left by a publication cut short.
  if (auto planned = plan_next_snapshot_id_at_open(durable); !planned) return std::unexpected(std::move(planned.error()));
  queue_start_up_maintenance(core, *quarantined);
  durable.opened_health = core.health;
  return {};
}

}  // namespace

std::expected<void, LifecycleError> recover_durable_runtime(DurableRuntime& durable, CacheRuntime& core) {
  auto recovered = run_recovery_bootstrap(durable, core);
  // A step that failed before the runtime opened leaves it Failed, so that
  // nothing can use what was half rebuilt; once Open the event is refused and
  // that refusal is dropped (the opener discards the runtime either way).
  if (!recovered) (void)apply_lifecycle_event(core.lifecycle, LifecycleEvent::fail(kRecoveryBootstrapFailed));
  return recovered;
}

}  // namespace velmor::storage
