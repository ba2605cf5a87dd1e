#pragma once
// Which table objects of a durable database something still references,
// judged over one pass's table object inventory (table_object_inventory.h).
//
// Referenced is every object named by
// - the table manifest of every branch a reopen could bring back (a branch
//   the stored branch catalog still lists as live counts as live): owned
//   through its own levels, inherited through its layers, shared when both;
// - the pinned names: the tables of every live branch's state (own levels,
//   inherited layers) and of every published view, each live branch's
//   manifest as the runtime recorded it, and listed objects still being
//   written (a registered name the listing does not show yet is an object
//   not written yet: it protects nothing listed and leaves the proof as it
//   is).
// An object named by the pass's own quarantine inventory, or by nothing, is
// unreachable and gets a proof (the inventory id, epochs and fingerprint);
// one named by another branch's quarantine inventory is held. A referenced
// name the store does not hold (neither listed nor written since the
// listing), or a live branch whose state is checked out, leaves the proof
// incomplete: every object is then held.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "storage/branch/branch_state.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/maintenance_facts.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/reclaim/table_object_inventory.h"

namespace velmor::storage {

struct CacheRuntime;
struct DurableRuntime;

// For every live branch of the registry, every table its state references
// (own levels and the inherited layers it still reads, counted by
// register_table_reference_snapshot) looked up by identity in `names`: the
// values found (their object names), each once, ascending. A branch whose
// state cannot be read (checked out by a write group) or whose references
// cannot be taken is skipped, and `all_states_read`, when given, is cleared:
// what that state references cannot be seen now.
std::vector<std::string> collect_referenced_table_values(const CacheRuntime& core,
                                                         const std::map<std::string, DurableTableObject>& names,
                                                         bool* all_states_read = nullptr);

// Commit facts (each table's last commit) of a manifest with low < fact <=
// high, distinct, largest first.
std::vector<std::uint64_t> manifest_commit_facts_in_range(const TableManifest& manifest, std::uint64_t high,
                                                          std::uint64_t low);

struct ProtectedTableObjectNames {
  std::vector<std::string> names;  // states, views, recorded manifests, in that order
  bool complete = true;            // false: a live branch's state was checked out
};
// Under the runtime mutex. Cannot fail.
ProtectedTableObjectNames collect_protected_table_object_names(const DurableRuntime& durable,
                                                               const CacheRuntime& core);

// Under the runtime mutex: the table objects named by the replaced read
// views some reader still holds. Those readers may still read them, so they
// stay where they are until the last such reader lets go; a replaced view
// gains no reader, so the set only shrinks. None when such a view names a
// stored table the catalog no longer knows: its object cannot be told apart.
std::optional<std::set<std::string>> held_retired_view_object_names(const DurableRuntime& durable,
                                                                    const CacheRuntime& core);

enum class ReachabilityState : std::uint8_t { Owned = 0, Inherited = 1, Retained = 2, Shared = 3 };
enum class ReachabilityGate : std::uint8_t { Complete = 0, TableReachability = 1, RecoveryHealth = 2 };
enum class DispositionReason : std::uint8_t {
  Owned = 6,
  Inherited = 7,
  Retained = 8,
  Shared = 9,
  Unreferenced = 10,
  ForeignQuarantine = 11,
  Quarantined = 12,
  NotTableObject = 13,
  ReachabilityIncomplete = 14,
  RecoveryHealthMissing = 15,
};

// One listed object under "tables/" with the table-data shape, or a name
// there that is not a canonical table object name (branch table manifests
// are not classified).
struct ClassifiedTableObject {
  std::optional<std::string> object_name;
  std::uint64_t size_bytes = 0;
  ObjectDisposition classification = ObjectDisposition::Reachable;
  std::optional<ReachabilityState> state;
  DispositionReason reason = DispositionReason::Unreferenced;
};

// What an unreachable object was judged against.
struct ReachabilityProof {
  std::string object_name;
  std::array<std::uint8_t, 16> inventory_id{};
  InventoryEpochs epochs;
  std::array<std::uint8_t, 32> fingerprint{};
};

struct TableReachability {
  std::vector<ClassifiedTableObject> objects;  // ascending by name
  std::vector<ReachabilityProof> proofs;       // one per unreachable object, in the same order
  ReachabilityGate gate = ReachabilityGate::Complete;
  bool complete = true;  // false: every object held
  std::optional<StaticText> missing_fact;  // "table_reachability" or "recovery_health" when incomplete
  std::uint64_t listed_bytes = 0;
  InventoryEpochs epochs;
  std::array<std::uint8_t, 32> fingerprint{};
  std::array<std::uint8_t, 16> inventory_id{};
};

// The SHA-256 fingerprint of an inventory: its id, epochs, first three
// flags, scope, the marked names with their states, the listed objects with
// their sizes and the foreign quarantine names. Independent of the order in
// which the inventory lists them.
std::array<std::uint8_t, 32> table_inventory_fingerprint(const TableObjectInventory& inventory,
                                                         const std::map<std::string, ReachabilityState>& marks);

// Judges every listed object of the inventory; no storage access, no failure.
TableReachability classify_table_objects(const TableObjectInventory& inventory);

// The inventory of the pass (`open_maintenance_services` for the seeded
// branch and the runtime's health), judged; under the runtime mutex.
std::expected<TableReachability, LifecycleError> collect_table_reachability(const DurableRuntime& durable,
                                                                            const CacheRuntime& core);
// The same over a family of the seeded branch read earlier
// (`read_stored_table_family`, which a worker's sweep reads with the mutex
// released): only the references are taken here, under the mutex.
std::expected<TableReachability, LifecycleError> collect_table_reachability(const DurableRuntime& durable,
                                                                            const CacheRuntime& core,
                                                                            StoredTableFamily stored);

}  // namespace velmor::storage
