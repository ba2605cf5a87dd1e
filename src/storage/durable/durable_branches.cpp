// Durable branch operations: the registry change of the in-memory core, then
// the branch catalog publication that makes it survive a reopen.
//
// A publication that fails without having replaced manifest/branch-catalog
// undoes the in-memory change, so the answer (an error) and the database
// agree. One whose outcome is unknown (the new catalog may be in place) keeps
// the change and answers "maybe committed": the next open follows whichever
// catalog the directory holds.
//
// A fork is the exception: its child stays in the registry when the catalog
// publication fails, and the failure is the answer. The stored catalog
// still says the child does not exist, so its caller deletes it again
// without needing a publication for that (the engine does, so that a retry
// of the fork finds the name free).
//
// A fork reads its parent's rows at the fork version (through its layer,
// or, for a fork without a table manifest of its own, rebuilt from the
// parent at open), so a branch that a live fork still needs for that can be
// neither cleared nor deleted.

#include "storage/branch/branch_facts.h"
#include "storage/branch/apply_rows.h"
#include "core/log.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "core/saturating.h"
#include "storage/branch/branch_lifecycle.h"
#include "storage/durable/durable_branch_facts.h"
#include "storage/cache/cache_table_objects.h"
#include "storage/durable/durable_runtime.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/durable/fork_unsealed_slice.h"
#include "storage/errors/api_conversions.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/lifecycle/recovery_health.h"
#include "storage/manifest/branch_catalog_manifest.h"
#include "storage/manifest/pending_releases_manifest.h"
#include "storage/manifest/table_manifest_objects.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

std::optional<std::uint64_t> nonzero(std::optional<std::uint64_t> v) {
  if (v && *v == 0) return std::nullopt;
  return v;
}

// Whether a failed catalog publication may nevertheless have replaced the
// object: only a publication that reached the rename can have.
bool publication_may_have_happened(const ManifestServiceError& error) {
  if (error.is<ManifestServiceError::InvalidPublishMetadata>()) return true;
  if (const auto* publish = error.get_if<ManifestServiceError::Publish>()) {
    const PublishErrorKind kind = publish->source.kind();
    return kind == PublishErrorKind::VisibilityUnknown || kind == PublishErrorKind::VisibleDurabilityUnconfirmed;
  }
  return false;
}

// The state of one registry entry before a change, to put back when the
// change could not be published.
struct EntrySnapshot {
  BranchId branch_id;
  bool existed = false;
  BranchDescriptor descriptor;
  std::unique_ptr<BranchState> state;
  CommitBranchList commit_descriptors;
};

EntrySnapshot snapshot_entry(const CacheRuntime& core, const BranchId& branch_id) {
  EntrySnapshot snap;
  snap.branch_id = branch_id;
  snap.commit_descriptors = core.registry.commit_descriptors;
  if (const BranchRegistryEntry* entry = find_registry_entry(core.registry, branch_id)) {
    snap.existed = true;
    snap.descriptor = entry->descriptor;
    if (entry->state) snap.state = std::make_unique<BranchState>(clone_branch_state(*entry->state));
  }
  return snap;
}

void restore_entry(CacheRuntime& core, EntrySnapshot snap) {
  core.registry.commit_descriptors = std::move(snap.commit_descriptors);
  if (!snap.existed) {
    core.registry.entries.erase(snap.branch_id);
    core.branch_views.remove_branch_state(snap.branch_id);
    return;
  }
  BranchRegistryEntry* entry = find_registry_entry(core.registry, snap.branch_id);
  if (entry == nullptr) return;
  entry->descriptor = snap.descriptor;
  entry->state = std::move(snap.state);
  if (entry->state && !entry->descriptor.deleted) {
    cache_branch_state(core, snap.branch_id);
  } else {
    core.branch_views.remove_branch_state(snap.branch_id);
  }
}

std::expected<CommitQuiesceGuard, LifecycleError> begin_durable_quiesce(CacheRuntime& core) {
  auto guard = begin_commit_quiesce(core.guards);
  if (!guard) return std::unexpected(lifecycle_error_from_commit_error(guard.error()));
  return std::move(*guard);
}

// Whether a failed catalog publication may nevertheless have put the new
// catalog in place.
bool catalog_may_be_in_place(const LifecycleError& error) {
  if (const auto* lower = error.get_if<L::LowerLayer>()) {
    const auto* service = dynamic_cast<const ManifestServiceError*>(lower->source.get());
    return service != nullptr && publication_may_have_happened(*service);
  }
  return false;
}

// Publishes the catalog; on failure undoes `snap` unless the new catalog
// may be in place (then `ambiguous` is set and the change stays).
//
// A deletion of a branch no stored catalog names yet (a fork whose own
// publication failed) is already what the stored catalog says: it stands
// without the publication, and the next one lists the branch as deleted.
std::expected<void, LifecycleError> publish_or_undo(DurableRuntime& durable, CacheRuntime& core, EntrySnapshot snap,
                                                    bool& ambiguous) {
  const bool deleting_uncataloged = durable.catalog.uncataloged(snap.branch_id) && snap.existed &&
                                    is_branch_deleted(core.registry, snap.branch_id);
  auto published = publish_branch_catalog(durable, core);
  if (published) return {};
  if (catalog_may_be_in_place(published.error())) {
    ambiguous = true;
    return std::unexpected(published.error());
  }
  if (deleting_uncataloged) return {};
  restore_entry(core, std::move(snap));
  return std::unexpected(published.error());
}

// The branch catalog keeps one entry per branch the database ever had,
// deleted ones included (an entry carries the generation a later branch of
// that id must exceed), and its format holds at most 4096. A branch that
// would need one more entry is refused before anything changes, with a
// plain answer rather than the encoder's complaint after the change.
std::expected<void, LifecycleError> check_catalog_room(const CacheRuntime& core, const BranchId& branch_id) {
  if (find_registry_entry(core.registry, branch_id) != nullptr) return {};
  if (core.registry.entries.size() < kMaxBranchCatalogEntries) return {};
  return std::unexpected(
      L{L::InvalidConfig{"branch_catalog", "a durable database holds at most 4096 branches, deleted ones included"}});
}

BranchCatalogEntry catalog_entry(const BranchDescriptor& d) {
  BranchCatalogEntry entry;
  entry.branch_id = d.branch_id;
  entry.generation = d.generation;
  entry.status = d.deleted ? BranchCatalogStatus::Deleted : BranchCatalogStatus::Active;
  entry.epoch = d.epoch;
  if (d.fork_source) entry.fork_origin = BranchForkOrigin{d.fork_source->source_branch_id, d.fork_source->fork_version};
  entry.created_at = nonzero(d.created_at);
  if (d.deleted) entry.deleted_at = nonzero(d.deleted_at);
  return entry;
}

}  // namespace

std::optional<std::uint64_t> durable_current_commit_version(const CacheRuntime& core) {
  const std::uint64_t v = core.stamps.last_allocated.value;
  if (v == 0) return std::nullopt;
  return v;
}

std::expected<void, LifecycleError> publish_branch_catalog(DurableRuntime& durable, const CacheRuntime& core) {
  // The catalog is durable once published, and a branch it names may start
  // from the commits before it (a fork's source head): those commits are
  // made durable first, so that a power loss cannot keep the branch and
  // lose the commits acknowledged before it ("standard" leaves them to the
  // log's timer otherwise).
  if (durable.wal) {
    if (auto synced = durable.wal->sync_if_due(WalClock::time_point::max()); !synced) {
      return std::unexpected(lifecycle_error_from_wal_service_error(std::move(synced.error())));
    }
  }
  BranchCatalogManifest catalog;
  catalog.database_id = durable.database_id;
  for (const BranchDescriptor& d : list_branch_descriptors(core.registry, true)) {
    catalog.entries.push_back(catalog_entry(d));
  }
  catalog.sequence = durable.catalog.take_catalog_sequence();
  auto written = write_branch_catalog_object(*durable.backend, catalog);
  if (!written) {
    if (written.error().is<ManifestServiceError::Encode>()) {
      return std::unexpected(
          lifecycle_lower_layer(LowerLayerKind::Format, "branch catalog manifest encode failed", written.error()));
    }
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "branch catalog manifest service failed", written.error()));
  }
  durable.catalog.catalog_published();
  return {};
}

std::expected<void, LifecycleError> publish_pending_releases(DurableRuntime& durable) {
  std::map<BranchId, std::vector<std::string>> grouped;
  for (const PendingRelease& r : durable.catalog.pending_releases()) {
    auto& list = grouped[r.branch_id];
    list.insert(list.end(), r.table_identities.begin(), r.table_identities.end());
  }
  std::vector<PendingReleaseEntry> entries;
  for (auto& [branch, identities] : grouped) {
    std::stable_sort(identities.begin(), identities.end());
    identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
    entries.push_back(PendingReleaseEntry{branch, std::move(identities)});
  }
  auto manifest = build_pending_releases_manifest(durable.database_id, durable.catalog.take_releases_sequence(),
                                                  std::move(entries));
  if (!manifest) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Format, "pending releases manifest encode failed", manifest.error()));
  }
  auto written = write_pending_releases_object(*durable.backend, *manifest);
  if (!written) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "pending releases manifest service failed", written.error()));
  }
  return {};
}

std::expected<BranchDescriptor, LifecycleError> create_branch_durable(DurableRuntime& durable, CacheRuntime& core,
                                                                      const BranchId& branch_id,
                                                                      std::uint64_t generation, bool& ambiguous) {
  if (auto ok = admit_open_operation(core.lifecycle); !ok) return std::unexpected(ok.error());
  if (auto ok = check_catalog_room(core, branch_id); !ok) return std::unexpected(ok.error());
  EntrySnapshot snap = snapshot_entry(core, branch_id);
  auto created = create_branch(core.registry, branch_id, generation, durable_current_commit_version(core));
  if (!created) return std::unexpected(created.error());
  if (auto ok = publish_or_undo(durable, core, std::move(snap), ambiguous); !ok && !ambiguous) {
    return std::unexpected(ok.error());
  }
  refresh_branch_held_bytes(core, branch_id);
  refresh_branch_facts_after_change(durable, core, branch_id);
  return created->descriptor;
}

namespace {

// A fork whose rows before the fork all sit in table objects (its layer
// over the source's durable tables and the slice the fork wrote, or nothing
// at all) flushes its own rows durably from now on; a copied fork keeps
// them in memory, as its copied tables are.
void note_durable_fork(const DurableRuntime& durable, CacheRuntime& core, const BranchId& child, ForkOutcome::Way way) {
  core.durable_forks.erase(child);
  const BranchRegistryEntry* entry = find_registry_entry(core.registry, child);
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) return;
  if (way == ForkOutcome::Way::Copy) return;
  if (!branch_tables_all_durable(*entry->state, durable_table_identities(durable.table_catalog))) return;
  core.durable_forks.insert(child);
}

// The child's table manifest, listing its inherited layer, is published
// with the fork: an open then finds the fork's rows before the fork in its
// own manifest rather than copying them from the source again. Until it is
// published the fork keeps its rows in memory and in the log.
void publish_child_manifest(DurableRuntime& durable, CacheRuntime& core, const BranchId& child) {
  if (!core.durable_forks.contains(child)) return;
  const BranchRegistryEntry* entry = find_registry_entry(core.registry, child);
  auto staged = stage_table_manifest(*entry->state, *durable.backend, durable.table_catalog, core.ledger.get());
  if (staged) return;
  core.durable_forks.erase(child);
  log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable", "fork table manifest was not published",
            {{"reason", staged.error().message()}});
  // The fork stands; the next open rebuilds its rows from the source, and
  // the health says the fork's tables are not where a manifest names them.
  escalate_recovery_health(core.health, RecoveryHealth::degraded(2, {RecoveryFault{kForkChildManifestPublishFailed,
                                                                                   {}, 0, kMaintenanceFaultKind}}));
}

}  // namespace

std::expected<BranchDescriptor, LifecycleError> fork_branch_durable(DurableRuntime& durable, CacheRuntime& core,
                                                                    const BranchId& source, const BranchId& child,
                                                                    std::uint64_t generation,
                                                                    std::uint64_t fork_version,
                                                                    std::uint64_t source_first_retained,
                                                                    bool& ambiguous) {
  if (auto ok = admit_open_operation(core.lifecycle); !ok) return std::unexpected(ok.error());
  if (fork_version > core.visible_version.value) {
    return std::unexpected(
        L{L::BranchHistoryUnavailable{source, "fork version is newer than the source's visible version"}});
  }
  if (auto ok = check_catalog_room(core, child); !ok) return std::unexpected(ok.error());
  // Tables a background flush installed get their manifest (and with it
  // their sync) before a fork's manifest may list them.
  (void)stage_due_table_manifests(durable, core, nullptr);
  auto quiesce = begin_durable_quiesce(core);
  if (!quiesce) return std::unexpected(quiesce.error());
  // A table manifest an earlier branch of this id left behind must not be
  // taken for the child's at the next open, nor land after this removal.
  // A removal that fails leaves the fork usable: the next open may then
  // serve the dead branch's tables for the child, which the health says.
  retire_table_manifest_stager(durable.table_catalog, child);
  if (auto removed = remove_branch_table_manifest(*durable.backend, child); !removed) {
    escalate_recovery_health(core.health, RecoveryHealth::degraded(2, {RecoveryFault{kForkStaleManifestRemovalFailed,
                                                                                     {}, 0, kMaintenanceFaultKind}}));
  }
  // The source's rows still in memory at the fork become a table object the
  // child's layer reads; the guard keeps a sweep off it until the child's
  // state lists it.
  auto slice = std::make_shared<ForkSliceOutputs>();
  // A slice larger than the generated-artifact pool cannot be written as
  // one table: the fork then copies the source's rows instead, and the
  // child keeps them in memory and in the log as a copied fork does.
  ForkFlushHook build_slice = fork_unsealed_slice_artifact_builder(durable, core, source, child, slice);
  ForkFlushHook slice_or_copy = [&build_slice](std::vector<KeyedRow> rows, std::uint64_t version)
      -> std::expected<std::vector<TableDescriptor>, LifecycleError> {
    auto built = build_slice(std::move(rows), version);
    if (!built && built.error().get_if<L::StorageBudgetExceeded>() != nullptr) return std::vector<TableDescriptor>{};
    return built;
  };
  auto forked = fork_branch(core.registry, source, child, generation, fork_version, source_first_retained,
                            durable_current_commit_version(core), slice_or_copy);
  if (!forked) return std::unexpected(forked.error());
  if (slice->uncataloged) durable.reclaim.uncataloged_fork_slices[child] = slice->inflight;
  if (auto published = publish_branch_catalog(durable, core); !published) {
    if (!catalog_may_be_in_place(published.error())) {
      // The registry keeps the child and nothing further is published: the
      // stored catalog still says the child does not exist, which the next
      // open follows unless a later publication lists it. The answer is the
      // failure; the caller settles the child (its deletion needs no
      // publication of its own, see publish_or_undo).
      durable.catalog.keep_uncataloged(child);
      refresh_branch_held_bytes(core, child);
      publish_branch_facts(core, source);
      refresh_branch_facts_after_change(durable, core, child);
      return std::unexpected(published.error());
    }
    ambiguous = true;
  }
  note_durable_fork(durable, core, child, forked->way);
  publish_child_manifest(durable, core, child);
  refresh_branch_held_bytes(core, child);
  publish_branch_facts(core, source);
  refresh_branch_facts_after_change(durable, core, child);
  queue_inherited_layer_materialization(core, child);
  return forked->descriptor;
}

namespace {

// The durable tables a cleared or deleted branch gave up await the next
// table-object retention pass, in memory and in manifest/pending-releases.
// Tables that never became objects have nothing to reclaim. A failed
// publication keeps the record in memory for the next one (a retention pass
// publishes the list again); the branch change itself is already durable
// and stays answered as done, and the sweep finds unreferenced objects by
// reachability whatever the list says.
void record_pending_release(DurableRuntime& durable, const BranchId& branch_id, const ReleasePlan& plan) {
  PendingRelease release{branch_id, {}};
  for (const Bytes& identity : plan.releasable_tables) {
    std::string text(identity.begin(), identity.end());
    if (durable.table_catalog.identities.contains(text)) release.table_identities.push_back(std::move(text));
  }
  if (release.table_identities.empty()) return;
  durable.catalog.add_release(std::move(release));
  (void)publish_pending_releases(durable);
}

// Clear and delete: one commit quiesce around the registry change and the
// catalog publication.
DurableBranchOutcome clear_or_delete_durable(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch_id,
                                             std::uint64_t expected_generation, bool remove) {
  DurableBranchOutcome out{std::unexpected(L{L::WriterLockHeld{}})};
  auto fail = [&out](LifecycleError error) {
    out.change = std::unexpected(std::move(error));
    return std::move(out);
  };
  if (auto ok = admit_open_operation(core.lifecycle); !ok) return fail(ok.error());
  auto quiesce = begin_durable_quiesce(core);
  if (!quiesce) return fail(quiesce.error());
  if (auto ok = check_no_dependent_forks(core, branch_id); !ok) return fail(ok.error());
  std::uint64_t expected = expected_generation;
  if (expected == 0) {
    if (auto found = find_cache_branch(core, branch_id)) expected = found->generation;
  }
  EntrySnapshot snap = snapshot_entry(core, branch_id);
  auto changed = remove ? delete_branch(core.registry, branch_id, expected, durable_current_commit_version(core))
                        : clear_branch(core.registry, branch_id, expected);
  if (!changed) return fail(changed.error());
  if (!remove) {
    // The log still holds the cleared commits: the branch now starts at the
    // current version, so the next open replays none of them, and a cleared
    // fork no longer takes its parent's rows either.
    BranchRegistryEntry* entry = find_registry_entry(core.registry, branch_id);
    entry->descriptor.created_at = durable_current_commit_version(core);
    entry->descriptor.fork_source.reset();
    changed->descriptor = entry->descriptor;
  }
  if (auto ok = publish_or_undo(durable, core, std::move(snap), out.ambiguous); !ok && !out.ambiguous) {
    return fail(ok.error());
  }
  core.durable_forks.erase(branch_id);
  // The branch reads no layer any more: an uncataloged slice it read is the
  // sweep's once nothing else references it.
  durable.reclaim.uncataloged_fork_slices.erase(branch_id);
  if (remove) {
    core.branch_views.remove_branch_state(branch_id);
    core.blocked_branches.erase(branch_id);
    retire_table_manifest_stager(durable.table_catalog, branch_id);
    forget_table_manifest_branch(durable.table_catalog, branch_id);
  } else {
    cache_branch_state(core, branch_id);
  }
  // The branch's replaced view was retired above: a reader still holding
  // one may read the released tables, which then wait for it.
  if (!changed->release_plan.releasable_tables.empty() && core.branch_views.held_retired_views_of(branch_id) > 0) {
    escalate_recovery_health(core.health, RecoveryHealth::degraded(2, {RecoveryFault{kPinnedViewBlocksRelease, {}, 0,
                                                                                     kMaintenanceFaultKind}}));
  }
  record_pending_release(durable, branch_id, changed->release_plan);
  ReleaseCounts released = release_cache_branch_tables(core, branch_id, changed->release_plan);
  // The branch's table objects may now be unreachable: a sweep is due.
  core.queue.note_reclaim_backlog(released.objects);
  refresh_branch_facts_after_change(durable, core, branch_id);
  out.change = BranchChange{changed->descriptor, released};
  return out;
}

}  // namespace

DurableBranchOutcome clear_branch_durable(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch_id,
                                          std::uint64_t expected_generation) {
  return clear_or_delete_durable(durable, core, branch_id, expected_generation, false);
}

DurableBranchOutcome delete_branch_durable(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch_id,
                                           std::uint64_t expected_generation) {
  return clear_or_delete_durable(durable, core, branch_id, expected_generation, true);
}

}  // namespace velmor::storage
