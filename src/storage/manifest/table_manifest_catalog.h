#pragma once
// The durable runtime's record of its table objects and of what each
// branch's table manifest lists ("tables/<branch>/manifest"), and the
// pipeline that turns a branch state into its next manifest: build it from
// the branch's levels and inherited layers (every table must be a known
// durable object with the same facts), publish it, and only then move the
// catalog (sequence, identities, the branch's reachable set).
//
// A failed staging keeps the identities recorded before the failure: the
// objects exist and may be listed by the published manifest, so nothing may
// treat them as unknown (the checkpoint's durable-table test asks
// `table_object_of_known_branch`, which looks only at published sets).
//
// Callers hold the durable runtime's lock for every call.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/branch_id.h"
#include "storage/backend/object_backend.h"
#include "storage/branch/branch_state.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/errors/manifest_store_error.h"
#include "storage/format/table_manifest.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/manifest/table_manifest_objects.h"

namespace velmor::storage {

struct DurableTableObject {
  TableProvenance provenance;
  std::string table_identity;
  std::string table_object;
  std::uint64_t byte_count = 0;
  std::uint64_t row_count = 0;
  std::uint64_t commit_first = 0;
  std::uint64_t commit_last = 0;
  std::uint32_t data_block_count = 0;
  // Whether `table_object` names a table data object: decided once, when the
  // object is recorded, since every manifest built afterwards asks again.
  bool names_table_data = false;
};

// The facts a table object is recorded with (those of its manifest entry).
struct DurableTableFacts {
  std::uint64_t byte_count = 0;
  std::uint64_t row_count = 0;
  std::uint64_t commit_first = 0;
  std::uint64_t commit_last = 0;
  std::uint32_t data_block_count = 0;
};

using ReachableObjectSet = std::shared_ptr<const std::set<std::string>>;

// One branch's manifest writer. A staging that writes its manifest with the
// runtime lock released holds `mutex` while it writes, so the writes of one
// branch never overlap, and skips the write when a manifest with a higher
// sequence is already there (that one was built later, from a state that
// includes this staging's tables). A branch that is deleted, cleared or
// forked over is retired: a write still on its way is waited for, and no
// later one lands.
struct TableManifestStager {
  std::mutex mutex;
  std::uint64_t written_sequence = 0;  // guarded by `mutex`
  bool retired = false;                // set under both locks
};

// One branch's publish slot: while a publication of the branch's table
// manifest holds it, no other publication of that branch starts. It is
// never waited on: a publication that finds it busy is deferred to the
// staging step (the `FlushState` of the durable runtime), which
// tries again until it writes. The flag is atomic because a holder that
// writes with the runtime lock released may let it go without the lock.
struct ManifestPublishSlot {
  std::atomic<bool> busy{false};
};

// Holds a branch's publish slot; releasing it (or destroying it) clears
// the busy flag.
class ManifestPublishSlotGuard {
 public:
  explicit ManifestPublishSlotGuard(std::shared_ptr<ManifestPublishSlot> slot) : slot_(std::move(slot)) {}
  ManifestPublishSlotGuard(ManifestPublishSlotGuard&& other) noexcept = default;
  ManifestPublishSlotGuard& operator=(ManifestPublishSlotGuard&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ManifestPublishSlotGuard(const ManifestPublishSlotGuard&) = delete;
  ManifestPublishSlotGuard& operator=(const ManifestPublishSlotGuard&) = delete;
  ~ManifestPublishSlotGuard() { release(); }

  void release();

 private:
  std::shared_ptr<ManifestPublishSlot> slot_;
};

// The note and error text of a publication that found its slot busy.
inline constexpr std::string_view kPublishSlotBusyText = "table manifest publish slot is busy for this branch";

struct TableManifestCatalog {
  std::map<std::string, DurableTableObject> identities;  // table identity -> object
  std::map<std::string, std::string> objects;            // object name -> table identity
  std::uint64_t next_manifest_sequence = 1;  // manifests count from 1
  std::map<BranchId, ReachableObjectSet> published_reachable_sets;
  // The tables a manifest lists while it is written with the runtime mutex
  // released, until the write is recorded. Built from the state as it was
  // before the release, it may name tables a compaction replaces meanwhile,
  // and a crash can leave it the branch's newest manifest: the sweep spares
  // what it lists as it spares a published manifest's tables.
  std::map<BranchId, ReachableObjectSet> writing_reachable_sets;
  std::map<BranchId, std::uint64_t> published_sequences;  // each branch's published manifest_sequence
  std::set<BranchId> recovered_branches;
  bool catalog_changed = false;
  std::map<BranchId, std::shared_ptr<TableManifestStager>> stagers;
  // Created on first use and never removed.
  std::map<BranchId, std::shared_ptr<ManifestPublishSlot>> publish_slots;
  // Objects of each branch written without a sync (a background flush's
  // outputs): the staging of a manifest that lists one syncs it first.
  std::map<BranchId, std::set<std::string>> unsynced_objects;
  // Moves each time a branch's recorded manifest, or one being written,
  // stops protecting a table object it named: that may have been the
  // object's last reference, and the reclaim sweep must look again (a
  // manifest whose staging was deferred is often recorded only after the
  // sweep that followed the compaction found its inputs still listed).
  std::uint64_t references_dropped = 0;
};

// Takes the branch's publish slot without waiting: nothing when another
// publication of the branch holds it.
std::optional<ManifestPublishSlotGuard> acquire_manifest_publish_slot(TableManifestCatalog& catalog,
                                                                      const BranchId& branch_id);

// True for the error a staging returns when it found the slot busy (it
// wrote nothing and changed nothing; the caller defers the staging).
bool is_publish_slot_busy(const LifecycleError& error);

// Records a branch's table object that was written without a sync.
void note_unsynced_table_object(TableManifestCatalog& catalog, const BranchId& branch_id, const std::string& object);
// True while a table of the branch waits for its sync and its manifest.
bool branch_has_unsynced_tables(const TableManifestCatalog& catalog, const BranchId& branch_id);

// The per-table row-split pairs a manifest carries; the in-memory tables do
// not split rows, so each pair is (row_count, 0).
struct ManifestRowSplit {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

std::expected<std::vector<TableManifestLevel>, LifecycleError> manifest_levels_from_branch_levels(
    const TableLevels& levels, const TableManifestCatalog& catalog, std::vector<ManifestRowSplit>& row_splits);

std::expected<TableManifest, LifecycleError> build_table_manifest(const TableManifestCatalog& catalog,
                                                                  const BranchState& state,
                                                                  std::uint64_t manifest_sequence);

std::expected<void, LifecycleError> record_durable_table_identity(TableManifestCatalog& catalog,
                                                                  const std::string& table_identity,
                                                                  const std::string& table_object,
                                                                  const DurableTableFacts& facts,
                                                                  const TableProvenance& provenance);

// Own levels first, then each inherited layer, in level and table order.
std::expected<void, LifecycleError> visit_manifest_level_tables(TableManifestCatalog& catalog,
                                                                const TableManifest& manifest);

ReachableObjectSet shared_table_manifest_index(const TableManifest& manifest);

// The durable publication of "tables/<branch>/manifest", whatever its size:
// the manifest catalog pool never refuses a branch's own table list (the
// ledger is kept for the callers' sake).
std::expected<PublishedTableManifest, LifecycleError> publish_table_manifest_within_budget(
    ObjectBackend& backend, const BranchId& branch_id, const TableManifest& manifest,
    const StorageBudgetLedger* budget);

// Build, publish, then move the catalog. The returned manifest is the one
// decoded back from the published bytes. The branch's publish slot is held
// throughout; when it is busy nothing is written and the error answers
// `is_publish_slot_busy`.
std::expected<PublishedTableManifest, LifecycleError> stage_table_manifest(const BranchState& state,
                                                                          ObjectBackend& backend,
                                                                          TableManifestCatalog& catalog,
                                                                          const StorageBudgetLedger* budget);

// The same staging with the manifest written while `release` has the
// runtime lock let go: it is built and its sequence taken under the lock,
// written without it (one writer per branch, see TableManifestStager), and
// recorded once the lock is held again, unless a later staging of the
// branch was recorded meanwhile or the branch was retired. True when this
// call wrote the manifest; false when a later one superseded it. The
// publish slot is taken under the lock and held until the record: a busy
// slot writes nothing and answers `is_publish_slot_busy`.
std::expected<bool, LifecycleError> stage_table_manifest_released(const BranchState& state, ObjectBackend& backend,
                                                                  TableManifestCatalog& catalog,
                                                                  const StorageBudgetLedger* budget,
                                                                  const std::function<void(const std::function<void()>&)>& release);

// Waits for a manifest write of the branch still on its way and stops any
// later one (before the branch is deleted, cleared, or its id forked over).
void retire_table_manifest_stager(TableManifestCatalog& catalog, const BranchId& branch_id);

// A deleted branch leaves the published sets and the recovered branches.
void forget_table_manifest_branch(TableManifestCatalog& catalog, const BranchId& branch_id);

// True when `object` is listed by the published manifest of `branch_id`.
bool table_object_of_known_branch(const TableManifestCatalog& catalog, const BranchId& branch_id,
                                  const std::string& object);

LifecycleError lifecycle_error_from_table_manifest_error(const ManifestServiceError& error);

// The report of a pass that published tables but could not stage their
// manifest: completed, "table manifest publication needs recovery", one
// failure entry of that text, the error kept.
MaintenancePassReport table_manifest_needs_recovery(MaintenancePassReport report, LifecycleError error);

}  // namespace velmor::storage
