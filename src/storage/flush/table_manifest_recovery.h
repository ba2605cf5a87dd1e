#pragma once
// Recovery of a branch's tables from its table manifest at open. Nothing in
// a manifest is taken on trust: every listed object is opened by ranges and
// its facts and key bounds compared with its entry, the row-split pairs are
// matched one to one with the tables, and the tables are installed into a
// branch state that holds nothing yet. The catalog then continues the
// manifest's sequence and knows its objects.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/backend/object_backend.h"
#include "storage/branch/branch_state.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/format/table_manifest.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/lifecycle/recovery_health.h"
#include "storage/table/block_cache.h"

namespace velmor::storage {

struct BranchInstallSummary {
  std::optional<std::uint64_t> max_commit_version;
  std::optional<std::uint64_t> timestamp_max;
  BranchId branch_id;
  std::uint64_t owned_table_count = 0;
  std::uint64_t inherited_layer_count = 0;
  std::uint64_t inherited_table_count = 0;
};

struct TableManifestRecoveryOutcome {
  std::uint64_t manifest_sequence = 0;
  BranchInstallSummary summary;
  std::string manifest_object;
  std::uint64_t total_table_count = 0;
  // What each restored table charges the memory budget (its reader), by identity.
  std::vector<std::pair<Bytes, std::uint64_t>> reader_charges;
};

struct TableReaderServices {
  BackendHandle backend;
  SharedBlockCache block_cache;
  const StorageBudgetLedger* budget = nullptr;
};

// True when the state holds no row and no table: an empty active table, no
// frozen table, no level table and no inherited layer.
bool branch_table_state_is_empty(const BranchState& state);

// What table manifest recovery rebuilt and checked for one branch: its
// level tables (position = level number) and inherited layers, already
// opened, and the retained-history facts of its manifest.
struct RestoredTableState {
  std::optional<std::uint64_t> retained_floor;
  TimestampFloor timeline_coverage;
  TableLevels levels;
  std::vector<InheritedLayer> inherited_layers;
  BranchId branch_id;
};

// Installs a restored table state into an empty state of the same branch
// and recomputes its facts from the tables; the state is unchanged on
// failure. The branch id and the level and layer counts are checked against
// the state before anything is built.
std::expected<BranchInstallSummary, BranchRuntimeError> recover_branch_from_table_manifest(
    BranchState& state, RestoredTableState restored);

// A table another branch's restored state already opened (its source
// branch, its identity), so a fork's layer shares it rather than open the
// object a second time; none to open it.
using SharedTableLookup = std::function<std::optional<TableDescriptor>(const BranchId&, BytesView)>;

// Checks `manifest` against `state` and every object it lists, installs the
// tables and moves the catalog. The state is changed only on success; the
// catalog's identity maps may have gained entries of tables already checked.
// A fork's manifest lists its inherited layers beside its own tables: each
// layer's tables are opened as tables of the layer's source branch.
std::expected<TableManifestRecoveryOutcome, LifecycleError> restore_branch_tables_from_manifest(
    BranchState& state, const TableManifest& manifest, const TableReaderServices& readers,
    TableManifestCatalog& catalog, const SharedTableLookup& shared = {});

// Rules of every inherited-layer list a manifest installed at open carries,
// in stored order: no layer inherits from the manifest's own branch, each
// source branch appears once, fork versions never rise from one layer to
// the next (nearest first; equal versions pass), and no layer is marked
// unavailable (status 3). The refusal is InvalidInheritedLayer.
std::expected<void, BranchRuntimeError> validate_manifest_inherited_layers(
    const BranchId& branch, const std::vector<TableManifestInheritedLayer>& layers);
// Table identities are unique over the level tables and every inherited
// layer's tables ("table manifest recovery must not contain duplicate table
// identities").
std::expected<void, BranchRuntimeError> check_unique_table_identities(
    const std::vector<TableManifestLevel>& levels, const std::vector<TableManifestInheritedLayer>& layers);

// --- lossy recovery --------------------------------------------------------

// Fault kinds of a table manifest an open could not recover: the listed
// objects are lost or damaged (5), the tables could not be installed (7),
// anything else about the manifest (0).
inline constexpr std::uint8_t kManifestFaultKind = 0;
inline constexpr std::uint8_t kTableObjectFaultKind = 5;
inline constexpr std::uint8_t kTableInstallFaultKind = 7;

// The faults an open records while it restores table manifests. Only a
// lossy open records any; at most `max_faults` of them.
struct TableManifestFaults {
  bool lossy = false;
  std::uint64_t max_faults = 0;
  std::vector<RecoveryFault> faults;
  // The branches that go on without the tables of their manifest.
  std::set<BranchId> without_manifest;
};

// In a lossy open, a branch whose manifest does not match its objects
// (TableManifestRecoveryMismatch) or whose tables cannot be installed
// (TableManifestBranchInstallFailed) is recorded as a fault naming the
// branch, and goes on without its manifest's tables. Every other error, and
// every error of a strict open, is returned as it is; a fault past
// `max_faults` is RecoveryFailed "recovery fault limit exceeded".
std::expected<void, LifecycleError> tolerate_table_manifest_failure(TableManifestFaults& faults,
                                                                    const BranchId& branch, LifecycleError error);

// Appends a fault (naming `branch` when given). Every fault an open records
// goes through here: once `max_faults` are held the next one is refused with
// RecoveryFailed "recovery fault limit exceeded" and not recorded; an empty
// reason is RecoveryFailed "recovery fault reason must not be empty".
std::expected<void, LifecycleError> record_recovery_fault(TableManifestFaults& faults, std::uint8_t kind,
                                                          StaticText reason,
                                                          std::optional<BranchId> branch = std::nullopt);

// The health the faults of an open give: Healthy without faults; a strict
// open that recorded any fails with RecoveryFailed "strict recovery cannot
// return degraded health"; otherwise Degraded at level 0 when any fault lost
// data the open attested (kinds 0, 4, 5, 6, 7, 8, 12, 13), else level 2
// when any is a quarantine fault (10), else level 1.
std::expected<RecoveryHealth, LifecycleError> recovery_health_from_faults(bool lossy,
                                                                          const std::vector<RecoveryFault>& faults);

// Healthy without faults; otherwise Degraded at level 0 (rows the manifests
// attested are gone) with the faults.
RecoveryHealth table_manifest_fault_health(const TableManifestFaults& faults);

}  // namespace velmor::storage
